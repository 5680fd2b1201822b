// "t img -bpc": the bad-pixel maps from the console: the correction level (and a mask filled with one
// byte, for a tuner who wants to see the correction everywhere), the dynamic correction's level and
// mode, a 4 x 4 grid test pattern, packing and unpacking through the stored header, the maps' sizes,
// and a map to or from a card file.
#include <cstdlib>
#include <cstring>

#include "img_bpc.h"
#include "src/drivers/vin/ov5653.h"
#include "io.h"
#include "src/shell/quvsh.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

namespace {

const char USAGE[] =
    "usage: t img -bpc set w level [value] | set2 level mode | test w | pack w | unpack w | info | wr w file | rd "
    "w file | init | exit | run w type num thd db time | verify w\n  w: v (video) or s (still); level 0-5\n";
const char RUN_USAGE[] =
    "usage: t img -bpc run w type num thd db time\n  type 0 bright, 1 dark pixels; num 1..30 pictures; thd 0..200 "
    "for 0 % to 100 %;\n  db 0, 3, ..., 21; time 15, 25, 30, 50, 60, 100 or 120 for a 1/time s shutter\n";

int usage(quvsh_env* env) {
  quvsh_printf(env, "%s", USAGE);
  return -1;
}

// The mode word: v the video page's mode (1), s the still's (4); -1 for another word.
int mode_of(const char* w) { return strcmp(w, "v") == 0 ? 1 : strcmp(w, "s") == 0 ? 4 : -1; }

bool number(const char* w, long lo, long hi, long* out) {
  char* end = nullptr;
  long v = strtol(w, &end, 0);
  if (!*w || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Map 0 of the mode's page and its size, or null when the page has none.
uint8_t* page_map(int mode, int* page, uint32_t* size) {
  *page = img_bpc_page_of(mode);
  if (*page < 0 || img_bpc_mem_init() != 0 || !img_bpc.page[*page].map[0]) return nullptr;
  *size = img_bpc.page[*page].width_bits / 8u * img_bpc.page[*page].height;
  return static_cast<uint8_t*>(dram_ptr(img_bpc.page[*page].map[0]));
}

// Sends the page's correction record as the image manager's request does, the maps rebuilt first.
int send(int mode, int page) {
  img_bpc_build_shifted_maps(page);
  return img_bpc_apply(mode, &img_bpc_corr[page]);
}

int do_set(quvsh_env* env, int argc, char** argv) {
  long level = 0, value = 0;
  int mode = argc >= 5 ? mode_of(argv[3]) : -1;
  if (argc < 5 || argc > 6 || mode < 0 || !number(argv[4], 0, 5, &level) ||
      (argc == 6 && !number(argv[5], 0, 255, &value)))
    return usage(env);
  int page;
  uint32_t size;
  uint8_t* map = page_map(mode, &page, &size);
  if (!map) {
    quvsh_printf(env, "no bad pixel map for this mode\n");
    return -1;
  }
  img_bpc_corr[page].strength = static_cast<uint8_t>(level);
  quvsh_printf(env, "Set bad pixel correction level:%ld\n", level);
  if (argc == 6) {
    memset(map, static_cast<int>(value), size);
    quvsh_printf(env, "Set static bad pixel mask as:0x%lx\n", value);
  }
  return send(mode, page);
}

int do_set2(quvsh_env* env, int argc, char** argv) {
  long level = 0, mode = 0;
  if (argc != 5 || !number(argv[3], 0, 5, &level) || !number(argv[4], 0, 4, &mode)) return usage(env);
  quvsh_printf(env, "Set bad pixel correction level:%ld correction mode:%ld\n", level, mode);
  int page = img_bpc_page_of(1);
  if (page < 0) return -1;
  img_bpc_corr[page].strength = static_cast<uint8_t>(level);
  return img_bpc_apply(1, &img_bpc_corr[page]);
}

// One pixel in the middle of each cell of a 4 x 4 grid over the readout.
int do_test(quvsh_env* env, int argc, char** argv) {
  int mode = argc == 4 ? mode_of(argv[3]) : -1;
  if (mode < 0) return usage(env);
  int page;
  uint32_t size;
  uint8_t* map = page_map(mode, &page, &size);
  if (!map) return -1;
  const img_bpc_page_t& pg = img_bpc.page[page];
  uint32_t pitch = pg.width_bits / 8u;
  img_bpc_desc_t d{};
  uint32_t width = img_bpc_io.describe(page, &d) == 0 && d.width ? d.width : pg.width_bits;
  memset(map, 0, size);
  for (uint32_t gy = 0; gy < 4; gy++)
    for (uint32_t gx = 0; gx < 4; gx++) {
      uint32_t x = width * (2 * gx + 1) / 8, y = pg.height * (2 * gy + 1) / 8;
      map[y * pitch + x / 8] |= static_cast<uint8_t>(1u << (x % 8));
    }
  quvsh_printf(env, "bad pixel test pattern: 16 pixels\n");
  return send(mode, page);
}

// Packing needs the store's buffer; the console takes one of the map's own size when the header has
// none, so that a tuner can pack a map before the calibration store holds any.
int do_pack(quvsh_env* env, int argc, char** argv, bool pack) {
  int mode = argc == 4 ? mode_of(argv[3]) : -1;
  if (mode < 0) return usage(env);
  int page;
  uint32_t size;
  if (!page_map(mode, &page, &size)) return -1;
  img_bpc_header_t h;
  img_get_bpc_header(&h);
  if (pack) {
    if (!h.page[page].packed_addr) {
      if (!(h.page[page].packed_addr = img_bpc_io.alloc(size))) {
        quvsh_printf(env, "no memory for the packed map\n");
        return -1;
      }
      h.page[page].packed_capacity = size;
      img_set_bpc_header(&h);
    }
    int rc = img_save_bad_pixel(mode);
    quvsh_printf(env, rc == 0 ? "Done\n" : "pack failed\n");
    return rc;
  }
  img_set_bpc_header(&h);   // unpacked again even when the marks say it was
  int rc = img_bpc_load(mode);
  quvsh_printf(env, rc == 0 ? "Done\n" : "unpack failed\n");
  return rc;
}

int do_info(quvsh_env* env) {
  img_bpc_mem_init();
  static const char* const NAMES[IMG_BPC_PAGES] = {"1XBIN", "2XBIN", "4XBIN"};
  img_bpc_header_t h;
  img_get_bpc_header(&h);
  for (int p = 0; p < IMG_BPC_PAGES; p++) {
    const img_bpc_page_t& pg = img_bpc.page[p];
    uint32_t mask = pg.width_bits / 8u * pg.height;
    int maps = 0;
    for (uint32_t m : pg.map) maps += m != 0;
    quvsh_printf(env, "%s: mask_size:%7u byte  page_size:%7u byte  pack_size:%7u\n", NAMES[p],
                 static_cast<unsigned>(mask), static_cast<unsigned>(mask * static_cast<uint32_t>(maps)),
                 static_cast<unsigned>(h.page[p].packed_size));
  }
  return 0;
}

int do_file(quvsh_env* env, int argc, char** argv, bool write) {
  int mode = argc == 5 ? mode_of(argv[3]) : -1;
  if (mode < 0) return usage(env);
  int page;
  uint32_t size;
  uint8_t* map = page_map(mode, &page, &size);
  if (!map) return -1;
  FF_FILE* f = ff_fopen(argv[4], write ? "w" : "r");
  if (!f) {
    quvsh_printf(env, write ? "Can't create the file %s \n" : "Can't read the file %s \n", argv[4]);
    return -1;
  }
  int64_t n = write ? ff_fwrite(map, 1, size, f) : ff_fread(map, 1, size, f);
  int closed = ff_fclose(f);
  if (n != static_cast<int64_t>(size) || closed != 0) {
    // A short file would leave the map half old and half new: the correction gets none of it.
    if (!write) memset(map, 0, size);
    quvsh_printf(env, "%s %s: %lld of %u bytes\n", write ? "write" : "read", argv[4], static_cast<long long>(n),
                 static_cast<unsigned>(size));
    return -1;
  }
  quvsh_printf(env, write ? "Wrote Done\n" : "Read Done\n");
  if (!write) send(mode, page);
  return 0;
}

// The detection from raw pictures of the mode's page, with the detection's gain and shutter.
int do_run(quvsh_env* env, int argc, char** argv) {
  long type = 0, num = 0, thd = 0, db = 0, time = 0;
  int mode = argc == 9 ? mode_of(argv[3]) : -1;
  if (mode < 0 || !number(argv[4], 0, 1, &type) || !number(argv[5], 1, 30, &num) || !number(argv[6], 0, 200, &thd) ||
      !number(argv[7], 0, 21, &db) || db % 3 || !number(argv[8], 15, 120, &time)) {
    quvsh_printf(env, "%s", RUN_USAGE);
    return -1;
  }
  // The sensor's shutter indices of 1/120, 1/100, 1/60, 1/50, 1/30, 1/25 and 1/15 s.
  static const long TIMES[] = {120, 100, 60, 50, 30, 25, 15};
  sensor_properties_t props{};
  sensor_get_properties(&props);
  int at = -1;
  for (int i = 0; i < 7; i++)
    if (TIMES[i] == time) at = i;
  if (at < 0) {
    quvsh_printf(env, "%s", RUN_USAGE);
    return -1;
  }
  img_bpc_params_t p{};
  p.frames = static_cast<uint8_t>(num);
  p.type = static_cast<uint8_t>(type);
  p.method = mode == 4 ? 1 : 0;
  p.agc_db = static_cast<uint8_t>(db);
  p.shutter_index = props.v[5 + at];
  (type == 0 ? p.bright_thresh : p.dark_thresh) = static_cast<uint16_t>(thd * 5);
  int n = img_bpc_detect_capture(mode, &p);
  quvsh_printf(env, n < 0 ? "bad pixel detection failed\n" : "bad pixel detection: %d pixels\n", n);
  if (n >= 0) send(mode, img_bpc_ctrl.detect_page);
  return n < 0 ? -1 : 0;
}

}   // namespace

int img_tcmd_bpc(quvsh_env* env, int argc, char** argv) {
  const char* w = argc >= 3 ? argv[2] : "";
  if (strcmp(w, "set") == 0) return do_set(env, argc, argv);
  if (strcmp(w, "set2") == 0) return do_set2(env, argc, argv);
  if (strcmp(w, "test") == 0) return do_test(env, argc, argv);
  if (strcmp(w, "pack") == 0) return do_pack(env, argc, argv, true);
  if (strcmp(w, "unpack") == 0) return do_pack(env, argc, argv, false);
  if (strcmp(w, "info") == 0 && argc == 3) return do_info(env);
  if (strcmp(w, "wr") == 0) return do_file(env, argc, argv, true);
  if (strcmp(w, "rd") == 0) return do_file(env, argc, argv, false);
  if (strcmp(w, "init") == 0 && argc == 3) {
    img_set_bpc_detect_flag();
    return 0;
  }
  if (strcmp(w, "exit") == 0 && argc == 3) {
    img_clear_bpc_detect_flag();
    return 0;
  }
  if (strcmp(w, "run") == 0) return do_run(env, argc, argv);
  if (strcmp(w, "verify") == 0 && argc == 4 && mode_of(argv[3]) >= 0) {
    int rc = img_bpc_verify(mode_of(argv[3]) == 1);
    quvsh_printf(env, rc == 0 ? "Done\n" : "verify failed\n");
    return rc;
  }
  return usage(env);
}
