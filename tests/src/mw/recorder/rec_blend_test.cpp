// The movie recorder's G-blending command on the chip models with the DSP booted: refused while
// G-blending is off and for modes past its three areas, checked against the encode size and the
// DSP's blending room (by a table of region totals), sent with the OSD blend command only when the
// checks pass, kept for the recording's start while the encoder is idle. And a bitmap drawn into a
// blending area by the GUI, resized, recorded: the decoded movie shows the area's planes.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "drv_harness.h"
#include "kernel.h"
#include "rec_fixture.h"
#include "rom_program.h"
#include "src/storage/romfs.h"
#include "src/mw/recorder/rec_mmgr.h"
#include "mw_card.h"
#include "src/dsp/dsp_cmd.h"
#include "src/gui/gobj_blend.h"
#include "src/gui/gobj_layouts.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/recorder/rec.h"
#include "src/mw/recorder/rec_av.h"
#include "src/mw/recorder/rec_blend.h"
#include "src/mw/recorder/rec_still.h"
#include "src/mw/recorder/rec_support.h"
#include "src/mw/recorder/rec_tcmd.h"
#include "src/system/memmap.h"
#include "tests/harness/file_bytes.h"

namespace {

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }
int32_t rec_cmd(uint32_t cmd, uintptr_t arg) { return mw_recorder_func(cmd, 1, arg); }

int blend_commands() { return drv_count_printed("OSD blend command"); }

}   // namespace

TEST(RecBlend, TheCommandIsRefusedOffAndPastItsAreasAndSendsOnlyWhatPassesItsChecks) {
  int off = 0, mode0 = 0, mode7 = 0, bad_off_mode = 0, idle_kept = 0, pending = 0, outside = 0, over = 0,
      option_off = 0, sent_after = 0, sent_before = 0, over_sent = 0, option_sent = 0;
  std::vector<int> totals;
  ASSERT_TRUE(rec_run("", [&] {
    rec_console_opts o;
    rec_console_configure(o);   // 1280 x 720
    void* raw = nullptr;
    void* mem = nullptr;
    get_align_buf(&mem, &raw, 3 * 256 * 64, 32, 1);
    auto* m = static_cast<uint8_t*>(mem);
    rec_blend_region r{1, 1000, 600, 256, 256, 64, m, m + 256 * 64, m + 2 * 256 * 64};
    rec_blend_set one{1, 1, {&r, nullptr, nullptr}};
    off = rec_cmd(0xBA002059, p(&one));
    rec_cmd(0xBA002058, 1);
    rec_blend_set m0{0, 1, {&r}}, m7{7, 1, {&r}}, stop2{2, 0, {}};
    mode0 = rec_cmd(0xBA002059, p(&m0));
    mode7 = rec_cmd(0xBA002059, p(&m7));
    bad_off_mode = rec_cmd(0xBA002059, p(&stop2));
    dsp_cmd_state.log_on = 1;
    rec_av_ctx_t* c = rec_av_inst(0);
    // Idle: the area waits for the recording's start.
    mw_recorder_core_set(0xBA008011, 1);
    idle_kept = rec_cmd(0xBA002059, p(&one));
    sent_before = blend_commands();
    pending = rec_blend_apply_pending(c);
    sent_after = blend_commands();
    // A region leaving the picture is reported, and still sent.
    rec_blend_region wide{1, 1200, 680, 128, 128, 64, m, m + 256 * 64, m + 2 * 256 * 64};
    rec_blend_set w{1, 1, {&wide}};
    rec_cmd(0xBA002059, p(&w));
    outside = rec_blend_apply_pending(c);
    // Totals of the room check, the third region counted by its pitch.
    struct total_row {
      uint16_t w1, h1, w2, h2, pitch3, w3, h3;
    };
    const total_row rows[] = {{65535, 1, 11265, 1, 0, 0, 0},
                              {65535, 1, 11266, 1, 0, 0, 0},
                              {320, 200, 0, 0, 160, 2, 80},
                              {320, 200, 0, 0, 161, 2, 80}};
    for (const total_row& t : rows) {
      c->blend_area[0] = osd_blend_req{};
      c->blend_area[0].area[0] = {1, t.w1, t.w1, t.h1, 0, 0, 0, 0, 0};
      c->blend_area[0].area[1] = {uint8_t(t.w2 != 0), t.w2, t.w2, t.h2, 0, 0, 0, 0, 0};
      c->blend_area[0].area[2] = {uint8_t(t.pitch3 != 0), t.w3, t.pitch3, t.h3, 0, 0, 0, 0, 0};
      totals.push_back(rec_blend_check(c, 2, 0));
    }
    // Through the command: 76,804 pixels are refused at the start, nothing sent.
    rec_blend_region big{1, 0, 0, 322, 322, 240, m, m, m};
    rec_blend_set b{1, 1, {&big}};
    rec_cmd(0xBA002059, p(&b));
    int before = blend_commands();
    over = rec_blend_apply_pending(c);
    over_sent = blend_commands() - before;
    // Without core option 3 the geometry check refuses.
    mw_recorder_core_set(0xBA008011, 0);
    rec_cmd(0xBA002059, p(&one));
    before = blend_commands();
    option_off = rec_blend_apply_pending(c);
    option_sent = blend_commands() - before;
    rel_align_buf(raw, 1);
  }));
  EXPECT_EQ(off, -1);
  EXPECT_TRUE(drv_printed("WARNING: Do G-blending failed! G-blending is not turned on."));
  EXPECT_EQ(mode0, -1) << "mode 0 would take area -1";
  EXPECT_EQ(mode7, -1) << "mode 7 would take area 3";
  EXPECT_EQ(bad_off_mode, -1);
  EXPECT_TRUE(drv_printed("ERR: blending mode 2 in av_pipeline is not allowed!"));
  EXPECT_EQ(idle_kept, 0);
  EXPECT_EQ(pending, 0);
  EXPECT_EQ(sent_after - sent_before, 1) << "sent at the recording's start";
  EXPECT_EQ(outside, 0);
  EXPECT_TRUE(drv_printed("ERR: area[0] offset_x 1200 + pitch 128 > encode_w 1280 !"));
  EXPECT_TRUE(drv_printed("ERR: area[0] offset_y 680 + height 64 > encode_h 720 !"));
  EXPECT_EQ(totals, (std::vector<int>{1, 0, 1, 0})) << "76,800 pixels fit, 76,801 do not";
  EXPECT_TRUE(drv_printed("ERR: blending area 0 cannot exceed 75*32*32 !"));
  EXPECT_EQ(over, -1);
  EXPECT_EQ(over_sent, 0) << "nothing reaches the DSP";
  EXPECT_EQ(option_off, -1);
  EXPECT_EQ(option_sent, 0);
}

namespace {

std::vector<uint8_t> host_file(const std::string& path) { return ::file_bytes(path); }

}   // namespace

// The logo of the panel's layout (object 504, 48 x 24) drawn into area 0 resized to 96 x 48 and
// handed to the recorder at (64, 64): in a decoded picture every opaque pixel of the area shows the
// area's Y, and every block of four opaque pixels its chroma, within the encoder's error.
TEST(RecBlend, ABitmapResizedIntoAnAreaShowsInTheDecodedVideo) {
  std::string card = mw_make_card("blend.img", 64);
  static std::vector<uint8_t> firmware = host_file(std::string(FW_DIR) + "/firmware.bin");
  constexpr uint32_t X = 64, Y = 64;
  std::vector<uint8_t> py, puv, pa;
  uint32_t size[2] = {};
  int drawn = -9, sent = -9;
  uint32_t files = 0;
  ASSERT_TRUE(rec_run(card, [&] {
    // The build's packs on z: (the ROM programmed from the firmware file).
    static uint8_t palette[1024];
    if (rom_program_from_firmware(firmware) != 0 || romfs_read_file("palette.bin", palette, 1024, 0) != 1024) return;
    QMP_disp_set_palette(p(palette), p(palette + 768));
    QMP_gobj_load_resources(0x7004);
    QMP_gobj_start(GOBJ_LAYOUT_COUNT, p(gobj_layouts));
    QMP_gobj_cmd00b(1);
    QMP_gobj_grow_gblend(1000000);
    gblend_entry list[GBLEND_AREAS] = {{0x000000ff, 200000}};
    QMP_gobj_free_gblend(1, p(list));
    uint8_t* buf[3] = {};
    drawn = QMP_gobj_gblend_draw(0, 504, 1, 96, 48, 1, p(buf), p(size));
    if (drawn != 0) return;
    size_t n = size_t(size[0]) * size[1];
    py.assign(buf[0], buf[0] + n), puv.assign(buf[1], buf[1] + n / 2), pa.assign(buf[2], buf[2] + n);
    rec_cmd(0xBA002058, 1);
    mw_recorder_core_set(0xBA008011, 1);
    rec_blend_region r{1, X, Y, uint16_t(size[0]), uint16_t(size[0]), uint16_t(size[1]), buf[0], buf[1], buf[2]};
    rec_blend_set set{1, 1, {&r}};
    sent = rec_cmd(0xBA002059, p(&set));
    rec_console_opts o;
    rec_console_media_setup();
    rec_console_configure(o);
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    rec_console_exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
    dly_tsk(2000);
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    files = mmgr_movie_report.files;
    dly_tsk(1500);
  }));
  ASSERT_EQ(drawn, 0);
  ASSERT_EQ(sent, 0);
  ASSERT_EQ(files, 1u);
  std::vector<std::string> movies = rec_card_movies(card);
  ASSERT_EQ(movies.size(), 1u);
  std::string f = rec_card_copy(card, "DCIM/100MEDIA/" + movies[0], "blend.mp4");
  ASSERT_FALSE(f.empty());
  constexpr uint32_t W = 1280, H = 720;
  std::string yuv = rec_tool("ffmpeg -v error -threads 1 -i '" + f +
                             "' -vf \"select=eq(n\\,40)\" -vframes 1 -f rawvideo -pix_fmt yuv420p -");
  ASSERT_EQ(yuv.size(), size_t(W) * H * 3 / 2);
  auto dec = [&](size_t at) { return int(uint8_t(yuv[at])); };
  uint32_t pw = size[0], ph = size[1];
  int opaque = 0, clear = 0, y_far = 0, blocks = 0, c_far = 0;
  long y_err = 0;
  for (uint32_t y = 0; y < ph; y++)
    for (uint32_t x = 0; x < pw; x++) {
      if (pa[y * pw + x] != 255) {
        clear += pa[y * pw + x] == 0;
        continue;
      }
      opaque++;
      int e = std::abs(dec((Y + y) * W + X + x) - py[y * pw + x]);
      y_err += e;
      y_far += e > 24;
    }
  for (uint32_t j = 0; j < ph / 2; j++)
    for (uint32_t i = 0; i < pw / 2; i++) {
      bool all = true;
      for (uint32_t k = 0; k < 4; k++) all = all && pa[(2 * j + k / 2) * pw + 2 * i + k % 2] == 255;
      if (!all) continue;
      blocks++;
      size_t cb = size_t(W) * H + size_t(Y / 2 + j) * (W / 2) + X / 2 + i, cr = cb + size_t(W / 2) * (H / 2);
      c_far += std::abs(dec(cb) - puv[j * pw + 2 * i]) > 16;
      c_far += std::abs(dec(cr) - puv[j * pw + 2 * i + 1]) > 16;
    }
  ASSERT_GT(opaque, 500) << "the logo covers much of its area";
  EXPECT_GT(clear, 500) << "and its key colour leaves the picture";
  EXPECT_LT(double(y_err) / opaque, 3.0) << "mean Y error";
  EXPECT_LT(y_far, opaque / 50) << "Y errors past 24 at the logo's edges only";
  ASSERT_GT(blocks, 100);
  EXPECT_LT(c_far, blocks / 10) << "chroma of opaque blocks";
}

// While the second stream records, mode 4 is the main stream's area and mode 5 the second stream's:
// each stream's decoded pictures show its own white box and not the other's, and the blending of both
// ends with the recording: the next one, without areas, shows neither. The main stream's area is
// handed over before the recording starts: it is the main stream's video area then too, checked
// against the movie's size and sent at the start.
TEST(RecBlend, TheSecondStreamTakesItsOwnAreaBesideTheMainStreams) {
  std::string card = mw_make_card("blend2.img", 64);
  constexpr uint16_t BOX_W = 64, BOX_H = 32;
  constexpr uint16_t MAIN_X = 640, MAIN_Y = 320, SECOND_X = 32, SECOND_Y = 32;
  int sent[2] = {-9, -9};
  uint32_t files = 0;
  ASSERT_TRUE(rec_run(card, [&] {
    void* raw = nullptr;
    void* mem = nullptr;
    get_align_buf(&mem, &raw, 3 * BOX_W * BOX_H, 32, 1);
    auto* m = static_cast<uint8_t*>(mem);
    memset(m, 235, BOX_W * BOX_H);
    memset(m + BOX_W * BOX_H, 128, BOX_W * BOX_H);
    memset(m + 2 * BOX_W * BOX_H, 255, BOX_W * BOX_H);
    const uint8_t *y = m, *uv = m + BOX_W * BOX_H, *a = m + 2 * BOX_W * BOX_H;
    rec_blend_region main_box{1, MAIN_X, MAIN_Y, BOX_W, BOX_W, BOX_H, y, uv, a};
    rec_blend_region second_box{1, SECOND_X, SECOND_Y, BOX_W, BOX_W, BOX_H, y, uv, a};
    rec_blend_set main_set{4, 1, {&main_box}}, second_set{5, 1, {&second_box}};
    rec_cmd(0xBA002058, 1);
    mw_recorder_core_set(0xBA008011, 1);
    rec_console_opts o;
    o.second_w = 320;
    o.second_h = 240;
    rec_console_media_setup();
    rec_console_configure(o);
    for (int take = 0; take < 2; take++) {
      rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
      if (take == 0) sent[0] = rec_cmd(0xBA002059, p(&main_set));
      rec_console_exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
      dly_tsk(300);
      if (take == 0) sent[1] = rec_cmd(0xBA002059, p(&second_set));
      dly_tsk(1500);
      rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
      dly_tsk(1000);
    }
    files = mmgr_movie_report.files;
  }));
  ASSERT_EQ(sent[0], 0);
  ASSERT_EQ(sent[1], 0);
  std::vector<std::string> movies = rec_card_movies(card);
  ASSERT_EQ(movies.size(), 4u) << files;
  // The mean grey (full range) of a box in the last picture of a movie w x h (each movie's decoded once).
  std::map<std::string, std::string> last_picture;
  auto box_mean = [&](const std::string& movie, uint32_t w, uint32_t h, uint32_t x0, uint32_t y0) {
    if (!last_picture.count(movie)) {
      std::string f = rec_card_copy(card, "DCIM/100MEDIA/" + movie, "blend_" + movie);
      last_picture[movie] =
          rec_tool("ffmpeg -v error -threads 1 -sseof -0.2 -i '" + f + "' -frames:v 1 -f rawvideo -pix_fmt gray -");
    }
    const std::string& grey = last_picture[movie];
    if (grey.size() != size_t(w) * h) return -1.0;
    double sum = 0;
    for (uint32_t yy = y0 + 4; yy < y0 + BOX_H - 4; yy++)
      for (uint32_t xx = x0 + 4; xx < x0 + BOX_W - 4; xx++) sum += uint8_t(grey[size_t(yy) * w + xx]);
    return sum / ((BOX_W - 8) * (BOX_H - 8));
  };
  std::vector<std::string> main_files, second_files;
  for (const std::string& m : movies) (m.find("_SMALL") != std::string::npos ? second_files : main_files).push_back(m);
  ASSERT_EQ(main_files.size(), 2u);
  ASSERT_EQ(second_files.size(), 2u);
  std::sort(main_files.begin(), main_files.end());
  std::sort(second_files.begin(), second_files.end());
  // The white box reads 255; the scene there stays well below.
  EXPECT_NEAR(box_mean(main_files[0], 1280, 720, MAIN_X, MAIN_Y), 255, 6);
  EXPECT_NEAR(box_mean(second_files[0], 320, 240, SECOND_X, SECOND_Y), 255, 6);
  EXPECT_LT(box_mean(main_files[0], 1280, 720, SECOND_X, SECOND_Y), 200) << "the second stream's box is its own";
  EXPECT_LT(box_mean(main_files[1], 1280, 720, MAIN_X, MAIN_Y), 200) << "the next recording has no areas";
  EXPECT_LT(box_mean(second_files[1], 320, 240, SECOND_X, SECOND_Y), 200) << "nor on its second stream";
  EXPECT_FALSE(drv_printed("ERR: blending mode 4 is not allowed!"));
  EXPECT_EQ(rec_count_printed_prefix("ERR: area["), 0) << "each area fits the stream it names";
}

// A still's area handed over in preview (mode 4) goes into the next still capture, placed in the
// still picture: the photo shows the white box there (djpeg), the scene beside it. The capture's end
// switches it off: a movie recorded next shows no box, and the area was never refused as a video
// area at that recording's start. The same still's area handed over while that movie records waits
// for a still: the movie keeps its own area (mode 1, a box elsewhere) and shows no still's box.
TEST(RecBlend, AStillsAreaGoesIntoTheNextPhotoAndNotIntoTheNextMovie) {
  std::string card = mw_make_card("blend_still.img", 64);
  constexpr uint16_t STILL_W = 1280, STILL_H = 960, BOX_W = 64, BOX_H = 32, BOX_X = 640, BOX_Y = 480;
  constexpr uint16_t MOVIE_X = 320, MOVIE_Y = 160;
  int sent = -9, captured = -9, during[2] = {-9, -9};
  uint32_t photos = 0;
  ASSERT_TRUE(rec_run(card, [&] {
    void* raw = nullptr;
    void* mem = nullptr;
    get_align_buf(&mem, &raw, 3 * BOX_W * BOX_H, 32, 1);
    auto* m = static_cast<uint8_t*>(mem);
    memset(m, 235, BOX_W * BOX_H);
    memset(m + BOX_W * BOX_H, 128, BOX_W * BOX_H);
    memset(m + 2 * BOX_W * BOX_H, 255, BOX_W * BOX_H);
    rec_blend_region box{1, BOX_X, BOX_Y, BOX_W, BOX_W, BOX_H, m, m + BOX_W * BOX_H, m + 2 * BOX_W * BOX_H};
    rec_blend_region movie_box{1, MOVIE_X, MOVIE_Y, BOX_W, BOX_W, BOX_H, m, m + BOX_W * BOX_H, m + 2 * BOX_W * BOX_H};
    rec_blend_set still_set{4, 1, {&box}}, movie_set{1, 1, {&movie_box}};
    rec_cmd(0xBA002058, 1);
    mw_recorder_core_set(0xBA008011, 1);
    rec_console_media_setup();
    rec_console_configure(rec_console_opts{});
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    // The console's photo: the EXIF muxer into the card's folder, one still of the size asked.
    uintptr_t ff[4] = {REC_KIND_PICTURE, static_cast<uintptr_t>(mw_ids.fmt_exif_mux), 0, p(u"JPG")};
    rec_cmd(MW_REC_SET_FILE_FORMAT, p(ff));
    uintptr_t st[4] = {REC_KIND_PICTURE, static_cast<uintptr_t>(mw_ids.str_fio), 0, 0};
    rec_cmd(MW_REC_SET_STREAM, p(st));
    rec_enc_cfg still{2, STILL_W, STILL_H, 1, 0, 0};
    rec_cmd(MW_REC_SET_ENCODER_CONFIG, p(&still));
    rec_cmd(0xBA002010, 1);
    rec_cmd(0xBA002002, 1);
    sent = rec_cmd(0xBA002059, p(&still_set));
    captured = rec_cmd(uint32_t{MW_REC_EXEC_CAPTURE} | REC_TRANSIT_SIGNAL | REC_TRANSIT_DIRECT, 0);
    for (int i = 0; i < 200 && (mmgr_photo_report.files == 0 || rec_console_state() != REC_STATE_PREVIEW); i++)
      dly_tsk(50);
    photos = mmgr_photo_report.files;
    rec_console_exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
    dly_tsk(300);
    during[0] = rec_cmd(0xBA002059, p(&movie_set));
    during[1] = rec_cmd(0xBA002059, p(&still_set));
    dly_tsk(1200);
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    dly_tsk(1000);
    rel_align_buf(raw, 1);
  }));
  ASSERT_EQ(sent, 0);
  ASSERT_EQ(captured, 0);
  ASSERT_EQ(photos, 1u);
  ASSERT_EQ(during[0], 0);
  ASSERT_EQ(during[1], 0);
  std::vector<std::string> jpgs = rec_card_movies(card, "JPG"), movies = rec_card_movies(card);
  ASSERT_EQ(jpgs.size(), 1u);
  ASSERT_EQ(movies.size(), 1u);
  // The mean grey (full range) of the box's inside in a picture w wide.
  auto box_mean = [&](const std::string& grey, uint32_t w, uint32_t x0, uint32_t y0) {
    double sum = 0;
    for (uint32_t yy = y0 + 4; yy < y0 + BOX_H - 4; yy++)
      for (uint32_t xx = x0 + 4; xx < x0 + BOX_W - 4; xx++) sum += uint8_t(grey[size_t(yy) * w + xx]);
    return sum / ((BOX_W - 8) * (BOX_H - 8));
  };
  std::string photo = rec_card_copy(card, "DCIM/100MEDIA/" + jpgs[0], "blend_still.jpg");
  std::string grey = rec_tool("djpeg -grayscale -pnm '" + photo + "' | tail -c " + std::to_string(STILL_W * STILL_H));
  ASSERT_EQ(grey.size(), size_t(STILL_W) * STILL_H);
  EXPECT_NEAR(box_mean(grey, STILL_W, BOX_X, BOX_Y), 235, 6) << "the area's luma, full range in a JPEG";
  EXPECT_LT(box_mean(grey, STILL_W, BOX_X - 2 * BOX_W, BOX_Y), 200) << "the scene beside the box";
  std::string movie = rec_card_copy(card, "DCIM/100MEDIA/" + movies[0], "blend_still.mp4");
  std::string frame =
      rec_tool("ffmpeg -v error -threads 1 -sseof -0.2 -i '" + movie + "' -frames:v 1 -f rawvideo -pix_fmt gray -");
  ASSERT_EQ(frame.size(), size_t(1280) * 720);
  EXPECT_LT(box_mean(frame, 1280, BOX_X, BOX_Y), 200) << "the movie has no still's area";
  EXPECT_NEAR(box_mean(frame, 1280, MOVIE_X, MOVIE_Y), 255, 6) << "and keeps its own";
  EXPECT_FALSE(drv_printed("ERR: blending mode 4 is not allowed!"));
}
