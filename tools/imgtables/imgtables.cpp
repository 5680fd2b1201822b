// Writes the image kernel's tables (a C++ source the image pipeline compiles): the RGB-to-YUV base
// record of each colour style, BT.601 studio range from 8-bit RGB, in 1/1024 units.
//
//   imgtables OUT.cpp
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int STYLES = 3;

// One row of the conversion rounded to 1/1024; a chroma row is made to sum to 0 exactly (grey stays
// grey), the rounding taken out of its largest value.
void row(const double c[3], double scale, bool chroma, int out[3]) {
  int sum = 0, big = 0;
  for (int k = 0; k < 3; k++) {
    out[k] = static_cast<int>(std::lround(c[k] * scale * 1024));
    sum += out[k];
    if (std::abs(out[k]) > std::abs(out[big])) big = k;
  }
  if (chroma) out[big] -= sum;
}

}   // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: imgtables OUT.cpp\n");
    return 1;
  }
  FILE* f = fopen(argv[1], "w");
  if (!f) {
    perror(argv[1]);
    return 1;
  }
  // BT.601: Y in 16..235 (219 steps), Cb and Cr around 128 (224 steps), from full-range 8-bit RGB.
  const double kr = 0.299, kb = 0.114, kg = 1 - kr - kb;
  const double y[3] = {kr, kg, kb};
  const double u[3] = {-kr / (2 * (1 - kb)), -kg / (2 * (1 - kb)), 0.5};
  const double v[3] = {0.5, -kg / (2 * (1 - kr)), -kb / (2 * (1 - kr))};
  int m[9];
  row(y, 219.0 / 255, false, m);
  row(u, 224.0 / 255, true, m + 3);
  row(v, 224.0 / 255, true, m + 6);
  fprintf(f, "// Written by tools/imgtables: do not edit.\n#include \"src/image/img_tables.h\"\n\n");
  fprintf(f, "const img_rgb_to_yuv_t img_table_rgb2yuv[IMG_COLOUR_STYLES] = {\n");
  for (int s = 0; s < STYLES; s++) {
    fprintf(f, "    {{");
    for (int k = 0; k < 9; k++) fprintf(f, "%s%d", k ? ", " : "", m[k]);
    fprintf(f, "}, 16, 128, 128},\n");
  }
  fprintf(f, "};\n");
  return fclose(f) == 0 ? 0 : 1;
}
