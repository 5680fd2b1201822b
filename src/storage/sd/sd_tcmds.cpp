// The SD diagnostics of the shell's 't sd': with the storage task suspended (test mode) they set and
// stop the card clock, read and write sectors with patterns, run the card start-up commands one by
// one, write and verify blocks, set the driver stage register, show the partition table, boot
// sector and FSInfo sector, set the command layer's time-outs, and compare a boot sector laid out by
// this system with one from a reference formatter. Everything prints on the shell.
#include "sd_tcmds.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernel.h"
#include "sdmmc.h"
#include "src/shell/quvsh.h"
#include "src/storage/scardmgr.h"
#include "src/system/memmap.h"
#include "src/system/sysutil.h"
#include "src/system/tskstat.h"

namespace {

// Runs the subcommands of the SD shell test: sd_tcmd finds the word in SUBCMDS and calls its
// handler, which checks its arguments, resolves a row of TARGETS and then works on the card.
// Sector commands, parse and chk_fmt go through the card manager, while the clock, basic, vdata
// and dsr commands drive the host and command layer directly. Two pieces of state outlive a
// command: g_test_mode, which the card-touching commands require, and g_step1, the boot sector
// kept between the two chk_fmt steps. So test_mode comes first and normal_mode last, and chk_fmt
// needs sdhc before quvo.
constexpr const char* STORAGE_TASK = "stktask_func";
constexpr uint32_t SECTOR = 512;
constexpr uint32_t SD_ALIGN = 32;
constexpr int DUMP_ROW = 16;
constexpr int INIT_RETRIES = 20;
constexpr uint32_t IDENT_KHZ = 400;
constexpr int OP_COND_TRIES = 1000;
constexpr uint32_t OP_COND_ARG = 0x40ff8000u;   // high capacity supported, 2.7-3.6 V
constexpr uint32_t OCR_READY = 1u << 31;
constexpr uint32_t MAX_SECTORS = 8192;   // 4 MB per transfer buffer
constexpr int TIMEOUT_INIT = 1, TIMEOUT_TRAN = 2;

// Boot-sector and MBR offsets.
constexpr int MBR_PART0 = 0x1be;
constexpr int BS_OEM = 3, BS_BPS = 11, BS_SPC = 13, BS_RSV = 14, BS_NFATS = 16, BS_ROOT = 17, BS_SPF16 = 22,
              BS_HEADS = 26, BS_HIDDEN = 28, BS_TOT32 = 32;
constexpr int BS16_DRIVE = 36, BS16_SIG = 38, BS16_TYPE = 54;
constexpr int BS32_SPF = 36, BS32_VER = 42, BS32_ROOT = 44, BS32_FSINFO = 48, BS32_BACKUP = 50, BS32_DRIVE = 64,
              BS32_TYPE = 82;
constexpr int FSI_STRUCT = 484, FSI_FREE = 488, FSI_NEXT = 492;

// Put together byte by byte because on-disk fields may sit at odd offsets, such as BS_BPS at 11,
// and are little-endian whatever the CPU is. Bytes 00 02 give 0x0200 = 512.
uint16_t get_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// The MBR, the boot sector and the FSInfo sector all end in these two bytes, so a match shows that
// a sector is formatted but not which of the three it is.
bool signed_sector(const uint8_t* s) { return s[510] == 0x55 && s[511] == 0xaa; }

bool g_test_mode;

// ---- slots ----

struct sd_target {
  const char* name;
  int host;      // SD host index
  int card;      // card slot of the host
  int cm_slot;   // card-manager slot
  int key;       // command-layer slot key (time-outs)
};
// sd1 and sdio are two card slots of the same host 0, so a setting made on that host through one
// concerns the other too. The first row is the default target.
constexpr sd_target TARGETS[] = {
    {"sd1", 0, 0, 3, 0},
    {"sd2", 1, 0, 4, 1},
    {"sdio", 0, 1, 11, 2},
};

// The target a word names (sd1 when the word is absent), or null; sdio only where it is offered.
const sd_target* target_of(const char* word, bool sdio_ok) {
  if (!word) return &TARGETS[0];
  // The sdio row is the one with a non-zero card, so the card == 0 test is what hides it from
  // commands that pass sdio_ok as false.
  for (const sd_target& t : TARGETS)
    if (!strcmp(word, t.name) && (sdio_ok || t.card == 0)) return &t;
  return nullptr;
}

// The result points into the host's own slots array and is not a copy, so writes through it change
// the live card record. With no such host, both the result and *host_out are null.
sdmmc_slot_t* card_of(const sd_target& t, sdmmc_host_t** host_out) {
  sdmmc_host_t* host = sdmmc_get_host(t.host);
  if (host_out) *host_out = host;
  return host ? &host->slots[t.card] : nullptr;
}

bool memory_card(const sd_target& t) {
  sdmmc_slot_t* c = card_of(t, nullptr);
  return c && c->present && (c->is_sd || c->is_mmc);
}

bool need_test_mode(quvsh_env* env) {
  if (g_test_mode) return true;
  quvsh_printf(env, "please enable SD test mode before proceeding!\n");
  return false;
}

// A buffer the controller reaches, released on scope exit (and by the shell when the command is stopped).
struct sd_buffer : quvsh_buf {
  explicit sd_buffer(uint32_t size) : quvsh_buf(size, SD_ALIGN) {}
};

// ---- test mode ----

ID find_task(const char* name) {
  // Task IDs start at 1, which leaves 0 free to mean not found. An ID may have no name, hence the
  // null check before the comparison.
  for (ID tid = 1; tid < TASK_NAME_SLOTS; tid++) {
    const char* n = task_get_name(tid);
    if (n && !strcmp(n, name)) return tid;
  }
  return 0;
}

int cmd_test_mode(quvsh_env* env, int argc, char** argv) {
  if (argc != 1) {
    quvsh_printf(env, "Usage: %s\n", argv[0]);
    return -1;
  }
  // Suspensions nest: a second test_mode would leave the task suspended after normal_mode.
  ID tid = g_test_mode ? 0 : find_task(STORAGE_TASK);
  if (tid > 0 && sus_tsk(tid) == E_OK) quvsh_printf(env, "suspended task NAME=%s ID=%d\n", STORAGE_TASK, int(tid));
  g_test_mode = true;
  quvsh_printf(env, "SD diagnostic commands ready to be used!\n");
  return 0;
}

int cmd_normal_mode(quvsh_env* env, int argc, char** argv) {
  if (argc != 1) {
    quvsh_printf(env, "Usage: %s\n", argv[0]);
    return -1;
  }
  // The resume is tried whether or not test_mode ran before, and is reported only when the kernel
  // accepts it.
  ID tid = find_task(STORAGE_TASK);
  if (tid > 0 && rsm_tsk(tid) == E_OK) quvsh_printf(env, "resumed task NAME=%s ID=%d\n", STORAGE_TASK, int(tid));
  g_test_mode = false;
  quvsh_printf(env, "SD diagnostic finished, resume normal operations\n");
  return 0;
}

// ---- clock ----

// A clock word in kHz: wholly a number that the card's own clock field (a signed 32-bit kHz value)
// holds; a larger one would be taken as a negative clock. 0 when taken.
int read_khz(const char* word, uint32_t* khz) {
  uint32_t v = 0;
  // The value is parsed into a local first, so *khz keeps its old value on failure. 2147483647 is
  // the largest word accepted.
  if (str_to_u32_whole(word, &v) < 0 || v > uint32_t(INT32_MAX)) return -1;
  *khz = v;
  return 0;
}

void set_clock(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t khz) {
  // Starting from a copy of the host's current settings changes the clock alone and leaves the
  // others, such as bus width and power, as they are.
  sdmmc_ios_t ios = host->ios;
  ios.clock = khz;
  host->ops.set_ios(host, &ios, card->slot);
  // Later requests apply the card's own clock: keep it at what was asked.
  if (khz) card->desired_clock = int32_t(khz);
}

int cmd_clkon(quvsh_env* env, int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    quvsh_printf(env, "Usage: %s [KHz] [sd1|sd2]\n", argv[0]);
    return -1;
  }
  if (!need_test_mode(env)) return -1;
  const sd_target* t = target_of(argc > 2 ? argv[2] : nullptr, false);
  sdmmc_host_t* host = nullptr;
  sdmmc_slot_t* card = t ? card_of(*t, &host) : nullptr;
  uint32_t khz = 0;
  // Zero is refused here because stopping the clock is clkoff's job. The null test on card comes
  // first and also covers an unknown target word.
  if (!card || read_khz(argv[1], &khz) < 0 || !khz) {
    quvsh_printf(env, "Usage: %s [KHz] [sd1|sd2]\n", argv[0]);
    return -2;
  }
  set_clock(host, card, khz);
  quvsh_printf(env, "SD/MMC desired clk = %d\n", int(khz));
  // Read from the host's own record after the change, not from the copy that set_clock passed, and
  // divided by 1000 to compare with the kHz line above.
  quvsh_printf(env, "SD/MMC actual clk  = %d\n", int(host->ios.actual_clock / 1000));
  return 0;
}

int cmd_clkoff(quvsh_env* env, int argc, char** argv) {
  if (argc > 2) {
    quvsh_printf(env, "Usage: %s [sd1|sd2]\n", argv[0]);
    return -1;
  }
  if (!need_test_mode(env)) return -1;
  const sd_target* t = target_of(argc > 1 ? argv[1] : nullptr, false);
  sdmmc_host_t* host = nullptr;
  sdmmc_slot_t* card = t ? card_of(*t, &host) : nullptr;
  if (!card) {
    quvsh_printf(env, "Usage: %s [sd1|sd2]\n", argv[0]);
    return -2;
  }
  // Done without set_clock, and desired_clock stays untouched: the card's running speed is still
  // on record after the clock has stopped.
  sdmmc_ios_t ios = host->ios;
  ios.clock = 0;
  host->ops.set_ios(host, &ios, card->slot);
  quvsh_printf(env, "SDCLK turned off!\n");
  return 0;
}

// ---- sectors ----

enum pattern_kind { PAT_RAND, PAT_INC, PAT_DEC, PAT_ZERO, PAT_DUMP, PAT_NONE };

pattern_kind pattern_of(const char* w) {
  static const struct {
    const char* name;
    pattern_kind kind;
  } names[] = {{"rand", PAT_RAND}, {"inc", PAT_INC}, {"dec", PAT_DEC}, {"zero", PAT_ZERO}, {"dump", PAT_DUMP}};
  for (const auto& n : names)
    if (!strcmp(w, n.name)) return n.kind;
  return PAT_NONE;
}

// Both patterns repeat every 256 bytes: inc gives 0, 1 ... 255, 0 and dec gives 255, 254 ... 0,
// 255. Since a sector is two full periods, cmd_ws may count over the whole buffer while cmd_rs
// restarts at each sector, and they still agree. Anything but PAT_INC yields the dec pattern, so
// callers must sort out the other kinds first.
uint8_t pattern_byte(pattern_kind k, uint32_t n) { return k == PAT_INC ? uint8_t(n) : uint8_t(255 - (n & 0xff)); }

// Common checks of rs and ws: the arguments, the mode, the card. 0 to go on, else the result.
int sector_args(quvsh_env* env, int argc, char** argv, bool write, pattern_kind* kind, uint32_t* first, uint32_t* count,
                const sd_target** target) {
  const char* usage = write ? "Usage: %s [rand|inc|dec|zero] [sec_num] [sec_cnt] [sd1|sd2]\n"
                            : "Usage: %s [rand|inc|dec|dump] [sec_num] [sec_cnt] [sd1|sd2|sdio]\n";
  *kind = argc >= 4 ? pattern_of(argv[1]) : PAT_NONE;
  // The two commands share the words but not all of them: dump makes sense only for reading, and
  // zero is offered only for writing. An unknown word arrives as PAT_NONE and is refused for both.
  bool bad_kind = *kind == PAT_NONE || (write ? *kind == PAT_DUMP : *kind == PAT_ZERO);
  *target = argc == 5 ? target_of(argv[4], !write) : target_of(nullptr, false);
  // The sector words must be wholly numbers: a mistyped one names no sector, rather than sector 0
  // (the partition table's) or what its digits begin with.
  if (argc < 4 || argc > 5 || bad_kind || !*target || str_to_u32_whole(argv[2], first) < 0 ||
      str_to_u32_whole(argv[3], count) < 0 || !*count) {
    quvsh_printf(env, usage, argv[0]);
    return -1;
  }
  if (!need_test_mode(env)) return -1;
  if (!memory_card(**target)) {
    quvsh_printf(env, "not a memory card!\n");
    return -2;
  }
  // Checked before the caller computes count * SECTOR, which is 32-bit: 8192 * 512 = 4194304 fits,
  // whereas a count of 8388608 would wrap to 0 and ask for an empty buffer.
  if (*count > MAX_SECTORS) {
    quvsh_printf(env, "out of memory!\n");
    return -1;
  }
  return 0;
}

// Reads the whole range in one request, then looks at it sector by sector. dump prints the bytes,
// inc and dec compare them with what cmd_ws writes, and rand compares nothing, so it succeeds once
// the read does.
int cmd_rs(quvsh_env* env, int argc, char** argv) {
  pattern_kind kind;
  uint32_t first = 0, count = 0;
  const sd_target* t = nullptr;
  if (int r = sector_args(env, argc, argv, false, &kind, &first, &count, &t)) return r;
  sd_buffer buf(count * SECTOR);
  if (!buf.p) {
    quvsh_printf(env, "out of memory!\n");
    return -1;
  }
  quvsh_printf(env, "read from sector %d with %d sectors ... ", int(first), int(count));
  int r = scardmgr_read_sectors(t->cm_slot, buf.p, first, count);
  quvsh_printf(env, r < 0 ? "failed!\n" : "success\n");
  if (r < 0) return r;
  int bad = 0;
  for (uint32_t s = 0; s < count; s++) {
    const uint8_t* sec = buf.p + s * SECTOR;
    if (kind == PAT_DUMP) {
      quvsh_printf(env, "\n\tsector %d (0x%x)\n", int(first + s), unsigned(first + s));
      // The line break falls after every sixteenth byte: i = 15 gives 16 % 16 = 0 and picks the
      // format with the newline, which makes 32 rows a sector.
      for (uint32_t i = 0; i < SECTOR; i++) quvsh_printf(env, (i + 1) % DUMP_ROW ? "%02X " : "%02X \n", sec[i]);
    } else if (kind == PAT_INC || kind == PAT_DEC) {
      for (uint32_t n = 0; n < SECTOR; n++) {
        if (sec[n] != pattern_byte(kind, n)) {
          quvsh_printf(env, "sector %d byte %d is 0x%x but should be 0x%x\n", int(first + s), int(n), sec[n],
                       pattern_byte(kind, n));
          bad++;
          break;   // one line per sector that differs
        }
      }
    }
  }
  // A mismatch fails the command even though the read itself succeeded; the rest of the sectors
  // are still checked before this point.
  return bad ? -1 : 0;
}

int cmd_ws(quvsh_env* env, int argc, char** argv) {
  pattern_kind kind;
  uint32_t first = 0, count = 0;
  const sd_target* t = nullptr;
  if (int r = sector_args(env, argc, argv, true, &kind, &first, &count, &t)) return r;
  sd_buffer buf(count * SECTOR);
  if (!buf.p) {
    quvsh_printf(env, "out of memory!\n");
    return -1;
  }
  // n runs on across sector borders, yet every inc sector starts with 0 and every dec sector with
  // 255, because 512 is a multiple of 256. Random bytes are not kept for a later comparison.
  for (uint32_t n = 0; n < count * SECTOR; n++)
    buf.p[n] = kind == PAT_RAND ? uint8_t(rand()) : kind == PAT_ZERO ? 0 : pattern_byte(kind, n);
  quvsh_printf(env, "write to sector %d with %d sectors... ", int(first), int(count));
  int r = scardmgr_write_sectors(t->cm_slot, buf.p, first, count);
  quvsh_printf(env, r < 0 ? "failed!\n" : "success\n");
  // Only a negative result is an error; any other is reduced to 0 for the shell.
  return r < 0 ? r : 0;
}

// ---- the start-up commands one by one ----

const char* error_name(int err) {
  // Codes outside this list give null, and the caller then prints no name.
  switch (err) {
    case SDMMC_ERR_TIMEOUT: return "SDMMC_ERR_TIMEOUT";
    case SDMMC_ERR_BADCRC: return "SDMMC_ERR_BADCRC";
    case SDMMC_ERR_FAILED: return "SDMMC_ERR_FAILED";
    case SDMMC_ERR_INVALID: return "SDMMC_ERR_INVALID";
    case SDMMC_ERR_UNUSABLE: return "SDMMC_ERR_UNUSABLE";
    default: return nullptr;
  }
}

// Initialises the card, sets the clock and walks it through reset, operating conditions, address,
// select, bus width and block length, then asks its status count times. 0 or the failing step's code.
int basic_steps(quvsh_env* env, sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t khz, uint32_t count) {
  // From a fresh record and a power cycle, as after an insertion.
  sdmmc_reset_card(host, card);
  // Presence is asked of the host again, since the record has just been reset and the
  // initialisation below should start from the real state of the slot.
  card->present = uint8_t(host->ops.card_present(host, card->slot));
  // This is the driver's complete start-up. The steps further down then repeat it by hand from
  // CMD0, so that a failure can be pinned to one command.
  int err = sdmmc_init_card(host, card, INIT_RETRIES, int(khz));
  if (err) {
    quvsh_printf(env, "<sd test> sdmmc_init_card failed\n");
    return err;
  }
  if (khz) set_clock(host, card, khz);
  // A card being identified takes 400 kHz at most: the asked clock returns once it has its address.
  uint32_t run_khz = khz ? khz : uint32_t(card->desired_clock);
  set_clock(host, card, IDENT_KHZ);
  if ((err = sdmmc_go_idle_state(host, card))) {
    quvsh_printf(env, "<sd test> failed at cmd0!\n");
    return err;
  }
  // The reset card has no address until CMD3 gives it one.
  card->rca = 0;
  host->selected_rca = 0;
  // CMD8 tells a 2.0 card that the host knows high capacity; a 1.x card does not answer it.
  if (sd_send_if_cond(host, card) != 0) sdmmc_go_idle_state(host, card);
  uint32_t ocr = 0;
  int tries = 0;
  // ACMD41 is repeated until the card reports that its power-up is complete, at most 1000 times
  // with a pause in between. Bit 30 announces high-capacity support and is sent only to version 2
  // cards; for others the argument becomes 0x00ff8000.
  while ((err = sd_app_send_op_cond(host, card, card->version2 ? OP_COND_ARG : OP_COND_ARG & ~(1u << 30), &ocr)) == 0 &&
         !(ocr & OCR_READY) && ++tries < OP_COND_TRIES)
    dly_tsk(1);
  // A card that answers every time but never becomes ready leaves err at 0, so the time-out code
  // is supplied here; returning err alone would look like success.
  if (err || !(ocr & OCR_READY)) {
    quvsh_printf(env, "<sd test> failed at acmd41!\n");
    return err ? err : SDMMC_ERR_TIMEOUT;
  }
  uint16_t rca = 0;
  // The order is fixed by the SD protocol: CMD2 moves the card from ready to identification, and
  // only there does it answer CMD3 with its address. A failure of either is reported as cmd3.
  if ((err = sdmmc_all_send_cid(host, card, &card->cid)) || (err = sdmmc_send_relative_addr(host, card, &rca))) {
    quvsh_printf(env, "<sd test> failed at cmd3!\n");
    return err;
  }
  card->rca = rca;
  host->selected_rca = 0;
  // The card has its address now and the identification limit no longer applies, so the clock
  // saved in run_khz returns, and with it desired_clock.
  set_clock(host, card, run_khz);
  // CMD7 takes the card from stand-by to the transfer state, which the bus width, block length and
  // data commands after it require.
  if ((err = sdmmc_select_card(host, card))) {
    quvsh_printf(env, "<sd test> failed at cmd7!\n");
    return err;
  }
  // ACMD6 encodes the width: 2 stands for four data lines, 0 for one.
  if ((err = sd_app_set_bus_width(host, card, card->bus_width == 4 ? 2 : 0))) {
    quvsh_printf(env, "<sd test> failed at acmd6!\n");
    return err;
  }
  if ((err = sdmmc_set_blocklen(host, card, SECTOR))) {
    quvsh_printf(env, "<sd test> failed at cmd16!\n");
    return err;
  }
  // A count of 0 skips the status polling altogether, which is how cmd_vdata uses this function.
  for (uint32_t i = 0; i < count; i++) {
    uint32_t status = 0;
    if ((err = sdmmc_send_status(host, card, &status))) {
      quvsh_printf(env, "<sd test> cmd13 failed at %dth time\n", int(i));
      if (const char* name = error_name(err)) quvsh_printf(env, "<sd test> %s\n", name);
      return err;
    }
  }
  return 0;
}

// Common checks of basic and vdata; 0 to go on.
int basic_args(quvsh_env* env, int argc, char** argv, uint32_t* khz, uint32_t* count, sdmmc_host_t** host,
               sdmmc_slot_t** card) {
  // Both numbers are mandatory, so argc is 3 without a target word and 4 with one; other counts
  // leave t null and end in the usage text. A clock of 0 is accepted and means the card's own
  // desired clock.
  const sd_target* t = argc == 4 ? target_of(argv[3], false) : argc == 3 ? target_of(nullptr, false) : nullptr;
  if (!t || read_khz(argv[1], khz) < 0 || str_to_u32_whole(argv[2], count) < 0) {
    quvsh_printf(env, "Usage: %s [KHz] [count] [sd1|sd2]\n", argv[0]);
    return -1;
  }
  if (!need_test_mode(env)) return -1;
  *card = card_of(*t, host);
  // Wider than memory_card: a card that is present but marked neither SD nor MMC passes, as
  // basic_steps identifies it anew anyway.
  if (!*card || !(*card)->present || (*card)->is_sdio) {
    quvsh_printf(env, "not a memory card!\n");
    return -2;
  }
  return 0;
}

int cmd_basic(quvsh_env* env, int argc, char** argv) {
  uint32_t khz = 0, count = 0;
  sdmmc_host_t* host = nullptr;
  sdmmc_slot_t* card = nullptr;
  if (int r = basic_args(env, argc, argv, &khz, &count, &host, &card)) return r;
  return basic_steps(env, host, card, khz, count);
}

int cmd_vdata(quvsh_env* env, int argc, char** argv) {
  uint32_t khz = 0, count = 0;
  sdmmc_host_t* host = nullptr;
  sdmmc_slot_t* card = nullptr;
  if (int r = basic_args(env, argc, argv, &khz, &count, &host, &card)) return r;
  // The card must have gone through every start-up step and be in the transfer state before single
  // blocks can be written.
  if (int err = basic_steps(env, host, card, khz, 0)) return err;
  quvsh_printf(env, "Writing %d block(s) of data to card\n", int(count));
  quvsh_printf(env, "Card content *WILL* be destroyed!\n");
  quvsh_printf(env, "Please reformat card before normal use ...\n");
  if (int err = sdmmc_set_blocklen(host, card, SECTOR)) {
    quvsh_printf(env, "<sd test> failed at cmd16\n");
    return err;
  }
  sd_buffer out(SECTOR), in(SECTOR);
  if (!out.p || !in.p) {
    quvsh_printf(env, "out of memory!\n");
    return -1;
  }
  for (uint32_t n = 0; n < SECTOR; n++) out.p[n] = uint8_t(n);
  // High-capacity cards are addressed in blocks, older ones in bytes: block 3 is sent as 3 to the
  // former and as 1536 to the latter.
  auto addr = [&](uint32_t block) { return card->block_addressed ? block : block * SECTOR; };
  // The writes start at block 0, so the partition table goes first. All blocks are written before
  // the first is read back.
  for (uint32_t b = 0; b < count; b++) {
    if (int err = sdmmc_write_block(host, card, addr(b), out.p)) {
      quvsh_printf(env, "failed in write (%d)\n", err);
      return err;
    }
  }
  for (uint32_t b = 0; b < count; b++) {
    // Cleared before every read, so that a read which reports success but delivers nothing cannot
    // pass on the data of the block before.
    memset(in.p, 0, SECTOR);
    if (int err = sdmmc_read_single_block(host, card, addr(b), in.p)) {
      quvsh_printf(env, "failed in read (%d)\n", err);
      return err;
    }
    for (uint32_t n = 0; n < SECTOR; n++) {
      if (in.p[n] != out.p[n]) {
        // The index counts from the start of the whole run, not of the block: byte 5 of block 2 is
        // shown as 1029.
        quvsh_printf(env, "verify failed at buf[%d] 0x%.2x != 0x%.2x\n", int(b * SECTOR + n), in.p[n], out.p[n]);
        return -1;
      }
    }
  }
  return 0;
}

// ---- driver stage register ----

int cmd_dsr(quvsh_env* env, int argc, char** argv) {
  const sd_target* t = argc == 4 ? target_of(argv[1], false) : nullptr;
  // Each value is one byte of the register: a wider one would be cut to another setting.
  uint32_t dsr1 = 0, dsr2 = 0;
  // The short-circuit order matters: t is null unless argc is 4, so argv[2] and argv[3] are not
  // touched when they are absent.
  if (!t || str_to_u32_whole(argv[2], &dsr1) < 0 || str_to_u32_whole(argv[3], &dsr2) < 0 || dsr1 > 0xff ||
      dsr2 > 0xff) {
    quvsh_printf(env, "Usage: %s [sd1|sd2] [dsr1] [dsr2]\n", argv[0]);
    quvsh_printf(env, "dsr1: switch-on time, bit 0-7: 0.5, 1, 2, 5, 10, 20, 50, 100 ns\n");
    quvsh_printf(env, "dsr2: peak current, bit 0-7: 1, 2, 5, 10, 20, 50, 100, 200 mA\n");
    return -1;
  }
  if (!need_test_mode(env)) return -1;
  sdmmc_host_t* host = nullptr;
  sdmmc_slot_t* card = card_of(*t, &host);
  if (!memory_card(*t)) {
    quvsh_printf(env, "not a memory card!\n");
    return -2;
  }
  // CSD is asked for in stand-by: deselect first, select again afterwards.
  sdmmc_select_card(host, nullptr);
  sdmmc_csd_t csd{};
  int err = sdmmc_send_csd(host, card, &csd);
  if (err) {
    quvsh_printf(env, "<sd test> failed at cmd9\n");
    sdmmc_select_card(host, card);
    return err;
  }
  // The register is optional, and the CSD bit tells whether the card has it. Without it nothing is
  // sent and the command still returns 0.
  if (!csd.dsr_imp) {
    quvsh_printf(env, "csd is not implemented in sd card\n");
    sdmmc_select_card(host, card);
    return 0;
  }
  // dsr1 becomes the high byte and the pair goes into the upper half of the CMD4 argument: 0x04
  // and 0x10 give 0x0410 and the argument 0x04100000.
  uint32_t dsr = dsr1 << 8 | dsr2;
  sdmmc_cmd_t cmd{};
  cmd.opcode = 4;
  cmd.arg = dsr << 16;
  // CMD4 is a broadcast that cards do not answer, so a zero result says that the command went out,
  // not that the card took the value.
  cmd.resp_type = SDMMC_RSP_NONE;
  cmd.retries = 1;
  cmd.timeout = 1000;
  sdmmc_req_t req{&cmd, nullptr, nullptr};
  err = sdmmc_do_request(host, card, &req);
  if (err) quvsh_printf(env, "<sd test> failed at cmd4\n");
  // Runs after a failed CMD4 as well, like the selects on the earlier exits: a card left in
  // stand-by would refuse the next data command.
  sdmmc_select_card(host, card);
  return err;
}

// ---- partition table, boot sector, FSInfo ----

struct part_reader {
  const sd_target* t;
  sd_buffer buf{SECTOR};
  int last = 0;
  // Reads a sector of the card into the buffer; its result is kept as the last read's.
  bool read(uint32_t sector) {
    // Each read overwrites the one buffer, so a value needed from an earlier sector has to be
    // taken out before the next call.
    last = scardmgr_read_sectors(t->cm_slot, buf.p, sector, 1);
    return last >= 0;
  }
};

void print_mbr(quvsh_env* env, const uint8_t* s) {
  if (!signed_sector(s)) {
    quvsh_printf(env, "no MBR on the media\n");
    return;
  }
  // Only the first of the four 16-byte entries is shown. Head, sector and cylinder are printed as
  // the raw bytes of the entry.
  const uint8_t* e = s + MBR_PART0;
  quvsh_printf(env, "Boot Type:\t0x%x\n", e[0]);
  quvsh_printf(env, "Start Head:\t%d\n", e[1]);
  quvsh_printf(env, "Start Sector:\t%d\n", e[2]);
  quvsh_printf(env, "Start Cylinder:\t%d\n", e[3]);
  quvsh_printf(env, "Fat type:\t0x%x\n", e[4]);
  quvsh_printf(env, "Ending Head:\t%d\n", e[5]);
  quvsh_printf(env, "End Sector:\t%d\n", e[6]);
  quvsh_printf(env, "End Cylinder:\t%d\n", e[7]);
  quvsh_printf(env, "Strat Lba :\t%d\n", int(get_le32(e + 8)));
  quvsh_printf(env, "Total Sectors:\t%d\n", int(get_le32(e + 12)));
}

// An 8-byte name field as text.
struct field8 {
  // The name fields on disk fill all eight bytes and have no terminator; the ninth byte adds it so
  // that %s stops there.
  char text[9];
  explicit field8(const uint8_t* p) {
    memcpy(text, p, 8);
    text[8] = 0;
  }
};

void print_bs(quvsh_env* env, const uint8_t* s) {
  if (!signed_sector(s)) {
    quvsh_printf(env, "No BS Info\n\n");
    return;
  }
  quvsh_printf(env, "Jump Command:\t\t%x\n", s[0]);
  quvsh_printf(env, "Create SYS ID:\t\t%s", field8(s + BS_OEM).text);
  quvsh_printf(env, "\nSector Size:\t\t%d\n", get_le16(s + BS_BPS));
  quvsh_printf(env, "Sector Per Cluster:\t%d\n", s[BS_SPC]);
  quvsh_printf(env, "Reserved Sec:\t\t%d\n", get_le16(s + BS_RSV));
  quvsh_printf(env, "Numbers of FATS:\t%d\n", s[BS_NFATS]);
  quvsh_printf(env, "Numbers of Root DIR:\t%d\n", get_le16(s + BS_ROOT));
  quvsh_printf(env, "Sectors Per FAT:\t%d\n", get_le16(s + BS_SPF16));
  quvsh_printf(env, "Numbers of Side:\t%d\n", get_le16(s + BS_HEADS));
  quvsh_printf(env, "Numbers of Hidden Sec:\t%d\n", int(get_le32(s + BS_HIDDEN)));
  quvsh_printf(env, "Total Sectors:\t\t%d\n", int(get_le32(s + BS_TOT32)));
  // A FAT32 volume has 0 in the 16-bit FAT size and keeps the real size at offset 36. That decides
  // how the bytes from 36 on are read, since FAT12 and FAT16 hold the drive number there.
  if (get_le16(s + BS_SPF16)) {
    quvsh_printf(env, "Phyical Disk Number:\t0x%x\n", s[BS16_DRIVE]);
    quvsh_printf(env, "Extended BootSignature:\t0x%x\n", s[BS16_SIG]);
    quvsh_printf(env, "File System type:\t%s\n", field8(s + BS16_TYPE).text);
  } else {
    quvsh_printf(env, "Sector Per FAT32:\t%d\n", int(get_le32(s + BS32_SPF)));
    quvsh_printf(env, "FS Verson:\t\t%d\n", get_le16(s + BS32_VER));
    quvsh_printf(env, "Root Cluster:\t\t%d\n", int(get_le32(s + BS32_ROOT)));
    quvsh_printf(env, "FS Info:\t\t%d\n", get_le16(s + BS32_FSINFO));
    quvsh_printf(env, "Backup Boot Sector:\t%d\n", get_le16(s + BS32_BACKUP));
    quvsh_printf(env, "Phyical Disk Number:\t0x%x\n", s[BS32_DRIVE]);
    quvsh_printf(env, "File System type:\t%s\n", field8(s + BS32_TYPE).text);
  }
}

void print_fsinfo(quvsh_env* env, const uint8_t* s) {
  if (!signed_sector(s)) {
    quvsh_printf(env, "No FS Info\n\n");
    return;
  }
  quvsh_printf(env, "Lead Signaure:\t\t%x %x %x %x\n", s[0], s[1], s[2], s[3]);
  quvsh_printf(env, "Structure Signaure:\t%x %x %x %x\n", s[FSI_STRUCT], s[FSI_STRUCT + 1], s[FSI_STRUCT + 2],
               s[FSI_STRUCT + 3]);
  // Hexadecimal makes the FAT convention for an unknown count or hint, 0xffffffff, easy to
  // recognise; as a signed decimal it would read -1.
  quvsh_printf(env, "Next Cluster Count:\t0x%x\n", unsigned(get_le32(s + FSI_FREE)));
  quvsh_printf(env, "Next Free Cluster:\t0x%x\n", unsigned(get_le32(s + FSI_NEXT)));
}

int cmd_parse(quvsh_env* env, int argc, char** argv) {
  if (argc != 3) {
    quvsh_printf(env, "Usage: %s [mbr|bs|fs] [sd1|sd2|sdio]\n", argv[0]);
    return -1;
  }
  const sd_target* t = target_of(argv[2], true);
  if (!t) {
    quvsh_printf(env, "Usage: %s [mbr|bs|fs] [sd1|sd2|sdio]\n", argv[0]);
    return -2;
  }
  if (!need_test_mode(env)) return -1;
  if (!memory_card(*t)) {
    quvsh_printf(env, "not a memory card!\n");
    return -3;
  }
  part_reader rd{t};
  if (!rd.buf.p) {
    quvsh_printf(env, "out of memory!\n");
    return -1;
  }
  if (rd.read(0)) {
    // Sector 0 is read whatever was asked for, because its first partition entry gives the place
    // of the other two. A start of 8192 sends bs to sector 8192 and fs to 8193. Without a
    // signature start is 0.
    uint32_t start = signed_sector(rd.buf.p) ? get_le32(rd.buf.p + MBR_PART0 + 8) : 0;
    if (!strcmp(argv[1], "mbr")) {
      print_mbr(env, rd.buf.p);
    } else if (!strcmp(argv[1], "bs")) {
      quvsh_printf(env, "read BS from sector %d... \n\n", int(start));
      if (rd.read(start)) print_bs(env, rd.buf.p);
    } else if (!strcmp(argv[1], "fs")) {
      quvsh_printf(env, "Get FS info from sector %d\n", int(start + 1));
      if (rd.read(start + 1)) print_fsinfo(env, rd.buf.p);
    }
  }
  if (rd.last < 0)
    quvsh_printf(env, "\nfailed! rval = %d\n", rd.last);
  else
    quvsh_printf(env, "\nSuccess!\n");
  // last belongs to the most recent read, so a failure of the second read is returned even though
  // sector 0 was fine.
  return rd.last;
}

// ---- time-outs ----

int cmd_timeout(quvsh_env* env, int argc, char** argv) {
  const char* usage = "Usage: %s [show] [sd1|sd2|sdio]\n       %s [timeout value] [init|tran] [sd1|sd2|sdio]\n";
  const sd_target* t = nullptr;
  bool show = argc >= 2 && !strcmp(argv[1], "show");
  if (show && argc <= 3) t = target_of(argc == 3 ? argv[2] : nullptr, true);
  int kind = 0;
  uint32_t ms = 0;
  // t stays null after any wrong word, count or number, which lets the single check below print
  // the usage for all of them. It also ensures that kind is not 0 when a time-out is set.
  if (!show && argc >= 3 && argc <= 4 && str_to_u32_whole(argv[1], &ms) == 0) {
    kind = !strcmp(argv[2], "init") ? TIMEOUT_INIT : !strcmp(argv[2], "tran") ? TIMEOUT_TRAN : 0;
    if (kind) t = target_of(argc == 4 ? argv[3] : nullptr, true);
  }
  if (!t) {
    quvsh_printf(env, usage, argv[0], argv[0]);
    return -1;
  }
  if (!show) return sdmmc_set_timeout(t->key, kind, ms);
  uint32_t init = 0, tran = 0;
  sdmmc_get_timeout(t->key, TIMEOUT_INIT, &init);
  sdmmc_get_timeout(t->key, TIMEOUT_TRAN, &tran);
  quvsh_printf(env, "\nSDMMC [%d] init timeout = %d ms\n", t->key, int(init));
  quvsh_printf(env, "SDMMC [%d] tran timeout = %d ms\n", t->key, int(tran));
  return 0;
}

// ---- boot-sector comparison ----

struct bs_field {
  const char* label;   // up to the value
  int offset;
  int width;   // 1, 2 or 4 bytes
};
const bs_field BS_FIELDS[] = {
    {"Sector Size:\t\t", BS_BPS, 2},
    {"Sector Per Cluster:\t", BS_SPC, 1},
    {"Reserved Sec:\t\t", BS_RSV, 2},
    {"Numbers of FATS:\t", BS_NFATS, 1},
    {"Numbers of Root DIR:\t", BS_ROOT, 2},
    {"Numbers of Side:\t", BS_HEADS, 2},
    {"Numbers of Hidden Sec:\t", BS_HIDDEN, 4},
    {"Total Sectors:\t\t", BS_TOT32, 4},
    {"Sector Per FAT32:\t", BS32_SPF, 4},
    {"Root Cluster:\t\t", BS32_ROOT, 4},
    {"FS Info:\t\t", BS32_FSINFO, 2},
};

// A width other than 1 or 2 is read as four bytes, so a new row in BS_FIELDS has to use one of the
// three.
uint32_t field_value(const uint8_t* s, const bs_field& f) {
  return f.width == 1 ? s[f.offset] : f.width == 2 ? get_le16(s + f.offset) : get_le32(s + f.offset);
}

// done and valid are separate because step 1 counts as taken even when the sector had no
// signature; step 2 then reports that there is nothing to compare. Nothing clears done, so the
// record lasts until the system restarts.
struct step1_record {
  bool done;
  bool valid;
  uint8_t sector[SECTOR];
};
step1_record g_step1;

// The boot sector of the first partition (sector 0 when it is the boot sector itself).
int read_boot_sector(part_reader& rd) {
  if (!rd.read(0)) return rd.last;
  const uint8_t* s = rd.buf.p;
  // The signature alone cannot tell a boot sector from an MBR. A boot sector also begins with an
  // x86 jump, 0xeb or 0xe9, and has its sector size at offset 11; both must fit before sector 0 is
  // taken as the boot sector.
  bool boot = signed_sector(s) && (s[0] == 0xeb || s[0] == 0xe9) && get_le16(s + BS_BPS) == SECTOR;
  if (!boot && signed_sector(s)) {
    uint32_t start = get_le32(s + MBR_PART0 + 8);
    // An empty first entry has start 0; the buffer then keeps sector 0 and the function still
    // returns 0.
    if (start && !rd.read(start)) return rd.last;
  }
  return 0;
}

int cmd_chk_fmt(quvsh_env* env, int argc, char** argv) {
  const char* usage =
      "Usage: %s [sdhc|quvo] [sd1|sd2][sdio]\n1.format with sd formatter then set to [sdhc]\n"
      "2.format with QUVO then set to [quvo]\n\n";
  bool sdhc = argc == 3 && !strcmp(argv[1], "sdhc"), quvo = argc == 3 && !strcmp(argv[1], "quvo");
  const sd_target* t = argc == 3 ? target_of(argv[2], true) : nullptr;
  if ((!sdhc && !quvo) || !t) {
    quvsh_printf(env, usage, argv[0]);
    return -1;
  }
  if (!need_test_mode(env)) return -1;
  if (!memory_card(*t)) {
    quvsh_printf(env, "not a memory card!\n");
    return -3;
  }
  if (sdhc && g_step1.done) {
    quvsh_printf(env, "step 1 has already done!\n\n");
    return 0;
  }
  if (quvo && !g_step1.done) {
    quvsh_printf(env, "please do step 1 first\n\n");
    return 0;
  }
  part_reader rd{t};
  if (!rd.buf.p) {
    quvsh_printf(env, "out of memory!\n");
    return -1;
  }
  if (int r = read_boot_sector(rd)) {
    quvsh_printf(env, "\nfailed! rval = %d\n", r);
    return r;
  }
  if (sdhc) {
    g_step1.done = true;
    g_step1.valid = signed_sector(rd.buf.p);
    // Copied out because rd and its buffer are gone when this command returns, while step 2 comes
    // in a later one.
    memcpy(g_step1.sector, rd.buf.p, SECTOR);
    if (!g_step1.valid) quvsh_printf(env, "No BS Info\n\n");
    return 0;
  }
  if (!g_step1.valid) {
    quvsh_printf(env, "No step1 Info\n\n");
    return 0;
  }
  int differ = 0;
  for (const bs_field& f : BS_FIELDS) {
    uint32_t have = field_value(rd.buf.p, f), want = field_value(g_step1.sector, f);
    if (have == want) {
      quvsh_printf(env, "%s%d\tok\n", f.label, int(have));
    } else {
      quvsh_printf(env, "%s%d\tshould be %d\n", f.label, int(have), int(want));
      differ++;
    }
  }
  // Every field is printed before the result is formed, so one run lists all differences.
  return differ ? -1 : 0;
}

int cmd_dc(quvsh_env* env, int, char**) {
  quvsh_printf(env, "Unsupport CHIP_REV\r\n");
  return -1;
}

struct sd_subcmd {
  const char* name;
  quvsh_handler handler;
};
// The order here is also the order of the printed list; a new command needs only its row.
const sd_subcmd SUBCMDS[] = {
    {"test_mode", cmd_test_mode},
    {"normal_mode", cmd_normal_mode},
    {"clkon", cmd_clkon},
    {"clkoff", cmd_clkoff},
    {"rs", cmd_rs},
    {"ws", cmd_ws},
    {"basic", cmd_basic},
    {"vdata", cmd_vdata},
    {"dsr", cmd_dsr},
    {"parse", cmd_parse},
    {"timeout", cmd_timeout},
    {"chk_fmt", cmd_chk_fmt},
    {"dc", cmd_dc},
};

}   // namespace

int sd_tcmd(quvsh_env* env, int argc, char** argv) {
  if (argc >= 2)
    for (const sd_subcmd& c : SUBCMDS)
      if (!strcmp(argv[1], c.name)) return c.handler(env, argc - 1, argv + 1);
  quvsh_printf(env, "valid test targets for SD are:\n");
  for (const sd_subcmd& c : SUBCMDS) quvsh_printf(env, "\t%s\n", c.name);
  return -1;
}
