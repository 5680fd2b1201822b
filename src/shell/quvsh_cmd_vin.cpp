// The video-input command: the video-input block's registers dumped or decoded, the frame rates of
// video input and video output measured from their interrupt counts, and the sensor pad mode. It
// reads only: nothing in the video path changes.
#include <cstdint>
#include <cstring>

#include "io.h"
#include "kernel.h"
#include "quvsh.h"
#include "src/drivers/soc/irq.h"
#include "src/drivers/soc/rct.h"
#include "src/drivers/vin/vin.h"
#include "src/system/sysutil.h"

namespace {

// Looks up the first argument in VIN_CMD_TABLE and hands the remaining arguments to the matching
// handler. Each handler checks its argument count first, then asks for the chip version, which
// decides whether a register block can be read or which interrupt line to count. Register handlers
// copy the words into a local array and print from that copy, so one printout comes from one read.
// The rate handler instead takes two samples with a sleep between them. Negative results report
// wrong usage, an unsupported chip or an undecodable state.
constexpr int IRQ_VIN = 2;
constexpr int IRQ_VOUT_OLD = 1;   // chip generations below 3 (and generation 5, minor 1 or 5)
constexpr int IRQ_VOUT_NEW = 42;
// Both output line numbers and the input line index an array of this many records, so valid
// indices are 0 to 62.
constexpr int IRQ_RECORDS = 63;
constexpr int RCT_WORDS = 4;

struct vin_subcmd {
  const char* name;
  int (*handler)(quvsh_env* env, int argc, char** argv);
};

bool same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

void chip(uint32_t* major, uint32_t* minor) {
  uint32_t revision = 0;
  rct_get_chip_version(major, minor, &revision);
}

// This board's generations reach the block at 0x60009000 through its driver; the chips with the
// block elsewhere have no such block here.
bool vin_block_here(uint32_t major, uint32_t minor) { return major == 1 || major == 2 || (major == 5 && minor == 5); }

// Prints two fields packed in one word: a from the upper 16 bits, b from the lower. The mask for a
// applies after the shift. With masks 0x1fff and 0xfff, 0x05000320 prints 1280 and then 800.
void print_window_pair(quvsh_env* env, const char* a, const char* b, uint32_t w, uint32_t a_mask, uint32_t b_mask) {
  quvsh_printf(env, "%s:\t\t%d\n", a, static_cast<int>((w >> 16) & a_mask));
  quvsh_printf(env, "%s:\t\t%d\n", b, static_cast<int>(w & b_mask));
}

// Decodes a register copy indexed by 32-bit word. The highest word used is 0x30 / 4 = 12, so r
// must hold at least 13 words.
void parse_regs(quvsh_env* env, const uint32_t* r) {
  uint32_t c = r[0];
  auto edge = [](uint32_t v, int bit) { return (v >> bit) & 1u ? "rising edge" : "falling edge"; };
  quvsh_printf(env, "S_Control:\t\t0x%x\n", c);
  quvsh_printf(env, "vs_pol:\t\t\t%s\n", edge(c, 0));
  quvsh_printf(env, "hs_pol:\t\t\t%s\n", edge(c, 1));
  quvsh_printf(env, "daata edge:\t\t\t%s\n", edge(c, 2));
  quvsh_printf(env, "emb_sync:\t\t\t%s\n", (c >> 4) & 1u ? "CCIR656" : "601");
  quvsh_printf(env, "sync_dir:\t\t\t%s\n", (c >> 5) & 1u ? "master" : "slave");
  quvsh_printf(env, "win_en :\t\t%d\n", static_cast<int>((c >> 7) & 1u));
  quvsh_printf(env, "field0_pol :\t\t%d\n", static_cast<int>((c >> 8) & 1u));
  quvsh_printf(env, "sony_field_mode :\t\t%d\n", static_cast<int>((c >> 9) & 1u));
  quvsh_printf(env, "vin_reset_on_interrupt_en:\t\t%d\n", static_cast<int>((c >> 11) & 1u));
  quvsh_printf(env, "yuv_mode :\t\t0x%x\n", (c >> 12) & 0xfu);
  quvsh_printf(env, "input_select :\t\t0x%x\n", (c >> 16) & 0x3u);
  // Bit 31 is tested before bit 30, so a word with both set prints reset. Run means that neither
  // is set.
  if (c & (1u << 31))
    quvsh_printf(env, "state :\t\t\treset\n");
  else if (c & (1u << 30))
    quvsh_printf(env, "state:\t\t\tidle\n");
  else
    quvsh_printf(env, "state:\t\t\trun\n");
  quvsh_printf(env, "\n\n");
  uint32_t s = r[2];
  quvsh_printf(env, "S_Status:\t\t0x%x\n", s);
  quvsh_printf(env, s & 1u ? "vsync: vsync detected\n" : "vsync: no vsync\n");
  if (s & (1u << 3)) quvsh_printf(env, "fifo to idsp: overflow\n");
  if (s & (1u << 4)) quvsh_printf(env, "short frame\n");
  if (s & (1u << 5)) quvsh_printf(env, "short line\n");
  quvsh_printf(env, "\n");
  // Offsets are written in bytes and divided by 4 to index words: 0x0c is r[3].
  print_window_pair(env, "S_Hwidth", "S_Vwidth", r[0x0c / 4], 0x1fff, 0xfff);
  print_window_pair(env, "S_Hoffset_bot", "S_Hoffset_top", r[0x10 / 4], 0x1fff, 0xfff);
  print_window_pair(env, "S_H", "S_V", r[0x14 / 4], 0x1fff, 0x1fff);
  print_window_pair(env, "S_Hcap_start", "S_Vcap_start", r[0x2c / 4], 0x1fff, 0xfff);
  print_window_pair(env, "S_Hcap_end", "S_Vcap_end", r[0x30 / 4], 0x1fff, 0xfff);
}

int vin_cmd_info(quvsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    quvsh_printf(env, "Usage: %s [dump|parse]\n", argv[0]);
    return -1;
  }
  uint32_t major = 0, minor = 0;
  chip(&major, &minor);
  if (!vin_block_here(major, minor)) {
    quvsh_printf(env, "Unsupported\n");
    return -1;
  }
  uint32_t regs[VIN_REG_WORDS];
  vin_read_regs(regs);
  if (same(argv[1], "dump")) {
    // Prints four words per row. The inner loop reads up to regs[i + 3], so VIN_REG_WORDS must be
    // a multiple of 4. The row label is a word index, not a byte offset: the second row starts
    // with 00000004.
    for (int i = 0; i < VIN_REG_WORDS; i += 4) {
      quvsh_printf(env, "%.8x: ", i);
      for (int j = 0; j < 4; j++) quvsh_printf(env, "%.8x ", regs[i + j]);
      if (i + 4 < VIN_REG_WORDS) quvsh_printf(env, "\n");
    }
    quvsh_printf(env, "\n");
  } else if (same(argv[1], "parse")) {
    parse_regs(env, regs);
  } else {
    quvsh_printf(env, "Usage: %s [dump|parse]\n", argv[0]);
    return -1;
  }
  return 0;
}

// The kernel time and the counts of the two lines, read together with the CPU locked.
void sample(int vout_line, SYSTIM* now, uint64_t* vin, uint64_t* vout) {
  static irq_info records[IRQ_RECORDS];
  // An interrupt or task switch between the clock read and the count read would pair a count with
  // the wrong time and skew the rate.
  loc_cpu();
  get_tim(now);
  irq_get_info(records, IRQ_RECORDS, 0, IRQ_RECORDS);
  unl_cpu();
  // Joins the two 32-bit halves: high 1 and low 5 give 4294967301. The cast must come before the
  // shift, as shifting a 32-bit value by 32 is undefined.
  auto count = [](const irq_info& r) { return static_cast<uint64_t>(r.count_high) << 32 | r.count_low; };
  *vin = count(records[IRQ_VIN]);
  *vout = vout_line < IRQ_RECORDS ? count(records[vout_line]) : 0;
}

// Divides the growth of each count by the measured time rather than the requested one, so a sleep
// that overruns does not distort the rate. 60 interrupts over 2000 ticks give 60 * 1000 / 2000 =
// 30.000.
int vin_cmd_irq(quvsh_env* env, int argc, char** argv) {
  uint32_t seconds = 0;
  if (argc != 2 || str_to_u32_whole(argv[1], &seconds) < 0) {
    quvsh_printf(env, "Usage: %s [time_sec]\n", argv[0]);
    return -1;
  }
  uint32_t major = 0, minor = 0;
  chip(&major, &minor);
  int vout_line = major < 3 || (major == 5 && (minor == 1 || minor == 5)) ? IRQ_VOUT_OLD : IRQ_VOUT_NEW;
  SYSTIM t0, t1;
  uint64_t vin0, vout0, vin1, vout1;
  sample(vout_line, &t0, &vin0, &vout0);
  dly_tsk(static_cast<RELTIM>(seconds) * 1000);
  sample(vout_line, &t1, &vin1, &vout1);
  // No time passed (0 seconds asked): no rate can be measured, and 0 is what the counts show.
  float elapsed = static_cast<float>(t1 - t0);
  // The counts are subtracted as integers before the conversion. A float keeps about 24 bits, so
  // converting large counts first would lose the small difference.
  float vin_rate = elapsed > 0 ? static_cast<float>(vin1 - vin0) * 1000.0f / elapsed : 0.0f;
  float vout_rate = elapsed > 0 ? static_cast<float>(vout1 - vout0) * 1000.0f / elapsed : 0.0f;
  quvsh_printf(env, "Vin frame rate:\t\t%.3f\n", static_cast<double>(vin_rate));
  quvsh_printf(env, "Vout frame rate:\t%.3f\n", static_cast<double>(vout_rate));
  return 0;
}

int vin_cmd_rct(quvsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    quvsh_printf(env, "Usage: %s [dump|parse]\n", argv[0]);
    return -1;
  }
  uint32_t major = 0, minor = 0;
  chip(&major, &minor);
  if (!(major == 1 || major == 2 || major == 3 || major == 5 || major == 6)) {
    quvsh_printf(env, "Unsupported\n");
    return -1;
  }
  uint32_t w[RCT_WORDS];
  rct_read_first_words(w, RCT_WORDS);
  if (same(argv[1], "dump")) {
    quvsh_printf(env, "%.8x: ", 0);
    for (uint32_t v : w) quvsh_printf(env, "%.8x ", v);
    quvsh_printf(env, "\n");
    return 0;
  }
  if (!same(argv[1], "parse")) {
    quvsh_printf(env, "Usage: %s [dump|parse]\n", argv[0]);
    return -1;
  }
  quvsh_printf(env, "LVDS_LVCMOS and LVDS_ASYNC Status: ");
  const char* mode = nullptr;
  if (major == 3) {
    // Generation 3 is judged by the low 22 bits of the first word: all set or all clear names a
    // mode, and a mixture leaves mode null.
    uint32_t low = w[0] & 0x3fffffu;
    mode = low == 0x3fffffu ? "LVCMOS mode" : low == 0 ? "LVDS mode" : nullptr;
  } else if (major == 5) {
    // Generation 5 uses 20 bits of the first word plus bits 24 to 27 of the second, which separate
    // two modes when the 20 bits are clear. A second word of 0x0f000000 then gives LVDS, and 0
    // gives SLVS.
    uint32_t low = w[0] & 0xfffffu, hi = (w[1] >> 24) & 0xfu;
    mode = low == 0xfffffu          ? "LVCMOS mode"
           : low == 0 && hi == 0xfu ? "LVDS mode"
           : low == 0 && hi == 0    ? "SLVS mode"
                                    : nullptr;
  }
  // Null means a mixed bit pattern, or a generation that passed the check above but has no
  // decoding here.
  if (!mode) return -1;
  quvsh_printf(env, "%s\n", mode);
  return 0;
}

// Both the dispatcher and the printed list walk this table, so a new subcommand needs only a
// handler and a row.
const vin_subcmd VIN_CMD_TABLE[] = {{"info", vin_cmd_info}, {"irq", vin_cmd_irq}, {"rct", vin_cmd_rct}};

int list(quvsh_env* env, int result) {
  quvsh_printf(env, "valid command for vin are:\n");
  for (const vin_subcmd& c : VIN_CMD_TABLE) quvsh_printf(env, "\t%s\n", c.name);
  return result;
}

}   // namespace

// Shifts the arguments by one: "vin irq 5" arrives with argc 3, and the handler gets argc 2 with
// argv[0] "irq". Returns -1 when no subcommand is given and -2 when it is unknown.
int quvsh_cmd_vin(quvsh_env* env, int argc, char** argv) {
  if (argc < 2) return list(env, -1);
  for (const vin_subcmd& c : VIN_CMD_TABLE)
    if (same(argv[1], c.name)) return c.handler(env, argc - 1, argv + 1);
  return list(env, -2);
}
