#include "dsp_jpeg.h"

#include <cstdio>
// clang-format off: jpeglib.h wants stdio first
#include <jpeglib.h>
// clang-format on

#include <cstdlib>
#include <cstring>

#include "dsp_h264.h"
#include "io.h"

namespace {

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

constexpr uint32_t CMD_JPEG_ENCODE_SETUP = 0x1003;
constexpr uint32_t CMD_STILL_CAPTURE = 0x4001;
constexpr uint32_t CMD_STILL_FROM_MEMORY = 0x4002;
constexpr uint32_t CMD_JPEG_STOP = 0x4005;
constexpr uint32_t CMD_MJPEG_CAPTURE = 0x4006;
constexpr uint32_t CMD_MJPEG_H264_CAPTURE = 0x4008;
constexpr uint32_t CMD_JPEG_H264_CAPTURE = 0x400a;

// Encoder values as the microcode reports them.
constexpr uint8_t OP_VIDEO = 1, OP_MJPEG = 3, OP_RJPEG = 5;
constexpr uint8_t ENC_IDLE = 0, ENC_BUSY = 1;
constexpr uint8_t CAP_IDLE = 0, CAP_BUSY = 1;
constexpr uint32_t TYPE_MAIN = 5, TYPE_THUMB = 6;
constexpr int MAIN_QUALITY = 85;

// Encode message fields of the raw picture.
constexpr uint32_t EMSG_RAW_W = 0x1c, EMSG_RAW_H = 0x20, EMSG_RAW_PITCH = 0x24, EMSG_RAW_ADDR = 0x38;
// Raw pictures taken from the video input since the DSP started: the raw buffer is the same for
// every capture, so its address tells no picture from the next.
constexpr uint32_t EMSG_RAW_COUNT = 0x18;
constexpr uint32_t EMSG_THUMB_Y = 0x3c, EMSG_THUMB_UV = 0x40, EMSG_THUMB_PITCH = 0x44;
constexpr uint32_t EMSG_ENC_Y = 0x48, EMSG_ENC_UV = 0x4c, EMSG_ENC_PITCH = 0x50;
constexpr uint32_t NO_ADDR = 0xdeadbeefu;
// Processing from memory: the type that names raw Bayer input (else a Y plane and a CbCr plane).
constexpr uint8_t FROM_RAW = 5;
constexpr uint8_t RAW_DUMP_BITS = 12;   // the picture dumps' samples: the sensor's 10 bits times 4

// Where a still's picture comes from: the video input's frame, or a picture in memory.
struct still_source {
  bool memory = false, raw = false;
  uint32_t addr = 0, chroma = 0;                        // ARM addresses
  uint32_t pitch = 0, chroma_pitch = 0, w = 0, h = 0;   // pitches in bytes
  vin_bayer_order order = VIN_BAYER_RGGB;
  uint8_t bits = 0;   // of raw samples: 12 the dumps' words, anything else the sensor's 10-bit samples
};

struct jpeg_state {
  dsp_model_stream ring{};   // the picture-encode object's rings, from the encode set-up
  uint32_t qmatrix = 0;      // ARM address of the 128-byte matrix, 0 none
  still_source source;
  dsp_jpeg_raw raw{};   // the raw picture of the latest capture
  uint32_t raw_count = 0;
  // A still capture: pictures still to take, the sizes; a session ends with its end descriptor.
  uint32_t to_capture = 0;
  bool end_pending = false, back_to_video = false;
  uint32_t main_w = 0, main_h = 0, thumb_w = 0, thumb_h = 0, nail_w = 0, nail_h = 0;
  // A capture from the video input takes the frame that starts as its command is read, and makes its
  // pictures at the next frame start, once the frame is read out: a flash fired while the frame's rows
  // expose is in them (a row knows the light up to its readout). The message of the frame between
  // shows no raw picture, so that each capture's raw picture is news; a capture from memory makes its
  // picture at that next frame start too. The encoded picture is reported while the session runs.
  bool armed = false;
  vin_frame taken{};
  // A picture asked for while H.264 is encoded: coded from the next encoded frame into the video
  // rings, beside the frames.
  bool piv_pending = false;
  // The MJPEG-with-H.264 capture: while it is on, a still capture asked for while H.264 is encoded
  // codes its pictures from the next encoded frames into the picture-encode rings, beside the stream.
  bool with_h264 = false;
  uint32_t beside = 0;   // pictures still to take beside the stream
  bool enc_shown = false;
  uint32_t enc_pitch = 0, enc_h = 0;
  // The thumbnail picture of the latest capture from the video input.
  bool thumb_kept = false;
  uint32_t thumb_pitch = 0, thumb_rows = 0;
  // MJPEG.
  bool mjpeg = false, mjpeg_stop = false;
  uint32_t mjpeg_w = 0, mjpeg_h = 0, mjpeg_m = 1, mjpeg_n = 1, mjpeg_count = 0, mjpeg_duration = 0;
};
jpeg_state g_jpeg;

// A DSP address to ARM when the range lies in DRAM, else 0.
uint32_t arm_of(uint32_t dsp, uint32_t len) {
  if (!dsp) return 0;
  uint32_t arm = dsp | DRAM_BASE;
  if (uint64_t{arm} - DRAM_BASE + len > DRAM_SIZE) return 0;
  return arm;
}

void put(dsp_model_ctx* c, const std::vector<uint8_t>& pic, uint32_t type) {
  // The picture-encode rings stand in for stream 0's while writing.
  dsp_model_stream saved = c->stream[0];
  c->stream[0] = g_jpeg.ring;
  dsp_model_put_picture(c, 0, pic.data(), static_cast<uint32_t>(pic.size()), type, c->pts,
                        static_cast<uint32_t>(c->frame));
  g_jpeg.ring = c->stream[0];
  c->stream[0] = saved;
}

void put_eos(dsp_model_ctx* c) {
  dsp_model_stream saved = c->stream[0];
  c->stream[0] = g_jpeg.ring;
  dsp_model_put_eos(c, 0);
  g_jpeg.ring = c->stream[0];
  c->stream[0] = saved;
}

// A picture in memory as the processing command names it; grey when it leaves DRAM.
void picture_from_memory(const dsp_model_ctx* c, const still_source& m, dsp_yuv* y) {
  auto in = [](uint32_t a, uint64_t len) {
    return a >= DRAM_BASE && len && uint64_t{a} - DRAM_BASE + len <= DRAM_SIZE;
  };
  const uint8_t grey[3] = {126, 128, 128};
  if (m.raw) {
    uint64_t len = uint64_t{m.pitch} * (m.h ? m.h - 1 : 0) + uint64_t{m.w} * 2;
    if (m.w < 2 || m.h < 2 || m.pitch < 2 * m.w || m.pitch % 2 || !in(m.addr, len)) {
      dsp_picture_from_nv12(nullptr, 0, nullptr, 0, 0, 0, dsp_box{}, grey, y);
      return;
    }
    // The samples are little-endian 16-bit words of the command's resolution; bit 15 marks a sample the
    // bad-pixel correction replaced (its value is the replacement).
    std::vector<uint16_t> samples(size_t{m.pitch / 2} * m.h);
    const auto* p = static_cast<const uint8_t*>(dram_ptr(m.addr));
    const int down = m.bits == RAW_DUMP_BITS ? 2 : 0;
    for (size_t i = 0; i + 1 < len; i += 2)
      samples[i / 2] = static_cast<uint16_t>(((p[i] | p[i + 1] << 8) & 0x7fff) >> down);
    dsp_picture_from_bayer(samples.data(), m.w, m.h, m.pitch / 2, m.order, c->have_input ? &c->input : nullptr, y);
    return;
  }
  uint64_t ylen = uint64_t{m.pitch} * (m.h ? m.h - 1 : 0) + m.w;
  uint64_t clen = uint64_t{m.chroma_pitch} * (m.h / 2 ? m.h / 2 - 1 : 0) + m.w;
  if (m.w < 2 || m.h < 2 || m.pitch < m.w || m.chroma_pitch < m.w || !in(m.addr, ylen) || !in(m.chroma, clen)) {
    dsp_picture_from_nv12(nullptr, 0, nullptr, 0, 0, 0, dsp_box{}, grey, y);
    return;
  }
  dsp_picture_from_nv12(static_cast<const uint8_t*>(dram_ptr(m.addr)), m.pitch,
                        static_cast<const uint8_t*>(dram_ptr(m.chroma)), m.chroma_pitch, m.w, m.h,
                        dsp_box{0, 0, y->w, y->h}, grey, y);
}

dsp_yuv picture(const dsp_model_ctx* c, uint32_t w, uint32_t h) {
  dsp_yuv y;
  y.resize(w & ~1u, h & ~1u);
  if (g_jpeg.source.memory)
    picture_from_memory(c, g_jpeg.source, &y);
  else
    dsp_picture_from_input(c->have_input ? &c->input : nullptr, &y);
  if (c->media.blend_set[0]) dsp_picture_blend(&y, c->media.blend[0]);
  return y;
}

// A capture from the video input keeps the frame's raw samples in the DSP's raw buffer, where the
// firmware may read them or have them processed again.
void keep_raw(const dsp_model_ctx* c) {
  if (!c->have_input) return;
  const uint16_t* samples = dsp_picture_render(c->input);
  uint32_t w = c->input.width, h = c->input.height;
  if (!samples || uint64_t{w} * h * 2 > DSP_RAW_SPAN) return;
  auto* out = static_cast<uint8_t*>(dram_ptr(DSP_RAW_BASE));
  // The vignette compensation works on the raw samples too; bit 15 marks the samples the bad-pixel
  // correction replaced.
  const bool corrected = dsp_picture_bad_pixel_on(), vignette = dsp_picture_vignette_on();
  for (size_t i = 0; i < size_t{w} * h; i++) {
    uint16_t v = samples[i];
    if (vignette)
      v = dsp_picture_vignette_sample(v, c->input.bayer, static_cast<uint32_t>(i % w), static_cast<uint32_t>(i / w));
    if (corrected && dsp_picture_bad_pixel_at(static_cast<uint32_t>(i % w), static_cast<uint32_t>(i / w))) v |= 0x8000;
    out[2 * i] = static_cast<uint8_t>(v);
    out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  g_jpeg.raw = dsp_jpeg_raw{true, DSP_RAW_BASE, w, h, 2 * w, c->input.bayer};
  g_jpeg.raw_count++;
}

// A capture session counts its pictures from 0: the firmware takes the totals of a new session from 0.
void new_session(dsp_model_ctx* c) { c->jpeg_total = c->thumb_total = 0; }

// A still capture session: its source, pictures and the main, screen-nail and thumbnail sizes (each
// a width and a height, u16, in the command).
void start_still(dsp_model_ctx* c, const still_source& src, uint32_t pictures, const uint8_t* main, const uint8_t* nail,
                 const uint8_t* thumb) {
  jpeg_state& j = g_jpeg;
  j.source = src;
  j.to_capture = pictures;
  j.main_w = rd16(main);
  j.main_h = rd16(main + 2);
  j.nail_w = rd16(nail);
  j.nail_h = rd16(nail + 2);
  j.thumb_w = rd16(thumb);
  j.thumb_h = rd16(thumb + 2);
  if (!j.thumb_w || !j.thumb_h) j.thumb_w = 160, j.thumb_h = 120;
  j.armed = true;
  j.enc_shown = false;
  new_session(c);
  c->enc_op_mode = OP_RJPEG;
  c->enc_state = ENC_BUSY;
  c->cap_state = CAP_BUSY;
}

// A picture as a Y plane and an interleaved CbCr plane (4:2:0) at a pitch of 32s, when it fits the
// span; its pitch, 0 when it does not fit.
uint32_t put_planes(const dsp_yuv& p, uint32_t base, uint32_t span) {
  uint32_t pitch = (p.w + 31) & ~31u;
  if (!p.w || !p.h || uint64_t{pitch} * p.h * 3 / 2 > span) return 0;
  auto* y = static_cast<uint8_t*>(dram_ptr(base));
  uint8_t* uv = y + size_t{pitch} * p.h;
  for (uint32_t r = 0; r < p.h; r++) memcpy(y + size_t{r} * pitch, &p.y[size_t{r} * p.w], p.w);
  uint32_t cw = p.w / 2;
  for (uint32_t r = 0; r < p.h / 2; r++)
    for (uint32_t x = 0; x < cw; x++) {
      uv[size_t{r} * pitch + 2 * x] = p.cb[size_t{r} * cw + x];
      uv[size_t{r} * pitch + 2 * x + 1] = p.cr[size_t{r} * cw + x];
    }
  return pitch;
}

// The encoded main picture into the still buffer, when it fits.
void keep_encoded(const dsp_yuv& p) {
  jpeg_state& j = g_jpeg;
  j.enc_pitch = put_planes(p, DSP_STILL_YUV_BASE, DSP_STILL_YUV_SPAN);
  j.enc_h = p.h;
  j.enc_shown = j.enc_pitch != 0;
}

void keep_thumb(const dsp_yuv& p) {
  jpeg_state& j = g_jpeg;
  j.thumb_pitch = put_planes(p, DSP_STILL_THUMB_BASE, DSP_STILL_THUMB_SPAN);
  j.thumb_rows = p.h;
  j.thumb_kept = j.thumb_pitch != 0;
}

const uint8_t* qmatrix() { return g_jpeg.qmatrix ? static_cast<const uint8_t*>(dram_ptr(g_jpeg.qmatrix)) : nullptr; }

}   // namespace

std::vector<uint8_t> dsp_jpeg_encode(const dsp_yuv& pic, int quality, const uint8_t* q) {
  jpeg_compress_struct ci;
  jpeg_error_mgr err;
  ci.err = jpeg_std_error(&err);
  jpeg_create_compress(&ci);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&ci, &buf, &size);
  ci.image_width = pic.w;
  ci.image_height = pic.h;
  ci.input_components = 3;
  ci.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&ci);
  ci.dct_method = JDCT_ISLOW;
  ci.optimize_coding = FALSE;   // the standard tables: the header's 609 bytes never change
  if (q) {
    unsigned int t[2][64];
    for (int k = 0; k < 2; k++)
      for (int i = 0; i < 64; i++) t[k][i] = q[k * 64 + i] ? q[k * 64 + i] : 1u;
    jpeg_add_quant_table(&ci, 0, t[0], 100, TRUE);
    jpeg_add_quant_table(&ci, 1, t[1], 100, TRUE);
  } else {
    jpeg_set_quality(&ci, quality, TRUE);
  }
  jpeg_start_compress(&ci, TRUE);
  std::vector<uint8_t> line(size_t{pic.w} * 3);
  while (ci.next_scanline < ci.image_height) {
    uint32_t y = ci.next_scanline;
    const uint8_t* py = pic.y.data() + size_t{y} * pic.w;
    const uint8_t* pcb = pic.cb.data() + size_t{y / 2} * (pic.w / 2);
    const uint8_t* pcr = pic.cr.data() + size_t{y / 2} * (pic.w / 2);
    for (uint32_t x = 0; x < pic.w; x++) {
      line[3 * x] = py[x];
      line[3 * x + 1] = pcb[x / 2];
      line[3 * x + 2] = pcr[x / 2];
    }
    JSAMPROW row = line.data();
    jpeg_write_scanlines(&ci, &row, 1);
  }
  jpeg_finish_compress(&ci);
  std::vector<uint8_t> out(buf, buf + size);
  jpeg_destroy_compress(&ci);
  free(buf);
  return out;
}

std::vector<uint8_t> dsp_jpeg_encode_within(const dsp_yuv& pic, uint32_t max_bytes) {
  std::vector<uint8_t> out;
  for (int q = 90; q >= 10; q -= 10) {
    out = dsp_jpeg_encode(pic, q, nullptr);
    if (out.size() <= max_bytes) return out;
  }
  return dsp_jpeg_encode(pic, 5, nullptr);
}

bool dsp_jpeg_command(dsp_model_ctx* c, const uint8_t* cmd) {
  jpeg_state& j = g_jpeg;
  switch (rd32(cmd) & 0xffffff) {
    case CMD_JPEG_ENCODE_SETUP:
      // The default-list copy carries no rings: it keeps those in force.
      if (rd32(cmd + 8)) {
        j.ring.bits_base = j.ring.bits_next = arm_of(rd32(cmd + 8), 1);
        j.ring.bits_limit = arm_of(rd32(cmd + 12), 1);
        j.ring.info_base = j.ring.info_next = arm_of(rd32(cmd + 16), 1);
        j.ring.info_limit = arm_of(rd32(cmd + 20), 16);
      }
      j.qmatrix = arm_of(rd32(cmd + 24), 128);
      return true;
    case CMD_STILL_CAPTURE:
      if (j.with_h264 && c->enc_state == ENC_BUSY && c->enc_op_mode == OP_VIDEO) {
        if (j.beside) return true;   // one still at a time
        j.beside = rd32(cmd + 8) ? rd32(cmd + 8) : 1;
        j.main_w = rd16(cmd + 16);
        j.main_h = rd16(cmd + 18);
        j.thumb_w = rd16(cmd + 32);
        j.thumb_h = rd16(cmd + 34);
        if (!j.thumb_w || !j.thumb_h) j.thumb_w = 160, j.thumb_h = 120;
        return true;
      }
      if (c->enc_state != ENC_IDLE || c->cap_state != CAP_IDLE) return true;
      start_still(c, still_source{}, rd32(cmd + 8) ? rd32(cmd + 8) : 1, cmd + 16, cmd + 28, cmd + 32);
      return true;
    case CMD_STILL_FROM_MEMORY: {
      // One still from a picture in memory: raw samples (the type) or a Y and a CbCr plane.
      if (c->enc_state != ENC_IDLE || c->cap_state != CAP_IDLE) return true;
      still_source m;
      m.memory = true;
      m.raw = cmd[4] == FROM_RAW;
      m.order = static_cast<vin_bayer_order>(VIN_BAYER_RGGB + (cmd[6] & 3));
      m.bits = cmd[7];
      m.addr = arm_of(rd32(cmd + 8), 1);
      m.chroma = arm_of(rd32(cmd + 12), 1);
      m.pitch = rd16(cmd + 16);
      m.chroma_pitch = rd16(cmd + 18) ? rd16(cmd + 18) : m.pitch;
      m.h = rd16(cmd + 20);
      m.w = rd16(cmd + 22);
      start_still(c, m, 1, cmd + 24, cmd + 36, cmd + 40);
      if (!j.main_w || !j.main_h) j.main_w = m.w, j.main_h = m.h;
      return true;
    }
    case CMD_MJPEG_CAPTURE:
      if (c->enc_state != ENC_IDLE) return true;
      // Its pictures are the input's frames, whatever picture in memory a still before was made of.
      j.source = still_source{};
      j.mjpeg = true;
      j.mjpeg_stop = false;
      j.mjpeg_count = 0;
      j.mjpeg_duration = rd32(cmd + 16);
      j.mjpeg_m = cmd[20] ? cmd[20] : 1;
      j.mjpeg_n = cmd[21] ? cmd[21] : 1;
      new_session(c);
      c->enc_op_mode = OP_MJPEG;
      c->enc_state = ENC_BUSY;
      return true;
    case CMD_MJPEG_H264_CAPTURE:
      j.with_h264 = rd32(cmd + 4) != 0;
      if (!j.with_h264) j.beside = 0;
      return true;
    case CMD_JPEG_H264_CAPTURE:
      if (rd32(cmd + 4)) j.piv_pending = true;
      return true;
    case CMD_JPEG_STOP:
      if (j.mjpeg) j.mjpeg_stop = true;
      return true;
    default: return false;
  }
}

bool dsp_jpeg_frame(dsp_model_ctx* c) {
  jpeg_state& j = g_jpeg;
  if (j.back_to_video) {
    // The session's idle message has gone out in JPEG mode; preview goes on. The encoded picture
    // stays reported, as the raw one does, until the next capture starts.
    j.back_to_video = false;
    c->enc_op_mode = OP_VIDEO;
    return true;
  }
  if (c->enc_op_mode == OP_RJPEG) {
    if (j.armed) {
      j.armed = false;
      j.raw.valid = false;
      if (!j.source.memory) j.thumb_kept = false;
      j.taken = c->input;
      return true;
    }
    if (j.end_pending) {
      put_eos(c);
      j.end_pending = false;
      j.back_to_video = true;
      c->enc_state = ENC_IDLE;
      c->cap_state = CAP_IDLE;
      return true;
    }
    if (!j.to_capture) return true;
    // The frame taken is the capture's input while its pictures are made; the frame starting now is
    // taken for the next picture of the session.
    const vin_frame starting = c->input;
    c->input = j.taken;
    // The main picture at the commanded size (the encode size when none), then the thumbnail and the
    // screen-nail (the preview size) from the same frame.
    uint32_t mw = j.main_w, mh = j.main_h;
    if (!mw || !mh) {
      mw = rd16(c->media.preproc + 16);
      mh = rd16(c->media.preproc + 18);
    }
    if (!mw || !mh) mw = 640, mh = 480;
    // The raw picture of the session is reported: the frame's, or the one read from memory.
    if (!j.source.memory)
      keep_raw(c);
    else if (j.source.raw)
      j.raw = dsp_jpeg_raw{true, j.source.addr, j.source.w, j.source.h, j.source.pitch, j.source.order};
    // The capture's pictures take the still pipeline's white balance (the RGB gain adjustment's), not
    // the video frames' (the no-delay block's); the video's are back for the next frame.
    uint32_t video_wb[4];
    std::memcpy(video_wb, dsp_picture_wb_gains(), sizeof video_wb);
    if (c->still_wb[0]) dsp_picture_set_wb_gains(c->still_wb);
    dsp_yuv main = picture(c, mw, mh);
    keep_encoded(main);
    put(c, dsp_jpeg_encode(main, MAIN_QUALITY, qmatrix()), TYPE_MAIN);
    dsp_yuv thumb = picture(c, j.thumb_w, j.thumb_h);
    if (!j.source.memory) keep_thumb(thumb);
    put(c, dsp_jpeg_encode_within(thumb, DSP_THUMB_MAX_BYTES), TYPE_THUMB);
    c->jpeg_total++;
    c->thumb_total++;
    if (j.nail_w && j.nail_h) {
      put(c, dsp_jpeg_encode(picture(c, j.nail_w, j.nail_h), MAIN_QUALITY, nullptr),
          TYPE_THUMB | DSP_DESC_SECOND_STREAM);
      c->thumb_total++;
    }
    dsp_picture_set_wb_gains(video_wb);
    c->input = starting;
    j.taken = starting;
    if (--j.to_capture == 0) j.end_pending = true;
    return true;
  }
  if (c->enc_op_mode == OP_MJPEG && j.mjpeg) {
    if (j.mjpeg_stop || (j.mjpeg_duration && j.mjpeg_count >= j.mjpeg_duration)) {
      put_eos(c);
      j.mjpeg = false;
      j.back_to_video = true;
      c->enc_state = ENC_IDLE;
      return true;
    }
    // M of every N frames are coded.
    uint32_t phase = static_cast<uint32_t>(c->frame % j.mjpeg_n);
    if (phase < j.mjpeg_m) {
      uint32_t w = rd16(c->media.preproc + 16), h = rd16(c->media.preproc + 18);
      if (!w || !h) w = 640, h = 480;
      put(c, dsp_jpeg_encode(picture(c, w, h), MAIN_QUALITY, qmatrix()), TYPE_MAIN);
      c->jpeg_total++;
      j.mjpeg_count++;
    }
    return true;
  }
  return false;
}

namespace {

// A still beside the stream: the main picture (at the command's size, else the stream's) and its
// thumbnail from the frame just encoded, into the picture-encode rings, counted in the JPEG and
// thumbnail totals.
void still_beside_stream(dsp_model_ctx* c) {
  jpeg_state& j = g_jpeg;
  dsp_h264_info v = dsp_h264_get_info(0);
  uint32_t w = j.main_w ? j.main_w : v.width, h = j.main_h ? j.main_h : v.height;
  if (!w || !h) w = 640, h = 480;
  j.source = still_source{};
  put(c, dsp_jpeg_encode(picture(c, w, h), MAIN_QUALITY, qmatrix()), TYPE_MAIN);
  put(c, dsp_jpeg_encode_within(picture(c, j.thumb_w, j.thumb_h), DSP_THUMB_MAX_BYTES), TYPE_THUMB);
  c->jpeg_total++;
  c->thumb_total++;
  j.beside--;
}

}   // namespace

void dsp_jpeg_piv_frame(dsp_model_ctx* c) {
  jpeg_state& j = g_jpeg;
  if (c->enc_state != ENC_BUSY || c->enc_op_mode != OP_VIDEO) return;
  if (j.beside && j.with_h264) still_beside_stream(c);
  if (!j.piv_pending) return;
  j.piv_pending = false;
  dsp_h264_info v = dsp_h264_get_info(0);
  uint32_t w = v.width ? v.width : 640, h = v.height ? v.height : 480;
  // The main picture and its thumbnail, each counted as a JPEG picture of the video encoding.
  auto put_video = [c](const std::vector<uint8_t>& pic, uint32_t type) {
    if (dsp_model_put_picture(c, 0, pic.data(), static_cast<uint32_t>(pic.size()), type, c->pts,
                              static_cast<uint32_t>(c->frame)))
      c->jpeg_total++;
  };
  put_video(dsp_jpeg_encode(picture(c, w, h), MAIN_QUALITY, qmatrix()), TYPE_MAIN);
  put_video(dsp_jpeg_encode_within(picture(c, 160, 120), DSP_THUMB_MAX_BYTES), TYPE_THUMB);
}

void dsp_jpeg_message(uint8_t* msg) {
  const dsp_jpeg_raw& r = g_jpeg.raw;
  auto put32 = [msg](uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) msg[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(EMSG_RAW_ADDR, r.valid ? r.addr & 0x0fffffffu : NO_ADDR);
  put32(EMSG_RAW_W, r.valid ? r.width : 0);
  put32(EMSG_RAW_H, r.valid ? r.height : 0);
  put32(EMSG_RAW_PITCH, r.valid ? r.pitch : 0);
  put32(EMSG_RAW_COUNT, g_jpeg.raw_count);
  const jpeg_state& j = g_jpeg;
  uint32_t y = DSP_STILL_YUV_BASE & 0x0fffffffu;
  put32(EMSG_ENC_Y, j.enc_shown ? y : NO_ADDR);
  put32(EMSG_ENC_UV, j.enc_shown ? y + j.enc_pitch * j.enc_h : NO_ADDR);
  put32(EMSG_ENC_PITCH, j.enc_shown ? j.enc_pitch : 0);
  uint32_t t = DSP_STILL_THUMB_BASE & 0x0fffffffu;
  put32(EMSG_THUMB_Y, j.thumb_kept ? t : NO_ADDR);
  put32(EMSG_THUMB_UV, j.thumb_kept ? t + j.thumb_pitch * j.thumb_rows : NO_ADDR);
  put32(EMSG_THUMB_PITCH, j.thumb_kept ? j.thumb_pitch : 0);
}

dsp_jpeg_raw dsp_jpeg_get_raw() { return g_jpeg.raw; }

void dsp_jpeg_reset() { g_jpeg = jpeg_state{}; }

void dsp_jpeg_stream_ended() {
  g_jpeg.with_h264 = false;
  g_jpeg.beside = 0;
}

void dsp_jpeg_idle() {
  jpeg_state kept{};
  kept.ring = g_jpeg.ring;
  kept.qmatrix = g_jpeg.qmatrix;
  g_jpeg = kept;
}
