// Where the console UART's other end is: this terminal, a pseudo-terminal, or a script file.
#pragma once

#include <string>

// spec: "tty", "pty" or a file path. Returns false with a reason. A script's output may be gathered
// into blocks when the run is not paced to the wall clock (see console.cpp).
bool console_open(const std::string& spec, bool realtime, std::string* error);
// Writes out what the console gathered.
void console_flush();
// Puts the terminal back as it was.
void console_close();
