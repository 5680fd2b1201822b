"""The camera's vendor channel as the guest's programs on python3-usb (pyusb) reach it: the bulk pair
of its first interface, and reads that gather a whole data phase."""
import sys

import usb.core
import usb.util

# A transfer's bound: the camera answers each command, but on a busy host the guest and the camera
# may each run many times slower than alone; the bound only ends a run whose camera has gone wrong.
TIMEOUT_MS = 120000


def open_channel():
    """The camera's bulk OUT and IN endpoints, its interface claimed; ends the program without one."""
    dev = usb.core.find(idVendor=0x4255)
    if dev is None:
        sys.exit("no camera on the bus")
    interface = dev.get_active_configuration()[(0, 0)]
    usb.util.claim_interface(dev, interface.bInterfaceNumber)

    def bulk(direction):
        return usb.util.find_descriptor(
            interface,
            custom_match=lambda e: usb.util.endpoint_type(e.bmAttributes) == usb.util.ENDPOINT_TYPE_BULK
            and usb.util.endpoint_direction(e.bEndpointAddress) == direction)

    return bulk(usb.util.ENDPOINT_OUT), bulk(usb.util.ENDPOINT_IN)


def read_exact(ep, n):
    """n bytes from the endpoint, in as many transfers as they take (fewer when one brings nothing)."""
    data = bytearray()
    while len(data) < n:
        piece = ep.read(n - len(data), TIMEOUT_MS)
        if not piece:
            break
        data += piece
    return bytes(data)
