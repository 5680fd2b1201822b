// Boot parameters: the command line the boot loader hands over in the ARM boot tag list, copied once
// before scheduling starts and parsed on first use into keys with lists of values.
#pragma once

#include <cstdint>

constexpr int BP_CMDLINE_SIZE = 1024;

// The two words the reset code keeps from the boot loader's argument registers.
extern uint32_t boot_machine_number;
extern uint32_t boot_tag_list;

// Parsed form, kept for the life of the system.
struct bp_value {
  char* name;
  bp_value* next;
};
struct bp_key {
  char* name;
  uint32_t count;
  bp_value* values;
  bp_key* next;
};

void bp_copy_cmdline();
const char* bp_get_cmdline();
int bp_exists(const char* key, const char* value);
int bp_get_count(const char* key);
const char* bp_get_value(const char* key, int index);
