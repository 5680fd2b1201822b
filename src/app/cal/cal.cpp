// The calibration framework: the script reader (one line of a file on the card), the countdown and
// the message line, the result texts, and the five calibration blocks of the "calib" data objects,
// loaded at every start-up, rebuilt from the defaults when their size is wrong, saved after a
// site's successful run.
#include "cal.h"

#include <cstdio>
#include <cstring>

#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_osd_text.h"
#include "src/drivers/periph/lens.h"
#include "src/drivers/vin/ov5653.h"
#include "src/mw/mw_api.h"
#include "src/storage/ff.h"
#include "src/storage/nvd/nvd.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"
#include "io.h"

namespace {

// ---- Names and texts ----
constexpr const char* SITE_NAMES[CAL_SITES] = {"all",      "af", "gyro", "mshutter", "iris", "lsc", "vignette",
                                               "badpixel", "wb", "iso",  "blc",      "ff",   "tilt"};
// A system command's code has 0xf as its high nibble, which is how run_now tells it from a site
// number; cal_site_name looks up the names here.
struct command_name {
  int code;
  const char* name;
};
constexpr command_name COMMANDS[] = {{CAL_CMD_STATUS, "status"}, {CAL_CMD_RESET, "reset"}};

// Indexed by cal_result's error, so the order must stay in step with the error numbers;
// cal_error_text also uses entry 1 for a number outside the table.
constexpr const char* ERROR_TEXTS[CAL_ERRORS] = {
    "RESULT",
    "NORMAL ERROR",
    "INVALID PARAMETERS",
    "NOT SUPPORTED",
    "NO GYRO DEVICE",
    "EXCEED THRESHOLD FOR DARK PIXEL(1XBIN)",
    "EXCEED THRESHOLD FOR DARK PIXEL(2XBIN)",
    "EXCEED THRESHOLD FOR DARK PIXEL(4XBIN)",
    "EXCEED THRESHOLD FOR BRIGHT PIXEL(1XBIN)",
    "EXCEED THRESHOLD FOR BRIGHT PIXEL(2XBIN)",
    "EXCEED THRESHOLD FOR BRIGHT PIXEL(4XBIN)",
    "COMPRESS BADPIXEL MAP ERROR",
    "ZOOM STEP MUST BE INCREASING",
    "LIGHTING IS TOO STRONG",
    "EXCEED THRESHOLD FOR VIGNETTE GAIN",
    "EXCEED THRESHOLD FOR WB",
    "EXCEED THRESHOLD FOR BLC",
    "EXCEED THRESHOLD FOR GRAY PIXEL(STILL)",
    "MSHUTTER DELAY TIME CANNOT CONVERGE",
    "MSHUTTER LIGHTING IS ABNORMAL",
    "GYRO SHAKE CALIBRATION FAIL",
};

// ---- The script reader's state ----
constexpr uint32_t STREAM_BUFFER = 100;
// One buffered input file: left bytes are still unread, starting at buf[pos]. next_char refills
// the buffer when left reaches 0, so a zeroed stream with a file set starts by reading.
struct cal_stream {
  FF_FILE* file;
  uint8_t buf[STREAM_BUFFER];
  uint32_t left;
  uint32_t pos;
};
// The one parse and run state, passed on by call order: cal_read_tokens fills token,
// cal_parse_command turns that into code and param, and run_now fills result. A code of -1 means
// no command is waiting.
struct cal_reader {
  int code = -1;
  int16_t param[CAL_PARAMS] = {};
  uint32_t chars = 0;
  cal_stream stream[CAL_STREAMS] = {};
  const uint8_t* mem = nullptr;
  size_t mem_size = 0, mem_pos = 0;
  char token[CAL_TOKENS][CAL_TOKEN_CHARS + 1] = {};
  cal_result result = {};
};
cal_reader g_rd;

// ---- The countdown ----
constexpr int COUNTDOWN_START = 7;
// Lowered by one on each tick of calib_timer_handler and put back to 7 by finish, so the next
// countdown starts whole.
int g_counter = COUNTDOWN_START;
int g_last_site = -1;

// ---- The calibration blocks ----
uint8_t g_status[1024];
uint8_t g_status_loaded[1024];   // as the start-up found it on the flash
uint8_t g_block2[4096];
// Block 3 (sites 5-7) lives in the cached heap when it can: the image pipeline packs the bad-pixel
// maps straight into the bad-pixel area by its DRAM address. The static copy serves a camera whose
// heap had no room (its bad-pixel maps then stay unstored, with a line saying so).
uint8_t g_block3_static[430080];
// Null until block3() picks the heap or the static copy; after that the choice holds until the
// next cal_startup_load.
uint8_t* g_block3;
// Picks block 3's memory on first use. The size is the sum of the block's three areas: 512 + 71168
// + 358400 = 430080 bytes. Pool memory is cleared here, so a site not yet loaded reads as zeros on
// either path.
uint8_t* block3() {
  if (g_block3) return g_block3;
  VP mem = nullptr;
  if (get_mpl(MEM_POOL_CACHED, sizeof g_block3_static, &mem) == E_OK) {
    g_block3 = static_cast<uint8_t*>(mem);
    memset(g_block3, 0, sizeof g_block3_static);
  } else {
    g_block3 = g_block3_static;
  }
  return g_block3;
}
uint8_t g_block4[2048];
uint8_t g_block5[256];
// The headers the running program expects, 16 bytes per site. cal_check_site compares with them,
// cal_reset_site copies from them, and cal_init builds a new status block out of them.
uint8_t g_expected[CAL_SITES * 16];
// Six gains followed by their six divisors, as cal_apply_site reads them from the white-balance
// area.
uint16_t g_wb_working[12];

// The status block begins with one 16-byte header per site, so site 3's is at byte 48; the sites'
// result texts follow from CAL_STATUS_TEXT.
constexpr uint32_t HEADER = 16;
constexpr uint32_t H_DEVICE = 0, H_VERSION = 1, H_STATUS = 2, H_ENABLE = 3, H_SIZE = 4;
constexpr uint32_t STATUS_OBJECT_BYTES = 1024;

// Where a site's data lie: the calibration block and the place inside it. Calibration IDs count
// from 1, the stored objects from 0, hence the id - 1 in the storage calls.
struct site_area {
  int id;   // calib ID; 0: the site keeps no data
  uint32_t offset, size;
};
// Sites of one block lie end to end and are saved together. In block 3 the vignette starts at
// 0x200 and its 71168 bytes end at 0x11800, where the bad pixels begin. Moving or resizing an area
// shifts the meaning of data already on the flash.
constexpr site_area AREAS[CAL_SITES] = {
    {0, 0, 0},         {2, 0x000, 2048},     {2, 0x800, 256}, {2, 0x900, 256}, {2, 0xa00, 256}, {3, 0x000, 512},
    {3, 0x200, 71168}, {3, 0x11800, 358400}, {4, 0x000, 256}, {4, 0x100, 256}, {4, 0x200, 256}, {0, 0, 0},
    {0, 0, 0},
};
// The expected headers' sizes: the vignette's says 71680, 512 bytes more than its area.
constexpr uint32_t HEADER_SIZES[CAL_SITES] = {0, 2048, 256, 256, 256, 512, 71680, 358400, 256, 256, 256, 0, 0};
// Raising a site's version discards its stored data at the next start: the stored header then no
// longer matches, and cal_apply_site resets the site.
constexpr uint8_t VERSIONS[CAL_SITES] = {0, 1, 1, 1, 1, 1, 1, 2, 1, 1, 2, 0, 0};
constexpr uint32_t BLACK_LEVEL_BYTES = 40;

uint8_t* block(int id) {
  switch (id) {
    case 1: return g_status;
    case 2: return g_block2;
    case 3: return block3();
    case 4: return g_block4;
    case 5: return g_block5;
    default: return nullptr;
  }
}

// Stores the low byte first and byte by byte, so the target needs no alignment; the bad-pixel
// descriptor has its 32-bit fields at offsets such as 6 and 14.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool valid_site(int site) { return site >= 0 && site < CAL_SITES; }
uint8_t* header(int site) { return g_status + HEADER * static_cast<uint32_t>(site); }
int stored_size(int id) { return nvd_obj_get_size(NVD_CALIB, id - 1); }
// An object of another size counts as absent: the status block is then neither loaded from it nor
// saved over it.
bool status_object_present() { return stored_size(1) == static_cast<int>(STATUS_OBJECT_BYTES); }
// While the start-up rebuilds blocks, its sites' resets leave the status block to one save at the end:
// each save rewrites the object on the flash (tens of milliseconds, more once the flash is nearly
// full), and a first start resets ten sites.
bool g_hold_status_saves = false;
// Does nothing while the hold is set, so whoever sets the hold must clear it and call this
// afterwards, or the changed headers stay in memory alone.
void save_status_if_present() {
  if (!g_hold_status_saves && status_object_present()) cal_save_status_block();
}

// The sensor's id byte keys the data of sites 5-7: another sensor's shading is not this one's.
uint8_t sensor_id() {
  // A sensor that gives no status counts as id 0, which then goes into the expected headers of
  // sites 5-7 like a real id.
  sensor_status_t st{};
  return sensor_get_status(&st) == 0 ? st.header[1] : 0;
}

// ---- Reading ----
int next_char(int s) {
  if (s == CAL_MEMORY_STREAM) {
    if (g_rd.mem_pos >= g_rd.mem_size) return -1;
    g_rd.chars++;
    return g_rd.mem[g_rd.mem_pos++];
  }
  if (s < 0 || s >= CAL_STREAMS) return -1;
  cal_stream& st = g_rd.stream[s];
  if (st.left == 0) {
    if (!st.file) return -1;
    // A short read is no error: left takes the count really read, and the end shows at the next
    // refill.
    int64_t got = ff_fread(st.buf, 1, STREAM_BUFFER, st.file);
    if (got <= 0) return -1;
    st.left = static_cast<uint32_t>(got);
    st.pos = 0;
  }
  st.left--;
  g_rd.chars++;
  return st.buf[st.pos++];
}

// Gathers the words of one line into g_rd.token. Once over is set it stays set, so a line with one
// word too many or one character too many is refused as a whole and not run in a cut form.
struct line_reader {
  int count = 0;
  int len = 0;
  bool over = false;
  char cur[CAL_TOKEN_CHARS + 1] = {};

  void end_token() {
    // Runs of separators and blank ends make no empty words; cal_parse_command relies on this, as
    // it takes an empty token for the end of the parameters.
    if (len == 0) return;
    if (count < CAL_TOKENS) {
      // len is at most CAL_TOKEN_CHARS and a row has one byte more, so the NUL set next still
      // fits.
      memcpy(g_rd.token[count], cur, static_cast<size_t>(len));
      g_rd.token[count][len] = 0;
    } else {
      over = true;
    }
    count++;
    len = 0;
  }
  void append(int c) {
    if (len < CAL_TOKEN_CHARS)
      cur[len++] = static_cast<char>(c);
    else
      over = true;
  }
  int answer() const { return over ? CAL_LINE_TOO_LONG : count; }
};

// The test below 0x0a takes in the tab, while the line feed itself is left to line_end. So "cal af
// {1, 2}" gives the four words cal, af, 1 and 2.
bool separator(int c) { return c == ' ' || c == ',' || c == '{' || c == '}' || c < 0x0a; }
bool line_end(int c) { return c == 0x0a || c == 0x0d; }

// ---- Running ----
int exec_sys_command(cal_result* r) {
  int s = g_rd.param[0];
  if (!valid_site(s)) s = 0;
  *r = {};
  if (g_rd.code == CAL_CMD_STATUS) {
    // cal_format_result prints these two as the site's name and its status byte in hex.
    r->count = 2;
    r->value[0] = s;
    r->value[1] = header(s)[H_STATUS];
    return 0;
  }
  if (g_rd.code == CAL_CMD_RESET) {
    // A site that cal_reset_site has no case for ends here, before anything is written to the
    // flash.
    int er = cal_reset_site(s);
    if (er != 0) return er;
    r->value[0] = s;   // the text names the site reset
    cal_save_data(s);
    save_status_if_present();
    return 0;
  }
  printk("[CAL]Unknown sys command");
  return -1;
}

// Ends a countdown. Removing the callback calls calib_timer_handler once more with
// APP_TIMER_REMOVED, and the handler must return on that without counting, or the restored counter
// would already be one down.
void finish() {
  printk("Calibration site %s is finished", cal_site_name(g_rd.code));
  g_counter = COUNTDOWN_START;
  app_timer_unregister(1, calib_timer_handler);
}

// Runs the parsed command at once and answers its result, -1 also for a code that is neither a
// site nor a system command. The text is copied to shown when given, which must hold
// CAL_TEXT_BYTES.
int run_now(char* shown) {
  printk("Calibration is beginning......");
  app_obj_hide(CAL_OBJ_LINE);
  char text[CAL_TEXT_BYTES] = "";
  cal_result& r = g_rd.result;
  int code = g_rd.code;
  int answer = -1;
  // A code of -1 passes this test too and ends in exec_sys_command's unknown-command answer.
  if ((code & 0xf0) == 0xf0) {
    answer = exec_sys_command(&r);
    if (answer == 0) {
      cal_format_result(code, r, text);
      cal_show_ok(0, text);
    }
  } else if (code >= 1 && code < CAL_SITES) {
    g_last_site = code;
    r = {};
    // Starts from the status on record, so a run that leaves the field alone does not change it.
    r.status = header(code)[H_STATUS];
    answer = cal_run_site(code, g_rd.param, &r);
    cal_format_result(code, r, text);
    if (answer == 0) {
      // The data are saved before the status. If that save fails, the header and its text keep
      // their old contents, and the status block does not claim a calibration whose data were not
      // stored.
      if (cal_save_data(code) >= 0) {
        cal_set_site_status(code, r.status, text);
        cal_save_status_block();
        cal_show_ok(0, text);
      } else {
        text[0] = 0;
      }
    } else {
      cal_show_result(answer, text);
      printk("[CAL]NG site %d(%s): status:%d enable:%d", code, cal_site_name(code), header(code)[H_STATUS],
             header(code)[H_ENABLE]);
    }
  }
  if (shown) snprintf(shown, CAL_TEXT_BYTES, "%s", text);
  return answer;
}

// Entry 1 has its own string slot and other entries share the first. The string goes into its slot
// before the line object is pointed at it; with show false the line is made ready and stays as
// hidden or visible as it was.
void show_line(int entry, const char* text, uint32_t colour_a, uint32_t colour_b, bool show) {
  char16_t wide[CAL_TEXT_BYTES];
  app_str_to_wstr(wide, CAL_TEXT_BYTES, text);
  uint32_t slot = CAL_SLOT_LINE[entry == 1 ? 1 : 0];
  app_device().set_string(pref_get(P_LANGUAGE), slot, wide);
  app_device().graphics(0xB5000010u, CAL_OBJ_LINE, slot);
  QMP_gobj_set_color(CAL_OBJ_LINE, colour_a, colour_b);
  if (show) app_obj_show(CAL_OBJ_LINE);
  app_device().reset_layout();
}

// Sites without data have a null area and are passed over, so the callers may loop over site
// numbers freely.
void clear_area(int site) {
  uint32_t size = 0;
  uint8_t* a = cal_site_area(site, &size);
  if (a) memset(a, 0, size);
}

// The black level back to uncalibrated in the image pipeline.
void apply_cleared_black_level() {
  uint8_t zero[BLACK_LEVEL_BYTES] = {};
  app_device().image(0xB600084Fu, reinterpret_cast<uintptr_t>(zero), 0);
}

// Fills the headers of sites 1 to CAL_BLC. The remaining rows stay zero, their enable byte too.
// The sensor's id goes into the shading and bad-pixel sites alone, so changing the sensor
// invalidates those and leaves the others valid.
void build_expected_headers(uint8_t* table) {
  memset(table, 0, CAL_SITES * HEADER);
  uint8_t sensor = sensor_id();
  for (int s = 1; s <= CAL_BLC; s++) {
    uint8_t* h = table + HEADER * static_cast<uint32_t>(s);
    // A fixed lens: no lens driver, lens type 0.
    h[H_DEVICE] = (s >= CAL_LSC && s <= CAL_BADPIXEL) ? sensor : 0;
    h[H_VERSION] = VERSIONS[s];
    h[H_ENABLE] = 1;
    put32(h + H_SIZE, HEADER_SIZES[s]);
  }
}

}   // namespace

// ---- Names, numbers, tokens ----

int cal_find_site(const char* word) {
  // Answers the index in SITE_NAMES, which is the site number used throughout; 0 is "all" and -1
  // an unknown word.
  for (int i = 0; i < CAL_SITES; i++)
    if (strcmp(word, SITE_NAMES[i]) == 0) return i;
  return -1;
}

const char* cal_site_name(int code) {
  if (valid_site(code)) return SITE_NAMES[code];
  for (const command_name& c : COMMANDS)
    if (c.code == code) return c.name;
  return "";
}

const char* cal_error_text(int error) { return error >= 0 && error < CAL_ERRORS ? ERROR_TEXTS[error] : ERROR_TEXTS[1]; }

// Reads decimal, or hex after "0x", with an optional minus sign in front. It does not check the
// characters: the caller must pass digits, and hex letters in upper case, since 'A' is 0x41 - 0x37
// = 10. "0x1F" gives 1 * 16 + 15 = 31. Empty text gives 0.
int cal_parse_number(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  bool negative = *p == '-';
  if (negative) p++;
  uint32_t base = 10;
  if (p[0] == '0' && p[1] == 'x') {
    base = 16;
    p += 2;
  }
  uint32_t v = 0;
  for (; *p; p++) v = v * base + (*p <= '9' ? *p - 0x30u : *p - 0x37u);
  return static_cast<int32_t>(negative ? 0u - v : v);
}

// The bytes are read in place, not copied, so they must stay valid until the reading is done. Null
// data make an empty stream.
void cal_set_memory_stream(const uint8_t* data, size_t size) {
  g_rd.mem = data;
  g_rd.mem_size = data ? size : 0;
  g_rd.mem_pos = 0;
}

// Reads the next line that holds a word and answers the number of words, 0 at the end of the
// input, or CAL_LINE_TOO_LONG. With CR LF line ends the CR ends the line, and the LF left behind
// is skipped as a blank line by the next call.
int cal_read_tokens(int s) {
  memset(g_rd.token, 0, sizeof g_rd.token);
  line_reader ln;
  int pending = -2;   // a character read ahead after a single '/'
  for (;;) {
    // The character read ahead may itself be -1 for the end of the input, which is why "none
    // pending" is -2.
    int c = pending != -2 ? pending : next_char(s);
    pending = -2;
    if (c < 0) {
      ln.end_token();
      return ln.answer();
    }
    if (c == '/') {
      int d = next_char(s);
      if (d == '/') {
        ln.end_token();
        // A comment ends at the line's end. (A file written with line feeds only would otherwise be
        // one comment to its end and the command below it never run.)
        do d = next_char(s);
        while (d >= 0 && !line_end(d));
        if (d < 0) return ln.answer();
        // The line end that closed the comment is handled below like any other: a command before
        // the comment is answered, and a line holding nothing but a comment is skipped.
        c = d;
      } else {
        // A single slash belongs to the word, so "a/b" stays one word; the character after it
        // takes the normal path on the next round.
        ln.append('/');
        pending = d;
        continue;
      }
    }
    if (line_end(c)) {
      ln.end_token();
      if (ln.count > 0) return ln.answer();
      ln = line_reader{};
      continue;
    }
    if (separator(c)) {
      ln.end_token();
      continue;
    }
    ln.append(c);
  }
}

const char* cal_token(int i) { return i >= 0 && i < CAL_TOKENS ? g_rd.token[i] : ""; }

// Understands "cal SITE numbers..." and "cal status|reset [SITE]". The code is set to -1 first, so
// a line that is not understood cannot leave an earlier command ready to run.
int cal_parse_command() {
  g_rd.code = -1;
  memset(g_rd.param, 0, sizeof g_rd.param);
  if (strcmp(g_rd.token[0], "cal") != 0) return -1;
  int site = cal_find_site(g_rd.token[1]);
  // "all" is site 0 and therefore no calibration to run; it has a meaning after status and reset
  // alone.
  if (site >= 1) {
    // The words from the third on become param[0] onwards, up to the first empty token; CAL_PARAMS
    // must therefore be at least CAL_TOKENS - 2. Values are cut to 16 bits, so 40000 is kept as
    // -25536.
    for (int i = 2; i < CAL_TOKENS && g_rd.token[i][0]; i++)
      g_rd.param[i - 2] = static_cast<int16_t>(static_cast<uint16_t>(cal_parse_number(g_rd.token[i])));
    g_rd.code = site;
    return 0;
  }
  for (const command_name& c : COMMANDS) {
    if (strcmp(g_rd.token[1], c.name) != 0) continue;
    int s = cal_find_site(g_rd.token[2]);
    // A missing or unknown site word means all sites: a bare "cal reset" resets everything.
    g_rd.param[0] = static_cast<int16_t>(s < 0 ? 0 : s);
    g_rd.param[1] = 0;
    g_rd.code = c.code;
    return 0;
  }
  return -1;
}

int cal_parsed_code() { return g_rd.code; }
int16_t cal_param(int i) { return i >= 0 && i < CAL_PARAMS ? g_rd.param[i] : 0; }

// Reads and parses the first command line of the file but does not run it: 0 means a command is
// waiting for the countdown or cal_run_parsed. The failures all go through the one exit, so the
// narrow-names mode is put back on each path.
int cal_run_script(const char* path) {
  int was = app_narrow_names_begin();
  FF_STAT st{};
  int answer = -1;
  if (ff_fstat(path, &st) != 0 || st.size == 0) {
    printk("NO Cal.txt EXISTS !!!");
  } else if (FF_FILE* f = ff_fopen(path, "r"); !f) {
    printk("Open file error : %s", path);
  } else {
    // A fresh stream drops characters still buffered from an earlier file.
    g_rd.stream[0] = cal_stream{};
    g_rd.stream[0].file = f;
    g_rd.chars = 0;
    int n = cal_read_tokens(0);
    if (n == CAL_LINE_TOO_LONG) {
      // The parser is not called for a refused line, so the previous command has to be cleared
      // here.
      g_rd.code = -1;
      printk("[CAL]Script line refused: more than %d words or a word of more than %d characters", CAL_TOKENS,
             CAL_TOKEN_CHARS);
    } else if (cal_parse_command() != 0) {
      printk("[CAL]Unknown cal command");
    } else {
      answer = 0;
      if (g_rd.code < CAL_SITES)
        printk("[CAL]execute cal site:%d(%s)", g_rd.code, cal_site_name(g_rd.code));
      else
        printk("[CAL]execute sys command:0x%x(%s)", g_rd.code, cal_site_name(g_rd.code));
    }
    ff_fclose(f);
    // Forgets the closed file; a later read of stream 0 then answers the end of input instead of
    // using a dead handle.
    g_rd.stream[0] = cal_stream{};
  }
  app_narrow_names_end(was);
  return answer;
}

// ---- Results and the message line ----

int cal_format_result(int code, const cal_result& r, char* out) {
  // Four values of at most 15 characters with their blanks take 60 of the 96 bytes, so used stays
  // inside the buffer. A higher limit needs a larger buffer.
  int n = r.count > 4 ? 4 : r.count;
  char values[96] = "";
  size_t used = 0;
  if (code >= 0 && code < CAL_SITES) {
    for (int i = 0; i < n; i++)
      used += static_cast<size_t>(snprintf(values + used, sizeof values - used, r.error == 0 ? "  %d  " : " %d ",
                                           static_cast<int>(r.value[i])));
    if (r.error == 0)
      snprintf(out, CAL_TEXT_BYTES, "%s%s calibration: %s", "OK:", cal_site_name(code), values);
    else
      snprintf(out, CAL_TEXT_BYTES, "%s%s calibration: %s %s", "NG:", cal_site_name(code), cal_error_text(r.error),
               values);
  } else if (code == CAL_CMD_STATUS) {
    snprintf(out, CAL_TEXT_BYTES, "[STATUS]%s: 0x%x", cal_site_name(valid_site(r.value[0]) ? r.value[0] : 0),
             static_cast<unsigned>(r.value[1]));
  } else if (code == CAL_CMD_RESET) {
    snprintf(out, CAL_TEXT_BYTES, "[RESET]%s", cal_site_name(valid_site(r.value[0]) ? r.value[0] : 0));
  } else {
    out[0] = 0;
  }
  return 0;
}

void cal_show_ok(int entry, const char* text) { show_line(entry, text, 0xed0c, 0xed0c, true); }
void cal_show_ng(int entry, const char* text) { show_line(entry, text, 0xed0c, 0xed09, true); }
// Answers other than 0 and -1 leave the screen as it is.
void cal_show_result(int answer, const char* text) {
  if (answer == 0) cal_show_ok(0, text);
  if (answer == -1) cal_show_ng(0, text);
}
// Prepares the line without showing it: the countdown sets it at 6 and shows it at 1.
void cal_show_processing() { show_line(0, "Processing......", 0xff, 0x0b, false); }

// ---- The countdown ----

void calib_timer_handler(int why) {
  if (why == APP_TIMER_REMOVED) return;
  switch (--g_counter) {
    case 6:
      app_obj_hide(CAL_OBJ_FRAME);
      app_obj_hide(CAL_OBJ_LINE);
      app_obj_hide(CAL_OBJ_BACK);
      cal_show_processing();
      break;
    case 5:
      // The vignette measures the picture's fall-off: nothing of the countdown over it.
      if (g_last_site != CAL_VIGNETTE) {
        app_obj_show(CAL_OBJ_BACK);
        app_obj_show(CAL_OBJ_FRAME);
      }
      app_obj_show(CAL_OBJ_COUNT_2);
      break;
    case 3:
      app_obj_hide(CAL_OBJ_COUNT_2);
      app_obj_show(CAL_OBJ_COUNT_1);
      break;
    case 1:
      app_obj_hide(CAL_OBJ_COUNT_1);
      app_obj_show(CAL_OBJ_LINE);
      break;
    case 0:
      // The calibration runs inside the timer's tick, and finish follows whatever its answer is,
      // so a failed run does not repeat.
      run_now(nullptr);
      finish();
      break;
    default:
      if (g_counter < 0) finish();
      break;
  }
}

int cal_countdown() { return g_counter; }

// Runs the waiting command without the countdown and leaves the timer alone. A given text buffer
// must hold CAL_TEXT_BYTES and is emptied even when no command is waiting.
int cal_run_parsed(char* text) {
  if (text) text[0] = 0;
  if (g_rd.code < 0) return -1;
  int answer = run_now(text);
  printk("Calibration site %s is finished", cal_site_name(g_rd.code));
  return answer;
}

// ---- The blocks ----

uint8_t* cal_status_block() { return g_status; }

// Answers a pointer into the live block, not a copy: writing through it changes what the next save
// stores. Sites without data give null and size 0.
uint8_t* cal_site_area(int site, uint32_t* size) {
  if (!valid_site(site) || AREAS[site].id == 0) {
    if (size) *size = 0;
    return nullptr;
  }
  if (size) *size = AREAS[site].size;
  return block(AREAS[site].id) + AREAS[site].offset;
}

// Loads block 2 to 5 into memory, falling back to defaults when the object has the wrong size or
// does not read. Block 1, the status block, is refused here because cal_init loads it.
int cal_load_data(int id, cal_block_desc* out) {
  if (id < 2 || id > 5) {
    printk("Error: unsupported calibration ID");
    return -1;
  }
  uint32_t want = CAL_BLOCK_BYTES[id];
  uint8_t* b = block(id);
  int have = stored_size(id);
  memset(b, 0, want);
  int answer = 0;
  if (have != static_cast<int>(want) || have == 0 || nvd_obj_load(NVD_CALIB, id - 1, b, want) < 0) {
    // Defaults in place of what cannot be read: a block of the wrong size, or one that no longer reads.
    if (id == 5) {
      memset(b, 0, want);
    } else {
      // These ranges must agree with AREAS: a site missing from its block's range would keep zeros
      // where its defaults belong.
      int first = id == 2 ? CAL_AF : id == 3 ? CAL_LSC : CAL_WB;
      int last = id == 2 ? CAL_IRIS : id == 3 ? CAL_BADPIXEL : CAL_BLC;
      // The outer hold is remembered and put back, so a call from the start-up does not end the
      // start-up's own hold, and a call from elsewhere makes one save after the loop.
      bool held = g_hold_status_saves;
      g_hold_status_saves = true;
      for (int s = first; s <= last; s++) cal_reset_site(s);
      g_hold_status_saves = held;
      save_status_if_present();
    }
    printk("[CAL]rebuild calib ID:%d size mismatched:%d/%d", id, have, static_cast<int>(want));
    // An empty object receives the defaults now. One of another size, or one that did not read, is
    // erased and answered with -1; the defaults are then in memory alone.
    if (have == 0) {
      answer = nvd_obj_save(NVD_CALIB, id - 1, b, want);
    } else {
      nvd_obj_erase(NVD_CALIB, id - 1);
      answer = -1;
    }
  }
  printk("[CAL]load calib ID:%d size:%d", id, static_cast<int>(want));
  if (out) *out = cal_block_desc{static_cast<uint32_t>(id), want, b};
  return answer;
}

// Writes the site's whole block, neighbours included, and only over an object that already has the
// block's size. For "all" the blocks of another size are passed over.
int cal_save_data(int site) {
  if (site == CAL_ALL) {
    for (int id = 2; id <= 4; id++)
      if (stored_size(id) == static_cast<int>(CAL_BLOCK_BYTES[id]))
        nvd_obj_save(NVD_CALIB, id - 1, block(id), CAL_BLOCK_BYTES[id]);
    printk("[CAL]save all calib ID");
    return 0;
  }
  if (site < CAL_AF || site > CAL_BLC) {
    printk("Error: undefined cal_id");
    return -1;
  }
  int id = AREAS[site].id;
  printk("[CAL]save calib ID:%d size:%d", id, static_cast<int>(CAL_BLOCK_BYTES[id]));
  if (stored_size(id) != static_cast<int>(CAL_BLOCK_BYTES[id])) return -1;
  return nvd_obj_save(NVD_CALIB, id - 1, block(id), CAL_BLOCK_BYTES[id]);
}

// Takes the 24-byte record of twelve 16-bit values. The working gains change when cal_apply_site
// next runs for this site.
int cal_store_wb(const uint8_t rec[24]) {
  if (!rec) return -1;
  memcpy(cal_site_area(CAL_WB), rec, 24);
  return cal_save_data(CAL_WB);
}

// Puts a site's area and header back to defaults in memory and saves the status block unless held.
// The data themselves are not saved here: the caller follows with cal_save_data.
int cal_reset_site(int site) {
  switch (site) {
    case CAL_ALL:
      for (int s = CAL_AF; s <= CAL_BLC; s++) clear_area(s);
      memcpy(cal_site_area(CAL_WB), CAL_WB_DEFAULT, sizeof CAL_WB_DEFAULT);
      save_status_if_present();
      apply_cleared_black_level();
      break;
    case CAL_AF:
    case CAL_GYRO:
    case CAL_MSHUTTER:
    case CAL_IRIS:
    case CAL_VIGNETTE:
    case CAL_BADPIXEL:
    case CAL_ISO: clear_area(site); break;
    case CAL_LSC: {
      clear_area(site);
      uint8_t id = sensor_id();
      // The default shading table is written for sensor ids 4 and 7; with another sensor the area
      // stays zero.
      if (id == 4 || id == 7) {
        header(site)[H_DEVICE] = id;
        uint8_t* a = cal_site_area(site);
        a[0] = 0x43;
        a[2] = 0xc9;
        memcpy(a + 4, CAL_LSC_DEFAULT, sizeof CAL_LSC_DEFAULT);
      }
      break;
    }
    case CAL_WB:
      clear_area(site);
      memcpy(cal_site_area(site), CAL_WB_DEFAULT, sizeof CAL_WB_DEFAULT);
      break;
    case CAL_BLC:
      // The status goes to 0 and is saved before the area is cleared, since cal_apply_site hands
      // the area to the pipeline on a status of 1.
      header(site)[H_STATUS] = 0;
      memset(g_status + CAL_STATUS_TEXT + CAL_STATUS_TEXT_BYTES * CAL_BLC, 0, CAL_STATUS_TEXT_BYTES);
      save_status_if_present();
      clear_area(site);
      apply_cleared_black_level();
      break;
    default: printk("Error: undefined cal_id"); return -1;
  }
  int first = site == CAL_ALL ? 1 : site, last = site == CAL_ALL ? CAL_SITES - 1 : site;
  for (int s = first; s <= last; s++) {
    const uint8_t* e = g_expected + HEADER * static_cast<uint32_t>(s);
    // With the expected device and version copied in, cal_check_site accepts the site again. The
    // enable and size bytes are left as they were.
    header(s)[H_DEVICE] = e[H_DEVICE];
    header(s)[H_VERSION] = e[H_VERSION];
    header(s)[H_STATUS] = 0;
  }
  save_status_if_present();
  return 0;
}

// Compares the device and version bytes; differences in size or enable do not count. -1 makes
// cal_apply_site throw the site's data away.
int cal_check_site(int site) {
  if (!valid_site(site)) return -1;
  const uint8_t* h = header(site);
  const uint8_t* e = g_expected + HEADER * static_cast<uint32_t>(site);
  if (h[H_DEVICE] != e[H_DEVICE]) {
    printk("[CAL]check site %d: device ID mismatched:%d/%d (%s)", site, h[H_DEVICE], e[H_DEVICE], cal_site_name(site));
    return -1;
  }
  if (h[H_VERSION] != e[H_VERSION]) {
    printk("[CAL]check site %d: version mismatched:%d/%d (%s)", site, h[H_VERSION], e[H_VERSION], cal_site_name(site));
    return -1;
  }
  return 0;
}

namespace {

// The bad-pixel area: 4 bytes, the pipeline's 74-byte map descriptor as last stored, then the packed
// maps of the full readout, the two-by-two and the four-by-four binning. The last map's room ends with
// the area (its nominal 51200 bytes from 307278 would run 78 bytes past the block's end).
constexpr uint32_t BPC_HEADER_AT = 4, BPC_HEADER_BYTES = 74, BPC_AREA_BYTES = 358400;
// The first map follows the 4 + 74 bytes before it, and each next one starts where the room before
// ends: 78 + 204800 = 204878, + 102400 = 307278. The third has 358400 - 307278 = 51122 bytes left;
// the fourth has no room and gets address 0.
constexpr uint32_t BPC_MAP_AT[4] = {78, 204878, 307278, 358478};
constexpr uint32_t BPC_MAP_ROOM[4] = {204800, 102400, BPC_AREA_BYTES - 307278, 0};
// Map p's entry starts at 10 + 16 * p inside the descriptor; four entries end at 74, the
// descriptor's full length.
constexpr uint32_t BPC_ENTRY_AT = 10, BPC_ENTRY_BYTES = 16, BPC_PACKED_SIZE = 4, BPC_CAPACITY = 8, BPC_ADDR = 12;

uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The vignette's first step table, once measured, as the video's lens-shading record: its four gain
// tables stay where the area keeps them (the optical zoom's other steps would follow the zoom: this
// camera's lens stands still).
void apply_vignette(const uint8_t* a) {
  constexpr uint32_t STEP_BYTES = 12314, TABLES_AT = 26, TABLE_BYTES = 2048;
#pragma pack(push, 1)
  struct shading_rec {
    uint8_t enable, tile_flags, columns, rows, lookup_shift, spare[3];
    uint32_t gain[4];
  };
#pragma pack(pop)
  static_assert(sizeof(shading_rec) == 24);
  // The step record starts after the area's two leading bytes, and its tables at 26, 2074, 4122
  // and 6170 from there.
  const uint8_t* t = a + 2;
  if (!a[0]) return;   // never measured: the pipeline's own shading stays as it starts
  app_device().image(0xB60008B5u, 1, 0);
  // The pipeline is given physical addresses, so the whole step must lie in DRAM before they are
  // worked out.
  if (!a[1] || t[0] != 1 || !dram_contains(t, STEP_BYTES)) return;
  shading_rec rec = {1, t[1], t[2], t[3], t[4], {}, {}};
  for (uint32_t c = 0; c < 4; c++) rec.gain[c] = dram_phys(t + TABLES_AT + c * TABLE_BYTES);
  app_device().image(0xB6000829u, 1, reinterpret_cast<uintptr_t>(&rec));
}

// The pipeline's descriptor pointed at the area, with the packed sizes the area's stored copy holds:
// the descriptor the pipeline has at start-up knows no stored map, and copying it over the area as it
// stands would forget every map the last calibration saved.
void apply_badpixel(uint8_t* a) {
  if (!app_device().bpc || !dram_contains(a, BPC_AREA_BYTES)) {
    printk("[CAL]badpixel: the area is not in DRAM, the maps stay unstored");
    return;
  }
  uint8_t d[BPC_HEADER_BYTES] = {};
  const uint8_t* stored = a + BPC_HEADER_AT;
  // Starting from the pipeline's own descriptor keeps the fields that are not replaced below.
  app_device().bpc(APP_BPC_MAPS_GET, reinterpret_cast<uintptr_t>(d), 0);
  put32(d + 6, dram_phys(a + BPC_HEADER_AT));
  for (uint32_t p = 0; p < 4; p++) {
    uint8_t* e = d + BPC_ENTRY_AT + BPC_ENTRY_BYTES * p;
    uint32_t size = get32(stored + BPC_ENTRY_AT + BPC_ENTRY_BYTES * p + BPC_PACKED_SIZE);
    // A stored size beyond the map's room cannot be right and becomes 0, no map: 60000 for the
    // third map is more than 51122.
    put32(e + BPC_PACKED_SIZE, size <= BPC_MAP_ROOM[p] ? size : 0);
    put32(e + BPC_CAPACITY, BPC_MAP_ROOM[p]);
    put32(e + BPC_ADDR, BPC_MAP_ROOM[p] ? dram_phys(a + BPC_MAP_AT[p]) : 0);
  }
  app_device().bpc(APP_BPC_MAPS_SET, reinterpret_cast<uintptr_t>(d), 0);
  // This overwrites the bytes that stored points at, so it must come after the loop has read the
  // old sizes from them.
  memcpy(a + BPC_HEADER_AT, d, BPC_HEADER_BYTES);
}

}   // namespace

// True when the site is enabled and at least one of the four stored packed sizes is not 0.
bool cal_badpixel_stored() {
  if (header(CAL_BADPIXEL)[H_ENABLE] == 0) return false;
  const uint8_t* stored = cal_site_area(CAL_BADPIXEL) + BPC_HEADER_AT;
  for (uint32_t p = 0; p < 4; p++)
    if (get32(stored + BPC_ENTRY_AT + BPC_ENTRY_BYTES * p + BPC_PACKED_SIZE)) return true;
  return false;
}

// Brings a site's stored data into use. A header that does not match the expected one means data
// of another sensor or version, so the site is reset and saved first and its defaults are applied
// instead.
int cal_apply_site(int site) {
  if (!valid_site(site) || site == CAL_ALL) return -1;
  if (cal_check_site(site) != 0) {
    cal_reset_site(site);
    cal_save_data(site);
  }
  // Null for a site without data; such sites reach the default case, which does not touch it.
  uint8_t* a = cal_site_area(site);
  switch (site) {
    case CAL_AF:
    case CAL_MSHUTTER:
    case CAL_IRIS: {
      // The lens driver takes what was stored for it (the fixed lens takes nothing): the data from byte 4,
      // their length as the calibration wrote it at byte 2.
      const int kind = site == CAL_AF     ? LENS_CAL_DATA_AF
                       : site == CAL_IRIS ? LENS_CAL_DATA_IRIS
                                          : LENS_CAL_DATA_MSHUTTER;
      if (lens_set_cal_data(kind, get16(a + 2), a + 4) < 0) printk("[CAL]site %02d: the lens refused its data", site);
      break;
    }
    case CAL_GYRO: app_standin("init_gyro_params 1 and 0 with the gyro area"); break;
    case CAL_VIGNETTE: apply_vignette(a); break;
    case CAL_BADPIXEL: apply_badpixel(a); break;
    case CAL_WB: {
      for (int i = 0; i < 12; i++) g_wb_working[i] = get16(a + 2 * i);
      // The ratio is scaled by 1024 and must lie between 0.5 and 2: 1500 over 1000 gives 1536 and
      // passes, 2100 over 1000 gives 2150, above 0x800. One bad pair sets all twelve values to
      // 1024, which makes each ratio 1.
      for (int i = 0; i < 6; i++) {
        uint32_t divisor = g_wb_working[i + 6];
        uint32_t ratio = divisor ? uint32_t{g_wb_working[i]} * 1024 / divisor : 0;
        if (divisor == 0 || ratio < 0x200 || ratio > 0x800) {
          printk("wb compensation values has error, reset it");
          for (uint16_t& g : g_wb_working) g = 1024;
          break;
        }
      }
      break;
    }
    case CAL_BLC:
      if (header(site)[H_STATUS] == 1) app_device().image(0xB600084Fu, reinterpret_cast<uintptr_t>(a), 0);
      break;
    default: break;
  }
  const uint8_t* h = header(site);
  printk("[CAL]init site %02d: enable:%d status:0x%02x size:%d(%s)", site, h[H_ENABLE], h[H_STATUS],
         static_cast<int>(h[H_SIZE] | h[H_SIZE + 1] << 8 | h[H_SIZE + 2] << 16 | h[H_SIZE + 3] << 24),
         cal_site_name(site));
  return 0;
}

// Changes the block in memory; cal_save_status_block must follow for the change to last.
int cal_set_site_status(int site, uint8_t status, const char* text) {
  if (!valid_site(site)) return -1;
  header(site)[H_STATUS] = status;
  char* slot =
      reinterpret_cast<char*>(g_status + CAL_STATUS_TEXT + CAL_STATUS_TEXT_BYTES * static_cast<uint32_t>(site));
  memset(slot, 0, CAL_STATUS_TEXT_BYTES);
  // The copy stops one byte short of the slot, and the cleared slot supplies the NUL.
  if (text) memcpy(slot, text, strnlen(text, CAL_STATUS_TEXT_BYTES - 1));
  return 0;
}

// Either output may be null. A text buffer must hold CAL_STATUS_TEXT_BYTES, since the whole slot
// is copied whatever the text's length.
int cal_get_site_status(int site, uint8_t* status, char* text) {
  if (!valid_site(site)) return -1;
  if (status) *status = header(site)[H_STATUS];
  if (text)
    memcpy(text, g_status + CAL_STATUS_TEXT + CAL_STATUS_TEXT_BYTES * static_cast<uint32_t>(site),
           CAL_STATUS_TEXT_BYTES);
  return 0;
}

int cal_save_status_block() {
  int have = stored_size(1);
  if (have < 0) return NVD_ERR_INSTANCE;
  if (have != static_cast<int>(STATUS_OBJECT_BYTES)) return -1;
  return nvd_obj_save(NVD_CALIB, 0, g_status, STATUS_OBJECT_BYTES);
}

// Must come before cal_init, which builds a missing status block from this table, and before
// resets and checks of sites.
void cal_set_expected_headers(const uint8_t* table) { memcpy(g_expected, table, sizeof g_expected); }
void cal_reset_status_block() { memset(g_status, 0, sizeof g_status); }
void cal_copy_status_block(uint8_t* out) { memcpy(out, g_status, sizeof g_status); }

// Loads the status block, or builds it from the expected headers when the object has the wrong
// size or does not read, and keeps a copy for the start-up to compare with.
void cal_init() {
  app_standin("the image-quality tables' working copies");
  cal_reset_status_block();
  if (status_object_present() && nvd_obj_load(NVD_CALIB, 0, g_status, STATUS_OBJECT_BYTES) >= 0) {
    memcpy(g_status_loaded, g_status, sizeof g_status);
    return;
  }
  // A load that failed part way may have left bytes behind, so the block is cleared again.
  cal_reset_status_block();
  for (int s = 1; s < CAL_SITES; s++) memcpy(header(s), g_expected + HEADER * static_cast<uint32_t>(s), HEADER);
  if (stored_size(1) > 0) nvd_obj_erase(NVD_CALIB, 0);
  if (nvd_obj_save(NVD_CALIB, 0, g_status, STATUS_OBJECT_BYTES) < 0) printk("[CAL]status block not stored");
  memcpy(g_status_loaded, g_status, sizeof g_status);
}

// The order matters: expected headers, then the status block, then the data blocks, whose rebuild
// writes headers, and last the sites, which need both header and data.
void cal_startup_load() {
  g_block3 = nullptr;   // the heap is new at every start: block 3 is taken from it again
  uint8_t table[CAL_SITES * HEADER];
  build_expected_headers(table);
  cal_set_expected_headers(table);
  cal_init();
  if (stored_size(5) > 0) nvd_obj_erase(NVD_CALIB, 4);
  cal_block_desc desc[3] = {};
  g_hold_status_saves = true;
  for (int id = 2; id <= 4; id++) cal_load_data(id, &desc[id - 2]);
  // The expected headers enable sites up to CAL_BLC, so a newly built status block leaves out the
  // sites that keep no data.
  for (int s = 1; s < CAL_SITES; s++)
    if (header(s)[H_ENABLE]) cal_apply_site(s);
  g_hold_status_saves = false;
  // The hold has to be off by now or this save would do nothing. An unchanged block is not
  // written, which spares the flash at an ordinary start.
  if (memcmp(g_status, g_status_loaded, sizeof g_status) != 0) save_status_if_present();
  app_standin("the lens and gyro calibration block to the image pipeline");
}

const uint16_t* cal_wb_working() { return g_wb_working; }
