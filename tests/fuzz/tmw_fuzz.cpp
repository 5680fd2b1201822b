// The middleware's test commands as the operator types them at the console: "t rec" (a movie recorded
// from the console), "t iavinfo" (the DSP interface's report), "t editor" (recover, divide, crop, pdel,
// merge, drop, maker, thumb) and "t gui" (the graphics service's objects, drawn from the ROM's
// packs). A recording camera on the chip models, started once as the recorder's tests start it (the
// drivers, storage with a 256 MB FAT32 card in the socket as d:, the sound, the DSP model with its
// microcode booted in encode mode, the middleware), and the interactive shell on a console of the
// target's own (fuzz_shell.h).
// Each line of the input (up to 8) is typed at the prompt as "t LINE", without control bytes and the
// characters that would make the shell run something else or two things at once (";", "|", "&", "<",
// ">", "$", "`"); of the "t" commands only those four run, the others say "not run here". Each input
// ends with the recorder taken back to idle, which it must reach.
//
// A finding: a crash or sanitizer report; the shell not back at its prompt within 130 s of board time
// after a line (a state the recorder is asked for is waited for up to 60 s); the recorder not idle
// again after the input; a command that succeeds with words its usage does not give: "t rec start"
// with a number that is none (or past 32 bits) for split, limit or pre, a split mode outside 0-3, an
// on/off, cbr/vbr or mp4/mov/avi/dummy option with another word, a second stream's size that is not
// WIDTHxHEIGHT within 16x16-1920x1088 (widths in 16s, heights in 8s), a second rate outside
// 64-20000 kbit/s, a "gop M N IDR" other than 1 <= M <= 16, M <= N <= 255, 1 <= IDR <= 255 with
// N x IDR at most 8192; "t rec rate" with a rate whose bits per second do not fit 32 bits; "t iavinfo" with
// a switch that is neither "on" nor "off"; "t editor" with words other than "recover", "divide FILE
// S [0|1|2]", "crop FILE A B", "pdel FILE A B" (seconds), "merge A B", "drop FILE", "maker FILE
// TEXT" or "thumb FILE [WxH]" (32x24-704x528). FUZZ_TRACE=1 prints the console.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chips/audio_io.h"
#include "fuzz_drv.h"
#include "fuzz_input.h"
#include "fuzz_shell.h"
#include "mw_card.h"
#include "quvsh.h"
#include "rec_fixture.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/recorder/rec.h"
#include "src/mw/recorder/rec_tcmd.h"

namespace {

constexpr size_t MAX_LINES = 8;
constexpr size_t MAX_LINE = 200;
constexpr uint64_t LINE_MS = 130000;
constexpr uint64_t BOOT_MS = 5000;
constexpr uint64_t CARD_MB = 256;
const char* const DROPPED = ";|&<>$`";

using fuzz_input::input_t;
using fuzz_shell::g_con;
using fuzz_shell::wait_prompts;
std::string g_line;

bool is(const char* w, const char* word) { return w && strcmp(w, word) == 0; }

using fuzz_shell::words_t;

// A decimal number, all of it, that fits 32 bits.
bool dec32(const char* w, uint32_t* v) {
  if (!w || *w < '0' || *w > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long x = strtoull(w, &end, 10);
  if (errno != 0 || *end != '\0' || x > UINT32_MAX) return false;
  *v = static_cast<uint32_t>(x);
  return true;
}

// A number as "t gui" reads it (decimal, 0x hex or 0 octal, signed), all of it.
bool c_number(const char* w, long* v) {
  if (!w || !*w) return false;
  errno = 0;
  char* end = nullptr;
  long x = strtol(w, &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *v = x;
  return true;
}

// "WIDTHxHEIGHT" as the second stream takes it, or "off".
bool second_size(const char* v) {
  if (is(v, "off")) return true;
  const char* x = strchr(v, 'x');
  std::string width = x ? std::string(v, x) : std::string();
  uint32_t w = 0, h = 0;
  return x && dec32(width.c_str(), &w) && dec32(x + 1, &h) && w >= 16 && h >= 16 && w <= 1920 && h <= 1088 &&
         w % 16 == 0 && h % 8 == 0;
}

// The options of "t rec start" as its usage gives them.
bool start_words(const words_t& w) {
  for (int i = 2; i < w.argc; i++) {
    const char* a = w[i];
    if (is(a, "720") || is(a, "1080") || is(a, "240")) continue;
    if (is(a, "gop")) {
      uint32_t m = 0, n = 0, idr = 0;
      if (i + 3 >= w.argc || !dec32(w[i + 1], &m) || !dec32(w[i + 2], &n) || !dec32(w[i + 3], &idr) || m < 1 ||
          m > 16 || n < m || n > 255 || idr < 1 || idr > 255 || n * idr > 8192)
        return false;
      i += 3;
      continue;
    }
    if (i + 1 >= w.argc) return false;
    const char* v = w[++i];
    uint32_t n = 0;
    if (is(a, "split") || is(a, "limit") || is(a, "pre")) {
      if (!dec32(v, &n)) return false;
    } else if (is(a, "mode")) {
      if (!dec32(v, &n) || n > 3) return false;
    } else if (is(a, "sound") || is(a, "track") || is(a, "stamp")) {
      if (!is(v, "on") && !is(v, "off")) return false;
    } else if (is(a, "rc")) {
      if (!is(v, "cbr") && !is(v, "vbr")) return false;
    } else if (is(a, "fmt")) {
      if (!is(v, "mp4") && !is(v, "mov") && !is(v, "avi") && !is(v, "dummy")) return false;
    } else if (is(a, "second")) {
      if (!second_size(v)) return false;
    } else if (is(a, "second-rate")) {
      if (!dec32(v, &n) || n < 64 || n > 20000) return false;
    } else {
      return false;
    }
  }
  return true;
}

void check_rec(const words_t& w, int r) {
  if (r != 0) return;
  uint32_t kbits = 0;
  if (is(w[1], "start") && !start_words(w)) __builtin_trap();
  if (is(w[1], "rate") && (w.argc != 3 || !dec32(w[2], &kbits) || kbits > UINT32_MAX / 1000)) __builtin_trap();
}

void check_iavinfo(const words_t& w, int r) {
  if (r != 0) return;
  bool switch_op = is(w[1], "dsp_cmd") || is(w[1], "idsp_cmd") || is(w[1], "vdsp") || is(w[1], "cmd_dbg");
  if (switch_op && !is(w[2], "on") && !is(w[2], "off")) __builtin_trap();
}

// "t gui" succeeds only with an object id of the layouts (0-506) and colours that are bytes, a layer
// switch of on or off, a start from rom or card and on lcd or tv, a layout 0 or 1 and a rotation's
// position mode 0-9.
void check_gui(const words_t& w, int r) {
  if (r != 0) return;
  long n = 0;
  auto in = [&](int i, long lo, long hi) { return c_number(w[i], &n) && n >= lo && n <= hi; };
  bool id_word = is(w[1], "show") || is(w[1], "hide") || is(w[1], "text") || is(w[1], "colour") || is(w[1], "move");
  if (id_word && !in(2, 0, 506)) __builtin_trap();
  if (is(w[1], "colour") && (!in(3, 0, 255) || !in(4, 0, 255))) __builtin_trap();
  if (is(w[1], "layer") && !is(w[3], "on") && !is(w[3], "off")) __builtin_trap();
  auto source = [&](int i) { return is(w[i], "rom") || is(w[i], "card"); };
  auto output = [&](int i) { return is(w[i], "lcd") || is(w[i], "tv"); };
  if (is(w[1], "start") && w.argc == 3 && !source(2) && !output(2)) __builtin_trap();
  if (is(w[1], "start") && (w.argc > 4 || (w.argc == 4 && (!source(2) || !output(3))))) __builtin_trap();
  if (is(w[1], "layout") && !in(2, 0, 1)) __builtin_trap();
  if (is(w[1], "rotate") && w.argc == 4 && !in(3, 0, 9)) __builtin_trap();
}

// Seconds as "t editor" takes them: digits, then optionally "." and digits.
bool seconds_word(const char* w) {
  size_t n = strspn(w, "0123456789");
  if (n == 0) return false;
  if (w[n] == '.') n += 1 + strspn(w + n + 1, "0123456789");
  return w[n] == 0;
}

// A thumbnail size "t editor thumb" takes: WIDTHxHEIGHT in decimal digits, 32x24 to 704x528,
// widths in 16s, heights in 8s.
bool thumb_size_word(const char* w) {
  const char* x = strchr(w, 'x');
  if (!x || x == w || !x[1] || strspn(w, "0123456789") != static_cast<size_t>(x - w) ||
      strspn(x + 1, "0123456789") != strlen(x + 1))
    return false;
  errno = 0;
  unsigned long long width = strtoull(w, nullptr, 10), height = strtoull(x + 1, nullptr, 10);
  return errno == 0 && width >= 32 && width <= 704 && width % 16 == 0 && height >= 24 && height <= 528 &&
         height % 8 == 0;
}

// "t editor" succeeds only as "recover", "divide FILE S [0|1|2]", "crop FILE A B" with seconds
// for S, A and B, "pdel FILE A B" (seconds), "merge A B", "drop FILE", "maker FILE TEXT" or
// "thumb FILE [WxH]".
void check_editor(const words_t& w, int r) {
  if (r != 0) return;
  bool divide = is(w[1], "divide") && (w.argc == 4 || w.argc == 5) && seconds_word(w[3]) &&
                (w.argc == 4 || (strlen(w[4]) == 1 && w[4][0] >= '0' && w[4][0] <= '2'));
  bool crop = is(w[1], "crop") && w.argc == 5 && seconds_word(w[3]) && seconds_word(w[4]);
  bool recover = is(w[1], "recover") && w.argc == 2;
  bool drop = is(w[1], "drop") && w.argc == 3;
  bool merge = is(w[1], "merge") && w.argc == 4;
  bool pdel = is(w[1], "pdel") && w.argc == 5 && seconds_word(w[3]) && seconds_word(w[4]);
  bool maker = is(w[1], "maker") && w.argc == 4;
  bool thumb = is(w[1], "thumb") && (w.argc == 3 || (w.argc == 4 && thumb_size_word(w[3])));
  if (!divide && !crop && !recover && !drop && !maker && !merge && !pdel && !thumb) __builtin_trap();
}

// ---- the commands run here, each through its checks ----

struct wrapped_cmd {
  const char* name;
  quvsh_handler handler;
  void (*check)(const words_t&, int);
};
wrapped_cmd g_wrapped[] = {{"rec", nullptr, check_rec},
                           {"iavinfo", nullptr, check_iavinfo},
                           {"editor", nullptr, check_editor},
                           {"gui", nullptr, check_gui}};

int checked(quvsh_env* env, int argc, char** argv) {
  for (const wrapped_cmd& c : g_wrapped) {
    if (!is(c.name, argv[0])) continue;
    int r = c.handler(env, argc, argv);
    if (c.check) c.check(words_t{argc, argv}, r);
    return r;
  }
  return fuzz_shell::refused(env, argc, argv);
}

// The test registry's constant records first (the start-up links them before anything registers),
// then the recording camera, and the shell at its prompt.
void setup() {
  quvsh_t_cmd_link_static();
  if (!rec_start_camera(true)) __builtin_trap();
  fuzz_shell::gate_t_commands(g_wrapped, checked);
  static std::string shown;
  if (!fuzz_shell::start_console_shell("d:\\", BOOT_MS)) __builtin_trap();
  if (fuzz_drv::tracing()) g_con.out = &shown;
}

void type_lines(const void* arg) {
  const auto* in = static_cast<const input_t*>(arg);
  for (const std::string& line : fuzz_shell::typed_lines(in->data, in->size, MAX_LINES, MAX_LINE, DROPPED)) {
    int next = g_con.prompts + 1;
    g_line = "t " + line + "\r";
    g_con.typed = g_line.c_str();
    g_con.pos = 0;
    bool back = wait_prompts(next, LINE_MS);
    g_con.typed = "";
    g_con.pos = 0;
    if (fuzz_drv::tracing()) {
      fprintf(stderr, "%s\n", g_con.out->c_str());
      g_con.out->clear();
    }
    if (!back) {
      fprintf(stderr, "no prompt after: t %s\n", line.c_str());
      __builtin_trap();
    }
  }
  // The next input starts from an idle recorder, its last movie closed.
  if (rec_console_exec(MW_REC_EXEC_IDLE, REC_STATE_IDLE) != 0 || rec_console_state() != REC_STATE_IDLE)
    __builtin_trap();
}

bool g_booted = false;

void boot() {
  std::string card = mw_make_card("tmw_fuzz.img", CARD_MB);
  if (card.empty() || mw_insert_card(card) != 0) __builtin_trap();
  std::string why;
  audio_io_set_mic("tone:1000", &why);   // what a recording with sound hears
  fuzz_drv::boot_once(setup);
  g_booted = true;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_booted) boot();
  input_t in{data, size};
  fuzz_task::run(nullptr, type_lines, &in, int(MAX_LINES * LINE_MS + 70000));
  return 0;
}
