// The card layer's two slots as the rest of storage sees them: the card-manager slot records ("SD/MMC"
// as slot 3, drive d:; "SDIO" as slot 11, drive l:), the card status, suspend and resume, and what the
// storage task does to bring a card up after an insertion or down after a removal.
#include <cstdio>
#include <cstring>

#include "kernel.h"
#include "platform/fat/prfile2.h"
#include "sd_services.h"
#include "sdmmc.h"
#include "sdprf.h"
#include "src/storage/scardmgr.h"
#include "src/storage/stk.h"

namespace {

constexpr int SLOT_SD = 3, SLOT_SDIO = 11;
constexpr uint32_t INIT_RETRIES = 20;
constexpr uint32_t TRAN_TIMEOUT_IDENT_MS = 150;   // while a fresh card is identified
constexpr uint32_t TRAN_TIMEOUT_MS = 5000;
constexpr uint16_t VDD_IDENT = 23;
constexpr uint32_t IDENT_CLOCK_KHZ = 100;
constexpr int32_t CARD_STATE_INIT_FAILED = -2, CARD_STATE_MOUNT_FAILED = -3;

// Medium kinds of the status record.
constexpr uint32_t KIND_MEMORY = 0x01, KIND_IO = 0x02, KIND_SD = 0x08, KIND_MMC = 0x10, KIND_SD_V2 = 0x20;

sdmmc_host_t* g_hosts[2];

// Per slot key (0 slot 0 of host 0, 2 slot 1 of host 0): the card manager's record and its names.
struct slot_binding {
  int key;
  int number;       // card-manager slot
  int slot_index;   // on host 0
  const char* name;
  const char* init_fail_text;
  const char* drive;
  scardmgr_slot record;
};
slot_binding g_bindings[2] = {
    {0, SLOT_SD, 0, "SD/MMC", "sdmmc_init_card - SD_CARD fail", "d:", {}},
    {2, SLOT_SDIO, 1, "SDIO", "sdmmc_init_card - SDIO_CARD fail", "l:", {}},
};

slot_binding* binding_of_slot(int number) {
  for (slot_binding& b : g_bindings)
    if (b.number == number) return &b;
  return nullptr;
}

sdmmc_slot_t* card_of(const slot_binding& b) { return g_hosts[0] ? &g_hosts[0]->slots[b.slot_index] : nullptr; }

bool is_fat_type(int32_t t) {
  switch (t) {
    case 1:
    case 4:
    case 5:
    case 6:
    case 11:
    case 12:
    case 14:
    case 15: return true;
    default: return false;
  }
}

// ---- Card-manager operations, one set per key (the driver id of the block driver is the key) ----

template <int KEY>
int op_read(uint8_t* buf, uint32_t first, uint32_t count) {
  return sd_slot_pread(KEY, buf, first, count);
}
template <int KEY>
int op_write(const uint8_t* buf, uint32_t first, uint32_t count) {
  return sd_slot_pwrite(KEY, buf, first, count);
}
template <int KEY>
int op_iostat_ctrl(int on) {
  return sdprf_iostat_ctrl(KEY, on);
}
template <int KEY>
int op_iostat_get(uint64_t* rd_bytes, uint64_t* wr_bytes, uint32_t* rd_ms, uint32_t* wr_ms, uint32_t* rd_counts,
                  uint32_t* wr_counts) {
  sdprf_iostat st;
  if (sdprf_iostat_get(KEY, &st) != 0) return -1;
  if (rd_bytes) *rd_bytes = st.bytes_read;
  if (wr_bytes) *wr_bytes = st.bytes_written;
  if (rd_ms) *rd_ms = st.read_ms;
  if (wr_ms) *wr_ms = st.write_ms;
  if (rd_counts) memcpy(rd_counts, st.read_hist, sizeof st.read_hist);
  if (wr_counts) memcpy(wr_counts, st.write_hist, sizeof st.write_hist);
  return 0;
}
template <int KEY>
int op_locked_write(const uint8_t* buf, uint32_t first, uint32_t count) {
  return sdprf_fsi_locked_write(KEY, buf, first, count);
}
template <int KEY>
int op_fsi_ctrl(int on) {
  return sdprf_fsi_enable(KEY, on);
}
template <int KEY>
int op_fsi_state() {
  return sdprf_fsi_enabled(KEY);
}
template <int KEY>
int op_free_clusters() {
  return sdprf_fsi_free_count(KEY);
}
template <int KEY>
int op_fsi_flush(int flag) {
  return sdprf_fsi_flush(KEY, flag);
}
template <int KEY>
int op_boot_sector(uint8_t* buf) {
  return sdprf_get_boot_sector(KEY, buf);
}
template <int KEY>
int op_status(scardmgr_status* out) {
  return sdmmc_get_status(0, KEY >> 1, out);
}
template <int KEY>
int op_suspend(uint32_t) {
  sdmmc_host_t* host = g_hosts[0];
  sdmmc_slot_t* card = host ? &host->slots[KEY >> 1] : nullptr;
  if (!card || card->suspended) return -1;
  host->ops.power_off(host, KEY >> 1);
  card->suspended = 1;
  return 0;
}
// The card manager's suspend key doubles as the clock (kHz, 0 = choose) of the new initialisation.
template <int KEY>
int op_resume(uint32_t key) {
  sdmmc_host_t* host = g_hosts[0];
  sdmmc_slot_t* card = host ? &host->slots[KEY >> 1] : nullptr;
  if (!card || !card->suspended) return -1;
  card->suspended = 0;
  host->ops.reset_all(host, KEY >> 1);
  return sdmmc_init_card(host, card, 1, static_cast<int>(key));
}
template <int KEY>
int op_set_mode(int clock_khz) {
  sdmmc_host_t* host = g_hosts[0];
  if (!host) return -1;
  host->ops.reset_lines(host);
  return sdmmc_init_card(host, &host->slots[KEY >> 1], 1, clock_khz);
}
template <int KEY>
void flush_tick(uint32_t flag) {
  sdprf_fsi_flush(KEY, static_cast<int>(flag));
}

template <int KEY>
void fill_record(scardmgr_slot* r, const char* name) {
  memset(r, 0, sizeof *r);
  strncpy(r->name, name, sizeof r->name - 1);
  r->read_sectors = op_read<KEY>;
  r->write_sectors = op_write<KEY>;
  r->iostat_ctrl = op_iostat_ctrl<KEY>;
  r->iostat_get = op_iostat_get<KEY>;
  r->locked_write = op_locked_write<KEY>;
  r->fsi_cache_ctrl = op_fsi_ctrl<KEY>;
  r->fsi_cache_state = op_fsi_state<KEY>;
  r->free_clusters = op_free_clusters<KEY>;
  r->fsi_flush = op_fsi_flush<KEY>;
  r->boot_sector = op_boot_sector<KEY>;
  r->status = op_status<KEY>;
  r->suspend = op_suspend<KEY>;
  r->resume = op_resume<KEY>;
  r->set_mode = op_set_mode<KEY>;
}

// ---- Bring-up and removal, run by the storage task ----

// Identifies a slot's card (powered at the identification clock first when asked) with a short
// transfer time-out while it runs, the normal one after a success: 0 or the error.
int identify(sdmmc_host_t* host, const slot_binding& b, sdmmc_slot_t* card, bool power) {
  if (power) {
    sdmmc_ios_t ios = host->ios;
    ios.clock = IDENT_CLOCK_KHZ;
    ios.vdd = VDD_IDENT;
    ios.power_mode = 1;
    host->ops.set_ios(host, &ios, b.slot_index);
  }
  sdmmc_set_timeout(b.key, SDMMC_TIMEOUT_TRAN, TRAN_TIMEOUT_IDENT_MS);
  int err = sdmmc_init_card(host, card, INIT_RETRIES, 0);
  if (err == 0) sdmmc_set_timeout(b.key, SDMMC_TIMEOUT_TRAN, TRAN_TIMEOUT_MS);
  return err;
}

int medium_up(int slot) {
  slot_binding* b = binding_of_slot(slot);
  sdmmc_host_t* host = g_hosts[0];
  if (!b || !host) return -1;
  sdmmc_slot_t* card = card_of(*b);
  card->present = 1;
  if (slot != fio_boot_slot()) {
    int err = identify(host, *b, card, !card->initialised);
    if (err != 0) {
      printk("%s", b->init_fail_text);
      card->partition_type = CARD_STATE_INIT_FAILED;
      return err;
    }
  }
  sdprf_card_changed(b->key);
  pf_chdir(b->drive);
  if (card->partition_type > 0 && is_fat_type(card->partition_type) && pf_chdir(b->drive) < 0)
    card->partition_type = CARD_STATE_MOUNT_FAILED;
  return 0;
}

void medium_down(int slot) {
  slot_binding* b = binding_of_slot(slot);
  sdmmc_host_t* host = g_hosts[0];
  if (!b || !host) return;
  sdmmc_reset_card(host, card_of(*b));
  sdprf_card_changed(b->key);
}

const stk_medium_ops MEDIUM_OPS = {medium_up, medium_down};

}   // namespace

void sdmmc_register_host(sdmmc_host_t* host) {
  host->nslots = 1;
  g_hosts[host->index & 1] = host;
  host->slots[0].slot = 0;
  fill_record<0>(&g_bindings[0].record, g_bindings[0].name);
  fill_record<2>(&g_bindings[1].record, g_bindings[1].name);
  flusher_set_callback(SLOT_SD, flush_tick<0>);
  flusher_set_callback(SLOT_SDIO, flush_tick<2>);
  for (int i = 0; i < 2; i++) {
    slot_binding& b = g_bindings[i];
    if (i == 1) {
      host->nslots = 2;
      host->slots[1].slot = 1;
    }
    scardmgr_register_slot(b.number, &b.record);
    stk_set_medium_ops(b.number, &MEDIUM_OPS);
    // A card already in at start-up is brought up by the storage task like one inserted later,
    // unless the sector-media boot keeps the slot for itself.
    if (host->ops.card_present(host, b.slot_index) && b.number != fio_boot_slot() &&
        fio_slot_reserved(b.number, 0) == 0)
      stk_post(stk_word(b.number, STK_INSERT), 0);
  }
}

int sdmmc_slot_init_card(int slot, uint64_t* capacity) {
  slot_binding* b = binding_of_slot(slot);
  sdmmc_host_t* host = g_hosts[0];
  if (!b || !host || !host->ops.card_present(host, b->slot_index)) return SDMMC_ERR_NO_CARD;
  sdmmc_slot_t* card = card_of(*b);
  card->present = 1;
  host->ops.reset_all(host, b->slot_index);
  int err = identify(host, *b, card, true);
  if (err == 0 && capacity) *capacity = card->capacity;
  return err;
}

sdmmc_host_t* sdmmc_get_host(int index) { return index >= 0 && index < 2 ? g_hosts[index] : nullptr; }

int sdmmc_get_status(int host_index, int slot_index, scardmgr_status* out) {
  sdmmc_host_t* host = sdmmc_get_host(host_index);
  if (!host || !out || slot_index < 0 || slot_index >= static_cast<int>(host->nslots)) return -1;
  sdmmc_slot_t* card = &host->slots[slot_index];
  *out = scardmgr_status{};
  out->present = static_cast<uint8_t>(host->ops.card_present(host, slot_index));
  if (card->is_sdio) out->type = KIND_IO;
  if (!card->is_sd && !card->is_mmc) return 0;
  out->type |= KIND_MEMORY | (card->is_sd ? KIND_SD | (card->version2 ? KIND_SD_V2 : 0) : KIND_MMC);
  out->bus_width = static_cast<uint8_t>(card->bus_width);
  out->maker_id = card->cid.mid;
  out->device_id = card->cid.pnm[5];
  memcpy(out->name, card->cid.pnm, sizeof card->cid.pnm);
  uint64_t sectors = sdprf_drive_sectors(slot_index << 1 | host_index);
  out->total_sectors = sectors > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sectors);
  out->sector_size = 512;
  card->write_protected = static_cast<uint8_t>(host->ops.write_protect(host, slot_index));
  out->write_protect = card->write_protected;
  out->mbr_type = static_cast<uint32_t>(card->partition_type);
  snprintf(out->speed, sizeof out->speed, "%d Hz", static_cast<int>(host->ios.actual_clock));
  out->flags = 1;
  out->busy = card->in_flight;
  return 0;
}
