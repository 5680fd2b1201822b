// Card models behind the SD host controller. One record per card; the kind picks the command set:
// SD memory (standard, high and extended capacity), MMC 4.x, and SDIO (identification and direct
// register reads only). Blocks live in the card's image file and are read and written in place.
#include "sdcard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <sstream>

#include "board_stop.h"
#include "board_trace.h"
#include "events.h"
#include "soc/sdhc.h"

namespace {

// Card status (R1) bits.
constexpr uint32_t ST_OUT_OF_RANGE = 1u << 31;
constexpr uint32_t ST_ADDRESS_ERROR = 1u << 30;
constexpr uint32_t ST_BLOCK_LEN_ERROR = 1u << 29;
constexpr uint32_t ST_ERASE_SEQ_ERROR = 1u << 28;
constexpr uint32_t ST_WP_VIOLATION = 1u << 26;
constexpr uint32_t ST_COM_CRC_ERROR = 1u << 23;
constexpr uint32_t ST_ILLEGAL_COMMAND = 1u << 22;
constexpr uint32_t ST_READY_FOR_DATA = 1u << 8;
constexpr uint32_t ST_SWITCH_ERROR = 1u << 7;   // MMC
constexpr uint32_t ST_APP_CMD = 1u << 5;
// The state number goes into bits 12 to 9 of the status word. S_TRAN (4) gives 0x800, and with the
// ready bit the host reads 0x900.
constexpr int ST_STATE_SHIFT = 9;

// OCR bits.
constexpr uint32_t OCR_BUSY_DONE = 1u << 31;     // set once power-up initialisation has finished
constexpr uint32_t OCR_CCS = 1u << 30;           // SD: card capacity status; MMC: sector access mode
constexpr uint32_t OCR_VOLTAGES = 0x00ff8000u;   // 2.7-3.6 V
constexpr uint32_t OCR_MMC_LOW_VOLTAGE = 0x00000080u;

// CMD8 argument: voltage supplied (bits 11-8, 1 = 2.7-3.6 V) and the check pattern.
constexpr uint32_t IF_COND_VHS_MASK = 0xf00u;
constexpr uint32_t IF_COND_VHS_27_36 = 0x100u;

// SDIO R4 and R5 fields.
constexpr int R4_FUNCTIONS_SHIFT = 28;
constexpr uint32_t R5_STATE_CMD = 1u << 4;
constexpr uint32_t R5_ILLEGAL = 1u << 6;
constexpr uint32_t R5_OUT_OF_RANGE = 1u << 0;
// A multiple of 0x100, with 0x100 bytes for the CIS of each function, so sdio_register can take
// the low byte of an address as the offset within one CIS.
constexpr uint32_t SDIO_CIS_BASE = 0x1000;

// EXT_CSD bytes.
constexpr int EXT_BUS_WIDTH = 183;
constexpr int EXT_HS_TIMING = 185;
constexpr int EXT_REV = 192;
constexpr int EXT_CSD_STRUCTURE = 194;
constexpr int EXT_CARD_TYPE = 196;
// The first of four bytes that hold the sector count, least significant byte first, unlike the
// other registers here, which go out most significant byte first.
constexpr int EXT_SEC_COUNT = 212;
constexpr int EXT_S_CMD_SET = 504;
constexpr int MMC_SWITCH_WRITE_BYTE = 3;

// Clocks a card takes: identification runs at 400 kHz at most.
constexpr uint32_t IDENT_MAX_HZ = 400000;
constexpr uint32_t SD_DEFAULT_MAX_HZ = 25000000;
constexpr uint32_t SD_HIGH_SPEED_MAX_HZ = 50000000;
constexpr uint32_t MMC_DEFAULT_MAX_HZ = 26000000;
constexpr uint32_t MMC_HIGH_SPEED_MAX_HZ = 52000000;

constexpr uint32_t BLOCK = 512;
// The three limits are inclusive: an image of exactly 2 GiB is still a standard-capacity card, and
// one byte more makes it high capacity.
constexpr uint64_t SDSC_MAX = 2ull << 30;
constexpr uint64_t SDHC_MAX = 32ull << 30;
constexpr uint64_t SDXC_MAX = 2ull << 40;
constexpr sim_time_t READ_ACCESS_TIME = 100 * SIM_US;
constexpr sim_time_t REGISTER_READ_TIME = 20 * SIM_US;
constexpr sim_time_t MMC_SWITCH_BUSY = 1 * SIM_MS;

// The values are the state codes of the card status and go to the host unchanged through
// status_word, so they cannot be renumbered. S_INA is a dead end for commands: sdcard_command
// returns before it looks at the index, even for CMD0, and a power cycle is what brings the card
// back.
enum card_state {
  S_IDLE = 0,
  S_READY = 1,
  S_IDENT = 2,
  S_STBY = 3,
  S_TRAN = 4,
  S_DATA = 5,
  S_RCV = 6,
  S_PRG = 7,
  S_DIS = 8,
  S_BTST = 9,
  S_INA = 15,
};

// What the data phase of the last command moves.
enum data_kind {
  D_NONE = 0,
  D_READ_BLOCKS,    // CMD17, CMD18
  D_WRITE_BLOCKS,   // CMD24, CMD25
  D_READ_REG,       // a register or status block (CMD6, ACMD13, ACMD51, ACMD22, MMC CMD8, CMD14)
  D_BUS_TEST_W,     // MMC CMD19: the pattern comes in
  D_BUS_TEST_R,     // MMC CMD14: the pattern goes back inverted
};

// A fault waiting to strike. A negative index matches whatever take_fault is asked for; count is
// the number of strikes left, and the entry goes away when it reaches 0.
struct fault {
  sdcard_fault_kind kind;
  int index;
  int count;
};

}   // namespace

// One card from sdcard_open to sdcard_close. The record owns fd, which stays -1 for an SDIO card.
// The protocol state below is put back by power_on_reset, while the image, the registers, the
// faults and the trace outlive a reset.
struct sdcard {
  std::string path;
  int fd = -1;
  sdcard_kind kind = SDCARD_SDHC;
  sdcard_options opt;
  uint64_t capacity = 0;
  bool block_addressed = false;

  bool powered = true;
  bool dead = false;   // a power cut struck: nothing answers until power comes back
  int state = S_IDLE;
  // 0 means that no address has been given yet; addressed() refuses it, so a card without an
  // address cannot be selected by CMD7 with argument 0.
  uint16_t rca = 0;
  bool app = false;   // the previous command was CMD55
  // Initialisation time counts from the first command that really asks for it, not from power-on.
  // The host has to repeat that command until ready_after has passed.
  sim_time_t init_started = 0;
  bool init_running = false;
  // What ACMD41 told the host when initialisation finished, kept for sdcard_get_registers. How
  // arguments are turned into offsets depends on block_addressed, not on this.
  bool ccs = false;
  bool mmc_sector_mode = false;
  uint32_t blocklen = BLOCK;
  int bus_width = 1;
  bool high_speed = false;
  uint32_t pre_erase = 0;         // ACMD23 count for the next multi-block write
  uint32_t mmc_block_count = 0;   // MMC CMD23 count for the next multi-block transfer
  // Byte offsets, already converted from the command's argument. The end names the last block to
  // erase, so that block is included.
  uint64_t erase_start = 0, erase_end = 0;
  bool erase_start_set = false, erase_end_set = false;
  uint32_t err_next = 0;     // errors reported in the next response, then cleared
  uint32_t err_sticky = 0;   // errors found during a transfer: kept until CMD13 reports them
  bool tmp_wp = false;
  bool wp_switch = false;
  uint32_t write_bps = 0, read_bps = 0;

  data_kind data = D_NONE;
  uint64_t data_off = 0;   // byte offset in the image of the next block
  uint32_t data_len = BLOCK;
  uint32_t data_left = 0;   // blocks still to move; UINT32_MAX: until CMD12
  bool data_first = true;
  bool data_discard = false;   // write-protect violation: blocks are taken in and dropped
  // A copy of the register being sent, so a later change to the register does not alter an answer
  // under way.
  std::vector<uint8_t> reg_data;
  uint8_t wbuf[BLOCK] = {};
  // Where the block in wbuf goes in the image. It is noted when the block arrives, because
  // programming is a separate, later call.
  uint64_t wbuf_off = 0;
  bool wbuf_valid = false;
  uint8_t bus_test[BLOCK] = {};

  uint8_t cid[16] = {}, csd[16] = {}, scr[8] = {};
  uint8_t ext_csd[512] = {};
  uint32_t ocr = OCR_VOLTAGES;
  int ccs_told = -1;   // the high-capacity bit a card with registers of its own reports (-1: by its kind)

  std::vector<fault> faults;
  uint64_t programmed = 0;
  // Blocks that may still be programmed before the power cut; UINT64_MAX means no cut is planned
  // and is not counted down.
  uint64_t cut_left = UINT64_MAX;
  bool cut_stop_board = false;
  std::vector<sdcard_trace_entry> trace;
};

namespace {

// Bits [start, start+len) of a register sent most significant byte first (bit 0 = last bit).
void put_bits(uint8_t* reg, size_t reg_bytes, int start, int len, uint64_t value) {
  // Works bit by bit, so a field may straddle bytes. In a 16-byte register, start 126 and length 2
  // touch masks 0x40 and 0x80 of byte 0; the value 1 leaves 0x40 there. Bits above len are dropped
  // and bits outside the field keep their value.
  for (int i = 0; i < len; i++) {
    int bit = start + i;
    size_t byte = reg_bytes - 1 - static_cast<size_t>(bit / 8);
    uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
    if ((value >> i) & 1)
      reg[byte] |= mask;
    else
      reg[byte] &= static_cast<uint8_t>(~mask);
  }
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24), p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8), p[3] = static_cast<uint8_t>(v);
}

bool is_sd(const sdcard* c) { return c->kind == SDCARD_SDSC || c->kind == SDCARD_SDHC || c->kind == SDCARD_SDXC; }
bool is_mmc(const sdcard* c) { return c->kind == SDCARD_MMC; }
bool is_sdio(const sdcard* c) { return c->kind == SDCARD_SDIO; }

// Class 10 gives 10,000,000 bytes a second; a card without a class (0 or less) still gets
// 1,000,000, so that programming takes time.
uint32_t class_write_bps(int speed_class) {
  return speed_class <= 0 ? 1000000u : static_cast<uint32_t>(speed_class) * 1000000u;
}

void build_cid(sdcard* c) {
  memset(c->cid, 0, sizeof c->cid);
  // Maker and product codes of the board's own test cards.
  const char* name = is_mmc(c)                ? "QMMC4X"
                     : c->kind == SDCARD_SDSC ? "QSDSC"
                     : c->kind == SDCARD_SDHC ? "QSDHC"
                                              : "QSDXC";
  put_bits(c->cid, 16, 120, 8, 0x7e);
  if (is_mmc(c)) {
    put_bits(c->cid, 16, 104, 8, 'Q');
    // Six characters fill bits 103 down to 56, the first in the highest byte. The SD layout below
    // has five, down to bit 64, and its revision follows in bits 63 to 56.
    for (int i = 0; i < 6; i++) put_bits(c->cid, 16, 96 - 8 * i, 8, static_cast<uint8_t>(name[i]));
    put_bits(c->cid, 16, 48, 8, 0x10);   // product revision 1.0
    put_bits(c->cid, 16, 16, 32, c->opt.serial);
    // The month is in the high four bits and the year since 1997 in the low four, giving 0xca. The
    // SD form below is the other way round: years since 2000, then the month, giving 0x1ac.
    put_bits(c->cid, 16, 8, 8, (12u << 4) | 10u);   // December, 1997 + 10
  } else {
    put_bits(c->cid, 16, 104, 16, ('Q' << 8) | 'C');
    for (int i = 0; i < 5; i++) put_bits(c->cid, 16, 96 - 8 * i, 8, static_cast<uint8_t>(name[i]));
    put_bits(c->cid, 16, 56, 8, 0x10);
    put_bits(c->cid, 16, 24, 32, c->opt.serial);
    put_bits(c->cid, 16, 8, 12, (26u << 4) | 12u);   // 2026-12
  }
  // Has to come last: the CRC covers the 15 bytes before it. It sits in the upper seven bits, and
  // the lowest bit is the end bit, fixed at 1.
  put_bits(c->cid, 16, 0, 8, (sdcard_crc7(c->cid, 15) << 1) | 1);
}

void build_csd(sdcard* c) {
  uint8_t* r = c->csd;
  memset(r, 0, 16);
  if (c->kind == SDCARD_SDHC || c->kind == SDCARD_SDXC) {
    put_bits(r, 16, 126, 2, 1);
    put_bits(r, 16, 112, 8, 0x0e);   // TAAC 1 ms
    put_bits(r, 16, 96, 8, 0x32);    // 25 MHz
    put_bits(r, 16, 84, 12, 0x5b5);
    put_bits(r, 16, 80, 4, 9);
    // The size in units of 512 KiB, less one: 4 GiB is 8192 units and is stored as 8191.
    // sdcard_open has cut the size to a multiple of 512 KiB, so nothing is lost, and its upper
    // limit of 2 TiB gives 0x3fffff, which just fits the 22 bits.
    put_bits(r, 16, 48, 22, c->capacity / (512 * 1024) - 1);
    put_bits(r, 16, 46, 1, 1);
    put_bits(r, 16, 39, 7, 0x7f);
    put_bits(r, 16, 26, 3, 2);
    put_bits(r, 16, 22, 4, 9);
  } else {
    // Standard capacity: (C_SIZE + 1) << (C_SIZE_MULT + 2) blocks of 2^READ_BL_LEN bytes. MMC cards
    // in sector mode say 0xFFF / 7 / 9 and give the real size in EXT_CSD.
    int bl_len = c->capacity > (1ull << 30) ? 10 : 9;
    uint64_t units = c->capacity >> bl_len;
    // Finds the smallest multiplier that lets the size fit 12 bits. For 64 MiB with 512-byte units
    // there are 131072 units; mult 2 leaves 8192, too many, and mult 3 leaves 4096, stored as
    // 4095. Reading it back, 4096 << (3 + 2 + 9) is 64 MiB again.
    int mult = 0;
    while (mult < 7 && (units >> (mult + 2)) > 4096) mult++;
    uint64_t c_size = (units >> (mult + 2)) - 1;
    // Overrides the fields worked out above, since a size beyond 2 GiB does not fit them. The
    // capacity is then left alone further down, because these fixed values do not describe it.
    if (c->mmc_sector_mode) bl_len = 9, mult = 7, c_size = 0xfff;
    put_bits(r, 16, 126, 2, is_mmc(c) ? 3 : 0);
    if (is_mmc(c)) put_bits(r, 16, 122, 4, 4);
    put_bits(r, 16, 112, 8, 0x26);   // TAAC 1.5 ms
    put_bits(r, 16, 96, 8, 0x32);
    put_bits(r, 16, 84, 12, is_mmc(c) ? 0x0f5 : c->opt.sd_v1 ? 0x1b5 : 0x5b5);
    put_bits(r, 16, 80, 4, static_cast<uint64_t>(bl_len));
    put_bits(r, 16, 79, 1, 1);
    put_bits(r, 16, 62, 12, c_size);
    put_bits(r, 16, 59, 3, 7);
    put_bits(r, 16, 56, 3, 6);
    put_bits(r, 16, 53, 3, 7);
    put_bits(r, 16, 50, 3, 6);
    put_bits(r, 16, 47, 3, static_cast<uint64_t>(mult));
    put_bits(r, 16, 46, 1, 1);
    put_bits(r, 16, 39, 7, 0x7f);
    put_bits(r, 16, 26, 3, 2);
    put_bits(r, 16, 22, 4, static_cast<uint64_t>(bl_len));
    // The capacity the host can reach is what the CSD says.
    if (!c->mmc_sector_mode) c->capacity = (c_size + 1) << (mult + 2 + bl_len);
  }
  // Set before the CRC is taken. sdcard_set_temporary_write_protect rebuilds the whole register
  // for this one bit, so that both stay in step.
  put_bits(r, 16, 12, 1, c->tmp_wp ? 1 : 0);
  put_bits(r, 16, 0, 8, (sdcard_crc7(r, 15) << 1) | 1);
}

void build_scr(sdcard* c) {
  memset(c->scr, 0, sizeof c->scr);
  int security = c->kind == SDCARD_SDSC ? 2 : c->kind == SDCARD_SDHC ? 3 : 4;
  put_bits(c->scr, 8, 56, 4, c->opt.sd_v1 ? 0 : 2);
  put_bits(c->scr, 8, 52, 3, static_cast<uint64_t>(security));
  put_bits(c->scr, 8, 48, 4, 0x5);   // 1- and 4-bit buses
  put_bits(c->scr, 8, 47, 1, c->kind == SDCARD_SDXC ? 1 : 0);
}

void build_ext_csd(sdcard* c) {
  uint8_t* e = c->ext_csd;
  memset(e, 0, 512);
  e[EXT_S_CMD_SET] = 1;
  e[EXT_REV] = 2;
  e[EXT_CSD_STRUCTURE] = 2;
  // Bit 1 says that the fast timing is there. The MMC SWITCH command tests this same bit before it
  // accepts a 1 for EXT_HS_TIMING.
  e[EXT_CARD_TYPE] = c->opt.high_speed ? 0x03 : 0x01;
  // A 4 GiB card has 8388608 sectors, 0x00800000, stored as the bytes 00 00 80 00. The count comes
  // from the capacity as build_csd leaves it, so that function has to run first.
  uint32_t sectors = static_cast<uint32_t>(c->capacity / BLOCK);
  for (int i = 0; i < 4; i++) e[EXT_SEC_COUNT + i] = static_cast<uint8_t>(sectors >> (8 * i));
}

// Shared by power changes and CMD0. A block taken in but not yet programmed is dropped. Faults,
// trace, temporary write protection and a planned power cut stay; the dead flag also stays, and
// sdcard_power clears it.
void power_on_reset(sdcard* c) {
  c->state = S_IDLE;
  c->rca = 0;
  c->app = false;
  c->init_running = false;
  c->ccs = false;
  c->blocklen = BLOCK;
  c->bus_width = 1;
  c->high_speed = false;
  c->pre_erase = 0;
  c->mmc_block_count = 0;
  c->erase_start_set = c->erase_end_set = false;
  c->err_next = c->err_sticky = 0;
  c->data = D_NONE;
  c->wbuf_valid = false;
  // For MMC these two bytes are the card's timing and bus width as the host reads them. They must
  // agree with bus_width 1 and the default clock set above.
  if (is_mmc(c)) {
    c->ext_csd[EXT_HS_TIMING] = 0;
    c->ext_csd[EXT_BUS_WIDTH] = 0;
  }
}

// Whether a pending fault applies to this command or block; consumes one count.
bool take_fault(sdcard* c, sdcard_fault_kind kind, int index) {
  // The entries are searched in the order they were injected and the first match is used up by
  // one. Data phases ask with index -1, which matches just the entries whose own index is
  // negative.
  for (auto it = c->faults.begin(); it != c->faults.end(); ++it) {
    if (it->kind != kind || (it->index >= 0 && it->index != index)) continue;
    // Erasing makes the iterator invalid, which is harmless here because the function returns at
    // once.
    if (--it->count <= 0) c->faults.erase(it);
    return true;
  }
  return false;
}

// The limit follows the state before a command is carried out, so the command that leaves
// identification must itself still come at 400 kHz or less. An SDIO card counts as identifying
// until it has an address, since its state alone does not tell.
uint32_t max_clock(const sdcard* c) {
  bool identifying = c->state == S_IDLE || c->state == S_READY || c->state == S_IDENT || (is_sdio(c) && c->rca == 0);
  if (identifying) return IDENT_MAX_HZ;
  if (is_mmc(c)) return c->ext_csd[EXT_HS_TIMING] ? MMC_HIGH_SPEED_MAX_HZ : MMC_DEFAULT_MAX_HZ;
  return c->high_speed ? SD_HIGH_SPEED_MAX_HZ : SD_DEFAULT_MAX_HZ;
}

// --- Response frames ---

void frame48(sdcard_response* out, uint8_t index, uint32_t content, bool with_crc) {
  out->answered = true;
  out->long_frame = false;
  out->frame[0] = index & 0x3f;
  put_be32(out->frame + 1, content);
  // Responses that carry an OCR have no CRC; their last byte is all ones. Otherwise the CRC covers
  // the five bytes before it, so the content must be in place first.
  out->frame[5] = with_crc ? static_cast<uint8_t>((sdcard_crc7(out->frame, 5) << 1) | 1) : 0xff;
}

void frame136(sdcard_response* out, const uint8_t* reg) {
  out->answered = true;
  out->long_frame = true;
  out->frame[0] = 0x3f;
  memcpy(out->frame + 1, reg, 16);
}

// The state reported is the one the command found, while the ready bit looks at the state now. A
// command received in S_TRAN with no errors therefore gives 4 << 9 | 0x100 = 0x900. Nothing is
// cleared here: whoever sends the word also clears the errors it told.
uint32_t status_word(sdcard* c, int state_at_receipt, uint32_t errors_now) {
  uint32_t st = errors_now | c->err_next | c->err_sticky | (static_cast<uint32_t>(state_at_receipt) << ST_STATE_SHIFT);
  if (c->app) st |= ST_APP_CMD;
  if (c->state != S_PRG && c->state != S_RCV) st |= ST_READY_FOR_DATA;
  return st;
}

// Errors in err_next are told once. Those in err_sticky show in each R1 until CMD13 has carried
// them, so the answer to the stop command shows them and a following CMD13 shows them again.
void r1(sdcard* c, sdcard_response* out, uint8_t index, int state_at_receipt, uint32_t errors_now) {
  frame48(out, index, status_word(c, state_at_receipt, errors_now), true);
  c->err_next = 0;
  if (index == 13) c->err_sticky = 0;
}

// An illegal command or one for the wrong state: no answer, and the next response says why.
void illegal(sdcard* c, sdcard_response* out) {
  out->answered = false;
  c->err_next |= ST_ILLEGAL_COMMAND;
}

bool addressed(const sdcard* c, uint32_t arg) { return c->rca != 0 && (arg >> 16) == c->rca; }

bool in_transfer_states(int s) {
  return s == S_STBY || s == S_TRAN || s == S_DATA || s == S_RCV || s == S_PRG || s == S_DIS || s == S_BTST;
}

// Argument 8 means byte 4096 on a block-addressed card and byte 8 on a byte-addressed one. The
// widening comes before the multiplication, since a large block number times 512 does not fit 32
// bits.
uint64_t byte_offset(const sdcard* c, uint32_t arg) {
  return c->block_addressed ? static_cast<uint64_t>(arg) * BLOCK : arg;
}

// The caller has checked state, range and alignment. A count of UINT32_MAX means the transfer runs
// until CMD12. The discard flag is cleared here, so a caller that wants it must set it afterwards.
void start_blocks(sdcard* c, data_kind kind, uint32_t arg, uint32_t count, int next_state) {
  c->data = kind;
  c->data_off = byte_offset(c, arg);
  c->data_len = c->block_addressed ? BLOCK : c->blocklen;
  c->data_left = count;
  c->data_first = true;
  c->data_discard = false;
  c->state = next_state;
}

// The bytes are copied, so callers may pass an array on their stack. The host must fetch exactly n
// bytes in one block; sdcard_read_block answers any other length with a CRC error.
void start_reg_read(sdcard* c, const uint8_t* bytes, size_t n) {
  c->data = D_READ_REG;
  c->reg_data.assign(bytes, bytes + n);
  c->state = S_DATA;
}

void switch_function_status(sdcard* c, uint32_t arg, uint8_t* st) {
  memset(st, 0, 64);
  // With this bit clear the command is a mere inquiry: the same status comes back but the timing
  // does not change.
  bool set = (arg >> 31) & 1;
  st[0] = 0x00, st[1] = 100;                                                // 100 mA at most
  for (int g = 0; g < 5; g++) st[2 + 2 * g] = 0x80, st[3 + 2 * g] = 0x01;   // groups 6-2: function 0
  st[12] = 0x80, st[13] = c->opt.high_speed ? 0x03 : 0x01;
  uint32_t want = arg & 0xf;
  // Function 15 means "keep what is set" and is answered with the current function. A function the
  // card lacks is answered with 15, which marks the refusal. Argument 0x80fffff1 on a high-speed
  // card gives 1 here and 0 for group 2, so st[16] becomes 0x01 and the switch is made.
  uint32_t g1;
  if (want == 0xf)
    g1 = c->high_speed ? 1 : 0;
  else if (want == 0 || (want == 1 && c->opt.high_speed))
    g1 = want;
  else
    g1 = 0xf;
  uint32_t g2 = (arg >> 4) & 0xf;
  g2 = (g2 == 0 || g2 == 0xf) ? 0 : 0xf;
  st[16] = static_cast<uint8_t>((g2 << 4) | g1);
  st[17] = 1;   // busy status fields are defined
  // A refusal in either group leaves the timing as it was, even if the other group could be
  // switched. The new clock limit holds from here on, including the status block still to be read;
  // a slower clock remains acceptable.
  if (set && g1 != 0xf && g2 != 0xf) c->high_speed = g1 == 1;
}

void sd_status(sdcard* c, uint8_t* st) {
  memset(st, 0, 64);
  // The width code sits in the top two bits: 0x80 for four lines, 0 for one.
  st[0] = static_cast<uint8_t>((c->bus_width == 4 ? 2 : 0) << 6);
  int sc = c->opt.speed_class;
  st[8] = static_cast<uint8_t>(sc >= 10 ? 4 : sc >= 6 ? 3 : sc >= 4 ? 2 : sc >= 2 ? 1 : 0);
  st[10] = 0x90;   // AU 4 MB
}

// The trace grows by one entry a command until sdcard_trace_clear. In the board's trace the
// application flag is bit 8 above the index, so ACMD41 ends in 0x129.
void trace_command(sdcard* c, bool app, uint8_t index, uint32_t arg) {
  c->trace.push_back(sdcard_trace_entry{sim_now(), app, index, arg, 0});
  board_trace(TRACE_MODEL, 0x5dc0000000000000ull | (static_cast<uint64_t>(app) << 8 | index), arg);
}

// Blocks are credited to the last traced command, so a CMD13 sent in the middle of a transfer
// collects the blocks that follow it.
void count_block(sdcard* c) {
  if (!c->trace.empty()) c->trace.back().blocks++;
}

// --- Command sets ---

void sd_app_command(sdcard* c, uint8_t index, uint32_t arg, int st0, sdcard_response* out) {
  switch (index) {
    case 6:
      if (c->state != S_TRAN) return illegal(c, out);
      // The two valid codes are 0 for one line and 2 for four. Other codes are refused in this
      // very response and the width stays.
      if ((arg & 3) != 0 && (arg & 3) != 2) return r1(c, out, index, st0, ST_ILLEGAL_COMMAND);
      c->bus_width = (arg & 3) == 2 ? 4 : 1;
      return r1(c, out, index, st0, 0);
    case 13: {
      if (c->state != S_TRAN) return illegal(c, out);
      uint8_t st[64];
      sd_status(c, st);
      r1(c, out, index, st0, 0);
      return start_reg_read(c, st, sizeof st);
    }
    case 22: {
      if (c->state != S_TRAN) return illegal(c, out);
      uint8_t n[4];
      put_be32(n, 0);
      r1(c, out, index, st0, 0);
      return start_reg_read(c, n, sizeof n);
    }
    case 23:
      if (c->state != S_TRAN) return illegal(c, out);
      c->pre_erase = arg & 0x7fffff;
      return r1(c, out, index, st0, 0);
    case 41: {
      // S_READY is accepted too, so a host may repeat the command after initialisation has
      // finished.
      if (c->state != S_IDLE && c->state != S_READY) return illegal(c, out);
      if ((arg & OCR_VOLTAGES) == 0) {
        // An inquiry: the card tells its voltages and starts nothing.
        frame48(out, 0x3f, c->ocr & ~OCR_BUSY_DONE, false);
        return;
      }
      if (!c->init_running) {
        c->init_running = true;
        c->init_started = sim_now();
      }
      bool hcs = (arg & OCR_CCS) != 0;
      // A high-capacity card never finishes initialisation for a host that does not say it can
      // address it; a standard one ignores the bit.
      bool can_finish = c->kind == SDCARD_SDSC || hcs;
      // The host polls: the first request starts the timer, and later ones find the time passed.
      // With ready_after at 0 the first request already finishes.
      bool done = can_finish && sim_now() - c->init_started >= c->opt.ready_after;
      uint32_t ocr = c->ocr;
      if (done) {
        // Registers given from outside may fix this bit through ccs_told; otherwise every kind but
        // standard capacity reports high capacity.
        c->ccs = c->ccs_told >= 0 ? c->ccs_told != 0 : c->kind != SDCARD_SDSC;
        ocr |= OCR_BUSY_DONE | (c->ccs ? OCR_CCS : 0);
        c->state = S_READY;
      }
      frame48(out, 0x3f, ocr, false);
      return;
    }
    case 42:
      if (c->state != S_TRAN) return illegal(c, out);
      return r1(c, out, index, st0, 0);
    case 51:
      if (c->state != S_TRAN) return illegal(c, out);
      r1(c, out, index, st0, 0);
      return start_reg_read(c, c->scr, sizeof c->scr);
    default: return;   // not an application command: the caller runs it as an ordinary one
  }
}

// Must list the same indexes as the switch in sd_app_command. An index missing here would run as
// an ordinary command after CMD55, and its trace entry and fault number would be those of the
// ordinary command too.
bool is_app_command(uint8_t index) {
  return index == 6 || index == 13 || index == 22 || index == 23 || index == 41 || index == 42 || index == 51;
}

// Commands SD memory and MMC cards share.
void memory_command(sdcard* c, uint8_t index, uint32_t arg, int st0, sdcard_response* out) {
  switch (index) {
    case 0:
      power_on_reset(c);
      out->answered = false;
      return;
    case 2:
      if (c->state != S_READY) return illegal(c, out);
      c->state = S_IDENT;
      return frame136(out, c->cid);
    case 4:
      if (c->state != S_STBY) return illegal(c, out);
      out->answered = false;
      return;
    case 7:
      // Selecting works from standby or from a disconnected card that is still programming. A card
      // that is already selected treats a second selection as illegal.
      if (addressed(c, arg)) {
        if (c->state == S_STBY)
          c->state = S_TRAN;
        else if (c->state == S_DIS)
          c->state = S_PRG;
        else
          return illegal(c, out);
        r1(c, out, index, st0, 0);
        return;
      }
      // Another card (or none) selected: this one steps back and says nothing.
      if (c->state == S_TRAN || c->state == S_DATA)
        c->state = S_STBY;
      else if (c->state == S_PRG)
        c->state = S_DIS;
      out->answered = false;
      return;
    case 9:
    case 10:
      if (c->state != S_STBY || !addressed(c, arg)) return illegal(c, out);
      return frame136(out, index == 9 ? c->csd : c->cid);
    // This ends an open transfer. After a transfer with a counted number of blocks the card is
    // back in S_TRAN by itself, and a stop is then illegal; so is one in S_PRG, until
    // sdcard_program_block has stored the block.
    case 12:
      if (c->state == S_DATA)
        c->state = S_TRAN;
      else if (c->state == S_RCV)
        c->state = S_TRAN;   // every block taken in is programmed already
      else
        return illegal(c, out);
      c->data = D_NONE;
      c->pre_erase = 0;
      r1(c, out, index, st0, 0);
      return;
    case 13:
      // Silence without an error bit: a status request for another card's address is normal on a
      // shared bus and must not show up later as an illegal command.
      if (!addressed(c, arg) || !in_transfer_states(c->state)) {
        out->answered = false;
        return;
      }
      return r1(c, out, index, st0, 0);
    case 15:
      if (!addressed(c, arg) || !in_transfer_states(c->state)) return illegal(c, out);
      // From here the card ignores all commands; sdcard_power off and on resets it.
      c->state = S_INA;
      out->answered = false;
      return;
    case 16:
      if (c->state != S_TRAN) return illegal(c, out);
      if (arg == 0 || arg > BLOCK) return r1(c, out, index, st0, ST_BLOCK_LEN_ERROR);
      // A block-addressed card accepts the command but keeps moving 512-byte blocks.
      if (!c->block_addressed) c->blocklen = arg;
      return r1(c, out, index, st0, 0);
    case 17:
    case 18: {
      if (c->state != S_TRAN) return illegal(c, out);
      uint64_t off = byte_offset(c, arg);
      uint32_t len = c->block_addressed ? BLOCK : c->blocklen;
      if (off + len > c->capacity) return r1(c, out, index, st0, ST_OUT_OF_RANGE);
      // A short read must stay inside one 512-byte block. With a block length of 64, offset 448
      // ends at byte 511 and passes; offset 480 ends at 543 and is an address error.
      if (!c->block_addressed && off / BLOCK != (off + len - 1) / BLOCK)
        return r1(c, out, index, st0, ST_ADDRESS_ERROR);
      // A count set by CMD23 applies to one transfer and is cleared below. CMD17 moves one block
      // whatever the count says, and also uses the count up.
      uint32_t count = index == 17 ? 1 : (c->mmc_block_count ? c->mmc_block_count : UINT32_MAX);
      c->mmc_block_count = 0;
      r1(c, out, index, st0, 0);
      return start_blocks(c, D_READ_BLOCKS, arg, count, S_DATA);
    }
    case 23:
      if (!is_mmc(c) || c->state != S_TRAN) return illegal(c, out);
      c->mmc_block_count = arg & 0xffff;
      return r1(c, out, index, st0, 0);
    case 24:
    case 25: {
      if (c->state != S_TRAN) return illegal(c, out);
      uint64_t off = byte_offset(c, arg);
      // Partial blocks can be read but not written, because sdcard_write_block and
      // sdcard_program_block handle whole 512-byte blocks.
      if (!c->block_addressed && c->blocklen != BLOCK) return r1(c, out, index, st0, ST_BLOCK_LEN_ERROR);
      if (off % BLOCK) return r1(c, out, index, st0, ST_ADDRESS_ERROR);
      if (off + BLOCK > c->capacity) return r1(c, out, index, st0, ST_OUT_OF_RANGE);
      uint32_t count = index == 24 ? 1 : (c->mmc_block_count ? c->mmc_block_count : UINT32_MAX);
      c->mmc_block_count = 0;
      if (c->tmp_wp) {
        // The card takes the blocks in and programs none of them.
        r1(c, out, index, st0, ST_WP_VIOLATION);
        start_blocks(c, D_WRITE_BLOCKS, arg, count, S_RCV);
        // Must follow start_blocks, which clears the flag.
        c->data_discard = true;
        return;
      }
      // The response is built before the state changes: in S_RCV status_word would leave the ready
      // bit out.
      r1(c, out, index, st0, 0);
      return start_blocks(c, D_WRITE_BLOCKS, arg, count, S_RCV);
    }
    case 32:
    case 33:
      if (!is_sd(c) || c->state != S_TRAN) return illegal(c, out);
      // The end counts only when a start was given before it. An end without a start leaves the
      // pair incomplete, and CMD38 then answers with a sequence error.
      if (index == 32)
        c->erase_start = byte_offset(c, arg), c->erase_start_set = true;
      else
        c->erase_end = byte_offset(c, arg), c->erase_end_set = c->erase_start_set;
      return r1(c, out, index, st0, 0);
    case 38: {
      if (!is_sd(c) || c->state != S_TRAN) return illegal(c, out);
      if (!c->erase_start_set || !c->erase_end_set) return r1(c, out, index, st0, ST_ERASE_SEQ_ERROR);
      // Both ends are widened to whole blocks and the last block is included. On a block-addressed
      // card, start 0 and end 7 give the bytes 0 to 4095, eight blocks, and so 8 microseconds of
      // busy time.
      uint64_t from = c->erase_start / BLOCK * BLOCK, to = (c->erase_end / BLOCK + 1) * BLOCK;
      // The range is used up here whatever the checks below decide, so a second CMD38 needs a new
      // pair of addresses.
      c->erase_start_set = c->erase_end_set = false;
      if (to > c->capacity || from >= to) return r1(c, out, index, st0, ST_OUT_OF_RANGE);
      if (c->tmp_wp) return r1(c, out, index, st0, ST_WP_VIOLATION);
      static const uint8_t zeros[BLOCK] = {};
      for (uint64_t off = from; off < to; off += BLOCK) {
        // A failed write does not stop the loop. The error bit lands in err_next and goes out with
        // the response right after it.
        if (pwrite(c->fd, zeros, BLOCK, static_cast<off_t>(off)) != BLOCK) c->err_next |= ST_OUT_OF_RANGE;
      }
      r1(c, out, index, st0, 0);
      out->busy = (to - from) / BLOCK * SIM_US;
      return;
    }
    case 55:
      // Before an address is given the host must use 0; afterwards the card's own address. A CMD55
      // for another card is passed over silently.
      if (c->state == S_IDLE ? arg >> 16 != 0 : !addressed(c, arg)) {
        out->answered = false;
        return;
      }
      // Set before the response so that its application bit is on, which tells the host the next
      // command will be taken as an application command.
      c->app = true;
      r1(c, out, index, st0, 0);
      return;
    default: return illegal(c, out);
  }
}

void sd_command(sdcard* c, uint8_t index, uint32_t arg, int st0, sdcard_response* out) {
  switch (index) {
    case 3:
      if (c->state != S_IDENT && c->state != S_STBY) return illegal(c, out);
      // The result lies between 1 and 0xfffe, so it is not the 0 that stands for "no address". In
      // standby the host may ask again and gets a fresh one.
      c->rca = static_cast<uint16_t>(sim_random() % 0xfffe + 1);
      c->state = S_STBY;
      {
        uint32_t st = status_word(c, st0, 0);
        // Only 16 bits are left beside the address: status bits 23 and 22 move to 15 and 14, bit
        // 19 moves to 13, and bits 12 to 0 stay. An illegal command before this one therefore
        // shows as 0x4000, and coming from S_IDENT without errors gives 0x500.
        uint32_t short_status = ((st >> 8) & 0xc000) | ((st >> 6) & 0x2000) | (st & 0x1fff);
        frame48(out, index, (static_cast<uint32_t>(c->rca) << 16) | short_status, true);
        // This response is not sent by r1, so the errors it told have to be cleared here.
        c->err_next = 0;
      }
      return;
    case 6: {
      if (c->opt.sd_v1 || c->state != S_TRAN) return illegal(c, out);
      uint8_t st[64];
      switch_function_status(c, arg, st);
      r1(c, out, index, st0, 0);
      return start_reg_read(c, st, sizeof st);
    }
    case 8:
      // A version 1 card stays silent, which is how a host tells the versions apart. The
      // illegal-command bit then waits for the next response with a status.
      if (c->opt.sd_v1 || c->state != S_IDLE) return illegal(c, out);
      if ((arg & IF_COND_VHS_MASK) != IF_COND_VHS_27_36) {
        out->answered = false;
        return;
      }
      // Voltage code and check pattern come back unchanged: argument 0x1aa is answered with 0x1aa.
      return frame48(out, index, arg & 0xfff, true);
    default: return memory_command(c, index, arg, st0, out);
  }
}

void mmc_command(sdcard* c, uint8_t index, uint32_t arg, int st0, sdcard_response* out) {
  switch (index) {
    case 1: {
      if (c->state != S_IDLE && c->state != S_READY) return illegal(c, out);
      // An MMC card that can use none of the offered voltages leaves the bus for good. A zero
      // argument has the same effect, unlike the inquiry of ACMD41.
      if ((arg & (OCR_VOLTAGES | OCR_MMC_LOW_VOLTAGE)) == 0) {
        c->state = S_INA;
        out->answered = false;
        return;
      }
      if (!c->init_running) c->init_running = true, c->init_started = sim_now();
      bool sectors = c->ccs_told >= 0 ? c->ccs_told != 0 : c->mmc_sector_mode;
      uint32_t ocr = OCR_VOLTAGES | OCR_MMC_LOW_VOLTAGE | (sectors ? OCR_CCS : 0);
      if (sim_now() - c->init_started >= c->opt.ready_after) {
        ocr |= OCR_BUSY_DONE;
        c->state = S_READY;
      }
      return frame48(out, 0x3f, ocr, false);
    }
    case 3:
      if (c->state != S_IDENT) return illegal(c, out);
      // The host chooses an MMC card's address, whereas an SD card picks its own. A 0 here would
      // leave the card impossible to select.
      c->rca = static_cast<uint16_t>(arg >> 16);
      c->state = S_STBY;
      return r1(c, out, index, st0, 0);
    case 6: {
      if (c->state != S_TRAN) return illegal(c, out);
      // Argument 0x03b70100 splits into access 3, byte index 183 and value 1: a switch to four
      // data lines.
      int access = (arg >> 24) & 3, idx = (arg >> 16) & 0xff, value = (arg >> 8) & 0xff;
      bool ok =
          access == MMC_SWITCH_WRITE_BYTE &&
          ((idx == EXT_HS_TIMING && value <= 1 && (value == 0 || (c->ext_csd[EXT_CARD_TYPE] & 2))) ||
           (idx == EXT_BUS_WIDTH && value <= 2 &&
            (value == 0 || (value == 1 && c->opt.mmc_bus_width >= 4) || (value == 2 && c->opt.mmc_bus_width >= 8))));
      // Sent before the outcome is recorded, so a refused switch looks normal here and the error
      // shows in the next response. A host has to send CMD13 to learn whether the switch worked.
      r1(c, out, index, st0, 0);
      if (ok) {
        c->ext_csd[idx] = static_cast<uint8_t>(value);
        // The width is kept twice, as the code in EXT_CSD and as a line count that data_lines_ok
        // compares with the host's bus; both must change together.
        if (idx == EXT_BUS_WIDTH) c->bus_width = value == 2 ? 8 : value == 1 ? 4 : 1;
        out->busy = MMC_SWITCH_BUSY;
      } else {
        c->err_next |= ST_SWITCH_ERROR;
      }
      return;
    }
    case 8:
      if (c->state != S_TRAN) return illegal(c, out);
      r1(c, out, index, st0, 0);
      return start_reg_read(c, c->ext_csd, sizeof c->ext_csd);
    case 14:
      if (c->state != S_BTST) return illegal(c, out);
      r1(c, out, index, st0, 0);
      c->data = D_BUS_TEST_R;
      c->state = S_DATA;
      return;
    // Bus test, first half. The host sends CMD19 and a pattern, which sdcard_write_block stores,
    // then CMD14, after which sdcard_read_block returns it inverted. The card stays in S_BTST in
    // between, and CMD14 is illegal in any other state.
    case 19:
      if (c->state != S_TRAN) return illegal(c, out);
      r1(c, out, index, st0, 0);
      c->data = D_BUS_TEST_W;
      c->state = S_BTST;
      return;
    // An MMC card has no application commands, so a host that tries the SD way of initialisation
    // gets no answer.
    case 55: return illegal(c, out);
    default: return memory_command(c, index, arg, st0, out);
  }
}

// SDIO: the common and function registers of the CIA as far as identification reads them.
uint8_t sdio_register(const sdcard* c, uint32_t fn, uint32_t addr, bool* ok) {
  *ok = true;
  // Registers of the other functions read as 0 and count as valid.
  if (fn != 0) return 0;
  uint32_t nf = c->opt.sdio_functions;
  if (addr < 0x100) {
    switch (addr) {
      case 0x00: return 0x22;   // CCCR 2.0, SDIO 2.0
      case 0x01: return 0x02;
      case 0x08: return 0x02;   // multi-block
      case 0x09: return SDIO_CIS_BASE & 0xff;
      case 0x0a: return (SDIO_CIS_BASE >> 8) & 0xff;
      case 0x0b: return (SDIO_CIS_BASE >> 16) & 0xff;
      default: return 0;
    }
  }
  if (addr < 0x800) {
    // Each function's basic registers fill 0x100 bytes from 0x100 times its number. For function 1
    // the CIS pointer is 0x1100, read as the bytes 00, 11, 00. Functions the card lacks read as 0.
    uint32_t f = addr >> 8, reg = addr & 0xff;
    if (f > nf) return 0;
    uint32_t cis = SDIO_CIS_BASE + 0x100 * f;
    switch (reg) {
      case 0x00: return 0x07;   // WLAN interface
      case 0x09: return cis & 0xff;
      case 0x0a: return (cis >> 8) & 0xff;
      case 0x0b: return (cis >> 16) & 0xff;
      default: return 0;
    }
  }
  if (addr >= SDIO_CIS_BASE && addr < SDIO_CIS_BASE + 0x100 * (nf + 1)) {
    // Each function's CIS: a maker tuple, a function tuple, the end tuple.
    static const uint8_t tuples[] = {0x20, 0x04, 0x7e, 0x00, 0x01, 0x00, 0x21, 0x02, 0x0c, 0x00, 0xff};
    uint32_t off = (addr - SDIO_CIS_BASE) & 0xff;
    return off < sizeof tuples ? tuples[off] : 0xff;
  }
  *ok = false;
  return 0;
}

void sdio_command(sdcard* c, uint8_t index, uint32_t arg, sdcard_response* out) {
  switch (index) {
    case 5: {
      if (c->rca != 0) return illegal(c, out);
      uint32_t r4 = (static_cast<uint32_t>(c->opt.sdio_functions & 7) << R4_FUNCTIONS_SHIFT) | OCR_VOLTAGES;
      // A zero voltage field is an inquiry: it returns the function count and voltages without
      // starting the timer.
      if ((arg & 0xffffff) != 0) {
        if (!c->init_running) c->init_running = true, c->init_started = sim_now();
        if (sim_now() - c->init_started >= c->opt.ready_after) {
          r4 |= OCR_BUSY_DONE;
          c->state = S_READY;
        }
      }
      return frame48(out, 0x3f, r4, false);
    }
    case 3:
      // S_READY is reached when CMD5 has reported completion, so a host that stops polling early
      // gets no address.
      if (c->state != S_READY && c->state != S_STBY) return illegal(c, out);
      c->rca = static_cast<uint16_t>(sim_random() % 0xfffe + 1);
      c->state = S_STBY;
      return frame48(out, index, static_cast<uint32_t>(c->rca) << 16, true);
    case 7:
      if (!addressed(c, arg)) {
        if (c->state == S_TRAN) c->state = S_STBY;
        out->answered = false;
        return;
      }
      c->state = S_TRAN;
      // A fixed status, 0x700: standby when the command came, ready for data.
      return frame48(out, index, S_STBY << ST_STATE_SHIFT | ST_READY_FOR_DATA, true);
    case 15:
      c->state = S_INA;
      out->answered = false;
      return;
    case 52: {
      if (c->state != S_TRAN) return illegal(c, out);
      bool write = (arg >> 31) & 1;
      // Function in bits 30 to 28, register address in bits 25 to 9. Reading address 0x1000 of
      // function 0 takes argument 0x200000 and is answered with 0x1020: flags 0x10 and the tuple
      // code 0x20.
      uint32_t fn = (arg >> 28) & 7, addr = (arg >> 9) & 0x1ffff;
      bool ok = true;
      // A write stores nothing; its byte comes back as the answer's data and counts as successful.
      uint8_t data = write ? static_cast<uint8_t>(arg) : sdio_register(c, fn, addr, &ok);
      uint32_t flags =
          R5_STATE_CMD | (ok ? 0 : R5_OUT_OF_RANGE) | ((c->err_next & ST_ILLEGAL_COMMAND) ? R5_ILLEGAL : 0);
      c->err_next = 0;
      return frame48(out, index, (flags << 8) | data, true);
    }
    default: return illegal(c, out);
  }
}

// 512 bytes at 10,000,000 bytes a second take about 51.2 microseconds. A rate of 0 means no time
// at all and avoids the division.
sim_time_t block_time(uint32_t len, uint32_t bps) { return bps ? static_cast<sim_time_t>(len) * SIM_S / bps : 0; }

// Ends a transfer from the card's side. States outside the data phase are left alone, so a card
// that has been deselected is not put back into S_TRAN.
void finish_data(sdcard* c) {
  c->data = D_NONE;
  if (c->state == S_DATA || c->state == S_RCV || c->state == S_PRG) c->state = S_TRAN;
}

// The width must match exactly, while the clock may be anything up to the limit. Callers turn a
// mismatch into a CRC error, as garbled lines would look to the host.
bool data_lines_ok(const sdcard* c, const sdcard_bus& bus) {
  return bus.width == c->bus_width && bus.clock_hz <= max_clock(c);
}

}   // namespace

uint8_t sdcard_crc7(const uint8_t* bytes, size_t n) {
  // One bit at a time, most significant first, with the polynomial x^7 + x^3 + 1. The bytes 40 00
  // 00 00 00 give 0x4a, which with its end bit becomes the familiar 0x95 of CMD0.
  uint8_t crc = 0;
  for (size_t i = 0; i < n; i++) {
    for (int b = 7; b >= 0; b--) {
      int in = ((bytes[i] >> b) & 1) ^ ((crc >> 6) & 1);
      crc = static_cast<uint8_t>((crc << 1) & 0x7f);
      if (in) crc ^= 0x09;
    }
  }
  return crc;
}

sdcard_kind sdcard_kind_for_size(uint64_t bytes) {
  return bytes <= SDSC_MAX ? SDCARD_SDSC : bytes <= SDHC_MAX ? SDCARD_SDHC : SDCARD_SDXC;
}

sdcard* sdcard_open(const std::string& path, sdcard_kind kind, const sdcard_options& opt, std::string* error) {
  auto fail = [&](const std::string& why) -> sdcard* {
    if (error) *error = path + ": " + why;
    return nullptr;
  };
  if (kind == SDCARD_SDIO) {
    // An I/O card keeps nothing: no image.
    auto* c = new sdcard;
    c->path = path;
    c->kind = kind;
    c->opt = opt;
    power_on_reset(c);
    return c;
  }
  int fd = open(path.c_str(), O_RDWR | (opt.create ? O_CREAT : 0), 0644);
  if (fd < 0) return fail(strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return fail(strerror(errno));
  }
  // A size in the options wins over the file's length. The result is then cut to whole units, so 2
  // GiB and 100 bytes asked for as SDHC shrink to 2 GiB and are refused as too small.
  uint64_t size = opt.size ? opt.size : static_cast<uint64_t>(st.st_size);
  uint64_t low = kind == SDCARD_SDHC ? SDSC_MAX + 1 : kind == SDCARD_SDXC ? SDHC_MAX + 1 : 64 * 1024;
  uint64_t high = kind == SDCARD_SDSC ? SDSC_MAX : kind == SDCARD_SDHC ? SDHC_MAX : SDXC_MAX;
  if (kind == SDCARD_SDHC || kind == SDCARD_SDXC)
    size -= size % (512 * 1024);
  else
    size -= size % BLOCK;
  if (size < low || size > high) {
    close(fd);
    return fail("size " + std::to_string(size) + " does not suit this kind of card");
  }
  // A shorter file is extended and its new part reads as zeros; a longer one is not cut, and the
  // rest lies beyond the card's capacity.
  if (static_cast<uint64_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    return fail(strerror(errno));
  }
  auto* c = new sdcard;
  c->path = path;
  c->fd = fd;
  c->kind = kind;
  c->opt = opt;
  c->capacity = size;
  c->wp_switch = opt.write_protect;
  c->block_addressed = kind == SDCARD_SDHC || kind == SDCARD_SDXC || (kind == SDCARD_MMC && size > SDSC_MAX);
  c->mmc_sector_mode = kind == SDCARD_MMC && size > SDSC_MAX;
  c->write_bps = opt.write_bps ? opt.write_bps : class_write_bps(opt.speed_class);
  // Reads run at twice the write speed but not below 10,000,000 bytes a second: class 4 gives
  // 10,000,000 and class 10 gives 20,000,000.
  c->read_bps = opt.read_bps ? opt.read_bps : std::max(2 * c->write_bps, 10000000u);
  // Comes before build_ext_csd because it may round the capacity down. It also needs
  // mmc_sector_mode and the kind, which are set above.
  build_csd(c);
  build_cid(c);
  build_scr(c);
  if (kind == SDCARD_MMC) build_ext_csd(c);
  power_on_reset(c);
  return c;
}

void sdcard_close(sdcard* card) {
  // Null is accepted, which lets insert_verb close the result of a failed trial opening.
  if (!card) return;
  if (card->fd >= 0) {
    fsync(card->fd);
    close(card->fd);
  }
  delete card;
}

// Entry for each command. It passes the clock check and the injected silence first, then goes to
// the command set of the card's kind; a data phase, if any, is left in c->data for the block
// functions. The response starts out unanswered, so an early return means silence.
void sdcard_command(sdcard* c, uint8_t index, uint32_t arg, const sdcard_bus& bus, sdcard_response* out) {
  *out = sdcard_response{};
  if (!c->powered || c->dead || c->state == S_INA) return;
  bool app = c->app && !is_sdio(c);
  trace_command(c, app && is_app_command(index), index, arg);
  if (bus.clock_hz > max_clock(c)) {
    // Too fast for the card's mode: it sees a damaged frame and stays silent.
    c->err_next |= ST_COM_CRC_ERROR;
    c->app = false;
    return;
  }
  // Application commands are numbered from 64 for faults, so ACMD41 is 105 and stays apart from
  // CMD41.
  int fault_index = app && is_app_command(index) ? 64 + index : index;
  // The command is lost before it is carried out: the card's state does not change, though the
  // trace already has the entry and a preceding CMD55 is used up.
  if (take_fault(c, SDCARD_FAULT_NO_RESPONSE, fault_index)) {
    c->app = false;
    return;
  }
  // Kept because the status reports the state a command was received in, and the handlers may
  // change the state before they answer.
  int st0 = c->state;
  // A command that ends a data phase early (CMD12, CMD13 pass through; others are illegal then).
  if ((c->state == S_DATA || c->state == S_RCV) && index != 12 && index != 13 && index != 0 && index != 7 &&
      index != 15) {
    illegal(c, out);
  } else if (is_sdio(c)) {
    sdio_command(c, index, arg, out);
  } else if (app && is_app_command(index) && is_sd(c)) {
    sd_app_command(c, index, arg, st0, out);
  } else if (is_mmc(c)) {
    mmc_command(c, index, arg, st0, out);
  } else {
    sd_command(c, index, arg, st0, out);
  }
  // CMD55 applies to the one command after it, whether or not that was an application command.
  if (index != 55) c->app = false;
  // Strikes after the command has been carried out, so a host that sees the bad CRC and repeats it
  // may find the card in a new state. A command without an answer does not use the fault up.
  if (out->answered && take_fault(c, SDCARD_FAULT_RESPONSE_CRC, fault_index)) {
    uint8_t* crc = out->frame + (out->long_frame ? 16 : 5);
    *crc ^= 0x10;
  }
}

sdcard_data_dir sdcard_data_pending(const sdcard* c) {
  if (!c->powered || c->dead) return SDCARD_NO_DATA;
  switch (c->data) {
    case D_READ_BLOCKS:
    case D_READ_REG:
    case D_BUS_TEST_R: return SDCARD_DATA_TO_HOST;
    case D_WRITE_BLOCKS:
    case D_BUS_TEST_W: return SDCARD_DATA_FROM_HOST;
    default: return SDCARD_NO_DATA;
  }
}

sdcard_data_result sdcard_read_block(sdcard* c, uint8_t* buf, uint32_t len, const sdcard_bus& bus,
                                     sim_time_t* card_time) {
  *card_time = 0;
  if (!c->powered || c->dead) return SDCARD_DATA_TIMEOUT;
  if (c->data == D_BUS_TEST_R) {
    // The card answers the pattern inverted on the lines it drives; lines it lacks float high.
    int lines = std::min(c->opt.mmc_bus_width, bus.lines);
    memset(buf, 0, len);
    int pattern_bytes = bus.width == 8 ? 2 : 1;
    for (int i = 0; i < pattern_bytes && static_cast<uint32_t>(i) < len; i++) {
      uint8_t v = static_cast<uint8_t>(~c->bus_test[i]);
      // Lines the card lacks read as 1. With four card lines on an eight-line bus, the pattern 55
      // aa is inverted to aa 55 and returned as fa f5. On narrower buses line n carries bits n and
      // n + 4 of the byte, so both are raised.
      for (int line = lines; line < bus.width; line++) {
        if (bus.width == 8)
          v |= static_cast<uint8_t>(1u << line);
        else
          v |= static_cast<uint8_t>((1u << line) | (1u << (line + 4)));
      }
      buf[i] = v;
    }
    *card_time = REGISTER_READ_TIME;
    count_block(c);
    finish_data(c);
    return SDCARD_DATA_OK;
  }
  if (c->data == D_READ_REG) {
    *card_time = REGISTER_READ_TIME;
    if (len != c->reg_data.size() || !data_lines_ok(c, bus)) {
      finish_data(c);
      return SDCARD_DATA_CRC;
    }
    memcpy(buf, c->reg_data.data(), len);
    count_block(c);
    // The phase ends before the fault is looked at, so after a damaged register read the host must
    // send the command again.
    finish_data(c);
    if (take_fault(c, SDCARD_FAULT_DATA_CRC, -1)) return SDCARD_DATA_CRC;
    return SDCARD_DATA_OK;
  }
  if (c->data != D_READ_BLOCKS || c->data_left == 0) return SDCARD_DATA_TIMEOUT;
  if (len != c->data_len || !data_lines_ok(c, bus)) {
    finish_data(c);
    return SDCARD_DATA_CRC;
  }
  // The transfer stays open here: the card is still in S_DATA and the host has to send CMD12,
  // whose answer carries the error.
  if (c->data_off + len > c->capacity) {
    // Read past the end: the card stops sending and says so at the stop.
    c->err_sticky |= ST_OUT_OF_RANGE;
    return SDCARD_DATA_TIMEOUT;
  }
  if (take_fault(c, SDCARD_FAULT_DATA_TIMEOUT, -1)) {
    finish_data(c);   // the card gives up the transfer
    return SDCARD_DATA_TIMEOUT;
  }
  ssize_t n = pread(c->fd, buf, len, static_cast<off_t>(c->data_off));
  // A failed or short read of the image is not reported to the host; what is absent reads as
  // zeros.
  if (n < 0) n = 0;
  if (static_cast<uint32_t>(n) < len) memset(buf + n, 0, len - static_cast<uint32_t>(n));
  *card_time = (c->data_first ? READ_ACCESS_TIME : 0) + block_time(len, c->read_bps);
  c->data_first = false;
  c->data_off += len;
  count_block(c);
  // An open-ended transfer is not counted down, as its marker would otherwise turn into an
  // ordinary count.
  if (c->data_left != UINT32_MAX) c->data_left--;
  if (c->data_left == 0)
    finish_data(c);
  else if (c->data_off + len > c->capacity)
    c->err_sticky |= ST_OUT_OF_RANGE;   // the read-ahead ran off the end
  // Checked after the position has moved on. The host gets the data marked as damaged, and the
  // next call delivers the following block, not this one again.
  if (take_fault(c, SDCARD_FAULT_DATA_CRC, -1)) return SDCARD_DATA_CRC;
  return SDCARD_DATA_OK;
}

bool sdcard_boot_read(sdcard* c, uint64_t first, uint32_t count, uint8_t* out, sim_time_t* took) {
  *took = 0;
  if (!c || !c->powered || c->dead || c->kind == SDCARD_SDIO) return false;
  uint64_t off = first * BLOCK, len = uint64_t{count} * BLOCK;
  // Subtracting after the first test avoids the sum off + len, which could wrap round. A range
  // that ends exactly at the capacity is accepted.
  if (off > c->capacity || len > c->capacity - off) return false;
  ssize_t n = pread(c->fd, out, len, static_cast<off_t>(off));
  if (n < 0) n = 0;
  if (static_cast<uint64_t>(n) < len) memset(out + n, 0, len - static_cast<uint64_t>(n));
  *took = READ_ACCESS_TIME + block_time(static_cast<uint32_t>(len), c->read_bps);
  return true;
}

// First half of a write: the block is checked and held in wbuf, and the card goes to S_PRG. The
// image changes when sdcard_program_block is called, so a reset or power loss between the two
// calls loses the block.
sdcard_data_result sdcard_write_block(sdcard* c, const uint8_t* buf, uint32_t len, const sdcard_bus& bus,
                                      sim_time_t* card_time) {
  *card_time = 0;
  if (!c->powered || c->dead) return SDCARD_DATA_TIMEOUT;
  if (c->data == D_BUS_TEST_W) {
    memset(c->bus_test, 0, sizeof c->bus_test);
    memcpy(c->bus_test, buf, std::min<uint32_t>(len, BLOCK));
    c->data = D_NONE;   // stays in btst until CMD14
    *card_time = REGISTER_READ_TIME;
    return SDCARD_DATA_OK;
  }
  if (c->data != D_WRITE_BLOCKS || c->data_left == 0) return SDCARD_DATA_TIMEOUT;
  if (c->data_off + len > c->capacity) {
    c->err_sticky |= ST_OUT_OF_RANGE;
    return SDCARD_DATA_TIMEOUT;
  }
  // The order matters: the fault is asked for last, so a block that is bad anyway does not use it
  // up.
  if (len != BLOCK || !data_lines_ok(c, bus) || take_fault(c, SDCARD_FAULT_DATA_CRC, -1)) {
    // A damaged block is not programmed; a single-block write ends there, a multi-block one waits
    // for the stop.
    if (c->data_left == 1) finish_data(c);
    return SDCARD_DATA_CRC;
  }
  if (take_fault(c, SDCARD_FAULT_DATA_TIMEOUT, -1)) {
    finish_data(c);
    return SDCARD_DATA_TIMEOUT;
  }
  memcpy(c->wbuf, buf, BLOCK);
  c->wbuf_off = c->data_off;
  c->wbuf_valid = true;
  // While the card is in this state its status lacks the ready bit and a stop command is illegal.
  // The following sdcard_program_block goes on to S_RCV or S_TRAN.
  c->state = S_PRG;
  *card_time = block_time(len, c->write_bps);
  return SDCARD_DATA_OK;
}

sdcard_data_result sdcard_program_block(sdcard* c) {
  if (!c->powered || c->dead) return SDCARD_DATA_TIMEOUT;
  if (c->state == S_BTST) return SDCARD_DATA_OK;   // a bus-test pattern is only held
  if (!c->wbuf_valid) return SDCARD_DATA_TIMEOUT;
  // Each held block is stored once; a second call without a new block is answered with a timeout.
  c->wbuf_valid = false;
  if (!c->data_discard) {
    if (c->cut_left == 0) {
      c->dead = true;
      return SDCARD_DATA_TIMEOUT;
    }
    if (pwrite(c->fd, c->wbuf, BLOCK, static_cast<off_t>(c->wbuf_off)) != static_cast<ssize_t>(BLOCK)) {
      c->err_sticky |= ST_OUT_OF_RANGE;
    }
    c->programmed++;
    count_block(c);
    // With a cut after 2 blocks, the second is still written and answered as good, and the card is
    // dead for whatever comes next. Blocks dropped by write protection do not count.
    if (c->cut_left != UINT64_MAX && --c->cut_left == 0) {
      c->dead = true;
      if (c->cut_stop_board) board_request_stop(BOARD_STOP_POWER_OFF);
    }
  }
  c->data_off += BLOCK;
  if (c->data_left != UINT32_MAX) c->data_left--;
  // Ready for the next block of a multi-block write. When the count has run out, finish_data goes
  // on to S_TRAN from here.
  c->state = S_RCV;
  if (c->data_left == 0) {
    finish_data(c);
    c->pre_erase = 0;
  }
  return SDCARD_DATA_OK;
}

void sdcard_power(sdcard* c, bool on) {
  // Asking for the state already set does nothing, so a card killed by a power cut must be
  // switched off before switching on revives it.
  if (c->powered == on) return;
  c->powered = on;
  if (on) {
    c->dead = false;
    c->cut_left = UINT64_MAX;   // a cut is one event: power comes back for good
  }
  power_on_reset(c);
}

bool sdcard_powered(const sdcard* c) { return c->powered && !c->dead; }
bool sdcard_write_protect_switch(const sdcard* c) { return c->wp_switch; }
sdcard_kind sdcard_kind_of(const sdcard* c) { return c->kind; }
// The card just remembers the switch and goes on accepting writes; acting on it is left to whoever
// reads it. Temporary write protection, below, is enforced by the card itself.
void sdcard_set_write_protect_switch(sdcard* c, bool on) { c->wp_switch = on; }

void sdcard_set_temporary_write_protect(sdcard* c, bool on) {
  c->tmp_wp = on;
  if (c->kind != SDCARD_SDIO) build_csd(c);
}

void sdcard_set_speed(sdcard* c, uint32_t write_bps, uint32_t read_bps) {
  if (write_bps) c->write_bps = write_bps;
  if (read_bps) c->read_bps = read_bps;
}

void sdcard_inject(sdcard* c, sdcard_fault_kind kind, int index, int count) {
  if (count > 0) c->faults.push_back(fault{kind, index, count});
}

// Replaces any earlier plan. With 0 the card is dead at once instead of after its next block.
void sdcard_cut_power_after_writes(sdcard* c, uint64_t n, bool stop_board) {
  c->cut_left = n;
  c->cut_stop_board = stop_board;
  if (n == 0) c->dead = true;
}

// The reference points into the card, so it must not be used after the card is closed, and further
// commands add to it.
const std::vector<sdcard_trace_entry>& sdcard_trace(const sdcard* c) { return c->trace; }
void sdcard_trace_clear(sdcard* c) { c->trace.clear(); }

void sdcard_get_registers(const sdcard* c, sdcard_registers* out) {
  memcpy(out->cid, c->cid, 16);
  memcpy(out->csd, c->csd, 16);
  memcpy(out->scr, c->scr, 8);
  memcpy(out->ext_csd, c->ext_csd, 512);
  out->ocr = c->ocr | (c->ccs ? OCR_CCS : 0);
  out->rca = c->rca;
  out->state = c->state;
  out->bus_width = c->bus_width;
  out->high_speed = is_mmc(c) ? c->ext_csd[EXT_HS_TIMING] != 0 : c->high_speed;
}

void sdcard_set_registers(sdcard* c, const uint8_t cid[16], const uint8_t csd[16], const uint8_t scr[8],
                          const uint8_t* ext_csd, int ccs) {
  // An SDIO card has none of these registers. For the others the CRC bytes of CID and CSD are
  // worked out anew, so the caller's last byte does not matter. Capacity and addressing stay as
  // they were set at opening, whatever the new CSD says.
  if (c->kind == SDCARD_SDIO) return;
  memcpy(c->cid, cid, 16);
  memcpy(c->csd, csd, 16);
  memcpy(c->scr, scr, 8);
  c->cid[15] = static_cast<uint8_t>(sdcard_crc7(c->cid, 15) << 1 | 1);
  c->csd[15] = static_cast<uint8_t>(sdcard_crc7(c->csd, 15) << 1 | 1);
  if (ext_csd && is_mmc(c)) memcpy(c->ext_csd, ext_csd, 512);
  c->ccs_told = ccs < 0 ? -1 : ccs != 0;
}

uint64_t sdcard_capacity(const sdcard* c) { return c->capacity; }
uint64_t sdcard_blocks_programmed(const sdcard* c) { return c->programmed; }

// --- Sockets and the event script ---

int sdcard_insert(int slot, const std::string& path, sdcard_kind kind, const sdcard_options& opt) {
  if (slot < 0 || slot >= SDHC_SLOTS) {
    fprintf(stderr, "camsim: no card slot %d\n", slot);
    return -1;
  }
  std::string error;
  sdcard* card = sdcard_open(path, kind, opt, &error);
  if (!card) {
    fprintf(stderr, "camsim: card: %s\n", error.c_str());
    return -1;
  }
  // The socket holds the card from here on; sdcard_eject takes it out again and closes it.
  sdhc_socket_insert(slot, card);
  return 0;
}

int sdcard_eject(int slot) {
  sdcard* card = sdhc_socket_remove(slot);
  if (!card) return -1;
  sdcard_close(card);
  return 0;
}

sdcard* sdcard_in_slot(int slot) { return sdhc_socket_card(slot); }

namespace {

bool parse_slot(std::istringstream& in, int* slot, std::string* error) {
  if (!(in >> *slot) || *slot < 0 || *slot >= SDHC_SLOTS) {
    *error = "slot 0 or 1 expected";
    return false;
  }
  return true;
}

// "card_insert SLOT PATH [sdsc|sdhc|sdxc|mmc|sdio] [wp] [class N]". Without a kind the image's size
// chooses it, as for the board directory's card.
bool insert_verb(const std::string& args, std::string* error) {
  std::istringstream in(args);
  int slot;
  std::string path, word;
  if (!parse_slot(in, &slot, error)) return false;
  if (!(in >> path)) {
    *error = "image path expected";
    return false;
  }
  struct stat st;
  // A file that cannot be examined counts as SDHC for now. As creation is switched off below,
  // opening it fails later and gives the error.
  sdcard_kind kind =
      stat(path.c_str(), &st) == 0 ? sdcard_kind_for_size(static_cast<uint64_t>(st.st_size)) : SDCARD_SDHC;
  sdcard_options opt;
  opt.create = false;
  while (in >> word) {
    if (word == "sdsc")
      kind = SDCARD_SDSC;
    else if (word == "sdhc")
      kind = SDCARD_SDHC;
    else if (word == "sdxc")
      kind = SDCARD_SDXC;
    else if (word == "mmc")
      kind = SDCARD_MMC;
    else if (word == "sdio")
      kind = SDCARD_SDIO;
    else if (word == "wp")
      opt.write_protect = true;
    else if (word == "class" && (in >> opt.speed_class))
      continue;
    else {
      *error = "unknown card option \"" + word + "\"";
      return false;
    }
  }
  if (board_verb_checking()) {
    // The image must open as that kind of card when the event fires: tried now and put back.
    sdcard* card = sdcard_open(path, kind, opt, error);
    sdcard_close(card);
    // The card is closed already; the pointer is just compared, not followed.
    return card != nullptr;
  }
  if (sdcard_insert(slot, path, kind, opt) != 0) {
    *error = "cannot insert " + path;
    return false;
  }
  return true;
}

bool eject_verb(const std::string& args, std::string* error) {
  std::istringstream in(args);
  int slot;
  if (!parse_slot(in, &slot, error)) return false;
  // While the script is being checked, the verbs test their arguments and change nothing. An empty
  // slot is no error here, since a card may be put in before the event fires.
  if (board_verb_checking()) return true;
  sdcard_eject(slot);
  return true;
}

bool wp_verb(const std::string& args, std::string* error) {
  std::istringstream in(args);
  int slot;
  std::string onoff;
  if (!parse_slot(in, &slot, error)) return false;
  if (!(in >> onoff) || (onoff != "on" && onoff != "off")) {
    *error = "on or off expected";
    return false;
  }
  if (board_verb_checking()) return true;
  // An empty slot is passed over without an error; the cut and fault verbs do the same.
  if (sdcard* c = sdhc_socket_card(slot)) sdcard_set_write_protect_switch(c, onoff == "on");
  return true;
}

// "card_cut SLOT N": the card loses power once N more blocks are programmed (it answers nothing after
// them until powered off and on); the board runs on.
bool cut_verb(const std::string& args, std::string* error) {
  std::istringstream in(args);
  int slot;
  uint64_t blocks = 0;
  if (!parse_slot(in, &slot, error)) return false;
  if (!(in >> blocks)) {
    *error = "a block count expected";
    return false;
  }
  if (board_verb_checking()) return true;
  if (sdcard* c = sdhc_socket_card(slot)) sdcard_cut_power_after_writes(c, blocks, false);
  return true;
}

// "card_fault SLOT KIND COUNT [CMD]": the next COUNT commands (CMD only, ACMDs as 64 + n) or data
// blocks of the card get the fault.
bool fault_verb(const std::string& args, std::string* error) {
  static const struct {
    const char* name;
    sdcard_fault_kind kind;
  } KINDS[] = {{"no_response", SDCARD_FAULT_NO_RESPONSE},
               {"response_crc", SDCARD_FAULT_RESPONSE_CRC},
               {"data_crc", SDCARD_FAULT_DATA_CRC},
               {"data_timeout", SDCARD_FAULT_DATA_TIMEOUT}};
  std::istringstream in(args);
  int slot, count = 0, index = -1;
  std::string name;
  if (!parse_slot(in, &slot, error)) return false;
  in >> name;
  const auto* k = std::find_if(std::begin(KINDS), std::end(KINDS), [&](const auto& e) { return name == e.name; });
  if (k == std::end(KINDS)) {
    *error = "no_response, response_crc, data_crc or data_timeout expected";
    return false;
  }
  std::string cmd, rest;
  bool ok = (in >> count) && count >= 1;
  if (ok && (in >> cmd)) {
    char* end = nullptr;
    long v = strtol(cmd.c_str(), &end, 10);
    // The whole word must be a number and nothing may follow it. "0 no_response 2 105" makes the
    // next two ACMD41 (64 + 41) go unanswered; without the last number the index stays -1 and fits
    // any command.
    ok = *end == 0 && v >= 0 && v <= 127 && !(in >> rest);
    index = static_cast<int>(v);
  }
  if (!ok) {
    *error = "a count of 1 or more and an optional command index (0-127) expected";
    return false;
  }
  if (board_verb_checking()) return true;
  if (sdcard* c = sdhc_socket_card(slot)) sdcard_inject(c, k->kind, index, count);
  return true;
}

}   // namespace

void sdcard_register_verbs() {
  board_register_verb("card_insert", insert_verb, "SLOT PATH [sdsc|sdhc|sdxc|mmc|sdio] [wp] [class N]: a card goes in");
  board_register_verb("card_eject", eject_verb, "SLOT: the card in SLOT comes out");
  board_register_verb("card_wp", wp_verb, "SLOT on|off: the card's write-protect switch");
  board_register_verb("card_cut", cut_verb, "SLOT N: the card loses power after N more blocks written");
  board_register_verb("card_fault", fault_verb,
                      "SLOT no_response|response_crc|data_crc|data_timeout COUNT [CMD]: the next COUNT commands "
                      "or blocks fail");
}
