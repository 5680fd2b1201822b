// The black level the video input corrects the samples with, per Bayer channel: the calibration's
// base, the mode's offset and the level asked for, placed in the registers by the sensor's pattern.
#include "img_shading.h"

#include <cstring>

#include "img_frame.h"
#include "src/drivers/vin/ov5653.h"
#include "src/drivers/vin/vin.h"

img_black_state_t img_black;

namespace {

// The channel each register (by quad place) takes under a pattern code; each is its own inverse.
constexpr int PLACES[4][IMG_BLACK_CHANNELS] = {{3, 2, 1, 0}, {0, 1, 2, 3}, {2, 3, 0, 1}, {1, 0, 3, 2}};

// The pattern code of the image-format record; -1 for one without a layout.
int pattern() { return img_black.pattern < 4 ? img_black.pattern : -1; }

int16_t get16(const uint8_t* p) { return static_cast<int16_t>(p[0] | p[1] << 8); }
void put16(uint8_t* p, int v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(static_cast<unsigned>(v) >> 8);
}

}   // namespace

void img_black_init() {
  img_black = img_black_state_t{};
  img_black.pattern = 1;
}

int img_apply_black_level(const int16_t level[IMG_BLACK_CHANNELS]) {
  if (!level) return -1;
  memcpy(img_black.request, level, sizeof img_black.request);
  const int16_t* offset = img_kernel_state.mode == IMG_MODE_STILL ? img_black.still_offset : img_black.video_offset;
  int16_t s[IMG_BLACK_CHANNELS];
  for (int k = 0; k < IMG_BLACK_CHANNELS; k++) s[k] = static_cast<int16_t>(level[k] + offset[k]);
  uint16_t regs[IMG_BLACK_CHANNELS] = {};
  if (int p = pattern(); p >= 0)
    for (int place = 0; place < IMG_BLACK_CHANNELS; place++) regs[place] = static_cast<uint16_t>(s[PLACES[p][place]]);
  return vin_set_channel_values(regs);
}

int img_reapply_black_level() {
  sensor_status_t st{};
  sensor_get_status(&st);
  img_black.pattern = st.header[6];
  const img_black_state_t keep = img_black;
  return img_apply_black_level(keep.request);
}

int img_set_black_level(const uint8_t* rec) {
  if (!rec) return -1;
  const int16_t v = get16(rec + 4), w = get16(rec + 24);
  for (int k = 0; k < IMG_BLACK_CHANNELS; k++) {
    img_black.video_offset[k] = v == 0 ? int16_t{0} : static_cast<int16_t>(v - img_black.base[k]);
    img_black.still_offset[k] = v == 0 ? int16_t{0} : static_cast<int16_t>(w - img_black.base[k]);
  }
  return 0;
}

int img_get_black_level(uint8_t* rec) {
  if (!rec) return -1;
  for (int k = 0; k < IMG_BLACK_CHANNELS; k++) {
    put16(rec + 4, img_black.base[k] + img_black.video_offset[k]);
    put16(rec + 24, img_black.base[k] + img_black.still_offset[k]);
  }
  return 0;
}

int img_get_black_level_regs(int16_t out[IMG_BLACK_CHANNELS]) {
  uint16_t regs[IMG_BLACK_CHANNELS] = {};
  vin_get_channel_values(regs);
  const int p = pattern();
  for (int k = 0; k < IMG_BLACK_CHANNELS; k++) out[k] = p < 0 ? int16_t{0} : static_cast<int16_t>(regs[PLACES[p][k]]);
  return 0;
}
