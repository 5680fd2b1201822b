// The file-name width of a shell task: shells work with 8-bit names and give the task's width back.
#pragma once

#include <cstdint>

#include "kernel.h"

uint8_t quvsh_name_mode_set_8bit(ID task);   // returns the task's previous mode
void quvsh_name_mode_restore(ID task, uint8_t mode);
