// The operator at the console of a board booted by the drivers' harness: what the shell printed on
// UART 0, lines typed at the prompt and their answers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drv_harness.h"
#include "hostio.h"

inline constexpr const char* PROMPT = "a:\\> ";
inline constexpr uint64_t STEP_MS = 10;

// ---- the operator at the console ----

// What the shell printed so far (NULs dropped), read on from where the last look stopped: a poll per
// step of a long session copies each byte once.
inline const std::string& console() {
  static std::string out;
  static size_t read = 0;
  for (char c : hostio_tx_since(HOSTIO_CONSOLE, &read))
    if (c) out.push_back(c);
  return out;
}

// Runs the board until the console shows text after position from; the position after it, or npos
// when bound_ms of simulated time passed first.
inline size_t run_until_shown(const std::string& text, size_t from, uint64_t bound_ms) {
  for (uint64_t t = 0;; t += STEP_MS) {
    size_t at = console().find(text, from);
    if (at != std::string::npos) return at + text.size();
    if (t >= bound_ms) return std::string::npos;
    drv_run_ms(STEP_MS);
  }
}

inline void type(const std::string& text) { hostio_push(HOSTIO_CONSOLE, text.data(), text.size()); }

inline std::string lf_only(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out.push_back(s[i]);
  return out;
}

inline size_t g_seen;   // console text already answered for

// Types line at the prompt; what the shell printed for it up to its next prompt, CR LF read as LF.
inline std::string command(const std::string& line, uint64_t bound_ms = 5000) {
  type(line + "\r");
  size_t echoed = run_until_shown(line + "\r", g_seen, 1000);
  EXPECT_NE(echoed, std::string::npos) << "the shell never echoed " << line;
  if (echoed == std::string::npos) return "";
  size_t end = run_until_shown(PROMPT, echoed, bound_ms);
  EXPECT_NE(end, std::string::npos) << "no prompt after " << line << ":\n" << console().substr(echoed);
  if (end == std::string::npos) return "";
  g_seen = end;
  std::string answer = lf_only(console().substr(echoed, end - echoed - strlen(PROMPT)));
  // The editor ends the typed line with a new line of its own.
  if (answer.rfind("\n", 0) == 0) answer.erase(0, 1);
  return answer;
}

// Types line at a shell whose prompt is prompt (another drive's, say): what it printed up to that
// prompt again, CR LF read as LF; "<no prompt>" and what it printed when it never came back.
inline std::string command_at(const std::string& line, const char* prompt) {
  type(line + "\r");
  size_t echoed = run_until_shown(line + "\r\r\n", g_seen, 1000);
  size_t end = echoed == std::string::npos ? echoed : run_until_shown(prompt, echoed, 5000);
  if (end == std::string::npos) return "<no prompt>" + console().substr(g_seen);
  g_seen = end;
  return lf_only(console().substr(echoed, end - echoed - strlen(prompt)));
}
