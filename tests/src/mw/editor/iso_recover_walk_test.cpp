// The walk over the sync samples that decides what a rebuild keeps, on tables made here: a
// recording of frames of known sizes laid end to end from the first cluster, sync samples every
// gop_n frames, optional sound, and a file on the card that may end early.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/mw/format/iso/iso_recover.h"

namespace {

constexpr uint32_t CLUSTER = 4096;

struct tables {
  std::vector<uint32_t> vsize, voff, sync, asize, aoff;
  int reads = 0;
};

int read(void* ctx, int region, uint32_t k, uint32_t* v) {
  auto* t = static_cast<tables*>(ctx);
  t->reads++;
  const std::vector<uint32_t>* src = region == ISO_R_VSIZE   ? &t->vsize
                                     : region == ISO_R_VOFF  ? &t->voff
                                     : region == ISO_R_SYNC  ? &t->sync
                                     : region == ISO_R_ASIZE ? &t->asize
                                     : region == ISO_R_AOFF  ? &t->aoff
                                                             : nullptr;
  if (!src || k >= src->size()) return -1;
  *v = (*src)[k];
  return 0;
}

// frames video frames of 1000 + 7k bytes (k the frame), each followed by the audio frames whose
// time has come (300 bytes each); sync samples every gop_n frames.
tables make(uint32_t frames, uint32_t gop_n, bool sound, double vt = 3003, double at = 1920) {
  tables t;
  uint32_t pos = CLUSTER + 4, a = 0;
  for (uint32_t k = 0; k < frames; k++) {
    if (k % gop_n == 0) t.sync.push_back(k + 1);
    t.voff.push_back(pos);
    t.vsize.push_back(1000 + 7 * k);
    pos += 1000 + 7 * k;
    while (sound && a * at < (k + 1) * vt) {
      t.aoff.push_back(pos);
      t.asize.push_back(300);
      pos += 300;
      a++;
    }
  }
  return t;
}

uint64_t end_of_video(const tables& t, uint32_t k) { return uint64_t{t.voff[k]} + t.vsize[k]; }

// The walk's input over `video` frames of t as its tables stand: groups of gop_n frames in steps of
// gop_m, frames of 3003 ticks, sound frames of audio_ticks.
iso_recover_walk_in walk_in(const tables& t, uint32_t video, uint16_t gop_m, uint16_t gop_n, double audio_ticks) {
  iso_recover_walk_in in{};
  in.video = video;
  in.sync = static_cast<uint32_t>(t.sync.size());
  in.audio = static_cast<uint32_t>(t.asize.size());
  in.gop_m = gop_m;
  in.gop_n = gop_n;
  in.video_ticks = 3003;
  in.audio_ticks = audio_ticks;
  return in;
}

// Runs the walk: want < 0, it must refuse; else keep want frames in want_sync groups. True when it
// kept frames (out then holds what it kept).
bool walk_keeps(tables& t, const iso_recover_walk_in& in, int want, uint32_t want_sync, iso_recover_walk_out* out) {
  *out = {};
  int r = iso_recover_walk(in, read, &t, out);
  if (want < 0) {
    EXPECT_EQ(r, ISO_RECOVER_REFUSED);
    return false;
  }
  EXPECT_EQ(r, 0);
  EXPECT_EQ(out->video, uint32_t(want));
  EXPECT_EQ(out->sync, want_sync);
  return r == 0;
}

struct walk_case {
  const char* name;
  uint32_t frames, gop_n;
  uint16_t gop_m;
  uint32_t idr, no_dts;
  bool sound;
  int64_t file_cut;   // bytes of the file kept: -1 all, else the end of video frame file_cut minus one byte
  uint32_t shift;     // bytes inserted in front of the media data before
  int index_frames;   // -1: the index holds every frame
  int want;           // frames kept, or -1 refused
  uint32_t want_sync;
};

// gop_n 15, gop_m 3: sync samples 1, 16, 31, ... The last accepted s keeps s + 2 frames.
const walk_case kCases[] = {
    {"whole_recording_keeps_the_last_groups_first_frames", 90, 15, 3, 0, 0, false, -1, 0, -1, 78, 6},
    {"file_ending_inside_frame_50_keeps_group_46", 90, 15, 3, 0, 0, false, 50, 0, -1, 48, 4},
    {"file_ending_inside_the_frame_after_a_group_loses_that_group", 90, 15, 3, 0, 0, false, 48, 0, -1, 33, 3},
    {"index_behind_the_file_keeps_what_the_index_holds", 90, 15, 3, 0, 0, false, -1, 0, 62, 48, 4},
    {"gop_m_1", 60, 15, 1, 0, 0, false, -1, 0, -1, 46, 4},
    {"twenty_frames_are_too_few", 20, 15, 3, 0, 0, false, -1, 0, -1, -1, 0},
    {"idr_interval_needs_gop_n_times_it", 40, 15, 3, 3, 0, false, -1, 0, -1, -1, 0},
    {"idr_interval_met", 50, 15, 3, 3, 0, false, -1, 0, -1, 48, 4},
    {"inserted_clusters_shift_the_file", 90, 15, 3, 0, 0, false, 50, 8192, -1, 48, 4},
    {"sound_cut_with_the_pictures", 90, 15, 3, 0, 0, true, -1, 0, -1, 78, 6},
    {"thirty_frames_are_two_groups", 30, 15, 3, 0, 0, false, -1, 0, -1, 18, 2},
    {"no_dts_offset_counts_the_last_group_short", 30, 15, 3, 0, 1, false, -1, 0, -1, -1, 0},
};

class RecoverWalk : public ::testing::TestWithParam<walk_case> {};

TEST_P(RecoverWalk, KeepsTheGroupsTheIndexAndTheFileVouchFor) {
  const walk_case& c = GetParam();
  tables t = make(c.frames, c.gop_n, c.sound);
  uint32_t held = c.index_frames < 0 ? c.frames : static_cast<uint32_t>(c.index_frames);
  t.vsize.resize(held);
  t.voff.resize(held);
  while (!t.sync.empty() && t.sync.back() > held) t.sync.pop_back();
  iso_recover_walk_in in = walk_in(t, held, c.gop_m, static_cast<uint16_t>(c.gop_n), 1920);
  in.sound = c.sound;
  in.idr_interval = c.idr;
  in.no_dts_offset = c.no_dts;
  tables full = make(c.frames, c.gop_n, c.sound);
  uint64_t size = c.file_cut < 0 ? end_of_video(full, c.frames - 1) : end_of_video(full, uint32_t(c.file_cut)) - 1;
  if (c.sound && c.file_cut < 0) size = uint64_t{full.aoff.back()} + 300;
  in.file_size = size + c.shift;
  in.shift = c.shift;
  iso_recover_walk_out out{};
  if (!walk_keeps(t, in, c.want, c.want_sync, &out)) return;
  // The media data kept ends with the frame after the last group's first gop_m frames.
  uint64_t end = end_of_video(full, out.video);
  if (c.sound) {
    auto a = static_cast<uint32_t>(out.video * 3003.0 / 1920.0);
    EXPECT_EQ(out.audio, a) << "sound ends where the pictures end";
    uint64_t aend = uint64_t{full.aoff[a]} + 300;
    if (aend > end) end = aend;
  }
  EXPECT_EQ(out.end, end);
  EXPECT_LE(out.end + c.shift, in.file_size);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecoverWalk, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<walk_case>& i) { return std::string(i.param.name); });

// Stored numbers are not trusted: a sync table that falls back, names a frame past the index or one
// so far on that counting on from it wraps to an early frame, an offset behind the one before, in
// front of the media data or in front of frames the group would keep, and rates that put the
// sound's entry past any count end the walk there.
struct guard_case {
  const char* what;
  void (*damage)(tables& t, iso_recover_walk_in& in);
  int want;   // frames kept, or -1 refused
  uint32_t want_sync;
};
const guard_case kGuards[] = {
    {"sync number falls back", [](tables& t, iso_recover_walk_in&) { t.sync[4] = 16; }, 48, 4},
    {"sync number past the index", [](tables& t, iso_recover_walk_in&) { t.sync[4] = 900; }, 48, 4},
    {"offset behind the one before", [](tables& t, iso_recover_walk_in&) { t.voff[48] = 10; }, 33, 3},
    {"sync number wrapping to frame 0",
     [](tables& t, iso_recover_walk_in&) {
       t.sync = {1, 0xFFFFFFFEu};
     },
     3, 1},
    // Frames 40-47 would be kept in the tables but lie behind the end the trim keeps.
    {"frame after a group in front of frames kept", [](tables& t, iso_recover_walk_in&) { t.voff[48] = t.voff[40]; },
     33, 3},
    {"offset in front of the media data",
     [](tables& t, iso_recover_walk_in&) {
       t.sync = {1, 0};
       t.voff[3] = 0;
     },
     -1, 0},
    {"sound entry past 2^32",
     [](tables& t, iso_recover_walk_in& in) {
       in.sound = true;
       in.audio = 90;
       in.audio_ticks = 1e-7;
       t.aoff.assign(90, CLUSTER + 4);
       t.asize.assign(90, 1);
     },
     -1, 0},
};

TEST(RecoverWalkGuards, DamagedNumbersEndTheWalkThere) {
  for (const guard_case& c : kGuards) {
    SCOPED_TRACE(c.what);
    tables t = make(90, 15, false);
    iso_recover_walk_in in = walk_in(t, 90, 3, 15, 1);
    in.file_size = end_of_video(t, 89);
    in.media_start = CLUSTER + 4;
    c.damage(t, in);
    in.sync = static_cast<uint32_t>(t.sync.size());
    iso_recover_walk_out out{};
    walk_keeps(t, in, c.want, c.want_sync, &out);
  }
}

// Sound whose format fixes a frame's size (PCM, IMA-ADPCM) has that size in every entry the walk
// keeps: a snapshot naming such a format for a recording of AAC frames, whose sizes vary, is not
// believed, and the walk ends before a group holding a frame of another size.
TEST(RecoverWalkSound, EveryFrameOfAFixedSizeFormatHasThatSize) {
  struct sound_case {
    const char* what;
    uint32_t fixed;
    bool padded;
    int sizes;   // 0: every frame 300 bytes; 1: 294-300 bytes, varying; 2: frame 80 of 299 bytes
    int want;
    uint32_t want_sync;
  };
  const sound_case cases[] = {
      {"AAC frames of varying sizes", 0, false, 1, 78, 6},
      {"PCM frames of the format's size", 300, false, 0, 78, 6},
      {"PCM frames padded to a multiple of 4", 298, true, 0, 78, 6},
      {"frames of the padded size without padding", 298, false, 0, -1, 0},
      {"AAC frames taken for PCM", 300, false, 1, -1, 0},
      {"one frame short in the fifth group keeps four", 300, false, 2, 48, 4},
  };
  for (const sound_case& c : cases) {
    SCOPED_TRACE(c.what);
    tables t = make(90, 15, true);
    for (size_t k = 0; k < t.asize.size(); k++)
      t.asize[k] = c.sizes == 1 ? 300 - uint32_t(k * 5 % 7) : c.sizes == 2 && k == 80 ? 299 : 300;
    iso_recover_walk_in in = walk_in(t, 90, 3, 15, 1920);
    in.sound = true;
    in.audio_bytes = c.fixed;
    in.audio_padded = c.padded;
    in.file_size = uint64_t{t.aoff.back()} + 300;
    in.media_start = CLUSTER + 4;
    iso_recover_walk_out out{};
    walk_keeps(t, in, c.want, c.want_sync, &out);
  }
}

}   // namespace
