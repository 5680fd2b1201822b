#include "dsp_vout_link.h"

#include <algorithm>
#include <cstring>

#include "dsp_model.h"
#include "dsp_picture.h"
#include "io.h"
#include "soc/intc.h"
#include "soc/vout.h"

namespace {

// The record's fields the DSP reads.
constexpr uint32_t VS_FORMAT = 0x00;   // 0 progressive, 1 interlaced; 2 and 3 the same with the background only
constexpr uint32_t VS_WIDTH = 0x04;
constexpr uint32_t VS_HEIGHT = 0x06;
constexpr uint32_t VS_OSD1_ADDR = 0x08;
constexpr uint32_t VS_OSD2_ADDR = 0x0c;
constexpr uint32_t VS_OSD1_W = 0x10;
constexpr uint32_t VS_Y_ADDR = 0x1c;
constexpr uint32_t VS_UV_ADDR = 0x20;
constexpr uint32_t VS_PITCH = 0x24;
constexpr uint32_t VS_IMAGE_CODE = 0x26;   // 0 the caller's picture; 3 and 6 the built-in black image
constexpr uint32_t VS_RESET = 0x2a;
constexpr uint32_t VS_OSD_PROGRESSIVE = 0x2b;
constexpr uint16_t CODE_CALLERS_IMAGE = 0;
constexpr uint8_t FORMAT_INTERLACED = 1;

struct link_state {
  dsp_vout_link_stats stats{};
  uint64_t vout_fields = 0;
  // The preview of the record on show, made into its planes at the next scan.
  bool preview_due = false;
  dsp_vout_preview preview{};
  uint16_t preview_w = 0, preview_h = 0, preview_pitch = 0;
  bool preview_made = false;
};
link_state g_link;

// The preview's planes: Y, then interleaved Cb, Cr at half size each way, lines padded to 32 bytes.
uint32_t preview_uv_addr(uint16_t pitch, uint16_t height) { return DSP_PREVIEW_FRAME + uint32_t{pitch} * height; }

void make_preview(void*) {
  link_state& l = g_link;
  if (!l.preview_due) return;
  l.preview_due = false;
  l.preview_made = true;
  dsp_yuv pic;
  pic.resize(l.preview_w, l.preview_h);
  dsp_picture_from_input(&l.preview.input, &pic);
  dsp_picture_fade(&pic, l.preview.fade_gain);
  auto* y = static_cast<uint8_t*>(dram_ptr(DSP_PREVIEW_FRAME));
  auto* uv = static_cast<uint8_t*>(dram_ptr(preview_uv_addr(l.preview_pitch, l.preview_h)));
  for (uint32_t r = 0; r < pic.h; r++) memcpy(y + size_t{r} * l.preview_pitch, &pic.y[size_t{r} * pic.w], pic.w);
  for (uint32_t r = 0; r < pic.h / 2; r++)
    dsp_chroma_interleave(pic.cb.data() + size_t{r} * (pic.w / 2), pic.cr.data() + size_t{r} * (pic.w / 2), pic.w / 2,
                          uv + size_t{r} * l.preview_pitch);
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint32_t arm(uint32_t dsp) { return dsp ? (dsp | 0xc0000000u) : 0; }

}   // namespace

void dsp_vout_link_frame(uint32_t record, const dsp_decode_picture* decoded, const dsp_vout_preview* preview) {
  const uint8_t* r = static_cast<const uint8_t*>(dram_ptr(record));
  g_link.preview_due = false;
  if (!preview) g_link.preview_made = false;
  if (r[VS_RESET] == 1) {
    g_link.stats.held++;
  } else {
    vout_frame_record f;
    f.width = get16(r + VS_WIDTH);
    f.height = get16(r + VS_HEIGHT);
    // Until the DSP scales pictures of its own, it shows the caller's picture, or the background for
    // its built-in black image.
    if (decoded) {
      f.format = VOUT_FRAME_YUV420;
      f.width = decoded->width;
      f.height = decoded->height;
      f.y_addr = decoded->y_addr;
      f.uv_addr = decoded->uv_addr;
      f.pitch = decoded->pitch;
    } else if (preview && r[VS_FORMAT] <= FORMAT_INTERLACED && f.width >= 2 && f.height >= 2) {
      // The picture is made at the record's size (even, within the frame buffer).
      link_state& l = g_link;
      l.preview_w = static_cast<uint16_t>(std::min<uint32_t>(f.width, DSP_DEC_MAX_W) & ~1u);
      l.preview_h = static_cast<uint16_t>(std::min<uint32_t>(f.height, DSP_DEC_MAX_H) & ~1u);
      l.preview_pitch = static_cast<uint16_t>((l.preview_w + 31) & ~31);
      l.preview = *preview;
      l.preview_due = true;
      if (preview->now) make_preview(nullptr);
      f.format = VOUT_FRAME_YUV420;
      f.width = l.preview_w;
      f.height = l.preview_h;
      f.y_addr = DSP_PREVIEW_FRAME;
      f.uv_addr = preview_uv_addr(l.preview_pitch, l.preview_h);
      f.pitch = l.preview_pitch;
    } else if (get16(r + VS_IMAGE_CODE) == CODE_CALLERS_IMAGE) {
      f.format = VOUT_FRAME_YUV420;
      f.y_addr = arm(get32(r + VS_Y_ADDR));
      f.uv_addr = arm(get32(r + VS_UV_ADDR));
      f.pitch = get16(r + VS_PITCH);
    }
    const uint32_t osd_addr[2] = {get32(r + VS_OSD1_ADDR), get32(r + VS_OSD2_ADDR)};
    for (int i = 0; i < 2; i++) {
      f.osd[i].addr = arm(osd_addr[i]);
      f.osd[i].width = get16(r + VS_OSD1_W + 6 * i);
      f.osd[i].height = get16(r + VS_OSD1_W + 6 * i + 2);
      f.osd[i].pitch = get16(r + VS_OSD1_W + 6 * i + 4);
    }
    f.osd_progressive = r[VS_OSD_PROGRESSIVE];
    f.time = sim_now();
    vout_model_present(f);
    g_link.stats.handed++;
  }
  // While the video output is not scanning (no display mode set), nothing raises its frame interrupt
  // (line 1), which the DSP interface's decode path and VOUT handshakes count on: the DSP's frame
  // stands in for it then.
  uint64_t fields = vout_model_fields();
  if (fields == g_link.vout_fields) {
    intc_pulse_line(DSP_LINE_VOUT0);
    g_link.stats.stand_in_irqs++;
  }
  g_link.vout_fields = fields;
}

bool dsp_vout_link_preview_planes(uint32_t* y, uint32_t* uv, uint32_t* pitch) {
  const link_state& l = g_link;
  if (!l.preview_made) return false;
  *y = DSP_PREVIEW_FRAME;
  *uv = preview_uv_addr(l.preview_pitch, l.preview_h);
  *pitch = l.preview_pitch;
  return true;
}

void dsp_vout_link_reset() {
  g_link = link_state{};
  vout_model_set_scan_hook(make_preview, nullptr);
}

dsp_vout_link_stats dsp_vout_link_get_stats() { return g_link.stats; }
