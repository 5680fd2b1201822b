// The standard output formats (480/576-line and 720/1080-line television timings) and the set-up of a
// panel's own digital output, on the controller's operations.
#include <cstring>

#include "src/drivers/soc/drv_print.h"
#include "src/drivers/soc/rct.h"
#include "vout.h"

namespace {

// The two uneven rates are the even ones divided by 1.001 and cut to whole hertz: 148500000 /
// 1.001 gives 148351648, and 74250000 / 1.001 gives 74175824.
constexpr uint32_t HZ_148_35 = 148351648, HZ_74_18 = 74175824, HZ_74_25 = 74250000, HZ_148_5 = 148500000,
                   HZ_27 = 27000000;

// One row holds everything vout_set_std_mode programs for a format. Rows are filled by position,
// so a new member must be added at the same place in every row.
struct std_format {
  int format;
  const char* name;
  // Lets variants share a clock: format 18 names 2 here and format 20 names 4.
  int clock_format;   // whose pixel clock it takes
  uint32_t h_total, v_total, v_total2;
  uint32_t hsync[2], vsync0[2], vsync1[2];
  bool has_vsync1;
  // Both ends are inclusive: 300 to 1579 is 1280 columns and 25 to 744 is 720 rows.
  uint32_t act[4];   // first column, last column, first row, last row
  uint32_t ctrl_value, ctrl_mask;
  // When set, the new control value stays in the shadow and is not handed to vout_set_ctrl_fields
  // during the mode set.
  bool ctrl_shadow_only;
  uint32_t csc[3];
  uint16_t width, height, field_lines;
  bool byte_a_is_colour;   // byte A: the caller's colour format, else the fixed value
  uint8_t byte_a, rate, byte_c;
  bool lcd_format;   // the interlaced standard-definition formats also select the LCD format
};

// clang-format off
constexpr std_format FORMATS[] = {
    {1, "Digital HDTV 720P", 1, 1650, 750, 750, {0, 1}, {0, 1649}, {}, false, {300, 1579, 25, 744}, 0x040e0004, 0xe15e7ff0, false, {0, 4, 2}, 1280, 720, 720, false, 2, 1, 1, false},
    {2, "Digital TV 480P", 2, 858, 525, 525, {0, 1}, {0, 857}, {}, false, {122, 841, 36, 518}, 0x040e0001, 0xe15e7ff0, false, {0, 4, 2}, 720, 480, 480, true, 0, 1, 1, false},
    {3, "Digital HDTV 1080I", 3, 2200, 563, 563, {0, 1}, {0, 2199}, {0, 2199}, true, {234, 2153, 21, 560}, 0x042e0006, 0xe17e7ff0, false, {0, 4, 2}, 1920, 1080, 540, false, 2, 0, 1, false},
    {4, "Digital TV 576P", 4, 864, 625, 625, {0, 1}, {0, 863}, {}, false, {132, 851, 44, 619}, 0x040e0003, 0xe15e7ff0, false, {0, 4, 2}, 720, 576, 576, true, 0, 50, 1, false},
    {5, "Digital TV 525I", 5, 858, 263, 263, {16, 17}, {2590, 2594}, {3019, 3023}, true, {138, 857, 22, 261}, 0x04ae0000, 0xe1fe7ff0, false, {0, 1, 3}, 720, 480, 240, false, 1, 0, 1, true},
    {6, "Digital TV 625I", 6, 864, 313, 313, {12, 13}, {2604, 2608}, {3036, 3040}, true, {144, 863, 22, 309}, 0x04ae0002, 0xe1fe7ff0, false, {0, 1, 3}, 720, 576, 288, false, 1, 25, 1, true},
    {7, "Digital HDTV 720P", 7, 1980, 750, 750, {0, 1}, {0, 1979}, {}, false, {300, 1579, 25, 744}, 0x040e0005, 0xe15e7ff0, false, {0, 4, 2}, 1280, 720, 720, false, 2, 50, 1, false},
    {8, "Digital HDTV 1080I", 8, 2640, 563, 563, {0, 1}, {0, 2639}, {1320, 3959}, true, {234, 2153, 21, 560}, 0x042e0007, 0xe17e7ff0, false, {0, 4, 2}, 1920, 1080, 540, false, 2, 25, 1, false},
    {11, "Digital HDTV 1080P25", 11, 2640, 1125, 1125, {0, 1}, {0, 2639}, {}, false, {720, 2639, 41, 1120}, 0x040e000c, 0xe15e7ff0, true, {0, 4, 2}, 1920, 1080, 1080, false, 2, 25, 1, false},
    {12, "Digital HDTV 1080P30", 12, 2200, 1125, 1125, {0, 1}, {0, 2199}, {}, false, {280, 2199, 41, 1120}, 0x040e000d, 0xe15e7ff0, true, {0, 4, 2}, 1920, 1080, 1080, false, 2, 30, 1, false},
    {18, "Digital TV 480P", 2, 858, 525, 525, {0, 1}, {0, 857}, {}, false, {122, 841, 36, 518}, 0x060e0001, 0xe35e7ff0, false, {0, 4, 2}, 720, 480, 480, true, 0, 1, 1, false},
    {20, "Digital TV 576P", 4, 864, 625, 625, {0, 1}, {0, 863}, {}, false, {132, 851, 44, 619}, 0x060e0003, 0xe35e7ff0, false, {0, 4, 2}, 720, 576, 576, true, 0, 50, 1, false},
    {21, "Digital TV 525I", 5, 858, 263, 263, {16, 17}, {2590, 2594}, {3019, 3023}, true, {138, 857, 22, 261}, 0x06ae0000, 0xe3fe7ff0, false, {0, 1, 3}, 720, 480, 240, false, 1, 0, 1, true},
    {22, "Digital TV 625I", 6, 864, 313, 313, {12, 13}, {2604, 2608}, {3036, 3040}, true, {144, 863, 22, 309}, 0x04ae0002, 0xe1fe7ff0, false, {0, 1, 3}, 720, 576, 288, false, 1, 25, 1, true},
};
// clang-format on

const std_format* find_format(int format) {
  // The format numbers have gaps (8 is followed by 11, 12 by 18), so the number cannot serve as an
  // index and the rows are searched.
  for (const std_format& f : FORMATS)
    if (f.format == format) return &f;
  return nullptr;
}

// The rate follows from the frame: format 7 has 1980 x 750 pixels at 50 frames a second, which is
// 74250000 Hz.
uint32_t std_clock_hz(int format) {
  switch (format) {
    case 0: return HZ_148_35;
    case 1:
    case 3:
    case 12: return HZ_74_18;
    case 7:
    case 8:
    case 11: return HZ_74_25;
    case 9:
    case 10:
    case 13: return HZ_148_5;
    // Catches the standard-definition formats, but also any unknown or negative number, so this
    // function cannot report a bad format.
    default: return HZ_27;
  }
}

// Control bits of the panel's own digital output.
constexpr uint32_t CTRL_BIT23 = 1u << 23, CTRL_BITS25_28 = 0xfu << 25, CTRL_INTERLACED = 1u << 21;
constexpr uint32_t CTRL_BITS15_16 = (1u << 15) | (1u << 16), CTRL_BITS18_19 = (1u << 18) | (1u << 19);
constexpr uint32_t CTRL_DATA_FORMAT = 0xf;
constexpr uint32_t DATA_MODE_PROGRESSIVE = 2;

}   // namespace

// Channel 0 has its own clock call and every other channel number goes to the second one. The
// result is 0 in all cases.
int vout_set_std_clock(uint32_t chan, int format) {
  uint32_t hz = std_clock_hz(format);
  if (chan == 0)
    rct_set_vout_freq(hz);
  else
    rct_set_vout1_freq(hz);
  return 0;
}

int vout_set_std_mode(uint32_t chan, int format, uint32_t colour_format, uint32_t skip) {
  // These numbers count as success but program nothing: clock, shadow and mode record keep their
  // earlier contents.
  if (format == 0 || format == 9 || format == 10 || format == 13 || format == 14) return 0;
  const std_format* f = find_format(format);
  if (!f) {
    printk("Format %d is not supported", format);
    return -1;
  }
  // This test comes after the lookup, so an unsupported format still fails when skip is set. A
  // known one reports success without any set-up.
  if (skip) {
    if (format == 18) printk("Not available for 480p bt656 8bits mode");
    if (format == 20) printk("Not available for 576p bt656 8bits mode");
    return 0;
  }
  uint32_t* shadow = vout_get_ctrl_shadow(chan);
  vout_mode_info* mi = vout_get_mode_info(chan);
  // Checked before the first hardware call, so a channel without its records fails with its clock
  // unchanged.
  if (!shadow || !mi) return -1;
  // Next, the mask keeps the shadow bits that do not belong to the format and the value fills the
  // rest. For format 1 the mask ends in 0, clearing the low four bits, and the value puts 4 there.
  vout_set_std_clock(chan, f->clock_format);
  *shadow = (*shadow & f->ctrl_mask) | f->ctrl_value;
  // Formats 11 and 12 skip this call, so their control value waits in the shadow until something
  // else passes it on.
  if (!f->ctrl_shadow_only) vout_set_ctrl_fields(chan, shadow);
  vout_set_frame_size(chan, f->h_total, f->v_total, f->v_total2);
  vout_set_sync(chan, 0, f->hsync[0], f->hsync[1]);
  vout_set_sync(chan, 1, f->vsync0[0], f->vsync0[1]);
  // Only the interlaced rows carry a second vertical sync; for the others, sync 2 keeps whatever
  // was set before.
  if (f->has_vsync1) vout_set_sync(chan, 2, f->vsync1[0], f->vsync1[1]);
  vout_set_active_area(chan, f->act[0], f->act[1], f->act[2], f->act[3]);
  if (f->lcd_format) vout_set_lcd_format(chan, 1, 0, 0, 3, 0);
  vout_set_csc_preset(chan, f->csc[0], f->csc[1], f->csc[2]);
  mi->width = f->width;
  mi->height = f->height;
  // Lines in one field: 540 for the 1080-line interlaced formats, and equal to the height for
  // progressive ones.
  mi->field_lines = f->field_lines;
  mi->format = f->byte_a_is_colour ? static_cast<uint8_t>(colour_format) : f->byte_a;
  mi->rate = f->rate;
  mi->kind = f->byte_c;
  strncpy(mi->name, f->name, VOUT_MODE_NAME_LEN - 1);
  // strncpy adds no terminator when the name fills the space, so the last byte is set by hand.
  mi->name[VOUT_MODE_NAME_LEN - 1] = '\0';
  return 0;
}

int vout_setup_digital_output(uint32_t chan, uint32_t data_mode, uint32_t) {
  uint32_t* shadow = vout_get_ctrl_shadow(chan);
  if (!shadow) return -1;
  // No case matches -1, so this selects the default 27 MHz.
  vout_set_std_clock(chan, -1);
  // The fields are rebuilt in a local copy and stored once, so the shadow never holds a half-made
  // value. Bits outside the mask are carried over.
  uint32_t c = *shadow & ~(CTRL_BIT23 | CTRL_BITS25_28 | CTRL_BITS15_16 | CTRL_DATA_FORMAT);
  if (data_mode != DATA_MODE_PROGRESSIVE) c |= CTRL_INTERLACED;
  c |= CTRL_BITS18_19;
  // Mode 0 and the progressive mode leave the data format field at 0; mode 1, for example, gets 2.
  if (data_mode != 0 && data_mode != DATA_MODE_PROGRESSIVE) c |= 2;
  *shadow = c;
  vout_set_ctrl_fields(chan, shadow);
  vout_set_csc_preset(chan, 0, 2, 3);
  return 0;
}

// Refuses every channel and mode, touching no state.
int vout_setup_bt656_output(uint32_t, int) {
  printk("The 656 format is not supported");
  return -1;
}
