// RTC model. Loads go through a strobe: while the three write-key registers hold the key, a 1 written
// to the strobe register loads the counter (bits 0-30, counting on from that instant) and the alarm
// flag (bit 31) from the counter-load register, and the alarm time from the alarm-load register. A
// strobe without the keys changes nothing. A load also sets the status bit that says the clock has kept
// its time; only a battery loss (no kept state) clears it.
//
// Kept state file: text lines "<name> <decimal value>" (seconds, nanoseconds into the current second,
// alarm, armed, kept). A file that does not read back whole is treated as a battery loss.
#include "rtc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board_config.h"
#include "board_stop.h"
#include "board_trace.h"
#include "bus.h"
#include "regs.h"

namespace {

// Register map (offsets within the page).
constexpr uint32_t RTC_KEY0 = 0x20;
constexpr uint32_t RTC_KEY1 = 0x24;
constexpr uint32_t RTC_KEY2 = 0x28;
constexpr uint32_t RTC_ALARM_LOAD = 0x2c;
constexpr uint32_t RTC_COUNT_LOAD = 0x30;
constexpr uint32_t RTC_COUNT = 0x34;   // read: seconds in bits 0-30, bit 31 the alarm armed
constexpr uint32_t RTC_ALARM = 0x38;   // read: the alarm time
constexpr uint32_t RTC_STATUS = 0x3c;
constexpr uint32_t RTC_STROBE = 0x40;

constexpr uint32_t RTC_WRITE_KEY = 0x50;
constexpr uint32_t RTC_SECONDS_MASK = 0x7fffffffu;
constexpr uint32_t RTC_ALARM_ARMED = 1u << 31;
constexpr uint32_t RTC_STATUS_KEPT = 1u << 1;
constexpr uint32_t RTC_STROBE_LOAD = 1u << 0;
constexpr const char* RTC_STATE_FILE = "rtc.state";

struct rtc_model {
  uint32_t keys[3] = {};
  uint32_t alarm_load = 0;
  uint32_t count_load = 0;
  uint32_t strobe = 0;
  // The counter held 'base_seconds' plus 'base_ns' into the next second at simulated time 'base_time'.
  uint32_t base_seconds = 0;
  uint64_t base_ns = 0;
  sim_time_t base_time = 0;
  uint32_t alarm = 0;
  bool armed = false;
  bool kept = false;
  uint64_t loads = 0;
  uint64_t refused = 0;
};

rtc_model g_rtc;

// Whole seconds and the nanoseconds into the next one, now.
void counter_now(const rtc_model& m, uint32_t* seconds, uint64_t* ns) {
  uint64_t total = m.base_ns + (sim_now() - m.base_time);
  *seconds = (m.base_seconds + static_cast<uint32_t>(total / SIM_S)) & RTC_SECONDS_MASK;
  *ns = total % SIM_S;
}

uint32_t seconds_now(const rtc_model& m) {
  uint32_t s;
  uint64_t ns;
  counter_now(m, &s, &ns);
  return s;
}

void set_counter(rtc_model& m, uint32_t seconds, uint64_t ns) {
  m.base_seconds = seconds & RTC_SECONDS_MASK;
  m.base_ns = ns;
  m.base_time = sim_now();
}

bool keys_set(const rtc_model& m) {
  return m.keys[0] == RTC_WRITE_KEY && m.keys[1] == RTC_WRITE_KEY && m.keys[2] == RTC_WRITE_KEY;
}

void load(rtc_model& m) {
  if (!keys_set(m)) {
    m.refused++;
    return;
  }
  m.loads++;
  set_counter(m, m.count_load, 0);
  m.armed = (m.count_load & RTC_ALARM_ARMED) != 0;
  m.alarm = m.alarm_load;
  m.kept = true;
  board_trace(TRACE_MODEL, 0x72746300u, m.count_load);
}

uint32_t rtc_read(void* model, uint32_t offset, int size) {
  auto& m = *static_cast<rtc_model*>(model);
  uint32_t page_offset = offset + RTC_REGS_FIRST;
  uint32_t word = 0;
  switch (reg_word_offset(page_offset)) {
    case RTC_KEY0: word = m.keys[0]; break;
    case RTC_KEY1: word = m.keys[1]; break;
    case RTC_KEY2: word = m.keys[2]; break;
    case RTC_ALARM_LOAD: word = m.alarm_load; break;
    case RTC_COUNT_LOAD: word = m.count_load; break;
    case RTC_COUNT: word = seconds_now(m) | (m.armed ? RTC_ALARM_ARMED : 0); break;
    case RTC_ALARM: word = m.alarm; break;
    case RTC_STATUS: word = m.kept ? RTC_STATUS_KEPT : 0; break;
    case RTC_STROBE: word = m.strobe; break;
    default: break;
  }
  return reg_read_lane(word, page_offset, size);
}

void rtc_write(void* model, uint32_t offset, uint32_t value, int size) {
  auto& m = *static_cast<rtc_model*>(model);
  uint32_t page_offset = offset + RTC_REGS_FIRST;
  switch (reg_word_offset(page_offset)) {
    case RTC_KEY0: m.keys[0] = reg_merge_lane(m.keys[0], page_offset, value, size); break;
    case RTC_KEY1: m.keys[1] = reg_merge_lane(m.keys[1], page_offset, value, size); break;
    case RTC_KEY2: m.keys[2] = reg_merge_lane(m.keys[2], page_offset, value, size); break;
    case RTC_ALARM_LOAD: m.alarm_load = reg_merge_lane(m.alarm_load, page_offset, value, size); break;
    case RTC_COUNT_LOAD: m.count_load = reg_merge_lane(m.count_load, page_offset, value, size); break;
    case RTC_STROBE: {
      uint32_t old = m.strobe;
      m.strobe = reg_merge_lane(m.strobe, page_offset, value, size) & RTC_STROBE_LOAD;
      if ((m.strobe & RTC_STROBE_LOAD) && !(old & RTC_STROBE_LOAD)) load(m);
      break;
    }
    default: break;   // the counter, alarm and status read-backs are read-only
  }
}

const bus_ops g_rtc_ops = {rtc_read, rtc_write};

std::string state_path() {
  const std::string& dir = board_cfg().dir;
  return dir.empty() ? std::string() : dir + "/" + RTC_STATE_FILE;
}

// One "<name> <value>" line; false when the line is not that or the value is out of range.
bool read_field(FILE* f, const char* name, uint64_t max, uint64_t* out) {
  char key[32];
  char num[32];
  if (fscanf(f, "%31s %31s", key, num) != 2 || strcmp(key, name) != 0) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(num, &end, 10);
  if (errno != 0 || end == num || *end != '\0' || num[0] == '-' || v > max) return false;
  *out = v;
  return true;
}

void load_state(rtc_model& m) {
  std::string path = state_path();
  if (path.empty()) return;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return;   // a new board: the battery has never held a time
  uint64_t seconds, ns, alarm, armed, kept;
  bool ok = read_field(f, "seconds", RTC_SECONDS_MASK, &seconds) && read_field(f, "ns", SIM_S - 1, &ns) &&
            read_field(f, "alarm", 0xffffffffu, &alarm) && read_field(f, "armed", 1, &armed) &&
            read_field(f, "kept", 1, &kept);
  fclose(f);
  if (!ok) {
    fprintf(stderr, "camsim: %s is damaged; the RTC starts as after a battery loss\n", path.c_str());
    return;
  }
  set_counter(m, static_cast<uint32_t>(seconds), ns);
  m.alarm = static_cast<uint32_t>(alarm);
  m.armed = armed != 0;
  m.kept = kept != 0;
}

// Written beside the old file and renamed over it, so that a run killed half-way keeps the old state.
void save_state(void* ctx) {
  auto& m = *static_cast<rtc_model*>(ctx);
  std::string path = state_path();
  if (path.empty()) return;
  std::string tmp = path + ".new";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) {
    fprintf(stderr, "camsim: cannot write %s: %s\n", tmp.c_str(), strerror(errno));
    return;
  }
  uint32_t seconds;
  uint64_t ns;
  counter_now(m, &seconds, &ns);
  fprintf(f, "seconds %u\nns %llu\nalarm %u\narmed %d\nkept %d\n", seconds, static_cast<unsigned long long>(ns),
          m.alarm, m.armed ? 1 : 0, m.kept ? 1 : 0);
  bool ok = fflush(f) == 0;
  ok = fclose(f) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    fprintf(stderr, "camsim: cannot write %s: %s\n", path.c_str(), strerror(errno));
    remove(tmp.c_str());
  }
}

}   // namespace

void rtc_attach() {
  g_rtc = rtc_model{};
  load_state(g_rtc);
  bus_map(RTC_PAGE_BASE + RTC_REGS_FIRST, RTC_REGS_END - RTC_REGS_FIRST, &g_rtc_ops, &g_rtc, "rtc");
  board_on_stop(save_state, &g_rtc);
}

uint32_t rtc_model_seconds() { return seconds_now(g_rtc); }
bool rtc_model_time_kept() { return g_rtc.kept; }
void rtc_model_set_seconds(uint32_t seconds) {
  set_counter(g_rtc, seconds, 0);
  g_rtc.kept = true;
}
uint64_t rtc_model_loads() { return g_rtc.loads; }
uint64_t rtc_model_refused_loads() { return g_rtc.refused; }
