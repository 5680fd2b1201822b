// The photo pipe (pipe type 1): one still picture of an EXIF/JPEG file on the display channels. The
// demux half (in the demux manager task) copies the chosen JPEG (full view, screen-nail or thumbnail)
// into the picture's bitstream object through the EXIF demuxer; the control half (in the flow-control
// task) owns that object, has the DSP decode the JPEG, fits and scales it on each channel, turns it,
// zooms and pans it, fades between pictures and describes the frame for a still capture.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "io.h"
#include "plyr.h"
#include "plyr_photo.h"
#include "plyr_photo_nav.h"
#include "plyr_pipe.h"
#include "plyr_video.h"
#include "src/drivers/soc/rct.h"
#include "src/dsp/dsp_cmd_dec.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_display.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/scardmgr.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t RES_PHOTO_DEC = 0xB8008002;
constexpr uint32_t APP_SHOWN = 0x40040008, APP_OPEN_FAILED = 0x40040009, APP_ZOOMED = 0x4004000A,
                   APP_NAV_DRAWN = 0x4004000B;
constexpr uint32_t NAV_POOL = 1;
constexpr uint32_t DMX_OPEN = 0xC0000810;
constexpr uint32_t MODE_SCREENNAIL = 0x01000000, MODE_THUMB = 0x02000000;
constexpr int32_t CSC_INIT[12] = {880, 0, 0, 0, 1024, 0, 0, 0, 1024, 16, 128, 128};
constexpr int DECODE_POLLS = 5000, FADE_POLLS = 5000, RESCALE_POLLS = 5000, RECREATE_TRIES = 300;
constexpr uint32_t ARM_DRAM = 0xC0000000;

plyr_photo_ctx g_photo;
bool g_taken;

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }
void tell_app(uint32_t code) { QMP_system_cmd(0xB0000093, code, 0); }
bool channel_on(int ch) { return plyr_channel_on(ch); }
d1_vout_t channel_info(int ch) { return plyr_channel_info(ch); }

int32_t substate(plyr_photo_ctx* c) { return plyr_locked_read(PLYR_EV_PHOTO_LOCK, &c->sub_state); }
void set_substate(plyr_photo_ctx* c, int32_t s) { plyr_locked_write(PLYR_EV_PHOTO_LOCK, &c->sub_state, s); }

uint32_t pic_count() {
  uint32_t n = dsp_get_dec_pic_count();
  return n == 0xFFFFFFFFu ? 0 : n;
}

bool quarter_turn(uint8_t code) { return code == 1 || code == 2; }

// The picture-buffer reserve and what the pool gives above it.
uint32_t reserve(const plyr_photo_ctx* c) { return c->iav_extra + 0x400 + (c->iav_option ? 0xC0000 : 0); }
bool create_object(plyr_photo_ctx* c) {
  uint32_t min = reserve(c);
  auto avail = static_cast<uint32_t>(QMP_system_cmd(0xB0000013, 0xFFFF, 0));
  if (avail > c->iav_max) avail = c->iav_max;
  if (min >= avail) return false;
  c->pic_size = (avail - min) & ~0x1FFFu;
  c->pic_desc = 0x400;
  c->pic_obj = iavobj_create(c->pic_size, c->pic_desc);
  if (c->pic_obj <= 0) c->pic_obj = -1;
  return c->pic_obj > 0;
}

void jpeg_setup(plyr_photo_ctx* c) {
  plyr_read_enables(c->vout_on);
  plyr_jpeg_decode_setup(c->pic_obj, c->fade_level, c->fade_step, c->fade_frames);
  QMP_system_cmd(0xB0000025, 1, 50);
}

void wait_fade_end(plyr_photo_ctx* c) {
  for (int i = 0; i < FADE_POLLS + c->fade_wait; i++) {
    uint32_t t = dsp_get_dec_latest_pts();
    if (t == 0xFFFFFFFFu) t = 0;
    if ((t & 0xFF) == 0) return;
    dly_tsk(1);
  }
  printk("PLYR_PHOTO: Cannot wait alpha zero...");
}

// ---- geometry ----

// Fills and fits a channel's record for the picture (sizes exchanged for a quarter turn).
void fit_channel(plyr_photo_ctx* c, int ch) {
  d1_vout_t d = channel_info(ch);
  plyr_fit_t& f = c->fit[ch];
  f.crop_flag = d.key.device;
  f.pic_aspect = c->pic_aspect;
  f.disp_aspect = 0xFF;
  bool q = quarter_turn(c->rotation);
  f.pic_w = static_cast<uint16_t>(q ? c->pic_h : c->pic_w);
  f.pic_h = static_cast<uint16_t>(q ? c->pic_w : c->pic_h);
  f.win_w = static_cast<uint16_t>(d.width & ~15u);
  f.win_h = static_cast<uint16_t>(d.height & ~7u);
  c->full_w[ch] = d.width;
  c->full_h[ch] = d.height;
  bool rotated = d.key.device == D1_DEV_LCD && d.rotate;
  plyr_fit_window(&f, 0, rotated, c->fit_mode != 0, &c->h_scale, rct_get_core_freq() / 1000000);
}

int32_t half_up(double v) { return static_cast<int32_t>(v * 0.5 + 0.999999); }

}   // namespace

void plyr_photo_rescale(int ch, plyr_photo_ctx* c) {
  const plyr_fit_t& f = c->fit[ch];
  double W = c->pic_w, H = c->pic_h;
  if (W <= 0 || H <= 0 || !f.out_w || !f.out_h) return;
  plyr_set_csc(c->csc);
  int32_t DW = c->full_w[ch], DH = c->full_h[ch];
  int32_t w = f.out_w, h = f.out_h;
  bool q = quarter_turn(c->rotation);
  if (q) {
    std::swap(DW, DH);
    std::swap(w, h);
  }
  int32_t FW = DW & ~15, FH = DH & ~7;
  uint64_t num = uint64_t(uint32_t(w)) * uint32_t(c->zoom) * c->h_factor * c->h_scale;
  double sx = (static_cast<double>(num) / 65536) / 100 / W, sy = (static_cast<double>(c->zoom) * h) / 100 / H;
  int32_t ow, oh;
  if (c->zoom_grow) {
    ow = static_cast<int32_t>(W * sx);
    oh = static_cast<int32_t>(H * sy);
  } else {
    ow = static_cast<int32_t>(W * (w * static_cast<double>(c->h_factor) / 256) / W);
    oh = static_cast<int32_t>(H * (h / H));
  }
  if (ow >= FW) ow = FW;
  if (oh >= FH) oh = FH;
  int32_t hx = half_up(ow / sx), hy = half_up(oh / sy);
  int32_t& cx = c->centre_x;
  int32_t& cy = c->centre_y;
  if (W - cx - 1 < hx + 16) cx = static_cast<int32_t>(W) - hx - 17;
  if (cx < hx) cx = hx;
  cx &= ~1;
  if (H - cy - 1 < hy) cy = static_cast<int32_t>(H) - hy - 1;
  if (cy < hy) cy = hy;
  if (q) {
    std::swap(DW, DH);
    std::swap(ow, oh);
  }
  ow &= ~15;
  oh &= ~7;
  c->out_w = static_cast<uint16_t>(ow);
  c->out_h = static_cast<uint16_t>(oh);
  rescale_postproc_req& r = c->rescale;
  r.input_center_x = static_cast<uint16_t>(cx);
  r.input_center_y = static_cast<uint16_t>(cy);
  if (ch == 0) {
    r.display_win_offset_x = static_cast<uint16_t>(c->halign * (DW - ow) / 2);
    r.display_win_offset_y = static_cast<uint16_t>(c->valign * (DH - oh) / 2);
    r.display_win_width = static_cast<uint16_t>(ow);
    r.display_win_height = static_cast<uint16_t>(oh);
    r.zoom_factor_x = static_cast<uint32_t>(sx * 65536);
    r.zoom_factor_y = static_cast<uint32_t>(sy * 65536);
    r.apply_yuv = 1;
    // The panel shows the DSP's picture, which holds the window at its offset, from its corner.
    d1_image_req_t img{uint32_t(r.display_win_offset_x + ow), uint32_t(r.display_win_offset_y + oh), 0, 0};
    mw_display_func(0xB7000021, 0, p(&img));
  }
  if ((ch == 0 && !c->vout_on[1]) || ch == 1) start_rescale_postproc(&r);
}

namespace {

// A display move turned into a picture move by the rotation code.
void picture_move(uint8_t code, int32_t dx, int32_t dy, int32_t* mx, int32_t* my) {
  switch (code) {
    case 1: *mx = dy, *my = -dx; break;
    case 2: *mx = -dy, *my = dx; break;
    case 3: *mx = -dx, *my = -dy; break;
    case 4: *mx = -dx, *my = dy; break;
    default: *mx = dx, *my = dy; break;
  }
}

// The inverse: a picture move as the display sees it.
void display_move(uint8_t code, int32_t mx, int32_t my, int32_t* dx, int32_t* dy) {
  switch (code) {
    case 1: *dx = -my, *dy = mx; break;
    case 2: *dx = my, *dy = -mx; break;
    case 3: *dx = -mx, *dy = -my; break;
    case 4: *dx = -mx, *dy = my; break;
    default: *dx = mx, *dy = my; break;
  }
}

}   // namespace

int32_t plyr_photo_pan_check(int ch, int32_t* req, plyr_photo_ctx* c) {
  const plyr_fit_t& f = c->fit[ch];
  double W = c->pic_w, H = c->pic_h;
  if (W <= 0 || H <= 0 || !f.out_w || !f.out_h) return 0;
  channel_info(ch);
  int32_t DW = c->full_w[ch], DH = c->full_h[ch], w = f.out_w, h = f.out_h;
  if (quarter_turn(c->rotation)) {
    std::swap(DW, DH);
    std::swap(w, h);
  }
  int32_t FW = DW & ~15, FH = DH & ~7;
  int32_t z = req[2];
  double sx = (static_cast<double>(z) * w / 100) * c->h_factor / 256 / W, sy = (static_cast<double>(z) * h / 100) / H;
  int32_t ow = std::min(static_cast<int32_t>(W * sx), FW), oh = std::min(static_cast<int32_t>(H * sy), FH);
  int32_t hx = half_up(ow / sx), hy = half_up(oh / sy);
  int32_t dx0 = req[0], dy0 = req[1];
  int32_t mx = 0, my = 0;
  picture_move(c->rotation, dx0, dy0, &mx, &my);
  int32_t cx = c->centre_x + mx, cy = c->centre_y + my;
  bool limited = false;
  // How much of a move is left after an overshoot: never past the move itself.
  auto cut = [](int32_t move, int32_t over) {
    if (over <= 0) return move;
    if (move > 0) return over >= move ? 0 : move - over;
    return over >= -move ? 0 : move + over;
  };
  if (mx > 0 && W - cx - 1 < hx + 16) mx = cut(mx, hx + 17 - (static_cast<int32_t>(W) - cx)), limited = true;
  if (mx < 0 && cx < hx) mx = cut(mx, hx - cx), limited = true;
  if (my > 0 && H - cy - 1 < hy) my = cut(my, hy + 1 - (static_cast<int32_t>(H) - cy)), limited = true;
  if (my < 0 && cy < hy) my = cut(my, hy - cy), limited = true;
  // Back into display terms; each remaining move ends on an even centre.
  int32_t ndx = 0, ndy = 0;
  display_move(c->rotation, mx, my, &ndx, &ndy);
  if (limited) {
    int32_t tx = 0, ty = 0;
    picture_move(c->rotation, ndx, ndy, &tx, &ty);
    if (tx) tx = ((c->centre_x + tx) & ~1) - c->centre_x;
    if (ty) ty = ((c->centre_y + ty) & ~1) - c->centre_y;
    display_move(c->rotation, tx, ty, &ndx, &ndy);
  }
  req[0] = ndx;
  req[1] = ndy;
  int32_t bits = 0;
  if (dx0 > 0 && ndx == 0) bits |= 1;
  if (dx0 < 0 && ndx == 0) bits |= 2;
  if (dy0 > 0 && ndy == 0) bits |= 4;
  if (dy0 < 0 && ndy == 0) bits |= 8;
  return bits;
}

namespace {

// ---- the decode procedure ----

enum photo_op { OP_OPEN, OP_ROTATE, OP_ZOOM, OP_REDECODE, OP_VOUT };

// What each operation's decode does: the reuse byte (a new output of the picture the DSP holds),
// whether the freeze goes to 0 before mode 1 (never, always, or when a picture was on show).
enum freeze_first : uint8_t { FIRST_NEVER, FIRST_ALWAYS, FIRST_IF_SHOWN };
struct op_row {
  uint8_t reuse;
  freeze_first first;
};
constexpr op_row OPS[] = {
    {0, FIRST_IF_SHOWN}, {0, FIRST_ALWAYS}, {1, FIRST_ALWAYS}, {0, FIRST_NEVER}, {1, FIRST_NEVER}};

void freeze(plyr_photo_ctx* c, uint8_t mode) {
  set_jpeg_decode_freeze(mode);
  c->freeze_mode = mode;
}

int start_and_wait(plyr_photo_ctx* c) {
  uint32_t before = pic_count();
  start_jpeg_decode(&c->dec);
  for (int i = 0; i < DECODE_POLLS; i++) {
    if (pic_count() == before + 1) return 0;
    dly_tsk(1);
  }
  printk("PLYR_PHOTO: Cannot wait photo decode...");
  return -1;
}

bool postproc_active(const plyr_photo_ctx* c) {
  for (const plyr_photo_postproc_t& s : c->postproc)
    if (s.enabled && s.impl) return true;
  return false;
}

// The DSP's report of the rescaled picture on channel 0 once it has one (channel 1 has none of its
// own without channel 0).
int wait_rescale_info(plyr_photo_ctx* c, int ch, dsp_rescale_info* out) {
  if (ch != 0 && !c->vout_on[0]) return -1;
  for (int i = 0; i < RESCALE_POLLS; i++) {
    dsp_rescale_info r{};
    dsp_get_dec_rescale_info(&r);
    if (r.y_addr != 0xFFFFFFFFu && r.y_addr != 0) {
      *out = r;
      return 0;
    }
    dly_tsk(1);
  }
  printk("PLYR_PHOTO: Cannot get decoded rescale info vout %d...", ch);
  return -1;
}

void clean_planes(uint32_t y, uint32_t uv, uint32_t pitch, uint32_t h) {
  if (!pitch || !h) return;
  cpu_dcache_clean(dram_ptr(y), size_t{pitch} * h);
  cpu_dcache_clean(dram_ptr(uv), size_t{pitch} * h / 2);
}

// The post-processors in slot order on the decoded picture; a failing one does not stop the later
// ones. 0, or the last failure.
int32_t run_postprocs(plyr_photo_ctx* c) {
  dsp_rescale_info shown{};
  // Without the displayed picture's planes no processor is given addresses to write into.
  if (wait_rescale_info(c, 0, &shown) < 0) return -1;
  uint32_t y = 0, uv = 0, pitch = 0, w = 0, h = 0;
  dsp_get_dec_jpeg_info(&y, &uv, &pitch, &w, &h);
  uint32_t job[PLYR_POSTPROC_JOB_WORDS] = {};
  for (int i = 1; i <= 25; i++) job[i] = ~0u;
  job[26] = c->image_word;
  const uint32_t decoded[5] = {y | ARM_DRAM, uv | ARM_DRAM, pitch, w, h};
  const uint32_t displayed[5] = {shown.y_addr | ARM_DRAM, shown.uv_addr | ARM_DRAM, shown.pitch, shown.width,
                                 shown.height};
  memcpy(job + 27, decoded, sizeof decoded);
  job[32] = 0x21;
  memcpy(job + 33, displayed, sizeof displayed);
  memcpy(job + 38, displayed, sizeof displayed);
  int32_t result = 0;
  for (int i = 0; i < PLYR_PHOTO_POSTPROCS; i++) {
    const plyr_photo_postproc_t& s = c->postproc[i];
    if (!s.enabled || !s.impl) continue;
    int32_t r = static_cast<const plyr_postproc_impl_t*>(s.impl)->process(job);
    if (r < 0) {
      printk("Detect the %dth postproc process fail", i);
      result = r;
    }
  }
  clean_planes(displayed[0], displayed[1], shown.pitch, shown.height);
  clean_planes(decoded[0], decoded[1], pitch, h);
  return result;
}

// ---- the navigation overlay ----

// The DSP reports its planes by their place in DRAM.
plyr_nav_frame frame_of(const dsp_rescale_info& r) {
  return {static_cast<uint8_t*>(dram_ptr(r.y_addr | ARM_DRAM)), static_cast<uint8_t*>(dram_ptr(r.uv_addr | ARM_DRAM)),
          r.pitch, r.width, r.height};
}

void fill_black(const plyr_nav_frame& f) {
  memset(f.y, 0x10, size_t{f.pitch} * f.h);
  memset(f.uv, 0x80, size_t{f.pitch} * (f.h / 2));
}

plyr_nav_frame nav_frame(const plyr_photo_nav_t& n) { return {n.y, n.uv, n.pitch, n.pitch, n.rows}; }

void free_nav(plyr_photo_ctx* c) {
  if (c->nav.block) QMP_system_cmd(0xB0000012, NAV_POOL, c->nav.block);
  c->nav = plyr_photo_nav_t{};
}

// The buffer for an OSD of w x h; for a new picture (renew) one of another size is given back first
// (after a zoom step the thumbnail made for the picture stays).
bool take_nav(plyr_photo_ctx* c, uint32_t w, uint32_t h, bool renew) {
  if (renew && c->nav.block && (c->nav.pitch != w || c->nav.rows != h)) free_nav(c);
  if (c->nav.block) return true;
  if (!w || !h) return false;
  mw_mpl_req req{0, MW_MPL_PLAIN, w * h * 2};
  if (QMP_system_cmd(0xB0000011, NAV_POOL, p(&req)) != 0 || !req.addr) return false;
  plyr_photo_nav_t& n = c->nav;
  n.block = req.block;
  n.y = reinterpret_cast<uint8_t*>(req.addr);
  n.uv = n.y + w * h;
  n.pitch = w;
  n.rows = h;
  fill_black(nav_frame(n));
  return true;
}

// The picture the DSP holds decoded again (the reuse byte) out of sight, under freeze 1.
int decode_held_again(plyr_photo_ctx* c) {
  freeze(c, 0);
  freeze(c, 1);
  c->dec.already_decoded = 1;
  return start_and_wait(c);
}

// The reduced whole picture on show (channel 0's output window) into the thumbnail's place of the
// navigation planes, scaled by the OSD's size over the channel's.
void nav_thumbnail(plyr_photo_ctx* c, const dsp_rescale_info& shown) {
  plyr_photo_nav_t& n = c->nav;
  const rescale_postproc_req& q = c->rescale;
  fill_black(nav_frame(n));
  double rx = c->full_w[0] ? static_cast<double>(n.pitch) / c->full_w[0] : 0,
         ry = c->full_h[0] ? static_cast<double>(n.rows) / c->full_h[0] : 0;
  n.thumb_x = static_cast<int32_t>(q.display_win_offset_x * rx) & ~1;
  n.thumb_y = static_cast<int32_t>(q.display_win_offset_y * ry);
  n.thumb_w = static_cast<int32_t>(q.display_win_width * rx) & ~1;
  n.thumb_h = static_cast<int32_t>(q.display_win_height * ry);
  n.shown_pitch = shown.pitch;
  if (n.thumb_w < 2 || n.thumb_h < 2) return;
  mw_scale_req luma{};
  luma.src_addr = shown.y_addr | ARM_DRAM;
  luma.src_pitch = shown.pitch;
  luma.src_height = shown.height;
  luma.dst_addr = dram_phys(n.y);
  luma.dst_pitch = n.pitch;
  luma.dst_height = n.rows;
  luma.src_x = q.display_win_offset_x & ~1u;
  luma.src_y = q.display_win_offset_y;
  luma.src_w = q.display_win_width & ~1u;
  luma.src_h = q.display_win_height;
  luma.dst_x = static_cast<uint32_t>(n.thumb_x);
  luma.dst_y = static_cast<uint32_t>(n.thumb_y);
  luma.dst_w = static_cast<uint32_t>(n.thumb_w);
  luma.dst_h = static_cast<uint32_t>(n.thumb_h);
  luma.mode = 2;
  QMP_system_cmd(0xB0000091, p(&luma), 0);
  // The chroma plane has half the rows, U and V in pairs.
  mw_scale_req chroma = luma;
  chroma.src_addr = shown.uv_addr | ARM_DRAM;
  chroma.dst_addr = dram_phys(n.uv);
  for (uint32_t* rows :
       {&chroma.src_height, &chroma.dst_height, &chroma.src_y, &chroma.src_h, &chroma.dst_y, &chroma.dst_h})
    *rows /= 2;
  chroma.mode = 0;
  QMP_system_cmd(0xB0000091, p(&chroma), 0);
}

// The overlay into the frame on show of channel 0: the thumbnail pasted at the display's overlay
// origin (plus the thumbnail's place, or twice it, by the OSD scale mode), the two rectangles and,
// with the frame enable byte, their frames in the palette's colours. -1 for another channel or one
// not enabled.
int nav_draw(plyr_photo_ctx* c, int ch) {
  if (ch != 0 || !c->vout_on[0]) return -1;
  dsp_rescale_info shown{};
  if (wait_rescale_info(c, 0, &shown) < 0) return -1;
  plyr_nav_frame dst = frame_of(shown);
  const plyr_photo_nav_t& n = c->nav;
  d1_vout_t d = channel_info(0);
  int32_t k2 = c->osd_scale_mode == 1 ? 0 : c->osd_scale_mode == 2 ? 2 : 1;
  int32_t tx = (d.window[1].x + k2 * n.thumb_x) & ~1, ty = d.window[1].y + k2 * n.thumb_y;
  float k = c->pic_w > 0 ? 1 - 16.0f / static_cast<float>(c->pic_w) : 1;
  bool q = quarter_turn(c->rotation);
  int32_t rows = q ? static_cast<int32_t>(static_cast<float>(n.thumb_h) * k) : n.thumb_h;
  int32_t bytes = q ? n.thumb_w : static_cast<int32_t>(static_cast<float>(n.thumb_w) * k);
  if (n.block) plyr_nav_paste(nav_frame(n), n.thumb_x, n.thumb_y, dst, tx, ty, bytes, rows);
  const rescale_postproc_req& r = c->rescale;
  plyr_nav_geom g{tx,
                  ty,
                  n.thumb_w,
                  n.thumb_h,
                  c->rotation,
                  c->zoom,
                  r.zoom_factor_x,
                  r.zoom_factor_y,
                  c->fit[0].pic_w,
                  c->fit[0].pic_h,
                  c->centre_x,
                  c->centre_y,
                  r.display_win_width,
                  r.display_win_height,
                  k};
  plyr_nav_rects(g, c->nav_rect);
  if (c->frame_bytes[0]) {
    int32_t t = c->frame_bytes[3];
    if (t == 0) t = d.key.device == D1_DEV_LCD ? 2 : static_cast<int32_t>(shown.width / 256) & ~1;
    if (t < 2) t = 2;
    d1_osd_t o{};
    mw_display_func(0xB7000029, 0, p(&o));
    if (o.ycc) {
      plyr_nav_frame_rect(dst, t, o.ycc + 3 * c->frame_bytes[1], c->nav_rect);
      plyr_nav_frame_rect(dst, t, o.ycc + 3 * c->frame_bytes[2], c->nav_rect + 4);
    }
  }
  return 0;
}

// The navigation overlay's build: after a new picture (mode 0) the reduced whole picture is made
// again (rendered at zoom 100 first when zoomed, then the zoomed view again); after a zoom step
// (mode 1) the one made stays. Channel 0 only; drawn when the report is on.
void nav_build(plyr_photo_ctx* c, int mode) {
  int32_t zoom = c->zoom;
  bool whole_first = mode == 0 && zoom != 100;
  if (whole_first) {
    c->zoom = 100;
    memset(&c->rescale, 0, sizeof c->rescale);
    for (int ch = 0; ch < 2; ch++) {
      if (!c->vout_on[ch]) continue;
      plyr_photo_rescale(ch, c);
      dsp_rescale_info r{};
      if (wait_rescale_info(c, ch, &r) == 0) fill_black(frame_of(r));
    }
    decode_held_again(c);
  }
  if (c->vout_on[0]) {
    dsp_rescale_info shown{};
    uint32_t osd[2] = {c->full_w[0], c->full_h[0]};
    mw_display_func(0xB7000026, 0, p(osd));
    if (wait_rescale_info(c, 0, &shown) < 0 || shown.y_addr == 0xFFFFFFFFu)
      printk("Cannot get yuv address !");
    else if (take_nav(c, osd[0], osd[1], mode == 0) && mode == 0)
      nav_thumbnail(c, shown);
  }
  if (whole_first) {
    dsp_rescale_info r{};
    if (c->vout_on[0] && wait_rescale_info(c, 0, &r) == 0) fill_black(frame_of(r));
    freeze(c, 0);
    c->zoom = zoom;
    memset(&c->rescale, 0, sizeof c->rescale);
    if (c->vout_on[0]) plyr_photo_rescale(0, c);
    freeze(c, 1);
    c->dec.already_decoded = 1;
    start_and_wait(c);
  }
  if (c->zoom_report == 1) nav_draw(c, 0);
}

// A plain decode shows the picture as the DSP decodes it. A composed one (post-processors on or the
// zoom report, and no fade) has the DSP hold the picture on show while the new one is decoded out of
// sight, runs the post-processors on it and, with the report, puts the navigation overlay over it,
// then shows it so.
int decode(plyr_photo_ctx* c, photo_op op, bool was_shown = false) {
  const op_row& row = OPS[op];
  c->dec.already_decoded = row.reuse;
  bool fading = c->fade_level || c->fade_step;
  if ((!postproc_active(c) && !c->zoom_report) || fading) {
    if (c->freeze_mode == 3) freeze(c, 0);
    return start_and_wait(c);
  }
  if (row.first == FIRST_ALWAYS || (row.first == FIRST_IF_SHOWN && was_shown)) freeze(c, 0);
  freeze(c, 1);
  if (start_and_wait(c) != 0) return -1;
  if (postproc_active(c)) c->postproc_result = run_postprocs(c);
  if (c->zoom_report) {
    // A new decode of the same picture (a redecode, a display change) makes its overlay anew. (The
    // photo's name stays: the still capture's frame description names it.)
    if (op == OP_REDECODE || op == OP_VOUT) free_nav(c);
    nav_build(c, op == OP_ZOOM ? 1 : 0);
  }
  freeze(c, 3);
  if (c->zoom_report) tell_app(APP_NAV_DRAWN);
  return 0;
}

bool any_channel(plyr_photo_ctx* c, const char* who) {
  if (c->vout_on[0] || c->vout_on[1]) return true;
  printk("%s(): Vout_enable[0] %x, Vout_enable[1] %x, no Vout, no decode.", who, c->vout_on[0], c->vout_on[1]);
  return false;
}

void fit_and_rescale_all(plyr_photo_ctx* c) {
  memset(&c->rescale, 0, sizeof c->rescale);
  for (int ch = 0; ch < 2; ch++)
    if (c->vout_on[ch]) {
      fit_channel(c, ch);
      plyr_photo_rescale(ch, c);
    }
}

int photo_open(plyr_photo_ctx* c) {
  scardmgr_slot_info rom{};
  bool on_rom = scardmgr_get_slot_info(25, &rom) == 0 && c->req_name &&
                (c->req_name[0] == static_cast<char16_t>(rom.letter) ||
                 c->req_name[0] == static_cast<char16_t>(rom.letter | 0x20));
  c->pic_aspect = on_rom ? 0 : 0xFF;
  int32_t zoom = c->req_zoom ? static_cast<int32_t>(c->req_zoom) : 100;
  int i = 0;
  int32_t s = 0;
  for (; i < 200; i++) {
    s = substate(c);
    if (s == PLYR_PSUB_SHOWN || s == PLYR_PSUB_PLAY) break;
    dly_tsk(10);
  }
  if (i == 200) {
    printk("plyr_photo_open(): Can not wait decode complete");
    set_substate(c, PLYR_PSUB_FAILED);
    tell_app(APP_OPEN_FAILED);
    return -1;
  }
  bool was_shown = c->decoded;
  c->decoded = 0;
  set_substate(c, PLYR_PSUB_DECODING);
  iavobj_flush_buffer(c->pic_obj);
  mw_image_info_t* r = nullptr;
  mw_format_func(MW_FMT_CACHE_IMAGE, p(&r), p(c->req_name));
  if (!r) {
    set_substate(c, PLYR_PSUB_FAILED);
    tell_app(APP_OPEN_FAILED);
    return -1;
  }
  r->pic_obj = plyr_object_ref(c->pic_obj);
  r->error = 0;
  // The demux step: its generation moved on, the request, then the step's end.
  plyr_demux_next(&c->dm_gen);
  uint32_t blk = plyr_name_block(c->req_name, c->req_mode == MODE_SCREENNAIL ? FMT_OP_SCREENNAIL
                                              : c->req_mode == MODE_THUMB    ? FMT_OP_THUMB
                                                                             : FMT_OP_FULL_VIEW);
  if (!blk) {
    set_substate(c, PLYR_PSUB_FAILED);
    tell_app(APP_OPEN_FAILED);
    return -1;
  }
  plyr_demux_ask(c->player_id, DMX_OPEN, blk);
  plyr_demux_ask(c->player_id, PLYR_DEMUX_STEP, 0);
  if (r->error || !r->valid) {
    set_substate(c, PLYR_PSUB_FAILED);
    tell_app(APP_OPEN_FAILED);
    return -1;
  }
  c->pic_w = static_cast<int32_t>(c->req_mode == MODE_SCREENNAIL ? r->scr_width
                                  : c->req_mode == MODE_THUMB    ? r->thm_width
                                                                 : r->width);
  c->pic_h = static_cast<int32_t>(c->req_mode == MODE_SCREENNAIL ? r->scr_height
                                  : c->req_mode == MODE_THUMB    ? r->thm_height
                                                                 : r->height);
  c->image_word = r->kind;
  c->centre_x = c->pic_w / 2;
  c->centre_y = c->pic_h / 2;
  c->zoom = zoom;
  memset(c->name, 0, sizeof c->name);
  mw_wstr_ncpy(c->name, c->req_name, PLYR_PHOTO_NAME - 1);
  c->rotation = static_cast<uint8_t>(c->req_rotation >> 12);
  c->dec.rotation = c->rotation;
  for (int ch = 0; ch < 2; ch++) {
    int16_t on = channel_on(ch) ? 1 : 0;
    if (on != c->vout_on[ch] && on) mw_display_func(0xB7000020, static_cast<uintptr_t>(ch), 0);
    c->vout_on[ch] = on;
  }
  if (!c->vout_on[0] && !c->vout_on[1]) {
    printk("plyr_photo_open(): Vout_enable[0] %x, Vout_enable[1] %x, no Vout, no decode.", 0, 0);
    set_substate(c, PLYR_PSUB_SHOWN);
    tell_app(APP_SHOWN);
    return 0;
  }
  wait_fade_end(c);
  fit_and_rescale_all(c);
  c->dec.bits_fifo_start = static_cast<uint32_t>(iavobj_get_bits_base(c->pic_obj));
  c->dec.bits_fifo_end = static_cast<uint32_t>(iavobj_get_bits_wp(c->pic_obj)) - 1;
  decode(c, OP_OPEN, was_shown);
  c->decoded = 1;
  set_substate(c, PLYR_PSUB_SHOWN);
  tell_app(APP_SHOWN);
  return 0;
}

void release_picture(plyr_photo_ctx* c) {
  // A pipe that never opened a picture holds no decoder to stop (the boot splash's PLAY).
  if (!c->decoding) {
    set_substate(c, PLYR_PSUB_PLAY);
    return;
  }
  plyr_stop_dec_wait_idle();
  int32_t s = substate(c);
  if (s != PLYR_PSUB_IDLE && s != PLYR_PSUB_PLAY && c->pic_obj > 0) {
    iavobj_delete(c->pic_obj);
    c->pic_obj = -1;
  }
  dly_tsk(10);
  memset(c->name, 0, sizeof c->name);
  free_nav(c);
  c->decoded = 0;
  set_substate(c, PLYR_PSUB_PLAY);
}

// The decoder for the pipe: the decode resources, the DSP in its decode mode, the outputs' images
// reset, the decoder claimed.
void take_decoder(plyr_photo_ctx* c) {
  if (c->decoding) return;
  plyr_take_decode(RES_PHOTO_DEC);
  c->decoding = 1;
}

void open_cmd(plyr_photo_ctx* c, uintptr_t arg) {
  plyr_photo_req_t q;
  if (!plyr_take_block(arg, &q)) return;
  c->stream = q.stream;
  c->stream_id = q.stream_id;
  if (substate(c) == PLYR_PSUB_IDLE) {
    plyr_block_rel(q.path);
    return;
  }
  c->vout_busy = 1;
  take_decoder(c);
  if (substate(c) == PLYR_PSUB_PLAY) {
    plyr_stop_dec_wait_idle();
    if (c->pic_obj <= 0) create_object(c);
    if (c->pic_obj > 0) jpeg_setup(c);
  }
  if (c->vout_resets != 0 && c->pic_obj > 0) jpeg_setup(c);
  c->req_name = q.path;
  c->req_rotation = static_cast<uint16_t>(q.packed & 0xF000);
  c->req_zoom = q.packed & 0xFFF;
  c->req_mode = q.packed & 0xFF000000;
  if (c->pic_obj > 0) {
    photo_open(c);
  } else {
    set_substate(c, PLYR_PSUB_FAILED);
    tell_app(APP_OPEN_FAILED);
  }
  c->req_name = nullptr;
  c->req_rotation = 0;
  c->req_zoom = c->req_mode = 0;
  c->vout_busy = 0;
  plyr_block_rel(q.path);
}

void zoom_cmd(plyr_photo_ctx* c, uintptr_t arg) {
  auto* b = static_cast<uint32_t*>(plyr_block_at(arg));
  if (!b) return;
  auto dx = static_cast<int16_t>(b[0] >> 16), dy = static_cast<int16_t>(b[0] & 0xFFFF);
  auto z = static_cast<int32_t>(b[1]);
  plyr_block_rel(b);
  if (substate(c) != PLYR_PSUB_SHOWN) {
    dly_tsk(100);
    return;
  }
  if (c->vout_resets != 0) jpeg_setup(c);
  if (!c->decoded) return;
  set_substate(c, PLYR_PSUB_ZOOMING);
  wait_fade_end(c);
  int32_t mx = 0, my = 0;
  picture_move(c->rotation, dx, dy, &mx, &my);
  c->centre_x += mx;
  c->centre_y += my;
  c->zoom = z;
  memset(&c->rescale, 0, sizeof c->rescale);
  for (int ch = 0; ch < 2; ch++)
    if (c->vout_on[ch]) plyr_photo_rescale(ch, c);
  if (any_channel(c, "plyr_photo_zoom")) decode(c, OP_ZOOM);
  set_substate(c, PLYR_PSUB_SHOWN);
  tell_app(APP_ZOOMED);
}

void rotate_cmd(plyr_photo_ctx* c, uint32_t arg) {
  if (substate(c) != PLYR_PSUB_SHOWN) {
    dly_tsk(100);
    return;
  }
  if (c->vout_resets != 0) jpeg_setup(c);
  if (!c->decoded) return;
  c->rotation = static_cast<uint8_t>((arg >> 12) & 0xF);
  c->dec.rotation = c->rotation;
  if (c->fade_level || c->fade_step) return;   // the code applies to the next decode
  set_substate(c, PLYR_PSUB_ROTATING);
  fit_and_rescale_all(c);
  if (any_channel(c, "plyr_photo_rotate")) decode(c, OP_ROTATE);
  set_substate(c, PLYR_PSUB_SHOWN);
}

// A still capture's start: the picture buffer given up for the capture's own (the frozen picture
// stays on show); only a composed picture is frozen.
int32_t capture_begin(plyr_photo_ctx* c) {
  if (substate(c) != PLYR_PSUB_SHOWN) {
    printk("plyr_photo_state_func(): No picture is decoded.");
    return -1;
  }
  if (c->freeze_mode != 3) {
    printk("plyr_photo_state_func(): Not in freeze display mode.");
    return -1;
  }
  if (c->pic_obj > 0) iavobj_delete(c->pic_obj);
  c->pic_obj = -1;
  dly_tsk(10);
  set_substate(c, PLYR_PSUB_STILL_CAPTURE);
  return 0;
}

// Its end: the picture buffer again, as soon as the capture's modules gave the memory back (3 s).
int32_t capture_end(plyr_photo_ctx* c) {
  if (substate(c) != PLYR_PSUB_STILL_CAPTURE) {
    printk("plyr_photo_state_func(): Not in PBMGR_PHOTO_STILL_CAPTURE state.");
    return -1;
  }
  int i = 0;
  while (!create_object(c) && ++i < RECREATE_TRIES) dly_tsk(10);
  int32_t r = 0;
  if (c->pic_obj <= 0) {
    printk("Cannot wait other module release iav buffer");
    r = -1;
  } else {
    jpeg_setup(c);
  }
  set_substate(c, PLYR_PSUB_SHOWN);
  return r;
}

void set_fade(plyr_photo_ctx* c, int32_t level, int32_t duration) {
  if (level == 0 && duration == 0) {
    c->fade_level = c->fade_step = c->fade_frames = 0;
  } else {
    d1_vout_t d = channel_info(0);
    uint32_t period = d.frame_rate == 0 ? 6006 : d.frame_rate == 1 ? 3003 : 180000 / d.frame_rate;
    uint64_t q = uint64_t(uint32_t(duration)) * 180000 / period;
    c->fade_frames = static_cast<uint32_t>(q / 1000);
    c->fade_step = c->fade_frames ? static_cast<uint32_t>(level) / c->fade_frames : 1;
    if (!c->fade_step) c->fade_step = 1;
    c->fade_level = static_cast<uint32_t>(level);
  }
  c->fade_wait = duration;
}

void fade_cmd(plyr_photo_ctx* c, uintptr_t arg) {
  auto* b = static_cast<int32_t*>(plyr_block_at(arg));
  if (!b) return;
  int32_t level = b[0], duration = b[1];
  plyr_block_rel(b);
  bool clear_only = level == -1 && duration == -1;
  if (clear_only) level = duration = 0;
  set_fade(c, level, duration);
  if (substate(c) != PLYR_PSUB_SHOWN || c->vout_resets != 0) return;
  plyr_stop_dec_wait_idle();
  jpeg_setup(c);
  if (clear_only || level != 0 || duration != 0) return;
  set_substate(c, PLYR_PSUB_DECODING);
  if (any_channel(c, "plyr_photo_redecode")) {
    wait_fade_end(c);
    fit_and_rescale_all(c);
    decode(c, OP_REDECODE);
  }
  set_substate(c, PLYR_PSUB_SHOWN);
}

int vout_changed(plyr_photo_ctx* c, int channel) {
  if (c->pic_obj <= 0) return -1;
  // Bounded: a pipe left failed would hold the flow-control task, and every player, for ever.
  for (int i = 0; i < 200; i++) {
    int32_t s = substate(c);
    if (s == PLYR_PSUB_SHOWN || s == PLYR_PSUB_PLAY) break;
    dly_tsk(10);
  }
  if (!c->decoded) {
    set_substate(c, PLYR_PSUB_SHOWN);
    return 0;
  }
  printk("PBMGR photo vout changed");
  set_substate(c, PLYR_PSUB_DECODING);
  wait_fade_end(c);
  jpeg_setup(c);
  bool layer[2] = {};
  for (int ch = 0; ch < 2; ch++) {
    layer[ch] = mw_display_func(0xB7000027, static_cast<uintptr_t>(ch), 1) > 0;
    c->vout_on[ch] = channel_on(ch) && layer[ch] ? 1 : 0;
  }
  if (channel >= 0 && channel < 2 && channel_on(channel) && !layer[channel]) {
    set_substate(c, PLYR_PSUB_SHOWN);
    return 0;
  }
  fit_and_rescale_all(c);
  if (any_channel(c, "plyr_photo_vout_changed")) {
    decode(c, OP_VOUT);
    int i = 0;
    for (; i < 300 && dsp_get_dec_latest_pts() == 0xFFFFFFFFu; i++) QMP_system_cmd(0xB0000025, 1, 50);
    if (i == 300) printk("PLYR_PHOTO: Cannot wait plyr_photo_vout_changed...");
  }
  set_substate(c, PLYR_PSUB_SHOWN);
  return 0;
}

void after_vout_change(plyr_photo_ctx* c, int channel) {
  int32_t s = substate(c);
  if (c->vout_resets == 0 && !c->vout_busy && s != PLYR_PSUB_IDLE && s != PLYR_PSUB_PLAY) vout_changed(c, channel);
}

void queued(mw_cmd_t word, uintptr_t arg, plyr_photo_ctx* c) {
  plyr_notice_t n = plyr_vout_notice(word, arg, c->player_id, &c->vout_resets, &c->vout_busy, 0);
  if (n.changed) after_vout_change(c, n.channel);
  if (n.taken) return;
  switch (word) {
    case 0xC000042E: open_cmd(c, arg); break;
    case 0xC000042F: zoom_cmd(c, arg); break;
    case 0xC0000430: fade_cmd(c, arg); break;
    case 0xC0000431: set_fade(c, 0, 0); break;
    case 0xC0000432: rotate_cmd(c, static_cast<uint32_t>(arg)); break;
    case 0xC0000433: {
      int32_t s = substate(c);
      if (s != PLYR_PSUB_IDLE && s != PLYR_PSUB_PLAY) release_picture(c);
      break;
    }
    default: break;
  }
}

// Into PLAY nothing is taken: the decode resources and the DSP's decode mode come at the first open
// (the boot splash enters PLAY while the camera's DSP still boots to encode, and nothing is shown).
void leave_play(void* x) {
  auto* c = static_cast<plyr_photo_ctx*>(x);
  // A frozen DSP would keep the composed photo on show over whatever the next player decodes (the
  // decode mode stays on from one player to the next).
  if (c->freeze_mode != 0) freeze(c, 0);
  release_picture(c);
  if (c->pic_obj > 0) {
    iavobj_delete(c->pic_obj);
    c->pic_obj = -1;
  }
  if (c->decoding) plyr_give_decode(RES_PHOTO_DEC);
  c->decoding = 0;
}

void transit(mw_cmd_t word, uintptr_t arg, plyr_photo_ctx* c) {
  static const plyr_transit_t T{PLYR_GO_PLAY_PHOTO, PLYR_PLAY, PLYR_PSUB_PLAY, PLYR_EV_PHOTO_LOCK, "photo", "play"};
  plyr_transit(T, word, arg, &c->state, &c->sub_state, nullptr, leave_play, c);
}

// ---- the pipe's operations ----

plyr_photo_ctx* ctx_of(int32_t) { return &g_photo; }

int32_t photo_init(int32_t player_id) {
  if (!plyr_pipe_claim(&g_taken, "photo")) return -1;
  plyr_photo_ctx& c = g_photo;
  c = plyr_photo_ctx{};
  c.player_id = player_id;
  c.iav_max = ~0u;
  c.iav_option = 1;
  c.iav_extra = 0x80000;
  c.pic_obj = -1;
  c.pic_desc = 1024;
  c.h_factor = 0x100;
  c.h_scale = 0x100;
  c.zoom = 100;
  memcpy(c.csc, CSC_INIT, sizeof c.csc);
  c.frame_bytes[0] = 1, c.frame_bytes[1] = 15, c.frame_bytes[2] = 11, c.frame_bytes[3] = 0;
  c.valign = c.halign = 1;
  c.zoom_grow = 1;
  c.dec.num_frame_decode = 1;
  plyr_pipe_ready("photo", true, PLYR_EV_PHOTO_LOCK | PLYR_EV_DISPLAY_LOCK);
  return 0;
}

int32_t photo_set(uint32_t, uint32_t, int32_t) { return -1; }
int32_t photo_get(uint32_t, uint32_t*, int32_t) { return -1; }

// The frame description of the picture on show (from byte 0x84 of the caller's capture record).
void frame_description(const plyr_photo_ctx* c, uint8_t* rec) {
  uint8_t* d = rec + 0x84;
  auto put16 = [](uint8_t* at, uint32_t v) { memcpy(at, &v, 2); };
  auto put32 = [](uint8_t* at, uint32_t v) { memcpy(at, &v, 4); };
  put16(d, static_cast<uint32_t>(c->pic_w));
  put16(d + 2, static_cast<uint32_t>(c->pic_h));
  put32(d + 4, 1);
  put16(d + 8, 160);
  put16(d + 10, 120);
  uint32_t xo = 0, yo = 0;
  if (c->pic_w > 0 && c->pic_h > 0) {
    uint64_t a = (uint64_t(uint32_t(c->pic_w)) << 16) / uint32_t(c->pic_h);
    if (a < 0x15555)
      xo = (160 - static_cast<uint32_t>(c->pic_w * 120 / c->pic_h)) >> 1;
    else if (a > 0x15555)
      yo = (120 - static_cast<uint32_t>(c->pic_h * 160 / c->pic_w)) >> 1;
  }
  put16(d + 12, xo);
  put16(d + 14, yo);
  d[16] = 0, d[17] = 128, d[18] = 128;
  put32(d + 20, 0);
  uintptr_t name = p(c->name);
  memcpy(d + 24, &name, sizeof name);
  put32(d + 24 + sizeof name, 0x7FFFFFFF);
  memset(d + 28 + sizeof name, 0, sizeof(uintptr_t));
}

int32_t photo_func(mw_cmd_t cmd, uintptr_t arg, int32_t h) {
  plyr_photo_ctx* c = ctx_of(h);
  switch (cmd) {
    case PLYR_WAIT_VOUT_RESET:
      for (int i = 0; i < 3000; i++) {
        if (c->vout_resets <= 0) return 0;
        dly_tsk(1);
      }
      printk("plyr_photo_pbmgr_wait_vout_reset(): Cannot wait vout reset.");
      return 0;
    case 0xC0000202: {
      auto* q = reinterpret_cast<int32_t*>(arg);
      if (!q) return -1;
      if (substate(c) != PLYR_PSUB_SHOWN) {
        printk("PLYR_PHOTO: player is not is JPEG decode state");
        return -1;
      }
      int32_t all = 0;
      for (int ch = 0; ch < 2; ch++)
        if (c->vout_on[ch]) all |= plyr_photo_pan_check(ch, q, c);
      return all;
    }
    case 0xC0000204: c->h_factor = static_cast<uint32_t>(arg); return 0;
    case PLYR_GET_STATE: return c->state;
    case PLYR_GET_SUBSTATE: return substate(c);
    case 0xC000020D: c->zoom_report = static_cast<int32_t>(arg); return 0;
    case 0xC000020E: c->osd_scale_mode = static_cast<int32_t>(arg); return 0;
    case 0xC000020F:
      if (!arg) return -1;
      memcpy(reinterpret_cast<int32_t*>(arg), c->nav_rect, sizeof c->nav_rect);
      return 0;
    case 0xC0000212: {
      if (!arg) {
        printk("mw_postproc_register: impl == NULL.");
        return -1;
      }
      for (int i = 0; i < PLYR_PHOTO_POSTPROCS; i++)
        if (!c->postproc[i].impl) {
          c->postproc[i].impl = reinterpret_cast<void*>(arg);
          return i;
        }
      return -1;   // all five taken: told apart from slot 0
    }
    case 0xC0000213:
    case 0xC0000214:
      if (arg >= PLYR_PHOTO_POSTPROCS) return -1;
      c->postproc[arg].enabled = cmd == 0xC0000213;
      return 0;
    case 0xC0000215: return plyr_csc_cmd(arg, CSC_INIT, c->csc);
    case 0xC0000219:
    case 0xC000021B: return plyr_format_cmd(cmd, arg, PLYR_PHOTO_FORMATS, c->formats);
    case 0xC000021C: {
      auto* w = reinterpret_cast<const uint32_t*>(arg);
      if (!w) return -1;
      uint32_t min = w[2] + 0x400 + (w[1] ? 0xC0000 : 0);
      if (w[0] <= min) {
        printk("PLYR_PHOTO_FUNC: iav max sz %d is smaller than min sz %d Bytes", static_cast<int>(w[0]),
               static_cast<int>(min));
        return -1;
      }
      c->iav_max = w[0];
      c->iav_option = static_cast<uint8_t>(w[1]);
      c->iav_extra = w[2];
      return 0;
    }
    case PLYR_VOUT_LAYER_CHANGE:
    case PLYR_VOUT_RECONFIG:
      c->vout_resets++;
      if (substate(c) >= PLYR_PSUB_DECODING) plyr_stop_dec_wait_idle();
      return 0;
    case 0xC0000220: return capture_begin(c);
    case 0xC0000221: return capture_end(c);
    case 0xC0000222:
      if (!arg) return -1;
      frame_description(c, reinterpret_cast<uint8_t*>(arg));
      return 0;
    case 0xC0000223: {
      auto v = static_cast<uint32_t>(arg);
      for (int i = 0; i < 4; i++) c->frame_bytes[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
      return 0;
    }
    case 0xC0000225: plyr_align_of(static_cast<uint32_t>(arg), &c->valign, &c->halign); return 0;
    case 0xC0000226: c->zoom_grow = arg == 1 ? 1 : 0; return 0;
    case 0xC0000229: c->fit_mode = static_cast<uint8_t>(arg); return 0;
    default: return 0;
  }
}

int32_t photo_state(mw_cmd_t cmd, uintptr_t arg, int32_t h) {
  return plyr_pipe_state(ctx_of(h), cmd, arg, transit, queued);
}

int32_t photo_demux(uint32_t code, uintptr_t arg, int32_t h) {
  plyr_photo_ctx* c = ctx_of(h);
  // The DSP's and the audio's notices are the video pipe's.
  if (code != DMX_OPEN && code != PLYR_DEMUX_STEP) return 0;
  plyr_wait_event(PLYR_EV_DEMUX_LOCK);
  // The demux half: the JPEG the request names copied into the picture's object.
  if (code == DMX_OPEN) plyr_demux_image_req(arg, "photo", PLYR_PHOTO_FORMATS, c->formats, c->stream);
  if (code == PLYR_DEMUX_STEP) c->dm_req_gen = c->dm_gen;
  plyr_set_event(PLYR_EV_DEMUX_LOCK);
  plyr_set_event(PLYR_EV_DEMUX_DONE);
  return 0;
}

}   // namespace

plyr_photo_ctx* plyr_photo_context() { return &g_photo; }

extern const mw_plyr_pipe_ops_t plyr_photo_pipe_ops = {photo_init,         plyr_pipe_zero, plyr_pipe_zero,
                                                       photo_set,          photo_get,      photo_func,
                                                       plyr_pipe_reserved, photo_state,    photo_demux};
