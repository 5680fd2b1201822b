// The movie recorder's G-blending areas. The DSP reads an area's planes at every picture it encodes,
// so an area is only sent once its regions fit the picture and the DSP's blending room.
#include "rec_blend.h"

#include <cstring>

#include "io.h"
#include "rec_av.h"
#include "src/dsp/iav_api.h"
#include "src/system/printk.h"

namespace {

uint32_t phys(const uint8_t* p) { return p ? dram_phys(p) : 0; }

bool in_dram(const uint8_t* p, uint64_t len) { return p && len && dram_contains(p, size_t(len)); }

// Mode 5 names the second stream's area while the second stream records (the main stream's is mode
// 4 then); otherwise it is the still thumbnail's.
bool second_stream_area(const rec_av_ctx_t* c, uint32_t mode) { return mode == 5 && rec_second_stream_on(c); }

// An area of the encoded video: modes 1-3, and 4 and 5 while the second stream records; the others
// are the still's.
bool video_area(const rec_av_ctx_t* c, uint32_t mode) {
  return mode < 4 || ((mode == 4 || mode == 5) && rec_second_stream_on(c));
}

// The size the regions of an area are checked against: the main stream's encode size for its areas,
// the second stream's for its area, the still's or its thumbnail's for the still modes (at a still
// capture modes 4 and 5 are the still's whatever the streams).
void check_size(const rec_av_ctx_t* c, int area, bool still, uint32_t* w, uint32_t* h) {
  uint8_t mode = c->blend_mode_of[area];
  *w = c->venc[0].width, *h = c->venc[0].height;
  if (!still && video_area(c, mode) && !second_stream_area(c, mode)) return;
  if (mode == 4) *w = c->still->width, *h = c->still->height;
  if (mode == 5) *w = c->still->thumb_w, *h = c->still->thumb_h;
  if (!still && second_stream_area(c, mode)) *w = c->venc[1].width, *h = c->venc[1].height;
}

}   // namespace

bool rec_blend_two_streams() {
  const rec_av_ctx_t* c = rec_av_inst(0);
  return c && c->used && rec_second_stream_on(c);
}

int rec_blend_set_areas(rec_av_ctx_t* c, const rec_blend_set* s) {
  if (!c->gblend_on) {
    printk("WARNING: Do G-blending failed! G-blending is not turned on.");
    return -1;
  }
  if (!s) return -1;
  if (s->count == 0) {
    uint8_t pipe = s->mode == 1 ? 0 : s->mode == 4 ? 1 : s->mode == 5 ? 2 : 0xff;
    if (pipe == 0xff) {
      printk("ERR: blending mode %d in av_pipeline is not allowed!", int(s->mode));
      return -1;
    }
    osd_blend_req off{};
    off.still_osd = pipe;
    off.stream_id = second_stream_area(c, s->mode) ? 1 : 0;
    memset(c->blend_area, 0, sizeof c->blend_area);
    memset(c->blend_mode, 0, sizeof c->blend_mode);
    memset(c->blend_pending, 0, sizeof c->blend_pending);
    return set_osd_blend(&off);
  }
  // Modes 1-3 and 4-6 name the three areas; any other would index past them.
  if (s->mode == 0 || s->mode > 6) return -1;
  int a = int(s->mode < 4 ? s->mode - 1 : s->mode - 4);
  osd_blend_req& r = c->blend_area[a];
  r = osd_blend_req{};
  r.still_osd = s->mode >= 4 ? 1 : 0;
  r.stream_id = second_stream_area(c, s->mode) ? 1 : 0;
  for (uint32_t i = 0; i < s->count && i < 3; i++) {
    const rec_blend_region* g = s->region[i];
    if (!g || !g->enable) continue;
    uint32_t h = g->height & ~1u, rows = h ? h : 1;
    uint64_t plane = uint64_t(g->pitch) * rows;
    if (!in_dram(g->y_addr, plane) || !in_dram(g->uv_addr, plane / 2) || !in_dram(g->alpha_addr, plane)) {
      printk("ERR: area[%d] planes are not in memory", int(i));
      r = osd_blend_req{};
      return -1;
    }
    osd_blend_area& o = r.area[i];
    o.enable = 1;
    o.start_x = g->x, o.start_y = g->y, o.pitch = g->pitch;
    o.width = uint16_t(g->width & ~1u), o.height = uint16_t(h);
    o.y_addr = phys(g->y_addr), o.uv_addr = phys(g->uv_addr), o.alpha_addr = phys(g->alpha_addr);
  }
  c->blend_mode_of[a] = uint8_t(s->mode);
  // Every area is checked for both the picture's size and the DSP's room.
  c->blend_mode[a] = 3;
  // A still's area waits for the still capture even while a movie encodes: sent then, the DSP
  // would blend it into the movie's pictures in place of the movie's own area.
  if (!c->encoding || !video_area(c, s->mode)) {
    c->blend_pending[a] = 1;
    return 0;
  }
  return rec_blend_apply(c, a);
}

int rec_blend_check(rec_av_ctx_t* c, int kind, int area, bool still) {
  const osd_blend_req& r = c->blend_area[area];
  if (kind == 1) {
    if (rec_core.options[2] == 0) return -1;
    uint32_t w = 0, h = 0;
    check_size(c, area, still, &w, &h);
    for (int i = 0; i < 3; i++) {
      const osd_blend_area& o = r.area[i];
      if (!o.enable) continue;
      if (uint32_t(o.start_x) + o.pitch > w)
        printk("ERR: area[%d] offset_x %d + pitch %d > encode_w %d !", i, int(o.start_x), int(o.pitch), int(w));
      if (uint32_t(o.start_y) + o.height > h)
        printk("ERR: area[%d] offset_y %d + height %d > encode_h %d !", i, int(o.start_y), int(o.height), int(h));
    }
    return 1;
  }
  uint32_t total = 0;
  for (int i = 0; i < 3; i++) {
    const osd_blend_area& o = r.area[i];
    if (o.enable) total += uint32_t(i == 2 ? o.pitch : o.width) * o.height;
  }
  if (total > REC_BLEND_LIMIT) {
    printk("ERR: blending area %d cannot exceed 75*32*32 !", area);
    return 0;
  }
  return 1;
}

int rec_blend_apply(rec_av_ctx_t* c, int area, bool still) {
  uint8_t m = c->blend_mode[area];
  // The stream is the one the area names now: the second stream may have been given its size after
  // the area was handed over.
  c->blend_area[area].stream_id = !still && second_stream_area(c, c->blend_mode_of[area]) ? 1 : 0;
  if ((m == 1 || m == 3) && rec_blend_check(c, 1, area, still) != 1) return -1;
  if ((m == 2 || m == 3) && rec_blend_check(c, 2, area, still) != 1) return -1;
  return set_osd_blend(&c->blend_area[area]);
}

int rec_blend_apply_pending(rec_av_ctx_t* c) {
  int r = 0;
  for (int a = 0; a < REC_BLEND_AREAS; a++) {
    if (!c->blend_pending[a]) continue;
    c->blend_pending[a] = 0;
    // The main stream's first area, or the two streams' areas when the second stream records.
    uint8_t mode = c->blend_mode_of[a];
    if (mode != 1 && !(mode >= 4 && video_area(c, mode))) {
      printk("ERR: blending mode %d is not allowed!", int(c->blend_mode_of[a]));
      r = -1;
      continue;
    }
    if (rec_blend_apply(c, a) != 0) r = -1;
  }
  return r;
}

int rec_blend_apply_still(rec_av_ctx_t* c) {
  int r = 0;
  for (int a = 0; a < REC_BLEND_AREAS; a++) {
    if (!c->blend_pending[a] || c->blend_mode_of[a] < 4) continue;
    c->blend_pending[a] = 0;
    if (rec_blend_apply(c, a, true) != 0) r = -1;
  }
  return r;
}

void rec_blend_clear(rec_av_ctx_t* c) {
  bool sent[2] = {false, false};
  for (int a = 0; a < REC_BLEND_AREAS; a++) {
    bool& stream_sent = sent[c->blend_area[a].stream_id ? 1 : 0];
    for (const osd_blend_area& o : c->blend_area[a].area) stream_sent = stream_sent || o.enable;
  }
  memset(c->blend_area, 0, sizeof c->blend_area);
  memset(c->blend_mode, 0, sizeof c->blend_mode);
  memset(c->blend_mode_of, 0, sizeof c->blend_mode_of);
  memset(c->blend_pending, 0, sizeof c->blend_pending);
  // The areas' memory is the caller's again: the DSP stops reading it, for each stream it blended.
  for (uint8_t stream = 0; stream < 2; stream++)
    if (sent[stream]) {
      osd_blend_req off{};
      off.stream_id = stream;
      set_osd_blend(&off);
    }
}
