// The shell test commands "adc", "gpio", "pwm", "stepper_motor" and "idc" ("t" sub-commands). Each
// handler gets the shell environment, argc and argv (argv[0] the command's own name) and prints through
// the shell's print.
#pragma once

#include <cstdarg>
#include <cstdint>

struct quvsh_env;
using periph_cmd_handler = int (*)(quvsh_env* env, int argc, char** argv);

struct periph_cmd {
  const char* name;
  periph_cmd_handler handler;
};
extern const periph_cmd periph_cmds[5];

int t_adc(quvsh_env* env, int argc, char** argv);
int t_gpio(quvsh_env* env, int argc, char** argv);
int t_pwm(quvsh_env* env, int argc, char** argv);
int t_stepper_motor(quvsh_env* env, int argc, char** argv);
int t_idc(quvsh_env* env, int argc, char** argv);

// Where the commands print: the shell's print for env.
using periph_cmd_vprintf = int (*)(quvsh_env* env, const char* fmt, va_list ap);
void periph_cmds_set_printer(periph_cmd_vprintf printer);

// Registers the commands with the shell's test registry; the start-up's drivers stage runs it after
// drivers_init.
void periph_test_cmds_register();
