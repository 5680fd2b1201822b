// The raw encode from a file: a raw Bayer picture read from the card into the DSP's raw buffer is
// coded as a photo with the image parameters the request carries (a tuning tool's way of trying
// parameters on one stored picture).
#pragma once

#include <cstdint>

// The raw-encode record. Its first 20 bytes are the raw-capture parameters the capture during video
// takes: the input format, the Bayer pattern and the sample resolution (bytes 0-2), the raw
// picture's address twice (u32 at 4 and 8, written here), its pitch twice (u16 at 12 and 14, bytes),
// its height and width (u16 at 16 and 18). Then the image parameters, each in its request's form:
// white-balance gains (u16 red, green, blue), the RGB-to-RGB matrix, the RGB-to-YUV record, the
// CFA noise filter, the luma sharpness, an option byte, the tone curve; and the file's name (8-bit
// characters, NUL-terminated within its room).
constexpr uint32_t IMG_RAW_ENC_WB_AT = 0x14, IMG_RAW_ENC_RGB2RGB_AT = 0x1A, IMG_RAW_ENC_RGB2YUV_AT = 0x2C,
                   IMG_RAW_ENC_CFA_AT = 0x44, IMG_RAW_ENC_SHARPNESS_AT = 0x4E, IMG_RAW_ENC_OPTION_AT = 0x59,
                   IMG_RAW_ENC_TONE_AT = 0x5A, IMG_RAW_ENC_NAME_AT = 0x65E;
constexpr uint32_t IMG_RAW_ENC_NAME_BYTES = 64;
constexpr uint32_t IMG_RAW_ENC_REC_BYTES = IMG_RAW_ENC_NAME_AT + IMG_RAW_ENC_NAME_BYTES;
// The raw-capture parameters' fields.
constexpr uint32_t IMG_RAW_PAR_ADDR_AT = 4, IMG_RAW_PAR_ADDR2_AT = 8, IMG_RAW_PAR_PITCH_AT = 12,
                   IMG_RAW_PAR_HEIGHT_AT = 16, IMG_RAW_PAR_WIDTH_AT = 18;

// The file named in rec into the raw buffer, the record's parameters sent, the recorder switched to
// its raw-encode capture and waited for until the image kernel asks for video again. The file's size;
// a negative error when the file cannot be read (nothing is posted then), or -1 when the movie
// recorder is not in preview, the file or the picture the record describes does not fit the raw
// buffer, or the capture never ends.
int img_raw_encode_from_file(uint8_t* rec);
// The option byte of the last raw encode (the DSP's raw-encode path reads it).
extern uint8_t img_raw_encode_option;
