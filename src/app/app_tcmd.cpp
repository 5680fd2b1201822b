// The shell's "t app": key and message injection, batch files of them, memory statistics and the card
// throughput test; the start-from-card check and the hidden diagnostic pages armed at start-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app.h"
#include "app_board.h"
#include "app_pref.h"
#include "app_services.h"
#include "app_standins.h"
#include "app_tcmd.h"
#include "src/app/cal/cal.h"
#include "src/app/car/car_gps.h"
#include "src/app/car/car_gsensor.h"
#include "io.h"
#include "src/drivers/periph/adc.h"
#include "src/drivers/periph/key_input.h"
#include "src/shell/morph.h"
#include "src/shell/quvsh.h"
#include "src/storage/ff.h"
#include "src/storage/fw_format.h"
#include "src/storage/scardmgr.h"
#include "src/system/stage_stubs.h"
#include "src/system/sysutil.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

bool parse_u32(const char* s, uint32_t* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  unsigned long long v = strtoull(s, &end, 0);
  if (*end || v > 0xffffffffull || s[0] == '-') return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// ---- Throughput ----

// The source of the written blocks: the DSP's memory area.
constexpr uint32_t SOURCE_BASE = 0xc3500000u, SOURCE_SIZE = 0x4b00000u;
constexpr uint32_t WRITE_SECONDS = 20;
constexpr double MBIT = 131072.0;

int stream_thruput(quvsh_env* env, int argc, char** argv) {
  static const char* const KINDS[] = {"file", "async", "buffer", "mem", "custom", "usbmjpeg", "usbvideo"};
  const char* usage =
      "Usage: %s [slot] [bs]\nWhere\n  bs is an option that means block size\n  areas is an option that means "
      "number of areas in all free space\n";
  // The usage names the sub-command: the words after it may be missing.
  if (argc < 5) {
    quvsh_printf(env, usage, argv[1]);
    return -1;
  }
  bool known = false;
  for (const char* k : KINDS) known = known || !strcmp(argv[2], k);
  char letter = static_cast<char>(argv[3][0] | 0x20);
  uint32_t bs = 0;
  if (!known || strlen(argv[3]) != 1 || letter < 'a' || letter > 'g' || !parse_u32(argv[4], &bs)) {
    quvsh_printf(env, usage, argv[1]);
    return -1;
  }
  // Every block is read from the source area: a size of 0 writes nothing for ever, a larger one than
  // the area reads past it.
  if (bs == 0 || bs > SOURCE_SIZE) {
    quvsh_printf(env, "block size %u: must be 1..%u\n", bs, SOURCE_SIZE);
    return -1;
  }
  const uint8_t* src = static_cast<const uint8_t*>(dram_ptr(SOURCE_BASE));
  char path[40];
  snprintf(path, sizeof path, "%c:\\throughput_%u.bin", letter, bs);
  quvsh_printf(env, "--- file write size=%d ---\n", static_cast<int>(bs));
  FF_FILE* f = ff_fopen(path, "w");
  if (!f) {
    quvsh_printf(env, "open file fail\n");
    return -1;
  }
  uint64_t written = 0;
  uint32_t t0 = app_now_ms();
  while (app_now_ms() - t0 < WRITE_SECONDS * 1000) {
    int64_t n = ff_fwrite(src, 1, bs, f);
    if (n > 0) written += static_cast<uint64_t>(n);
    if (n < static_cast<int64_t>(bs)) {
      if (written == 0) break;
      ff_fseek(f, 0, 0);
    }
  }
  uint32_t t1 = app_now_ms();
  int64_t length = ff_ftell(f);
  ff_fclose(f);
  double wsec = (t1 - t0) / 1000.0;
  quvsh_printf(env, "length =%lld\n", static_cast<long long>(length));
  quvsh_printf(env, "(bs=%d) wrote %lld bytes\n", static_cast<int>(bs), static_cast<long long>(written));
  quvsh_printf(env, "(bs=%d) write time elapsed : %f sec\n", static_cast<int>(bs), wsec);
  quvsh_printf(env, "(bs=%d) write throughput : %f Mbit/sec\n", static_cast<int>(bs),
               wsec > 0 ? static_cast<double>(written) / MBIT / wsec : 0.0);
  dly_tsk(17);
  int r = 0;
  f = ff_fopen(path, "r");
  if (!f) {
    quvsh_printf(env, "open file fail\n");
    r = -1;
  } else {
    VP buf = nullptr;
    if (get_mpl(MEM_POOL_CACHED, bs, &buf) != E_OK) {
      quvsh_printf(env, "fread failed (%d)\n", -1);
      ff_fclose(f);
      ff_remove(path);
      return -1;
    }
    uint64_t read = 0;
    uint32_t r0 = app_now_ms();
    for (;;) {
      int64_t n = ff_fread(buf, 1, bs, f);
      if (n < 0) {
        quvsh_printf(env, "fread failed (%d)\n", static_cast<int>(n));
        r = -1;
        break;
      }
      read += static_cast<uint64_t>(n);
      if (n < static_cast<int64_t>(bs)) break;
    }
    double rsec = (app_now_ms() - r0) / 1000.0;
    rel_mpl(MEM_POOL_CACHED, buf);
    ff_fclose(f);
    quvsh_printf(env, "(bs=%d) read %lld bytes\n", static_cast<int>(bs), static_cast<long long>(read));
    quvsh_printf(env, "(bs=%d) read time elapsed : %f sec\n", static_cast<int>(bs), rsec);
    quvsh_printf(env, "(bs=%d) read throughput : %f Mbit/sec\n", static_cast<int>(bs),
                 rsec > 0 ? static_cast<double>(read) / MBIT / rsec : 0.0);
  }
  ff_remove(path);
  return r;
}

// ---- Memory statistics ----

void pool_line(quvsh_env* env, ID pool, const char* label, const char* fail) {
  T_RMPL r{};
  if (ref_mpl(pool, &r) != E_OK) quvsh_printf(env, "%s\n", fail);
  quvsh_printf(env, "%s total_remain = %d bytes, max_free_block = %d bytes, fragment = %d bytes\n", label,
               static_cast<int>(r.fmplsz), static_cast<int>(r.fblksz), static_cast<int>(r.fmplsz - r.fblksz));
}

int mempool(quvsh_env* env) {
  quvsh_printf(env, "---===== MEMORY POOL STATISTICS =====---\n");
  pool_line(env, MEM_POOL_CACHED, "HEAP:", "ref_mpl(HEAP) failed");
  pool_line(env, MEM_POOL_NONCACHED, "NON-HEAP:", "ref_mpl(NON_HEAP) failed");
  quvsh_printf(env, "IAV: max_free_block = %d bytes\n", 0);
  return 0;
}

void run_key(uint32_t key, uint32_t event) { button_post_event(static_cast<int>(key), static_cast<int>(event)); }

// "t app apply NAME": one of the settings appliers run now, as the screens and the start-up run them
// (the AE defaults and the still options are run by no screen of this camera).
struct applier {
  const char* name;
  int (*run)();
};
const applier APPLIERS[] = {
    {"ae_options", [] { return app_apply_ae_options(); }},
    {"ae_defaults", app_apply_ae_defaults},
    {"still_options", app_apply_still_options},
    {"still_clear", app_clear_still_options},
    {"white_balance", app_apply_white_balance},
    {"effect", app_apply_effect},
    {"contrast", app_apply_contrast},
    {"sharpness", app_apply_sharpness},
    {"color_mode", app_apply_color_mode},
    {"flicker", app_apply_flicker},
    {"record", app_apply_record_settings},
};

int apply(quvsh_env* env, int argc, char** argv) {
  if (argc == 3)
    for (const applier& a : APPLIERS)
      if (!strcmp(argv[2], a.name)) {
        int r = a.run();
        quvsh_printf(env, "apply %s: %d\n", a.name, r);
        return r;
      }
  char names[160] = "";
  for (const applier& a : APPLIERS) {
    strncat(names, " ", sizeof names - strlen(names) - 1);
    strncat(names, a.name, sizeof names - strlen(names) - 1);
  }
  quvsh_printf(env, "usage: t app apply NAME, NAME one of:%s\n", names);
  return -1;
}

int t_app(quvsh_env* env, int argc, char** argv) {
  if (argc < 2) {
    quvsh_printf(env, "t app command parameters\n");
    return 0;
  }
  const char* sub = argv[1];
  uint32_t a = 0, b = 0;
  if (!strcmp(sub, "sleep")) {
    if (argc < 3 || !parse_u32(argv[2], &a)) return -1;
    dly_tsk(a);
    return 0;
  }
  if (!strcmp(sub, "wait")) {
    // "t app wait ID [ready|card|idle]": until the application ID runs (at most 30 s), for scripts
    // that must start after the start-up's splash (its tune, its display set-up); with "ready" also
    // until it may be left (flag 0x100: the recorder's preview has come); with "card" also until no
    // card's check is under way (the car recorder keeps a record key pressed during it, and records
    // only once the card is ready: a script that times the recording waits for the card); with
    // "idle" also until nothing is being recorded or captured (the busy flag clear) and the recorder
    // previews (the video-input recorder's recorder waits for a signal without one).
    if (argc < 3 || !parse_u32(argv[2], &a)) return -1;
    bool want_card = argc >= 4 && !strcmp(argv[3], "card");
    bool want_idle = argc >= 4 && !strcmp(argv[3], "idle");
    bool want_ready = want_card || want_idle || (argc >= 4 && !strcmp(argv[3], "ready"));
    if (argc >= 4 && !want_ready) return -1;
    auto there = [&] {
      if (app_current_id() != static_cast<int>(a)) return false;
      uint32_t flags = app_current()->flags;
      if (want_ready && !(flags & APP_IDLE)) return false;
      if (want_idle && ((flags & APP_BUSY) || status_get(S_REC_READY) != 1)) return false;
      return !want_card || status_get(S_STORAGE_STATE) != 1;
    };
    for (int waited = 0; waited < 3000 && !there(); waited++) dly_tsk(10);
    bool runs = there();
    quvsh_printf(env, runs ? "app: %u runs%s\n" : "app: %u does not run%s after 30 s\n", a,
                 want_card    ? ", ready, its card checked"
                 : want_idle  ? ", idle"
                 : want_ready ? ", ready"
                              : "");
    return runs ? 0 : -1;
  }
  if (!strcmp(sub, "key")) {
    if (argc < 4 || !parse_u32(argv[2], &a) || !parse_u32(argv[3], &b)) return -1;
    run_key(a, b);
    return 0;
  }
  if (!strcmp(sub, "pref")) {
    // "t app pref OFFSET [VALUE]": a byte of the preferences in memory read, or written (until the next
    // start's load; what the start forces, such as the photo capturer's self-timer byte 0xa1, can only
    // be set so).
    if (argc < 3 || argc > 4 || !parse_u32(argv[2], &a) || a >= APP_PREF_SIZE ||
        (argc == 4 && !parse_u32(argv[3], &b)) || b > 0xff) {
      quvsh_printf(env, "usage: t app pref OFFSET [VALUE] (OFFSET below %u, VALUE a byte)\n", APP_PREF_SIZE);
      return -1;
    }
    if (argc == 4) app_pref_image()[a] = static_cast<uint8_t>(b);
    quvsh_printf(env, "pref 0x%02x = %u\n", a, app_pref_image()[a]);
    return 0;
  }
  if (!strcmp(sub, "open")) {
    // "t app open 18|19": the video-input recorder and the sound recorder, which no key of this camera
    // opens (the input selector that leads to 18 has no key either).
    if (argc < 3 || !parse_u32(argv[2], &a) || (a != 18 && a != 19)) {
      quvsh_printf(env, "usage: t app open 18|19 (the video-input or the sound recorder)\n");
      return -1;
    }
    hmsg_post(a == 18 ? APP_HMSG_OPEN_AVIN_RECORDER : APP_HMSG_OPEN_SOUND_RECORDER);
    return 0;
  }
  if (!strcmp(sub, "hmi")) {
    if (argc < 3 || !parse_u32(argv[2], &a)) return -1;
    hmsg_post(a);
    return 0;
  }
  if (!strcmp(sub, "apply")) return apply(env, argc, argv);
  if (!strcmp(sub, "batch")) {
    if (argc < 3) return -1;
    return app_batch_run(env, argv[2]);
  }
  if (!strcmp(sub, "nvd")) {
    static const char* const OPS[] = {"rd", "wr", "run", "reload", "save", "dump"};
    static const char* const AREAS[] = {"pref", "lens", "sensor", "aaa"};
    if (argc < 5) return -1;
    bool op = false, area = false;
    for (const char* o : OPS) op = op || !strcmp(argv[2], o);
    for (const char* r : AREAS) area = area || !strcmp(argv[3], r);
    if (!op || !area) return -1;
    quvsh_printf(env, "The FW didn't contain app_adj_%s implementation.\n", argv[2]);
    return -1;
  }
  if (!strcmp(sub, "stream_thruput")) return stream_thruput(env, argc, argv);
  if (!strcmp(sub, "mempool")) return mempool(env);
  if (!strcmp(sub, "vdspmon")) {
    if (argc < 3 || (strcmp(argv[2], "on") && strcmp(argv[2], "off"))) return -1;
    app_standin(!strcmp(argv[2], "on") ? "vdspmon on" : "vdspmon off");
    return 0;
  }
  if (!strcmp(sub, "csc")) {
    uint32_t c = 0;
    if (argc < 5 || !parse_u32(argv[2], &a) || !parse_u32(argv[3], &b) || !parse_u32(argv[4], &c)) return -1;
    quvsh_printf(env, "======> csc ch:%d f_cs:%d t_cs:%d\n", static_cast<int>(a), static_cast<int>(b),
                 static_cast<int>(c));
    app_standin("csc");
    return 0;
  }
  if (!strcmp(sub, "ptk_lv")) {
    if (argc < 3 || !parse_u32(argv[2], &a)) return -1;
    if (a >= 5) {
      quvsh_printf(env, " Don't have this level!\n");
      return -1;
    }
    printk_set_level(static_cast<int>(a));
    return 0;
  }
  quvsh_printf(env, "t app command parameters\n");
  return -1;
}

// ---- Diagnostic pages ----

uint32_t g_debug_hold;
// The pages' lines on timer 3.
void satellite_line(int why) {
  if (why != APP_TIMER_REMOVED) gps_satellite_page();
}
void gsensor_line(int why) {
  if (why != APP_TIMER_REMOVED) gsensor_show_xyz();
}
constexpr uint32_t DEBUG_HOLD_TICKS = 10;
constexpr uint32_t APP_PROGRAM_LOAD_ADDRESS = 0xc0100000u;
// A program image begins with its stub: "PSTB", the program's name (24 bytes, NUL-terminated), the
// build id, and the check word, the complement of the sum of the eight words before it.
constexpr uint32_t PROGRAM_STUB_BYTES = 36, PROGRAM_STUB_MAGIC_WORD = 0x42545350u;
constexpr const char* APP_PROGRAM_NAME = "main";

}   // namespace

// ---- Batch files ----

int app_batch_parse(const char* text, size_t size, app_batch_cmd* cmds, int capacity) {
  int n = 0;
  size_t pos = 0;
  while (pos < size) {
    size_t end = pos;
    while (end < size && text[end] != '\n') end++;
    size_t len = end - pos;
    const char* line = text + pos;
    pos = end + 1;
    if (len < 3 || line[0] == '#') continue;
    char buf[64];
    size_t l = len < sizeof buf - 1 ? len : sizeof buf - 1;
    memcpy(buf, line, l);
    buf[l] = 0;
    char word[8] = {};
    uint32_t a = 0, b = 0;
    char x[24] = {}, y[24] = {};
    int got = sscanf(buf, "%7s %23s %23s", word, x, y);
    app_batch_cmd c{APP_BATCH_NONE, 0, 0, 0};
    if (got >= 2 && !strcmp(word, "sleep") && parse_u32(x, &a))
      c = {APP_BATCH_SLEEP, a, 0, 0};
    else if (got >= 3 && !strcmp(word, "key") && parse_u32(x, &a) && parse_u32(y, &b))
      c = {APP_BATCH_KEY, a, b, 0};
    else if (got >= 2 && !strcmp(word, "hmi") && parse_u32(x, &a))
      c = {APP_BATCH_HMI, a, 0, 0};
    else if (got >= 2 && !strcmp(word, "loop") && parse_u32(x, &a))
      c = {APP_BATCH_LOOP, a, 0, 0};
    else if (got >= 1 && !strcmp(word, "end"))
      c = {APP_BATCH_END, 0, 0, 0};
    if (n >= capacity) return n;
    cmds[n++] = c;
  }
  return n;
}

int app_batch_lines(const char* text, size_t size) {
  int lines = 0;
  size_t pos = 0;
  while (pos < size) {
    size_t end = pos;
    while (end < size && text[end] != '\n') end++;
    if (end - pos >= 3 && text[pos] != '#') lines++;
    pos = end + 1;
  }
  return lines;
}

int app_batch_exec(const app_batch_cmd* cmds, int count, void (*post)(uint32_t), void (*key)(uint32_t, uint32_t),
                   bool (*sleep)(uint32_t), void (*say)(const char*)) {
  int loop_at = -1;
  uint32_t loop_count = 0;
  int steps = 0;
  for (int i = 0; i < count; i++) {
    const app_batch_cmd& c = cmds[i];
    switch (c.kind) {
      case APP_BATCH_SLEEP:
        if (!sleep(c.a)) return steps;
        break;
      case APP_BATCH_KEY: key(c.a, c.b); break;
      case APP_BATCH_HMI: post(c.a); break;
      case APP_BATCH_LOOP:
        if (loop_at >= 0) say("t app didn't support nest loop");
        loop_at = i;
        loop_count = c.a;
        break;
      case APP_BATCH_END:
        if (loop_at >= 0 && loop_count > 0 && --loop_count > 0)
          i = loop_at;
        else
          loop_at = -1;
        break;
      default: break;
    }
    steps++;
    if (!sleep(100)) return steps;
  }
  return steps;
}

namespace {
quvsh_env* g_batch_env;
void batch_post(uint32_t w) { hmsg_post(w); }
bool batch_sleep(uint32_t ms) { return dly_tsk(ms) == E_OK; }
void batch_say(const char* text) { quvsh_printf(g_batch_env, "%s\n", text); }
}   // namespace

int app_batch_run(quvsh_env* env, const char* path) {
  FF_STAT st{};
  int er = ff_fstat(path, &st);
  if (er != 0) {
    quvsh_printf(env, "Fatal error! %s does not exist (%d)\n", path, er);
    return -1;
  }
  size_t size = static_cast<size_t>(st.size);
  VP text = nullptr;
  if (size == 0 || get_mpl(MEM_POOL_CACHED, static_cast<UINT>(size), &text) != E_OK) {
    quvsh_printf(env, "fread failed (%d)\n", -1);
    return -1;
  }
  FF_FILE* f = ff_fopen(path, "r");
  int64_t got = f ? ff_fread(text, 1, size, f) : -1;
  if (f) ff_fclose(f);
  if (got < 0) {
    quvsh_printf(env, "fread failed (%d)\n", static_cast<int>(got));
    rel_mpl(MEM_POOL_CACHED, text);
    return -1;
  }
  // The file is read as far as it was read: a file that shrank leaves no unread bytes in the text.
  size = static_cast<size_t>(got);
  const char* t = static_cast<const char*>(text);
  int lines = app_batch_lines(t, size);
  quvsh_printf(env, "batch %s has %d lines\n", path, lines);
  VP cmds = nullptr;
  UINT cmd_bytes = static_cast<UINT>((lines > 0 ? lines : 1) * sizeof(app_batch_cmd));
  if (get_mpl(MEM_POOL_CACHED, cmd_bytes, &cmds) != E_OK) {
    rel_mpl(MEM_POOL_CACHED, text);
    return -1;
  }
  app_batch_cmd* c = static_cast<app_batch_cmd*>(cmds);
  int n = app_batch_parse(t, size, c, lines);
  quvsh_printf(env, "batch %s is starting\n", path);
  g_batch_env = env;
  app_batch_exec(c, n, batch_post, run_key, batch_sleep, batch_say);
  quvsh_printf(env, "batch %s completed\n", path);
  rel_mpl(MEM_POOL_CACHED, cmds);
  rel_mpl(MEM_POOL_CACHED, text);
  return 0;
}

int app_tcmd(quvsh_env* env, int argc, char** argv) { return t_app(env, argc, argv); }

int app_tcmd_register() {
  cal_tcmd_register();
  return quvsh_t_cmd_add("app", t_app);
}

int app_boot_from_card() {
  int was = app_narrow_names_begin();
  FF_STAT st{};
  if (ff_fstat(APP_RELEASE_IMAGE, &st) != 0 || st.size == 0) {
    printk("%s does not exist", APP_RELEASE_IMAGE);
  } else if (app_card_usable(3) != 1) {
    printk("SD CARD is not OK!");
  } else if (app_check_program_image(APP_RELEASE_IMAGE) != 0) {
    printk("%s is no program image", APP_RELEASE_IMAGE);
  } else {
    printk("Morphing works!!!!!!!!");
    app_morph(APP_RELEASE_IMAGE);
  }
  app_narrow_names_end(was);
  return 0;
}

void app_debug_page_key_handler(int why) {
  if (why == APP_TIMER_REMOVED) {
    g_debug_hold = 0;
    return;
  }
  uint32_t v[4] = {};
  app_device().read_adc(v);
  if (app_gpio_read(BOARD_LINE_DEBUG_KEY) != 0) {
    g_debug_hold = 0;
    return;
  }
  if (++g_debug_hold < DEBUG_HOLD_TICKS) return;
  g_debug_hold = DEBUG_HOLD_TICKS;
  if (v[0] >= 301 && v[0] <= 449) {
    app_timer_unregister(3, gsensor_line);
    app_standin("diagnostic page: satellites");
    app_timer_register(3, satellite_line);
  } else if (v[0] >= 501 && v[0] <= 649) {
    app_timer_unregister(3, satellite_line);
    app_standin("diagnostic page: G-sensor");
    app_timer_register(3, gsensor_line);
  } else if (v[0] >= 1 && v[0] <= 99) {
    gsensor_calibrate();
    app_timer_unregister(3, satellite_line);
    app_standin("diagnostic page: G-sensor");
    app_timer_register(3, gsensor_line);
  }
}

void app_debug_pages_stop() {
  app_timer_unregister(3, app_debug_page_key_handler);
  app_timer_unregister(3, satellite_line);
  app_timer_unregister(3, gsensor_line);
}

int app_check_program_image(const char* path) {
  FF_STAT st{};
  // Loaded at the program's address it must fit the program's partition, and begin with its stub.
  if (ff_fstat(path, &st) != 0 || st.size <= PROGRAM_STUB_BYTES || st.size > fwfmt::PART_BUILD_SIZES[fwfmt::PRI])
    return -1;
  uint8_t stub[PROGRAM_STUB_BYTES] = {};
  FF_FILE* f = ff_fopen(path, "r");
  int64_t got = f ? ff_fread(stub, 1, sizeof stub, f) : -1;
  if (f) ff_fclose(f);
  if (got != static_cast<int64_t>(sizeof stub)) return -1;
  auto word = [&stub](int i) {
    const uint8_t* p = stub + 4 * i;
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
  };
  uint32_t sum = 0;
  for (int i = 0; i < 8; i++) sum += word(i);
  const char* name = reinterpret_cast<const char*>(stub + 4);
  bool named = memchr(name, 0, 24) && !strcmp(name, APP_PROGRAM_NAME);
  return word(0) == PROGRAM_STUB_MAGIC_WORD && named && word(8) == ~sum ? 0 : -1;
}

int app_card_usable(int slot) {
  scardmgr_status st{};
  return scardmgr_get_status(slot, &st) == 0 && st.present && (st.flags & 1) ? 1 : 0;
}

void app_morph(const char* path) { morph(path, APP_PROGRAM_LOAD_ADDRESS); }
