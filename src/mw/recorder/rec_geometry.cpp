/*
 * Works out where the live picture lies on an output and stores the result in the recorder
 * instance. The output's record is read anew through mw_display_func; its aspect class and the
 * picture's go to rec_fit_preview, which does the arithmetic without touching shared state.
 * rec_preview_for_output keeps the answer in the instance's vin record, and
 * rec_preview_release_output later decides by the place stored there. rec_preview_update has to
 * refresh the source size and the geometry before it applies the preview.
 */
#include "rec_geometry.h"

#include "rec.h"
#include "rec_av.h"
#include "rec_support.h"
#include "src/drivers/soc/rct.h"
#include "src/dsp/dsp_core.h"
#include "src/mw/mw_display.h"
#include "src/mw/mw_neighbours.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t DISPLAY_VOUT_CONFIG = 0xB700001D, DISPLAY_RESET_IMAGE = 0xB7000020;
constexpr uint8_t PREVIEW_CHANNEL = 0;
// The DSP's preview picture without an output: standard definition.
constexpr uint16_t SD_W = 720, SD_H = 480;
// Pan and scan rounds its width up to 16; 864 is past what the DSP scales a 480-line preview to.
constexpr uint32_t PAN_SCAN_LIMIT_FROM = 864, PAN_SCAN_LIMIT = 848;

struct ratio {
  uint32_t num, den;
};
ratio ratio_of(uint8_t aspect) {
  switch (aspect) {
    case REC_ASPECT_16_9: return {16, 9};
    case REC_ASPECT_3_2: return {3, 2};
    default: return {4, 3};
  }
}

// Nearest multiple of 4, a tie going up: 405 gives 404, 406 gives 408.
uint32_t round4(uint32_t v) { return (v + 2) & ~3u; }
uint32_t up16(uint32_t v) { return (v + 15) & ~15u; }

bool read_vout(uint8_t ch, d1_vout_t* v) {
  return mw_display_func(DISPLAY_VOUT_CONFIG, ch, reinterpret_cast<uintptr_t>(v)) == 0;
}

// The picture's aspect class from the recorder's display aspect (1 4:3, 2 16:9).
uint8_t picture_aspect() { return rec_core.display_aspect == 2 ? REC_ASPECT_16_9 : REC_ASPECT_4_3; }

}   // namespace

uint8_t rec_vout_aspect(const d1_vout_t& v) {
  if (v.key.device == D1_DEV_LCD) return REC_ASPECT_4_3;
  // Settled before the shape test because standard-definition dots are not square: 720x480 would
  // come out as 3:2 below (1440 <= 1440).
  if (v.width <= 720 && v.height <= 576) return v.key.variant == 2 ? REC_ASPECT_16_9 : REC_ASPECT_4_3;
  uint32_t w = v.width, h = v.height;
  // Cross-multiplied to stay in whole numbers, narrowest class first. 1920x1080 fails both tests
  // (5760 > 4320, 3840 > 3240) and so is 16:9.
  if (w * 3 <= h * 4) return REC_ASPECT_4_3;
  if (w * 2 <= h * 3) return REC_ASPECT_3_2;
  return REC_ASPECT_16_9;
}

rec_fit_t rec_fit_preview(uint32_t out_w, uint32_t out_h, uint8_t output, uint8_t picture, bool pan_scan) {
  rec_fit_t f{static_cast<uint16_t>(out_w), static_cast<uint16_t>(out_h), 0, 0, 0};
  if (!picture || picture == output) return f;
  ratio p = ratio_of(picture), o = ratio_of(output);
  // Compared as p.num / p.den against o.num / o.den.
  uint64_t pic = uint64_t{p.num} * o.den, out = uint64_t{o.num} * p.den;
  // Different classes can still share a ratio, since ratio_of turns unknown ones into 4:3.
  if (pic == out) return f;
  if (pic > out) {
    if (pan_scan) {
      // The picture fills the height and overhangs both sides.
      uint32_t w = up16(static_cast<uint32_t>(out_w * pic / out));
      // A 16:9 picture on 640x480 gets 640 * 48 / 36 = 853, rounded up to 864 and cut here to 848.
      // x and y stay 0.
      if (w == PAN_SCAN_LIMIT_FROM) w = PAN_SCAN_LIMIT;
      f.w = static_cast<uint16_t>(w);
      f.kind = 3;
      return f;
    }
    // 16:9 on a 4:3 output of 720x480: 480 * 36 / 48 = 360 lines, placed at y = 60.
    uint32_t h = round4(static_cast<uint32_t>(out_h * out / pic));
    f.h = static_cast<uint16_t>(h);
    f.y = static_cast<uint16_t>((out_h - h) / 2);
    f.kind = 1;
    return f;
  }
  // 4:3 on a 16:9 output of 1920x1080: 1920 * 36 / 48 = 1440 wide, placed at x = 240.
  uint32_t w = round4(static_cast<uint32_t>(out_w * pic / out));
  f.w = static_cast<uint16_t>(w);
  f.x = static_cast<uint16_t>((out_w - w) / 2);
  f.kind = 2;
  return f;
}

int rec_preview_geometry(rec_geom_req_t* r, int scale) {
  (void)scale;
  d1_vout_t v{};
  if (!r || !read_vout(r->channel, &v)) return -1;
  uint32_t ow = v.window[0].w, oh = v.window[0].h;
  // No usable output still counts as success: the caller gets 720x480 at the origin, whatever
  // aspect it asked for.
  if (v.key.device == D1_DEV_NONE || ow == 0 || oh == 0) {
    r->out_flag = 1;
    r->out_byte = 0;
    r->width = SD_W;
    r->height = SD_H;
    r->x = r->y = 0;
    return 0;
  }
  uint8_t output = rec_vout_aspect(v);
  uint8_t target = r->aspect ? r->aspect : output;
  if (r->type == 1 && r->sd && rec_core.mux_busy && v.width > 720)
    printk("Sensor SD encoding only support preview on SD or QSD");
  // Pan and scan is confined to the panel; elsewhere a wider picture is letter-boxed even with the
  // option set.
  bool pan_scan = rec_core.options[3] != 0 && v.key.device == D1_DEV_LCD;
  rec_fit_t f = rec_fit_preview(ow, oh, output, target, pan_scan);
  if (f.kind == 3) printk("Pan & Scan Mode. preview_w %d, preview_h %d", f.w, f.h);
  if (f.kind == 1) printk("vout device_h=%d display_h=%d video_h =%d", v.height, static_cast<int>(oh), f.h);
  r->width = f.w;
  r->height = f.h;
  r->x = f.x;
  r->y = f.y;
  if (r->type == 1 || r->type == 3) {
    // The flag is the DSP's output format: 1 interlaced, 0 for a progressive output or a held one.
    bool progressive = v.scan == 2;
    uint8_t vm = rec_core.video_mode;
    // One set hold byte, scan 2, or video mode 13 or 14 is enough to give 0. Other request types
    // keep the caller's out_flag and out_byte.
    r->out_flag = (r->hold[0] || r->hold[1] || progressive || vm == 13 || vm == 14) ? 0 : 1;
    r->out_byte = v.scan;
  }
  return 0;
}

// Places the window around the source's centre on one axis: vertically when aspect_b is 2,
// otherwise horizontally. Equal aspects leave it at the origin.
void rec_center_window(rec_window_t* w) {
  if (!w) return;
  uint32_t ww = w->w, hh = w->h;
  if (w->mode == 1) ww = up16(ww), hh = up16(hh);
  uint32_t x = 0, y = 0;
  if (w->aspect_a != w->aspect_b) {
    if (w->aspect_b == 2) {
      // Taken signed so that it can fall below zero: with mode 1 a height of 1080 has become 1088,
      // and a centre line of 540 less 544 gives -4, which is held at 0.
      int32_t t = static_cast<int32_t>(w->field_y >> 16) - static_cast<int32_t>(hh / 2);
      y = t > 0 ? static_cast<uint32_t>(t) : 0;
    } else {
      int32_t t = static_cast<int32_t>(w->field_x >> 16) - static_cast<int32_t>(ww / 2);
      x = t > 0 ? static_cast<uint32_t>(t) : 0;
    }
  }
  w->x = static_cast<uint16_t>(x);
  w->y = static_cast<uint16_t>(y);
  w->out_w = static_cast<uint16_t>(ww);
  w->out_h = static_cast<uint16_t>(hh);
  w->zoom = 1u << 16;
}

// Modes not listed keep the source size. The clock limits are exclusive: at exactly 135 MHz the
// first group still gets 640x480. A null w or h is skipped.
void rec_sensor_preview_size_of(uint8_t mode, uint32_t core_hz, uint16_t src_w, uint16_t src_h, uint16_t* w,
                                uint16_t* h) {
  uint16_t rw = src_w, rh = src_h;
  switch (mode) {
    case 4:
    case 11:
    case 13:
    case 16:
    case 18:
    case 23:
    case 27:
    case 28:
    case 31:
    case 32:
    case 33:
      rw = core_hz > 135000000 ? 1280 : 640;
      rh = core_hz > 135000000 ? 720 : 480;
      break;
    case 6:
      rw = core_hz > 180000000 ? 1440 : 640;
      rh = core_hz > 180000000 ? 1088 : 480;
      break;
    case 7:
    case 12:
    case 15: rw = 1280, rh = 720; break;
    case 10: rw = 1920, rh = 1088; break;
    case 17: rw = 848, rh = 480; break;
    default: break;
  }
  if (w) *w = rw;
  if (h) *h = rh;
}

void rec_sensor_preview_size(uint16_t* w, uint16_t* h) {
  rec_source_info s{};
  rec_read_source_info(&s);
  rec_sensor_preview_size_of(s.mode, rct_get_core_freq(), s.width, s.height, w, h);
}

int rec_rawmem_vout_changed(const rec_mem_window_t* win, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h) {
  d1_vout_t v{};
  if (!win || !read_vout(PREVIEW_CHANNEL, &v) || v.key.device == D1_DEV_NONE || !v.window[0].w) {
    printk(" rec_rawmem_vout_changed: VOUT not ready");
    return -1;
  }
  uint32_t ow = v.window[0].w, oh = v.window[0].h, rw = ow, rh = oh, rx = 0, ry = 0;
  uint8_t output = rec_vout_aspect(v);
  if (win->aspect && win->aspect != output) {
    if (output == REC_ASPECT_4_3) {
      // 16:9 on 4:3 takes (4/3) / (16/9) = 3/4 of the height: 480 gives 360 lines at y = 60.
      rh = oh * 3 / 4;
      ry = (oh - rh) / 2;
    } else {
      rw = round4(ow * 3 / 4);
      rx = (ow - rw) / 2;
    }
  }
  if (x) *x = static_cast<uint16_t>(rx);
  if (y) *y = static_cast<uint16_t>(ry);
  if (w) *w = static_cast<uint16_t>(rw);
  if (h) *h = static_cast<uint16_t>(rh);
  return 0;
}

void rec_preview_for_output(rec_av_ctx_t* c) {
  rec_vin_t& p = *c->vin;
  rec_geom_req_t g{};
  g.type = 1;
  g.aspect = picture_aspect();
  g.scan = p.scan;
  g.sd = c->venc[0].height <= 576;
  g.channel = PREVIEW_CHANNEL;
  if (rec_preview_geometry(&g, 1) != 0) return;
  p.vout_x = g.x;
  p.vout_y = g.y;
  p.vout_w = g.width;
  p.vout_h = g.height;
  // Bit 7 survives from the instance, where rec_preview_update sets it just before calling here;
  // the geometry supplies the low seven bits.
  p.preview_flag = static_cast<uint8_t>((p.preview_flag & 0x80) | (g.out_flag & 0x7f));
  p.preview_w = g.width;
  p.preview_h = g.height;
  d1_vout_t v{};
  // Only preview_w is widened: a 4:3 picture on a 1920x1080 window keeps vout_w at 1440 and vout_x
  // at 240.
  if (read_vout(PREVIEW_CHANNEL, &v) && v.key.device == D1_DEV_HDMI && p.preview_h == 1080) p.preview_w = 1920;
}

int rec_preview_update(rec_av_ctx_t* c) {
  rec_vin_t& p = *c->vin;
  rec_source_info s{};
  // If the read fails, src_w and src_h keep their former values and the preview is still applied.
  if (rec_read_source_info(&s)) {
    uint16_t w = s.width, h = s.height;
    uint8_t vm = rec_core.video_mode;
    if (s.mode == 17 && (vm == 11 || vm == 12)) w = 848, h = 480;
    if (s.interlace) h = static_cast<uint16_t>(h * 2);
    p.src_w = w;
    p.src_h = h;
  }
  p.preview_flag |= 0x80;
  rec_preview_for_output(c);
  return rec_preview_apply(c);
}

void rec_preview_release_output(rec_av_ctx_t* c) {
  rec_vin_t& p = *c->vin;
  // Letter-box and pillar-box leave an offset here; with none on either axis the output's window
  // is left alone.
  if (!p.vout_x && !p.vout_y) return;
  d1_vout_t v{};
  if (read_vout(PREVIEW_CHANNEL, &v) && v.key.device != D1_DEV_NONE)
    mw_display_func(DISPLAY_RESET_IMAGE, PREVIEW_CHANNEL, 0);
}
