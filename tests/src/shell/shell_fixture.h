// A shell on a scripted terminal: what the operator types is queued, what the shell sends is kept.
#pragma once

#include <string>
#include <vector>

#include "harness.h"
#include "io.h"
#include "kernel.h"
#include "quvsh.h"

// Typed text arrives as an operator types it: each entry of 'typed' only after the previous one was
// read, after the shell has shown a new prompt (when it asks to), and after its delay.
struct typed_entry {
  std::string text;
  bool after_prompt = true;
  int delay_ms = 0;
};
struct fake_terminal {
  std::string input;   // available at once (editor tests)
  size_t pos = 0;
  std::vector<typed_entry> typed;
  size_t entry = 0;
  size_t entry_pos = 0;
  int prompts = 0;   // prompts the shell has shown
  int prompts_used = 0;
  uint64_t ready_at = 0;
  std::string output;
};
extern fake_terminal g_term;

int fake_getc(void* device, char* c, int timeout_ms);
int fake_putc(void* device, int c, int unused);
int fake_flush(void* device);

// Pool 1 over a DRAM range, as the memory map gives it.
void make_pool1();
SIZE pool1_free();
// An environment on the fake terminal, without a task of its own (for the editor and stream tests).
quvsh_env* make_console_env();
// The output without the NULs that console printing sends after each text.
std::string term_text();

// Boots a board (with the chip models when asked), starts an interactive shell on the fake terminal
// and types each line of 'typed' that ends in CR at the next prompt, 20 ms after it; runs for 'ms' of
// simulated time and gives what the shell printed after its banner.
std::string shell_typed(const std::string& typed, uint64_t ms, bool chip = false);

// One command line through the shell's command lookup, as a shell task runs a simple command (words
// split at blanks): its status and what it printed since the previous call.
struct line_result {
  int status;
  std::string out;
};
line_result shell_run_line(quvsh_env* env, const std::string& line);
