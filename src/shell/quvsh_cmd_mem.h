// Built-in commands that look into the machine: memory and register access, the clocks, the DRAM
// delay lines, the print ring and DSP log, the DRAM controller, the drives and the DSP log files.
#pragma once

struct quvsh_env;

int quvsh_cmd_readb(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_readw(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_readl(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_writeb(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_writew(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_writel(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_corefreq(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_dramfreq(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_idspfreq(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_dll(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_eeprom(quvsh_env* env, int argc, char** argv);

int quvsh_cmd_dmesg(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_dramcfg(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_drives(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_dsputil(quvsh_env* env, int argc, char** argv);

// Status of a read or write at an address where nothing answers (the bus aborted the access).
constexpr int QUVSH_MEM_ABORTED = -2;
