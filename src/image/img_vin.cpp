// Bringing a video source up, and what the kernel tells of it. The selection runs in the caller's
// task: the sensor is initialised there, and the Image Manager switches the kernel over between two
// frames (IMGR_VIDEO_SOURCE), which the caller waits for before it configures the input and the DSP.
#include "img_vin.h"

#include <cstring>
#include <iterator>

#include "img_frame.h"
#include "img_mgr.h"
#include "kernel.h"
#include "src/drivers/periph/lens.h"
#include "src/drivers/vin/ov5653.h"
#include "src/drivers/vin/vin.h"
#include "src/dsp/dsp_core.h"
#include "src/mw/mw_neighbours.h"
#include "src/system/printk.h"

namespace {

constexpr mw_cmd_t YUV_INPUT_INFO = 0xB6000016;
constexpr uint32_t SOURCE_POLL_MS = 10;

// A sensor source: the sensor mode it runs and the slot of the sensor's status that describes it.
struct img_source_row {
  uint8_t source;
  uint8_t sensor_mode;
  uint8_t pattern;
};
constexpr img_source_row SOURCES[] = {
    {1, 0, 0},  {3, 1, 1},  {4, 2, 2},  {5, 3, 3},    {6, 4, 4},    {8, 5, 5},    {9, 6, 6},
    {10, 7, 7}, {11, 8, 8}, {12, 9, 9}, {13, 10, 10}, {14, 11, 11}, {16, 18, 12},
};

const img_source_row* source_row(uint8_t s) {
  for (const img_source_row& r : SOURCES)
    if (r.source == s) return &r;
  return nullptr;
}

bool yuv_source(uint8_t s) { return s >= 100 && s <= 131; }

}   // namespace

int img_get_vin_info(img_vin_info_t* out) {
  if (!out) return -1;
  uint8_t s = img_vin_source.source;
  if (yuv_source(s)) return mw_yuvimg_func(YUV_INPUT_INFO, reinterpret_cast<uintptr_t>(out), 0) < 0 ? -1 : 0;
  const img_source_row* r = source_row(s);
  if (!r) return -1;
  sensor_status_t st{};
  sensor_get_status(&st);
  const sensor_mode_slot& m = st.slots[r->pattern];
  *out = img_vin_info_t{};
  out->rate_code = m.rate_code;
  out->status_3 = st.header[3];
  out->pattern = st.header[6];
  out->aspect = m.aspect;
  out->status_1 = st.header[1];
  out->still_slot = st.header[7];
  out->out_width = m.readout_width;
  out->out_height = m.readout_lines;
  out->win_width = m.win_width;
  out->win_height = m.win_height;
  out->full_width = st.full_width;
  out->full_height = st.full_height;
  out->input_word = m.spare_code;
  out->decimation = st.decimation_code;
  out->source = s;
  return 0;
}

int quvo_img_select_video_source(uint8_t s, uint8_t byte) {
  printk("quvo_img_select_video_source +++ > start");
  img_vin_source.requested = s;
  img_vin_source.source_arg = byte;
  printk("quvo_img_select_video_source +++ > sensor_init");
  if (s != 0) {
    const img_source_row* r = source_row(s);
    if (!r) {
      printk("select video source error");
      return -1;
    }
    sensor_init(r->sensor_mode);
  }
  printk("quvo_img_select_video_source +++ > 3");
  // The switch happens between two frames in the Image Manager; a request that cannot be posted
  // would leave the poll waiting for ever.
  if (img_post(IMGR_VIDEO_SOURCE, s, 0) < 0) return -1;
  while (img_vin_source.source != s) dly_tsk(SOURCE_POLL_MS);
  printk("quvo_img_select_video_source +++ > 4");
  img_vin_info_t info{};
  img_get_vin_info(&info);
  vin_set_input_config(0, info.input_word);
  printk("quvo_img_select_video_source +++ > 5");
  if (s != 0) {
    dsp_set_video_source(info.zero[0]);
    if (s <= 19) {
      img_clear_frame_sync();
      lens_set_frame_rate(info.rate_code == 0 ? 30 : info.rate_code == 1 ? 60 : info.rate_code);
    }
  }
  printk("quvo_img_select_video_source +++ > byebye");
  return 0;
}
