// The FAT library on an untrusted medium: the input is the start of a card image (boot sector or
// partition table, FATs, directories, data); the rest of a 64 MB medium reads as zeros. The volume is
// mounted as the card driver mounts it, every directory is walked and every file read, then the
// volume is written (a file created, grown and cut, a directory made, entries renamed and removed,
// clusters inserted and deleted, the label set) and unmounted. Writes land in an overlay, so the
// medium stays small whatever the volume claims.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fat/fat_volume.h"

namespace {

constexpr uint32_t BPS = 512;
constexpr uint32_t SECTORS = 1u << 17;
constexpr int MAX_ENTRIES = 128;          // directory entries looked at in one input
constexpr int MAX_STATS = 16;             // of which looked up again by path
constexpr uint32_t MAX_READ = 1u << 16;   // file bytes read in one input

struct medium {
  const uint8_t* data;
  size_t size;
  std::unordered_map<uint32_t, std::vector<uint8_t>> written;
};

int dev_read(void* ctx, uint8_t* buf, uint32_t sector, uint32_t count) {
  auto* m = static_cast<medium*>(ctx);
  if (sector >= SECTORS || count > SECTORS - sector) return -1;
  for (uint32_t i = 0; i < count; i++, buf += BPS) {
    uint32_t s = sector + i;
    auto w = m->written.find(s);
    if (w != m->written.end()) {
      memcpy(buf, w->second.data(), BPS);
      continue;
    }
    memset(buf, 0, BPS);
    size_t at = size_t(s) * BPS;
    if (at < m->size) memcpy(buf, m->data + at, m->size - at < BPS ? m->size - at : BPS);
  }
  return 0;
}

int dev_write(void* ctx, const uint8_t* buf, uint32_t sector, uint32_t count) {
  auto* m = static_cast<medium*>(ctx);
  if (sector >= SECTORS || count > SECTORS - sector) return -1;
  for (uint32_t i = 0; i < count; i++, buf += BPS) m->written[sector + i].assign(buf, buf + BPS);
  return 0;
}

uint32_t dev_sectors(void*) { return SECTORS; }
uint32_t dev_sector_size(void*) { return BPS; }

struct walker {
  fat_volume* vol = nullptr;
  int entries = 0;
  uint32_t read_left = MAX_READ;
  std::u16string some_file, some_dir;
  uint8_t buf[4096];
};

void read_file(walker& w, const std::u16string& path) {
  fat_file* f = nullptr;
  if (fat_open(w.vol, path, FAT_O_READ, &f) < 0) return;
  while (w.read_left > 0) {
    uint32_t n = w.read_left < sizeof(w.buf) ? w.read_left : uint32_t(sizeof(w.buf));
    int64_t got = fat_read(f, w.buf, n);
    if (got <= 0) break;
    w.read_left -= uint32_t(got);
  }
  fat_seek(f, fat_size(f) / 2);
  (void)fat_read(f, w.buf, 16);
  fat_close(f);
}

void walk(walker& w, const std::u16string& dir, int depth) {
  fat_find fd{};
  fat_entry_info info{};
  std::u16string pattern = dir + u"/*";
  for (int r = fat_find_first(w.vol, pattern, 0xff, &fd, &info); r >= 0 && w.entries < MAX_ENTRIES;
       r = fat_find_next(w.vol, &fd, &info)) {
    w.entries++;
    std::u16string name(info.long_name);
    if (name == u"." || name == u".." || name.empty()) continue;
    std::u16string path = dir + u"/" + name;
    if (w.entries <= MAX_STATS) {
      fat_entry_info st;
      fat_stat(w.vol, path, &st);
    }
    if (info.attr & FAT_ATTR_VOLUME) continue;
    if (info.attr & FAT_ATTR_DIR) {
      if (w.some_dir.empty()) w.some_dir = path;
      if (depth < 8) walk(w, path, depth + 1);
    } else {
      if (w.some_file.empty()) w.some_file = path;
      read_file(w, path);
    }
  }
}

void write_volume(walker& w) {
  fat_volume* v = w.vol;
  fat_file* f = nullptr;
  if (fat_open(v, u"/FUZZ/NEW FILE.TXT", FAT_O_WRITE | FAT_O_CREATE | FAT_O_TRUNC, &f) >= 0 ||
      fat_open(v, u"/NEW FILE.TXT", FAT_O_WRITE | FAT_O_CREATE | FAT_O_TRUNC, &f) >= 0) {
    memset(w.buf, 0x5a, sizeof(w.buf));
    for (int i = 0; i < 3; i++) (void)fat_write(f, w.buf, sizeof(w.buf));
    fat_seek(f, 100);
    (void)fat_write(f, w.buf, 10);
    fat_fsync(f);
    fat_close(f);
  }
  fat_mkdir(v, u"/FUZZ");
  fat_mkdir(v, u"/FUZZ/a long directory name");
  fat_chdir(v, u"/FUZZ");
  fat_open(v, u"x.dat", FAT_O_WRITE | FAT_O_CREATE | FAT_O_APPEND, &f) >= 0 ? fat_close(f) : 0;
  fat_chdir(v, u"/");
  if (!w.some_file.empty()) {
    fat_volume_info vi{};
    fat_get_info(v, &vi);
    uint32_t cluster = vi.bytes_per_sector * vi.sectors_per_cluster;
    fat_cinsert(v, w.some_file, 0, cluster);
    fat_cdelete(v, w.some_file, cluster, cluster);
    fat_divide(v, w.some_file, u"/DIVIDED.BIN", cluster);
    fat_combine(v, w.some_file, u"/DIVIDED.BIN");
    fat_chmod(v, w.some_file, FAT_ATTR_ARCHIVE);
    fat_rename(v, w.some_file, u"/FUZZ/renamed file");
    fat_remove(v, u"/FUZZ/renamed file");
  }
  if (!w.some_dir.empty()) {
    fat_rename(v, w.some_dir, u"/FUZZ/moved");
    fat_remove_tree(v, u"/FUZZ/moved");
  }
  fat_rmdir(v, u"/FUZZ/a long directory name");
  fat_set_label(v, "FUZZED");
  char label[12];
  fat_get_label(v, label);
  fat_recount_free(v);
  fat_sync(v);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  medium m{data, size, {}};
  fat_blockdev dev{&m, dev_read, dev_write, dev_sectors, dev_sector_size};
  fat_volume* vol = nullptr;
  if (fat_mount(&vol, &dev) < 0) return 0;
  walker w{};
  w.vol = vol;
  walk(w, u"", 0);
  write_volume(w);
  fat_unmount(vol);
  return 0;
}
