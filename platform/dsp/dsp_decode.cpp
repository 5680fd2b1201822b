#include "dsp_decode.h"

#include <algorithm>
#include <bit>
#include <utility>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dsp_jpeg.h"
#include "dsp_libav.h"
#include "dsp_picture.h"
#include "io.h"
#include "sim.h"
#include "soc/regs.h"

namespace {

uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Commands of the decode mode and the offsets of the fields read.
constexpr uint32_t CMD_H264_DEC_SETUP = 0x1004;   // 4 bits_fifo_base, 8 bits_fifo_limit, fades from 12 and 32
constexpr uint32_t CMD_JPEG_DEC_SETUP = 0x1005;   // 4 base, 8 limit, 12-20 cross-fade, 24-26 background
constexpr uint32_t CMD_H264_DECODE = 0x5002;      // 4 start, 8 end, 12 num_pics, 16 total, 20 first stamp, 24/28 fades
constexpr uint32_t CMD_JPEG_DECODE = 0x5003;      // 4 start, 8 end, 12 rotation
constexpr uint32_t CMD_BITS_UPDATE = 0x5006;      // 4 start, 8 end, 12 num_pics
constexpr uint32_t CMD_PLAYBACK_SPEED = 0x5007;   // 4 speed (u16, 1/256 of normal), 6 scan_mode, 7 direction
constexpr uint32_t CMD_RESCALE = 0x5005;          // 4 centre, 8 window offset, 12 window size, 16 zoom
constexpr uint32_t CMD_TRICKPLAY = 0x5008;        // 4 mode: 0 pause, 1 resume, 2 step
constexpr uint32_t CMD_H264_DEC_STOP = 0x5009;    // 4 stop_flag
constexpr uint32_t CMD_RAW_DECODE = 0x5004;       // 4 address, 8 width, 10 height, 12 pitch, 14 rotation, 15 bayer
constexpr uint32_t CMD_MULTI_SCENE = 0x5010;      // 4 scenes word, then six 20-byte scene entries from 8
constexpr uint32_t CMD_MULTI_SCENE_SETUP = 0x5015;   // 4 saving on, 5 slots, 6 and 8 the saving size
constexpr uint32_t CMD_CAPTURE_VIDEO = 0x5011;       // the picture of a paused video, as a JPEG
constexpr uint32_t CMD_CAPTURE_STILL = 0x5014;       // the photo on show, as a JPEG
constexpr uint32_t CMD_JPEG_FREEZE = 0x5012;         // 4 mode: 0 off, 1 hold the picture on show, 3 show the drawn one

// Decoder states as the microcode reports them.
constexpr uint8_t DEC_IDLE = 0, DEC_H264 = 1, DEC_H264_IDLE = 2, DEC_JPEGSTILL = 5, DEC_MULTISCENE = 7;
// The movie decoder's error statuses: a unit that does not begin with a 4-byte start code, a packet
// the decoder refuses, a picture shown with damaged macroblocks (concealed).
constexpr uint32_t DEC_ERR_NO_4BYTE_HEADER = 1, DEC_ERR_REFUSED = 7, DEC_ERR_MB = 0x1C;

// Decode message fields this file fills.
constexpr uint32_t DMSG_PTS = 0x14, DMSG_YUV_Y = 0x1c, DMSG_YUV_UV = 0x20, DMSG_ERR_STATUS = 0x30,
                   DMSG_ERR_TOTAL = 0x34;
constexpr uint32_t DMSG_JPEG_Y = 0x50, DMSG_JPEG_UV = 0x54, DMSG_JPEG_PITCH = 0x58, DMSG_JPEG_W = 0x5c;
constexpr uint32_t DMSG_JPEG_H = 0x60;
constexpr uint32_t DMSG_RESCALE_PITCH = 0x40, DMSG_RESCALE_W = 0x44, DMSG_RESCALE_H = 0x46, DMSG_RESCALE_Y = 0x48,
                   DMSG_RESCALE_UV = 0x4c;
constexpr uint32_t DMSG_JPEG_FRAMES = 0x18, DMSG_JPEG_SIZE = 0x28, DMSG_THUMB_SIZE = 0x3c, DMSG_CAPTURES = 0x64;
constexpr uint32_t NO_ADDR = 0xdeadbeefu;
constexpr uint64_t PTS_HZ = 90000;

// Bytes the parser takes in one go, and the most packets one frame may push into the decoder before a
// picture comes out (a picture held back for reordering needs a few).
constexpr uint32_t CHUNK = 65536;
constexpr int PACKETS_PER_FRAME = 32;
// A stream of unknown length has ended once no data came for this many frames.
constexpr uint32_t STARVED_DRAIN_FRAMES = 30;
constexpr uint32_t NORMAL_SPEED = 0x100;
constexpr int MAX_PICTURES_A_FRAME = 8;   // the most a fast playback decodes in one frame
constexpr uint32_t SAVED_SLOTS = 16;      // thumbnail ids are 4 bits

struct ring {
  uint32_t base = 0, limit = 0;   // ARM addresses; limit is the last byte
  uint32_t rp = 0;                // the next byte to read
  uint32_t end = 0;               // the last byte fed
  bool fed = false;
  uint32_t len() const { return limit - base + 1; }
  uint32_t avail() const {
    if (!fed || !base) return 0;
    uint32_t next = end >= limit ? base : end + 1;
    return (next + len() - rp) % len();
  }
};

// A fade of the movie's first or last pictures: a picture in memory (Y lines at the pitch, then the
// CbCr lines, the movie's size; black when the address is 0) laid over the movie with an alpha (out of
// 255) that starts at alpha_start and moves by alpha_step a picture over total pictures: down for a
// fade in (the picture gives way to the movie), up for a fade out.
struct fade_set {
  uint32_t addr = 0, pitch = 0, alpha_start = 0, alpha_step = 0, total = 0;
};

struct decoder {
  ring r;
  fade_set fade_in, fade_out;
  bool fade_in_on = false, fade_out_on = false;
  const AVCodec* codec = nullptr;
  AVCodecContext* ctx = nullptr;
  AVCodecParserContext* parser = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  uint64_t pics_fed = 0;
  uint32_t total_pics = 0;   // the decode command's num_frame_decode: the stream's pictures (0 unknown)
  uint32_t starved = 0;      // frames a picture was due and the data had run out
  bool drained = false;      // the reordering delay was emptied: the decoder starts afresh on new data
  // Pictures the decoder lost: a picture whose slice header or references are spoilt comes out of
  // libavcodec as nothing (or, out of order, is dropped). Each picture sent outside an intra-only scan
  // is owed until it comes out (counted in fields: two for a frame, one for a field, which comes out
  // with its pair); what is still owed once the decoder is emptied is lost, and each lost picture
  // takes its place in the time line as a damaged one: the picture before stays on show.
  uint64_t owed_fields = 0, lost = 0;
  bool skipped = false;        // the picture just "shown" was a lost one
  sim_time_t last_frame = 0;   // the movie decoder's frame before
  // An end-of-sequence unit went in: the pictures held back for reordering come out before anything
  // after it (a player's runs, each closed by one, are shown whole and in the order fed).
  bool eos_pending = false;
  bool paused = false, step = false;
  // Scans: scan mode 1 shows the intra pictures alone (the others are passed over undecoded); the
  // backward direction does too (what it feeds comes group by group from the end, and only an intra
  // picture stands without the pictures before it), its stamps counting down from the first one's.
  uint8_t scan_mode = 0, direction = 0;
  uint32_t first_pts = 0;           // the decode command's stamp of the first picture shown
  uint64_t packets_at_start = 0;    // packets sent before the decode started
  uint64_t pictures_at_start = 0;   // pictures shown before it (the stamps count from its first)
  int64_t shown_unit = 0;           // the access unit (from the decode's start) of the picture on show
  // The demuxers' time units: the time each of the last units sent carries (-1: none), a time unit
  // met after a packet's pictures (it heads the next one), and the time of the picture on show.
  struct unit_time {
    int64_t unit = -1;
    int64_t t = -1;
  } unit_times[64];
  int64_t time_ahead = -1, shown_time = -1;
  int64_t scan_time = -1;    // the time of the scan's last timed picture
  uint64_t shown_hash = 0;   // the picture on show, for the picture log
  uint32_t speed = NORMAL_SPEED;
  uint32_t err_status = 0, err_total = 0;
  uint32_t latest_pts = 0;
  // Pictures are shown at the stream's own rate, whatever clock the frames come at.
  sim_time_t start = 0, next_show = 0;
  // The JPEG ring and what the still decode showed.
  ring jr;
  uint8_t background[3] = {0x10, 0x80, 0x80};
  // A cross-fade between photos (the JPEG decode set-up's): the photo shown before a new one lies over
  // it with an alpha (out of 255) that starts at alpha_start and falls by alpha_step a frame for total
  // frames, after which the new photo shows alone. Any other picture shown ends it. While it runs, the
  // latest stamp's low byte is its alpha (0 otherwise), which the firmware waits on before the next.
  uint32_t xfade_start = 0, xfade_step = 0, xfade_total = 0, xfade_k = 0;
  bool xfade_on = false;
  uint64_t xfade_frame = 0;   // the frame it started in, which shows its first step
  dsp_yuv xfade_from;         // the photo given way to, at the new one's size
  // The picture on show.
  bool shown = false;
  int buffer = 0;
  dsp_decode_picture pic{};
  // The JPEG decode freeze. Mode 1 holds the picture on show while the decodes after it go to the
  // other buffer, which the ARM then draws into (the messages report it); mode 3 shows that buffer as
  // the ARM left it and holds it. Until mode 0 nothing the DSP decodes reaches the display, and the
  // held buffer is never written.
  uint8_t freeze = 0;
  bool held_ok = false;
  dsp_decode_picture held{};
  bool jpeg_shown = false;
  // Captures of the picture on show: JPEGs of the paused video (counted from each decode start) and
  // of the photo (counted from the mode's start), and the sizes of the latest one's two pictures.
  uint32_t video_captures = 0, still_captures = 0, main_size = 0, thumb_size = 0;
  // The multi-scene picture being composed (host copy; shown after every command), and the scenes'
  // thumbnails kept by thumbnail saving.
  dsp_yuv canvas;
  bool save_on = false;
  uint32_t save_total = 0, save_w = 0, save_h = 0;
  dsp_yuv saved[SAVED_SLOTS];
  // The still on show as it was decoded (what a rescale works from), and whether the picture on show
  // is a rescale of it.
  dsp_yuv still;
  bool rescaled = false;
  // The rescale the video's pictures go through (from the latest rescale command since the H.264
  // set-up; none: shown as decoded).
  // A window of 0 turns it off. video_src keeps the picture as decoded, for a new rescale of a picture
  // held on show.
  bool video_rescale = false;
  uint8_t video_rescale_cmd[40] = {};
  dsp_yuv video_src;
  bool video_src_ok = false;
  // Which decoder the last set-up was for (a rescale is the still's after a JPEG set-up), and the
  // still's rescale, which every JPEG decode after it goes through.
  bool jpeg_set_up = false;
  bool still_rescale = false;
  uint8_t still_rescale_cmd[40] = {};
  uint32_t still_rotation = 0;                       // the turn the still on show was decoded with
  uint32_t still_stored_w = 0, still_stored_h = 0;   // the size of the picture it shows (0: its own)
  dsp_decode_info info{};
};
decoder g_dec;

void end_cross_fade(decoder& d) {
  d.xfade_on = false;
  d.latest_pts &= ~0xFFu;
}

// The picture the display shows: the held one while the freeze is on.
const dsp_decode_picture& on_show(const decoder& d) { return d.freeze && d.held_ok ? d.held : d.pic; }

uint32_t arm(uint32_t dsp) { return dsp ? (dsp | 0xc0000000u) : 0; }
uint32_t dsp(uint32_t a) { return a & 0x0fffffffu; }

bool in_dram(uint32_t a, uint32_t len) {
  return a >= DRAM_BASE && uint64_t{a} + len <= uint64_t{DRAM_BASE} + DRAM_SIZE;
}

// The decoders' library, loaded at the first decode.
const dsp_libav* AV = nullptr;
bool libav_loaded() { return AV || (AV = dsp_libav_get()) != nullptr; }

void close_h264(decoder& d) {
  if (!AV) return;   // nothing was ever opened
  if (d.parser) AV->parser_close(d.parser);
  AV->free_context(&d.ctx);
  AV->packet_free(&d.pkt);
  AV->frame_free(&d.frame);
  d.parser = nullptr;
}

bool open_h264(decoder& d) {
  close_h264(d);
  if (!libav_loaded()) return false;
  d.codec = AV->find_decoder(AV_CODEC_ID_H264);
  if (!d.codec) return false;
  d.ctx = AV->alloc_context3(d.codec);
  d.parser = AV->parser_init(AV_CODEC_ID_H264);
  d.pkt = AV->packet_alloc();
  d.frame = AV->frame_alloc();
  if (!d.ctx || !d.parser || !d.pkt || !d.frame) {
    close_h264(d);
    return false;
  }
  // The same pictures on every run and host: one thread, no host-dependent choices.
  d.ctx->thread_count = 1;
  if (AV->open2(d.ctx, d.codec, nullptr) < 0) {
    close_h264(d);
    return false;
  }
  d.drained = false;
  d.eos_pending = false;
  d.owed_fields = d.lost = 0;
  return true;
}

// The chroma subsampling shifts of a decoded picture's layout (-1: grey); false for a layout the
// display cannot take.
bool layout_of(const AVFrame* f, int* cw_out, int* ch_out) {
  int cw = 0, ch = 0;
  switch (f->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P: cw = ch = 1; break;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P: cw = 1; break;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P: break;
    case AV_PIX_FMT_GRAY8: cw = ch = -1; break;
    default: return false;
  }
  *cw_out = cw;
  *ch_out = ch;
  return true;
}

// The size a picture of w x h is shown at: itself, or scaled down to fit the frame buffers.
void fit(uint32_t* w, uint32_t* h) {
  if (*w > DSP_DEC_MAX_W || *h > DSP_DEC_MAX_H) {
    uint64_t by_w = uint64_t{DSP_DEC_MAX_W} * *h, by_h = uint64_t{DSP_DEC_MAX_H} * *w;
    if (by_w <= by_h) {
      *h = static_cast<uint32_t>(by_w / *w);
      *w = DSP_DEC_MAX_W;
    } else {
      *w = static_cast<uint32_t>(by_h / *h);
      *h = DSP_DEC_MAX_H;
    }
  }
  *w &= ~1u;
  *h &= ~1u;
}

// Copies a decoded 4:2:0, 4:2:2 or 4:4:4 picture into the next frame buffer as 4:2:0 with interleaved
// chroma, scaled down (nearest sample) when it is larger than a buffer holds. False when the picture
// has a layout the display cannot take.
bool show_frame(decoder& d, const AVFrame* f) {
  int cw = 0, ch = 0;   // chroma subsampling shifts
  if (!layout_of(f, &cw, &ch)) return false;
  uint32_t sw = static_cast<uint32_t>(f->width), sh = static_cast<uint32_t>(f->height);
  if (sw < 2 || sh < 2) return false;
  // Fit the buffer, keeping the shape.
  uint32_t w = sw, h = sh;
  fit(&w, &h);
  uint32_t pitch = (w + 31) & ~31u;
  // Full-range pictures (JPEG's) are brought to the studio range the output shows.
  bool full = f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P ||
              f->format == AV_PIX_FMT_YUVJ422P || f->format == AV_PIX_FMT_YUVJ444P;
  uint8_t luma[256], chroma[256];
  for (int v = 0; v < 256; v++) {
    luma[v] = static_cast<uint8_t>(full ? 16 + (v * 219 + 127) / 255 : v);
    chroma[v] = static_cast<uint8_t>(full ? 128 + ((v - 128) * 224 + (v >= 128 ? 127 : -127)) / 255 : v);
  }
  d.buffer ^= 1;
  uint32_t y_addr = DSP_DEC_FRAME_BASE + static_cast<uint32_t>(d.buffer) * DSP_DEC_FRAME_SPAN;
  uint32_t uv_addr = y_addr + pitch * h;
  auto* y = static_cast<uint8_t*>(dram_ptr(y_addr));
  auto* uv = static_cast<uint8_t*>(dram_ptr(uv_addr));
  for (uint32_t row = 0; row < h; row++) {
    uint32_t sy = row * sh / h;
    const uint8_t* src = f->data[0] + static_cast<ptrdiff_t>(sy) * f->linesize[0];
    uint8_t* out = y + static_cast<size_t>(row) * pitch;
    if (w == sw && !full) {
      memcpy(out, src, w);
    } else {
      for (uint32_t x = 0; x < w; x++) out[x] = luma[src[x * sw / w]];
    }
  }
  for (uint32_t row = 0; row < h / 2; row++) {
    uint8_t* out = uv + static_cast<size_t>(row) * pitch;
    if (cw < 0) {
      memset(out, 0x80, w);
      continue;
    }
    uint32_t sy = (row * 2 * sh / h) >> ch;
    const uint8_t* cb = f->data[1] + static_cast<ptrdiff_t>(sy) * f->linesize[1];
    const uint8_t* cr = f->data[2] + static_cast<ptrdiff_t>(sy) * f->linesize[2];
    if (w == sw && cw == 1 && !full) {
      // A picture at its own width with chroma half as wide: its chroma samples as they stand.
      dsp_chroma_interleave(cb, cr, w / 2, out);
      continue;
    }
    for (uint32_t x = 0; x < w / 2; x++) {
      uint32_t sx = (x * 2 * sw / w) >> cw;
      out[2 * x] = chroma[cb[sx]];
      out[2 * x + 1] = chroma[cr[sx]];
    }
  }
  d.pic = {y_addr, uv_addr, static_cast<uint16_t>(w), static_cast<uint16_t>(h), static_cast<uint16_t>(pitch)};
  d.shown = true;
  d.info.width = w;
  d.info.height = h;
  return true;
}

fade_set fade_of(const uint8_t* at) {
  return fade_set{arm(rd32(at)), rd32(at + 4), rd32(at + 8), rd32(at + 12), rd32(at + 16)};
}

// Lays the fade picture over the picture on show at step k of the fade.
void fade_shown(decoder& d, const fade_set& f, uint32_t k, bool rising) {
  uint64_t moved = uint64_t{f.alpha_step} * k;
  int64_t a = rising ? static_cast<int64_t>(f.alpha_start + moved)
                     : static_cast<int64_t>(f.alpha_start) - static_cast<int64_t>(moved);
  uint32_t alpha = static_cast<uint32_t>(a < 0 ? 0 : a > 255 ? 255 : a);
  const dsp_decode_picture& p = d.pic;
  const uint8_t *oy = nullptr, *ouv = nullptr;
  // A picture that leaves DRAM or is narrower than the movie fades from black instead.
  if (f.addr && f.pitch >= p.width && in_dram(f.addr, f.pitch * p.height * 3 / 2)) {
    oy = static_cast<const uint8_t*>(dram_ptr(f.addr));
    ouv = static_cast<const uint8_t*>(dram_ptr(f.addr + f.pitch * p.height));
  }
  dsp_picture_mix_nv12(static_cast<uint8_t*>(dram_ptr(p.y_addr)), static_cast<uint8_t*>(dram_ptr(p.uv_addr)), p.pitch,
                       p.width, p.height, oy, ouv, f.pitch, alpha);
}

// The fades of the decode command on picture n (from 1) of the movie: the fade in over its first
// pictures; the fade out over the last ones, when the decode command gave the movie's length.
void apply_fades(decoder& d, uint64_t n) {
  if (d.fade_in_on && n <= d.fade_in.total) fade_shown(d, d.fade_in, static_cast<uint32_t>(n - 1), false);
  uint64_t out_from = d.total_pics > d.fade_out.total ? d.total_pics - d.fade_out.total : 0;
  if (d.fade_out_on && d.total_pics && n > out_from && n <= d.total_pics)
    fade_shown(d, d.fade_out, static_cast<uint32_t>(n - out_from - 1), true);
}

bool intra_only(const decoder& d) { return d.scan_mode == 1 || d.direction == 1; }

void set_scan(decoder& d) {
  if (d.ctx) d.ctx->skip_frame = intra_only(d) ? AVDISCARD_NONINTRA : AVDISCARD_DEFAULT;
  // An intra-only scan passes pictures over undecoded: what was owed before it is no longer counted.
  d.owed_fields = 0;
}

void decode_error(decoder& d, uint32_t status) {
  d.err_status = status;
  d.err_total++;
  d.info.errors++;
}

// The demuxers' time unit (type 26: 00 00 00 01 7A 01 01, then fields between marker bits, of which
// bits 71-85 and 87-102 hold the 31-bit time of the key picture after it) in a packet: the time of the
// packet's picture (a unit ahead of its first slice, else the one the packet before ended with), and
// into ahead a unit that follows the packet's last slice.
int64_t packet_time(const uint8_t* p, int n, int64_t* ahead) {
  int64_t before = -1, after = -1;
  bool slice = false;
  for (int i = 0; i + 3 < n; i++) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    uint8_t type = p[i + 3] & 0x1F;
    if (type == 1 || type == 5) {
      slice = true;
      after = -1;
    } else if (p[i + 3] == 0x7A && i + 3 + 16 <= n) {
      const uint8_t* b = p + i + 6;   // the fields' first byte
      auto bit = [b](int k) { return static_cast<uint32_t>(b[k / 8] >> (7 - k % 8) & 1); };
      uint32_t t = 0;
      for (int k = 71; k <= 85; k++) t = t << 1 | bit(k);
      for (int k = 87; k <= 102; k++) t = t << 1 | bit(k);
      (slice ? after : before) = t;
    }
  }
  int64_t own = before >= 0 ? before : (slice ? *ahead : -1);
  if (slice) *ahead = -1;
  if (after >= 0) *ahead = after;
  return own;
}

// Whether a packet holds a picture's slice (types 1 and 5).
bool holds_slice(const uint8_t* p, int n) {
  for (int i = 0; i + 3 < n; i++)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && ((p[i + 3] & 0x1F) == 1 || (p[i + 3] & 0x1F) == 5)) return true;
  return false;
}

// Hands one packet to the decoder; a packet the decoder refuses counts as a decode error.
void send(decoder& d, const uint8_t* data, int size) {
  d.pkt->data = const_cast<uint8_t*>(data);
  d.pkt->size = size;
  int64_t unit = static_cast<int64_t>(d.info.packets - d.packets_at_start);
  d.pkt->pts = unit;   // the unit's number, for scans
  decoder::unit_time& ut = d.unit_times[unit % 64];
  ut.unit = unit;
  ut.t = packet_time(data, size, &d.time_ahead);
  bool four = size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
  int r = AV->send_packet(d.ctx, d.pkt);
  d.info.packets++;
  bool picture = holds_slice(data, size);
  bool field = d.parser->picture_structure == AV_PICTURE_STRUCTURE_TOP_FIELD ||
               d.parser->picture_structure == AV_PICTURE_STRUCTURE_BOTTOM_FIELD;
  if (picture && !intra_only(d)) d.owed_fields += field ? 1 : 2;
  // A picture refused (its slice header spoilt) is a damaged picture, reported when its place in the
  // time line comes (it is owed, then lost); anything else refused is the decoder's fault.
  if (r < 0 && r != AVERROR(EAGAIN) && !(picture && !intra_only(d)))
    decode_error(d, DEC_ERR_REFUSED);
  else if (!four)
    decode_error(d, DEC_ERR_NO_4BYTE_HEADER);
}

// Whether a packet holds an end-of-sequence unit (type 10). The demuxers' own time unit (type 26)
// before a picture is a unit the decoder passes over.
bool holds_eos(const uint8_t* p, int n) {
  for (int i = 0; i + 3 < n; i++)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 3] & 0x1F) == 10) return true;
  return false;
}

// Parses the available bytes until a packet comes out (or the bytes end). True when one did.
bool parse_some(decoder& d) {
  uint32_t left = d.r.avail();
  while (left) {
    uint32_t run = d.r.limit - d.r.rp + 1;
    uint32_t n = left < run ? left : run;
    if (n > CHUNK) n = CHUNK;
    const auto* data = static_cast<const uint8_t*>(dram_ptr(d.r.rp));
    uint8_t* out = nullptr;
    int out_size = 0;
    int used = AV->parser_parse2(d.parser, d.ctx, &out, &out_size, data, static_cast<int>(n), AV_NOPTS_VALUE,
                                 AV_NOPTS_VALUE, 0);
    if (used < 0) used = static_cast<int>(n);
    d.r.rp += static_cast<uint32_t>(used);
    if (d.r.rp > d.r.limit) d.r.rp = d.r.base;
    left -= static_cast<uint32_t>(used);
    d.info.bytes_read += static_cast<uint64_t>(used);
    if (out_size > 0) {
      send(d, out, out_size);
      if (holds_eos(out, out_size)) d.eos_pending = true;
      return true;
    }
  }
  return false;
}

// The bytes ran out with pictures still announced: the parser's last picture is complete. The parser
// starts again afterwards (its flush leaves it at the end of a stream).
bool parse_flush(decoder& d) {
  uint8_t* out = nullptr;
  int out_size = 0;
  AV->parser_parse2(d.parser, d.ctx, &out, &out_size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  bool got = false;
  if (out_size > 0) {
    send(d, out, out_size);
    if (holds_eos(out, out_size)) d.eos_pending = true;
    got = true;
  }
  AV->parser_close(d.parser);
  d.parser = AV->parser_init(AV_CODEC_ID_H264);
  return got;
}

void rescale_video(decoder& d);

// Each picture the movie decoder shows, for a test to tell which picture of the stream it was.
FILE* g_picture_log = nullptr;

// A 64-bit hash of the picture's rows: Y, then Cb, then Cr, each at its own width (the planes as a raw
// 4:2:0 or 4:2:2 picture file lays them out). Each row is taken 8 bytes at a time (little-endian), its
// last bytes one by one; each step is FNV-1a's with the high half folded down (the multiply alone
// carries a word's high bits only upward). A byte at a time cost the picture log's runs a tenth of
// their processor time.
uint64_t hash_step(uint64_t h, uint64_t v) {
  h = (h ^ v) * 0x100000001b3ull;
  return h ^ (h >> 32);
}

uint64_t picture_hash(const AVFrame* f) {
  int cw = 0, ch = 0;
  if (!layout_of(f, &cw, &ch)) return 0;
  uint64_t h = 0xcbf29ce484222325ull;
  for (int plane = 0; plane < (cw < 0 ? 1 : 3); plane++) {
    int w = plane ? (f->width + (1 << cw) - 1) >> cw : f->width;
    int rows = plane ? (f->height + (1 << ch) - 1) >> ch : f->height;
    for (int y = 0; y < rows; y++) {
      const uint8_t* row = f->data[plane] + static_cast<ptrdiff_t>(y) * f->linesize[plane];
      int x = 0;
      for (; x + 8 <= w; x += 8) {
        uint64_t v;
        memcpy(&v, row + x, 8);
        if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
        h = hash_step(h, v);
      }
      for (; x < w; x++) h = hash_step(h, row[x]);
    }
  }
  return h;
}

// One picture out of the decoder, if the data allows: into the next frame buffer.
bool next_picture(decoder& d) {
  // An error met on the way to this picture stays reported with it.
  uint32_t errors_before = d.err_total;
  d.skipped = false;
  for (int i = 0; i <= PACKETS_PER_FRAME; i++) {
    if (d.lost) {
      d.lost--;
      d.skipped = true;
      decode_error(d, DEC_ERR_MB);
      return true;
    }
    int r = AV->receive_frame(d.ctx, d.frame);
    if (r == 0) {
      d.owed_fields = d.owed_fields > 2 ? d.owed_fields - 2 : 0;
      bool damaged = d.frame->decode_error_flags != 0 || (d.frame->flags & AV_FRAME_FLAG_CORRUPT);
      bool ok = show_frame(d, d.frame);
      if (ok) {
        d.shown_unit = d.frame->pts;
        const decoder::unit_time* ut = d.shown_unit >= 0 ? &d.unit_times[d.shown_unit % 64] : nullptr;
        d.shown_time = ut && ut->unit == d.shown_unit ? ut->t : -1;
        if (g_picture_log) d.shown_hash = picture_hash(d.frame);
      }
      if (ok) {
        d.video_src_ok = false;   // the new picture as decoded is on show
        if (d.video_rescale) rescale_video(d);
      }
      AV->frame_unref(d.frame);
      if (!ok) {
        decode_error(d, 2);
        continue;
      }
      if (d.err_total == errors_before) d.err_status = 0;
      // libavcodec concealed what it could not decode: the picture shows, its macroblocks damaged.
      if (damaged) decode_error(d, DEC_ERR_MB);
      return true;
    }
    if (r == AVERROR_EOF) {
      // Emptied: new data starts a new sequence, and the pictures still owed are lost.
      AV->flush_buffers(d.ctx);
      d.drained = true;
      d.info.drains++;
      d.lost += d.owed_fields / 2;
      d.info.lost += d.owed_fields / 2;
      d.owed_fields = 0;
      if (d.lost) continue;
      return false;
    }
    if (i == PACKETS_PER_FRAME) break;
    if (d.eos_pending) {
      d.eos_pending = false;
      AV->send_packet(d.ctx, nullptr);
      continue;
    }
    if (d.drained && d.r.avail()) d.drained = false;
    if (parse_some(d)) continue;
    if (d.info.packets < d.pics_fed) {
      if (parse_flush(d)) continue;
    }
    // The end of the stream (all its pictures in, or the data dry for a while): what the decoder holds
    // back for reordering comes out now.
    bool end = (d.total_pics && d.info.packets >= d.total_pics) || d.starved >= STARVED_DRAIN_FRAMES;
    if (!d.drained && end && d.info.packets >= d.pics_fed && d.info.packets > 0) {
      AV->send_packet(d.ctx, nullptr);
      continue;
    }
    break;
  }
  return false;
}

void feed(ring& r, uint32_t start, uint32_t end, uint32_t pics, uint64_t* pics_fed) {
  uint32_t s = arm(start), e = arm(end);
  if (!r.base || !e || e < r.base || e > r.limit) return;
  if (!r.fed && s >= r.base && s <= r.limit) r.rp = s;
  r.end = e;
  r.fed = true;
  if (pics_fed) *pics_fed += pics;
}

void set_ring(ring& r, const uint8_t* cmd) {
  uint32_t base = arm(rd32(cmd + 4)), limit = arm(rd32(cmd + 8));
  r = ring{};
  if (base && limit > base && in_dram(base, limit - base + 1)) {
    r.base = base;
    r.limit = limit;
    r.rp = base;
  }
}

// What the still decoder's microcode takes: baseline JPEG (SOF0, 8-bit samples), three components,
// the first sampled 2x1 or 2x2 and the other two 1x1 (4:2:2 or 4:2:0), at most 4608 pixels wide, with the standard
// Huffman tables only -- those the DSP's own encoder writes, read once from a picture it codes. Anything else is a
// decode error and shows nothing, as on the chip; the firmware re-codes other tables before it feeds.
constexpr uint32_t STILL_MAX_W = 4608;
struct std_tables {
  std::vector<uint8_t> table[2][2];   // [class][id]: the 16 counts and the symbols
};
const std_tables& standard_tables() {
  static const std_tables t = [] {
    std_tables out;
    dsp_yuv pic;
    pic.resize(16, 16);
    std::vector<uint8_t> j = dsp_jpeg_encode(pic, 75, nullptr);
    for (size_t i = 2; i + 4 <= j.size() && j[i] == 0xFF && j[i + 1] != 0xDA;) {
      size_t len = size_t{j[i + 2]} << 8 | j[i + 3];
      if (j[i + 1] == 0xC4)
        for (size_t k = i + 4; k + 17 <= i + 2 + len;) {
          size_t n = 0;
          for (size_t b = 1; b <= 16; b++) n += j[k + b];
          out.table[j[k] >> 4 & 1][j[k] & 1].assign(j.begin() + static_cast<long>(k) + 1,
                                                    j.begin() + static_cast<long>(k + 17 + n));
          k += 17 + n;
        }
      i += 2 + len;
    }
    return out;
  }();
  return t;
}

bool still_decodable(const uint8_t* b, uint32_t len) {
  const std_tables& std = standard_tables();
  if (len < 4 || b[0] != 0xFF || b[1] != 0xD8) return false;
  bool sof = false;
  for (uint32_t i = 2; i + 4 <= len;) {
    if (b[i] != 0xFF) return false;
    uint8_t m = b[i + 1];
    if (m == 0xFF) {
      i++;
      continue;
    }
    uint32_t seg = uint32_t{b[i + 2]} << 8 | b[i + 3];
    if (seg < 2 || i + 2 + seg > len) return false;
    const uint8_t* body = b + i + 4;
    uint32_t n = seg - 2;
    if (m == 0xDA) return sof;
    if (m == 0xC0) {
      if (n < 15 || body[0] != 8) return false;
      uint32_t w = uint32_t{body[3]} << 8 | body[4];
      if (w > STILL_MAX_W || body[5] != 3 || (body[7] != 0x21 && body[7] != 0x22) || body[10] != 0x11 ||
          body[13] != 0x11)
        return false;
      sof = true;
    } else if (m >= 0xC1 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      return false;
    } else if (m == 0xC4) {
      for (uint32_t k = 0; k < n;) {
        uint8_t cid = body[k];
        if ((cid & 0xEE) != 0 || k + 17 > n) return false;
        const std::vector<uint8_t>& want = std.table[cid >> 4][cid & 1];
        if (want.empty() || k + 1 + want.size() > n || memcmp(body + k + 1, want.data(), want.size()) != 0)
          return false;
        k += 1 + static_cast<uint32_t>(want.size());
      }
    }
    i += 2 + seg;
  }
  return false;
}

// A whole picture (a JPEG, or an H.264 access unit) decoded with libavcodec; 'use' takes the picture.
// False when it does not decode.
template <typename F>
bool with_picture(AVCodecID id, const uint8_t* data, uint32_t len, F use) {
  if (!libav_loaded() || !len) return false;
  std::vector<uint8_t> bytes(len + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  memcpy(bytes.data(), data, len);
  bool ok = false;
  const AVCodec* codec = AV->find_decoder(id);
  AVCodecContext* ctx = codec ? AV->alloc_context3(codec) : nullptr;
  AVPacket* pkt = AV->packet_alloc();
  AVFrame* f = AV->frame_alloc();
  if (ctx && pkt && f) {
    ctx->thread_count = 1;
    if (AV->open2(ctx, codec, nullptr) == 0) {
      pkt->data = bytes.data();
      pkt->size = static_cast<int>(len);
      // The packet is the whole picture: the end of the stream lets a decoder with a reordering
      // delay give it out.
      if (AV->send_packet(ctx, pkt) == 0 &&
          (AV->receive_frame(ctx, f) == 0 || (AV->send_packet(ctx, nullptr) == 0 && AV->receive_frame(ctx, f) == 0)))
        ok = use(f);
    }
  }
  AV->frame_free(&f);
  AV->packet_free(&pkt);
  AV->free_context(&ctx);
  return ok;
}
template <typename F>
bool with_jpeg(const uint8_t* data, uint32_t len, F use) {
  return with_picture(AV_CODEC_ID_MJPEG, data, len, use);
}

// A decoded picture (4:2:0, 4:2:2, 4:4:4 or grey, either range) as a studio-range 4:2:0 picture of its
// own size (even).
bool frame_to_yuv(const AVFrame* f, dsp_yuv* out) {
  int cw = 0, ch = 0;
  if (!layout_of(f, &cw, &ch)) return false;
  uint32_t w = static_cast<uint32_t>(f->width) & ~1u, h = static_cast<uint32_t>(f->height) & ~1u;
  if (w < 2 || h < 2) return false;
  bool full = f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P ||
              f->format == AV_PIX_FMT_YUVJ422P || f->format == AV_PIX_FMT_YUVJ444P;
  out->resize(w, h);
  for (uint32_t r = 0; r < h; r++)
    for (uint32_t x = 0; x < w; x++) {
      uint8_t v = f->data[0][static_cast<ptrdiff_t>(r) * f->linesize[0] + x];
      out->y[size_t{r} * w + x] = static_cast<uint8_t>(full ? 16 + (v * 219 + 127) / 255 : v);
    }
  if (cw < 0) return true;   // grey: the chroma stays neutral
  for (uint32_t r = 0; r < h / 2; r++)
    for (uint32_t x = 0; x < w / 2; x++) {
      ptrdiff_t sy = static_cast<ptrdiff_t>((2 * r) >> ch), sx = static_cast<ptrdiff_t>((2 * x) >> cw);
      for (int k = 1; k <= 2; k++) {
        int v = f->data[k][sy * f->linesize[k] + sx];
        uint8_t o = static_cast<uint8_t>(full ? 128 + ((v - 128) * 224 + (v >= 128 ? 127 : -127)) / 255 : v);
        (k == 1 ? out->cb : out->cr)[size_t{r} * (w / 2) + x] = o;
      }
    }
  return true;
}

// A picture into the next frame buffer (at most the buffers' size: larger ones are cut).
void show_yuv(decoder& d, const dsp_yuv& p) {
  uint32_t w = p.w < DSP_DEC_MAX_W ? p.w : DSP_DEC_MAX_W, h = p.h < DSP_DEC_MAX_H ? p.h : DSP_DEC_MAX_H;
  uint32_t pitch = (w + 31) & ~31u;
  if (d.freeze && d.held_ok)
    d.buffer = d.held.y_addr == DSP_DEC_FRAME_BASE ? 1 : 0;
  else
    d.buffer ^= 1;
  uint32_t y_addr = DSP_DEC_FRAME_BASE + static_cast<uint32_t>(d.buffer) * DSP_DEC_FRAME_SPAN;
  uint32_t uv_addr = y_addr + pitch * h;
  auto* y = static_cast<uint8_t*>(dram_ptr(y_addr));
  auto* uv = static_cast<uint8_t*>(dram_ptr(uv_addr));
  for (uint32_t r = 0; r < h; r++) memcpy(y + size_t{r} * pitch, p.y.data() + size_t{r} * p.w, w);
  for (uint32_t r = 0; r < h / 2; r++)
    dsp_chroma_interleave(p.cb.data() + size_t{r} * (p.w / 2), p.cr.data() + size_t{r} * (p.w / 2), w / 2,
                          uv + size_t{r} * pitch);
  d.pic = {y_addr, uv_addr, static_cast<uint16_t>(w), static_cast<uint16_t>(h), static_cast<uint16_t>(pitch)};
  d.shown = true;
  d.info.width = w;
  d.info.height = h;
}

// The picture on show as planes.
void copy_shown(const decoder& d, dsp_yuv* out) {
  const dsp_decode_picture& p = d.pic;
  out->resize(p.width, p.height);
  const auto* y = static_cast<const uint8_t*>(dram_ptr(p.y_addr));
  const auto* uv = static_cast<const uint8_t*>(dram_ptr(p.uv_addr));
  for (uint32_t r = 0; r < p.height; r++) memcpy(out->y.data() + size_t{r} * p.width, y + size_t{r} * p.pitch, p.width);
  for (uint32_t r = 0; r < p.height / 2u; r++)
    dsp_chroma_deinterleave(uv + size_t{r} * p.pitch, p.width / 2u, out->cb.data() + size_t{r} * (p.width / 2),
                            out->cr.data() + size_t{r} * (p.width / 2));
}

// The picture on show becomes the still a rescale works from.
void keep_still(decoder& d) {
  copy_shown(d, &d.still);
  d.rescaled = false;
  d.still_rotation = d.still_stored_w = d.still_stored_h = 0;
}

void fill_yuv(dsp_yuv* p, const uint8_t colour[3]) {
  std::fill(p->y.begin(), p->y.end(), colour[0]);
  std::fill(p->cb.begin(), p->cb.end(), colour[1]);
  std::fill(p->cr.begin(), p->cr.end(), colour[2]);
}

// Zoom and pan of the still on show: the part of it around the centre (the still's middle when 0)
// that the zoom factors (16.16, 0 taken as 1) make of the window's size, scaled to the window. The
// picture handed over holds the window at its offset on the JPEG set-up's background; with the
// picture-in-picture on, the whole still, scaled to the inset's size, lies over it at the inset's
// offset (both offsets in the picture handed over; an inset that leaves it is cut).
// The part of src around the rescale's centre that its zoom factors make of its window, scaled to
// the window's size at (x, y) of out.
// The centre and the factors are the picture's as stored (stored_w x stored_h, 0: the picture src
// is): for a picture shown turned (rotation) they are turned with it (a quarter turn exchanges the
// factors), for one shown smaller than stored they are scaled with it.
void crop_scaled(const dsp_yuv& src, const uint8_t* cmd, uint32_t x, uint32_t y, dsp_yuv* out, uint32_t rotation = 0,
                 uint32_t stored_w = 0, uint32_t stored_h = 0) {
  auto u16 = [cmd](uint32_t at) { return static_cast<uint32_t>(cmd[at] | cmd[at + 1] << 8); };
  uint32_t ww = u16(12) & ~1u, wh = u16(14) & ~1u;
  uint64_t zx = rd32(cmd + 16) ? rd32(cmd + 16) : 0x10000, zy = rd32(cmd + 20) ? rd32(cmd + 20) : 0x10000;
  bool quarter = dsp_rotation_is_quarter(rotation);
  if (quarter) std::swap(zx, zy);
  uint32_t sw = stored_w ? stored_w : quarter ? src.h : src.w, sh = stored_h ? stored_h : quarter ? src.w : src.h;
  double kx = static_cast<double>(src.w) / (quarter ? sh : sw), ky = static_cast<double>(src.h) / (quarter ? sw : sh);
  uint32_t cw = static_cast<uint32_t>(std::min<double>(src.w, static_cast<double>(uint64_t{ww} << 16) / zx * kx)) & ~1u;
  uint32_t ch = static_cast<uint32_t>(std::min<double>(src.h, static_cast<double>(uint64_t{wh} << 16) / zy * ky)) & ~1u;
  if (cw < 2) cw = 2;
  if (ch < 2) ch = 2;
  // The centre in the stored picture, turned and scaled into the shown one.
  uint32_t px = u16(4) ? u16(4) : sw / 2, py = u16(6) ? u16(6) : sh / 2;
  if (px >= sw) px = sw - 1;
  if (py >= sh) py = sh - 1;
  uint32_t tx = px, ty = py;
  switch (rotation) {
    case 1: tx = sh - 1 - py, ty = px; break;
    case 2: tx = py, ty = sw - 1 - px; break;
    case 3: tx = sw - 1 - px, ty = sh - 1 - py; break;
    case 4: tx = sw - 1 - px; break;
    default: break;
  }
  auto cx = static_cast<uint32_t>(tx * kx), cy = static_cast<uint32_t>(ty * ky);
  uint32_t x0 = cx > cw / 2 ? std::min(cx - cw / 2, src.w - cw) : 0,
           y0 = cy > ch / 2 ? std::min(cy - ch / 2, src.h - ch) : 0;
  x0 &= ~1u;
  y0 &= ~1u;
  dsp_yuv part;
  part.resize(cw, ch);
  for (uint32_t r = 0; r < ch; r++)
    memcpy(part.y.data() + size_t{r} * cw, src.y.data() + size_t{y0 + r} * src.w + x0, cw);
  for (uint32_t r = 0; r < ch / 2; r++) {
    size_t from = size_t{y0 / 2 + r} * (src.w / 2) + x0 / 2;
    memcpy(part.cb.data() + size_t{r} * (cw / 2), src.cb.data() + from, cw / 2);
    memcpy(part.cr.data() + size_t{r} * (cw / 2), src.cr.data() + from, cw / 2);
  }
  dsp_picture_scale_into(part, dsp_box{x, y, ww, wh}, out);
}

bool window_fits(const uint8_t* cmd) {
  auto u16 = [cmd](uint32_t at) { return static_cast<uint32_t>(cmd[at] | cmd[at + 1] << 8); };
  uint32_t ox = u16(8) & ~1u, oy = u16(10) & ~1u, ww = u16(12) & ~1u, wh = u16(14) & ~1u;
  return ww >= 2 && wh >= 2 && ox + ww <= DSP_DEC_MAX_W && oy + wh <= DSP_DEC_MAX_H;
}

void rescale_still(decoder& d, const uint8_t* cmd) {
  auto u16 = [cmd](uint32_t at) { return static_cast<uint32_t>(cmd[at] | cmd[at + 1] << 8); };
  uint32_t ox = u16(8) & ~1u, oy = u16(10) & ~1u, ww = u16(12) & ~1u, wh = u16(14) & ~1u;
  end_cross_fade(d);
  const dsp_yuv& src = d.still;
  if (!src.w || !window_fits(cmd)) {
    decode_error(d, 6);
    return;
  }
  dsp_yuv out;
  out.resize(ox + ww, oy + wh);
  fill_yuv(&out, d.background);
  crop_scaled(src, cmd, ox, oy, &out, d.still_rotation, d.still_stored_w, d.still_stored_h);
  uint32_t pw = u16(32) & ~1u, ph = u16(34) & ~1u;
  if (cmd[27] && pw >= 2 && ph >= 2) dsp_picture_scale_into(src, dsp_box{u16(28), u16(30), pw, ph}, &out);
  show_yuv(d, out);
  d.rescaled = true;
}

void rescale(decoder& d, const uint8_t* cmd) {
  auto u16 = [cmd](uint32_t at) { return static_cast<uint32_t>(cmd[at] | cmd[at + 1] << 8); };
  uint32_t ww = u16(12) & ~1u, wh = u16(14) & ~1u;
  bool fits = window_fits(cmd);
  // The video's pictures: every one from now on (the display places the window).
  if (!d.jpeg_set_up) {
    if (ww == 0 && wh == 0) {
      d.video_rescale = false;
      return;
    }
    if (!fits) {
      decode_error(d, 6);
      return;
    }
    memcpy(d.video_rescale_cmd, cmd, sizeof d.video_rescale_cmd);
    d.video_rescale = true;
    if (d.shown) rescale_video(d);
    return;
  }
  // The still's: the one on show now, and every JPEG decoded after it.
  memcpy(d.still_rescale_cmd, cmd, sizeof d.still_rescale_cmd);
  d.still_rescale = true;
  if (d.jpeg_shown && d.still.w) rescale_still(d, cmd);
}

// A video picture just shown, through the video's rescale: its part around the centre scaled to the
// rescale's window size (a rescale that takes the whole picture at its own size changes nothing).
void rescale_video(decoder& d) {
  const uint8_t* cmd = d.video_rescale_cmd;
  uint32_t ww = (cmd[12] | cmd[13] << 8) & ~1u, wh = (cmd[14] | cmd[15] << 8) & ~1u;
  uint32_t zx = rd32(cmd + 16), zy = rd32(cmd + 20);
  uint32_t sw = d.video_src_ok ? d.video_src.w : d.pic.width, sh = d.video_src_ok ? d.video_src.h : d.pic.height;
  bool same = zx && zy && (uint64_t{ww} << 16) / zx >= sw && (uint64_t{wh} << 16) / zy >= sh && ww == sw && wh == sh;
  if (same && !d.video_src_ok) return;   // the picture as decoded is on show
  if (!d.video_src_ok) copy_shown(d, &d.video_src);
  d.video_src_ok = true;
  const dsp_yuv& src = d.video_src;
  if (same) {
    show_yuv(d, src);
    return;
  }
  dsp_yuv out;
  out.resize(ww, wh);
  crop_scaled(src, cmd, 0, 0, &out);
  show_yuv(d, out);
}

// A raw picture (16-bit little-endian Bayer samples) demosaiced, turned as the command says and shown
// as a still.
void decode_raw(dsp_model_ctx* c, decoder& d, const uint8_t* cmd) {
  end_cross_fade(d);
  uint32_t addr = arm(rd32(cmd + 4));
  uint32_t w = static_cast<uint32_t>(cmd[8] | cmd[9] << 8), h = static_cast<uint32_t>(cmd[10] | cmd[11] << 8);
  uint32_t pitch = static_cast<uint32_t>(cmd[12] | cmd[13] << 8);
  c->dec_state = DEC_JPEGSTILL;
  if (w < 2 || h < 2 || pitch < 2 * w || pitch % 2 || !in_dram(addr, pitch * (h - 1) + 2 * w) ||
      cmd[14] >= DSP_ROTATIONS) {
    decode_error(d, 3);
    return;
  }
  std::vector<uint16_t> samples(size_t{pitch / 2} * h);
  const auto* p = static_cast<const uint8_t*>(dram_ptr(addr));
  for (size_t i = 0; i + 1 < size_t{pitch} * (h - 1) + 2 * w; i += 2)
    samples[i / 2] = static_cast<uint16_t>(p[i] | p[i + 1] << 8);
  // Turned, the picture must still fit the frame buffers: the demosaic scales to the turned fit.
  uint32_t rotation = cmd[14];
  bool quarter = dsp_rotation_is_quarter(rotation);
  uint32_t sw = quarter ? h : w, sh = quarter ? w : h;
  fit(&sw, &sh);
  dsp_yuv pic, turned;
  pic.resize(quarter ? sh : sw, quarter ? sw : sh);
  dsp_picture_from_bayer(samples.data(), w, h, pitch / 2, static_cast<vin_bayer_order>(VIN_BAYER_RGGB + (cmd[15] & 3)),
                         c->have_input ? &c->input : nullptr, &pic);
  dsp_picture_rotate(pic, rotation, &turned);
  show_yuv(d, turned);
  keep_still(d);
  d.err_status = 0;
  d.jpeg_shown = true;
  c->dec_pic_number++;
  d.info.jpeg_pictures++;
}

// The page grows to hold a rectangle, keeping what it shows.
void grow_canvas(decoder& d, uint32_t w, uint32_t h) {
  uint32_t cw = std::max(d.canvas.w, w), ch = std::max(d.canvas.h, h);
  if (cw == d.canvas.w && ch == d.canvas.h) return;
  dsp_yuv grown;
  grown.resize(cw, ch);
  fill_yuv(&grown, d.background);
  for (uint32_t r = 0; r < d.canvas.h; r++)
    memcpy(grown.y.data() + size_t{r} * cw, d.canvas.y.data() + size_t{r} * d.canvas.w, d.canvas.w);
  for (uint32_t r = 0; r < d.canvas.h / 2; r++) {
    memcpy(grown.cb.data() + size_t{r} * (cw / 2), d.canvas.cb.data() + size_t{r} * (d.canvas.w / 2), d.canvas.w / 2);
    memcpy(grown.cr.data() + size_t{r} * (cw / 2), d.canvas.cr.data() + size_t{r} * (d.canvas.w / 2), d.canvas.w / 2);
  }
  d.canvas = std::move(grown);
}

// The multi-scene set-up: thumbnail saving on or off, the number of slots (thumbnail ids below it)
// and the saving size. It empties the slots; a size too small or too large for a picture saves none.
void set_saving(decoder& d, const uint8_t* cmd) {
  d.save_on = cmd[4] != 0;
  d.save_total = std::min<uint32_t>(cmd[5], SAVED_SLOTS);
  d.save_w = static_cast<uint32_t>(cmd[6] | cmd[7] << 8) & ~1u;
  d.save_h = static_cast<uint32_t>(cmd[8] | cmd[9] << 8) & ~1u;
  if (d.save_w < 2 || d.save_h < 2 || d.save_w > DSP_DEC_MAX_W || d.save_h > DSP_DEC_MAX_H) d.save_on = false;
  for (dsp_yuv& slot : d.saved) slot = dsp_yuv{};
}

// A page of scenes: each entry's picture turned by its rotation and scaled into its rectangle of one
// picture, on the background of the JPEG decode set-up; the first command of a page (start scene 0)
// clears it. The picture grows to hold every rectangle and is shown after each command. A scene of
// source type 0 is a JPEG in memory, which with saving on is also kept, at the saving size, in the slot
// of its thumbnail id; a scene of source type 1 is the thumbnail kept in that slot; one of source type 2
// an H.264 access unit in memory (its parameter sets and an intra picture: a movie's frame), decoded
// alone and kept as a JPEG's is. A decode-only scene
// is decoded (and kept) without being drawn. The command that ends a page (its end field set) raises
// the latest stamp by 0x100, which the players wait for.
constexpr uint32_t SCENES = 6, SCENE_BYTES = 20, SOURCE_JPEG = 0, SOURCE_SAVED = 1, SOURCE_H264 = 2,
                   PAGE_STAMP_STEP = 0x100;
void decode_scenes(dsp_model_ctx* c, decoder& d, const uint8_t* cmd) {
  end_cross_fade(d);
  auto u16 = [](const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8); };
  uint32_t word = rd32(cmd + 4);
  uint32_t n = word & 0xff, start = (word >> 8) & 0xff, end = (word >> 24) & 15;
  if (n > SCENES) n = SCENES;
  if (start == 0) d.canvas = dsp_yuv{};
  c->dec_state = DEC_MULTISCENE;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t* e = cmd + 8 + SCENE_BYTES * i;
    uint32_t x = u16(e) & ~1u, y = u16(e + 2) & ~1u, w = u16(e + 4) & ~1u, h = u16(e + 6) & ~1u;
    uint32_t src = arm(rd32(e + 8)), size = rd32(e + 12) & 0xffffff, type = (rd32(e + 12) >> 24) & 15;
    uint32_t rotation = rd32(e + 12) >> 28, id = rd32(e + 16) & 15;
    bool decode_only = ((rd32(e + 16) >> 4) & 15) != 0;
    bool source_ok = ((type == SOURCE_JPEG || type == SOURCE_H264) && in_dram(src, size)) ||
                     (type == SOURCE_SAVED && id < d.save_total && d.saved[id].w);
    if (!w || !h || x + w > DSP_DEC_MAX_W || y + h > DSP_DEC_MAX_H || rotation >= DSP_ROTATIONS || !source_ok) {
      decode_error(d, 3);
      continue;
    }
    grow_canvas(d, x + w, y + h);
    dsp_yuv decoded;
    if (type != SOURCE_SAVED) {
      const auto* bytes = static_cast<const uint8_t*>(dram_ptr(src));
      auto to_yuv = [&decoded](const AVFrame* f) { return frame_to_yuv(f, &decoded); };
      bool ok = type == SOURCE_JPEG ? still_decodable(bytes, size) && with_jpeg(bytes, size, to_yuv)
                                    : with_picture(AV_CODEC_ID_H264, bytes, size, to_yuv);
      if (!ok) {
        decode_error(d, 3);
        continue;
      }
      if (d.save_on && id < d.save_total) {
        d.saved[id].resize(d.save_w, d.save_h);
        dsp_picture_scale_into(decoded, dsp_box{0, 0, d.save_w, d.save_h}, &d.saved[id]);
      }
      if (type == SOURCE_JPEG) d.info.jpeg_pictures++;
    }
    const dsp_yuv& scene = type == SOURCE_SAVED ? d.saved[id] : decoded;
    if (!decode_only) {
      dsp_yuv turned;
      dsp_picture_rotate(scene, rotation, &turned);
      dsp_picture_scale_into(turned, dsp_box{x, y, w, h}, &d.canvas);
    }
    c->dec_pic_number++;
  }
  if (d.canvas.w) {
    show_yuv(d, d.canvas);
    keep_still(d);
    d.jpeg_shown = true;
  }
  if (end) d.latest_pts += PAGE_STAMP_STEP;
}

// A decoded photo turned by a rotation code and shown, fitted to the frame buffers in its turned shape.
bool show_turned(decoder& d, const AVFrame* f, uint32_t rotation) {
  dsp_yuv upright, fitted, turned;
  if (!frame_to_yuv(f, &upright)) return false;
  bool quarter = dsp_rotation_is_quarter(rotation);
  uint32_t w = quarter ? upright.h : upright.w, h = quarter ? upright.w : upright.h;
  fit(&w, &h);
  const dsp_yuv* src = &upright;
  if ((quarter ? h : w) != upright.w || (quarter ? w : h) != upright.h) {
    fitted.resize(quarter ? h : w, quarter ? w : h);
    dsp_picture_scale_into(upright, dsp_box{0, 0, fitted.w, fitted.h}, &fitted);
    src = &fitted;
  }
  dsp_picture_rotate(*src, rotation, &turned);
  show_yuv(d, turned);
  return true;
}

void show_cross_fade(decoder& d) {
  dsp_yuv mixed = d.still;
  uint64_t moved = uint64_t{d.xfade_step} * d.xfade_k;
  uint32_t alpha = moved >= d.xfade_start ? 0 : static_cast<uint32_t>(d.xfade_start - moved);
  dsp_picture_mix(&mixed, d.xfade_from, alpha);
  show_yuv(d, mixed);
  d.latest_pts = (d.latest_pts & ~0xFFu) | (alpha > 0xFF ? 0xFF : alpha);
}

// The photo shown before becomes the cross-fade's upper picture, stretched to the new photo's size.
void start_cross_fade(decoder& d, const dsp_yuv& before, uint64_t frame) {
  d.xfade_frame = frame;
  d.xfade_from.resize(d.still.w, d.still.h);
  dsp_picture_scale_into(before, dsp_box{0, 0, d.still.w, d.still.h}, &d.xfade_from);
  d.xfade_k = 0;
  d.xfade_on = true;
  show_cross_fade(d);
}

// A still for photo playback: the JPEG between start and end (inclusive) decoded, turned by its
// rotation code and shown, cross-faded from the photo before it when the set-up asks; a code that
// names no rotation is a decode error.
void decode_jpeg(dsp_model_ctx* c, decoder& d, const uint8_t* cmd) {
  ring& r = d.jr;
  uint32_t s = arm(rd32(cmd + 4)), e = arm(rd32(cmd + 8));
  if (!r.base || s < r.base || s > r.limit || e < r.base || e > r.limit) {
    d.err_status = 3;
    d.err_total++;
    return;
  }
  uint32_t len = (e + r.len() - s) % r.len() + 1;
  std::vector<uint8_t> bytes(len);
  uint32_t first = r.limit - s + 1 < len ? r.limit - s + 1 : len;
  memcpy(bytes.data(), dram_ptr(s), first);
  if (len > first) memcpy(bytes.data() + first, dram_ptr(r.base), len - first);
  uint32_t rotation = cmd[12];
  // The reuse byte: a new output of the still on show (its rescale's), without decoding again.
  if (cmd[24] && d.jpeg_shown && d.still.w) {
    r.rp = e >= r.limit ? r.base : e + 1;
    c->dec_state = DEC_JPEGSTILL;
    if (d.still_rescale)
      rescale_still(d, d.still_rescale_cmd);
    else
      show_yuv(d, d.still);
    c->dec_pic_number++;
    d.info.jpeg_pictures++;
    return;
  }
  dsp_yuv before;
  if (d.xfade_total && d.shown && d.jpeg_shown && d.still.w) before = d.still;
  end_cross_fade(d);
  uint32_t stored_w = 0, stored_h = 0;
  // A picture larger than the frame buffers is scaled down by area (not sample by sample).
  bool ok = rotation < DSP_ROTATIONS && still_decodable(bytes.data(), len) &&
            with_jpeg(bytes.data(), len, [&d, rotation, &stored_w, &stored_h](const AVFrame* f) {
              stored_w = static_cast<uint32_t>(f->width);
              stored_h = static_cast<uint32_t>(f->height);
              bool large = stored_w > DSP_DEC_MAX_W || stored_h > DSP_DEC_MAX_H;
              return rotation || large ? show_turned(d, f, rotation) : show_frame(d, f);
            });
  r.rp = e >= r.limit ? r.base : e + 1;
  c->dec_state = DEC_JPEGSTILL;
  if (!ok) {
    d.err_status = 3;
    d.err_total++;
    d.info.errors++;
    return;
  }
  keep_still(d);
  d.still_rotation = rotation;
  d.still_stored_w = stored_w;
  d.still_stored_h = stored_h;
  if (d.still_rescale && window_fits(d.still_rescale_cmd)) rescale_still(d, d.still_rescale_cmd);
  if (before.w) start_cross_fade(d, before, c->frame);
  d.err_status = 0;
  d.jpeg_shown = true;
  c->dec_pic_number++;
  d.info.jpeg_pictures++;
}

// ---- Captures of the picture on show ----
constexpr int CAPTURE_QUALITY = 85;   // without a quantisation matrix
constexpr uint32_t THUMB_W = 160, THUMB_H = 120;
constexpr int COARSER_TRIES = 4;   // the matrix doubled this often at most when a picture does not fit

struct capture_layout {
  uint32_t main_base, main_limit, thumb_base, thumb_limit;   // ARM addresses, limits inclusive
  uint32_t main_w, main_h, thumb_w, thumb_h;
  uint32_t strip_w, strip_h;   // letterbox strips of the thumbnail (each side)
  uint8_t strip[3];
  uint32_t qmatrix;
};

// The two coded ranges and the picture settings of a capture command (video 0x5011 or still 0x5014).
capture_layout capture_of(const uint8_t* cmd, bool video) {
  capture_layout l{};
  auto u16 = [cmd](uint32_t at) { return static_cast<uint32_t>(cmd[at] | cmd[at + 1] << 8); };
  l.main_base = arm(rd32(cmd + 4));
  l.main_limit = arm(rd32(cmd + 8));
  if (video) {
    l.qmatrix = arm(rd32(cmd + 12));
    l.main_w = u16(16);
    l.main_h = u16(18);
    l.thumb_base = arm(rd32(cmd + 24));
    l.thumb_limit = arm(rd32(cmd + 28));
    l.strip_h = cmd[32];
    memcpy(l.strip, cmd + 33, 3);
    l.thumb_w = u16(36);
    l.thumb_h = u16(38);
  } else {
    l.thumb_base = arm(rd32(cmd + 12));
    l.thumb_limit = arm(rd32(cmd + 16));
    l.thumb_w = u16(20);
    l.thumb_h = u16(22);
    l.strip_w = u16(24);
    l.strip_h = u16(26);
    memcpy(l.strip, cmd + 28, 3);
    l.qmatrix = arm(rd32(cmd + 32));
  }
  return l;
}

bool range_ok(uint32_t base, uint32_t limit) { return base && limit >= base && in_dram(base, limit - base + 1); }

// The JPEG with the matrix, made coarser until it fits 'room' bytes; empty when it never does.
std::vector<uint8_t> encode_fitting(const dsp_yuv& pic, const uint8_t* matrix, uint32_t room) {
  uint8_t q[128];
  if (matrix) memcpy(q, matrix, sizeof q);
  for (int t = 0; t <= COARSER_TRIES; t++) {
    std::vector<uint8_t> out = dsp_jpeg_encode(pic, CAPTURE_QUALITY >> t, matrix ? q : nullptr);
    if (out.size() <= room) return out;
    for (uint8_t& v : q) v = static_cast<uint8_t>(v > 127 ? 255 : 2 * v);
  }
  return {};
}

// Codes the picture on show into the command's ranges: the main picture (the commanded size, else the
// picture's own) and the thumbnail, the picture fitted between the letterbox strips. False (nothing
// counted) when a range is unusable or a picture does not fit its range.
bool capture_shown(decoder& d, const uint8_t* cmd, bool video) {
  capture_layout l = capture_of(cmd, video);
  const dsp_decode_picture& pic = on_show(d);   // a frozen frame as the ARM drew it
  if (!d.shown || !range_ok(l.main_base, l.main_limit) || !range_ok(l.thumb_base, l.thumb_limit)) return false;
  if (l.main_limit >= l.thumb_base && l.thumb_limit >= l.main_base) return false;   // the ranges overlap
  const auto* y = static_cast<const uint8_t*>(dram_ptr(pic.y_addr));
  const auto* uv = static_cast<const uint8_t*>(dram_ptr(pic.uv_addr));
  const uint8_t* matrix =
      l.qmatrix && in_dram(l.qmatrix, 128) ? static_cast<const uint8_t*>(dram_ptr(l.qmatrix)) : nullptr;
  uint32_t mw = l.main_w && l.main_h ? l.main_w : pic.width, mh = l.main_w && l.main_h ? l.main_h : pic.height;
  mw &= ~1u;
  mh &= ~1u;
  uint32_t tw = l.thumb_w && l.thumb_h ? l.thumb_w & ~1u : THUMB_W,
           th = l.thumb_w && l.thumb_h ? l.thumb_h & ~1u : THUMB_H;
  if (mw < 2 || mh < 2 || mw > DSP_DEC_MAX_W * 2 || mh > DSP_DEC_MAX_H * 2 || tw < 2 || th < 2) return false;
  dsp_yuv main, thumb;
  main.resize(mw, mh);
  const uint8_t black[3] = {0x10, 0x80, 0x80};
  dsp_picture_from_nv12(y, pic.pitch, uv, pic.pitch, pic.width, pic.height, dsp_box{0, 0, mw, mh}, black, &main);
  thumb.resize(tw, th);
  // Strips of whole chroma lines and columns (an odd strip grows by one); none that leave no picture.
  uint32_t sw = (l.strip_w + 1) & ~1u, sh = (l.strip_h + 1) & ~1u;
  if (2 * sw >= tw) sw = 0;
  if (2 * sh >= th) sh = 0;
  dsp_picture_from_nv12(y, pic.pitch, uv, pic.pitch, pic.width, pic.height, dsp_box{sw, sh, tw - 2 * sw, th - 2 * sh},
                        l.strip, &thumb);
  // The output shows every picture (a photo, a movie's frame) in the studio range; its JPEG takes the
  // full range a JPEG's samples have.
  dsp_picture_to_full_range(&main);
  dsp_picture_to_full_range(&thumb);
  std::vector<uint8_t> a = encode_fitting(main, matrix, l.main_limit - l.main_base + 1);
  std::vector<uint8_t> b = dsp_jpeg_encode_within(thumb, l.thumb_limit - l.thumb_base + 1);
  if (a.empty() || b.size() > l.thumb_limit - l.thumb_base + 1) return false;
  memcpy(dram_ptr(l.main_base), a.data(), a.size());
  memcpy(dram_ptr(l.thumb_base), b.data(), b.size());
  d.main_size = static_cast<uint32_t>(a.size());
  d.thumb_size = static_cast<uint32_t>(b.size());
  return true;
}

void set_freeze(decoder& d, uint8_t mode) {
  switch (mode) {
    case 0:
      d.freeze = 0;
      d.held_ok = false;
      break;
    case 1:
      // From mode 3 the frame held stays what the display shows.
      if (!d.freeze) d.held = d.pic, d.held_ok = d.shown;
      d.freeze = 1;
      break;
    case 3:
      d.held = d.pic;
      d.held_ok = d.shown;
      d.freeze = 3;
      break;
    default: decode_error(d, 6); break;
  }
}

void capture_failed(decoder& d) {
  d.err_status = 5;
  d.err_total++;
  d.info.errors++;
}

}   // namespace

bool dsp_decode_command(dsp_model_ctx* c, const uint8_t* cmd) {
  decoder& d = g_dec;
  switch (rd32(cmd) & 0xffffff) {
    case CMD_H264_DEC_SETUP:
      close_h264(d);
      d.video_rescale = d.video_src_ok = d.jpeg_set_up = false;
      set_ring(d.r, cmd);
      d.fade_in = fade_of(cmd + 12);
      d.fade_out = fade_of(cmd + 32);
      c->dec_bits_rp = dsp(d.r.base);
      d.pics_fed = 0;
      d.info = dsp_decode_info{};
      return true;
    case CMD_BITS_UPDATE: feed(d.r, rd32(cmd + 4), rd32(cmd + 8), rd32(cmd + 12), &d.pics_fed); return true;
    case CMD_H264_DECODE:
      if (!d.r.base) return true;
      // A decode (again, after a stop: a jump, a change of speed) reads from the start it is given.
      if (rd32(cmd + 8)) {
        d.r.fed = false;
        feed(d.r, rd32(cmd + 4), rd32(cmd + 8), rd32(cmd + 12), &d.pics_fed);
      }
      if (!open_h264(d)) {
        d.err_status = 4;
        d.err_total++;
        return true;
      }
      c->dec_state = DEC_H264;
      end_cross_fade(d);
      d.total_pics = rd32(cmd + 16);
      d.fade_in_on = rd32(cmd + 24) != 0;
      d.fade_out_on = rd32(cmd + 28) != 0;
      d.starved = 0;
      c->dec_pic_number = 0;
      c->dec_clock = 0;
      d.latest_pts = 0;
      d.start = d.next_show = sim_now();
      d.first_pts = rd32(cmd + 20);
      d.packets_at_start = d.info.packets;
      d.pictures_at_start = d.info.pictures;
      d.shown_unit = 0;
      d.time_ahead = d.shown_time = d.scan_time = -1;
      for (decoder::unit_time& ut : d.unit_times) ut = decoder::unit_time{};
      set_scan(d);
      d.paused = d.step = false;
      d.jpeg_shown = false;
      d.video_captures = 0;
      return true;
    case CMD_CAPTURE_VIDEO:
      // The picture of the video on show (the firmware pauses first).
      if (c->dec_state == DEC_H264 && !d.jpeg_shown && capture_shown(d, cmd, true))
        d.video_captures++;
      else
        capture_failed(d);
      return true;
    case CMD_CAPTURE_STILL:
      if (c->dec_state == DEC_JPEGSTILL && d.jpeg_shown && capture_shown(d, cmd, false))
        d.still_captures++;
      else
        capture_failed(d);
      return true;
    case CMD_PLAYBACK_SPEED: {
      uint32_t speed = static_cast<uint32_t>(cmd[4] | cmd[5] << 8);
      d.speed = speed ? speed : NORMAL_SPEED;
      d.scan_mode = cmd[6];
      d.direction = cmd[7];
      set_scan(d);
      return true;
    }
    case CMD_RESCALE: rescale(d, cmd); return true;
    case CMD_TRICKPLAY:
      if (cmd[4] == 0) d.paused = true;
      if (cmd[4] == 1) d.paused = false;
      if (cmd[4] == 2) d.step = true;
      return true;
    case CMD_H264_DEC_STOP:
      // The scenes are a picture the multi-scene decoder composes: stopped, it composes none, and the
      // output falls back to its own background picture (the next page composes a new one).
      if (c->dec_state == DEC_MULTISCENE) {
        d.canvas = dsp_yuv{};
        d.shown = d.jpeg_shown = false;
      }
      close_h264(d);
      c->dec_state = cmd[4] == 1 ? DEC_H264_IDLE : DEC_IDLE;
      d.video_captures = 0;
      return true;
    case CMD_JPEG_DEC_SETUP:
      d.jpeg_set_up = true;
      if (!d.xfade_on) d.latest_pts &= ~0xFFu;   // the still decoder's stamps: no fade running
      d.still_rescale = false;
      set_ring(d.jr, cmd);
      d.xfade_start = rd32(cmd + 12);
      d.xfade_step = rd32(cmd + 16);
      d.xfade_total = rd32(cmd + 20);
      d.background[0] = cmd[24];
      d.background[1] = cmd[25];
      d.background[2] = cmd[26];
      return true;
    case CMD_JPEG_DECODE: decode_jpeg(c, d, cmd); return true;
    case CMD_JPEG_FREEZE: set_freeze(d, cmd[4]); return true;
    case CMD_RAW_DECODE: decode_raw(c, d, cmd); return true;
    case CMD_MULTI_SCENE: decode_scenes(c, d, cmd); return true;
    case CMD_MULTI_SCENE_SETUP: set_saving(d, cmd); return true;
    default: return false;
  }
}

void dsp_decode_frame(dsp_model_ctx* c) {
  decoder& d = g_dec;
  sim_time_t now = sim_now();
  if (c->dec_state != DEC_H264 || !d.ctx) {
    c->dec_clock += c->pts_step;
    if (d.xfade_on && d.xfade_frame == c->frame) return;
    if (d.xfade_on && ++d.xfade_k >= d.xfade_total) {
      end_cross_fade(d);
      show_yuv(d, d.still);
    } else if (d.xfade_on) {
      show_cross_fade(d);
    }
    return;
  }
  c->dec_clock = static_cast<uint32_t>((now - d.start) * PTS_HZ / SIM_S);
  // The picture period: the stream's rate when it gives one, else the frames' own.
  uint64_t rate_num = c->rate_num, rate_den = c->rate_den;
  if (d.ctx->framerate.num > 0 && d.ctx->framerate.den > 0) {
    rate_num = static_cast<uint64_t>(d.ctx->framerate.num);
    rate_den = static_cast<uint64_t>(d.ctx->framerate.den);
  }
  sim_time_t period = SIM_S * rate_den / rate_num;
  // The output's frame: the time since the frame before (the video output's frames drive decode mode).
  sim_time_t frame = d.last_frame && now > d.last_frame ? now - d.last_frame : period;
  d.last_frame = now;
  if (d.paused && !d.step) {
    if (d.next_show < now) d.next_show = now;
    return;
  }
  // The playback speed shortens or stretches the time a picture is on show; faster than one picture
  // a frame (a scan, or a clip of more pictures a second than the output has frames), the pictures
  // in between are decoded and passed over. A step shows one.
  sim_time_t show = period * NORMAL_SPEED / d.speed;
  if (show < 1) show = 1;
  int most = d.step || (d.speed <= NORMAL_SPEED && show >= frame) ? 1 : MAX_PICTURES_A_FRAME;
  for (int k = 0; k < most; k++) {
    bool due = d.step || d.info.pictures == d.pictures_at_start || now + show / 2 >= d.next_show;
    if (!due) break;
    d.step = false;
    if (!next_picture(d)) {
      if (k == 0 && !d.r.avail()) d.starved++;
      break;
    }
    c->dec_pic_number++;
    d.info.pictures++;
    if (!d.skipped) apply_fades(d, d.info.pictures);
    // From the rate itself, not the period rounded to simulated time: at 30000/1001 picture 15 is 45045,
    // the stamp a player asks the sound to start at, not one tick short of it.
    // A scan's picture is stamped by its place in the data, which counts the pictures passed over;
    // its key picture that a demuxer's time unit heads has that time (the demuxers feed a scan's
    // pictures a step of several frames apart). A decode started again (a jump, a change of speed)
    // stamps from its own first picture.
    uint64_t shown = d.info.pictures - d.pictures_at_start;
    uint64_t at = intra_only(d) && d.shown_unit >= 0 ? static_cast<uint64_t>(d.shown_unit) : shown - 1;
    uint64_t ticks = at * PTS_HZ * rate_den / rate_num;
    // It stays on show for the time the step before it spanned, at the speed.
    bool scan = intra_only(d) || d.speed > NORMAL_SPEED;
    sim_time_t hold = show;
    if (scan && d.shown_time >= 0) {
      d.latest_pts = static_cast<uint32_t>(d.shown_time);
      int64_t gap = d.scan_time < 0              ? 0
                    : d.shown_time > d.scan_time ? d.shown_time - d.scan_time
                                                 : d.scan_time - d.shown_time;
      if (gap > 0 && gap < static_cast<int64_t>(60 * PTS_HZ))
        hold = static_cast<uint64_t>(gap) * SIM_S / PTS_HZ * NORMAL_SPEED / d.speed;
      d.scan_time = d.shown_time;
    } else {
      d.latest_pts = static_cast<uint32_t>(d.direction == 1 ? (ticks < d.first_pts ? d.first_pts - ticks : 0)
                                                            : d.first_pts + ticks);
    }
    if (g_picture_log)
      fprintf(g_picture_log, "%.3f %u %016llx\n", static_cast<double>(now) / SIM_S, d.latest_pts,
              static_cast<unsigned long long>(d.shown_hash));
    // Fallen behind by more than a frame can catch up: start afresh from now.
    d.next_show = (shown == 1 || d.next_show + show * most < now ? now : d.next_show) + hold;
    d.starved = 0;
  }
  c->dec_bits_rp = dsp(d.r.rp);
}

void dsp_decode_message(const dsp_model_ctx* c, uint8_t* msg) {
  const decoder& d = g_dec;
  bool video = d.shown && !d.jpeg_shown;
  wr32(msg + DMSG_YUV_Y, video ? dsp(d.pic.y_addr) : NO_ADDR);
  wr32(msg + DMSG_YUV_UV, video ? dsp(d.pic.uv_addr) : NO_ADDR);
  wr32(msg + DMSG_ERR_STATUS, d.err_status);
  wr32(msg + DMSG_ERR_TOTAL, d.err_total);
  bool still = d.shown && d.jpeg_shown;
  wr32(msg + DMSG_JPEG_Y, still ? dsp(d.pic.y_addr) : NO_ADDR);
  wr32(msg + DMSG_JPEG_UV, still ? dsp(d.pic.uv_addr) : NO_ADDR);
  wr32(msg + DMSG_JPEG_PITCH, still ? d.pic.pitch : 0);
  wr32(msg + DMSG_JPEG_W, still ? d.pic.width : 0);
  wr32(msg + DMSG_JPEG_H, still ? d.pic.height : 0);
  wr32(msg + DMSG_PTS, d.latest_pts);
  bool rescaled = still && d.rescaled;
  wr32(msg + DMSG_RESCALE_PITCH, rescaled ? d.pic.pitch : 0xffffffffu);
  msg[DMSG_RESCALE_W] = static_cast<uint8_t>(rescaled ? d.pic.width : 0);
  msg[DMSG_RESCALE_W + 1] = static_cast<uint8_t>(rescaled ? d.pic.width >> 8 : 0);
  msg[DMSG_RESCALE_H] = static_cast<uint8_t>(rescaled ? d.pic.height : 0);
  msg[DMSG_RESCALE_H + 1] = static_cast<uint8_t>(rescaled ? d.pic.height >> 8 : 0);
  wr32(msg + DMSG_RESCALE_Y, rescaled ? dsp(d.pic.y_addr) : NO_ADDR);
  wr32(msg + DMSG_RESCALE_UV, rescaled ? dsp(d.pic.uv_addr) : NO_ADDR);
  wr32(msg + DMSG_JPEG_FRAMES, d.video_captures);
  wr32(msg + DMSG_CAPTURES, d.still_captures);
  wr32(msg + DMSG_JPEG_SIZE, d.main_size);
  wr32(msg + DMSG_THUMB_SIZE, d.thumb_size);
  (void)c;
}

void dsp_decode_reset() {
  decoder& d = g_dec;
  close_h264(d);
  d = decoder{};
}

bool dsp_decode_shown(dsp_decode_picture* out) {
  if (!g_dec.shown) return false;
  *out = on_show(g_dec);
  return true;
}

dsp_decode_info dsp_decode_get_info() { return g_dec.info; }

bool dsp_decode_set_picture_log(const char* path) {
  if (g_picture_log) fclose(g_picture_log);
  g_picture_log = path && *path ? fopen(path, "w") : nullptr;
  if (g_picture_log) setvbuf(g_picture_log, nullptr, _IOLBF, 0);
  return !path || !*path || g_picture_log;
}
