// HDMI output device.
#include "hdmi_dev.h"

#include <cstring>

#include "hdmi_cec.h"
#include "hdmi_regs.h"
#include "hdmi_tx.h"
#include "io.h"
#include "kernel.h"
#include "src/drivers/audio/aud_adda.h"
#include "src/drivers/audio/audio_hw.h"
#include "src/drivers/soc/irq.h"
#include "src/drivers/soc/rct.h"
#include "src/drivers/vout/vdev.h"
#include "src/drivers/vout/vout.h"
#include "src/system/printk.h"

// Drives the HDMI output of a video channel from mode request to picture and sound. hdmi_set_mode
// sets up the channel, then calls the registered device operation, which powers the transmitter,
// checks the sink and picks HDMI or DVI output; afterwards the sync and active area are programmed
// from the sink's own timing list. The steps talk through shared state: g_hdmi_sink_caps holds the
// sink's timings, cable status and error, g_hdmi_status the colour format, clock row and 3D
// choice. The order matters, because cur_timing must be set before the colour conversion is loaded
// and clock_row before the audio is set up. An edid_err of HDMI_EDID_UNKNOWN is what makes
// hdmi_edid_check detect and read the sink afresh.
hdmi_output_status g_hdmi_status;
hdmi_connection g_hdmi_conn = {0, 0, &g_hdmi_sink_caps};

namespace {

constexpr RELTIM MODE_WAIT_MS = 100;
// One check takes five status samples. The plug counter must already stand at three when a further
// matching sample arrives before the cable counts as plugged.
constexpr int HPD_SAMPLES = 5, HPD_PLUG_COUNT = 3;
// Bit 15 of a mode number asks for 3D output. Table lookups mask it off with 0x7fff first, since a
// number with that bit set lies beyond the 13 rows of MODES.
constexpr uint32_t MODE_3D = 1u << 15;
constexpr uint32_t ASPECT_4X3 = 1, ASPECT_16X9 = 2;
// These codes differ from the colour format numbers 0, 1 and 2; csc_kind translates. They equal
// the two-bit values that set_colour_bits puts into the control word.
constexpr uint32_t CSC_YCC444 = 1, CSC_RGB = 2, CSC_YCC422 = 3;

// The modes as the HDMI output knows them.
struct mode_row {
  int timing;   // -1: refused
  uint8_t vic43, vic169;
  // Only 480p and 576p have 0 here among the accepted modes, because both exist in 4:3 and 16:9
  // and the caller has to choose.
  int aspect;   // 0: the format argument
  // Copied to g_hdmi_status.clock_row, from where hdmi_dev_set_audio uses it to look up N and CTS.
  uint32_t clock_row;
  const char* name;
};
// The row index is the mode number, so the order is fixed: hd_mode, known_mode, the PROG table and
// the capability bits of hdmi_video_caps use the same numbering. Refused rows 0 and 9 still carry
// a VIC for hdmi_mode_to_vic.
constexpr mode_row MODES[13] = {
    {-1, 16, 16, ASPECT_16X9, 0, "1080p60"},
    {HDMI_T_720P60, 4, 4, ASPECT_16X9, 6, "720p60"},
    {HDMI_T_480P, 2, 3, 0, 2, "480p"},
    {HDMI_T_1080I60, 5, 5, ASPECT_16X9, 6, "1080i60"},
    {HDMI_T_576P, 17, 18, 0, 2, "576p"},
    {HDMI_T_480I, 6, 7, ASPECT_4X3, 2, "480i"},
    {HDMI_T_576I, 21, 22, ASPECT_4X3, 2, "576i"},
    {HDMI_T_720P50, 19, 19, ASPECT_16X9, 7, "720p50"},
    {HDMI_T_1080I50, 20, 20, ASPECT_16X9, 7, "1080i50"},
    {-1, 31, 31, ASPECT_16X9, 0, "1080p50"},
    {-1, 0, 0, 0, 0, nullptr},
    {HDMI_T_1080P25, 33, 33, ASPECT_16X9, 7, "1080p25"},
    {HDMI_T_1080P30, 34, 34, ASPECT_16X9, 6, "1080p30"},
};
bool hd_mode(uint32_t m) { return m == 1 || m == 3 || m == 7 || m == 8 || m == 11 || m == 12; }
// Leaves out 0, 9 and 10, the rows with timing -1. hdmi_dev_set_mode relies on this before it
// casts the timing to unsigned.
bool known_mode(uint32_t m) { return (m >= 1 && m <= 8) || m == 11 || m == 12; }

// The channel's control word by timing index: (word AND mask) OR value.
struct ctrl_row {
  uint32_t timing, mask, value;
};
// The masks keep bits 11 and 12 and the values leave them clear, so a new timing does not disturb
// the colour field that set_colour_bits owns.
constexpr ctrl_row CTRL_WORDS[] = {
    {1, 0xe1de7fd0, 0x100e0011},  {2, 0xe1dfffd0, 0x100f8014},  {3, 0xe1ffffd0, 0x102f8016},
    {4, 0xe1fe7ff0, 0x102e0030},  {11, 0xe1d7ffd0, 0x10078018}, {12, 0xe1de7fd0, 0x100e0013},
    {13, 0xe1dfffd0, 0x100f8015}, {14, 0xe1ffffd0, 0x102f8017}, {15, 0xe1fe7ff0, 0x102e0032},
    {24, 0xe1d7ffd0, 0x10078019}, {26, 0xe1d7ffd0, 0x1007801c}, {27, 0xe1d7ffd0, 0x1007801d},
};
constexpr uint32_t CTRL_COLOUR_MASK = 3u << 11;
constexpr uint32_t CTRL_YCC444 = 1u << 11, CTRL_YCC422 = 3u << 11, CTRL_RGB = 2u << 11;

// Colour conversion: matrices, range triples, and the choice by timing and colour kind.
constexpr uint32_t CSC_MATRIX[8][6] = {
    {0x1ea70400, 0x04001d35, 0x000006ed, 0x00000400, 0x0084057b, 0x7f507f22},
    {0x1e6f04a8, 0x04a81cbf, 0x1fff0812, 0x1ffe04a8, 0x00880662, 0x7f217eeb},
    {0x1f450400, 0x04001e2a, 0x00000743, 0x00000400, 0x00520629, 0x7f3b7f1b},
    {0x1f2604a8, 0x04a81ddd, 0x00010874, 0x1fff04a8, 0x004d072b, 0x7f087edf},
    {0x400, 0, 0x400, 0, 0x400, 0},
    {0x400, 0, 0x400, 0, 0x400, 0},
    {0x400, 0, 0x400, 0, 0x400, 0},
    {0x400, 0, 0x400, 0, 0x400, 0},
};
// Six triples serve twelve range numbers: hdmi_load_csc takes its number modulo 6, so the HD
// numbers 7, 9 and 11 land on rows 1, 3 and 5, the same as SD.
constexpr uint32_t CSC_RANGE[6][3] = {
    {0x00fe0001, 0x00fe0001, 0x00fe0001}, {0x00ff0000, 0x00ff0000, 0x00ff0000}, {0x0fef0010, 0x0fef0010, 0x0fef0010},
    {0x00eb0010, 0x00f00010, 0x00f00010}, {0x00eb0010, 0x00eb0010, 0x00eb0010}, {0x0eb00100, 0x0f000100, 0x0f000100},
};

// Together with hd_timing this covers exactly the timing indices of CTRL_WORDS. An index added
// there needs a place in one of the two, or hdmi_load_csc falls to its last branch.
bool sd_timing(uint32_t t) { return t == 1 || t == 4 || t == 12 || t == 15; }
bool hd_timing(uint32_t t) {
  return t == 2 || t == 3 || t == 11 || t == 13 || t == 14 || t == 24 || t == 26 || t == 27;
}

const char* cable_text(uint8_t s) {
  switch (s) {
    case 1: return "Cable plug-in_check EDID";
    case 2: return "Cable plug-in check";
    case 3: return "Cable plug-in HDMI output";
    case 4: return "Cable plug-in DVI output";
    case 0x10: return "Cable unplug";
    case 0x11: return "Cable plug-in check EDID corrupted";
    case 0x12: return "Cable plug-in HDMI out RX No Power";
    case 0x13: return "Cable plug-in DVI out RX No Power";
    default: return "Unknown Cable status";
  }
}
const char* error_text(uint8_t e) {
  switch (e) {
    case 0: return "EDID no error";
    case 8: return "EDID bad header";
    case 9: return "EDID-861B ver not support";
    case 0x0a: return "EDID CRC error 1st block";
    case 0x0b: return "CRC error extension block";
    case 0x0c: return "No 861B extension";
    case 0x0d: return "No HDMI signature";
    case 0x0e: return "Block map error";
    case 0x0f: return "CRC CEA-861 extension error";
    case 0x10: return "EDID read corrupted";
    case 0x11: return "EDID Checksum error";
    case HDMI_EDID_CEA_MALFORMED: return "CEA-861 extension malformed";
    case 0xff: return "EDID unknown";
    default: return "Unknown EDID error code";
  }
}

hdmi_sink_caps& caps() { return g_hdmi_sink_caps; }

void set_packet(hdmi_packet* p, uint8_t type, uint8_t version, uint8_t length) {
  // Clearing the whole packet matters, as the senders fill only the payload bytes they need and
  // seal sums the full length.
  memset(p, 0, sizeof *p);
  p->v[0] = type;
  p->v[1] = version;
  p->v[2] = length;
}
// PB0 makes the byte sum of header and payload 0 modulo 256.
void seal(hdmi_packet* p) {
  // Reads the length from v[2], so set_packet must have run and the payload must be complete; a
  // byte changed afterwards spoils the checksum.
  unsigned s = p->v[0] + p->v[1] + p->v[2];
  for (int i = 1; i <= p->v[2]; i++) s += p->v[HDMI_PB0 + i];
  p->v[3] = static_cast<uint16_t>(s & 0xff);
  // A sum of 0x16f leaves 0x6f and gives 0x91. The outer mask turns 256 into 0 when the low byte
  // of the sum is already 0.
  p->v[HDMI_PB0] = static_cast<uint16_t>((256 - (s & 0xff)) & 0xff);
}

void send_audio_infoframe(uint32_t ca, int speakers) {
  hdmi_packet p;
  set_packet(&p, HDMI_PKT_AUDIO, 1, 10);
  if (speakers < 2) {
    printk("Audio channels support 2, 4, or 6 channels only!");
    printk("Set to 2 channels!");
    p.v[HDMI_PB0 + 1] = 1;
    p.v[HDMI_PB0 + 4] = 0;
  } else {
    // The field holds the channel count minus one: 2 or 3 speakers give 1, 4 or 5 give 3, and 6 or
    // more give 5.
    p.v[HDMI_PB0 + 1] = speakers <= 3 ? 1 : speakers <= 5 ? 3 : 5;
    p.v[HDMI_PB0 + 4] = static_cast<uint16_t>(ca & 0xff);
  }
  seal(&p);
  hdmi_store_infoframe(HDMI_PKT_AUDIO, &p);
}

// The source product description: vendor and product are empty in this system, so the record keeps a
// zero payload and the writer does not send it.
void store_spd() {
  hdmi_packet p;
  set_packet(&p, HDMI_PKT_SPD, 1, 25);
  hdmi_store_infoframe(HDMI_PKT_SPD, &p);
}

// Applies the sink's result to the transmitter.
void apply_sink(hdmi_sink_caps* c) {
  // Acts for two cable states only; with any other, such as DVI without receiver power, the
  // transmitter is left untouched. It reads cur_timing, so hdmi_edid_check stores the timing index
  // before calling.
  if (c->cable_status == HDMI_CABLE_HDMI) {
    hdmi_set_hdmi_mode(1);
    hdmi_tx_start(c->cur_timing, c->non_cea, 1);
  } else if (c->cable_status == HDMI_CABLE_DVI) {
    writel(HDMI_OP_MODE, 0);
    if (c->non_cea == 0) {
      hdmi_set_video_timing(c->cur_timing);
      writel(HDMI_VUNIT, readl(HDMI_VUNIT) | 1u);
    } else {
      printk("HDMI VUNIT receive the CEA861 format only!");
    }
  }
}

// The VOUT channel gets the fixed interlaced timing of 480i or 576i.
void program_fixed_interlaced(uint32_t chan, bool pal) {
  if (!pal) {
    // The figures count doubled pixels: 238 to 1677 is 1440 samples for 720 pixels, and 18 to 257
    // is the 240 lines of one field. Vertical sync lasts three lines, 3 x 1716 = 5148, and the
    // second field's sync is shifted by half a line, 858.
    vout_set_frame_size(chan, 1716, 263, 263);
    vout_set_lcd_format(chan, 0, 0, 0, 3, 0);
    vout_set_sync(chan, 0, 0, 124);
    vout_set_sync(chan, 1, 0, 5148);
    vout_set_sync(chan, 2, 858, 6006);
    vout_set_active_area(chan, 238, 1677, 18, 257);
  } else {
    vout_set_frame_size(chan, 1728, 313, 313);
    vout_set_lcd_format(chan, 0, 0, 0, 3, 0);
    vout_set_sync(chan, 0, 0, 126);
    vout_set_sync(chan, 1, 0, 5184);
    vout_set_sync(chan, 2, 864, 6048);
    vout_set_active_area(chan, 264, 1703, 22, 309);
  }
  vout_mode_info* mi = vout_get_mode_info(chan);
  if (!mi) return;
  mi->width = 720;
  mi->height = pal ? 576 : 480;
  mi->rate = pal ? 25 : 0;
  mi->field_lines = pal ? 288 : 240;
  mi->format = 1;
  mi->kind = 2;
}

}   // namespace

uint32_t hdmi_mode_to_vic(uint32_t mode, uint32_t aspect) {
  // 0xffff means that the mode has no VIC; row 10 and numbers from 13 up give it. Any aspect other
  // than ASPECT_16X9 counts as 4:3, so mode 2 gives 3 for 16:9 and 2 otherwise.
  if (mode >= 13 || MODES[mode].vic43 == 0) return 0xffff;
  return aspect == ASPECT_16X9 ? MODES[mode].vic169 : MODES[mode].vic43;
}

int hdmi_find_sink_timing(hdmi_sink_caps* c, uint32_t w, uint32_t h, uint32_t fp, uint32_t interlaced) {
  // The lookup also reports through edid_err, replacing whatever was there with 0 or
  // HDMI_EDID_FORMAT_NOT_FOUND. hdmi_edid_check branches on that field, so a lookup influences the
  // next check.
  c->edid_err = 0;
  for (int i = 0; i < HDMI_SINK_TIMINGS; i++) {
    const hdmi_sink_timing& t = c->timings[i];
    // The front porch is part of the key because size alone is ambiguous: 720p60 and 720p50 are
    // both 1280 x 720 and differ in a porch of 110 against 440 pixels.
    if (t.h_active == w && t.v_active == h && t.h_sync_offset == fp && t.interlaced == (interlaced ? 1 : 0)) return i;
  }
  c->edid_err = HDMI_EDID_FORMAT_NOT_FOUND;
  return -1;
}

// Finds an interlaced timing in the forms sinks describe it. For 1080i it tries 1080 lines
// interlaced, then 540 lines marked progressive, then 540 lines interlaced. The result is an index
// into the sink's timings, or -2.
int hdmi_pick_timing(uint32_t, uint32_t index) {
  hdmi_timing t;
  if (!hdmi_timing_row(index, &t)) return -2;
  hdmi_sink_caps* c = &caps();
  int e = hdmi_find_sink_timing(c, t.h_active, t.v_active, t.h_front, 1);
  if (e >= 0) return e;
  e = hdmi_find_sink_timing(c, t.h_active, t.v_active / 2u, t.h_front, 0);
  if (e >= 0) return e;
  if (c->cable_status < HDMI_CABLE_EDID_CORRUPTED) {
    e = hdmi_find_sink_timing(c, t.h_active, t.v_active / 2u, t.h_front, 1);
    if (e >= 0) {
      // Doubles the stored field height in the sink record itself, since hdmi_vout_program_timing
      // halves v_active of interlaced entries. The change lasts, so the next search succeeds at
      // the first try.
      c->timings[e].v_active = static_cast<uint16_t>(c->timings[e].v_active * 2);
      return e;
    }
  }
  return -2;
}

int hdmi_vout_program_timing(uint32_t chan, hdmi_sink_caps* c, int entry, uint32_t total, uint32_t divisor) {
  const hdmi_sink_timing& t = c->timings[entry];
  // The divisor scales horizontal figures only. hdmi_set_mode passes 2 for 480i and 576i, which
  // turns 1440 active samples into 720; 0 is treated as 1 to avoid a division by zero.
  if (divisor == 0) divisor = 1;
  vout_set_sync(chan, 0, 0, t.h_sync_width / divisor);
  vout_set_sync(chan, 1, 0, total * t.v_sync_width);
  // The second field's vertical sync starts half a line late. With a total of 2200 and a sync of 5
  // lines, sync 1 runs from 0 to 11000 and sync 2 from 1100 to 12100.
  vout_set_sync(chan, 2, total / 2, total * t.v_sync_width + total / 2);
  // Blanking minus front porch is sync plus back porch, the start of the picture. For 720p60 that
  // is 370 - 110 = 260, and the active area ends at 260 + 1280 - 1 = 1539, both ends included.
  uint32_t x0 = (t.h_blank - t.h_sync_offset) / divisor;
  uint32_t y0 = static_cast<uint32_t>(t.v_blank - t.v_sync_offset);
  uint32_t ct = c->cur_timing;
  // These four timings start one line later, and 4 and 15 also one pixel earlier; the test for x0
  // above 0 prevents an unsigned wrap. cur_timing must therefore belong to the mode being
  // programmed.
  if (ct == 3 || ct == 4 || ct == 14 || ct == 15) y0++;
  if ((ct == 4 || ct == 15) && x0 > 0) x0--;
  // An entry matched as progressive with field height is already per field and is not halved.
  uint32_t lines = t.interlaced ? t.v_active / 2u : t.v_active;
  vout_set_active_area(chan, x0, x0 + t.h_active / divisor - 1, y0, y0 + lines - 1);
  return 0;
}

// Returns 0 on success, -1 without a usable device or for a mode that no branch handles, -2 when
// the sink lacks the timing, or the error of vout_set_std_mode.
int hdmi_set_mode(uint32_t chan, uint32_t mode, uint32_t format) {
  vout_hdmi_dev* dev = hdmi_get_dev(chan);
  if (!dev || !dev->set_mode) return -1;
  uint32_t m = mode & 0x7fffu;
  int r = vout_set_std_mode(chan, static_cast<int>(m), format, 0);
  if (r != 0) return r;
  if (hd_mode(m))
    vout_set_ctrl_bits15_16(chan, 1);
  else if (m == 2 || m == 4 || m == 5 || m == 6)
    vout_set_ctrl_bits15_16(chan, 0);
  // Has to come before the lookups below: it runs hdmi_edid_check, which can fill the sink's
  // timing list, and sets cur_timing. It gets the unmasked mode so that the 3D bit arrives.
  dev->set_mode(dev, mode, format);
  hdmi_sink_caps* c = &caps();
  struct progressive {
    uint32_t mode, timing, total;
  };
  // The last number is the full line length in clocks, for example 1280 active + 370 blank = 1650
  // for 720p60.
  static constexpr progressive PROG[] = {{1, 2, 1650},  {2, 1, 858},    {4, 12, 864},
                                         {7, 13, 1980}, {11, 26, 2640}, {12, 27, 2200}};
  int result = -1;
  for (const progressive& p : PROG) {
    if (p.mode != m) continue;
    hdmi_timing t;
    hdmi_timing_row(p.timing, &t);
    int e = hdmi_find_sink_timing(c, t.h_active, t.v_active, t.h_front, 0);
    // A matching entry is not enough; from HDMI_CABLE_EDID_CORRUPTED upwards the cable status
    // rules the mode out.
    if (e < 0 || c->cable_status >= HDMI_CABLE_EDID_CORRUPTED) {
      result = -2;
    } else {
      hdmi_vout_program_timing(chan, c, e, p.total, 1);
      result = 0;
    }
  }
  if (m == 3 || m == 8) {
    int e = hdmi_pick_timing(chan, m == 3 ? HDMI_T_1080I60 : HDMI_T_1080I50);
    result = e < 0 ? -2 : hdmi_vout_program_timing(chan, c, e, m == 3 ? 2200 : 2640, 1);
  } else if (m == 5 || m == 6) {
    int e = hdmi_pick_timing(chan, m == 5 ? HDMI_T_480I : HDMI_T_576I);
    if (e < 0) {
      result = -2;
    } else if (strcmp(dev->name, "QUVO") == 0) {
      program_fixed_interlaced(chan, m == 6);
      result = 0;
    } else {
      result = hdmi_vout_program_timing(chan, c, e, m == 5 ? 858 : 864, 2);
    }
  }
  if (result == 0 && c->cable_status == HDMI_CABLE_HDMI && dev->set_audio) {
    // Set before set_audio, which picks N and CTS by this row.
    g_hdmi_status.clock_row = MODES[m].clock_row;
    dev->set_audio(dev, 0, 48000);
  }
  vout_mode_info* mi = vout_get_mode_info(chan);
  if (mi) {
    mi->mode = static_cast<uint16_t>(m);
    mi->variant = static_cast<uint16_t>(format);
    mi->aux = 0;
  }
  return result;
}

// edid_err chooses the path: 0 applies the known sink again, an error other than HDMI_EDID_UNKNOWN
// falls back to DVI, and HDMI_EDID_UNKNOWN runs hot-plug detection, read and parse. The result is
// 0 only for an HDMI sink.
int hdmi_edid_check(hdmi_sink_caps* c, uint32_t timing) {
  c->cur_timing = static_cast<uint16_t>(timing);
  if (c->edid_err == 0) {
    apply_sink(c);
    return c->cable_status == HDMI_CABLE_HDMI ? 0 : -1;
  }
  if (c->edid_err != HDMI_EDID_UNKNOWN) {
    c->cable_status = HDMI_CABLE_DVI;
    apply_sink(c);
    return -1;
  }
  c->edid_err = 0;
  c->sink_type = 0;
  c->cable_status = HDMI_CABLE_UNPLUGGED;
  // Static, so stable samples add up over calls. From zero, five equal high samples just suffice:
  // the first differs from previous, the next three raise the count to 3, and the fifth sets
  // HDMI_CABLE_PLUGGED.
  static int plug_count = 0;
  uint32_t previous = 0;
  for (int i = 0; i < HPD_SAMPLES; i++) {
    uint32_t st = readl(HDMI_STATUS);
    printk("Status Value = %#x", st);
    if (!(st & HDMI_STATUS_HPD)) {
      c->cable_status = HDMI_CABLE_UNPLUGGED;
      // One low sample fails the whole check, because nothing later in the loop clears this error
      // again.
      c->edid_err = HDMI_EDID_UNKNOWN;
      plug_count = 0;
    } else if (st == previous && c->cable_status == HDMI_CABLE_UNPLUGGED) {
      if (plug_count >= HPD_PLUG_COUNT)
        c->cable_status = HDMI_CABLE_PLUGGED;
      else
        plug_count++;
    }
    previous = st;
  }
  if (c->edid_err != 0) {
    printk("Hot plug detection failed");
    c->edid_err = HDMI_EDID_NO_HPD;
    return -1;
  }
  hdmi_edid_read(c);
  if (c->edid_err != 0) {
    printk("EDID read failed");
    c->edid_err = HDMI_EDID_CHECKSUM;
    return -1;
  }
  if (c->cable_status != HDMI_CABLE_PLUGGED) return -1;
  hdmi_edid_parse(c);
  // Receiver sense matters only after a parse error, where it separates a powered DVI sink from
  // one without power; apply_sink does nothing for the latter.
  bool rx = readl(HDMI_STATUS) & HDMI_STATUS_RX_SENSE;
  if (c->edid_err != 0) {
    printk("EDID Error 0x%x", c->edid_err);
    c->sink_type = HDMI_SINK_DVI;
    c->cable_status = rx ? HDMI_CABLE_DVI : HDMI_CABLE_DVI_NO_RX;
  } else {
    c->cable_status = c->sink_type == HDMI_SINK_HDMI ? HDMI_CABLE_HDMI : HDMI_CABLE_DVI;
  }
  apply_sink(c);
  return c->sink_type == HDMI_SINK_HDMI ? 0 : -1;
}

// Returns 0 for an HDMI sink, -2 when the output falls back to DVI and -1 for an unknown mode. The
// AV mute set at the start is released on each of these paths.
int hdmi_dev_set_mode(vout_hdmi_dev*, uint32_t mode, uint32_t format) {
  uint32_t m = mode & 0x7fffu;
  hdmi_tx_power_on();
  hdmi_set_avmute(1);
  dly_tsk(MODE_WAIT_MS);
  int result = -1;
  const char* name = "Unknown format";
  hdmi_sink_caps* c = &caps();
  if (known_mode(m)) {
    const mode_row& row = MODES[m];
    name = row.name;
    uint32_t t = static_cast<uint32_t>(row.timing);
    uint32_t a = row.aspect ? static_cast<uint32_t>(row.aspect) : format;
    uint32_t cf = g_hdmi_status.color_format;
    // Runs before the check with full as 0; the DVI branch repeats it with 1, which for RGB picks
    // the other matrix of the pair in hdmi_load_csc.
    hdmi_vout_setup(t, cf, a, 0);
    if (hdmi_edid_check(c, t) != 0) {
      hdmi_vout_setup(t, cf, a, 1);
      hdmi_output_stage_on();
      hdmi_set_reg2b0_bit0();
      hdmi_set_video_timing(t);
      hdmi_set_reg300();
      hdmi_set_hdmi_mode(1);
      hdmi_set_hdmi_mode(0);
      result = -2;
    } else {
      if (c->cable_status == HDMI_CABLE_HDMI) {
        hdmi_output_stage_on();
        hdmi_set_reg2b0_bit0();
        hdmi_set_video_timing(t);
        hdmi_set_reg300();
        hdmi_set_hdmi_mode(1);
        // This only stores the AVI packet. hdmi_dev_set_audio later calls hdmi_write_infoframes,
        // after the audio and vendor packets are stored too.
        hdmi_send_avi(a, m, 0, cf);
      }
      result = 0;
    }
  }
  if (result == -2) {
    // The DVI path enables the transmitter here. For HDMI, hdmi_dev_set_audio makes this call once
    // the InfoFrames are written.
    hdmi_tx_enable();
    printk("DVI mode = %s (0x%02x)", name, mode);
  } else {
    printk("HDMI mode = %s (0x%02x)", name, mode);
  }
  if (mode & MODE_3D) {
    uint32_t vic = hdmi_mode_to_vic(m, format);
    for (const hdmi_vic3d& v : c->vic3d) {
      if (v.vic != vic || vic == 0xffff) continue;
      // Bit n of v3d_struct_modes stands for 3D structure n, as hdmi_caps_add_3d sets it, so this
      // tests for structure 8. The choice is kept in g_hdmi_status for the vendor InfoFrame.
      if (v.v3d_struct_modes & (1u << 8)) {
        g_hdmi_status.s3d_structure = 8;
        if (v.detail < 8) g_hdmi_status.s3d_ext = static_cast<uint8_t>(v.detail);
      }
      break;
    }
    g_hdmi_conn.output_3d = 1;
  } else {
    g_hdmi_conn.output_3d = 0;
  }
  hdmi_set_avmute(0);
  return result;
}

int hdmi_dev_check(vout_hdmi_dev* dev, uint32_t, uint32_t, uint32_t) {
  hdmi_sink_caps* c = &caps();
  // The first run, or the first after a shutdown, clears the sink record. Later runs go on only
  // while edid_err is HDMI_EDID_UNKNOWN; otherwise the known result stays and -1 is returned.
  if (!g_hdmi_conn.initialised) {
    hdmi_sink_caps_reset(c);
  } else if (c->edid_err != HDMI_EDID_UNKNOWN) {
    return -1;
  }
  int r = -1;
  if (hdmi_tx_power_on() == 0) {
    r = hdmi_edid_check(c, 0);
    if (c->edid_err == HDMI_EDID_NO_HPD) {
      printk("Quvo HDMI shutdown");
      hdmi_output_stage_off();
      hdmi_tx_disable();
      hdmi_clock_off();
      g_hdmi_conn.initialised = 0;
      // Without hot plug the output is powered down, and this value lets the next call pass the
      // guard at the top and detect again.
      c->edid_err = HDMI_EDID_UNKNOWN;
    }
  }
  hdmi_set_csc(dev->chan, 0, 0, 0);
  hdmi_video_caps(c, &g_hdmi_status.video_caps);
  if (r != 0) {
    printk("HDMI EDID parsing failed!!");
    printk("hdmi cable Error code = 0x%x", c->cable_status);
    printk("dev info error code = 0x%x", c->edid_err);
    printk("Warning message!");
    printk("%s", cable_text(c->cable_status));
    printk("%s", error_text(c->edid_err));
    uint8_t e = c->edid_err;
    // After these errors the sink is still offered 480p and 576p. VICs 2 and 17 go into the timing
    // list as well as the mask, so that hdmi_find_sink_timing can find them.
    if (e == HDMI_EDID_BAD_VERSION || e == HDMI_EDID_NO_EXTENSION || e == HDMI_EDID_CHECKSUM ||
        e == HDMI_EDID_CEA_MALFORMED) {
      g_hdmi_status.video_caps |= HDMI_VO_480P | HDMI_VO_576P;
      hdmi_caps_add_vic(c, 2);
      hdmi_caps_add_vic(c, 17);
      printk("Force set video format = 0x%.8x", g_hdmi_status.video_caps);
      hdmi_set_csc(dev->chan, 0, 0, 0);
    }
  }
  g_hdmi_conn.initialised = 1;
  printk("Video capability = 0x%.8x", g_hdmi_status.video_caps);
  if (c->edid_err == 0) hdmi_cec_edid_done();
  return r;
}

int hdmi_dev_set_audio(vout_hdmi_dev*, uint32_t ca, uint32_t rate) {
  hdmi_sink_caps* c = &caps();
  if (c->cable_status != HDMI_CABLE_HDMI) return -1;
  // The audio path carries these three rates only. For another one the sink would be told a rate it
  // does not get (the channel status would say 44.1 kHz), so the output keeps the audio it has.
  if (rate != 32000 && rate != 44100 && rate != 48000) {
    printk("K8 support 32kHz, 44.1kHz, 48kHz sample freq only !");
    return -1;
  }
  hdmi_set_avmute(1);
  int row = static_cast<int>(g_hdmi_status.clock_row);
  uint32_t n = hdmi_acr_lookup_n(rate, row), cts = hdmi_acr_lookup_cts(rate, row);
  int speakers = hdmi_ca_channel_count(ca);
  // N and CTS are replaced while clock regeneration packets are off, so the sink does not see a
  // new N with an old CTS.
  hdmi_acr_disable();
  hdmi_set_acr_n(n);
  hdmi_set_acr_cts(1, cts);
  hdmi_acr_enable();
  int os = aud_adda_get_oversampling(rate);
  static constexpr int RATIOS[5] = {128, 256, 384, 512, 768};
  int code = -1;
  // The register code is the position in RATIOS, so 256 gives 1. An unlisted ratio skips the audio
  // unit set-up, yet the InfoFrames below still go out.
  for (int i = 0; i < 5; i++)
    if (RATIOS[i] == os) code = i;
  if (code < 0) {
    printk("Unknown audio sample rate = %d", os);
  } else {
    printk("audio over sample rate = %d", os);
    hdmi_set_audio_oversample(static_cast<uint32_t>(code));
    hdmi_set_audio_layout(speakers > 2 ? 1 : 0);
    i2s_format_regs i2s;
    i2s_get_format_regs(&i2s);
    hdmi_set_i2s_format(i2s.format & 7u, i2s.word_width & 0x1fu, i2s.word_offset & 0x1fu);
    // Moves bits 6 and 4 of clock_mode to bits 1 and 0: 0x50 becomes 3 and 0x40 becomes 2.
    uint32_t bits = ((i2s.clock_mode >> 6) & 1u) << 1 | ((i2s.clock_mode >> 4) & 1u);
    hdmi_set_i2s_bits(bits, (i2s.clock >> 6) & 1u);
    hdmi_audio_unit_reset();
    if (speakers >= 2) {
      // One I2S line carries two channels: 2 speakers need one line, 3 or 4 need two, more need
      // three.
      int lines = speakers == 2 ? 1 : speakers <= 4 ? 2 : 3;
      for (int l = 0; l < lines; l++) {
        hdmi_i2s_channel_enable(l);
        hdmi_audio_enable();
      }
    } else {
      printk("No audio channel count, disable all I2S chans");
      for (int l = 0; l < 3; l++) hdmi_i2s_channel_disable(l);
      hdmi_audio_disable();
    }
    for (int i = 0; i < 6; i++) writel(HDMI_CH_STATUS + 4 * static_cast<uint32_t>(i), 0);
    // Sampling rate code of the channel status, placed from bit 24: 48 kHz writes 0x02000000, 32
    // kHz 0x03000000 and 44.1 kHz 0.
    uint32_t fs = rate == 32000 ? 3 : rate == 48000 ? 2 : 0;
    writel(HDMI_CH_STATUS, fs << 24);
  }
  send_audio_infoframe(ca, speakers);
  store_spd();
  hdmi_send_vsif(g_hdmi_conn.output_3d == 1 ? 0x40 : 0, 0, g_hdmi_status.s3d_structure, g_hdmi_status.s3d_ext);
  // Sends what the calls above stored, so the three packets must be ready by now. The transmitter
  // is enabled and the mute lifted only after this.
  hdmi_write_infoframes();
  hdmi_packet_update();
  hdmi_tx_enable();
  hdmi_set_avmute(0);
  return 0;
}

void hdmi_send_avi(uint32_t aspect, uint32_t mode, uint32_t, uint32_t color_format) {
  hdmi_packet p;
  set_packet(&p, HDMI_PKT_AVI, 2, 13);
  p.v[HDMI_PB0 + 1] = color_format == 1 ? 0x51 : color_format == 2 ? 0x31 : 0x11;
  // Joins picture aspect, the code for "same as picture" and colorimetry, HD against SD. 720p at
  // 16:9 gives 0x20 + 0x08 + 0x80 = 0xa8; 480p at 4:3 gives 0x10 + 0x08 + 0x40 = 0x58.
  uint32_t pb2 = (aspect == ASPECT_16X9 ? 0x20u : 0x10u) | 0x08u | (hd_mode(mode) ? 0x80u : 0x40u);
  p.v[HDMI_PB0 + 2] = static_cast<uint16_t>(pb2);
  uint32_t vic = hdmi_mode_to_vic(mode, aspect);
  p.v[HDMI_PB0 + 4] = static_cast<uint16_t>(vic == 0xffff ? 0 : vic);
  seal(&p);
  hdmi_store_infoframe(HDMI_PKT_AVI, &p);
}

void hdmi_send_vsif(uint32_t video_format, uint32_t hdmi_vic, uint32_t structure, uint32_t ext) {
  hdmi_packet p;
  // The length follows the format in the top three bits of PB4: 0x20 adds one byte for the HDMI
  // VIC, 0x40 adds two for the 3D structure, and others end after PB5.
  uint8_t len = video_format == 0x20 ? 6 : video_format == 0x40 ? 7 : 5;
  set_packet(&p, HDMI_PKT_VS, 1, len);
  p.v[HDMI_PB0 + 1] = 0x03;
  p.v[HDMI_PB0 + 2] = 0x0c;
  p.v[HDMI_PB0 + 3] = 0x00;
  p.v[HDMI_PB0 + 4] = static_cast<uint16_t>((video_format >> 5) << 5);
  if (video_format == 0x20) p.v[HDMI_PB0 + 5] = static_cast<uint16_t>(hdmi_vic & 0xff);
  if (video_format == 0x40) {
    p.v[HDMI_PB0 + 5] = static_cast<uint16_t>((structure & 0xf) << 4);
    p.v[HDMI_PB0 + 6] = static_cast<uint16_t>(structure != 8 ? (ext & 0xf) << 4 : 0);
  }
  seal(&p);
  for (int i = 1; i <= len; i++) printk("vs_info_frame.data[%d] = 0x%08x", i, p.v[HDMI_PB0 + i]);
  hdmi_store_infoframe(HDMI_PKT_VS, &p);
}

void hdmi_load_csc(uint32_t kind, uint32_t full) {
  // The choice depends on cur_timing, so that must be set first. Index 0, which hdmi_dev_check
  // passes for a check without a mode, takes the last branch.
  uint32_t t = caps().cur_timing;
  int matrix, range;
  if (sd_timing(t)) {
    // full matters for RGB alone. Matrices 4 to 7 are equal, so for the YCbCr kinds SD and HD
    // differ in index only.
    matrix = kind == CSC_RGB ? (full ? 1 : 0) : kind == CSC_YCC444 ? 6 : 4;
    range = kind == CSC_RGB ? 1 : kind == CSC_YCC444 ? 3 : 5;
  } else if (hd_timing(t)) {
    matrix = kind == CSC_RGB ? (full ? 3 : 2) : kind == CSC_YCC444 ? 7 : 5;
    range = kind == CSC_RGB ? 7 : kind == CSC_YCC444 ? 9 : 11;
  } else {
    matrix = 1;
    range = kind == CSC_RGB ? 1 : kind == CSC_YCC444 ? 0 : 2;
  }
  vout_set_csc(0, VOUT_CSC_HDMI, CSC_MATRIX[matrix], CSC_RANGE[range % 6]);
}

namespace {
void set_colour_bits(uint32_t cf) {
  uint32_t* w = vout_get_ctrl_shadow(0);
  if (!w) return;
  uint32_t bits = cf == 1 ? CTRL_YCC444 : cf == 2 ? CTRL_YCC422 : CTRL_RGB;
  *w = (*w & ~CTRL_COLOUR_MASK) | bits;
  vout_set_ctrl_fields(0, w);
}
uint32_t csc_kind(uint32_t cf) { return cf == 1 ? CSC_YCC444 : cf == 2 ? CSC_YCC422 : CSC_RGB; }
}   // namespace

void hdmi_vout_setup(uint32_t t, uint32_t cf, uint32_t, uint32_t full) {
  const ctrl_row* row = nullptr;
  for (const ctrl_row& r : CTRL_WORDS)
    if (r.timing == t) row = &r;
  if (!row) {
    printk("Unknow Video mode!");
  } else {
    // Stored before hdmi_load_csc below reads it. An unknown timing keeps the old index and
    // control word, while colour bits and matrix are still loaded.
    caps().cur_timing = static_cast<uint16_t>(t);
    uint32_t* w = vout_get_ctrl_shadow(0);
    if (w) {
      *w = (*w & row->mask) | row->value;
      vout_set_ctrl_fields(0, w);
    }
  }
  set_colour_bits(cf);
  g_hdmi_status.color_format = (cf == 1 || cf == 2) ? cf : 0;
  hdmi_load_csc(csc_kind(cf), full);
}

int hdmi_dev_set_csc(vout_hdmi_dev*, uint32_t cf, uint32_t, uint32_t) {
  printk(cf == 1 ? "YCBCR444 CSC" : cf == 2 ? "YCBCR422 CSC" : "RGB444 CSC");
  set_colour_bits(cf);
  g_hdmi_status.color_format = cf;
  hdmi_load_csc(csc_kind(cf), 0);
  return 0;
}

int hdmi_dev_set_format(vout_hdmi_dev* dev, uint32_t format) {
  vout_mode_info* mi = vout_get_mode_info(dev->chan);
  if (mi) mi->variant = static_cast<uint16_t>(format);
  return 0;
}

int hdmi_dev_get_3d_caps(vout_hdmi_dev*, uint32_t mode, uint32_t format) {
  uint32_t vic = hdmi_mode_to_vic(mode & 0x7fffu, format);
  if (vic == 0xffff) return 0;
  // Packs the structure bits into the low half and the detail bits from bit 16: modes 0x0100 with
  // detail 0x00ff return 0x00ff0100.
  for (const hdmi_vic3d& v : caps().vic3d)
    if (v.vic == vic && vic != 0) return static_cast<int>(v.v3d_struct_modes | uint32_t{v.detail} << 16);
  return 0;
}

int hdmi_dev_shutdown(vout_hdmi_dev*) {
  printk("Quvo HDMI shutdown");
  hdmi_output_stage_off();
  hdmi_tx_disable();
  hdmi_clock_off();
  g_hdmi_conn.initialised = 0;
  // With initialised at 0 and this value, the next hdmi_dev_check resets the record and detects
  // the sink anew.
  caps().edid_err = HDMI_EDID_UNKNOWN;
  return 0;
}

int hdmi_dev_test_pattern(vout_hdmi_dev* dev, uint32_t pattern) {
  // The clock is set and switched on before any mode is programmed. Patterns 1, 2 and 5 equal
  // their mode numbers; another value programs no mode.
  rct_set_hdmi_clk_mode(0);
  hdmi_clock_on();
  if (pattern == 1) {
    printk("HDMI 720p gray bar");
    hdmi_dev_set_mode(dev, 1, ASPECT_16X9);
  } else if (pattern == 2) {
    printk("HDMI 480p gray bar");
    hdmi_dev_set_mode(dev, 2, ASPECT_4X3);
  } else if (pattern == 5) {
    printk("HDMI 480i gray bar");
    hdmi_dev_set_mode(dev, 5, ASPECT_4X3);
  }
  hdmi_set_test_mode(0);
  return 0;
}

namespace {
int spare0(vout_hdmi_dev*, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
int is_connected(vout_hdmi_dev*, uint32_t, uint32_t, uint32_t) { return hdmi_hpd_is_high(); }
}   // namespace

void hdmi_dev_register() {
  vout_hdmi_dev d;
  // Operations not assigned below stay null, which hdmi_set_mode tests for, and the name keeps its
  // terminating zero after strncpy.
  memset(&d, 0, sizeof d);
  strncpy(d.name, "QUVO", sizeof d.name - 1);
  d.chan = 0;
  d.spare0 = spare0;
  d.set_mode = hdmi_dev_set_mode;
  d.set_audio = hdmi_dev_set_audio;
  d.shutdown = hdmi_dev_shutdown;
  d.test_pattern = hdmi_dev_test_pattern;
  d.set_format = hdmi_dev_set_format;
  d.check = hdmi_dev_check;
  d.read_edid = hdmi_read_edid_block;
  d.set_csc = hdmi_dev_set_csc;
  d.is_connected = is_connected;
  d.get_3d_caps = hdmi_dev_get_3d_caps;
  d.sink_caps = &g_hdmi_sink_caps;
  d.status = reinterpret_cast<uint32_t*>(&g_hdmi_status);
  hdmi_hpd_start();
  hdmi_clock_off();
  hdmi_output_stage_off();
  hdmi_cec_attach(&d);
  hdmi_irq_enable(HDMI_INT_CEC_RX);
  irq_enable(HDMI_IRQ_LINE, hdmi_cec_isr);
  hdmi_register(0, &d);
  // Makes the first sink check run the full detection instead of trusting the zeroed record, where
  // 0 means no error.
  g_hdmi_sink_caps.edid_err = HDMI_EDID_UNKNOWN;
  hdmi_add_hotplug_cb(0, hdmi_cec_hotplug);
}

int hdmi_init() {
  hdmi_dev_register();
  return 0;
}

uint16_t hdmi_get_phys_addr(uint32_t chan) {
  vout_hdmi_dev* dev = hdmi_get_dev(chan);
  if (!dev || !dev->sink_caps) return 0xffff;
  return hdmi_sink_phys_addr(dev->sink_caps);
}
