// Memory, register and clock commands. The operator's numbers go to the hardware unchanged; an
// address where nothing answers is reported to the operator instead of stopping the camera.
#include "quvsh_cmd_mem.h"

#include <cstdint>

#include "clk_util.h"
#include "io.h"
#include "quvsh.h"
#include "src/drivers/soc/rct.h"
#include "src/drivers/sys/exceptions.h"
#include "src/system/sysutil.h"

namespace {

// size is the access width in bytes: 1, 2 or 4, as passed by the readb, readw and readl commands.
// Bad arguments give -1, an address that does not answer gives QUVSH_MEM_ABORTED.
int mem_read(quvsh_env* env, int argc, char** argv, int size) {
  // A mistyped address names no address, rather than the one its leading digits make.
  uint32_t addr = 0;
  if (argc != 2 || str_to_u32_whole(argv[1], &addr) < 0) {
    quvsh_printf(env, "Usage: %s <addr>\n", argv[0]);
    return -1;
  }
  uint32_t v = 0;
  if (!exc_probe_read(addr, size, &v)) {
    quvsh_printf(env, "%s: nothing answers at 0x%.8x (data abort)\n", argv[0], addr);
    return QUVSH_MEM_ABORTED;
  }
  // The digits shown follow the width, two per byte: the value 10 prints as 0x0a, 0x000a or
  // 0x0000000a.
  quvsh_printf(env, size == 1 ? "0x%.2x\n" : size == 2 ? "0x%.4x\n" : "0x%.8x\n", v);
  return 0;
}

int mem_write(quvsh_env* env, int argc, char** argv, int size) {
  uint32_t addr = 0, value = 0;
  // argc is tested first, so argv[1] and argv[2] are parsed only when they exist.
  if (argc != 3 || str_to_u32_whole(argv[1], &addr) < 0 || str_to_u32_whole(argv[2], &value) < 0) {
    quvsh_printf(env, "Usage: %s <addr> <val>\n", argv[0]);
    return -1;
  }
  // The value is handed over in full with the width beside it; it is not checked here against that
  // width.
  if (!exc_probe_write(addr, size, value)) {
    quvsh_printf(env, "%s: nothing answers at 0x%.8x (data abort)\n", argv[0], addr);
    return QUVSH_MEM_ABORTED;
  }
  return 0;
}

// One row per clock command: its usage line, how it shows the figure, the figure and the setter.
struct clock_cmd {
  // Used directly as a printf format, so it must hold exactly one %s, for the command's name.
  const char* usage;
  // Also a format, with exactly one %d for the figure from get.
  const char* shown;
  uint32_t (*get)();
  int (*set)(quvsh_env* env, const char* name, uint32_t hz);
};

// A core frequency the multiplier cannot reach would never end the stepping: it is refused.
int set_core(quvsh_env* env, const char* name, uint32_t hz) {
  uint32_t lowest = 0, highest = 0;
  rct_core_freq_range(&lowest, &highest);
  // Both limits are themselves allowed. The -1 makes clock_command stop before it prints a
  // frequency.
  if (hz < lowest || hz > highest) {
    quvsh_printf(env, "%s: %u Hz is out of the core PLL's range (%u to %u Hz)\n", name, hz, lowest, highest);
    return -1;
  }
  rct_set_core_freq(hz);
  return 0;
}
int set_dram(quvsh_env*, const char*, uint32_t hz) {
  rct_set_dram_freq(hz);
  return 0;
}
// The driver call takes no frequency, so the number typed only causes the call and does not reach
// the clock code.
int set_idsp(quvsh_env*, const char*, uint32_t) {
  rct_set_idsp_freq();
  return 0;
}

const clock_cmd CORE_CMD = {"Usage: %s [freq]!\n", "core freq: %d\n", rct_get_core_freq, set_core};
const clock_cmd DRAM_CMD = {"Usage: %s [freq]\n", "dram freq: %d\n", rct_get_dram_freq, set_dram};
const clock_cmd IDSP_CMD = {"Usage: %s [freq]\n", "idsp freq: %d\n", rct_get_idsp_freq, set_idsp};

// Without an argument the command only shows the frequency; with one it sets first and then shows.
int clock_command(const clock_cmd& c, quvsh_env* env, int argc, char** argv) {
  uint32_t hz = 0;
  if (argc > 2 || (argc == 2 && str_to_u32_whole(argv[1], &hz) < 0)) {
    quvsh_printf(env, c.usage, argv[0]);
    return -1;
  }
  if (argc == 2 && c.set(env, argv[0], hz) < 0) return -1;
  // The figure is read back after the setter, so it is what the clock code reports, not a repeat
  // of the number requested.
  quvsh_printf(env, c.shown, static_cast<int>(c.get()));
  return 0;
}

}   // namespace

int quvsh_cmd_readb(quvsh_env* env, int argc, char** argv) { return mem_read(env, argc, argv, 1); }
int quvsh_cmd_readw(quvsh_env* env, int argc, char** argv) { return mem_read(env, argc, argv, 2); }
int quvsh_cmd_readl(quvsh_env* env, int argc, char** argv) { return mem_read(env, argc, argv, 4); }
int quvsh_cmd_writeb(quvsh_env* env, int argc, char** argv) { return mem_write(env, argc, argv, 1); }
int quvsh_cmd_writew(quvsh_env* env, int argc, char** argv) { return mem_write(env, argc, argv, 2); }
int quvsh_cmd_writel(quvsh_env* env, int argc, char** argv) { return mem_write(env, argc, argv, 4); }

int quvsh_cmd_corefreq(quvsh_env* env, int argc, char** argv) { return clock_command(CORE_CMD, env, argc, argv); }
int quvsh_cmd_dramfreq(quvsh_env* env, int argc, char** argv) { return clock_command(DRAM_CMD, env, argc, argv); }
int quvsh_cmd_idspfreq(quvsh_env* env, int argc, char** argv) { return clock_command(IDSP_CMD, env, argc, argv); }

int quvsh_cmd_dll(quvsh_env* env, int argc, char** argv) {
  // No arguments shows both values and two set them; a single one falls through to the usage text,
  // because the pair is changed together.
  if (argc == 1) {
    uint32_t dll0 = 0, dll1 = 0;
    rct_get_dram_dll(&dll0, &dll1);
    quvsh_printf(env, "dll0: 0x%.8x\n", dll0);
    quvsh_printf(env, "dll1: 0x%.8x\n", dll1);
    return 0;
  }
  uint32_t dll0 = 0, dll1 = 0;
  if (argc != 3 || str_to_u32_whole(argv[1], &dll0) < 0 || str_to_u32_whole(argv[2], &dll1) < 0) {
    quvsh_printf(env, "Usage: %s [dll0] [dll1]\n", argv[0]);
    return -1;
  }
  // On failure the message tells the operator that the old settings still hold, and the command
  // returns -1.
  if (rct_change_dram_dll(dll0, dll1, 0, 0) < 0) {
    quvsh_printf(env, "%s: no instruction-cache way is free for the DLL routine; nothing changed\n", argv[0]);
    return -1;
  }
  return 0;
}

// Keeps the command answering with a message; it ignores its arguments and always returns -1.
int quvsh_cmd_eeprom(quvsh_env* env, int, char**) {
  quvsh_printf(env, "EEPROM does not support on this platform!\n");
  return -1;
}
