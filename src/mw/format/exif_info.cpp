// The exposure information of a capture for the EXIF muxer: the image pipeline's record of the still's
// picture when it hands one over; else the exposure time and the gain (as ISO speed) the sensor driver
// holds now, the rest from the board's fixed lens and the camera's fixed settings.
#include <cstring>

#include "exif.h"
#include "src/mw/mw_neighbours.h"
#include "src/drivers/vin/ov5653.h"

namespace {

// The board's fixed-focus lens: f/2.8, 3.6 mm (about 24 mm on 35 mm film).
struct lens_desc {
  uint32_t f_number[2];
  uint32_t focal_length[2];
  uint16_t focal_length_35mm;
  uint32_t aperture_apex[2];   // 2 log2(F)
};
constexpr lens_desc BOARD_LENS = {{28, 10}, {36, 10}, 24, {297, 100}};

constexpr uint32_t BASE_ISO = 100;   // the sensor at unity gain
constexpr uint32_t UNITY_GAIN = 256;

}   // namespace

int img_get_exif_info(uint32_t capture, exif_image_info_t* out) {
  if (!out) return -1;
  if (mw_image_link.still_exif && mw_image_link.still_exif(capture, out) == 0) return 0;
  exif_info_from_sensor(out);
  return 0;
}

void exif_info_from_sensor(exif_image_info_t* out) {
  exif_image_info_t x{};
  uint16_t shutter = 0, gain = 0;
  sensor_get_shutter_index(&shutter);
  sensor_get_agc_index(&gain);
  uint32_t num = 1, den = 30;
  if (sensor_get_shutter_fraction(shutter, &num, &den) != 0 || !den) num = 1, den = 30;
  x.exposure_time[0] = num;
  x.exposure_time[1] = den;
  // APEX shutter speed: -log2 of the time, which the driver's table holds in thousandths.
  if (shutter < SENSOR_SHUTTER_INDICES) {
    x.shutter_speed[0] = -sensor_exposure_fraction[shutter].log;
    x.shutter_speed[1] = 1000;
  }
  uint32_t linear = gain < SENSOR_GAIN_ENTRIES ? sensor_gain_table[gain].linear : UNITY_GAIN;
  x.iso_speed = static_cast<uint16_t>((uint64_t{linear} * BASE_ISO + UNITY_GAIN / 2) / UNITY_GAIN);
  x.gain_control = linear > 2 * UNITY_GAIN ? 2 : linear > UNITY_GAIN ? 1 : 0;
  memcpy(x.f_number, BOARD_LENS.f_number, sizeof x.f_number);
  memcpy(x.focal_length, BOARD_LENS.focal_length, sizeof x.focal_length);
  x.focal_length_35mm = BOARD_LENS.focal_length_35mm;
  memcpy(x.aperture, BOARD_LENS.aperture_apex, sizeof x.aperture);
  memcpy(x.max_aperture, BOARD_LENS.aperture_apex, sizeof x.max_aperture);
  x.exposure_program = 2;   // normal program
  x.subject_distance[1] = 1;
  x.exposure_bias[1] = 10;
  x.digital_zoom[1] = 1;
  x.metering_mode = 2;   // centre-weighted average
  memcpy(x.flashpix_version, "0100", 4);
  x.color_space = 1;      // sRGB
  x.sensing_method = 2;   // one-chip colour area sensor
  x.exposure_index[0] = x.iso_speed;
  x.exposure_index[1] = 1;
  x.file_source = 3;   // digital still camera
  x.scene_type = 1;    // directly photographed
  x.flash = 0x20;      // no flash function
  *out = x;
}
