#include "console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "hostio.h"

namespace {

int out_fd = -1;
bool tty_saved = false;
termios saved_termios;

// A console script is typed the way an operator types: one line at a time, each once the camera has
// shown its next prompt ("> "), so that nothing is typed while a command still runs, and nothing into
// the boot loader's short window at power-on. The echo of the line just typed is not a prompt, though
// it may hold "> " (a redirection): the next prompt is looked for only once the camera has ended that
// line. The lines come from a script file, all read at the start, or from standard input (a pipe or a
// file) as they arrive there. A reset starts a new runner process: it goes on with the line after the
// last one typed, so a script that resets the camera runs on to its end, once.
struct script_state {
  std::mutex m;
  std::vector<std::string> lines;   // each ending with CR, as a terminal sends Enter
  size_t next = 0;                  // the next line to type
  bool all_read = false;            // no more lines will come
  bool at_prompt = false;           // a prompt shows and nothing has been typed at it
  bool stop_when_done = false;      // the run ends at the prompt after the last line
  bool done = false;                // ... and that prompt has come
  char last_out[2] = {0, 0};
  bool echo_pending = false;
  // Standard input: what was read of a line not yet ended, and the reader's stop before a new boot.
  int fd = -1;
  std::string partial;
  bool after_cr = false;
  bool stopping = false;
};
bool scripted = false;
script_state* script = nullptr;

// Between boots (environment words of the runner's next process): the next line of a script file, or
// the text read from standard input and not typed yet (hex, so that any byte survives).
constexpr const char* ENV_LINE = "CAMSIM_CONSOLE_LINE";
constexpr const char* ENV_PENDING = "CAMSIM_CONSOLE_PENDING";
// The pseudo-terminal's master descriptor, kept open for the next boot.
constexpr const char* ENV_PTY = "CAMSIM_CONSOLE_PTY";
int pty_master = -1;

// Splits text into lines: CR, LF or the pair CR LF ends one. Holds m.
void take_text(script_state& s, const std::string& text) {
  for (char c : text) {
    bool pair = c == '\n' && s.after_cr;
    s.after_cr = c == '\r';
    if (pair) continue;
    if (c == '\n' || c == '\r') {
      s.lines.push_back(s.partial + "\r");
      s.partial.clear();
    } else {
      s.partial.push_back(c);
    }
  }
}

// Holds m. Types the next line at the prompt that shows, or ends the input after the last one.
void type_at_prompt(script_state& s) {
  if (!s.at_prompt) return;
  if (s.next < s.lines.size()) {
    const std::string& l = s.lines[s.next++];
    hostio_push(HOSTIO_CONSOLE, l.data(), l.size());
    s.echo_pending = true;
    s.at_prompt = false;
    if (s.all_read && s.next >= s.lines.size()) hostio_close_input(HOSTIO_CONSOLE);
    return;
  }
  if (!s.all_read) return;
  hostio_close_input(HOSTIO_CONSOLE);
  if (s.stop_when_done && !s.done) {
    s.done = true;
    hostio_request_stop();
  }
}

void watch_for_prompt(const uint8_t* data, size_t len) {
  script_state& s = *script;
  std::lock_guard<std::mutex> lock(s.m);
  for (size_t i = 0; i < len; i++) {
    if (data[i] == 0) continue;
    s.last_out[0] = s.last_out[1];
    s.last_out[1] = static_cast<char>(data[i]);
    if (data[i] == '\n') s.echo_pending = false;
    if (!s.echo_pending && s.last_out[0] == '>' && s.last_out[1] == ' ') {
      s.at_prompt = true;
      type_at_prompt(s);
    }
  }
}

// Standard input as a script: read only while no whole line waits, so that little is held when a
// reset hands the rest to the next boot; every read is made under the lock, after a poll, so that the
// hand-over finds all that was taken from the descriptor.
void script_reader() {
  script_state& s = *script;
  for (;;) {
    pollfd pfd{s.fd, POLLIN, 0};
    {
      std::lock_guard<std::mutex> lock(s.m);
      if (s.stopping || s.all_read) return;
      bool waiting = s.next < s.lines.size();
      if (waiting) pfd.fd = -1;
    }
    if (pfd.fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // A signal's handler cuts a poll short whatever its flags: polled again, not read, since a read
    // with nothing come would block under the lock and hold up the hand-over.
    int ready = poll(&pfd, 1, 50);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    std::lock_guard<std::mutex> lock(s.m);
    if (s.stopping) return;
    char buf[1024];
    ssize_t n = read(s.fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      if (!s.partial.empty()) s.lines.push_back(s.partial + "\r");
      s.partial.clear();
      s.all_read = true;
    } else {
      take_text(s, std::string(buf, static_cast<size_t>(n)));
    }
    type_at_prompt(s);
  }
}

std::string to_hex(const std::string& text) {
  static const char* const DIGITS = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(DIGITS[c >> 4]);
    out.push_back(DIGITS[c & 15]);
  }
  return out;
}

std::string from_hex(const char* hex) {
  std::string out;
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
    out.push_back(static_cast<char>(digit(hex[i]) << 4 | digit(hex[i + 1])));
  return out;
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
// them come; otherwise each goes out at once, as a terminal needs. Bytes the board wrote before falling
// silent (a script's sleep: tens of simulated seconds of recording without a line) go out by the
// flusher's clock, not with the board's next line.
constexpr size_t OUT_BLOCK = 4096;
constexpr int64_t OUT_FLUSH_MS = 100;
bool out_buffered = false;
uint8_t out_buf[OUT_BLOCK];
size_t out_len = 0;
int64_t out_flushed_ms = 0;
// The buffer: the board's writes, the flusher's and the runner's last. Timed, so that the stop
// signals' watcher does not wait for ever on a board blocked in a write nobody reads.
std::timed_mutex out_m;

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
  if (scripted) watch_for_prompt(data, len);
  if (!out_buffered) {
    write_all(data, len);
    return;
  }
  std::lock_guard<std::timed_mutex> lock(out_m);
  if (out_len + len > OUT_BLOCK) flush_out();
  if (len >= OUT_BLOCK) {
    write_all(data, len);
    return;
  }
  memcpy(out_buf + out_len, data, len);
  out_len += len;
  if (coarse_ms() - out_flushed_ms >= OUT_FLUSH_MS) flush_out();
}

void flusher() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(OUT_FLUSH_MS));
    std::lock_guard<std::timed_mutex> lock(out_m);
    if (out_len && coarse_ms() - out_flushed_ms >= OUT_FLUSH_MS) flush_out();
  }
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

// A script, from a file or from standard input; the line or text a reset left over is taken up.
void start_script(bool stop_when_done) {
  script = new script_state;
  script->stop_when_done = stop_when_done;
  scripted = true;
}

bool console_open(const std::string& spec, const console_options& opt, std::string* error) {
  bool tty_in = isatty(STDIN_FILENO);
  if (spec == "tty" && tty_in) {
    out_fd = STDOUT_FILENO;
    if (tcgetattr(STDIN_FILENO, &saved_termios) == 0) {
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
  } else if (spec == "tty") {
    // Standard input is a pipe or a file: its lines are a script like a file's.
    start_script(opt.stop_when_done);
    script->fd = STDIN_FILENO;
    if (const char* pending = getenv(ENV_PENDING)) {
      take_text(*script, from_hex(pending));
      unsetenv(ENV_PENDING);
    }
    out_fd = STDOUT_FILENO;
    std::thread(script_reader).detach();
  } else if (spec == "pty") {
    // After a reset the next boot keeps the terminal the user is on (its descriptor stays open across
    // the runner's exec), so that a client such as screen or sx does not lose the camera at a reboot.
    int master = -1;
    if (const char* kept = getenv(ENV_PTY)) {
      master = atoi(kept);
      if (!ptsname(master)) master = -1;
    }
    bool again = master >= 0;
    if (!again) master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      *error = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
      return false;
    }
    termios t;
    // The slave stays open (across resets too) so that the console survives a client closing and
    // reopening it.
    int slave = again ? -1 : open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave >= 0 && tcgetattr(slave, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(slave, TCSANOW, &t);
    }
    fprintf(stderr, "camsim: console %s %s\n", again ? "still on" : "on", ptsname(master));
    fflush(stderr);
    out_fd = master;
    pty_master = master;
    std::thread(reader, master).detach();
  } else {
    std::ifstream f(spec, std::ios::binary);
    if (!f) {
      *error = spec + ": cannot open the console script";
      return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    start_script(opt.stop_when_done);
    take_text(*script, ss.str());
    if (!script->partial.empty()) script->lines.push_back(script->partial + "\r");
    script->partial.clear();
    script->all_read = true;
    if (const char* line = getenv(ENV_LINE)) {
      script->next = std::min<size_t>(strtoull(line, nullptr, 10), script->lines.size());
      unsetenv(ENV_LINE);
    }
    if (script->next >= script->lines.size()) hostio_close_input(HOSTIO_CONSOLE);
    out_fd = STDOUT_FILENO;
    out_buffered = !opt.realtime && stdout_alone();
    out_flushed_ms = coarse_ms();
    if (out_buffered) std::thread(flusher).detach();
  }
  hostio_set_tx_sink(HOSTIO_CONSOLE, write_out, nullptr);
  return true;
}

bool console_input_done() {
  if (!scripted) return false;
  std::lock_guard<std::mutex> lock(script->m);
  return script->done;
}

void console_hand_over() {
  if (pty_master >= 0) setenv(ENV_PTY, std::to_string(pty_master).c_str(), 1);
  if (!scripted) return;
  script_state& s = *script;
  std::lock_guard<std::mutex> lock(s.m);
  s.stopping = true;
  if (s.fd < 0) {
    setenv(ENV_LINE, std::to_string(s.next).c_str(), 1);
    return;
  }
  std::string rest;
  for (size_t i = s.next; i < s.lines.size(); i++) rest += s.lines[i];
  rest += s.partial;
  if (!rest.empty()) setenv(ENV_PENDING, to_hex(rest).c_str(), 1);
}

void console_flush() {
  std::unique_lock<std::timed_mutex> lock(out_m, std::chrono::seconds(1));
  if (lock.owns_lock() && out_len) flush_out();
}

void console_close() {
  console_flush();
  if (tty_saved) tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
  tty_saved = false;
}
