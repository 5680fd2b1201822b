// The SD card formatter. By default the card gets the layout that memory cards are sold with: the
// FAT type and cluster size by card size, and the partition start and system area placed so that
// the data area begins on a boundary unit (the card's erase block), which keeps every cluster inside
// one unit. An option text instead lets the FAT formatter choose type and cluster size.
#include "sdprf_format.h"

#include <cstring>

#include "platform/fat/prfile2.h"
#include "sd_services.h"
#include "sdmmc.h"
#include "sdprf.h"
#include "src/storage/task_bufs.h"

namespace {

constexpr uint32_t SECTOR = FAT_FMT_SECTOR;
constexpr uint32_t BUF_BYTES = 16 * 1024;
constexpr uint32_t ZERO_RUN = 32;
constexpr uint32_t SD_ROOT_ENTRIES = 512;
constexpr int MAX_LAYOUT_ROUNDS = 256;

struct geometry_row {
  uint32_t max_mb;
  uint16_t heads, spt;
};
const geometry_row geometry_rows[] = {
    {2, 2, 16},    {16, 2, 32},    {32, 4, 32},    {128, 8, 32},    {256, 16, 32},
    {504, 16, 63}, {1008, 32, 63}, {2016, 64, 63}, {4032, 128, 63}, {UINT32_MAX, 255, 63},
};

struct default_row {
  uint32_t below_mb;
  uint16_t type, bits, spc;
  uint32_t boundary;
};
const default_row default_rows[] = {
    {8, FAT_TYPE_FAT12, 12, 16, 16},
    {16, FAT_TYPE_FAT12, 12, 16, 32},
    {64, FAT_TYPE_FAT12, 12, 32, 32},
    {256, FAT_TYPE_FAT16, 16, 32, 64},
    {1024, FAT_TYPE_FAT16, 16, 32, 128},
    {2048, FAT_TYPE_FAT16, 16, 64, 128},
    {UINT32_MAX, FAT_TYPE_FAT32, 32, 64, 8192},
};

void set_geometry(uint32_t sectors, fat_format_params* p) {
  uint32_t mb = sectors / 2048;
  for (const geometry_row& g : geometry_rows)
    if (mb <= g.max_mb) {
      p->heads = g.heads;
      p->sectors_per_track = g.spt;
      return;
    }
}

uint32_t ceil_div(uint64_t a, uint64_t b) { return uint32_t((a + b - 1) / b); }
uint32_t round_up(uint32_t v, uint32_t unit) { return ceil_div(v, unit) * unit; }

uint32_t root_sectors(const fat_format_params* p) {
  return p->fat_bits == 32 ? 0 : (uint32_t(p->root_entries ? p->root_entries : 256) * 32 + SECTOR - 1) / SECTOR;
}

// The cluster count decides the FAT width for every reader: a layout whose count belongs to another
// width would be read as that width and be corrupt.
bool width_fits(const fat_format_params* p) {
  uint32_t c = fat_params_clusters(p);
  if (p->fat_bits == 12) return c >= 1 && c < 4085;
  if (p->fat_bits == 16) return c >= 4085 && c < 65525;
  return c >= 65525 && c < 0x0ffffff5;
}

}   // namespace

int sdprf_boundary_layout(uint32_t n, uint16_t type, uint16_t spc, uint32_t bu, fat_format_params* p) {
  const uint32_t fb = type == FAT_TYPE_FAT12 ? 12 : type == FAT_TYPE_FAT32 ? 32 : 16, sc = spc;
  const bool f32 = fb == 32;
  p->fat_type = type;
  p->fat_bits = uint16_t(fb);
  p->spc = spc;
  p->root_entries = f32 ? 0 : SD_ROOT_ENTRIES;
  uint32_t sf = ceil_div(uint64_t(n) * fb, uint64_t(sc) * 4096);
  uint32_t rsc = 1, ssa = 0, nom = 0;
  bool new_sf = true;
  for (int round = 0; round < MAX_LAYOUT_ROUNDS; round++) {
    if (new_sf) {
      if (f32) {
        rsc = (2 * sf / bu + 1) * bu - 2 * sf;   // the smallest unit multiple above both FATs
        if (rsc < 9) rsc += bu;
        ssa = rsc + 2 * sf;
      } else {
        rsc = 1;
        ssa = 2 * sf + 33;
      }
      nom = round_up(ssa, bu) - ssa;
      if (nom != bu) nom += bu;
      new_sf = false;
    }
    if (uint64_t(nom) + ssa >= n) return -1;
    uint32_t clusters = (n - nom - ssa) / sc;
    uint32_t sf2 = ceil_div((uint64_t(clusters) + 2) * fb, 4096);
    if (sf2 == sf) {
      p->part_start = nom;
      p->reserved = rsc;
      p->fat_size = sf;
      p->part_size = n - nom;
      p->last_sector = n - 1;
      return 0;
    }
    if (sf2 > sf) {
      nom += bu;
      if (f32) {
        rsc += bu;
        ssa = rsc + 2 * sf;
      }
    } else {
      sf = f32 ? sf - 1 : sf2;
      new_sf = true;
    }
  }
  return -1;
}

namespace {

// The card's default layout from the size table. The FAT32 row's clusters cannot reach FAT32's
// lowest count on the smallest cards of that row (2048 MB gives 65280, which every reader takes for
// FAT16): those cards get the FAT16 layout of 64 sectors per cluster, as cards up to 2 GB are sold,
// and the few sizes just above it, where neither fits, FAT32 with 32 sectors per cluster.
const default_row small_fat32_rows[] = {
    {0, FAT_TYPE_FAT16, 16, 64, 128},
    {0, FAT_TYPE_FAT32, 32, 32, 8192},
};

int default_layout(uint32_t n, fat_format_params* p) {
  uint32_t mb = n / 2048;
  size_t i = 0;
  while (i + 1 < sizeof default_rows / sizeof default_rows[0] && mb >= default_rows[i].below_mb) i++;
  const default_row* row = &default_rows[i];
  int r = sdprf_boundary_layout(n, row->type, row->spc, row->boundary, p);
  if (row->bits != 32) return r;
  for (const default_row& alt : small_fat32_rows) {
    if (r == 0 && width_fits(p)) break;
    r = sdprf_boundary_layout(n, alt.type, alt.spc, alt.boundary, p);
  }
  return r;
}

int option_layout(uint32_t n, const char* options, fat_format_params* p) {
  int r = fat_parse_format_options(n / 2048, options, p);
  if (r < 0) return r;
  p->part_start = p->bs_override ? p->bs_override : p->sectors_per_track;
  if (p->part_start >= n) return -1;
  p->part_size = n - p->part_start;
  p->last_sector = n - 1;
  p->reserved = p->fat_bits == 32 ? 32 : 1;
  p->root_entries = 0;
  p->fat_size = fat_size_sd(p->fat_bits, p->part_size, p->reserved, root_sectors(p), p->spc);
  return 0;
}

int write_card(void* ctx, const uint8_t* buf, uint32_t first, uint32_t count) {
  return sd_slot_pwrite(int(reinterpret_cast<intptr_t>(ctx)), buf, first, count) < 0 ? -1 : 0;
}

char drive_letter(int id) { return id == 0 ? 'd' : id == 1 ? 'e' : 'l'; }

}   // namespace

int sdprf_format_layout(uint32_t sectors, const char* options, uint16_t device, fat_format_params* p) {
  memset(p, 0, sizeof *p);
  p->medium_kind = device;
  set_geometry(sectors, p);
  int r = options && options[0] ? option_layout(sectors, options, p) : default_layout(sectors, p);
  if (r < 0) return -1;
  if (!width_fits(p)) {
    printk("Can't support this format for this disk size!");
    return -1;
  }
  return 0;
}

uint32_t sdprf_data_start(const fat_format_params* p) {
  return p->part_start + p->reserved + 2 * p->fat_size + root_sectors(p);
}

int sdprf_format_medium(uint32_t sectors, const char* options, uint16_t device, const fat_writer* w) {
  fat_format_params p;
  if (sdprf_format_layout(sectors, options, device, &p) < 0) return -1;
  // Held for the calling task: a format stopped at the console gives it back.
  ff_task_buf mem(BUF_BYTES, 8);
  if (!mem.p) {
    printk("get_align_buf() failed for sdprf_format buffer");
    return -1;
  }
  uint8_t* buf = mem.bytes();
  // Everything up to the end of the root directory (FAT32: its first cluster) starts as zeros.
  uint32_t clear = sdprf_data_start(&p) + (p.fat_bits == 32 ? p.spc : 0);
  memset(buf, 0, ZERO_RUN * SECTOR);
  int r = 0;
  for (uint32_t s = 0; s < clear && r == 0; s += ZERO_RUN)
    r = w->write(w->ctx, buf, s, clear - s < ZERO_RUN ? clear - s : ZERO_RUN);
  if (r == 0) {
    fat_build_mbr(&p, buf);
    r = w->write(w->ctx, buf, 0, 1);
  }
  if (r == 0) r = fat_write_boot(&p, w);
  if (r == 0) {
    fat_build_boot_sector(&p, buf);
    r = fat_create_fats(&p, buf, w);
  }
  return r < 0 ? -1 : 0;
}

int sdprf_format(int id, void* disk, const uint8_t* param) {
  (void)disk;
  sdmmc_host_t* host = sdmmc_get_host(id & 1);
  if ((id != 0 && id != 2) || !host) return -1;
  sdmmc_slot_t* card = &host->slots[id >> 1];
  if (!card->present) return -1;
  bool wp = card->write_protected || (host->ops.write_protect && host->ops.write_protect(host, id >> 1) > 0);
  if (wp) return -1;
  uint64_t n = sdprf_drive_sectors(id);
  if (!n || n > UINT32_MAX) return -1;
  fat_writer w{write_card, reinterpret_cast<void*>(intptr_t(id))};
  uint16_t device = id == 0 ? 3 : id == 1 ? 4 : 9;
  return sdprf_format_medium(uint32_t(n), reinterpret_cast<const char*>(param), device, &w);
}

int sdprf2_format_drive(int id, const char* options) {
  pf_unmount(drive_letter(id), 1);
  int r = sdprf_format(id, nullptr, reinterpret_cast<const uint8_t*>(options));
  if (r < 0) printk("pf_format failed");
  // The card holds another volume now: the library takes it as a new medium, which also ends the
  // unmount above, and the next access mounts what is there.
  if (PDM_DISK* disk = sdprf_disk(id)) pdm_media_inserted(disk);
  sdprf_check_format(id);
  return r;
}

// The drive-format entries of the two card slots.
int sd1prf2_format_drive(const char* options) { return sdprf2_format_drive(0, options); }
int sdioprf2_format_drive(const char* options) { return sdprf2_format_drive(2, options); }
