// The GUI object layer's records: the graphic object every on-screen item is, and the constants of
// its type word. The layout tables are data made by tools/mkres from res/layouts.txt at every build,
// so this record's field order and widths are fixed.
#pragma once

#include <cstdint>

struct gobj_t {
  uint16_t type;      // bits 12-15 kind, 8-11 layer, 4-7 alignment code, 0-3 sub-kind
  uint16_t colour;    // high byte colour A, low byte colour B; the screen object: the replacement character
  uint32_t content;   // text: string id; bitmap: bitmap index; shape: line width; screen: default font height
  uint16_t x, y, w, h;
  uint32_t flags;   // bits 4-7 shape fill style; the runtime marks above them (GOBJ_MARK_*)
  uint32_t extra;   // text and bitmap: scales and drawing-target selector; shape: parameter kind and value
};
static_assert(sizeof(gobj_t) == 24);

enum : uint32_t {
  GOBJ_KIND_SCREEN = 1,
  GOBJ_KIND_TEXT = 2,
  GOBJ_KIND_BITMAP = 4,
  GOBJ_KIND_SHAPE = 8,
};
inline uint32_t gobj_kind(const gobj_t& o) { return o.type >> 12; }
inline uint32_t gobj_layer_of(const gobj_t& o) { return (o.type >> 8) & 0xf; }
inline uint32_t gobj_align_code(const gobj_t& o) { return (o.type >> 4) & 0xf; }
inline uint32_t gobj_sub_kind(const gobj_t& o) { return o.type & 0xf; }
