// The EXIF muxer: one photo a process call, from the JPEG pictures the DSP encoded (the main
// picture and its thumbnail, in three-picture mode also a screen-nail) into one JPEG file with an
// EXIF header. The file, big-endian ("MM") throughout:
//
//   SOI, [APP13 IPTC], APP1 { "Exif" 00 00, TIFF header, IFD0, EXIF IFD, [GPS IFD], [IFD1], zeros
//   to the header block's whole kilobytes, the value area (whole kilobytes), [thumbnail] },
//   [APP2 segments holding the screen-nail], the main picture's body.
//
// The header and value blocks are sized before anything is written, so that the buffers never grow;
// the pictures are written straight from the encoder's ring, their two DQT and four DHT segments
// merged into one of each (a body is 36 bytes shorter than the DSP's picture). The tag tables are the
// module's: a tag set once stays in every later photo until it is set again or disabled.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "exif.h"
#include "fmt.h"
#include "fmt_bytes.h"
#include "fmt_dummymux.h"
#include "io.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_util.h"
#include "src/system/printk.h"

namespace {

constexpr int MAX_INSTANCES = 2;
constexpr uint32_t POOL = 1;
constexpr uint32_t DSP_HEADER = 609;   // the DSP picture's bytes before its SOS
constexpr uint32_t TYPE_MAIN = 5, TYPE_THUMB = 6;
// The most one APP2 segment holds: its length field (payload + 2) is 16 bits.
constexpr uint32_t APP2_PAYLOAD = 65533;
constexpr uint32_t VERSION_0230 = 0x30323330;

// Row flags: mandatory, system-filled, fixed count; GATED marks the rows written only from
// ExifVersion "0230" on.
enum : uint8_t { M = 1, S = 2, F = 4, GATED = 8 };
enum : uint8_t {
  T_BYTE = 1,
  T_ASCII = 2,
  T_SHORT = 3,
  T_LONG = 4,
  T_RATIONAL = 5,
  T_UNDEF = 7,
  T_SLONG = 9,
  T_SRATIONAL = 10
};

// Where a row's built-in value comes from.
enum src_t : uint8_t {
  V_TABLE,
  V_WIDTH,
  V_HEIGHT,
  V_THUMB_W,
  V_THUMB_H,
  V_DESCRIPTION,
  V_MAKE,
  V_MODEL,
  V_SOFTWARE,
  V_DATE,
  V_PRINTIM,
  V_EXIF_PTR,
  V_GPS_PTR,
  V_THUMB_OFS,
  V_THUMB_LEN,
  V_INTEROP,
  V_RATIONAL,   // exif_image_info_t rational at 'at' (its denominator's offset)
  V_SRATIONAL,
  V_U16,    // exif_image_info_t u16 at 'at'
  V_LOW8,   // its low byte, as UNDEFINED 1
  V_ISO,
  V_FLASH,
  V_GAIN,
  V_FLASHPIX,
  V_BPP,
};

struct tag_row {
  uint16_t tag;
  uint8_t type;
  uint32_t count;
  uint8_t state;   // default
  uint8_t flags;
  uint32_t value;
  src_t src;
  uint8_t at;
};

// One row as the module keeps it.
struct exif_tag_entry_t {
  uint8_t state;   // 0 off, 1 on with the built-in value, 2 on with the application's value
  uint8_t flags;
  uint8_t type;
  uint16_t tag;
  uint32_t count;
  uint32_t value;
  uint8_t* data;   // copy of a value longer than four bytes (pool 1)
  uintptr_t block;
  src_t src;
  uint8_t at;
};

#define R(tag, type, count, state, flags, value, src, at) \
  { tag, type, count, state, flags, value, src, at }

constexpr tag_row IFD0_ROWS[] = {
    R(0x0100, T_LONG, 1, 0, S, 0, V_WIDTH, 0),      R(0x0101, T_LONG, 1, 0, S, 0, V_HEIGHT, 0),
    R(0x0102, T_SHORT, 3, 0, 0, 0, V_TABLE, 0),     R(0x0103, T_SHORT, 1, 0, 0, 6, V_TABLE, 0),
    R(0x0106, T_SHORT, 1, 0, 0, 0, V_TABLE, 0),     R(0x010E, T_ASCII, 14, 1, 0, 0, V_DESCRIPTION, 0),
    R(0x010F, T_ASCII, 24, 1, 0, 0, V_MAKE, 0),     R(0x0110, T_ASCII, 24, 1, 0, 0, V_MODEL, 0),
    R(0x0111, T_LONG, 1, 0, 0, 0, V_TABLE, 0),      R(0x0112, T_SHORT, 1, 1, 0, 1, V_TABLE, 0),
    R(0x0115, T_SHORT, 1, 0, 0, 3, V_TABLE, 0),     R(0x0116, T_SHORT, 1, 0, 0, 0, V_TABLE, 0),
    R(0x0117, T_LONG, 1, 0, 0, 0, V_TABLE, 0),      R(0x011A, T_RATIONAL, 1, 1, M, 0, V_TABLE, 0),
    R(0x011B, T_RATIONAL, 1, 1, M, 0, V_TABLE, 0),  R(0x011C, T_SHORT, 1, 0, 0, 0, V_TABLE, 0),
    R(0x0128, T_SHORT, 1, 1, M, 2, V_TABLE, 0),     R(0x012D, T_SHORT, 768, 0, 0, 0, V_TABLE, 0),
    R(0x0131, T_ASCII, 12, 1, 0, 0, V_SOFTWARE, 0), R(0x0132, T_ASCII, 20, 1, S, 0, V_DATE, 0),
    R(0x013B, T_ASCII, 1, 0, 0, 0, V_TABLE, 0),     R(0x013E, T_RATIONAL, 2, 0, 0, 0, V_TABLE, 0),
    R(0x013F, T_RATIONAL, 6, 0, 0, 0, V_TABLE, 0),  R(0x0201, T_LONG, 1, 0, 0, 0, V_TABLE, 0),
    R(0x0202, T_LONG, 1, 0, 0, 0, V_TABLE, 0),      R(0x0211, T_RATIONAL, 3, 0, 0, 0, V_TABLE, 0),
    R(0x0212, T_SHORT, 2, 0, 0, 0, V_TABLE, 0),     R(0x0213, T_SHORT, 1, 1, M, 1, V_TABLE, 0),
    R(0x0214, T_RATIONAL, 6, 0, 0, 0, V_TABLE, 0),  R(0x8298, T_ASCII, 1, 0, 0, 0, V_TABLE, 0),
    R(0xC4A5, T_UNDEF, 40, 0, S, 0, V_PRINTIM, 0),  R(0x8769, T_LONG, 1, 1, M | S, 0, V_EXIF_PTR, 0),
    R(0x8825, T_LONG, 1, 0, S, 0, V_GPS_PTR, 0),
};
static_assert(std::size(IFD0_ROWS) == 33);

constexpr tag_row IFD1_ROWS[] = {
    R(0x0100, T_LONG, 1, 0, S, 0, V_THUMB_W, 0),       R(0x0101, T_LONG, 1, 0, S, 0, V_THUMB_H, 0),
    R(0x0102, T_SHORT, 3, 0, 0, 0, V_TABLE, 0),        R(0x0103, T_SHORT, 1, 1, M, 6, V_TABLE, 0),
    R(0x0106, T_SHORT, 1, 0, 0, 0, V_TABLE, 0),        R(0x010E, T_ASCII, 14, 0, 0, 0, V_TABLE, 0),
    R(0x010F, T_ASCII, 24, 0, 0, 0, V_TABLE, 0),       R(0x0110, T_ASCII, 24, 0, 0, 0, V_TABLE, 0),
    R(0x0111, T_LONG, 1, 0, 0, 0, V_TABLE, 0),         R(0x0112, T_SHORT, 1, 0, 0, 1, V_TABLE, 0),
    R(0x0115, T_SHORT, 1, 0, 0, 3, V_TABLE, 0),        R(0x0116, T_SHORT, 1, 0, 0, 0, V_TABLE, 0),
    R(0x0117, T_LONG, 1, 0, 0, 0, V_TABLE, 0),         R(0x011A, T_RATIONAL, 1, 1, M, 0, V_TABLE, 0),
    R(0x011B, T_RATIONAL, 1, 1, M, 0, V_TABLE, 0),     R(0x011C, T_SHORT, 1, 0, 0, 0, V_TABLE, 0),
    R(0x0128, T_SHORT, 1, 1, M, 2, V_TABLE, 0),        R(0x012D, T_SHORT, 768, 0, 0, 0, V_TABLE, 0),
    R(0x0131, T_ASCII, 12, 0, 0, 0, V_TABLE, 0),       R(0x0132, T_ASCII, 20, 0, S, 0, V_DATE, 0),
    R(0x013B, T_ASCII, 1, 0, 0, 0, V_TABLE, 0),        R(0x013E, T_RATIONAL, 2, 0, 0, 0, V_TABLE, 0),
    R(0x013F, T_RATIONAL, 6, 0, 0, 0, V_TABLE, 0),     R(0x0201, T_LONG, 1, 1, M | S, 0, V_THUMB_OFS, 0),
    R(0x0202, T_LONG, 1, 1, M | S, 0, V_THUMB_LEN, 0), R(0x0211, T_RATIONAL, 3, 0, 0, 0, V_TABLE, 0),
    R(0x0212, T_SHORT, 2, 0, 0, 0, V_TABLE, 0),        R(0x0213, T_SHORT, 1, 0, 0, 1, V_TABLE, 0),
    R(0x0214, T_RATIONAL, 6, 0, 0, 0, V_TABLE, 0),     R(0x8298, T_ASCII, 1, 0, 0, 0, V_TABLE, 0),
    R(0x8769, T_LONG, 1, 0, S, 0, V_TABLE, 0),         R(0x8825, T_LONG, 1, 0, S, 0, V_TABLE, 0),
};
static_assert(std::size(IFD1_ROWS) == 32);

constexpr tag_row EXIF_ROWS[] = {
    R(0x829A, T_RATIONAL, 1, 1, 0, 0, V_RATIONAL, 4),
    R(0x829D, T_RATIONAL, 1, 1, 0, 0, V_RATIONAL, 12),
    R(0x8822, T_SHORT, 1, 1, 0, 0, V_U16, 16),
    R(0x8824, T_ASCII, 1, 0, 0, 0, V_TABLE, 0),
    R(0x8827, T_SHORT, 1, 1, 0, 0, V_ISO, 0),
    R(0x8828, T_UNDEF, 1, 0, 0, 0, V_TABLE, 0),
    R(0x8830, T_SHORT, 1, 1, GATED, 3, V_TABLE, 0),
    R(0x8831, T_LONG, 1, 0, GATED, 0, V_TABLE, 0),
    R(0x8832, T_LONG, 1, 0, GATED, 0, V_TABLE, 0),
    R(0x8833, T_LONG, 1, 1, GATED, 0, V_ISO, 0),
    R(0x8834, T_LONG, 1, 0, GATED, 0, V_TABLE, 0),
    R(0x8835, T_LONG, 1, 0, GATED, 0, V_TABLE, 0),
    R(0x9000, T_UNDEF, 4, 1, M, 0x30323231, V_TABLE, 0),
    R(0x9003, T_ASCII, 20, 1, 0, 0, V_DATE, 0),
    R(0x9004, T_ASCII, 20, 1, 0, 0, V_DATE, 0),
    R(0x9101, T_UNDEF, 4, 1, M, 0x01020300, V_TABLE, 0),
    R(0x9102, T_RATIONAL, 1, 1, 0, 0, V_BPP, 0),
    R(0x9201, T_SRATIONAL, 1, 1, 0, 0, V_SRATIONAL, 60),
    R(0x9202, T_RATIONAL, 1, 1, 0, 0, V_RATIONAL, 68),
    R(0x9203, T_SRATIONAL, 1, 0, 0, 0, V_TABLE, 0),
    R(0x9204, T_SRATIONAL, 1, 1, 0, 0, V_SRATIONAL, 76),
    R(0x9205, T_RATIONAL, 1, 1, 0, 0, V_RATIONAL, 84),
    R(0x9206, T_RATIONAL, 1, 1, 0, 0, V_RATIONAL, 32),
    R(0x9207, T_SHORT, 1, 1, 0, 0, V_U16, 96),
    R(0x9208, T_SHORT, 1, 1, 0, 0, V_U16, 98),
    R(0x9209, T_SHORT, 1, 1, 0, 0, V_FLASH, 0),
    R(0x920A, T_RATIONAL, 1, 1, 0, 0, V_RATIONAL, 24),
    R(0x9214, T_SHORT, 2, 0, 0, 0, V_TABLE, 0),
    R(0x927C, T_UNDEF, 256, 0, 0, 0, V_TABLE, 0),
    R(0x9286, T_UNDEF, 1, 0, 0, 0, V_TABLE, 0),
    R(0x9290, T_ASCII, 1, 0, 0, 0, V_TABLE, 0),
    R(0x9291, T_ASCII, 1, 0, 0, 0, V_TABLE, 0),
    R(0x9292, T_ASCII, 1, 0, 0, 0, V_TABLE, 0),
    R(0xA000, T_UNDEF, 4, 1, M, 0, V_FLASHPIX, 0),
    R(0xA001, T_SHORT, 1, 1, M, 0, V_U16, 104),
    R(0xA002, T_LONG, 1, 1, M, 0, V_WIDTH, 0),
    R(0xA003, T_LONG, 1, 1, M, 0, V_HEIGHT, 0),
    R(0xA004, T_ASCII, 13, 0, 0, 0, V_TABLE, 0),
    R(0xA005, T_LONG, 1, 1, M | S, 0, V_INTEROP, 0),
    R(0xA20B, T_RATIONAL, 1, 0, 0, 0, V_TABLE, 0),
    R(0xA20C, T_UNDEF, 1, 0, 0, 0, V_TABLE, 0),
    R(0xA20E, T_RATIONAL, 1, 0, 0, 0, V_TABLE, 0),
    R(0xA20F, T_RATIONAL, 1, 0, 0, 0, V_TABLE, 0),
    R(0xA210, T_SHORT, 1, 0, 0, 0, V_TABLE, 0),
    R(0xA214, T_SHORT, 2, 0, 0, 0, V_TABLE, 0),
    R(0xA215, T_RATIONAL, 1, 1, 0, 0, V_RATIONAL, 112),
    R(0xA217, T_SHORT, 1, 1, 0, 0, V_U16, 106),
    R(0xA300, T_UNDEF, 1, 1, 0, 0, V_LOW8, 116),
    R(0xA301, T_UNDEF, 1, 1, 0, 0, V_LOW8, 118),
    R(0xA302, T_UNDEF, 1, 0, 0, 0, V_TABLE, 0),
    R(0xA401, T_SHORT, 1, 1, 0, 0, V_U16, 36),
    R(0xA402, T_SHORT, 1, 1, 0, 0, V_U16, 38),
    R(0xA403, T_SHORT, 1, 1, 0, 0, V_U16, 40),
    R(0xA404, T_RATIONAL, 1, 1, 0, 0, V_RATIONAL, 92),
    R(0xA405, T_SHORT, 1, 1, 0, 0, V_U16, 42),
    R(0xA406, T_SHORT, 1, 1, 0, 0, V_U16, 44),
    R(0xA407, T_SHORT, 1, 1, 0, 0, V_GAIN, 0),
    R(0xA408, T_SHORT, 1, 1, 0, 0, V_U16, 46),
    R(0xA409, T_SHORT, 1, 1, 0, 0, V_U16, 48),
    R(0xA40A, T_SHORT, 1, 1, 0, 0, V_U16, 50),
    R(0xA40B, T_UNDEF, 1, 1, 0, 0, V_TABLE, 0),
    R(0xA40C, T_SHORT, 1, 1, 0, 0, V_U16, 52),
    R(0xA420, T_ASCII, 33, 0, 0, 0, V_TABLE, 0),
    R(0xA430, T_ASCII, 1, 0, 0, 0, V_TABLE, 0),
    R(0xA431, T_ASCII, 1, 0, 0, 0, V_TABLE, 0),
    R(0xA432, T_RATIONAL, 4, 0, 0, 0, V_TABLE, 0),
    R(0xA433, T_ASCII, 1, 0, 0, 0, V_TABLE, 0),
    R(0xA434, T_ASCII, 1, 0, 0, 0, V_TABLE, 0),
    R(0xA435, T_ASCII, 1, 0, 0, 0, V_TABLE, 0),
    R(0xA500, T_RATIONAL, 1, 0, 0, 0, V_TABLE, 0),
};
static_assert(std::size(EXIF_ROWS) == 70);

constexpr tag_row GPS_ROWS[] = {
    R(0, T_BYTE, 4, 1, M | F, 0x02020000, V_TABLE, 0),
    R(1, T_ASCII, 2, 0, F, 0, V_TABLE, 0),
    R(2, T_RATIONAL, 3, 0, F, 0, V_TABLE, 0),
    R(3, T_ASCII, 2, 0, F, 0, V_TABLE, 0),
    R(4, T_RATIONAL, 3, 0, F, 0, V_TABLE, 0),
    R(5, T_ASCII, 1, 0, F, 0, V_TABLE, 0),
    R(6, T_RATIONAL, 1, 0, F, 0, V_TABLE, 0),
    R(7, T_RATIONAL, 3, 0, F, 0, V_TABLE, 0),
    R(8, T_ASCII, 0, 0, 0, 0, V_TABLE, 0),
    R(9, T_ASCII, 2, 0, F, 0, V_TABLE, 0),
    R(10, T_ASCII, 2, 0, F, 0, V_TABLE, 0),
    R(11, T_RATIONAL, 1, 0, F, 0, V_TABLE, 0),
    R(12, T_ASCII, 2, 0, F, 0, V_TABLE, 0),
    R(13, T_RATIONAL, 1, 0, F, 0, V_TABLE, 0),
    R(14, T_ASCII, 2, 0, F, 0, V_TABLE, 0),
    R(15, T_RATIONAL, 1, 0, F, 0, V_TABLE, 0),
    R(16, T_ASCII, 2, 0, F, 0, V_TABLE, 0),
    R(17, T_RATIONAL, 1, 0, F, 0, V_TABLE, 0),
    R(18, T_ASCII, 0, 0, 0, 0, V_TABLE, 0),
    R(19, T_ASCII, 2, 0, F, 0, V_TABLE, 0),
    R(20, T_RATIONAL, 3, 0, F, 0, V_TABLE, 0),
    R(21, T_ASCII, 2, 0, F, 0, V_TABLE, 0),
    R(22, T_RATIONAL, 3, 0, F, 0, V_TABLE, 0),
    R(23, T_ASCII, 2, 0, F, 0, V_TABLE, 0),
    R(24, T_RATIONAL, 1, 0, F, 0, V_TABLE, 0),
    R(25, T_ASCII, 2, 0, F, 0, V_TABLE, 0),
    R(26, T_RATIONAL, 1, 0, F, 0, V_TABLE, 0),
    R(27, T_UNDEF, 0, 0, 0, 0, V_TABLE, 0),
    R(28, T_UNDEF, 0, 0, 0, 0, V_TABLE, 0),
    R(29, T_ASCII, 11, 0, F, 0, V_TABLE, 0),
    R(30, T_SHORT, 1, 0, F, 0, V_TABLE, 0),
    R(31, T_RATIONAL, 1, 0, F, 0, V_TABLE, 0),
};
static_assert(std::size(GPS_ROWS) == 32);

constexpr uint16_t IPTC(uint8_t dataset) { return static_cast<uint16_t>(0x0200 | dataset); }
constexpr tag_row IPTC_ROWS[] = {
    R(IPTC(5), T_ASCII, 0, 0, 0, 0, V_TABLE, 0),   R(IPTC(10), T_ASCII, 1, 0, F, '8', V_TABLE, 0),
    R(IPTC(15), T_ASCII, 0, 0, 0, 0, V_TABLE, 0),  R(IPTC(20), T_ASCII, 0, 0, 0, 0, V_TABLE, 0),
    R(IPTC(25), T_ASCII, 0, 0, 0, 0, V_TABLE, 0),  R(IPTC(40), T_ASCII, 0, 0, 0, 0, V_TABLE, 0),
    R(IPTC(55), T_ASCII, 8, 0, F, 0, V_TABLE, 0),  R(IPTC(80), T_ASCII, 0, 0, 0, 0, V_TABLE, 0),
    R(IPTC(85), T_ASCII, 0, 0, 0, 0, V_TABLE, 0),  R(IPTC(90), T_ASCII, 0, 0, 0, 0, V_TABLE, 0),
    R(IPTC(92), T_ASCII, 0, 0, 0, 0, V_TABLE, 0),  R(IPTC(95), T_ASCII, 0, 0, 0, 0, V_TABLE, 0),
    R(IPTC(101), T_ASCII, 0, 0, 0, 0, V_TABLE, 0), R(IPTC(103), T_ASCII, 0, 0, 0, 0, V_TABLE, 0),
    R(IPTC(105), T_ASCII, 0, 0, 0, 0, V_TABLE, 0), R(IPTC(110), T_ASCII, 0, 0, 0, 0, V_TABLE, 0),
    R(IPTC(115), T_ASCII, 0, 0, 0, 0, V_TABLE, 0), R(IPTC(116), T_ASCII, 0, 0, 0, 0, V_TABLE, 0),
    R(IPTC(120), T_ASCII, 0, 0, 0, 0, V_TABLE, 0), R(IPTC(122), T_ASCII, 0, 0, 0, 0, V_TABLE, 0),
};
static_assert(std::size(IPTC_ROWS) == 20);
#undef R

struct tag_table {
  exif_tag_entry_t* rows;
  int n;
};

exif_tag_entry_t g_ifd0[33], g_ifd1[32], g_exif[70], g_gps[32], g_iptc[20];
constexpr tag_table T_IFD0{g_ifd0, 33}, T_IFD1{g_ifd1, 32}, T_EXIF{g_exif, 70}, T_GPS{g_gps, 32}, T_IPTC{g_iptc, 20};

void load_rows(exif_tag_entry_t* dst, const tag_row* rows, int n) {
  for (int i = 0; i < n; i++)
    dst[i] = {rows[i].state, rows[i].flags, rows[i].type, rows[i].tag, rows[i].count, rows[i].value, nullptr, 0,
              rows[i].src,   rows[i].at};
}

struct exifmux_instance_t {
  uint8_t index, in_use, buffers_held;
  uint8_t *head, *value;
  uintptr_t head_block, value_block;
  uint32_t head_size, value_size;
  exif_image_info_t info;
};

struct exifmux_module_t {
  uint8_t initialised, max_instances, big_endian, save_yuv, save_raw, three_pic, second_pass;
  uint16_t thumb_reserve;
  ID mutex;
  uint16_t c0, c1, ce, cg;
  uint32_t dir_bytes, value_bytes, ifd1_dir_bytes, ifd1_value_bytes;
  uint32_t value_base, value_area;
  exifmux_instance_t* instances;
  uintptr_t instances_block;
  uint32_t app13_size;
  uint32_t dump_counter;
  uint8_t iso_rounding, flash_low_bits, iptc_on, app13_pad;
};
exifmux_module_t g_mod;

// ---- the tag tables ----

uint32_t type_size(uint8_t type) {
  switch (type) {
    case T_SHORT: return 2;
    case T_LONG:
    case T_SLONG: return 4;
    case T_RATIONAL:
    case T_SRATIONAL: return 8;
    default: return 1;
  }
}

exif_tag_entry_t* find(const tag_table& t, uint32_t tag) {
  for (int i = 0; i < t.n; i++)
    if (t.rows[i].tag == tag) return &t.rows[i];
  return nullptr;
}

void release_data(exif_tag_entry_t* e) {
  if (e->data) mw_mpl_rel(POOL, e->block);
  e->data = nullptr;
  e->block = 0;
}

// ExifVersion as a number holding its four characters, most significant first.
uint32_t exif_version() { return find(T_EXIF, 0x9000)->value; }

bool gated_off(const exif_tag_entry_t& e) { return (e.flags & GATED) && exif_version() < VERSION_0230; }

int configure(exif_tag_entry_t* e, const exif_tag_param_t* p) {
  release_data(e);
  if (e->flags & S) {
    e->state = 1;
    return 0;
  }
  if (p->count == 0) {
    printk("fmt_exifmux_configure_tag() tag count = 0, tag 0x%x", e->tag);
    return -1;
  }
  uint64_t bytes = uint64_t{p->count} * type_size(e->type);
  if (bytes > 4 || e->type == T_RATIONAL || e->type == T_SRATIONAL) {
    uintptr_t addr = 0, block = 0;
    if (bytes > 0xFFFF || !p->value || mw_mpl_get(POOL, &addr, &block, static_cast<uint32_t>(bytes)) != 0 || !addr) {
      printk("fmt_exifmux_get_mpl() cannot get mpl");
      printk("fmt_exifmux_configure_tag() cannot get mpl, run out of memory?");
      return -1;
    }
    memcpy(reinterpret_cast<void*>(addr), reinterpret_cast<const void*>(p->value), static_cast<size_t>(bytes));
    e->data = reinterpret_cast<uint8_t*>(addr);
    e->block = block;
    e->value = 0;
  } else {
    e->value = static_cast<uint32_t>(p->value);
  }
  e->state = 2;
  e->count = p->count;
  return 0;
}

int set_tag(const exif_tag_param_t* p, bool ifd1) {
  exif_tag_entry_t* e = ifd1 ? find(T_IFD1, p->tag) : find(T_IFD0, p->tag);
  if (!e && !ifd1) e = find(T_EXIF, p->tag);
  if (!e) return 0;
  int r = configure(e, p);
  if (r != 0) printk("fmt_exidmux_set() cannot fmt_exifmux_configure_tag()");
  return r;
}

int disable_tag(uint32_t tag, bool ifd1) {
  exif_tag_entry_t* e = ifd1 ? find(T_IFD1, tag) : find(T_IFD0, tag);
  const char* which = ifd1 ? "ifd1" : "ifd0";
  if (!e && !ifd1) {
    e = find(T_EXIF, tag);
    which = "exif ifd";
  }
  if (!e) return 0;
  release_data(e);
  if (e->flags & M) {
    printk("Exifmux: Tag 0x%x is mandatory for %s, cannot be disabled.", tag, which);
    if (e->state == 2) e->state = 1;
    return 0;
  }
  e->state = 0;
  return 0;
}

int set_gps(const exif_tag_param_t* p) {
  if (find(T_IFD0, 0x8825)->state == 0) {
    printk("fmt_exidmux_set(): Tag 34853 should be enabled first");
    return 0;
  }
  if (p->tag >= 32) {
    printk("fmt_exidmux_set(): Unknown tag 0x%x", p->tag);
    return 0;
  }
  exif_tag_entry_t* e = &g_gps[p->tag];
  if ((e->flags & F) && p->count != e->count) {
    printk("fmt_exidmux_set(): The count of tag 0x%x must be %u instead of %u", p->tag, e->count, p->count);
    return 0;
  }
  return configure(e, p);
}

int set_iptc(const exif_tag_param_t* p) {
  exif_tag_entry_t* e = find(T_IPTC, p->tag);
  if (!e) return 0;
  if ((e->flags & F) && p->count != e->count) {
    printk("fmt_exifmux_set(): The count of tag 0x%x must be %u instead of %u", p->tag, e->count, p->count);
    return 0;
  }
  bool was_off = e->state == 0;
  int r = configure(e, p);
  if (r == 0 && was_off) g_mod.iptc_on++;
  return r;
}

// ---- sizes ----

// The bytes of a row's value outside its entry (0 when it fits the entry).
uint32_t value_bytes(const exif_tag_entry_t& e) {
  if (e.src == V_INTEROP) return 30;
  uint32_t b = e.count * type_size(e.type);
  return b > 4 || e.type == T_RATIONAL || e.type == T_SRATIONAL ? b : 0;
}

void count_table(const tag_table& t, uint16_t* count, uint32_t* bytes) {
  *count = 0;
  *bytes = 0;
  for (int i = 0; i < t.n; i++) {
    const exif_tag_entry_t& e = t.rows[i];
    if (!e.state || gated_off(e)) continue;
    if (e.type != T_BYTE && e.type != T_ASCII && e.type != T_SHORT && e.type != T_LONG && e.type != T_RATIONAL &&
        e.type != T_UNDEF && e.type != T_SLONG && e.type != T_SRATIONAL)
      printk("fmt_exifmux_calc_needed_size() detected error type %d", e.type);
    (*count)++;
    *bytes += value_bytes(e);
  }
}

bool gps_on() { return find(T_IFD0, 0x8825)->state != 0; }

void fmt_exifmux_calc_needed_size() {
  exifmux_module_t& m = g_mod;
  m.app13_size = 0;
  m.app13_pad = 0;
  if (m.iptc_on) {
    uint32_t size = 30;
    for (const exif_tag_entry_t& e : g_iptc)
      if (e.state) size += e.count + 5;
    if (size & 1) {
      size++;
      m.app13_pad = 1;
    }
    if (size - 2 > 0xFFFF)
      printk("exifmux: IPTC_SIZE 0x%x exceeds the limit of APP13, IPTC box will not be put!", size);
    else
      m.app13_size = size;
  }
  uint32_t b0 = 0, be = 0, bg = 0;
  count_table(T_IFD0, &m.c0, &b0);
  count_table(T_EXIF, &m.ce, &be);
  m.cg = 0;
  if (gps_on()) count_table(T_GPS, &m.cg, &bg);
  m.dir_bytes = 12u * (m.c0 + m.ce) + 32 + (gps_on() ? 12u * m.cg + 6 : 0);
  m.value_bytes = b0 + be + bg;
  count_table(T_IFD1, &m.c1, &m.ifd1_value_bytes);
  m.ifd1_dir_bytes = 12u * m.c1 + 6;
}

uint32_t whole_kb_above(uint32_t n) { return (n / 1024 + 1) * 1024; }

// The header and value block sizes for a thumbnail of t bytes (0: none). False when the thumbnail
// must be left out (APP1 would pass 0xFFFF).
void layout(uint32_t* t) {
  exifmux_module_t& m = g_mod;
  if (*t) {
    uint32_t h = whole_kb_above(m.dir_bytes + m.ifd1_dir_bytes + m.app13_size);
    uint32_t v = whole_kb_above(m.value_bytes + m.ifd1_value_bytes);
    if (uint64_t{h} - m.app13_size + v + *t - 4 <= 0xFFFF) {
      m.value_base = h - m.app13_size;
      m.value_area = v;
      return;
    }
    printk("exifmux: Detect tb size 0x%x + header size 0x%x - 4 > APP1 max size 0xFFFF, discard ifd1 and thumbnail.",
           *t, h - m.app13_size + v);
    *t = 0;
  }
  uint32_t h = whole_kb_above(m.dir_bytes + m.app13_size);
  m.value_base = h - m.app13_size;
  m.value_area = whole_kb_above(m.value_bytes);
}

// ---- the header writer ----

struct writer {
  exifmux_instance_t* in;
  mw_image_info_t* r;
  uint8_t* cur;   // directory cursor in the header block
  uint8_t* hlimit;
  fmt_exif_area area;
  uint32_t t;           // the thumbnail's length in IFD1 (0: no IFD1)
  uint32_t main_size;   // the DSP's main picture
  uint64_t file_base;   // the stream position of the SOI
  bool ok = true;
};

void check(writer& w, int r) {
  if (r < 0) w.ok = false;
}

void put_bytes_value(writer& w, const exif_tag_entry_t& e, uint32_t count, const uint8_t* bytes) {
  if (e.type == T_ASCII)
    check(w, fmt_exifmux_write_ascii(w.area, &w.cur, w.in->head, w.hlimit, e.tag, count, bytes));
  else if (e.type == T_UNDEF)
    check(w, fmt_exifmux_write_undefined(w.area, &w.cur, w.in->head, w.hlimit, e.tag, count, bytes));
  else if (count <= 4)
    check(w, tiff_memput_ifd_entry(
                 &w.cur, w.in->head, w.hlimit, e.tag, T_BYTE, count,
                 uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3]) == 12
                 ? 0
                 : -1);
  else {
    // BYTE data longer than four bytes goes to the area like UNDEFINED, under its own type.
    uint8_t* at = w.cur;
    check(w, fmt_exifmux_write_undefined(w.area, &w.cur, w.in->head, w.hlimit, e.tag, count, bytes));
    if (w.ok) tiff_memput16(&(at += 2), w.in->head, w.hlimit, T_BYTE);
  }
}

// The row written from its stored (table or application) value.
void put_stored(writer& w, const exif_tag_entry_t& e) {
  uint32_t count = e.count;
  uint32_t bytes = count * type_size(e.type);
  static const uint8_t zeros[8] = {};
  switch (e.type) {
    case T_BYTE:
    case T_ASCII:
    case T_UNDEF: {
      if (bytes <= 4) {
        uint8_t b[4] = {static_cast<uint8_t>(e.value >> 24), static_cast<uint8_t>(e.value >> 16),
                        static_cast<uint8_t>(e.value >> 8), static_cast<uint8_t>(e.value)};
        put_bytes_value(w, e, count, b);
      } else if (e.data) {
        put_bytes_value(w, e, count, e.data);
      } else {
        // A row switched on without data of its own: zeros of its count.
        uint8_t* at = w.area.cur;
        check(w, memput_padding(&w.area.cur, w.area.base, w.area.limit, bytes) == static_cast<int>(bytes) ? 0 : -1);
        w.area.cur = at;
        put_bytes_value(w, e, count, at);
      }
      return;
    }
    case T_SHORT: {
      if (count <= 2) {
        uint16_t v[2] = {static_cast<uint16_t>(count == 1 ? e.value : e.value >> 16), static_cast<uint16_t>(e.value)};
        check(w, fmt_exifmux_write_short(w.area, &w.cur, w.in->head, w.hlimit, e.tag, count, v));
        return;
      }
      if (e.data) {
        check(w, fmt_exifmux_write_short(w.area, &w.cur, w.in->head, w.hlimit, e.tag, count,
                                         reinterpret_cast<const uint16_t*>(e.data)));
        return;
      }
      break;
    }
    case T_LONG:
    case T_SLONG: {
      if (count == 1) {
        check(w, tiff_memput_ifd_entry(&w.cur, w.in->head, w.hlimit, e.tag, e.type, 1, e.value) == 12 ? 0 : -1);
        return;
      }
      if (e.data) {
        uint8_t* at = w.cur;
        check(w, fmt_exifmux_write_long(w.area, &w.cur, w.in->head, w.hlimit, e.tag, count,
                                        reinterpret_cast<const uint32_t*>(e.data)));
        if (w.ok && e.type == T_SLONG) tiff_memput16(&(at += 2), w.in->head, w.hlimit, T_SLONG);
        return;
      }
      break;
    }
    case T_RATIONAL:
    case T_SRATIONAL: {
      if (e.data) {
        if (e.type == T_RATIONAL)
          check(w, fmt_exifmux_write_rational(w.area, &w.cur, w.in->head, w.hlimit, e.tag, count,
                                              reinterpret_cast<const uint32_t*>(e.data)));
        else
          check(w, fmt_exifmux_write_srational(w.area, &w.cur, w.in->head, w.hlimit, e.tag, count,
                                               reinterpret_cast<const int32_t*>(e.data)));
        return;
      }
      // The resolutions' built-in 72/1; any other rational row without data of its own: zeros.
      if (e.tag == 0x011A || e.tag == 0x011B) {
        const uint32_t res[2] = {72, 1};
        check(w, fmt_exifmux_write_rational(w.area, &w.cur, w.in->head, w.hlimit, e.tag, 1, res));
        return;
      }
      break;
    }
    default: printk("unknown tag type: %d, tag code 0x%x", e.type, e.tag); return;
  }
  // Multi-value rows without data: zeros of their size behind the offset.
  uint8_t* at = w.area.cur;
  uint32_t off = static_cast<uint32_t>(w.area.cur - w.area.base) - 12 + w.area.tiff_pos;
  for (uint32_t k = 0; k < bytes; k += 8)
    check(w, memput_bytes(&w.area.cur, w.area.base, w.area.limit, bytes - k < 8 ? bytes - k : 8, zeros) < 0 ? -1 : 0);
  (void)at;
  check(w, tiff_memput16(&w.cur, w.in->head, w.hlimit, e.tag) == 2 ? 0 : -1);
  check(w, tiff_memput16(&w.cur, w.in->head, w.hlimit, e.type) == 2 ? 0 : -1);
  check(w, tiff_memput32(&w.cur, w.in->head, w.hlimit, count) == 4 ? 0 : -1);
  check(w, tiff_memput32(&w.cur, w.in->head, w.hlimit, off) == 4 ? 0 : -1);
}

uint32_t rec_u32(const exif_image_info_t& x, uint32_t at) {
  uint32_t v;
  memcpy(&v, reinterpret_cast<const uint8_t*>(&x) + at, 4);
  return v;
}
uint16_t rec_u16(const exif_image_info_t& x, uint32_t at) {
  uint16_t v;
  memcpy(&v, reinterpret_cast<const uint8_t*>(&x) + at, 2);
  return v;
}

void put_short(writer& w, uint16_t tag, uint32_t v) {
  check(w, tiff_memput_ifd_entry(&w.cur, w.in->head, w.hlimit, tag, T_SHORT, 1, v & 0xFFFF) == 12 ? 0 : -1);
}
void put_long(writer& w, uint16_t tag, uint32_t v) {
  check(w, tiff_memput_ifd_entry(&w.cur, w.in->head, w.hlimit, tag, T_LONG, 1, v) == 12 ? 0 : -1);
}

void put_text(writer& w, const exif_tag_entry_t& e, const char* text, char pad) {
  uint8_t buf[256] = {};
  uint32_t n = e.count < sizeof buf ? e.count : sizeof buf;
  for (uint32_t i = 0; i + 1 < n; i++) buf[i] = static_cast<uint8_t>(*text ? *text++ : pad);
  put_bytes_value(w, e, n, buf);
}

void put_printim(writer& w) {
  uint8_t b[40] = {'P', 'r', 'i', 'n', 't', 'I', 'M', 0, '0', '3', '0', '0'};
  uint8_t* c = b + 12;
  uint32_t pos = static_cast<uint32_t>(w.area.cur - w.area.base);
  tiff_memput16(&c, b, b + 40, 0);
  tiff_memput16(&c, b, b + 40, 3);
  const uint32_t entries[3][2] = {{1, 0x00220022}, {0x000A, 0}, {0x000B, pos + 34}};
  for (const auto& en : entries) {
    tiff_memput16(&c, b, b + 40, en[0]);
    tiff_memput32(&c, b, b + 40, en[1]);
  }
  check(w, fmt_exifmux_write_undefined(w.area, &w.cur, w.in->head, w.hlimit, 0xC4A5, 40, b));
}

void put_interop(writer& w) {
  put_long(w, 0xA005, static_cast<uint32_t>(w.area.cur - w.area.base) - 12 + w.area.tiff_pos);
  uint8_t*& c = w.area.cur;
  const uint8_t *b = w.area.base, *l = w.area.limit;
  int n = tiff_memput16(&c, b, l, 2);
  n += tiff_memput16(&c, b, l, 0x0001) + tiff_memput16(&c, b, l, T_ASCII) + tiff_memput32(&c, b, l, 4);
  n += memput_bytes(&c, b, l, 4, "R98");
  n += tiff_memput16(&c, b, l, 0x0002) + tiff_memput16(&c, b, l, T_UNDEF) + tiff_memput32(&c, b, l, 4);
  n += memput_bytes(&c, b, l, 4, "0100");
  n += tiff_memput32(&c, b, l, 0);
  check(w, n == 30 ? 0 : -1);
}

// A row from its built-in source.
void put_builtin(writer& w, const exif_tag_entry_t& e) {
  exifmux_module_t& m = g_mod;
  const exif_image_info_t& x = w.in->info;
  mw_image_info_t* r = w.r;
  switch (e.src) {
    case V_WIDTH: put_long(w, e.tag, r->width); return;
    case V_HEIGHT: put_long(w, e.tag, r->height); return;
    case V_THUMB_W: put_long(w, e.tag, r->thm_width); return;
    case V_THUMB_H: put_long(w, e.tag, r->thm_height); return;
    case V_DESCRIPTION: {
      char name[FMT_URL_UNITS + 1] = {};
      int k = 0;
      for (int i = 3; i < FMT_URL_UNITS && r->url[i]; i++) name[k++] = static_cast<char>(r->url[i] & 0xFF);
      put_text(w, e, name, 0);
      return;
    }
    case V_MAKE: put_text(w, e, "Quvorette", ' '); return;
    case V_MODEL: put_text(w, e, "Quvorette VL-9", ' '); return;
    case V_SOFTWARE: put_text(w, e, "Ver.1.0.000", 0); return;
    case V_DATE: {
      uint8_t d[20] = {};
      memcpy(d, r->date_time, 19);
      put_bytes_value(w, e, 20, d);
      return;
    }
    case V_PRINTIM: put_printim(w); return;
    case V_EXIF_PTR: put_long(w, e.tag, 12u * m.c0 + 14); return;
    case V_GPS_PTR: put_long(w, e.tag, 12u * (m.c0 + m.ce) + 20); return;
    case V_THUMB_OFS: put_long(w, e.tag, m.value_base - 12 + m.value_area); return;
    case V_THUMB_LEN:
      r->ifd1_len_pos = static_cast<uint32_t>(w.file_base + static_cast<uint64_t>(w.cur - w.in->head) + 8);
      put_long(w, e.tag, w.t);
      return;
    case V_INTEROP: put_interop(w); return;
    case V_RATIONAL:
    case V_SRATIONAL: {
      uint32_t pair[2] = {rec_u32(x, e.at - 4u), rec_u32(x, e.at)};
      if (e.src == V_RATIONAL)
        check(w, fmt_exifmux_write_rational(w.area, &w.cur, w.in->head, w.hlimit, e.tag, 1, pair));
      else
        check(w, fmt_exifmux_write_srational(w.area, &w.cur, w.in->head, w.hlimit, e.tag, 1,
                                             reinterpret_cast<const int32_t*>(pair)));
      return;
    }
    case V_U16: put_short(w, e.tag, rec_u16(x, e.at)); return;
    case V_LOW8: {
      uint8_t b[4] = {static_cast<uint8_t>(rec_u16(x, e.at) & 0xFF)};
      put_bytes_value(w, e, 1, b);
      return;
    }
    case V_ISO: {
      uint32_t iso = m.iso_rounding ? exifmux_round_iso(x.iso_speed) : x.iso_speed;
      if (e.type == T_LONG)
        put_long(w, e.tag, iso);
      else
        put_short(w, e.tag, iso);
      return;
    }
    case V_FLASH: put_short(w, e.tag, m.flash_low_bits ? x.flash & 7u : x.flash); return;
    case V_GAIN: put_short(w, e.tag, x.gain_control); return;
    case V_FLASHPIX: put_bytes_value(w, e, 4, x.flashpix_version); return;
    case V_BPP: {
      uint32_t pair[2] = {w.main_size, r->height * (r->width / 8)};
      check(w, fmt_exifmux_write_rational(w.area, &w.cur, w.in->head, w.hlimit, e.tag, 1, pair));
      return;
    }
    case V_TABLE: put_stored(w, e); return;
  }
}

void put_table(writer& w, const tag_table& t, uint16_t count, uint32_t next) {
  check(w, tiff_memput16(&w.cur, w.in->head, w.hlimit, count) == 2 ? 0 : -1);
  for (int i = 0; i < t.n && w.ok; i++) {
    const exif_tag_entry_t& e = t.rows[i];
    if (!e.state) continue;
    if (gated_off(e)) {
      if (e.state == 2) printk("tag code 0x%x is not supported on ExifVer 0x%x", e.tag, exif_version());
      continue;
    }
    if ((e.flags & S) || (e.state == 1 && e.src != V_TABLE))
      put_builtin(w, e);
    else
      put_stored(w, e);
  }
  check(w, tiff_memput32(&w.cur, w.in->head, w.hlimit, next) == 4 ? 0 : -1);
}

void put_app13(writer& w) {
  exifmux_module_t& m = g_mod;
  uint8_t*& c = w.cur;
  const uint8_t *b = w.in->head, *l = w.hlimit;
  memput_be16(&c, b, l, 0xFFED);
  memput_be16(&c, b, l, m.app13_size - 2);
  memput_bytes(&c, b, l, 14, "Photoshop 3.0");
  memput_bytes(&c, b, l, 4, "8BIM");
  memput_be16(&c, b, l, 0x0404);
  memput_padding(&c, b, l, 4);
  memput_be16(&c, b, l, m.app13_size - 30);
  for (const exif_tag_entry_t& e : g_iptc) {
    if (!e.state) continue;
    memput_byte(&c, b, l, 0x1C);
    memput_byte(&c, b, l, e.tag >> 8);
    memput_byte(&c, b, l, e.tag & 0xFF);
    memput_be16(&c, b, l, e.count);
    if (e.count <= 4) {
      for (uint32_t k = 0; k < e.count; k++) memput_byte(&c, b, l, e.value >> (8 * k));
    } else if (e.data) {
      memput_bytes(&c, b, l, e.count, e.data);
    } else {
      memput_padding(&c, b, l, e.count);
    }
  }
  if (m.app13_pad) memput_byte(&c, b, l, 0);
}

bool write_header(exifmux_instance_t* in, mw_image_info_t* r, uint32_t t, uint32_t main_size, uint64_t file_base) {
  exifmux_module_t& m = g_mod;
  memset(in->head, 0, in->head_size);
  memset(in->value, 0, in->value_size);
  writer w{in,
           r,
           in->head,
           in->head + in->head_size,
           {in->value, in->value, in->value + in->value_size, m.value_base},
           t,
           main_size,
           file_base};
  tiff_set_byte_order(true);
  if (r->has_exif_info)
    in->info = r->exif;
  else if (img_get_exif_info(r->capture_index, &in->info) != 0)
    memset(&in->info, 0, sizeof in->info);
  memput_be16(&w.cur, in->head, w.hlimit, 0xFFD8);
  if (m.app13_size) put_app13(w);
  memput_be16(&w.cur, in->head, w.hlimit, 0xFFE1);
  memput_be16(&w.cur, in->head, w.hlimit, m.value_base + m.value_area + t - 4);
  memput_bytes(&w.cur, in->head, w.hlimit, 6, "Exif\0");
  memput_be16(&w.cur, in->head, w.hlimit, 0x4D4D);
  memput_be16(&w.cur, in->head, w.hlimit, 42);
  memput_be32(&w.cur, in->head, w.hlimit, 8);
  bool gps = gps_on();
  uint32_t ifd1 = 12u * (m.c0 + m.ce) + 20 + (gps ? 12u * m.cg + 6 : 0);
  put_table(w, T_IFD0, m.c0, t ? ifd1 : 0);
  put_table(w, T_EXIF, m.ce, 0);
  if (gps) put_table(w, T_GPS, m.cg, 0);
  if (t) put_table(w, T_IFD1, m.c1, 0);
  return w.ok;
}

// ---- the pictures ----

struct picture {
  uint32_t* desc;
  uint8_t* start;   // host address in the ring
  uint32_t size;
};

struct ring {
  const uint8_t *base, *limit;
};
ring ring_of(const mw_image_info_t* r) {
  return {static_cast<const uint8_t*>(dram_ptr(r->pic_obj.base)),
          static_cast<const uint8_t*>(dram_ptr(r->pic_obj.limit - 1)) + 1};
}

bool picture_of(const mw_image_info_t* r, uint32_t* d, picture* p) {
  uint32_t start = d[2];
  if (r->pic_obj.limit <= r->pic_obj.base || start < r->pic_obj.base || start >= r->pic_obj.limit) return false;
  p->desc = d;
  p->start = static_cast<uint8_t*>(dram_ptr(start));
  p->size = d[3] >> 8;
  return true;
}

// A range of the picture (offset, length) to the stream, with the ring's wrap.
int put_range(const mw_image_info_t* r, const picture& p, uint32_t off, uint32_t n) {
  ring g = ring_of(r);
  if (!n) return 0;
  intptr_t at = fmt_ring_advance(off, p.start, g.base, g.limit);
  if (at < 0) return -1;
  return fmt_write_stream(r->p_source.ops, *r->p_source.handle, n, reinterpret_cast<const uint8_t*>(at), g.base,
                          g.limit);
}

// A picture body: the DSP's JPEG without SOI and APP0, its two DQT and four DHT segments merged.
int fmt_exifmux_write_stream(mw_image_info_t* r, const picture& p) {
  static const uint8_t DQT[4] = {0xFF, 0xDB, 0x00, 0x84}, DHT_LEN[2] = {0x01, 0xA2};
  const mw_stream_ops_t* s = r->p_source.ops;
  mw_stream_ctx_t* h = *r->p_source.handle;
  bool ok = p.size > DSP_HEADER && s->write(h, 4, DQT) == 4 && put_range(r, p, 24, 65) == 0 &&
            put_range(r, p, 93, 86) == 0 && s->write(h, 2, DHT_LEN) == 2 && put_range(r, p, 181, 29) == 0 &&
            put_range(r, p, 214, 179) == 0 && put_range(r, p, 397, 29) == 0 && put_range(r, p, 430, 179) == 0 &&
            put_range(r, p, DSP_HEADER, p.size - DSP_HEADER) == 0;
  if (!ok) {
    printk("fmt_exifmux_write_stream(): fmt_write_stream() fail.");
    r->error = 1;
    return -1;
  }
  return 0;
}

int put_soi(mw_image_info_t* r) {
  static const uint8_t SOI[2] = {0xFF, 0xD8};
  return r->p_source.ops->write(*r->p_source.handle, 2, SOI) == 2 ? 0 : -1;
}

int sink_fail(mw_image_info_t* r, const char* what) {
  printk("fmt_exifmux_process(): %s fail.", what);
  r->error = 1;
  return -1;
}

// The descriptors of one photo: the main picture (type 5, or not 6) and the type-6 one.
int select_pictures(mw_image_info_t* r, uint32_t n, picture* main, picture* six) {
  int id = r->pic_obj.id;
  main->desc = six->desc = nullptr;
  if (r->pic_mode == 2) {
    int avail = iavobj_check_avail_desc(id);
    for (uint32_t k = 1; k <= n + 1 && static_cast<int>(k) <= avail; k++) {
      int64_t at = iavobj_peek_next_frame(id, k);
      if (at < 0) break;
      uint32_t* d = fmt_desc_at(at);
      if (fmt_desc_classify(d) != 2 || d[0] == BITS_INFO_CONSUMED) continue;
      uint32_t type = d[3] & 7;
      if (!main->desc && type == TYPE_MAIN && !picture_of(r, d, main)) return -1;
      if (!six->desc && type == TYPE_THUMB && !picture_of(r, d, six)) return -1;
    }
    return main->desc && six->desc ? 0 : -2;
  }
  if (iavobj_check_avail_desc(id) < 2) return -2;
  for (uint32_t k = 1; k <= 2; k++) {
    int64_t at = iavobj_peek_next_frame(id, k);
    if (at < 0) return -2;
    uint32_t* d = fmt_desc_at(at);
    picture* p = (d[3] & 7) == TYPE_THUMB && !six->desc ? six : main;
    if (!picture_of(r, d, p)) return -1;
  }
  return main->desc && six->desc ? 0 : -2;
}

void release_pictures(mw_image_info_t* r, picture* a, picture* b) {
  if (r->pic_mode == 2) {
    if (a && a->desc) a->desc[0] = BITS_INFO_CONSUMED;
    if (b && b->desc) b->desc[0] = BITS_INFO_CONSUMED;
    return;
  }
  iavobj_remove_next_frame(r->pic_obj.id);
  iavobj_remove_next_frame(r->pic_obj.id);
}

bool take_blocks(exifmux_instance_t* in) {
  exifmux_module_t& m = g_mod;
  uint32_t hs = m.value_base + m.app13_size, vs = m.value_area;
  if (in->buffers_held && in->head_size >= hs && in->value_size >= vs) return true;
  if (in->buffers_held) {
    mw_mpl_rel(POOL, in->head_block);
    mw_mpl_rel(POOL, in->value_block);
    in->buffers_held = 0;
  }
  uintptr_t ha = 0, va = 0;
  if (mw_mpl_get(POOL, &ha, &in->head_block, hs) != 0 || !ha) {
    printk("fmt_exifmux_alloc_mem allocate fail");
    return false;
  }
  if (mw_mpl_get(POOL, &va, &in->value_block, vs) != 0 || !va) {
    mw_mpl_rel(POOL, in->head_block);
    printk("fmt_exifmux_alloc_mem allocate fail");
    return false;
  }
  in->head = reinterpret_cast<uint8_t*>(ha);
  in->value = reinterpret_cast<uint8_t*>(va);
  in->head_size = hs;
  in->value_size = vs;
  in->buffers_held = 1;
  return true;
}

// Header and value blocks to the stream.
int put_header(exifmux_instance_t* in, mw_image_info_t* r, uint32_t t, uint32_t main_size) {
  const mw_stream_ops_t* s = r->p_source.ops;
  mw_stream_ctx_t* h = *r->p_source.handle;
  if (!take_blocks(in)) return -1;
  int64_t base = s->getpos ? s->getpos(h) : 0;
  if (!write_header(in, r, t, main_size, base < 0 ? 0 : static_cast<uint64_t>(base))) return -1;
  uint32_t hs = g_mod.value_base + g_mod.app13_size;
  if (s->write(h, static_cast<int32_t>(hs), in->head) != static_cast<int>(hs) ||
      s->write(h, static_cast<int32_t>(g_mod.value_area), in->value) != static_cast<int>(g_mod.value_area))
    return sink_fail(r, "p_sink->write()");
  return 0;
}

uint32_t now_ms() {
  SYSTIM t = 0;
  get_tim(&t);
  return static_cast<uint32_t>(t);
}

// The screen-nail whole in APP2 segments of at most 65533 bytes (an empty last one when it divides).
int put_screennail(mw_image_info_t* r, const picture& p) {
  const mw_stream_ops_t* s = r->p_source.ops;
  mw_stream_ctx_t* h = *r->p_source.handle;
  uint32_t off = 0;
  for (;;) {
    uint32_t n = p.size - off < APP2_PAYLOAD ? p.size - off : APP2_PAYLOAD;
    uint8_t seg[4] = {0xFF, 0xE2, static_cast<uint8_t>((n + 2) >> 8), static_cast<uint8_t>(n + 2)};
    if (s->write(h, 4, seg) != 4 || put_range(r, p, off, n) != 0) return sink_fail(r, "fmt_write_stream()");
    off += n;
    if (n < APP2_PAYLOAD) return 0;
  }
}

int process_three_pic(exifmux_instance_t* in, mw_image_info_t* r, uint32_t n) {
  exifmux_module_t& m = g_mod;
  picture main{}, six{};
  int sel = select_pictures(r, n, &main, &six);
  if (sel != 0) return sel;
  if (main.size == 0 || six.size == 0) return -1;
  if (main.size == BITS_INFO_EOS_SIZE || six.size == BITS_INFO_EOS_SIZE) return 1;
  const mw_stream_ops_t* s = r->p_source.ops;
  mw_stream_ctx_t* h = *r->p_source.handle;
  if (m.second_pass) {
    // The thumbnail into its reserve. One that would not fit is left out (its length 0): it must not
    // run into the screen-nail behind the reserve.
    uint32_t t = six.size - 34;
    bool fits = six.size > DSP_HEADER && t <= m.thumb_reserve;
    if (!fits) printk("exifmux: thumbnail 0x%x does not fit its reserve 0x%x", t, m.thumb_reserve);
    int64_t end = s->getpos(h);
    if (s->seek(h, r->ifd1_len_pos, 0) < 0) return sink_fail(r, "p_sink->seek()");
    if (put_be32(s, h, fits ? t : 0) != 4) return sink_fail(r, "p_sink->write()");
    if (fits) {
      if (s->seek(h, r->thm_pos, 0) < 0) return sink_fail(r, "p_sink->seek()");
      if (put_soi(r) != 0 || fmt_exifmux_write_stream(r, six) != 0) return sink_fail(r, "fmt_exifmux_write_stream()");
      r->thm_size = t;
    }
    if (end >= 0) s->seek(h, end, 0);
    m.second_pass = 0;
    release_pictures(r, &main, &six);
    return 0;
  }
  r->thm_width = 160;
  r->thm_height = 120;
  fmt_exifmux_calc_needed_size();
  uint32_t t = m.thumb_reserve;
  layout(&t);
  uint32_t t0 = now_ms();
  if (put_header(in, r, t, main.size) != 0) return -1;
  printk("====exifmuxer takes %d ms to mux 3 jpeg", static_cast<int>(now_ms() - t0));
  if (t) {
    r->thm_pos = static_cast<uint32_t>(s->getpos(h));
    r->thm_size = t;
    if (put_padding(s, h, t) != static_cast<int>(t)) return sink_fail(r, "p_sink->write()");
  }
  if (put_screennail(r, six) != 0) return -1;
  if (fmt_exifmux_write_stream(r, main) != 0) return sink_fail(r, "fmt_exifmux_write_stream()");
  m.second_pass = 1;
  release_pictures(r, &main, &six);
  return 0;
}

// A motion-JPEG capture's picture: the object's next frame alone, a main picture without a thumbnail.
int select_alone(mw_image_info_t* r, picture* main) {
  int id = r->pic_obj.id;
  main->desc = nullptr;
  int64_t at = iavobj_check_avail_desc(id) >= 1 ? iavobj_peek_next_frame(id, 1) : -1;
  if (at < 0) return -2;
  return picture_of(r, fmt_desc_at(at), main) ? 0 : -1;
}

int process_photo(exifmux_instance_t* in, mw_image_info_t* r, uint32_t kind, uint32_t n) {
  exifmux_module_t& m = g_mod;
  picture main{}, six{};
  // Pictures taken while recording lie among the video frames (mode 2); a motion-JPEG capture's are
  // the object's frames one by one.
  const bool alone = kind == EXIFMUX_PHOTO_NO_THUMB && r->pic_mode != 2;
  int sel = alone ? select_alone(r, &main) : select_pictures(r, n, &main, &six);
  if (sel != 0) return sel;
  bool thumb = kind == EXIFMUX_PHOTO;
  if (main.size == 0 || (thumb && six.size == 0)) return -1;
  if (main.size == BITS_INFO_EOS_SIZE || (thumb && six.size == BITS_INFO_EOS_SIZE)) return 1;
  if (main.size <= DSP_HEADER || (thumb && six.size <= DSP_HEADER)) return -1;
  if (thumb)
    printk("==> Picture Size: thm %x full %x", six.size, main.size);
  else
    printk("==> Picture Size: full %x", main.size);
  fmt_exifmux_calc_needed_size();
  uint32_t t = thumb ? six.size - 34 : 0;
  layout(&t);
  uint32_t t0 = now_ms();
  if (put_header(in, r, t, main.size) != 0) return -1;
  printk("====exifmuxer takes %d ms to mux photo", static_cast<int>(now_ms() - t0));
  const mw_stream_ops_t* s = r->p_source.ops;
  mw_stream_ctx_t* h = *r->p_source.handle;
  if (t) {
    r->thm_pos = static_cast<uint32_t>(s->getpos(h));
    r->thm_size = t;
    if (put_soi(r) != 0 || fmt_exifmux_write_stream(r, six) != 0) return sink_fail(r, "fmt_exifmux_write_stream()");
  }
  if (fmt_exifmux_write_stream(r, main) != 0) return sink_fail(r, "fmt_exifmux_write_stream()");
  printk("====exifmuxer takes %d ms to write", static_cast<int>(now_ms() - t0));
  (void)m;
  if (alone)
    iavobj_remove_next_frame(r->pic_obj.id);
  else
    release_pictures(r, &main, thumb ? &six : nullptr);
  return 0;
}

// Kind 3: the thumbnail-class picture exactly as the DSP coded it.
int process_alone(mw_image_info_t* r) {
  int id = r->pic_obj.id;
  for (uint32_t k = 1; k <= 2 && static_cast<int>(k) <= iavobj_check_avail_desc(id); k++) {
    int64_t at = iavobj_peek_next_frame(id, k);
    if (at < 0) break;
    uint32_t* d = fmt_desc_at(at);
    picture p{};
    if ((d[3] & 7) != TYPE_THUMB || !picture_of(r, d, &p)) continue;
    if (p.size == 0 || p.size == BITS_INFO_EOS_SIZE) return p.size ? 1 : -1;
    if (put_range(r, p, 0, p.size) != 0) return sink_fail(r, "fmt_write_stream()");
    iavobj_remove_next_frame(id);
    iavobj_remove_next_frame(id);
    return 0;
  }
  return -2;
}

// ---- the format record ----

int exifmux_init() {
  exifmux_module_t& m = g_mod;
  if (m.initialised) {
    printk("QUVO Exifmux was inited before");
    return -1;
  }
  T_CMTX cm{TA_INHERIT, 0};
  ER_ID id = acre_mtx(&cm);
  if (id <= 0) {
    printk("QUVO Exifmux can't create mutex");
    return -1;
  }
  uintptr_t addr = 0;
  if (mw_mpl_get(POOL, &addr, &m.instances_block, sizeof(exifmux_instance_t) * MAX_INSTANCES) != 0 || !addr) {
    printk("FMT_EXIF: allocate context fail");
    return -1;
  }
  m.mutex = static_cast<ID>(id);
  m.instances = reinterpret_cast<exifmux_instance_t*>(addr);
  memset(static_cast<void*>(m.instances), 0, sizeof(exifmux_instance_t) * MAX_INSTANCES);
  m.max_instances = MAX_INSTANCES;
  m.thumb_reserve = EXIFMUX_THUMB_RESERVE;
  m.big_endian = 1;
  load_rows(g_ifd0, IFD0_ROWS, 33);
  load_rows(g_ifd1, IFD1_ROWS, 32);
  load_rows(g_exif, EXIF_ROWS, 70);
  load_rows(g_gps, GPS_ROWS, 32);
  load_rows(g_iptc, IPTC_ROWS, 20);
  m.initialised = 1;
  return 0;
}

int exifmux_set(uintptr_t a, uint32_t cmd, uintptr_t value) {
  if (a) return 0;
  exifmux_module_t& m = g_mod;
  if (!m.initialised) return -1;
  auto* p = reinterpret_cast<const exif_tag_param_t*>(value);
  int r = 0;
  loc_mtx(m.mutex);
  switch (cmd) {
    case EXIFMUX_SET_IFD1: r = p ? set_tag(p, true) : -1; break;
    case EXIFMUX_SET_IFD0: r = p ? set_tag(p, false) : -1; break;
    case EXIFMUX_DISABLE_IFD1: r = p ? disable_tag(p->tag, true) : -1; break;
    case EXIFMUX_DISABLE_IFD0: r = p ? disable_tag(p->tag, false) : -1; break;
    case EXIFMUX_THREE_PIC:
      m.three_pic = static_cast<uint8_t>(value & 0xFF);
      m.second_pass = 0;
      break;
    case EXIFMUX_SAVE_YUV: m.save_yuv = value ? 1 : 0; break;
    case EXIFMUX_SAVE_RAW: m.save_raw = value ? 1 : 0; break;
    case EXIFMUX_ISO_ROUNDING: m.iso_rounding = value ? 1 : 0; break;
    case EXIFMUX_FLASH_LOW_BITS: m.flash_low_bits = value ? 1 : 0; break;
    case EXIFMUX_SET_GPS: r = p ? set_gps(p) : -1; break;
    case EXIFMUX_SET_IPTC: r = p ? set_iptc(p) : -1; break;
    default: r = -1; break;
  }
  unl_mtx(m.mutex);
  return r;
}

int exifmux_get(uintptr_t, uint32_t, uintptr_t) { return -1; }

int exifmux_open(mw_format_ctx_t* ctx) {
  exifmux_module_t& m = g_mod;
  if (!m.initialised || !ctx || !ctx->info) return -1;
  auto* r = static_cast<mw_image_info_t*>(ctx->info);
  loc_mtx(m.mutex);
  exifmux_instance_t* in = nullptr;
  for (int i = 0; i < m.max_instances && !in; i++)
    if (!m.instances[i].in_use) in = &m.instances[i];
  if (!in) {
    unl_mtx(m.mutex);
    printk("QUVO exifmux has too many instances");
    return -1;
  }
  memset(static_cast<void*>(in), 0, sizeof *in);
  in->index = static_cast<uint8_t>(in - m.instances);
  in->in_use = 1;
  ctx->instance = in;
  m.three_pic = r->three_pic ? 1 : 0;
  printk(m.three_pic ? "3 JPEG mode turned on" : "3 JPEG mode turned off");
  tiff_set_byte_order(true);
  fmt_exif_date_text(r->date_time);
  unl_mtx(m.mutex);
  return 0;
}

int exifmux_close(mw_format_ctx_t* ctx) {
  exifmux_module_t& m = g_mod;
  if (!ctx || !ctx->instance) return -1;
  auto* in = static_cast<exifmux_instance_t*>(ctx->instance);
  int result = 0;
  loc_mtx(m.mutex);
  if (in->buffers_held) {
    int e = mw_mpl_rel(POOL, in->head_block);
    if (e != 0) {
      printk("fmt_exifmux_close() release head mem fail %x", e);
      result = e;
    }
    e = mw_mpl_rel(POOL, in->value_block);
    if (e != 0) {
      printk("fmt_exifmux_close() release info mem fail %x", e);
      result = e;
    }
  }
  memset(static_cast<void*>(in), 0, sizeof *in);
  ctx->instance = nullptr;
  unl_mtx(m.mutex);
  return result;
}

// The debug dumps of the picture just written, into the task's current directory.
void dumps(const mw_image_info_t* r) {
  exifmux_module_t& m = g_mod;
  if (!m.save_yuv && !m.save_raw) return;
  bool wrote = false;
  auto dump = [&](const char* ext, uint32_t addr, uint64_t bytes) {
    char name[24];
    snprintf(name, sizeof name, "%u%s", m.dump_counter, ext);
    char16_t wname[24] = {};
    for (int i = 0; name[i]; i++) wname[i] = static_cast<char16_t>(name[i]);
    const mw_stream_ops_t* s = r->p_source.ops;
    mw_stream_ctx_t* h = mw_stream_get_context();
    if (!h) return;
    uint32_t phys = addr | 0xC0000000u;
    if (bytes && uint64_t{phys} + bytes <= 0xC8000000u && s->open(h, wname, u"w") == 0) {
      s->write(h, static_cast<int32_t>(bytes), dram_ptr(phys));
      s->close(h);
      wrote = true;
    }
    mw_stream_rel_context(h);
  };
  if (m.save_yuv) {
    uint32_t y = 0, uv = 0, pitch = 0;
    dsp_get_encode_pic_info(&y, &uv, &pitch);
    if (!y || !uv) {
      printk("Exifmux: Cannot save yuv data except ENCODE_mode");
    } else {
      printk("Yaddr = %x %x", y, uv);
      dump(".Y", y, uint64_t{r->width} * r->height);
      dump(".UV", uv, uint64_t{r->width} * r->height);
    }
  }
  if (m.save_raw) {
    uint32_t raw = dsp_get_raw_pic_addr();
    if (!raw)
      printk("Exifmux: Cannot save bayer data except ENCODE_mode");
    else
      dump(".RAW", raw, uint64_t{r->width} * r->height * 2);
  }
  if (wrote) m.dump_counter++;
}

int exifmux_process(mw_format_ctx_t* ctx, uint32_t kind, uintptr_t arg, uintptr_t) {
  if (!ctx || !ctx->info || !ctx->instance) return -1;
  auto* r = static_cast<mw_image_info_t*>(ctx->info);
  auto* in = static_cast<exifmux_instance_t*>(ctx->instance);
  if (!r->p_source.ops || !r->p_source.handle || !*r->p_source.handle) return -1;
  auto n = static_cast<uint32_t>(arg);
  int result;
  if (kind == EXIFMUX_PICTURE_ALONE)
    result = process_alone(r);
  else if (kind == EXIFMUX_PHOTO && g_mod.three_pic)
    result = process_three_pic(in, r, n);
  else if (kind == EXIFMUX_PHOTO || kind == EXIFMUX_PHOTO_NO_THUMB)
    result = process_photo(in, r, kind, n);
  else
    return -1;
  if (result == 0) dumps(r);
  return result;
}

int exifmux_func(uint32_t cmd, uintptr_t arg) {
  static constexpr const char16_t* JPG[] = {u"JPG", nullptr};
  switch (cmd) {
    case MW_FMT_ACCEPT_URL: return fmt_accept_ext(reinterpret_cast<const char16_t*>(arg), JPG);
    case MW_FMT_GET_KIND:
    case MW_FMT_QUERY: return 1;
    default: printk("EXIFMUX fmt_exifmux_func() no such command 0x%x", cmd); return -1;
  }
}

}   // namespace

uint32_t exifmux_round_iso(uint32_t v) {
  if (v < 50 || v > 51200) return v;
  for (uint32_t l = 50; l <= 25600; l *= 2)
    if (v <= 2 * l) return v - l < 2 * l - v ? l : 2 * l;
  return v;
}

const mw_format_ops_t fmt_exifmux_rec = {exifmux_init,  exifmux_set,     exifmux_get, exifmux_open,
                                         exifmux_close, exifmux_process, exifmux_func};
