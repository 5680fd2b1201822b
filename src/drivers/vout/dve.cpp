// The TV encoder driver: the VOUT channel's timing, clock and analog path for eight modes, and for NTSC
// and PAL the encoder's own registers. The shadows of the read-modify-write registers are updated
// before each write, so the registers always equal their shadow.
#include "dve.h"

#include <cstring>

#include "io.h"
#include "src/drivers/soc/drv_print.h"
#include "src/drivers/soc/rct.h"
#include "vout.h"

namespace {

// ---- Register map: words on the VOUT page, one byte value each ----
constexpr uint32_t DVE_PAGE = 0x60008000u;
constexpr uint32_t DVE_PHASE_INC0 = 0x80;   // 0x80-0x8c: subcarrier increment, low byte first
constexpr uint32_t DVE_PHASE_OFS0 = 0x90;   // 0x90-0x9c
constexpr uint32_t DVE_A0 = 0xa0;
constexpr uint32_t DVE_BLANK0 = 0xa8, DVE_BLANK1 = 0xac;
constexpr uint32_t DVE_BURST0 = 0xb0, DVE_BURST1 = 0xb4;
constexpr uint32_t DVE_STD = 0xb8;
constexpr uint32_t DVE_BC = 0xbc;
constexpr uint32_t DVE_C8 = 0xc8, DVE_CC = 0xcc;
constexpr uint32_t DVE_D0 = 0xd0;
constexpr uint32_t DVE_E0 = 0xe0, DVE_E4 = 0xe4;
constexpr uint32_t DVE_E8 = 0xe8;   // 0xe8-0xf8
// The END offsets are inclusive: 0x104 to 0x114 is five words.
constexpr uint32_t DVE_ZERO_A = 0x104, DVE_ZERO_A_END = 0x114;
constexpr uint32_t DVE_ZERO_B = 0x120, DVE_ZERO_B_END = 0x130;
constexpr uint32_t DVE_134 = 0x134;
constexpr uint32_t DVE_ZERO_C = 0x138, DVE_ZERO_C_END = 0x15c;
constexpr uint32_t DVE_160 = 0x160, DVE_164 = 0x164, DVE_168 = 0x168, DVE_16C = 0x16c;
constexpr uint32_t DVE_180 = 0x180;

constexpr uint32_t VOUT_CTRL_HOLD = 0x60000000u, VOUT_CTRL_RESET = 0x80000000u;
constexpr int CTRL_PULSE_LOOPS = 100;

// Shadows of the read-modify-write registers.
struct dve_shadow {
  // Starts at zero and is never loaded from the hardware, so bits that no function here sets are
  // written as 0.
  uint32_t a0, b8, bc, d0, e0, e4, r134, r160, r164, r180;
};
dve_shadow g_sh;

void wr(uint32_t offset, uint32_t value) { writel(DVE_PAGE + offset, value); }
// Changes to the shadowed registers go through here; a bare wr would leave the shadow stale, and
// the next masked update would then undo that write.
void set(uint32_t& shadow, uint32_t offset, uint32_t value) {
  shadow = value;
  wr(offset, value);
}

// One row holds all that dve_set_mode needs for a mode. The active area is given as inclusive
// first and last positions: 260 to 1539 is 1280 pixels and 25 to 744 is 720 lines. NTSC spends two
// clocks on a pixel, so 274 to 1713 is 1440 clocks for 720 pixels.
struct tve_mode {
  uint32_t mode;
  const char* name;
  uint32_t hz;
  // ctrl_and keeps the control bits that the mode does not own, then ctrl_or adds the mode's own.
  uint32_t ctrl_and, ctrl_or;
  uint32_t h_total, v_top, v_bottom;
  uint32_t hsync[2], vsync[2];
  // True for the interlaced rows, whose field_lines is half the height; they need a sync setting
  // for the second field as well.
  bool bottom_sync;
  uint32_t act[4];
  uint32_t csc[3];
  uint16_t width, height;
  uint8_t rate;
  uint16_t field_lines;
  uint8_t kind;
  bool fixed_format;   // colour format 2, not the caller's
};

// clang-format off
constexpr tve_mode TVE_MODES[] = {
    {1, "Analog TV 720@60P", 74175824, 0xe1de7ff0, 0x0c4e0004, 1650, 750, 750, {0, 1}, {0, 1650}, false, {260, 1539, 25, 744}, {1, 1, 1}, 1280, 720, 1, 720, 1, true},
    {2, "Analog TV 480P", 27000000, 0xe1de7ff0, 0x0c4e0001, 858, 525, 525, {0, 1}, {0, 858}, false, {122, 841, 36, 518}, {1, 1, 1}, 720, 480, 1, 480, 1, false},
    {3, "Analog TV 1080I", 74175824, 0xe1fe7ff0, 0x0c6e0006, 2200, 563, 563, {44, 87}, {0, 1}, true, {192, 2111, 21, 560}, {1, 1, 1}, 1920, 1080, 0, 540, 1, true},
    {4, "Analog TV 576P", 27000000, 0xe1de7ff0, 0x0c4e0003, 864, 625, 625, {0, 1}, {0, 864}, false, {132, 851, 44, 619}, {1, 1, 1}, 720, 576, 50, 576, 1, false},
    {5, "NTSC TV", 27000000, 0xe1f7fff0, 0x0c218000, 1716, 263, 263, {0, 1}, {0, 1}, true, {274, 1713, 22, 261}, {1, 0, 0}, 720, 480, 0, 240, 2, false},
    {6, "PAL TV", 27000000, 0xe1f7fff0, 0x0c218002, 1728, 313, 313, {0, 1}, {0, 1}, true, {286, 1725, 23, 311}, {1, 0, 0}, 720, 576, 25, 288, 2, false},
    {7, "K5 Analog TV 720@50P", 74250000, 0xe1de7ff0, 0x0c4e0005, 1980, 750, 750, {0, 1}, {0, 1980}, false, {260, 1539, 25, 744}, {1, 1, 1}, 1280, 720, 50, 720, 1, true},
    {8, "Analog TV 1080I", 74250000, 0xe1fe7ff0, 0x0c6e0007, 2640, 563, 563, {44, 87}, {0, 1}, true, {192, 2111, 21, 560}, {1, 1, 1}, 1920, 1080, 25, 540, 1, true},
};
// clang-format on

// The NTSC and PAL encoder settings.
struct sd_standard {
  // The increment is a fraction of 2^32 per 27 MHz clock. The NTSC bytes form 0x21f07c1f, which
  // gives about 3.5795 MHz; the PAL bytes form 0x2a098acb, about 4.4336 MHz.
  uint8_t phase_inc[4];
  uint8_t blank[2], blank_variant[2];
  uint8_t burst[2], burst_variant[2];
  uint8_t c8[2], c8_variant[2];
  bool pal;
  uint8_t e0;
  uint8_t tail[5];   // 0xe8-0xf8
};
constexpr sd_standard NTSC = {
    {0x1f, 0x7c, 0xf0, 0x21}, {0x8c, 0x78}, {0x7e, 0x7e}, {0x14, 8}, {0x14, 8}, {0xc4, 0}, {0, 0}, false, 8,
    {0, 0, 0, 3, 0x59}};
constexpr sd_standard PAL = {
    {0xcb, 0x8a, 0x09, 0x2a}, {0x7e, 0x7e}, {0x7e, 0x7e}, {0x13, 8}, {0x13, 0x10}, {0xd3, 0x2d}, {0, 0}, true, 9,
    {0, 0, 0, 3, 0x5f}};

// Loads the complete encoder set for one standard. Registers with a shadow have only their low
// bits replaced, the others are written whole, so switching between NTSC and PAL leaves no setting
// of the previous standard in the fields written here.
void setup_sd(const sd_standard& s, uint32_t variant, uint32_t flag) {
  for (int i = 0; i < 4; i++) wr(DVE_PHASE_INC0 + 4 * i, s.phase_inc[i]);
  for (int i = 0; i < 4; i++) wr(DVE_PHASE_OFS0 + 4 * i, 0);
  set(g_sh.a0, DVE_A0, g_sh.a0 & ~0xfu);
  // Any nonzero variant picks the alternative pairs for blank, burst and c8, while DVE_BC takes
  // just the lowest bit of variant.
  const uint8_t* blank = variant ? s.blank_variant : s.blank;
  wr(DVE_BLANK0, blank[0]);
  wr(DVE_BLANK1, blank[1]);
  const uint8_t* burst = variant ? s.burst_variant : s.burst;
  wr(DVE_BURST0, burst[0]);
  wr(DVE_BURST1, burst[1]);
  // The low byte is rebuilt from nothing: NTSC gives 0x10, PAL 0x03 with variant 0 and 0x00
  // otherwise, and flag adds 0x20. A bit 5 set earlier by dve_set_ctrl_bit5 is therefore lost
  // unless flag is set.
  uint32_t std = (flag ? 1u << 5 : 0);
  if (!s.pal)
    std |= 1u << 4;
  else if (!variant)
    std |= 0x3;
  set(g_sh.b8, DVE_STD, (g_sh.b8 & ~0xffu) | std);
  set(g_sh.bc, DVE_BC, (g_sh.bc & ~0xfu) | ((variant & 1) << 3));
  const uint8_t* c8 = variant ? s.c8_variant : s.c8;
  wr(DVE_C8, c8[0]);
  wr(DVE_CC, c8[1]);
  // Bit 1 marks PAL and bit 0 variant 0: plain PAL gives 3, plain NTSC 1, PAL with a variant 2,
  // NTSC with a variant 0.
  uint32_t d0 = g_sh.d0 & ~0x3u;
  if (s.pal) d0 |= 0x2;
  if (!variant) d0 |= 0x1;
  set(g_sh.d0, DVE_D0, d0);
  set(g_sh.e0, DVE_E0, (g_sh.e0 & ~0xffu) | s.e0);
  set(g_sh.e4, DVE_E4, g_sh.e4 & ~0xffu);
  for (int i = 0; i < 5; i++) wr(DVE_E8 + 4 * i, s.tail[i]);
  for (uint32_t r = DVE_ZERO_A; r <= DVE_ZERO_A_END; r += 4) wr(r, 0);
  for (uint32_t r = DVE_ZERO_B; r <= DVE_ZERO_B_END; r += 4) wr(r, 0);
  set(g_sh.r134, DVE_134, g_sh.r134 & ~0xffu);
  for (uint32_t r = DVE_ZERO_C; r <= DVE_ZERO_C_END; r += 4) wr(r, 0);
  set(g_sh.r160, DVE_160, (g_sh.r160 & ~0xffu) | 0x80);
  set(g_sh.r164, DVE_164, (g_sh.r164 & ~0xf7u) | (0x5cu & 0xf7u));
  wr(DVE_168, 0);
  wr(DVE_16C, 0);
  set(g_sh.r180, DVE_180, g_sh.r180 & ~0x3u);
}

// Fills the stop slot with a call that succeeds and leaves the hardware alone.
int nothing0(vout_tve_dev*) { return 0; }

}   // namespace

int dve_register() {
  // Zeroed first, so that slots not assigned below are null and the name stays terminated after
  // the shortened copy.
  vout_tve_dev d{};
  strncpy(d.name, "QUVORETTE ON-CHIP DVE", sizeof d.name - 1);
  d.chan = 0;
  d.set_mode = dve_set_mode;
  d.stop = nothing0;
  d.set_ctrl_bit5 = dve_set_ctrl_bit5;
  d.set_format = dve_set_format;
  d.setup_ntsc = dve_setup_ntsc;
  d.setup_pal = dve_setup_pal;
  return tve_register(0, &d);
}

int dve_setup_ntsc(vout_tve_dev*, uint32_t variant, uint32_t flag) {
  setup_sd(NTSC, variant, flag);
  return 0;
}

int dve_setup_pal(vout_tve_dev*, uint32_t variant, uint32_t flag) {
  setup_sd(PAL, variant, flag);
  return 0;
}

// Works on the shadow so that the standard bits chosen by setup_sd survive. The next NTSC or PAL
// mode set clears the bit again, because dve_set_mode passes flag 0.
int dve_set_ctrl_bit5(vout_tve_dev*, uint32_t on) {
  set(g_sh.b8, DVE_STD, on ? g_sh.b8 | (1u << 5) : g_sh.b8 & ~(1u << 5));
  return 0;
}

// Resets the channel, then programs clock, control word, timing, active area and colour
// conversion, then the SD encoder if needed, and last records the mode for later calls. The reset
// comes before the table lookup, so an unknown mode returns -1 with the channel already reset.
int dve_set_mode(vout_tve_dev* dev, uint32_t mode, uint32_t format, uint32_t variant) {
  if (!dev) return -1;
  uint32_t chan = dev->chan;
  vout_write_ctrl(chan, VOUT_CTRL_HOLD);
  // The gap between the two control writes is a loop count, not a timed delay, so its length
  // follows the CPU speed.
  for (int i = 0; i < CTRL_PULSE_LOOPS; i++) cpu_relax();
  vout_write_ctrl(chan, VOUT_CTRL_RESET);
  vout_set_ctrl_bit4(chan, 0);
  const tve_mode* m = nullptr;
  for (const tve_mode& t : TVE_MODES)
    if (t.mode == mode) m = &t;
  if (!m) {
    printk("Unsupported TVE mode");
    return -1;
  }
  rct_set_vout_freq(m->hz);
  uint32_t* shadow = vout_get_ctrl_shadow(chan);
  // Without a shadow only the control word is skipped; the remaining set-up still runs.
  if (shadow) {
    // For mode 1 a shadow of 0xffffffff becomes 0xedde7ff4: the low four bits are cleared by the
    // mask and then take the mode's 4.
    uint32_t word = (*shadow & m->ctrl_and) | m->ctrl_or;
    vout_set_ctrl_fields(chan, &word);
  }
  vout_set_frame_size(chan, m->h_total, m->v_top, m->v_bottom);
  vout_set_sync(chan, 0, m->hsync[0], m->hsync[1]);
  vout_set_sync(chan, 1, m->vsync[0], m->vsync[1]);
  if (m->bottom_sync) vout_set_sync(chan, 2, 0, 1);
  vout_set_active_area(chan, m->act[0], m->act[1], m->act[2], m->act[3]);
  vout_set_csc_preset(chan, m->csc[0], m->csc[1], m->csc[2]);
  // The 480P and 576P modes pass a fixed 1 in place of variant. Modes 1, 3, 7 and 8 make no format
  // call, which matches their fixed_format.
  if (mode == 2 || mode == 4) vout_set_tv_format(chan, mode, format, 1);
  if (mode == 5 || mode == 6) vout_set_tv_format(chan, mode, format, variant);
  if (mode == 5) tve_setup_ntsc(chan, variant, 0);
  if (mode == 6) tve_setup_pal(chan, variant, 0);
  // The record is filled only after the hardware set-up. Its mode and variant matter beyond
  // reporting, since dve_set_format reads them back.
  vout_mode_info* mi = vout_get_mode_info(chan);
  if (mi) {
    mi->width = m->width;
    mi->height = m->height;
    mi->rate = m->rate;
    mi->field_lines = m->field_lines;
    mi->format = static_cast<uint8_t>(m->fixed_format ? 2 : format);
    mi->kind = m->kind;
    strncpy(mi->name, m->name, VOUT_MODE_NAME_LEN - 1);
    // strncpy adds no terminator when the name fills the space, so the last byte is set by hand.
    mi->name[VOUT_MODE_NAME_LEN - 1] = '\0';
    mi->mode = static_cast<uint16_t>(mode);
    mi->variant = static_cast<uint16_t>(variant);
    mi->aux = 0;
  }
  return 0;
}

// Reapplies the recorded mode and variant with a new format, so dve_set_mode must have filled the
// record first; timing and clock stay untouched.
int dve_set_format(vout_tve_dev* dev, uint32_t format) {
  if (!dev) return -1;
  vout_mode_info* mi = vout_get_mode_info(dev->chan);
  if (!mi) return -1;
  return vout_set_tv_format(dev->chan, mi->mode, format, mi->variant);
}

// Reports 0 whatever the registration returns.
int tve_init() {
  dve_register();
  return 0;
}
