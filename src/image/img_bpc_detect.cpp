// Bad-pixel detection from captured raw pictures, and the verification file of what the DSP replaced.
// The recorder takes each raw picture (it must be in preview); the pictures are the sensor's 10-bit
// samples, which the detection's 12-bit thresholds take times 4. The detection writes into the map
// of the mode's page at the capture window's origin, and never outside that page.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "img_bpc.h"
#include "img_kernel.h"
#include "img_shading.h"
#include "io.h"
#include "kernel.h"
#include "src/dsp/dsp_msg.h"
#include "src/mw/mw_api_rec.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

namespace {

// The kind codes go to the recorder as the first word of its request; the still code goes with
// mode 4, the video code with the other modes.
constexpr uint32_t RAW_STILL = 0x40021, RAW_VIDEO = 0x40020;
constexpr int RAW_TRIES = 20, RAW_RETRY_TICKS = 100;

// A success leaves the picture held until release_raw gives it back, so each caller that gets 0
// owes one release.
int capture_raw(uint32_t kind, img_bpc_raw_t* out) {
  // The first word carries the request in, and the second is read back as the picture's address;
  // an address of 0 counts as a failure.
  uint32_t words[4] = {kind, 0, 0, 0};
  if (QMP_rec_cmd01c(words) != 0 || !words[1]) return -1;
  uint32_t addr = 0, pitch = 0, w = 0, h = 0;
  dsp_get_raw_pic_info(&addr, &pitch, &w, &h);
  // A line must hold its w samples of two bytes, or reading by pitch would run into the next line.
  // The picture is already held here, so it is released before the failure is returned.
  if (!w || !h || pitch < w * 2) {
    QMP_rec_cmd01d();
    return -1;
  }
  *out = {words[1], pitch, w, h};
  return 0;
}
int release_raw() { return QMP_rec_cmd01d(); }
void wait_ticks(uint32_t ticks) { dly_tsk(static_cast<RELTIM>(ticks)); }

// A file of the card: the bytes written whole, or -1 (and the file closed).
int write_file(const char* path, const void* data, uint32_t bytes) {
  // The unicode setting belongs to the whole file layer, so it is put back on every path,
  // including a failed open.
  int was = ff_is_unicode();
  ff_set_my_unicode(0);
  FF_FILE* f = ff_fopen(path, "w");
  int rc = -1;
  if (f) {
    int64_t n = ff_fwrite(data, 1, bytes, f);
    // The close runs even after a short write, and its result counts too: data that fails to reach
    // the card at closing makes the whole write fail.
    int closed = ff_fclose(f);
    rc = n == static_cast<int64_t>(bytes) && closed == 0 ? 0 : -1;
  }
  ff_set_my_unicode(was);
  if (rc != 0) printk("bad pixel: writing %s failed", path);
  return rc;
}

// Rounds a line up to 32 bytes and gives it in samples: a width of 100 is 200 bytes, rounded to
// 224, so 112 samples.
uint32_t raw_pitch_samples(uint32_t width) { return ((width * 2 + 31) & ~31u) / 2; }

// The raw picture's samples as the detection reads them: 12-bit (the 10-bit sample times 4) at the
// detection's own line pitch.
void to_12bit(const img_bpc_raw_t& r, std::vector<uint16_t>* out) {
  uint32_t pitch = raw_pitch_samples(r.width);
  out->assign(size_t{pitch} * r.height, 0);
  const auto* src = static_cast<const uint8_t*>(dram_ptr(r.addr));
  for (uint32_t y = 0; y < r.height; y++)
    for (uint32_t x = 0; x < r.width; x++) {
      // The two bytes are joined low byte first and masked to ten bits, which also drops the mark
      // in bit 15: 0x83ff becomes 0x3ff, then 4092.
      const uint8_t* p = src + size_t{y} * r.pitch + 2 * x;
      (*out)[size_t{y} * pitch + x] = static_cast<uint16_t>(((p[0] | p[1] << 8) & 0x3ff) << 2);
    }
}

// The window's detection map ORed into the page's map at the page's origin, clipped to the page.
uint32_t merge_into_page(int page, const std::vector<uint8_t>& win, uint32_t win_pitch, uint32_t w, uint32_t h) {
  // The page must have its map 0 allocated, which the caller checks before any capture.
  const img_bpc_page_t& pg = img_bpc.page[page];
  auto* map = static_cast<uint8_t*>(dram_ptr(pg.map[0]));
  const uint32_t pitch = pg.width_bits / 8u;
  uint32_t set = 0;
  for (uint32_t y = 0; y < h; y++) {
    int py = pg.origin_y + static_cast<int>(y);
    if (py < 0 || py >= pg.height) continue;
    for (uint32_t x = 0; x < w; x++) {
      if (!(win[size_t{y} * win_pitch + x / 8] >> (x % 8) & 1)) continue;
      int px = pg.origin_x + static_cast<int>(x);
      if (px < 0 || px >= pg.width_bits) continue;
      // Bits count from the low end of each byte: pixel 13 is bit 5 of byte 1. ORing keeps the
      // pixels the map already held.
      map[static_cast<size_t>(py) * pitch + static_cast<size_t>(px / 8)] |= static_cast<uint8_t>(1u << (px % 8));
      set++;
    }
  }
  return set;
}

}   // namespace

namespace {
// The order must match the fields of img_bpc_capture_ops_t, since they are filled by position.
constexpr img_bpc_capture_ops_t RECORDER_OPS = {capture_raw, release_raw, write_file, wait_ticks};
}   // namespace

// On 0 the picture is still held and the caller releases it; on -1 nothing is held. The wait
// follows each failed try, the last included, so a lasting failure takes 2000 ticks.
int img_bpc_capture_with_retries(uint32_t kind, img_bpc_raw_t* r) {
  for (int t = 0; t < RAW_TRIES; t++) {
    if (img_bpc_capture_ops.capture(kind, r) == 0) return 0;
    img_bpc_capture_ops.wait(RAW_RETRY_TICKS);
  }
  printk("capture raw failed!");
  return -1;
}

img_bpc_capture_ops_t img_bpc_capture_ops = RECORDER_OPS;
void img_bpc_capture_ops_default() { img_bpc_capture_ops = RECORDER_OPS; }

// Each frame is captured, widened to 12 bits and released; detection fills a window-sized map, and
// only the end of the run touches the page's map. Once the 3A and black level are saved, problems
// leave the loop by break rather than return, so the restoring code below still runs.
int img_bpc_detect_capture(int mode, const img_bpc_params_t* params) {
  if (!params || params->frames == 0) return -1;
  // A copy, so that limiting the block sizes to 24-160 (10 becomes 24, 200 becomes 160) leaves the
  // caller's parameters alone.
  img_bpc_params_t p = *params;
  p.block_w = p.block_w < 24 ? 24 : p.block_w > 160 ? 160 : p.block_w;
  p.block_h = p.block_h < 24 ? 24 : p.block_h > 160 ? 160 : p.block_h;
  int page = img_bpc_page_of(mode);
  // The order matters: the maps must be set up before map 0 is looked at. A failure here returns
  // before any camera setting has changed.
  if (page < 0 || img_bpc_mem_init() != 0 || !img_bpc.page[page].map[0] || img_bad_correction(mode == 4 ? 4 : 1) != 0)
    return -1;
  img_bpc_ctrl.detect_page = static_cast<uint8_t>(page);
  img_bpc_ctrl.save_files = p.save_files;
  const bool still = mode == 4;
  const uint32_t kind = still ? RAW_STILL : RAW_VIDEO;
  img_aaa_enable_t saved_aaa{};
  img_get_aaa_enable(&saved_aaa);
  uint8_t saved_black[IMG_BLACK_REC_BYTES] = {};
  img_get_black_level(saved_black);
  SYSTIM start = 0, end = 0;
  get_tim(&start);

  std::vector<uint32_t> sum;   // method 0: the frames' sum (16 bits a sample are too few past 16 frames)
  std::vector<uint16_t> samples;
  std::vector<uint8_t> win;
  uint32_t w = 0, h = 0, win_pitch = 0, frames_done = 0;
  int count = 0;
  for (uint32_t f = 0; f < p.frames; f++) {
    img_aaa_enable_t off{};
    img_set_aaa_enable(&off);
    const uint8_t zero[IMG_BLACK_REC_BYTES] = {};
    img_set_black_level(zero);
    img_bpc_raw_t r{};
    if (img_bpc_capture_with_retries(kind, &r) != 0) break;
    if (f == 0) {
      w = r.width;
      h = r.height;
      // Rounded up so a width that is no multiple of 8 keeps its last pixels: 1001 pixels take 126
      // bytes. The map is cleared for the first frame only.
      win_pitch = (w + 7) / 8;
      win.assign(size_t{win_pitch} * h, 0);
    } else if (r.width != w || r.height != h) {
      printk("bad pixel: the raw picture changed size (%ux%u after %ux%u)", static_cast<unsigned>(r.width),
             static_cast<unsigned>(r.height), static_cast<unsigned>(w), static_cast<unsigned>(h));
      // This break skips the release at the end of the loop, so the picture is given back here.
      // Frames already done still count.
      img_bpc_capture_ops.release();
      break;
    }
    to_12bit(r, &samples);
    if (p.method == 0) {
      if (sum.empty()) sum.assign(samples.size(), 0);
      for (size_t i = 0; i < samples.size(); i++) sum[i] += samples[i];
      printk("Bad pixel detection capturing : %d (%dx%d)", static_cast<int>(f), static_cast<int>(w),
             static_cast<int>(h));
    } else if (p.method == 1) {
      count = img_bpc_detect_frame(samples.data(), w, h, &p, win.data(), win_pitch);
      if (p.save_files) {
        char raw_name[64], map_name[64];
        snprintf(raw_name, sizeof raw_name, "%c:\\%ux%u_%ddb_sht%d_or%u.raw", 'd', static_cast<unsigned>(w),
                 static_cast<unsigned>(h), p.agc_db, p.shutter_index, static_cast<unsigned>(f));
        snprintf(map_name, sizeof map_name, "%c:\\bpc_map_or%u.bin", 'd', static_cast<unsigned>(f));
        printk("saving bpc raw:%s width_align:%u height:%u", raw_name, static_cast<unsigned>(r.pitch / 2),
               static_cast<unsigned>(h));
        // The picture is written as captured, padding included, so the size comes from its own
        // pitch and not from the 12-bit copy's.
        img_bpc_capture_ops.write(raw_name, dram_ptr(r.addr), r.pitch * h);
        printk("saving bpc map:%s pitch:%u height:%u", map_name, static_cast<unsigned>(win_pitch),
               static_cast<unsigned>(h));
        img_bpc_capture_ops.write(map_name, win.data(), static_cast<uint32_t>(win.size()));
      }
      printk("Bad pixel detection capturing : %d (%dx%d) count: %d", static_cast<int>(f), static_cast<int>(w),
             static_cast<int>(h), count);
    } else {
      printk("unknown bpc method");
      img_bpc_capture_ops.release();
      break;
    }
    img_bpc_capture_ops.release();
    frames_done++;
  }
  if (p.method == 0 && frames_done) {
    // Divides by the frames really added, not those asked for: if the fourth capture fails, the
    // mean is over three. The samples buffer is reused, as it already has the right size.
    for (size_t i = 0; i < samples.size(); i++) samples[i] = static_cast<uint16_t>(sum[i] / frames_done);
    count = img_bpc_detect_frame(samples.data(), w, h, &p, win.data(), win_pitch);
    if (p.save_files) {
      img_bpc_raw_t r{};
      // Every frame has been released by now, so the raw file needs a fresh picture. It is tried
      // once; a failure costs only the two files, not the detection.
      if (img_bpc_capture_ops.capture(kind, &r) == 0) {
        char raw_name[64], map_name[64];
        snprintf(raw_name, sizeof raw_name, "%c:\\%ux%u_%ddb_sht%d_avg%u.raw", 'd', static_cast<unsigned>(w),
                 static_cast<unsigned>(h), p.agc_db, p.shutter_index, static_cast<unsigned>(frames_done));
        snprintf(map_name, sizeof map_name, "%c:\\bpc_map_avg%u.bin", 'd', static_cast<unsigned>(frames_done));
        img_bpc_capture_ops.write(raw_name, dram_ptr(r.addr), r.pitch * r.height);
        img_bpc_capture_ops.write(map_name, win.data(), static_cast<uint32_t>(win.size()));
        img_bpc_capture_ops.release();
      }
    }
  }
  // Without a finished frame there is nothing to merge, and the page's map stays as it was.
  if (frames_done) merge_into_page(page, win, win_pitch, w, h);
  get_tim(&end);
  printk("Bad pixel detection(%dx%d) count:%d time:%dms", static_cast<int>(w), static_cast<int>(h), count,
         static_cast<int>(end - start));
  img_set_black_level(saved_black);
  img_set_aaa_enable(&saved_aaa);
  // The shifted copies are made from map 0, so they are rebuilt only after the merge.
  img_bpc_build_shifted_maps(0);
  if (page) img_bpc_build_shifted_maps(page);
  return frames_done ? count : -1;
}

// Picture and map are compared pixel by pixel, and the picture stays held until both files are
// written, because its samples are read in place.
int img_bpc_verify(int video) {
  const char* coord = video ? "d:\\bpc_coord_video.txt" : "d:\\bpc_coord_still.txt";
  img_bpc_raw_t r{};
  if (img_bpc_capture_with_retries(video ? RAW_VIDEO : RAW_STILL, &r) != 0) return -1;
  char raw_name[64];
  snprintf(raw_name, sizeof raw_name, video ? "d:\\bpc_video_%ux%u.raw" : "d:\\bpc_still_%ux%u.raw",
           static_cast<unsigned>(r.width), static_cast<unsigned>(r.height));
  printk("===== bad pixel coordinates =====");
  // A failed raw file is remembered in rc, but the coordinate list is still made and written.
  int rc = img_bpc_capture_ops.write(raw_name, dram_ptr(r.addr), r.pitch * r.height);
  // The pixels the DSP marked as replaced (bit 15) that the map holds, one line each, then the count.
  std::string text;
  int count = 0;
  bool last_listed = false;
  const auto* src = static_cast<const uint8_t*>(dram_ptr(r.addr));
  const int mode = video ? 1 : 4;
  int page = img_bpc_page_of(mode);
  const img_bpc_page_t* pg = page >= 0 ? &img_bpc.page[page] : nullptr;
  // Without a page or a map the loop below does not run, and the list holds only "count=0".
  const uint8_t* map = pg && pg->map[0] ? static_cast<const uint8_t*>(dram_ptr(pg->map[0])) : nullptr;
  const uint32_t pitch = pg ? pg->width_bits / 8u : 0;
  for (uint32_t y = 0; y < r.height && map; y++)
    for (uint32_t x = 0; x < r.width; x++) {
      const uint8_t* p = src + size_t{y} * r.pitch + 2 * x;
      last_listed = false;
      // Bit 15 of a sample is the top bit of its second byte: 0x8123 is stored as 0x23, 0x81.
      if (!(p[1] & 0x80)) continue;
      // The map is looked up at the page's origin plus the picture position, while the file lists
      // the picture position: with origin 16, x 3 tests map pixel 19, bit 3 of byte 2, and is
      // listed as 3.
      int mx = pg->origin_x + static_cast<int>(x), my = pg->origin_y + static_cast<int>(y);
      if (mx < 0 || my < 0 || mx >= pg->width_bits || my >= pg->height) continue;
      if (!(map[static_cast<size_t>(my) * pitch + static_cast<size_t>(mx / 8)] >> (mx % 8) & 1)) continue;
      char line[32];
      snprintf(line, sizeof line, "%4u,%4u\n", static_cast<unsigned>(x), static_cast<unsigned>(y));
      text += line;
      count++;
      last_listed = true;
    }
  char tail[32];
  snprintf(tail, sizeof tail, "count=%d", count);
  text += tail;
  if (img_bpc_capture_ops.write(coord, text.data(), static_cast<uint32_t>(text.size())) != 0) rc = -1;
  img_bpc_capture_ops.release();
  printk("==== verify bad pixel count:%d result:%d ====", count, last_listed ? 0 : -1);
  return rc == 0 ? 0 : -1;
}
