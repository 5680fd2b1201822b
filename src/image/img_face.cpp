/*
 * Holds one pointer to the face engine in use and supplies the fallback behind it. The fallback
 * reduces the picture to a grid of cells marked skin or not, then flood-fills touching marked
 * cells into regions. Regions come out in the scan order of their first cell.
 */
#include "img_face.h"

#include <cstddef>
#include <vector>

namespace {

constexpr int CELL = 8, MIN_CELLS = 4;
constexpr int SKIN_SHARE = 48;   // of a cell's 64 pixels

bool skin(uint8_t y, uint8_t cb, uint8_t cr) {
  return y >= 40 && y <= 240 && cb >= 77 && cb <= 127 && cr >= 133 && cr <= 173;
}

int no_smiles(const uint8_t*, const uint8_t*, uint16_t, uint16_t, img_face_rect*, int) { return 0; }

const img_face_ops SUBSTITUTE = {img_face_skin_regions, no_smiles};
const img_face_ops* g_engine = &SUBSTITUTE;

}   // namespace

// The pointer is kept, not a copy, so the table must outlive its registration.
void img_face_register(const img_face_ops* ops) { g_engine = ops ? ops : &SUBSTITUTE; }
const img_face_ops& img_face_engine() { return *g_engine; }

int img_face_skin_regions(const uint8_t* y, const uint8_t* uv, uint16_t w, uint16_t h, img_face_rect* out, int max) {
  if (!y || !uv || w < CELL || h < CELL) return 0;
  // Whole cells only: at w = 100, cw is 12 and the last 4 columns are not looked at.
  const int cw = w / CELL, ch = h / CELL;
  std::vector<uint8_t> cells(static_cast<std::size_t>(cw) * ch);
  for (int cy = 0; cy < ch; cy++)
    for (int cx = 0; cx < cw; cx++) {
      int n = 0;
      for (int r = cy * CELL; r < (cy + 1) * CELL; r++)
        for (int c = cx * CELL; c < (cx + 1) * CELL; c++) {
          // Columns 6 and 7 both give offset 6: Cb at 6, Cr at 7.
          const std::size_t pair = static_cast<std::size_t>(r) * w + (c & ~1);
          n += skin(y[static_cast<std::size_t>(r) * w + c], uv[pair], uv[pair + 1]);
        }
      cells[static_cast<std::size_t>(cy) * cw + cx] = n >= SKIN_SHARE;
    }
  // The skin cells joined side by side, one region at a time (2 once taken).
  int found = 0;
  std::vector<int> stack;
  for (int start = 0; start < cw * ch; start++) {
    if (cells[static_cast<std::size_t>(start)] != 1) continue;
    int x0 = cw, y0 = ch, x1 = -1, y1 = -1, count = 0;
    stack.assign(1, start);
    cells[static_cast<std::size_t>(start)] = 2;
    while (!stack.empty()) {
      const int at = stack.back();
      stack.pop_back();
      const int cx = at % cw, cy = at / cw;
      count++;
      x0 = cx < x0 ? cx : x0, x1 = cx > x1 ? cx : x1, y0 = cy < y0 ? cy : y0, y1 = cy > y1 ? cy : y1;
      const int next[4][2] = {{cx - 1, cy}, {cx + 1, cy}, {cx, cy - 1}, {cx, cy + 1}};
      for (const auto& n : next)
        if (n[0] >= 0 && n[0] < cw && n[1] >= 0 && n[1] < ch &&
            cells[static_cast<std::size_t>(n[1]) * cw + n[0]] == 1) {
          // Marked when pushed, not when popped, so a cell with two neighbours in the region is
          // stacked and counted once.
          cells[static_cast<std::size_t>(n[1]) * cw + n[0]] = 2;
          stack.push_back(n[1] * cw + n[0]);
        }
    }
    if (count < MIN_CELLS) continue;
    // With a null out the first region large enough ends the search, and the answer is 0.
    if (found >= max || !out) break;
    // The bounds are inclusive: cell columns 2 to 4 give x = 16 and width 24.
    out[found++] =
        img_face_rect{static_cast<uint16_t>(x0 * CELL), static_cast<uint16_t>(y0 * CELL),
                      static_cast<uint16_t>((x1 - x0 + 1) * CELL), static_cast<uint16_t>((y1 - y0 + 1) * CELL)};
  }
  return found;
}
