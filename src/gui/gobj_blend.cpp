// Graphic blending areas. The pool of the areas is the only memory they take, so a new configuration
// hands every block of the previous one back first; each area holds two frames of each plane, and a
// draw writes the frame the video hardware is not reading (the other keeps the previous picture).
#include "gobj_blend.h"

#include <cstring>
#include <initializer_list>

#include "gobj_layer.h"
#include "gobj_osd.h"
#include "gobj_res.h"
#include "io.h"
#include "kernel.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

// State shared by the functions below. gblend_init_areas takes the area table, gblend_alloc_buffer
// the pool, and gblend_set_areas carves the areas and then the major area out of it, so they run
// in that order before gblend_draw. A pool of 0 means none, and pool_raw is what rel_align_buf
// wants back.
struct blend_state {
  uint8_t current = GBLEND_NONE;
  uint8_t configured = 0;
  ID pool = 0;
  void* pool_raw = nullptr;
  uint32_t pool_size = 0;
  gb_area_t* areas = nullptr;
  gb_area_t major{};
};
blend_state g;

constexpr uint32_t BLOCK_EXTRA = 32;   // an aligned block's room to round its start up

// Rounds v up to a multiple of m, which need not be a power of two: 33 with m 32 gives 64 / 32 *
// 32 = 64. The sum v + m - 1 must stay within 32 bits.
uint32_t round_up(uint32_t v, uint32_t m) { return (v + m - 1) / m * m; }

// The pool's largest free block, 0 without a pool.
int largest_free() {
  T_RMPL r{};
  if (!g.pool || ref_mpl(g.pool, &r) != E_OK) return 0;
  return int(r.fblksz);
}

void free_block(uint8_t** raw) {
  if (!*raw) return;
  if (rel_mpl(g.pool, *raw) != E_OK) printk("ERR: free mpl from gblend buffer");
  *raw = nullptr;
}

// Returns every block an area holds (an area that failed may hold some of its three) and clears it.
void release_area(gb_area_t* a) {
  free_block(&a->alpha[2]);
  free_block(&a->uv[2]);
  free_block(&a->y[2]);
  memset(a, 0, sizeof *a);
}

void release_all() {
  release_area(&g.major);
  if (g.areas)
    for (int i = GBLEND_AREAS - 1; i >= 0; i--) release_area(&g.areas[i]);
  g.configured = 0;
}

// The palette entry c of channel 0's OSD: Y, U, V.
void palette_yuv(uint8_t c, uint8_t out[3]) {
  const uint8_t* p = gobj_services.palette ? gobj_services.palette(0) : nullptr;
  // Without a palette the background is black: Y 0, with U and V at 128, the neutral chroma.
  if (!p) {
    out[0] = 0, out[1] = out[2] = 128;
    return;
  }
  memcpy(out, p + 3 * size_t(c), 3);
}

void report_head(int second) {
  gblend_report(0, 0, 0, 0);
  gblend_report(second, 0, 0, 0);
  gblend_report(0, 0, 0, 0);
  gblend_report(second == 1 ? 3 : 4, 0, 0, 0);
}

// Fills a frame's chroma buffer with the background chroma: U at even, V at odd bytes of every row.
void fill_chroma(uint8_t* uv, uint32_t pw, uint32_t ph, uint8_t u, uint8_t v) {
  for (uint32_t i = 0; i + 1 < size_t(pw) * ph; i += 2) uv[i] = u, uv[i + 1] = v;
}

void copy_rows(uint8_t* dst, uint32_t pitch, const uint8_t* src, uint32_t w, uint32_t h) {
  for (uint32_t r = 0; r < h; r++) memcpy(dst + size_t(r) * pitch, src + size_t(r) * w, w);
}

// One plane of the staging canvas resized into a frame buffer by the system's picture resize
// (method 2: source pixels repeated or dropped by integer counts).
void resize_plane(const uint8_t* src, uint32_t nw, uint32_t nh, uint8_t* dst, uint32_t pw, uint32_t ph, uint32_t fw,
                  uint32_t fh) {
  gobj_resize_req r{dram_phys(src), nw, nh, dram_phys(dst), pw, ph, 0, 0, nw, nh, 0, 0, fw, fh, 2, 0};
  if (gobj_services.resize) gobj_services.resize(&r);
}

struct draw_saved {
  gobj_rect clip;
  uint16_t x, y, type;
  uint32_t extra;
  int layout = -1;   // a bitmap's tables: the layout channel 0 drew from
};

}   // namespace

int gblend_init_areas() {
  g = blend_state{};
  g.areas = static_cast<gb_area_t*>(gobj_alloc(sizeof(gb_area_t) * GBLEND_AREAS));
  if (!g.areas) {
    printk("ERR: allocate gb_area_t fail!");
    return -1;
  }
  memset(g.areas, 0, sizeof(gb_area_t) * GBLEND_AREAS);
  return 0;
}

// Makes sure the pool holds size bytes plus 192 for each of the ten records, rounded up to 32:
// 100001 needs 101921 and takes 101952. A pool already that large is kept with its areas. If a
// bigger one can't be had, the old pool is already gone and the state stays without one.
int gblend_alloc_buffer(uint32_t size) {
  uint64_t need64 = uint64_t(size) + 192u * (GBLEND_AREAS + 1);
  if (need64 > 0x7fffffe0u) return -1;
  uint32_t need = round_up(uint32_t(need64), 32);
  if (g.pool && g.pool_size >= need) return 0;
  // The areas' blocks live in the pool that goes: every area is released with it.
  if (g.pool) {
    release_all();
    del_mpl(g.pool);
    rel_align_buf(g.pool_raw, 1);
    g.pool = 0, g.pool_raw = nullptr, g.pool_size = 0;
  }
  void* mem = nullptr;
  void* raw = nullptr;
  if (get_align_buf(&mem, &raw, need, 32, 1) != 0) {
    printk("(G-Blending Buffer) cannot allocate %u bytes", unsigned(need));
    return -1;
  }
  T_CMPL c{TA_TPRI, SIZE(need), mem};
  ER_ID id = acre_mpl(&c);
  if (id <= 0) {
    rel_align_buf(raw, 1);
    printk("(G-Blending Buffer) cannot create its pool");
    return -1;
  }
  g.pool = id, g.pool_raw = raw, g.pool_size = need;
  T_RMPL r{};
  ref_mpl(MEM_POOL_CACHED, &r);
  printk("@@@@@@ (G-Blending Buffer) Remain HEAP_MPLID: %d @@@@@@", int(r.fmplsz));
  return 0;
}

// Takes a block without waiting. With raw the block is 32 bytes longer and addr is rounded up
// inside it: a start 20 bytes past a multiple of 32 moves up by 12, an aligned one stays. raw must
// be kept, because rel_mpl needs the address the pool gave.
int gblend_get_block(uint8_t** addr, uint8_t** raw, uint32_t size) {
  if (!g.pool || !addr) return -1;
  uint64_t want = uint64_t(size) + (raw ? BLOCK_EXTRA : 0);
  VP blk = nullptr;
  if (want > 0x7fffffffu || pget_mpl(g.pool, UINT(want), &blk) != E_OK) return -1;
  auto* b = static_cast<uint8_t*>(blk);
  if (raw) {
    *raw = b;
    *addr = b + (32 - reinterpret_cast<uintptr_t>(b) % 32) % 32;
  } else {
    *addr = b;
  }
  return 0;
}

int gblend_set_areas(uint32_t n, const gblend_entry* list) {
  // The table holds nine areas: a longer list would configure records past it.
  if (!g.areas || !g.pool || n > uint32_t(GBLEND_AREAS)) return -1;
  release_all();
  if (!list) return 0;   // a release only
  g.configured = uint8_t(n);
  bool failed = false;
  for (uint32_t i = 0; i < n; i++) {
    int32_t s = list[i].size;
    if (s <= 0) continue;
    gb_area_t& a = g.areas[i];
    a.config = list[i].config;
    a.size = s;
    // size covers two frames of three planes, so a sixth is one frame of one plane, cut to a
    // multiple of 4, and bs holds two of them. A size of 12288 gives 2048 a frame and 4096 a
    // block, enough for 64 x 32 pixels.
    uint32_t bs = 2 * (uint32_t(s / 6) & ~3u);
    int shortfall = 0;
    for (uint8_t** buf : {a.y, a.uv, a.alpha})
      if (gblend_get_block(&buf[0], &buf[2], bs) != 0) shortfall += int(bs + BLOCK_EXTRA);
    if (shortfall == 0) {
      a.valid = 1;
      continue;
    }
    if (!failed) report_head(2);
    gblend_report(5, int(i), shortfall, largest_free() - 96);
    failed = true;
  }
  if (failed) gblend_report(7, 0, 0, 0);
  // The major area takes the largest block left after the areas, less 192 bytes, of which the
  // alignment room of its three blocks uses 96. A quarter each goes to Y and alpha and half to U
  // and V: an r of 40000 makes a canvas of up to 10000 pixels.
  int r = largest_free() - 192;
  if (r < 192) {
    report_head(2);
    gblend_report(6, 0, 384, largest_free());
    gblend_report(7, 0, 0, 0);
    return -1;
  }
  if (failed) return -1;
  gb_area_t& m = g.major;
  bool ok = gblend_get_block(&m.y[0], &m.y[2], uint32_t(r / 4)) == 0 &&
            gblend_get_block(&m.uv[0], &m.uv[2], uint32_t(r / 2)) == 0 &&
            gblend_get_block(&m.alpha[0], &m.alpha[2], uint32_t(r / 4)) == 0;
  if (!ok) {
    release_area(&m);
    return -1;
  }
  m.size = r;
  m.valid = 1;
  return 0;
}

// Three equal samples outvote the fourth. With two equal pairs, a pair of 128, the neutral chroma,
// gives way to the other, so coloured edges on a neutral ground keep their colour: 128, 128, 90,
// 90 packs to 90. Other blocks take the mean rounded down: 100, 100, 90, 90 gives 95.
uint8_t gblend_block_value(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  int mean = (a + b + c + d) / 4;
  if (a == b && (a == c || a == d)) return a;
  if (a == c && c == d) return a;
  if (b == c && c == d) return b;
  if ((a == b && c == d) || (a == d && b == c)) return a == 128 ? c : c == 128 ? a : uint8_t(mean);
  if (a == c && b == d) return a == 128 ? b : b == 128 ? a : uint8_t(mean);
  return uint8_t(mean);
}

void gblend_pack_chroma(gb_area_t* area, int f, uint32_t w, uint32_t h, uint32_t pw, bool resized) {
  // In the resized case gblend_draw has scaled U into the area's own Y buffer and V into its alpha
  // buffer, so this must run before those two get their final contents.
  const uint8_t* u = resized ? area->y[f] : g.major.uv[0];
  const uint8_t* v = resized ? area->alpha[f] : g.major.uv[1];
  uint32_t sp = resized ? pw : w;
  uint8_t* out = area->uv[f];
  if (gblend_row_pairs(*area)) {
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x < w; x++) out[size_t(y) * pw + x] = (x % 2 ? v : u)[size_t(y) * sp + x];
    return;
  }
  // One U and V pair stands for 2 x 2 pixels. With j 1 and i 2 the samples come from rows 2 and 3,
  // columns 4 and 5, and go to row 1, bytes 4 and 5. An odd last row or column is skipped and
  // keeps the background chroma.
  for (uint32_t j = 0; j < h / 2; j++)
    for (uint32_t i = 0; i < w / 2; i++) {
      uint8_t* o = out + size_t(j) * pw + 2 * i;
      size_t top = size_t(2 * j) * sp + 2 * i, low = top + sp;
      o[0] = gblend_block_value(u[top], u[top + 1], u[low], u[low + 1]);
      o[1] = gblend_block_value(v[top], v[top + 1], v[low], v[low + 1]);
    }
}

void gblend_set_plane_lines(int channel, uint8_t* p0, uint8_t* p1, uint32_t w, uint32_t h) {
  gobj_osd_attach(channel, p0, w, h, w);
  gobj_osd_buf* b = gobj_osd(channel);
  if (!b) return;
  // Back rows from h on are null, as they all are without p1, and bmp_row skips a null row.
  // Channel 6 keeps V in this second set, which gblend_select_plane switches to.
  for (uint32_t r = 0; r < GOBJ_MAX_ROWS; r++) b->back[r] = p1 && r < h ? p1 + size_t(r) * w : nullptr;
}

void gblend_report(int code, int area, int required, int available) {
  int shortage = int(round_up(uint32_t(required > available ? required - available : 0), 32));
  switch (code) {
    case 0: printk("ERR: ================================================="); break;
    case 1: printk("ERR: --------- Gblend_Config Shortage Report ---------"); break;
    case 2: printk("ERR: ------ Gblend_Set_Max_Size Shortage Report ------"); break;
    case 3: printk("ERR:  Gblend ID   Require(total)  Allocated Shortage  "); break;
    case 4: printk("ERR:  Gblend ID   Require(total)    Remain  Shortage  "); break;
    case 5: printk("ERR: [G_BLEND%2d]   %8d      %8d  %8d         ", area, required, available, shortage); break;
    case 6: printk("ERR: [G_MAJOR]     %8d      %8d  %8d            ", required, available, shortage); break;
    case 7: printk("ERR: =================================================\n"); break;
    default: break;
  }
}

int gblend_draw(uint32_t a, const gblend_request* req) {
  // The table holds nine areas: a draw into a tenth would write past it.
  if (!g.areas || a >= uint32_t(GBLEND_AREAS) || !req || !req->object || !req->buffers || !req->size) return -1;
  const gblend_object& d = *req->object;
  gobj_vout* v0 = gobj_vout_of(0);
  gobj_t* o = gobj_cur_object(0, d.id);
  if (!o) return -1;
  uint32_t kind = gobj_kind(*o);
  draw_saved saved;
  int nw = 0, nh = 0;
  if (kind == GOBJ_KIND_TEXT) {
    nw = gobj_get_str_width(o->content, int(d.value));
    nh = int(d.value);
    gobj_t* screen0 = gobj_object(0, 0);
    gobj_select_font(0, screen0 ? int(gobj_sub_kind(*screen0)) : GOBJ_SRC_ROM, int(d.value), gobj_replacement_char());
  } else if (kind == GOBJ_KIND_BITMAP) {
    // Tested before the layout is switched, because this return skips the restore at the end.
    // Later failures set failed instead and run through it.
    if (d.value >= uint32_t(gobj_layout_count()) || !gobj_object(int(d.value), d.id)) return -1;
    saved.layout = v0->layout_index;
    v0->layout_index = int(d.value);
    o = gobj_cur_object(0, d.id);
    nw = o->w, nh = o->h;
  } else {
    printk("ERR: unsupported GUI type %X in gblend_draw", kind * 4096);
    return -1;
  }
  gb_area_t& area = g.areas[a];
  // A plain copy needs at least the natural size, while a resize takes the requested size as it
  // is. A 120 x 24 object asked for at 100 x 40 gets 120 x 40 when copied and 100 x 40 when
  // resized.
  uint32_t fw = d.flags & 0xff ? d.width : d.width > uint32_t(nw) ? d.width : uint32_t(nw);
  uint32_t fh = d.flags & 0xff ? d.height : d.height > uint32_t(nh) ? d.height : uint32_t(nh);
  bool failed = nw <= 0 || nh <= 0 || fw == 0 || fh == 0 || fw > 4096 || fh > 4096;
  uint32_t pw = round_up(fw, 32), ph = round_up(fh, 32);
  if (pw <= 32) pw = 64;
  int need = int(6 * pw * ph), shortfall = 0;
  if (!failed && area.size < need) {
    int extra = area.size != 0 ? 96 : 0;
    report_head(1);
    gblend_report(5, int(a), need + extra, area.size + extra);
    gblend_report(7, 0, 0, 0);
    shortfall = need - area.size;
    failed = true;
  }
  // An area whose blocks could not all be had has no frames to write.
  if (!area.valid) failed = true;
  // The canvas takes four bytes a pixel, one each for Y, U, V and alpha. The product is 64-bit so
  // that a large object can't wrap past the test.
  if (nw > 0 && nh > 0 && int64_t(4) * nw * nh > g.major.size) {
    int extra = g.major.size != 0 ? 96 : 0;
    report_head(2);
    gblend_report(6, 0, 4 * nw * nh + extra + (shortfall ? shortfall + 192 : 0), g.major.size + extra);
    gblend_report(7, 0, 0, 0);
    failed = true;
  }
  if (!failed) {
    PRI old = 0;
    bool raised = gobj_config.scale_priority > 0 && get_pri(TSK_SELF, &old) == E_OK;
    if (raised) chg_pri(TSK_SELF, PRI(gobj_config.scale_priority));
    // A new padded size moves frame 1, which starts right after the pw x ph bytes of frame 0. A
    // freshly configured area has width 0, so its first draw comes through here and then writes
    // frame 1.
    if (area.width != pw || area.height != ph) {
      for (uint8_t** buf : {area.y, area.uv, area.alpha}) buf[1] = buf[0] + size_t(pw) * ph;
      area.frame = 0, area.width = pw, area.height = ph, area.valid = 1;
    }
    gb_area_t& m = g.major;
    m.uv[1] = m.uv[0] + size_t(nw) * nh;
    gblend_set_plane_lines(5, m.y[0], nullptr, uint32_t(nw), uint32_t(nh));
    gblend_set_plane_lines(6, m.uv[0], m.uv[1], uint32_t(nw), uint32_t(nh));
    gblend_set_plane_lines(7, m.alpha[0], nullptr, uint32_t(nw), uint32_t(nh));
    m.width = uint32_t(nw), m.height = uint32_t(nh);
    // From here until current is reset, bitmap pixels go to the staging planes by way of
    // gblend_select_plane and gblend_plane_value.
    g.current = uint8_t(a);
    saved.clip = gobj_clip();
    saved.x = o->x, saved.y = o->y, saved.type = o->type, saved.extra = o->extra;
    gobj_set_clip({0, 0, uint16_t(nw - 1), uint16_t(nh - 1)});
    // The object is the layout's own record, so it is moved to the canvas origin, unscaled and
    // unaligned, for this draw and put back below.
    o->x = 0, o->y = 0, o->extra = 0;
    o->type = uint16_t(o->type & ~0xF0u);
    uint8_t bg[3], bg_alpha = gblend_back_alpha(area);
    palette_yuv(gblend_back_index(area), bg);
    size_t n = size_t(nw) * nh;
    memset(m.y[0], bg[0], n);
    memset(m.uv[0], bg[1], n);
    memset(m.uv[1], bg[2], n);
    memset(m.alpha[0], bg_alpha, n);
    int target = gobj_target();
    if (kind == GOBJ_KIND_TEXT)
      gobj_draw_text(0, *o);
    else
      gobj_draw_bitmap(0, *o);
    gobj_set_target(target);
    o->x = saved.x, o->y = saved.y, o->type = saved.type, o->extra = saved.extra;
    gobj_set_clip(saved.clip);
    g.current = GBLEND_NONE;

    // The flip picks the frame that was not handed out last, so the earlier picture stays whole
    // while this one is written.
    area.frame ^= 1;
    if (gobj_services.wait_video) gobj_services.wait_video(1, 50);
    int f = area.frame;
    size_t frame = size_t(pw) * ph;
    bool resized = d.flags & 0xff;
    if (!resized) {
      memset(area.y[f], bg[0], frame);
      memset(area.alpha[f], bg_alpha, frame);
      fill_chroma(area.uv[f], pw, ph, bg[1], bg[2]);
      copy_rows(area.y[f], pw, m.y[0], uint32_t(nw), uint32_t(nh));
      copy_rows(area.alpha[f], pw, m.alpha[0], uint32_t(nw), uint32_t(nh));
      gblend_pack_chroma(&area, f, uint32_t(nw), uint32_t(nh), pw, false);
    } else {
      // The frame's Y and alpha buffers serve as scratch for the scaled U and V. Once those are
      // packed into uv, both buffers are refilled with background and get their real contents;
      // packing later would read the wrong samples.
      resize_plane(m.uv[0], uint32_t(nw), uint32_t(nh), area.y[f], pw, ph, fw, fh);
      resize_plane(m.uv[1], uint32_t(nw), uint32_t(nh), area.alpha[f], pw, ph, fw, fh);
      fill_chroma(area.uv[f], pw, ph, bg[1], bg[2]);
      gblend_pack_chroma(&area, f, fw, fh, pw, true);
      memset(area.y[f], bg[0], frame);
      memset(area.alpha[f], bg_alpha, frame);
      resize_plane(m.y[0], uint32_t(nw), uint32_t(nh), area.y[f], pw, ph, fw, fh);
      resize_plane(m.alpha[0], uint32_t(nw), uint32_t(nh), area.alpha[f], pw, ph, fw, fh);
    }
    // The video hardware reads the frame from memory.
    for (uint8_t* buf : {area.y[f], area.uv[f], area.alpha[f]}) cache_clean_range(buf, uint32_t(frame));
    req->buffers[0] = area.y[f], req->buffers[1] = area.uv[f], req->buffers[2] = area.alpha[f];
    req->size[0] = pw, req->size[1] = ph;
    if (raised) chg_pri(TSK_SELF, old);
  }
  // Channel 0's font and tables as the layout has them.
  if (kind == GOBJ_KIND_TEXT) {
    if (gobj_t* s = gobj_cur_object(0, 0))
      gobj_select_font(0, int(gobj_sub_kind(*s)), int(s->content), char16_t(s->colour));
  } else {
    v0->layout_index = saved.layout;
  }
  return failed ? -1 : 0;
}

const gb_area_t* gblend_area(int i) { return g.areas && i >= 0 && i < GBLEND_AREAS ? &g.areas[i] : nullptr; }
const gb_area_t* gblend_major() { return &g.major; }
int gblend_pool_id() { return g.pool; }
uint32_t gblend_pool_size() { return g.pool_size; }

bool gblend_active() { return g.current != GBLEND_NONE; }

void gblend_select_plane(int mode) {
  gobj_set_target(mode == 1 ? 5 : mode == 4 ? 7 : 6);
  gobj_osd_buf* b = gobj_osd(6);
  if (mode == 2 || mode == 3) b->cur = mode == 2 ? b->front : b->back;
}

// mode must be 1 to 4. Alpha doesn't depend on the colour: a drawn pixel gets the area's drawn
// alpha, and the rest keep the background alpha. Modes 1 to 3 pick Y, U or V of the palette entry.
uint8_t gblend_plane_value(int mode, uint8_t colour) {
  if (mode == 4) {
    const gb_area_t* a = gblend_area(g.current);
    return a && a->valid ? gblend_drawn_alpha(*a) : 0;
  }
  uint8_t yuv[3];
  palette_yuv(colour, yuv);
  return yuv[mode - 1];
}
