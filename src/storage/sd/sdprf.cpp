// SD block driver, sector paths. Transfers are split only where the memory buffer crosses a 512 KB
// region (the controller's DMA never crosses one), so a cluster or stream buffer goes out as one
// multi-block command; the file system's writes never use a single-block write, which many cards
// handle slowly, and SD cards get the pre-erase count before every write.
#include "sdprf.h"

#include <cstdlib>
#include <initializer_list>
#include <cstring>

#include "io.h"
#include "platform/fat/prfile2.h"
#include "sd_services.h"
#include "sdmmc.h"
#include "sdprf_format.h"
#include "src/storage/stk.h"
#include "src/system/sysutil.h"

namespace {

constexpr uint32_t SECTOR = 512;
constexpr uint32_t REGION_SHIFT = 19;
constexpr uint32_t REGION = 1u << REGION_SHIFT;
constexpr uint32_t BOUNCE_SIZE = 1024;
constexpr uint32_t HIST_LIMIT = 32768;
constexpr uint32_t FSI_FORCED_WRITE = 30000;   // absorbed FSInfo writes before one reaches the card
constexpr uint32_t FSI_FREE_COUNT = 488;
constexpr uint16_t CACHE_FAT_PAGES = 64, CACHE_DATA_PAGES = 32;
constexpr uint32_t CACHE_FAT_BUFFERS = 4, CACHE_DATA_BUFFERS = 8;
constexpr uint32_t MEDIA_REMOVABLE = 8, MEDIA_WRITE_PROTECT = 1;

struct sdprf_drive_t {
  bool ready = false;
  ID mutex = 0;
  uint8_t* bounce = nullptr;
  void* bounce_raw = nullptr;
  sdprf_iostat stat{};
  uint8_t mbr[SECTOR] = {};
  uint8_t boot[SECTOR] = {};
  PDM_FUNCTBL ops{};
  PDM_DISK_TBL disk_tbl{};
  PDM_DISK* disk = nullptr;
  PDM_PARTITION* part = nullptr;
  PF_DRV_TBL drv{};
  PF_CACHE_SET cache{};
  void* cache_buf_raw = nullptr;
  void* cache_ctrl_raw = nullptr;
  // FSInfo cache: the file system rewrites this sector after most allocations; it is kept here and
  // written by the flusher once the drive is idle.
  uint8_t fsi[SECTOR] = {};
  uint32_t fsi_enabled = 0, fsi_valid = 0, fsi_dirty = 0, fsi_absorbed = 0;
  ID fsi_mutex = 0;
  bool fsi_on_at_removal = false;
};
sdprf_drive_t g_drives[SDPRF_DRIVES];
// The flusher's write request for an FSInfo sector; one serves both drives, as the flusher writes one
// request at a time and the tick posts at most one per drive.
flusher_request g_fsi_request;

bool valid_id(int id) { return id == 0 || id == 2; }

sdmmc_host_t* host_of(int id) { return sdmmc_get_host(id & 1); }
sdmmc_slot_t* card_of(int id) {
  sdmmc_host_t* h = host_of(id);
  return h ? &h->slots[id >> 1] : nullptr;
}
int slot_number(int id) { return sdmmc_slot_number(id == 2 ? 2 : id); }

uint32_t card_address(const sdmmc_slot_t* card, uint32_t sector) {
  return card->block_addressed ? sector : sector * SECTOR;
}

uint32_t phys(const uint8_t* p) { return dram_phys(p); }
bool straddles(const uint8_t* p) { return (phys(p) >> REGION_SHIFT) != ((phys(p) + SECTOR - 1) >> REGION_SHIFT); }
// Whole sectors from p up to the next 512 KB region boundary (0 when the first one straddles it).
uint32_t sectors_to_boundary(const uint8_t* p) { return (REGION - (phys(p) & (REGION - 1))) / SECTOR; }

uint32_t now_ms() {
  SYSTIM t = 0;
  get_tim(&t);
  return static_cast<uint32_t>(t);
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

bool is_fat32_type(int32_t t) { return t == 0x0b || t == 0x0c; }

// The FSInfo sector of the card's volume: the one after the boot sector of the partition.
uint32_t fsi_sector(const sdprf_drive_t& d) { return le32(d.boot + 28) + 1; }

// Whether a write or read at 'sector' is the FSInfo sector the cache holds. Only a FAT32 volume has
// one: on FAT12/16 the same sector number is the first FAT sector, which must never be absorbed.
bool fsi_hit(const sdprf_drive_t& d, const sdmmc_slot_t* card, uint32_t sector) {
  return d.fsi_enabled && is_fat32_type(card->partition_type) && sector == fsi_sector(d);
}

void lock(ID m) {
  if (m > 0) loc_mtx(m);
}
void unlock(ID m) {
  if (m > 0) unl_mtx(m);
}

void account(sdprf_drive_t& d, bool write, uint32_t start_ms, uint32_t sectors) {
  if (!d.stat.enabled) return;
  uint32_t elapsed = now_ms() - start_ms;
  if (write) {
    d.stat.write_ms += elapsed;
    d.stat.bytes_written += static_cast<uint64_t>(sectors) * SECTOR;
    d.stat.write_hist[sdprf_hist_bucket(sectors)]++;
  } else {
    d.stat.read_ms += elapsed;
    d.stat.bytes_read += static_cast<uint64_t>(sectors) * SECTOR;
    d.stat.read_hist[sdprf_hist_bucket(sectors)]++;
  }
}

// One write command of n sectors from p at sector s, preceded by the pre-erase count on SD cards.
int write_run(sdmmc_host_t* host, sdmmc_slot_t* card, const uint8_t* p, uint32_t s, uint32_t n) {
  if (card->is_sd) {
    int err = sd_app_set_wr_blk_erase_count(host, card, n);
    if (err) return err;
  }
  if (n == 1) return sdmmc_write_block(host, card, card_address(card, s), p);
  return sdmmc_write_multiple_block(host, card, card_address(card, s), n, p);
}

// Raw and file-system reads share the walk: a straddling sector alone (the command layer bounces it),
// otherwise the longest run that stays in the region where it starts.
int read_walk(sdmmc_host_t* host, sdmmc_slot_t* card, uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  if (count == 1) {
    int err = sdmmc_read_single_block(host, card, card_address(card, sector), buf);
    if (!err && done) *done += 1;
    return err;
  }
  for (uint32_t i = 0; i < count;) {
    uint8_t* p = buf + static_cast<size_t>(i) * SECTOR;
    uint32_t n;
    int err;
    if (straddles(p)) {
      n = 1;
      err = sdmmc_read_single_block(host, card, card_address(card, sector + i), p);
    } else {
      n = sectors_to_boundary(p);
      if (n > count - i) n = count - i;
      err = n == 1 ? sdmmc_read_single_block(host, card, card_address(card, sector + i), p)
                   : sdmmc_read_multiple_block(host, card, card_address(card, sector + i), n, p);
    }
    if (err) return err;
    if (done) *done += n;
    i += n;
  }
  return 0;
}

// The card of a drive that is set up, or null (reported) when the card is absent: such calls never
// touch the bus.
sdmmc_slot_t* present_card(int id, const char* fn) {
  if (!valid_id(id) || !g_drives[id].ready) return nullptr;
  sdmmc_slot_t* card = card_of(id);
  if (!card || !card->present) {
    printk("%s() called when card is absent", fn);
    return nullptr;
  }
  return card;
}

}   // namespace

int sdprf_hist_bucket(uint32_t sectors) {
  if (sectors > HIST_LIMIT) return SDPRF_HIST_BUCKETS - 1;
  for (int k = 0; k < SDPRF_HIST_BUCKETS; k++)
    if ((1u << k) >= sectors) return k;
  return SDPRF_HIST_BUCKETS - 1;
}

int sdprf_io_init(int id) {
  if (!valid_id(id)) return -1;
  sdprf_drive_t& d = g_drives[id];
  d = sdprf_drive_t{};
  T_CMTX cmtx = {TA_TFIFO, 0};
  ER_ID m = acre_mtx(&cmtx);
  if (m < 0) return -1;
  d.mutex = m;
  void* aligned = nullptr;
  if (get_align_buf(&aligned, &d.bounce_raw, BOUNCE_SIZE, BOUNCE_SIZE, 1) != 0) return -1;
  d.bounce = static_cast<uint8_t*>(aligned);
  d.ready = true;
  return 0;
}

namespace {

// The FAT library of this board and host-side callers keep their buffers in host memory, which the
// controller's DMA cannot reach: their transfers pass through a staging area in DRAM, in pieces that
// never leave a single sector for the end (the write rules keep every write multi-block).
constexpr uint32_t STAGE_SECTORS = 256;
constexpr uint32_t STAGE_BYTES = STAGE_SECTORS * SECTOR;

uint8_t* stage_of(int id) {
  static uint8_t* stage[SDPRF_DRIVES];
  static void* raw[SDPRF_DRIVES];
  if (!stage[id]) {
    void* aligned = nullptr;
    if (get_align_buf(&aligned, &raw[id], STAGE_BYTES, STAGE_BYTES, 1) == 0) stage[id] = static_cast<uint8_t*>(aligned);
  }
  return stage[id];
}

uint32_t stage_piece(uint32_t left) {
  if (left <= STAGE_SECTORS) return left;
  return left - STAGE_SECTORS == 1 ? STAGE_SECTORS - 1 : STAGE_SECTORS;
}

}   // namespace

static int raw_read(int id, uint8_t* buf, uint32_t sector, uint32_t count) {
  uint32_t t0 = now_ms();
  sdmmc_slot_t* card = present_card(id, "sd_pread");
  if (!card) return -1;
  sdprf_drive_t& d = g_drives[id];
  loc_mtx(d.mutex);
  int err = read_walk(host_of(id), card, buf, sector, count, nullptr);
  unl_mtx(d.mutex);
  if (err) {
    printk("sd_pread() failed (%d)", err);
    return -1;
  }
  account(d, false, t0, count);
  return 0;
}

static int raw_write(int id, const uint8_t* buf, uint32_t sector, uint32_t count) {
  uint32_t t0 = now_ms();
  sdmmc_slot_t* card = present_card(id, "sd_pwrite");
  if (!card) return -1;
  sdprf_drive_t& d = g_drives[id];
  sdmmc_host_t* host = host_of(id);
  loc_mtx(d.mutex);
  int err = 0;
  for (uint32_t i = 0; i < count && !err;) {
    const uint8_t* p = buf + static_cast<size_t>(i) * SECTOR;
    uint32_t n = 1;
    if (!straddles(p)) {
      n = sectors_to_boundary(p);
      if (n > count - i) n = count - i;
    }
    err = write_run(host, card, p, sector + i, n);
    i += n;
  }
  unl_mtx(d.mutex);
  if (err) {
    printk("sd_pwrite() failed (%d)", err);
    return -1;
  }
  account(d, true, t0, count);
  return 0;
}

static int fs_read(int id, void* disk, uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  uint32_t t0 = now_ms();
  sdmmc_slot_t* card = present_card(id, "sdprf2_pread");
  if (!card) return -1;
  sdprf_drive_t& d = g_drives[id];
  if (!disk || !buf || !done) return -1;
  flusher_mark(slot_number(id), 1);
  uint32_t skip = 0;
  if (d.fsi_valid && fsi_hit(d, card, sector)) {
    lock(d.fsi_mutex);
    memcpy(buf, d.fsi, SECTOR);
    unlock(d.fsi_mutex);
    if (count == 1) {
      *done = 1;
      flusher_mark(slot_number(id), 0);
      return 0;
    }
    // The library reads this sector alone; whatever follows it in a longer read comes from the card.
    skip = 1;
  }
  loc_mtx(d.mutex);
  *done = skip;
  int err = read_walk(host_of(id), card, buf + skip * SECTOR, sector + skip, count - skip, done);
  unl_mtx(d.mutex);
  flusher_mark(slot_number(id), d.fsi_enabled ? 0 : 1);
  if (err) {
    printk("sdprf2_pread() failed (%d)", err);
    return -1;
  }
  account(d, false, t0, count);
  return 0;
}

static int fs_write(int id, void* disk, const uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  uint32_t t0 = now_ms();
  sdmmc_slot_t* card = present_card(id, "sdprf2_pwrite");
  if (!card) return -1;
  sdprf_drive_t& d = g_drives[id];
  if (!disk || !buf || !done) return -1;
  flusher_mark(slot_number(id), 1);
  if (fsi_hit(d, card, sector)) {
    lock(d.fsi_mutex);
    memcpy(d.fsi, buf, SECTOR);
    d.fsi_valid = d.fsi_dirty = 1;
    bool forced = ++d.fsi_absorbed > FSI_FORCED_WRITE;
    if (forced) d.fsi_absorbed = 0;
    unlock(d.fsi_mutex);
    if (!forced && count == 1) {
      *done = 1;
      flusher_mark(slot_number(id), 0);
      return 0;
    }
    // A forced write, or a longer write that starts here: the whole request goes to the card, so the
    // sectors after the FSInfo sector are never lost.
    if (forced) d.fsi_dirty = 0;
  }
  sdmmc_host_t* host = host_of(id);
  loc_mtx(d.mutex);
  *done = 0;
  int err = 0;
  if (count == 1) {
    err = write_run(host, card, buf, sector, 1);
    if (!err) *done = 1;
  }
  for (uint32_t i = 0; count > 1 && i < count && !err;) {
    const uint8_t* p = buf + static_cast<size_t>(i) * SECTOR;
    uint32_t r = count - i;
    uint32_t b = straddles(p) ? 0 : sectors_to_boundary(p);
    if (r == 1) {
      // The last sector goes with its neighbour: the previous one is written again.
      memcpy(d.bounce, p - SECTOR, 2 * SECTOR);
      err = write_run(host, card, d.bounce, sector + i - 1, 2);
      if (!err) *done += 1;
      i += 1;
    } else if (b <= 1) {
      memcpy(d.bounce, p, 2 * SECTOR);
      err = write_run(host, card, d.bounce, sector + i, 2);
      if (!err) *done += 2;
      i += 2;
    } else {
      uint32_t n = b >= r ? r : b;
      err = write_run(host, card, p, sector + i, n);
      if (!err) *done += n;
      i += n;
    }
  }
  unl_mtx(d.mutex);
  flusher_mark(slot_number(id), d.fsi_enabled ? 0 : 1);
  if (err) {
    printk("sdprf2_pwrite() failed (%d)", err);
    return -1;
  }
  account(d, true, t0, count);
  return 0;
}

int sd_pread(int id, uint8_t* buf, uint32_t sector, uint32_t count) {
  if (!buf || !count || dram_contains(buf, size_t(count) * SECTOR)) return raw_read(id, buf, sector, count);
  uint8_t* stage = valid_id(id) ? stage_of(id) : nullptr;
  if (!stage) return -1;
  for (uint32_t at = 0; at < count;) {
    uint32_t n = stage_piece(count - at);
    if (raw_read(id, stage, sector + at, n) != 0) return -1;
    memcpy(buf + size_t(at) * SECTOR, stage, size_t(n) * SECTOR);
    at += n;
  }
  return 0;
}

int sd_pwrite(int id, const uint8_t* buf, uint32_t sector, uint32_t count) {
  if (!buf || !count || dram_contains(buf, size_t(count) * SECTOR)) return raw_write(id, buf, sector, count);
  uint8_t* stage = valid_id(id) ? stage_of(id) : nullptr;
  if (!stage) return -1;
  for (uint32_t at = 0; at < count;) {
    uint32_t n = stage_piece(count - at);
    memcpy(stage, buf + size_t(at) * SECTOR, size_t(n) * SECTOR);
    if (raw_write(id, stage, sector + at, n) != 0) return -1;
    at += n;
  }
  return 0;
}

namespace {

int slot_of_id(int id) { return id == 0 ? 3 : id == 2 ? 11 : -1; }

// On the card the system started from, the drive's sectors are its storage partition's.
bool bound(int id, uint32_t* sector, uint32_t count) {
  uint32_t first = 0, sectors = 0;
  if (slot_of_id(id) < 0 || slot_of_id(id) != fio_boot_slot() || !sm_boot_storage(&first, &sectors)) return true;
  if (uint64_t{*sector} + count > sectors) {
    printk("Slot %d of SM partition %d cross boundary", slot_of_id(id), 10);
    return false;
  }
  *sector += first;
  return true;
}

}   // namespace

uint64_t sdprf_drive_sectors(int id) {
  sdmmc_slot_t* card = valid_id(id) ? card_of(id) : nullptr;
  if (!card) return 0;
  uint32_t first = 0, sectors = 0;
  if (slot_of_id(id) >= 0 && slot_of_id(id) == fio_boot_slot() && sm_boot_storage(&first, &sectors)) return sectors;
  return card->capacity / SECTOR;
}

int sd_slot_pread(int id, uint8_t* buf, uint32_t sector, uint32_t count) {
  return bound(id, &sector, count) ? sd_pread(id, buf, sector, count) : -1;
}
int sd_slot_pwrite(int id, const uint8_t* buf, uint32_t sector, uint32_t count) {
  return bound(id, &sector, count) ? sd_pwrite(id, buf, sector, count) : -1;
}

int sdprf2_pread(int id, void* disk, uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  if (!bound(id, &sector, count)) {
    if (done) *done = 0;
    return -1;
  }
  if (!buf || !done || !count || dram_contains(buf, size_t(count) * SECTOR))
    return fs_read(id, disk, buf, sector, count, done);
  uint8_t* stage = valid_id(id) ? stage_of(id) : nullptr;
  if (!stage) return -1;
  *done = 0;
  for (uint32_t at = 0; at < count;) {
    uint32_t n = stage_piece(count - at), got = 0;
    int r = fs_read(id, disk, stage, sector + at, n, &got);
    memcpy(buf + size_t(at) * SECTOR, stage, size_t(got) * SECTOR);
    *done += got;
    if (r != 0) return r;
    at += n;
  }
  return 0;
}

int sdprf2_pwrite(int id, void* disk, const uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  if (!bound(id, &sector, count)) {
    if (done) *done = 0;
    return -1;
  }
  if (!buf || !done || !count || dram_contains(buf, size_t(count) * SECTOR))
    return fs_write(id, disk, buf, sector, count, done);
  uint8_t* stage = valid_id(id) ? stage_of(id) : nullptr;
  if (!stage) return -1;
  *done = 0;
  for (uint32_t at = 0; at < count;) {
    uint32_t n = stage_piece(count - at), put = 0;
    memcpy(stage, buf + size_t(at) * SECTOR, size_t(n) * SECTOR);
    int r = fs_write(id, disk, stage, sector + at, n, &put);
    *done += put;
    if (r != 0) return r;
    at += n;
  }
  return 0;
}

int sdprf_iostat_ctrl(int id, int on) {
  if (!valid_id(id)) return -1;
  sdprf_drive_t& d = g_drives[id];
  if (on) {
    d.stat = sdprf_iostat{};
    d.stat.enabled = 1;
  } else {
    d.stat.enabled = 0;
  }
  return 0;
}

int sdprf_iostat_get(int id, sdprf_iostat* out) {
  if (!valid_id(id) || !g_drives[id].stat.enabled || !out) return -1;
  *out = g_drives[id].stat;
  return 0;
}

// ---- The drive under the FAT library ----------------------------------------------------------

namespace {

// Geometry by card size in MB: the disk information uses the rows up to 4032 MB for every larger card.
struct geometry_row {
  uint32_t max_mb;
  uint8_t heads, sectors;
};
constexpr geometry_row GEOMETRY[] = {{2, 2, 16},    {16, 2, 32},    {32, 4, 32},    {128, 8, 32},         {256, 16, 32},
                                     {504, 16, 63}, {1008, 32, 63}, {2016, 64, 63}, {UINT32_MAX, 128, 63}};

sdprf_drive_t* drive_of_disk(PDM_DISK* disk) {
  for (int id : {0, 2})
    if (g_drives[id].disk == disk) return &g_drives[id];
  return nullptr;
}
int id_of(const sdprf_drive_t* d) { return static_cast<int>(d - g_drives); }
char letter_of(int id) { return id == 0 ? 'd' : id == 1 ? 'e' : 'l'; }

int op_init(PDM_DISK* disk) {
  sdprf_drive_t* d = drive_of_disk(disk);
  // A drive whose card is not in stays without media until the storage task brings the card up.
  if (d) {
    sdmmc_slot_t* card = card_of(id_of(d));
    if (card && card->present && card->initialised) pdm_media_inserted(disk);
  }
  return 0;
}
int op_finalize(PDM_DISK* disk) {
  sdprf_drive_t* d = drive_of_disk(disk);
  pdm_media_ejected(disk);
  if (d) d->drv.drive = 0, d->drv.status = 0;
  return 0;
}
int op_mount(PDM_DISK* disk) { return drive_of_disk(disk) ? 0 : -1; }
int op_format(PDM_DISK* disk, const uint8_t* param) {
  sdprf_drive_t* d = drive_of_disk(disk);
  return d ? sdprf_format(id_of(d), disk, param) : -1;
}
int op_read(PDM_DISK* disk, uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  sdprf_drive_t* d = drive_of_disk(disk);
  return d ? sdprf2_pread(id_of(d), disk, buf, sector, count, done) : -1;
}
int op_write(PDM_DISK* disk, const uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  sdprf_drive_t* d = drive_of_disk(disk);
  return d ? sdprf2_pwrite(id_of(d), disk, buf, sector, count, done) : -1;
}
int op_info(PDM_DISK* disk, PDM_DISK_INFO* info) {
  sdprf_drive_t* d = drive_of_disk(disk);
  return d ? sdprf_get_disk_info(id_of(d), disk, info) : -1;
}
const PDM_FUNCTBL DISK_OPS = {op_init, op_finalize, op_mount, op_mount, op_format, op_read, op_write, op_info};

int attach_disk(PDM_INIT_DISK* init, uint32_t ext) {
  init->p_func = &DISK_OPS;
  init->ui_ext = ext;
  return 0;
}

bool parse_number(const char* text, uint32_t* out) { return str_to_u32_whole(text, out) == 0; }

// The cache memory offered to the library: "sdprf2_cache" with four numbers (FAT pages, data pages,
// FAT buffers, data buffers) when they fit together, else the defaults.
void alloc_cache(sdprf_drive_t& d) {
  uint32_t v[4] = {CACHE_FAT_PAGES, CACHE_DATA_PAGES, CACHE_FAT_BUFFERS, CACHE_DATA_BUFFERS};
  bool custom = bp_get_count("sdprf2_cache") == 4;
  for (int i = 0; custom && i < 4; i++) custom = parse_number(bp_get_value("sdprf2_cache", i), &v[i]);
  if (custom && (v[2] > v[0] || v[3] > v[1] || v[0] > 0xffff || v[1] > 0xffff)) custom = false;
  for (int pass = custom ? 0 : 1; pass < 2; pass++) {
    if (pass == 1) v[0] = CACHE_FAT_PAGES, v[1] = CACHE_DATA_PAGES, v[2] = CACHE_FAT_BUFFERS, v[3] = CACHE_DATA_BUFFERS;
    uint32_t pages = v[0] + v[1];
    void *buf = nullptr, *ctrl = nullptr;
    if (get_align_buf(&buf, &d.cache_buf_raw, pages * SECTOR, 8, 1) == 0) {
      if (get_align_buf(&ctrl, &d.cache_ctrl_raw, pages * sizeof(PF_CACHE_PAGE), 8, 1) == 0) {
        d.cache = PF_CACHE_SET{
            static_cast<PF_CACHE_PAGE*>(ctrl), static_cast<uint8_t*>(buf), uint16_t(v[0]), uint16_t(v[1]), v[2], v[3]};
        return;
      }
      rel_align_buf(d.cache_buf_raw, 1);
    }
    d.cache_buf_raw = d.cache_ctrl_raw = nullptr;
    if (pass == 1) printk("sdprf_init() - get_align_buf failed!");
  }
}

}   // namespace

PF_DRV_TBL* sdprf_init(int id) {
  if (!valid_id(id)) return nullptr;
  printk("Initialize SD%d block driver ...", id);
  if (sdprf_io_init(id) != 0) printk("sdprf_init() - get_align_buf failed!");
  sdprf_drive_t& d = g_drives[id];
  d.disk_tbl = PDM_DISK_TBL{attach_disk, 0};
  if (pdm_open_disk(&d.disk_tbl, &d.disk) < 0) {
    printk("pdm_open_disk failed");
    d.disk = nullptr;
  } else if (pdm_open_partition(d.disk, 0, &d.part) < 0) {
    printk("pdm_open_partition failed");
    d.part = nullptr;
  }
  alloc_cache(d);
  printk("sdprf2 - fat pages:%d, dat pages:%d, fat buf:%d, data buf:%d", d.cache.fat_pages, d.cache.data_pages,
         static_cast<int>(d.cache.fat_buffers), static_cast<int>(d.cache.data_buffers));
  d.drv = PF_DRV_TBL{d.part, &d.cache, 0, 0, nullptr, 0};
  return &d.drv;
}

PDM_DISK* sdprf_disk(int id) { return valid_id(id) ? g_drives[id].disk : nullptr; }

void sdprf_card_changed(int id) {
  if (!valid_id(id)) return;
  sdprf_drive_t& d = g_drives[id];
  sdmmc_slot_t* card = card_of(id);
  if (card && card->present && card->rca && (card->is_sd || card->is_mmc)) {
    if (d.disk) pdm_media_inserted(d.disk);
    sdprf_check_format(id);
    if (d.fsi_on_at_removal) sdprf_fsi_enable(id, 1);
    return;
  }
  if (d.disk) pdm_media_ejected(d.disk);
  if (d.drv.status & PF_DRV_MOUNTED) {
    if (pf_unmount(letter_of(id), 1) < 0) printk("pf_unmount failed");
  }
  d.fsi_on_at_removal = d.fsi_enabled != 0;
  if (d.fsi_enabled) sdprf_fsi_enable(id, 0);
  // Whatever the cache held belongs to the card that left.
  d.fsi_valid = 0;
}

void sdprf_check_format(int id) {
  if (!valid_id(id)) return;
  sdprf_drive_t& d = g_drives[id];
  sdmmc_slot_t* card = card_of(id);
  if (!card || !card->present) {
    printk("sdprf_check_format() called while card is absent!");
    return;
  }
  card->partition_type = 0;
  memset(d.boot, 0, SECTOR);
  if (sd_pread(id, d.mbr, 0, 1) != 0) {
    memset(d.mbr, 0, SECTOR);
    return;
  }
  if (d.mbr[510] != 0x55 || d.mbr[511] != 0xaa) {
    memset(d.mbr, 0, SECTOR);
    return;
  }
  int32_t type = 0;
  if (fat_boot_sector_type(d.mbr) == 0) {
    type = d.mbr[0x1c2];
  } else {
    memcpy(d.boot, d.mbr, SECTOR);
    memset(d.mbr, 0, SECTOR);
  }
  uint32_t start = le32(d.mbr + 0x1c6);
  uint64_t sectors = card->capacity / SECTOR;
  if (start != 0 && start < sectors) {
    if (sd_pread(id, d.boot, start, 1) != 0) {
      memset(d.boot, 0, SECTOR);
      card->partition_type = 0;
      return;
    }
  }
  if (type == 0) type = fat_boot_sector_type(d.boot);
  card->partition_type = type;
}

int sdprf_get_disk_info(int id, void* disk, PDM_DISK_INFO* info) {
  if (!valid_id(id) || !disk || !info) return -1;
  sdmmc_host_t* host = host_of(id);
  sdmmc_slot_t* card = card_of(id);
  if (!card || !card->present || !card->initialised) return -1;
  uint64_t sectors64 = sdprf_drive_sectors(id);
  uint32_t sectors = sectors64 > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sectors64);
  uint32_t mb = sectors / 2048;
  const geometry_row* g = &GEOMETRY[0];
  while (mb > g->max_mb) g++;
  *info = PDM_DISK_INFO{};
  info->total_sectors = sectors;
  info->heads = g->heads;
  info->sectors_per_track = g->sectors;
  uint32_t cylinders = sectors / g->heads / g->sectors;
  info->cylinders = static_cast<uint16_t>(cylinders > 0xffff ? 0xffff : cylinders);
  info->bytes_per_sector = SECTOR;
  card->write_protected = static_cast<uint8_t>(host->ops.write_protect(host, card->slot));
  info->media_attr = MEDIA_REMOVABLE | (card->write_protected ? MEDIA_WRITE_PROTECT : 0);
  info->format_param = 0;
  return 0;
}

int sdprf_get_boot_sector(int id, uint8_t* buf512) {
  if (!valid_id(id) || !buf512) return -1;
  memcpy(buf512, g_drives[id].boot, SECTOR);
  return 0;
}

int sdprf_fsi_enable(int id, int on) {
  if (!valid_id(id)) return -1;
  sdprf_drive_t& d = g_drives[id];
  if (on) {
    if (d.fsi_mutex <= 0) {
      T_CMTX c = {TA_TFIFO, 0};
      ER_ID m = acre_mtx(&c);
      d.fsi_mutex = m > 0 ? m : 0;
    }
    d.fsi_enabled = 1;
    return 0;
  }
  d.fsi_enabled = 0;
  d.fsi_valid = 0;
  if (d.fsi_dirty) {
    g_fsi_request = flusher_request{slot_number(id), d.fsi, fsi_sector(d), 1};
    flusher_post(&g_fsi_request, 0);
  }
  d.fsi_dirty = 0;
  d.fsi_absorbed = 0;
  return 0;
}

int sdprf_fsi_enabled(int id) { return valid_id(id) ? static_cast<int>(g_drives[id].fsi_enabled) : 0; }

int sdprf_fsi_flush(int id, int from_interrupt) {
  if (!valid_id(id)) return -1;
  sdprf_drive_t& d = g_drives[id];
  if (d.fsi_dirty) {
    g_fsi_request = flusher_request{slot_number(id), d.fsi, fsi_sector(d), 1};
    flusher_post(&g_fsi_request, from_interrupt);
  }
  d.fsi_dirty = 0;
  d.fsi_absorbed = 0;
  return 0;
}

int sdprf_fsi_free_count(int id) {
  if (!valid_id(id) || !host_of(id)) return -1;
  sdprf_drive_t& d = g_drives[id];
  sdmmc_slot_t* card = card_of(id);
  if (!card || !d.fsi_enabled || !d.fsi_valid || !is_fat32_type(card->partition_type)) return -1;
  lock(d.fsi_mutex);
  uint32_t n = le32(d.fsi + FSI_FREE_COUNT);
  unlock(d.fsi_mutex);
  return n > INT32_MAX ? -1 : static_cast<int>(n);
}

int sdprf_fsi_locked_write(int id, const uint8_t* buf, uint32_t sector, uint32_t count) {
  if (!valid_id(id) || !g_drives[id].fsi_enabled) return -1;
  sdprf_drive_t& d = g_drives[id];
  lock(d.fsi_mutex);
  int r = sd_slot_pwrite(id, buf, sector, count);
  unlock(d.fsi_mutex);
  return r;
}

double sdprf_rate_mbit(uint64_t bytes, uint32_t ms) {
  // A transfer shorter than the clock's resolution took at most one tick: it is rated over one
  // millisecond instead of being divided by 0.
  return static_cast<double>(bytes) / 131072.0 / (static_cast<double>(ms ? ms : 1) / 1000.0);
}
