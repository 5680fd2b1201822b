// The dummy muxer behind the DSP model's encoder: the sensor's pictures encoded into the video IAV
// object (GOP with B-frames, two IDR periods), taken by the muxer as the recorder would call it and
// written to a stream; ffprobe reads the elementary stream as 100 H.264 frames of the commanded size
// and ffmpeg decodes it without an error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/src/dsp/dsp_fixture.h"
#include "fat_image.h"
#include "io.h"
#include "src/drivers/vin/ov5653.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/fmt.h"
#include "tests/src/mw/format/fmt_host_stream.h"

namespace {

constexpr uint32_t FRAMES = 100;

struct result_t {
  int init = -1, open = -1, last = 0;
  uint32_t counted = 0, calls = 0;
};
result_t* g_res = new result_t;

void record_body(VP_INT) {
  result_t& r = *g_res;
  int id = iavobj_create(0x100000, 0x4000);
  sensor_init(18);   // 320 x 240 at 120 frames a second
  video_preproc_req pre{};
  pre.vin_frame_rate = 120;
  pre.vidcap_w = pre.main_w = pre.encode_w = 320;
  pre.vidcap_h = pre.main_h = pre.encode_h = 240;
  set_video_preproc(&pre);
  dly_tsk(100);
  h264_encode_setup_req setup{};
  setup.obj_id = id;
  setup.M = 3;
  setup.N = 15;
  setup.idr_interval = 2;
  setup.average_bitrate = 3000000;
  setup.vbr_setting = 1;
  set_video_encode_info(&setup, 1);
  h264_encode_req enc{};
  enc.encode_duration = FRAMES;
  start_video_encode(&enc, 1);

  r.init = fmt_dummymux_rec.init();
  static mw_movie_info_t rec{};
  rec.media_type = MW_MEDIA_MOVIE;
  rec.video_fourcc = 0x34363248;
  rec.pic_per_frame = 1;
  rec.gop_m = 3;
  rec.clock_ratio = 1.0;
  rec.video_frame_ticks = 750;
  rec.video_obj = {id, static_cast<uint32_t>(iavobj_get_bits_base(id)),
                   static_cast<uint32_t>(iavobj_get_bits_limit(id)) + 1};
  static mw_stream_ctx_t handle{};
  static mw_stream_ctx_t* hp = &handle;
  rec.p_source = {&fmt_host_stream, &hp};
  mw_format_ctx_t ctx{MW_MEDIA_MOVIE, &rec, nullptr};
  r.open = fmt_dummymux_rec.open(&ctx);
  // The mux manager's loop: take what the encoder left, release what the muxer marked written.
  for (int t = 0; t < 1000 && r.last != -6; t++) {
    r.last = fmt_dummymux_rec.process(&ctx, FMT_OP_FORWARD, 0, 0);
    r.calls++;
    while (iavobj_check_avail_desc(id) > 0 &&
           static_cast<uint32_t*>(dram_ptr(static_cast<uint32_t>(iavobj_peek_next_frame(id, 1))))[0] ==
               BITS_INFO_CONSUMED)
      iavobj_remove_next_frame(id);
    if (r.last != -6) dly_tsk(20);
  }
  r.counted = rec.video_count;
  fmt_dummymux_rec.close(&ctx);
}

TEST(FmtDummyMuxDsp, HundredEncodedFramesDecode) {
  dsp_fixture_options o;
  o.drivers = true;
  dsp_fixture_boot(record_body, o);
  drv_run_ms(FRAMES * 1000 / 120 + 1500);
  const result_t& r = *g_res;
  ASSERT_EQ(r.init, 0);
  ASSERT_EQ(r.open, 0);
  EXPECT_EQ(r.last, -6) << "the encoder's end of stream ends the muxing";
  EXPECT_EQ(r.counted, FRAMES);
  std::string file = scratch_dir() + "/dsp_dummy.264";
  FILE* f = fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(fmt_host_file->data(), 1, fmt_host_file->size(), f);
  fclose(f);
  std::string out;
  ASSERT_EQ(run_cmd("ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries "
                    "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                        file + "'",
                    &out),
            0);
  EXPECT_EQ(out, "h264,320,240,100\n");
  std::string err;
  EXPECT_EQ(run_cmd("ffmpeg -v error -xerror -f h264 -i '" + file + "' -f null - 2>&1", &err), 0);
  EXPECT_EQ(err, "");
}

}   // namespace
