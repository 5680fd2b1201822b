// Face detection for the image pipeline: an engine registered at run time that finds faces and smiles
// in a picture's luma and chroma planes. This camera has no face-detection engine of its own; until a
// board registers one, a substitute serves: it finds skin-coloured regions, reports no smiles.
#pragma once

#include <cstdint>

struct img_face_rect {
  uint16_t x, y, w, h;
};

// The pictures are 4:2:2: a luma plane of w x h bytes, then the chroma plane of w x h bytes (Cb, Cr
// interleaved a pixel pair each). Each answers the regions found (at most max written to out).
struct img_face_ops {
  int (*detect_faces)(const uint8_t* y, const uint8_t* uv, uint16_t w, uint16_t h, img_face_rect* out, int max);
  int (*detect_smiles)(const uint8_t* y, const uint8_t* uv, uint16_t w, uint16_t h, img_face_rect* out, int max);
};

// The engine from now on (null: the substitute again).
void img_face_register(const img_face_ops* ops);
const img_face_ops& img_face_engine();

// The substitute's faces: the regions of 8 x 8 cells that are mostly skin-coloured (Cb 77-127, Cr
// 133-173, luma 40-240), joined side by side, of at least four cells, as their bounding rectangles.
int img_face_skin_regions(const uint8_t* y, const uint8_t* uv, uint16_t w, uint16_t h, img_face_rect* out, int max);
