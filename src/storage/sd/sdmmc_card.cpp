// Card identification and initialisation: SDIO probe, SD 1.x and 2.0 (standard and high capacity),
// MMC 3.x and 4.x; clock and bus-width choice, optional high speed, a read test at the chosen speed,
// and the power-cycling retry loop that halves the clock when an attempt fails.
#include <cstring>

#include "kernel.h"
#include "sd_services.h"
#include "sdmmc.h"
#include "src/storage/task_stop.h"

namespace {

constexpr int32_t IDENT_CLOCK_KHZ = 100;
constexpr int32_t DEFAULT_CLOCK_KHZ = 25000;
constexpr int32_t SD_HIGH_SPEED_KHZ = 50000;
constexpr int32_t MMC_HIGH_SPEED_KHZ = 52000;
constexpr uint16_t VDD_AFTER_IDENT = 23;
constexpr uint32_t MMC_OCR = 0x40ff0000u;
constexpr uint32_t OCR_READY = 1u << 31;
constexpr uint32_t OCR_CCS = 1u << 30;
constexpr int SDIO_READY_TRIES = 1000;
constexpr int SD_READY_TRIES = 3000;
// A card finishes its power-up initialisation within a second of the first ACMD41 that could end it;
// one that is still busy after that never will in this attempt (a high-capacity card asked without
// the high-capacity bit, after a lost CMD8 answer). At the identification clock each poll takes some
// 3 ms, so the tries alone would hold the attempt for 9 s.
constexpr SYSTIM SD_READY_MS = 1000;
constexpr int MMC_READY_TRIES = 1000;
constexpr uint32_t SD_HIGH_SPEED_RATE = 50000000;
constexpr int EXT_BUS_WIDTH = 183, EXT_HS_TIMING = 185, EXT_CARD_TYPE = 196, EXT_SEC_COUNT = 212;
constexpr uint32_t BUSTEST_4BIT_FAILED = 1u << 0, BUSTEST_8BIT_FAILED = 1u << 1;
constexpr uint32_t POWER_CYCLE_MS = 300;
constexpr uint64_t BYTE_ADDRESSED_MAX = 1ull << 32;

const uint32_t TAAC_UNIT[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
const uint32_t TIME_VALUE[16] = {0, 10, 12, 13, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 70, 80};
const uint32_t RATE_UNIT[8] = {10000, 100000, 1000000, 10000000, 0, 0, 0, 0};

uint16_t g_next_mmc_rca = 1;

int lowest_ocr_bit(uint32_t ocr) {
  for (int b = 0; b < 24; b++)
    if (ocr & (1u << b)) return b;
  return VDD_AFTER_IDENT;
}

void apply(sdmmc_host_t* host, sdmmc_slot_t* card, int32_t clock, uint16_t vdd, uint8_t power) {
  sdmmc_ios_t ios = host->ios;
  ios.clock = static_cast<uint32_t>(clock < 0 ? 0 : clock);
  ios.vdd = vdd;
  ios.bus_width = 1;
  ios.power_mode = power;
  host->ops.set_ios(host, &ios, card->slot);
}

// The read test at the chosen clock: one block, then three two-block reads at argument 0x4000, a
// block number on a block-addressed card and a byte address otherwise. (Block 0x4000 of a
// byte-addressed card lies past the end of a card of 8 MB or less, which then never came up.)
constexpr uint32_t READ_TEST_ARG = 0x4000;

int read_test(sdmmc_host_t* host, sdmmc_slot_t* card) {
  ff_stop_deferred whole;   // the buffer goes back before a stop lands
  void* aligned = nullptr;
  void* raw = nullptr;
  if (get_align_buf(&aligned, &raw, 1024, 1024, 1) != 0) return SDMMC_ERR_NO_BUFFER;
  auto* buf = static_cast<uint8_t*>(aligned);
  int err = sdmmc_read_single_block(host, card, 0, buf);
  for (int i = 0; i < 3 && err == 0; i++) err = sdmmc_read_multiple_block(host, card, READ_TEST_ARG, 2, buf);
  rel_align_buf(raw, 1);
  return err;
}

int sdio_probe(sdmmc_host_t* host, sdmmc_slot_t* card, bool* done) {
  *done = false;
  uint32_t ready = 0, nf = 0, mem = 0, ocr = 0;
  if (sdio_send_op_cond(host, card, 0, &ready, &nf, &mem, &ocr) != 0 || ocr == 0) return 1;   // not SDIO
  apply(host, card, IDENT_CLOCK_KHZ, static_cast<uint16_t>(lowest_ocr_bit(ocr)), 1);
  int tries = 0;
  for (;;) {
    int err = sdio_send_op_cond(host, card, ocr, &ready, &nf, &mem, &ocr);
    if (err) return err;
    if (ready) break;
    if (++tries >= SDIO_READY_TRIES) return -1;
    dly_tsk(1);
  }
  card->ocr = ocr;
  card->sdio_funcs = static_cast<uint8_t>(nf);
  card->sdio_mem_present = static_cast<uint8_t>(mem);
  uint16_t rca = 0;
  int err = sdmmc_send_relative_addr(host, card, &rca);
  if (err) return err;
  card->rca = rca;
  card->is_sdio = 1;
  apply(host, card, DEFAULT_CLOCK_KHZ, VDD_AFTER_IDENT, 1);
  card->desired_clock = DEFAULT_CLOCK_KHZ;
  if (sdmmc_select_card(host, card) == 0) {
    for (uint32_t fn = 0; fn <= nf && fn < 8; fn++) {
      uint32_t ptr = 0;
      bool ok = true;
      for (uint32_t b = 0; b < 3 && ok; b++) {
        uint8_t v = 0;
        ok = sdio_rw_direct(host, card, 0, 0, fn * 0x100 + 9 + b, &v) == 0;
        ptr |= static_cast<uint32_t>(v) << (8 * b);
      }
      if (ok) card->cis_ptr[fn] = ptr;
    }
  }
  if (!mem) *done = true;
  return 0;
}

int sd_switch_high_speed(sdmmc_host_t* host, sdmmc_slot_t* card, uint8_t* st, bool* hs_flag);

int sd_branch(sdmmc_host_t* host, sdmmc_slot_t* card, bool* hs_flag) {
  uint32_t status = 0;
  int err = sdmmc_send_status(host, card, &status);
  if (!err) err = sdmmc_select_card(host, card);
  if (!err) err = sd_app_set_clr_card_detect(host, card, 0);
  if (err) return err;
  card->bus_width = sd_app_set_bus_width(host, card, 2) == 0 ? 4 : 1;
  err = sdmmc_set_blocklen(host, card, 512);
  if (err) return err;
  if (bp_exists("sdspeed", "high")) {
    // The switch status comes by DMA: it needs memory the controller reaches, given back before a
    // stop lands.
    ff_stop_deferred whole;
    void* aligned = nullptr;
    void* raw = nullptr;
    if (get_align_buf(&aligned, &raw, 64, 8, 1) != 0) return SDMMC_ERR_NO_BUFFER;
    err = sd_switch_high_speed(host, card, static_cast<uint8_t*>(aligned), hs_flag);
    rel_align_buf(raw, 1);
    if (err) return err;
  }
  apply(host, card, card->desired_clock, VDD_AFTER_IDENT, 1);
  err = read_test(host, card);
  if (err) return err;
  card->write_protected = static_cast<uint8_t>(host->ops.write_protect(host, card->slot));
  return 0;
}

int sd_switch_high_speed(sdmmc_host_t* host, sdmmc_slot_t* card, uint8_t* st, bool* hs_flag) {
  {
    bool go = false;
    if (sd_switch_func(host, card, 0, 0, 1, st) == 0 && (st[16] & 0xf) != 0xf) {
      card->max_rate = SD_HIGH_SPEED_RATE;
      go = true;
    } else {
      go = card->max_rate == SD_HIGH_SPEED_RATE;
    }
    if (go && card->desired_clock >= DEFAULT_CLOCK_KHZ && sd_switch_func(host, card, 1, 0, 1, st) == 0) {
      // After the byte swap the group-1 support and busy fields read as host halfwords.
      uint16_t support = static_cast<uint16_t>(st[12] | st[13] << 8);
      uint16_t busy = static_cast<uint16_t>(st[28] | st[29] << 8);
      if (!(support & 2) || (busy & 2)) return -1;
      card->high_speed = 1;
      if (!*hs_flag) {
        *hs_flag = true;
        if (card->fixed_clock == 0) card->desired_clock = SD_HIGH_SPEED_KHZ;
      }
    }
  }
  return 0;
}

int mmc_bus_test(sdmmc_host_t* host, sdmmc_slot_t* card, int width) {
  ff_stop_deferred whole;   // the buffer goes back before a stop lands
  void* aligned = nullptr;
  void* raw = nullptr;
  if (get_align_buf(&aligned, &raw, 512, 512, 1) != 0) return SDMMC_ERR_NO_BUFFER;
  auto* buf = static_cast<uint8_t*>(aligned);
  card->bus_width = static_cast<uint32_t>(width);
  memset(buf, 0, 512);
  buf[0] = 0x5a;
  if (width == 8) buf[1] = 0x5a;
  int err = mmc_bustest_w(host, card, buf, 512);
  if (!err) {
    memset(buf, 0, 512);
    err = mmc_bustest_r(host, card, buf, 512);
  }
  if (!err && (buf[0] != 0xa5 || (width == 8 && buf[1] != 0xa5))) err = -1;
  rel_align_buf(raw, 1);
  return err;
}

int mmc_branch(sdmmc_host_t* host, sdmmc_slot_t* card, bool* hs_flag) {
  int err;
  if (card->csd.spec_vers < 4) {
    apply(host, card, card->desired_clock, VDD_AFTER_IDENT, 1);
    card->bus_width = 1;
    err = sdmmc_select_card(host, card);
    if (!err) err = sdmmc_set_blocklen(host, card, 512);
    return err ? err : read_test(host, card);
  }
  card->bus_width = 1;
  err = sdmmc_select_card(host, card);
  if (!err) {
    // EXT_CSD comes by DMA into controller-reachable memory, then into the record; the memory goes
    // back before a stop lands.
    ff_stop_deferred whole;
    void* aligned = nullptr;
    void* raw = nullptr;
    if (get_align_buf(&aligned, &raw, 512, 32, 1) != 0) return SDMMC_ERR_NO_BUFFER;
    err = mmc_send_ext_csd(host, card, static_cast<uint8_t*>(aligned));
    rel_align_buf(raw, 1);
  }
  if (!err) err = sdmmc_set_blocklen(host, card, 512);
  if (err) return err;
  bool hs52 = (card->ext_csd[EXT_CARD_TYPE] & 2) != 0;
  if (card->attempts == 0 || card->desired_clock == 0)
    card->desired_clock = hs52 ? MMC_HIGH_SPEED_KHZ : DEFAULT_CLOCK_KHZ;
  if (card->mmc_sector_mode) {
    const uint8_t* s = card->ext_csd + EXT_SEC_COUNT;
    uint32_t sectors = s[0] | s[1] << 8 | s[2] << 16 | static_cast<uint32_t>(s[3]) << 24;
    card->capacity = static_cast<uint64_t>(sectors) * 512;
    // A card in sector mode tells its size only there: without it the card cannot be used, and an
    // identification that succeeded would hand on a card of no sectors.
    if (sectors == 0) return SDMMC_ERR_UNUSABLE;
  }
  if (hs52 && card->desired_clock > DEFAULT_CLOCK_KHZ && mmc_switch(host, card, 3, EXT_HS_TIMING, 1, 0) == 0) {
    *hs_flag = true;
    card->high_speed = 1;
  }
  apply(host, card, card->desired_clock, VDD_AFTER_IDENT, 1);
  int width = 1;
  bool try8 =
      !(card->bustest_failed & BUSTEST_8BIT_FAILED) && !bp_exists("mmc8", "disable") && !bp_exists("mmc4", "disable");
  if (try8) {
    if (mmc_bus_test(host, card, 8) != 0) {
      card->bustest_failed |= BUSTEST_8BIT_FAILED;
      card->bus_width = 1;
      return -1;
    }
    width = 8;
  } else if (!(card->bustest_failed & BUSTEST_4BIT_FAILED) && !bp_exists("mmc4", "disable")) {
    if (mmc_bus_test(host, card, 4) != 0) {
      card->bustest_failed |= BUSTEST_4BIT_FAILED;
      card->bus_width = 1;
      return -1;
    }
    width = 4;
  }
  card->bus_width = static_cast<uint32_t>(width);
  if (width > 1) {
    err = mmc_switch(host, card, 3, EXT_BUS_WIDTH, width == 8 ? 2 : 1, 0);
    if (err) return err;
  }
  return read_test(host, card);
}

// One attempt: 0 or the error that ended it.
int attempt(sdmmc_host_t* host, sdmmc_slot_t* card, int clock, bool* hs_flag) {
  // The request path applies the identification clock while the card has no address. A card
  // initialised before (set-mode, recovery) still has one and is still selected: CMD0 takes that
  // address away, so the record and the host forget it first, or the identification would go out
  // at the old transfer clock, which the card in identification ignores.
  card->desired_clock = IDENT_CLOCK_KHZ;
  card->rca = 0;
  host->selected_rca = 0;
  // The power cycle before a new attempt took the card back to default timing: high speed holds
  // only once this attempt switches it again.
  card->high_speed = 0;
  // How the card is addressed comes from this attempt's answers alone: flags left by another card
  // under the same record (swapped while the storage task did not look) would have a byte-addressed
  // card reached by block numbers, every sector landing elsewhere.
  card->ccs = 0;
  card->block_addressed = 0;
  card->mmc_sector_mode = 0;
  bool sdio_only = false;
  int err = sdio_probe(host, card, &sdio_only);
  if (err < 0) return err;
  if (sdio_only) return 0;
  sdmmc_go_idle_state(host, card);
  err = sd_send_if_cond(host, card);
  if (err == SDMMC_ERR_UNUSABLE) return err;
  if (err != 0) {
    card->version2 = 0;
    sdmmc_go_idle_state(host, card);
  }
  uint32_t ocr = 0;
  bool mmc = sd_app_send_op_cond(host, card, 0, &ocr) != 0;
  if (!mmc) {
    apply(host, card, IDENT_CLOCK_KHZ, static_cast<uint16_t>(lowest_ocr_bit(ocr)), 1);
    uint32_t arg = (ocr & 0x00ffffffu) | (card->version2 ? OCR_CCS : 0);
    SYSTIM start = 0, now = 0;
    get_tim(&start);
    for (int tries = 0;; tries++) {
      err = sd_app_send_op_cond(host, card, arg, &ocr);
      if (err) return err;
      if (ocr & OCR_READY) break;
      get_tim(&now);
      if (tries + 1 >= SD_READY_TRIES || now - start > SD_READY_MS) return -1;
      dly_tsk(1);
    }
    card->ocr = ocr;
  } else {
    sdmmc_go_idle_state(host, card);
    card->ocr = MMC_OCR;
    for (int tries = 0;; tries++) {
      err = mmc_send_op_cond(host, card, MMC_OCR, &ocr);
      if (err) return err;
      if (ocr & OCR_READY) break;
      if (tries + 1 >= MMC_READY_TRIES) return -1;
      dly_tsk(1);
    }
    if (ocr & OCR_CCS) card->block_addressed = card->mmc_sector_mode = 1;
  }
  err = sdmmc_all_send_cid(host, card, &card->cid);
  if (err) return err;
  uint16_t rca = 0;
  if (mmc) rca = g_next_mmc_rca++;
  err = sdmmc_send_relative_addr(host, card, &rca);
  if (err) return err;
  card->rca = rca;
  card->is_mmc = mmc;
  card->is_sd = !mmc;
  err = sdmmc_send_csd(host, card, &card->csd);
  if (err) return err;
  sdmmc_derive_card(card);
  if (card->ccs) card->block_addressed = 1;
  // A byte-addressed card is reached through 32-bit byte addresses: what its CSD claims beyond 4 GB
  // (a READ_BL_LEN above 11, which no standard-capacity card has) can never be addressed, and a
  // sector there would wrap round onto the start of the card.
  if (!card->block_addressed && card->capacity > BYTE_ADDRESSED_MAX) card->capacity = BYTE_ADDRESSED_MAX;
  if (clock > 0) {
    card->desired_clock = card->fixed_clock = clock;
  } else {
    card->fixed_clock = 0;
    card->desired_clock = DEFAULT_CLOCK_KHZ;
  }
  err = mmc ? mmc_branch(host, card, hs_flag) : sd_branch(host, card, hs_flag);
  if (err) card->desired_clock /= 2;
  return err;
}

}   // namespace

void sdmmc_decode_cid(const uint32_t* r, sdmmc_cid_t* cid) {
  cid->mid = static_cast<uint8_t>(sdmmc_get_bits(r, 120, 8));
  cid->oid = static_cast<uint16_t>(sdmmc_get_bits(r, 104, 16));
  for (int i = 0; i < 6; i++) cid->pnm[i] = static_cast<uint8_t>(sdmmc_get_bits(r, 96 - 8 * i, 8));
  cid->psn = sdmmc_get_bits(r, 24, 32);
  cid->year = static_cast<uint8_t>(sdmmc_get_bits(r, 12, 8));
  cid->month = static_cast<uint8_t>(sdmmc_get_bits(r, 8, 4));
}

void sdmmc_decode_csd(const uint32_t* r, bool ccs, sdmmc_csd_t* c) {
  auto g = [&](int start, int len) { return static_cast<uint8_t>(sdmmc_get_bits(r, start, len)); };
  memset(c, 0, sizeof *c);
  c->csd_structure = g(126, 2);
  c->spec_vers = g(122, 4);
  c->taac = g(112, 8);
  c->nsac = g(104, 8);
  c->tran_speed = g(96, 8);
  c->ccc = static_cast<uint16_t>(sdmmc_get_bits(r, 84, 12));
  c->read_bl_len = g(80, 4);
  c->read_bl_partial = g(79, 1);
  c->write_blk_misalign = g(78, 1);
  c->read_blk_misalign = g(77, 1);
  c->dsr_imp = g(76, 1);
  if (ccs) {
    c->c_size = sdmmc_get_bits(r, 48, 22);
  } else {
    c->c_size = sdmmc_get_bits(r, 62, 12);
    c->vdd_r_curr_min = g(59, 3);
    c->vdd_r_curr_max = g(56, 3);
    c->vdd_w_curr_min = g(53, 3);
    c->vdd_w_curr_max = g(50, 3);
    c->c_size_mult = g(47, 3);
  }
  c->erase_blk_en = g(46, 1);
  c->sector_size = g(39, 7);
  c->wp_grp_size = g(32, 7);
  c->wp_grp_enable = g(31, 1);
  c->r2w_factor = g(26, 3);
  c->write_bl_len = g(22, 4);
  c->write_bl_partial = g(21, 1);
  c->file_format_grp = g(15, 1);
  c->copy = g(14, 1);
  c->perm_write_protect = g(13, 1);
  c->tmp_write_protect = g(12, 1);
  c->file_format = g(10, 2);
}

void sdmmc_derive_card(sdmmc_slot_t* card) {
  const sdmmc_csd_t& c = card->csd;
  uint64_t unit = TAAC_UNIT[c.taac & 7];
  card->taac_ns = static_cast<uint32_t>((unit * TIME_VALUE[(c.taac >> 3) & 0xf] + 9) / 10);
  card->nsac_clks = c.nsac * 100u;
  card->max_rate = RATE_UNIT[c.tran_speed & 7] * TIME_VALUE[(c.tran_speed >> 3) & 0xf];
  if (card->ccs) {
    card->capacity = (static_cast<uint64_t>(c.c_size) + 1) * 512 * 1024;
  } else {
    card->capacity = (static_cast<uint64_t>(c.c_size) + 1) << (c.c_size_mult + 2) << c.read_bl_len;
  }
}

int sdmmc_init_card(sdmmc_host_t* host, sdmmc_slot_t* card, int repetitions, int clock) {
  card->attempts = 0;
  bool hs_flag = false;
  card->bus_width = 1;
  for (;;) {
    int err = attempt(host, card, clock, &hs_flag);
    if (err == 0) {
      card->initialised = 1;
      return 0;
    }
    apply(host, card, 0, 0, 0);
    dly_tsk(POWER_CYCLE_MS);
    apply(host, card, IDENT_CLOCK_KHZ, VDD_AFTER_IDENT, 1);
    dly_tsk(1);
    if (!host->ops.card_present(host, card->slot)) {
      sdmmc_slot_t& other = host->slots[card->slot ^ 1];
      if (other.initialised)
        apply(host, &other, other.desired_clock, VDD_AFTER_IDENT, 1);
      else
        apply(host, card, 0, 0, 0);
      dly_tsk(1);
      return err;
    }
    if (!host->slots[0].in_flight && !host->slots[1].in_flight) host->ops.reset_lines(host);
    card->attempts++;
    if (repetitions == 0) continue;
    if (repetitions < 0) return err;
    repetitions = repetitions == 1 ? -1 : repetitions - 1;
    if (card->desired_clock != IDENT_CLOCK_KHZ) clock = card->desired_clock;
  }
}

void sdmmc_reset_card(sdmmc_host_t* host, sdmmc_slot_t* card) {
  host->ops.power_off(host, card->slot);
  loc_cpu();
  uint8_t slot = card->slot;
  memset(card, 0, sizeof *card);
  card->slot = slot;
  card->partition_type = -1;
  host->selected_rca = 0;
  unl_cpu();
}
