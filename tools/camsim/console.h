// Where the console UART's other end is: this terminal, a pseudo-terminal, or a script file.
#pragma once

#include <string>

// spec: "tty", "pty" or a file path. Returns false with a reason.
bool console_open(const std::string& spec, std::string* error);
// Puts the terminal back as it was.
void console_close();
