// SD block driver, sector paths. Transfers are split only where the memory buffer crosses a 512 KB
// region (the controller's DMA never crosses one), so a cluster or stream buffer goes out as one
// multi-block command; the file system's writes never use a single-block write, which many cards
// handle slowly, and SD cards get the pre-erase count before every write.
#include "sdprf.h"

#include <cstring>

#include "io.h"
#include "sd_services.h"
#include "sdmmc.h"

namespace {

constexpr uint32_t SECTOR = 512;
constexpr uint32_t REGION_SHIFT = 19;
constexpr uint32_t REGION = 1u << REGION_SHIFT;
constexpr uint32_t BOUNCE_SIZE = 1024;
constexpr uint32_t HIST_LIMIT = 32768;

struct sdprf_drive_t {
  bool ready = false;
  ID mutex = 0;
  uint8_t* bounce = nullptr;
  void* bounce_raw = nullptr;
  sdprf_iostat stat{};
};
sdprf_drive_t g_drives[SDPRF_DRIVES];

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
int read_walk(sdmmc_host_t* host, sdmmc_slot_t* card, uint8_t* buf, uint32_t sector, uint32_t count,
              uint32_t* done) {
  if (count == 1) {
    int err = sdmmc_read_single_block(host, card, card_address(card, sector), buf);
    if (!err && done) *done = 1;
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

}  // namespace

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

int sd_pread(int id, uint8_t* buf, uint32_t sector, uint32_t count) {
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

int sd_pwrite(int id, const uint8_t* buf, uint32_t sector, uint32_t count) {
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

int sdprf2_pread(int id, void* disk, uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  uint32_t t0 = now_ms();
  sdmmc_slot_t* card = present_card(id, "sdprf2_pread");
  if (!card) return -1;
  sdprf_drive_t& d = g_drives[id];
  if (!disk || !buf || !done) return -1;
  flusher_mark(slot_number(id), 1);
  loc_mtx(d.mutex);
  *done = 0;
  int err = read_walk(host_of(id), card, buf, sector, count, done);
  unl_mtx(d.mutex);
  flusher_mark(slot_number(id), 1);
  if (err) {
    printk("sdprf2_pread() failed (%d)", err);
    return -1;
  }
  account(d, false, t0, count);
  return 0;
}

int sdprf2_pwrite(int id, void* disk, const uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  uint32_t t0 = now_ms();
  sdmmc_slot_t* card = present_card(id, "sdprf2_pwrite");
  if (!card) return -1;
  sdprf_drive_t& d = g_drives[id];
  if (!disk || !buf || !done) return -1;
  flusher_mark(slot_number(id), 1);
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
  flusher_mark(slot_number(id), 1);
  if (err) {
    printk("sdprf2_pwrite() failed (%d)", err);
    return -1;
  }
  account(d, true, t0, count);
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
