// A calibration script (cal.txt on the card) as the reader takes it: line after line of tokens from
// its bytes until their end, each parsed as a command. Every token must be terminated and fit the
// table, every answer one the reader gives, and a parsed command one the countdown can run.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "src/app/cal/cal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  cal_set_memory_stream(size ? bytes.data() : nullptr, size);
  for (size_t lines = 0; lines <= size; lines++) {
    int n = cal_read_tokens(CAL_MEMORY_STREAM);
    if (n == 0) break;
    if (n == CAL_LINE_TOO_LONG) continue;
    if (n < 0 || n > CAL_TOKENS) __builtin_trap();
    for (int i = 0; i < CAL_TOKENS; i++)
      if (strnlen(cal_token(i), CAL_TOKEN_CHARS + 1) > CAL_TOKEN_CHARS || (i < n && !cal_token(i)[0])) __builtin_trap();
    int r = cal_parse_command();
    int code = cal_parsed_code();
    if (r == 0) {
      bool site = code >= 1 && code < CAL_SITES;
      bool command = code == CAL_CMD_STATUS || code == CAL_CMD_RESET;
      if (!site && !command) __builtin_trap();
      if (command && (cal_param(0) < 0 || cal_param(0) >= CAL_SITES)) __builtin_trap();
    } else if (r != -1 || code != -1) {
      __builtin_trap();
    }
  }
  cal_set_memory_stream(nullptr, 0);
  return 0;
}
