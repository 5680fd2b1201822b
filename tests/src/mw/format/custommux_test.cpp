// The custom muxer on scripted descriptor rings: what reaches a consumer on the external stream
// (each frame record, in order, and the frame's bytes), the call limits and the end codes, for movie,
// sound and image records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fmt_test_util.h"
#include "io.h"
#include "iso_test_util.h"
#include "mw_card.h"
#include "src/dsp/dsp_types.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_stream_ext.h"
#include "src/mw/mw_streams.h"
#include "src/system/memmap.h"

namespace {

// One frame as the consumer got it: the record's seven words and the bytes.
struct got_frame {
  uint32_t kind, frame, time, flags, address, base, limit;
  std::vector<uint8_t> bytes;
};
std::vector<got_frame> g_got;

const mw_ext_hooks HOOKS = {
    [](const char16_t*, const char16_t*) { return 0; },
    [] { return 0; },
    nullptr,
    [](const mw_ext_request* r) {
      const uint32_t* w = r->descriptor;
      const auto* b = static_cast<const uint8_t*>(r->buffer);
      g_got.push_back({w[0], w[1], w[2], w[3], w[4], w[5], w[6], std::vector<uint8_t>(b, b + r->size)});
      return static_cast<int>(r->size);
    },
    nullptr,
    [] { return int64_t{0}; },
    nullptr,
};

// A producer whose descriptors carry frame numbers (word 0), as the encoder writes them.
struct ring {
  iso_producer p;
  uint32_t serial = 100;
  std::vector<uint32_t> starts;
  bool put(uint32_t type, uint32_t pts, uint32_t size = 64) {
    std::vector<uint8_t> b(size, static_cast<uint8_t>(serial));
    int64_t at = iavobj_get_desc_wp(p.id);
    uint32_t start = p.wp;
    if (at < 0 || !p.put(b.data(), size, type, pts)) return false;
    *static_cast<uint32_t*>(dram_ptr(static_cast<uint32_t>(at))) = serial++;
    starts.push_back(start);
    return true;
  }
  bool eos(uint32_t type) {
    int64_t at = iavobj_get_desc_wp(p.id);
    if (at < 0 || !p.put_eos()) return false;
    auto* d = static_cast<uint32_t*>(dram_ptr(static_cast<uint32_t>(at)));
    d[3] = BITS_INFO_EOS_SIZE << 8 | type;
    return true;
  }
  // Marks descriptors 1..n consumed, as another muxer sharing the object leaves them.
  void consume(uint32_t n) {
    for (uint32_t k = 1; k <= n; k++)
      *static_cast<uint32_t*>(dram_ptr(static_cast<uint32_t>(iavobj_peek_next_frame(p.id, k)))) = BITS_INFO_CONSUMED;
  }
};

struct movie {
  mw_movie_info_t r{};
  mw_stream_ctx_t* h = nullptr;
  mw_format_ctx_t ctx{MW_MEDIA_MOVIE, &r, nullptr};
  ring v, a;
  bool make(bool video) {
    if (!v.p.make(256 * 1024, 64) || !a.p.make(64 * 1024, 64)) return false;
    r.media_type = MW_MEDIA_MOVIE;
    memcpy(r.url, u"d:\\X.H264", 20);
    h = mw_stream_get_context();
    r.p_source = {mw_stream(mw_ids.str_ext), &h};
    r.video_obj = v.p.ref();
    r.audio_obj = a.p.ref();
    r.video_fourcc = video ? 0x34363248 : 0;
    r.audio_format = 0xFF;
    r.rate = 30000;
    r.scale = 1001;
    r.clock_ratio = r.clock_ratio2 = 1.0;
    r.no_dts_offset = 1;
    r.video_frame_ticks = 3003;
    r.audio_chunk_ticks = 1920;
    return fmt_custommux_rec.open(&ctx) == 0;
  }
  int run(uint32_t n) { return fmt_custommux_rec.process(&ctx, FMT_OP_FORWARD, n, 0); }
  ~movie() {
    fmt_custommux_rec.close(&ctx);
    if (h) mw_stream_rel_context(h);
    for (int id : {v.p.id, a.p.id})
      if (id) iavobj_delete(id);
  }
};

// A movie: an IDR and a P frame, a field pair, a type-5 picture; n = 2 looks at descriptors 1 to 7
// only; sound frames, each sent with its time, up to the first unfilled one whatever n says; the
// two end marks give -6, which every later call answers.
TEST(CustomMux, AMovieReachesTheConsumerAsFrameRecordsInOrder) {
  g_got.clear();
  std::vector<int> rc;
  std::vector<got_frame> first, limited, sound;
  uint32_t vbase = 0, vlimit = 0, abase = 0, count_after_pair = 0, starts[6] = {};
  ASSERT_TRUE(fmt_run([&] {
    ASSERT_EQ(iav_pool_init(0x800000), 0);
    mw_stream_ext_set_hooks(&HOOKS);
    movie m;
    ASSERT_TRUE(m.make(true));
    vbase = m.r.video_obj.base;
    vlimit = m.r.video_obj.limit;
    abase = m.r.audio_obj.base;
    ASSERT_TRUE(m.v.put(1, 9000));
    ASSERT_TRUE(m.v.put(3, 12003));
    ASSERT_TRUE(m.v.put(3 | 0x80, 15006));   // the first field of a pair
    ASSERT_TRUE(m.v.put(3, 15006));
    ASSERT_TRUE(m.v.put(5, 0, 200));   // a picture
    for (int k = 0; k < 5; k++) starts[k] = m.v.starts[k];
    rc.push_back(m.run(0));   // all five, then -2 at the unfilled sixth
    first = g_got;
    count_after_pair = m.r.video_count;
    // The mux manager gives back what was sent; then seven descriptors another muxer sharing the
    // object consumed: n = 2 looks at them and stops.
    m.v.p.release();
    g_got.clear();
    for (int k = 0; k < 7; k++) ASSERT_TRUE(m.v.put(3, 18009 + 3003 * k));
    m.v.consume(7);
    rc.push_back(m.run(2));
    ASSERT_TRUE(m.v.put(3, 40040));
    rc.push_back(m.run(2));   // descriptor 8 lies past 7
    rc.push_back(m.run(3));   // L = 9: found
    limited = g_got;
    m.v.p.release();
    g_got.clear();
    for (int k = 0; k < 4; k++) ASSERT_TRUE(m.a.put(0, 0, 32));
    rc.push_back(m.run(0x80000001u));   // every filled frame, then -2
    sound = g_got;
    ASSERT_TRUE(m.v.eos(1));
    rc.push_back(m.run(1));
    ASSERT_TRUE(m.a.eos(0));
    rc.push_back(m.run(0x80000001u));
    rc.push_back(m.run(1));
    mw_stream_ext_set_hooks(nullptr);
  }));
  ASSERT_EQ(first.size(), 5u);
  const uint32_t kinds[5] = {1, 1, 1, 1, 2};
  for (size_t k = 0; k < first.size(); k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(first[k].kind, kinds[k]);
    EXPECT_EQ(first[k].frame, 100 + k);
    EXPECT_EQ(first[k].address, starts[k]);
    EXPECT_EQ(first[k].base, vbase);
    EXPECT_EQ(first[k].limit, vlimit);
    EXPECT_EQ(first[k].flags >> 8, first[k].bytes.size());
    EXPECT_EQ(first[k].bytes, std::vector<uint8_t>(first[k].bytes.size(), static_cast<uint8_t>(100 + k)));
  }
  EXPECT_EQ(first[0].time, 0u) << "times from the first frame";
  EXPECT_EQ(first[1].time, 3003u);
  EXPECT_EQ(first[2].flags & 0xFF, 0x83u);
  EXPECT_EQ(first[3].time - first[2].time, 1001u / 4) << "the second field a quarter of the duration later";
  EXPECT_EQ(first[4].time, first[3].time - 1001u / 4) << "a picture carries the last video time";
  EXPECT_EQ(count_after_pair, 3u) << "a field pair is one frame; a picture none";
  ASSERT_EQ(rc.size(), 8u);
  EXPECT_EQ(rc[0], -2);
  EXPECT_EQ(rc[1], -2) << "descriptors 1-7 consumed";
  EXPECT_EQ(rc[2], -2) << "n = 2 looks no further than descriptor 7";
  EXPECT_EQ(rc[3], -2);
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_EQ(limited[0].frame, 112u);
  ASSERT_EQ(sound.size(), 4u) << "with video, every filled sound frame whatever n says";
  for (size_t k = 0; k < sound.size(); k++) {
    EXPECT_EQ(sound[k].kind, 0u);
    EXPECT_EQ(sound[k].time, 1920u * k);
    EXPECT_EQ(sound[k].base, abase);
  }
  EXPECT_EQ(rc[4], -2);
  EXPECT_EQ(rc[5], 0) << "the video's end";
  EXPECT_EQ(rc[6], -6) << "both streams ended";
  EXPECT_EQ(rc[7], -6);
}

// A recording of pictures only ends on a picture's end mark; another end mark is only consumed, but
// in an object of the picture class every end mark is the pictures'. A sound record's call with
// n = 4 sends at most 7 frames and answers -6 at its end mark. An image record's mode 9 sends the
// thumbnail-class picture first as kind 3, wherever it lies.
TEST(CustomMux, PicturesSoundAndImagesTakeTheirOwnPaths) {
  g_got.clear();
  std::vector<int> rc;
  int pictures_end = 0;
  std::vector<uint32_t> kinds_pics, sound_frames, image_kinds, image_frames;
  ASSERT_TRUE(fmt_run([&] {
    ASSERT_EQ(iav_pool_init(0x800000), 0);
    mw_stream_ext_set_hooks(&HOOKS);
    {
      movie m;
      ASSERT_TRUE(m.make(true));
      m.r.audio_pts = ~uint64_t{0};
      ASSERT_TRUE(m.v.put(5, 0));
      ASSERT_TRUE(m.v.put(5, 0));
      ASSERT_TRUE(m.v.eos(1));   // not the end of a recording of pictures
      rc.push_back(m.run(0));
      ASSERT_TRUE(m.v.eos(5));
      rc.push_back(m.run(0));
      for (const got_frame& f : g_got) kinds_pics.push_back(f.kind);
    }
    {
      // An object of the picture class (motion JPEG) holds its pictures alone: its end mark, of
      // whatever type the encoder gave it, ends the recording.
      movie m;
      ASSERT_TRUE(m.make(true));
      m.r.audio_pts = ~uint64_t{0};
      m.r.desc_class = 2;
      ASSERT_TRUE(m.v.put(5, 0));
      ASSERT_TRUE(m.v.eos(0));
      pictures_end = m.run(0);
    }
    g_got.clear();
    iso_producer a;
    ASSERT_TRUE(a.make(64 * 1024, 32));
    for (int k = 0; k < 9; k++) ASSERT_TRUE(a.put(std::vector<uint8_t>(16, uint8_t(k)).data(), 16, 0, 0));
    mw_sound_info_t s{};
    s.media_type = MW_MEDIA_SOUND;
    mw_stream_ctx_t* h = mw_stream_get_context();
    s.p_source = {mw_stream(mw_ids.str_ext), &h};
    ASSERT_EQ(s.p_source.ops->open(h, u"sound", u"w"), 0);   // the sink's owner opens it
    s.audio_obj = a.ref();
    mw_format_ctx_t sc{MW_MEDIA_SOUND, &s, nullptr};
    ASSERT_EQ(fmt_custommux_rec.open(&sc), 0);
    rc.push_back(fmt_custommux_rec.process(&sc, FMT_OP_FORWARD, 4, 0));
    sound_frames.push_back(static_cast<uint32_t>(g_got.size()));
    ASSERT_TRUE(a.put_eos());
    rc.push_back(fmt_custommux_rec.process(&sc, FMT_OP_FORWARD, 4, 0));
    sound_frames.push_back(static_cast<uint32_t>(g_got.size()));
    fmt_custommux_rec.close(&sc);
    iavobj_delete(a.id);
    g_got.clear();
    ring p;
    ASSERT_TRUE(p.p.make(64 * 1024, 16));
    ASSERT_TRUE(p.put(1, 0, 300));   // the main picture
    ASSERT_TRUE(p.put(6, 0, 40));    // the thumbnail-class picture, second
    mw_image_info_t im{};
    im.media_type = MW_MEDIA_IMAGE;
    im.p_source = {mw_stream(mw_ids.str_ext), &h};
    im.pic_obj = p.p.ref();
    mw_format_ctx_t ic{MW_MEDIA_IMAGE, &im, nullptr};
    ASSERT_EQ(fmt_custommux_rec.open(&ic), 0);
    rc.push_back(fmt_custommux_rec.process(&ic, 9, 0, 0));
    rc.push_back(fmt_custommux_rec.process(&ic, 9, 0, 0));   // nothing left
    ASSERT_TRUE(p.eos(1));
    rc.push_back(fmt_custommux_rec.process(&ic, 2, 0, 0));
    fmt_custommux_rec.close(&ic);
    iavobj_delete(p.p.id);
    for (const got_frame& f : g_got) {
      image_kinds.push_back(f.kind);
      image_frames.push_back(f.frame);
    }
    s.p_source.ops->close(h);
    mw_stream_rel_context(h);
    mw_stream_ext_set_hooks(nullptr);
  }));
  ASSERT_EQ(rc.size(), 7u);
  EXPECT_EQ(rc[0], -2) << "the type-1 end mark is consumed, the call waits on";
  EXPECT_EQ(rc[1], -6);
  EXPECT_EQ(kinds_pics, (std::vector<uint32_t>{2, 2}));
  EXPECT_EQ(pictures_end, -6) << "the picture object's type-0 end mark";
  EXPECT_EQ(rc[2], 0);
  EXPECT_EQ(sound_frames, (std::vector<uint32_t>{7, 9}));
  EXPECT_EQ(rc[3], -6);
  EXPECT_EQ(rc[4], 0);
  EXPECT_EQ(rc[5], -1);
  EXPECT_EQ(rc[6], 1);
  EXPECT_EQ(image_kinds, (std::vector<uint32_t>{3, 2}));
  EXPECT_EQ(image_frames, (std::vector<uint32_t>{101, 100}));
}

}   // namespace
