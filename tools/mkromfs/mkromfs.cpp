// mkromfs: builds the ROM file-system image from a directory tree.
//
//   mkromfs OUT DIR [MAX_BYTES]
//
// Every regular file under DIR becomes one entry, named by its path below DIR with '/' between levels,
// in byte order of the names so that the same tree always gives the same image. The 2048-byte header
// (file count, magic, the rest 0xff) is followed by the 128-byte entries and then the files, each on a
// 2048-byte boundary; gaps are 0xff like erased flash. The image is refused when a name does not fit an
// entry or the image exceeds MAX_BYTES (the ROM partition, by default).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/storage/fw_format.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& msg) {
  fprintf(stderr, "mkromfs: %s\n", msg.c_str());
  exit(1);
}

void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) b[off + i] = uint8_t(v >> (8 * i));
}

}   // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: mkromfs OUT DIR [MAX_BYTES]\n");
    return 2;
  }
  std::string out = argv[1];
  fs::path root = argv[2];
  uint64_t max = argc == 4 ? strtoull(argv[3], nullptr, 0) : fwfmt::PART_BUILD_SIZES[fwfmt::ROM] - fwfmt::IMG_HDR_SIZE;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) die(root.string() + " is not a directory");

  std::vector<std::string> names;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string name = fs::relative(it->path(), root).generic_string();
    if (name.size() >= fwfmt::ROMFS_NAME_MAX) die("name too long for an entry: " + name);
    names.push_back(name);
  }
  if (ec) die("cannot walk " + root.string() + ": " + ec.message());
  std::sort(names.begin(), names.end());

  uint32_t count = uint32_t(names.size());
  auto align = [](uint64_t v) { return (v + fwfmt::ROMFS_ALIGN - 1) / fwfmt::ROMFS_ALIGN * fwfmt::ROMFS_ALIGN; };
  std::vector<uint8_t> img(align(fwfmt::ROMFS_HDR_SIZE + uint64_t(count) * fwfmt::ROMFS_ENTRY_SIZE), 0xff);
  put32(img, 0, count);
  put32(img, 4, fwfmt::ROMFS_MAGIC);
  for (uint32_t i = 0; i < count; i++) {
    std::ifstream in(root / names[i], std::ios::binary);
    if (!in) die("cannot open " + names[i]);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t e = fwfmt::ROMFS_HDR_SIZE + size_t(i) * fwfmt::ROMFS_ENTRY_SIZE;
    memset(&img[e], 0, fwfmt::ROMFS_NAME_MAX);
    memcpy(&img[e], names[i].data(), names[i].size());
    put32(img, e + fwfmt::ROMFS_ENTRY_OFF_OFFSET, uint32_t(img.size()));
    put32(img, e + fwfmt::ROMFS_ENTRY_OFF_SIZE, uint32_t(data.size()));
    put32(img, e + fwfmt::ROMFS_ENTRY_OFF_MAGIC, fwfmt::ROMFS_ENTRY_MAGIC);
    img.insert(img.end(), data.begin(), data.end());
    img.resize(align(img.size()), 0xff);
    if (img.size() > max) die("image larger than " + std::to_string(max) + " bytes");
  }

  std::string tmp = out + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f) die("cannot create " + tmp);
  bool ok = fwrite(img.data(), 1, img.size(), f) == img.size();
  ok = (fclose(f) == 0) && ok;
  if (!ok || rename(tmp.c_str(), out.c_str()) != 0) {
    remove(tmp.c_str());
    die("cannot write " + out);
  }
  return 0;
}
