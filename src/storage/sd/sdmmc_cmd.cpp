// The card command layer: every command the system sends is one function here, run through one
// retry-and-recovery wrapper; failures are logged to the card manager with their texts and turned
// into one error code, the card status bits included.
#include <cstring>

#include "io.h"
#include "kernel.h"
#include "sd_services.h"
#include "sdmmc.h"
#include "src/storage/task_stop.h"

namespace {

// One entry per slot key (0 to 2), the index that sdmmc_slot_key yields; both time-out tables must
// have this length.
constexpr int KEYS = 3;
constexpr int TIMEOUT_INIT = SDMMC_TIMEOUT_INIT, TIMEOUT_TRAN = SDMMC_TIMEOUT_TRAN;
// Milliseconds per slot key. The command constructor copies the value, so a change through
// sdmmc_set_timeout reaches commands built afterwards, not one already running.
uint32_t g_init_timeout[KEYS] = {1000, 1000, 1000};
uint32_t g_tran_timeout[KEYS] = {5000, 5000, 5000};
// Counted within one sdmmc_do_request call; the next command starts again from zero.
constexpr int MAX_RECOVERIES = 3;
constexpr uint32_t BLOCK = 512;
// Shifting a physical address right by 19 gives the number of its 512 KB region.
constexpr uint32_t DMA_REGION_SHIFT = 19;
// The bits below 13 hold the card's current state and ready flag among others, which are set in
// normal operation and must not count as errors.
constexpr uint32_t STATUS_ERROR_BITS = 0xffffe000u;   // bits 31 to 13
constexpr uint32_t STATUS_OUT_OF_RANGE = 1u << 31;

struct error_text {
  int code;
  const char* text;
};
const error_text ERROR_TEXTS[] = {
    {0, "No error."},
    {-1, "Timeout in SD I/O."},
    {-2, "CRC error in SD I/O."},
    {-3, "Command failure in SD I/O."},
    {-4, "Invalid command/argument in SD I/O."},
    {-5, "Unusable card."},
    {-10, "Can't wait SD/MMC ISR and timeout in SD driver."},
    {-11, "Can't wait SD/MMC data line ready and timeout in SD driver."},
    {-12, "Can't wait SD/MMC command line ready and timeout in SD driver."},
    {-13, "No card."},
    {-200, "The command\x92s argument was out of the allowed range for this card."},
    {-201, "A misaligned address which did not match the block length was used in the command."},
    {-202, "The transferred block length is not allowed for this card"},
    {-203, "An error in the sequence of erase commands occurred."},
    {-204, "An invalid selection of write-blocks for erase occurred."},
    {-205,
     "When the host attempts to write to a protected block or to the temporary or permanent write protected card."},
    {-206, "The card is locked by the host."},
    {-207, "When a sequence or password error has been detected in lock/unlock card command."},
    {-208, "The CRC check of the previous command failed."},
    {-209, "Command not legal for the card state."},
    {-210, "Card internal ECC was applied but failed to correct the data."},
    {-211, "Internal card controller error."},
    {-212, "A general or an unknown error occurred during the operation."},
    {-213, "Reserved (18th bit)"},
    {-214, "Resvered (17th bit)"},
    {-215, "CSD over write error"},
    {-216,
     "When only partial address space was erased due to existing write protected blocks or the temporary or permanent write protected card was erased."},
    {-217, "The command has been executed without using the internal ECC."},
    {-218, "An erase sequence was cleared before executing because an out of erase sequence command was received."},
    {-300, "Update SD/MMC status error"},
    {-301, "Allocate memory buffer failed."},
};

// These two response types carry the 32-bit card status; R3, R6 and the others lay their bits out
// differently, so finish must not store them as a status.
bool has_r1(uint32_t type) { return type == SDMMC_RSP_R1 || type == SDMMC_RSP_R1B; }

// One command record and, for data commands, its data record: the common pattern's step 1.
struct command {
  // req points at the sibling records in the same object, so a command must stay where it was
  // built: a copy would still point into the original.
  sdmmc_cmd_t cmd{};
  sdmmc_cmd_t stop{};
  sdmmc_data_t data{};
  sdmmc_req_t req{};
  command(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t opcode, uint32_t arg, uint32_t type, uint32_t retries,
          int kind) {
    // The key picks the time-out; card and host are not kept, so the same pair must be handed to
    // run.
    int key = sdmmc_slot_key(host, card);
    cmd.opcode = opcode;
    cmd.arg = arg;
    cmd.resp_type = type;
    cmd.retries = retries;
    cmd.timeout = kind == TIMEOUT_TRAN ? g_tran_timeout[key] : g_init_timeout[key];
    req.cmd = &cmd;
  }
  // Bus width and speed are read from the card record at this moment, so a caller that changes
  // them, as the MMC bus test does with bus_width, must do it before this call. Width 1 sets
  // neither width flag.
  void with_data(const sdmmc_slot_t* card, void* buf, uint32_t blksz, uint32_t blocks, bool write,
                 bool highspeed_flag = true) {
    data.buf = buf;
    data.timeout_ns = card->taac_ns;
    data.timeout_clks = card->nsac_clks;
    data.blksz = blksz;
    data.blocks = blocks;
    data.flags = (write ? SDMMC_DATA_WRITE : 0) | (card->bus_width == 4 ? SDMMC_DATA_4BIT : 0) |
                 (card->bus_width == 8 ? SDMMC_DATA_8BIT : 0) |
                 (card->high_speed && highspeed_flag ? SDMMC_DATA_HIGHSPEED : 0);
    req.data = &data;
  }
  // Attaches CMD12 to end a multiple-block transfer; it travels in the same request, so the
  // callers send no separate stop command.
  void with_stop() {
    stop.opcode = 12;
    stop.resp_type = SDMMC_RSP_R1;
    stop.retries = 1;
    req.stop = &stop;
  }
};

// Hands the code back, so a caller can log and return in one expression.
int log_error(sdmmc_slot_t* card, int err) {
  const char* text = sdmmc_strerror(err);
  scardmgr_log_ioerr(sdmmc_slot_number(card->slot == 1 ? 2 : 0), err, text);
  return err;
}

// Steps 4 to 6 of the common pattern: the status refresh after a failed R1 command, logging, and the
// card status bits.
int finish(sdmmc_host_t* host, sdmmc_slot_t* card, const command& c, int err) {
  // The status sits in bits 39 to 8 of the response: the lowest eight bits are the CRC and the end
  // bit.
  if (err == 0 && has_r1(c.cmd.resp_type)) card->last_status = sdmmc_get_bits(c.cmd.resp, 8, 32);
  // The response of a failed command can't be relied on, so the card is asked again with CMD13,
  // which sets last_status. The original error survives if the card answers; otherwise the
  // status-update error replaces it.
  if (err != 0 && has_r1(c.cmd.resp_type)) {
    uint32_t status = 0;
    if (sdmmc_send_status(host, card, &status) != 0) err = SDMMC_ERR_STATUS_UPDATE;
  }
  if (err < 0) return log_error(card, err);
  // A command that completed can still fail here: the transfer went through but the card raised an
  // error bit in its status.
  uint32_t bits = card->last_status & STATUS_ERROR_BITS;
  if (bits == 0) return 0;
  // The highest set bit alone decides the code. Bit 22 gives -200 - (31 - 22) = -209, illegal
  // command; bit 31 gives -200 and bit 13 gives -218. The zero test above must come first, because
  // __builtin_clz(0) is undefined.
  int high = 31 - __builtin_clz(bits);
  return log_error(card, SDMMC_ERR_CARD_STATUS - (31 - high));
}

// The usual path for a command. Those that must look at the response or the error before the
// status check call sdmmc_do_request and finish themselves.
int run(sdmmc_host_t* host, sdmmc_slot_t* card, command& c) {
  return finish(host, card, c, sdmmc_do_request(host, card, &c.req));
}

// CMD55 before an application command: its status becomes the last status; a failure stops.
int app_cmd(sdmmc_host_t* host, sdmmc_slot_t* card) {
  // The card's address goes in the upper half of the argument; it is 0 until identification has
  // assigned one. An error here is also how sd_app_send_op_cond fails on a card that knows no
  // application commands, which the identification takes for MMC.
  command c(host, card, 55, static_cast<uint32_t>(card->rca) << 16, SDMMC_RSP_R1, 1, TIMEOUT_INIT);
  return run(host, card, c);
}

// Compares the regions of the first and last byte. For 512 bytes, physical 0x7fe00 ends at 0x7ffff
// and stays in region 0, while 0x7ff00 ends at 0x800ff and crosses into region 1. len must be at
// least 1.
bool straddles(const void* buf, uint32_t len) {
  uint32_t a = dram_phys(buf);
  return (a >> DMA_REGION_SHIFT) != ((a + len - 1) >> DMA_REGION_SHIFT);
}

// A single transfer through a bounce buffer when the caller's bytes straddle a 512 KB region.
template <typename Fn>
int bounced(void* buf, uint32_t len, uint32_t align, bool copy_in, Fn fn) {
  if (!straddles(buf, len)) return fn(buf);
  ff_stop_deferred whole;   // the bounce buffer goes back before a stop lands
  void* aligned = nullptr;
  void* raw = nullptr;
  // Nothing has been sent to the card at this point and nothing is logged; the single-block
  // functions log this code themselves.
  if (get_align_buf(&aligned, &raw, len, align, 1) != 0) return SDMMC_ERR_NO_BUFFER;
  if (copy_in) memcpy(aligned, buf, len);
  int err = fn(aligned);
  // Copied back whatever fn returned, so after an error the caller's bytes may have changed and
  // hold nothing dependable.
  if (!copy_in) memcpy(buf, aligned, len);
  rel_align_buf(raw, 1);
  return err;
}

}   // namespace

// Linear search of the table; a code without a row gives a null pointer.
const char* sdmmc_strerror(int code) {
  for (const error_text& e : ERROR_TEXTS)
    if (e.code == code) return e.text;
  return nullptr;
}

// Host 1 has one key whatever the slot; on any other host the slot decides between 0 and 2.
// sdmmc_slot_number turns keys 0, 1 and 2 into slots 3, 4 and 11.
int sdmmc_slot_key(const sdmmc_host_t* host, const sdmmc_slot_t* card) {
  if (host->index == 1) return 1;
  return card->slot == 1 ? 2 : 0;
}

int sdmmc_slot_number(int key) {
  switch (key) {
    case 0: return 3;
    case 1: return 4;
    case 2: return 11;
    default: return -1;
  }
}

// A bad key or kind gives -1 and changes nothing. The value itself is not range-checked.
int sdmmc_set_timeout(int key, int kind, uint32_t ms) {
  if (key < 0 || key >= KEYS || (kind != TIMEOUT_INIT && kind != TIMEOUT_TRAN)) return -1;
  (kind == TIMEOUT_INIT ? g_init_timeout : g_tran_timeout)[key] = ms;
  return 0;
}

int sdmmc_get_timeout(int key, int kind, uint32_t* ms) {
  if (key < 0 || key >= KEYS || (kind != TIMEOUT_INIT && kind != TIMEOUT_TRAN) || !ms) return -1;
  *ms = (kind == TIMEOUT_INIT ? g_init_timeout : g_tran_timeout)[key];
  return 0;
}

// Bit 0 is the lowest bit of resp[3], since the most significant word comes first. A field may
// cross words: start 24, length 16 takes its low byte from the top of resp[3] and its high byte
// from the bottom of resp[2]. start + len must not exceed 128, and a field longer than 32 bits is
// cut.
uint32_t sdmmc_get_bits(const uint32_t* resp, int start, int len) {
  uint64_t v = 0;
  for (int i = 0; i < len; i++) {
    int b = start + i;
    v |= static_cast<uint64_t>((resp[3 - b / 32] >> (b % 32)) & 1u) << i;
  }
  return static_cast<uint32_t>(v);
}

// Same numbering for a byte block, whose last byte holds bits 7 to 0. In a 64-byte block, bit 400
// is bit 0 of byte 63 - 50 = 13, so a 16-bit field from there takes byte 13 as its low half and
// byte 12 as its high half.
uint32_t sdmmc_get_data_bits(const uint8_t* block, int block_bytes, int start, int len) {
  uint64_t v = 0;
  for (int i = 0; i < len; i++) {
    int b = start + i;
    v |= static_cast<uint64_t>((block[block_bytes - 1 - b / 8] >> (b % 8)) & 1u) << i;
  }
  return static_cast<uint32_t>(v);
}

int sdmmc_do_request(sdmmc_host_t* host, sdmmc_slot_t* card, sdmmc_req_t* req) {
  // A stop never lands while the controller works: it would go on writing into the caller's buffer
  // and answering into a request record that is gone, with the flash-I/O unit handed to the NAND.
  ff_stop_deferred whole;
  int recoveries = 0;
  for (;;) {
    // retries counts all tries, the first included, and is used up in the caller's record; zero is
    // raised to one, or the decrement below would step past zero.
    if (req->cmd->retries < 1) req->cmd->retries = 1;
    int err;
    for (;;) {
      // The results of the previous try are cleared, or an old error would make a successful retry
      // look failed.
      req->cmd->error = 0;
      if (req->data) req->data->error = 0, req->data->bytes_xfered = 0;
      if (req->stop) req->stop->error = 0;
      host->ops.request(host, card->slot, req);
      // A data error takes precedence over the command's own, and it is what makes the recovery
      // below possible.
      err = (req->data && req->data->error) ? req->data->error : req->cmd->error;
      if (err == 0) return 0;
      if (--req->cmd->retries == 0) break;
    }
    bool data_failed = req->data && req->data->error;
    // The re-identification reads the card too (its read test): a block that fails there ends the
    // recovery instead of starting another one inside it, which nested without end on a card whose
    // every block fails and never let the failure reach the file system. A card left unidentified by
    // a failed recovery is identified again at the next failure of any command, so that a card which
    // failed for a moment comes back.
    if (!(data_failed || card->lost) || card->partition_type <= 0 || recoveries >= MAX_RECOVERIES || card->recovering ||
        !host->ops.card_present(host, card->slot)) {
      // Reached too when a plain command fails on a card that is not lost, and when partition_type
      // is not positive: sdmmc_reset_card leaves it at -1, so a freshly reset card gets no
      // recovery.
      return err;
    }
    host->ops.reset_lines(host);
    int32_t ptype = card->partition_type;
    card->recovering = 1;
    // Repetition count 1 allows two attempts. Clock 0 picks the default speed for the first; if
    // that fails after the clock was chosen, the second runs at half of it.
    int ierr = sdmmc_init_card(host, card, 1, 0);
    card->recovering = 0;
    card->lost = ierr != 0;
    if (ierr != 0) {
      printk("sdmmc recovery...fail(%d)", ierr);
      // The caller gets the identification's error, not that of its transfer. lost stays set, so
      // the next failing command tries the identification again.
      return ierr;
    }
    printk("sdmmc recovery...success");
    card->partition_type = ptype;
    recoveries++;
    // After a recovery the request gets a single try. A read with 3 retries is thus issued at most
    // 3 + 3 = 6 times before its error is returned.
    req->cmd->retries = 1;
  }
}

int sdmmc_go_idle_state(sdmmc_host_t* host, sdmmc_slot_t* card) {
  command c(host, card, 0, 0, SDMMC_RSP_NONE, 1, TIMEOUT_INIT);
  int err = run(host, card, c);
  // CMD0 puts the card back to idle, so earlier status bits no longer describe it; the records of
  // both slots are cleared.
  if (err == 0) host->slots[0].last_status = host->slots[1].last_status = 0;
  return err;
}

// A card that is still busy is no error: the call returns 0 with bit 31 of *out clear, and the
// caller polls until it is set.
int mmc_send_op_cond(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t ocr, uint32_t* out) {
  command c(host, card, 1, ocr, SDMMC_RSP_R3, 1, TIMEOUT_INIT);
  int err = run(host, card, c);
  if (err == 0 && out) *out = sdmmc_get_bits(c.cmd.resp, 8, 32);
  return err;
}

int sdmmc_all_send_cid(sdmmc_host_t* host, sdmmc_slot_t* card, sdmmc_cid_t* cid) {
  command c(host, card, 2, 0, SDMMC_RSP_R2, 1, TIMEOUT_INIT);
  int err = run(host, card, c);
  if (err == 0) sdmmc_decode_cid(c.cmd.resp, cid);
  return err;
}

// *rca works both ways. Non-zero is the address the host assigns, as for MMC; zero lets an SD or
// SDIO card choose, and its choice is read from bits 39 to 24 of the response.
int sdmmc_send_relative_addr(sdmmc_host_t* host, sdmmc_slot_t* card, uint16_t* rca) {
  command c(host, card, 3, static_cast<uint32_t>(*rca) << 16, SDMMC_RSP_R6, 1, TIMEOUT_INIT);
  int err = run(host, card, c);
  if (err == 0 && *rca == 0) *rca = static_cast<uint16_t>(sdmmc_get_bits(c.cmd.resp, 24, 16));
  return err;
}

int sdio_send_op_cond(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t ocr, uint32_t* ready, uint32_t* nfuncs,
                      uint32_t* mem, uint32_t* ocr_out) {
  command c(host, card, 5, ocr & 0xffffff, SDMMC_RSP_R4, 1, TIMEOUT_INIT);
  // Not sent through run, because the error must be examined before finish could log it. The
  // time-out is still returned to the caller, and the outputs stay untouched.
  int err = sdmmc_do_request(host, card, &c.req);
  // The first CMD5 of every identification asks whether the card has I/O functions; a memory card
  // does not answer it at all. That silence is the answer, not a failed transfer: it is not logged
  // (it put a "Timeout in SD I/O." in the card's error log at every boot with a memory card).
  bool probe_unanswered = ocr == 0 && err == SDMMC_ERR_TIMEOUT;
  if (!probe_unanswered) err = finish(host, card, c, err);
  if (err == 0) {
    // Bit 31 is ready, bits 30 to 28 the number of functions, bit 27 memory present, bits 23 to 0
    // the voltage window. 0x90ff8000 means ready, one function, no memory, window 0xff8000.
    uint32_t w = sdmmc_get_bits(c.cmd.resp, 8, 32);
    *ready = w >> 31;
    *nfuncs = (w >> 28) & 7;
    *mem = (w >> 27) & 1;
    *ocr_out = w & 0xffffff;
  }
  return err;
}

int sd_switch_func(sdmmc_host_t* host, sdmmc_slot_t* card, int mode, int group2, int group1, uint8_t* buf64) {
  // Mode 0 queries and mode 1 switches; the nibbles of groups 3 to 6 are 0xf, which leaves them
  // unchanged. Mode 1 with group 1 set to 1 and group 2 to 0 gives 0x80ffff01. The group values
  // are not masked and must fit in four bits.
  uint32_t arg = static_cast<uint32_t>(mode) << 31 | 0x00ffff00u | static_cast<uint32_t>(group2) << 4 |
                 static_cast<uint32_t>(group1);
  int err = bounced(buf64, 64, 8, false, [&](void* b) {
    command c(host, card, 6, arg, SDMMC_RSP_R1, 3, TIMEOUT_INIT);
    c.with_data(card, b, 64, 1, false);
    return run(host, card, c);
  });
  if (err == 0) {
    // The 16-bit fields read as host-order halfwords.
    for (int i = 0; i < 30; i += 2) {
      // Bytes 14 to 17 are not halfwords and stay in place: sd_switch_high_speed reads the group 1
      // result from the low nibble of byte 16. Elsewhere, 0x80 0x03 from the card at bytes 12 and
      // 13 becomes 0x03 0x80, which reads as 0x8003 with the low byte first.
      if (i == 14 || i == 16) continue;
      uint8_t t = buf64[i];
      buf64[i] = buf64[i + 1];
      buf64[i + 1] = t;
    }
  }
  return err;
}

int mmc_switch(sdmmc_host_t* host, sdmmc_slot_t* card, int access, int index, int value, int cmdset) {
  // Access 3 writes one EXT_CSD byte: index 185 with value 1 gives 0x03b90100.
  uint32_t arg = static_cast<uint32_t>(access & 3) << 24 | static_cast<uint32_t>(index) << 16 |
                 static_cast<uint32_t>(value) << 8 | static_cast<uint32_t>(cmdset & 7);
  command c(host, card, 6, arg, SDMMC_RSP_R1B, 1, TIMEOUT_INIT);
  int err = run(host, card, c);
  uint32_t status = 0;
  // The status is asked for whether or not the switch succeeded, and a failed query replaces the
  // switch's own result.
  if (sdmmc_send_status(host, card, &status) != 0) return log_error(card, SDMMC_ERR_STATUS_UPDATE);
  return err;
}

int sdmmc_select_card(sdmmc_host_t* host, sdmmc_slot_t* card) {
  // A null card means address 0, which deselects; slot 0's record then serves for the time-out and
  // logging. selected_rca follows only when the command succeeds.
  uint32_t rca = card ? card->rca : 0;
  sdmmc_slot_t* target = card ? card : &host->slots[0];
  command c(host, target, 7, rca << 16, SDMMC_RSP_R1B, 1, TIMEOUT_INIT);
  int err = run(host, target, c);
  if (err == 0) host->selected_rca = static_cast<uint16_t>(rca);
  return err;
}

int sd_send_if_cond(sdmmc_host_t* host, sdmmc_slot_t* card) {
  command c(host, card, 8, 0x1aa, SDMMC_RSP_R7, 1, TIMEOUT_INIT);
  int err = run(host, card, c);
  if (err != 0) return err;
  // The argument 0x1aa comes back shifted by eight bits: voltage code 1 in bits 19 to 16, the
  // check pattern 0xaa in bits 15 to 8. No answer returns the plain error above, which the
  // identification takes for an older card, while a wrong echo is reported as unusable and ends
  // the attempt.
  if (sdmmc_get_bits(c.cmd.resp, 16, 4) == 1 && sdmmc_get_bits(c.cmd.resp, 8, 8) == 0xaa) {
    card->version2 = 1;
    return 0;
  }
  card->version2 = 0;
  return log_error(card, SDMMC_ERR_UNUSABLE);
}

int mmc_send_ext_csd(sdmmc_host_t* host, sdmmc_slot_t* card, uint8_t* buf512) {
  // MMC gives opcode 8 another meaning than sd_send_if_cond does: here it returns a data block, so
  // the card must already be known as MMC and selected.
  command c(host, card, 8, 0, SDMMC_RSP_R1, 3, TIMEOUT_INIT);
  c.with_data(card, buf512, BLOCK, 1, false);
  int err = run(host, card, c);
  // Later code reads the card record, so the block is copied there, unless the caller passed that
  // array itself: memcpy must not be given overlapping memory.
  if (err == 0 && buf512 != card->ext_csd) memcpy(card->ext_csd, buf512, BLOCK);
  return err;
}

int sdmmc_send_csd(sdmmc_host_t* host, sdmmc_slot_t* card, sdmmc_csd_t* csd) {
  command c(host, card, 9, static_cast<uint32_t>(card->rca) << 16, SDMMC_RSP_R2, 1, TIMEOUT_INIT);
  int err = run(host, card, c);
  // ccs selects the layout, so for an SD card sd_app_send_op_cond must have run before this.
  if (err == 0) sdmmc_decode_csd(c.cmd.resp, card->ccs != 0, csd);
  return err;
}

int sdmmc_stop_transmission(sdmmc_host_t* host, sdmmc_slot_t* card) {
  command c(host, card, 12, 0, SDMMC_RSP_R1B, 1, TIMEOUT_INIT);
  return run(host, card, c);
}

int sdmmc_send_status(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t* status) {
  command c(host, card, 13, static_cast<uint32_t>(card->rca) << 16, SDMMC_RSP_R1, 1, TIMEOUT_INIT);
  // Bypasses run on purpose of structure: finish calls this function after a failed command, and
  // going through finish here could recurse. Error bits in the status are stored for the caller
  // but do not make this call fail.
  int err = sdmmc_do_request(host, card, &c.req);
  if (err != 0) return log_error(card, err);
  card->last_status = sdmmc_get_bits(c.cmd.resp, 8, 32);
  if (status) *status = card->last_status;
  return 0;
}

int mmc_bustest_r(sdmmc_host_t* host, sdmmc_slot_t* card, uint8_t* buf, uint32_t len) {
  command c(host, card, 14, 0, SDMMC_RSP_R1, 1, TIMEOUT_TRAN);
  c.with_data(card, buf, len, 1, false);
  return run(host, card, c);
}

// Comes before mmc_bustest_r: the card receives a pattern here and answers it there. Both use the
// width in card->bus_width and get one try.
int mmc_bustest_w(sdmmc_host_t* host, sdmmc_slot_t* card, uint8_t* buf, uint32_t len) {
  command c(host, card, 19, 0, SDMMC_RSP_R1, 1, TIMEOUT_TRAN);
  c.with_data(card, buf, len, 1, true);
  return run(host, card, c);
}

int sdmmc_set_blocklen(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t len) {
  command c(host, card, 16, len, SDMMC_RSP_R1, 1, TIMEOUT_INIT);
  return run(host, card, c);
}

// addr is a block number on a block-addressed card and a byte address otherwise: sector 100 is 100
// or 51200. The caller does the conversion.
int sdmmc_read_single_block(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t addr, uint8_t* buf) {
  int err = bounced(buf, BLOCK, BLOCK, false, [&](void* b) {
    command c(host, card, 17, addr, SDMMC_RSP_R1, 3, TIMEOUT_TRAN);
    c.with_data(card, b, BLOCK, 1, false);
    return run(host, card, c);
  });
  // The other errors were already logged by finish; this one arises before any command exists.
  return err == SDMMC_ERR_NO_BUFFER ? log_error(card, err) : err;
}

int sdmmc_read_multiple_block(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t addr, uint32_t count, uint8_t* buf) {
  command c(host, card, 18, addr, SDMMC_RSP_R1, 3, TIMEOUT_TRAN);
  // The buffer goes to the host as given, without the bounce of the single-block read. The last
  // argument leaves the high-speed flag out, even on a card running at high speed.
  c.with_data(card, buf, BLOCK, count, false, false);
  c.with_stop();
  int err = sdmmc_do_request(host, card, &c.req);
  if (err == 0) {
    card->last_status = sdmmc_get_bits(c.cmd.resp, 8, 32);
    // A read that ends at the last block makes the card report out of range.
    uint64_t start = card->block_addressed ? addr : addr / BLOCK;
    // Compares the end of the read with the card's size, both in blocks: a byte address of
    // 0x800000 is block 16384, and a count of 2 ends at 16386.
    if (start + count == card->capacity / BLOCK) {
      uint32_t status = 0;
      if (sdmmc_send_status(host, card, &status) == 0) card->last_status &= ~STATUS_OUT_OF_RANGE;
      card->last_status &= ~STATUS_OUT_OF_RANGE;
    }
  }
  return finish(host, card, c, err);
}

int sdmmc_write_block(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t addr, const uint8_t* buf) {
  // The const_cast is sound because copy_in is true: the bytes are copied into the bounce buffer
  // and never back.
  int err = bounced(const_cast<uint8_t*>(buf), BLOCK, BLOCK, true, [&](void* b) {
    command c(host, card, 24, addr, SDMMC_RSP_R1, 3, TIMEOUT_TRAN);
    c.with_data(card, b, BLOCK, 1, true);
    return run(host, card, c);
  });
  return err == SDMMC_ERR_NO_BUFFER ? log_error(card, err) : err;
}

int sdmmc_write_multiple_block(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t addr, uint32_t count,
                               const uint8_t* buf) {
  command c(host, card, 25, addr, SDMMC_RSP_R1, 3, TIMEOUT_TRAN);
  c.with_data(card, const_cast<uint8_t*>(buf), BLOCK, count, true);
  c.with_stop();
  return run(host, card, c);
}

int sdio_rw_direct(sdmmc_host_t* host, sdmmc_slot_t* card, int mode, int func, uint32_t reg, uint8_t* data) {
  // Mode 0 reads, 1 writes, 2 writes and reads the register back. Reading function 0, register
  // 0x109 gives 0x109 << 9 = 0x21200. A write with a null data pointer sends zero.
  uint32_t arg = static_cast<uint32_t>(mode != 0) << 31 | static_cast<uint32_t>(func & 7) << 28 |
                 static_cast<uint32_t>(mode == 2) << 27 | (reg & 0x1ffff) << 9 | (mode != 0 && data ? *data : 0u);
  command c(host, card, 52, arg, SDMMC_RSP_R5, 1, TIMEOUT_INIT);
  int err = sdmmc_do_request(host, card, &c.req);
  if (err == 0) {
    // The register value is in bits 15 to 8 of the response and its flags in bits 23 to 16; a
    // plain write leaves *data as it was.
    if (mode != 1 && data) *data = static_cast<uint8_t>(sdmmc_get_bits(c.cmd.resp, 8, 8));
    card->last_status = sdmmc_get_bits(c.cmd.resp, 16, 8);
  }
  return finish(host, card, c, err);
}

int sd_app_set_bus_width(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t width) {
  int err = app_cmd(host, card);
  if (err) return err;
  // width is the card's own code, not a line count: 2 asks for four lines. card->bus_width is left
  // to the caller. CMD55 must come directly before, as opcode 6 alone means another command.
  command c(host, card, 6, width, SDMMC_RSP_R1, 1, TIMEOUT_INIT);
  return run(host, card, c);
}

int sd_app_set_wr_blk_erase_count(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t count) {
  int err = app_cmd(host, card);
  if (err) return err;
  // Tells the card how many blocks the coming multiple-block write will cover, so it can erase
  // them ahead.
  command c(host, card, 23, count, SDMMC_RSP_R1, 1, TIMEOUT_INIT);
  return run(host, card, c);
}

int sd_app_send_op_cond(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t arg, uint32_t* ocr) {
  int err = app_cmd(host, card);
  if (err) return err;
  command c(host, card, 41, arg, SDMMC_RSP_R3, 1, TIMEOUT_INIT);
  err = run(host, card, c);
  if (err == 0) {
    uint32_t w = sdmmc_get_bits(c.cmd.resp, 8, 32);
    if (ocr) *ocr = w;
    // Taken from every answer, but the bit is valid only once bit 31 reports ready; while the
    // caller polls, the last answer is the one that stays.
    card->ccs = (w >> 30) & 1;
  }
  return err;
}

int sd_app_set_clr_card_detect(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t value) {
  int err = app_cmd(host, card);
  if (err) return err;
  // Value 0 disconnects the card's pull-up on the detect line, which is also a data line;
  // sd_branch does this before it asks for the 4-bit bus.
  command c(host, card, 42, value, SDMMC_RSP_R1, 1, TIMEOUT_INIT);
  return run(host, card, c);
}
