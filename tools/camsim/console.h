// Where the console UART's other end is: this terminal, a pseudo-terminal, or a script (a file of
// lines, or standard input when it is not a terminal).
#pragma once

#include <string>

struct console_options {
  bool realtime = false;         // a script's output may be gathered into blocks when false
  bool stop_when_done = false;   // a script ends the run at the prompt after its last line
};

// spec: "tty", "pty" or a file path. Returns false with a reason. A script goes on where the previous
// boot of this run left it (console_hand_over).
bool console_open(const std::string& spec, const console_options& opt, std::string* error);
// True once a script's last line has run and the run was ended for it.
bool console_input_done();
// Before the runner starts its next boot after a reset: where the script stands, for that boot.
void console_hand_over();
// Writes out what the console gathered.
void console_flush();
// Puts the terminal back as it was.
void console_close();
