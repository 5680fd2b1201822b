// Beside the dummy muxer: the JPEG DeviceSettingDescription readers the application uses, and the
// EXIF directory-entry writers of the EXIF muxer.
#pragma once

#include <cstdint>

#include "fmt.h"

// The size of a JPEG's DeviceSettingDescription data, or -1.
int fmt_jpeg_check_dvcsetdesc(const char16_t* name, const mw_format_ops_t* fmt, int32_t stream);
// Copies at most size bytes of it into buf: 0 or -1.
int fmt_jpeg_read_dvcsetdesc(const char16_t* name, void* buf, uint32_t size, const mw_format_ops_t* fmt,
                             int32_t stream);

// The EXIF muxer's data area (cursor inside [base, limit)) and the TIFF header's position in the
// output; an entry's data offset is (cursor - base) - 12 + tiff_pos.
struct fmt_exif_area {
  uint8_t* cur;
  uint8_t* base;
  uint8_t* limit;
  uint32_t tiff_pos;
};
// One directory entry at *cur in [base, limit): up to 4 bytes of value inline, more in the area.
int fmt_exifmux_write_ascii(fmt_exif_area& a, uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t tag,
                            uint32_t count, const void* data);
int fmt_exifmux_write_undefined(fmt_exif_area& a, uint8_t** cur, const uint8_t* base, const uint8_t* limit,
                                uint32_t tag, uint32_t count, const void* data);
int fmt_exifmux_write_short(fmt_exif_area& a, uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t tag,
                            uint32_t count, const uint16_t* values);
int fmt_exifmux_write_long(fmt_exif_area& a, uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t tag,
                           uint32_t count, const uint32_t* values);
// RATIONAL (type 5) and SRATIONAL (type 10): always the offset in the entry and count numerator,
// denominator pairs in the area.
int fmt_exifmux_write_rational(fmt_exif_area& a, uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t tag,
                               uint32_t count, const uint32_t* pairs);
int fmt_exifmux_write_srational(fmt_exif_area& a, uint8_t** cur, const uint8_t* base, const uint8_t* limit,
                                uint32_t tag, uint32_t count, const int32_t* pairs);
