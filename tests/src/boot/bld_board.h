// The boot programs' tests on a board: one power-on per process, the console's output back.
#pragma once

#include <functional>
#include <string>

// Runs one power-on of a boot program (the boot loader by default) in a process of its own on a board
// on dir, with Enter (which stops the auto-boot) and then 'typed' on the console from the start, and
// 'setup' run on the new board first; returns the console output. A blank NAND gets its device record
// at the first start.
std::string power_on(const std::string& dir, double seconds, const std::string& typed,
                     const std::function<void()>& setup = {}, const char* program = "bld");
