// The ROM file system over an untrusted ROM image (another build's, a damaged update): the input is
// the image, which the camera's programmer writes into the "rom" partition of the NAND model with its
// image header (the target makes the header, with the input's length and crc32, as the firmware file
// carries it) and entry in the partition table; the ROM file system is then started on it, its tree
// walked, every file looked up, sized and read (whole and from an offset), opened through the file
// API's back end, read and sought, and the drive searched with wildcard patterns. The board, its
// drivers, the flash unit and the build's partition layout are set up once per run.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz_board.h"
#include "src/storage/fw_format.h"
#include "src/storage/fwprog.h"
#include "src/storage/romfs.h"
#include "src/storage/storage_start.h"

namespace {

constexpr size_t MAX_IMAGE = 64 * 1024;    // the input's bytes programmed
constexpr uint32_t MAX_READ = 16 * 1024;   // file bytes read by each call

std::vector<uint8_t> g_image;   // image header and the input
uint8_t g_buf[MAX_READ];

void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

int64_t image_read(void*, uint64_t off, void* buf, uint32_t len) {
  if (off >= g_image.size()) return 0;
  size_t n = g_image.size() - off < len ? size_t(g_image.size() - off) : len;
  memcpy(buf, g_image.data() + off, n);
  return int64_t(n);
}

// The board as the camera starts it, and the build's partition layout from its firmware file.
void setup() { fuzz_board::start_drivers(); }

void visit(const char*, bool, int, void*) {}

void read_file(int index) {
  char name[ROMFS_PATH_MAX + 1];
  int n = romfs_get_file_name(index, name, ROMFS_PATH_MAX);
  if (n < 0) return;
  name[n] = 0;
  int size = romfs_size_by_index(index);
  if (romfs_lookup(name) < 0 && romfs_file_exists(name)) __builtin_trap();
  romfs_get_file_size(name);
  int got = romfs_read_by_index(index, g_buf, MAX_READ, 0);
  if (got > int(MAX_READ)) __builtin_trap();
  if (size > 1) romfs_read_file(name, g_buf, MAX_READ, uint32_t(size) / 2);
  // Through the file API's back end, as z: is read.
  char path[ROMFS_PATH_MAX + 8];
  snprintf(path, sizeof path, "z:\\%s", name);
  romfs_file rf{};
  if (romfs_be_open(path, "z:\\", &rf) == 0) {
    romfs_be_read(&rf, g_buf, 1, 512);
    romfs_be_seek(&rf, -16, 2);
    romfs_be_read(&rf, g_buf, 4, 8);
    // Past the end a read gives nothing. An entry may claim more than that (its data anywhere in the
    // partition), so only a file that ends before the seek is held to it.
    romfs_be_seek(&rf, 1 << 20, 0);
    int64_t past = romfs_be_read(&rf, g_buf, 1, 16);
    if (size >= 0 && size <= (1 << 20) && (past != 0 || !romfs_be_eof(&rf))) __builtin_trap();
    romfs_be_close(&rf);
  }
  FF_STAT st{};
  romfs_be_stat(path, "z:\\", &st);
}

void search(const char* pattern) {
  FF_DTA dta{};
  int k = 0;
  for (int r = romfs_be_fsfirst(pattern, "z:\\", &dta, false); r == 0 && k < 256; r = romfs_be_fsnext(&dta, false)) k++;
}

void program_and_read(const void* arg) {
  const auto* in = static_cast<const std::vector<uint8_t>*>(arg);
  g_image.assign(fwfmt::IMG_HDR_SIZE, 0);
  uint8_t* h = g_image.data();
  wr32(h + fwfmt::IMG_OFF_CRC32, uint32_t(crc32(0, in->data(), uInt(in->size()))));
  wr32(h + fwfmt::IMG_OFF_VER_NUM, 1);
  wr32(h + fwfmt::IMG_OFF_VER_DATE, 0x07ea0c11);
  wr32(h + fwfmt::IMG_OFF_IMG_LEN, uint32_t(in->size()));
  wr32(h + fwfmt::IMG_OFF_FLAG, fwfmt::IMG_FLAG_NOLOAD);
  wr32(h + fwfmt::IMG_OFF_MAGIC, fwfmt::IMG_MAGIC);
  g_image.insert(g_image.end(), in->begin(), in->end());
  fwprog_src src{nullptr, image_read, g_image.size()};
  if (fwprog_program_image(fwfmt::ROM, &src, 0, uint32_t(g_image.size()), nullptr, nullptr) != 0) return;
  if (romfs_init() != 0) return;
  romfs_walk_inodes(visit, nullptr);
  int count = romfs_get_file_count();
  for (int i = 0; i < count && i < 64; i++) read_file(i);
  read_file(count);   // one past the last
  search("z:\\*");
  search("z:\\*.*");
  search("*\\*.pcm");
  search("z:\\scripts\\?*.ash");
  char cwd[ROMFS_PATH_MAX + 1] = "z:\\";
  romfs_be_chdir("scripts", cwd);
  romfs_be_chdir("..", cwd);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_board::boot_once(setup);
  if (size == 0 || size > MAX_IMAGE) return 0;
  std::vector<uint8_t> in(data, data + size);
  fuzz_task::run(nullptr, program_and_read, &in);
  return 0;
}
