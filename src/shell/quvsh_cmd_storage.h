// The storage maintenance commands: volume label and space, the FAT library's volume configuration,
// a medium's recent I/O errors, the RAM disk, the built-in NAND part table, a card made bootable
// (mkboot) and the sector medium's partitions (sm).
#pragma once

struct quvsh_env;

int quvsh_cmd_vol(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_volcfg(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_ioerr(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_ramdisk(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_nanddb(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_mkboot(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_sm(quvsh_env* env, int argc, char** argv);
