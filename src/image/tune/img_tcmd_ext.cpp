// More options of the console's "t img": the strobe test (-f_tst), the microcode's memory profile
// (-mem), a photo's private EXIF data written beside it (-exif) and the vignette compensation's
// enable and test patterns (-vnc), face detection on a picture from the card or the preview (-face), the
// iris index (-iris) and the lens driver's operations (-lens).
// Usage texts and file errors go to the shell, the readings to the debug print.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "img_tcmd_words.h"
#include "io.h"
#include "kernel.h"
#include "src/drivers/periph/lens.h"
#include "src/drivers/soc/rct.h"
#include "src/dsp/dsp_msg.h"
#include "src/image/aaa/aaa.h"
#include "src/image/img_face.h"
#include "src/image/img_kernel.h"
#include "src/image/img_mgr.h"
#include "src/image/img_tuning.h"
#include "src/image/tune/lens_cal.h"
#include "src/image/img_shading.h"
#include "src/image/img_vin.h"
#include "src/dsp/dsp_cmd_ctl.h"
#include "src/dsp/dsp_types.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/format/fmt.h"
#include "src/mw/format/fmt_dummymux.h"
#include "src/mw/mw.h"
#include "src/shell/quvsh.h"
#include "src/storage/ff.h"
#include "src/storage/storage_util.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

int usage(quvsh_env* env, const char* text) {
  quvsh_printf(env, "%s", text);
  return -1;
}

// ---- -f_tst ----

// This board's flash never reports a full charge: a charge gives up after this many seconds.
constexpr uint32_t CHARGE_LIMIT_S = 10;
constexpr uint32_t FLASH_CHARGED = 2;
constexpr uint32_t FIRE_MS = 1000;

uint32_t flash_word(int i) {
  uint32_t status[2] = {};
  flash_get_status(status);
  return status[i];
}

// Charges until the flash says it is full, a line a second; false when it never did.
bool charge() {
  flash_charge_start();
  for (uint32_t s = 1; s <= CHARGE_LIMIT_S; s++) {
    dly_tsk(1000);
    printk("Charging, %d Seconds!", static_cast<int>(s));
    if (flash_word(0) == FLASH_CHARGED) {
      flash_charge_stop();
      return true;
    }
  }
  flash_charge_stop();
  printk("Charging time-out: the flash reported no full charge in %d s", static_cast<int>(CHARGE_LIMIT_S));
  return false;
}

void recharge() {
  flash_trigger(0);
  if (charge()) printk("Fully Charging !");
}

}   // namespace

int img_tcmd_f_tst(quvsh_env* env, int argc, char** argv) {
  static const char USAGE[] =
      "usage: t img -f_tst MODE\n  MODE 0 status, 1 charge and fire, 2 start charging, 3 stop charging, 4 "
      "recharge\n";
  if (argc != 3 || !img_number_word(argv[2]) || img_word_value(argv[2]) < 0 || img_word_value(argv[2]) > 4)
    return usage(env, USAGE);
  switch (img_word_value(argv[2])) {
    case 0:
      printk("Level : %d", static_cast<int>(flash_word(0)));
      printk("Status : %d", static_cast<int>(flash_word(1)));
      return 0;
    case 1:
      if (flash_word(0) == 0 && !charge()) return -1;
      flash_trigger(1);
      dly_tsk(FIRE_MS);
      recharge();
      return 0;
    case 2: return flash_charge_start();
    case 3: return flash_charge_stop();
    default: recharge(); return 0;
  }
}

// ---- -mem ----

namespace {

constexpr uint32_t DSP_SPECIAL_MEM_PROFILE = 15;
constexpr int STAT_TIMER = 1;   // hardware timer 2, running free (the task statistics' clock)
constexpr uint32_t MEM_ANSWER_MS = 1000;

// The microcode's answer: the base of its DRAM, its size and the end of what it uses (DSP addresses).
struct mem_profile_reply {
  uint32_t base, size, end;
};

}   // namespace

int img_tcmd_mem(quvsh_env* env, int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[2], "--help") == 0) return usage(env, "usage: t img -mem\n");
  void* block = nullptr;
  if (get_mpl(MEM_POOL_NONCACHED, sizeof(mem_profile_reply), &block) != E_OK || !block) {
    printk("cannot allocate %d memory!", static_cast<int>(sizeof(mem_profile_reply)));
    return -1;
  }
  auto* reply = static_cast<volatile mem_profile_reply*>(block);
  reply->base = 0;
  dsp_cmd_special(DSP_SPECIAL_MEM_PROFILE, dsp_addr(dram_phys(block)), 0);
  // The counter runs down at the bus clock.
  const uint32_t per_ms = rct_get_apb_freq() / 1000;
  const uint32_t start = timer_read(STAT_TIMER);
  // The microcode's answer comes at its next frame: bounded, so a DSP that does not answer does not
  // hold the console for ever.
  uint32_t waited = 0;
  while (reply->base == 0 && waited < MEM_ANSWER_MS) {
    dly_tsk(1);
    waited++;
  }
  const uint32_t ms = per_ms ? (start - timer_read(STAT_TIMER)) / per_ms : 0;
  const mem_profile_reply r = {reply->base, reply->size, reply->end};
  rel_mpl(MEM_POOL_NONCACHED, block);
  if (r.base == 0) {
    printk("@@_ the DSP gave no memory profile in %d ms", static_cast<int>(MEM_ANSWER_MS));
    return -1;
  }
  printk("@@_ 1.ucode dram base: 0x%x", r.base);
  printk("@@_ 2.ucode dram size: 0x%x", r.size);
  printk("@@_ 3.ucode dram used: 0x%x", r.end - r.base);
  printk("@@_ 4.polling time: %dms", static_cast<int>(ms));
  return 0;
}

// ---- -exif ----

namespace {

constexpr int32_t DMF_PHOTOS = 0;   // the media-file manager's kind of the photos
constexpr int NAME_CHARS = 64;
constexpr int LAST_DOT_AT = 58;   // a '.' further on leaves no room for the new extension

// The name with the extension after its first '.' replaced; false for a name without such a '.'.
bool with_extension(const char16_t* name, const char16_t* ext, char16_t* out) {
  int dot = -1;
  for (int i = 0; i < NAME_CHARS && name[i]; i++)
    if (name[i] == u'.') {
      dot = i;
      break;
    }
  if (dot < 0 || dot > LAST_DOT_AT) return false;
  memcpy(out, name, sizeof(char16_t) * (static_cast<size_t>(dot) + 1));
  int n = dot + 1;
  for (int i = 0; ext[i]; i++) out[n++] = ext[i];
  out[n] = 0;
  return true;
}

bool write_file(const char16_t* name, const void* data, uint32_t size) {
  FF_FILE* f = ff_fopen(name, u"wb");
  if (!f) return false;
  const bool ok = ff_fwrite(data, 1, size, f) == static_cast<int64_t>(size);
  ff_fclose(f);
  return ok;
}

void private_data(bool last) {
  char16_t name[NAME_CHARS + 1] = {};
  const int found =
      last ? QMP_dmf_get_last_file(DMF_PHOTOS, name, NAME_CHARS) : QMP_dmf_get_cur_file(DMF_PHOTOS, name, NAME_CHARS);
  const mw_format_ops_t* fmt = nullptr;
  if (found < 0 || !name[0] || !fmt_find(name, FMT_KIND_DEMUX, &fmt)) {
    printk("get_private_exif_data_mpl(): no photo");
    return;
  }
  const int size = fmt_jpeg_check_dvcsetdesc(name, fmt, mw_ids.str_fio);
  if (size <= 0) return;   // the check printed why
  void* block = nullptr;
  if (get_mpl(MEM_POOL_CACHED, static_cast<uint32_t>(size), &block) != E_OK || !block) {
    printk("get_private_exif_data_mpl() cannot get mpl");
    return;
  }
  char16_t out[NAME_CHARS + 4];
  if (fmt_jpeg_read_dvcsetdesc(name, block, static_cast<uint32_t>(size), fmt, mw_ids.str_fio) != 0)
    printk("get_private_exif_data_mpl(): the photo's private data cannot be read");
  else
    for (const char16_t* ext : {u"txt", u"bin"}) {
      if (!with_extension(name, ext, out)) {
        printk("get_private_exif_data_mpl(): the photo's name has no extension to replace");
        break;
      }
      if (!write_file(out, block, static_cast<uint32_t>(size)))
        printk("get_private_exif_data_mpl(): the %s file cannot be written", ext[0] == u't' ? "txt" : "bin");
    }
  rel_mpl(MEM_POOL_CACHED, block);
}

}   // namespace

int img_tcmd_exif(quvsh_env* env, int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[2], "last") != 0 && strcmp(argv[2], "cur") != 0))
    return usage(env, "usage: t img -exif last|cur\n");
  ID task = 0;
  get_tid(&task);
  const int was = ff_get_unicode(task);
  ff_set_unicode(task, 1);
  private_data(strcmp(argv[2], "last") == 0);
  ff_set_unicode(task, was);
  return 0;
}

// ---- -vnc ----

namespace {

constexpr uint8_t VNC_FILL = 64, VNC_LINE = 1;
constexpr int STILL_CLASS = 4;

// The tables of a record (null when one lies outside DRAM).
bool tables_of(const img_shading_rec_t& rec, uint8_t* t[4]) {
  for (int i = 0; i < 4; i++) {
    if (!rec.gain[i]) return false;
    t[i] = static_cast<uint8_t*>(dram_ptr(rec.gain[i]));
  }
  return true;
}

// One line of every table marked: 0 the first row, 1 the last, 2 the first column, 3 the last.
void mark_line(uint8_t* const t[4], uint32_t pattern, uint32_t columns, uint32_t rows, uint32_t pitch) {
  for (int i = 0; i < 4; i++) {
    if (pattern < 2)
      memset(t[i] + (pattern == 0 ? 0 : (rows - 1) * pitch), VNC_LINE, columns);
    else
      for (uint32_t r = 0; r < rows; r++) t[i][r * pitch + (pattern == 2 ? 0 : columns - 1)] = VNC_LINE;
  }
}

}   // namespace

int img_tcmd_vnc(quvsh_env* env, int argc, char** argv) {
  static const char USAGE[] =
      "usage: t img -vnc v|s ENABLE [TILE PATTERN]\n  TILE 0-3 (bit 1: 128-pixel, bit 0: 128-line tiles), PATTERN 0 "
      "the first row, 1 the last row, 2 the first column, 3 the last column\n";
  const bool still = argc > 2 && strcmp(argv[2], "s") == 0;
  if ((argc != 4 && argc != 6) || (!still && strcmp(argv[2], "v") != 0)) return usage(env, USAGE);
  for (int i = 3; i < argc; i++)
    if (!img_number_word(argv[i])) return usage(env, USAGE);
  img_shading_rec_t& kept = still ? img_shading.still : img_shading.video;
  img_shading_rec_t rec = kept;
  uint8_t* t[4] = {};
  if (!tables_of(rec, t)) {
    printk("vnc: the %s record has no gain tables", still ? "still" : "video");
    return -1;
  }
  const long enable = img_word_value(argv[3]);
  if (argc == 4) {
    // The enable value alone, sent as it is.
    kept.enable = static_cast<uint8_t>(enable);
    return img_send_lens_shading(&kept);
  }
  const long tile = img_word_value(argv[4]), pattern = img_word_value(argv[5]);
  if (enable == 0) {
    memset(t[0], VNC_FILL, IMG_SHADING_TABLE_BYTES);
    rec.enable = rec.tile_flags = 0;
  } else {
    if (enable != 1 || tile < 0 || tile > 3 || pattern < 0 || pattern > 3) return usage(env, USAGE);
    img_vin_info_t v{};
    if (img_get_vin_info(&v) != 0) {
      printk("vnc: no video source");
      return -1;
    }
    const uint32_t w = still ? v.full_width : v.win_width, h = still ? v.full_height : v.win_height;
    const uint32_t tw = tile & 2 ? 128 : 64, th = tile & 1 ? 128 : 64;
    const uint32_t columns = (w + tw - 1) / tw + 1, rows = (h + th - 1) / th + 1;
    const uint32_t pitch = still ? columns : IMG_SHADING_ROW;
    if (columns > pitch || rows * pitch > IMG_SHADING_TABLE_BYTES) {
      printk("vnc: a grid of %d x %d does not fit its tables", static_cast<int>(columns), static_cast<int>(rows));
      return -1;
    }
    for (uint8_t* table : t) memset(table, VNC_FILL, IMG_SHADING_TABLE_BYTES);
    mark_line(t, static_cast<uint32_t>(pattern), columns, rows, pitch);
    rec.enable = 1;
    rec.tile_flags = static_cast<uint8_t>(tile);
    rec.columns = static_cast<uint8_t>(columns);
    rec.rows = static_cast<uint8_t>(rows);
    rec.lookup_shift = 0;
  }
  img_set_lens_shading(still ? STILL_CLASS : 1, &rec);
  return img_send_lens_shading(&rec);
}

// ---- -face ----

namespace {

// argv[from ...] are exactly count words of digits (an empty word counts as 0), their values in v.
bool unsigned_words(int argc, char** argv, int from, int count, long* v) {
  if (argc != from + count) return false;
  for (int i = 0; i < count; i++) {
    if (!img_number_word(argv[from + i]) || argv[from + i][0] == '-') return false;
    v[i] = img_word_value(argv[from + i]);
  }
  return true;
}

// The picture buffer of "ldimg": room for a 4:2:2 picture of 1280 x 720.
constexpr uint32_t FACE_BUF_BYTES = 1280 * 720 * 2;
constexpr int FACE_MAX = 16;
constexpr uint8_t MARK_LUMA = 255;

struct face_state_t {
  uint8_t tracking, smiles;
  uint32_t written;   // the number of the next "%d.rYUV" / "%d.PYUV" file
} g_face;

// The regions' outlines drawn into the luma plane.
void mark(uint8_t* y, uint16_t w, uint16_t h, const img_face_rect* r, int n) {
  for (int i = 0; i < n; i++) {
    if (r[i].x >= w || r[i].y >= h || !r[i].w || !r[i].h) continue;   // an engine's region off the picture
    const uint32_t x0 = r[i].x, y0 = r[i].y, x1 = std::min<uint32_t>(r[i].x + r[i].w, w) - 1,
                   y1 = std::min<uint32_t>(r[i].y + r[i].h, h) - 1;
    for (uint32_t x = x0; x <= x1; x++) y[y0 * w + x] = y[y1 * w + x] = MARK_LUMA;
    for (uint32_t yy = y0; yy <= y1; yy++) y[yy * w + x0] = y[yy * w + x1] = MARK_LUMA;
  }
}

bool write_two(const char* name, const void* a, uint32_t na, const void* b, uint32_t nb) {
  FF_FILE* f = ff_fopen(name, "wb");
  if (!f) return false;
  const bool ok =
      ff_fwrite(a, 1, na, f) == static_cast<int64_t>(na) && ff_fwrite(b, 1, nb, f) == static_cast<int64_t>(nb);
  ff_fclose(f);
  return ok;
}

int face_ldimg(quvsh_env* env, const char* file, long w, long h, long action) {
  // The picture must fit the buffer and the file must hold it whole (a short file would leave the end
  // of the buffer unread, a large picture would be read past it).
  const uint64_t bytes = uint64_t(w) * uint64_t(h) * 2;
  if (bytes > FACE_BUF_BYTES) {
    quvsh_printf(env, "Can't read the file %s \n", file);
    quvsh_printf(env, "face: %ldx%ld needs %llu bytes, the picture buffer holds %u\n", w, h,
                 static_cast<unsigned long long>(bytes), static_cast<unsigned>(FACE_BUF_BYTES));
    return -1;
  }
  FF_STAT st{};
  if (ff_fstat(file, &st) != 0 || st.size < bytes) {
    quvsh_printf(env, "Can't read the file %s \n", file);
    if (st.size < bytes && st.size)
      quvsh_printf(env, "face: the file holds %llu bytes, a %ldx%ld picture %llu\n",
                   static_cast<unsigned long long>(st.size), w, h, static_cast<unsigned long long>(bytes));
    return -1;
  }
  void* block = nullptr;
  if (get_mpl(MEM_POOL_CACHED, FACE_BUF_BYTES, &block) != E_OK || !block) {
    quvsh_printf(env, "cannot allocate %d memory!\n", static_cast<int>(FACE_BUF_BYTES));
    return -1;
  }
  auto* pic = static_cast<uint8_t*>(block);
  FF_FILE* f = ff_fopen(file, "rb");
  const bool read = f && ff_fread(pic, 1, bytes, f) == static_cast<int64_t>(bytes);
  if (f) ff_fclose(f);
  int answer = -1;
  if (!read) {
    quvsh_printf(env, "Can't read the file %s \n", file);
  } else {
    printk("Read Done");
    const auto pw = static_cast<uint16_t>(w), ph = static_cast<uint16_t>(h);
    uint8_t* uv = pic + size_t(pw) * ph;
    img_face_rect found[FACE_MAX];
    int n = 0;
    if (action == 1) n = img_face_engine().detect_faces(pic, uv, pw, ph, found, FACE_MAX);
    if (action == 2) n = img_face_engine().detect_smiles(pic, uv, pw, ph, found, FACE_MAX);
    if (action == 3) printk("face: this camera's image manager has no red-eye removal; the picture is kept");
    printk("\n\tDetect %3d face\n", n);
    mark(pic, pw, ph, found, n);
    char name[24];
    snprintf(name, sizeof name, "D:\\%u.rYUV", static_cast<unsigned>(g_face.written++));
    if (write_two(name, pic, pw * ph, uv, pw * ph)) {
      printk("Wrote Done");
      answer = 0;
    } else {
      quvsh_printf(env, "Can't create the file \n");
    }
  }
  rel_mpl(MEM_POOL_CACHED, block);
  return answer;
}

// The preview picture on show (its luma, then its chroma) into a file.
int face_preview(quvsh_env* env) {
  uint32_t y = 0, uv = 0, pitch = 0;
  dsp_get_preview_pic_info(&y, &uv, &pitch);
  if (!y || !pitch || uv <= y) {
    quvsh_printf(env, "face: no preview picture\n");
    return -1;
  }
  const uint32_t luma = uv - y;   // the chroma plane follows the luma
  char name[24];
  snprintf(name, sizeof name, "D:\\%u.PYUV", static_cast<unsigned>(g_face.written++));
  if (!write_two(name, dram_ptr(y | 0xc0000000u), luma, dram_ptr(uv | 0xc0000000u), luma / 2)) {
    quvsh_printf(env, "Can't create the file \n");
    return -1;
  }
  printk("Wrote Done");
  return 0;
}

}   // namespace

int img_tcmd_face(quvsh_env* env, int argc, char** argv) {
  static const char USAGE[] =
      "usage: t img -face ldimg FILE [WIDTH HEIGHT [ACTION]] | ftrack [0|1] | strack [0|1] | strack2\n  ACTION 1 "
      "face tracking, 2 smile detection, 3 red-eye removal\n";
  const char* what = argc > 2 ? argv[2] : "";
  if (strcmp(what, "ldimg") == 0 && (argc == 4 || argc == 6 || argc == 7)) {
    long v[3] = {320, 180, 1};
    if (argc > 4 && !unsigned_words(argc, argv, 4, argc - 4, v)) return usage(env, USAGE);
    const long w = v[0], h = v[1], action = v[2];
    if (w < 2 || h < 1 || w % 2 || action < 1 || action > 3) return usage(env, USAGE);
    return face_ldimg(env, argv[3], w, h, action);
  }
  if ((strcmp(what, "ftrack") == 0 || strcmp(what, "strack") == 0) && argc <= 4) {
    const bool on = argc < 4 || strcmp(argv[3], "0") != 0;
    if (argc == 4 && strcmp(argv[3], "0") != 0 && strcmp(argv[3], "1") != 0) return usage(env, USAGE);
    // One of the two at a time.
    const bool faces = what[0] == 'f';
    g_face.tracking = faces ? on : 0;
    g_face.smiles = faces ? 0 : on;
    printk("face tracking %d, smile detection %d", g_face.tracking, g_face.smiles);
    return 0;
  }
  if (strcmp(what, "strack2") == 0 && argc == 3) return face_preview(env);
  return usage(env, USAGE);
}

// ---- -iris ----

namespace {

// The lens's iris limits: the fourth and fifth values of its iris status record.
void iris_range(uint16_t* low, uint16_t* high) {
  uint8_t info[10] = {};
  img_get_lens_info(info);
  *low = static_cast<uint16_t>(info[6] | info[7] << 8);
  *high = static_cast<uint16_t>(info[8] | info[9] << 8);
}

}   // namespace

// Like -agc for the iris index: read (the video exposure's), its range, or set inside the range.
int img_tcmd_iris(quvsh_env* env, int argc, char** argv) {
  static const char USAGE[] = "usage: t img -iris [range | INDEX]\n  INDEX inside the range\n";
  img_exposure_rec& e = img_aaa.exposure[IMG_EXP_VIDEO];
  if (argc == 2) {
    quvsh_printf(env, "the current iris index: %d\n", e.iris_index);
    return 0;
  }
  uint16_t low = 0, high = 0;
  iris_range(&low, &high);
  if (argc == 3 && strcmp(argv[2], "range") == 0) {
    quvsh_printf(env, "the iris range is [%d ~ %d]\n", low, high);
    return 0;
  }
  if (argc != 3 || !img_number_word(argv[2])) return usage(env, USAGE);
  const long v = img_word_value(argv[2]);
  if (v < low || v > high) {
    quvsh_printf(env, "invalid input index value\n");
    return usage(env, USAGE);
  }
  e.iris_index = static_cast<uint16_t>(v);
  return img_post(IMGR_IRIS, static_cast<uint32_t>(v), 0);
}

// ---- -lens ----

namespace {

constexpr uint32_t LENS_CAL_AREA = 256;

void lens_info_lines() {
  lens_info li{};
  lens_get_info(&li);
  lens_zoom_status z{};
  lens_get_zoom_status(&z);
  lens_focus_status f{};
  lens_get_focus_status(&f);
  uint16_t low = 0, high = 0;
  iris_range(&low, &high);
  printk("Lens ID:   %d", li.kind);
  printk("Lens capability:   0x%x", li.caps);
  printk("Zoom range:   %u ~ %u", static_cast<unsigned>(li.ranges[3]), static_cast<unsigned>(li.ranges[4]));
  printk("Zoom position:   %d (%u steps)", z.position, static_cast<unsigned>(z.position_steps));
  printk("Focus position:   %u steps", static_cast<unsigned>(f.words[0]));
  printk("Mechanical shutter delay:   %d", li.mshutter_delay);
  printk("IRIS range:   %d ~ %d", low, high);
  printk("IRIS double value:    %d", 2 * img_aaa.exposure[IMG_EXP_VIDEO].iris_index);
}

// A lens calibration of the kind with the key file's value as its first parameter (0 when the file has
// none), through the image kernel's lens-calibration entry as the calibration sites send it.
int lens_cal(long kind, long key) {
  uint16_t value = 0;
  if (img_cat_key(static_cast<uint32_t>(key), &value) < 0) value = 0;
  uint8_t area[LENS_CAL_AREA] = {};
  storage_util::put_le16(area, value);
  img_cal_request req{LENS_CAL_AREA, area, 0, 0};
  const int r = img_lens_calibrate(static_cast<uint8_t>(kind), &req);
  printk("lens cal %d (key value %d): %d, status %d", static_cast<int>(kind), value, r, storage_util::get_le16(area));
  return r;
}

}   // namespace

int img_tcmd_lens(quvsh_env* env, int argc, char** argv) {
  static const char USAGE[] =
      "usage: t img -lens init P1 P2 P3 | park | linfo | zi|zo|fn|ff SPEED STEPS | zpi|fpi N | zst | fst | iris N |\n"
      "       irisq FNO | irist | sh N | cal KIND KEY | iris_fno | zck | fck | iot\n";
  const char* w = argc > 2 ? argv[2] : "";
  long v[3] = {};
  auto is = [w](const char* s) { return strcmp(w, s) == 0; };
  if (is("init") && unsigned_words(argc, argv, 3, 3, v)) {
    printk("lens init: %d", lens_init());
  } else if (is("park") && argc == 3) {
    printk("lens park: %d", lens_park());
  } else if (is("linfo") && argc == 3) {
    lens_info_lines();
  } else if ((is("zi") || is("zo") || is("fn") || is("ff")) && unsigned_words(argc, argv, 3, 2, v)) {
    const auto speed = static_cast<uint32_t>(v[0]), steps = static_cast<uint32_t>(v[1]);
    const int r = is("zi")   ? lens_zoom_in(speed, steps)
                  : is("zo") ? lens_zoom_out(speed, steps)
                  : is("fn") ? lens_focus_near(speed, steps)
                             : lens_focus_far(speed, steps);
    printk("lens %s %u %u: %d", w, static_cast<unsigned>(speed), static_cast<unsigned>(steps), r);
  } else if ((is("zpi") || is("fpi")) && unsigned_words(argc, argv, 3, 1, v)) {
    for (long i = 0; i < v[0]; i++) is("zpi") ? lens_zoom_pi() : lens_focus_pi();
  } else if (is("zst") && argc == 3) {
    lens_zoom_status z{};
    lens_get_zoom_status(&z);
    printk("zoom position: %d, steps: %u, busy: %d", z.position, static_cast<unsigned>(z.position_steps), z.busy);
  } else if (is("fst") && argc == 3) {
    lens_focus_status f{};
    lens_get_focus_status(&f);
    printk("focus steps: %u, busy: %d", static_cast<unsigned>(f.words[0]), f.h[0]);
  } else if (is("iris") && unsigned_words(argc, argv, 3, 1, v)) {
    printk("lens iris %d: %d", static_cast<int>(v[0]), lens_set_iris(static_cast<int>(v[0])));
  } else if ((is("irisq") && unsigned_words(argc, argv, 3, 1, v)) || (is("irist") && argc == 3) ||
             (is("iot") && argc == 3)) {
    // No lens here gives its apertures' f-numbers.
    uint8_t apertures[64];
    if (is("iot") || lens_get_aperture_info(apertures) < 0) printk("function not support !");
  } else if (is("sh") && unsigned_words(argc, argv, 3, 1, v)) {
    printk("lens shutter %d: %d", static_cast<int>(v[0]), lens_mech_shutter(static_cast<int>(v[0])));
  } else if (is("cal") && unsigned_words(argc, argv, 3, 2, v)) {
    lens_cal(v[0], v[1]);
  } else if (!((is("iris_fno") || is("zck") || is("fck")) && argc == 3)) {
    usage(env, USAGE);
  }
  return 0;
}
