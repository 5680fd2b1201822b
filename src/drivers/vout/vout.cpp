// The video output controller driver (register page 0x60008000, channel 0's registers from 0x400).
#include "vout.h"

#include <cstring>

#include "io.h"
#include "kernel.h"
#include "src/drivers/soc/drv_print.h"
#include "src/drivers/soc/irq.h"
#include "src/drivers/vin/vin.h"

namespace {

// ---- Register map (offsets from the page) ----
constexpr uint32_t VOUT_PAGE = 0x60008000u;
constexpr uint32_t VOUT_CTRL = 0x400;
constexpr uint32_t VOUT_STATUS = 0x404;
constexpr uint32_t VOUT_FRAME_SIZE = 0x408;
constexpr uint32_t VOUT_HSYNC = 0x40c;
constexpr uint32_t VOUT_VSYNC0 = 0x410;
constexpr uint32_t VOUT_VSYNC1 = 0x414;
constexpr uint32_t VOUT_ACT_START = 0x418;
constexpr uint32_t VOUT_ACT_END = 0x41c;
constexpr uint32_t VOUT_VWIN_START = 0x420;
constexpr uint32_t VOUT_VWIN_END = 0x424;
constexpr uint32_t VOUT_BG = 0x428;
constexpr uint32_t VOUT_TV_PATH = 0x430;
constexpr uint32_t VOUT_OSD_FMT = 0x438;
constexpr uint32_t VOUT_PAT_A = 0x43c;   // four words
constexpr uint32_t VOUT_PAT_B = 0x44c;   // four words
constexpr uint32_t VOUT_OSD1_ZOOM = 0x45c;
constexpr uint32_t VOUT_OSD1_START = 0x460;
constexpr uint32_t VOUT_OSD1_END = 0x464;
constexpr uint32_t VOUT_OSD2_ZOOM = 0x468;
constexpr uint32_t VOUT_OSD2_START = 0x46c;
constexpr uint32_t VOUT_OSD2_END = 0x470;
constexpr uint32_t VOUT_CURSOR = 0x474;
// The range runs over 0x49c, which is VOUT_FIELD2_SIZE and not a filter word, so a loop over the
// filter has to step round it.
constexpr uint32_t VOUT_TV_FILTER = 0x478;   // 0x478-0x4a8
constexpr uint32_t VOUT_FIELD2_SIZE = 0x49c;
constexpr uint32_t VOUT_TV_LEVEL = 0x4ac;
constexpr uint32_t VOUT_DIG_TIMING0 = 0x660;
constexpr uint32_t VOUT_DIG_TIMING1 = 0x664;
constexpr uint32_t VOUT_DIG_TIMING2 = 0x668;
constexpr uint32_t VOUT_CSC_A_MATRIX = 0x66c;
constexpr uint32_t VOUT_CSC_A_CLAMP = 0x684;
constexpr uint32_t VOUT_CSC_H_MATRIX = 0x690;
constexpr uint32_t VOUT_CSC_H_CLAMP = 0x6a8;
constexpr uint32_t VOUT_CLUT = 0x800;

// Control word bits.
constexpr uint32_t CTRL_RESET_REQ = 1u << 31;
// The hardware raises this bit when a requested reset has finished. In the control shadow it also
// records that the output is still held in reset: vout_init and vout_reset put it there, and a
// start removes it.
constexpr uint32_t CTRL_RESET_DONE = 1u << 30;
// Both bits have to be set before a synchronised start is attempted; one alone counts as not
// following.
constexpr uint32_t CTRL_FOLLOW_INPUT = (1u << 24) | (1u << 25);
constexpr uint32_t CTRL_BIT20 = 1u << 20;
constexpr uint32_t CTRL_BITS15_16 = (1u << 15) | (1u << 16);
constexpr uint32_t CTRL_BIT4 = 1u << 4;
constexpr uint32_t CTRL_SHADOW_RESET = CTRL_RESET_DONE;
// The fields vout_set_ctrl_fields copies: 29, 26-28, 25, 24, 23, 22, 21, 19, 17, 18, 16, 15, 0-3,
// 11-12, 5, 4 and 20.
constexpr uint32_t CTRL_FIELDS = (1u << 29) | (7u << 26) | (1u << 25) | (1u << 24) | (1u << 23) | (1u << 22) |
                                 (1u << 21) | (1u << 19) | (1u << 17) | (1u << 18) | (1u << 16) | (1u << 15) | 0xfu |
                                 (3u << 11) | (1u << 5) | (1u << 4) | (1u << 20);

constexpr uint32_t STATUS_CLUT_READY = 1u << 5;

// Positions: columns in bits 16-27, rows in bits 0-10.
constexpr uint32_t POS_COL_SHIFT = 16, POS_COL_MASK = 0xfff, POS_ROW_MASK = 0x7ff;
// Bit 15 lies above the 11 row bits in the low half-word, so a position and this enable share the
// window's start word without overlapping.
constexpr uint32_t VWIN_ENABLE = 1u << 15;
// The enable shares the OSD zoom word with the level in bits 8-11 and the two zooms in bits 0-7;
// each setter must change its own bits alone.
constexpr uint32_t OSD_ENABLE = 1u << 12;
constexpr uint32_t OSD_LEVEL_SHIFT = 8, OSD_LEVEL_MASK = 0xfu << 8;
constexpr uint32_t CURSOR_ENABLE = 1u << 15;

// Register 0x438.
constexpr uint32_t FMT_OSD_MODE = 1u << 11;
// Pattern sizes are stored minus one in seven bits, so 1 to 128 can be expressed.
constexpr uint32_t FMT_PAT_A_SHIFT = 12, FMT_PAT_B_SHIFT = 19, FMT_PAT_SIZE_MASK = 0x7f;
constexpr uint32_t FMT_PAT_ON = 1u << 26;
constexpr uint32_t FMT_PAT_KIND = 1u << 27;

constexpr uint32_t DIG_TIMING_ENABLE = 1u << 31;

constexpr uint32_t VIN_IRQ_LINE = 2;

// A count of register reads, not a time: it bounds the reset wait so that a controller that never
// answers cannot hang the caller.
constexpr int RESET_POLLS = 2000;
constexpr int SYNC_START_FIELDS = 5;
constexpr TMO SYNC_START_TIMEOUT_MS = 1000;
constexpr FLGPTN FLAG_SYNC_STARTED = 0x1;
constexpr uint32_t BG_Y_MIN = 10;

// The address is absolute, base already added, so the flush needs no channel record.
struct queued_write {
  uint32_t addr;
  uint32_t value;
};

struct vout_chan {
  uint32_t present;
  // 0 while the output is being set up, when vout_write_reg goes straight to the hardware; 1 from
  // vout_start on, when it queues. vout_reset takes it back to 0.
  uint32_t queued;
  uint32_t base;
  ID flag;
  vout_mode_info mode;
  // Shadows.
  uint32_t cursor, osd_fmt, osd1_zoom, osd2_zoom, osd1_start, osd1_end, osd2_start, osd2_end, ctrl;
  uint32_t act_start, act_end, vwin_end, vwin_start, frame_size, hsync, vsync0, vsync1, field2_size, bg;
  uint32_t tv_path, tv_level;
};

// Two slots, but vout_init fills only the first; `present` stays 0 in the second, which is how
// chan_of refuses it.
vout_chan g_chan[VOUT_CHANNELS];
queued_write g_queue[VOUT_QUEUE_LEN];
// Changed under the CPU lock, because tasks add entries while the flush may run in an interrupt
// handler.
int g_queue_count;
int g_sync_fields;   // fields counted by the synchronised start's handler

// The range test comes first, so an out-of-range number never indexes the array.
vout_chan* chan_of(uint32_t chan) {
  if (chan >= VOUT_CHANNELS || !g_chan[chan].present) return nullptr;
  return &g_chan[chan];
}

void wr(const vout_chan& c, uint32_t offset, uint32_t value) { writel(c.base + offset, value); }
uint32_t rd(const vout_chan& c, uint32_t offset) { return readl(c.base + offset); }

// Values beyond the field widths are cut off, not refused. Column 144 and row 35 give 0x00900023.
uint32_t pos(uint32_t col, uint32_t row) { return ((col & POS_COL_MASK) << POS_COL_SHIFT) | (row & POS_ROW_MASK); }
uint32_t pos_col(uint32_t word) { return (word >> POS_COL_SHIFT) & POS_COL_MASK; }
uint32_t pos_row(uint32_t word) { return word & POS_ROW_MASK; }

// The CPU lock in whichever form the context needs; nothing when the caller holds it already.
struct cpu_lock {
  // Declared before `taken` on purpose: members are initialised in declaration order, and the
  // choice of lock call below reads it.
  bool isr = sns_ctx();
  // False when the CPU was locked already, so the destructor leaves the outer holder's lock in
  // place and nested use works.
  bool taken = !sns_loc() && (isr ? iloc_cpu() : loc_cpu()) == E_OK;
  ~cpu_lock() {
    if (taken) isr ? iunl_cpu() : unl_cpu();
  }
};

// The caller must hold the CPU lock. Entries go out in the order they were queued, so of two
// writes to one register the later one wins.
void flush_locked() {
  for (int i = 0; i < g_queue_count; i++) writel(g_queue[i].addr, g_queue[i].value);
  g_queue_count = 0;
}

void write_ctrl_shadow(const vout_chan& c) { wr(c, VOUT_CTRL, c.ctrl); }

// The start handler of the synchronised start, on the video input's interrupt: the output leaves
// reset at the fifth input field that shows the field flag. The line's edge is acknowledged at once:
// left latched, it would raise the interrupt again and again within one field, and the count would
// reach five at the first.
void sync_start_isr(uintptr_t arg) {
  irq_clear(VIN_IRQ_LINE, sync_start_isr);
  vout_chan& c = g_chan[arg];
  // The count is valid only while the output waits in reset and follows the input. Once the
  // release below has cleared the reset bit from the shadow, further interrupts end here, so the
  // output is released once per start.
  if (!(c.ctrl & CTRL_RESET_DONE) || (c.ctrl & CTRL_FOLLOW_INPUT) != CTRL_FOLLOW_INPUT) {
    g_sync_fields = 0;
    return;
  }
  if (!vin_get_field_flag()) return;
  // The first four flagged fields return here; the fifth goes on to the release.
  if (++g_sync_fields < SYNC_START_FIELDS) return;
  g_sync_fields = 0;
  if (!c.queued) return;
  // The release is just the shadow written without its two reset bits; all the other control
  // fields reach the hardware with the values set beforehand.
  c.ctrl &= ~(CTRL_RESET_REQ | CTRL_RESET_DONE);
  write_ctrl_shadow(c);
  printk("fid %d, vout 0x%x", SYNC_START_FIELDS, c.ctrl);
  // Wakes the task that waits in vout_start.
  iset_flg(c.flag, FLAG_SYNC_STARTED);
}

// The preset colour conversions. Matrix words pack two signed 13-bit values, low half first: c00, c01,
// c02, c10, c11, c12, c20, c21, c22 (1.0 = 0x400), then the offsets of the three outputs; clamp words
// hold a component's minimum in bits 0-15 and its maximum in bits 16-31.
#define CSC_IDENTITY \
  { 0x400, 0, 0x400, 0, 0x400, 0 }
// Y, Cb, Cr to studio-range R, G, B for the digital (panel) output, BT.601: R = Y + 1.402 Cr',
// G = Y - 0.344 Cb' - 0.714 Cr', B = Y + 1.772 Cb'.
#define CSC_YCC_TO_RGB \
  { 0x00000400, 0x0400059c, 0x1d251ea0, 0x07170400, 0x1f4d0000, 0x1f1d0087 }
// 8-bit samples to the analog DACs' 10 bits (x 4095/1024, rounded: 16 -> 64, 235 -> 940, 128 -> 512).
#define CSC_8_TO_10 \
  { 0x0fff, 0, 0x0fff, 0, 0x0fff, 0 }
// 0 to 1023 for all three components.
#define CLAMP_10_FULL \
  { 0x03ff0000, 0x03ff0000, 0x03ff0000 }
#define CLAMP_8_FULL \
  { 0x00ff0000, 0x00ff0000, 0x00ff0000 }
// Video range in 10 bits: 64 to 940 for the first component, 64 to 960 for the other two.
#define CLAMP_10_VIDEO \
  { 0x03ac0040, 0x03c00040, 0x03c00040 }
// Video range in 8 bits: 16 to 235 for the first component, 16 to 240 for the other two.
#define CLAMP_8_VIDEO \
  { 0x00eb0010, 0x00f00010, 0x00f00010 }
// 16 to 235 for all three components, as suits studio-range R, G, B.
#define CLAMP_8_LUMA_RANGE \
  { 0x00eb0010, 0x00eb0010, 0x00eb0010 }

// Only index 2 converts. Its offsets remove the 128 bias of Cb and Cr: -179 is about -1.402 x 128,
// 135 is (0.344 + 0.714) x 128 and -227 is -1.772 x 128, so a grey of 128, 128, 128 comes out as
// about 128 in each colour.
constexpr uint32_t CSC0_MATRIX[8][6] = {CSC_IDENTITY, CSC_IDENTITY, CSC_YCC_TO_RGB, CSC_IDENTITY,
                                        CSC_IDENTITY, CSC_IDENTITY, CSC_IDENTITY,   CSC_IDENTITY};
constexpr uint32_t CSC0_CLAMP[8][3] = {CLAMP_10_FULL, CLAMP_8_FULL, CLAMP_10_VIDEO, CLAMP_8_VIDEO,
                                       CLAMP_8_FULL,  CLAMP_8_FULL, CLAMP_8_FULL,   CLAMP_8_FULL};
// Index 1 scales to the converters' 10 bits and pairs with the 10-bit video clamp at index 1
// below.
constexpr uint32_t CSC1_MATRIX[2][6] = {CSC_IDENTITY, CSC_8_TO_10};
constexpr uint32_t CSC1_CLAMP[2][3] = {CLAMP_8_FULL, CLAMP_10_VIDEO};
// The HDMI path's matrix 0 takes Y, Cb, Cr to G, B, R.
constexpr uint32_t CSC2_MATRIX[8][6] = {{0x1ea70400, 0x04001d35, 0x000006ed, 0x00000400, 0x0084057b, 0x7f507f22},
                                        CSC_IDENTITY,
                                        CSC_IDENTITY,
                                        CSC_IDENTITY,
                                        CSC_IDENTITY,
                                        CSC_IDENTITY,
                                        CSC_IDENTITY,
                                        CSC_IDENTITY};
// Longer than the matrix table: matrix and clamp are chosen by separate indexes, so 8 to 11 are
// valid here although no matrix has those numbers.
constexpr uint32_t CSC2_CLAMP[12][3] = {CLAMP_8_FULL,       CLAMP_8_FULL,  CLAMP_8_FULL,   CLAMP_8_VIDEO,
                                        CLAMP_8_LUMA_RANGE, CLAMP_8_FULL,  CLAMP_8_FULL,   CLAMP_8_FULL,
                                        CLAMP_10_FULL,      CLAMP_10_FULL, CLAMP_10_VIDEO, CLAMP_10_VIDEO};

// Keeps each array with its own length, which vout_set_csc_preset checks an index against; a table
// that grows needs its count changed too.
struct csc_preset_table {
  const uint32_t (*matrix)[6];
  int matrices;
  const uint32_t (*clamp)[3];
  int clamps;
};
constexpr csc_preset_table CSC_PRESETS[3] = {
    {CSC0_MATRIX, 8, CSC0_CLAMP, 8},
    {CSC1_MATRIX, 2, CSC1_CLAMP, 2},
    {CSC2_MATRIX, 8, CSC2_CLAMP, 12},
};

// The TV-output path's filter words for the 576-line modes (0x478-0x4a8, 0x49c skipped).
constexpr uint32_t TV_FILTER_576[] = {0x3fc03fff, 0x3fc03fc0, 0xffc03fc0, 0x000ffe01, 0x00fffffc,
                                      0x00ff00ff, 0xff00ff00, 0xff00ff00, 0xff00ff00, 0,
                                      0xfc03fc00, 0xfc03fc03, 0x0003fc03};
// A single word for the first filter register; the 480-line modes leave the rest of the range as
// it is.
constexpr uint32_t TV_FILTER_480 = 0x00180005;
constexpr uint32_t TV_LEVEL_MASK = 0xfff;

}   // namespace

// Uses the fixed page address rather than the channel's base, which is still zero before vout_init
// has run.
uint32_t vout_hw_ctrl0() { return readl(VOUT_PAGE + VOUT_CTRL); }
uint32_t vout_hw_clut0_word() { return readl(VOUT_PAGE + VOUT_CLUT); }

// Prepares the software record only and touches no display register; vout_reset brings the
// hardware into step.
int vout_init() {
  vout_chan& c = g_chan[0];
  memset(static_cast<void*>(&c), 0, sizeof c);
  c.present = 1;
  c.base = VOUT_PAGE;
  c.ctrl = CTRL_SHADOW_RESET;
  T_CFLG cflg{TA_TPRI | TA_CLR, 0};
  ER_ID id = acre_flg(&cflg);
  // acre_flg returns a positive number on success and a negative error otherwise. 0 stands for no
  // flag, which the clr_flg calls test for.
  c.flag = id > 0 ? static_cast<ID>(id) : 0;
  return 0;
}

// On a timeout the result is -1 and the shadows, the queueing state and the background colour stay
// as they were.
int vout_reset(uint32_t chan) {
  vout_chan* c = chan_of(chan);
  if (!c) return -1;
  wr(*c, VOUT_CTRL, CTRL_RESET_REQ);
  uint32_t v = rd(*c, VOUT_CTRL);
  for (int i = 0; i < RESET_POLLS && !(v & CTRL_RESET_DONE); i++) v = rd(*c, VOUT_CTRL);
  bool done = v & CTRL_RESET_DONE;
  // Done on success and failure alike, on top of what the hardware reads back, so that the reset
  // state it reports is not disturbed.
  wr(*c, VOUT_CTRL, rd(*c, VOUT_CTRL) | CTRL_BIT4);
  if (!done) {
    printk("VOUT%d init failed", static_cast<int>(chan));
    return -1;
  }
  // Every other control field is dropped from the shadow, so the caller must set them again before
  // vout_start. The position and timing shadows are kept.
  c->ctrl = CTRL_SHADOW_RESET;
  // Clearing the zoom words also drops the OSD enables and levels that live in them.
  c->osd1_zoom = c->osd2_zoom = 0;
  c->osd_fmt = 0;
  // clr_flg ANDs the pattern with its argument, so 0 clears every bit.
  if (c->flag) clr_flg(c->flag, 0);
  // Must come before the background colour is set, so that the colour is written directly instead
  // of being queued.
  c->queued = 0;
  vout_set_bg_color(chan, 0x10, 0x80, 0x80);
  return 0;
}

// Releases the output from reset, either at once or, if `sync` is set and the control shadow
// follows the input, from sync_start_isr at a field of the video input. Control fields and timing
// should be in place before the call, since later vout_write_reg calls are queued.
int vout_start(uint32_t chan, uint32_t sync) {
  vout_chan* c = chan_of(chan);
  if (!c) return -1;
  // Leaves the other bits alone and removes a start left over from before, which would end the
  // wait below early.
  if (c->flag) clr_flg(c->flag, ~FLAG_SYNC_STARTED);
  // Already started: success, with nothing written.
  if (c->queued) return 0;
  if (sync && (c->ctrl & CTRL_FOLLOW_INPUT) == CTRL_FOLLOW_INPUT) {
    g_sync_fields = 0;
    // The channel number is handed to the handler as its argument, which it uses as the index into
    // g_chan.
    request_irq(VIN_IRQ_LINE, IRQF_MASK_WHILE_RUNNING | IRQF_SHARED, sync_start_isr, chan);
    irq_enable(VIN_IRQ_LINE, sync_start_isr);
    // Set before the wait because the handler refuses to release the output while this is 0.
    c->queued = 1;
    FLGPTN got = 0;
    // Bounded to a second, so an absent input signal cannot block the caller for good.
    twai_flg(c->flag, FLAG_SYNC_STARTED, TWF_ORW, &got, SYNC_START_TIMEOUT_MS);
    irq_disable(VIN_IRQ_LINE, sync_start_isr);
    irq_free(VIN_IRQ_LINE, sync_start_isr);
    return 0;
  }
  c->ctrl &= ~(CTRL_RESET_REQ | CTRL_RESET_DONE);
  write_ctrl_shadow(*c);
  c->queued = 1;
  return 0;
}

// A full queue is flushed at once before the write is added: the changes then span two frames, but
// none is lost.
void vout_write_reg(uint32_t chan, uint32_t offset, uint32_t value) {
  vout_chan* c = chan_of(chan);
  if (!c) return;
  // Nothing is on screen before the start, so set-up writes need no queue.
  if (!c->queued) {
    wr(*c, offset, value);
    return;
  }
  cpu_lock lock;
  if (g_queue_count == VOUT_QUEUE_LEN) flush_locked();
  // Writes to the same register are not merged; each takes an entry of its own.
  g_queue[g_queue_count++] = {c->base + offset, value};
}

void vout_flush_queue() {
  cpu_lock lock;
  flush_locked();
}

int vout_queue_count() { return g_queue_count; }

// A negative number becomes a huge unsigned one in the cast and is refused like any other bad
// channel.
uint32_t vout_get_status(int chan) {
  vout_chan* c = chan_of(static_cast<uint32_t>(chan));
  return c ? rd(*c, VOUT_STATUS) : 0;
}

// The reset bits 30 and 31 are outside CTRL_FIELDS, so a copied word can neither release the
// output nor reset it. The control register is written at once, not queued.
int vout_set_ctrl_fields(uint32_t chan, const uint32_t* word) {
  vout_chan* c = chan_of(chan);
  if (!c || !word) return -1;
  c->ctrl = (c->ctrl & ~CTRL_FIELDS) | (*word & CTRL_FIELDS);
  write_ctrl_shadow(*c);
  return 0;
}

// A pointer to the live shadow: a change made through it reaches the hardware with the next call
// that writes the shadow.
uint32_t* vout_get_ctrl_shadow(uint32_t chan) {
  vout_chan* c = chan_of(chan);
  return c ? &c->ctrl : nullptr;
}

// A pointer to the live record. vout_set_osd_window reads `kind`, `height` and `field_lines` from
// it, so fill it in before placing OSD windows.
vout_mode_info* vout_get_mode_info(uint32_t chan) {
  vout_chan* c = chan_of(chan);
  return c ? &c->mode : nullptr;
}

// Only bit 0 of `on` counts: 2 switches the bit off.
int vout_set_ctrl_bit20(uint32_t chan, uint32_t on) {
  vout_chan* c = chan_of(chan);
  if (!c) return -1;
  c->ctrl = (on & 1) ? c->ctrl | CTRL_BIT20 : c->ctrl & ~CTRL_BIT20;
  write_ctrl_shadow(*c);
  return 0;
}

// The sense is inverted: 0 sets the bit, any other value clears it.
int vout_set_ctrl_bit4(uint32_t chan, uint32_t clear) {
  vout_chan* c = chan_of(chan);
  if (!c) return -1;
  c->ctrl = clear == 0 ? c->ctrl | CTRL_BIT4 : c->ctrl & ~CTRL_BIT4;
  write_ctrl_shadow(*c);
  return 0;
}

int vout_set_ctrl_bits15_16(uint32_t chan, uint32_t on) {
  vout_chan* c = chan_of(chan);
  if (!c) return -1;
  c->ctrl = (on & 1) ? c->ctrl | CTRL_BITS15_16 : c->ctrl & ~CTRL_BITS15_16;
  write_ctrl_shadow(*c);
  return 0;
}

// The value lasts until the shadow is next written, for instance by vout_set_ctrl_bit20, which
// replaces it.
int vout_write_ctrl(uint32_t chan, uint32_t value) {
  vout_chan* c = chan_of(chan);
  if (!c) return -1;
  wr(*c, VOUT_CTRL, value);
  return 0;
}

// Sizes are stored minus one: 858 by 262 gives 857 and 261, the word 0x03590105. `height2` goes to
// its own register in the same way. A size of 0 would wrap to the field's maximum.
int vout_set_frame_size(uint32_t chan, uint32_t width, uint32_t height, uint32_t height2) {
  vout_chan* c = chan_of(chan);
  if (!c) return -1;
  c->frame_size = (((width - 1) & 0xfff) << 16) | ((height - 1) & 0x7ff);
  c->field2_size = (height2 - 1) & 0x7ff;
  wr(*c, VOUT_FRAME_SIZE, c->frame_size);
  wr(*c, VOUT_FIELD2_SIZE, c->field2_size);
  return 0;
}

// `which` picks the register: 0 horizontal with 12-bit values, 1 and 2 the two vertical ones with
// 15-bit values. `first` goes in the low half. Any other number changes nothing and returns -1.
int vout_set_sync(uint32_t chan, uint32_t which, uint32_t first, uint32_t second) {
  vout_chan* c = chan_of(chan);
  if (!c) return -1;
  switch (which) {
    case 0:
      c->hsync = (first & 0xfff) | ((second & 0xfff) << 16);
      wr(*c, VOUT_HSYNC, c->hsync);
      break;
    case 1:
      c->vsync0 = (first & 0x7fff) | ((second & 0x7fff) << 16);
      wr(*c, VOUT_VSYNC0, c->vsync0);
      break;
    case 2:
      c->vsync1 = (first & 0x7fff) | ((second & 0x7fff) << 16);
      wr(*c, VOUT_VSYNC1, c->vsync1);
      break;
    default: printk("Unknown mode: %d", static_cast<int>(which)); return -1;
  }
  return 0;
}

// Video and OSD windows are placed relative to this start, so set it before them; windows already
// placed do not move when it changes.
int vout_set_active_area(uint32_t chan, uint32_t col0, uint32_t col1, uint32_t row0, uint32_t row1) {
  vout_chan* c = chan_of(chan);
  if (!c) return -1;
  c->act_start = pos(col0, row0);
  c->act_end = pos(col1, row1);
  wr(*c, VOUT_ACT_START, c->act_start);
  wr(*c, VOUT_ACT_END, c->act_end);
  return 0;
}

// Luma of 10 or less is raised to 10. The word holds Y, Cb, Cr from bit 16 down: 0x10, 0x80, 0x80
// becomes 0x00108080.
int vout_set_bg_color(uint32_t chan, uint32_t y, uint32_t cb, uint32_t cr) {
  vout_chan* c = chan_of(chan);
  if (!c) return -1;
  if (y <= BG_Y_MIN) y = BG_Y_MIN;
  c->bg = ((y & 0xff) << 16) | ((cb & 0xff) << 8) | (cr & 0xff);
  vout_write_reg(chan, VOUT_BG, c->bg);
  return 0;
}

// The end position is inclusive. With the active area starting at column 144, row 35, a 720 by 480
// window at 0, 0 runs to column 863, row 514. The enable bit in the start word is kept, so a
// visible window stays visible when moved.
int vout_set_video_window(uint32_t chan, uint32_t width, uint32_t height, uint32_t x, uint32_t y) {
  vout_chan* c = chan_of(chan);
  if (!c) return -1;
  uint32_t col = pos_col(c->act_start) + x, row = pos_row(c->act_start) + y;
  c->vwin_start = (c->vwin_start & VWIN_ENABLE) | pos(col, row);
  c->vwin_end = pos(col + width - 1, row + height - 1);
  vout_write_reg(chan, VOUT_VWIN_START, c->vwin_start);
  vout_write_reg(chan, VOUT_VWIN_END, c->vwin_end);
  return 0;
}

// Positions an OSD plane relative to the active area and sets its zoom. A layer other than the two
// OSD planes is ignored with result 0.
int vout_set_osd_window(uint32_t chan, uint32_t layer, uint32_t width, uint32_t height, uint32_t, uint32_t x,
                        uint32_t y, uint32_t hzoom, uint32_t vzoom) {
  vout_chan* c = chan_of(chan);
  if (!c) return -1;
  uint32_t *zoom, *start, *end, zoom_reg, start_reg, end_reg;
  if (layer == VOUT_LAYER_OSD1) {
    zoom = &c->osd1_zoom, start = &c->osd1_start, end = &c->osd1_end;
    zoom_reg = VOUT_OSD1_ZOOM, start_reg = VOUT_OSD1_START, end_reg = VOUT_OSD1_END;
  } else if (layer == VOUT_LAYER_OSD2) {
    zoom = &c->osd2_zoom, start = &c->osd2_start, end = &c->osd2_end;
    zoom_reg = VOUT_OSD2_ZOOM, start_reg = VOUT_OSD2_START, end_reg = VOUT_OSD2_END;
  } else {
    return 0;
  }
  // Pixel repetition stretches columns only: with `kind` 2 the shift is 1, so x and width both
  // double.
  uint32_t s = c->mode.kind / 2;
  uint32_t col0 = pos_col(c->act_start) + (x << s), row0 = pos_row(c->act_start) + y;
  // Each field of a two-field mode carries half the lines, so an even vertical zoom is halved.
  uint32_t v = vzoom;
  // Two-field modes are those where `height` and `field_lines` differ: with 480 and 240, a zoom of
  // 2 is programmed as 1. An odd zoom stays as it is.
  if (c->mode.height != c->mode.field_lines && (vzoom % 2) == 0) v = vzoom / 2;
  // The on-screen extent uses the full zoom, not the halved one: 240 lines at zoom 2 from row 35
  // end at row 514.
  uint32_t row1 = row0 + vzoom * height - 1;
  uint32_t col1 = col0 + ((width * hzoom) << s) - 1;
  *start = pos(col0, row0);
  *end = pos(col1, row1);
  *zoom = (*zoom & ~0xffu) | ((hzoom - 1) & 0xf) | (((v - 1) & 0xf) << 4);
  // The zoom word keeps bits 8 and up, so the layer's level and enable survive. Zooms are stored
  // minus one in four bits each, which covers 1 to 16.
  vout_write_reg(chan, start_reg, *start);
  vout_write_reg(chan, end_reg, *end);
  vout_write_reg(chan, zoom_reg, *zoom);
  return 0;
}

// The mask is the complete set: a layer whose bit is missing is switched off. Positions, zooms and
// levels in the same words are untouched.
int vout_enable_layers(uint32_t chan, uint32_t mask) {
  vout_chan* c = chan_of(chan);
  if (!c) return -1;
  auto set = [](uint32_t& word, uint32_t bit, bool on) { word = on ? word | bit : word & ~bit; };
  set(c->vwin_start, VWIN_ENABLE, mask & VOUT_EN_VIDEO);
  set(c->osd1_zoom, OSD_ENABLE, mask & VOUT_EN_OSD1);
  set(c->osd2_zoom, OSD_ENABLE, mask & VOUT_EN_OSD2);
  set(c->cursor, CURSOR_ENABLE, mask & VOUT_EN_CURSOR);
  vout_write_reg(chan, VOUT_VWIN_START, c->vwin_start);
  vout_write_reg(chan, VOUT_OSD1_ZOOM, c->osd1_zoom);
  vout_write_reg(chan, VOUT_OSD2_ZOOM, c->osd2_zoom);
  vout_write_reg(chan, VOUT_CURSOR, c->cursor);
  return 0;
}

// Any layer other than VOUT_LAYER_OSD1 is taken as OSD2. The level is cut to four bits, and the
// whole zoom word is written at once instead of being queued.
int vout_set_layer_level(uint32_t chan, uint32_t layer, uint32_t level) {
  vout_chan* c = chan_of(chan);
  if (!c) return -1;
  uint32_t& zoom = layer == VOUT_LAYER_OSD1 ? c->osd1_zoom : c->osd2_zoom;
  zoom = (zoom & ~OSD_LEVEL_MASK) | ((level & 0xf) << OSD_LEVEL_SHIFT);
  wr(*c, layer == VOUT_LAYER_OSD1 ? VOUT_OSD1_ZOOM : VOUT_OSD2_ZOOM, zoom);
  return 0;
}

// Modes 1 and 2 have the same effect here: both set the one mode bit, and 0 clears it.
int vout_set_osd_mode(uint32_t chan, uint32_t mode) {
  vout_chan* c = chan_of(chan);
  if (!c) return -1;
  if (mode > 2) {
    printk("unsupport mode!");
    return -1;
  }
  c->osd_fmt = mode ? c->osd_fmt | FMT_OSD_MODE : c->osd_fmt & ~FMT_OSD_MODE;
  wr(*c, VOUT_OSD_FMT, c->osd_fmt);
  return 0;
}

// Packs blend into bits 28-31 and Y, Cb, Cr into bits 16-23, 8-15 and 0-7. YUV input is packed as
// given; RGB is converted first and limited to video range.
uint32_t vout_clut_entry(const uint8_t colour[3], uint8_t blend, uint32_t is_yuv) {
  int32_t y, cb, cr;
  if (is_yuv) {
    y = colour[0], cb = colour[1], cr = colour[2];
  } else {
    // 64 bits are needed: the products are scaled by 2^24, and with the chroma bias added they
    // exceed 32-bit signed range.
    int64_t r = colour[0], g = colour[1], b = colour[2];
    // The weights are 0.299, 0.587 and 0.114 and add up to exactly 2^24. Pure red (255, 0, 0)
    // gives Y 76, Cb 85 and Cr 255, limited to 240 below; with blend 15 the entry is 0xf04c55f0.
    y = static_cast<int32_t>((0x4c8b43 * r + 2 * 0x4b22d1 * g + 0x1d2f1b * b) >> 24);
    // Adding 2^31 is the chroma bias of 128 at this scale.
    cb = static_cast<int32_t>(((b - y) * 0x90a3d7 + (1ll << 31)) >> 24);
    cr = static_cast<int32_t>(((r - y) * 0xb6872b + (1ll << 31)) >> 24);
    // Limited only now, because both chroma lines above need the unlimited luma.
    y = y < 16 ? 16 : y > 235 ? 235 : y;
    cb = cb < 16 ? 16 : cb > 240 ? 240 : cb;
    cr = cr < 16 ? 16 : cr > 240 ? 240 : cr;
  }
  return (static_cast<uint32_t>(blend & 0xf) << 28) | (static_cast<uint32_t>(y & 0xff) << 16) |
         (static_cast<uint32_t>(cb & 0xff) << 8) | static_cast<uint32_t>(cr & 0xff);
}

// Loads the whole table directly, not through the queue, and waits for the ready bit before each
// entry.
int vout_load_clut(uint32_t chan, const uint8_t colours[VOUT_CLUT_ENTRIES][3], const uint8_t blend[VOUT_CLUT_ENTRIES],
                   uint32_t is_yuv) {
  vout_chan* c = chan_of(chan);
  if (!c || !colours || !blend) return -1;
  for (int i = 0; i < VOUT_CLUT_ENTRIES; i++) {
    uint32_t entry = vout_clut_entry(colours[i], blend[i], is_yuv);
    while (!(rd(*c, VOUT_STATUS) & STATUS_CLUT_READY)) cpu_relax();
    // Entries are a word apart, so the last one, 255, lies at 0xbfc.
    wr(*c, VOUT_CLUT + 4 * i, entry);
  }
  return 0;
}

// Shows or hides a test pattern. Each kind has its own size field and parameter words, so setting
// one leaves the other's alone; an unknown kind returns -1 before anything is changed.
int vout_set_test_pattern(uint32_t chan, const vout_test_pattern* p) {
  vout_chan* c = chan_of(chan);
  if (!c || !p) return -1;
  if (p->on == 1) {
    uint32_t params;
    if (p->kind == 0) {
      c->osd_fmt = (c->osd_fmt & ~(FMT_PAT_SIZE_MASK << FMT_PAT_A_SHIFT)) |
                   (((p->size - 1) & FMT_PAT_SIZE_MASK) << FMT_PAT_A_SHIFT);
      params = VOUT_PAT_A;
    } else if (p->kind == 1) {
      c->osd_fmt = (c->osd_fmt & ~(FMT_PAT_SIZE_MASK << FMT_PAT_B_SHIFT)) |
                   (((p->size - 1) & FMT_PAT_SIZE_MASK) << FMT_PAT_B_SHIFT);
      params = VOUT_PAT_B;
    } else {
      printk("The selected pattern does not exist");
      return -1;
    }
    c->osd_fmt = (p->kind & 1) ? c->osd_fmt | FMT_PAT_KIND : c->osd_fmt & ~FMT_PAT_KIND;
    // The parameters go in before the format word that switches the pattern on, so it does not
    // start with old ones.
    for (int i = 0; i < 4; i++) wr(*c, params + 4 * i, p->p[i]);
    c->osd_fmt |= FMT_PAT_ON;
  } else if (p->on == 0) {
    c->osd_fmt &= ~FMT_PAT_ON;
  }
  wr(*c, VOUT_OSD_FMT, c->osd_fmt);
  return 0;
}

// Selector 0 hides the test pattern; 1 shows pattern A with size 2, any other value pattern A with
// size 4, differing also in the last parameter word.
int vout_set_lcd_format(uint32_t chan, uint32_t selector, uint32_t a, uint32_t b, uint32_t cc, uint32_t d) {
  vout_chan* c = chan_of(chan);
  if (!c) return -1;
  vout_test_pattern p{};
  if (selector == 0) {
    p.on = 0;
  } else if (selector == 1) {
    p = {2, 1, 0, {0, 0, 0, 1}};
  } else {
    p = {4, 1, 0, {0, 0, 0, 3}};
  }
  vout_set_test_pattern(chan, &p);
  // Read after vout_set_test_pattern, which has just changed the pattern bits in this shadow; an
  // earlier copy would undo them.
  uint32_t f = c->osd_fmt & ~((3u << 9) | (1u << 8) | (7u << 4) | 7u | FMT_OSD_MODE);
  // `a` is split: its low two bits go to bits 9-10 and its third to bit 8, so 5 becomes 0x300.
  f |= (a & 3) << 9;
  f |= ((a >> 2) & 1) << 8;
  f |= (b & 7) << 4;
  f |= cc & 7;
  // This is the same bit as FMT_OSD_MODE, so whichever of this function and vout_set_osd_mode is
  // called last decides it.
  f |= (d & 1) << 11;
  c->osd_fmt = f;
  wr(*c, VOUT_OSD_FMT, c->osd_fmt);
  return 0;
}

int vout_set_lcd_extra_timing(uint32_t chan, uint32_t enable, uint32_t first, uint32_t second, uint32_t third) {
  vout_chan* c = chan_of(chan);
  if (!c) return -1;
  // Bit 31 comes from `enable` alone; the one in `first` is masked out.
  wr(*c, VOUT_DIG_TIMING0, (enable ? DIG_TIMING_ENABLE : 0) | (first & ~DIG_TIMING_ENABLE));
  wr(*c, VOUT_DIG_TIMING1, second);
  wr(*c, VOUT_DIG_TIMING2, third);
  return 0;
}

// Programs the TV path for modes 2 and 5 (480-line filter) or 4 and 6 (576-line filter). `off`
// equal to 1 clears the path word and ignores the mode; an unlisted mode writes nothing and
// returns 0.
int vout_set_tv_format(uint32_t chan, uint32_t mode, uint32_t off, uint32_t flag) {
  vout_chan* c = chan_of(chan);
  if (!c) return -1;
  if (off == 1) {
    c->tv_path = 0;
    wr(*c, VOUT_TV_PATH, 0);
    return 0;
  }
  constexpr uint32_t KEPT24 = 1u << 24, KEPT23_24 = (1u << 23) | (1u << 24), BIT23 = 1u << 23;
  if (mode == 2 || mode == 5) {
    if (mode == 5) {
      // Of the old word only bit 24 survives; bit 23 is set afresh from `flag`.
      c->tv_path = (c->tv_path & KEPT23_24 & ~BIT23) | 0x780bb814 | (flag == 1 ? BIT23 : 0);
      c->tv_level = (c->tv_level & ~TV_LEVEL_MASK) | (flag == 1 ? 0x6a5 : 0);
      wr(*c, VOUT_TV_LEVEL, c->tv_level);
    } else {
      c->tv_path = (c->tv_path & KEPT24) | 0x3404d822;
    }
    wr(*c, VOUT_TV_FILTER, TV_FILTER_480);
    wr(*c, VOUT_TV_PATH, c->tv_path);
  } else if (mode == 4 || mode == 6) {
    if (mode == 6) {
      c->tv_path = (c->tv_path & KEPT23_24 & ~BIT23) | 0x040b781a | (flag == 1 ? BIT23 : 0);
      c->tv_level = (c->tv_level & ~TV_LEVEL_MASK) | 0x458;
      wr(*c, VOUT_TV_LEVEL, c->tv_level);
    } else {
      c->tv_path = (c->tv_path & KEPT24) | 0x0204a02a;
    }
    wr(*c, VOUT_TV_PATH, c->tv_path);
    for (size_t i = 0; i < sizeof TV_FILTER_576 / sizeof TV_FILTER_576[0]; i++) {
      uint32_t off_i = VOUT_TV_FILTER + 4 * static_cast<uint32_t>(i);
      // The table's entry for this offset is a filler; writing it would overwrite the second
      // field's size set by vout_set_frame_size.
      if (off_i == VOUT_FIELD2_SIZE) continue;
      wr(*c, off_i, TV_FILTER_576[i]);
    }
  }
  return 0;
}

// A null matrix or clamp leaves those registers as they are. The two analog paths share one
// register set, so the later call wins; an unknown path returns 0 with nothing written.
int vout_set_csc(uint32_t chan, uint32_t path, const uint32_t* matrix, const uint32_t* clamp) {
  vout_chan* c = chan_of(chan);
  if (!c) return -1;
  uint32_t m, k;
  if (path == VOUT_CSC_ANALOG || path == VOUT_CSC_ANALOG_ALT) {
    m = VOUT_CSC_A_MATRIX, k = VOUT_CSC_A_CLAMP;
  } else if (path == VOUT_CSC_HDMI) {
    m = VOUT_CSC_H_MATRIX, k = VOUT_CSC_H_CLAMP;
  } else {
    return 0;
  }
  if (matrix)
    for (int i = 0; i < 6; i++) wr(*c, m + 4 * i, matrix[i]);
  if (clamp)
    for (int i = 0; i < 3; i++) wr(*c, k + 4 * i, clamp[i]);
  return 0;
}

// An index outside a table skips that array.
int vout_set_csc_preset(uint32_t chan, uint32_t path, uint32_t matrix, uint32_t clamp) {
  // Keeps the index below inside CSC_PRESETS; the call with null arrays writes nothing but still
  // reports a bad channel.
  if (path > 2) return vout_set_csc(chan, path, nullptr, nullptr);
  const csc_preset_table& t = CSC_PRESETS[path];
  // On path 1, matrix 1 selects the 8-to-10-bit scaling, while matrix 2 is past the end and leaves
  // the matrix registers alone.
  const uint32_t* mp = matrix < static_cast<uint32_t>(t.matrices) ? t.matrix[matrix] : nullptr;
  const uint32_t* cp = clamp < static_cast<uint32_t>(t.clamps) ? t.clamp[clamp] : nullptr;
  return vout_set_csc(chan, path, mp, cp);
}
