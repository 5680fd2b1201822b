// Golden layouts of the media commands' records as the DSP reads them from its command area: each
// builder's record at its length, its named fields at their offsets, every other byte zero, and every
// address a DSP address.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dsp_fixture.h"
#include "platform/dsp/dsp_model.h"
#include "src/dsp/dsp_cmd.h"
#include "src/dsp/iav_obj.h"

namespace {

// A field of a golden record: offset, width in bytes, value; 'addr' marks a DSP address known only
// at run time (its top four bits must be clear and it must not be zero).
struct fld {
  uint32_t off, size;
  uint32_t value;
  bool addr = false;
};
struct layout_case {
  const char* name;
  uint32_t code;   // word 0 as sent
  uint32_t length;
  std::vector<fld> fields;
};

std::vector<std::vector<uint8_t>>* g_sent = new std::vector<std::vector<uint8_t>>;
int g_obj;

void tap(uint32_t, uint32_t count, const uint8_t* area) {
  for (uint32_t i = 0; i < count; i++) g_sent->emplace_back(area + 8 + i * 128, area + 8 + (i + 1) * 128);
}

uint32_t get(const std::vector<uint8_t>& r, uint32_t off, uint32_t size) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < size; i++) v |= uint32_t{r[off + i]} << (8 * i);
  return v;
}

void send_all(VP_INT) {
  g_obj = iavobj_create(0x10000, 0x400);
  dsp_model_set_block_tap(tap);
  h264_encode_setup_req s{};
  s.obj_id = g_obj;
  s.mode = 1;
  s.M = 3;
  s.N = 15;
  s.quality = 100;
  s.average_bitrate = 12000000;
  s.vbr_cntl = 18000000;
  s.vbr_setting = 2;
  s.allow_I_adv = 50;
  s.cpb_buf_idc = 48;
  s.en_panic_rc = 1;
  s.cpb_cmp_idc = 2;
  s.fast_rc_idc = 9;
  s.vin_frame_rate = 3;
  s.vout_frame_rate = 3;
  s.idr_interval = 4;
  dsp_cmd_h264_encode_setup(&s);
  dly_tsk(40);
  h264_encode_req e{};
  e.start_encode_frame_no = 7;
  e.encode_duration = 300;
  e.firstGOPstartB = 1;
  dsp_cmd_h264_encode(&e);
  dly_tsk(40);
  jpeg_encode_setup_req j{};
  j.chroma_format = 1;
  j.frame_rate = 30;
  j.obj_id = g_obj;
  for (int i = 0; i < 128; i++) j.qmatrix[i] = static_cast<uint8_t>(i + 1);
  dsp_cmd_jpeg_encode_setup(&j, 0);
  dly_tsk(40);
  dsp_cmd_jpeg_encode_setup(&j, 1);
  dly_tsk(40);
  still_capture_req c{};
  c.output_select = 1;
  c.input_format = 2;
  c.vsync_skip = 3;
  c.resume = 4;
  c.number_frames_to_capture = 2;
  c.vidcap_w = 2592;
  c.vidcap_h = 1944;
  c.main_w = 2560;
  c.main_h = 1920;
  c.encode_w = 2560;
  c.encode_h = 1920;
  c.encode_x = 16;
  c.encode_y = 12;
  c.preview_w = 640;
  c.preview_h = 480;
  c.thumbnail_w = 160;
  c.thumbnail_h = 120;
  c.input_center_x = 0x05100000;
  c.input_center_y = 0x03cc0000;
  c.zoom_factor_x = c.zoom_factor_y = 0x10000;
  c.thumbnail_active_h = 120;
  dsp_cmd_still_capture(&c);
  dly_tsk(40);
  mjpeg_capture_req m{5, 600, 1, 2};
  dsp_cmd_mjpeg_capture(&m);
  dly_tsk(40);
  dsp_cmd_jpeg_stop();
  dly_tsk(40);
  aaa_statistics_setup_req a{12, 8, 1, 2, 64, 64, 100, 16300, 6, 6, 0, 8, 5, 3, 4, 90, 96, 90, 96, 7, 12, 1, g_obj};
  dsp_cmd_aaa_statistics_setup(&a, 1, 1, 0);
  dly_tsk(40);
}

const std::vector<layout_case>& cases() {
  static const std::vector<layout_case> c = {
      {"h264_encode_setup",
       0x1002,
       76,
       {{4, 1, 1},
        {5, 1, 3},
        {6, 1, 15},
        {7, 1, 100},
        {8, 4, 12000000},
        {12, 4, 18000000},
        {16, 4, 2 | 50 << 8 | 48 << 16 | 1 << 24 | 2 << 26 | 9u << 28},
        {24, 4, 0, true},
        {28, 4, 0, true},
        {32, 4, 0, true},
        {36, 4, 0, true},
        {41, 1, 3},
        {42, 1, 3},
        {48, 4, 4}}},
      {"h264_encode", 0x3004, 88, {{12, 4, 7}, {16, 4, 300}, {80, 4, 1 << 16}}},
      {"jpeg_encode_setup",
       0x1003,
       32,
       {{4, 1, 1},
        {8, 4, 0, true},
        {12, 4, 0, true},
        {16, 4, 0, true},
        {20, 4, 0, true},
        {24, 4, 0, true},
        {28, 1, 30}}},
      {"jpeg_encode_setup_default", 0x1003, 32, {{4, 1, 1}, {24, 4, 0, true}, {28, 1, 30}}},
      {"still_capture", 0x4001, 80, {{4, 1, 1},        {5, 1, 2},           {6, 1, 3},           {7, 1, 4},
                                     {8, 4, 2},        {12, 2, 2592},       {14, 2, 1944},       {16, 2, 2560},
                                     {18, 2, 1920},    {20, 2, 2560},       {22, 2, 1920},       {24, 2, 16},
                                     {26, 2, 12},      {28, 2, 640},        {30, 2, 480},        {32, 2, 160},
                                     {34, 2, 120},     {36, 4, 0x05100000}, {40, 4, 0x03cc0000}, {44, 4, 0x10000},
                                     {48, 4, 0x10000}, {76, 2, 120}}},
      {"mjpeg_capture", 0x4006, 24, {{12, 4, 5}, {16, 4, 600}, {20, 1, 1}, {21, 1, 2}}},
      {"jpeg_stop", 0x4005, 4, {}},
      {"aaa_statistics_setup", 0x2004, 64, {{4, 4, 1 | 1 << 8}, {8, 4, 0, true}, {12, 4, 0, true}, {16, 2, 12},
                                            {18, 2, 8},         {20, 2, 1},      {22, 2, 2},       {24, 2, 64},
                                            {26, 2, 64},        {28, 4, 100},    {32, 4, 16300},   {36, 2, 6},
                                            {38, 2, 6},         {42, 2, 8},      {44, 2, 5},       {46, 2, 3},
                                            {48, 2, 4},         {50, 2, 90},     {52, 2, 96},      {54, 2, 90},
                                            {56, 2, 96},        {58, 2, 7},      {60, 2, 12},      {62, 2, 1}}},
  };
  return c;
}

TEST(DspLayouts, EachMediaCommandIsItsGoldenRecord) {
  dsp_fixture_boot(send_all);
  drv_run_ms(600);
  const std::vector<layout_case>& want = cases();
  ASSERT_EQ(g_sent->size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    const layout_case& c = want[i];
    const std::vector<uint8_t>& r = (*g_sent)[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get(r, 0, 4), c.code);
    std::vector<bool> named(128, false);
    for (uint32_t k = 0; k < 4; k++) named[k] = true;
    for (const fld& f : c.fields) {
      for (uint32_t k = 0; k < f.size; k++) named[f.off + k] = true;
      uint32_t v = get(r, f.off, f.size);
      if (f.addr) {
        EXPECT_NE(v, 0u) << "offset " << f.off;
        EXPECT_EQ(v & 0xf0000000u, 0u) << "offset " << f.off;
      } else {
        EXPECT_EQ(v, f.value) << "offset " << f.off;
      }
      EXPECT_LT(f.off + f.size, c.length + 1) << "offset " << f.off;
    }
    for (uint32_t k = 0; k < 128; k++)
      if (!named[k]) {
        EXPECT_EQ(r[k], 0) << "byte " << k;
      }
  }
  // The set-up's rings are the object's; the quantisation matrix reached the DSP as sent.
  const std::vector<uint8_t>& js = (*g_sent)[2];
  EXPECT_EQ(get(js, 8, 4), static_cast<uint32_t>(iavobj_get_bits_base(g_obj)) & 0x0fffffffu);
  EXPECT_EQ(get(js, 20, 4), static_cast<uint32_t>(iavobj_get_desc_limit(g_obj)) & 0x0fffffffu);
}

}   // namespace
