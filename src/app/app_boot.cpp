// Start-up configuration: the video-mode table, the file-naming scheme of the card and the movie
// container with its sound, chosen by the boot line's "dravoapp" values (one firmware for several
// camera types), and the clock's range check. The first option of a table that the boot line names
// wins.
#include <cstring>

#include "app.h"
#include "app_boot.h"
#include "app_pref.h"
#include "app_standins.h"
#include "src/drivers/soc/calendar.h"
#include "src/drivers/soc/rct.h"
#include "src/mw/dmf/dcf_v2/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_api.h"
#include "src/gui/gobj_layouts.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_display.h"
#include "src/mw/recorder/rec_tcmd.h"
#include "src/storage/romfs.h"
#include "src/system/bootparam.h"
#include "src/system/printk.h"

// Two functions fill this table and write separate words: app_build_video_mode_table sets 0-12 and
// 19-23, app_read_display_options sets 13-18. Either may run first. Both read the preferences when
// called, so a changed video system or TV type shows up only after a new call.
uint32_t app_video_mode_table[APP_VIDEO_MODES];

namespace {

// Never null: app_boot_set_lookup puts bp_exists back when it is given null, so callers use it
// without a check. A replacement does not cover the bp_get_count and bp_get_value calls in
// app_read_display_options.
int (*g_lookup)(const char* key, const char* value) = bp_exists;

bool option(const char* value) { return g_lookup("dravoapp", value) != 0; }
bool enabled(const char* key) { return g_lookup(key, "enable") != 0; }

constexpr uint32_t HIGH_CLOCK_HZ = 162000000;
constexpr int MODE_BY_CLOCK = 0;   // mode 1 at a core clock of 162 MHz or less (audio processing off), else 2

// Row order is behaviour: the first row named on the boot line wins, and row 0 is the fallback.
// The count of 9 is written by hand in app_choose_dcf_container, so an added row is not examined
// until that number grows too.
const app_container_row DCF_CONTAINERS[] = {
    {"dcf_mp4", 3, 0x20, MODE_BY_CLOCK, 0, "dravoApp DCF format set to MP4, audio CODEC set to AAC"},
    {"dcf_mov_aac", 2, 0x20, MODE_BY_CLOCK, 0, "dravoApp DCF format set to MOV, audio CODEC set to AAC"},
    {"dcf_mov_adpcm", 2, 0x60, 2, 1, "dravoApp DCF format set to MOV, audio CODEC set to ADPCM"},
    {"dcf_ts_aac", 0x1000, 0x20, MODE_BY_CLOCK, 0, "dravoApp DCF format set to TS, audio CODEC set to AAC"},
    {"dcf_ts_lpcm", 0x1000, 0x70, MODE_BY_CLOCK, 3, "dravoApp DCF format set to TS, audio CODEC set to PCM"},
    {"dcf_ts_ac3", 0x1000, 0x50, 2, 2, "dravoApp DCF format set to TS, audio CODEC set to AC3"},
    {"dcf_avi_aac", 0x19, 0x20, MODE_BY_CLOCK, 0, "dravoApp DCF format set to AVI, audio CODEC set to AAC"},
    {"dcf_avi_ac3", 0x19, 0x50, 2, 2, "dravoApp DCF format set to AVI, audio CODEC set to AC3"},
    {"dcf_avi_adpcm", 0x19, 0x60, 2, 1, "dravoApp DCF format set to AVI, audio CODEC set to ADPCM"},
};
// The fallback here is row 1 (AC3), not row 0, so inserting a row above it changes the default.
const app_container_row AVCHD_AUDIO[] = {
    {"avchd_aac", 0x1002, 0x20, MODE_BY_CLOCK, 0, "dravoApp AVCHD audio CODEC set to AAC"},
    {"avchd_ac3", 0x1002, 0x50, 2, 2, "dravoApp AVCHD audio CODEC set to AC3"},
    {"avchd_lpcm", 0x1002, 0x70, MODE_BY_CLOCK, 3, "dravoApp AVCHD audio CODEC set to LPCM"},
};

// Returns a reference into a constant table, so callers may keep it for as long as they like. The
// fallback must be a valid index, as it is not checked.
const app_container_row& choose(const app_container_row* rows, int n, int fallback) {
  for (int i = 0; i < n; i++)
    if (option(rows[i].option)) return rows[i];
  return rows[fallback];
}

// Records carry text as address words. The callers pass string literals, whose storage lasts for
// the whole program, so the addresses stay valid after the call.
uintptr_t w(const char16_t* s) { return reinterpret_cast<uintptr_t>(s); }

dcf_root_param_t g_media, g_kinds[3], g_roadx;

void plist_setup() { QMP_plist_init(0, w(u"MISC"), w(u"pList"), w(u"pls"), 4); }

// Wipes the record first, so nothing from an earlier scheme survives, then puts names in words 1-4
// and leaves word 0 zero. Types 1 and 3 adjust the result afterwards.
void media_record(dcf_root_param_t& r) {
  r = dcf_root_param_t{};
  r.w[1] = w(u"DCIM");
  r.w[2] = w(u"MEDIA");
  r.w[3] = w(u"FILE");
  r.w[4] = w(u"SMALL");
}

}   // namespace

// Reads the configuration, changes it and writes it back, so settings not named here are kept. If
// the read fails, nothing is written. A negative pfix_mode leaves the prefix mode as it was.
int app_dmf_config(uint32_t set, uint32_t clear, int pfix_mode) {
  dcf_config_t cfg{};
  int r = mw_dmf_cmd(MW_DMF_GET_CONFIG, 0, reinterpret_cast<uintptr_t>(&cfg));
  if (r < 0) {
    printk("Fail to MW_DMF_GET_CONFIG (%d)\n", r);
    return -1;
  }
  // Clearing comes after setting, so a bit given in both masks ends up clear. With flags 0x80, set
  // 0x10000 and clear 0 the result is 0x10080.
  cfg.flags = (cfg.flags | set) & ~clear;
  if (pfix_mode >= 0) cfg.file_pfix_mode = static_cast<uint8_t>(pfix_mode);
  r = mw_dmf_cmd(MW_DMF_SET_CONFIG, 0, reinterpret_cast<uintptr_t>(&cfg));
  if (r < 0) {
    printk("Fail to MW_DMF_SET_CONFIG (%d)\n", r);
    return -1;
  }
  return 0;
}

int app_apply_file_number() {
  constexpr uint32_t CONTINUOUS = 0x80;
  // Preference 1 sets the bit and 0 clears it; another value leaves the bit alone, though the
  // configuration is still written back. If that write fails, the saved file ids stay untouched.
  uint32_t n = pref_get(P_FILE_NUMBER);
  if (app_dmf_config(n == 1 ? CONTINUOUS : 0, n == 0 ? CONTINUOUS : 0, -1) < 0) return -1;
  app_save_file_ids();
  return 0;
}

void app_save_file_ids() {
  // The order of the saved words, not of the kinds: kind 2 goes to offset +0, kind 0 to +4 and
  // kind 1 to +8 of P_LAST_FILE_ID. Changing it would mix up ids that are already stored.
  static constexpr int32_t KINDS[3] = {2, 0, 1};
  for (int i = 0; i < 3; i++)
    pref_set(app_field{static_cast<uint16_t>(P_LAST_FILE_ID.offset + 4 * i), 4},
             static_cast<uint32_t>(QMP_dmf_get_cur_id(KINDS[i])));
}

void app_boot_set_lookup(int (*lookup)(const char* key, const char* value)) { g_lookup = lookup ? lookup : bp_exists; }

void app_build_video_mode_table() {
  static constexpr uint32_t NTSC[13] = {1, 2, 3, 4, 13, 5, 11, 100, 101, 102, 103, 104, 115};
  static constexpr uint32_t PAL[13] = {6, 7, 8, 9, 14, 10, 12, 116, 117, 118, 119, 120, 131};
  const uint32_t* modes = pref_get(P_VIDEO_SYSTEM) == 0 ? NTSC : PAL;
  for (int i = 0; i < 13; i++) app_video_mode_table[i] = modes[i];
  uint32_t* t = app_video_mode_table;
  t[19] = pref_get(P_VIDEO_SYSTEM) == 0 ? 0x24 : 0x25;
  // 320x240 is tested first and wins if both sizes are enabled. With neither, word 19 keeps the
  // value chosen by the video system.
  if (enabled("320x240")) {
    t[19] = 0x26;
    printk("Panel resolution is 320x240");
  } else if (enabled("360x240")) {
    t[19] = 0x24;
    printk("Panel resolution is 360x240");
  }
  t[20] = 0x22;
  t[21] = 2;
  if (enabled("4x3")) {
    t[21] = 1;
    printk("Panel AR is 4:3");
  } else if (enabled("16x9")) {
    t[21] = 2;
    printk("Panel AR is 16x9");
  }
  t[22] = 0x0e;
  t[23] = 0x10;
  // This build's panel takes only its wide mode and its one output word.
  t[21] = 2;
  t[23] = 0x10;
}

void app_read_display_options() {
  static constexpr uint32_t TV0[6] = {0, 3, 12, 1, 2, 5};
  static constexpr uint32_t TV1[6] = {9, 8, 12, 7, 4, 6};
  const uint32_t* tv = pref_get(P_TV_TYPE) == 0 ? TV0 : TV1;
  for (int i = 0; i < 6; i++) app_video_mode_table[13 + i] = tv[i];
  // The dummy panel is tested first. A real panel is printed only when the key has a value and
  // that value is not "off"; without the key nothing is printed.
  if (g_lookup("lcd", "dummy"))
    printk("Dummy LCD");
  else if (bp_get_count("lcd") > 0 && !g_lookup("lcd", "off"))
    printk("LCD panel %s", bp_get_value("lcd", 0));
}

// The test order decides when several types are named: type 1 beats 2, 2 beats 3, and 3 beats
// RoadX. Type 2 is also the answer when none is named.
app_dcf_scheme app_choose_dcf_scheme() {
  if (option("dcf_type1")) return APP_DCF_TYPE1;
  if (option("dcf_type2")) return APP_DCF_TYPE2;
  if (option("dcf_type3")) return APP_DCF_TYPE3;
  if (option("dcf_type_roadx")) return APP_DCF_ROADX;
  return APP_DCF_TYPE2;
}

const app_container_row& app_choose_dcf_container() { return choose(DCF_CONTAINERS, 9, 0); }
const app_container_row& app_choose_avchd_audio() { return choose(AVCHD_AUDIO, 3, 1); }

// Each kind gets its own static record, because the contents differ and the records must not
// overwrite one another.
int app_dcf_scheme_type1() {
  for (int kind = 0; kind < 3; kind++) {
    media_record(g_kinds[kind]);
    if (kind != 2) g_kinds[kind].w[4] = 0;   // only movies have a second stream
    QMP_config_dmf(0, kind, &g_kinds[kind]);
  }
  plist_setup();
  return 0;
}

// One record is configured once, with 3 where types 1 and 3 pass the kinds 0, 1 and 2 in turn.
// Word 4 keeps its name here.
int app_dcf_scheme_type2() {
  media_record(g_media);
  QMP_config_dmf(0, 3, &g_media);
  plist_setup();
  return 0;
}

int app_dcf_scheme_type3() {
  static const char16_t* const SUFFIX[3] = {u"IMAGE", u"SOUND", u"VIDEO"};
  static const char16_t* const PREFIX[3] = {u"QUVI", u"QUVS", u"QUVV"};
  for (int kind = 0; kind < 3; kind++) {
    // media_record has to run first: it clears the record, so the names for words 2 and 3 would be
    // lost if they were set before it.
    media_record(g_kinds[kind]);
    g_kinds[kind].w[2] = w(SUFFIX[kind]);
    g_kinds[kind].w[3] = w(PREFIX[kind]);
    if (kind != 2) g_kinds[kind].w[4] = 0;
    QMP_config_dmf(0, kind, &g_kinds[kind]);
  }
  plist_setup();
  return 0;
}

int app_dcf_scheme_roadx() {
  // This record has another layout, so media_record does not fit: the names start at word 0
  // instead of 1, and words 4 and 5 hold plain numbers. The first argument of QMP_config_dmf is 2
  // here and 0 in the other schemes.
  g_roadx = dcf_root_param_t{};
  g_roadx.w[0] = w(u"DCIM");
  g_roadx.w[1] = w(u"MEDIA");
  g_roadx.w[2] = w(u"MMDDHHMM_");
  g_roadx.w[3] = w(u"SMALL");
  g_roadx.w[4] = 3;
  g_roadx.w[5] = 4;
  QMP_config_dmf(2, 3, &g_roadx);
  plist_setup();
  return 0;
}

int app_set_container(const app_container_row& row) {
  QMP_rec_set_mux_format(1, row.format);
  uint32_t mode = static_cast<uint32_t>(row.mode);
  // Only rows with mode 0 ask for the clock. For dcf_mp4, 162000000 Hz gives mode 1 and 162000001
  // Hz gives mode 2; dcf_ts_ac3 has mode 2 in its row and skips the test.
  if (row.mode == MODE_BY_CLOCK) {
    mode = 2;
    if (app_core_clock_hz() <= HIGH_CLOCK_HZ) {
      app_standin("audio input processing mode 0");
      mode = 1;
    }
  }
  QMP_rec_cmd016(row.codec, 0, 48000, mode);
  status_set(S_AUDIO_TYPE, row.audio_type);
  printk("%s", row.message);
  return 0;
}

uint32_t app_core_clock_hz() { return rct_get_core_freq(); }

// Returns -1 when the clock cannot be read, and then leaves it alone. Both end years count as in
// range: 2030 is kept, 2031 is reset.
int app_check_clock() {
  calendar_time t{};
  if (app_device().get_time(&t) < 0) return -1;
  if (t.year >= 2013 && t.year <= 2030) return 0;
  // Fields not assigned below stay zero, which makes the time midnight.
  calendar_time reset{};
  reset.year = 2013;
  reset.mday = 1;
  reset.wday = 2;   // a Tuesday
  app_device().set_time(&reset);
  printk("reset max time\n");
  return 1;
}

int app_setup_file_system() {
  rec_console_leave_media_to_app();
  status_set(S_FILE_SYSTEM, pref_get(P_FILE_SYSTEM));
  // With a non-zero file system preference the function ends in this branch: no naming scheme is
  // applied and the numbering flag is not touched.
  if (pref_get(P_FILE_SYSTEM) != 0) {
    // The AVCHD folders and playlists belong to the AVCHD media files, not built.
    app_standin("app_setup_avchd");
    return app_set_container(app_choose_avchd_audio());
  }
  switch (app_choose_dcf_scheme()) {
    case APP_DCF_TYPE1:
      printk("dravoApp DCF set to type 1");
      app_dcf_scheme_type1();
      break;
    case APP_DCF_TYPE3:
      printk("dravoApp DCF set to type 3");
      app_dcf_scheme_type3();
      break;
    case APP_DCF_ROADX:
      printk("dravoapp DCF set to type RoadX");
      app_dcf_scheme_roadx();
      break;
    default:
      printk("dravoApp DCF set to type 2");
      app_dcf_scheme_type2();
      break;
  }
  app_standin("print order 0xBE000002 (1, 0, 0)");
  app_set_container(app_choose_dcf_container());
  app_standin("format parameters 0x10F 0x110");
  // The prefix settings follow the scheme and container calls. The next call reads the
  // configuration back before changing it, so it adds 0x80 and keeps 0x10000 and prefix mode 3.
  if (app_choose_dcf_scheme() == APP_DCF_ROADX) app_dmf_config(0x10000, 0, 3);
  app_dmf_config(0x80, 0, -1);   // continuous numbering
  return 0;
}

int app_choose_thumb_app() {
  // Stored before the tests, so each early return leaves the status field equal to the returned
  // 27.
  status_set(S_THUMB_APP, 27);
  if (!option("advthm")) return 27;
  // Each option is tested by itself, so dcf_type3 turns the mode off even when dcf_type2 is also
  // named and wins as the naming scheme.
  if (option("avchd") || option("dcf_type1") || option("dcf_type3")) {
    printk("Current file system doesn't have DCIM root");
    printk("Turn off advanced thumbnail mode");
    return 27;
  }
  status_set(S_THUMB_APP, 33);
  return 33;
}

// ---- Graphics ----

namespace {
// The palette's transparent entry: the OSD's clear colour and the bitmaps' key.
constexpr uintptr_t CLEAR_INDEX = 255;
// Fonts, strings and bitmaps (flags 0x1000, 0x2000, 0x4000), from the ROM (source 4).
constexpr uintptr_t PACKS_FROM_ROM[3] = {0x7000, 4, 0};
constexpr uint32_t BLEND_POOL_BYTES = 0x6921ea;
// The first 768 bytes are 256 colours of three bytes. The 256 bytes after them hold one value per
// colour and are passed to the display as a second table.
constexpr uint32_t PALETTE_BYTES = 1024, PALETTE_RGB_BYTES = 768;
uint8_t g_palette[PALETTE_BYTES];
int32_t gfx(uint32_t cmd, uintptr_t a, uintptr_t b) { return app_device().graphics(cmd, a, b); }
uintptr_t addr(const void* x) { return reinterpret_cast<uintptr_t>(x); }
}   // namespace

int app_setup_graphics() {
  // The size must match exactly, so a short file is refused like an absent one. This comes before
  // the first display call, which is why a failure leaves the screen unchanged.
  if (romfs_read_file("palette.bin", g_palette, PALETTE_BYTES, 0) != int(PALETTE_BYTES)) {
    printk("dravoApp: no palette.bin in the ROM: the screen stays as it is");
    return -1;
  }
  app_device().display(0xB700000Du, addr(g_palette), addr(g_palette + PALETTE_RGB_BYTES));
  gfx(0xB500001Bu, CLEAR_INDEX, 0);
  gfx(0xB5000007u, addr(PACKS_FROM_ROM), 0);
  gfx(0xB5000008u, GOBJ_LAYOUT_COUNT, addr(gobj_layouts));
  gfx(0xB5000009u, pref_get(P_LANGUAGE), 0);
  gfx(0xB5000026u, BLEND_POOL_BYTES, 0);
  // Display layer 3: the preview's video layer under the OSD.
  app_device().display(0xB700000Bu, 0, D1_LAYER_VIDEO | D1_LAYER_OSD);
  return 0;
}
