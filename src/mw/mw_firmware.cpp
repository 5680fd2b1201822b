// The flash-side direct functions of the system module: the boot loader's USB-download switch and
// the firmware update from a card file, over the storage layer's partition table and programmer.
#include <cstring>

#include "kernel.h"
#include "mw_asyncop.h"
#include "mw_neighbours.h"
#include "mw_system.h"
#include "src/storage/firmfl.h"
#include "src/storage/fw_format.h"
#include "src/storage/fwprog.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t DEV_USBDL_MODE = 0x20;   // within the device record
constexpr uint32_t FW_KIND_FULL = 0x40000;

// The path in the programmer's 8-bit form. False for a path the 8-bit form cannot name exactly (a unit
// above 255 would turn into another file's name) or that does not fit.
bool to_8bit(const char16_t* path, char* out, size_t size) {
  size_t i = 0;
  for (; path[i]; i++) {
    if (path[i] > 255 || i + 1 >= size) return false;
    out[i] = static_cast<char>(path[i]);
  }
  out[i] = 0;
  return true;
}

// The programmer takes 8-bit paths; the calling task may run with UTF-16 names.
struct name_mode_8bit {
  ID task = 0;
  int saved = 0;
  name_mode_8bit() {
    if (get_tid(&task) != E_OK) task = 0;
    saved = ff_get_unicode(task);
    if (saved) ff_set_unicode(task, 0);
  }
  ~name_mode_8bit() {
    if (saved) ff_set_unicode(task, saved);
  }
};

}   // namespace

int mw_set_usbdl_mode(uint8_t value) {
  static uint8_t table[fwfmt::PTB_SIZE];
  if (ptb_get(table) != 0) {
    printk("Can't get partition information from flash device.");
    return -1;
  }
  table[fwfmt::PTB_OFF_DEV + DEV_USBDL_MODE] = value;
  if (ptb_set(table) != 0) {
    printk("Can't set partition information to flash device.");
    return -1;
  }
  return 0;
}

int mw_firmware_update(uint32_t kind, const char16_t* path) {
  char name[256];
  int r = -1;
  if (!path || !to_8bit(path, name, sizeof name)) {
    printk("mw_firmware_update: the path cannot be named in 8-bit characters");
  } else {
    name_mode_8bit mode;
    FF_STAT st;
    if (ff_fstat(name, &st) == 0) r = firmfl_program_file(name, kind == FW_KIND_FULL ? 0 : 12, nullptr, nullptr);
  }
  if (r == 0)
    mw_hmsg_send(MW_HMSG_OP_DONE);
  else if (r < 0)
    mw_hmsg_send(MW_HMSG_OP_FAILED);
  else
    printk("mw_firmware_update: non handdle state!!(rval=%d)", r);
  return r;
}
