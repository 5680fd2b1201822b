// The raw encode from a file. The picture goes where the DSP reads raw pictures from, its
// parameters reach the image kernel as the Image Manager's requests, and the recorder's raw-encode
// capture (a still capture whose image-kernel sequence hands the stored raw-capture parameters to the
// recorder's capture during video) codes it into a photo. Runs in the caller's task.
#include "img_raw_encode.h"

#include <cstring>

#include "img_frame.h"
#include "img_sensor.h"
#include "io.h"
#include "kernel.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_neighbours.h"
#include "src/storage/ff.h"
#include "src/storage/storage_util.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

uint8_t img_raw_encode_option;

namespace {

constexpr mw_cmd_t IMG_WB_GAIN = 0xB6000866, IMG_RGB2RGB = 0xB600082B, IMG_TONE_CURVE = 0xB600082C,
                   IMG_RGB2YUV = 0xB600082D, IMG_LUMA_SHARPNESS = 0xB6000834, IMG_CFA_NOISE_FILTER = 0xB6000835,
                   IMG_RAW_CAPTURE_PARAMS = 0xB600083B;
constexpr int32_t REC_MODE_CAPTURE = 4, REC_STATE_PREVIEW = 1;
constexpr mw_cmd_t REC_GET_STATE = 0xBA002003;
constexpr uint32_t REC_RAW_ENCODE_WORD = 0x30020002;   // the movie recorder, direct, raw encode
constexpr uint8_t MODE_WB = 1, MODE_STILL = 4;
// The capture codes a picture of up to 5 Mpx and writes it; a recorder that refused it never asks
// for video again.
constexpr uint32_t CAPTURE_WAIT_MS = 20000, POLL_MS = 20;

int sensor(mw_cmd_t cmd, uintptr_t a, const void* b) {
  return img_sensor_rec.func(cmd, a, reinterpret_cast<uintptr_t>(b));
}

// The whole file into the raw buffer: its size, or a negative error.
int64_t read_raw(const char* name) {
  FF_STAT st{};
  printk("fstat %s", name);
  int r = ff_fstat(name, &st);
  if (r < 0) {
    printk("fopen failed (%d)", r);
    return r;
  }
  printk("file size: %d bytes", static_cast<int>(st.size));
  if (st.size > MEM_DSP_RAW_BUF_SIZE) {
    printk("raw encode: %s is larger than the raw buffer (%u bytes)", name,
           static_cast<unsigned>(MEM_DSP_RAW_BUF_SIZE));
    return -1;
  }
  FF_FILE* f = ff_fopen(name, "r");
  if (!f) {
    printk("fopen failed (%d)", -1);
    return -1;
  }
  printk("fopen '%s' for reading", name);
  void* buf = dram_ptr(MEM_DSP_RAW_BUF);
  int64_t n = ff_fread(buf, 1, static_cast<size_t>(st.size), f);
  ff_fclose(f);
  if (n != static_cast<int64_t>(st.size)) {
    printk("raw encode: read %d of %d bytes", static_cast<int>(n), static_cast<int>(st.size));
    return n < 0 ? n : -1;
  }
  // The DSP reads DRAM, not the cache.
  cache_clean_range(buf, static_cast<uint32_t>(n));
  return n;
}

}   // namespace

int img_raw_encode_from_file(uint8_t* rec) {
  if (!rec) return -1;
  char name[IMG_RAW_ENC_NAME_BYTES] = {};
  memcpy(name, rec + IMG_RAW_ENC_NAME_AT, sizeof name - 1);
  // The picture the record describes is what the DSP reads: it must lie in the buffer.
  uint32_t pitch = storage_util::get_le16(rec + IMG_RAW_PAR_PITCH_AT),
           h = storage_util::get_le16(rec + IMG_RAW_PAR_HEIGHT_AT),
           w = storage_util::get_le16(rec + IMG_RAW_PAR_WIDTH_AT);
  if (!w || !h || pitch < 2 * w || uint64_t{pitch} * h > MEM_DSP_RAW_BUF_SIZE) {
    printk("raw encode: a %ux%u picture at pitch %u does not fit the raw buffer", static_cast<unsigned>(w),
           static_cast<unsigned>(h), static_cast<unsigned>(pitch));
    return -1;
  }
  // The capture starts from the movie recorder's preview: a recording or another capture would not
  // take it, and the picture would never come.
  int32_t state = mw_recorder_func(REC_GET_STATE, static_cast<uintptr_t>(mw_ids.rec_sm[0]), 0);
  if ((state & 0xff) != REC_STATE_PREVIEW) {
    printk("raw encode: the recorder is not in preview (state %d)", static_cast<int>(state & 0xff));
    return -1;
  }
  // The name is 8-bit, whatever the calling task's file names are.
  int was = ff_is_unicode();
  ff_set_my_unicode(0);
  int64_t size = read_raw(name);
  ff_set_my_unicode(was);
  if (size < 0) return static_cast<int>(size);
  storage_util::put_le32(rec + IMG_RAW_PAR_ADDR_AT, MEM_DSP_RAW_BUF);
  storage_util::put_le32(rec + IMG_RAW_PAR_ADDR2_AT, MEM_DSP_RAW_BUF);
  sensor(IMG_RAW_CAPTURE_PARAMS, reinterpret_cast<uintptr_t>(rec), nullptr);
  dly_tsk(1000);
  sensor(IMG_WB_GAIN, MODE_WB, rec + IMG_RAW_ENC_WB_AT);
  sensor(IMG_RGB2RGB, MODE_STILL, rec + IMG_RAW_ENC_RGB2RGB_AT);
  sensor(IMG_TONE_CURVE, img_kernel_state.mode, rec + IMG_RAW_ENC_TONE_AT);
  sensor(IMG_RGB2YUV, MODE_STILL, rec + IMG_RAW_ENC_RGB2YUV_AT);
  sensor(IMG_LUMA_SHARPNESS, reinterpret_cast<uintptr_t>(rec + IMG_RAW_ENC_SHARPNESS_AT), nullptr);
  sensor(IMG_CFA_NOISE_FILTER, reinterpret_cast<uintptr_t>(rec + IMG_RAW_ENC_CFA_AT), nullptr);
  img_raw_encode_option = rec[IMG_RAW_ENC_OPTION_AT];
  mw_rec_transit(REC_MODE_CAPTURE, REC_RAW_ENCODE_WORD);
  dly_tsk(1000);
  // The capture's end asks the image kernel for video again.
  for (uint32_t t = 0; img_kernel_state.next_mode != IMG_MODE_VIDEO; t += POLL_MS) {
    if (t >= CAPTURE_WAIT_MS) {
      printk("raw encode: the capture did not end within %u ms", static_cast<unsigned>(CAPTURE_WAIT_MS));
      return -1;
    }
    dly_tsk(POLL_MS);
  }
  return static_cast<int>(size);
}
