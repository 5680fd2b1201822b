// The EXIF muxer on a camera with a card: the test plays the mux manager's part, putting the DSP
// model's coded stills (main picture and thumbnail from the model's own JPEG encoder, with its 609
// header bytes) into a picture-encode object and calling process once a photo. The files are judged
// by exiftool (layout, values, validation), djpeg (the main picture decodes to the DSP picture's
// own pixels, the thumbnail at 160x120) and, where installed, exiv2, jhead and exif.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "exif_test_util.h"
#include "fat_image.h"
#include "io.h"
#include "iso_test_util.h"
#include "mw_card.h"
#include "platform/dsp/dsp_jpeg.h"
#include "src/drivers/soc/rtc.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/editor/editor.h"
#include "src/mw/format/exif.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_wstr.h"

namespace {

// A picture of the DSP model: a colour pattern at w x h, coded as the model codes stills.
dsp_yuv pattern(uint32_t w, uint32_t h, uint32_t seed) {
  dsp_yuv p;
  p.resize(w, h);
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++)
      p.y[size_t{y} * w + x] =
          static_cast<uint8_t>(16 + (x * 7 + y * 3 + seed * 11 + ((x / 16 + y / 16) & 1) * 40) % 200);
  for (uint32_t y = 0; y < h / 2; y++)
    for (uint32_t x = 0; x < w / 2; x++) {
      p.cb[size_t{y} * (w / 2) + x] = static_cast<uint8_t>(64 + (x * 2 + seed) % 128);
      p.cr[size_t{y} * (w / 2) + x] = static_cast<uint8_t>(64 + (y * 2 + seed) % 128);
    }
  return p;
}

struct still {
  std::vector<uint8_t> main, thumb;
};
still dsp_still(uint32_t w, uint32_t h, uint32_t seed = 0) {
  return {dsp_jpeg_encode(pattern(w, h, seed), 85, nullptr),
          dsp_jpeg_encode_within(pattern(160, 120, seed), DSP_THUMB_MAX_BYTES)};
}

std::string write_host(const std::string& name, const std::vector<uint8_t>& b) {
  std::string path = scratch_dir() + "/" + name;
  exif_write_host(path, b);
  return path;
}

std::string copy_out(const std::string& card, const std::string& name) {
  std::string host = scratch_dir() + "/" + name.substr(name.rfind('/') + 1);
  return run_cmd("mcopy -n -o -i '" + card + "' '::/" + name + "' '" + host + "'") == 0 ? host : "";
}

std::string ppm_md5(const std::string& jpeg) { return exif_ppm_md5(jpeg); }

// One photo to mux: its pictures, the process kind, and settings made before.
struct photo {
  const char16_t* name;
  still pics;
  uint32_t kind = EXIFMUX_PHOTO;
  std::function<void(const mw_format_ops_t*)> settings;
  std::vector<uint8_t> nail;   // non-empty: a three-picture photo with this screen-nail
  // Read back through the EXIF demuxer after muxing: the record, and the picture each mode fed.
  std::function<void(photo&)> after;   // run on the camera once the photo is written
  bool read_back = false;
  mw_image_info_t back{};
  std::vector<std::vector<uint8_t>> fed;     // FULL_VIEW, THUMB, SCREENNAIL
  bool shared = false;                       // descriptors shared with other frames (pictures during video)
  std::vector<bool> consumed;                // shared: which descriptors the muxer marked written
  const exif_image_info_t* info = nullptr;   // the record's own exposure information
  uint16_t iso = 0;                          // non-zero: the record carries its own exposure data with this ISO speed
  int result = -99;
  uint32_t thm_pos = 0, thm_size = 0;
};

void read_back(photo& p, iso_producer& pic) {
  for (uint32_t mode : {FMT_OP_FULL_VIEW, FMT_OP_THUMB, FMT_OP_SCREENNAIL}) {
    iavobj_flush_buffer(pic.id);
    mw_image_info_t& r = p.back;
    r = mw_image_info_t{};
    r.media_type = MW_MEDIA_IMAGE;
    mw_wstr_cpy(r.url, p.name);
    mw_stream_ctx_t* src = mw_stream_get_context();
    mw_stream_lookup(mw_ids.str_fio, &r.p_source.ops);
    r.p_source.handle = &src;
    r.pic_obj = pic.ref();
    mw_format_ctx_t ctx{MW_MEDIA_IMAGE, &r, nullptr};
    int64_t w0 = 0, w1 = 0;
    if (fmt_exifdemux_rec.open(&ctx) == 0) {
      w0 = iavobj_get_bits_wp(pic.id);
      if (fmt_exifdemux_rec.process(&ctx, mode, 0, 0) == 0) w1 = iavobj_get_bits_wp(pic.id);
    }
    fmt_exifdemux_rec.close(&ctx);
    mw_stream_rel_context(src);
    const auto* b = static_cast<const uint8_t*>(dram_ptr(static_cast<uint32_t>(w0)));
    p.fed.emplace_back(w1 > w0 ? std::vector<uint8_t>(b, b + (w1 - w0)) : std::vector<uint8_t>{});
  }
  iavobj_flush_buffer(pic.id);
  pic.wp = pic.base;
}

// A camera with a fresh card, the RTC at 2026-12-17 10:20:30; each photo muxed into its file.
std::string mux(const std::string& tag, std::vector<photo>& photos) {
  std::string card = scratch_dir() + "/exif_" + tag + ".img";
  if (run_cmd("rm -f '" + card + "' && truncate -s 64M '" + card + "' && mkfs.fat -F 32 '" + card +
              "' >/dev/null && mmd -i '" + card + "' ::/DCIM ::/DCIM/100MEDIA") != 0)
    return "";
  if (mw_insert_card(card) != 0) return "";
  bool ok = mw_run_camera([&] {
    calendar_time t{30, 20, 10, 17, 11, 2026, 0, 0, 0};
    rtc_set_time(&t);
    ASSERT_EQ(iav_pool_init(0x1000000), 0);
    iso_producer pic;
    ASSERT_TRUE(pic.make(0x800000, 16));
    const mw_format_ops_t* mux = &fmt_exifmux_rec;
    for (photo& p : photos) {
      if (p.settings) p.settings(mux);
      const std::vector<uint8_t>& six = p.nail.empty() ? p.pics.thumb : p.nail;
      // Shared with a movie's frames: a video frame ahead of the photo's pictures, the thumbnail first.
      static const uint8_t frame[256] = {0, 0, 0, 1, 0x41};
      if (p.shared) {
        ASSERT_TRUE(pic.put(frame, sizeof frame, 3, 0));
        ASSERT_TRUE(pic.put(six.data(), static_cast<uint32_t>(six.size()), 6, 0));
      }
      ASSERT_TRUE(pic.put(p.pics.main.data(), static_cast<uint32_t>(p.pics.main.size()), 5, 0));
      if (!p.shared) {
        ASSERT_TRUE(pic.put(six.data(), static_cast<uint32_t>(six.size()), 6, 0));
      }
      static mw_image_info_t r;
      r = mw_image_info_t{};
      r.media_type = MW_MEDIA_IMAGE;
      mw_wstr_cpy(r.url, p.name);
      mw_stream_ctx_t* out = mw_stream_get_context();
      mw_stream_lookup(mw_ids.str_fio, &r.p_source.ops);
      r.p_source.handle = &out;
      r.pic_obj = pic.ref();
      const std::vector<uint8_t>& m = p.pics.main;
      r.height = uint32_t{m[163]} << 8 | m[164];   // the SOF0's size
      r.width = uint32_t{m[165]} << 8 | m[166];
      r.thm_width = 160;
      r.thm_height = 120;
      r.three_pic = p.nail.empty() ? 0 : 1;
      if (p.info) {
        r.has_exif_info = 1;
        r.exif = *p.info;
      } else if (p.iso) {
        r.has_exif_info = 1;
        r.exif.iso_speed = p.iso;
        r.exif.exposure_time[0] = 1;
        r.exif.exposure_time[1] = 60;
      }
      ASSERT_EQ(r.p_source.ops->open(out, p.name, u"w"), 0);
      mw_format_ctx_t ctx{MW_MEDIA_IMAGE, &r, nullptr};
      ASSERT_EQ(mux->open(&ctx), 0);
      r.pic_mode = p.shared ? 2 : 0;
      p.result = mux->process(&ctx, p.kind, p.shared ? 2 : 0, 0);
      for (int k = 1; p.shared && k <= iavobj_check_avail_desc(pic.id); k++)
        p.consumed.push_back(*static_cast<uint32_t*>(dram_ptr(
                                 static_cast<uint32_t>(iavobj_peek_next_frame(pic.id, k)))) == BITS_INFO_CONSUMED);
      if (!p.nail.empty() && p.result == 0) {
        // The second pass: the thumbnail the DSP codes after the screen-nail.
        ASSERT_TRUE(pic.put(p.pics.main.data(), static_cast<uint32_t>(p.pics.main.size()), 5, 0));
        ASSERT_TRUE(pic.put(p.pics.thumb.data(), static_cast<uint32_t>(p.pics.thumb.size()), 6, 0));
        p.result = mux->process(&ctx, p.kind, 0, 0);
      }
      p.thm_pos = r.thm_pos;
      p.thm_size = r.thm_size;
      EXPECT_EQ(mux->close(&ctx), 0);
      r.p_source.ops->close(out);
      mw_stream_rel_context(out);
      if (p.read_back) read_back(p, pic);
      if (p.after) p.after(p);
    }
  });
  return ok ? card : "";
}

uint32_t be16(const std::vector<uint8_t>& b, size_t at) { return uint32_t{b[at]} << 8 | b[at + 1]; }
uint32_t be32(const std::vector<uint8_t>& b, size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }

TEST(ExifMux, CameraPhotosHaveTheLayoutAndValuesToolsRead) {
  std::vector<photo> photos(2);
  photos[0].name = u"d:\\DCIM\\100MEDIA\\BIG00001.JPG";
  photos[0].pics = dsp_still(2592, 1944, 1);
  photos[1].name = u"d:\\DCIM\\100MEDIA\\SMALL001.JPG";
  photos[1].pics = dsp_still(640, 480, 2);
  std::string card = mux("camera", photos);
  ASSERT_FALSE(card.empty());
  for (const photo& p : photos) ASSERT_EQ(p.result, 0);
  const char* names[2] = {"BIG00001.JPG", "SMALL001.JPG"};
  const char* sizes[2] = {"2592x1944", "640x480"};
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(names[i]);
    std::string file = copy_out(card, std::string("DCIM/100MEDIA/") + names[i]);
    ASSERT_FALSE(file.empty()) << exif_tool("mdir -/ -i '" + card + "' ::");
    std::vector<uint8_t> b = exif_read_host(file);
    ASSERT_GT(b.size(), 4096u);
    // The default tables: IFD0 of 11 entries at TIFF 8, the EXIF IFD of 39 at 146, IFD1 of 6 at 620,
    // the thumbnail at 2036 (TIFF header at file offset 12).
    EXPECT_EQ(be16(b, 0), 0xFFD8u);
    EXPECT_EQ(be16(b, 2), 0xFFE1u);
    EXPECT_EQ(be16(b, 12), 0x4D4Du);
    EXPECT_EQ(be16(b, 12 + 8), 11u);
    EXPECT_EQ(be16(b, 12 + 146), 39u);
    EXPECT_EQ(be32(b, 12 + 8 + 2 + 11 * 12), 620u);
    EXPECT_EQ(be16(b, 12 + 620), 6u);
    EXPECT_EQ(photos[i].thm_pos, 12u + 2036);
    EXPECT_EQ(be16(b, 12 + 2036), 0xFFD8u);
    EXPECT_EQ(photos[i].thm_size, photos[i].pics.thumb.size() - 34);
    EXPECT_EQ(b.size(), 12u + 2036 + photos[i].thm_size + photos[i].pics.main.size() - 36);
    std::string v3 = exif_tool("exiftool -v3 '" + file + "'");
    EXPECT_NE(v3.find("+ [IFD0 directory with 11 entries]"), std::string::npos) << v3.substr(0, 3000);
    EXPECT_NE(v3.find("+ [ExifIFD directory with 39 entries]"), std::string::npos);
    EXPECT_NE(v3.find("+ [IFD1 directory with 6 entries]"), std::string::npos);
    std::string tags =
        exif_tool("exiftool -s -s -s -Make -Model -Software -DateTimeOriginal -ImageSize -Orientation# '" + file + "'");
    EXPECT_EQ(tags, "Quvorette\nQuvorette VL-9\nVer.1.0.000\n2026:12:17 10:20:30\n" + std::string(sizes[i]) + "\n1\n");
    // Make and Model padded with spaces to 23 characters (exiftool shows them trimmed).
    std::string text(b.begin(), b.begin() + 2048);
    EXPECT_NE(text.find(std::string("Quvorette") + std::string(14, ' ') + '\0'), std::string::npos);
    EXPECT_NE(text.find(std::string("Quvorette VL-9") + std::string(9, ' ') + '\0'), std::string::npos);
    EXPECT_NE(text.find(std::string("DCIM\\100MEDIA") + '\0'), std::string::npos);
    std::string warn = exif_tool("exiftool -validate -warning -a -s -s -s '" + file + "'");
    EXPECT_EQ(warn, "OK\n") << warn;
    std::string thumb = scratch_dir() + "/thumb.jpg";
    run_cmd("exiftool -b -ThumbnailImage '" + file + "' > '" + thumb + "'");
    EXPECT_EQ(exif_tool("djpeg -pnm '" + thumb + "' | head -c 15 | sed -n 2p"), "160 120\n");
    // Only the headers differ: the main picture decodes to the DSP picture's own pixels.
    std::string dsp = write_host("dsp.jpg", photos[i].pics.main);
    EXPECT_EQ(ppm_md5(file), ppm_md5(dsp));
    // exiv2, jhead and the libexif tool read the photo without complaint and agree on its size, date
    // and orientation.
    std::string w = std::to_string(photos[i].pics.main[165] << 8 | photos[i].pics.main[166]);
    std::string h = std::to_string(photos[i].pics.main[163] << 8 | photos[i].pics.main[164]);
    std::string out;
    EXPECT_EQ(run_cmd("exiv2 -q -Pv -K Exif.Photo.PixelXDimension -K Exif.Photo.PixelYDimension -K "
                      "Exif.Photo.DateTimeOriginal -K Exif.Image.Orientation '" +
                          file + "'",
                      &out),
              0);
    EXPECT_EQ(out, "1\n2026:12:17 10:20:30\n" + w + "\n" + h + "\n");
    EXPECT_EQ(run_cmd("jhead '" + file + "'", &out), 0);
    EXPECT_NE(out.find("Date/Time    : 2026:12:17 10:20:30"), std::string::npos) << out;
    EXPECT_NE(out.find("Resolution   : " + w + " x " + h), std::string::npos) << out;
    EXPECT_EQ(out.find("Orientation"), std::string::npos) << "upright: jhead names no rotation";
    std::string libexif;
    for (const char* t : {"Orientation", "DateTimeOriginal", "PixelXDimension", "PixelYDimension"})
      libexif += exif_tool(std::string("exif -m -t ") + t + " '" + file + "'");
    EXPECT_EQ(libexif, "Top-left\n2026:12:17 10:20:30\n" + w + "\n" + h + "\n");
  }
}

// The tag parameter of a set command.
exif_tag_param_t param(uint16_t tag, uint32_t count, uintptr_t value) { return {tag, count, value}; }
int set(const mw_format_ops_t* m, uint32_t cmd, exif_tag_param_t p) {
  return m->set(0, cmd, reinterpret_cast<uintptr_t>(&p));
}

std::string exif_of(const std::string& card, const char* name, const std::string& args) {
  std::string file = copy_out(card, std::string("DCIM/100MEDIA/") + name);
  return file.empty() ? "(no file)" : exif_tool("exiftool -s -s -s " + args + " '" + file + "'");
}

// Settings made through the set commands, photo after photo (they stay in the module's tables).
TEST(ExifMux, SettingsByTable) {
  static const uint32_t lat[6] = {52, 1, 3015, 100, 0, 1}, lon[6] = {13, 1, 2436, 100, 0, 1}, alt[2] = {345, 10};
  static const char object_name[] = "Road66";
  struct exposure {
    const char* name;
    uint16_t iso;
  };
  std::vector<photo> photos;
  auto add = [&](const char16_t* name, std::function<void(const mw_format_ops_t*)> settings, uint16_t iso = 0) {
    photo p;
    p.name = name;
    p.pics = dsp_still(640, 480, static_cast<uint32_t>(photos.size()));
    p.settings = std::move(settings);
    photos.push_back(std::move(p));
    (void)iso;
  };
  add(u"d:\\DCIM\\100MEDIA\\V0230.JPG", [](const mw_format_ops_t* m) {
    EXPECT_EQ(set(m, EXIFMUX_SET_IFD0, param(0x9000, 4, 0x30323330)), 0);   // ExifVersion "0230"
  });
  add(u"d:\\DCIM\\100MEDIA\\GPS.JPG", [](const mw_format_ops_t* m) {
    set(m, EXIFMUX_SET_IFD0, param(0x9000, 4, 0x30323231));
    // Refused while the GPS pointer is off: the file has no GPS IFD.
    EXPECT_EQ(set(m, EXIFMUX_SET_GPS, param(2, 3, reinterpret_cast<uintptr_t>(lat))), 0);
    EXPECT_EQ(set(m, EXIFMUX_SET_IFD0, param(0x8825, 1, 0)), 0);
    set(m, EXIFMUX_SET_GPS, param(1, 2, uint32_t{'N'} << 24));
    set(m, EXIFMUX_SET_GPS, param(2, 3, reinterpret_cast<uintptr_t>(lat)));
    set(m, EXIFMUX_SET_GPS, param(3, 2, uint32_t{'E'} << 24));
    set(m, EXIFMUX_SET_GPS, param(4, 3, reinterpret_cast<uintptr_t>(lon)));
    set(m, EXIFMUX_SET_GPS, param(5, 1, 0));
    set(m, EXIFMUX_SET_GPS, param(6, 1, reinterpret_cast<uintptr_t>(alt)));
    // A fixed count that differs is refused.
    EXPECT_EQ(set(m, EXIFMUX_SET_GPS, param(4, 2, reinterpret_cast<uintptr_t>(lon))), 0);
  });
  add(u"d:\\DCIM\\100MEDIA\\IPTC.JPG", [](const mw_format_ops_t* m) {
    set(m, EXIFMUX_DISABLE_IFD0, param(0x8825, 0, 0));
    // 30 + 5 + 6 bytes: odd, so the segment takes a pad byte.
    EXPECT_EQ(set(m, EXIFMUX_SET_IPTC, param(0x0205, 6, reinterpret_cast<uintptr_t>(object_name))), 0);
    // Mandatory tags stay on; a system-filled one given a value is only switched on.
    set(m, EXIFMUX_DISABLE_IFD0, param(0x011A, 0, 0));
    set(m, EXIFMUX_DISABLE_IFD0, param(0x0213, 0, 0));
    set(m, EXIFMUX_SET_IFD0, param(0x0100, 1, 1234));
  });
  for (photo& p : photos) ASSERT_FALSE(p.pics.main.empty());
  std::string card = mux("settings", photos);
  ASSERT_FALSE(card.empty());
  for (const photo& p : photos) EXPECT_EQ(p.result, 0);
  std::string v = exif_of(card, "V0230.JPG", "-v3");
  EXPECT_NE(v.find("+ [ExifIFD directory with 41 entries]"), std::string::npos);
  EXPECT_EQ(exif_of(card, "V0230.JPG", "-ExifVersion -SensitivityType#"), "0230\n3\n");
  EXPECT_EQ(exif_of(card, "GPS.JPG", "-n -GPSLatitude -GPSLongitude -GPSAltitude -GPSLatitudeRef"),
            "52.5025\n13.406\n34.5\nN\n");
  EXPECT_EQ(exif_of(card, "GPS.JPG", "-v3").find("GPSVersionID"), exif_of(card, "GPS.JPG", "-v3").find("GPSVersionID"));
  EXPECT_EQ(exif_of(card, "IPTC.JPG", "-IPTC:all"), "Road66\n");
  std::string file = copy_out(card, "DCIM/100MEDIA/IPTC.JPG");
  std::vector<uint8_t> b = exif_read_host(file);
  ASSERT_GT(b.size(), 64u);
  EXPECT_EQ(be16(b, 2), 0xFFEDu);
  EXPECT_EQ(be16(b, 4), 40u) << "a segment of 42 bytes with its pad byte";
  EXPECT_EQ(exif_of(card, "IPTC.JPG", "-XResolution -YCbCrPositioning# -ImageWidth"), "72\n1\n640\n");
  EXPECT_EQ(exif_of(card, "IPTC.JPG", "-GPS:all"), "");
}

// ISO speed rounding to the nearest full stop, from records that carry their own exposure data.
TEST(ExifMux, IsoRoundingAndBigThumbnail) {
  std::vector<photo> photos;
  const uint16_t isos[3] = {141, 150, 30};
  const char16_t* names[3] = {u"d:\\DCIM\\100MEDIA\\ISO141.JPG", u"d:\\DCIM\\100MEDIA\\ISO150.JPG",
                              u"d:\\DCIM\\100MEDIA\\ISO30.JPG"};
  for (int i = 0; i < 3; i++) {
    photo p;
    p.name = names[i];
    p.pics = dsp_still(320, 240, static_cast<uint32_t>(i));
    p.iso = isos[i];
    p.settings = [](const mw_format_ops_t* m) { m->set(0, EXIFMUX_ISO_ROUNDING, 1); };
    photos.push_back(std::move(p));
  }
  // A thumbnail that would make APP1 pass 0xFFFF: the photo is written without IFD1.
  photo big;
  big.name = u"d:\\DCIM\\100MEDIA\\BIGTHUMB.JPG";
  big.pics = dsp_still(320, 240, 9);
  dsp_yuv noise = pattern(640, 480, 3);
  for (size_t k = 0; k < noise.y.size(); k++) noise.y[k] = static_cast<uint8_t>((k * 2654435761u) >> 24);
  big.pics.thumb = dsp_jpeg_encode(noise, 98, nullptr);
  ASSERT_GT(big.pics.thumb.size(), 66000u);
  photos.push_back(std::move(big));
  std::string card = mux("iso", photos);
  ASSERT_FALSE(card.empty());
  for (const photo& p : photos) EXPECT_EQ(p.result, 0);
  EXPECT_EQ(exif_of(card, "ISO141.JPG", "-ISO"), "100\n");
  EXPECT_EQ(exif_of(card, "ISO150.JPG", "-ISO"), "200\n");
  EXPECT_EQ(exif_of(card, "ISO30.JPG", "-ISO"), "30\n");
  std::string file = copy_out(card, "DCIM/100MEDIA/BIGTHUMB.JPG");
  std::vector<uint8_t> b = exif_read_host(file);
  ASSERT_GT(b.size(), 64u);
  EXPECT_EQ(be32(b, 12 + 8 + 2 + 11 * 12), 0u) << "no IFD1";
  EXPECT_EQ(exif_of(card, "BIGTHUMB.JPG", "-ThumbnailLength -ImageSize"), "320x240\n");
  EXPECT_EQ(photos[3].thm_size, 0u);
}

// A JPEG of the DSP model padded by a comment segment to exactly n bytes.
std::vector<uint8_t> jpeg_of_size(uint32_t n) {
  for (int q = 85; q > 5; q -= 5) {
    std::vector<uint8_t> j = dsp_jpeg_encode(pattern(480, 360, 5), q, nullptr);
    if (j.size() + 4 > n) continue;
    uint32_t com = n - static_cast<uint32_t>(j.size());
    std::vector<uint8_t> seg = {0xFF, 0xFE, static_cast<uint8_t>((com - 2) >> 8), static_cast<uint8_t>(com - 2)};
    seg.resize(com, 'x');
    j.insert(j.begin() + 2, seg.begin(), seg.end());
    return j;
  }
  return {};
}

// Three-picture mode: the screen-nail cut into APP2 segments of at most 65533 bytes (a segment's
// 16-bit length counts itself), an empty last one when it divides; the thumbnail written into its
// reserve in the second pass.
TEST(ExifMux, ThreePictureModeCarriesTheScreenNail) {
  const uint32_t nails[2] = {65533, 65534};
  std::vector<photo> photos(3);
  photos[0].name = u"d:\\DCIM\\100MEDIA\\THREE001.JPG";
  photos[1].name = u"d:\\DCIM\\100MEDIA\\THREE002.JPG";
  photos[2].name = u"d:\\DCIM\\100MEDIA\\THREE003.JPG";
  for (int i = 0; i < 3; i++) {
    photos[i].read_back = i < 2;
    photos[i].pics = dsp_still(1280, 960, 4 + static_cast<uint32_t>(i));
    photos[i].nail = jpeg_of_size(nails[i % 2]);
    ASSERT_EQ(photos[i].nail.size(), nails[i % 2]);
  }
  // A thumbnail past its reserve is left out (length 0), never written over the screen-nail.
  dsp_yuv noise = pattern(320, 240, 1);
  for (size_t k = 0; k < noise.y.size(); k++) noise.y[k] = static_cast<uint8_t>((k * 2654435761u) >> 24);
  photos[2].pics.thumb = dsp_jpeg_encode(noise, 95, nullptr);
  ASSERT_GT(photos[2].pics.thumb.size(), EXIFMUX_THUMB_RESERVE + 34u);
  std::string card = mux("three", photos);
  ASSERT_FALSE(card.empty());
  {
    EXPECT_EQ(photos[2].result, 0);
    std::vector<uint8_t> b = exif_read_host(copy_out(card, "DCIM/100MEDIA/THREE003.JPG"));
    ASSERT_GT(b.size(), 12u + 2036 + EXIFMUX_THUMB_RESERVE + 65540);
    EXPECT_EQ(be32(b, 12 + 620 + 2 + 5 * 12 + 8), 0u) << "IFD1's thumbnail length";
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 12 + 2036, b.begin() + 12 + 2036 + EXIFMUX_THUMB_RESERVE),
              std::vector<uint8_t>(EXIFMUX_THUMB_RESERVE, 0));
    EXPECT_EQ(be16(b, 12 + 2036 + EXIFMUX_THUMB_RESERVE), 0xFFE2u);
  }
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(nails[i]);
    EXPECT_EQ(photos[i].result, 0);
    std::string file = copy_out(card, std::string("DCIM/100MEDIA/THREE00") + char('1' + i) + ".JPG");
    std::vector<uint8_t> b = exif_read_host(file);
    ASSERT_GT(b.size(), 12u + 2036 + EXIFMUX_THUMB_RESERVE + 65540);
    size_t app2 = 12 + 2036 + EXIFMUX_THUMB_RESERVE;
    EXPECT_EQ(be16(b, app2), 0xFFE2u);
    EXPECT_EQ(be16(b, app2 + 2), 0xFFFFu);
    std::vector<uint8_t> carried(b.begin() + static_cast<long>(app2) + 4, b.begin() + static_cast<long>(app2) + 65537);
    EXPECT_EQ(be16(b, app2 + 65537), 0xFFE2u);
    uint32_t rest = nails[i] - 65533;
    EXPECT_EQ(be16(b, app2 + 65539), rest + 2);
    carried.insert(carried.end(), b.begin() + static_cast<long>(app2) + 65541,
                   b.begin() + static_cast<long>(app2 + 65541 + rest));
    EXPECT_EQ(carried, photos[i].nail);
    EXPECT_EQ(photos[i].thm_size, photos[i].pics.thumb.size() - 34);
    std::string thumb = scratch_dir() + "/thumb3.jpg";
    run_cmd("exiftool -b -ThumbnailImage '" + file + "' > '" + thumb + "'");
    EXPECT_EQ(exif_tool("djpeg -pnm '" + thumb + "' | head -c 15 | sed -n 2p"), "160 120\n");
    EXPECT_EQ(ppm_md5(file), ppm_md5(write_host("dsp3.jpg", photos[i].pics.main)));
    // The demuxer finds the three pictures and feeds each whole, the screen-nail as one picture.
    const mw_image_info_t& r = photos[i].back;
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.scr_present, 1);
    EXPECT_EQ(r.scr_size, nails[i]);
    EXPECT_EQ(r.scr_width, 480u);
    EXPECT_EQ(r.thm_width, 160u);
    EXPECT_EQ(r.width, 1280u);
    EXPECT_STREQ(r.date_time, "2026:12:17 10:20:30");
    ASSERT_EQ(photos[i].fed.size(), 3u);
    std::string nail = write_host("nail_fed.jpg", photos[i].fed[2]);
    EXPECT_EQ(ppm_md5(nail), ppm_md5(write_host("nail.jpg", photos[i].nail)));
    EXPECT_EQ(ppm_md5(write_host("main_fed.jpg", photos[i].fed[0])), ppm_md5(file));
    EXPECT_EQ(exif_tool("djpeg -pnm '" + write_host("thumb_fed.jpg", photos[i].fed[1]) + "' | head -c 15 | sed -n 2p"),
              "160 120\n");
    // The agreed warnings: exiftool knows no screen-nail segment.
    EXPECT_EQ(exif_tool("exiftool -validate -warning -a -s -s -s '" + file + "'"),
              "2 Warnings (all minor)\n[minor] Unknown APP2 segment\n[minor] Unknown APP2 segment\n");
  }
}

// The photo's bytes as the card holds them, read on the camera.
std::vector<uint8_t> card_file(const char16_t* name) {
  std::vector<uint8_t> b;
  const mw_stream_ops_t* ops = nullptr;
  mw_stream_lookup(mw_ids.str_fio, &ops);
  mw_stream_ctx_t* h = mw_stream_get_context();
  if (ops->open(h, name, u"r") == 0) {
    uint8_t buf[4096];
    int n;
    while ((n = ops->read(h, sizeof buf, buf)) > 0) b.insert(b.end(), buf, buf + n);
    ops->close(h);
  }
  mw_stream_rel_context(h);
  return b;
}

// An edit through the editor module's EXIF instance, as the edit screens send it: the photo in its
// edit list, then the command. The result the editor reached.
int edit(const char16_t* name, uint32_t cmd, uintptr_t arg) {
  int32_t handle = mw_ids.editors[3];
  auto h = static_cast<uintptr_t>(handle);
  edt_instance_t* in = edtmgr_instance(handle);
  if (!in) return -99;
  mw_editor_func(MW_EDITOR_CLEAN_EDIT_LIST, h, 0);
  edt_list_add_t add{name, static_cast<uint32_t>(mw_ids.str_fio), static_cast<uint32_t>(mw_ids.str_fio)};
  if (mw_editor_func(MW_EDITOR_ADD_EDIT_LIST, h, reinterpret_cast<uintptr_t>(&add)) < 0) return -98;
  if (cmd == MW_EDITOR_ADD_MAKER_DATA) return mw_editor_func(cmd, h, arg);
  in->last_result = -97;
  mw_editor_func(cmd | MW_EDITOR_SYNC, h, arg);
  return in->last_result;
}

size_t differing(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t* at) {
  size_t n = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); i++)
    if (a[i] != b[i]) n++, *at = i;
  return n + (a.size() > b.size() ? a.size() - b.size() : b.size() - a.size());
}

// The editor: orientation 6 changes the one byte of the Orientation value; a photo without the
// entry is refused unchanged; maker data fills a 256-byte MakerNote (a longer text cut to 256).
TEST(ExifMux, TheEditorPatchesOrientationAndMakerData) {
  static uint8_t note[256];
  memset(note, 'q', sizeof note);
  struct outcome {
    int result = -99;
    std::vector<uint8_t> before, after;
  };
  static outcome orient, refused, maker10, maker300;
  std::vector<photo> photos(2);
  photos[0].name = u"d:\\DCIM\\100MEDIA\\EDIT0001.JPG";
  photos[0].pics = dsp_still(640, 480, 7);
  photos[0].settings = [](const mw_format_ops_t* m) {
    // The MakerNote tag is off by default: on with 256 bytes of the application's.
    set(m, EXIFMUX_SET_IFD0, param(0x927C, 256, reinterpret_cast<uintptr_t>(note)));
  };
  photos[0].after = [](photo& p) {
    orient.before = card_file(p.name);
    orient.result = edit(p.name, MW_EDITOR_SET_ORIENTATION, 6);
    orient.after = card_file(p.name);
    maker10.before = orient.after;
    maker10.result = edit(p.name, MW_EDITOR_ADD_MAKER_DATA, reinterpret_cast<uintptr_t>("Dashcam-10"));
    maker10.after = card_file(p.name);
    static std::string long_text(300, 'L');
    maker300.result = edit(p.name, MW_EDITOR_ADD_MAKER_DATA, reinterpret_cast<uintptr_t>(long_text.c_str()));
    maker300.after = card_file(p.name);
  };
  photos[1].name = u"d:\\DCIM\\100MEDIA\\NOORIENT.JPG";
  photos[1].pics = dsp_still(640, 480, 8);
  photos[1].settings = [](const mw_format_ops_t* m) { set(m, EXIFMUX_DISABLE_IFD0, param(0x0112, 0, 0)); };
  photos[1].after = [](photo& p) {
    refused.before = card_file(p.name);
    refused.result = edit(p.name, MW_EDITOR_SET_ORIENTATION, 6);
    refused.after = card_file(p.name);
  };
  std::string card = mux("edit", photos);
  ASSERT_FALSE(card.empty());
  EXPECT_EQ(orient.result, 0);
  size_t at = 0;
  ASSERT_FALSE(orient.before.empty());
  EXPECT_EQ(differing(orient.before, orient.after, &at), 1u);
  EXPECT_EQ(orient.before[at], 0x01);
  EXPECT_EQ(orient.after[at], 0x06);
  EXPECT_EQ(refused.result, -1);
  EXPECT_EQ(refused.before, refused.after);
  EXPECT_FALSE(refused.before.empty());
  EXPECT_EQ(maker10.result, 0);
  EXPECT_EQ(maker300.result, 0);
  std::string file = copy_out(card, "DCIM/100MEDIA/EDIT0001.JPG");
  EXPECT_EQ(exif_tool("exiftool -s -s -s -Orientation '" + file + "'"), "Rotate 90 CW\n");
  // The MakerNote: 10 characters and 246 zeros, then the first 256 of the 300.
  std::string before(maker10.before.begin(), maker10.before.end());
  size_t mk = before.find(std::string(256, 'q'));
  ASSERT_NE(mk, std::string::npos);
  std::string ten(maker10.after.begin() + static_cast<long>(mk), maker10.after.begin() + static_cast<long>(mk) + 256);
  EXPECT_EQ(ten, std::string("Dashcam-10") + std::string(246, '\0'));
  EXPECT_EQ(differing(maker10.before, maker10.after, &at), 256u);
  std::string full(maker300.after.begin() + static_cast<long>(mk),
                   maker300.after.begin() + static_cast<long>(mk) + 257);
  EXPECT_EQ(full, std::string(256, 'L') + std::string(1, static_cast<char>(maker300.after[mk + 256])));
  EXPECT_EQ(maker300.after.size(), maker10.before.size());
  EXPECT_EQ(mw_count_printed_prefix("edtmgr_exif_add_maker_data(): Maker data string too long, cropping to 256"), 1);
}

// Every field of the exposure record reaches its tag: the record's layout against exiftool.
TEST(ExifMux, TheExposureRecordsFieldsReachTheirTags) {
  static exif_image_info_t x{};
  x.exposure_time[0] = 1, x.exposure_time[1] = 250;
  x.f_number[0] = 28, x.f_number[1] = 10;
  x.exposure_program = 3;
  x.focal_length[0] = 36, x.focal_length[1] = 10;
  x.subject_distance[0] = 25, x.subject_distance[1] = 10;
  x.custom_rendered = 1, x.exposure_mode = 2, x.white_balance = 1, x.focal_length_35mm = 24;
  x.scene_capture_type = 3, x.contrast = 1, x.saturation = 2, x.sharpness = 1, x.subject_distance_range = 2;
  x.shutter_speed[0] = 7966, x.shutter_speed[1] = 1000;
  x.aperture[0] = 297, x.aperture[1] = 100;
  x.exposure_bias[0] = -7, x.exposure_bias[1] = 10;
  x.max_aperture[0] = 300, x.max_aperture[1] = 100;
  x.digital_zoom[0] = 15, x.digital_zoom[1] = 10;
  x.metering_mode = 5, x.light_source = 4;
  memcpy(x.flashpix_version, "0100", 4);
  x.color_space = 1, x.sensing_method = 2;
  x.exposure_index[0] = 400, x.exposure_index[1] = 1;
  x.file_source = 3, x.scene_type = 1, x.flash = 0x19, x.iso_speed = 400, x.gain_control = 2;
  std::vector<photo> photos(1);
  photos[0].name = u"d:\\DCIM\\100MEDIA\\EXPO0001.JPG";
  photos[0].pics = dsp_still(320, 240, 3);
  photos[0].info = &x;
  std::string card = mux("expo", photos);
  ASSERT_FALSE(card.empty());
  EXPECT_EQ(photos[0].result, 0);
  EXPECT_EQ(exif_of(card, "EXPO0001.JPG",
                    "-n -ExposureTime -FNumber -ExposureProgram -FocalLength -SubjectDistance -CustomRendered "
                    "-ExposureMode -WhiteBalance -FocalLengthIn35mmFormat -SceneCaptureType -Contrast -Saturation "
                    "-Sharpness -SubjectDistanceRange -ApertureValue -ExposureCompensation -MaxApertureValue "
                    "-DigitalZoomRatio -MeteringMode -LightSource -FlashpixVersion -ColorSpace -SensingMethod "
                    "-ExposureIndex -FileSource -SceneType -Flash -ISO -GainControl"),
            "0.004\n2.8\n3\n3.6\n2.5\n1\n2\n1\n24\n3\n1\n2\n1\n2\n2.79917173119039\n-0.7\n2.82842712474619\n"
            "1.5\n5\n4\n0100\n1\n2\n400\n3\n1\n25\n400\n2\n");
  std::string speed = exif_of(card, "EXPO0001.JPG", "-n -ShutterSpeedValue");
  EXPECT_NEAR(atof(speed.c_str()), 1.0 / 250, 0.0001) << speed;
}

// Pictures taken during a video recording share the encoder's descriptors: the muxer finds the
// photo's two pictures past the video frame, marks them written and leaves the frame to its muxer.
TEST(ExifMux, PicturesSharedWithVideoFramesAreMarkedWritten) {
  std::vector<photo> photos(1);
  photos[0].name = u"d:\\DCIM\\100MEDIA\\PIV00001.JPG";
  photos[0].pics = dsp_still(640, 480, 11);
  photos[0].shared = true;
  std::string card = mux("shared", photos);
  ASSERT_FALSE(card.empty());
  EXPECT_EQ(photos[0].result, 0);
  EXPECT_EQ(photos[0].consumed, (std::vector<bool>{false, true, true}));
  std::string file = copy_out(card, "DCIM/100MEDIA/PIV00001.JPG");
  EXPECT_EQ(exif_tool("exiftool -validate -warning -a -s -s -s '" + file + "'"), "OK\n");
  EXPECT_EQ(ppm_md5(file), ppm_md5(write_host("piv.jpg", photos[0].pics.main)));
}

// Kind 3: the thumbnail-class picture alone, exactly as the DSP coded it (no EXIF header).
TEST(ExifMux, APictureAloneIsWrittenAsTheDspCodedIt) {
  std::vector<photo> photos(1);
  photos[0].name = u"d:\\DCIM\\100MEDIA\\ALONE001.JPG";
  photos[0].pics = dsp_still(640, 480, 12);
  photos[0].kind = EXIFMUX_PICTURE_ALONE;
  std::string card = mux("alone", photos);
  ASSERT_FALSE(card.empty());
  EXPECT_EQ(photos[0].result, 0);
  EXPECT_EQ(exif_read_host(copy_out(card, "DCIM/100MEDIA/ALONE001.JPG")), photos[0].pics.thumb);
}

TEST(ExifMux, IsoRoundingSnapsToTheNearestStop) {
  const uint32_t cases[][2] = {{30, 30},       {49, 49},       {50, 50},      {74, 50},   {75, 100},
                               {100, 100},     {141, 100},     {150, 200},    {151, 200}, {3000, 3200},
                               {25600, 25600}, {51200, 51200}, {51201, 51201}};
  for (const auto& c : cases) EXPECT_EQ(exifmux_round_iso(c[0]), c[1]) << c[0];
}

}   // namespace
