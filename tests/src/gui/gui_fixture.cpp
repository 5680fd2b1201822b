/*
 * Prepares a camera run for GUI tests: each run gets a newly made card and a ROM programmed from
 * firmware.bin before the test's body is called. gui_start_graphics belongs inside such a body,
 * run with display true, because it reads the palette from the ROM's files.
 */
#include "gui_fixture.h"

#include <fstream>
#include <iterator>
#include <map>

#include "disp_fixture.h"
#include "mw_card.h"
#include "rom_program.h"
#include "src/gui/gobj_layouts.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_display.h"
#include "src/storage/ff.h"
#include "src/storage/romfs.h"
#include "tests/harness/file_bytes.h"

namespace {
std::vector<uint8_t> slurp(const std::string& path) { return ::file_bytes(path); }
}   // namespace

const std::vector<uint8_t>& gui_pack(const std::string& name) {
  static std::map<std::string, std::vector<uint8_t>> cache;
  auto it = cache.find(name);
  if (it == cache.end()) it = cache.emplace(name, slurp(std::string(RES_DIR) + "/" + name)).first;
  return it->second;
}

bool gui_run_camera(const std::function<void()>& body, bool display) {
  std::string card = mw_make_card("card.img", 64);
  if (card.empty() || mw_insert_card(card) != 0) return false;
  static std::vector<uint8_t> firmware;
  firmware = slurp(std::string(FW_DIR) + "/firmware.bin");
  // Set only after the body returns, so a ROM that fails to program yields false even if
  // mw_run_camera succeeds.
  bool ran = false;
  bool ok = mw_run_camera([&] {
    if (display) disp_register_fake_device();
    if (rom_program_from_firmware(firmware) != 0 || !romfs_is_ready()) return;
    ff_set_my_unicode(0);
    body();
    ran = true;
  });
  return ok && ran;
}

void gui_start_graphics(int layout) {
  // Static because its address is passed on as a plain integer; the second table starts at byte
  // 768.
  static uint8_t palette[1024];
  romfs_read_file("palette.bin", palette, 1024, 0);
  QMP_disp_config_vout(D1_DEV_DEV3, 3, 1, 0);
  QMP_disp_set_palette(reinterpret_cast<uintptr_t>(palette), reinterpret_cast<uintptr_t>(palette + 768));
  QMP_gobj_start(GOBJ_LAYOUT_COUNT, reinterpret_cast<uintptr_t>(gobj_layouts));
  QMP_gobj_load_resources(0x7004);
  QMP_gobj_cmd00b(uintptr_t(layout));
}
