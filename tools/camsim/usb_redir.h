// The cable's far end as a usbredir peer: the runner connects to a usbredir socket (qemu's usb-redir
// device offers one as a chardev server) and plays the side that owns the device, so that a guest
// kernel's own USB stack and class drivers drive the camera. The board's USB host (platform/board/
// chips/usb_host.h) makes the transactions: on the pull-up it enumerates the device as a host's
// kernel would before handing it over, then tells the peer of it; the peer's control, bulk and
// interrupt requests become transfers, its isochronous streams a transaction every service interval;
// a bus reset enumerates the device again; the pull-up's end disconnects it. What it does is printed
// on stderr as "usb-redir: ...". The peer runs on the wall clock: the server keeps the board to it.
#pragma once

#include <string>

// Serves the peer at the socket 'path' until 'until' (simulated time), the peer's close or the board's
// end; false, with the reason in *error, when the socket cannot be reached. With 'refuse' every control
// request of the peer is refused (stalled): a device its host cannot enumerate, for tests of what
// the host does then.
bool usb_redir_serve(const std::string& path, unsigned long long until, bool refuse, std::string* error);
