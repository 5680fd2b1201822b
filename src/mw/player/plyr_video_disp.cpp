// The video pipe's display: the clip placed on each display channel (window fit, the NTSC-to-PAL
// window), the colour-space conversion between the clip's domain and the output's, and zoom and pan
// through the DSP's rescale post-processing, with the rectangles of the zoom indicator.
#include <cmath>
#include <cstring>

#include "plyr.h"
#include "plyr_video.h"
#include "src/drivers/soc/rct.h"
#include "src/dsp/iav_api.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_display.h"
#include "src/mw/mw_neighbours.h"
#include "src/system/printk.h"

namespace {

// Word 0 tells plyr_video_csc_for whether to choose the matrix itself. Words 1-9 are an identity
// matrix in which 1024 stands for 1.0, and words 10-12 are the offsets.
constexpr int32_t CSC_DEFAULT[PLYR_CSC_WORDS] = {1, 1024, 0, 0, 0, 1024, 0, 0, 0, 1024, 0, 128, 128};
constexpr int32_t MIN_CROP = 136;
constexpr double MAX_FACTOR = 8.0;
constexpr uint32_t APP_ZOOM_MOVED = 0x4004000C;

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }

bool channel_on(int ch) { return plyr_channel_on(ch); }
d1_vout_t channel_info(int ch) { return plyr_channel_info(ch); }

// Steps 1-3 of the rescale for factor z: the factors and the crop width, clamped (sx at most 8, the
// crop at least 136) or, with raw, as they come (for the check).
struct factors {
  // Output pixels per source pixel, so a larger factor shows less of the clip.
  double sx, sy;
  int32_t crop;
};
factors factors_of(const plyr_video_ctx* c, int ch, int32_t z, bool raw) {
  const plyr_vchan_t& v = c->chan[ch];
  double W = c->zoom.src_w, H = c->zoom.src_h, w = v.win_w, h = v.win_h;
  factors f{};
  // z is a percentage and h_scale has 256 as 1.0. A 1920-wide clip in a 960-wide window gives 0.5
  // at z 100 and 1.0 at z 200.
  f.sx = (c->zoom.h_scale * static_cast<double>(z) * w / 256) / 100 / W;
  f.sy = (z * h / 100) / H;
  if (!raw && f.sx > MAX_FACTOR) {
    // sy is scaled first because it needs the old sx. The other order would lose the ratio between
    // the two.
    f.sy = f.sy * MAX_FACTOR / f.sx;
    f.sx = MAX_FACTOR;
  }
  double base = W < w ? W : w;
  f.crop = static_cast<int32_t>(base / f.sx);
  if (raw) return f;
  if (f.crop < MIN_CROP) f.crop = MIN_CROP;
  // The crop becomes a multiple of 4 and sx is worked out again from it, with sy following in
  // proportion. A 1280-wide clip in a 960 window at z 110 has sx 0.825 and crop 1163, which
  // becomes 1160 and sx 0.8276. MIN_CROP is itself a multiple of 4, so the mask can't take the
  // crop below it.
  f.crop &= ~3;
  double sx2 = base / f.crop;
  f.sy = f.sy * sx2 / f.sx;
  f.sx = sx2;
  return f;
}

// Half of an extent, with a fraction rounded up: 5 gives 3 and 4 gives 2.
int32_t half_up(double v) { return static_cast<int32_t>(v * 0.5 + 0.999999); }

// The largest factor the check allows for the channel's window (0xC0000224's rule).
int32_t max_zoom(int32_t W, int32_t H, int32_t w, int32_t h) {
  // Guards the divisions below, since 0xC0000224 passes the caller's window straight in. The
  // result is a percentage: 1920x1080 in 960x540 gives 1600 and 1600 from the factor limit, 1411
  // and 794 from the crop limit, so 794.
  if (w <= 0 || h <= 0) return 0;
  int32_t m = W * 800 / w;
  m = std::min(m, H * 800 / h);
  m = std::min(m, W * 100 / MIN_CROP);
  return std::min(m, H * 100 / MIN_CROP);
}

// The colour record from its second word: the nine coefficients and three offsets.
void send_csc(const int32_t* m) { plyr_set_csc(m + 1); }

void send_rescale(plyr_video_ctx* c) {
  // The rescale goes out once, for the last enabled channel: channel 1 when it is on, else 0.
  if (!c->vout_on[0] && !c->vout_on[1]) return;
  start_rescale_postproc(&c->rescale);
}

}   // namespace

void plyr_video_disp_defaults(plyr_video_ctx* c) {
  memcpy(c->csc, CSC_DEFAULT, sizeof c->csc);
  c->zoom = plyr_zoom_t{0, 0, 0, 0, 100, 0x100};
  // 1 centres the picture in plyr_video_rescale, where the free space is multiplied by this and
  // halved. 0 would put it at the left or top edge, 2 at the opposite one.
  c->valign = c->halign = 1;
  c->fit_mode = 0;
  c->zoom_report = c->osd_scale_mode = 0;
  memset(c->zoom_rect, 0, sizeof c->zoom_rect);
  memset(c->chan, 0, sizeof c->chan);
  memset(&c->rescale, 0, sizeof c->rescale);
}

void plyr_video_csc_for(const int32_t set[PLYR_CSC_WORDS], uint32_t out_type, uint8_t src_domain,
                        int32_t m[PLYR_CSC_WORDS]) {
  memcpy(m, CSC_DEFAULT, sizeof(int32_t) * PLYR_CSC_WORDS);
  // A zero first word means the caller's matrix is used just as it came, whatever the two domains
  // are.
  if (!set[0]) {
    memcpy(m, set, sizeof(int32_t) * PLYR_CSC_WORDS);
  } else if (out_type == 0 && src_domain == 0) {
    printk(
        "plyr video: Vout is PC domain, src is TV domain, transit to PC domain using { { 1192, 0, 0, 0, 1024, 0, 0, 0, "
        "1024 }, -19, 128, 128}");
    // Stretches luma 16-235 to 0-255: 235 * 1192 / 1024 - 19 is about 255. Chroma keeps its unit
    // gain.
    m[1] = 1192;
    m[10] = -19;
  } else if (out_type != 0 && src_domain == 1) {
    printk(
        "plyr video: Vout is TV domain, src is PC domain, transit to PC domain using { {  880, 0, 0, 0, 1024, 0, 0, 0, "
        "1024 },  16, 128, 128}");
    // The reverse squeeze: 255 * 880 / 1024 + 16 is about 235. Pairs of domains that match neither
    // branch keep the identity matrix.
    m[1] = 880;
    m[10] = 16;
  }
}

void plyr_video_setup_display(int ch, uint8_t src_domain, plyr_video_ctx* c) {
  const mw_movie_info_t* r = c->info;
  if (!r || ch < 0 || ch > 1) return;
  int32_t m[PLYR_CSC_WORDS];
  d1_vout_t d = channel_info(ch);
  plyr_vchan_t& v = c->chan[ch];
  uint32_t W = r->width, H = r->height;
  uint32_t win_w = d.width, win_h = d.height, win_x = 0, win_y = 0;
  // A 720x480 clip on a 720-wide channel of another height gets a window smaller by 1.2 both ways.
  // On 720x576 that is 600x480.
  bool ntsc_to_pal = W == 720 && H == 480 && d.width == 720 && d.height != 480;
  if (ntsc_to_pal) {
    printk("NTSC to PAL, scaler tweak");
    win_w = static_cast<uint32_t>(d.width / 1.2);
    win_h = static_cast<uint32_t>(d.height / 1.2);
  }
  v.mode = 2;
  v.disp_byte = d.scan;
  v.src_w = static_cast<uint16_t>(W);
  v.src_h = static_cast<uint16_t>(H);
  v.out_type = d.key.device;
  v.full_w = d.width;
  v.full_h = d.height;
  plyr_fit_t fit{};
  fit.pic_aspect = plyr_movie_aspect_code(r);
  fit.disp_aspect = 0xFF;
  fit.pic_w = static_cast<uint16_t>(W);
  fit.pic_h = static_cast<uint16_t>(H);
  fit.win_w = static_cast<uint16_t>(win_w);
  fit.win_h = static_cast<uint16_t>(win_h);
  bool rotated = v.out_type == D1_DEV_LCD && d.rotate;
  // Besides the window this fills zoom.h_scale, which factors_of reads, so it has to come before
  // plyr_video_rescale below.
  plyr_fit_window(&fit, 0, rotated, c->fit_mode != 0, &c->zoom.h_scale, rct_get_core_freq() / 1000000);
  win_x = fit.out_x;
  win_y = fit.out_y;
  // The fit placed the clip inside the reduced window, so half the margin is added to centre that
  // window on the channel: 60 and 48 for 600x480 on 720x576.
  if (ntsc_to_pal) {
    win_x += (d.width - win_w) / 2;
    win_y += (d.height - win_h) / 2;
  }
  v.win_w = fit.out_w;
  v.win_h = fit.out_h;
  v.win_x = static_cast<uint16_t>(win_x);
  v.win_y = static_cast<uint16_t>(win_y);
  printk("plyr video: channel %d (type %u, %ux%u): the %ux%u clip in %ux%u at %u,%u", ch, v.out_type, v.full_w,
         v.full_h, W, H, v.win_w, v.win_h, v.win_x, v.win_y);
  mw_display_func(0xB700001E, static_cast<uintptr_t>(ch), 0);
  d1_image_req_t img{v.win_w, v.win_h, v.win_x, v.win_y};
  mw_display_func(0xB7000021, static_cast<uintptr_t>(ch), p(&img));
  plyr_video_csc_for(c->csc, v.out_type, src_domain, m);
  // No channel goes with the matrix. When both channels are on, channel 1 is set up last and its
  // matrix is the last one sent.
  send_csc(m);
  plyr_video_rescale(ch, c);
}

void plyr_video_setup_displays(plyr_video_ctx* c) {
  if (!c->info) return;
  // Both flags must be known before either channel is set up, because channel 0's rescale holds
  // back its request when channel 1 is on.
  for (int ch = 0; ch < 2; ch++) c->vout_on[ch] = channel_on(ch) ? 1 : 0;
  memset(&c->rescale, 0, sizeof c->rescale);
  c->zoom.src_w = static_cast<int32_t>(c->info->width);
  c->zoom.src_h = static_cast<int32_t>(c->info->height);
  // A centre outside the clip, or still at its default 0, moves to the middle. One inside the clip
  // is kept, so an earlier pan survives a new setup.
  if (c->zoom.cx <= 0 || c->zoom.cx >= c->zoom.src_w) c->zoom.cx = c->zoom.src_w / 2;
  if (c->zoom.cy <= 0 || c->zoom.cy >= c->zoom.src_h) c->zoom.cy = c->zoom.src_h / 2;
  for (int ch = 0; ch < 2; ch++)
    if (c->vout_on[ch]) plyr_video_setup_display(ch, c->info->color_space, c);
}

void plyr_video_rescale(int ch, plyr_video_ctx* c) {
  const plyr_vchan_t& v = c->chan[ch];
  int32_t W = c->zoom.src_w, H = c->zoom.src_h;
  if (W <= 0 || H <= 0 || !v.win_w || !v.win_h) return;
  factors f = factors_of(c, ch, c->zoom.z, false);
  double sx = f.sx, sy = f.sy;
  // Matches sx of about 1.203 by its 16.16 value and replaces it with 1.175, scaling sy by the
  // same ratio.
  if (W == 1280 && H == 720 && static_cast<uint32_t>(sx * 65536) == 0x133F8) {
    sy = sy * 1.175 / sx;
    sx = 1.175;
  }
  // Any sx between 1.35 and 1.45 becomes 1.41, while sy stays as it was.
  if (sx - 1.4 > -0.05 && sx - 1.4 < 0.05) sx = 1.41;
  // The scaled clip is cut to the panel, and dividing back by the factor gives hx and hy, half the
  // source area that stays visible.
  int32_t ow = std::min(static_cast<int32_t>(W * sx), static_cast<int32_t>(v.full_w));
  int32_t oh = std::min(static_cast<int32_t>(H * sy), static_cast<int32_t>(v.full_h));
  int32_t hx = half_up(ow / sx), hy = half_up(oh / sy);
  // References, so the limits below are written back to the context. A pan past the edge therefore
  // doesn't build up, and channel 1 starts from the centre channel 0 has limited.
  int32_t& cx = c->zoom.cx;
  int32_t& cy = c->zoom.cy;
  // Keeps 16 source pixels free at the right. With W 1920 and hx 480, a cx of 1900 becomes 1423,
  // then 1424 once made even. The left limit comes second and wins when both can't hold: with hx
  // 960 the centre stays at 960.
  if (W - cx - 1 < hx + 16) cx = W - hx - 17;
  if (cx < hx) cx = hx;
  cx = (cx + 1) & ~1;
  if (H - cy - 1 < hy) cy = H - hy - 1;
  if (cy < hy) cy = hy;
  rescale_postproc_req& q = c->rescale;
  q.input_center_x = static_cast<uint16_t>(cx);
  q.input_center_y = static_cast<uint16_t>(cy);
  // Only channel 0 writes the window and the factors; channel 1 changes just the centre in the
  // shared request.
  if (ch == 0) {
    q.display_win_offset_x = static_cast<uint16_t>(ow < v.full_w ? c->halign * (v.full_w - ow) / 2 : 0);
    q.display_win_offset_y = static_cast<uint16_t>(oh < v.full_h ? c->valign * (v.full_h - oh) / 2 : 0);
    q.display_win_width = static_cast<uint16_t>(ow);
    q.display_win_height = static_cast<uint16_t>(oh);
    // Factors go out in 16.16 fixed point: 1.41 becomes 92405.
    q.zoom_factor_x = static_cast<uint32_t>(sx * 65536);
    q.zoom_factor_y = static_cast<uint32_t>(sy * 65536);
    q.apply_yuv = 1;
    q.apply_luma = q.apply_noise = q.pip_enable = 0;
    q.pip_x_offset = q.pip_y_offset = q.pip_x_size = q.pip_y_size = 0;
    // The panel shows the rescale's window where the record puts it.
    d1_image_req_t img{q.display_win_width, q.display_win_height, q.display_win_offset_x, q.display_win_offset_y};
    mw_display_func(0xB7000021, 0, p(&img));
  }
  // Channel 0 sends only when channel 1 is off. Otherwise the request waits for channel 1's call,
  // so that one request carries both channels' changes.
  if ((ch == 0 && !c->vout_on[1]) || ch == 1) send_rescale(c);
}

// Tries a move without changing the context. -2 means the zoom itself is impossible; otherwise the
// answer is a mask of the edges the move would cross, 0 when it fits.
int32_t plyr_video_check_zoom(int ch, int32_t dx, int32_t dy, int32_t z, plyr_video_ctx* c) {
  const plyr_vchan_t& v = c->chan[ch];
  int32_t W = c->zoom.src_w, H = c->zoom.src_h;
  if (W <= 0 || H <= 0 || !v.win_w || !v.win_h) return -2;
  // Raw factors are needed here: the clamped ones would never break the limits tested next.
  factors f = factors_of(c, ch, z, true);
  if (f.sx > MAX_FACTOR || f.crop < MIN_CROP) {
    printk("PLYR_VIDEO: zoom factor %d exceeds max zoom factor %d", static_cast<int>(z),
           static_cast<int>(max_zoom(W, H, v.win_w, v.win_h)));
    return -2;
  }
  int32_t ow = std::min(static_cast<int32_t>(W * f.sx), static_cast<int32_t>(v.full_w));
  int32_t oh = std::min(static_cast<int32_t>(H * f.sy), static_cast<int32_t>(v.full_h));
  int32_t hx = half_up(ow / f.sx), hy = half_up(oh / f.sy);
  int32_t cx = c->zoom.cx + dx, cy = c->zoom.cy + dy, bits = 0;
  // An edge is tested only when the move goes towards it, so a plain zoom reports none and
  // plyr_video_rescale shifts the centre instead. With W 1920, hx 480 and cx 1400, a dx of 100
  // leaves 419 pixels, under the 496 needed, and sets bit 0x1.
  if (dx > 0 && W - cx - 1 < hx + 16) {
    printk("PLYR_VIDEO: center x exceeds max cx");
    bits |= 0x1;
  }
  if (dx < 0 && cx < hx) {
    printk("PLYR_VIDEO: center x is below min cx");
    bits |= 0x2;
  }
  if (dy > 0 && H - cy - 1 < hy) {
    printk("PLYR_VIDEO: center y exceeds max cy");
    bits |= 0x4;
  }
  if (dy < 0 && cy < hy) {
    printk("PLYR_VIDEO: center y is below min cy");
    bits |= 0x8;
  }
  return bits;
}

void plyr_video_zoom_indicator(int ch, plyr_video_ctx* c) {
  if (ch != 0) return;
  const plyr_vchan_t& v = c->chan[0];
  // Starts as the panel's size, which stands if the display call leaves it unchanged.
  uint32_t osd[2] = {v.full_w, v.full_h};
  mw_display_func(0xB7000026, 0, p(osd));
  if (!v.full_w || !v.full_h || c->zoom.src_w <= 0 || c->zoom.src_h <= 0) return;
  // Turns the window's offset from panel into OSD coordinates: 240 on a 1920-wide panel is 90 on a
  // 720-wide OSD. The same margin is taken off both sides below, leaving a width of 540.
  int32_t xo = static_cast<int32_t>(v.win_x * osd[0] / v.full_w),
          yo = static_cast<int32_t>(v.win_y * osd[1] / v.full_h);
  if (c->osd_scale_mode == 2) xo *= 2, yo *= 2;
  int32_t* whole = c->zoom_rect;
  int32_t* part = c->zoom_rect + 4;
  whole[0] = xo;
  whole[1] = yo;
  whole[2] = std::max(0, static_cast<int32_t>(osd[0]) - 2 * xo);
  whole[3] = std::max(0, static_cast<int32_t>(osd[1]) - 2 * yo);
  const rescale_postproc_req& q = c->rescale;
  // At 100 the visible part is the whole picture. The test for zero factors also protects the
  // divisions below.
  if (c->zoom.z == 100 || !q.zoom_factor_x || !q.zoom_factor_y) {
    memcpy(part, whole, 4 * sizeof(int32_t));
    return;
  }
  // The window divided by its factor is the source area on show: 960 pixels at 2.0 are 480. In a
  // 1920-wide clip drawn 540 wide, that makes the inner rectangle 135 wide.
  double cw = q.display_win_width * 65536.0 / q.zoom_factor_x, chh = q.display_win_height * 65536.0 / q.zoom_factor_y;
  double kx = whole[2] / static_cast<double>(c->zoom.src_w), ky = whole[3] / static_cast<double>(c->zoom.src_h);
  part[2] = static_cast<int32_t>(std::min<double>(cw, c->zoom.src_w) * kx);
  part[3] = static_cast<int32_t>(std::min<double>(chh, c->zoom.src_h) * ky);
  part[0] = whole[0] + static_cast<int32_t>(std::max(0.0, c->zoom.cx - cw / 2) * kx);
  part[1] = whole[1] + static_cast<int32_t>(std::max(0.0, c->zoom.cy - chh / 2) * ky);
}

// dx and dy are relative to the present centre, but z replaces the old factor. The sums aren't
// limited here; plyr_video_rescale does that for each enabled channel.
void plyr_video_pan_zoom(int32_t dx, int32_t dy, int32_t z, plyr_video_ctx* c) {
  c->zoom.cx += static_cast<int16_t>(dx);
  c->zoom.cy += static_cast<int16_t>(dy);
  c->zoom.z = z;
  for (int ch = 0; ch < 2; ch++)
    if (c->vout_on[ch]) plyr_video_rescale(ch, c);
  plyr_video_report_zoom(c);
}

void plyr_video_report_zoom(plyr_video_ctx* c) {
  if (!c->zoom_report) return;
  // The rectangles are brought up to date before the message, so an application that answers it
  // with 0xC000020F reads the new ones.
  if (c->vout_on[0]) plyr_video_zoom_indicator(0, c);
  QMP_system_cmd(0xB0000093, APP_ZOOM_MOVED, 0);
}

namespace {
int32_t disp_cmd(mw_cmd_t cmd, uintptr_t arg, plyr_video_ctx* c) {
  switch (cmd) {
    case 0xC0000202: {
      auto* q = reinterpret_cast<const int32_t*>(arg);
      if (!q) return -1;
      int32_t all = 0;
      for (int ch = 0; ch < 2; ch++) {
        if (!c->vout_on[ch]) continue;
        int32_t r = plyr_video_check_zoom(ch, q[0], q[1], q[2], c);
        // One channel that can't take the zoom rejects it for both. Edge bits, by contrast, are
        // collected from both channels.
        if (r == -2) return -2;
        all |= r;
      }
      return all;
    }
    case 0xC000020D: c->zoom_report = static_cast<int32_t>(arg); return 0;
    case 0xC000020E: c->osd_scale_mode = static_cast<int32_t>(arg); return 0;
    case 0xC000020F:
      if (!arg) return -1;
      // Copies the whole array, the full picture's four words first and the visible part's four
      // after them, so the caller's buffer must hold all of it.
      memcpy(reinterpret_cast<int32_t*>(arg), c->zoom_rect, sizeof c->zoom_rect);
      return 0;
    case 0xC0000215:
      if (!arg) return -1;
      // Only stored here; it reaches the hardware at the next plyr_video_setup_display.
      memcpy(c->csc, reinterpret_cast<const int32_t*>(arg), sizeof c->csc);
      return 0;
    case 0xC0000224: {
      auto* q = reinterpret_cast<const int32_t*>(arg);
      if (!q || !c->info) return -1;
      // Takes the clip's size from info, not from the zoom state, so it can answer before the
      // displays are set up.
      return max_zoom(static_cast<int32_t>(c->info->width), static_cast<int32_t>(c->info->height), q[0], q[1]);
    }
    case 0xC0000225: plyr_align_of(static_cast<uint32_t>(arg), &c->valign, &c->halign); return 0;
    case 0xC0000229: c->fit_mode = static_cast<uint8_t>(arg); return 0;
    default: return 0;
  }
}
}   // namespace

// The return value tells only whether the command belongs here; success or failure is in *result,
// which is left untouched on false. A command added to disp_cmd must be listed here too, or it
// never gets there.
bool plyr_video_disp_cmd(mw_cmd_t cmd, uintptr_t arg, plyr_video_ctx* c, int32_t* result) {
  switch (cmd) {
    case 0xC0000202:
    case 0xC000020D:
    case 0xC000020E:
    case 0xC000020F:
    case 0xC0000215:
    case 0xC0000224:
    case 0xC0000225:
    case 0xC0000229: *result = disp_cmd(cmd, arg, c); return true;
    default: return false;
  }
}
