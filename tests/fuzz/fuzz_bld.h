// The boot loader on a board for the targets of its readers (console, network, USB): one board per
// process, powered once with Enter (which stops the auto-boot), and the console's output kept per
// input. A target types its command line, plays the peer and runs the board until the loader is back
// at its prompt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board_prints.h"
#include "board_run.h"
#include "hostio.h"

namespace fuzz_bld {

inline const char* const PROMPT = "quvoot> ";

// What the loader printed since the last line typed; a target's own look at each piece as it comes.
inline std::string g_console;
inline void (*g_on_console)(const uint8_t* data, size_t len) = nullptr;

inline void console_sink(void*, const uint8_t* data, size_t len) {
  g_console.append(reinterpret_cast<const char*>(data), len);
  if (g_on_console) g_on_console(data, len);
}

inline bool at_prompt() {
  size_t n = strlen(PROMPT);
  return g_console.size() >= n && g_console.compare(g_console.size() - n, n, PROMPT) == 0;
}

// Runs the board until the loader waits at its prompt with nothing more to say; false when it does
// not within 'seconds' of board time. 'step' runs after every 50 ms (a peer's timed sends).
inline bool settle(double seconds, void (*step)() = nullptr) {
  for (double t = 0; t < seconds; t += 0.05) {
    board_run_for(50 * SIM_MS);
    if (step) step();
    if (!at_prompt()) continue;
    size_t n = g_console.size();
    board_run_for(100 * SIM_MS);
    if (g_console.size() == n) return true;
  }
  return false;
}

// Types a line and runs the board until the loader prompts again.
inline bool type_line(const std::string& line, double seconds, void (*step)() = nullptr) {
  g_console.clear();
  std::string keys = line + "\r";
  hostio_push(HOSTIO_CONSOLE, keys.data(), keys.size());
  return settle(seconds, step);
}

// Powers the loader on a board on dir ("" keeps nothing on disk), strapped to boot from the NAND or
// the card in the socket; 'before' runs on the new board first (cables, cards, model hooks).
inline void power_on(const std::string& dir, void (*before)() = nullptr, bool from_card = false) {
  board_config cfg;
  cfg.dir = dir;
  cfg.boot_from_card = from_card;
  board_create(cfg);
  hostio_set_tx_sink(HOSTIO_CONSOLE, console_sink, nullptr);
  if (before) before();
  hostio_push(HOSTIO_CONSOLE, "\r", 1);
  board_power_on("bld", 0, 0, 0);
  if (!settle(10)) __builtin_trap();
}

// Each input's start: the target's set-up (the board brought to the prompt) once for the run, then
// the prints of earlier inputs dropped.
inline void begin_input(void (*set_up)()) {
  static bool ready = false;
  if (!ready) set_up();
  ready = true;
  board_debug_clear_lines();
}

// A finding: what went wrong, and the loader's console when the environment variable `show` is set.
[[noreturn]] inline void fail(const char* target, const std::string& what, const char* show) {
  fprintf(stderr, "%s: %s\n", target, what.c_str());
  if (getenv(show)) fprintf(stderr, "%s\n", g_console.c_str());
  __builtin_trap();
}

}   // namespace fuzz_bld
