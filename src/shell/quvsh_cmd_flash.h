// The built-in commands over the flash: the non-volatile data objects (nvd), the translation
// layer's partitions (nftl), firmware programming (firmfl) and the ROM file system (romfs).
#pragma once

struct quvsh_env;

int quvsh_cmd_nvd(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_nftl(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_firmfl(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_romfs(quvsh_env* env, int argc, char** argv);
