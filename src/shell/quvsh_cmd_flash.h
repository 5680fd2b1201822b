// The built-in commands over the flash: the non-volatile data objects (nvd) and the translation
// layer's partitions (nftl).
#pragma once

struct quvsh_env;

int quvsh_cmd_nvd(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_nftl(quvsh_env* env, int argc, char** argv);
