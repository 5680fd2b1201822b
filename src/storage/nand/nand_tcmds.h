// The NAND diagnostics of the shell's 't' registry, below the translation layer: "flash" runs the
// low-level self-test of the controller and the chip, "flash_op" reads, writes, erases, copies,
// marks and re-tests raw blocks, wears one out and measures the throughput of drive a:. They write to
// raw blocks and can destroy data and firmware.
#pragma once

struct quvsh_env;

int nand_tcmd_flash(quvsh_env* env, int argc, char** argv);
int nand_tcmd_flash_op(quvsh_env* env, int argc, char** argv);

// The low-level self-test (eleven sub-tests on blocks 1022 and 1023 of every bank, or on another pair
// when those lie in a partition): 0 or -1, the result of its last sub-test. It reports through the
// debug print. With no pair outside every partition nothing is erased: -1, and *refused_by (when
// given) names the partition that holds 1022-1023.
int nand_lowlevel_test(const char** refused_by = nullptr);
