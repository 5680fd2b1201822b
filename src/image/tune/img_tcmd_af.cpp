// "t img -af": the auto focus from the tuner's panel. The AF setting record and its names, the AF
// switch, the AF statistics as the DSP gathers them (the tile geometry against what the DSP was sent,
// and the three values of every tile), the in-focus check (a picture and the focus value at each focus
// step), and the still count. Listings go to the debug print, the usage to the console.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "src/drivers/periph/lens.h"
#include "src/dsp/dsp_cmd.h"
#include "src/image/af/af_frame.h"
#include "src/image/idsp/img_dsp.h"
#include "src/image/img_kernel.h"
#include "src/image/img_mgr.h"
#include "src/mw/mw_api.h"
#include "src/shell/quvsh.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"
#include "kernel.h"

// Takes the word after -af and changes the auto focus record, posts a request to the Image
// Manager, or reads state and statistics back. img_tcmd_af starts from a copy of the setting
// record; cap, cst and sst edit that copy and alone reach the write-back at the end. show and ifc
// both post the statistics switch before they fetch, and decode tiles through tile_value.
// img_cat_key also serves the lens command's calibration. Delays run in the calling task, so the
// command returns only after its last wait.
extern aaa_statistics_setup_req img_aaa_stat_setup;

namespace {

// Indexed by the capability value, which reads as bits: 1 CAF, 2 SAF, 4 ZT, so 5 is "ZT&CAF" and 7
// is "All". A reordered table would name the wrong modes.
const char* const CAPABILITIES[] = {"None", "CAF", "SAF", "C&SAF", "ZT", "ZT&CAF", "ZT&SAF", "All"};
const char* const RANGES[] = {"Full", "STD", "INF", "Macro", "S-Macro"};
const char* const AREAS[] = {"Normal", "Center", "3-points", "9-points", "Area3", "Area4"};
// The position is the key number typed by the user; an empty name marks a number that img_cat_key
// refuses.
const char* const KEY_NAMES[10] = {"novalid", "shmsg", "check", "", "", "", "", "", "", ""};

// N is deduced from the table, so a record value beyond its end prints "?" instead of reading past
// it: 7 is "All" in CAPABILITIES but "?" in RANGES.
template <size_t N>
const char* name_of(const char* const (&names)[N], uint32_t i) {
  return i < N ? names[i] : "?";
}

constexpr uint32_t IFC_PICTURE_MS = 6000, IFC_STEP_MS = 600, SNAP_MS = 6000, SHOW_WAIT_MS = 100;

}   // namespace

// The key file's entry: "key NAME VALUE" in its first 96 bytes, NAME the index's.
int img_cat_key(uint32_t index, uint16_t* value) {
  // On every failure *value is left untouched, so a caller wanting a default sets it itself, as
  // cst does with 0.
  if (index >= 10 || !value || !*KEY_NAMES[index]) return -1;
  FF_FILE* f = ff_fopen("D:\\cat.txt", "r");
  if (!f) return -1;
  // One byte longer than the read and zeroed, so the text stays terminated for sscanf even when
  // all 96 bytes arrive.
  char text[97] = {};
  const int64_t got = ff_fread(text, 1, 96, f);
  ff_fclose(f);
  if (got <= 0) return -1;
  char word[97], name[97];
  unsigned long v = 0;
  // With index 1, "key shmsg 300" gives 300; "key check 300" fails on the name and 70000 fails the
  // 16-bit limit.
  if (sscanf(text, "%96s %96s %lu", word, name, &v) != 3 || strcmp(word, "key") != 0 ||
      strcmp(name, KEY_NAMES[index]) != 0 || v > 0xffff)
    return -1;
  *value = static_cast<uint16_t>(v);
  return 0;
}

namespace {

int usage(quvsh_env* env) {
  quvsh_printf(env,
               "usage: t img -af capinfo | on | off | show | cap n | cst range area param x key | sst range area "
               "param timeout | ifc n | par a b | snap n\n");
  return -1;
}

// Decimal words 0 .. max, from argv[first] on.
bool numbers(int argc, char** argv, int first, int count, long max, long* out) {
  // The count must match exactly, so a missing or surplus word is refused. On a later bad word,
  // out already holds the earlier values.
  if (argc != first + count) return false;
  for (int i = 0; i < count; i++) {
    char* end = nullptr;
    out[i] = strtol(argv[first + i], &end, 10);
    if (!*argv[first + i] || *end || out[i] < 0 || out[i] > max) return false;
  }
  return true;
}

void capinfo() {
  img_af_setting_t s{};
  img_get_af_setting(&s);
  printk("AF enable:%s", img_aaa.enable.af ? "on" : "off");
  printk("AF capability:  %s", name_of(CAPABILITIES, s.capability));
  printk("continuous AF:");
  printk("focus range: %s", name_of(RANGES, s.caf_range));
  printk("focus area: %s", name_of(AREAS, s.caf_area));
  printk("param: %d", s.caf_param);
  printk("still AF:");
  printk("focus range: %s", name_of(RANGES, s.saf_range));
  printk("focus area: %s", name_of(AREAS, s.saf_area));
  printk("param: %d", s.saf_param);
  printk("time out: %d", s.saf_timeout);
}

// Each tile takes 8 bytes, with its values stored low byte first: bytes 0x34, 0x12 give 0x1234.
// The offset 'at' is 0 for luma, 2 for FV1 and 4 for FV2.
uint16_t tile_value(const img_aaa_stat_buf_t& st, uint32_t tile, uint32_t at) {
  const uint8_t* p = st.bytes + IMG_AAA_AF_OFFSET + 8 * tile + at;
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The mean of one value over the tiles; -1 without statistics.
int tile_mean(uint32_t at) {
  img_aaa_stat_buf_t st;
  if (img_aaa_stat_fetch(&st) < 0) return -1;
  // The reported tile count is capped at AF_TILES. A count of 0 gives a mean of 0, distinct from
  // the -1 of a failed fetch.
  const uint32_t n = img_aaa_stat_state.af_tiles < AF_TILES ? img_aaa_stat_state.af_tiles : AF_TILES;
  uint64_t sum = 0;
  for (uint32_t t = 0; t < n; t++) sum += tile_value(st, t, at);
  return n ? static_cast<int>(sum / n) : 0;
}

void show() {
  img_post(IMGR_AAA_STAT_SWITCH, 1, 0);
  // The post only queues the request, so the wait gives statistics time to arrive before the fetch
  // below.
  dly_tsk(SHOW_WAIT_MS);
  img_af_tile_geometry_t g{};
  img_af_get_geometry(0, &g);
  const aaa_statistics_setup_req& d = img_aaa_stat_setup;
  printk("column start : %d (set: %d)", g.col_start, d.af_tile_col_start);
  printk("row start : %d (set: %d)", g.row_start, d.af_tile_row_start);
  printk("tile width : %d (set: %d)", g.tile_width, d.af_tile_width);
  printk("tile height : %d (set: %d)", g.tile_height, d.af_tile_height);
  printk("active width : %d (set: %d)", g.active_width, d.af_tile_active_width);
  printk("active height : %d (set: %d)", g.active_height, d.af_tile_active_height);
  printk("columns : %d (set: %d)", g.columns, d.af_tile_num_col);
  printk("rows : %d (set: %d)", g.rows, d.af_tile_num_row);
  printk("strength: %d", d.af_tile_strength);
  img_aaa_stat_buf_t st;
  if (img_aaa_stat_fetch(&st) < 0) {
    printk("no AF statistics");
    return;
  }
  // A column count of 0 would divide by zero in the row test below, so the default stands in.
  const uint32_t cols = d.af_tile_num_col ? d.af_tile_num_col : AF_TILE_COLUMNS;
  const uint32_t n = img_aaa_stat_state.af_tiles < AF_TILES ? img_aaa_stat_state.af_tiles : AF_TILES;
  struct grid {
    const char* name;
    uint32_t at;
  };
  for (const grid& gr : {grid{"FV1", 2}, grid{"FV2", 4}, grid{"Luma", 0}}) {
    printk("%s:", gr.name);
    uint64_t sum = 0;
    char line[16 * 9 + 1];
    size_t used = 0;
    for (uint32_t t = 0; t < n; t++) {
      const uint16_t v = tile_value(st, t, gr.at);
      sum += v;
      used += static_cast<size_t>(snprintf(line + used, sizeof line - used, "%8d", v));
      // A line ends at each full row and at the last tile: 20 tiles in 12 columns print as 12 and
      // then 8.
      if ((t + 1) % cols == 0 || t + 1 == n) {
        printk("%s", line);
        used = 0;
      }
    }
    printk("%s_average: %8d", gr.name, n ? static_cast<int>(sum / n) : 0);
  }
}

// The in-focus check: the AF off under the other three, then at each of n focus steps the lens's
// place, the focus value and a picture, one focus unit further each time.
void ifc(uint32_t passes) {
  img_aaa_enable_t e{};
  QMP_img_cmd885(reinterpret_cast<uintptr_t>(&e));
  e.ae = e.awb = e.adj = 1;
  // With the AF on, its own lens moves would mix with the steps made here. This happens even for 0
  // passes, and the AF is not switched back on at the end.
  e.af = 0;
  QMP_img_cmd857(reinterpret_cast<uintptr_t>(&e));
  img_post(IMGR_AAA_STAT_SWITCH, 1, 0);
  lens_info li{};
  lens_get_info(&li);
  // A lens that reports no step unit still moves, by 1.
  const uint32_t unit = li.step_unit ? li.step_unit : 1;
  for (uint32_t c = 0; c < passes; c++) {
    lens_zoom_status zs{};
    lens_get_zoom_status(&zs);
    lens_focus_status fs{};
    lens_get_focus_status(&fs);
    // The mean of FV2; without statistics it is -1, which the record below holds as 0xffffffff.
    const int fv = tile_mean(4);
    printk("CNT:%d, Zp: %d, Fp: %d, FV: %d", static_cast<int>(c), zs.position, static_cast<int>(fs.words[0]), fv);
    const uint32_t rec[4] = {c, zs.position, fs.words[0], static_cast<uint32_t>(fv)};
    // Set before the picture is started, so the record describes the lens position of that
    // picture.
    img_af_set_debug(rec, sizeof rec);
    mw_rec_transit(4, 0x20000);
    // The lens must not move until the picture has had its time; the shorter wait after the move
    // lets it settle before the next reading. A pass thus takes at least 6.6 s.
    dly_tsk(IFC_PICTURE_MS);
    lens_focus_far(li.focus_speed, unit);
    dly_tsk(IFC_STEP_MS);
  }
  img_af_set_debug(nullptr, 0);
}

}   // namespace

int img_tcmd_af(quvsh_env* env, int argc, char** argv) {
  if (argc < 3) return usage(env);
  const char* w = argv[2];
  long v[5] = {};
  img_af_setting_t s{};
  // Read before any word is parsed, so cap, cst and sst write back the fields they don't touch as
  // they were.
  img_get_af_setting(&s);
  if (argc == 3 && strcmp(w, "capinfo") == 0) {
    capinfo();
    return 0;
  }
  if (argc == 3 && (strcmp(w, "on") == 0 || strcmp(w, "off") == 0))
    return img_post(IMGR_AF_ENABLE, strcmp(w, "on") == 0 ? 1 : 0, img_aaa.enable.af_param);
  if (argc == 3 && strcmp(w, "show") == 0) {
    show();
    return 0;
  }
  if (strcmp(w, "cap") == 0 && numbers(argc, argv, 3, 1, 7, v)) {
    s.capability = static_cast<uint8_t>(v[0]);
  } else if (strcmp(w, "cst") == 0 && numbers(argc, argv, 3, 5, 255, v) && v[0] <= 4 && v[1] <= 5) {
    uint16_t value = 0;
    // An unnamed key, a missing file or another key's entry isn't an error here: the setting is
    // stored with value 0.
    if (img_cat_key(static_cast<uint32_t>(v[4]), &value) < 0) value = 0;
    s.caf_range = static_cast<uint8_t>(v[0]);
    s.caf_area = static_cast<uint8_t>(v[1]);
    s.caf_param = static_cast<uint8_t>(v[2]);
    s.caf_value = value;
  } else if (strcmp(w, "sst") == 0 && numbers(argc, argv, 3, 4, 65535, v) && v[0] <= 4 && v[1] <= 5 && v[2] <= 255) {
    s.saf_range = static_cast<uint8_t>(v[0]);
    s.saf_area = static_cast<uint8_t>(v[1]);
    s.saf_param = static_cast<uint8_t>(v[2]);
    s.saf_timeout = static_cast<uint16_t>(v[3]);
  } else if (strcmp(w, "ifc") == 0 && numbers(argc, argv, 3, 1, 1000, v)) {
    ifc(static_cast<uint32_t>(v[0]));
    return 0;
  } else if (strcmp(w, "par") == 0 && numbers(argc, argv, 3, 2, 0x7fffffff, v)) {
    printk("par = %d", static_cast<int>(v[1]));
    return 0;
  } else if (strcmp(w, "snap") == 0 && numbers(argc, argv, 3, 1, 1000, v)) {
    img_aaa_enable_t e{};
    QMP_img_cmd885(reinterpret_cast<uintptr_t>(&e));
    e.ae = e.awb = e.af = e.adj = 1;
    QMP_img_cmd857(reinterpret_cast<uintptr_t>(&e));
    for (long c = 0; c < v[0]; c++) {
      printk("Still CNT:%d", static_cast<int>(c));
      dly_tsk(SNAP_MS);
    }
    return 0;
  } else {
    return usage(env);
  }
  // Reached only by cap, cst and sst; each other branch has returned.
  img_set_af_setting(&s);
  return 0;
}
