#include "dcf_card.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fat_image.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "tests/harness/file_bytes.h"

namespace fs = std::filesystem;

namespace {

std::string img_path(const std::string& path) {
  std::string p = path;
  if (p.rfind("D:\\", 0) == 0) p = p.substr(3);
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

void host_file(const fs::path& p, uint32_t size, uint32_t seed) {
  fs::create_directories(p.parent_path());
  std::vector<uint8_t> data = pattern_bytes(size, seed);
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), size);
}

}   // namespace

std::string dcf_make_card(const std::string& name, const std::vector<std::string>& dirs,
                          const std::vector<std::string>& files, const std::string& bulk_dir, int bulk) {
  std::string card = mw_make_card(name, 64);
  if (card.empty()) return "";
  fs::path tree = fs::path(scratch_dir()) / ("tree_" + name);
  fs::remove_all(tree);
  fs::create_directories(tree);
  for (const std::string& d : dirs) fs::create_directories(tree / d);
  uint32_t seed = 1;
  for (const std::string& f : files) {
    bool empty = f.size() > 2 && f.substr(f.size() - 2) == "@0";
    host_file(tree / (empty ? f.substr(0, f.size() - 2) : f), empty ? 0 : 1024, seed++);
  }
  for (int i = 1; i <= bulk; i++) {
    char n[32];
    snprintf(n, sizeof n, "FILE%04d.JPG", i);
    host_file(tree / bulk_dir / n, 64, seed++);
  }
  if (!fs::is_empty(tree) &&
      run_cmd("cd '" + tree.string() + "' && mcopy -s -Q -i '" + card + "' * ::/ >/dev/null 2>&1") != 0)
    return "";
  return card;
}

std::string dcf_copy_card(const std::string& card, const std::string& name) {
  std::string to = scratch_dir() + "/" + name;
  fs::copy_file(card, to, fs::copy_options::overwrite_existing);
  return to;
}

bool dcf_run(const std::string& card, const std::function<void()>& body) {
  if (mw_insert_card(card) != 0) return false;
  return mw_run_camera(body);
}

void dcf_tune(uint32_t set, uint32_t clear, int policy, int max_file, int pfix_mode) {
  dcf_config_t cfg{};
  mw_dmf_cmd(MW_DMF_GET_CONFIG, 0, reinterpret_cast<uintptr_t>(&cfg));
  cfg.flags = (cfg.flags | set) & ~clear;
  if (policy >= 0) cfg.policy = static_cast<uint8_t>(policy);
  if (max_file >= 0) cfg.max_file_num = static_cast<uint16_t>(max_file);
  if (pfix_mode >= 0) cfg.file_pfix_mode = static_cast<uint8_t>(pfix_mode);
  mw_dmf_cmd(MW_DMF_SET_CONFIG, 0, reinterpret_cast<uintptr_t>(&cfg));
}

int dcf_activate() {
  // The print-order, database and playlist modules have no implementation: their refusals are summed
  // into the answer (-4, -8, -16); -1 and -2 are the drive's and the media files' own.
  int sr = mw_set_root(u"D:");
  if (sr == -1 || sr == -2) return -1;
  int32_t id = mw_dmf_cmd(MW_DMF_GET_IMPL, reinterpret_cast<uintptr_t>(u"D:"), 3);
  if (id < 0) id = mw_dmf_cmd(MW_DMF_GET_IMPL, reinterpret_cast<uintptr_t>(u"D:"), 0);
  return mw_dmf_cmd(MW_DMF_REFRESH, static_cast<uintptr_t>(id < 0 ? 0 : id), reinterpret_cast<uintptr_t>(u"D:"));
}

void dcf_write_file(const char16_t* name, uint32_t size) {
  FF_FILE* f = ff_fopen(name, u"w");
  if (!f) return;
  std::vector<uint8_t> data = pattern_bytes(size, size);
  ff_fwrite(data.data(), 1, size, f);
  ff_fclose(f);
}

calendar_time dcf_clock() {
  calendar_time t{};
  QMP_system_cmd(0xB0000061, reinterpret_cast<uintptr_t>(&t), 0);
  return t;
}

std::string dcf_utf8(const char16_t* s) { return utf8(s); }
std::u16string dcf_u16(const std::string& s) { return u16(s); }

bool dcf_card_has(const std::string& card, const std::string& path) {
  return run_cmd("mdir -b -i '" + card + "' '::/" + img_path(path) + "' >/dev/null 2>&1") == 0;
}

std::string dcf_mdir(const std::string& card, const std::string& dir) {
  std::string out;
  run_cmd("mdir -i '" + card + "' '::/" + img_path(dir) + "'", &out);
  return out;
}

std::string dcf_mdir_names(const std::string& card, const std::string& dir) {
  std::string out;
  run_cmd("mdir -b -i '" + card + "' '::/" + img_path(dir) + "'", &out);
  return out;
}

int dcf_count_files(const std::string& card, const std::string& dir) {
  std::string out;
  if (run_cmd("mdir -b -i '" + card + "' '::/" + img_path(dir) + "'", &out) != 0) return -1;
  int n = 0;
  for (char c : out) n += c == '\n';
  return n;
}

std::string dcf_card_md5(const std::string& card, const std::string& path) { return mw_card_md5(card, img_path(path)); }

std::string dcf_attrib(const std::string& card, const std::string& path) {
  std::string out;
  if (run_cmd("mattrib -i '" + card + "' '::/" + img_path(path) + "'", &out) != 0) return "?";
  size_t colon = out.find(':');
  return colon == std::string::npos ? out : out.substr(0, colon);
}

std::vector<uint8_t> dcf_card_bytes(const std::string& card, const std::string& path) {
  std::string to = scratch_dir() + "/card_bytes.bin";
  fs::remove(to);
  if (run_cmd("mcopy -n -i '" + card + "' '::/" + img_path(path) + "' '" + to + "' 2>/dev/null") != 0) return {};
  return ::file_bytes(to);
}
