// Production calibration driven by a one-line script on the card ("cal wb 1 ...", "cal status all"):
// the script reader, the countdown on the screen, the result texts, the calibration blocks kept in
// the "calib" data objects with their header checks, and what the start-up hands on of them. The
// measurements themselves are the sites' (cal_sites.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Sites and commands ----
constexpr int CAL_SITES = 13;
enum cal_site_id : int {
  CAL_ALL = 0,
  CAL_AF = 1,
  CAL_GYRO = 2,
  CAL_MSHUTTER = 3,
  CAL_IRIS = 4,
  CAL_LSC = 5,
  CAL_VIGNETTE = 6,
  CAL_BADPIXEL = 7,
  CAL_WB = 8,
  CAL_ISO = 9,
  CAL_BLC = 10,
  CAL_FF = 11,
  CAL_TILT = 12,
};
constexpr int CAL_CMD_STATUS = 0xf0, CAL_CMD_RESET = 0xf1;
// The site's name as the script writes it ("all", "af", ... "tilt"); a command's for 0xf0 and 0xf1;
// "" for anything else.
const char* cal_site_name(int code);
// The site of a name as the script writes it, -1 for none.
int cal_find_site(const char* word);

// ---- The script reader ----
constexpr int CAL_PARAMS = 14, CAL_TOKENS = 16, CAL_TOKEN_CHARS = 19;
constexpr int CAL_STREAMS = 4, CAL_MEMORY_STREAM = 4;
// The tokenizer's answer for a line that does not fit the token table (a token of more than 19
// characters, or more than 16 tokens): the whole line is read and refused.
constexpr int CAL_LINE_TOO_LONG = -2;

// 0 when a command was parsed (cal_parsed_code and cal_param hold it), -1 otherwise. 8-bit path.
int cal_run_script(const char* path);
// One line of tokens from a stream (0-3 a file opened with cal_open_stream, 4 the memory stream):
// the number of tokens of the first line that has any, 0 at the end of the data, CAL_LINE_TOO_LONG.
int cal_read_tokens(int stream);
// The memory stream read by stream 4 (the bytes are not copied: they must outlive the reading).
void cal_set_memory_stream(const uint8_t* data, size_t size);
const char* cal_token(int i);
// 0 with the code and the parameters set, -1 when the tokens are no command.
int cal_parse_command();
int cal_parsed_code();
int16_t cal_param(int i);
// An optional "-", then "0x" for base 16; each further character c counts c - '0' up to '9', else
// c - 0x37: hexadecimal digits are written in upper case (a lower-case 'f' counts 47), nothing is
// checked.
int cal_parse_number(const char* text);

// ---- Results ----
struct cal_result {
  uint8_t status;   // the site's new status
  uint8_t error;    // 0 OK, else the error texts' code
  uint8_t count;    // values, at most 4
  int32_t value[4];
};
constexpr int CAL_ERRORS = 21;
const char* cal_error_text(int error);
// The text of a result: "OK:wb calibration:   1  ", "NG:INVALID PARAMETERS ...", "[STATUS]af: 0x1",
// "[RESET]gyro". 'out' holds at least CAL_TEXT_BYTES.
constexpr size_t CAL_TEXT_BYTES = 256;
int cal_format_result(int code, const cal_result& result, char* out);

// The message line (object 355) in the language of the preferences: entry 0 writes text slot 604,
// entry 1 slot 31 (blank slots with room for a result; the pack's slot 30 is the notices' blank).
void cal_show_ok(int entry, const char* text);
void cal_show_ng(int entry, const char* text);
void cal_show_result(int answer, const char* text);   // OK for 0, NG for -1, nothing else
void cal_show_processing();
constexpr uint32_t CAL_OBJ_FRAME = 352, CAL_OBJ_COUNT_2 = 353, CAL_OBJ_COUNT_1 = 354, CAL_OBJ_LINE = 355,
                   CAL_OBJ_BACK = 356;
constexpr uint32_t CAL_SLOT_LINE[2] = {604, 31};

// The countdown on application timer 1: 7 seconds, then the parsed command runs.
void calib_timer_handler(int why);
int cal_countdown();
// The command parsed runs at once, as at the countdown's end (the console's stand-in for the card
// check); the text shown is copied to 'text' when given.
int cal_run_parsed(char* text);

// The fixed-lens focus value: the mean of the first values of the AF tiles of the image pipeline's
// latest statistics (0 without tiles).
uint32_t cal_fixed_lens_value();
// The 3A off and the statistics on, as the value is read; the value shown as OK on the message line.
void cal_fixed_lens_begin();
void cal_show_fixed_lens_value();
// The "ff" site shows that value on the message line every second (application timer 1) until a key
// is pressed: cal_ff_key takes that key (true: the word is used up), and ends the display.
bool cal_ff_running();
bool cal_ff_key(uint32_t word);

// ---- The calibration blocks ----
// calib ID 1 the status block, 2 sites 1-4, 3 sites 5-7, 4 sites 8-10, 5 unused (object = ID - 1).
constexpr uint32_t CAL_BLOCK_BYTES[6] = {0, 1024, 4096, 430080, 2048, 256};
struct cal_block_desc {
  uint32_t id;
  uint32_t size;
  uint8_t* data;
};
// The status block: per site 16 bytes {device id, version, status, enable, u32 size, 8 reserved},
// from 0x100 a 32-byte result text per site.
constexpr uint32_t CAL_STATUS_TEXT = 0x100, CAL_STATUS_TEXT_BYTES = 32;
uint8_t* cal_status_block();
// A site's data area in RAM and its size (nullptr for 0, 11, 12 and others).
uint8_t* cal_site_area(int site, uint32_t* size = nullptr);

int cal_load_data(int id, cal_block_desc* out);
int cal_save_data(int site);
// The unit's white-balance calibration record (24 bytes) into its site's area, saved.
int cal_store_wb(const uint8_t rec[24]);
int cal_reset_site(int site);
int cal_check_site(int site);
int cal_apply_site(int site);
int cal_set_site_status(int site, uint8_t status, const char* text);
int cal_get_site_status(int site, uint8_t* status, char* text);
int cal_save_status_block();
void cal_set_expected_headers(const uint8_t* table);   // 13 x 16 bytes
void cal_reset_status_block();
void cal_copy_status_block(uint8_t* out);
void cal_init();
void cal_startup_load();

// Whether the bad-pixel area holds a stored map (the load after a video-mode switch unpacks it).
bool cal_badpixel_stored();

// The working white-balance record the start-up made of the stored one (twelve gains).
const uint16_t* cal_wb_working();

// ---- The sites (cal_sites.cpp) ----
int cal_run_site(int site, const int16_t* params, cal_result* result);
// The built-in defaults: the white-balance record (24 bytes) and the lens-shading table's 67 entries.
extern const uint8_t CAL_WB_DEFAULT[24];
extern const uint8_t CAL_LSC_DEFAULT[67 * 3];

// `t cal run PATH | status [SITE] | reset SITE` (stands in for the card check).
int cal_tcmd_register();
