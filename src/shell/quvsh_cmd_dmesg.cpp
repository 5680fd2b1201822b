// Commands that look into the system: dmesg (the print ring and the DSP log), dramcfg (the DRAM
// controller), drives (the card manager's slots) and dsputil (DSP log files: capture and print).
//
// DSP log records come from the DSP and from files: every text they point at is read inside DRAM
// only and cut to the line buffer, and every record of a file is read whole before it is used.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "io.h"
#include "kernel.h"
#include "quvsh.h"
#include "quvsh_cmd_mem.h"
#include "src/drivers/soc/dramc.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"
#include "src/system/sysutil.h"

// The DSP interface's debug-level entry, present only in a system that has the DSP interface.
int iav_set_debug_level(int module, int level) __attribute__((weak));

namespace {

constexpr int LINE_BUF = 1024;
constexpr uint32_t DSP_RECORD_SIZE = 32;
constexpr uint32_t DSP_TEXT_OFFSET_MASK = 0xfffffu;   // a format address's offset inside its image

// ---- dmesg ----

const char* const DMESG_USAGE = "usage: %s [rtos|dsp|dsp_debug] -[num lines]\n";

// "-N": N decimal, or hexadecimal / octal as in C. False when the word is not of that form.
bool dash_number(const char* word, int* n) {
  if (word[0] != '-') return false;
  long v = 0;
  if (word[1] == '-' || word[1] == '+' || str_to_long_whole(word + 1, &v) < 0) return false;
  *n = v > 0x7fffffffL ? 0x7fffffff : static_cast<int>(v);
  return true;
}

uint32_t low20_in_image(uint32_t base, uint32_t dsp_addr) { return base + (dsp_addr & DSP_TEXT_OFFSET_MASK); }

// One DSP record as dmesg prints it: "[core:seq] text" or "[memd:seq] text", ending in a line feed.
void dsp_line(quvsh_env* env, const dsp_log_record* where, uint32_t code, uint32_t memd) {
  dsp_log_record rec;
  memcpy(&rec, where, sizeof rec);
  if (!rec.format) return;
  uint32_t base = rec.segment == 0 ? code : memd;
  char line[LINE_BUF];
  int n = snprintf(line, sizeof line, "[%s:%u] ", rec.segment == 0 ? "core" : "memd", rec.seq);
  if (base == 0) {
    n += snprintf(line + n, sizeof line - n, "???");
  } else {
    n += printk_format_dsp_text(line + n, sizeof line - n - 1, low20_in_image(base, rec.format), rec.args, base,
                                low20_in_image);
  }
  if (n > LINE_BUF - 2) n = LINE_BUF - 2;
  if (n == 0 || line[n - 1] != '\n') line[n++] = '\n';
  quvsh_write(env, line, n);
}

int dmesg_rtos(quvsh_env* env, int lines) {
  const char* w[4] = {};
  if (printk_get_rtos_lmsg(lines, w) <= 0) return 0;
  if (w[0] <= w[1]) {
    quvsh_write(env, w[0], static_cast<int>(w[1] - w[0]));
  } else {
    quvsh_write(env, w[0], static_cast<int>(w[3] - w[0]));
    quvsh_write(env, w[2], static_cast<int>(w[1] - w[2]));
  }
  return 0;
}

int dmesg_dsp(quvsh_env* env, int records, bool whole_ring) {
  uintptr_t w[7] = {};
  int found = printk_get_dsp_lmsg(records, w);
  if (found <= 0) return 0;
  auto* first = reinterpret_cast<const dsp_log_record*>(w[2]);
  auto* last = reinterpret_cast<const dsp_log_record*>(w[3]);
  uint32_t code = static_cast<uint32_t>(w[4]), memd = static_cast<uint32_t>(w[5]);
  if (whole_ring) {
    for (const dsp_log_record* r = first; r <= last; r++) dsp_line(env, r, code, memd);
    return 0;
  }
  // Oldest first, wrapping from the ring's last slot to its first.
  const dsp_log_record* r = reinterpret_cast<const dsp_log_record*>(w[0]);
  for (int i = 0; i < found; i++) {
    dsp_line(env, r, code, memd);
    r = r == last ? first : r + 1;
  }
  return 0;
}

// ---- dsputil ----

// The three images a DSP log's texts live in: the code, the data ("memd") and the default image.
struct dsp_images {
  uint32_t code, memd, deflt;
};

// Reads a whole file into DRAM at 'dest', refusing one larger than 'room'.
bool load_file(const char* name, uint32_t dest, uint32_t room) {
  FF_STAT st{};
  if (ff_fstat(name, &st) < 0 || st.size > room) return false;
  FF_FILE* f = ff_fopen(name, "r");
  if (!f) return false;
  int64_t got = st.size ? ff_fread(dram_ptr(dest), 1, st.size, f) : 0;
  ff_fclose(f);
  return got == static_cast<int64_t>(st.size);
}

// The print layer's load addresses when the DSP was booted; otherwise the named files (any of them may
// be missing) are loaded where the microcode loader would put them. False when a named file cannot be
// loaded.
bool ensure_images(quvsh_env* env, const char* code, const char* memd, const char* deflt, dsp_images* out) {
  uint32_t c = 0, m = 0, x = 0;
  printk_get_dsp_ucode_addr(&c, &m, &x);
  if (c && m) {
    *out = dsp_images{c, m, x};
    return true;
  }
  dsp_mem_layout at{};
  dsp_mem_layout_get(&at);
  struct image {
    const char* name;
    uint32_t dest, room;
    uint32_t* loaded;
  } images[] = {
      {code, at.code, at.data - at.code, &out->code},
      {memd, at.memd, DRAM_BASE + DRAM_SIZE - at.memd, &out->memd},
      {deflt, at.data, at.memd - at.data, &out->deflt},
  };
  *out = dsp_images{};
  for (const image& im : images) {
    if (!im.name) continue;
    if (!load_file(im.name, im.dest, im.room)) {
      quvsh_printf(env, "dsputil_load_file %s failed!\n\n", im.name);
      return false;
    }
    *im.loaded = im.dest;
  }
  return true;
}

bool read_record(FF_FILE* f, dsp_log_record* rec) {
  return ff_fread(rec, 1, DSP_RECORD_SIZE, f) == static_cast<int64_t>(DSP_RECORD_SIZE);
}

// What stat and disp_all read of a log file: its number of records, its first and its last record.
struct log_summary {
  bool opened = false, got_first = false, got_last = false;
  uint32_t total = 0;
  dsp_log_record first{}, last{};
};

log_summary summarise(const char* name) {
  log_summary s;
  FF_FILE* f = ff_fopen(name, "r");
  if (!f) return s;
  s.opened = true;
  FF_STAT st{};
  s.got_first = read_record(f, &s.first);
  if (ff_fstat(name, &st) >= 0) s.total = static_cast<uint32_t>(st.size / DSP_RECORD_SIZE);
  s.got_last = s.total && ff_fseek(f, int64_t{s.total - 1} * DSP_RECORD_SIZE, 0) >= 0 && read_record(f, &s.last);
  ff_fclose(f);
  return s;
}

// The sub-commands that take one file name: the usage line for another count, the open's failure.
FF_FILE* open_named(quvsh_env* env, int argc, char** argv, const char* mode) {
  if (argc != 2) {
    quvsh_printf(env, "usage: %s [filename]\n", argv[0]);
    return nullptr;
  }
  FF_FILE* f = ff_fopen(argv[1], mode);
  if (!f) quvsh_printf(env, "ff_fopen %s failed!\n", argv[1]);
  return f;
}

// Prints 'count' records of a log file from the one whose sequence number is 'start'.
int print_records(quvsh_env* env, const char* name, uint32_t start, uint32_t count, const dsp_images& im) {
  FF_FILE* f = ff_fopen(name, "r");
  if (!f) {
    quvsh_printf(env, "ff_fopen %s failed!\n", name);
    return -1;
  }
  dsp_log_record rec{};
  int status = 0;
  if (!read_record(f, &rec)) {
    status = -2;
  } else if (start < rec.seq) {
    quvsh_printf(env, "The start sequence is less then the first sequence in file!\n");
    status = -1;
  } else if (ff_fseek(f, int64_t{start - rec.seq} * DSP_RECORD_SIZE, 0) < 0) {
    status = -3;
  }
  // The line's buffer is held with the command's shell environment: a listing stopped while it
  // writes gives it back.
  quvsh_buf line(status == 0 && count ? LINE_BUF : 0, 8);
  for (uint32_t i = 0; status == 0 && i < count; i++) {
    if (!read_record(f, &rec)) {
      status = -3;
      break;
    }
    if (!line.p) {
      quvsh_printf(env, "out of memory\n");
      status = -1;
      break;
    }
    char* text = reinterpret_cast<char*>(line.p);
    int n = printk_format_dsp_lmsg(text, &rec, im.code, im.memd, im.deflt);
    text[n] = 0;
    quvsh_write(env, text, n);
  }
  ff_fclose(f);
  return status;
}

const char* const DISPLAY_USAGE = "usage: %s [filename] [start sequence] [number of sequence] [codefile] [memdfile]\n";

FF_FILE* g_log_file;

void log_consumer(uintptr_t arg, const dsp_log_record* rec, uint32_t size) {
  ff_fwrite(rec, 1, size, reinterpret_cast<FF_FILE*>(arg));
}

int du_openlog(quvsh_env* env, int argc, char** argv) {
  FF_FILE* f = open_named(env, argc, argv, "w");
  if (!f) return -1;
  int r = printk_dsp_hook_set(log_consumer, reinterpret_cast<uintptr_t>(f));
  if (r < 0) {
    // Another consumer (an earlier openlog) keeps the records: this file gets none.
    quvsh_printf(env, "%s: a DSP log file is already open\n", argv[0]);
    ff_fclose(f);
    return r;
  }
  // The log outlives this command: it is closed by closelog, not when the command's task ends.
  ff_fgive(f, 0);
  g_log_file = f;
  return r;
}

int du_closelog(quvsh_env* env, int argc, char** argv) {
  if (argc != 1) {
    quvsh_printf(env, "usage: %s\n", argv[0]);
    return -1;
  }
  if (!g_log_file) return -1;
  uintptr_t arg = 0;
  int r = printk_dsp_hook_remove(log_consumer, &arg);
  ff_fclose(g_log_file);
  g_log_file = nullptr;
  return r;
}

int du_stat(quvsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    quvsh_printf(env, "usage: %s [filename]\n", argv[0]);
    return -1;
  }
  log_summary log = summarise(argv[1]);
  if (!log.opened) quvsh_printf(env, "ff_fopen %s failed!\n", argv[1]);
  quvsh_printf(env, "Total sequence number: %d\nFirst sequence number: %d\nLast sequence number : %d\n",
               static_cast<int>(log.total), static_cast<int>(log.got_first ? log.first.seq : 0),
               static_cast<int>(log.got_last ? log.last.seq : 0));
  return 0;
}

int du_display(quvsh_env* env, int argc, char** argv) {
  // A mistyped start or count names no records, rather than those its leading digits make.
  uint32_t start = 0, count = 0;
  if ((argc != 4 && argc != 6 && argc != 7) || str_to_u32_whole(argv[2], &start) < 0 ||
      str_to_u32_whole(argv[3], &count) < 0) {
    quvsh_printf(env, DISPLAY_USAGE, argv[0]);
    return -1;
  }
  dsp_images im{};
  if (!ensure_images(env, argc > 4 ? argv[4] : nullptr, argc > 5 ? argv[5] : nullptr, argc > 6 ? argv[6] : nullptr,
                     &im)) {
    quvsh_printf(env, DISPLAY_USAGE, argv[0]);
    return -1;
  }
  return print_records(env, argv[1], start, count, im);
}

// The file, then the code, memd and default image files, each optional from the right.
int du_disp_all(quvsh_env* env, int argc, char** argv) {
  if (argc < 2 || argc > 5) {
    quvsh_printf(env, "usage: %s [filename] [codefile] [memdfile]\n", argv[0]);
    return -1;
  }
  dsp_images im{};
  if (!ensure_images(env, argc > 2 ? argv[2] : nullptr, argc > 3 ? argv[3] : nullptr, argc > 4 ? argv[4] : nullptr,
                     &im)) {
    quvsh_printf(env, DISPLAY_USAGE, argv[0]);
    return -1;
  }
  log_summary log = summarise(argv[1]);
  if (!log.opened) {
    quvsh_printf(env, "ff_fopen %s failed!\n", argv[1]);
    return -1;
  }
  if (!log.got_first) return -2;
  if (!log.got_last) return -3;
  return print_records(env, argv[1], log.first.seq, log.total, im);
}

int du_ver(quvsh_env* env, int argc, char** argv) {
  FF_FILE* f = open_named(env, argc, argv, "r");
  if (!f) return -1;
  uint8_t word[2][4] = {};
  int64_t r = ff_fseek(f, 32, 0);
  if (r >= 0) r = ff_fread(word[0], 1, 4, f);
  if (r == 4) r = ff_fread(word[1], 1, 4, f);
  ff_fclose(f);
  if (r != 4) {
    // A file too short for the header is a failure, whatever the read's count was.
    quvsh_printf(env, "%s: %s has no microcode header\n", argv[0], argv[1]);
    return r < 0 ? static_cast<int>(r) : -1;
  }
  auto le32 = [](const uint8_t* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  };
  uint32_t version = le32(word[0]), date = le32(word[1]);
  quvsh_printf(env, "version:%d.%d\r\n", static_cast<int>(version >> 16), static_cast<int>(version & 0xffff));
  quvsh_printf(env, "date   :%d/%d/%d\r\n", static_cast<int>(date >> 16), static_cast<int>((date >> 8) & 0xff),
               static_cast<int>(date & 0xff));
  return 4;
}

// A word naming entry i of 'names', or the number i itself (0 to count - 1); -1 otherwise.
int name_or_number(const char* word, const char* const* names, int count) {
  for (int i = 0; i < count; i++)
    if (strcasecmp(word, names[i]) == 0) return i;
  uint32_t v = 0;
  if (str_to_u32_whole(word, &v, 10) < 0 || v >= static_cast<uint32_t>(count)) return -1;
  return static_cast<int>(v);
}

int du_set_debug(quvsh_env* env, int argc, char** argv) {
  static const char* const MODULES[] = {"all", "encoder", "decoder", "idsp", "vout", "api"};
  static const char* const LEVELS[] = {"off", "normal", "verbose", "debug"};
  int status = 0, module = -1, level = -1;
  if (argc != 3)
    status = -1;
  else if ((module = name_or_number(argv[1], MODULES, 6)) < 0)
    status = -2;
  else if ((level = name_or_number(argv[2], LEVELS, 4)) < 0)
    status = -3;
  if (status) {
    quvsh_printf(env, "Usage: %s <module> <debug level>\n", argv[0]);
    quvsh_printf(env,
                 "\twhere <module> is\n\t\t0:ALL, 1:ENCODER, 2:DECODER, 3:IDSP, 4:VOUT, 5:API\n"
                 "\tand <debug level> is\n\t\t0: OFF, 1: NORMAL, 2: VERBOSE, 3: DEBUG\n");
    return status;
  }
  if (!iav_set_debug_level) {
    quvsh_printf(env, "symbol not supported (IAV absent)!\n");
    return -4;
  }
  return iav_set_debug_level(module, level);
}

struct dsputil_cmd {
  const char* name;
  quvsh_handler handler;
};
constexpr dsputil_cmd DSPUTIL_CMDS[] = {
    {"openlog", du_openlog}, {"closelog", du_closelog}, {"disp_all", du_disp_all},   {"stat", du_stat},
    {"display", du_display}, {"ver", du_ver},           {"set_debug", du_set_debug},
};

}   // namespace

int quvsh_cmd_dmesg(quvsh_env* env, int argc, char** argv) {
  enum { RTOS, DSP, DSP_DEBUG, NONE } source = NONE;
  if (argc == 3) {
    if (strcmp(argv[1], "rtos") == 0)
      source = RTOS;
    else if (strcmp(argv[1], "dsp") == 0)
      source = DSP;
    else if (strcmp(argv[1], "dsp_debug") == 0)
      source = DSP_DEBUG;
  }
  int lines = 0;
  int status = source == NONE ? -1 : argv[2][0] != '-' ? -2 : !dash_number(argv[2], &lines) ? -3 : 0;
  if (status) {
    quvsh_printf(env, DMESG_USAGE, argv[0]);
    return status;
  }
  return source == RTOS ? dmesg_rtos(env, lines) : dmesg_dsp(env, lines, source == DSP_DEBUG);
}

int quvsh_cmd_dramcfg(quvsh_env* env, int, char**) {
  static const struct {
    uint32_t offset;
    const char* line;
  } REGS[] = {
      {0x00, "DRAM_CFG:     0x%.8x\n"}, {0x04, "DRAM_TIMING:  0x%.8x\n"}, {0x08, "DRAM_TIMING2: 0x%.8x\n"},
      {0x10, "DRAM_MODE:    0x%.8x\n"}, {0x14, "DRAM_EMR1:    0x%.8x\n"}, {0x18, "DRAM_EMR2:    0x%.8x\n"},
      {0x1c, "DRAM_EMR3:    0x%.8x\n"},
  };
  for (const auto& r : REGS) quvsh_printf(env, r.line, dramc_read(r.offset));
  return 0;
}

int quvsh_cmd_drives(quvsh_env* env, int, char**) {
  scardmgr_slot_info drives[SCARDMGR_SLOTS];
  int present = scardmgr_count_slots();
  int listed = scardmgr_list_slots(drives, SCARDMGR_SLOTS);
  quvsh_printf(env, "%d drives present in system\n", present);
  for (int i = 0; i < listed; i++) quvsh_printf(env, "drive '%c' - %s\n", drives[i].letter, drives[i].name);
  return 0;
}

int quvsh_cmd_dsputil(quvsh_env* env, int argc, char** argv) {
  if (argc >= 2) {
    for (const dsputil_cmd& c : DSPUTIL_CMDS)
      if (strcmp(argv[1], c.name) == 0) return c.handler(env, argc - 1, argv + 1);
  }
  quvsh_printf(env, "valid commands are:\n");
  for (const dsputil_cmd& c : DSPUTIL_CMDS) quvsh_printf(env, "\t%s\n", c.name);
  return argc < 2 ? -1 : -2;
}
