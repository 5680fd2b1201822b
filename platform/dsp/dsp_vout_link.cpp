#include "dsp_vout_link.h"

#include <cstring>

#include "dsp_model.h"
#include "io.h"
#include "soc/intc.h"

namespace {

// The record's fields the DSP reads.
constexpr uint32_t VS_FORMAT = 0x00;
constexpr uint32_t VS_FRAME_RATE = 0x01;
constexpr uint32_t VS_WIDTH = 0x04;
constexpr uint32_t VS_HEIGHT = 0x06;
constexpr uint32_t VS_OSD1_ADDR = 0x08;
constexpr uint32_t VS_OSD2_ADDR = 0x0c;
constexpr uint32_t VS_OSD1_W = 0x10;
constexpr uint32_t VS_Y_ADDR = 0x1c;
constexpr uint32_t VS_UV_ADDR = 0x20;
constexpr uint32_t VS_PITCH = 0x24;
constexpr uint32_t VS_RESET = 0x2a;

struct link_state {
  dsp_vout_sink sink = nullptr;
  dsp_vout_link_stats stats{};
};
link_state g_link;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint32_t arm(uint32_t dsp) { return dsp ? (dsp | 0xc0000000u) : 0; }

}   // namespace

void dsp_vout_link_set_sink(dsp_vout_sink sink) { g_link.sink = sink; }

void dsp_vout_link_frame(uint32_t record) {
  const uint8_t* r = static_cast<const uint8_t*>(dram_ptr(record));
  if (r[VS_RESET] == 1) {
    g_link.stats.held++;
  } else {
    dsp_vout_planes p{};
    p.format = r[VS_FORMAT];
    p.frame_rate = r[VS_FRAME_RATE];
    p.width = get16(r + VS_WIDTH);
    p.height = get16(r + VS_HEIGHT);
    p.y_addr = arm(get32(r + VS_Y_ADDR));
    p.uv_addr = arm(get32(r + VS_UV_ADDR));
    p.pitch = get16(r + VS_PITCH);
    p.osd_addr[0] = arm(get32(r + VS_OSD1_ADDR));
    p.osd_addr[1] = arm(get32(r + VS_OSD2_ADDR));
    for (int i = 0; i < 2; i++) {
      p.osd_width[i] = get16(r + VS_OSD1_W + 6 * i);
      p.osd_height[i] = get16(r + VS_OSD1_W + 6 * i + 2);
      p.osd_pitch[i] = get16(r + VS_OSD1_W + 6 * i + 4);
    }
    g_link.stats.handed++;
    g_link.stats.last = p;
    if (g_link.sink) g_link.sink(&p);
  }
  // Until the video output model times its own frames, its frame interrupt (line 1) is raised here,
  // once per DSP frame, after the planes are handed on.
  if (!g_link.sink) intc_pulse_line(DSP_LINE_VOUT0);
}

dsp_vout_link_stats dsp_vout_link_get_stats() { return g_link.stats; }
