// The DSP model's H.264 encoding through the firmware's IAV calls: the sensor's frames encoded at the
// commanded size and GOP, drained from the video object into a .h264 file that ffprobe and ffmpeg
// judge; the picture types follow the GOP; the status totals match the frames; the scene clock read
// back from each decoded picture follows the frame's time stamp; a fade out and in shows in the levels.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "dsp_fixture.h"
#include "host_workers.h"
#include "io.h"
#include "platform/dsp/dsp_h264.h"
#include "src/dsp/dsp_cmd_img.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/iav_obj.h"
#include "src/drivers/vin/ov5653.h"
#include "tests/harness/file_bytes.h"

namespace {

struct gop_case {
  const char* name;
  uint8_t M, N;
  uint32_t idr_interval;
  uint8_t first_b;
  uint16_t w, h;
  uint32_t frames;
};

struct drained {
  std::vector<uint8_t> bytes, second_bytes;   // the main stream, the second stream
  uint32_t second_frames = 0;
  uint32_t second_marked = 0;   // second-stream frames whose frame word carries the stream's mark
  bool second_eos = false;      // the second stream's own end of stream, before the main one
  std::vector<uint32_t> types, pts, sizes;
  std::vector<size_t> counts;   // frames taken at each step of a case's own actions
  bool eos = false;
  uint32_t total_seen = 0;   // the DSP's H.264 total when the stream ended
};

void PrintTo(const gop_case& c, std::ostream* os) { *os << c.name; }

gop_case g_case;
drained* g_out = new drained;

// What a case adds to the plain encoding: OSD blend areas, a second stream at this size.
struct extras {
  bool blend = false;
  uint16_t second_w = 0, second_h = 0;
  uint32_t bitrate = 3000000, vbr_setting = 1, vbr_cntl = 0;   // the rate control commanded
  uint8_t interval = 0;                                        // 1: interval capture
  h264_encode_req vui{};                                       // its video usability information
};
extras g_extras;

// The blend areas: an opaque white box, a half-transparent black box (area 2) and, in area 3, an
// opaque box whose alpha is 0 in its left half.
constexpr uint32_t OSD_MEM = 0xc6000000u;
constexpr uint16_t BOX_W = 64, BOX_H = 32, BOX_PITCH = 64;
struct box {
  uint16_t x, y;
  uint8_t luma, alpha;
};
constexpr box BOXES[3] = {{32, 16, 235, 255}, {160, 32, 16, 128}, {96, 160, 235, 255}};

void set_up_blend() {
  osd_blend_req req{};
  for (int i = 0; i < 3; i++) {
    uint32_t base = OSD_MEM + static_cast<uint32_t>(i) * 0x10000u;
    auto* y = static_cast<uint8_t*>(dram_ptr(base));
    auto* uv = static_cast<uint8_t*>(dram_ptr(base + 0x4000));
    auto* a = static_cast<uint8_t*>(dram_ptr(base + 0x8000));
    memset(y, BOXES[i].luma, BOX_PITCH * BOX_H);
    memset(uv, 128, BOX_PITCH * BOX_H / 2);
    for (uint32_t r = 0; r < BOX_H; r++)
      for (uint32_t x = 0; x < BOX_W; x++) a[r * BOX_PITCH + x] = i == 2 && x < BOX_W / 2 ? 0 : BOXES[i].alpha;
    req.area[i] = {1, BOX_W, BOX_PITCH, BOX_H, BOXES[i].x, BOXES[i].y, base, base + 0x4000, base + 0x8000};
  }
  set_osd_blend(&req);
}

// Copies one frame out of the bitstream ring, wrapping at its limit.
void copy_frame(const iav_obj_t* o, uint32_t start, uint32_t size, std::vector<uint8_t>& to) {
  uint32_t at = start;
  for (uint32_t i = 0; i < size; i++) {
    to.push_back(*static_cast<const uint8_t*>(dram_ptr(at)));
    at = at >= o->bits_limit ? o->bits_base : at + 1;
  }
}

dsp_clock_place g_clock;

// Takes every frame the video object holds (up to the end of the stream) into 'out'.
void drain_frames(int id, drained& out) {
  const iav_obj_t* o = iavobj_get(id);
  while (!out.eos && iavobj_check_avail_desc(id) > 0) {
    uint32_t d = static_cast<uint32_t>(iavobj_peek_next_frame(id, 1));
    bits_info_t b;
    memcpy(&b, dram_ptr(d), sizeof b);
    if (b.frame == BITS_INFO_EOS_FRAME) {
      out.eos = true;
      out.total_seen = dsp_get_h264_pic_total();
    } else if (b.type_size & DSP_DESC_SECOND_STREAM) {
      // The second stream's end of stream (frame word 0x7fffffff) carries no data.
      if (bits_info_size(&b) != BITS_INFO_EOS_SIZE) {
        copy_frame(o, b.start, bits_info_size(&b), out.second_bytes);
        out.second_frames++;
        if (b.frame & DSP_SECOND_STREAM_FRAME) out.second_marked++;
      } else {
        out.second_eos = b.frame == DSP_SECOND_STREAM_EOS;
      }
    } else {
      copy_frame(o, b.start, bits_info_size(&b), out.bytes);
      out.types.push_back(b.type_size & 7);
      out.pts.push_back(b.time);
      out.sizes.push_back(bits_info_size(&b));
    }
    iavobj_remove_next_frame(id);
  }
}

// What a case does while the stream runs (the interval captures and their stop, a bit-rate change);
// null: nothing. Without interval capture the encode duration ends the stream.
void (*g_during)(int id, drained& out);

void encode_body(VP_INT) {
  drained& out = *g_out;
  int id = iavobj_create(0x100000, 0x4000);
  sensor_init(18);   // 320 x 240 at 120 frames a second
  video_preproc_req pre{};
  pre.vin_frame_rate = 120;
  pre.vidcap_w = pre.main_w = 320;
  pre.vidcap_h = pre.main_h = 240;
  pre.encode_w = g_case.w;
  pre.encode_h = g_case.h;
  set_video_preproc(&pre);
  dly_tsk(100);   // the DSP follows the sensor's frames from here
  if (g_extras.blend) set_up_blend();
  if (g_extras.second_w) {
    second_stream_req sec{0, 320, 240, g_extras.second_w, g_extras.second_h};
    enable_second_stream(&sec);
  }
  h264_encode_setup_req setup{};
  setup.obj_id = id;
  setup.M = g_case.M;
  setup.N = g_case.N;
  setup.idr_interval = g_case.idr_interval;
  setup.average_bitrate = g_extras.bitrate;
  setup.vbr_setting = g_extras.vbr_setting;
  setup.vbr_cntl = g_extras.vbr_cntl;
  int n = g_extras.second_w ? 2 : 1;
  h264_encode_setup_req setups[2] = {setup, setup};
  setups[1].flag = 1;   // the second stream: its id is forced to 0, the flag tells it apart
  setups[1].average_bitrate = 1000000;
  set_video_encode_info(setups, n);
  h264_encode_req enc = g_extras.vui;
  // The DSP ends the stream itself after that many pictures, unless the case does.
  enc.encode_duration = g_extras.interval ? 0 : g_case.frames;
  enc.firstGOPstartB = g_case.first_b;
  enc.interval = g_extras.interval;
  h264_encode_req encs[2] = {enc, enc};
  encs[1].flag = 1;
  start_video_encode(encs, n);
  if (g_during) g_during(id, out);
  for (int t = 0; t < 1000 && !out.eos; t++) {
    drain_frames(id, out);
    dly_tsk(20);
  }
  g_clock = dsp_find_clock(g_case.w, g_case.h);
}

dsp_fixture_options sensor_options() {
  dsp_fixture_options o;
  o.drivers = true;
  return o;
}

// The NAL unit types of each access unit of an Annex B stream (a unit starts at each delimiter).
std::vector<std::vector<int>> nal_types_per_unit(const std::vector<uint8_t>& b) {
  std::vector<std::vector<int>> units;
  for (size_t i = 0; i + 3 < b.size(); i++) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      int type = b[i + 3] & 0x1f;
      if (type == 9 || units.empty()) units.emplace_back();
      units.back().push_back(type);
      i += 3;
    }
  }
  return units;
}

char letter(uint32_t type) { return type <= 2 ? 'I' : type == 3 ? 'P' : 'B'; }

class DspH264 : public ::testing::TestWithParam<gop_case> {};

// The stream of each GOP case: ffprobe's size, count and picture types (in display order, as the
// decoder outputs them), key frames exactly at the IDR pictures, an error-free decode, and the totals.
TEST_P(DspH264, EncodesTheCommandedGopAndSizeIntoTheVideoObject) {
  g_case = GetParam();
  *g_out = drained{};
  dsp_fixture_boot(encode_body, sensor_options());
  drv_run_ms(g_case.frames * 1000 / 120 + 1500);
  const drained& out = *g_out;
  ASSERT_TRUE(out.eos);
  ASSERT_EQ(out.types.size(), g_case.frames);
  EXPECT_EQ(out.total_seen, g_case.frames) << "the status messages' H.264 total counts every frame";
  std::string file = dsp_temp_path(".h264");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out.bytes.data()), out.bytes.size());

  std::string probe = dsp_run_tool(
      "ffprobe -v error -select_streams v -show_entries stream=codec_name,width,height -of csv=p=0 " + file);
  EXPECT_EQ(probe, "h264," + std::to_string(g_case.w) + "," + std::to_string(g_case.h) + "\n");
  // ffprobe's picture types in display order (I for IDR and I alike; the NAL units tell them apart).
  std::istringstream lines(
      dsp_run_tool("ffprobe -v error -select_streams v -show_entries frame=pict_type -of csv=p=0 " + file));
  std::string line, got, want;
  while (std::getline(lines, line))
    if (!line.empty()) got += line.substr(0, 1);
  dsp_gop gop{g_case.M, g_case.N, g_case.idr_interval, g_case.first_b != 0};
  for (uint32_t n = 0; n < g_case.frames; n++) want += letter(dsp_gop_type(gop, n));
  EXPECT_EQ(got, want);
  // Each access unit: a delimiter first, one slice, SPS and PPS before the slice of every IDR (an I
  // that open groups start from may repeat them too); the descriptor's type says IDR exactly there.
  std::vector<std::vector<int>> units = nal_types_per_unit(out.bytes);
  ASSERT_EQ(units.size(), out.types.size());
  for (size_t i = 0; i < units.size(); i++) {
    const std::vector<int>& u = units[i];
    bool idr = out.types[i] == 1;
    std::vector<int> expect = idr ? std::vector<int>{9, 7, 8, 5} : std::vector<int>{9, 1};
    std::vector<int> vcl;
    for (int t : u)
      if (t != 6 && t != 12) vcl.push_back(t);   // SEI and the constant rate's filler data aside
    if (out.types[i] == 2 && vcl.size() == 4) expect = {9, 7, 8, 1};
    EXPECT_EQ(vcl, expect) << "unit " << i;
  }
  EXPECT_EQ(dsp_run_tool("ffmpeg -v error -xerror -i " + file + " -f null - 2>&1"), "");

  // The descriptors in decode order: types as the GOP puts them, time words a frame apart once sorted.
  std::vector<uint32_t> sorted = out.pts;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 1; i < sorted.size(); i++) ASSERT_EQ(sorted[i] - sorted[i - 1], 750u) << i;
  EXPECT_EQ(out.types[0], 1u);
  unlink(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(Gops, DspH264,
                         ::testing::Values(gop_case{"M3N15idr2", 3, 15, 2, 0, 320, 240, 300},
                                           gop_case{"M1N10idr3scaled", 1, 10, 3, 0, 160, 120, 300},
                                           gop_case{"M2N8idr1firstB", 2, 8, 1, 1, 176, 144, 120}),
                         [](const ::testing::TestParamInfo<gop_case>& i) { return std::string(i.param.name); });

// The scene clock of every decoded picture against its time word: the picture shown at each time stamp
// is the frame the sensor started then (none repeated, none dropped, none out of order).
TEST(DspH264Clock, TheDecodedPicturesCarryTheClockOfTheirTimeStamps) {
  g_case = gop_case{"clock", 3, 12, 1, 0, 320, 240, 90};
  *g_out = drained{};
  dsp_fixture_boot(encode_body, sensor_options());
  drv_run_ms(g_case.frames * 1000 / 120 + 1500);
  const drained& out = *g_out;
  ASSERT_TRUE(out.eos);
  ASSERT_EQ(out.pts.size(), g_case.frames);
  std::string file = dsp_temp_path(".h264");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out.bytes.data()), out.bytes.size());
  std::string raw = dsp_run_tool("ffmpeg -v error -i " + file + " -f rawvideo -pix_fmt gray -");
  const uint32_t w = g_case.w, h = g_case.h;
  ASSERT_EQ(raw.size(), size_t{w} * h * g_case.frames);

  const dsp_clock_place& c = g_clock;
  ASSERT_LT(c.row, h);
  unlink(file.c_str());
  std::vector<uint32_t> pts = out.pts;
  std::sort(pts.begin(), pts.end());
  uint32_t first_ms = 0;
  for (uint32_t i = 0; i < g_case.frames; i++) {
    uint32_t ms = 0;
    ASSERT_TRUE(dsp_read_clock(reinterpret_cast<const uint8_t*>(raw.data()) + size_t{i} * w * h, w, c, &ms))
        << "picture " << i;
    if (i == 0) first_ms = ms;
    double want = (pts[i] - pts[0]) / 90.0;
    EXPECT_NEAR(static_cast<double>(ms - first_ms), want, 1.5) << "picture " << i;
  }
}

void wait_pictures(int id, drained& out, size_t n) {
  while (out.types.size() < n && !out.eos) {
    drain_frames(id, out);
    dly_tsk(5);
  }
}

// The sensor repeat-frame command (sent at a sensor readout change): the next two pictures are the
// last one again, read back by its scene clock, while the time stamps keep their step; the pictures
// after them follow the sensor's frames again.
constexpr size_t REPEAT_AT = 20;
void repeat_during(int id, drained& out) {
  wait_pictures(id, out, REPEAT_AT);
  set_sensor_repeat_frame(2);
}

// The stream of g_case with 'during' acting on it while it is encoded, decoded: the time stamps in
// order (a constant step) and each picture's scene clock.
struct clocked {
  std::vector<uint32_t> pts, ms;
};
void encode_clocked(void (*during)(int, drained&), uint32_t run_ms, clocked* c) {
  g_extras = extras{};
  g_during = during;
  *g_out = drained{};
  dsp_fixture_boot(encode_body, sensor_options());
  drv_run_ms(run_ms);
  g_during = nullptr;
  const drained& out = *g_out;
  ASSERT_TRUE(out.eos);
  ASSERT_EQ(out.pts.size(), g_case.frames);
  std::string file = dsp_temp_path(".h264");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out.bytes.data()), out.bytes.size());
  std::string raw = dsp_run_tool("ffmpeg -v error -i " + file + " -f rawvideo -pix_fmt gray -");
  unlink(file.c_str());
  const uint32_t w = g_case.w, h = g_case.h;
  ASSERT_EQ(raw.size(), size_t{w} * h * g_case.frames);
  c->pts = out.pts;
  std::sort(c->pts.begin(), c->pts.end());
  for (size_t i = 2; i < c->pts.size(); i++)
    ASSERT_EQ(c->pts[i] - c->pts[i - 1], c->pts[1] - c->pts[0]) << "picture " << i;
  c->ms.assign(g_case.frames, 0);
  for (uint32_t i = 0; i < g_case.frames; i++)
    ASSERT_TRUE(dsp_read_clock(reinterpret_cast<const uint8_t*>(raw.data()) + size_t{i} * w * h, w, g_clock, &c->ms[i]))
        << "picture " << i;
}

TEST(DspH264Clock, ARepeatFrameCommandRepeatsTheLastPictureTwiceAndKeepsTheTimeBase) {
  g_case = gop_case{"repeat", 1, 10, 1, 0, 320, 240, 60};
  clocked c;
  encode_clocked(repeat_during, g_case.frames * 1000 / 120 + 1500, &c);
  if (HasFatalFailure()) return;
  const std::vector<uint32_t>& ms = c.ms;
  // The clock stands still over exactly two pictures, a little after the command, and advances a
  // frame time (120 a second) everywhere else; after the repeat it has gained the two frames' time.
  std::vector<size_t> held;
  for (size_t i = 1; i < ms.size(); i++) {
    if (ms[i] == ms[i - 1]) {
      held.push_back(i);
      continue;
    }
    const double step = !held.empty() && held.back() == i - 1 ? 3 * 1000.0 / 120 : 1000.0 / 120;
    EXPECT_NEAR(static_cast<double>(ms[i] - ms[i - 1]), step, 1.5) << "picture " << i;
  }
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[1], held[0] + 1);
  EXPECT_GE(held[0], REPEAT_AT);
  EXPECT_LE(held[0], REPEAT_AT + 6);
}

// The slow-shutter upsampling rate: with it at 2 and the sensor's frame twice as long (its frame
// length register doubled), the stream keeps its rate: each new picture is coded twice, the time
// stamps keep their step, and every picture's scene clock stays within one sensor frame of its time
// stamp; back at 1 the pictures follow the sensor's frames again.
constexpr size_t SLOW_FROM = 20, SLOW_UNTIL = 60;
uint16_t frame_lines() {
  uint8_t hi = 0, lo = 0;
  sensor_read_reg(0x380e, &hi);
  sensor_read_reg(0x380f, &lo);
  return static_cast<uint16_t>(hi << 8 | lo);
}
void set_frame_lines(uint16_t v) {
  sensor_write_reg(0x380e, static_cast<uint8_t>(v >> 8));
  sensor_write_reg(0x380f, static_cast<uint8_t>(v));
}
void slow_during(int id, drained& out) {
  wait_pictures(id, out, SLOW_FROM);
  const uint16_t lines = frame_lines();
  // As a slow-shutter change has it: the DSP hears the rate frames before the sensor's frame grows,
  // and the sensor's frame is back to its length before the rate goes back to 1.
  dsp_cmd_slow_shutter_upsampling(2);
  wait_pictures(id, out, SLOW_FROM + 3);
  set_frame_lines(static_cast<uint16_t>(2 * lines));
  wait_pictures(id, out, SLOW_UNTIL);
  set_frame_lines(lines);
  dsp_cmd_slow_shutter_upsampling(1);
}

TEST(DspH264Clock, TheUpsamplingRateKeepsTheTimeBaseWhileTheSensorRunsSlower) {
  g_case = gop_case{"upsampling", 1, 10, 1, 0, 320, 240, 90};
  clocked c;
  encode_clocked(slow_during, g_case.frames * 1000 / 60 + 1500, &c);
  if (HasFatalFailure()) return;
  const std::vector<uint32_t>&pts = c.pts, &ms = c.ms;
  size_t held = 0, slow_steps = 0;
  for (size_t i = 1; i < ms.size(); i++) {
    // The clock shown against the picture's stamp: within a slow sensor frame while the sensor runs
    // slower (a held picture is older than its stamp, a long frame's exposure ends later in it), and
    // back on it afterwards: no frame time was lost or gained.
    const double off = (pts[i] - pts[0]) / 90.0 - static_cast<double>(ms[i] - ms[0]);
    const double bound = i > SLOW_UNTIL + 8 ? 1.5 : 1000.0 / 60 + 1.5;
    EXPECT_LE(std::fabs(off), bound) << "picture " << i;
    if (ms[i] == ms[i - 1]) {
      held++;
    } else if (std::fabs(static_cast<double>(ms[i] - ms[i - 1]) - 1000.0 / 60) < 1.5) {
      slow_steps++;   // a new picture a slow sensor frame after the last
    }
  }
  // The 40 pictures of the slow part: half of them new, half held.
  EXPECT_NEAR(static_cast<double>(held), 20.0, 3.0);
  EXPECT_NEAR(static_cast<double>(slow_steps), 20.0, 3.0);
}

// The OSD blend areas the firmware names are mixed into the encoded pictures: an opaque box shows its
// own luma, a half-transparent one lies halfway, an alpha of 0 keeps the scene.
TEST(DspH264Extras, TheOsdBlendAreasShowInTheEncodedPictures) {
  g_case = gop_case{"blend", 1, 10, 1, 0, 320, 240, 30};
  g_extras = extras{};
  g_extras.blend = true;
  *g_out = drained{};
  dsp_fixture_boot(encode_body, sensor_options());
  drv_run_ms(g_case.frames * 1000 / 120 + 1500);
  g_extras = extras{};
  const drained& out = *g_out;
  ASSERT_TRUE(out.eos);
  std::string file = dsp_temp_path(".h264");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out.bytes.data()), out.bytes.size());
  std::string raw = dsp_run_tool("ffmpeg -v error -i " + file + " -f rawvideo -pix_fmt gray -");
  unlink(file.c_str());
  const uint32_t w = g_case.w, h = g_case.h;
  ASSERT_EQ(raw.size(), size_t{w} * h * g_case.frames);
  const auto* last = reinterpret_cast<const uint8_t*>(raw.data()) + size_t{w} * h * (g_case.frames - 1);
  auto mean = [&](uint32_t x0, uint32_t y0, uint32_t bw, uint32_t bh) {
    double sum = 0;
    for (uint32_t y = y0; y < y0 + bh; y++)
      for (uint32_t x = x0; x < x0 + bw; x++) sum += last[y * w + x];
    return sum / (bw * bh);
  };
  // Inner parts of the boxes (the codec blurs their edges), in ffmpeg's full-range grey: the OSD's
  // studio white 235 reads 255, its black 16 reads 0.
  EXPECT_NEAR(mean(BOXES[0].x + 4, BOXES[0].y + 4, BOX_W - 8, BOX_H - 8), 255, 6);
  double scene = mean(BOXES[2].x + 4, BOXES[2].y + 4, BOX_W / 2 - 8, BOX_H - 8);
  EXPECT_LT(scene, 235) << "alpha 0 keeps the scene";
  EXPECT_NEAR(mean(BOXES[2].x + BOX_W / 2 + 4, BOXES[2].y + 4, BOX_W / 2 - 8, BOX_H - 8), 255, 6);
  double half = mean(BOXES[1].x + 4, BOXES[1].y + 4, BOX_W - 8, BOX_H - 8);
  EXPECT_LT(half, 255 / 2.0 + 6) << "half of black over the scene";
  EXPECT_GT(half, 8) << "half of the scene shows through";
  RecordProperty("scene", std::to_string(scene));
  RecordProperty("half", std::to_string(half));
}

// The second stream runs beside the main one at its own size: both streams decode without an error,
// each with every picture.
TEST(DspH264Extras, TheSecondStreamIsEncodedAtItsOwnSize) {
  g_case = gop_case{"second", 3, 15, 2, 0, 320, 240, 60};
  g_extras = extras{};
  g_extras.second_w = 160;
  g_extras.second_h = 120;
  *g_out = drained{};
  dsp_fixture_boot(encode_body, sensor_options());
  drv_run_ms(g_case.frames * 1000 / 120 + 1500);
  g_extras = extras{};
  const drained& out = *g_out;
  ASSERT_TRUE(out.eos);
  EXPECT_EQ(out.types.size(), g_case.frames);
  EXPECT_EQ(out.second_frames, g_case.frames);
  // A muxer tells the streams apart by the frame word (bit 31 set: the second stream's).
  EXPECT_EQ(out.second_marked, g_case.frames);
  EXPECT_TRUE(out.second_eos);
  struct probe_case {
    const std::vector<uint8_t>* bytes;
    const char* want;
  };
  for (const probe_case& p : {probe_case{&out.bytes, "320,240,60\n"}, probe_case{&out.second_bytes, "160,120,60\n"}}) {
    std::string file = dsp_temp_path(".h264");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(p.bytes->data()), p.bytes->size());
    EXPECT_EQ(dsp_run_tool("ffprobe -v error -count_frames -select_streams v -show_entries "
                           "stream=width,height,nb_read_frames -of csv=p=0 " +
                           file),
              p.want);
    EXPECT_EQ(dsp_run_tool("ffmpeg -v error -xerror -i " + file + " -f null - 2>&1"), "");
    unlink(file.c_str());
  }
}

// One board per process: 'encode' runs in a child, which hands the main stream it drained over in
// 'file'; false when the child's stream did not end with every picture.
bool encode_in_child(const std::function<void()>& encode, const std::string& file) {
  pid_t pid = fork();
  if (pid == 0) {
    encode();
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(g_out->bytes.data()), static_cast<std::streamsize>(g_out->bytes.size()));
    _exit(g_out->eos && g_out->types.size() == g_case.frames ? 0 : 1);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<uint8_t> read_file(const std::string& file) { return ::file_bytes(file); }

// The bit rate each rate-control mode spends on the 120 fps chart, as ffprobe reads it from the
// stream: the constant rate is the commanded one (filler data where the pictures need fewer bits),
// the variable rate stays at or below its average and never above its ceiling. The same commands give
// the same bytes on every run.
struct rate_case {
  const char* name;
  uint32_t vbr_setting, bitrate, ceiling;
};
void PrintTo(const rate_case& c, std::ostream* os) { *os << c.name; }
class DspH264Rate : public ::testing::TestWithParam<rate_case> {};

TEST_P(DspH264Rate, TheStreamSpendsTheCommandedRate) {
  const rate_case& rc = GetParam();
  g_case = gop_case{rc.name, 3, 15, 2, 0, 320, 240, 240};
  g_extras = extras{};
  g_extras.bitrate = rc.bitrate;
  g_extras.vbr_setting = rc.vbr_setting;
  g_extras.vbr_cntl = rc.ceiling;
  // The first run is a child's.
  std::string file = dsp_temp_path(".h264");
  auto encode = [&] {
    *g_out = drained{};
    dsp_fixture_boot(encode_body, sensor_options());
    drv_run_ms(g_case.frames * 1000 / 120 + 1500);
  };
  ASSERT_TRUE(encode_in_child(encode, file));
  encode();
  g_extras = extras{};
  ASSERT_TRUE(g_out->eos);
  ASSERT_EQ(g_out->types.size(), g_case.frames);
  EXPECT_TRUE(read_file(file) == g_out->bytes) << "the same commands give the same stream";
  // ffprobe gives a raw stream no bit rate: the pictures are copied into MP4 as they are.
  std::string mp4 = dsp_temp_path(".mp4");
  dsp_run_tool("ffmpeg -v error -y -i " + file + " -c copy " + mp4);
  std::string probe =
      dsp_run_tool("ffprobe -v error -select_streams v -show_entries stream=bit_rate -of csv=p=0 " + mp4);
  unlink(file.c_str());
  unlink(mp4.c_str());
  double rate = atof(probe.c_str());
  RecordProperty("bit_rate", probe.substr(0, probe.find('\n')));
  if (rc.vbr_setting == 1) {
    EXPECT_NEAR(rate / rc.bitrate, 1.0, 0.1) << probe;
  } else {
    EXPECT_LE(rate, rc.bitrate * 1.1) << probe;
    EXPECT_LE(rate, rc.ceiling) << probe;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, DspH264Rate,
                         ::testing::Values(rate_case{"constant1500k", 1, 1500000, 0},
                                           rate_case{"constant4M", 1, 4000000, 0},
                                           rate_case{"variable2Mto3M", 3, 2000000, 3000000}),
                         [](const ::testing::TestParamInfo<rate_case>& i) { return std::string(i.param.name); });

// Interval capture: the start codes one picture, each request that many more, and nothing is coded in
// between; the pictures' time stamps follow each other at the stream's rate while the scene clock in
// them jumps by the wait between requests. A request while the capture is busy is refused, and the
// stop sees the end of the capture (no time-out) before the stream ends.
constexpr uint32_t SHOTS = 3, SHOT_PICTURES = 4, SHOT_WAIT_MS = 240;
std::vector<int>* g_shot_results = new std::vector<int>;

void wait_draining(int id, drained& out, uint32_t ms) {
  for (uint32_t t = 0; t < ms; t += 20) {
    drain_frames(id, out);
    dly_tsk(20);
  }
}

void interval_during(int id, drained& out) {
  std::vector<int>& r = *g_shot_results;
  wait_draining(id, out, SHOT_WAIT_MS);
  for (uint32_t k = 0; k < SHOTS; k++) {
    out.counts.push_back(out.types.size());
    r.push_back(start_interval_capture(SHOT_PICTURES));
    // Once the DSP has taken the request the capture is busy, and another request is refused.
    for (int t = 0; t < 20 && dsp_get_capture_state() != CAP_BUSY_STATE; t++) dly_tsk(2);
    r.push_back(start_interval_capture(SHOT_PICTURES));
    wait_draining(id, out, SHOT_WAIT_MS);
  }
  out.counts.push_back(out.types.size());
  h264_encode_stop_req stop{};
  r.push_back(stop_video_encode(&stop, 1));
}

TEST(DspH264Interval, CapturesCodeOnlyTheRequestedPicturesAndTheEndIsSeen) {
  constexpr uint32_t PICTURES = 1 + SHOTS * SHOT_PICTURES;
  g_case = gop_case{"interval", 3, 12, 1, 0, 320, 240, PICTURES};
  g_extras = extras{};
  g_extras.interval = 1;
  g_during = interval_during;
  *g_out = drained{};
  g_shot_results->clear();
  dsp_fixture_boot(encode_body, sensor_options());
  drv_run_ms(SHOT_WAIT_MS * (SHOTS + 1) + 2000);
  g_during = nullptr;
  g_extras = extras{};
  const drained& out = *g_out;
  ASSERT_TRUE(out.eos);
  EXPECT_EQ(dsp_prints_with("dsp enter interval capture mode").size(), 1u);
  EXPECT_TRUE(dsp_prints_with("ERR: interval capture").empty()) << "every wait saw the state it waited for";
  // Each request accepted once, refused while busy; the stop accepted.
  const std::vector<int>& r = *g_shot_results;
  ASSERT_EQ(r.size(), 2 * SHOTS + 1);
  for (uint32_t k = 0; k < SHOTS; k++) {
    EXPECT_EQ(r[2 * k], 0) << k;
    EXPECT_EQ(r[2 * k + 1], -1) << k;
  }
  EXPECT_EQ(r.back(), 0);
  EXPECT_EQ(dsp_prints_with("ERR: start_interval_capture API: dsp is not in capture idle mode").size(), SHOTS);
  // Nothing is coded between requests: the start's picture first, then at most the requests'.
  ASSERT_EQ(out.counts.size(), SHOTS + 1);
  for (size_t k = 0; k < out.counts.size(); k++) EXPECT_LE(out.counts[k], 1 + k * SHOT_PICTURES) << k;
  ASSERT_EQ(out.types.size(), PICTURES);
  EXPECT_EQ(out.total_seen, PICTURES) << "the status messages' total";
  std::vector<uint32_t> pts = out.pts;
  std::sort(pts.begin(), pts.end());
  for (size_t i = 1; i < pts.size(); i++) EXPECT_EQ(pts[i] - pts[i - 1], 750u) << "picture " << i;

  std::string file = dsp_temp_path(".h264");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out.bytes.data()), out.bytes.size());
  EXPECT_EQ(dsp_run_tool("ffmpeg -v error -xerror -i " + file + " -f null - 2>&1"), "");
  std::string count =
      dsp_run_tool("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + file);
  EXPECT_EQ(atoi(count.c_str()), static_cast<int>(PICTURES));
  std::string raw = dsp_run_tool("ffmpeg -v error -i " + file + " -f rawvideo -pix_fmt gray -");
  unlink(file.c_str());
  const uint32_t w = g_case.w, h = g_case.h;
  ASSERT_EQ(raw.size(), size_t{w} * h * PICTURES);
  ASSERT_LT(g_clock.row, h);
  // The scene clock: a frame period within a burst, the wait between requests from one burst to the next.
  std::vector<uint32_t> ms(PICTURES);
  for (uint32_t i = 0; i < PICTURES; i++)
    ASSERT_TRUE(dsp_read_clock(reinterpret_cast<const uint8_t*>(raw.data()) + size_t{i} * w * h, w, g_clock, &ms[i]))
        << "picture " << i;
  for (uint32_t i = 1; i < PICTURES; i++) {
    double step = static_cast<double>(ms[i]) - ms[i - 1];
    if ((i - 1) % SHOT_PICTURES == 0)
      EXPECT_GT(step, SHOT_WAIT_MS / 2.0) << "picture " << i << " opens a burst";
    else
      EXPECT_NEAR(step, 1000.0 / 120, 1.5) << "picture " << i;
  }
}

// The real-time bit-rate change: from the next IDR the constant rate is the scaled one; the stream
// stays one stream that decodes clean.
constexpr uint32_t RATE_CHANGE_AT = 120;
void rate_change_during(int id, drained& out) {
  while (out.types.size() < RATE_CHANGE_AT && !out.eos) {
    drain_frames(id, out);
    dly_tsk(10);
  }
  out.counts.push_back(out.types.size());
  set_video_bitrate_realtime(128);
}

TEST(DspH264Rate, AScaleTakesEffectAtTheNextIdr) {
  g_case = gop_case{"rate_scale", 1, 15, 1, 0, 320, 240, 360};
  g_extras = extras{};
  g_extras.bitrate = 2000000;
  g_during = rate_change_during;
  *g_out = drained{};
  dsp_fixture_boot(encode_body, sensor_options());
  drv_run_ms(g_case.frames * 1000 / 120 + 1500);
  g_during = nullptr;
  g_extras = extras{};
  const drained& out = *g_out;
  ASSERT_TRUE(out.eos);
  ASSERT_EQ(out.types.size(), g_case.frames);
  EXPECT_EQ(dsp_h264_get_info(0).bitrate_kbps, 1000u);
  EXPECT_EQ(dsp_h264_get_info(0).pictures_in, g_case.frames);
  ASSERT_EQ(out.counts.size(), 1u);
  // The first IDR after the change; a group later the buffer has settled at the new rate.
  size_t idr = out.counts[0];
  while (idr < out.types.size() && out.types[idr] != 1) idr++;
  ASSERT_LT(idr + 30, out.types.size());
  auto rate = [&](size_t from, size_t to) {
    uint64_t bytes = 0;
    for (size_t i = from; i < to; i++) bytes += out.sizes[i];
    return static_cast<double>(bytes) * 8 * 120 / static_cast<double>(to - from);
  };
  double before = rate(15, RATE_CHANGE_AT), after = rate(idr + 15, out.types.size());
  RecordProperty("rates", std::to_string(before) + " " + std::to_string(after));
  EXPECT_NEAR(before / 2000000, 1.0, 0.1);
  EXPECT_NEAR(after / 1000000, 1.0, 0.1);
  std::string file = dsp_temp_path(".h264");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out.bytes.data()), out.bytes.size());
  EXPECT_EQ(dsp_run_tool("ffmpeg -v error -xerror -i " + file + " -f null - 2>&1"), "");
  std::string count =
      dsp_run_tool("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + file);
  unlink(file.c_str());
  EXPECT_EQ(atoi(count.c_str()), static_cast<int>(g_case.frames));
}

// The coarsest macroblock quantiser of each picture of a stream (in decode order), from the decoder's
// table of them ("%2d" a macroblock, a line a row, each picture's after its "New frame" line). No
// progress report: ffmpeg writes it every half second of wall time, ended by a carriage return, so on
// a slow host it led the line of a "New frame" and that picture went uncounted.
std::vector<int> coarsest_qp_per_picture(const std::string& file) {
  std::istringstream lines(dsp_run_tool("ffmpeg -nostats -threads 1 -debug qp -i " + file + " -f null - 2>&1"));
  std::vector<int> out;
  std::string line;
  while (std::getline(lines, line)) {
    size_t at = line.find("] ");
    if (line.rfind("[h264 @", 0) != 0 || at == std::string::npos) continue;
    std::string row = line.substr(at + 2);
    if (row.rfind("New frame", 0) == 0) {
      out.push_back(0);
      continue;
    }
    if (out.empty() || row.empty() || row.size() % 2 || row.find_first_not_of(" 0123456789") != std::string::npos)
      continue;
    for (size_t i = 0; i < row.size(); i += 2) out.back() = std::max(out.back(), atoi(row.substr(i, 2).c_str()));
  }
  return out;
}

// A 720-line picture is coded in four slices, each on an encoder thread of its own: the stream is the
// same bytes whether those threads share one host processor or run on four, and from run to run (the
// quantiser of each picture comes from the stream's own sizes, never from how far a thread has got),
// it decodes clean, and the constant rate is the commanded one.
TEST(DspH264Threads, A720pStreamIsTheSameOnOneAndFourHostThreads) {
  g_case = gop_case{"threads", 3, 15, 1, 0, 1280, 720, 120};
  g_extras = extras{};
  g_extras.bitrate = 4000000;
  auto encode = [&](int threads) {
    host_workers_set_count(threads);
    *g_out = drained{};
    dsp_fixture_boot(encode_body, sensor_options());
    drv_run_ms(g_case.frames * 1000 / 120 + 1500);
    host_workers_set_count(0);
  };
  // The one-thread run is a child's.
  std::string file = dsp_temp_path(".h264");
  ASSERT_TRUE(encode_in_child([&] { encode(1); }, file));
  encode(4);
  g_extras = extras{};
  const drained& out = *g_out;
  ASSERT_TRUE(out.eos);
  ASSERT_EQ(out.types.size(), g_case.frames);
  std::vector<uint8_t> one = read_file(file);
  EXPECT_TRUE(one == out.bytes) << "one thread " << one.size() << " bytes, four " << out.bytes.size();
  std::vector<std::vector<int>> units = nal_types_per_unit(out.bytes);
  ASSERT_EQ(units.size(), out.types.size());
  for (size_t i = 0; i < units.size(); i++)
    EXPECT_EQ(std::count_if(units[i].begin(), units[i].end(), [](int t) { return t == 1 || t == 5; }), 4)
        << "slices of unit " << i;
  EXPECT_EQ(dsp_run_tool("ffmpeg -v error -xerror -i " + file + " -f null - 2>&1"), "");
  // The chart needs far fewer bits than the rate: past the first two groups (the rate control
  // learning the scene) nine pictures in ten are coded at the finest quantiser, as the decoder reads
  // each macroblock's (an I picture may be kept coarser to leave the buffer room).
  std::vector<int> coarsest = coarsest_qp_per_picture(file);
  ASSERT_EQ(coarsest.size(), g_case.frames);
  EXPECT_GE(std::count(coarsest.begin() + 30, coarsest.end(), 0), (g_case.frames - 30) * 9 / 10)
      << "pictures 0, 1, 30: " << coarsest[0] << " " << coarsest[1] << " " << coarsest[30];
  unlink(file.c_str());
  // Past the first group the buffer has left its starting level.
  uint64_t bytes = 0;
  for (size_t i = 15; i < out.sizes.size(); i++) bytes += out.sizes[i];
  double rate = static_cast<double>(bytes) * 8 * 120 / static_cast<double>(out.sizes.size() - 15);
  RecordProperty("rate", std::to_string(rate));
  EXPECT_NEAR(rate / 4000000, 1.0, 0.1);
}

// The encode command's video usability information reaches the stream as ffprobe reads it: the
// sample aspect ratio (from the table or given), the colours, the range and the chroma siting; a
// stream that says it is full range carries full-range pictures (decoded to grey, its scene shows
// the levels of the studio-range stream).
struct vui_row {
  const char* name;
  uint16_t flags;
  uint8_t idc;
  uint16_t sar_w, sar_h;
  uint8_t primaries, transfer, matrix, chroma_loc;
  const char* want;   // sample_aspect_ratio,color_range,color_space,color_transfer,color_primaries,chroma_location
};
void PrintTo(const vui_row& r, std::ostream* os) { *os << r.name; }
class DspH264Vui : public ::testing::TestWithParam<vui_row> {};

TEST_P(DspH264Vui, TheVideoUsabilityInformationReachesTheStream) {
  const vui_row& row = GetParam();
  g_case = gop_case{row.name, 1, 10, 1, 0, 320, 240, 20};
  g_extras = extras{};
  h264_encode_req& v = g_extras.vui;
  v.vui_enable = true;
  v.vui_flags = row.flags;
  v.aspect_ratio_idc = row.idc;
  v.SAR_width = row.sar_w;
  v.SAR_height = row.sar_h;
  v.video_format = 5;
  v.colour_primaries = row.primaries;
  v.transfer_characteristics = row.transfer;
  v.matrix_coefficients = row.matrix;
  v.chroma_sample_loc_type_top_field = v.chroma_sample_loc_type_bottom_field = row.chroma_loc;
  *g_out = drained{};
  dsp_fixture_boot(encode_body, sensor_options());
  drv_run_ms(g_case.frames * 1000 / 120 + 1500);
  g_extras = extras{};
  ASSERT_TRUE(g_out->eos);
  std::string file = dsp_temp_path(".h264");
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(g_out->bytes.data()), static_cast<std::streamsize>(g_out->bytes.size()));
  EXPECT_EQ(dsp_run_tool("ffprobe -v error -select_streams v -show_entries "
                         "stream=sample_aspect_ratio,color_range,color_space,color_transfer,color_primaries,"
                         "chroma_location -of csv=p=0 " +
                         file),
            std::string(row.want) + "\n");
  // The scene's mean level in full-range grey, whatever range the stream says it is in.
  std::string raw = dsp_run_tool("ffmpeg -v error -i " + file + " -frames:v 1 -f rawvideo -pix_fmt gray -");
  unlink(file.c_str());
  ASSERT_EQ(raw.size(), size_t{320} * 240);
  double sum = 0;
  for (unsigned char ch : raw) sum += ch;
  EXPECT_NEAR(sum / raw.size(), 92.2, 2.0);
  RecordProperty("mean", std::to_string(sum / raw.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DspH264Vui,
    ::testing::Values(vui_row{"studio",
                              H264_VUI_ASPECT_RATIO_INFO | H264_VUI_VIDEO_SIGNAL_TYPE | H264_VUI_COLOUR_DESCRIPTION, 2,
                              0, 0, 5, 6, 5, 0, "12:11,tv,bt470bg,smpte170m,bt470bg,left"},
                      vui_row{"fullExtendedSar",
                              H264_VUI_ASPECT_RATIO_INFO | H264_VUI_VIDEO_SIGNAL_TYPE | H264_VUI_VIDEO_FULL_RANGE |
                                  H264_VUI_COLOUR_DESCRIPTION | H264_VUI_CHROMA_LOC_INFO,
                              255, 4, 3, 1, 1, 1, 2, "4:3,pc,bt709,bt709,bt709,topleft"}),
    [](const ::testing::TestParamInfo<vui_row>& i) { return std::string(i.param.name); });

// A fade out and a fade in of the encoded pictures: decoded by ffmpeg, each picture's mean level is the
// scene's scaled by the fade's gain, falling to black over the fade-out's frames and rising back over
// the fade-in's; the status message reports the gain reached.
constexpr uint32_t FADE_OUT_AT = 30, FADE_OUT_FRAMES = 30, FADE_IN_AT = 90, FADE_IN_FRAMES = 20;
uint32_t g_fade_gain[3];

void fade_during(int id, drained& out) {
  g_fade_gain[0] = dsp_get_fade_gain();
  video_fin_fout_setup_req f{FADE_IN_FRAMES, FADE_OUT_FRAMES};
  set_video_fin_fout_setup(&f);
  wait_pictures(id, out, FADE_OUT_AT);
  start_video_fin_fout(2);
  wait_pictures(id, out, FADE_IN_AT - 5);
  g_fade_gain[1] = dsp_get_fade_gain();
  wait_pictures(id, out, FADE_IN_AT);
  start_video_fin_fout(1);
  wait_pictures(id, out, FADE_IN_AT + FADE_IN_FRAMES + 15);
  g_fade_gain[2] = dsp_get_fade_gain();
}

// The first picture of a fade: the one from which the levels best follow the ramp (scene x gain).
struct fade_fit {
  uint32_t start = 0;
  double worst = 1e9;
};
fade_fit fit_fade(const std::vector<double>& level, double scene, uint32_t from, uint32_t to, uint32_t frames,
                  bool out) {
  fade_fit best;
  for (uint32_t s = from; s + frames + 5 < to; s++) {
    double worst = 0;
    for (uint32_t i = from; i < to; i++) {
      double k = i < s ? 0 : std::min<double>(i - s + 1, frames);
      double gain = out ? 1 - k / frames : k / frames;
      worst = std::max(worst, std::fabs(level[i] - scene * gain));
    }
    if (worst < best.worst) best = fade_fit{s, worst};
  }
  return best;
}

TEST(DspH264Fade, TheEncodedPicturesFadeOutToBlackAndBackIn) {
  g_case = gop_case{"fade", 1, 15, 1, 0, 320, 240, 150};
  g_extras = extras{};
  g_during = fade_during;
  *g_out = drained{};
  dsp_fixture_boot(encode_body, sensor_options());
  drv_run_ms(g_case.frames * 1000 / 120 + 1500);
  g_during = nullptr;
  const drained& out = *g_out;
  ASSERT_TRUE(out.eos);
  ASSERT_EQ(out.types.size(), g_case.frames);
  EXPECT_EQ(g_fade_gain[0], 256u) << "no fade: the full picture";
  EXPECT_EQ(g_fade_gain[1], 0u) << "faded out to black";
  EXPECT_EQ(g_fade_gain[2], 256u) << "faded back in";
  std::string file = dsp_temp_path(".h264");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out.bytes.data()), out.bytes.size());
  EXPECT_EQ(dsp_run_tool("ffmpeg -v error -xerror -i " + file + " -f null - 2>&1"), "");
  std::string raw = dsp_run_tool("ffmpeg -v error -i " + file + " -f rawvideo -pix_fmt gray -");
  unlink(file.c_str());
  const size_t pixels = size_t{g_case.w} * g_case.h;
  ASSERT_EQ(raw.size(), pixels * g_case.frames);
  // Each picture's mean in ffmpeg's full-range grey, where the fade's black reads 0.
  std::vector<double> level;
  for (uint32_t i = 0; i < g_case.frames; i++) {
    double sum = 0;
    for (size_t k = 0; k < pixels; k++) sum += static_cast<uint8_t>(raw[i * pixels + k]);
    level.push_back(sum / static_cast<double>(pixels));
  }
  double scene = 0;
  for (uint32_t i = 0; i < FADE_OUT_AT; i++) scene += level[i] / FADE_OUT_AT;
  ASSERT_GT(scene, 50.0);
  fade_fit fo = fit_fade(level, scene, FADE_OUT_AT, FADE_IN_AT - 5, FADE_OUT_FRAMES, true);
  fade_fit fi = fit_fade(level, scene, FADE_IN_AT - 5, g_case.frames, FADE_IN_FRAMES, false);
  RecordProperty("fits", std::to_string(fo.start) + " " + std::to_string(fo.worst) + " " + std::to_string(fi.start) +
                             " " + std::to_string(fi.worst));
  // The DSP takes each command within a few frames of the call; every picture then follows the ramp.
  EXPECT_GE(fo.start, FADE_OUT_AT);
  EXPECT_LE(fo.start, FADE_OUT_AT + 4);
  EXPECT_LT(fo.worst, 3.0);
  EXPECT_GE(fi.start, FADE_IN_AT);
  EXPECT_LE(fi.start, FADE_IN_AT + 4);
  EXPECT_LT(fi.worst, 3.0);
  EXPECT_LT(level[fo.start + FADE_OUT_FRAMES], 1.0) << "black";
}

TEST(DspGop, PictureTypesInDisplayOrder) {
  struct row {
    dsp_gop g;
    const char* types;   // of pictures 0, 1, ...
  };
  const row rows[] = {
      {{3, 6, 2, false}, "IBBPBBIBBPBPIBB"},   // the B before each IDR is coded P
      {{1, 4, 0, false}, "IPPPIPPPI"},         // idr_interval 0: every group starts with an IDR
      {{2, 4, 1, true}, "IPPIBPPIBPP"},        // the first group is shortened by M - 1
      {{4, 8, 1, false}, "IBBBPBBPIBB"},
  };
  for (const row& r : rows) {
    std::string got;
    for (size_t n = 0; n < strlen(r.types); n++) got += letter(dsp_gop_type(r.g, n));
    EXPECT_EQ(got, r.types) << "M " << r.g.M << " N " << r.g.N << " idr " << r.g.idr_interval;
  }
}

}   // namespace
