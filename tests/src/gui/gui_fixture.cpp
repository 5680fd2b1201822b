#include "gui_fixture.h"

#include <fstream>
#include <iterator>
#include <map>

#include "disp_fixture.h"
#include "mw_card.h"
#include "rom_program.h"
#include "src/storage/ff.h"
#include "src/storage/romfs.h"

namespace {
std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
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
