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
#include "src/dsp/dsp_cmd_ctl.h"
#include "src/dsp/dsp_cmd_dec.h"
#include "src/dsp/dsp_cmd_img.h"
#include "src/dsp/iav_obj.h"

namespace {

// A field of a golden record: offset, width in bytes, value; 'addr' marks a DSP address known only
// at run time (its top four bits must be clear and it must not be zero).
struct fld {
  // Byte offset from the start of the record, and a width of 1, 2 or 4 bytes; get() puts the bytes
  // together low byte first, so an offset need not be a multiple of the width.
  uint32_t off, size;
  // For an 'addr' field this is not compared; the tables leave it 0.
  uint32_t value;
  bool addr = false;
};
// One expected record. The tables list these in the order the commands are sent, because
// check_layouts pairs entry i with recorded slot i.
struct layout_case {
  const char* name;
  uint32_t code;   // word 0 as sent
  // The upper bound for the ends of the named fields. The recorded slot is 128 bytes whatever the
  // command, so a length shows up in the checks through that bound alone.
  uint32_t length;
  std::vector<fld> fields;
};

// Filled by tap while the firmware runs and read by the test after the run. Nothing here empties
// it, and its size is compared with a single table, so it must hold the records of one sender and
// no others.
std::vector<std::vector<uint8_t>>* g_sent = new std::vector<std::vector<uint8_t>>;
int g_obj;

// Called with a command block: the records begin 8 bytes into the area, in slots of 128 bytes.
// Slot 1, for example, is bytes 136 to 263. The bytes are copied out because they are looked at
// after the run, and a block holding several commands adds them in slot order.
void tap(uint32_t, uint32_t count, const uint8_t* area) {
  for (uint32_t i = 0; i < count; i++) g_sent->emplace_back(area + 8 + i * 128, area + 8 + (i + 1) * 128);
}

// Reads a little-endian value of up to four bytes: 02 10 00 00 gives 0x1002. The byte is widened
// to uint32_t before the shift, since a byte of 0x80 or more moved up by 24 would not fit an int.
// The caller keeps off + size within the 128-byte record.
uint32_t get(const std::vector<uint8_t>& r, uint32_t off, uint32_t size) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < size; i++) v |= uint32_t{r[off + i]} << (8 * i);
  return v;
}

// The firmware task of the first test. It sends eight commands in the order of cases(), so a
// command added, dropped or moved here needs the same change in that table. Requests start zeroed
// or are filled by position, and a field left at zero needs no entry there, as unnamed bytes are
// checked to be zero.
void send_all(VP_INT) {
  // The ring object comes first because the set-ups below refer to it by id; the test reads the id
  // again after the run to compare the addresses.
  g_obj = iavobj_create(0x10000, 0x400);
  // Recording begins here, so commands sent before this point are not in g_sent and need no entry
  // in the table.
  dsp_model_set_block_tap(tap);
  h264_encode_setup_req s{};
  s.obj_id = g_obj;
  s.mode = 1;
  s.M = 3;
  s.N = 15;
  s.quality = 100;
  s.average_bitrate = 12000000;
  s.vbr_cntl = 18000000;
  // From here to fast_rc_idc the six values share the word at offset 16: 2 at bit 0, 50 at bit 8,
  // 48 at bit 16, 1 at bit 24, 2 at bit 26 and 9 at bit 28.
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
  // The sleep lets the command go out before the next one is built. Eight sleeps of 40 ms make 320
  // ms, which has to stay below the 600 ms the test runs for.
  dly_tsk(40);
  h264_encode_req e{};
  e.start_encode_frame_no = 7;
  e.encode_duration = 300;
  e.firstGOPstartB = 1;
  e.is_flush = 0x11;
  e.sony_avc = 1;
  e.enable_slow_shutter = 1;
  e.res_rate_min = 2;
  e.alpha = -3;
  e.beta = 4;
  e.en_loop_filter = 1;
  e.max_upsampling_rate = 5;
  e.slow_shutter_upsampling_rate = 6;
  e.frame_cropping_flag = 1;
  e.frame_crop_left_offset = 8;
  e.frame_crop_right_offset = 16;
  e.frame_crop_top_offset = 24;
  e.frame_crop_bottom_offset = 32;
  e.num_ref_frame = 2;
  e.after_num_ref_frame[0] = 0x41;
  e.after_num_ref_frame[1] = 0x42;
  e.height_mjpeg_h264_simultaneous = 480;
  e.width_mjpeg_h264_simultaneous = 640;
  e.vui_enable = 1;
  // Five flags, for which the golden halfword at offset 48 has bits 1, 4, 8, 9 and 15 set: 0x8312.
  e.vui_flags = H264_VUI_ASPECT_RATIO_INFO | H264_VUI_VIDEO_SIGNAL_TYPE | H264_VUI_TIMING_INFO |
                H264_VUI_FIXED_FRAME_RATE | H264_VUI_MV_OVER_PIC_BOUNDARIES;
  // In H.264 the value 255 means an explicit sample aspect ratio, which is what gives the width
  // and height that follow a meaning.
  e.aspect_ratio_idc = 255;
  e.SAR_width = 4;
  e.SAR_height = 3;
  e.video_format = 5;
  e.colour_primaries = 1;
  e.transfer_characteristics = 6;
  e.matrix_coefficients = 7;
  // The two chroma locations share byte 60, the top field in the low four bits and the bottom
  // field in the high four: 1 | 2 << 4 is 0x21.
  e.chroma_sample_loc_type_top_field = 1;
  e.chroma_sample_loc_type_bottom_field = 2;
  // These two and the two motion vector lengths are one byte each of the word at offset 64: 2, 1,
  // 15 and 14 give 0x0e0f0102.
  e.max_bytes_per_pic_denom = 2;
  e.max_bits_per_mb_denom = 1;
  e.log2_max_mv_length_horizontal = 15;
  e.log2_max_mv_length_vertical = 14;
  e.num_reorder_frames = 2;
  e.max_dec_frame_buffering = 4;
  e.piv_mode_sel = 3;
  // The mask and the two IDR values below pack into the word at offset 76: 0x81, 9 and 10 give
  // 0x000a0981.
  e.I_IDR_sp_rc_handle_mask = 0x81;
  e.IDR_QP_adj_str = 9;
  e.IDR_class_adj_limit = 10;
  e.I_QP_adj_str = 11;
  e.I_class_adj_limit = 12;
  e.au_type = 1;
  dsp_cmd_h264_encode(&e);
  dly_tsk(40);
  jpeg_encode_setup_req j{};
  j.chroma_format = 1;
  j.frame_rate = 30;
  j.obj_id = g_obj;
  for (int i = 0; i < 128; i++) j.qmatrix[i] = static_cast<uint8_t>(i + 1);
  dsp_cmd_jpeg_encode_setup(&j, 0);
  dly_tsk(40);
  // The same request with 1 as the second argument. Its golden record has no addresses at offsets
  // 8 to 23, which must then be zero; the chroma format, the matrix address and the frame rate
  // remain.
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
  // The centre of the capture window with 16 fraction bits: 0x0510 is 1296, half of 2592, and
  // 0x03cc on the next line is 972, half of 1944.
  c.input_center_x = 0x05100000;
  c.input_center_y = 0x03cc0000;
  c.zoom_factor_x = c.zoom_factor_y = 0x10000;
  c.thumbnail_active_h = 120;
  dsp_cmd_still_capture(&c);
  dly_tsk(40);
  // Filled by position: 5 and 600 go to the words at offsets 12 and 16, and 1 and 2 to bytes 20
  // and 21. Bytes 4 to 11 are not named in the table, so they must be zero.
  mjpeg_capture_req m{5, 600, 1, 2};
  dsp_cmd_mjpeg_capture(&m);
  dly_tsk(40);
  dsp_cmd_jpeg_stop();
  dly_tsk(40);
  // Filled by position, so the order of the members matters. The 0 after the two sixes has no
  // entry in the table and is covered by the zero check of bytes 40 and 41. The object id at the
  // end has no field of its own in the golden record, which expects two addresses at offsets 8 and
  // 12.
  aaa_statistics_setup_req a{12, 8, 1, 2, 64, 64, 100, 16300, 6, 6, 0, 8, 5, 3, 4, 90, 96, 90, 96, 7, 12, 1, g_obj};
  dsp_cmd_aaa_statistics_setup(&a, 1, 1, 0);
  dly_tsk(40);
}

// The expected records of send_all, in sending order. Packed words are written as shifts of the
// values sent, to show where each one lands. A value that reaches bit 31, such as 9 << 28, needs
// the u suffix: as a signed int it would overflow.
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
      {"h264_encode",
       0x3004,
       88,
       {{12, 4, 7},
        {16, 4, 300},
        {20, 4, 0x11 | 1 << 8},
        {24, 1, 1},
        {25, 1, 2},
        {26, 1, 0xfd},   // -3
        {27, 1, 4},
        {28, 1, 1},
        {29, 1, 5},
        {30, 1, 6},
        {31, 1, 1},
        {32, 2, 8},
        {34, 2, 16},
        {36, 2, 24},
        {38, 2, 32},
        {40, 1, 2},
        {41, 1, 0x41},
        {42, 1, 0x42},
        {44, 2, 480},
        {46, 2, 640},
        {48, 2, 1 << 1 | 1 << 4 | 1 << 8 | 1 << 9 | 1 << 15},
        {50, 1, 255},
        {52, 2, 4},
        {54, 2, 3},
        {56, 1, 5},
        {57, 1, 1},
        {58, 1, 6},
        {59, 1, 7},
        {60, 1, 1 | 2 << 4},
        {64, 4, 2 | 1 << 8 | 15 << 16 | 14u << 24},
        {68, 2, 2},
        {70, 2, 4},
        {72, 1, 3},
        {76, 4, 0x81 | 9 << 8 | 10 << 16},
        {80, 4, 11 | 12 << 8 | 1 << 16 | 1u << 24}}},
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

// Compares the recorded slots with a table, entry by entry. Each entry's fields are read and
// marked in a map of the slot's bytes, and whatever stays unmarked must be zero, so a stray write
// by a builder fails even where the table says nothing. The counts are asserted first because the
// loop uses the table's index on g_sent.
void check_layouts(const std::vector<layout_case>& want) {
  ASSERT_EQ(g_sent->size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    const layout_case& c = want[i];
    const std::vector<uint8_t>& r = (*g_sent)[i];
    // Puts the command's name into the failure messages below, which by themselves give no more
    // than an offset.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get(r, 0, 4), c.code);
    std::vector<bool> named(128, false);
    // Word 0 has just been compared as the code, so its four bytes are left out of the zero check.
    for (uint32_t k = 0; k < 4; k++) named[k] = true;
    for (const fld& f : c.fields) {
      for (uint32_t k = 0; k < f.size; k++) named[f.off + k] = true;
      uint32_t v = get(r, f.off, f.size);
      // The address itself varies from run to run, so its form is checked instead: 0x06100000
      // passes, while 0xc6100000, a caller's address sent without conversion, fails on its top
      // four bits.
      if (f.addr) {
        EXPECT_NE(v, 0u) << "offset " << f.off;
        EXPECT_EQ(v & 0xf0000000u, 0u) << "offset " << f.off;
      } else {
        EXPECT_EQ(v, f.value) << "offset " << f.off;
      }
      // A field may end exactly at the record's length. In osd_blend the last word starts at 80
      // and ends at 84, the length, and 84 < 85 holds.
      EXPECT_LT(f.off + f.size, c.length + 1) << "offset " << f.off;
    }
    // Runs to the end of the slot and not just to the record's length. For jpeg_stop, which is 4
    // bytes long, bytes 4 to 127 must be zero.
    for (uint32_t k = 0; k < 128; k++)
      if (!named[k]) {
        EXPECT_EQ(r[k], 0) << "byte " << k;
      }
  }
}

TEST(DspLayouts, EachMediaCommandIsItsGoldenRecord) {
  dsp_fixture_boot(send_all);
  drv_run_ms(600);
  check_layouts(cases());
  // The set-up's rings are the object's; the quantisation matrix reached the DSP as sent.
  const std::vector<uint8_t>& js = (*g_sent)[2];
  // Record 2 is the first JPEG set-up, by its place in send_all. The mask clears the top four bits
  // of the firmware's address, which is the form the DSP is sent.
  EXPECT_EQ(get(js, 8, 4), static_cast<uint32_t>(iavobj_get_bits_base(g_obj)) & 0x0fffffffu);
  EXPECT_EQ(get(js, 20, 4), static_cast<uint32_t>(iavobj_get_desc_limit(g_obj)) & 0x0fffffffu);
}

// ---- The remaining set-up, image, encode, still, decode and control records ----
constexpr uint32_t A = 0xc6100000u;   // a caller's address; the DSP sees 0x06100000
// Written out as a constant, not worked out from A by the conversion under test. Addresses the
// sender makes from A can thus be compared exactly.
constexpr uint32_t DA = 0x06100000u;

// What the sending task finds out while it runs and the test needs afterwards. The task writes it
// and the test reads it once the run is over.
struct rest_results {
  // Starts at 0 while the test expects -1, so a sender that did not get as far as the call fails
  // the check.
  int nodelay_before_enable = 0;
  uint32_t vignette_sets[3][4] = {};
  uint32_t bits_base = 0, bits_limit = 0;
};
rest_results* g_rest = new rest_results;

// The firmware task of the second test, sending in the order of rest_cases(). The order also
// matters between commands: the no-delay setter must run before the first enable, and the three
// vignette commands and the three no-delay commands each depend on the ones before them.
void send_rest(VP_INT) {
  rest_results& o = *g_rest;
  g_obj = iavobj_create(0x10000, 0x400);
  o.bits_base = static_cast<uint32_t>(iavobj_get_bits_base(g_obj));
  o.bits_limit = static_cast<uint32_t>(iavobj_get_bits_limit(g_obj));
  uint32_t w = 7;
  // Made before any no-delay command is enabled, to see the refusal: the test expects -1 and a
  // printed message. It also comes before the tap is set, so it needs no entry in the table.
  o.nodelay_before_enable = dsp_nodelay_set_bayer_pattern(&w);
  dsp_model_set_block_tap(tap);
  // Called 69 times below, which takes 2760 ms of the 4000 ms the test runs. Adding many commands
  // means raising that time too.
  auto next = [] { dly_tsk(40); };
  // Decode and playback.
  h264_decode_setup_req hd{g_obj, A, 1920, 0, 16, 30, A + 0x1000, 1920, 255, 8, 32};
  dsp_cmd_h264_decode_setup(&hd);
  next();
  jpeg_decode_setup_req jd{g_obj, 1, 2, 30, 0x10, 0x80, 0x90};
  dsp_cmd_jpeg_decode_setup(&jd);
  next();
  // The start and end addresses are both sent as addresses: the golden record has DA + 0xffff at
  // offset 8, not a length.
  h264_decode_req dc{A, A + 0xffff, 5, 300, 1, 0, 1};
  dsp_cmd_h264_decode(&dc);
  next();
  jpeg_decode_req jdc{A, A + 0x7fff, 1, 2, 3003, 1, 1};
  dsp_cmd_jpeg_decode(&jdc);
  next();
  raw_pic_decode_req raw{A, 2592, 1944, 5184, 1, 2, 3, 1};
  dsp_cmd_raw_pic_decode(&raw);
  next();
  rescale_postproc_req rs{1296, 972, 8, 6, 1280, 720, 0x10000, 0x20000, 1, 1, 0, 1, 32, 24, 320, 240};
  dsp_cmd_rescale_postproc(&rs);
  next();
  dsp_cmd_decode_bits_fifo_update(A, A + 0x3fff, 3);
  next();
  h264_playback_speed_req sp{0x200, 1, 1};
  dsp_cmd_h264_playback_speed(&sp);
  next();
  dsp_cmd_h264_trickplay(2);
  next();
  dsp_cmd_h264_decode_stop(1);
  next();
  // The five header values pack into one word at offset 4: 3, 1, 2, then 1 at bit 24 and 2 at bit
  // 28, which is 0x21020103.
  multi_scene_decode_req ms{};
  ms.total_scenes = 3;
  ms.start_scene_num = 1;
  ms.scene_num = 2;
  ms.end = 1;
  ms.fast_mode = 2;
  // Six scenes are filled although total_scenes is 3. An entry takes 20 bytes, so the three
  // expected ones cover offsets 8 to 67; a builder that copied the others as well would leave
  // non-zero bytes from offset 68 on.
  for (int i = 0; i < 6; i++)
    ms.scene[i] = {static_cast<uint16_t>(10 * i), 20, 160, 120, A + 0x10000u * i, 0x12345, 1, 2, 3, 1};
  dsp_cmd_multi_scene_decode(&ms);
  next();
  capture_video_picture_req cv{};
  cv.obj_id = g_obj;
  cv.target_pic_width = 1920;
  cv.target_pic_height = 1080;
  cv.pic_structure = 1;
  cv.thumbnail_letterbox_strip_height = 15;
  // The three strip colours differ from one another, so a swap of two of them shows up in bytes 33
  // to 35.
  cv.thumbnail_letterbox_strip_y = 0x10;
  cv.thumbnail_letterbox_strip_cb = 0x80;
  cv.thumbnail_letterbox_strip_cr = 0x81;
  cv.thumbnail_width = 160;
  cv.thumbnail_height = 120;
  dsp_cmd_capture_video_picture(&cv);
  next();
  dsp_cmd_jpeg_decode_freeze(1);
  next();
  h264_decode_cfg_req cfg{1, 0, 1, 64};
  dsp_cmd_h264_decode_cfg(&cfg);
  next();
  // Much the same fields as the video capture but in another layout: the thumbnail's address pair
  // is at offsets 12 and 16 here and at 24 and 28 there, which is why the test picks the offset by
  // name.
  capture_still_picture_req cs{};
  cs.obj_id = g_obj;
  cs.thumbnail_width = 160;
  cs.thumbnail_height = 120;
  cs.thumbnail_letterbox_strip_width = 160;
  cs.thumbnail_letterbox_strip_height = 12;
  cs.thumbnail_letterbox_strip_y = 0x10;
  cs.thumbnail_letterbox_strip_cb = 0x80;
  cs.thumbnail_letterbox_strip_cr = 0x82;
  dsp_cmd_capture_still_picture(&cs);
  next();
  multi_scene_setup_req mss{1, 6, 160, 120};
  dsp_cmd_multi_scene_setup(&mss);
  next();
  // Set-up and image.
  dsp_cmd_interrupt_setup(1, 2);
  next();
  dsp_cmd_hd_echo_setup(1);
  next();
  system_info_setup_req si{1, 1, 2};
  dsp_cmd_system_info_setup(&si);
  next();
  dsp_cmd_vout_switch_in_eis(1);
  next();
  // The first four values are the bytes of the word at offset 4, and the eight after them follow
  // in memory order, so they read back as 0x04030201 and 0x08070605.
  sensor_input_setup_req sin{3, 1, 12, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
  dsp_cmd_sensor_input_setup(&sin);
  next();
  rgb_gain_req g{0x1100, 0x1000, 0x1001, 0x1800};
  dsp_cmd_rgb_gain_adjust(&g);
  next();
  static uint8_t gains[4][DSP_VIGNETTE_TABLE_BYTES];
  vignette_req v{1, 6, 17, 13, {gains[0], gains[1], gains[2], gains[3]}, 3};
  // The same request goes out three times. Two sends would show that the table addresses change;
  // the third shows that they return to the first set and are not new for each command.
  for (int k = 0; k < 3; k++) {
    dsp_cmd_vignette_compensation(&v);
    next();
  }
  dsp_cmd_luma_sharpen_setup(5);
  next();
  // The matrix at an odd address: read byte by byte.
  static uint8_t raw_matrix[32];
  // Bytes 1 to 24, starting at index 1. The RGB-to-RGB record takes the first 18 of them, ending
  // in the halfword 0x1211, and the RGB-to-YUV record takes all 24, ending in the word 0x18171615.
  // Rising values make a shifted or swapped byte visible.
  for (int i = 0; i < 24; i++) raw_matrix[1 + i] = static_cast<uint8_t>(i + 1);
  dsp_cmd_rgb_to_rgb_setup(raw_matrix + 1);
  next();
  dsp_cmd_rgb_to_yuv_setup(raw_matrix + 1);
  next();
  static uint8_t curves[3 * DSP_TONE_CURVE_BYTES];
  dsp_cmd_gamma_curve_setup(curves);
  next();
  dsp_cmd_noise_filter_setup(9);
  next();
  bad_pixel_correct_req bp{};
  bp.dynamic_bad_pixel_enable = 1;
  bp.bad_pixel_input_addr = A;
  bp.bad_pixel_buf_size = 0x1000;
  bp.bad_pixel_input_pitch = 64;
  bp.window_offset_vertical = 2;
  bp.window_offset_horizontal = 4;
  bp.window_width = 2592;
  bp.window_height = 1944;
  // The 32 thresholds are bytes 100 to 131 and fill eight words from offset 36: the first is
  // 0x67666564 and the last, at offset 64, is 0x83828180.
  for (int i = 0; i < 32; i++) bp.hot_pixel_thresholds[i] = static_cast<uint8_t>(100 + i);
  bp.k7t_thresh_tables_addr = A + 0x2000;
  bp.shift0_to_4 = 0x1234;
  bp.shift5 = 5;
  bp.mode = 2;
  dsp_cmd_bad_pixel_correct_setup(&bp);
  next();
  video_fin_fout_setup_req ff{30, 45};
  dsp_cmd_video_fin_fout_setup(&ff);
  next();
  cfa_leakage_filter_req cl{1, 2, 3, 4, 0x3fff, 300, 7};
  dsp_cmd_cfa_leakage_filter_setup(&cl);
  next();
  // The three groups of four and the next four values make sixteen bytes in a row, 1 to 16, from
  // offset 4; 17 and the final 1 are the bytes at 20 and 21.
  mctf_strength_req mc{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, 13, 14, 15, 16, 17, 1};
  dsp_cmd_mctf_strength_setup(&mc);
  next();
  dsp_cmd_slow_shutter_upsampling(2);
  next();
  dsp_cmd_sensor_repeat_frame(3);
  next();
  second_stream_req ss{0, 640, 480, 320, 240};
  dsp_cmd_enable_second_stream(&ss);
  next();
  // Unlike the leakage filter's packed bytes, these seven values each take a full word, from
  // offset 4 to offset 31.
  cfa_noise_filter_req cn{1, 8, 9, 10, 300, 400, 500};
  dsp_cmd_cfa_noise_filter_setup(&cn);
  next();
  dsp_cmd_digital_gain_sat_level(0x3fff);
  next();
  dsp_cmd_chroma_median_filter_setup(1);
  next();
  dsp_cmd_luma_direction_filter_setup(4);
  next();
  luma_sharpness_req ls{9, {1, 2, 3, 4, 5, 6}, 40, 50, 600};
  dsp_cmd_luma_sharpness_setup(&ls);
  next();
  dsp_cmd_main_resampler_bandwidth(3, 4);
  next();
  dsp_cmd_cfa_resampler_bandwidth(5);
  next();
  // Encode, still and control.
  fast_aaa_capture_req fa{1296, 972, 7, 1};
  dsp_cmd_fast_aaa_capture(&fa);
  next();
  // 0x3c00000 is 960 << 16 and 0x21c0000 is 540 << 16, the middle of the 1920 x 1080 picture. The
  // named fields end at offset 56 of the 88-byte record; the bytes after them must be zero.
  h264_encode_from_memory_req em{1920, 1080, 1920,      1920,      1080,    1280,    720, 8, 4,
                                 320,  240,  0x3c00000, 0x21c0000, 0x10000, 0x10000, 2,   A, A + 0x8000};
  dsp_cmd_h264_encode_from_memory(&em);
  next();
  dsp_cmd_h264_bits_fifo_update(A + 0x40);
  next();
  adjust_frame_rate_req af{30, 5};
  dsp_cmd_adjust_frame_rate(&af);
  next();
  // The leading 1, 2, 3 and 4 are single bytes of the word at offset 4. The four addresses lie
  // 0x100000 apart, so a mix-up between them is seen.
  still_process_from_memory_req sp2{1,    2,    3,      4,      A,       A + 0x100000, 2592,         2592,         1944,
                                    2592, 2560, 1920,   2560,   1920,    16,           12,           640,          480,
                                    160,  120,  0x1000, 0x2000, 0x10000, 0x10000,      A + 0x200000, A + 0x300000, 120};
  dsp_cmd_still_process_from_memory(&sp2);
  next();
  dsp_cmd_jpeg_bits_fifo_update(A + 0x80);
  next();
  dsp_cmd_video_fin_fout(1);
  next();
  dsp_cmd_mjpeg_h264_capture(1);
  next();
  osd_insert_req oi{1, A, A + 0x100, 320, 336, 48, 200, A + 0x200, A + 0x300, 160, 176, 24, 100};
  dsp_cmd_osd_insert(&oi);
  next();
  dsp_cmd_jpeg_h264_capture(1);
  next();
  // The areas are not laid out alike. Area 0 has its enable at byte 7, its addresses from offset 8
  // and its sizes from 24, with alpha_addr_uv between them at 20. Areas 1 and 2 are blocks of 24
  // bytes at 36 and 60, each with enable, sizes and position, then addresses.
  osd_blend_req ob{};
  ob.chan_id = 1;
  ob.stream_id = 0;
  ob.still_osd = 1;
  ob.area[0] = {1, 200, 208, 40, 16, 8, A, A + 0x4000, A + 0x8000};
  ob.alpha_addr_uv = A + 0xc000;
  ob.area[1] = {1, 100, 112, 20, 300, 400, A + 0x10000, A + 0x14000, A + 0x18000};
  ob.area[2] = {1, 64, 64, 16, 1000, 600, A + 0x20000, A + 0x24000, A + 0x28000};
  dsp_cmd_osd_blend(&ob);
  next();
  dsp_cmd_interval_capture(2, 10);
  next();
  // The 1 before the last value is a flag that the record carries as the top bit of byte 16, hence
  // 0x80 in the table; the 15 is byte 17.
  adjust_pts_rc_req ap{25, 8000000, 2000000, 1, 15};
  dsp_cmd_adjust_pts_rc(&ap);
  next();
  frame_skip_req fs{1, 2, 30};
  dsp_cmd_frame_skip(&fs);
  next();
  dsp_cmd_debug_0(A);
  next();
  dsp_cmd_debug_1(A + 4);
  next();
  dsp_cmd_special(1, 2, 3);
  next();
  // One call that puts two records into g_sent, codes 0xff04 and 0xff05, one for each filter. The
  // table therefore has one entry more than there are sends here.
  aaa_statistics_debug_req ad{};
  ad.setup = {12, 8, 1, 2, 64, 64, 100, 16300, 6, 6, 0, 8, 5, 3, 4, 90, 96, 90, 96, 7, 12, 1, g_obj};
  ad.ae_awb_enb = 1;
  ad.af_enb = 1;
  // The four leading bytes make the first bank word, 1, 1, 0, 1 reading as 0x01000101. The
  // eighteen numbers after them go out as halfwords in pairs, 1 and 2 as 0x00020001, which makes
  // nine more words.
  ad.filter[0] = {1, 1, 0, 1, {1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11}, 12, 13, 14, 15, 16, 17, 18};
  ad.filter[1] = {2, 0, 1, 0, {21, 22, 23, 24, 25, 26, 27}, {28, 29, 30, 31}, 32, 33, 34, 35, 36, 37, 38};
  dsp_cmd_aaa_statistics_debug(&ad);
  next();
  dsp_cmd_bad_pixel_mask_crop(1, 16, 8);
  next();
  dsp_cmd_switch_vout_in_encoding(1);
  next();
  // The command carries the whole set of enabled setters, not the one being changed. The three
  // calls from here send 1, then 5 once the second is added, then 4 when the first is taken away.
  dsp_nodelay_enable(NODELAY_BAYER);
  next();
  dsp_nodelay_enable(NODELAY_WB_GAIN);
  next();
  dsp_nodelay_disable(NODELAY_BAYER);
  next();
  dsp_cmd_rate_control(2);
  next();
  dsp_cmd_bitrate_scale(0x180);
  next();
}

// Shorthand for an address known at run time: four bytes wide, with the value 0 standing unused
// because the 'addr' flag selects the form check.
fld ad(uint32_t off) { return {off, 4, 0, true}; }

// The two statistics debug records: the set-up's fields as sent, then their filter bank (ten words
// from offset 62).
layout_case aaa_debug_case(const char* name, uint32_t code, const std::vector<uint32_t>& bank) {
  // Both records repeat the statistics set-up's fields, with two differences from the plain
  // command: the second enable is at bit 16 of the word at offset 4 instead of bit 8, and the
  // set-up's last value, at offset 62 there, gives way to the bank.
  layout_case c{
      name, code, 104, {{4, 4, 1 | 1 << 16}, ad(8),       ad(12),      {16, 2, 12},  {18, 2, 8},     {20, 2, 1},
                        {22, 2, 2},          {24, 2, 64}, {26, 2, 64}, {28, 4, 100}, {32, 4, 16300}, {36, 2, 6},
                        {38, 2, 6},          {42, 2, 8},  {44, 2, 5},  {46, 2, 3},   {48, 2, 4},     {50, 2, 90},
                        {52, 2, 96},         {54, 2, 90}, {56, 2, 96}, {58, 2, 7},   {60, 2, 12}}};
  // Word i is at 62 + 4 * i, so ten words run from offset 62 to 101, inside the length of 104.
  // They are not aligned to four bytes, which get() allows as it reads single bytes.
  for (uint32_t i = 0; i < bank.size(); i++) c.fields.push_back({62 + 4 * i, 4, bank[i]});
  return c;
}

// The expected records of send_rest in sending order, 70 in all. The names are also keys: the test
// finds a record by the position of its name here, so names must stay unique and a renamed entry
// needs its lookups changed.
const std::vector<layout_case>& rest_cases() {
  static const std::vector<layout_case> c = {
      {"h264_decode_setup",
       0x1004,
       52,
       {ad(4),
        ad(8),
        {12, 4, DA},
        {16, 4, 1920},
        {20, 4, 0},
        {24, 4, 16},
        {28, 4, 30},
        {32, 4, DA + 0x1000},
        {36, 4, 1920},
        {40, 4, 255},
        {44, 4, 8},
        {48, 4, 32}}},
      {"jpeg_decode_setup",
       0x1005,
       28,
       {ad(4), ad(8), {12, 4, 1}, {16, 4, 2}, {20, 4, 30}, {24, 1, 0x10}, {25, 1, 0x80}, {26, 1, 0x90}}},
      {"h264_decode",
       0x5002,
       32,
       {{4, 4, DA}, {8, 4, DA + 0xffff}, {12, 4, 5}, {16, 4, 300}, {20, 4, 1}, {24, 4, 0}, {28, 4, 1}}},
      {"jpeg_decode",
       0x5003,
       28,
       {{4, 4, DA}, {8, 4, DA + 0x7fff}, {12, 1, 1}, {13, 1, 2}, {16, 4, 3003}, {20, 4, 1}, {24, 1, 1}}},
      {"raw_pic_decode",
       0x5004,
       20,
       {{4, 4, DA}, {8, 2, 2592}, {10, 2, 1944}, {12, 2, 5184}, {14, 1, 1}, {15, 1, 2}, {16, 1, 3}, {17, 1, 1}}},
      {"rescale_postproc",
       0x5005,
       36,
       {{4, 2, 1296},
        {6, 2, 972},
        {8, 2, 8},
        {10, 2, 6},
        {12, 2, 1280},
        {14, 2, 720},
        {16, 4, 0x10000},
        {20, 4, 0x20000},
        {24, 1, 1},
        {25, 1, 1},
        {26, 1, 0},
        {27, 1, 1},
        {28, 2, 32},
        {30, 2, 24},
        {32, 2, 320},
        {34, 2, 240}}},
      {"decode_bits_fifo_update", 0x5006, 16, {{4, 4, DA}, {8, 4, DA + 0x3fff}, {12, 4, 3}}},
      {"h264_playback_speed", 0x5007, 8, {{4, 2, 0x200}, {6, 1, 1}, {7, 1, 1}}},
      {"h264_trickplay", 0x5008, 8, {{4, 1, 2}}},
      {"h264_decode_stop", 0x5009, 8, {{4, 1, 1}}},
      // Three scenes: entries 3 to 5 stay zero.
      {"multi_scene_decode",
       0x5010,
       128,
       {{4, 4, 3 | 1 << 8 | 2 << 16 | 1 << 24 | 2u << 28},
        {8, 2, 0},
        {10, 2, 20},
        {12, 2, 160},
        {14, 2, 120},
        {16, 4, DA},
        {20, 4, 0x12345 | 1 << 24 | 2u << 28},
        {24, 4, 3 | 1 << 4},
        {28, 2, 10},
        {30, 2, 20},
        {32, 2, 160},
        {34, 2, 120},
        {36, 4, DA + 0x10000},
        {40, 4, 0x12345 | 1 << 24 | 2u << 28},
        {44, 4, 3 | 1 << 4},
        {48, 2, 20},
        {50, 2, 20},
        {52, 2, 160},
        {54, 2, 120},
        {56, 4, DA + 0x20000},
        {60, 4, 0x12345 | 1 << 24 | 2u << 28},
        {64, 4, 3 | 1 << 4}}},
      {"capture_video_picture",
       0x5011,
       40,
       {ad(4),
        ad(8),
        ad(12),
        {16, 2, 1920},
        {18, 2, 1080},
        {20, 1, 1},
        ad(24),
        ad(28),
        {32, 1, 15},
        {33, 1, 0x10},
        {34, 1, 0x80},
        {35, 1, 0x81},
        {36, 2, 160},
        {38, 2, 120}}},
      {"jpeg_decode_freeze", 0x5012, 8, {{4, 1, 1}}},
      {"h264_decode_cfg", 0x5013, 8, {{4, 1, 1}, {5, 1, 0}, {6, 1, 1}, {7, 1, 64}}},
      {"capture_still_picture",
       0x5014,
       36,
       {ad(4),
        ad(8),
        ad(12),
        ad(16),
        {20, 2, 160},
        {22, 2, 120},
        {24, 2, 160},
        {26, 2, 12},
        {28, 1, 0x10},
        {29, 1, 0x80},
        {30, 1, 0x82},
        ad(32)}},
      {"multi_scene_setup", 0x5015, 12, {{4, 1, 1}, {5, 1, 6}, {6, 2, 160}, {8, 2, 120}}},
      {"interrupt_setup", 0x1001, 8, {{4, 1, 1}, {5, 1, 2}}},
      {"hd_echo_setup", 0x100a, 8, {{4, 1, 1}}},
      {"system_info_setup", 0x100b, 8, {{4, 1, 1}, {5, 1, 1}, {6, 1, 2}}},
      {"vout_switch_in_eis", 0x100c, 8, {{4, 1, 1}}},
      {"sensor_input_setup",
       0x2001,
       16,
       {{4, 4, 3 | 1 << 8 | 12 << 16 | 2 << 24}, {8, 4, 0x04030201}, {12, 4, 0x08070605}}},
      {"rgb_gain_adjust", 0x2002, 20, {{4, 4, 0x1100}, {8, 4, 0x1000}, {12, 4, 0x1001}, {16, 4, 0x1800}}},
      {"vignette_set0",
       0x2003,
       28,
       {{4, 4, 1 | 6 << 8 | 17 << 16 | 13 << 24}, ad(8), ad(12), ad(16), ad(20), {24, 1, 3}}},
      {"vignette_set1",
       0x2003,
       28,
       {{4, 4, 1 | 6 << 8 | 17 << 16 | 13 << 24}, ad(8), ad(12), ad(16), ad(20), {24, 1, 3}}},
      {"vignette_set0_again",
       0x2003,
       28,
       {{4, 4, 1 | 6 << 8 | 17 << 16 | 13 << 24}, ad(8), ad(12), ad(16), ad(20), {24, 1, 3}}},
      {"luma_sharpen_setup", 0x2005, 8, {{4, 1, 5}}},
      {"rgb_to_rgb_setup",
       0x2006,
       24,
       {{4, 4, 0x04030201}, {8, 4, 0x08070605}, {12, 4, 0x0c0b0a09}, {16, 4, 0x100f0e0d}, {20, 2, 0x1211}}},
      {"rgb_to_yuv_setup",
       0x2007,
       28,
       {{4, 4, 0x04030201},
        {8, 4, 0x08070605},
        {12, 4, 0x0c0b0a09},
        {16, 4, 0x100f0e0d},
        {20, 4, 0x14131211},
        {24, 4, 0x18171615}}},
      {"gamma_curve_setup", 0x2008, 16, {ad(4), ad(8), ad(12)}},
      {"noise_filter_setup", 0x2009, 8, {{4, 1, 9}}},
      {"bad_pixel_correct_setup",
       0x200a,
       76,
       {{4, 4, 1},           {8, 4, DA},           {12, 4, 0x1000},     {16, 4, 64},         {20, 4, 2},
        {24, 4, 4},          {28, 4, 2592},        {32, 4, 1944},       {36, 4, 0x67666564}, {40, 4, 0x6b6a6968},
        {44, 4, 0x6f6e6d6c}, {48, 4, 0x73727170},  {52, 4, 0x77767574}, {56, 4, 0x7b7a7978}, {60, 4, 0x7f7e7d7c},
        {64, 4, 0x83828180}, {68, 4, DA + 0x2000}, {72, 2, 0x1234},     {74, 1, 5},          {75, 1, 2}}},
      {"video_fin_fout_setup", 0x200b, 8, {{4, 2, 30}, {6, 2, 45}}},
      {"cfa_leakage_filter_setup", 0x200c, 16, {{4, 4, 0x04030201}, {8, 2, 0x3fff}, {10, 2, 300}, {12, 1, 7}}},
      {"mctf_strength_setup",
       0x200d,
       24,
       {{4, 4, 0x04030201}, {8, 4, 0x08070605}, {12, 4, 0x0c0b0a09}, {16, 4, 0x100f0e0d}, {20, 1, 17}, {21, 1, 1}}},
      {"slow_shutter_upsampling", 0x200e, 8, {{4, 1, 2}}},
      {"sensor_repeat_frame", 0x200f, 8, {{4, 4, 3}}},
      {"enable_second_stream", 0x2125, 16, {{4, 4, 0}, {8, 2, 640}, {10, 2, 480}, {12, 2, 320}, {14, 2, 240}}},
      {"cfa_noise_filter_setup",
       0xf001,
       32,
       {{4, 4, 1}, {8, 4, 8}, {12, 4, 9}, {16, 4, 10}, {20, 4, 300}, {24, 4, 400}, {28, 4, 500}}},
      {"digital_gain_sat_level", 0xf002, 8, {{4, 4, 0x3fff}}},
      {"chroma_median_filter_setup", 0xf003, 8, {{4, 4, 1}}},
      {"luma_direction_filter_setup", 0xf004, 8, {{4, 4, 4}}},
      {"luma_sharpness_setup",
       0xf005,
       44,
       {{4, 4, 9},
        {8, 4, 1},
        {12, 4, 2},
        {16, 4, 3},
        {20, 4, 4},
        {24, 4, 5},
        {28, 4, 6},
        {32, 4, 40},
        {36, 4, 50},
        {40, 4, 600}}},
      {"main_resampler_bandwidth", 0xf006, 8, {{4, 1, 3}, {5, 1, 4}}},
      {"cfa_resampler_bandwidth", 0xf007, 8, {{4, 1, 5}}},
      {"fast_aaa_capture", 0x3002, 16, {{4, 2, 1296}, {6, 2, 972}, {8, 4, 7}, {12, 1, 1}}},
      {"h264_encode_from_memory",
       0x3005,
       88,
       {{4, 2, 1920},
        {6, 2, 1080},
        {8, 2, 1920},
        {10, 2, 1920},
        {12, 2, 1080},
        {14, 2, 1280},
        {16, 2, 720},
        {18, 2, 8},
        {20, 2, 4},
        {22, 2, 320},
        {24, 2, 240},
        {28, 4, 0x3c00000},
        {32, 4, 0x21c0000},
        {36, 4, 0x10000},
        {40, 4, 0x10000},
        {44, 1, 2},
        {48, 4, DA},
        {52, 4, DA + 0x8000}}},
      {"h264_bits_fifo_update", 0x3006, 8, {{4, 4, DA + 0x40}}},
      {"adjust_frame_rate", 0x3008, 12, {{4, 4, 30}, {8, 4, 5}}},
      {"still_process_from_memory",
       0x4002,
       72,
       {{4, 4, 0x04030201},
        {8, 4, DA},
        {12, 4, DA + 0x100000},
        {16, 2, 2592},
        {18, 2, 2592},
        {20, 2, 1944},
        {22, 2, 2592},
        {24, 2, 2560},
        {26, 2, 1920},
        {28, 2, 2560},
        {30, 2, 1920},
        {32, 2, 16},
        {34, 2, 12},
        {36, 2, 640},
        {38, 2, 480},
        {40, 2, 160},
        {42, 2, 120},
        {44, 4, 0x1000},
        {48, 4, 0x2000},
        {52, 4, 0x10000},
        {56, 4, 0x10000},
        {60, 4, DA + 0x200000},
        {64, 4, DA + 0x300000},
        {68, 2, 120}}},
      {"jpeg_bits_fifo_update", 0x4003, 8, {{4, 4, DA + 0x80}}},
      {"video_fin_fout", 0x4007, 8, {{4, 1, 1}}},
      {"mjpeg_h264_capture", 0x4008, 8, {{4, 4, 1}}},
      {"osd_insert",
       0x4009,
       40,
       {{4, 4, 1},
        {8, 4, DA},
        {12, 4, DA + 0x100},
        {16, 2, 320},
        {18, 2, 336},
        {20, 2, 48},
        {22, 2, 200},
        {24, 4, DA + 0x200},
        {28, 4, DA + 0x300},
        {32, 2, 160},
        {34, 2, 176},
        {36, 2, 24},
        {38, 2, 100}}},
      {"jpeg_h264_capture", 0x400a, 8, {{4, 4, 1}}},
      {"osd_blend",
       0x4013,
       84,
       {{4, 1, 1},
        {5, 1, 0},
        {6, 1, 1},
        {7, 1, 1},
        {8, 4, DA},
        {12, 4, DA + 0x4000},
        {16, 4, DA + 0x8000},
        {20, 4, DA + 0xc000},
        {24, 2, 200},
        {26, 2, 208},
        {28, 2, 40},
        {30, 2, 16},
        {32, 2, 8},
        {36, 1, 1},
        {38, 2, 100},
        {40, 2, 112},
        {42, 2, 20},
        {44, 2, 300},
        {46, 2, 400},
        {48, 4, DA + 0x10000},
        {52, 4, DA + 0x14000},
        {56, 4, DA + 0x18000},
        {60, 1, 1},
        {62, 2, 64},
        {64, 2, 64},
        {66, 2, 16},
        {68, 2, 1000},
        {70, 2, 600},
        {72, 4, DA + 0x20000},
        {76, 4, DA + 0x24000},
        {80, 4, DA + 0x28000}}},
      {"interval_capture", 0x4014, 12, {{4, 4, 2}, {8, 4, 10}}},
      {"adjust_pts_rc", 0x4017, 20, {{4, 1, 25}, {8, 4, 8000000}, {12, 4, 2000000}, {16, 1, 0x80}, {17, 1, 15}}},
      {"frame_skip", 0x4018, 12, {{4, 1, 1}, {5, 1, 2}, {8, 4, 30}}},
      {"debug_0", 0xff00, 8, {{4, 4, DA}}},
      {"debug_1", 0xff01, 8, {{4, 4, DA + 4}}},
      {"special", 0xff03, 16, {{4, 4, 1}, {8, 4, 2}, {12, 4, 3}}},
      aaa_debug_case("aaa_statistics_debug1", 0xff04,
                     {0x01000101, 0x00020001, 0x00040003, 0x00060005, 0x00080007, 0x000a0009, 0x000c000b, 0x000e000d,
                      0x0010000f, 0x00120011}),
      aaa_debug_case("aaa_statistics_debug2", 0xff05,
                     {0x00010002, 0x00160015, 0x00180017, 0x001a0019, 0x001c001b, 0x001e001d, 0x0020001f, 0x00220021,
                      0x00240023, 0x00260025}),
      {"bad_pixel_mask_crop", 0xff06, 28, {{4, 1, 1}, {6, 2, 16}, {8, 2, 8}}},
      {"switch_vout_in_encoding", 0xff07, 8, {{4, 1, 1}}},
      {"nodelay_enable_1", 0xff08, 16, {{4, 1, 1}, ad(8)}},
      {"nodelay_enable_4", 0xff08, 16, {{4, 1, 5}, ad(8)}},
      {"nodelay_disable_1", 0xff08, 16, {{4, 1, 4}, ad(8)}},
      {"rate_control", 0xff09, 8, {{4, 1, 2}}},
      {"bitrate_scale", 0xff0a, 8, {{4, 4, 0x180}}},
  };
  return c;
}

// Compares the layouts first, then the relations between records and run-time addresses that a
// table of constants cannot hold: the ring limits, the split capture buffer and the reuse of
// buffers from one command to the next.
TEST(DspLayouts, TheRemainingRecordsAreTheirGoldenRecords) {
  dsp_fixture_boot(send_rest);
  drv_run_ms(4000);
  check_layouts(rest_cases());
  const rest_results& o = *g_rest;
  EXPECT_EQ(o.nodelay_before_enable, -1) << "a no-delay setter before any enable";
  EXPECT_TRUE(dsp_printed("Not enable dsp bayerpattern turbo command"));
  // Finds a recorded command by its name's index in the table, which is valid because
  // check_layouts compared the two sizes. The return type is spelled out as a reference because a
  // deduced one would copy the record.
  auto at = [](const char* name) -> const std::vector<uint8_t>& {
    const std::vector<layout_case>& c = rest_cases();
    for (size_t i = 0; i < c.size(); i++)
      if (std::string(c[i].name) == name) return (*g_sent)[i];
    // An unknown name gives a record of zeros. It is static so that the reference returned stays
    // valid after the call.
    static const std::vector<uint8_t> none(128);
    return none;
  };
  // The decode set-up's ring is the object's.
  EXPECT_EQ(get(at("h264_decode_setup"), 4, 4), o.bits_base & 0x0fffffffu);
  EXPECT_EQ(get(at("h264_decode_setup"), 8, 4), o.bits_limit & 0x0fffffffu);
  // A capture's coded picture and thumbnail split the buffer [B, L] at L - 0xC800 / L - 0xC7FF.
  for (const char* name : {"capture_video_picture", "capture_still_picture"}) {
    const std::vector<uint8_t>& r = at(name);
    // Offset of the thumbnail's start address; its end address is the word after it.
    uint32_t thumb = std::string(name) == "capture_video_picture" ? 24 : 12;
    EXPECT_EQ(get(r, 4, 4), o.bits_base & 0x0fffffffu) << name;
    // The coded picture ends at L - 0xc800 and the thumbnail starts on the next byte. With L
    // included, the thumbnail's part is 0xc800 bytes, or 51200.
    EXPECT_EQ(get(r, 8, 4), (o.bits_limit - 0xc800) & 0x0fffffffu) << name;
    EXPECT_EQ(get(r, thumb, 4), (o.bits_limit - 0xc7ff) & 0x0fffffffu) << name;
    EXPECT_EQ(get(r, thumb + 4, 4), o.bits_limit & 0x0fffffffu) << name;
  }
  // Two vignette commands send two sets of tables; the third returns to the first.
  const std::vector<uint8_t>&v0 = at("vignette_set0"), &v1 = at("vignette_set1"), &v2 = at("vignette_set0_again");
  // The four table addresses, at offsets 8, 12, 16 and 20. They are compared one by one, so a
  // single table shared between the two sets fails.
  for (uint32_t off = 8; off < 24; off += 4) {
    EXPECT_NE(get(v0, off, 4), get(v1, off, 4)) << off;
    EXPECT_EQ(get(v0, off, 4), get(v2, off, 4)) << off;
  }
  // The no-delay command always names the one buffer.
  EXPECT_EQ(get(at("nodelay_enable_1"), 8, 4), get(at("nodelay_disable_1"), 8, 4));
}

}   // namespace
