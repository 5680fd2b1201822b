// The EXIF muxer behind the DSP model's still capture: the sensor streaming, a capture of 2592 x 1944
// and one of 640 x 480 (with their thumbnails and screen-nails) coded into the picture-encode object
// by the firmware's commands, each taken by the muxer as the mux manager would call it and written to
// a stream. exiftool validates the photos and reads the sensor's exposure time and ISO speed from
// them; djpeg decodes each main picture to the pixels of the DSP's own picture.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "io.h"
#include "src/drivers/vin/ov5653.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/exif.h"
#include "src/mw/format/fmt.h"
#include "tests/src/mw/format/fmt_host_stream.h"
#include "tests/src/dsp/dsp_fixture.h"

namespace {

struct shot {
  uint16_t w = 0, h = 0;
  int result = -99;
  std::vector<uint8_t> dsp_main, photo;
  uint32_t exposure[2] = {}, iso = 0;
};
shot make_shot(uint16_t w, uint16_t h) {
  shot s;
  s.w = w;
  s.h = h;
  return s;
}
std::vector<shot>* g_shots = new std::vector<shot>{make_shot(2592, 1944), make_shot(640, 480)};
int g_init = -1;

void body(VP_INT) {
  dsp_start_sensor(18, 120, 320, 240);
  sensor_set_agc_db(6);   // a gain the photo's ISO speed shows
  int id = iavobj_create(0x800000, 0x400);
  g_init = fmt_exifmux_rec.init();
  for (shot& s : *g_shots) {
    jpeg_encode_setup_req setup{};
    setup.obj_id = id;
    set_jpeg_encode_setup(&setup, 0);
    still_capture_req r{};
    r.number_frames_to_capture = 1;
    r.main_w = s.w;
    r.main_h = s.h;
    r.preview_w = 320;
    r.preview_h = 240;
    r.thumbnail_w = 160;
    r.thumbnail_h = 120;
    r.flush = 1;
    if (start_still_capture(&r, 0) != 0) return;
    for (int t = 0; t < 200 && iavobj_check_avail_desc(id) < 3; t++) dly_tsk(20);
    if (iavobj_check_avail_desc(id) < 2) return;
    const iav_obj_t* o = iavobj_get(id);
    bits_info_t b;
    memcpy(&b, dram_ptr(static_cast<uint32_t>(iavobj_peek_next_frame(id, 1))), sizeof b);
    for (uint32_t i = 0, at = b.start; i < bits_info_size(&b); i++, at = at >= o->bits_limit ? o->bits_base : at + 1)
      s.dsp_main.push_back(*static_cast<const uint8_t*>(dram_ptr(at)));
    exif_image_info_t x{};
    img_get_exif_info(0, &x);
    s.exposure[0] = x.exposure_time[0];
    s.exposure[1] = x.exposure_time[1];
    s.iso = x.iso_speed;
    static mw_image_info_t rec;
    rec = mw_image_info_t{};
    rec.media_type = MW_MEDIA_IMAGE;
    memcpy(rec.url, u"d:\\DCIM\\100MEDIA\\P0000001.JPG", 2 * 30);
    static mw_stream_ctx_t handle{};
    static mw_stream_ctx_t* hp = &handle;
    rec.p_source = {&fmt_host_stream, &hp};
    rec.pic_obj = {id, o->bits_base, o->bits_limit + 1};
    rec.width = s.w;
    rec.height = s.h;
    rec.thm_width = 160;
    rec.thm_height = 120;
    fmt_host_file->clear();
    mw_format_ctx_t ctx{MW_MEDIA_IMAGE, &rec, nullptr};
    if (fmt_exifmux_rec.open(&ctx) != 0) return;
    s.result = fmt_exifmux_rec.process(&ctx, EXIFMUX_PHOTO, 0, 0);
    fmt_exifmux_rec.close(&ctx);
    s.photo = *fmt_host_file;
    // What is left of the capture (the screen-nail, the end of the session) is released.
    for (int t = 0; t < 50; t++) {
      while (iavobj_check_avail_desc(id) > 0) iavobj_remove_next_frame(id);
      dly_tsk(20);
    }
  }
}

std::string write_temp(const std::vector<uint8_t>& b) {
  std::string path = dsp_temp_path(".jpg");
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(b.data(), 1, b.size(), f);
  fclose(f);
  return path;
}

TEST(ExifMuxDsp, CapturedStillsBecomePhotosToolsRead) {
  dsp_fixture_options o;
  o.drivers = true;
  dsp_fixture_boot(body, o);
  drv_run_ms(12000);
  ASSERT_EQ(g_init, 0);
  for (const shot& s : *g_shots) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    ASSERT_EQ(s.result, 0);
    ASSERT_GT(s.dsp_main.size(), 609u);
    std::string photo = write_temp(s.photo), dsp = write_temp(s.dsp_main);
    EXPECT_EQ(dsp_run_tool("exiftool -validate -warning -a -s -s -s " + photo), "OK\n");
    EXPECT_EQ(dsp_run_tool("exiftool -s -s -s -ImageSize -Make " + photo),
              std::to_string(s.w) + "x" + std::to_string(s.h) + "\nQuvorette\n");
    // The exposure the sensor held at the capture, and the gain of 6 dB as ISO 200.
    EXPECT_EQ(s.iso, 200u);
    EXPECT_EQ(dsp_run_tool("exiftool -n -s -s -s -ISO " + photo), "200\n");
    double want = static_cast<double>(s.exposure[0]) / s.exposure[1];
    EXPECT_NEAR(atof(dsp_run_tool("exiftool -n -s -s -s -ExposureTime " + photo).c_str()), want, want * 1e-6);
    EXPECT_EQ(dsp_run_tool("exiftool -b -ThumbnailImage " + photo + " | djpeg -pnm | head -c 15 | sed -n 2p"),
              "160 120\n");
    EXPECT_EQ(dsp_run_tool("djpeg -ppm " + photo + " | md5sum"), dsp_run_tool("djpeg -ppm " + dsp + " | md5sum"));
  }
}

}   // namespace
