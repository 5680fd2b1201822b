// The shell's drive formatting command.
#pragma once

#include "quvsh.h"

// format [drive] [param]: formats the drive through the file layer after checking its medium.
int quvsh_cmd_format(quvsh_env* env, int argc, char** argv);
