// The dummy muxer on the card: 100 frames that the test puts into a video IAV object the way the
// encoder leaves them (frames in the bit-stream ring, one descriptor each, wrapping at the ring's
// end), written through the format interface into an elementary-stream file that ffprobe reads as
// 100 H.264 frames and whose bytes equal the encoder's. Then the call limits, the end of stream,
// the 1850 MB stop, pictures taken during video, and the JPEG DeviceSettingDescription read from a
// read-only photo.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "fat_image.h"
#include "fmt_test_util.h"
#include "io.h"
#include "mw_card.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/fmt.h"
#include "src/mw/format/fmt_bytes.h"
#include "src/mw/format/fmt_dummymux.h"
#include "src/mw/mw_wstr.h"
#include "src/mw/mw_streams.h"
#include "src/storage/ff.h"

namespace {

constexpr uint32_t RING = 256 * 1024;
constexpr uint32_t DESCS = 64;

// A video IAV object filled as the encoder fills it.
struct producer {
  int32_t id = 0;
  uint32_t base = 0, wp = 0, frame = 0;
  bool make() {
    if (iav_pool_init(2 * RING + 0x10000) != 0) return false;
    id = iavobj_create(RING, DESCS * 16);
    if (id <= 0) return false;
    base = static_cast<uint32_t>(iavobj_get_bits_base(id));
    wp = base;
    return true;
  }
  fmt_iav_ref ref() const { return {id, base, base + RING}; }
  // One frame (type 1 IDR when key, else 3) with its time word.
  bool put(const std::vector<uint8_t>& f, uint32_t type, uint32_t pts, uint32_t frame_word) {
    if (iavobj_get_desc_wp(id) < 0) return false;
    uint32_t start = wp;
    for (size_t i = 0; i < f.size(); i++) {
      *static_cast<uint8_t*>(dram_ptr(wp)) = f[i];
      wp = wp + 1 == base + RING ? base : wp + 1;
    }
    int64_t at = iavobj_get_desc_wp(id);
    bits_info_t d{frame_word, pts, start, type | static_cast<uint32_t>(f.size()) << 8};
    iavobj_write_desc(id, &d);
    *static_cast<uint32_t*>(dram_ptr(static_cast<uint32_t>(at) + 4)) = pts;
    return true;
  }
  // The mux manager's part: release what the muxer marked.
  void release() {
    while (iavobj_check_avail_desc(id) > 0) {
      auto* d = static_cast<uint32_t*>(dram_ptr(static_cast<uint32_t>(iavobj_peek_next_frame(id, 1))));
      if (d[0] != BITS_INFO_CONSUMED) break;
      iavobj_remove_next_frame(id);
    }
  }
};

// A stream that takes every write and only counts its position.
int64_t g_count_pos;
int count_open(mw_stream_ctx_t*, const char16_t*, const char16_t*) { return 0; }
int count_close(mw_stream_ctx_t*) { return 0; }
int count_write(mw_stream_ctx_t*, int32_t n, const void*) {
  g_count_pos += n;
  return n;
}
int64_t count_pos(mw_stream_ctx_t*) { return g_count_pos; }
const mw_stream_ops_t counting = {nullptr,     nullptr, nullptr, count_open, count_close, nullptr,
                                  count_write, nullptr, nullptr, count_pos,  count_pos,   nullptr};

struct muxing {
  mw_movie_info_t rec{};
  mw_stream_ctx_t* handle = nullptr;
  mw_format_ctx_t* ctx = nullptr;
  bool open(const char16_t* name, const producer& p, const mw_stream_ops_t* ops = nullptr) {
    rec.media_type = MW_MEDIA_MOVIE;
    mw_wstr_cpy(rec.url, name);
    rec.video_fourcc = 0x34363248;   // 'H264'
    rec.pic_per_frame = 1;
    rec.gop_m = 1;
    rec.clock_ratio = 1.0;
    rec.video_frame_ticks = 3003;
    rec.video_obj = p.ref();
    handle = mw_stream_get_context();
    if (ops)
      rec.p_source.ops = ops;
    else
      mw_stream_lookup(mw_ids.str_fio, &rec.p_source.ops);
    rec.p_source.handle = &handle;
    ctx = mw_format_get_context();
    ctx->media_type = MW_MEDIA_MOVIE;
    ctx->info = &rec;
    return fmt_dummymux_rec.open(ctx) == 0;
  }
  int process(uint32_t n) { return fmt_dummymux_rec.process(ctx, FMT_OP_FORWARD, n, 0); }
  void close() {
    rec.p_source.ops->close(handle);
    fmt_dummymux_rec.close(ctx);
    mw_format_rel_context(ctx);
    mw_stream_rel_context(handle);
  }
};

// The muxer writing NAME on a fresh card in the camera: body runs in the first task with the video
// object and the opened muxer. The card image, or "" when any step failed.
std::string mux_on_card(const std::string& image, const char16_t* name,
                        const std::function<void(producer&, muxing&)>& body) {
  std::string card = mw_make_card(image, 64);
  if (card.empty() || mw_insert_card(card) != 0) return "";
  bool opened = false;
  bool ran = mw_run_camera([&] {
    producer p;
    muxing m;
    if (!p.make() || !m.open(name, p)) return;
    opened = true;
    body(p, m);
  });
  return ran && opened ? card : "";
}

// The card's file as ffprobe reads its H.264 elementary stream with the arguments given; the file's
// bytes are judged against the frames written, and the card by fsck.
void expect_stream_as_written(const std::string& card, const std::string& name, const std::vector<uint8_t>& written,
                              const std::string& probe_args, const std::string& probe_says) {
  EXPECT_EQ(mw_card_md5(card, name), mw_md5(written));
  std::string host = scratch_dir() + "/" + name;
  ASSERT_EQ(run_cmd("mcopy -n -o -i '" + card + "' ::/" + name + " '" + host + "'"), 0);
  std::string out = fmt_ffprobe(host, "-f h264 -count_frames " + probe_args);
  EXPECT_EQ(out, probe_says);
  std::string err;
  EXPECT_EQ(run_cmd("ffprobe -v error -f h264 '" + host + "' 2>&1", &err), 0);
  EXPECT_EQ(err, "");
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

TEST(FmtDummyMux, HundredFramesDecodeAsTheEncoderWroteThem) {
  std::vector<uint8_t> stream =
      fmt_x264_stream(320, 240, 100, "-profile:v main -pix_fmt yuv420p -x264-params keyint=30:bframes=0");
  ASSERT_FALSE(stream.empty());
  std::vector<std::vector<uint8_t>> frames = fmt_access_units(stream);
  ASSERT_EQ(frames.size(), 100u);
  std::vector<int> results;
  uint32_t counted = 0;
  int64_t last_pts = -1;
  std::string card = mux_on_card("fmt_dummy.img", u"d:\\DUMMY.264", [&](producer& p, muxing& m) {
    EXPECT_EQ(fmt_count_printed("DUMMYMUX: d:\\DUMMY.264 opened"), 1);
    // The encoder runs ahead of the muxer by a few frames; the ring wraps several times. The time
    // words start near the top of the 30-bit counter, which wraps during the clip.
    size_t next = 0;
    uint32_t pts = 0x3FFF0000;
    while (next < frames.size()) {
      for (int k = 0; k < 7 && next < frames.size(); k++, next++, pts = (pts + 3003) & 0x3FFFFFFF)
        ASSERT_TRUE(p.put(frames[next], next % 30 == 0 ? 1 : 3, pts, static_cast<uint32_t>(next)));
      results.push_back(m.process(4));
      results.push_back(m.process(0));
      p.release();
    }
    counted = m.rec.video_count;
    last_pts = static_cast<int64_t>(m.rec.enc_pts_cur - m.rec.enc_pts_first);
    // The end of the stream.
    ASSERT_TRUE(p.put({}, 1, 0, BITS_INFO_EOS_FRAME));
    auto* d = static_cast<uint32_t*>(dram_ptr(static_cast<uint32_t>(iavobj_peek_next_frame(p.id, 1))));
    d[3] = BITS_INFO_EOS_SIZE << 8 | 1;
    EXPECT_EQ(m.process(0), -6);
    m.close();
  });
  ASSERT_FALSE(card.empty());
  EXPECT_EQ(counted, 100u);
  EXPECT_EQ(last_pts, 99 * 3003) << "the time words were unwrapped";
  // A call for 4 frames takes 6 of the 7 waiting descriptors; a call without a limit takes the
  // rest and ends with no data (-2).
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], -2);
  std::vector<uint8_t> want;
  for (auto& f : frames) want.insert(want.end(), f.begin(), f.end());
  expect_stream_as_written(card, "DUMMY.264", want,
                           "-select_streams v:0 -show_entries stream=width,height,nb_read_frames -of csv=p=0",
                           "320,240,100\n");
}

// Field pairs (a field-coded stream made here): both fields of a frame are written and counted as
// one frame, and only the first field's time word moves the clock.
TEST(FmtDummyMux, FieldPairsAreWrittenWholeAndCountedAsOneFrame) {
  std::vector<fmt_field> fields = fmt_paff_stream(176, 144, 30, 5, 15);
  ASSERT_EQ(fields.size(), 60u);
  uint32_t counted = 0;
  int64_t last_pts = -1;
  std::string card = mux_on_card("fmt_dummy_fields.img", u"d:\\FIELDS.264", [&](producer& p, muxing& m) {
    m.rec.pic_per_frame = 2;
    for (size_t k = 0; k < fields.size();) {
      for (int n = 0; n < 5 && k < fields.size(); n++, k++)
        ASSERT_TRUE(p.put(fields[k].bytes, fields[k].type, static_cast<uint32_t>(90000 + k / 2 * 3003 + k % 2 * 1501),
                          static_cast<uint32_t>(k)));
      EXPECT_GE(m.process(0), -2);
      p.release();
    }
    counted = m.rec.video_count;
    last_pts = static_cast<int64_t>(m.rec.enc_pts_cur - m.rec.enc_pts_first);
    m.close();
  });
  ASSERT_FALSE(card.empty());
  EXPECT_EQ(counted, 30u);
  EXPECT_EQ(last_pts, 29 * 3003) << "the first field's time of the last frame";
  std::vector<uint8_t> want;
  for (const fmt_field& f : fields) want.insert(want.end(), f.bytes.begin(), f.bytes.end());
  expect_stream_as_written(card, "FIELDS.264", want, "-show_entries stream=nb_read_frames,field_order -of csv=p=0",
                           "tt,30\n");
}

TEST(FmtDummyMux, CallLimitsPicturesAndDeviceSettings) {
  std::string card = mux_on_card("fmt_dummy2.img", u"d:\\LIMIT.264", [&](producer& p, muxing& m) {
    std::vector<uint8_t> f(1000, 0x42);
    for (int i = 0; i < 10; i++) ASSERT_TRUE(p.put(f, 3, 3003u * i, static_cast<uint32_t>(i)));
    // n = 4: at most 6 descriptors, then the limit ends the call with its last result.
    EXPECT_EQ(m.process(4), 0);
    EXPECT_EQ(m.rec.video_count, 6u);
    EXPECT_EQ(m.process(0), -2) << "the rest, then no data";
    EXPECT_EQ(m.rec.video_count, 10u);
    p.release();
    // A picture descriptor (class 2) is not taken by the movie path.
    ASSERT_TRUE(p.put(f, 5, 0, 0));
    EXPECT_EQ(m.process(0), -2);
    EXPECT_EQ(m.rec.video_count, 10u);
    m.close();

    // Pictures during video: a picture already marked written is skipped.
    mw_image_info_t img{};
    img.media_type = MW_MEDIA_IMAGE;
    mw_wstr_cpy(img.url, u"d:\\PIV.JPG");
    img.pic_mode = 2;
    img.pic_obj = p.ref();
    mw_stream_ctx_t* h = mw_stream_get_context();
    mw_stream_lookup(mw_ids.str_fio, &img.p_source.ops);
    img.p_source.handle = &h;
    ASSERT_EQ(img.p_source.ops->open(h, img.url, u"w"), 0);
    mw_format_ctx_t* ctx = mw_format_get_context();
    ctx->media_type = MW_MEDIA_IMAGE;
    ctx->info = &img;
    ASSERT_EQ(fmt_dummymux_rec.open(ctx), 0);
    auto* first = static_cast<uint32_t*>(dram_ptr(static_cast<uint32_t>(iavobj_peek_next_frame(p.id, 1))));
    first[0] = BITS_INFO_CONSUMED;
    std::vector<uint8_t> jpeg(300, 0xD8);
    ASSERT_TRUE(p.put(jpeg, 5, 0, 1));
    EXPECT_EQ(fmt_dummymux_rec.process(ctx, FMT_OP_FORWARD, 1, 0), 1);
    EXPECT_EQ(img.p_source.ops->getpos(h), 300);
    EXPECT_EQ(fmt_dummymux_rec.process(ctx, FMT_OP_FORWARD, 1, 0), -2);
    img.p_source.ops->close(h);
    fmt_dummymux_rec.close(ctx);
    mw_format_rel_context(ctx);
    mw_stream_rel_context(h);

    // The 1850 MB stop, on a stream that only counts: a file at 1849 MB goes on, at 1850 MB the
    // call answers -3 before writing.
    struct big_case {
      int64_t pos;
      int want;
      int64_t after;
    } bigs[] = {{1849ll << 20, 0, (1849ll << 20) + 1000}, {1850ll << 20, -3, 1850ll << 20}};
    for (const big_case& c : bigs) {
      p.release();
      muxing b;
      b.rec.p_source.ops = &counting;
      g_count_pos = c.pos;
      ASSERT_TRUE(b.open(u"d:\\BIG.264", p, &counting));
      ASSERT_TRUE(p.put(f, 3, 0, 0));
      EXPECT_EQ(b.process(1), c.want) << c.pos;
      EXPECT_EQ(g_count_pos, c.after);
      b.close();
    }

    // DeviceSettingDescription of a locked photo: the image record says where it lies (the EXIF
    // demuxer fills it; here the test does).
    FF_FILE* photo = ff_fopen(u"d:\\DSC.JPG", u"w");
    ASSERT_NE(photo, nullptr);
    std::vector<uint8_t> bytes(200);
    for (int i = 0; i < 200; i++) bytes[i] = static_cast<uint8_t>(i);
    ff_fwrite(bytes.data(), 1, bytes.size(), photo);
    ff_fclose(photo);
    ASSERT_EQ(ff_chmod_path(u"d:\\DSC.JPG", FF_ATTR_RDONLY), 0);
    mw_image_info_t* rec = fmt_cache_lookup_image(u"d:\\DSC.JPG");
    rec->parsed = rec->valid = 1;
    rec->fsize = 200;
    rec->dvcsetdesc_pos = 100;
    rec->dvcsetdesc_size = 40;
    const mw_format_ops_t* exif = nullptr;
    mw_format_func(MW_FMT_FIND_DEMUXER, reinterpret_cast<uintptr_t>(u"d:\\DSC.JPG"),
                   reinterpret_cast<uintptr_t>(&exif));
    EXPECT_EQ(fmt_jpeg_check_dvcsetdesc(u"d:\\DSC.JPG", exif, mw_ids.str_fio), 40);
    uint8_t small[16] = {};
    EXPECT_EQ(fmt_jpeg_read_dvcsetdesc(u"d:\\DSC.JPG", small, sizeof small, exif, mw_ids.str_fio), 0);
    EXPECT_EQ(small[0], 100);
    EXPECT_EQ(small[15], 115);
    rec->dvcsetdesc_size = 0;
    EXPECT_EQ(fmt_jpeg_check_dvcsetdesc(u"d:\\DSC.JPG", exif, mw_ids.str_fio), -1);
    EXPECT_EQ(fmt_count_printed("Not a valid JPEG or no devicesettingdescription tag"), 1);
  });
  EXPECT_FALSE(card.empty());
}

TEST(FmtDummyMux, ExifEntriesInlineOrBehindAnOffset) {
  ASSERT_TRUE(fmt_run([] {
    tiff_set_byte_order(true);
    uint8_t dir[24] = {}, data[32] = {};
    uint8_t* cur = dir;
    fmt_exif_area a{data, data, data + sizeof data, 8};
    EXPECT_EQ(fmt_exifmux_write_ascii(a, &cur, dir, dir + sizeof dir, 0x010F, 4, "ABC"), 0);
    EXPECT_EQ((std::vector<uint8_t>(dir, dir + 12)),
              (std::vector<uint8_t>{0x01, 0x0F, 0, 2, 0, 0, 0, 4, 'A', 'B', 'C', 0}));
    EXPECT_EQ(a.cur, data);
    EXPECT_EQ(fmt_exifmux_write_ascii(a, &cur, dir, dir + sizeof dir, 0x0110, 5, "ABCD"), 0);
    // Offset = (cursor - base) - 12 + TIFF position, the data in the area.
    EXPECT_EQ((std::vector<uint8_t>(dir + 12, dir + 24)),
              (std::vector<uint8_t>{0x01, 0x10, 0, 2, 0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFC}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data)), "ABCD");
    EXPECT_EQ(a.cur, data + 5);
  }));
}

}   // namespace
