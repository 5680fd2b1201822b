// For the readers of files: a small FAT12 volume in memory (made by mkfs.fat once for the run) as a
// drive of the file layer, its card-manager slot reporting it present (and its boot sector, for the
// cluster size). Each input starts on the volume
// as it was made (restore), so that what one input wrote never reaches the next.
#pragma once

#include <cstdint>
#include <vector>

#include "fat_image.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"

namespace fuzz_card {

inline mem_disk g_disk;
inline std::vector<uint8_t> g_made;
inline char g_letter = 'd';

inline int card_status(scardmgr_status* st) {
  *st = {};
  st->present = 1;
  st->type = 9;
  st->total_sectors = g_disk.sectors();
  st->sector_size = 512;
  st->mbr_type = 1;   // FAT12
  return 0;
}

// The volume's boot sector, from which the card manager reports the cluster size.
inline int boot_sector(uint8_t* bs) {
  if (g_disk.data.size() < 512) return -1;
  for (int i = 0; i < 512; i++) bs[i] = g_disk.data[static_cast<size_t>(i)];
  return 0;
}

inline scardmgr_slot g_slot = [] {
  scardmgr_slot s{};
  s.status = card_status;
  s.boot_sector = boot_sector;
  return s;
}();

// Makes the volume and attaches it as drive `letter` (its slot the letter's number). Runs in a task,
// after the card manager and the file layer have started.
inline void make(char letter, uint32_t size_kb) {
  g_letter = letter;
  g_disk = make_image(size_kb, "-F 12");
  if (g_disk.data.empty()) __builtin_trap();
  g_made = g_disk.data;
  pf_attach_mem(&g_disk, letter);
  scardmgr_register_slot(letter - 'a', &g_slot);
}

// The volume as it was made, mounted afresh.
inline void restore() {
  g_disk.data = g_made;
  pf_attach_mem(&g_disk, g_letter);
}

// A file's bytes through the file layer (none when it cannot be opened).
inline std::vector<uint8_t> read_file(const char* path) {
  std::vector<uint8_t> out;
  FF_FILE* f = ff_fopen(path, "r");
  if (!f) return out;
  uint8_t buf[4096];
  for (int64_t r; (r = ff_fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + r);
  ff_fclose(f);
  return out;
}

}   // namespace fuzz_card
