// The EXIF information of each picture of a still, filled when the still's exposure is applied: the
// exposure time, ISO speed and lens from the sensor and lens as they stand then, the white-balance
// mode as the light source and the flash as the kernel fired it. The EXIF muxer asks for it by the
// capture's picture number (mw_image_link.still_exif).
#include <cstring>

#include "img_frame.h"
#include "img_still_seq.h"

uint8_t img_flash_mode = 0;
uint32_t img_flash_offset;

namespace {

struct still_exif_t {
  exif_image_info_t rec[IMG_STILL_PICTURES];
  uint8_t valid[IMG_STILL_PICTURES];
  int8_t last;   // the picture filled last, -1 none
};
still_exif_t g_exif = {{}, {}, -1};

// The EXIF flash word: bit 0 fired, bits 3-4 the flash mode (off 2, automatic 3, on 1), 0x20 no flash
// function.
constexpr uint16_t FLASH_NONE = 0x20, FLASH_FIRED = 0x01;
constexpr uint16_t FLASH_MODE_BITS[3] = {0x10, 0x18, 0x08};

}   // namespace

void img_init_still_exif() { g_exif = still_exif_t{{}, {}, -1}; }

void img_fill_still_exif(uint32_t i) {
  if (i >= IMG_STILL_PICTURES) return;
  exif_image_info_t x{};
  exif_info_from_sensor(&x);
  // The ISO speed the still setting names (the sensor's gain gives it otherwise).
  const img_exposure_rec& e = img_still_result.entry[i];
  if (e.ev_index && e.exif_value) x.iso_speed = e.exif_value;
  x.metering_mode = 2;
  x.light_source = img_aaa.awb_mode;
  memcpy(x.flashpix_version, "0100", 4);
  if (img_kernel_state.mode == IMG_MODE_5 || !img_flash_unit) {
    x.flash = FLASH_NONE;
  } else {
    x.flash = img_flash_mode < 3 ? FLASH_MODE_BITS[img_flash_mode] : 0;
    if (img_still_result.entry[i].flash) x.flash |= FLASH_FIRED;
  }
  img_set_still_exif(i, &x);
}

int img_set_still_exif(uint32_t i, const exif_image_info_t* in) {
  if (i >= IMG_STILL_PICTURES || !in) return -1;
  g_exif.rec[i] = *in;
  g_exif.valid[i] = 1;
  g_exif.last = static_cast<int8_t>(i);
  return 0;
}

int img_get_still_exif(uint32_t i, exif_image_info_t* out) {
  if (i >= IMG_STILL_PICTURES || !out || !g_exif.valid[i]) return -1;
  *out = g_exif.rec[i];
  return 0;
}

int img_still_exif_for_capture(uint32_t capture, void* out) {
  if (!out) return -1;
  auto* x = static_cast<exif_image_info_t*>(out);
  if (img_get_still_exif(capture, x) == 0) return 0;
  return g_exif.last >= 0 ? img_get_still_exif(static_cast<uint32_t>(g_exif.last), x) : -1;
}
