// Flash block driver of drive a: and the NAND drive slot. Every sector goes to the translation
// layer's partition nftl_stg, whose own mutex serialises the FAT library's server task and the
// card-manager users below us. The FAT32 FSInfo sector, which the library rewrites after every
// allocation change, is held in a cache: each rewrite of a flash sector costs the translation layer a
// new block and a copy of the old block's other pages, so the sector goes to flash only on every
// 101st write or when the flusher writes it after the drive has been idle for a second.
#include "src/storage/flprf/flprf.h"

#include <cstdlib>
#include <cstring>

#include "kernel.h"
#include "src/storage/fat_format.h"
#include "src/storage/ff.h"
#include "src/storage/nftl/nftl_api.h"
#include "src/storage/scardmgr.h"
#include "src/storage/stk.h"
#include "src/storage/storage_start.h"
#include "src/storage/storage_util.h"
#include "src/system/bootparam.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"
#include "src/system/sysutil.h"
#include "src/system/tskstat.h"

using storage_util::get_le16;
using storage_util::get_le32;

namespace {

constexpr uint32_t SECTOR = 512;
constexpr int INSTANCE = 0;
constexpr char LETTER = 'a';
constexpr uint32_t FSI_FREE_COUNT = 488;
constexpr uint32_t MBR_TYPE = 0x1c2, MBR_START = 0x1c6;
constexpr uint16_t CACHE_FAT_PAGES = 32, CACHE_DATA_PAGES = 32;
constexpr uint32_t CACHE_FAT_BUFFERS = 4, CACHE_DATA_BUFFERS = 8;
constexpr uint32_t CACHE_CTRL_BYTES = 40;   // one cache control block per page
constexpr uint16_t GEOM_HEADS = 16, GEOM_SPT = 63;
constexpr uint32_t GEOM_CYL_SECTORS = GEOM_HEADS * GEOM_SPT;
constexpr uint32_t DISK_ATTR = 8;
constexpr uint32_t FMT_BUF_BYTES = 16 * 1024;
constexpr uint32_t FMT_ZERO_RUN = 32;
constexpr uint8_t KIND_MEMORY = 1;

struct fsi_cache {
  uint8_t copy[SECTOR];
  uint8_t enabled, valid, dirty;
  uint32_t writes;   // absorbed since the last write-through
  ID mutex;
};

// The driver state record of the one instance.
struct flprf_state {
  uint8_t* cache_buf;
  void* cache_buf_raw;
  PF_CACHE_PAGE* cache_ctrl;
  void* cache_ctrl_raw;
  uint8_t mbr[SECTOR];
  uint8_t boot[SECTOR];
  PDM_DISK_TBL disk_tbl;
  PDM_DISK* disk;
  PDM_PARTITION* part;
  PF_CACHE_SET cache;
  PF_DRV_TBL drv;   // its drive letter and mounted bit are the library's, read for unmounting
  fsi_cache fsi;
  bool fsi_on_at_removal;
  flprf_iostat stat;
  int slot;
  int partition;
};
flprf_state g_fl;

scardmgr_slot g_slot_record;
// The flusher's request for the FSInfo sector; the tick posts at most one at a time.
flusher_request g_fsi_request;

// ---- The partition below ----

nand_dev* api_get_dev() { return nand_get_dev(); }
const flprf_media API_MEDIA = {api_get_dev,    nftl_api_is_init,           nftl_api_read,
                               nftl_api_write, nftl_api_get_total_sectors, nftl_api_save_tables};
const flprf_media* g_media = &API_MEDIA;

nand_dev* device() { return g_media->get_dev(); }
bool identified() {
  nand_dev* d = device();
  return d && d->identified;
}
bool partition_ready() { return g_media->is_init(g_fl.partition) > 0; }

int32_t part_type() {
  nand_dev* d = device();
  return d ? d->part_type[INSTANCE] : 0;
}
void set_part_type(int32_t t) {
  if (nand_dev* d = device()) d->part_type[INSTANCE] = t;
}
bool is_fat32_type(int32_t t) { return t == 11 || t == 12; }

uint32_t now_ms() { return storage_util::now_ms(); }

void lock(ID m) {
  if (m > 0) loc_mtx(m);
}
void unlock(ID m) {
  if (m > 0) unl_mtx(m);
}

void account(bool write, uint32_t start_ms, uint32_t sectors) {
  flprf_iostat& s = g_fl.stat;
  if (!s.enabled) return;
  uint32_t elapsed = now_ms() - start_ms;
  if (write) {
    s.write_ms += elapsed;
    s.bytes_written += uint64_t(sectors) * SECTOR;
    s.write_hist[flprf_hist_bucket(sectors)]++;
  } else {
    s.read_ms += elapsed;
    s.bytes_read += uint64_t(sectors) * SECTOR;
    s.read_hist[flprf_hist_bucket(sectors)]++;
  }
}

int media_read(uint8_t* buf, uint32_t sector, uint32_t count) {
  uint32_t t0 = now_ms();
  if (g_media->read(g_fl.partition, buf, sector, count) < 0) return -1;
  account(false, t0, count);
  return 0;
}
int media_write(const uint8_t* buf, uint32_t sector, uint32_t count) {
  uint32_t t0 = now_ms();
  if (g_media->write(g_fl.partition, buf, sector, count) < 0) return -1;
  account(true, t0, count);
  return 0;
}

// The volume's FSInfo sector: the one after its boot sector.
uint32_t fsi_sector() { return get_le32(g_fl.boot + 28) + 1; }
// Only a FAT32 volume has an FSInfo sector; on FAT12/16 the same number is a FAT sector, which the
// cache must never hold back.
bool fsi_hit(uint32_t sector) { return g_fl.fsi.enabled && is_fat32_type(part_type()) && sector == fsi_sector(); }

// ---- FSInfo cache ----

int fsi_write_through() {
  fsi_cache& c = g_fl.fsi;
  lock(c.mutex);
  int r = media_write(c.copy, fsi_sector(), 1);
  if (r == 0) c.dirty = 0;
  unlock(c.mutex);
  return r;
}

int fsi_enable(int on) {
  fsi_cache& c = g_fl.fsi;
  if (on) {
    if (c.mutex <= 0) {
      T_CMTX cm = {TA_TFIFO, 0};
      ER_ID m = acre_mtx(&cm);
      c.mutex = m > 0 ? m : 0;
    }
    c.enabled = 1;
    return 0;
  }
  // A dirty copy goes to flash here and now: the flusher's write would be refused once the cache is
  // off, and the copy is forgotten below.
  if (c.enabled && c.dirty && c.valid) fsi_write_through();
  c.enabled = 0;
  c.valid = 0;
  c.dirty = 0;
  c.writes = 0;
  return 0;
}

int fsi_flush(int from_interrupt) {
  fsi_cache& c = g_fl.fsi;
  if (c.dirty) {
    g_fsi_request = flusher_request{g_fl.slot, c.copy, fsi_sector(), 1};
    flusher_post(&g_fsi_request, from_interrupt);
  }
  c.dirty = 0;
  c.writes = 0;
  return 0;
}

// ---- Disk-manager callbacks ----

int fs_read(PDM_DISK* disk, uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  if (!identified() || !disk || !buf || !done) return -1;
  flusher_mark(g_fl.slot, 1);
  fsi_cache& c = g_fl.fsi;
  uint32_t skip = 0;
  if (c.valid && fsi_hit(sector)) {
    lock(c.mutex);
    memcpy(buf, c.copy, SECTOR);
    unlock(c.mutex);
    // The library reads this sector alone; whatever follows it in a longer read comes from flash.
    skip = 1;
  }
  int r = 0;
  *done = skip;
  if (count > skip) {
    if (media_read(buf + size_t(skip) * SECTOR, sector + skip, count - skip) == 0) {
      *done = count;
    } else {
      *done = 0;
      r = -1;
    }
  }
  if (c.enabled) flusher_mark(g_fl.slot, 0);
  return r;
}

int fs_write(PDM_DISK* disk, const uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  if (!identified() || !disk || !buf || !done) return -1;
  flusher_mark(g_fl.slot, 1);
  fsi_cache& c = g_fl.fsi;
  if (fsi_hit(sector)) {
    lock(c.mutex);
    memcpy(c.copy, buf, SECTOR);
    c.valid = c.dirty = 1;
    bool absorbed = c.writes++ < FLPRF_FSI_ABSORB;
    if (!absorbed) c.writes = 0;
    unlock(c.mutex);
    if (absorbed && count == 1) {
      *done = 1;
      // Restarted, so that the flusher writes the copy once the drive idles even when this was the
      // drive's last write.
      flusher_mark(g_fl.slot, 0);
      return 0;
    }
    // The write-through, or a longer write that starts here: the whole request goes to flash, so the
    // sectors after the FSInfo sector are never lost.
    if (!absorbed) c.dirty = 0;
  }
  int r = media_write(buf, sector, count);
  *done = r == 0 ? count : 0;
  if (c.enabled) flusher_mark(g_fl.slot, 0);
  return r == 0 ? 0 : -1;
}

int op_inserted(PDM_DISK* disk) {
  if (!disk) return -1;
  pdm_media_inserted(disk);
  return 0;
}
int op_ejected(PDM_DISK* disk) {
  if (!disk) return -1;
  pdm_media_ejected(disk);
  g_fl.drv.drive = 0;
  g_fl.drv.status &= uint8_t(~PF_DRV_MOUNTED);
  return 0;
}
int op_status(PDM_DISK* disk) { return disk ? 0 : -1; }
int op_format(PDM_DISK* disk, const uint8_t* params) { return flprf_format(INSTANCE, disk, params); }
int op_info(PDM_DISK* disk, PDM_DISK_INFO* info) {
  if (!disk || !info || !identified() || !partition_ready()) return -1;
  uint32_t total = g_media->total_sectors(g_fl.partition);
  *info = PDM_DISK_INFO{};
  info->total_sectors = total;
  uint32_t cyl = total / GEOM_CYL_SECTORS;
  info->cylinders = uint16_t(cyl > 0xffff ? 0xffff : cyl);
  info->heads = GEOM_HEADS;
  info->sectors_per_track = GEOM_SPT;
  info->bytes_per_sector = SECTOR;
  info->media_attr = DISK_ATTR;
  info->format_param = 0;
  return 0;
}
const PDM_FUNCTBL DISK_OPS = {op_inserted, op_ejected, op_status, op_status, op_format, fs_read, fs_write, op_info};

int bind_disk(PDM_INIT_DISK* init, uint32_t ext) {
  init->p_func = &DISK_OPS;
  init->ui_ext = ext;
  return 0;
}

// ---- Card-manager slot callbacks ----

int slot_read(uint8_t* buf, uint32_t first, uint32_t count) { return media_read(buf, first, count); }
int slot_write(const uint8_t* buf, uint32_t first, uint32_t count) { return media_write(buf, first, count); }
int slot_iostat_get(uint64_t* rd_bytes, uint64_t* wr_bytes, uint32_t* rd_ms, uint32_t* wr_ms, uint32_t* rd_counts,
                    uint32_t* wr_counts) {
  flprf_iostat s;
  if (flprf_iostat_get(&s) != 0) return -1;
  if (rd_bytes) *rd_bytes = s.bytes_read;
  if (wr_bytes) *wr_bytes = s.bytes_written;
  if (rd_ms) *rd_ms = s.read_ms;
  if (wr_ms) *wr_ms = s.write_ms;
  if (rd_counts) memcpy(rd_counts, s.read_hist, sizeof s.read_hist);
  if (wr_counts) memcpy(wr_counts, s.write_hist, sizeof s.write_hist);
  return 0;
}
int slot_locked_write(const uint8_t* buf, uint32_t first, uint32_t count) {
  fsi_cache& c = g_fl.fsi;
  if (!c.enabled) return -1;
  lock(c.mutex);
  int r = media_write(buf, first, count);
  unlock(c.mutex);
  return r;
}
int slot_fsi_ctrl(int on) { return fsi_enable(on); }
int slot_fsi_state() { return g_fl.fsi.enabled; }
int slot_free_clusters() {
  fsi_cache& c = g_fl.fsi;
  if (!device() || !c.enabled || !c.valid || !is_fat32_type(part_type())) return -1;
  lock(c.mutex);
  uint32_t n = get_le32(c.copy + FSI_FREE_COUNT);
  unlock(c.mutex);
  return n > INT32_MAX ? -1 : int(n);
}
int slot_fsi_flush(int flag) { return fsi_flush(flag); }
int slot_boot_sector(uint8_t* buf) {
  if (!buf) return -1;
  memcpy(buf, g_fl.boot, SECTOR);
  return 0;
}
int slot_status(scardmgr_status* out) {
  if (!out) return -1;
  *out = scardmgr_status{};
  nand_dev* d = device();
  if (!d) return 0;
  out->present = d->identified;
  out->type = KIND_MEMORY;
  out->bus_width = uint8_t(d->media_type);
  out->maker_id = d->id >> 24;
  out->device_id = (d->id >> 16) & 0xff;
  memcpy(out->name, d->name, sizeof out->name);
  out->name[sizeof out->name - 1] = 0;
  const nand_part_geom& g = d->part[g_fl.partition];
  out->total_sectors = d->sectors_per_block * g.zones * g.lblocks_per_zone;
  out->sector_size = SECTOR;
  out->mbr_type = uint32_t(d->part_type[INSTANCE]);
  strncpy(out->speed, "N/A", sizeof out->speed - 1);
  out->flags = 1;
  return 0;
}
int slot_insert() {
  nand_dev* d = device();
  if (!d) return -1;
  d->identified = 1;
  return stk_post(stk_word(g_fl.slot, STK_INSERT), 0) < 0 ? -1 : 0;
}
int slot_eject() {
  nand_dev* d = device();
  if (!d) return -1;
  d->identified = 0;
  return stk_post(stk_word(g_fl.slot, STK_EJECT), 0) < 0 ? -1 : 0;
}
int slot_save() { return g_media->save_tables(g_fl.partition); }

void flush_tick(uint32_t flag) { fsi_flush(int(flag)); }

// ---- Cache memory for the library ----

bool parse_number(const char* text, uint32_t* out) {
  uint32_t v = 0;
  if (str_to_u32_whole(text, &v) < 0 || v > 0xffff) return false;
  *out = v;
  return true;
}

bool take_cache(uint32_t fat_pages, uint32_t data_pages, uint32_t fat_bufs, uint32_t data_bufs) {
  uint32_t pages = fat_pages + data_pages;
  void *buf = nullptr, *ctrl = nullptr;
  if (get_align_buf(&buf, &g_fl.cache_buf_raw, pages * SECTOR, 32, 1) != 0) {
    g_fl.cache_buf_raw = nullptr;
    return false;
  }
  if (get_align_buf(&ctrl, &g_fl.cache_ctrl_raw, pages * CACHE_CTRL_BYTES, 32, 1) != 0) {
    rel_align_buf(g_fl.cache_buf_raw, 1);
    g_fl.cache_buf_raw = g_fl.cache_ctrl_raw = nullptr;
    return false;
  }
  g_fl.cache_buf = static_cast<uint8_t*>(buf);
  g_fl.cache_ctrl = static_cast<PF_CACHE_PAGE*>(ctrl);
  g_fl.cache =
      PF_CACHE_SET{g_fl.cache_ctrl, g_fl.cache_buf, uint16_t(fat_pages), uint16_t(data_pages), fat_bufs, data_bufs};
  return true;
}

// "flprf2_cache" with exactly four numbers (FAT pages, data pages, FAT buffers, data buffers) whose
// buffers fit their pages and whose memory can be had; anything else gives the defaults.
void choose_cache() {
  uint32_t v[4];
  bool custom = bp_get_count("flprf2_cache") == 4;
  for (int i = 0; custom && i < 4; i++) custom = parse_number(bp_get_value("flprf2_cache", i + 1), &v[i]);
  custom = custom && v[0] + v[1] > 0 && v[2] <= v[0] && v[3] <= v[1];
  if (!(custom && take_cache(v[0], v[1], v[2], v[3])) &&
      !take_cache(CACHE_FAT_PAGES, CACHE_DATA_PAGES, CACHE_FAT_BUFFERS, CACHE_DATA_BUFFERS)) {
    printk("fl%dprf_init() - get_align_buf failed!", INSTANCE + 1);
    g_fl.cache =
        PF_CACHE_SET{nullptr, nullptr, CACHE_FAT_PAGES, CACHE_DATA_PAGES, CACHE_FAT_BUFFERS, CACHE_DATA_BUFFERS};
  }
  printk("fl%dprf2 - fat pages:%d, dat pages:%d, fat buf:%d, data buf:%d", INSTANCE + 1, g_fl.cache.fat_pages,
         g_fl.cache.data_pages, int(g_fl.cache.fat_buffers), int(g_fl.cache.data_buffers));
}

void unmount_if_mounted() {
  if (g_fl.drv.status & PF_DRV_MOUNTED)
    if (pf_unmount(LETTER, 1) < 0) printk("pf_unmount failed");
}

// ---- Format ----

int write_through_slot(void*, const uint8_t* buf, uint32_t first, uint32_t count) {
  return slot_write(buf, first, count) < 0 ? -1 : 0;
}

uint32_t root_sectors(const fat_format_params& p) {
  return p.fat_bits == 32 ? 0 : (uint32_t(p.root_entries ? p.root_entries : 256) * 32 + SECTOR - 1) / SECTOR;
}

// The cluster count decides the FAT width for every reader of the volume: a layout whose count
// belongs to another width would be read as that width and be corrupt.
bool width_fits(const fat_format_params& p) {
  uint32_t c = fat_params_clusters(&p);
  if (p.fat_bits == 12) return c >= 1 && c < 4085;
  if (p.fat_bits == 16) return c >= 4085 && c < 65525;
  return c >= 65525 && c < 0x0ffffff5;
}

// The volume over the whole partition: the boot sector where hidden + reserved (+ the FAT12/16 root
// directory) + both FATs end on a cluster boundary, so that the data area starts on one.
int volume_layout(uint32_t total, fat_format_params* p) {
  p->heads = GEOM_HEADS;
  p->sectors_per_track = GEOM_SPT;
  p->last_sector = total - 1;
  p->reserved = p->fat_bits == 32 ? 32 : 1;
  p->root_entries = p->fat_bits == 32 ? 0 : 256;
  uint32_t system = p->reserved + root_sectors(*p), spc = p->spc;
  if (!spc || total <= system + 2) return -1;
  uint32_t clusters = (total - system) / spc;
  for (;;) {
    p->fat_size = fat_size_nand(p->fat_bits, clusters + 2, spc);
    uint32_t used = system + 2 * p->fat_size;
    if (p->bs_override) {
      p->part_start = p->bs_override;
    } else {
      // Sector 0 holds the master boot record.
      uint32_t h = (spc - used % spc) % spc;
      if (h == 0) h = spc;
      p->part_start = h;
    }
    if (uint64_t(p->part_start) + used + spc > total) return -1;
    p->part_size = total - p->part_start;
    uint32_t fit = (p->part_size - used) / spc;
    // The FAT was sized for 'clusters'; once the volume holds no more than that, the FAT covers it.
    if (fit <= clusters) break;
    clusters = fit;
  }
  return width_fits(*p) ? 0 : -1;
}

// ---- First format of a drive found without a file system ----

constexpr PRI FORMAT_PRI = 52;   // just below the storage task
constexpr SIZE FORMAT_STACK = 16 * 1024;
ID g_format_task;
volatile bool g_first_format_running;

void first_format() {
  if (ff_format(LETTER, "ll1") == 0) printk("A drive is not formatted: format a");
}

void format_task(VP_INT) {
  // The option text is 8-bit; the middleware's start sets every task to UTF-16 names, and it may come
  // while this task runs.
  ff_set_my_unicode(0);
  first_format();
  g_first_format_running = false;
  scardmgr_post_event(FLPRF_SLOT, SCARDMGR_EV_READY);
}

bool start_first_format() {
  if (g_format_task <= 0) {
    T_CTSK ct{TA_HLNG, 0, reinterpret_cast<FP>(format_task), FORMAT_PRI, FORMAT_STACK, nullptr};
    ER_ID id = acre_tsk(&ct);
    if (id <= 0) return false;
    g_format_task = id;
    task_set_name(g_format_task, "flprf_format");
  }
  g_first_format_running = true;
  if (act_tsk(g_format_task) == E_OK) return true;
  g_first_format_running = false;
  return false;
}

}   // namespace

// ---- Start-up ----

PF_DRV_TBL* flprf_init() {
  printk("Initialize FL%d block driver ...", INSTANCE + 1);
  ID keep_mutex = g_fl.fsi.mutex;
  memset(&g_fl, 0, sizeof g_fl);
  g_fl.fsi.mutex = keep_mutex;
  g_fl.slot = FLPRF_SLOT;
  g_fl.partition = FLPRF_PARTITION;
  g_fl.disk_tbl = PDM_DISK_TBL{bind_disk, uint32_t(INSTANCE)};
  if (pdm_open_disk(&g_fl.disk_tbl, &g_fl.disk) < 0) {
    printk("pdm_open_disk failed");
    g_fl.disk = nullptr;
  } else if (pdm_open_partition(g_fl.disk, 0, &g_fl.part) < 0) {
    printk("pdm_open_partition failed");
    g_fl.part = nullptr;
  }
  choose_cache();
  g_fl.drv = PF_DRV_TBL{g_fl.part, &g_fl.cache, 0, 0, nullptr, 0};
  return &g_fl.drv;
}

PDM_DISK* flprf_disk() { return g_fl.disk; }

bool flprf_first_format_running() { return g_first_format_running; }

void flprf_set_media(const flprf_media* media) { g_media = media ? media : &API_MEDIA; }

void nand_drive_register() {
  scardmgr_slot& r = g_slot_record;
  memset(&r, 0, sizeof r);
  strncpy(r.name, "NFTL Media", sizeof r.name - 1);
  r.read_sectors = slot_read;
  r.write_sectors = slot_write;
  r.iostat_ctrl = flprf_iostat_ctrl;
  r.iostat_get = slot_iostat_get;
  r.locked_write = slot_locked_write;
  r.fsi_cache_ctrl = slot_fsi_ctrl;
  r.fsi_cache_state = slot_fsi_state;
  r.free_clusters = slot_free_clusters;
  r.fsi_flush = slot_fsi_flush;
  r.boot_sector = slot_boot_sector;
  r.status = slot_status;
  r.insert = slot_insert;
  r.eject = slot_eject;
  r.sync = slot_save;
  g_fl.slot = FLPRF_SLOT;
  g_fl.partition = FLPRF_PARTITION;
  scardmgr_register_slot(FLPRF_SLOT, &r);
  flusher_set_callback(FLPRF_SLOT, flush_tick);
  if (fio_slot_reserved(FLPRF_SLOT, 0) == 0) stk_post(stk_word(FLPRF_SLOT, STK_INSERT), 0);
}

// ---- Medium changes ----

void flprf_read_ptable(int instance) {
  if (instance != INSTANCE) return;
  memset(g_fl.boot, 0, SECTOR);
  if (slot_read(g_fl.mbr, 0, 1) != 0) {
    memset(g_fl.mbr, 0, SECTOR);
    set_part_type(FLPRF_TYPE_UNREADABLE);
    return;
  }
  if (g_fl.mbr[510] != 0x55 || g_fl.mbr[511] != 0xaa) {
    memset(g_fl.mbr, 0, SECTOR);
    set_part_type(0);
    return;
  }
  int32_t type = fat_boot_sector_type(g_fl.mbr);
  if (type) {
    memcpy(g_fl.boot, g_fl.mbr, SECTOR);
    memset(g_fl.mbr, 0, SECTOR);
    set_part_type(type);
    return;
  }
  type = g_fl.mbr[MBR_TYPE];
  uint32_t start = get_le32(g_fl.mbr + MBR_START);
  // A start beyond the partition is damage in the table, not a sector to read.
  if (start != 0 && start < g_media->total_sectors(g_fl.partition) && slot_read(g_fl.boot, start, 1) != 0) {
    memset(g_fl.boot, 0, SECTOR);
    set_part_type(FLPRF_TYPE_UNREADABLE);
    return;
  }
  if (type == 0) type = fat_boot_sector_type(g_fl.boot);
  set_part_type(type);
}

void flprf_resync() {
  if (!partition_ready()) {
    unmount_if_mounted();
    if (g_fl.disk) op_ejected(g_fl.disk);
    return;
  }
  if (identified()) {
    if (g_fl.disk) op_inserted(g_fl.disk);
    flprf_read_ptable(INSTANCE);
    if (g_fl.fsi_on_at_removal) fsi_enable(1);
    return;
  }
  unmount_if_mounted();
  if (g_fl.disk) op_ejected(g_fl.disk);
  g_fl.fsi_on_at_removal = g_fl.fsi.enabled != 0;
  fsi_enable(0);
}

int flprf_medium_change() {
  nand_dev* dev = device();
  if (!dev) return 0;
  if (dev->out_of_space) return SCARDMGR_EV_LAYOUT_REJECTED;
  if (dev->identified) {
    // A second insert while the partition is up (the slot's insert operation) finds it mounted.
    if (nftl_api_is_init(FLPRF_PARTITION) <= 0 && nftl_api_init(FLPRF_PARTITION, NFTL_MODE_TABLE_AREA) < 0) {
      printk("nftl init stg partition fail");
      return SCARDMGR_EV_READY;
    }
    flprf_resync();
    pf_chdir("a:");
    if (dev->part_type[INSTANCE] == 0) {
      dev->part_type[INSTANCE] = -1;
      // The erase and format take seconds; done here they would hold the card slots' messages back
      // (a card inserted at power-on would miss its start-up script). The format task reports the
      // drive ready when it is done.
      if (start_first_format()) return 0;
      first_format();
    } else if (dev->part_type[INSTANCE] > 0 && ff_get_kind(0) == FF_KIND_FAT) {
      if (pf_chdir("a:") < 0) dev->part_type[INSTANCE] = -3;
    }
    return SCARDMGR_EV_READY;
  }
  flprf_resync();
  if (nftl_api_deinit(FLPRF_PARTITION) < 0) printk("nftl deinit stg partition fail");
  ff_drop_drive_files(FLPRF_SLOT);
  return SCARDMGR_EV_REMOVED;
}

// ---- Format ----

int flprf_format(int instance, void* disk, const uint8_t* params) {
  (void)disk;
  if (instance != INSTANCE || !identified() || !partition_ready()) return -1;
  uint32_t total = g_media->total_sectors(g_fl.partition);
  if (total == 0) return -1;
  fat_format_params p{};
  p.medium_kind = FAT_MEDIUM_NAND;
  int r = fat_parse_format_options(total / 2048, reinterpret_cast<const char*>(params), &p);
  if (r < 0) return r;
  if (volume_layout(total, &p) < 0) {
    printk("Can't support this format for this disk size!");
    return -1;
  }
  void *aligned = nullptr, *raw = nullptr;
  if (get_align_buf(&aligned, &raw, FMT_BUF_BYTES, 32, 1) != 0) {
    printk("get_align_buf() failed for fl%dprf_format() buffer", INSTANCE + 1);
    return -1;
  }
  auto* buf = static_cast<uint8_t*>(aligned);
  fat_writer w{write_through_slot, nullptr};
  // Everything up to the end of the root directory (FAT32: its first cluster) starts as zeros.
  uint32_t clear = p.part_start + p.reserved + 2 * p.fat_size + root_sectors(p) + (p.fat_bits == 32 ? p.spc : 0);
  memset(buf, 0, FMT_ZERO_RUN * SECTOR);
  r = 0;
  for (uint32_t s = 0; s < clear && r == 0; s += FMT_ZERO_RUN)
    r = w.write(w.ctx, buf, s, clear - s < FMT_ZERO_RUN ? clear - s : FMT_ZERO_RUN);
  if (r == 0) {
    fat_build_mbr(&p, buf);
    r = w.write(w.ctx, buf, 0, 1);
  }
  if (r == 0) r = fat_write_boot(&p, &w);
  if (r == 0) {
    fat_build_boot_sector(&p, buf);
    r = fat_create_fats(&p, buf, &w);
  }
  if (rel_align_buf(raw, 1) != 0) {
    printk("rel_align_buf() failed for fl%dprf_format() buffer", INSTANCE + 1);
    return -1;
  }
  return r < 0 ? -1 : 0;
}

int flprf_reformat(const char* params) {
  unmount_if_mounted();
  // No medium for the library while the volume is laid out: a file call from another task meanwhile
  // fails instead of mounting a half-written volume.
  if (g_fl.disk) op_ejected(g_fl.disk);
  int r = flprf_format(INSTANCE, g_fl.disk, reinterpret_cast<const uint8_t*>(params));
  if (r < 0) printk("pf_format failed");
  if (g_fl.disk) op_inserted(g_fl.disk);
  if (identified() && partition_ready()) flprf_read_ptable(INSTANCE);
  return r;
}

int flprf2_format_drive(const char* options) { return flprf_reformat(options); }

// ---- Statistics ----

int flprf_hist_bucket(uint32_t sectors) {
  for (int i = 0; i < FLPRF_HIST_BUCKETS; i++)
    if ((uint64_t(1) << i) >= sectors) return i;
  return FLPRF_HIST_BUCKETS - 1;
}

int flprf_iostat_ctrl(int on) {
  if (on) {
    g_fl.stat = flprf_iostat{};
    g_fl.stat.enabled = 1;
  } else {
    g_fl.stat.enabled = 0;
  }
  return 0;
}

int flprf_iostat_get(flprf_iostat* out) {
  if (!out || !g_fl.stat.enabled) return -1;
  *out = g_fl.stat;
  return 0;
}
