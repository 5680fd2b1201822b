// The boot loader's USB download: a host drives the loader over the USB device controller with
// fixed command blocks on one bulk pair (write memory with a CRC-32 check, read memory or partitions
// back, single words, start a program), or sends the files of the firmware and kernel modes.
#pragma once

#include <cstdint>

namespace boot {

// Modes of a run.
enum : uint32_t {
  USBDL_HOST_DRIVEN = 0,
  USBDL_FIRMWARE = 0x1,
  USBDL_KERNEL = 0x2,
  USBDL_ONE_IMAGE = 0x4,
  USBDL_UPLOAD = 0x10,
  USBDL_TEST_DOWNLOAD = 0x100,
  USBDL_TEST_PLL = 0x200,
};
constexpr uint32_t USBDL_DEFAULT_ADDR = 0xc0100000u;

// Where the kernel mode puts the DSP's three images: where the main program's microcode loader keeps
// them in this board's 128 MB of DRAM, so that the DSP finds them there.
constexpr uint32_t USBDL_DSP_CODE = 0xc7e00000u;
constexpr uint32_t USBDL_DSP_MEMD = 0xc7f00000u;
constexpr uint32_t USBDL_DSP_DEFAULT = 0xc7eb9c00u;

// One run: the total of bytes transferred, or -1 when a transfer was refused (a target outside the
// free DRAM above the loader). With 'execute' set, or an execute address set by the host of a
// host-driven run, the run ends by starting that program.
int usbdl_run(uint32_t address, bool execute, uint32_t mode);
// The power-on entry with the device record's usbdl_mode.
int usbdl_enter_mode(int usbdl_mode);
// One data transfer into 'address' under the host's control; the bytes received.
int usbdl_receive_file(uint32_t address);
// The PHY prepared for a run (the soft disconnect when VBUS is there), or also powered down.
void usbdl_phy_prepare();
void usb_phy_disconnect_off();
bool usb_vbus_present();
// The shell's external-clock switch (`usbdl ext`): the PHY is not powered through the clock
// controller from then on.
void usbdl_set_external_clock();

// The controller's interrupt (line 4), served by the boot loader's interrupt vector.
constexpr uint32_t USB_IRQ_LINE = 4;
void usbdl_isr();

}   // namespace boot
