#include "console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "hostio.h"

namespace {

int out_fd = -1;
bool tty_saved = false;
termios saved_termios;

// A console script is typed the way an operator types: one line at a time, each once the camera has
// shown its next prompt ("> "), so that nothing is typed while a command still runs.
// The echo of the line just typed is not a prompt, though it may hold "> " (a redirection): the
// next prompt is looked for only once the camera has ended that line.
std::vector<std::string> script_lines;
size_t script_next = 0;
char last_out[2] = {0, 0};
bool echo_pending = false;

void type_next_line() {
  if (script_next < script_lines.size()) {
    const std::string& l = script_lines[script_next++];
    hostio_push(HOSTIO_CONSOLE, l.data(), l.size());
    echo_pending = true;
  }
  if (script_next >= script_lines.size()) hostio_close_input(HOSTIO_CONSOLE);
}

void watch_for_prompt(const uint8_t* data, size_t len) {
  for (size_t i = 0; i < len; i++) {
    if (data[i] == 0) continue;
    last_out[0] = last_out[1];
    last_out[1] = static_cast<char>(data[i]);
    if (data[i] == '\n') echo_pending = false;
    if (!echo_pending && last_out[0] == '>' && last_out[1] == ' ' && script_next < script_lines.size())
      type_next_line();
  }
}

void write_all(const uint8_t* data, size_t len) {
  while (len > 0 && out_fd >= 0) {
    ssize_t n = write(out_fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    len -= static_cast<size_t>(n);
  }
}

// The UART hands over one byte at a time. Where nobody types and nothing else shares the output
// (a script's run as fast as possible into a file or a pipe of its own), the bytes are gathered and
// written a block at a time, and at least every OUT_FLUSH_MS of host time so that a reader still sees
// them come; otherwise each goes out at once, as a terminal needs.
constexpr size_t OUT_BLOCK = 4096;
constexpr int64_t OUT_FLUSH_MS = 100;
bool out_buffered = false;
uint8_t out_buf[OUT_BLOCK];
size_t out_len = 0;
int64_t out_flushed_ms = 0;

int64_t coarse_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void flush_out() {
  size_t n = out_len;
  out_len = 0;
  write_all(out_buf, n);
  out_flushed_ms = coarse_ms();
}

void write_out(void*, const uint8_t* data, size_t len) {
  if (!script_lines.empty()) watch_for_prompt(data, len);
  if (!out_buffered) {
    write_all(data, len);
    return;
  }
  if (out_len + len > OUT_BLOCK) flush_out();
  if (len >= OUT_BLOCK) {
    write_all(data, len);
    return;
  }
  memcpy(out_buf + out_len, data, len);
  out_len += len;
  if (coarse_ms() - out_flushed_ms >= OUT_FLUSH_MS) flush_out();
}

// True when standard output is neither a terminal nor the file standard error goes to.
bool stdout_alone() {
  struct stat out, err;
  if (isatty(STDOUT_FILENO) || fstat(STDOUT_FILENO, &out) != 0) return false;
  if (fstat(STDERR_FILENO, &err) != 0) return true;
  return out.st_dev != err.st_dev || out.st_ino != err.st_ino;
}

// The keys of a terminal (this one or the program on the pseudo-terminal) in the terms of the camera's
// line editor, which erases with 0x08, takes ESC [ 2 ~ and ESC [ 5 ~ for the start and the end of the
// line, and throws the line away at any sequence it does not know. Backspace (0x7f on Linux terminals)
// becomes 0x08; Home and End, in each form terminals send them, become the editor's; the arrows pass
// (application mode too); every other sequence (Delete, function keys, modified keys, Alt with a key)
// is taken whole and dropped.
constexpr uint8_t ESC = 0x1b, DEL = 0x7f, BACKSPACE = 0x08;
constexpr size_t MAX_SEQUENCE = 16;

struct key_filter {
  enum { TEXT, AFTER_ESC, CSI, SS3 } state = TEXT;
  std::string params;   // of a CSI sequence: parameter and intermediate bytes
};

const char* translate_csi(const std::string& params, char final_byte) {
  static const char* const ARROWS[] = {"\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D"};
  if (final_byte >= 'A' && final_byte <= 'D' && (params.empty() || params == "1")) return ARROWS[final_byte - 'A'];
  bool home = (final_byte == 'H' && (params.empty() || params == "1")) ||
              (final_byte == '~' && (params == "1" || params == "7"));
  bool end = (final_byte == 'F' && (params.empty() || params == "1")) ||
             (final_byte == '~' && (params == "4" || params == "8"));
  return home ? "\x1b[2~" : end ? "\x1b[5~" : nullptr;
}

void filter_keys(key_filter& f, const uint8_t* in, size_t n, std::string* out) {
  for (size_t i = 0; i < n; i++) {
    uint8_t c = in[i];
    switch (f.state) {
      case key_filter::TEXT:
        if (c == ESC)
          f.state = key_filter::AFTER_ESC;
        else
          out->push_back(static_cast<char>(c == DEL ? BACKSPACE : c));
        break;
      case key_filter::AFTER_ESC:
        if (c == '[') {
          f.state = key_filter::CSI;
          f.params.clear();
        } else if (c == 'O') {
          f.state = key_filter::SS3;
        } else if (c != ESC) {
          f.state = key_filter::TEXT;   // Alt with a key: dropped
        }
        break;
      case key_filter::CSI:
        if (c >= 0x20 && c <= 0x3f && f.params.size() < MAX_SEQUENCE) {
          f.params.push_back(static_cast<char>(c));
        } else if (c >= 0x40 && c <= 0x7e) {
          if (const char* key = translate_csi(f.params, static_cast<char>(c))) *out += key;
          f.state = key_filter::TEXT;
        } else {
          // Not a sequence after all (or one too long): dropped, and the byte is taken as typed.
          f.state = key_filter::TEXT;
          if (c < 0x20 && c != ESC) out->push_back(static_cast<char>(c));
          if (c == ESC) f.state = key_filter::AFTER_ESC;
        }
        break;
      case key_filter::SS3: {
        const char* key = nullptr;
        if (c >= 'A' && c <= 'D')
          key = translate_csi("", static_cast<char>(c));
        else if (c == 'H' || c == 'F')
          key = translate_csi("", static_cast<char>(c));
        if (key) *out += key;
        f.state = key_filter::TEXT;
        break;
      }
    }
  }
}

// A host thread that feeds what is typed to the board; the board stamps it with simulated time.
void reader(int fd) {
  uint8_t buf[256];
  key_filter keys;
  std::string typed;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    typed.clear();
    filter_keys(keys, buf, static_cast<size_t>(n), &typed);
    if (!typed.empty()) hostio_push(HOSTIO_CONSOLE, typed.data(), typed.size());
  }
  hostio_close_input(HOSTIO_CONSOLE);
}

}   // namespace

bool console_open(const std::string& spec, bool realtime, std::string* error) {
  if (spec == "tty") {
    out_fd = STDOUT_FILENO;
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_termios) == 0) {
      termios raw = saved_termios;
      // Keys go to the camera's line editor as typed; Ctrl-C too (the shell handles it), so the runner
      // is stopped with Ctrl-\ (SIGQUIT) or by the camera powering off.
      raw.c_iflag &= ~(ICRNL | IXON | INLCR);
      raw.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
      raw.c_lflag |= ISIG;
      raw.c_cc[VINTR] = _POSIX_VDISABLE;
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      tcsetattr(STDIN_FILENO, TCSANOW, &raw);
      tty_saved = true;
    }
    std::thread(reader, STDIN_FILENO).detach();
  } else if (spec == "pty") {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      *error = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
      return false;
    }
    termios t;
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave >= 0 && tcgetattr(slave, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(slave, TCSANOW, &t);
    }
    fprintf(stderr, "camsim: console on %s\n", ptsname(master));
    fflush(stderr);
    out_fd = master;
    std::thread(reader, master).detach();
    // The slave stays open here so that the console survives a client closing and reopening it.
  } else {
    std::ifstream f(spec, std::ios::binary);
    if (!f) {
      *error = spec + ": cannot open the console script";
      return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    // Lines end with CR, as a terminal sends Enter.
    std::string line;
    char prev = 0;
    for (char c : text) {
      bool crlf = c == '\n' && prev == '\r';
      prev = c;
      if (crlf) continue;
      if (c == '\n' || c == '\r') {
        script_lines.push_back(line + "\r");
        line.clear();
      } else {
        line.push_back(c);
      }
    }
    if (!line.empty()) script_lines.push_back(line + "\r");
    if (script_lines.empty()) hostio_close_input(HOSTIO_CONSOLE);
    out_fd = STDOUT_FILENO;
    out_buffered = !realtime && stdout_alone();
    out_flushed_ms = coarse_ms();
  }
  hostio_set_tx_sink(HOSTIO_CONSOLE, write_out, nullptr);
  return true;
}

void console_flush() {
  if (out_len) flush_out();
}

void console_close() {
  console_flush();
  if (tty_saved) tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
  tty_saved = false;
}
