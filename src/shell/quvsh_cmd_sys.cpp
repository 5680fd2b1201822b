// The shell's task, kernel-object and system commands: task listings and control, timing, provoked
// exceptions, restart and power-off, the system monitor, the message switches, versions, the USB class,
// the file-name mode of tasks, program switching, and the calendar clock's date command.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io.h"
#include "kernel.h"
#include "quvsh.h"
#include "src/drivers/soc/calendar.h"
#include "src/drivers/soc/irq.h"
#include "src/drivers/soc/rct.h"
#include "src/drivers/soc/rtc.h"
#include "src/drivers/sys/sysmon.h"
#include "src/storage/ff.h"
#include "src/system/build_info.h"
#include "src/shell/morph.h"
#include "src/system/stage_stubs.h"
#include "src/system/printk.h"
#include "src/system/sysutil.h"
#include "src/system/tskstat.h"

namespace {

// The kernel's task-id limit is 96; listings stop below it.
constexpr ID TASK_ID_LAST = 95;
constexpr int IRQ_INFO_LINES = 127;
constexpr int PROFILE_ISR_LAST = 127;
// A sleep of more seconds than this would overflow the kernel's millisecond delay.
constexpr unsigned long SLEEP_MAX_S = 0xffffffffu / 1000u;

// ---- Parsing of typed words ----

// A whole word of decimal digits, optionally signed; false for anything else (empty, trailing text,
// out of the range of a long).
bool parse_decimal(const char* word, long* out) { return str_to_long_whole(word, out, 10) == 0; }

bool is_yes(const char* word) { return strcmp(word, "yes") == 0; }

// ---- Task listings ----

// The STAT column: running, ready, the first wait cause that is set, suspended, dormant; null when
// none applies (the task is then not listed).
const char* task_state_text(const T_RTSK& r) {
  static const struct {
    STAT cause;
    const char* text;
  } WAIT_TEXT[] = {
      {TTW_SLP, "SLEEP"},      {TTW_DLY, "DELAYED"},    {TTW_SEM, "WAIT_SEM"}, {TTW_FLG, "WAIT_FLG"},
      {TTW_SDTQ, "WAIT_SDTQ"}, {TTW_RDTQ, "WAIT_RDTQ"}, {TTW_MBX, "WAIT_MBX"}, {TTW_MTX, "WAIT_MTX"},
      {TTW_SMBF, "WAIT_SMBF"}, {TTW_RMBF, "WAIT_RMBF"}, {TTW_CAL, "WAIT_CAL"}, {TTW_ACP, "WAIT_ACP"},
      {TTW_RDV, "WAIT_RDV"},   {TTW_MPF, "WAIT_MPF"},   {TTW_MPL, "WAIT_MPL"},
  };
  if (r.tskstat & TTS_RUN) return "RUNNING";
  if (r.tskstat & TTS_RDY) return "READY";
  if (r.tskstat & TTS_WAI) {
    for (const auto& w : WAIT_TEXT)
      if (r.tskwait & w.cause) return w.text;
  }
  if (r.tskstat & TTS_SUS) return "SUSPEND";
  if (r.tskstat & TTS_DMT) return "DORMANT";
  return nullptr;
}

// The listing filter of every task walk: the task exists and is not dormant.
bool task_listed(ID id, T_RTSK* r) { return ref_tsk(id, r) == E_OK && !(r->tskstat & TTS_DMT); }

// The first task from id on that ps lists (listed, with a state text), or 0 when none is left.
ID next_ps_task(ID id, T_RTSK* r, const char** stat) {
  for (; id <= TASK_ID_LAST; id++) {
    *r = T_RTSK{};
    if (task_listed(id, r) && (*stat = task_state_text(*r)) != nullptr) return id;
  }
  return 0;
}

const char* task_name_or_unknown(ID id) {
  const char* n = task_get_name(id);
  return n && *n ? n : "?";
}

void ps_usage(quvsh_env* env, const char* name) {
  quvsh_printf(env, "Usage: %s [tsk|sem|flg|dtq|mbx|mtx|mpf|mpl|cyc|alm]\n", name);
  quvsh_printf(env, "       %s tskstk - Task stack info\n", name);
  quvsh_printf(env, "       %s irq - IRQ info\n", name);
  quvsh_printf(env, "       %s irq_reset - Reset IRQ statistics\n", name);
  quvsh_printf(env, "       %s profile - profler result\n", name);
  quvsh_printf(env, "       %s profile_reset - Reset profiler stats\n", name);
}

void ps_tasks(quvsh_env* env) {
  quvsh_printf(env, " ID  PRI      STAT ACT WUP SUS  ");
  quvsh_printf(env, "NAME");
  quvsh_printf(env, "\n");
  T_RTSK r;
  const char* stat = nullptr;
  for (ID id = next_ps_task(1, &r, &stat); id; id = next_ps_task(id + 1, &r, &stat)) {
    quvsh_printf(env, "%3d%5d%10s%4d%4d%4d  %s\n", id, r.tskpri, stat, r.actcnt, r.wupcnt, r.suscnt,
                 task_name_or_unknown(id));
  }
}

// A task's firmware stack area as the chip would report it: upper end (a DRAM address, or 0 for an
// area the chip cannot address) and the saved stack pointer. The board runs tasks on host stacks and
// never writes this area, so the saved pointer stands at the upper end: nothing of it is in use.
void task_stack(ID id, uint32_t* top, uint32_t* sp) {
  VP stk = nullptr;
  SIZE size = 0;
  *top = *sp = 0;
  if (ref_tsk_stk(id, &stk, &size) != E_OK || !stk || !dram_contains(stk, size)) return;
  *top = dram_phys(stk) + static_cast<uint32_t>(size);
  *sp = *top;
}

void ps_stacks(quvsh_env* env) {
  quvsh_printf(env, " ID  PRI      STAT ACT WUP SUS");
  quvsh_printf(env, "    STKSIZE  STKUSED    STKPTR    STKADR");
  quvsh_printf(env, "\n");
  T_RTSK r;
  const char* stat = nullptr;
  for (ID id = next_ps_task(1, &r, &stat); id; id = next_ps_task(id + 1, &r, &stat)) {
    uint32_t top = 0, sp = 0;
    task_stack(id, &top, &sp);
    quvsh_printf(env, "%3d%5d%10s%4d%4d%4d   %8d %8d  %.8x  %.8x\n", id, r.tskpri, stat, r.actcnt, r.wupcnt, r.suscnt,
                 static_cast<int>(r.stksz), static_cast<int>(top - sp), sp, top);
  }
}

void ps_irqs(quvsh_env* env) {
  static irq_info info[IRQ_LINES];
  int n = irq_get_info(info, IRQ_LINES, 0, IRQ_INFO_LINES);
  quvsh_printf(env, " IRQ  FLAG  ACTIVE     COUNT\n");
  for (int i = 0; i < n; i++) {
    if (!info[i].installed) continue;
    quvsh_printf(env, "%4d  0x%.2x%8d%10d\n", static_cast<int>(info[i].line), info[i].flags,
                 static_cast<int>(info[i].enabled_hooks), static_cast<int>(info[i].count_low));
  }
}

// One snapshot serves every row, so the listing is consistent.
void ps_profile(quvsh_env* env) {
  tskstat_snapshot();
  quvsh_printf(env, "----- Task Statistics -----\n");
  quvsh_printf(env, " ID      TIME    NAME\n");
  T_RTSK r;
  const char* stat = nullptr;
  for (ID id = next_ps_task(1, &r, &stat); id; id = next_ps_task(id + 1, &r, &stat)) {
    uint32_t ms = 0;
    tskstat_get_task_time(id, &ms);
    quvsh_printf(env, "%3d%10d    %s\n", id, static_cast<int>(ms), task_name_or_unknown(id));
  }
  quvsh_printf(env, "----- ISR Statistics -----\n");
  quvsh_printf(env, " ID      TIME     COUNT\n");
  for (INTNO irq = 1; irq <= PROFILE_ISR_LAST; irq++) {
    uint32_t count = tskstat_get_isr_count(irq);
    if (!count) continue;
    uint32_t ms = 0;
    tskstat_get_isr_time(irq, &ms);
    quvsh_printf(env, "%3d%10d%10d\n", static_cast<int>(irq), static_cast<int>(ms), static_cast<int>(count));
  }
}

// ---- Task control ----

struct task_error_text {
  ER code;
  const char* text;
};
constexpr task_error_text TASK_ERRORS[] = {
    {E_ID, "%s: illegal ID!\n"},          {E_CTX, "%s: context error!\n"},    {E_ILUSE, "%s: illegal use!\n"},
    {E_OBJ, "%s: object state error!\n"}, {E_NOEXS, "%s: does not exist!\n"}, {E_QOVR, "%s: queue overflow!\n"},
};

// Which kernel results each command names (a list ended by E_OK); any other error is returned
// without a message.
struct task_op {
  const char* done;
  ER (*call)(ID);
  ER named[5];
};

int task_control(quvsh_env* env, int argc, char** argv, const task_op& op) {
  long value = 0;
  if (argc != 2 || !parse_decimal(argv[1], &value)) {
    quvsh_printf(env, "Usage: %s [tid]\n", argv[0]);
    return -1;
  }
  ID id = static_cast<int16_t>(value);
  ER er = op.call(id);
  if (er == E_OK) {
    quvsh_printf(env, op.done, argv[0], id);
    return er;
  }
  for (ER named : op.named) {
    if (named == E_OK) break;
    if (named != er) continue;
    for (const task_error_text& t : TASK_ERRORS)
      if (t.code == er) quvsh_printf(env, t.text, argv[0]);
  }
  return er;
}

// ---- System monitor, message switches ----

void mesg_state(quvsh_env* env) {
  int rtos = 0, dsp = 0;
  printk_get_mesg_state(&rtos, &dsp);
  quvsh_printf(env, "rtos mesg %s\n", rtos ? "enabled" : "disabled");
  quvsh_printf(env, "dsp mesg %s\n", dsp ? "enabled" : "disabled");
}

// ---- trap ----

// Word patterns the CPU cannot run as a program: a permanently undefined instruction, and a software
// interrupt with number 0.
constexpr uint32_t ARM_UNDEFINED_WORD = 0xe7f000f0u;
constexpr uint32_t ARM_SWI_0 = 0xef000000u;
constexpr uint32_t NO_MEMORY_ADDR = 0x20000000u;

// Jumps to a word stored in DRAM (pool 1); returns only when no memory could be had.
void jump_to_word(uint32_t word) {
  VP block = nullptr;
  if (pget_mpl(1, 64, &block) != E_OK) return;
  auto* w = static_cast<uint32_t*>(block);
  w[0] = word;
  cpu_dcache_clean(w, sizeof *w);
  cpu_jump(dram_phys(w), 0, 0, 0);
}

// ---- usbclass ----

constexpr int USB_CLASS_MSC = 1;
constexpr int USB_CLASS_BSC = 3;

// ---- ffuc ----

constexpr const char* NAME_MODE_TEXT[] = {"always", "none", "auto"};
constexpr int NAME_MODES = 3;

const char* name_mode_text(int mode) { return mode >= 0 && mode < NAME_MODES ? NAME_MODE_TEXT[mode] : "?"; }

int name_mode_of(const char* word) {
  for (int m = 0; m < NAME_MODES; m++)
    if (strcmp(word, NAME_MODE_TEXT[m]) == 0) return m;
  return -1;
}

// ---- date ----

// Reads the decimal fields of a word of the given shape: 'd' a digit, any other character itself.
// The word must have the shape exactly; fields are the runs of digits, in order.
bool read_fixed(const char* word, const char* shape, int* fields, int count) {
  if (!word || strlen(word) != strlen(shape)) return false;
  int f = -1;
  bool in_digits = false;
  for (size_t i = 0; shape[i]; i++) {
    if (shape[i] == 'd') {
      if (!isdigit(static_cast<unsigned char>(word[i]))) return false;
      if (!in_digits) {
        if (++f >= count) return false;
        fields[f] = 0;
      }
      fields[f] = fields[f] * 10 + (word[i] - '0');
      in_digits = true;
    } else {
      if (word[i] != shape[i]) return false;
      in_digits = false;
    }
  }
  return f == count - 1;
}

// The clock counts 31 bits of seconds from 1970: its last whole year is 2037.
constexpr int DATE_YEAR_FIRST = 1970;
constexpr int DATE_YEAR_LAST = 2037;

int days_in_month(int year, int mon0) {
  static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return DAYS[mon0] + (mon0 == 1 && calendar_is_leap(year) ? 1 : 0);
}

// "YYYY/MM/DD" and "HH:MM:SS" into a calendar record; false for a line that is not a real date and
// time the clock can hold, so that nothing out of range reaches it.
bool parse_date_time(const char* date, const char* time, calendar_time* t) {
  int d[3], h[3];
  if (!read_fixed(date, "dddd/dd/dd", d, 3) || !read_fixed(time, "dd:dd:dd", h, 3)) return false;
  if (d[0] < DATE_YEAR_FIRST || d[0] > DATE_YEAR_LAST || d[1] < 1 || d[1] > 12) return false;
  if (d[2] < 1 || d[2] > days_in_month(d[0], d[1] - 1)) return false;
  if (h[0] > 23 || h[1] > 59 || h[2] > 59) return false;
  *t = calendar_time{};
  t->year = d[0];
  t->mon = d[1] - 1;
  t->mday = d[2];
  t->hour = h[0];
  t->min = h[1];
  t->sec = h[2];
  t->wday = calendar_weekday(t->year, t->mon, t->mday);
  return true;
}

void date_usage(quvsh_env* env, const char* name) {
  quvsh_printf(env, "Usage: %s [-s YYYY/MM/DD HH:MM:SS]\n", name);
  quvsh_printf(env, "Usage: %s [-set_alarm YYYY/MM/DD HH:MM:SS]\n", name);
  quvsh_printf(env, "Usage: %s [-get_alarm]\n", name);
  quvsh_printf(env, "Usage: %s [-clr_alarm]\n", name);
}

// The date and time words after an option at argv[i]; false (with the reason printed) when they are
// missing or not a valid date and time.
bool date_words(quvsh_env* env, int argc, char** argv, int i, calendar_time* t) {
  if (i + 2 >= argc) {
    date_usage(env, argv[0]);
    return false;
  }
  if (!parse_date_time(argv[i + 1], argv[i + 2], t)) {
    quvsh_printf(env, "%s: bad date or time '%s %s' (1970/01/01 00:00:00 to 2037/12/31 23:59:59)!\n", argv[0],
                 argv[i + 1], argv[i + 2]);
    return false;
  }
  return true;
}

}   // namespace

int quvsh_cmd_ps(quvsh_env* env, int argc, char** argv) {
  if (argc > 2) {
    ps_usage(env, argv[0]);
    return -1;
  }
  const char* kind = argc == 2 ? argv[1] : "tsk";
  if (strcmp(kind, "tsk") == 0) {
    ps_tasks(env);
  } else if (strcmp(kind, "tskstk") == 0) {
    ps_stacks(env);
  } else if (strcmp(kind, "irq") == 0) {
    ps_irqs(env);
  } else if (strcmp(kind, "irq_reset") == 0) {
    irq_reset_counts();
  } else if (strcmp(kind, "mpl") == 0) {
    mem_pool_dump();
  } else if (strcmp(kind, "profile") == 0) {
    ps_profile(env);
  } else if (strcmp(kind, "profile_reset") == 0) {
    tskstat_reset();
  } else {
    ps_usage(env, argv[0]);
    return -2;
  }
  return 0;
}

// A task killed from the console is stopped between two file-system calls, and the files it had
// open are closed; a shell task stops with everything it started (its environment gives back the
// rest when its waiter or the job report destroys it).
int quvsh_cmd_kill(quvsh_env* env, int argc, char** argv) {
  static const task_op op = {"%s: %d killed\n", quvsh_stop_task, {E_ID, E_ILUSE, E_OBJ, E_NOEXS, E_OK}};
  return task_control(env, argc, argv, op);
}

int quvsh_cmd_suspend(quvsh_env* env, int argc, char** argv) {
  static const task_op op = {"%s: %d suspended\n", sus_tsk, {E_ID, E_CTX, E_OBJ, E_NOEXS, E_QOVR}};
  return task_control(env, argc, argv, op);
}

int quvsh_cmd_resume(quvsh_env* env, int argc, char** argv) {
  static const task_op op = {"%s: %d resumed\n", rsm_tsk, {E_ID, E_OBJ, E_NOEXS, E_OK, E_OK}};
  return task_control(env, argc, argv, op);
}

int quvsh_cmd_nice(quvsh_env* env, int, char**) {
  quvsh_printf(env, "not implemented!\n");
  return -1;
}

int quvsh_cmd_sleep(quvsh_env* env, int argc, char** argv) {
  long seconds = 0;
  if (argc != 2 || !parse_decimal(argv[1], &seconds) || seconds < 0 ||
      static_cast<unsigned long>(seconds) > SLEEP_MAX_S) {
    quvsh_printf(env, "Usage: %s [sec]\n", argv[0]);
    return -1;
  }
  dly_tsk(static_cast<RELTIM>(seconds) * 1000u);
  return 0;
}

int quvsh_cmd_time(quvsh_env* env, int argc, char** argv) {
  if (argc < 2) {
    quvsh_printf(env, "Usage: %s [commands]\n", argv[0]);
    return -1;
  }
  quvsh_env* child = quvsh_spawn(env, nullptr);
  if (!child) {
    quvsh_printf(env, "quvsh: out of memory\n");
    return -2;
  }
  memcpy(child->cwd, env->cwd, sizeof child->cwd);
  child->argc = argc - 1;
  for (int i = 1; i < argc && i < QUVSH_ARG_SLOTS; i++) snprintf(child->args[i - 1], QUVSH_NAME_LEN, "%s", argv[i]);

  SYSTIM start = 0, end = 0;
  uint32_t run_start = 0, run_end = 0;
  get_tim(&start);
  tskstat_get_task_time_live(child->task, &run_start);
  ID tid = child->task;
  act_tsk(tid);
  // As any parent waits: woken at the child's end, and the child left to a stopper at work on it.
  quvsh_wait_destroy(env, child);
  get_tim(&end);
  tskstat_get_task_time_live(tid, &run_end);
  auto t = static_cast<uint32_t>(end - start);
  uint32_t u = run_end - run_start;
  // The timed command's output went to the console (or time's file), whatever time's pipe: the report
  // goes beside it, not to the pipeline's next command.
  char report[96];
  snprintf(report, sizeof report, "\nreal%8dm%2d.%.3ds\nuser%8dm%2d.%.3ds\n", static_cast<int>(t / 60000),
           static_cast<int>(t % 60000 / 1000), static_cast<int>(t % 1000), static_cast<int>(u / 60000),
           static_cast<int>(u % 60000 / 1000), static_cast<int>(u % 1000));
  quvsh_write_beside_pipe(env, report);
  return 0;
}

int quvsh_cmd_trap(quvsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    quvsh_printf(env, "Usage: %s [res|pre|dat|und|swi|div0|fdiv0]\n", argv[0]);
    return -1;
  }
  const char* kind = argv[1];
  if (strcasecmp(kind, "res") == 0) {
    cpu_jump(0, 0, 0, 0);
  } else if (strcasecmp(kind, "pre") == 0) {
    cpu_jump(NO_MEMORY_ADDR, 0, 0, 0);
  } else if (strcasecmp(kind, "dat") == 0) {
    writeb(NO_MEMORY_ADDR, 0);
  } else if (strcasecmp(kind, "und") == 0) {
    jump_to_word(ARM_UNDEFINED_WORD);
  } else if (strcasecmp(kind, "swi") == 0) {
    jump_to_word(ARM_SWI_0);
  } else if (strcasecmp(kind, "div0") == 0 || strcasecmp(kind, "fdiv0") == 0) {
    return 0;
  } else {
    quvsh_printf(env, "Usage: %s [res|pre|dat|und|swi|div0|fdiv0]\n", argv[0]);
    return -2;
  }
  return 0;
}

int quvsh_cmd_reboot(quvsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    quvsh_printf(env, "Usage: reboot [yes]\n");
    return -1;
  }
  if (!is_yes(argv[1])) return 0;
  quvsh_printf(env, "rebooting...\r\n\r\n\r\n");
  // The board's core has no cache or MMU control to switch off: masking both interrupt kinds is all
  // that stands between this and the chip's reset.
  cpu_psr_write(cpu_psr_read() | PSR_I_BIT | PSR_F_BIT);
  rct_reboot();
  for (;;) cpu_relax();
}

namespace {
constexpr int POWEROFF_HOOKS = 4;
quvsh_poweroff_hook g_poweroff_hooks[POWEROFF_HOOKS];
}   // namespace

int quvsh_poweroff_hook_add(quvsh_poweroff_hook hook) {
  for (quvsh_poweroff_hook& h : g_poweroff_hooks)
    if (!h || h == hook) {
      h = hook;
      return 0;
    }
  return -1;
}

int quvsh_cmd_poweroff(quvsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    quvsh_printf(env, "Usage: poweroff [yes]\n");
    return -1;
  }
  if (!is_yes(argv[1])) return 0;
  for (quvsh_poweroff_hook h : g_poweroff_hooks)
    if (h) h(env);
  quvsh_printf(env, "powering off...\r\n\r\n\r\n");
  rct_power_off();
  return 0;
}

int quvsh_cmd_reset(quvsh_env* env, int argc, char** argv) {
  if (argc != 1) {
    quvsh_printf(env, "usage: %s\n", argv[0]);
    return -1;
  }
  if (!(env->out_flags & QUVSH_IO_CONSOLE)) return 0;
  static const char RESET_TERMINAL[] =
      "          \x1b"
      "c";
  quvsh_write(env, RESET_TERMINAL, 12);
  for (int i = 0; i < 100; i++) quvsh_write(env, "\r\n", 2);
  quvsh_write(env,
              "\x1b"
              "c",
              2);
  return 0;
}

int quvsh_cmd_sysmon(quvsh_env* env, int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "enable") == 0) {
    sysmon_enable(1);
  } else if (argc == 2 && strcmp(argv[1], "disable") == 0) {
    sysmon_enable(0);
  } else if (argc == 2 && strcmp(argv[1], "stat") == 0) {
    sysmon_stat s{};
    sysmon_get_stat(&s);
    quvsh_printf(env, "SYSMON:\n");
    quvsh_printf(env, "enabled: %d\n", static_cast<int>(s.enabled));
    quvsh_printf(env, "ms: %d\n", static_cast<int>(s.ms));
    quvsh_printf(env, "wdtsets: %d\n", static_cast<int>(s.wdtsets));
    quvsh_printf(env, "dogs: # ");
    quvsh_printf(env, "active enabled   barks       ms   ticks\n");
    for (int i = 0; i < SYSMON_DOGS; i++) {
      const sysmon_dog& d = s.dogs[i];
      quvsh_printf(env, "     %2d", i);
      quvsh_printf(env, "%6d %7d %7d %9d %7d\n", static_cast<int>(d.active), static_cast<int>(d.enabled),
                   static_cast<int>(d.barks), static_cast<int>(d.ms), static_cast<int>(d.ticks));
    }
  } else {
    quvsh_printf(env, "usage: %s [enable|disable|stat]\n", argv[0]);
    return -1;
  }
  return 0;
}

int quvsh_cmd_mesg(quvsh_env* env, int argc, char** argv) {
  if (argc == 2 || argc > 3) {
    quvsh_printf(env, "usage: %s [rtos|dsp] [on|off]\n", argv[0]);
    return -1;
  }
  if (argc == 3) {
    bool on = strcmp(argv[2], "on") == 0;
    if (!on && strcmp(argv[2], "off") != 0) {
      quvsh_printf(env, "usage: %s [rtos|dsp] [on|off]\n", argv[0]);
      return -3;
    }
    if (strcmp(argv[1], "rtos") == 0) {
      on ? printk_rtos_mesg_on() : printk_rtos_mesg_off();
    } else if (strcmp(argv[1], "dsp") == 0) {
      on ? printk_dsp_mesg_on() : printk_dsp_mesg_off();
    } else {
      quvsh_printf(env, "usage: %s [rtos|dsp] [on|off]\n", argv[0]);
      return -2;
    }
  }
  mesg_state(env);
  return 0;
}

int quvsh_cmd_ver(quvsh_env* env, int, char**) {
  uint32_t n = build_info_count();
  for (uint32_t i = 0; i < n; i++) {
    const char* name = build_info_name(i);
    const char* text = name ? build_info_text(name) : nullptr;
    if (text) quvsh_printf(env, "%16s: %s\n", name, text);
  }
  return 0;
}

int quvsh_cmd_usbclass(quvsh_env* env, int argc, char** argv) {
  int cls = 0;
  if (argc == 2 && strcmp(argv[1], "bsc") == 0) cls = USB_CLASS_BSC;
  if (argc == 2 && strcmp(argv[1], "msc") == 0) cls = USB_CLASS_MSC;
  if (!cls) {
    quvsh_printf(env, "Usage: %s [bsc|msc]\n", argv[0]);
    quvsh_printf(env, "bsc - bitstream class.\n");
    quvsh_printf(env, "msc - mass storage class.\n");
    return argc == 2 ? 0 : -1;
  }
  udc_soft_disconnect();
  usb_class_stop();
  if (usb_class_initialize(cls) != 0) {
    quvsh_printf(env, "usb init %s failed!\n", argv[1]);
  } else {
    quvsh_printf(env, "usb init %s successfully\n", argv[1]);
  }
  return 0;
}

int quvsh_cmd_ffuc(quvsh_env* env, int argc, char** argv) {
  ID self = 0;
  get_tid(&self);
  if (argc == 1) {
    for (ID id = 1; id <= TASK_ID_LAST; id++) {
      T_RTSK r{};
      if (task_listed(id, &r)) quvsh_printf(env, "%3d: %s\n", id, name_mode_text(ff_get_unicode(id)));
    }
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "get") == 0) {
    quvsh_printf(env, "%3d: %s\n", self, name_mode_text(ff_get_unicode(self)));
    return 0;
  }
  if (strcmp(argv[1], "set") == 0 && (argc == 3 || argc == 4)) {
    int mode = name_mode_of(argv[argc - 1]);
    if (mode >= 0) {
      if (argc == 3) return ff_set_unicode(self, mode);
      // A mistyped task number names no task, rather than task 0 or its leading digits' one.
      uint32_t task = 0;
      if (str_to_u32_whole(argv[2], &task) == 0) return ff_set_unicode(static_cast<int>(task), mode);
    }
  }
  quvsh_printf(
      env, "Usage: %s get\n          set [mode]\n          set [task] [mode]\n  where mode is { none, always, auto }\n",
      argv[0]);
  return -1;
}

int quvsh_cmd_morph(quvsh_env* env, int argc, char** argv) {
  if (argc != 3) {
    quvsh_printf(env, "Usage: %s [file] [address]\n", argv[0]);
    return -1;
  }
  char path[QUVSH_CWD_LEN + QUVSH_NAME_LEN];
  if (argv[1][0] && argv[1][1] == ':') {
    snprintf(path, sizeof path, "%s", argv[1]);
  } else {
    snprintf(path, sizeof path, "%s%s", env->cwd, argv[1]);
  }
  // "0x" and hexadecimal digits, or decimal ones (a leading 0 is no octal prefix), wholly, and within
  // 32 bits: a longer one would wrap to another address.
  const char* a = argv[2];
  bool hex = a[0] == '0' && a[1] == 'x';
  uint32_t address = 0;
  if (str_to_u32_whole(a, &address, hex ? 16 : 10) < 0) {
    quvsh_printf(env, "Usage: %s [file] [address]\n", argv[0]);
    return -1;
  }
  morph(path, address);
  // The loader's own reports go to the silent debug print: the operator hears of the failure here.
  quvsh_printf(env, "%s: cannot start '%s'!\n", argv[0], path);
  return -2;
}

int quvsh_cmd_date(quvsh_env* env, int argc, char** argv) {
  if (argc == 1) {
    calendar_time now{};
    __rtc_get_time(&now);
    const char* text = calendar_asctime(&now);
    quvsh_printf(env, "%s\n", text ? text : "");
    return 0;
  }
  for (int i = 1; i < argc; i++) {
    const char* opt = argv[i];
    if (strcmp(opt, "-h") == 0) break;
    if (strcmp(opt, "-s") == 0) {
      calendar_time t;
      if (!date_words(env, argc, argv, i, &t)) return -1;
      rtc_set_time(&t);
      return 0;
    }
    if (strcmp(opt, "-set_alarm") == 0) {
      calendar_time t;
      if (!date_words(env, argc, argv, i, &t)) return -1;
      rtc_resync();
      rtc_set_alarm(&t);
      // The clock refuses an alarm that has already passed; the operator hears it here.
      calendar_time back{};
      back.mon = -1;
      rtc_get_alarm(&back);
      if (back.mon < 0 || calendar_mktime(&back) != calendar_mktime(&t)) {
        quvsh_printf(env, "%s: cannot set the alarm: the time has passed!\n", argv[0]);
        return -1;
      }
      return 0;
    }
    if (strcmp(opt, "-get_alarm") == 0) {
      calendar_time t{};
      t.mon = -1;
      rtc_get_alarm(&t);
      if (t.mon < 0) {
        quvsh_printf(env, "%s: no alarm set!\n", argv[0]);
        return 0;
      }
      const char* text = calendar_asctime(&t);
      quvsh_printf(env, "%s\n", text ? text : "");
      return 0;
    }
    if (strcmp(opt, "-clr_alarm") == 0) {
      rtc_resync();
      return 0;
    }
  }
  date_usage(env, argv[0]);
  return 0;
}
