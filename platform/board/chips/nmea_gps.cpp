// GPS receiver model. Each second of simulated time the next epoch of the route is queued for the UART's
// receive line, one sentence a unit; the UART takes the bytes at its character time and asks whether
// its rate is the receiver's. A backlog (the console held the line) drops epochs rather than grow.
#include "chips/nmea_gps.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>

#include "events.h"
#include "sim.h"
#include "soc/uart.h"

namespace {

constexpr int GPS_BAUD = 9600;
constexpr sim_time_t GPS_CHAR_TIME = 10 * SIM_S / GPS_BAUD;   // 8N1: ten bits a character
constexpr sim_time_t GPS_EPOCH = SIM_S;
constexpr size_t MAX_BACKLOG_UNITS = 24;   // about two epochs: more means the line is held
constexpr int NOISE_BYTES = 40;

enum gps_mode { GPS_ON, GPS_OFF, GPS_NOFIX, GPS_NOISE };

struct gps_model {
  std::deque<std::string> units;   // queued sentences, the front one partly sent
  size_t front_pos = 0;
  size_t epoch = 0;
  int mode = GPS_ON;
  int long_line = 0;   // an over-long line of this many characters before the next epoch
  std::string sent;
};

std::vector<std::string> g_route;   // epochs, kept across boots
gps_model g_gps;

std::string checksummed(const std::string& body) {   // body without "$" and "*"
  unsigned sum = 0;
  for (char c : body) sum ^= static_cast<uint8_t>(c);
  char tail[8];
  snprintf(tail, sizeof tail, "*%02X\r\n", sum);
  return "$" + body + tail;
}

// The receiver's own satellites: twelve in view, eight used.
const char* const GSV_BODIES[3] = {
    "GPGSV,3,1,12,04,40,083,46,05,17,308,41,09,25,203,39,12,72,124,44",
    "GPGSV,3,2,12,17,33,054,42,20,12,266,36,23,58,172,45,25,08,321,31",
    "GPGSV,3,3,12,02,05,140,,10,03,020,,27,02,290,,31,01,350,",
};
const char* const GSA_BODY = "GPGSA,A,3,04,05,09,12,17,20,23,25,,,,,1.8,1.0,1.5";

bool starts(const std::string& s, const char* p) { return s.compare(0, strlen(p), p) == 0; }

// Splits NMEA text into epochs, one from each $GPRMC to the next (lines before the first join it).
std::vector<std::string> epochs_of(const std::string& text, bool ours_added) {
  std::vector<std::string> out;
  std::string cur;
  bool cur_has_rmc = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (ours_added && starts(line, "$GPGSA")) continue;   // ours replaces the converter's empty one
    if (starts(line, "$GPRMC") && cur_has_rmc) {
      out.push_back(cur);
      cur.clear();
    }
    cur_has_rmc = cur_has_rmc || starts(line, "$GPRMC");
    cur += line + "\r\n";
  }
  if (!cur.empty()) out.push_back(cur);
  if (ours_added) {
    for (std::string& e : out) {
      e += checksummed(GSA_BODY);
      for (const char* g : GSV_BODIES) e += checksummed(g);
    }
  }
  return out;
}

// gpsbabel reads the track from the file; its standard output is the NMEA.
bool convert_gpx(const std::string& path, std::string* nmea, std::string* why) {
  int fds[2];
  if (pipe(fds) != 0) {
    *why = std::string("no pipe for gpsbabel: ") + strerror(errno);
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execlp("gpsbabel", "gpsbabel", "-i", "gpx", "-f", path.c_str(), "-o", "nmea", "-F", "-",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    *why = std::string("cannot start gpsbabel: ") + strerror(errno);
    return false;
  }
  // A signal handled in this process (a fuzzer's or a test's alarm) cuts the read and the wait short:
  // both go on, or a track cut short would pass as the whole.
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) nmea->append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  pid_t got;
  do got = waitpid(pid, &status, 0);
  while (got < 0 && errno == EINTR);
  if (got != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = "gpsbabel could not convert " + path +
           (WIFEXITED(status) && WEXITSTATUS(status) == 127 ? " (not installed?)" : "");
    return false;
  }
  return true;
}

bool is_gpx(const std::string& text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  return i != std::string::npos && (text.compare(i, 5, "<?xml") == 0 || text.compare(i, 4, "<gpx") == 0);
}

bool load(const std::string& text, const std::string& gpx_path, std::string* why) {
  bool gpx = is_gpx(text);
  std::string nmea = gpx ? "" : text;
  if (gpx && !convert_gpx(gpx_path, &nmea, why)) return false;
  std::vector<std::string> epochs = epochs_of(nmea, gpx);
  if (epochs.empty()) {
    *why = "the GPS route has no sentence";
    return false;
  }
  g_route = std::move(epochs);
  return true;
}

// Field n (0 = the address) of a sentence line replaced; the checksum made again when it had one.
std::string with_field(const std::string& line, int n, const std::string& value) {
  std::string body = line.substr(1, line.find_first_of("*\r\n") - 1);
  size_t start = 0;
  for (int i = 0; i < n && start != std::string::npos; i++) {
    start = body.find(',', start);
    if (start != std::string::npos) start++;
  }
  if (start == std::string::npos) return line;
  size_t end = body.find(',', start);
  body.replace(start, end == std::string::npos ? std::string::npos : end - start, value);
  if (line.find('*') == std::string::npos) return "$" + body + "\r\n";
  return checksummed(body);
}

// What a receiver without a fix sends: status V and quality 0 with the position fields empty.
std::string without_fix(const std::string& line) {
  std::string s = line;
  if (starts(s, "$GPRMC")) {
    s = with_field(s, 2, "V");
    for (int f = 3; f <= 8; f++) s = with_field(s, f, "");
  } else if (starts(s, "$GPGGA")) {
    s = with_field(s, 6, "0");
    for (int f = 2; f <= 5; f++) s = with_field(s, f, "");
  } else if (starts(s, "$GPGSA")) {
    s = with_field(s, 2, "1");
  } else if (starts(s, "$GPVTG")) {
    return "";
  }
  return s;
}

char noise_char() { return static_cast<char>('!' + sim_random() % 94); }   // printable

// Bytes a noisy line gives: garbage without a sentence start, a sentence with a wrong checksum, and
// one cut short by the next.
void queue_noise(gps_model& g, const std::string& epoch) {
  std::string garbage;
  for (int i = 0; i < NOISE_BYTES; i++) {
    char c = noise_char();
    garbage += c == '$' ? '#' : c;
  }
  g.units.push_back(garbage + "\r\n");
  std::string first = epoch.substr(0, epoch.find('\n') + 1);
  std::string broken = first;
  size_t digit = broken.find_first_of("0123456789");
  if (digit != std::string::npos) broken[digit] = broken[digit] == '9' ? '0' : static_cast<char>(broken[digit] + 1);
  g.units.push_back(broken);
  g.units.push_back(first.substr(0, first.size() / 2));
}

void epoch_tick(void* ctx, uint64_t) {
  auto& g = *static_cast<gps_model*>(ctx);
  sim_schedule_in(GPS_EPOCH, epoch_tick, &g);
  if (g_route.empty() || g.mode == GPS_OFF) return;
  if (g.units.size() > MAX_BACKLOG_UNITS) return;   // the line is held: this second is lost
  const std::string& epoch = g_route[g.epoch++ % g_route.size()];
  if (g.long_line > 0) {
    std::string line = "$GPTXT,";
    while (static_cast<int>(line.size()) < g.long_line) line += static_cast<char>('A' + line.size() % 26);
    g.units.push_back(line + "\r\n");
    g.long_line = 0;
  }
  if (g.mode == GPS_NOISE) {
    queue_noise(g, epoch);
  } else {
    std::istringstream in(epoch);
    std::string line;
    while (std::getline(in, line)) {
      line += "\n";
      std::string sent = g.mode == GPS_NOFIX ? without_fix(line) : line;
      if (!sent.empty()) g.units.push_back(sent);
    }
  }
  uart_model_talker_ready();
}

size_t talker_waiting(void* ctx) {
  auto& g = *static_cast<gps_model*>(ctx);
  return g.units.empty() ? 0 : g.units.front().size() - g.front_pos;
}

// A port more than 3 % off the receiver's rate samples the wrong bits: what arrives has nothing of
// the character sent (and never reads as a sentence start).
int talker_pop(void* ctx, sim_time_t char_time, bool* unit_end) {
  auto& g = *static_cast<gps_model*>(ctx);
  if (g.units.empty()) return -1;
  uint8_t c = static_cast<uint8_t>(g.units.front()[g.front_pos++]);
  g.sent += static_cast<char>(c);
  if (g.front_pos >= g.units.front().size()) {
    g.units.pop_front();
    g.front_pos = 0;
    *unit_end = true;
  }
  sim_time_t off = char_time > GPS_CHAR_TIME ? char_time - GPS_CHAR_TIME : GPS_CHAR_TIME - char_time;
  if (off * 100 > GPS_CHAR_TIME * 3) c = static_cast<uint8_t>(0x80 | ((c * 37u) & 0x7f));
  return c;
}

const uart_talker_ops g_talker = {talker_waiting, talker_pop};

bool gps_verb(const std::string& args, std::string* error) {
  std::istringstream in(args);
  std::string what, extra;
  long n = 0;
  in >> what;
  int mode = -1;
  if (what == "on") mode = GPS_ON;
  if (what == "off") mode = GPS_OFF;
  if (what == "nofix") mode = GPS_NOFIX;
  if (what == "noise") mode = GPS_NOISE;
  bool ok = mode >= 0 || (what == "long" && (in >> n) && n > 0 && n <= 4096);
  if (!ok || (in >> extra)) {
    *error = "gps wants on, off, nofix, noise or long <characters 1-4096>";
    return false;
  }
  if (board_verb_checking()) return true;
  if (mode >= 0) {
    g_gps.mode = mode;
  } else {
    g_gps.long_line = static_cast<int>(n);
  }
  return true;
}

}   // namespace

bool nmea_gps_set_source(const std::string& path, std::string* why) {
  if (path.empty()) {
    g_route.clear();
    return true;
  }
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    *why = "cannot read the GPS route " + path + ": " + strerror(errno);
    return false;
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return load(text, path, why);
}

bool nmea_gps_set_source_text(const std::string& text, std::string* why) {
  if (!is_gpx(text)) return load(text, "", why);
  char path[] = "/tmp/nmea_gps_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    *why = std::string("no temporary file for the route: ") + strerror(errno);
    return false;
  }
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  bool ok = written && load(text, path, why);
  if (!written) *why = "cannot write the route's temporary file";
  unlink(path);
  return ok;
}

void nmea_gps_register_verbs() {
  board_register_verb("gps", gps_verb, "on|off|nofix|noise|long <n>   the GPS receiver's sentences");
}

void nmea_gps_attach() {
  g_gps = gps_model{};
  nmea_gps_register_verbs();
  if (g_route.empty()) return;   // no receiver on the line: the console has it alone
  uart_model_connect_talker(&g_talker, &g_gps);
  sim_schedule_in(GPS_EPOCH, epoch_tick, &g_gps);
}

std::string nmea_gps_model_sent() { return g_gps.sent; }
std::vector<std::string> nmea_gps_model_epochs() { return g_route; }
