// The ISO movie editor's divide and crop on the camera's own MP4 and MOV files (AAC sound) on the
// SD card model: the pieces' frames add up, each starts at its IDR frame and decodes as the source
// did (ffmpeg's hash of each picture), ffmpeg -xerror reads them silently, no temporary file is left and
// fsck.fat finds the volume clean; marks the cut cannot use change nothing; a failure at any card
// change of a cut leaves the clip as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "fat_image.h"
#include "fmt_test_util.h"
#include "iso_test_util.h"
#include "mw_card.h"
#include "rom_program.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/editor/editor.h"
#include "src/mw/format/fmt.h"
#include "src/mw/format/iso/iso_cut.h"
#include "src/mw/format/iso/isodemux.h"
#include "src/mw/format/iso/msmp4mux.h"
#include "src/mw/mw_edit.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "chips/sdcard.h"

namespace {

constexpr uint32_t FRAMES = 1800;   // a minute at 29.97
constexpr uint64_t F = 3003;

const char* const X264 = "keyint=30:min-keyint=30:scenecut=0:bframes=0";
const char* const MS_X264 = "keyint=30:min-keyint=30:scenecut=0:bframes=0:sar=1/1";

// The host's view of a movie: its video frames' hashes in order (each picture decoded), its sound
// packets' hashes as stored, key flags of its video packets, and what ffmpeg -xerror says decoding
// the pictures and the sound (a data or text track, which has no decoder, as stored). One ffmpeg run
// decodes each stream once for all of it, on one thread (a decoder's frame threads cost more processor
// time than they save when the tests fill every processor).
struct movie_view {
  std::vector<std::string> pictures, sound;
  std::vector<bool> key;
  size_t audio = 0;
  int xerror = -1;
  std::string complaints;
};

movie_view view_of(const std::string& path) {
  movie_view v;
  std::string hashes = path + ".hash";
  v.xerror = run_cmd("ffmpeg -v error -xerror -threads 1 -i '" + path +
                         "' -map 0:v -map 0:a? -c:a copy -f framehash -hash murmur3 -y '" + hashes +
                         "' -map 0 -c:d copy -c:s copy -f null - 2>&1",
                     &v.complaints);
  // The video is the output's stream 0, the sound (if any) stream 1.
  std::ifstream in(hashes);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#')
      (line.compare(0, 2, "0,") == 0 ? v.pictures : v.sound).push_back(line.substr(line.rfind(',') + 1));
  std::string out;
  run_cmd("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 '" + path + "'", &out);
  std::istringstream k(out);
  for (std::string line; std::getline(k, line);) v.key.push_back(line.find('K') != std::string::npos);
  v.audio = v.sound.size();
  return v;
}

std::vector<uint8_t> bytes_of(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[65536];
  for (size_t got; (got = fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + got);
  fclose(f);
  return out;
}

// The names in the card's root.
std::string root_names(const std::string& card) {
  std::string out;
  run_cmd("mdir -b -i '" + card + "' ::", &out);
  return out;
}

// In the camera: the editor's free-space check reads the active slot's drive (d:).
int cut_start() {
  int32_t slot = 'D' - 'A';
  return mw_set_active_slot(&slot);
}

struct cut_fixture {
  std::string card;
  std::vector<iso_frame> frames, aac;
  // In the camera: the pools and the active slot, then the minute recorded as url.
  void record(const char* file, const char16_t* url, const mw_format_ops_t* fmt = &fmt_mp4mux_rec) {
    ASSERT_EQ(iav_pool_init(0x800000), 0);
    ASSERT_EQ(cut_start(), 0);
    iso_record({file, url, fmt, X264, 1, 30, 1, true, false}, frames, &aac);
  }
  void make(const char* img, uint32_t length = FRAMES) {
    card = mw_make_card(img, 128);
    ASSERT_EQ(mw_insert_card(card), 0);
    frames = iso_laid_end_to_end(iso_x264_frames(320, 240, 300, X264, nullptr), length, F);
    aac = iso_laid_end_to_end(iso_aac_frames(420, 48000, 2), length * 1601 / 1024 + 8, 1920);
    ASSERT_EQ(frames.size(), length);
  }
};

// The ISO editor's words (instance 0).
struct editor_words : iso_editor_words {
  editor_words(const char16_t* name, uint64_t a, uint64_t b) : iso_editor_words(&fmt_isoeditor_rec, name, a, b) {}
};

// Divide at 8 s (the IDR frame at 240) and crop from 4.2 s to 16.7 s (IDR frames 120 to 480) on
// 20 s of MP4, of MOV and of MS-MP4 (without sound): every kept frame decodes as in the source, the pieces start
// at their IDR frames, their video and sound samples add up to the source's (sound stored before the cut stays left),
// ffmpeg -xerror is silent, no temporary name is left and fsck.fat is clean. 20 s rather than a minute: the
// same groups and marks, a third of the recording and of the decoding.
TEST(IsoCut, DivideAndCropKeepEveryFrameAndMakeValidMovies) {
  constexpr uint32_t LENGTH = 600;
  cut_fixture fx;
  fx.make("isocut_ok.img", LENGTH);
  struct cut_case {
    const char* name;
    const char16_t* url;
    const mw_format_ops_t* fmt;
    uint32_t op, mode;
    uint64_t a, b;
    bool ms;   // MS-MP4: its own frames (640x480, the aspect in the sequence set), no sound
    // Frames of the source each result holds, [from, to).
    std::vector<std::pair<const char*, std::pair<int, int>>> results;
  };
  const cut_case cases[] = {
      {"DIVK0001.MP4",
       u"d:\\DIVK0001.MP4",
       &fmt_mp4mux_rec,
       0,
       EDT_DIVIDE_KEEP_BOTH,
       240 * F + F / 2,
       0,
       false,
       {{"DIVKedtA.MP4", {0, 240}}, {"DIVKedtB.MP4", {240, 600}}}},
      {"DIVL0001.MP4",
       u"d:\\DIVL0001.MP4",
       &fmt_mp4mux_rec,
       EDT_OP_DIVIDE,
       EDT_DIVIDE_DELETE_LEFT,
       255 * F,
       0,
       false,
       {{"DIVL0001.MP4", {240, 600}}}},
      {"DIVR0001.MOV",
       u"d:\\DIVR0001.MOV",
       &fmt_movmux_rec,
       EDT_OP_DIVIDE,
       EDT_DIVIDE_DELETE_RIGHT,
       255 * F,
       0,
       false,
       {{"DIVR0001.MOV", {0, 240}}}},
      {"CROP0001.MP4",
       u"d:\\CROP0001.MP4",
       &fmt_mp4mux_rec,
       EDT_OP_CROP,
       0,
       126 * F,
       501 * F,
       false,
       {{"CROP0001.MP4", {120, 480}}}},
      {"CROB0001.MOV",
       u"d:\\CROB0001.MOV",
       &fmt_movmux_rec,
       EDT_OP_CROP,
       0,
       501 * F,
       126 * F,
       false,
       {{"CROB0001.MOV", {120, 480}}}},
      // The car recorder's emergency clip crops from a mark to the clip's length less 100 ms: past the
      // last key frame, so every frame from the mark's IDR frame to the end stays.
      {"CRPE0001.MP4",
       u"d:\\CRPE0001.MP4",
       &fmt_mp4mux_rec,
       EDT_OP_CROP,
       0,
       255 * F,
       LENGTH * F - 9000,
       false,
       {{"CRPE0001.MP4", {240, 600}}}},
      {"MSNV0001.MP4",
       u"d:\\MSNV0001.MP4",
       &fmt_msmp4mux_rec,
       0,
       EDT_DIVIDE_KEEP_BOTH,
       255 * F,
       0,
       true,
       {{"MSNVedtA.MP4", {0, 240}}, {"MSNVedtB.MP4", {240, 600}}}},
      {"MSCR0001.MP4",
       u"d:\\MSCR0001.MP4",
       &fmt_msmp4mux_rec,
       EDT_OP_CROP,
       0,
       126 * F,
       501 * F,
       true,
       {{"MSCR0001.MP4", {120, 480}}}},
  };
  std::vector<iso_frame> ms_frames = iso_laid_end_to_end(iso_x264_frames(640, 480, 300, MS_X264, nullptr), LENGTH, F);
  ASSERT_EQ(ms_frames.size(), LENGTH);
  std::vector<int> rc(std::size(cases), -9);
  ASSERT_TRUE(mw_run_camera(
      [&] {
        fx.record("REF00001.MP4", u"d:\\REF00001.MP4");
        // MS-MP4 keeps no maker box: its GOP comes from the application's table.
        iso_udta_info_t gop{0xFFFF, 0xFFFF, 3003, 90000, 1, 30, 0, 1};
        ASSERT_EQ(fmt_isodemux_rec.set(0, MW_FMT_SET_ISO_UDTA_INFO_PARAM, reinterpret_cast<uintptr_t>(&gop)), 0);
        for (size_t i = 0; i < std::size(cases); i++) {
          const cut_case& c = cases[i];
          if (c.ms)
            iso_record({c.name, c.url, c.fmt, MS_X264, 1, 30, 1, false, false, 640, 480}, ms_frames, nullptr);
          else
            iso_record({c.name, c.url, c.fmt, X264, 1, 30, 1, true, false}, fx.frames, &fx.aac);
          if (c.op == 0) {
            char16_t left[FMT_URL_UNITS], right[FMT_URL_UNITS];
            iso_edit_temp_name(c.url, u"edtA", left);
            iso_edit_temp_name(c.url, u"edtB", right);
            rc[i] = iso_divide(c.a, c.url, left, right, &mw_stream_fio);
          } else {
            editor_words e(c.url, c.a, c.b);
            rc[i] = e.run(c.op, c.mode);
          }
        }
      },
      600000));
  std::string names = root_names(fx.card);
  for (const char* stale : {".IDX", ".EDT", "UDIV", "UCRO"}) EXPECT_EQ(names.find(stale), std::string::npos) << names;
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(fx.card, &out)) << out;
  movie_view ref = view_of(iso_copy_out(fx.card, "REF00001.MP4"));
  ASSERT_EQ(ref.pictures.size(), LENGTH);
  // The MS-MP4 clips' pictures as their own stream decodes them.
  std::vector<std::string> ms_ref;
  {
    std::string es = scratch_dir() + "/ms.264";
    FILE* f = fopen(es.c_str(), "wb");
    ASSERT_TRUE(f);
    for (const iso_frame& k : ms_frames) fwrite(k.bytes.data(), 1, k.bytes.size(), f);
    fclose(f);
    std::string hashes;
    run_cmd("ffmpeg -v error -threads 1 -f h264 -i '" + es + "' -f framehash -hash murmur3 - 2>/dev/null", &hashes);
    std::istringstream in(hashes);
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line[0] != '#') ms_ref.push_back(line.substr(line.rfind(',') + 1));
    ASSERT_EQ(ms_ref.size(), LENGTH);
  }
  for (size_t i = 0; i < std::size(cases); i++) {
    const cut_case& c = cases[i];
    EXPECT_EQ(rc[i], 0) << c.name;
    size_t audio = 0;
    for (const auto& [file, span] : c.results) {
      std::string host = iso_copy_out(fx.card, file);
      movie_view v = view_of(host);
      std::vector<uint8_t> head = bytes_of(host);
      head.resize(12);
      EXPECT_EQ(std::string(head.begin() + 8, head.end()), c.ms                       ? "MSNV"
                                                           : c.fmt == &fmt_movmux_rec ? "qt  "
                                                                                      : "avc1")
          << file << ": the container's own header";
      EXPECT_EQ(v.xerror, 0) << file << ": " << v.complaints;
      EXPECT_EQ(v.complaints, "") << file;
      const std::vector<std::string>& all = c.ms ? ms_ref : ref.pictures;
      std::vector<std::string> want(all.begin() + span.first, all.begin() + span.second);
      EXPECT_EQ(v.pictures, want) << file << ": the kept frames " << span.first << " to " << span.second;
      ASSERT_FALSE(v.key.empty()) << file;
      EXPECT_TRUE(v.key[0]) << file << " starts at its IDR frame";
      if (c.ms) continue;
      // The sound samples stored between the piece's first byte and its end, in order.
      ASSERT_GT(v.audio, 0u) << file;
      auto at = std::search(ref.sound.begin(), ref.sound.end(), v.sound.begin(), v.sound.end());
      EXPECT_TRUE(at != ref.sound.end()) << file << ": its sound is a run of the source's";
      if (audio == 0 && span.first == 0) {
        EXPECT_TRUE(at == ref.sound.begin()) << file;
      }
      audio += v.audio;
    }
    if (c.results.size() == 2 && !c.ms) {
      EXPECT_EQ(audio, ref.audio) << c.name << ": the sound samples add up";
    }
  }
}

// Marks a cut cannot use: before the first key-frame period's end, past the last key frame, a crop
// shorter than a group of N x idr_interval frames, and a crop whose marks land on one key frame.
// Each answers -3 and leaves the file as it was.
TEST(IsoCut, UnusableMarksChangeNothing) {
  cut_fixture fx;
  fx.make("isocut_marks.img");
  struct mark_case {
    uint32_t op;
    uint64_t a, b;
  };
  const mark_case cases[] = {{EDT_OP_DIVIDE, 29 * F, 0},
                             {EDT_OP_DIVIDE, 1799 * F, 0},
                             {EDT_OP_CROP, 100 * F, 120 * F},
                             {EDT_OP_CROP, 301 * F, 301 * F},
                             {EDT_OP_CROP, 20 * F, 1799 * F}};
  std::vector<int> rc(std::size(cases), -9);
  ASSERT_TRUE(mw_run_camera(
      [&] {
        fx.record("MARK0001.MP4", u"d:\\MARK0001.MP4");
        for (size_t i = 0; i < std::size(cases); i++) {
          editor_words e(u"d:\\MARK0001.MP4", cases[i].a, cases[i].b);
          rc[i] = e.run(cases[i].op, EDT_DIVIDE_KEEP_BOTH);
        }
      },
      300000));

  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(rc[i], -3) << "case " << i;
  std::string names = root_names(fx.card);
  EXPECT_EQ(names.find("edt"), std::string::npos) << names;
  EXPECT_EQ(names.find("EDT"), std::string::npos) << names;
  movie_view v = view_of(iso_copy_out(fx.card, "MARK0001.MP4"));
  EXPECT_EQ(v.pictures.size(), FRAMES);
  EXPECT_EQ(v.xerror, 0);
}

// Under 12288 KB free on the card no edit starts: divide, crop, partial delete and merge answer -2
// (the editor task's 0x40090003) and both movies stay byte for byte as they were.
TEST(IsoEdit, WithoutTwelveMegabytesFreeNoEditStarts) {
  std::string card = mw_make_card("isoedit_full.img", 64);
  // The card's free space brought to about 11 MB by a file of the host's.
  std::string filler = card + ".fill";
  ASSERT_EQ(run_cmd("truncate -s 52M '" + filler + "' && mcopy -i '" + card + "' '" + filler + "' ::FILL.BIN"), 0);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 90, X264, nullptr);
  std::vector<iso_frame> sound = iso_aac_frames(160, 48000, 2);
  struct space_case {
    uint32_t op, mode;
    uint64_t a, b;
    bool two;
  };
  const space_case cases[] = {{EDT_OP_DIVIDE, EDT_DIVIDE_KEEP_BOTH, 45 * F, 0, false},
                              {EDT_OP_CROP, 0, 31 * F, 61 * F, false},
                              {EDT_OP_PARTIAL_DELETE, 0, 30 * F, 60 * F, false},
                              {EDT_OP_MERGE, 0, 0, 0, true}};
  std::vector<int> rc(std::size(cases), -9);
  int free_kb = -1;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x800000), 0);
        ASSERT_EQ(cut_start(), 0);
        iso_record({"FULA0001.MP4", u"d:\\FULA0001.MP4", &fmt_mp4mux_rec, X264, 1, 30, 1, true, false}, frames, &sound);
        iso_record({"FULB0001.MP4", u"d:\\FULB0001.MP4", &fmt_mp4mux_rec, X264, 1, 30, 1, true, false}, frames, &sound);
        ASSERT_EQ(ff_copy(u"d:\\FULA0001.MP4", u"d:\\REFA0001.MP4"), 0);
        ASSERT_EQ(ff_copy(u"d:\\FULB0001.MP4", u"d:\\REFB0001.MP4"), 0);
        free_kb = edtmgr_get_free_space();
        for (size_t i = 0; i < std::size(cases); i++) {
          editor_words w(u"d:\\FULA0001.MP4", cases[i].a, cases[i].b);
          if (cases[i].two) {
            mw_wstr_cpy(w.list[1], u"d:\\FULB0001.MP4");
            w.inst.list_count = 2;
          }
          rc[i] = w.run(cases[i].op, cases[i].mode);
        }
      },
      120000));
  EXPECT_GT(free_kb, 8192);
  EXPECT_LT(free_kb, 12288);
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(rc[i], -2) << "edit " << cases[i].op;
  for (const char* f : {"FULA0001.MP4", "FULB0001.MP4"}) {
    std::string ref = std::string("REF") + (f + 3);
    EXPECT_NE(mw_card_md5(card, f), "") << f;
    EXPECT_EQ(mw_card_md5(card, f), mw_card_md5(card, ref)) << f << " changed";
  }
  std::string names = root_names(card);
  EXPECT_EQ(names.find("edt"), std::string::npos) << names;
  EXPECT_EQ(names.find("EDT"), std::string::npos) << names;
}

// A card change that fails (the n-th of the cut: splits, cluster insertions, the pieces' headers,
// the removal of the old header) makes the divide answer -1 and puts the pieces back: the clip is
// byte for byte what it was. A crop is at most without its tail (the file is the clip's first bytes
// up to the key frame of mark B).
TEST(IsoCut, AFailedCutPutsThePiecesBack) {
  cut_fixture fx;
  fx.make("isocut_fail.img");
  constexpr int DIVIDE_STEPS = 9, CROP_STEPS = 7;
  std::vector<int> div_rc(DIVIDE_STEPS + 1, -9), crop_rc(CROP_STEPS + 1, -9);
  ASSERT_TRUE(mw_run_camera(
      [&] {
        fx.record("ORIG0001.MP4", u"d:\\ORIG0001.MP4");
        auto name = [](const char* kind, int step) {
          static char16_t out[32];
          std::string n = std::string("d:\\") + kind + std::to_string(10 + step) + "01.MP4";
          for (size_t k = 0; k <= n.size(); k++) out[k] = static_cast<char16_t>(k < n.size() ? n[k] : 0);
          return out;
        };
        for (int step = 1; step <= DIVIDE_STEPS + 1; step++) {
          char16_t* f = name("DV", step);
          ASSERT_EQ(ff_copy(u"d:\\ORIG0001.MP4", f), 0);
          iso_cut_fail_at(step);
          editor_words e(f, 615 * F, 0);
          div_rc[step - 1] = e.run(EDT_OP_DIVIDE, EDT_DIVIDE_DELETE_RIGHT);
        }
        for (int step = 1; step <= CROP_STEPS + 1; step++) {
          char16_t* f = name("CR", step);
          ASSERT_EQ(ff_copy(u"d:\\ORIG0001.MP4", f), 0);
          iso_cut_fail_at(step);
          editor_words e(f, 306 * F, 1221 * F);
          crop_rc[step - 1] = e.run(EDT_OP_CROP);
        }
        iso_cut_fail_at(0);
      },
      600000));
  std::string orig = mw_card_md5(fx.card, "ORIG0001.MP4");
  ASSERT_NE(orig, "");
  std::string names = root_names(fx.card);
  EXPECT_EQ(names.find("edt"), std::string::npos) << names;
  EXPECT_EQ(names.find("EDT"), std::string::npos) << names;
  EXPECT_EQ(names.find("IDX"), std::string::npos) << names;
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(fx.card, &out)) << out;
  for (int step = 1; step <= DIVIDE_STEPS; step++) {
    std::string f = "DV" + std::to_string(10 + step) + "01.MP4";
    EXPECT_EQ(div_rc[step - 1], -1) << "divide, change " << step << " failing";
    EXPECT_EQ(mw_card_md5(fx.card, f), orig) << "divide, change " << step << " failing";
  }
  EXPECT_EQ(div_rc[DIVIDE_STEPS], 0) << "a cut of " << DIVIDE_STEPS << " changes";
  std::vector<uint8_t> whole = bytes_of(iso_copy_out(fx.card, "ORIG0001.MP4"));
  for (int step = 1; step <= CROP_STEPS; step++) {
    std::string f = "CR" + std::to_string(10 + step) + "01.MP4";
    EXPECT_EQ(crop_rc[step - 1], -1) << "crop, change " << step << " failing";
    std::vector<uint8_t> got = bytes_of(iso_copy_out(fx.card, f));
    ASSERT_LE(got.size(), whole.size()) << "crop, change " << step << " failing";
    EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin())) << "crop, change " << step << " failing";
    if (step == 1) {
      EXPECT_EQ(got.size(), whole.size()) << "nothing changed before the tail went";
    }
  }
  EXPECT_EQ(crop_rc[CROP_STEPS], 0) << "a crop of " << CROP_STEPS << " changes";
}

// A recording with a GPS track (a sentence a second for its first 10 s) divided at 5.1 s: the
// sentences stored before the cut stay with the left piece, the others go right, each piece a
// valid movie (ffmpeg -xerror) whose frames and sentences add up to the source's.
TEST(IsoCut, DataTrackSamplesGoWithTheirPiece) {
  cut_fixture fx;
  fx.make("isocut_gps.img");
  int rc = -9;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        fx.record("REF00001.MP4", u"d:\\REF00001.MP4");
        iso_record({"GPSA0001.MP4", u"d:\\GPSA0001.MP4", &fmt_mp4mux_rec, X264, 1, 30, 1, true, true}, fx.frames,
                   &fx.aac);
        rc = iso_divide(153 * F, u"d:\\GPSA0001.MP4", u"d:\\GPSAedtA.MP4", u"d:\\GPSAedtB.MP4", &mw_stream_fio);
      },
      300000));
  ASSERT_EQ(rc, 0);
  auto sentences = [](const std::string& path) {
    std::string out;
    run_cmd("ffprobe -v error -select_streams 2 -show_entries packet=size -of csv=p=0 '" + path + "' | wc -l", &out);
    return std::stoi(out.empty() ? "0" : out);
  };
  int total = 0;
  size_t frames = 0;
  for (const char* file : {"GPSAedtA.MP4", "GPSAedtB.MP4"}) {
    std::string host = iso_copy_out(fx.card, file);
    movie_view v = view_of(host);
    // The data track has no decoder (stored as it is): the pictures and the sound are decoded.
    EXPECT_EQ(v.xerror, 0) << file << ": " << v.complaints;
    EXPECT_EQ(v.complaints, "") << file;
    EXPECT_GT(v.audio, 0u) << file;
    int n = sentences(host);
    EXPECT_GT(n, 0) << file;
    total += n;
    frames += v.pictures.size();
  }
  EXPECT_EQ(total, 10);
  EXPECT_EQ(frames, FRAMES);
}

// The bytes of a file on the card, read in the camera.
std::vector<uint8_t> card_bytes(const char16_t* url) {
  std::vector<uint8_t> out;
  mw_stream_ctx_t* h = mw_stream_get_context();
  if (!h || mw_stream_fio.open(h, url, u"r") != 0) return out;
  out.resize(static_cast<size_t>(mw_stream_fio.getlength(h)));
  if (!out.empty() &&
      mw_stream_fio.read(h, static_cast<int32_t>(out.size()), out.data()) != static_cast<int>(out.size()))
    out.clear();
  mw_stream_fio.close(h);
  mw_stream_rel_context(h);
  return out;
}

// Where the application's box (the user data's 'free' child) keeps its payload: [pos, pos + len).
bool maker_box(const std::vector<uint8_t>& b, uint32_t* pos, uint32_t* len) {
  auto be = [&](size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
  };
  for (size_t at = 4; at + 4 <= b.size(); at++) {
    if (memcmp(&b[at], "udta", 4) != 0) continue;
    size_t end = at - 4 + be(at - 4);
    for (size_t c = at + 4; c + 8 <= end && c + 8 <= b.size(); c += be(c)) {
      if (be(c) < 8) return false;
      if (memcmp(&b[c + 4], "free", 4) == 0) {
        *pos = static_cast<uint32_t>(c + 8);
        *len = be(c) - 8;
        return true;
      }
    }
  }
  return false;
}

// The application's maker text for the instance's movie (its list holds the movie again).
int maker_data(edt_instance_t* inst, const char* text) {
  inst->list_count = 1;
  return fmt_isoeditor_rec.process(nullptr, EDT_OP_ADD_MAKER_DATA, reinterpret_cast<uintptr_t>(inst),
                                   reinterpret_cast<uintptr_t>(text));
}

// A stream that asks for maker data (of its instance, once) at its first write: from inside an edit.
struct maker_hook {
  edt_instance_t* inst = nullptr;
  const char* text = nullptr;
  int rc = -9;
};
maker_hook g_maker_hook;
int maker_hook_write(mw_stream_ctx_t* ctx, int32_t size, const void* buf) {
  if (g_maker_hook.inst) {
    edt_instance_t* in = g_maker_hook.inst;
    g_maker_hook.inst = nullptr;
    g_maker_hook.rc = maker_data(in, g_maker_hook.text);
  }
  return mw_stream_fio.write(ctx, size, buf);
}

// Maker data asked for while an edit runs (here from the edit's own writes: the editor state is the
// edit's) is refused with its text and changes nothing; once the edit has ended the same request writes
// the box.
TEST(IsoEdit, MakerDataAskedWhileAnEditRunsIsRefused) {
  std::string card = mw_make_card("isoedit_maker_busy.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 90, X264, nullptr);
  std::vector<iso_frame> aac = iso_aac_frames(160, 48000, 2);
  const char16_t* url = u"d:\\MKBZ0001.MP4";
  std::vector<uint8_t> before, during, after;
  int edit = -9, later = -9;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x800000), 0);
        ASSERT_EQ(cut_start(), 0);
        iso_record({"MKBZ0001.MP4", url, &fmt_mp4mux_rec, X264, 1, 30, 1, true, false}, frames, &aac);
        iso_record({"MKCT0001.MP4", u"d:\\MKCT0001.MP4", &fmt_mp4mux_rec, X264, 1, 30, 1, true, false}, frames, &aac);
        static mw_stream_ops_t hooked = mw_stream_fio;
        hooked.write = maker_hook_write;
        hooked.init = [] { return 0; };   // the file stream itself is started already
        int32_t id = -1;
        ASSERT_EQ(
            mw_stream_func(MW_STREAM_REGISTER, reinterpret_cast<uintptr_t>(&hooked), reinterpret_cast<uintptr_t>(&id)),
            0);
        before = card_bytes(url);
        editor_words maker(url, 0, 0);
        g_maker_hook = maker_hook{&maker.inst, "camera 9"};
        editor_words cut(u"d:\\MKCT0001.MP4", 30 * F, 60 * F);
        cut.inst.stream_id = static_cast<uint32_t>(id);
        edit = cut.run(EDT_OP_PARTIAL_DELETE);
        during = card_bytes(url);
        later = maker_data(&maker.inst, "camera 9");
        after = card_bytes(url);
      },
      120000));
  EXPECT_EQ(edit, 0);
  EXPECT_EQ(g_maker_hook.rc, -1);
  EXPECT_EQ(mw_count_printed_prefix("edtmgr_iso_add_maker_data(): an edit runs, try again when it ends"), 1);
  EXPECT_EQ(during, before) << "nothing written while the edit ran";
  EXPECT_EQ(later, 0);
  EXPECT_NE(after, before);
}

// The application's maker text: one byte longer than its box is refused and changes nothing; a text
// that fills the box changes that box's bytes alone; a shorter one after it leaves no tail of the
// one before (the rest of the box is zeroed). The movie still reads.
TEST(IsoEdit, MakerDataChangesOnlyItsBox) {
  std::string card = mw_make_card("isoedit_maker.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 90, X264, nullptr);
  std::vector<iso_frame> aac = iso_aac_frames(160, 48000, 2);
  const char16_t* url = u"d:\\MAKR0001.MP4";
  std::vector<uint8_t> before, after_long, full, after_short;
  uint32_t pos = 0, len = 0;
  int rc_long = -9, rc_full = -9, rc_short = -9;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x800000), 0);
        ASSERT_EQ(cut_start(), 0);
        iso_record({"MAKR0001.MP4", url, &fmt_mp4mux_rec, X264, 1, 30, 1, true, false}, frames, &aac);
        before = card_bytes(url);
        ASSERT_TRUE(maker_box(before, &pos, &len));
        ASSERT_GT(len, 8u);
        editor_words w(url, 0, 0);
        std::string text(len + 1, 'L');
        rc_long = maker_data(&w.inst, text.c_str());
        after_long = card_bytes(url);
        text.assign(len, 'M');
        rc_full = maker_data(&w.inst, text.c_str());
        full = card_bytes(url);
        rc_short = maker_data(&w.inst, "camera 7");
        after_short = card_bytes(url);
      },
      120000));
  EXPECT_EQ(rc_long, -1);
  EXPECT_EQ(after_long, before) << "a text one byte too long changes nothing";
  EXPECT_EQ(rc_full, 0);
  EXPECT_EQ(rc_short, 0);
  ASSERT_EQ(full.size(), before.size());
  ASSERT_EQ(after_short.size(), before.size());
  for (size_t i = 0; i < before.size(); i++) {
    bool in_box = i >= pos && i < pos + len;
    if (!in_box) {
      ASSERT_EQ(full[i], before[i]) << "byte " << i << " outside the box";
      ASSERT_EQ(after_short[i], before[i]) << "byte " << i << " outside the box";
    } else {
      ASSERT_EQ(full[i], 'M') << "byte " << i;
      uint8_t want = i - pos < 8 ? static_cast<uint8_t>("camera 7"[i - pos]) : 0;
      ASSERT_EQ(after_short[i], want) << "byte " << i - pos << " of the box";
    }
  }
  std::string host = iso_copy_out(card, "MAKR0001.MP4");
  std::string complaints;
  EXPECT_EQ(run_cmd("ffprobe -v error '" + host + "' 2>&1", &complaints), 0);
  EXPECT_EQ(complaints, "");
  EXPECT_EQ(view_of(host).pictures.size(), frames.size());
}

// A clip of 'frames' frames (3 s; key frames every 30 frames) without its second second: the result
// (its view in m) holds the reference's (in src) frames 0-29 and 60 on as the reference decodes them,
// key frames at 0 and 30, and ffprobe and ffmpeg -xerror are silent on it.
void expect_second_second_gone(const std::string& card, const char* result, const char* ref, movie_view* src,
                               movie_view* m, size_t frames = 90) {
  std::string host = iso_copy_out(card, result);
  *src = view_of(iso_copy_out(card, ref));
  *m = view_of(host);
  ASSERT_EQ(src->pictures.size(), frames);
  std::vector<std::string> want(src->pictures.begin(), src->pictures.begin() + 30);
  want.insert(want.end(), src->pictures.begin() + 60, src->pictures.end());
  EXPECT_EQ(m->pictures, want);
  ASSERT_EQ(m->key.size(), frames - 30);
  EXPECT_TRUE(m->key[0] && m->key[30]);
  EXPECT_EQ(iso_probe_complaints(host), "");
  EXPECT_EQ(m->xerror, 0) << m->complaints;
  EXPECT_EQ(m->complaints, "");
}

// Clips the demuxer takes whose pieces could not say how they are read: one with the maker box
// that the demuxer takes for the MS flavour (a uuid box: here its video media header renamed),
// whose movie box holds no maker box for the GOP the clip is read by; one whose maker box gives a
// frame duration under a tick of the track's time scale (the pieces' time table would say 0, which
// the demuxer refuses); one whose maker box gives a group shorter than its key frames' spacing,
// which the demuxer checks against the last group only (the clip's is short, a piece's would not be).
// A divide answers -1 before anything changes, the clip stays byte for byte as it was and no piece
// or index is left. A partial delete of the second second is judged by the movie it would leave: the
// first clip's would be read no better, so it is refused alike (-1); in the second's time search
// (groups of a small part of a tick against the time table's whole frames) the marks fall on one key
// frame (-3); the third's joins a head whose last (longer) group is not the movie's and a tail with
// the clip's own short last group, which the demuxer takes: it is made, and holds the clip's frames
// 0-29 and 60-79 as the clip decodes them. Nothing is changed or left by a delete refused.
TEST(IsoCut, AClipWhosePiecesCouldNotBeReadIsNotDivided) {
  struct patch {
    const char* what;
    const char* box;     // the first box of this type in the file (the movie box comes first)
    uint32_t at;         // bytes after its type
    const char* bytes;   // written there
    uint32_t size;
    size_t frames;   // of the recording (90: three whole groups)
    int pdel;        // what the partial delete of the second second answers
  };
  const patch rows[] = {
      {"an MS clip with a maker box", "vmhd", 0, "uuid", 4, 90, -1},
      // The rate 4278240048: with the recording's scale, a frame of a small part of a tick at 90 kHz.
      {"a maker box's frame under a tick", "QUVO", 4 + 16, "\xFF\x00\xC3\x30", 4, 90, -3},
      // N 25 for key frames 30 apart; the last group of 20 frames.
      {"a maker box's group shorter than the key frames' spacing", "QUVO", 4 + 6, "\x19", 1, 80, 0},
  };
  std::string card = mw_make_card("isocut_unreadable.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 90, X264, nullptr);
  std::vector<iso_frame> aac = iso_aac_frames(160, 48000, 2);
  struct result {
    std::vector<uint8_t> before, after;
    iso_timeline t{};
    int parsed = -9, rc = -9, pdel = -9, joined = -9;
    std::vector<uint8_t> after_pdel;
    iso_timeline j{};
    bool left = true, pdel_left = true;
  } got[std::size(rows)];
  const char16_t* joined = u"d:\\MSPD0001.MP4";
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x800000), 0);
        ASSERT_EQ(cut_start(), 0);
        for (size_t i = 0; i < std::size(rows); i++) {
          const patch& p = rows[i];
          result& g = got[i];
          std::vector<iso_frame> recorded(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(p.frames));
          iso_record({"MSMK0001.MP4", u"d:\\MSMK0001.MP4", &fmt_mp4mux_rec, X264, 1, 30, 1, true, false}, recorded,
                     &aac);
          const char16_t* url = u"d:\\MSMK0001.MP4";
          std::vector<uint8_t> b = card_bytes(url);
          auto box = std::search(b.begin(), b.end(), p.box, p.box + 4);
          ASSERT_NE(box, b.end()) << p.what;
          auto at = static_cast<int64_t>(box - b.begin()) + p.at;
          mw_stream_ctx_t* h = mw_stream_get_context();
          ASSERT_NE(h, nullptr);
          ASSERT_EQ(mw_stream_fio.open(h, url, u"r+"), 0);
          ASSERT_GE(mw_stream_fio.seek(h, at, 0), 0);
          ASSERT_EQ(mw_stream_fio.write(h, static_cast<int32_t>(p.size), p.bytes), static_cast<int32_t>(p.size));
          mw_stream_fio.close(h);
          mw_stream_rel_context(h);
          g.before = card_bytes(url);
          g.parsed = iso_cut_timeline(url, &mw_stream_fio, &g.t);
          // Half-way, in the clip's own frame duration.
          auto mark = static_cast<uint64_t>(45 * g.t.F);
          g.rc = iso_divide(mark, url, u"d:\\MSMKedtA.MP4", u"d:\\MSMKedtB.MP4", &mw_stream_fio);
          g.after = card_bytes(url);
          FF_STAT st;
          g.left = ff_fstat(u"d:\\MSMKedtA.MP4", &st) == 0 || ff_fstat(u"d:\\MSMKedtB.MP4", &st) == 0 ||
                   ff_fstat(u"d:\\MSMKedtA.idx", &st) == 0 || ff_fstat(u"d:\\MSMKedtB.idx", &st) == 0;
          ASSERT_EQ(ff_copy(url, u"d:\\MSRF0001.MP4"), 0);
          g.pdel = iso_partial_delete(30 * F, 60 * F, url, joined, &mw_stream_fio);
          g.after_pdel = card_bytes(url);
          g.joined = iso_cut_timeline(joined, &mw_stream_fio, &g.j);
          // The result's index, the split-off tail and the deleted middle.
          g.pdel_left = ff_fstat(u"d:\\MSPD0001.idx", &st) == 0 || ff_fstat(u"d:\\USPD0001.edt", &st) == 0 ||
                        ff_fstat(u"d:\\VSPD0001.edt", &st) == 0;
          for (const char16_t* f : {url, u"d:\\MSMKedtA.MP4", u"d:\\MSMKedtB.MP4"}) ff_remove(f);
          // A joined movie and its reference stay for the host's look.
          if (g.pdel != 0) ff_remove(u"d:\\MSRF0001.MP4");
        }
      },
      120000));
  for (size_t i = 0; i < std::size(rows); i++) {
    const result& g = got[i];
    SCOPED_TRACE(rows[i].what);
    ASSERT_EQ(g.parsed, 0) << "the demuxer takes the clip as a valid movie";
    EXPECT_EQ(g.t.frames, rows[i].frames);
    EXPECT_EQ(g.rc, -1);
    EXPECT_FALSE(g.before.empty());
    EXPECT_TRUE(g.after == g.before) << "the clip changed";
    EXPECT_FALSE(g.left) << "a piece or an index file is left";
    EXPECT_EQ(g.pdel, rows[i].pdel);
    EXPECT_FALSE(g.pdel_left) << "the partial delete left a file";
    if (rows[i].pdel != 0) {
      EXPECT_TRUE(g.after_pdel == g.before) << "the partial delete changed the clip";
      EXPECT_NE(g.joined, 0) << "no joined movie";
      continue;
    }
    EXPECT_TRUE(g.after_pdel.empty()) << "the clip's name is the joined movie's";
    ASSERT_EQ(g.joined, 0) << "the demuxer takes the joined movie";
    EXPECT_EQ(g.j.frames, rows[i].frames - 30);
    movie_view src, m;
    expect_second_second_gone(card, "MSPD0001.MP4", "MSRF0001.MP4", &src, &m, rows[i].frames);
  }
}

// The packets of a movie's sound: their md5s (from its view) and times, as ffprobe reads them.
struct sound_packets {
  std::vector<std::string> md5;
  std::vector<double> pts;
};
sound_packets sound_of(const std::string& path, const movie_view& v) {
  sound_packets s;
  s.md5 = v.sound;
  std::string out;
  run_cmd("ffprobe -v error -select_streams a:0 -show_entries packet=pts_time -of csv=p=0 '" + path + "'", &out);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) s.pts.push_back(std::stod(line));
  return s;
}

// The loudest sample ffmpeg decodes from a movie's sound in each window of times (dB; 1 where it says
// none). One decode serves every window: the sound is split, each copy trimmed to its window.
std::vector<double> sound_peaks(const std::string& path, const std::vector<std::pair<double, double>>& windows) {
  std::string graph = "[0:a]asplit=" + std::to_string(windows.size());
  for (size_t i = 0; i < windows.size(); i++) graph += "[s" + std::to_string(i) + "]";
  // The graph's filters are numbered as they are parsed: asplit 0, then atrim, volumedetect and a
  // sink (the last window's is the output) for each window.
  for (size_t i = 0; i < windows.size(); i++)
    graph += ";[s" + std::to_string(i) + "]atrim=start=" + std::to_string(windows[i].first) +
             ":end=" + std::to_string(windows[i].second) + ",volumedetect" +
             (i + 1 < windows.size() ? ",anullsink" : "[out]");
  std::string vol;
  run_cmd(
      "ffmpeg -v info -i '" + path + "' -filter_complex '" + graph + "' -map '[out]' -f null - 2>&1 | grep max_volume",
      &vol);
  std::vector<double> peaks(windows.size(), 1);
  for (size_t i = 0; i < windows.size(); i++) {
    size_t at = vol.find("Parsed_volumedetect_" + std::to_string(3 * i + 2) + " ");
    if (at == std::string::npos) continue;
    at = vol.find("max_volume: ", at);
    if (at != std::string::npos) peaks[i] = atof(vol.c_str() + at + 12);
  }
  return peaks;
}

// Merge of two single clips of the camera, MP4 and MOV, with AAC, IMA-ADPCM and PCM sound: the
// result under A's name holds A's pictures then B's, A's sound, the silent frames that fill A's sound
// gap (A's sound ends a second before its picture: 46 AAC frames of 1024 samples, 23 ADPCM blocks of
// 2041; PCM gets none and B's sound follows A's) and B's sound, which starts with B's pictures; B has
// left the card, no temporary file is left, ffprobe and ffmpeg -xerror (pictures and sound decoded)
// are silent, fsck.fat is clean.
TEST(IsoMerge, TwoClipsJoinUnderTheFirstName) {
  struct merge_case {
    const char* a;
    const char* b;
    const mw_format_ops_t* fmt;
    uint8_t audio_format;
    uint32_t silent;   // frames filling A's gap
  };
  const merge_case cases[] = {
      {"MRGA0001.MP4", "MRGB0001.MP4", &fmt_mp4mux_rec, 0xFF, 46},
      {"MOVA0001.MOV", "MOVB0001.MOV", &fmt_movmux_rec, 0xFF, 46},
      {"ADPA0001.MOV", "ADPB0001.MOV", &fmt_movmux_rec, 0x11, 23},
      {"PCMA0001.MOV", "PCMB0001.MOV", &fmt_movmux_rec, 1, 0},
  };
  auto url = [](const std::string& file) { return u"d:\\" + std::u16string(file.begin(), file.end()); };
  std::string card = mw_make_card("isomerge_ok.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 90, X264, nullptr);
  std::vector<iso_frame> b_frames(frames.begin(), frames.begin() + 60);
  std::vector<uint8_t> firmware = bytes_of(std::string(FW_DIR) + "/firmware.bin");
  ASSERT_GT(firmware.size(), 0u);
  std::vector<int> rc(std::size(cases), -9);
  int rom = -9;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        // The silent frame is the audio module's, read from the ROM's file system.
        rom = rom_program_from_firmware(firmware);
        ASSERT_EQ(iav_pool_init(0x800000), 0);
        ASSERT_EQ(cut_start(), 0);
        for (size_t i = 0; i < std::size(cases); i++) {
          const merge_case& c = cases[i];
          // A's sound ends a second before its 3 s of pictures; B's outlasts its 2 s.
          uint32_t spf = iso_sound_samples(c.audio_format);
          auto a_sound = iso_sound_frames(c.audio_format, (2 * 48000 + spf / 2) / spf, 48000, 2);
          auto b_sound = iso_sound_frames(c.audio_format, 3 * 48000 / spf, 48000, 2);
          std::u16string a = url(c.a), b = url(c.b);
          iso_own_file fa{c.a, a.c_str(), c.fmt, X264, 1, 30, 1, true, false};
          fa.audio_format = c.audio_format;
          iso_own_file fb = fa;
          fb.file = c.b;
          fb.url = b.c_str();
          iso_record(fa, frames, &a_sound);
          iso_record(fb, b_frames, &b_sound);
          std::string ext = std::string(c.a).substr(8);
          ASSERT_EQ(ff_copy(a.c_str(), url("REFA" + std::to_string(i) + "000" + ext).c_str()), 0);
          ASSERT_EQ(ff_copy(b.c_str(), url("REFB" + std::to_string(i) + "000" + ext).c_str()), 0);
          editor_words w(a.c_str(), 0, 0);
          mw_wstr_cpy(w.list[1], b.c_str());
          w.inst.list_count = 2;
          rc[i] = w.run(EDT_OP_MERGE);
        }
      },
      120000));
  ASSERT_EQ(rom, 0);
  std::string names = root_names(card);
  EXPECT_EQ(names.find("edt"), std::string::npos) << names;
  EXPECT_EQ(names.find("EDT"), std::string::npos) << names;
  EXPECT_EQ(names.find("idx"), std::string::npos) << names;
  for (size_t i = 0; i < std::size(cases); i++) {
    const merge_case& c = cases[i];
    std::string ext = std::string(c.a).substr(8);
    SCOPED_TRACE(c.a);
    ASSERT_EQ(rc[i], 0);
    EXPECT_EQ(names.find(std::string(c.b, 8)), std::string::npos) << names;
    std::string host = iso_copy_out(card, c.a);
    std::string ref_b = iso_copy_out(card, "REFB" + std::to_string(i) + "000" + ext);
    movie_view a = view_of(iso_copy_out(card, "REFA" + std::to_string(i) + "000" + ext)), b = view_of(ref_b);
    movie_view m = view_of(host);
    std::string complaints;
    EXPECT_EQ(run_cmd("ffprobe -v error '" + host + "' 2>&1", &complaints), 0);
    EXPECT_EQ(complaints, "");
    EXPECT_EQ(m.xerror, 0) << m.complaints;
    EXPECT_EQ(m.complaints, "") << "the pictures and the sound decode";
    std::vector<std::string> want = a.pictures;
    want.insert(want.end(), b.pictures.begin(), b.pictures.end());
    EXPECT_EQ(want.size(), 150u);
    EXPECT_EQ(m.pictures, want) << "A's pictures, then B's";
    ASSERT_EQ(m.key.size(), 150u);
    EXPECT_TRUE(m.key[0] && m.key[90]) << "B's first picture stays a key frame";
    // Sound: A's packets, the silent ones, then B's.
    sound_packets s = sound_of(host, m), sb = sound_of(ref_b, b);
    ASSERT_GE(s.md5.size(), a.sound.size() + b.sound.size());
    ASSERT_FALSE(a.sound.empty());
    size_t silent = s.md5.size() - a.sound.size() - b.sound.size();
    ASSERT_EQ(silent, c.silent);
    EXPECT_TRUE(std::equal(a.sound.begin(), a.sound.end(), s.md5.begin()));
    for (size_t k = 0; k < silent; k++) EXPECT_EQ(s.md5[a.sound.size() + k], s.md5[a.sound.size()]) << "silent " << k;
    EXPECT_TRUE(std::equal(b.sound.begin(), b.sound.end(), s.md5.begin() + long(a.sound.size() + silent)));
    double frame = iso_sound_samples(c.audio_format) / 48000.0;
    // The silent frames follow A's sound one frame apart; B's sound starts with its pictures (at A's
    // end, 90 frames of 1001/30000 s), within one frame; without them B's sound follows A's.
    for (size_t k = a.sound.size(); k < a.sound.size() + silent; k++)
      EXPECT_NEAR(s.pts[k] - s.pts[k - 1], frame, 1e-4) << "silent " << k - a.sound.size();
    double b_start = silent ? 90 * 1001 / 30000.0 : a.sound.size() * frame;
    EXPECT_NEAR(s.pts[a.sound.size() + silent] - sb.pts[0], b_start, frame);
    // The sound on either side is loud (the silence check is not one of a silent decode).
    std::vector<std::pair<double, double>> windows = {{0, s.pts[a.sound.size()] - 0.1},
                                                      {s.pts[a.sound.size() + silent] + 0.05, s.pts.back()}};
    if (silent) windows.push_back({s.pts[a.sound.size()] + 0.05, s.pts[a.sound.size() + silent - 1]});
    std::vector<double> peak = sound_peaks(host, windows);
    EXPECT_GT(peak[0], -30);
    EXPECT_GT(peak[1], -30);
    if (silent) {
      EXPECT_LT(peak[2], -60) << "the silent frames decode to silence";
    }
  }
  EXPECT_EQ(run_cmd("fsck.fat -n '" + card + "' >/dev/null"), 0);
}

// A merge that fails at any of its card changes up to the removal of B's old header (the splits of
// A and B, the join, the inserted clusters, the headers' and the movie box's writes) puts both
// movies back as they were; refused pairs (another picture size or group of pictures: -5; a movie
// without sound, or with other channels or another rate: -6; one movie, a movie with itself: -1)
// change nothing, each movie as its copy from before. The same pair merged with no change failing
// gives the movie.
TEST(IsoMerge, AFailedOrRefusedMergeLeavesBothMoviesAsTheyWere) {
  std::string card = mw_make_card("isomerge_fail.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 90, X264, nullptr);
  std::vector<iso_frame> small = iso_x264_frames(160, 120, 60, X264, nullptr);
  std::vector<iso_frame> fifteen =
      iso_x264_frames(320, 240, 90, "keyint=15:min-keyint=15:scenecut=0:bframes=0", nullptr);
  std::vector<iso_frame> sound = iso_aac_frames(160, 48000, 2);
  std::vector<iso_frame> mono = iso_aac_frames(160, 48000, 1), cd = iso_aac_frames(147, 44100, 2);
  constexpr int STEPS = 7, PAIRS = 7;
  std::vector<int> rc(STEPS + 1, -9);
  int refused[PAIRS] = {-9, -9, -9, -9, -9, -9, -9}, direct = -9;
  // Each movie a merge refuses, and its copy (its name's first letter Q) from before the merges.
  const char* const KEPT[] = {"ORGA0001.MP4", "SMAL0001.MP4", "MUTE0001.MP4",
                              "GOPS0001.MP4", "MONO0001.MP4", "CDRT0001.MP4"};
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x800000), 0);
        ASSERT_EQ(cut_start(), 0);
        iso_record({"ORGA0001.MP4", u"d:\\ORGA0001.MP4", &fmt_mp4mux_rec, X264, 1, 30, 1, true, false}, frames, &sound);
        iso_record({"SMAL0001.MP4", u"d:\\SMAL0001.MP4", &fmt_mp4mux_rec, X264, 1, 30, 1, true, false, 160, 120}, small,
                   &sound);
        iso_record({"MUTE0001.MP4", u"d:\\MUTE0001.MP4", &fmt_mp4mux_rec, X264, 1, 30, 1, false, false}, frames,
                   nullptr);
        iso_record({"GOPS0001.MP4", u"d:\\GOPS0001.MP4", &fmt_mp4mux_rec, X264, 1, 15, 1, true, false}, fifteen,
                   &sound);
        iso_record(
            {"MONO0001.MP4", u"d:\\MONO0001.MP4", &fmt_mp4mux_rec, X264, 1, 30, 1, true, false, 320, 240, 10, 48000, 1},
            frames, &mono);
        iso_record(
            {"CDRT0001.MP4", u"d:\\CDRT0001.MP4", &fmt_mp4mux_rec, X264, 1, 30, 1, true, false, 320, 240, 10, 44100, 2},
            frames, &cd);
        const char16_t* pairs[PAIRS][2] = {{u"d:\\ORGA0001.MP4", u"d:\\SMAL0001.MP4"},
                                           {u"d:\\ORGA0001.MP4", u"d:\\MUTE0001.MP4"},
                                           {u"d:\\ORGA0001.MP4", nullptr},
                                           {u"d:\\ORGA0001.MP4", u"D:\\orga0001.mp4"},
                                           {u"d:\\ORGA0001.MP4", u"d:\\GOPS0001.MP4"},
                                           {u"d:\\ORGA0001.MP4", u"d:\\MONO0001.MP4"},
                                           {u"d:\\ORGA0001.MP4", u"d:\\CDRT0001.MP4"}};
        for (const char* f : KEPT) {
          std::u16string from = u"d:\\", to = u"d:\\Q";
          for (const char* p = f; *p; p++) from += static_cast<char16_t>(*p);
          for (const char* p = f + 1; *p; p++) to += static_cast<char16_t>(*p);
          ASSERT_EQ(ff_copy(from.c_str(), to.c_str()), 0) << f;
        }
        for (int i = 0; i < PAIRS; i++) {
          editor_words w(pairs[i][0], 0, 0);
          if (pairs[i][1]) mw_wstr_cpy(w.list[1], pairs[i][1]);
          w.inst.list_count = pairs[i][1] ? 2 : 1;
          refused[i] = w.run(EDT_OP_MERGE);
        }
        // Without the editor's check of the two: the joined movie's last group (the second's, 30
        // frames) would be longer than the first's maker box allows (15), and the demuxer would refuse it.
        direct = iso_merge(u"d:\\GOPS0001.MP4", u"d:\\ORGA0001.MP4", u"d:\\GOPSedtM.MP4", &mw_stream_fio);
        for (int step = 1; step <= STEPS + 1; step++) {
          char16_t a[32], b[32];
          std::string na = "d:\\MA" + std::to_string(10 + step) + "0001.MP4",
                      nb = "d:\\MB" + std::to_string(10 + step) + "0001.MP4";
          for (size_t k = 0; k <= na.size(); k++) a[k] = static_cast<char16_t>(k < na.size() ? na[k] : 0);
          for (size_t k = 0; k <= nb.size(); k++) b[k] = static_cast<char16_t>(k < nb.size() ? nb[k] : 0);
          ASSERT_EQ(ff_copy(u"d:\\ORGA0001.MP4", a), 0);
          ASSERT_EQ(ff_copy(u"d:\\ORGA0001.MP4", b), 0);
          iso_cut_fail_at(step <= STEPS ? step : 0);
          editor_words w(a, 0, 0);
          mw_wstr_cpy(w.list[1], b);
          w.inst.list_count = 2;
          rc[step - 1] = w.run(EDT_OP_MERGE);
        }
        iso_cut_fail_at(0);
      },
      300000));
  EXPECT_EQ(refused[0], -5) << "another picture size";
  EXPECT_EQ(refused[1], -6) << "other sound (none)";
  EXPECT_EQ(refused[2], -1) << "one movie";
  EXPECT_EQ(refused[3], -1) << "a movie onto itself";
  EXPECT_EQ(refused[4], -5) << "another group of pictures";
  EXPECT_EQ(refused[5], -6) << "other sound channels";
  EXPECT_EQ(refused[6], -6) << "another sound rate";
  EXPECT_EQ(direct, -1) << "a joined movie the demuxer would refuse";
  std::string orig = mw_card_md5(card, "ORGA0001.MP4");
  ASSERT_NE(orig, "");
  for (const char* f : KEPT) {
    EXPECT_NE(mw_card_md5(card, f), "") << f;
    EXPECT_EQ(mw_card_md5(card, f), mw_card_md5(card, "Q" + std::string(f + 1))) << f << " as before the merges";
  }
  std::string names = root_names(card);
  EXPECT_EQ(names.find("edt"), std::string::npos) << names;
  EXPECT_EQ(names.find("EDT"), std::string::npos) << names;
  EXPECT_EQ(names.find("IDX"), std::string::npos) << names;
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
  for (int step = 1; step <= STEPS; step++) {
    std::string n = std::to_string(10 + step) + "0001.MP4";
    EXPECT_EQ(rc[step - 1], -1) << "change " << step << " failing";
    EXPECT_EQ(mw_card_md5(card, "MA" + n), orig) << "A, change " << step << " failing";
    EXPECT_EQ(mw_card_md5(card, "MB" + n), orig) << "B, change " << step << " failing";
  }
  EXPECT_EQ(rc[STEPS], 0) << "no change failing";
  EXPECT_EQ(view_of(iso_copy_out(card, "MA" + std::to_string(10 + STEPS + 1) + "0001.MP4")).pictures.size(), 180u);
}

// The editor's merge of b onto a.
int merge_of(const char16_t* a, const char16_t* b) {
  editor_words w(a, 0, 0);
  mw_wstr_cpy(w.list[1], b);
  w.inst.list_count = 2;
  return w.run(EDT_OP_MERGE);
}

// Pairs the files cannot take join in the media-file database instead (B's files A's further parts), with
// nothing on the card changed first: a first movie with a text track and a second without (the data
// tracks do not join: the files' merge answers -7), and two movies together over the 3840000 KB a movie
// may have (the first grown to 3760 MB by a free box), which the files' merge never tries. This camera
// runs no media-file database: its join answers with its refusal, so the edit answers -1 and both
// movies stay as they were.
TEST(IsoMerge, PairsTheFilesCannotJoinGoToTheDatabasesJoinUnchanged) {
  std::string card = mw_make_card("isomerge_db.img", 4096);
  ASSERT_FALSE(card.empty());
  sdcard_options opt;
  opt.create = false;
  ASSERT_EQ(sdcard_insert(0, card, SDCARD_SDHC, opt), 0);
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 90, X264, nullptr);
  std::vector<iso_frame> sound = iso_aac_frames(160, 48000, 2);
  constexpr uint32_t BIG = 3760u << 20;   // 3850240 KB: over the limit alone
  int direct = -9, tracks = -9, big = -9, reserved = -9;
  bool kept = false;
  uint32_t big_kb = 0;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x800000), 0);
        ASSERT_EQ(cut_start(), 0);
        iso_record({"TRKA0001.MP4", u"d:\\TRKA0001.MP4", &fmt_mp4mux_rec, X264, 1, 30, 1, true, true}, frames, &sound);
        iso_record({"TRKB0001.MP4", u"d:\\TRKB0001.MP4", &fmt_mp4mux_rec, X264, 1, 30, 1, true, false}, frames, &sound);
        iso_record({"BIGA0001.MP4", u"d:\\BIGA0001.MP4", &fmt_mp4mux_rec, X264, 1, 30, 1, true, false}, frames, &sound);
        // The big movie: a free box from its end to 3760 MB, its clusters taken but never written.
        FF_FILE* f = ff_fopen(u"d:\\BIGA0001.MP4", u"r+");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ff_fseek(f, 0, SEEK_END), 0);
        auto end = static_cast<uint32_t>(ff_ftell(f));
        uint32_t box = BIG - end;
        const uint8_t head[8] = {
            uint8_t(box >> 24), uint8_t(box >> 16), uint8_t(box >> 8), uint8_t(box), 'f', 'r', 'e', 'e'};
        ASSERT_EQ(ff_fwrite(head, 1, 8, f), 8);
        reserved = ff_freserve(f, BIG);
        ff_fclose(f);
        std::vector<uint8_t> a = mw_camera_file(u"d:\\TRKA0001.MP4"), b = mw_camera_file(u"d:\\TRKB0001.MP4");
        char16_t temp[FMT_URL_UNITS];
        iso_edit_temp_name(u"d:\\TRKA0001.MP4", u"edtA", temp);
        direct = iso_merge(u"d:\\TRKA0001.MP4", u"d:\\TRKB0001.MP4", temp, &mw_stream_fio);
        tracks = merge_of(u"d:\\TRKA0001.MP4", u"d:\\TRKB0001.MP4");
        kept = mw_camera_file(u"d:\\TRKA0001.MP4") == a && mw_camera_file(u"d:\\TRKB0001.MP4") == b;
        big = merge_of(u"d:\\BIGA0001.MP4", u"d:\\TRKB0001.MP4");
        FF_STAT st{};
        if (ff_fstat(u"d:\\BIGA0001.MP4", &st) == 0) big_kb = static_cast<uint32_t>(st.size / 1024);
        kept = kept && mw_camera_file(u"d:\\TRKB0001.MP4") == b;
      },
      300000));
  ASSERT_EQ(reserved, 0);
  EXPECT_EQ(direct, -7) << "the data tracks do not join";
  EXPECT_EQ(tracks, -1);
  EXPECT_EQ(big, -1);
  EXPECT_EQ(mw_count_printed_prefix("dmf_merge_file: invalid vrtype(2)"), 2) << "both turned to the database";
  EXPECT_EQ(mw_count_printed_prefix("ISO_EDIT merge_close()"), 0) << "the big pair's files were never joined";
  EXPECT_TRUE(kept);
  EXPECT_EQ(big_kb, BIG / 1024);
  std::string names = root_names(card);
  for (const char* gone : {"edt", "EDT", "IDX"}) EXPECT_EQ(names.find(gone), std::string::npos) << names;
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

// Partial delete of the second second of a 3 s clip (key frames every 30 frames): the result under
// the clip's name holds frames 0-29 and 60-89 as the clip decodes them, its sound the clip's packets
// stored outside the deleted interval, ffprobe and ffmpeg -xerror are silent; marks the delete
// cannot use (an interval under a key-frame period, from before the first key frame to after the
// last) answer -3 and change nothing; each card change failing up to the removal of the deleted
// middle puts the clip back md5-identical.
TEST(IsoPartialDelete, TheIntervalsKeyFramesGoAndTheRestDecodesAsBefore) {
  std::string card = mw_make_card("isopdel.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 90, X264, nullptr);
  std::vector<iso_frame> sound = iso_aac_frames(141, 48000, 2);
  constexpr int STEPS = 8;
  int rc = -9, too_low = -9, whole = -9;
  std::vector<int> fail_rc(STEPS, -9);
  auto name = [](int step) {
    static char16_t out[32];
    std::string n = "d:\\PD" + std::to_string(10 + step) + "0001.MP4";
    for (size_t k = 0; k <= n.size(); k++) out[k] = static_cast<char16_t>(k < n.size() ? n[k] : 0);
    return out;
  };
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x800000), 0);
        ASSERT_EQ(cut_start(), 0);
        iso_record({"PDEL0001.MP4", u"d:\\PDEL0001.MP4", &fmt_mp4mux_rec, X264, 1, 30, 1, true, false}, frames, &sound);
        ASSERT_EQ(ff_copy(u"d:\\PDEL0001.MP4", u"d:\\PREF0001.MP4"), 0);
        editor_words low(u"d:\\PDEL0001.MP4", 31 * F, 50 * F);
        too_low = low.run(EDT_OP_PARTIAL_DELETE);
        editor_words all(u"d:\\PDEL0001.MP4", 10 * F, 89 * F);
        whole = all.run(EDT_OP_PARTIAL_DELETE);
        for (int step = 1; step <= STEPS; step++) {
          ASSERT_EQ(ff_copy(u"d:\\PREF0001.MP4", name(step)), 0);
          iso_cut_fail_at(step);
          editor_words w(name(step), 30 * F, 60 * F);
          fail_rc[step - 1] = w.run(EDT_OP_PARTIAL_DELETE);
        }
        iso_cut_fail_at(0);
        editor_words w(u"d:\\PDEL0001.MP4", 30 * F, 60 * F);
        rc = w.run(EDT_OP_PARTIAL_DELETE);
      },
      300000));
  EXPECT_EQ(too_low, -3);
  EXPECT_EQ(whole, -3);
  ASSERT_EQ(rc, 0);
  std::string orig = mw_card_md5(card, "PREF0001.MP4");
  for (int step = 1; step <= STEPS; step++) {
    EXPECT_EQ(fail_rc[step - 1], -1) << "change " << step << " failing";
    EXPECT_EQ(mw_card_md5(card, "PD" + std::to_string(10 + step) + "0001.MP4"), orig) << "change " << step;
  }
  std::string names = root_names(card);
  EXPECT_EQ(names.find("edt"), std::string::npos) << names;
  EXPECT_EQ(names.find("EDT"), std::string::npos) << names;
  EXPECT_EQ(names.find("IDX"), std::string::npos) << names;
  movie_view src, m;
  expect_second_second_gone(card, "PDEL0001.MP4", "PREF0001.MP4", &src, &m);
  // The sound: a run of the clip's packets, then another (the packets stored in the interval gone).
  ASSERT_LT(m.sound.size(), src.sound.size());
  ASSERT_GT(m.sound.size(), 0u);
  size_t head = 0;
  while (head < m.sound.size() && m.sound[head] == src.sound[head]) head++;
  size_t gone = src.sound.size() - m.sound.size();
  EXPECT_TRUE(std::equal(m.sound.begin() + long(head), m.sound.end(), src.sound.begin() + long(head + gone)));
  EXPECT_NEAR(static_cast<double>(gone), 30 * 1001 / 30000.0 * 48000 / 1024, 3) << "a second of sound";
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

// Partial delete on an MS-MP4 clip (no sound, no maker box: its group of pictures from the application's
// table): the second second goes, the rest decodes as the clip did (frames 0-29 and 60-89), ffprobe and
// ffmpeg -xerror are silent, no temporary file is left and fsck is clean.
TEST(IsoPartialDelete, AnMsMp4ClipLosesItsIntervalAndTheRestDecodesAsBefore) {
  std::string card = mw_make_card("isopdel_ms.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<iso_frame> frames = iso_x264_frames(640, 480, 90, MS_X264, nullptr);
  int rc = -9;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x800000), 0);
        ASSERT_EQ(cut_start(), 0);
        iso_udta_info_t gop{0xFFFF, 0xFFFF, 3003, 90000, 1, 30, 0, 1};
        ASSERT_EQ(fmt_isodemux_rec.set(0, MW_FMT_SET_ISO_UDTA_INFO_PARAM, reinterpret_cast<uintptr_t>(&gop)), 0);
        iso_record({"MSPD0001.MP4", u"d:\\MSPD0001.MP4", &fmt_msmp4mux_rec, MS_X264, 1, 30, 1, false, false, 640, 480},
                   frames, nullptr);
        ASSERT_EQ(ff_copy(u"d:\\MSPD0001.MP4", u"d:\\MSPR0001.MP4"), 0);
        editor_words w(u"d:\\MSPD0001.MP4", 30 * F, 60 * F);
        rc = w.run(EDT_OP_PARTIAL_DELETE);
      },
      300000));
  ASSERT_EQ(rc, 0);
  std::string names = root_names(card);
  for (const char* stale : {"edt", "EDT", "IDX"}) EXPECT_EQ(names.find(stale), std::string::npos) << names;
  movie_view src, m;
  expect_second_second_gone(card, "MSPD0001.MP4", "MSPR0001.MP4", &src, &m);
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

// The thumbnail update: the picture encoder's thumbnail JPEG (the second frame of its object, its
// bytes wrapping at the ring's end) goes into the movie's thumbnail box, cut out again by its
// length word it is the same JPEG and djpeg decodes it; the movie still reads; a JPEG larger than
// the box answers -1 and changes nothing.
TEST(IsoEdit, TheThumbnailBoxTakesTheNewJpeg) {
  std::string card = mw_make_card("isoedit_thumb.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::string dir = scratch_dir();
  std::vector<uint8_t> thm, big;
  ASSERT_TRUE(iso_test_jpegs(dir, &thm, &big));
  ASSERT_GT(thm.size(), 100u);
  constexpr uint32_t BOX = 8 + 4 + 12000;
  ASSERT_LT(thm.size() + 12, BOX);
  ASSERT_GT(big.size() + 12, BOX);
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 30, X264, nullptr);
  std::vector<uint8_t> before, after_big, after;
  int rc_big = -9, rc = -9;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x800000), 0);
        ASSERT_EQ(cut_start(), 0);
        ASSERT_EQ(fmt_mp4mux_rec.set(0, ISOMUX_SET_THUMB, BOX), 0);
        iso_record({"THMB0001.MP4", u"d:\\THMB0001.MP4", &fmt_mp4mux_rec, X264, 1, 30, 1, false, false}, frames,
                   nullptr);
        fmt_mp4mux_rec.set(0, ISOMUX_SET_THUMB, 0);
        before = card_bytes(u"d:\\THMB0001.MP4");
        // The picture encoder's object: a main picture, then the thumbnail, placed to wrap.
        for (const std::vector<uint8_t>* jpeg : {&big, &thm}) {
          iso_producer enc;
          ASSERT_TRUE(iso_thumb_encoder(enc, big, *jpeg));
          edt_thumb_src_t src{enc.id, enc.base, enc.base + enc.ring, 160, 120};
          editor_words w(u"d:\\THMB0001.MP4", 0, 0);
          int r = fmt_isoeditor_rec.process(nullptr, EDT_OP_UPDATE_THUMBNAIL, reinterpret_cast<uintptr_t>(&w.inst),
                                            reinterpret_cast<uintptr_t>(&src));
          (jpeg == &big ? rc_big : rc) = r;
          (jpeg == &big ? after_big : after) = card_bytes(u"d:\\THMB0001.MP4");
          iavobj_delete(enc.id);
        }
      },
      120000));
  EXPECT_EQ(rc_big, -1);
  EXPECT_EQ(after_big, before) << "a JPEG larger than the box changes nothing";
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(after.size(), before.size());
  // The box: its header, the length word, the JPEG, zeros.
  size_t at = 0;
  for (size_t i = 4; i + 4 <= after.size() && !at; i++)
    if (after[i] == 0xA9 && after[i + 1] == 't' && after[i + 2] == 'h' && after[i + 3] == 'm') at = i + 4;
  ASSERT_NE(at, 0u);
  uint32_t len =
      uint32_t{after[at]} << 24 | uint32_t{after[at + 1]} << 16 | uint32_t{after[at + 2]} << 8 | after[at + 3];
  ASSERT_EQ(len, thm.size());
  std::vector<uint8_t> cut(after.begin() + long(at + 4), after.begin() + long(at + 4 + len));
  EXPECT_EQ(cut, thm);
  for (size_t i = at + 4 + len; i < at - 8 + BOX; i++) ASSERT_EQ(after[i], 0) << "byte " << i - at << " of the box";
  for (size_t i = 0; i < after.size(); i++) {
    if (i < at || i >= at - 8 + BOX) {
      ASSERT_EQ(after[i], before[i]) << "byte " << i << " outside the box";
    }
  }
  EXPECT_EQ(iso_jpeg_size(dir, cut), "160 120");
  EXPECT_EQ(iso_probe_complaints(iso_copy_out(card, "THMB0001.MP4")), "");
}

// Merge of clips with a text track (a GPS sentence a second for 10 s): A's pictures run 12 s, so
// its track gets 3 fillers (its last sentence again) and B's sentences keep their times after A's
// pictures; both sound and pictures add up and decode.
TEST(IsoMerge, AShortTextTrackIsFilledSoTheSecondsSamplesKeepTheirTimes) {
  std::string card = mw_make_card("isomerge_text.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<iso_frame> clip = iso_x264_frames(320, 240, 300, X264, nullptr);
  std::vector<iso_frame> a_frames = iso_laid_end_to_end(clip, 360, F), b_frames(clip.begin(), clip.begin() + 90);
  std::vector<iso_frame> sound = iso_aac_frames(600, 48000, 2);
  int rc = -9;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x800000), 0);
        ASSERT_EQ(cut_start(), 0);
        iso_record({"TXTA0001.MP4", u"d:\\TXTA0001.MP4", &fmt_mp4mux_rec, X264, 1, 30, 1, true, true}, a_frames,
                   &sound);
        iso_record({"TXTB0001.MP4", u"d:\\TXTB0001.MP4", &fmt_mp4mux_rec, X264, 1, 30, 1, true, true}, b_frames,
                   &sound);
        editor_words w(u"d:\\TXTA0001.MP4", 0, 0);
        mw_wstr_cpy(w.list[1], u"d:\\TXTB0001.MP4");
        w.inst.list_count = 2;
        rc = w.run(EDT_OP_MERGE);
      },
      120000));
  ASSERT_EQ(rc, 0);
  std::string host = iso_copy_out(card, "TXTA0001.MP4"), out;
  movie_view m = view_of(host);
  EXPECT_EQ(m.pictures.size(), 450u);
  // The pictures and the sound decode; the text track is stored as it is.
  EXPECT_EQ(m.xerror, 0) << m.complaints;
  EXPECT_EQ(m.complaints, "");
  EXPECT_GT(m.audio, 0u);
  run_cmd("ffprobe -v error -select_streams 2 -show_entries packet=pts_time -of csv=p=0 '" + host + "'", &out);
  std::vector<double> pts;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) pts.push_back(std::stod(line));
  ASSERT_EQ(pts.size(), 23u) << "A's 10 sentences, 3 fillers, B's 10";
  double a_end = 360 * 1001 / 30000.0;
  EXPECT_GE(pts[13], a_end - 1e-6) << "B's first sentence after A's pictures";
  EXPECT_LT(pts[13] - a_end, 1.0) << "within a sample delta of them";
  EXPECT_EQ(root_names(card).find("TXTB0001"), std::string::npos);
}

}   // namespace
