// "t dmf": the date-sort flag as the start-up configuration will set it, and a walk of the dates and
// of the files of a date, through the media-file commands the browsing screens will send.
#include <cstring>

#include "dmf.h"
#include "src/mw/mw_wstr.h"
#include "src/mw/recorder/rec_tcmd.h"
#include "src/shell/quvsh.h"
#include "src/storage/ff.h"

namespace {

constexpr int32_t ALL_MEDIA = 3;
constexpr int NAME_UNITS = 128;

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }

// The DCF of D: serves the date commands for every kind; the console's folder scheme has no manager
// of the all-media kind, so the commands go to the implementation itself.
int32_t impl_id() {
  int32_t id = mw_dmf_cmd(MW_DMF_GET_IMPL, p(u"D:"), ALL_MEDIA);
  if (id < 0) id = mw_dmf_cmd(MW_DMF_GET_IMPL, p(u"D:"), 2);
  return id < 0 ? 0 : id;
}

int32_t date_step(mw_cmd_t cmd, int32_t* y, int32_t* m, int32_t* d) {
  uintptr_t rec[4] = {ALL_MEDIA, p(y), p(m), p(d)};
  return mw_dmf_cmd(cmd, static_cast<uintptr_t>(impl_id()), p(rec));
}

int32_t file_step(mw_cmd_t cmd, char16_t* out) {
  uintptr_t rec[3] = {ALL_MEDIA, p(out), NAME_UNITS};
  return mw_dmf_cmd(cmd, static_cast<uintptr_t>(impl_id()), p(rec));
}

void print_date(quvsh_env* env, int32_t n, int32_t y, int32_t m, int32_t d) {
  if (n < 0)
    quvsh_printf(env, "no such date\n");
  else
    quvsh_printf(env, "date %04d-%02d-%02d: %d files\n", static_cast<int>(y), static_cast<int>(m), static_cast<int>(d),
                 static_cast<int>(n));
}

// The files of the current date from its first, as many as it holds.
void print_files(quvsh_env* env, int32_t n) {
  char16_t name[NAME_UNITS];
  char text[NAME_UNITS * 3];
  for (int32_t i = 0; i < n; i++) {
    name[0] = 0;
    if (file_step(i == 0 ? MW_DMF_GET_FIRST_FILE_DATE_SEG : MW_DMF_GET_NEXT_FILE_DATE_SEG, name) < 0) {
      quvsh_printf(env, "  (file %d cannot be named)\n", static_cast<int>(i));
      continue;
    }
    mw_wstr_to_str(name, text);
    quvsh_printf(env, "  %s\n", text);
  }
}

struct date_word {
  const char* word;
  mw_cmd_t cmd;
};
const date_word DATE_WORDS[] = {
    {"first", MW_DMF_GET_FIRST_DATE_SEG}, {"next", MW_DMF_GET_NEXT_DATE_SEG}, {"prev", MW_DMF_GET_PREV_DATE_SEG},
    {"last", MW_DMF_GET_LAST_DATE_SEG},   {"files", MW_DMF_GET_CUR_DATE_SEG},
};

void usage(quvsh_env* env) {
  quvsh_printf(env, "usage: t dmf datesort on|off\n       t dmf date [first|next|prev|last|files]\n");
}

int run(quvsh_env* env, int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "datesort") == 0 && (!strcmp(argv[2], "on") || !strcmp(argv[2], "off"))) {
    uintptr_t rec[2] = {strcmp(argv[2], "on") == 0 ? 1u : 0u, 'D'};
    int32_t r = mw_dmf_cmd(MW_DMF_SET_DATE_SORT_MODE, static_cast<uintptr_t>(impl_id()), p(rec));
    quvsh_printf(env, "date sort %s%s\n", argv[2], r < 0 ? " failed" : "");
    return r < 0 ? -1 : 0;
  }
  if (argc < 2 || argc > 3 || strcmp(argv[1], "date") != 0) {
    usage(env);
    return -1;
  }
  int32_t y = 0, m = 0, d = 0;
  if (argc == 3) {
    for (const date_word& w : DATE_WORDS) {
      if (strcmp(argv[2], w.word) != 0) continue;
      int32_t n = date_step(w.cmd, &y, &m, &d);
      print_date(env, n, y, m, d);
      if (w.cmd == MW_DMF_GET_CUR_DATE_SEG && n > 0) print_files(env, n);
      return n < 0 ? -1 : 0;
    }
    usage(env);
    return -1;
  }
  // Every date in order, each with its files.
  uintptr_t rec[2] = {ALL_MEDIA, 0};
  int32_t amount = mw_dmf_cmd(MW_DMF_GET_DATE_SEG_AMOUNT, static_cast<uintptr_t>(impl_id()), p(rec));
  quvsh_printf(env, "%d dates\n", static_cast<int>(amount));
  for (int32_t i = 0; i < amount; i++) {
    int32_t n = date_step(i == 0 ? MW_DMF_GET_FIRST_DATE_SEG : MW_DMF_GET_NEXT_DATE_SEG, &y, &m, &d);
    print_date(env, n, y, m, d);
    if (n > 0) print_files(env, n);
  }
  return amount < 0 ? -1 : 0;
}

int t_dmf(quvsh_env* env, int argc, char** argv) { return dmf_console_wide(env, argc, argv, "dmf", run); }

}   // namespace

int dmf_console_wide(quvsh_env* env, int argc, char** argv, const char* who, int (*run)(quvsh_env*, int, char**)) {
  if (rec_console_media_setup() != 0) {
    quvsh_printf(env, "%s: no card in D:\n", who);
    return -1;
  }
  // The media files are named in UTF-16; the console's task names files in 8 bits.
  int was = ff_is_unicode();
  ff_set_my_unicode(1);
  int r = run(env, argc, argv);
  ff_set_my_unicode(was);
  return r;
}

void dmf_tcmd_init() {
  quvsh_t_cmd_add("dmf", t_dmf);
  tplist_tcmd_init();
}
