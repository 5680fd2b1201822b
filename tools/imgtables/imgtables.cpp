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
#include <cstring>
#include <string>

#include "src/image/aaa/aaa.h"
#include "src/image/img_tables.h"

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

// The CIE lamps as the sensor sees them (tools/aaatuning/lamps.py).
struct lamp {
  const char* name;
  double r, g, b;
};
constexpr lamp LAMPS[] = {
#include "tools/aaatuning/lamps.inc"
};
const lamp& lamp_of(const char* name) {
  for (const lamp& l : LAMPS)
    if (std::string(name) == l.name) return l;
  return LAMPS[0];
}
// The white balance's gains that make a lamp's grey grey (Q10).
long gain_r(const lamp& l) { return std::lround(1024 * l.g / l.r); }
long gain_b(const lamp& l) { return std::lround(1024 * l.g / l.b); }

// The white zones, one a lamp: the box of tile gains within 12 % of the lamp's, its lines open; and the
// presets (1 .. 5 from warm to cool, the automatic start and the flash daylight; the light sources
// the application offers are 1 incandescent, 4 sunny, 5 cloudy and 9 fluorescent).
void awb_tuning(FILE* f) {
  struct zone_lamp {
    const char* name;
    int weight;
  };
  const zone_lamp zl[] = {{"D65", 3}, {"D50", 3}, {"F7", 2}, {"F2", 1}, {"F11", 1}, {"A", 1}};
  fprintf(f, "    {");
  for (int z = 0; z < 12; z++) {
    long gr = 1024, gb = 1024;
    int w = 0;
    if (z < 6) {
      const lamp& l = lamp_of(zl[z].name);
      gr = gain_r(l), gb = gain_b(l), w = zl[z].weight;
    }
    fprintf(f, "%s{%ld, %ld, %ld, %ld, {{0, 0}, {0, 32767}, {0, 0}, {0, 32767}}, %d, 0}", z ? ", " : "", gr * 88 / 100,
            gr * 112 / 100, gb * 88 / 100, gb * 112 / 100, w);
  }
  // Tiles darker than 16 or brighter than 235 (8-bit luma) are no white.
  fprintf(f, "},\n    {");
  for (int i = 0; i < 64; i++) fprintf(f, "%s%d", i ? ", " : "", i < 4 || i > 58 ? 0 : 1);
  fprintf(f, "},\n    {");
  const char* presets[15] = {"D65", "A",  "F11", "F2",  "D50", "D65", "D65", "D65",
                             "D50", "F2", "D65", "D65", "D65", "D65", "D65"};
  for (int p = 0; p < 15; p++) {
    const lamp& l = lamp_of(presets[p]);
    fprintf(f, "%s{%ld, 1024, %ld}", p ? ", " : "", gain_r(l), gain_b(l));
  }
  // Automatic, the white check, a measurement every other frame, the automatic speed, all six zones
  // for the automatic search and each preset's own zone.
  fprintf(f, "},\n    0, 2, 1, 1, 128,\n    {{0, 6}");
  const int preset_zone[15] = {0, 5, 4, 3, 1, 0, 0, 0, 1, 3, 0, 0, 0, 0, 0};
  for (int p = 1; p < 15; p++) fprintf(f, ", {%d, 1}", preset_zone[p]);
  // The still limits: 1/15 s (1/2 s at night) to the shortest time, from ISO 3200 (6400 at night) to
  // unity gain, no iris; flash stills at 1/30 s, the flash at strength 51 with daylight's white
  // balance (the board has no flash unit: only a unit fitted takes it). 1/30 s is the preflash frames'
  // time, so the still has the lamp's light and the flash's in the proportion its metering saw; and the
  // rolling readout's rows all expose at once only around a frame start: at 1/60 s a flash 2.3 ms into
  // the frame lit only the rows read out in the 16.7 ms after it. 51, the first GPIO flash: this
  // board's still fires its flash through the trigger line at step 6; a pulse flash (1-50) would hand
  // the line to the video input's strobe, which nothing programs for this sensor.
  fprintf(
      f,
      "},\n    {0, 6},\n    {884, 512, 2047, 16, 0, 96, 0, 0}, 1012, {1, {{-32768, 0, 51, {1024, 1024, 1024}}}}};\n");
}

// The four image-quality sets: video 0-2 (seven noise rows from AGC 0 to 6144), then the still set
// with the five rows the still capture ships with; sixteen colour rows by EV index (less saturation in
// the darkest scenes), the colour-correction rows (identity at saturation 0, half as much colour again
// at 255), tone blocks empty. Written as their bytes.
void write_iq_sets(FILE* f) {
  static iq_param_set sets[4];
  for (int k = 0; k < 4; k++) {
    iq_param_set& q = sets[k];
    memset(&q, 0, sizeof q);
    bool still = k == 3;
    q.noise_rows = still ? 5 : 7;
    for (int r = 0; r < q.noise_rows; r++) {
      iq_noise_row& n = q.noise[r];
      if (still) {
        const uint8_t c[5][2] = {{12, 18}, {12, 18}, {12, 18}, {8, 12}, {6, 9}};
        const uint16_t th[5] = {200, 300, 500, 800, 1600};
        const uint8_t ap[5] = {12, 11, 10, 7, 3}, an[5] = {14, 13, 11, 9, 4}, bp[5] = {0, 0, 1, 3, 5};
        const uint16_t tg[5] = {1, 1, 2, 3, 4};
        const int16_t bl[5] = {-160, -168, -180, -183, -185};
        const uint8_t ys[5] = {60, 60, 50, 40, 40};
        n = {{c[r][0], c[r][1], c[r][0]}, th[r], ap[r], an[r], tg[r], {0, 0}, bp[r], bl[r], ys[r], 16};
      } else {
        // The bad-pixel strength rises with the gain to the strongest (5); never 0 (off), which would also
        // switch off a calibrated camera's stored maps at low gain.
        const uint8_t vbp[7] = {1, 1, 1, 2, 3, 4, 5};
        uint8_t w = static_cast<uint8_t>(12 - r), g = static_cast<uint8_t>(18 - 2 * r);
        n = {{w, g, w},
             static_cast<uint16_t>(150 << (r < 5 ? r : 4)),
             static_cast<uint8_t>(12 - r),
             static_cast<uint8_t>(14 - r),
             static_cast<uint16_t>(1 + r),
             {0, 0},
             vbp[r],
             static_cast<int16_t>(-160 - 5 * r),
             static_cast<uint8_t>(60 - 3 * r),
             16};
      }
    }
    q.color_rows = 16;
    for (int r = 0; r < 16; r++) {
      iq_color_row& c = q.color[r];
      // The EV index grows as the scene darkens: the last rows are the darkest scenes.
      c.saturation = static_cast<uint8_t>(r >= 12 ? 128 - 8 * (r - 11) : 128);
      c.knee[0] = c.knee[1] = c.knee[2] = 128;
      c.gamma[0] = c.gamma[1] = c.gamma[2] = 128;
    }
    q.cc_flags = 1;
    const int16_t identity[9] = {1024, 0, 0, 0, 1024, 0, 0, 0, 1024};
    const int16_t mild[9] = {1200, -120, -56, -90, 1180, -66, -30, -150, 1204};
    const int16_t vivid[9] = {1536, -256, -256, -256, 1536, -256, -256, -256, 1536};
    const uint16_t keys[3] = {600, 850, 1100};
    for (int r = 0; r < 3; r++) {
      q.cc[r].key = keys[r];
      memcpy(q.cc[r].matrix, mild, sizeof mild);
    }
    memcpy(q.cc[3].matrix, identity, sizeof identity);
    memcpy(q.cc[4].matrix, vivid, sizeof vivid);
  }
  fprintf(f, "\nconst uint8_t iq_sets_build[4][sizeof(iq_param_set)] = {");
  for (int k = 0; k < 4; k++) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&sets[k]);
    fprintf(f, "%s\n    {", k ? "," : "");
    for (size_t i = 0; i < sizeof sets[k]; i++) fprintf(f, "%s%u", i ? "," : "", b[i]);
    fprintf(f, "}");
  }
  fprintf(f, "};\n");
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
  // reference index, ISO 100 at unity gain (index 96) doubling every 16 indices; a flash (a unit
  // fitted, in flash mode automatic or on) for a scene that lacks light at ISO 1600 (gain index 32).
  fprintf(f, "},\n    160, 3, {{36, 36, 36, 36}, {0, 0, 0, 0}}, 800,\n");
  fprintf(f, "    {112, 96, 80, 64, 48, 32, 16, 0}, 32, {0, 0, 0, 0, 0, 0, 0, 0},\n");
  awb_tuning(f);
}

void bytes(FILE* f, const char* name, const uint8_t* b, size_t n) {
  fprintf(f, "\nconst uint8_t %s[%zu] = {", name, n);
  for (size_t i = 0; i < n; i++) fprintf(f, "%s%s%u", i ? "," : "", i % 64 == 0 ? "\n    " : "", b[i]);
  fprintf(f, "};\n");
}
void put16(uint8_t* at, int v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(static_cast<unsigned>(v) >> 8);
}

// The colour-style table of the build: every style the identity matrix, a 1/2.2 tone curve (10-bit
// outputs at 256 points of the linear range) and the style's conversion; unity white-balance gains;
// the AE/AWB window of every named source 12 x 8 tiles of 64 (the kernel fits it to the capture
// window), its samples' sums shifted by log2 of the tile's pixels; no AF windows.
void colour_table(FILE* f, const int m[9]) {
  static uint8_t t[IMG_COLOUR_TABLE_BYTES];
  for (int i = 0; i < 3; i++) put16(t + IMG_CT_WB_GAINS + 2 * i, 1024);
  const int identity[9] = {1024, 0, 0, 0, 1024, 0, 0, 0, 1024};
  for (int s = 0; s <= STYLES; s++) {
    uint8_t* mat = t + (s < STYLES ? IMG_CT_RGB2RGB + 0x12 * s : IMG_CT_RGB2RGB_STILL);
    uint8_t* curve = t + (s < STYLES ? IMG_CT_TONE + 0x604 * s : IMG_CT_TONE_STILL);
    uint8_t* yuv = t + (s < STYLES ? IMG_CT_RGB2YUV + 0x18 * s : IMG_CT_RGB2YUV_STILL);
    for (int k = 0; k < 9; k++) put16(mat + 2 * k, identity[k]);
    for (int c = 0; c < 3; c++)
      for (int e = 0; e < 256; e++)
        put16(curve + 512 * c + 2 * e, static_cast<int>(std::lround(1023 * std::pow(e / 255.0, 1 / 2.2))));
    for (int k = 0; k < 9; k++) put16(yuv + 2 * k, m[k]);
    put16(yuv + 18, 16);
    put16(yuv + 20, 128);
    put16(yuv + 22, 128);
  }
  const uint16_t window[10] = {0, 0, 64, 64, 12, 8, 16383, 0, 12 | 12 << 8, 0};
  for (uint32_t at :
       {IMG_CT_WINDOW_1_6_16, IMG_CT_WINDOW_3_4_8_9, IMG_CT_WINDOW_5_10, IMG_CT_WINDOW_11_12, IMG_CT_WINDOW_13_14})
    for (int k = 0; k < 10; k++) put16(t + at + 2 * k, window[k]);
  bytes(f, "img_colour_table_build", t, sizeof t);
}

// The 3A parameter table of the build: the auto exposure, white balance, focus and adjustment enabled
// (the camera's picture is exposed and balanced from its first preview; the focus runs only on a lens
// that has one), the library's tables empty.
void aaa_param_table(FILE* f) {
  static uint8_t t[IMG_AAA_PARAM_BYTES];
  for (uint32_t i = 0; i < 4; i++) t[IMG_AP_ENABLE + i] = 1;
  bytes(f, "img_aaa_param_build", t, sizeof t);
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
  write_iq_sets(f);
  colour_table(f, m);
  aaa_param_table(f);
  return fclose(f) == 0 ? 0 : 1;
}
