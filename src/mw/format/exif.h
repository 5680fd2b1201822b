// The records the EXIF muxer, demuxer and editor share: the exposure information of one capture as
// the image pipeline hands it over, the segment tables and picture descriptors the demuxer records
// for each embedded JPEG, the GPS block, and the JPEG Huffman re-encoder that turns a picture with
// other Huffman tables into one the still decoder takes.
#pragma once

#include <cstddef>
#include <cstdint>

// The exposure information of one capture (136 bytes, exchanged between subsystems as one block).
// Natural alignment: each rational's denominator lies at the byte offset the tag tables name
// (exposure time at 4, F-number at 12, focal length at 24 ... exposure index at 112).
struct exif_image_info_t {
  uint32_t exposure_time[2];
  uint32_t f_number[2];
  uint16_t exposure_program;
  uint32_t focal_length[2];
  uint32_t subject_distance[2];
  uint16_t custom_rendered, exposure_mode, white_balance, focal_length_35mm, scene_capture_type, contrast, saturation,
      sharpness, subject_distance_range;
  int32_t shutter_speed[2];
  uint32_t aperture[2];
  int32_t exposure_bias[2];
  uint32_t max_aperture[2];
  uint32_t digital_zoom[2];
  uint16_t metering_mode, light_source;
  uint8_t flashpix_version[4];
  uint16_t color_space, sensing_method;
  uint32_t exposure_index[2];
  uint16_t file_source, scene_type;
  uint16_t flash, iso_speed;
  uint8_t unread[8];
  uint8_t gain_control;
};
static_assert(sizeof(exif_image_info_t) == 136);
static_assert(offsetof(exif_image_info_t, exposure_time) + 4 == 4 && offsetof(exif_image_info_t, f_number) + 4 == 12);
static_assert(offsetof(exif_image_info_t, focal_length) + 4 == 24 &&
              offsetof(exif_image_info_t, subject_distance) + 4 == 32);
static_assert(offsetof(exif_image_info_t, shutter_speed) + 4 == 60 && offsetof(exif_image_info_t, aperture) + 4 == 68);
static_assert(offsetof(exif_image_info_t, exposure_bias) + 4 == 76 &&
              offsetof(exif_image_info_t, max_aperture) + 4 == 84);
static_assert(offsetof(exif_image_info_t, digital_zoom) + 4 == 92 &&
              offsetof(exif_image_info_t, exposure_index) + 4 == 112);
static_assert(offsetof(exif_image_info_t, gain_control) == 132);

// The image pipeline's exposure record of a capture (the still's own record, which the image pipeline
// hands over through mw_image_link.still_exif, else the sensor's exposure as it stands); 0 or -1.
int img_get_exif_info(uint32_t capture, exif_image_info_t* out);
// The record from the sensor driver's current exposure and the board's fixed lens.
void exif_info_from_sensor(exif_image_info_t* out);

// Where the segments of one embedded JPEG lie: offsets of the byte after each segment's length
// field, counted from the picture's SOI, and the segments' length fields.
struct jpeg_segment_table_t {
  uint32_t cleared[2];
  int32_t dqt_count;
  uint32_t dqt_pos[3], dqt_len[3];
  uint32_t dri_pos, dri_len;
  uint32_t sof_pos, sof_len;
  uint32_t sos_pos, sos_len;
  int32_t dht_count;
  uint32_t dht_pos[4], dht_len[4];
};

struct jpeg_picture_info_t {
  uint32_t size;   // bytes fed, SOI included
  uint32_t width, height;
  uint8_t h_samp, v_samp;   // the first component's sampling factors
  uint8_t chroma_samp;      // the other two's (the same for both), as the frame header holds them
  uint32_t restart_interval;
  uint32_t cleared;
};

// The GPS directory as read: raw fields are the file's bytes unconverted; the variable-length tags
// keep their data's file position and count.
struct exif_gps_info_t {
  uint32_t version;
  uint8_t lat_ref[2], lat[24];
  uint8_t lon_ref[2], lon[24];
  uint8_t alt_ref, alt[8];
  uint8_t time_stamp[24];
  uint32_t satellites_pos, satellites_count;
  uint8_t status[2], measure_mode[2], dop[8];
  uint8_t speed_ref[2], speed[8];
  uint8_t track_ref[2], track[8];
  uint8_t img_direction_ref[2], img_direction[8];
  uint32_t map_datum_pos, map_datum_count;
  uint8_t dest_lat_ref[2], dest_lat[24];
  uint8_t dest_lon_ref[2], dest_lon[24];
  uint8_t dest_bearing_ref[2], dest_bearing[8];
  uint8_t dest_distance_ref[2], dest_distance[8];
  uint32_t processing_method_pos, processing_method_count;
  uint32_t area_information_pos, area_information_count;
  uint8_t date_stamp[11];
  uint16_t differential;
};

struct mw_image_info_t;
// The EXIF demuxer's header read on the record's open source stream (the editor's way in): 0, or
// -1 / -3 for a file that is not read as valid.
int fmt_exifdemux_read_header(mw_image_info_t* r);

// Pictures of one file: thumbnail, main picture, screen-nail.
enum : int { EXIF_PIC_THUMB = 0, EXIF_PIC_MAIN = 1, EXIF_PIC_SCREENNAIL = 2 };

// ---- the JPEG Huffman re-encoder ----

// The scratch block a re-coding needs: four symbol areas, the output ring and, for a 4:2:2 picture
// coded as luma 2x2 over chroma 1x2, a row's lower halves (512 bytes per 16 pixels of width).
constexpr uint32_t JPEG_RECODE_SCRATCH = 786432;
void jpeg_encoder_tables_init();
// Re-codes the whole JPEG at p (SOI first) in place with the standard Huffman tables (a 4:2:2
// picture coded as luma 2x2 over chroma 1x2 comes out as luma 2x1 over chroma 1x1): the new length,
// or -1. room: the bytes that may be written from p on.
int jpeg_transcode(uint8_t* p, uint8_t* scratch, uint32_t scratch_size, uint32_t room, const jpeg_picture_info_t* d,
                   const jpeg_segment_table_t* t);
// The Annex K tables in segment form (class/id byte, 16 counts, values): luminance DC, luminance
// AC, chrominance DC, chrominance AC.
extern const uint8_t jpeg_std_dht[4][179];
extern const uint16_t jpeg_std_dht_len[4];

// The EXIF muxer's set commands and their tag parameter: the value itself when the tag's data takes
// four bytes or less (written most significant byte first, as the TIFF entry holds it; SHORT pairs
// as first << 16 | second), else the address of the data.
struct exif_tag_param_t {
  uint16_t tag;
  uint32_t count;
  uintptr_t value;
};
enum : uint32_t {
  EXIFMUX_SET_IFD1 = 0xB3008001,
  EXIFMUX_SET_IFD0 = 0xB3008002,
  EXIFMUX_DISABLE_IFD1 = 0xB3008003,
  EXIFMUX_DISABLE_IFD0 = 0xB3008004,
  EXIFMUX_THREE_PIC = 0xB3008005,
  EXIFMUX_SAVE_YUV = 0xB3008006,
  EXIFMUX_SAVE_RAW = 0xB3008007,
  EXIFMUX_ISO_ROUNDING = 0xB3008023,
  EXIFMUX_FLASH_LOW_BITS = 0xB3008024,
  EXIFMUX_SET_GPS = 0xB3008028,
  EXIFMUX_SET_IPTC = 0xB300802C,
};
// Process kinds of the EXIF muxer.
enum : uint32_t { EXIFMUX_PHOTO = 9, EXIFMUX_PHOTO_NO_THUMB = 2, EXIFMUX_PICTURE_ALONE = 3 };
constexpr uint32_t EXIFMUX_THUMB_RESERVE = 24576;
// ISO rounding: the nearest of 50, 100, 200 ... 25600 (a tie goes up); below 50 or above 51200 unchanged.
uint32_t exifmux_round_iso(uint32_t v);
