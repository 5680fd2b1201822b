// The recorder side's status icons (resolution, frame rate, photo quality and size, video quality,
// photo mode), the mode-menu pictures and the interpolation of on-screen positions.
#pragma once

#include <cstdint>

constexpr uint32_t APP_BITMAP_BLANK = 466;

// The bitmap of a picture size (width first, then height); the blank bitmap without an entry.
uint32_t app_size_icon(uint32_t width, uint32_t height);
// The bitmap of a frame rate (frames per second, or the encode configuration's codes 0, 1 and 3) by
// scan (1 progressive, 2 interlaced).
uint32_t app_rate_icon(uint32_t scan, uint32_t rate);

// "Z:\mode_menu%02d.jpg" opened in the player as a still picture: 0 when the player took it (it
// reports the picture shown or not), -1 when it refused.
int app_show_mode_picture(int n);
void app_show_photo_quality_icon(uint32_t object);
void app_show_video_quality();
// The preferred resolution's encode size and rate, in the recorder modes.
void app_show_resolution_icon(uint32_t object);
void app_show_rate_icon(uint32_t object);
// The size icon of a still: in the recorder modes while the last record kind shown is not the current
// application's, the photo-size entry's (the status record's word 0x84); else the playback photo's size
// (status words 0x38 and 0x3c).
void app_show_photo_size_icon(uint32_t object);
// The ISO icon of an index: 0 automatic, 1-8 ISO 50 to 6400 (the playback's speeds); others the blank.
void app_show_iso_icon(uint32_t object, uint32_t index);
// The ISO index of the still capture's ISO preference (its codes 0 automatic, 1-5 ISO 100 to 1600).
uint32_t app_iso_index_of_pref();
// Bitmap 499 for pref 0x4a = 1 (or 2 with the still sub-mode), 500 for 2, else the blank.
void app_show_photo_mode_icon(uint32_t object, int still_submode);
// out = a + k x b / d for three 16-bit values in single precision, truncated (d = 0 counts as 1).
void app_interpolate3(int16_t out[3], const int16_t a[3], const int16_t b[3], int32_t d, int32_t k);
