/*
 * Turns a text script of timed lines into heap records on the simulated clock, and keeps the table
 * of verbs those lines name. Loading looks up each verb and calls its handler once in checking
 * mode; only when every line passes are the records scheduled, or parked behind the debug print
 * their group waits for. When a record's time comes, run_scheduled calls the same handler for real
 * and frees the record.
 */
#include "events.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "board_stop.h"
#include "sim.h"

namespace {

struct verb {
  board_verb_fn fn;
  std::string usage;
};

// Built on first use because static constructors such as builtins register verbs before main, when
// a plain global map in another file's order might not exist yet. It is never freed.
std::map<std::string, verb>& verbs() {
  static auto* m = new std::map<std::string, verb>;
  return *m;
}

// True only around the trial call in board_load_events_text; a handler that ignores it would act
// while the script is still loading.
bool g_checking = false;

struct scheduled_line {
  board_verb_fn fn;
  std::string args;
  std::string where;
};

// Owns the record and frees it after its single run. A refusal at this point is only reported on
// stderr, and the run goes on.
void run_scheduled(void* p, uint64_t) {
  auto* line = static_cast<scheduled_line*>(p);
  std::string error;
  if (!line->fn(line->args, &error)) fprintf(stderr, "camsim: %s: %s\n", line->where.c_str(), error.c_str());
  delete line;
}

bool stop_verb(const std::string&, std::string*) {
  if (g_checking) return true;
  board_request_stop(BOARD_STOP_TIME_LIMIT);
  return true;
}

bool echo_verb(const std::string& args, std::string*) {
  if (g_checking) return true;
  // Seconds, then the remainder in microseconds: 2500000000 ns prints as 2.500000.
  fprintf(stderr, "camsim: [%llu.%06llu] %s\n", (unsigned long long)(sim_now() / SIM_S),
          (unsigned long long)(sim_now() % SIM_S / 1000), args.c_str());
  return true;
}

struct builtin_verbs {
  builtin_verbs() {
    board_register_verb("stop", stop_verb, "ends the run cleanly");
    board_register_verb("echo", echo_verb, "TEXT: says TEXT on stderr at that time");
  }
} builtins;

// Dropping the carriage return lets scripts with CRLF line ends parse like any other.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// Splits "verb rest" and finds the verb.
const verb* split(const std::string& text, std::string* args, std::string* error) {
  std::string t = trim(text);
  size_t sp = t.find_first_of(" \t");
  std::string name = t.substr(0, sp);
  *args = sp == std::string::npos ? "" : trim(t.substr(sp));
  // find rather than operator[], which would add an empty entry for each mistyped verb.
  auto it = verbs().find(name);
  if (it == verbs().end()) {
    *error = "unknown verb \"" + name + "\"";
    return nullptr;
  }
  return &it->second;
}

// The lines after an "after TEXT" line wait for a debug print holding TEXT: their times count from
// that print. Groups are armed in file order, each once the one before it has heard its print.
struct print_wait {
  std::string text;
  std::vector<std::pair<sim_time_t, scheduled_line*>> lines;
};
std::vector<print_wait>& waits() {
  static auto* w = new std::vector<print_wait>;
  return *w;
}

}   // namespace

// Only the front group is tested, so one line releases at most one group even if it also holds the
// next group's text. A record at offset 2 s, heard at 10 s, runs at 12 s.
void board_events_heard_print(const std::string& line) {
  auto& w = waits();
  if (w.empty() || line.find(w.front().text) == std::string::npos) return;
  for (auto& p : w.front().lines) sim_schedule_at(sim_now() + p.first, run_scheduled, p.second);
  w.erase(w.begin());
}

bool board_verb_checking() { return g_checking; }

void board_register_verb(const char* name, board_verb_fn fn, const char* usage) {
  // Registering a name again replaces the earlier handler.
  verbs()[name] = verb{fn, usage ? usage : ""};
}

bool board_load_events_text(const std::string& text, const std::string& name, std::string* error) {
  std::istringstream in(text);
  std::string line;
  std::vector<std::pair<sim_time_t, scheduled_line*>> pending;
  std::vector<print_wait> groups;
  int number = 0;
  bool ok = true;
  while (ok && std::getline(in, line)) {
    number++;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    std::string where = name + ":" + std::to_string(number);
    size_t sp = t.find_first_of(" \t");
    std::string when = t.substr(0, sp);
    if (when == "after") {
      std::string text = sp == std::string::npos ? "" : trim(t.substr(sp));
      if (text.empty()) {
        *error = where + ": \"after\" wants the text of a debug print";
        ok = false;
        break;
      }
      groups.push_back(print_wait{text, {}});
      continue;
    }
    char* end = nullptr;
    double seconds = strtod(when.c_str(), &end);
    // A trailing character such as in "5x" leaves *end non-zero. strtod also accepts "nan" and
    // "inf", hence isfinite, and the upper bound keeps the nanosecond value near 1e16, well inside
    // 64 bits.
    if (end == when.c_str() || *end || !std::isfinite(seconds) || seconds < 0 || seconds > 1e7) {
      *error = where + ": bad time \"" + when + "\" (seconds from power-on)";
      ok = false;
      break;
    }
    std::string args;
    const verb* v = split(sp == std::string::npos ? "" : t.substr(sp), &args, error);
    if (!v) {
      *error = where + ": " + *error;
      ok = false;
      break;
    }
    g_checking = true;
    std::string refused;
    bool takes = v->fn(args, &refused);
    g_checking = false;
    if (!takes) {
      *error = where + ": " + refused;
      ok = false;
      break;
    }
    auto at = static_cast<sim_time_t>(std::llround(seconds * 1e9));
    (groups.empty() ? pending : groups.back().lines).emplace_back(at, new scheduled_line{v->fn, args, where});
  }
  // Nothing has been scheduled yet, so this function still owns every record and must free those
  // of both lists.
  if (!ok) {
    for (auto& p : pending) delete p.second;
    for (auto& g : groups)
      for (auto& p : g.lines) delete p.second;
    return false;
  }
  for (auto& p : pending) sim_schedule_at(p.first, run_scheduled, p.second);
  // Groups queue behind any still waiting from an earlier load.
  for (auto& g : groups) waits().push_back(std::move(g));
  return true;
}

bool board_load_events(const std::string& path, std::string* error) {
  std::ifstream f(path);
  if (!f) {
    *error = path + ": cannot open";
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  return board_load_events_text(ss.str(), path, error);
}

// Runs at once with checking off, so the handler takes effect without a trial call first.
bool board_run_verb(const std::string& line, std::string* error) {
  std::string args;
  const verb* v = split(line, &args, error);
  return v && v->fn(args, error);
}

std::string board_verbs_usage() {
  std::string out;
  for (auto& [name, v] : verbs()) out += "  " + name + " " + v.usage + "\n";
  return out;
}
