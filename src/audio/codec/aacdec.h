// AAC decoder: turns one coded AAC-LC frame (raw access unit, ADIF, ADTS or LOAS/LATM) of at most two
// channels into 16-bit PCM. Single instance, no allocation, no kernel calls: its state lives in static
// records and in the working block that the caller hands over at `mem_base`; it reports through the one
// interface record `aacdec_info`.
//
// Use: set mem_base, aacdec_setup(); set format (and raw_rate for raw streams), aacdec_open(); then per frame
// set in_ptr, in_bytes, in_window (= in_bytes, at most 2048) and out_pcm, aacdec_set_input(), aacdec_decode(),
// read error / out_ready / sample_rate / channels / frame_len / consumed and advance the input by consumed.
#pragma once

#include <cstdint>

enum aacdec_format_t : int32_t {
  AACDEC_FORMAT_RAW = 0,
  AACDEC_FORMAT_ADIF = 1,
  AACDEC_FORMAT_ADTS = 2,
  AACDEC_FORMAT_LATM = 3,
};

// Transport state of the current call.
enum : uint8_t {
  AACDEC_STATE_SEARCH = 0,
  AACDEC_STATE_SYNC_FOUND = 1,
  AACDEC_STATE_LATM_HEADER = 2,
  AACDEC_STATE_LATM_CONFIG = 3,
  AACDEC_STATE_READY = 4,
};

enum : uint8_t {
  AACDEC_MODE_MONO = 0,
  AACDEC_MODE_PAIR = 1,
  AACDEC_MODE_TWO_SINGLE = 2,
  AACDEC_MODE_PARAMETRIC = 3,
};

// Error codes; texts in aacdec_error_text().
enum : int32_t {
  AAC_DEC_OK = 0,
  AAC_DEC_ADTS_SYNC_ERROR = 0x1000,
  AAC_DEC_LOAS_SYNC_ERROR = 0x1001,
  AAC_DEC_ADTS_SYNCWORD_ERROR = 0x1002,
  AAC_DEC_LOAS_SYNCWORD_ERROR = 0x1003,
  AAC_DEC_ADIF_SYNCWORD_ERROR = 0x1004,
  AAC_DEC_UNSUPPORTED_FORMAT = 0x1005,
  AAC_DEC_DECODE_FRAME_ERROR = 0x1006,
  AAC_DEC_CRC_CHECK_ERROR = 0x1007,
  AAC_DEC_INVALID_CODE_BOOK = 0x1008,
  AAC_DEC_UNSUPPORTED_WINOW_SHAPE = 0x1009,
  AAC_DEC_PREDICTION_NOT_SUPPORTED_IN_LC_AAC = 0x100a,
  AAC_DEC_UNIMPLEMENTED_CCE = 0x100b,
  AAC_DEC_UNIMPLEMENTED_GAIN_CONTROL_DATA = 0x100c,
  AAC_DEC_UNIMPLEMENTED_EP_SPECIFIC_CONFIG_PARSE = 0x100d,
  AAC_DEC_UNIMPLEMENTED_CELP_SPECIFIC_CONFIG_PARSE = 0x100e,
  AAC_DEC_UNIMPLEMENTED_HVXC_SPECIFIC_CONFIG_PARSE = 0x100f,
  AAC_DEC_OVERWRITE_BITS_IN_INPUT_BUFFER = 0x1010,
  AAC_DEC_CANNOT_REACH_BUFFER_FULLNESS = 0x1011,
  AAC_DEC_TNS_RANGE_ERROR = 0x1012,
};
constexpr int AACDEC_ERROR_TEXT_LEN = 64;
constexpr int AACDEC_ERROR_COUNT = 0x1012 - 0xfff + 1;   // index = code - 0xfff, code 0 at index 0
extern const char aacdec_error_texts[AACDEC_ERROR_COUNT][AACDEC_ERROR_TEXT_LEN];
// The text of a code, or "" for a code outside the table.
const char* aacdec_error_text(int32_t code);

// Size of the working block the caller hands over at mem_base (4-byte aligned).
constexpr uint32_t AACDEC_WORK_BYTES = 70220;
constexpr int32_t AACDEC_MAX_INPUT_WINDOW = 2048;
constexpr int32_t AACDEC_MAX_FRAME_WORDS = 2048;

// The interface record; field order as the audio decoder task knows it.
struct aacdec_info_t {
  uint8_t state;              // transport state of the current call
  uint8_t channel_mode;       // AACDEC_MODE_*
  int32_t format;             // caller: aacdec_format_t
  int32_t header_kind;        // 0 raw/LATM, 1 ADIF, ADTS: the core's ADIF flag, 15 other formats
  int32_t latm_object_type;   // LATM: audio object type of the StreamMuxConfig
  int32_t profile;            // 1 = LC
  int32_t sbr_mono;
  int32_t sbr_mode;        // 0 none, 1 SBR, 3 SBR with parametric stereo
  int32_t frame_len;       // samples per channel written by the last call
  int32_t channels;        // 1 or 2
  int32_t caller_word1;    // caller's own
  int32_t in_window;       // caller: bytes of the input ring (at most 2048)
  int32_t raw_blocks;      // raw data blocks announced by the current ADTS header
  int32_t downmix;         // caller: output a stereo SBR stream as mono
  int32_t caller_word2;    // caller's own
  int32_t raw_rate;        // caller: sample rate of a raw stream, used by open
  int32_t error;           // 0 or the code of the last call
  int32_t sample_rate;     // output rate in Hz
  int32_t core_rate;       // rate of the AAC core
  int32_t frames;          // frames output since set-up
  int32_t errors;          // failed decode calls since power-on
  int8_t sbr_same_rate;    // caller: keep SBR output at the core rate
  int32_t consumed;        // bytes of input consumed by the last call
  int32_t in_bytes;        // caller: bytes of input available
  uint32_t* out_pcm;       // caller: frame_len words, first channel in the low half
  const uint8_t* in_ptr;   // caller: first byte of input
  uint8_t out_ready;       // 1 when the call wrote a frame
  uint8_t* mem_base;       // caller: working block of AACDEC_WORK_BYTES
  char revision[8];        // "1391"
  char build_path[128];
};

extern aacdec_info_t aacdec_info;

void aacdec_setup();
void aacdec_open();
void aacdec_set_input();
void aacdec_decode();
