// Picture dumps for the factory and tuning tools: the DSP's image-parameter memory, the black levels
// and the raw, luma and chroma planes of one capture, under one media-file name whose extension says
// what each file holds (.bin, .blk, .raw, .y, .uv); and a raw frame alone (.raw). The raw files hold
// 12-bit samples in 16-bit little-endian words (the sensor's 10-bit samples times 4; bit 15 marks a
// sample the bad-pixel correction replaced), so that a tool reads them at the printed size as
// bayer_..16le. The captures go through the recorder, which must be in preview.
#include <cstring>
#include <vector>

#include "img_bpc.h"
#include "img_kernel.h"
#include "img_sensor_cal.h"
#include "img_shading.h"
#include "img_vin.h"
#include "io.h"
#include "kernel.h"
#include "src/dsp/dsp_cmd_ctl.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/dsp_types.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_api_rec.h"
#include "src/storage/ff.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t RAW_VIDEO = 0x40020, RAW_STILL = 0x40021, RAW_STILL_DUMP = 0x20021;
constexpr int NAME_UNITS = 128, EXT_WITHIN = 59;
constexpr uint32_t IDSP_DEBUG_OFF = 0xFFFFFFFFu;

uint32_t g_idsp_debug_addr = IDSP_DEBUG_OFF;
img_raw_buffer_rec_t g_raw_buffer;

// File names are wide for the dump's length; the caller's mode comes back with the scope.
struct wide_names {
  int was = ff_is_unicode();
  wide_names() { ff_set_my_unicode(1); }
  ~wide_names() { ff_set_my_unicode(was); }
};

// The media-file name with its extension (after the first '.' within its first 59 units) replaced.
void with_ext(const char16_t* base, const char* ext, char16_t out[NAME_UNITS]) {
  int n = 0;
  while (n < NAME_UNITS - 1 && base[n]) {
    out[n] = base[n];
    if (base[n++] == u'.' && n <= EXT_WITHIN) break;
  }
  for (; *ext && n < NAME_UNITS - 1; ext++) out[n++] = static_cast<char16_t>(*ext);
  out[n] = 0;
}

void print_name(const char16_t* name) {
  char narrow[NAME_UNITS];
  int i = 0;
  for (; i < NAME_UNITS - 1 && name[i]; i++) narrow[i] = name[i] < 0x80 ? static_cast<char>(name[i]) : '?';
  narrow[i] = 0;
  printk("dump: %s", narrow);
}

// A file written whole: 0, or -1 with the file closed and a line that says which.
int write_whole(const char16_t* name, const void* data, size_t bytes) {
  FF_FILE* f = ff_fopen(name, u"w");
  int64_t n = f ? ff_fwrite(data, 1, bytes, f) : -1;
  int closed = f ? ff_fclose(f) : -1;
  print_name(name);
  if (n == static_cast<int64_t>(bytes) && closed == 0) return 0;
  printk("dump: writing %u bytes failed (%d written)", static_cast<unsigned>(bytes), static_cast<int>(n));
  return -1;
}

bool in_dram(uint32_t a, size_t len) { return a >= DRAM_BASE && uint64_t{a} - DRAM_BASE + len <= DRAM_SIZE; }

}   // namespace

std::vector<uint16_t> img_raw_12bit(const img_bpc_raw_t& r, uint32_t pitch) {
  std::vector<uint16_t> out(size_t{pitch} * r.height, 0);
  const auto* src = static_cast<const uint8_t*>(dram_ptr(r.addr));
  for (uint32_t y = 0; y < r.height; y++)
    for (uint32_t x = 0; x < r.width; x++) {
      const uint8_t* p = src + size_t{y} * r.pitch + 2 * x;
      uint16_t v = static_cast<uint16_t>(p[0] | p[1] << 8);
      uint16_t s = static_cast<uint16_t>((v & 0x3ff) << 2 | (v & 0x8000));
      out[size_t{y} * pitch + x] = s;
    }
  return out;
}

namespace {

// The DSP's image-parameter memory into a buffer of the cached pool, written as the name's file.
int dump_idsp(const char16_t* name) {
  VP buf = nullptr;
  if (get_mpl(MEM_POOL_CACHED, IMG_IDSP_DUMP_BYTES, &buf) != E_OK || !buf) {
    printk("dump: no memory for the DSP's parameter memory");
    return -1;
  }
  memset(buf, 0, IMG_IDSP_DUMP_BYTES);
  img_dump_idsp_memory(dram_phys(buf));
  int rc = write_whole(name, buf, IMG_IDSP_DUMP_BYTES);
  rel_mpl(MEM_POOL_CACHED, buf);
  return rc;
}

int dump_blk(const char16_t* name) {
  int16_t regs[IMG_BLACK_CHANNELS] = {};
  img_get_black_level_regs(regs);
  return write_whole(name, regs, sizeof regs);
}

// The raw, luma and chroma planes of the capture in r (the DSP's encode picture of it: 4:2:0, the
// chroma plane half the luma's lines).
int dump_planes(const char16_t* base, const img_bpc_raw_t& r, uint32_t yuv_h, uint32_t* yuv_pitch) {
  char16_t name[NAME_UNITS];
  const uint32_t pitch = (r.width + 15) & ~15u;
  std::vector<uint16_t> raw = img_raw_12bit(r, pitch);
  with_ext(base, "raw", name);
  int rc = write_whole(name, raw.data(), raw.size() * 2);
  uint32_t y = 0, uv = 0, yp = 0;
  dsp_get_encode_pic_info(&y, &uv, &yp);
  *yuv_pitch = yp;
  const size_t luma = size_t{yp} * yuv_h;
  y = arm_addr(y);
  uv = arm_addr(uv);
  if (!yp || !in_dram(y, luma) || !in_dram(uv, luma / 2)) {
    printk("dump: the capture has no YUV picture");
    return -1;
  }
  with_ext(base, "y", name);
  rc |= write_whole(name, dram_ptr(y), luma);
  with_ext(base, "uv", name);
  rc |= write_whole(name, dram_ptr(uv), luma / 2);
  return rc;
}

}   // namespace

void img_raw_buffer_restore(const img_raw_buffer_rec_t& saved) {
  if (!saved.set) return;
  mw_rec_raw_cfg_t back{2, saved.width, saved.height, saved.opt1, saved.opt2, 0};
  QMP_rec_cmd00a(&back, saved.a, saved.b);
}

namespace {

// One dump of a capture: the video's (still false) or the still pipeline's.
int dump_capture(bool still) {
  img_vin_info_t info{};
  if (img_get_vin_info(&info) != 0) {
    printk("dump: no video input");
    return -1;
  }
  const img_raw_buffer_rec_t saved = g_raw_buffer;
  const uint16_t w = still ? info.win_width : info.out_width, h = still ? info.win_height : info.out_height;
  mw_rec_raw_cfg_t cfg{2, w, h, info.aspect, info.rate_code, 0};
  QMP_rec_cmd00a(&cfg, 0, 0);
  wide_names wide;
  char16_t base[NAME_UNITS] = {}, name[NAME_UNITS];
  int rc = 0;
  if (dmf_create_file(0, u"bin", base, NAME_UNITS, 0) != 0 || !base[0]) {
    printk("dump: no file name");
    img_raw_buffer_restore(saved);
    return -1;
  }
  if (!still) rc |= dump_idsp(base);
  with_ext(base, "blk", name);
  rc |= dump_blk(name);
  img_bpc_raw_t r{};
  if (img_bpc_capture_with_retries(still ? RAW_STILL_DUMP : RAW_VIDEO, &r) != 0) {
    img_raw_buffer_restore(saved);
    return -1;
  }
  if (still) rc |= dump_idsp(base);
  uint32_t yuv_pitch = 0;
  rc |= dump_planes(base, r, h, &yuv_pitch);
  printk(still ? "@@@@@ Still raw capture done @@@@@" : "@@@@@ Video raw capture done @@@@@");
  printk("@@@@@ RAW size: %d*%d, raw_pitch: %d", static_cast<int>(r.width), static_cast<int>(r.height),
         static_cast<int>((r.width + 15) & ~15u));
  printk("@@@@@ YUV size: %d*%d, yuv_pitch: %d", static_cast<int>(w), static_cast<int>(h), static_cast<int>(yuv_pitch));
  img_bpc_capture_ops.release();
  img_raw_buffer_restore(saved);
  return rc ? -1 : 0;
}

}   // namespace

int img_dump_idsp_memory(uint32_t addr) {
  if (!addr) return -1;
  g_idsp_debug_addr = addr & 0x0FFFFFFFu;
  printk("The idsp memory address is %x", static_cast<unsigned>(g_idsp_debug_addr));
  dsp_cmd_debug_0(g_idsp_debug_addr);
  img_bpc_capture_ops.wait(100);
  g_idsp_debug_addr = IDSP_DEBUG_OFF;
  dsp_cmd_debug_0(g_idsp_debug_addr);
  return 0;
}

void img_set_raw_buffer_record(uint16_t width, uint16_t height, uint8_t opt1, uint8_t opt2, uint32_t a, uint32_t b) {
  g_raw_buffer = img_raw_buffer_rec_t{width, height, opt1, opt2, 0, a, b, 1};
}
img_raw_buffer_rec_t img_get_raw_buffer_record() { return g_raw_buffer; }

int img_dump_video_raw() { return dump_capture(false); }
int img_dump_still_raw() { return dump_capture(true); }

int img_dump_raw_frame(int form) {
  img_vin_info_t info{};
  if ((form != 1 && form != 2) || img_get_vin_info(&info) != 0) return -1;
  const uint16_t w = form == 1 ? info.out_width : info.win_width, h = form == 1 ? info.out_height : info.win_height;
  printk("Width x Height = %d x %d", static_cast<int>(w), static_cast<int>(h));
  wide_names wide;
  char16_t name[NAME_UNITS] = {};
  if (dmf_create_file(0, u"raw", name, NAME_UNITS, 0) != 0 || !name[0]) {
    printk("dump: no file name");
    return -1;
  }
  img_bpc_raw_t r{};
  if (img_bpc_capture_with_retries(form == 1 ? RAW_VIDEO : RAW_STILL, &r) != 0) return -1;
  // The file holds the picture the DSP gave, at its own size, whatever the input's description said.
  if (r.width != w || r.height != h)
    printk("dump: the raw picture is %d x %d", static_cast<int>(r.width), static_cast<int>(r.height));
  std::vector<uint16_t> raw = img_raw_12bit(r, r.width);
  int rc = write_whole(name, raw.data(), raw.size() * 2);
  img_bpc_capture_ops.release();
  return rc;
}
