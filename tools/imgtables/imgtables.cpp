// Writes the image kernel's tables (a C++ source the image pipeline compiles): the RGB-to-YUV base
// record of each colour style, BT.601 studio range from 8-bit RGB, in 1/1024 units; the 3A's
// exposure-step multipliers, 1024 x 2^(+-i/N) rounded, for N = 16, 32, 64 and 128; the tuning
// record of the sensor (metering weights over the 12 x 8 tiles, the AE target, the gain bands, the
// ISO break points on the driver's gain indices).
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

// One pair of step tables: up[i] = 1024 x 2^(i/n), down[i] = 1024 x 2^(-i/n), i = 0 .. count - 1.
void steps(FILE* f, const char* type, int n, int count) {
  for (int dir = 0; dir < 2; dir++) {
    fprintf(f, "const %s aaa_%s%d[%d] = {", type, dir ? "down" : "up", n, count);
    for (int i = 0; i < count; i++) {
      double v = 1024.0 * std::exp2((dir ? -i : i) / static_cast<double>(n));
      fprintf(f, "%s%s%ld", i ? "," : "", i % 16 ? " " : "\n    ", std::lround(v));
    }
    fprintf(f, "};\n");
  }
}

// The tuning record of the sensor of this board (model 28).
void tuning(FILE* f) {
  constexpr int COLS = 12, ROWS = 8;
  int w[3][ROWS * COLS];
  for (int y = 0; y < ROWS; y++) {
    for (int x = 0; x < COLS; x++) {
      // Centre-weighted: 8 at the centre falling to 1 at the edge; average: flat; spot: the centre 2 x 2.
      double dx = std::fabs(x - (COLS - 1) / 2.0) / (COLS / 2.0), dy = std::fabs(y - (ROWS - 1) / 2.0) / (ROWS / 2.0);
      double d = dx > dy ? dx : dy;
      w[0][y * COLS + x] = static_cast<int>(std::lround(1 + 7 * (1 - d)));
      w[1][y * COLS + x] = 8;
      w[2][y * COLS + x] = (x == 5 || x == 6) && (y == 3 || y == 4) ? 32 : 1;
    }
  }
  fprintf(f, "\nconst aaa_tuning aaa_tuning_28 = {\n    {");
  for (int m = 0; m < 3; m++) {
    fprintf(f, "%s{", m ? ", " : "");
    for (int i = 0; i < ROWS * COLS; i++) fprintf(f, "%s%d", i ? ", " : "", w[m][i]);
    fprintf(f, "}");
  }
  // Target luma, speed preset 3, bands of six doublings of analog gain without digital extras, the
  // reference index, ISO 100 at unity gain (index 96) doubling every 16 indices, no flash.
  fprintf(f, "},\n    160, 3, {{36, 36, 36, 36}, {0, 0, 0, 0}}, 800,\n");
  fprintf(f, "    {112, 96, 80, 64, 48, 32, 16, 0}, 0, {0, 0, 0, 0, 0, 0, 0, 0}};\n");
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
  fprintf(
      f,
      "// Written by tools/imgtables: do not edit.\n#include \"src/image/aaa/aaa.h\"\n#include \"src/image/img_tables.h\"\n\n");
  fprintf(f, "const img_rgb_to_yuv_t img_table_rgb2yuv[IMG_COLOUR_STYLES] = {\n");
  for (int s = 0; s < STYLES; s++) {
    fprintf(f, "    {{");
    for (int k = 0; k < 9; k++) fprintf(f, "%s%d", k ? ", " : "", m[k]);
    fprintf(f, "}, 16, 128, 128},\n");
  }
  fprintf(f, "};\n\n");
  steps(f, "uint32_t", 16, 97);
  steps(f, "uint16_t", 32, 97);
  steps(f, "uint16_t", 64, 193);
  steps(f, "uint32_t", 128, 769);
  tuning(f);
  return fclose(f) == 0 ? 0 : 1;
}
