// The shell's 't sd' diagnostics for the SD/MMC slots.
#pragma once

struct quvsh_env;

// The "sd" test sub-command: argv[1] names the diagnostic, the rest are its arguments.
int sd_tcmd(quvsh_env* env, int argc, char** argv);
