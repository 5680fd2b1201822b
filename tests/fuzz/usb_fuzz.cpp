// The USB device stack and its mass-storage class as the camera receives what a host sends: a camera
// with its drivers, storage and USB controller driver (as the start-up starts them), a small FAT16 card (16 MB, sparse)
// as drive d:, mass storage started and the board's USB host on the cable. Each input is a sequence of
// host transfers after a fresh enumeration (a bus reset, so one input's addresses and configuration
// do not reach the next):
//   op % 5 == 0  control: an 8-byte SETUP, then for an OUT request its data stage (wLength bytes)
//             1  command: lun, CDB length, the CDB, direction (bit 0: in), a 16-bit length, and for an
//                OUT command its data; sent as a well-formed CBW, data stage and CSW
//             2  raw bulk OUT: a 16-bit length and the bytes (a CBW the host would never build)
//             3  raw bulk IN: a 16-bit length to read
//             4  reset recovery (mass-storage reset, both halts cleared)
// Bytes the input runs short of read as zero. The camera must answer every transfer (data, STALL or a
// NAK the host gives up on) and stay able to enumerate again.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chips/sdcard.h"
#include "chips/usb_host.h"
#include "drv_harness.h"
#include "harness.h"
#include "platform/usb/usbd.h"
#include "soc/udc.h"
#include "src/drivers/soc/rct.h"
#include "src/storage/scardmgr.h"
#include "src/storage/storage_start.h"
#include "src/system/hmsg.h"
#include "src/system/memmap.h"
#include "src/system/startup.h"
#include "src/usb/usb.h"

namespace {

constexpr int SLOT_D = 3;
constexpr int MAX_OPS = 48;
constexpr uint32_t MAX_DATA = 16 * 1024;   // a command's data stage: 32 sectors

volatile bool g_ready = false, g_card_ready = false, g_start = false, g_started = false;
usb_host_device g_dev;
std::string g_card;

void listener(int slot, int event) {
  if (slot == SLOT_D && event == SCARDMGR_EV_READY) g_card_ready = true;
}

// The camera's side: started as the start-up starts it, then mass storage when asked.
void first_task(VP_INT) {
  mem_map_init();
  mem_pools_init();
  hmsg_init();
  drivers_init();
  storage_start_drives();
  scardmgr_add_listener(listener);
  udc_set_event_callbacks(usb_event_callbacks);
  udc_init();
  g_ready = true;
  harness_first_task_never_returns();
  for (;;) {
    hmsg_code_t w = 0;
    while (hmsg_trcv(&w, TMO_POL) == E_OK) continue;   // the cable words, unread
    if (g_start) {
      usb_class_initialize(1);
      g_start = false;
      g_started = true;
    }
    dly_tsk(2);
  }
}

bool run_until(volatile bool* flag, int ms) {
  for (int t = 0; t < ms && !*flag; t += 5) drv_run_ms(5);
  return *flag;
}

// A fresh card image and a fresh boot, the cable plugged and mass storage started.
void boot() {
  if (g_card.empty()) {
    char path[] = "/tmp/usb_fuzz_card_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) __builtin_trap();
    close(fd);
    g_card = path;
    atexit([] { unlink(g_card.c_str()); });
  }
  std::string cmd =
      "truncate -s 0 " + g_card + " && truncate -s 16M " + g_card + " && mkfs.fat -F 16 " + g_card + " >/dev/null 2>&1";
  if (system(cmd.c_str()) != 0) __builtin_trap();
  g_ready = false;
  g_card_ready = false;
  g_start = false;
  g_started = false;
  sdcard_options so;
  so.create = false;
  if (sdcard_insert(0, g_card, SDCARD_SDSC, so) != 0) __builtin_trap();
  drv_boot(first_task);
  if (!run_until(&g_ready, 30000) || !run_until(&g_card_ready, 30000)) __builtin_trap();
  usb_host_options ho;
  ho.speed = UDC_BUS_HIGH;
  ho.timeout = 50 * SIM_MS;   // a NAKed transfer is given up soon: the camera may rightly have nothing
  usb_host_open(ho);
  udc_model_set_cable(true);
  drv_run_ms(700);   // two cable polls
  g_start = true;
  if (!run_until(&g_started, 20000) || !usb_host_wait_attach(2 * SIM_S)) __builtin_trap();
}

struct reader {
  const uint8_t* p;
  size_t n;
  uint8_t u8() { return n ? (n--, *p++) : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  void bytes(uint8_t* out, size_t len) {
    for (size_t i = 0; i < len; i++) out[i] = u8();
  }
};

void run_op(reader& in, std::vector<uint8_t>& buf) {
  switch (in.u8() % 5) {
    case 0: {
      uint8_t s[8];
      in.bytes(s, 8);
      uint16_t len = static_cast<uint16_t>(s[6] | s[7] << 8);
      buf.assign(len, 0);
      if (!(s[0] & 0x80)) in.bytes(buf.data(), len);
      usb_host_control(s[0], s[1], static_cast<uint16_t>(s[2] | s[3] << 8), static_cast<uint16_t>(s[4] | s[5] << 8),
                       buf.data(), len);
      break;
    }
    case 1: {
      uint8_t lun = in.u8(), cdb_len = in.u8() % 17, cdb[16] = {};
      in.bytes(cdb, cdb_len);
      bool dir_in = in.u8() & 1;
      uint32_t len = in.u16() % (MAX_DATA + 1);
      buf.assign(len, 0);
      if (!dir_in) in.bytes(buf.data(), len);
      usb_host_bot(g_dev, lun, cdb, cdb_len, dir_in, buf.data(), len);
      break;
    }
    case 2: {
      uint32_t len = in.u16() % 1025;
      buf.assign(len, 0);
      in.bytes(buf.data(), len);
      usb_host_bulk_out(g_dev.bulk_out, buf.data(), len);
      break;
    }
    case 3: {
      uint32_t len = in.u16() % 1025;
      buf.assign(len, 0);
      usb_host_bulk_in(g_dev.bulk_in, buf.data(), len);
      break;
    }
    default: usb_host_bot_reset(g_dev); break;
  }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool booted = false;
  if (!booted) boot();
  booted = true;
  board_debug_clear_lines();   // the prints of one input, not of the whole run
  std::string why;
  // The previous input may leave the device halted or unconfigured: a bus reset and reset recovery
  // bring it back as a host would; a camera that cannot enumerate again is a finding.
  if (!usb_host_enumerate(&g_dev, &why) || g_dev.bulk_in == 0 || g_dev.bulk_out == 0) {
    fprintf(stderr, "usb_fuzz: the camera does not enumerate again: %s\n", why.c_str());
    __builtin_trap();
  }
  usb_host_bot_reset(g_dev);
  reader in{data, size};
  std::vector<uint8_t> buf;
  for (int op = 0; op < MAX_OPS && in.n; op++) run_op(in, buf);
  return 0;
}
