// Commands that show how the system was started and built: the boot parameters, the build
// configuration, and the processor's cache switches.
#include <cstring>

#include "io.h"
#include "kernel.h"
#include "quvsh.h"
#include "quvsh_cmd_file.h"
#include "src/system/bootparam.h"
#include "src/system/memmap.h"
#include "src/system/sysutil.h"
#include "str_case.h"

int quvsh_cmd_bp(quvsh_env* env, int argc, char** argv) {
  if (argc == 1) {
    quvsh_printf(env, "%s\n", bp_get_cmdline());
  } else if (argc == 3 && strcmp(argv[1], "get_count") == 0) {
    quvsh_printf(env, "%d\n", bp_get_count(argv[2]));
  } else if (argc == 4 && strcmp(argv[1], "get_value") == 0) {
    // The index counts values from 1; one that does not name a value (0, or a word that is not wholly
    // a number) prints an empty line.
    uint32_t index = 0;
    str_to_u32_whole(argv[3], &index);
    quvsh_printf(env, "%s\n", bp_get_value(argv[2], index > 0x7fffffffu ? 0 : static_cast<int>(index)));
  } else if (argc == 4 && strcmp(argv[1], "exists") == 0) {
    quvsh_printf(env, bp_exists(argv[2], argv[3]) ? "found\n" : "does not exist!\n");
  } else {
    quvsh_printf(env, "Usage: %s get_count [key]\n", argv[0]);
    quvsh_printf(env, "Usage: %s get_value [key] [index]\n", argv[0]);
    quvsh_printf(env, "Usage: %s exists [key] [value]\n", argv[0]);
  }
  return 0;
}

int quvsh_cmd_config(quvsh_env* env, int, char**) {
  quvsh_write(env, quvsh_build_config, static_cast<int>(strlen(quvsh_build_config)));
  return 0;
}

int quvsh_cmd_cpu(quvsh_env* env, int argc, char** argv) {
  if (argc == 1) {
    uint32_t ctrl = cpu_cp15_ctrl_read();
    quvsh_printf(env, "icache = %s\n", ctrl & CP15_CTRL_ICACHE ? "on" : "off");
    quvsh_printf(env, "dcache = %s\n", ctrl & CP15_CTRL_DCACHE ? "on" : "off");
    return 0;
  }
  int status = 0;
  uint32_t bit = 0;
  bool on = false;
  if (argc != 3) {
    status = -1;
  } else if (str_casecmp(argv[1], "icache") == 0) {
    bit = CP15_CTRL_ICACHE;
  } else if (str_casecmp(argv[1], "dcache") == 0) {
    bit = CP15_CTRL_DCACHE;
  } else {
    status = -2;
  }
  if (status == 0) {
    if (str_casecmp(argv[2], "on") == 0)
      on = true;
    else if (str_casecmp(argv[2], "off") != 0)
      status = -3;
  }
  if (status != 0) {
    quvsh_printf(env, "Usage: %s [icache|dcache] [on|off]\n", argv[0]);
    return status;
  }
  loc_cpu();
  uint32_t ctrl = cpu_cp15_ctrl_read();
  // Dirty lines would be lost once the data cache stops serving them: write everything back first.
  if (bit == CP15_CTRL_DCACHE && !on && (ctrl & bit)) {
    cache_flush_range(dram_ptr(DRAM_BASE), DRAM_SIZE);
    cpu_dcache_invalidate_all();
  }
  if (bit == CP15_CTRL_ICACHE) cpu_icache_invalidate_all();
  cpu_cp15_ctrl_write(on ? ctrl | bit : ctrl & ~bit);
  unl_cpu();
  return 0;
}
