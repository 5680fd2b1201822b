// The SD/MMC card layer identifying a card that says what the input says: the board's SD host
// controller and card models (the card layer's test bench), a card of the input's kind and size in
// the socket whose CID, CSD, SCR and EXT_CSD come from the input, with the high-capacity bit of its
// OCR answer, the faults of the input on chosen commands, and the boot parameters that steer the
// bus and speed choice. The card layer runs its identification as the storage task and the card
// manager's re-initialisation do (sdmmc_init_card, a few attempts). Besides crashes and reads past
// a register (the sanitizers), an identified card must come out in range:
// - a memory card runs a bus width of 1 or 4 (SD) or 1, 4 or 8 (MMC), the width the card itself
//   took, at a clock from 1 kHz to 50 MHz (SD) or 52 MHz (MMC), high speed only when the card switched
//   to it;
// - every byte of its capacity can be addressed: a byte-addressed card holds at most 4 GB (its 32-bit
//   byte address), a block-addressed one at most 2^32 sectors.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chips/sdcard.h"
#include "fuzz_input.h"
#include "fuzz_task.h"
#include "harness.h"
#include "sd_bench.h"
#include "sdmmc.h"
#include "soc/sdhc.h"
#include "tests/harness/scratch_dir.h"

namespace {

constexpr uint64_t MB = 1ull << 20;
constexpr uint64_t BYTE_ADDRESSES = 1ull << 32;   // a byte-addressed card's reach

using fuzz_input::input_t;

struct card_t {
  bool memory;
  int repetitions, clock;
};

card_t g_card;
int g_result;
const char* g_why;   // what was out of range

sdmmc_host_t* host() { return sdmmc_get_host(0); }

void setup() {
  sdquv_host_init(0);
  if (!host()) __builtin_trap();
}

void fail(const char* why) {
  g_why = why;
  fprintf(stderr, "sdcard: %s\n", why);
  __builtin_trap();
}

// The card layer's identification, then what it made of the card against what the card is.
void identify(const void*) {
  sdmmc_host_t* h = host();
  sdmmc_slot_t* card = &h->slots[0];
  sdmmc_reset_card(h, card);
  card->present = 1;
  h->ops.reset_all(h, 0);
  sdmmc_set_timeout(0, SDMMC_TIMEOUT_TRAN, 150);   // as the storage task sets it while a card is identified
  g_result = sdmmc_init_card(h, card, g_card.repetitions, g_card.clock);
  if (getenv("FUZZ_TRACE"))
    fprintf(stderr, "sdcard: init %d: %s%s%s capacity %llu, %s, bus %u, %d kHz%s, attempts %u\n", g_result,
            card->is_sd ? "SD" : "", card->is_mmc ? "MMC" : "", card->is_sdio ? "SDIO" : "",
            static_cast<unsigned long long>(card->capacity), card->block_addressed ? "blocks" : "bytes",
            card->bus_width, card->desired_clock, card->high_speed ? " high speed" : "", card->attempts);
  if (g_result != 0) {
    sdmmc_reset_card(h, card);
    return;
  }
  if (!card->initialised) fail("identified but not marked initialised");
  if (card->is_sd || card->is_mmc) {
    sdcard_registers regs{};
    sdcard* model = sdhc_socket_card(0);
    if (!model) fail("no card in the socket");
    sdcard_get_registers(model, &regs);
    uint32_t w = card->bus_width;
    if (w != 1 && w != 4 && (w != 8 || !card->is_mmc)) fail("bus width out of range");
    if (int(w) != regs.bus_width) fail("bus width not the card's");
    int32_t top = card->is_mmc ? 52000 : 50000;
    if (card->desired_clock < 1 || card->desired_clock > top) fail("clock out of range");
    if (card->high_speed && !regs.high_speed) fail("high speed the card did not switch to");
    if (card->block_addressed ? card->capacity / 512 > BYTE_ADDRESSES : card->capacity > BYTE_ADDRESSES)
      fail("capacity past what the card's addresses reach");
  }
  sdmmc_reset_card(h, card);
}

const sdcard_kind KINDS[4] = {SDCARD_SDSC, SDCARD_SDHC, SDCARD_MMC, SDCARD_SDIO};
// Image sizes per kind (sparse files): standard capacity and MMC byte-addressed up to 2 GB, high
// capacity and MMC in sector mode above.
const uint64_t SIZES[4][4] = {
    {4 * MB, 16 * MB, 64 * MB, 2048 * MB},
    {2048 * MB + 512 * 1024, 4096 * MB, 8192 * MB, 32768 * MB},
    {16 * MB, 64 * MB, 4096 * MB, 8192 * MB},
    {0, 0, 0, 0},
};

// Puts the input's card into the socket (the board stopped between inputs).
bool insert(fuzz_input::reader& in) {
  uint8_t b0 = in.u8(), b1 = in.u8(), b2 = in.u8();
  sdcard_kind kind = KINDS[b0 & 3];
  sdcard_options opt;
  opt.sd_v1 = kind == SDCARD_SDSC && (b0 & 4);
  opt.high_speed = !(b0 & 8);
  static const int WIDTHS[4] = {8, 4, 1, 8};
  opt.mmc_bus_width = WIDTHS[(b0 >> 4) & 3];
  opt.size = SIZES[b0 & 3][b2 & 3];
  opt.ready_after = (b2 >> 2 & 3) * SIM_MS;
  int ccs = (b0 & 0x80) ? (b0 >> 6) & 1 : -1;
  static const int REPETITIONS[4] = {-1, 1, 2, -1};
  static const int CLOCKS[4] = {0, 25000, 12500, 400};   // a caller's clock (0: the card layer chooses)
  g_card = {kind != SDCARD_SDIO, REPETITIONS[(b1 >> 3) & 3], CLOCKS[(b1 >> 6) & 3]};
  bench().boot_params.clear();
  if (b1 & 1) bench().boot_params.push_back("sdspeed=high");
  if (b1 & 2) bench().boot_params.push_back("mmc8=disable");
  if (b1 & 4) bench().boot_params.push_back("mmc4=disable");

  static const std::string image = scratch_dir("sdcard_fuzz") + "/card.img";
  sdcard_eject(0);
  if (sdcard_insert(0, image, kind, opt) != 0) return false;
  sdcard* model = sdhc_socket_card(0);
  if (!model) return false;
  // The registers the card tells: the input's, or (bit 5) its own.
  uint8_t cid[16], csd[16], scr[8];
  in.bytes(cid, sizeof cid);
  in.bytes(csd, sizeof csd);
  in.bytes(scr, sizeof scr);
  sdcard_registers regs{};
  sdcard_get_registers(model, &regs);
  for (uint32_t n = in.u8() % 16, i = 0; i < n; i++) {
    uint16_t at = in.u16() % 512;
    regs.ext_csd[at] = in.u8();
  }
  if (!(b1 & 0x20)) sdcard_set_registers(model, cid, csd, scr, regs.ext_csd, ccs);
  // Faults on chosen commands (ACMDs are 64 + n, -1 any) or data blocks.
  for (int i = 0; i < 4 && in.more(); i++) {
    uint8_t k = in.u8(), index = in.u8(), count = in.u8();
    if (k % 5 == 0) continue;
    sdcard_inject(model, sdcard_fault_kind(k % 5), index == 0xff ? -1 : index % 128, 1 + count % 4);
  }
  return true;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool booted = false;
  if (!booted) {
    // The card layer's bench boots the board; the inputs run in a task of their own on it.
    sd_bench_boot([] { fuzz_task::start_here(setup); });
    fuzz_task::g_booted = true;   // the job task starts with the board's first run
    booted = true;
  }
  fuzz_input::reader in{data, size};
  if (!insert(in)) return 0;
  input_t arg{data, size};
  // A card that never comes ready holds each attempt in its wait for readiness (3000 polls, some 9 s
  // at the identification clock), up to three attempts.
  fuzz_task::run(nullptr, identify, &arg, 40000);
  return 0;
}
