// Application 37 (mass storage) on a camera with the middleware and the USB controller driver, the
// board's USB host on the cable: the host enumerates within the start's second and sees a unit for the
// card and one for the internal drive; what it reads of the card is the image (md5) and passes
// fsck.fat, with the desktop viewer in its Player folder as the ROM holds it; tshark dissects the
// capture. Without a host (bus power only) the start ends as a charger.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "chips/sdcard.h"
#include "chips/usb_host.h"
#include "drv_harness.h"
#include "fat_image.h"
#include "harness.h"
#include "host_shell.h"
#include "rom_program.h"
#include "soc/udc.h"
#include "src/app/app.h"
#include "src/app/app_boot.h"
#include "src/app/app_card.h"
#include "src/app/app_msc.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/main/startup.h"
#include "src/mw/mw.h"
#include "src/storage/scardmgr.h"
#include "src/system/hmsg.h"
#include "src/usb/usb.h"
#include "tests/harness/file_bytes.h"

namespace {

constexpr int SLOT_A = 0, SLOT_D = 3;

volatile bool g_ready, g_go, g_done, g_pulled, g_pull_done;
int g_after_pull = -1, g_power_offs;
int g_check = 99, g_start = 99, g_rom = 99;
std::vector<uint8_t> g_firmware;   // the build's firmware file, whose ROM holds the desktop viewer
scardmgr_status g_internal;
std::vector<uint32_t> g_words;

// The camera's side: drives, USB controller, middleware and the application's media files; the card
// checked as the card task does; then, once the test has plugged the cable, the start of application 37.
void first_task(VP_INT) {
  drv_start_camera();
  udc_set_event_callbacks(usb_event_callbacks);
  udc_init();
  drv_wait_card(SLOT_A, SCARDMGR_EV_READY, 30000);
  drv_wait_card(SLOT_D, SCARDMGR_EV_READY, 10000);
  g_rom = rom_program_from_firmware(g_firmware);
  mw_init();
  app_setup_file_system();
  app_card_reset();
  app_msc_reset();
  status_set(S_ACTIVE_SLOT, 0);
  app_loop_state = app_loop_state_t{};
  g_check = app_check_card(SLOT_D);
  scardmgr_get_status(SLOT_A, &g_internal);
  g_ready = true;
  while (!g_go) dly_tsk(5);
  // As the loop does on the cable's word: the application table switches to 37, which starts.
  app_table_reset();
  app_do_switch(37);
  g_start = app_current_id() == 37 && (app_table[37]->flags & APP_STARTED) ? 0 : -1;
  hmsg_code_t w = 0;
  while (hmsg_trcv(&w, TMO_POL) == E_OK) g_words.push_back(w);
  g_done = true;
  harness_first_task_never_returns();
  // The cable pulled: the loop's word for it, the slots probed again, the camera on to power-off.
  while (!g_pulled) dly_tsk(5);
  g_words.clear();
  // The power-off is the device's: counted here, so that the run goes on to tell what came before.
  static app_device_ops ops = app_device();
  ops.power_off = [] { g_power_offs++; };
  app_set_device_ops(&ops);
  app_handle_word(0x00030000u);
  // The power-off application cuts the power at the end of the middleware's preparation (its word
  // handed to the application, as the loop does).
  for (int t = 0; t < 300 && g_power_offs == 0; t++) {
    while (hmsg_trcv(&w, TMO_POL) == E_OK) {
      g_words.push_back(w);
      if (w == 0x40060000u) app_table[12]->on_message(w);
    }
    dly_tsk(10);
  }
  g_after_pull = app_current_id();
  g_pull_done = true;
  for (;;) dly_tsk(100);
}

bool run_until(volatile bool* flag, int limit_ms) {
  for (int t = 0; t < limit_ms && !*flag; t += 10) drv_run_ms(10);
  return *flag;
}

// Boots with the card, plugs the cable (a host on it when 'host'), starts the application; the host
// enumerates during the start's wait.
bool start_msc(const std::string& card, bool host, usb_host_device* dev, const std::string& pcap) {
  g_ready = false;
  g_go = false;
  g_done = false;
  g_pulled = false;
  g_pull_done = false;
  g_power_offs = 0;
  g_words.clear();
  if (g_firmware.empty()) g_firmware = file_bytes(FW_DIR "/firmware.bin");
  sdcard_options opt;
  opt.create = false;
  if (sdcard_insert(0, card, SDCARD_SDSC, opt) != 0) return false;
  drv_boot(first_task, 0, drv_options());
  if (!run_until(&g_ready, 60000)) return false;
  if (host) {
    usb_host_options ho;
    ho.pcap = pcap;
    usb_host_open(ho);
  }
  udc_model_set_cable(true);
  drv_run_ms(700);   // two cable polls
  g_go = true;
  if (host) {
    std::string why;
    if (!usb_host_wait_attach(500 * SIM_MS) || !usb_host_enumerate(dev, &why)) return false;
  }
  return run_until(&g_done, 5000);
}

std::vector<uint8_t> read_file(const std::string& path) { return file_bytes(path); }

uint32_t sectors_of(const usb_host_device& dev, uint8_t lun) {
  uint8_t tur[6] = {};
  usb_host_bot(dev, lun, tur, 6, false, nullptr, 0);   // the first answer may be the unit's attention
  uint8_t cap[8] = {};
  uint8_t cdb[10] = {0x25};
  if (usb_host_bot(dev, lun, cdb, 10, true, cap, 8).status != 0) return 0;
  return (static_cast<uint32_t>(cap[0]) << 24 | cap[1] << 16 | cap[2] << 8 | cap[3]) + 1u;
}

TEST(AppMsc, TheHostSeesTheCardAndTheInternalDriveAndReadsTheCardAsItIs) {
  std::string card = scratch_dir() + "/msc_card.img";
  ASSERT_EQ(run_cmd("rm -f '" + card + "' && truncate -s 16M '" + card + "' && mkfs.fat -F 16 '" + card +
                    "' >/dev/null && mmd -i '" + card + "' ::/DCIM"),
            0);
  std::string pcap = scratch_dir() + "/msc.pcap";
  usb_host_device dev;
  ASSERT_TRUE(start_msc(card, true, &dev, pcap));
  EXPECT_EQ(g_check, 0);
  EXPECT_EQ(g_rom, 0);
  EXPECT_EQ(g_start, 0);
  EXPECT_EQ(app_msc_host_seen(), 1u);
  EXPECT_EQ(app_msc_charger_only(), 0u);
  EXPECT_EQ(status_get(S_USB_MODE), 1u);
  // Two units: the card first, then the internal drive (32 MB or more on this board).
  ASSERT_EQ(usb_host_get_max_lun(dev), 1);
  std::vector<uint8_t> image = read_file(card);
  uint32_t sectors = sectors_of(dev, 0);
  ASSERT_EQ(uint64_t{sectors} * 512, image.size());
  EXPECT_EQ(sectors_of(dev, 1), g_internal.total_sectors);
  EXPECT_GE(uint64_t{g_internal.total_sectors} * g_internal.sector_size, 32u << 20);
  std::vector<uint8_t> lun(image.size());
  for (uint32_t lba = 0; lba < sectors; lba += 128) {
    uint8_t cdb[10] = {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, 0, 128};
    ASSERT_EQ(usb_host_bot(dev, 0, cdb, 10, true, lun.data() + lba * 512ull, 128 * 512).status, 0) << lba;
  }
  EXPECT_EQ(md5_of(lun), md5_of(image));
  std::string copy = scratch_dir() + "/msc_lun.img";
  std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(lun.data()), lun.size());
  EXPECT_TRUE(run_fsck_file(copy).clean);
  // The start put the desktop viewer into the card's Player folder before the host came: the host's
  // copy of it is the ROM's.
  std::string viewer = scratch_dir() + "/msc_viewer.exe";
  ASSERT_EQ(host_shell("mcopy -n -i '" + copy + "' ::Player/TripClipViewer.exe '" + viewer + "' 2>&1"), "");
  std::vector<uint8_t> rom_viewer = read_file(FW_DIR "/romfs_tree/TripClipViewer.exe");
  ASSERT_FALSE(rom_viewer.empty());
  EXPECT_EQ(md5_of(read_file(viewer)), md5_of(rom_viewer));
  usb_host_close();
  EXPECT_EQ(host_shell("{ tshark -r '" + pcap + "' -Y _ws.malformed 2>/dev/null; }"), "");
  EXPECT_NE(host_shell("{ tshark -r '" + pcap + "' -Y usbms 2>/dev/null | head -1; }"), "");
  // Pulling the cable probes the slots again (the card's insertion posted) and, a host having held
  // the drives, powers the camera off.
  udc_model_set_cable(false);
  g_pulled = true;
  ASSERT_TRUE(run_until(&g_pull_done, 3000));
  EXPECT_NE(std::find(g_words.begin(), g_words.end(), 0x00010301u), g_words.end());
  EXPECT_EQ(g_after_pull, 12);
  EXPECT_EQ(g_power_offs, 1);
}

TEST(AppMsc, BusPowerWithoutAHostIsACharger) {
  std::string card = scratch_dir() + "/msc_charger.img";
  ASSERT_EQ(
      run_cmd("rm -f '" + card + "' && truncate -s 16M '" + card + "' && mkfs.fat -F 16 '" + card + "' >/dev/null"), 0);
  usb_host_device dev;
  ASSERT_TRUE(start_msc(card, false, &dev, ""));
  EXPECT_EQ(g_start, 0);
  EXPECT_EQ(app_msc_host_seen(), 0u);
  EXPECT_EQ(app_msc_charger_only(), 1u);
  EXPECT_EQ(status_get(S_USB_POWER), 0u);
  EXPECT_NE(std::find(g_words.begin(), g_words.end(), 0xfffe005au), g_words.end());
}

}   // namespace
