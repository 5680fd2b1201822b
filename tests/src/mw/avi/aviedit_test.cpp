// The AVI editor's divide and crop on the camera's own AVI files (H.264, AAC, a GPS text stream) on
// the SD card model: the pieces' frames add up, each starts at its IDR frame and decodes as the
// source did (ffmpeg framemd5), ffprobe and ffmpeg -xerror read them silently, mediainfo counts
// their frames, no temporary file is left and fsck.fat finds the volume clean; a failure at any
// card change of a cut leaves the clip as it was.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <map>
#include <sstream>

#include "fat_image.h"
#include "file_bytes.h"
#include "fmt_test_util.h"
#include "iso_test_util.h"
#include "mw_card.h"
#include "rom_program.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/editor/editor.h"
#include "src/mw/format/aviedit_cut.h"
#include "src/mw/format/avimux.h"
#include "src/mw/format/iso/iso_cut.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "tests/harness/host_shell.h"

namespace {

constexpr uint32_t FRAMES = 300;   // 10 s at 29.97, an IDR frame a second
constexpr uint64_t F = 3003;
const char* const X264 = "keyint=30:min-keyint=30:scenecut=0:bframes=0";

// The host's view of a file: the md5 of every picture, the key flags and places of its video packets,
// the md5 of each sound and data (GPS, stream 2) packet, and what the tools complain of.
struct avi_view {
  std::vector<std::string> md5;
  std::vector<bool> key;
  std::vector<uint64_t> pos;
  std::vector<std::string> sound_md5, data_md5;
  size_t sound = 0;
  int status = -1;
  std::string complaints, frames_mediainfo;
  size_t avix = 0, riffs = 0;
  bool text_index = false;   // the GPS stream's standard index "ix02" names its chunks "02gp"
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The AVIX parts of a file ("RIFF" size "AVIX").
size_t avix_count(const std::vector<uint8_t>& b) {
  size_t n = 0;
  for (size_t i = 0; i + 12 <= b.size(); i++) n += memcmp(&b[i], "RIFF", 4) == 0 && memcmp(&b[i + 8], "AVIX", 4) == 0;
  return n;
}

// The file's top-level RIFF chunks, each from where the one before ends by its size; 0 when one is
// not a RIFF or the last does not end at the file's end.
size_t riff_chain(const std::vector<uint8_t>& b) {
  size_t n = 0, at = 0;
  while (at + 12 <= b.size()) {
    if (memcmp(&b[at], "RIFF", 4) != 0) return 0;
    uint32_t size =
        uint32_t{b[at + 4]} | uint32_t{b[at + 5]} << 8 | uint32_t{b[at + 6]} << 16 | uint32_t{b[at + 7]} << 24;
    at += 8 + size;
    n++;
  }
  return at == b.size() ? n : 0;
}

// The value of a compact line's field ("|key=value|").
std::string field_of(const std::string& line, const std::string& key) {
  size_t at = line.find("|" + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return line.substr(at, line.find('|', at) - at);
}

// One ffprobe reads every packet (its stream, place, flags and md5); one ffmpeg decodes the pictures and
// the sound under -xerror, each picture's md5 to a file. Each tool's complaints go to a file of their own.
avi_view view_of(const std::string& path) {
  avi_view v;
  const std::string err = path + ".err", sums = path + ".md5";
  std::string out = host_output(
      "ffprobe -v error -show_data_hash md5 -show_entries "
      "stream=index,codec_type:packet=stream_index,pos,flags,data_hash -of compact '" +
      path + "' 2>'" + err + "'");
  v.complaints = file_string(err);
  std::map<std::string, std::string> type;   // by stream index
  for (const std::string& l : lines_of(out))
    if (l.rfind("stream|", 0) == 0) type.emplace(field_of(l, "index"), field_of(l, "codec_type"));
  std::string video, audio;   // the first of each, as -select_streams v:0 and a:0 take them
  for (const auto& [index, t] : type) {
    if (t == "video" && (video.empty() || std::stoi(index) < std::stoi(video))) video = index;
    if (t == "audio" && (audio.empty() || std::stoi(index) < std::stoi(audio))) audio = index;
  }
  for (const std::string& l : lines_of(out)) {
    if (l.rfind("packet|", 0) != 0) continue;
    const std::string stream = field_of(l, "stream_index"), md5 = field_of(l, "data_hash");
    if (stream == video) {
      v.key.push_back(field_of(l, "flags").find('K') != std::string::npos);
      v.pos.push_back(strtoull(field_of(l, "pos").c_str(), nullptr, 10));
    }
    if (stream == audio) v.sound_md5.push_back(md5.substr(md5.find(':') + 1));
    if (stream == "2") v.data_md5.push_back(md5.substr(md5.find(':') + 1));
  }
  v.sound = v.sound_md5.size();
  int status = -1;
  host_output("ffmpeg -v error -xerror -threads 1 -i '" + path + "' -map 0:v:0 -f framemd5 -y '" + sums + "'" +
                  (audio.empty() ? "" : " -map 0:a -f null -") + " 2>'" + err + "'",
              &status);
  v.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  v.complaints += file_string(err);
  for (const std::string& l : lines_of(file_string(sums)))
    if (!l.empty() && l[0] != '#') v.md5.push_back(l.substr(l.rfind(',') + 1));
  run_cmd("mediainfo --Inform='Video;%FrameCount%' '" + path + "'", &v.frames_mediainfo);
  std::vector<uint8_t> b = file_bytes(path);
  v.avix = avix_count(b);
  v.riffs = riff_chain(b);
  for (size_t i = 0; i + 20 <= b.size() && !v.text_index; i++)
    v.text_index = memcmp(&b[i], "ix02", 4) == 0 && memcmp(&b[i + 16], "02gp", 4) == 0;
  return v;
}

// An output's new AVIX part past the editor's RIFF limit: it lies past the limit and begins at a key
// frame; the main header's total frames are the frames before it.
void expect_new_split(const std::string& path, const avi_view& v, uint32_t mb) {
  SCOPED_TRACE(path);
  std::vector<uint8_t> b = file_bytes(path);
  size_t at = 0;
  while (at + 12 <= b.size() && !(memcmp(&b[at], "RIFF", 4) == 0 && memcmp(&b[at + 8], "AVIX", 4) == 0)) at++;
  ASSERT_LT(at + 12, b.size());
  EXPECT_GT(at, size_t{mb} << 20);
  size_t before = 0;
  for (uint64_t p : v.pos) before += p < at;
  uint32_t total = uint32_t{b[48]} | uint32_t{b[49]} << 8 | uint32_t{b[50]} << 16 | uint32_t{b[51]} << 24;
  EXPECT_EQ(total, before);
  ASSERT_LT(before, v.key.size());
  EXPECT_TRUE(v.key[before]) << "the new part starts at a key frame";
}

std::string root_names(const std::string& card) {
  std::string out;
  run_cmd("mdir -b -i '" + card + "' ::", &out);
  return out;
}

// The AVI editor's words (instance 4).
struct editor_words : iso_editor_words {
  editor_words(const char16_t* name, uint64_t a, uint64_t b) : iso_editor_words(&mw_avi_editor_rec, name, a, b) {}
};

struct avi_cut_fixture {
  std::string card;
  std::vector<iso_frame> frames, aac;
  void make(const char* img) {
    card = mw_make_card(img, 64);
    ASSERT_EQ(mw_insert_card(card), 0);
    frames = iso_laid_end_to_end(iso_x264_frames(320, 240, 300, X264, nullptr), FRAMES, F);
    aac = iso_laid_end_to_end(iso_aac_frames(420, 48000, 2), FRAMES * 1601 / 1024 + 8, 1920);
    ASSERT_EQ(frames.size(), FRAMES);
  }
  // In the camera: the editor's free-space check reads the active slot's drive (d:).
  void start() {
    ASSERT_EQ(iav_pool_init(0x800000), 0);
    int32_t slot = 'D' - 'A';
    ASSERT_EQ(mw_set_active_slot(&slot), 0);
  }
  // padded: each picture followed by 5 KB of filler data (decoders skip it), a file of 1.5 MB.
  void record(const char* file, const char16_t* url, bool padded = false) {
    std::vector<iso_frame> big;
    if (padded) {
      big = frames;
      for (iso_frame& f : big) {
        f.bytes.insert(f.bytes.end(), {0, 0, 0, 1, 0x0C});
        f.bytes.insert(f.bytes.end(), 5000, 0xFF);
        f.bytes.push_back(0x80);
      }
    }
    iso_record({file, url, &fmt_avimux_rec, X264, 1, 30, 1, true, true}, padded ? big : frames, &aac);
  }
};

// Divide at 5.5 s (frame 165: the IDR frame at 150 before it) in each mode, crop from 2.7 s to 7.7 s (IDR frames
// 60 to 210) and delete that part, the marks also given in reverse, and divides and a partial delete of a file split
// into AVIX parts (1 MB RIFF limit; a left part past the split keeps it, its RIFFs chained to the file's end, the
// rest read as one RIFF), and a divide and a crop with the editor's RIFF limit at 1 MB (an output past it gets an
// AVIX part from its first key frame past the limit, the main header counting the frames before it): every kept
// frame decodes as in the source, the pieces start at their IDR frames, ffprobe and ffmpeg -xerror are silent,
// mediainfo counts the kept frames, the sound packets of the two parts of a divide add up to the source's, no temporary
// name is left and fsck.fat is clean.
TEST(AviCut, DivideAndCropKeepEveryFrameAndMakeValidFiles) {
  avi_cut_fixture fx;
  fx.make("avicut_ok.img");
  struct cut_case {
    const char* name;
    const char16_t* url;
    uint32_t op, mode;   // op 0: the file divide alone, into the edtA and edtB names
    uint64_t a, b;
    // Each result file and the frames of the source it holds: [from, to), then [from2, to2) behind them.
    struct result {
      const char* file;
      int from, to, from2 = 0, to2 = 0;
      size_t avix = 0;   // its AVIX parts: the source's it keeps, or a new one
    };
    std::vector<result> results;
    uint32_t riff_mb = 0;   // recorded with this RIFF limit: AVIX parts in the source
    uint32_t edit_mb = 0;   // the editor's RIFF limit: a new AVIX part in an output past it
  };
  const cut_case cases[] = {
      {"DIVK0001.AVI", u"d:\\DIVK0001.AVI", 0, 0, 165 * F, 0, {{"DIVKedtA.AVI", 0, 150}, {"DIVKedtB.AVI", 150, 300}}},
      {"DIVL0001.AVI",
       u"d:\\DIVL0001.AVI",
       EDT_OP_DIVIDE,
       EDT_DIVIDE_DELETE_LEFT,
       165 * F,
       0,
       {{"DIVL0001.AVI", 150, 300}}},
      {"DIVR0001.AVI",
       u"d:\\DIVR0001.AVI",
       EDT_OP_DIVIDE,
       EDT_DIVIDE_DELETE_RIGHT,
       165 * F,
       0,
       {{"DIVR0001.AVI", 0, 150}}},
      {"CROP0001.AVI", u"d:\\CROP0001.AVI", EDT_OP_CROP, 0, 81 * F, 231 * F, {{"CROP0001.AVI", 60, 210}}},
      {"CROB0001.AVI", u"d:\\CROB0001.AVI", EDT_OP_CROP, 0, 231 * F, 81 * F, {{"CROB0001.AVI", 60, 210}}},
      {"PDEL0001.AVI",
       u"d:\\PDEL0001.AVI",
       EDT_OP_PARTIAL_DELETE,
       0,
       81 * F,
       231 * F,
       {{"PDEL0001.AVI", 0, 60, 210, 300}}},
      {"SPLT0001.AVI",
       u"d:\\SPLT0001.AVI",
       0,
       0,
       165 * F,
       0,
       {{"SPLTedtA.AVI", 0, 150}, {"SPLTedtB.AVI", 150, 300}},
       1},
      {"SPLU0001.AVI",
       u"d:\\SPLU0001.AVI",
       0,
       0,
       285 * F,
       0,
       {{"SPLUedtA.AVI", 0, 270, 0, 0, 1}, {"SPLUedtB.AVI", 270, 300}},
       1},
      {"SPLP0001.AVI",
       u"d:\\SPLP0001.AVI",
       EDT_OP_PARTIAL_DELETE,
       0,
       81 * F,
       231 * F,
       {{"SPLP0001.AVI", 0, 60, 210, 300}},
       1},
      {"PDEB0001.AVI",
       u"d:\\PDEB0001.AVI",
       EDT_OP_PARTIAL_DELETE,
       0,
       231 * F,
       81 * F,
       {{"PDEB0001.AVI", 0, 60, 210, 300}}},
      {"NEWD0001.AVI",
       u"d:\\NEWD0001.AVI",
       0,
       0,
       45 * F,
       0,
       {{"NEWDedtA.AVI", 0, 30}, {"NEWDedtB.AVI", 30, 300, 0, 0, 1}},
       0,
       1},
      {"NEWC0001.AVI", u"d:\\NEWC0001.AVI", EDT_OP_CROP, 0, 15 * F, 265 * F, {{"NEWC0001.AVI", 0, 240, 0, 0, 1}}, 0, 1},
  };
  std::vector<int> rc(std::size(cases), -9);
  std::vector<size_t> split(std::size(cases), 0);
  ASSERT_TRUE(mw_run_camera(
      [&] {
        fx.start();
        fx.record("REF00001.AVI", u"d:\\REF00001.AVI");
        for (size_t i = 0; i < std::size(cases); i++) {
          const cut_case& c = cases[i];
          if (c.riff_mb) fmt_avimux_rec.set(0, AVIMUX_SET_RIFF_LIMIT, c.riff_mb);
          fx.record(c.name, c.url, c.riff_mb != 0 || c.edit_mb != 0);
          fmt_avimux_rec.set(0, AVIMUX_SET_RIFF_LIMIT, 0xFFFFFFFFu);
          if (c.riff_mb) split[i] = avix_count(mw_camera_file(c.url));
          if (c.edit_mb) mw_avi_editor_rec.set(0, AVIMUX_SET_RIFF_LIMIT, c.edit_mb);
          if (c.op == 0) {
            char16_t left[FMT_URL_UNITS], right[FMT_URL_UNITS];
            iso_edit_temp_name(c.url, u"edtA", left);
            iso_edit_temp_name(c.url, u"edtB", right);
            rc[i] = avi_divide(c.a, c.url, left, right, &mw_stream_fio);
          } else {
            editor_words e(c.url, c.a, c.b);
            rc[i] = e.run(c.op, c.mode);
          }
          mw_avi_editor_rec.set(0, AVIMUX_SET_RIFF_LIMIT, 0xFFFFFFFFu);
        }
      },
      600000));
  std::string names = root_names(fx.card);
  for (const char* stale : {".IDX", ".EDT", "UDIV", "UCRO", "DIVLedt", "DIVRedt", "CROPedt", "CROBedt", "PDELedt",
                            "PDEBedt", "VDEL", "VDEB", "SPLU0001", "NEWD0001", "NEWCedt", "UNEW"})
    EXPECT_EQ(names.find(stale), std::string::npos) << names;
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(fx.card, &out)) << out;
  avi_view ref = view_of(iso_copy_out(fx.card, "REF00001.AVI"));
  ASSERT_EQ(ref.md5.size(), FRAMES);
  ASSERT_GT(ref.sound, 0u);
  for (size_t i = 0; i < std::size(cases); i++) {
    const cut_case& c = cases[i];
    EXPECT_EQ(rc[i], 0) << c.name;
    size_t sound = 0;
    if (c.riff_mb) {
      EXPECT_GE(split[i], 1u) << c.name << " has AVIX parts";
    }
    for (const auto& [file, from, to, from2, to2, avix] : c.results) {
      std::string path = iso_copy_out(fx.card, file);
      avi_view v = view_of(path);
      if (c.edit_mb && avix) expect_new_split(path, v, c.edit_mb);
      // A piece from the source's first frame keeps the source's split in it (its RIFFs follow each
      // other to the file's end); elsewhere a split input's parts become one RIFF: each AVIX header a
      // 24-byte JUNK chunk.
      EXPECT_EQ(v.avix, avix) << file;
      EXPECT_EQ(v.riffs, avix + 1) << file;
      EXPECT_TRUE(v.text_index) << file;
      EXPECT_EQ(v.status, 0) << file << ": " << v.complaints;
      EXPECT_EQ(v.complaints, "") << file;
      std::vector<std::string> want(ref.md5.begin() + from, ref.md5.begin() + to);
      want.insert(want.end(), ref.md5.begin() + from2, ref.md5.begin() + to2);
      EXPECT_EQ(v.md5, want) << file << ": the kept frames " << from << " to " << to << ", " << from2 << " to " << to2;
      ASSERT_FALSE(v.key.empty()) << file;
      EXPECT_TRUE(v.key[0]) << file << " starts at its IDR frame";
      EXPECT_EQ(v.frames_mediainfo, std::to_string(to - from + to2 - from2) + "\n") << file;
      EXPECT_GT(v.sound, 0u) << file;
      sound += v.sound;
    }
    if (c.results.size() == 2) {
      EXPECT_EQ(sound, ref.sound) << c.name << ": the sound packets add up";
    }
  }
}

// A write fault at each card change of a divide (also one whose right part gets a new AVIX part: its
// cluster of room), a crop, a partial delete and a merge up to the
// removal of the source's remnant (a crop's cut-off tail and a partial delete's middle go after it, when the
// cut stands): the cut answers -1, the clip
// is byte for byte what it was, no piece or scratch file is left and fsck.fat is clean.
TEST(AviCut, AFailedCutPutsThePiecesBack) {
  avi_cut_fixture fx;
  fx.make("avicut_fault.img");
  struct fault_case {
    const char16_t* url;
    const char* name;
    uint32_t op;   // 0 divide
    int step;
    const char16_t* second = nullptr;   // a merge's second file
    bool split = false;                 // the editor's RIFF limit at 1 MB: the right part gets an AVIX part
  };
  std::vector<fault_case> cases;
  for (int step = 1; step <= 7; step++) cases.push_back({u"d:\\FDIV0001.AVI", "FDIV0001.AVI", 0, step});
  for (int step = 1; step <= 9; step++) cases.push_back({u"d:\\FNEW0001.AVI", "FNEW0001.AVI", 0, step, nullptr, true});
  for (int step = 1; step <= 5; step++) cases.push_back({u"d:\\FCRO0001.AVI", "FCRO0001.AVI", EDT_OP_CROP, step});
  for (int step = 1; step <= 8; step++)
    cases.push_back({u"d:\\FPDL0001.AVI", "FPDL0001.AVI", EDT_OP_PARTIAL_DELETE, step});
  for (int step = 1; step <= 7; step++)
    cases.push_back({u"d:\\FMGA0001.AVI", "FMGA0001.AVI", EDT_OP_MERGE, step, u"d:\\FMGB0001.AVI"});
  std::vector<int> rc(cases.size(), -9);
  std::vector<uint8_t> firmware = file_bytes(std::string(FW_DIR) + "/firmware.bin");
  ASSERT_GT(firmware.size(), 0u);
  int rom = -9;
  std::vector<std::string> after(cases.size());
  std::vector<bool> same(cases.size(), false);
  ASSERT_TRUE(mw_run_camera(
      [&] {
        fx.start();
        fx.record("FDIV0001.AVI", u"d:\\FDIV0001.AVI");
        fx.record("FNEW0001.AVI", u"d:\\FNEW0001.AVI", true);
        fx.record("FCRO0001.AVI", u"d:\\FCRO0001.AVI");
        fx.record("FPDL0001.AVI", u"d:\\FPDL0001.AVI");
        // The merge's first clip has a sound gap: the silent frames fill it at the junction.
        rom = rom_program_from_firmware(firmware);
        std::vector<iso_frame> a_frames(fx.frames.begin(), fx.frames.begin() + 90);
        std::vector<iso_frame> short_sound(fx.aac.begin(), fx.aac.begin() + 94);
        iso_record({"FMGA0001.AVI", u"d:\\FMGA0001.AVI", &fmt_avimux_rec, X264, 1, 30, 1, true, true}, a_frames,
                   &short_sound);
        fx.record("FMGB0001.AVI", u"d:\\FMGB0001.AVI");
        std::map<std::u16string, std::vector<uint8_t>> recorded;
        for (const fault_case& c : cases) recorded[c.url] = mw_camera_file(c.url);
        recorded[u"d:\\FMGB0001.AVI"] = mw_camera_file(u"d:\\FMGB0001.AVI");
        for (size_t i = 0; i < cases.size(); i++) {
          const fault_case& c = cases[i];
          char16_t a[FMT_URL_UNITS], b[FMT_URL_UNITS];
          iso_edit_temp_name(c.url, u"edtA", a);
          iso_edit_temp_name(c.url, u"edtB", b);
          avi_cut_fail_at(c.step);
          if (c.split) avi_cut_set_riff_limit(1);
          rc[i] = c.op == EDT_OP_CROP             ? avi_crop(81 * F, 231 * F, c.url, a, &mw_stream_fio)
                  : c.op == EDT_OP_PARTIAL_DELETE ? avi_partial_delete(81 * F, 231 * F, c.url, a, &mw_stream_fio)
                  : c.op == EDT_OP_MERGE          ? avi_merge(c.url, c.second, a, &mw_stream_fio)
                  : c.split                       ? avi_divide(45 * F, c.url, a, b, &mw_stream_fio)
                                                  : avi_divide(165 * F, c.url, a, b, &mw_stream_fio);
          avi_cut_set_riff_limit(0xFFFFFFFFu);
          avi_cut_fail_at(0);
          FF_STAT st;
          after[i] = std::to_string(ff_fstat(a, &st) == 0) + std::to_string(ff_fstat(b, &st) == 0);
          same[i] =
              mw_camera_file(c.url) == recorded[c.url] && (!c.second || mw_camera_file(c.second) == recorded[c.second]);
        }
      },
      600000));
  EXPECT_EQ(rom, 0);
  std::string names = root_names(fx.card);
  for (const char* stale : {".IDX", ".EDT", "edt"}) EXPECT_EQ(names.find(stale), std::string::npos) << names;
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(fx.card, &out)) << out;
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(rc[i], -1) << cases[i].name << " step " << cases[i].step;
    EXPECT_EQ(after[i], "00") << cases[i].name << " step " << cases[i].step << ": no piece left";
    EXPECT_TRUE(same[i]) << cases[i].name << " step " << cases[i].step << ": the clip as it was";
  }
  for (const char* name :
       {"FDIV0001.AVI", "FNEW0001.AVI", "FCRO0001.AVI", "FPDL0001.AVI", "FMGA0001.AVI", "FMGB0001.AVI"}) {
    avi_view v = view_of(iso_copy_out(fx.card, name));
    size_t frames = std::string(name) == "FMGA0001.AVI" ? 90 : FRAMES;
    EXPECT_EQ(v.status, 0) << name << ": " << v.complaints;
    EXPECT_EQ(v.complaints, "") << name;
    EXPECT_EQ(v.md5.size(), frames) << name;
    EXPECT_EQ(v.frames_mediainfo, std::to_string(frames) + "\n") << name;
  }
}

// Merge of two single clips (AAC, GPS text): the result under A's name holds A's pictures then
// B's (B's first a key frame), A's sound, the 46 silent frames that fill A's sound gap (its sound
// ends a second before its pictures; the frame is the audio module's, read from the ROM) and B's
// sound, and A's GPS sentences, its last one again up to the end of its pictures, then B's; B has
// left the card, no temporary file is left, ffprobe, ffmpeg -xerror and mediainfo read it,
// fsck.fat is clean. A merge of one listed file first answers 0 and changes nothing; a clip of
// another GOP layout is then refused with the video message.
TEST(AviMerge, TwoClipsJoinUnderTheFirstNameWithTheGapFilled) {
  avi_cut_fixture fx;
  fx.make("avimerge_ok.img");
  std::vector<iso_frame> a_frames(fx.frames.begin(), fx.frames.begin() + 90),
      b_frames(fx.frames.begin(), fx.frames.begin() + 60);
  std::vector<iso_frame> short_sound = iso_aac_frames(94, 48000, 2), sound = iso_aac_frames(160, 48000, 2);
  std::vector<uint8_t> firmware = file_bytes(std::string(FW_DIR) + "/firmware.bin");
  ASSERT_GT(firmware.size(), 0u);
  int rc = -9, rom = -9, refused = 0, said = 0, one = -9;
  bool unchanged = false, one_unchanged = false;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        rom = rom_program_from_firmware(firmware);
        fx.start();
        iso_record({"MRGA0001.AVI", u"d:\\MRGA0001.AVI", &fmt_avimux_rec, X264, 1, 30, 1, true, true, 320, 240, 2},
                   a_frames, &short_sound);
        iso_record({"MRGB0001.AVI", u"d:\\MRGB0001.AVI", &fmt_avimux_rec, X264, 1, 30, 1, true, true}, b_frames,
                   &sound);
        ASSERT_EQ(ff_copy(u"d:\\MRGA0001.AVI", u"d:\\REFA0001.AVI"), 0);
        ASSERT_EQ(ff_copy(u"d:\\MRGB0001.AVI", u"d:\\REFB0001.AVI"), 0);
        editor_words w(u"d:\\MRGA0001.AVI", 0, 0);
        one = w.run(EDT_OP_MERGE);   // one listed file: nothing to do
        one_unchanged = mw_camera_file(u"d:\\MRGA0001.AVI") == mw_camera_file(u"d:\\REFA0001.AVI");
        mw_wstr_cpy(w.list[1], u"d:\\MRGB0001.AVI");
        w.inst.list_count = 2;
        rc = w.run(EDT_OP_MERGE);
        // A clip of another GOP layout (15 frames to a group) is refused and changes neither file.
        iso_record({"MRGC0001.AVI", u"d:\\MRGC0001.AVI", &fmt_avimux_rec, X264, 1, 15, 1, true, true}, b_frames,
                   &sound);
        std::vector<uint8_t> merged = mw_camera_file(u"d:\\MRGA0001.AVI"), other = mw_camera_file(u"d:\\MRGC0001.AVI");
        editor_words r(u"d:\\MRGA0001.AVI", 0, 0);
        mw_wstr_cpy(r.list[1], u"d:\\MRGC0001.AVI");
        r.inst.list_count = 2;
        refused = r.run(EDT_OP_MERGE);
        unchanged = mw_camera_file(u"d:\\MRGA0001.AVI") == merged && mw_camera_file(u"d:\\MRGC0001.AVI") == other;
        said =
            mw_count_printed_prefix("edtmgr_avi_merge_two_files(): Video context of 2 candidates are not the same!!");
      },
      300000));
  ASSERT_EQ(rom, 0);
  EXPECT_EQ(one, 0) << "a merge of one listed file does nothing and answers 0";
  EXPECT_TRUE(one_unchanged);
  ASSERT_EQ(rc, 0);
  EXPECT_NE(refused, 0);
  EXPECT_TRUE(unchanged) << "a refused merge changes neither file";
  EXPECT_GE(said, 1);
  std::string names = root_names(fx.card);
  for (const char* gone : {"MRGB0001", "edt", "EDT", "idx", "IDX"})
    EXPECT_EQ(names.find(gone), std::string::npos) << names;
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(fx.card, &out)) << out;
  std::string host = iso_copy_out(fx.card, "MRGA0001.AVI");
  avi_view a = view_of(iso_copy_out(fx.card, "REFA0001.AVI")), b = view_of(iso_copy_out(fx.card, "REFB0001.AVI"));
  avi_view m = view_of(host);
  EXPECT_EQ(m.status, 0) << m.complaints;
  EXPECT_EQ(m.complaints, "");
  std::vector<std::string> want = a.md5;
  want.insert(want.end(), b.md5.begin(), b.md5.end());
  EXPECT_EQ(want.size(), 150u);
  EXPECT_EQ(m.md5, want) << "A's pictures, then B's";
  ASSERT_EQ(m.key.size(), 150u);
  EXPECT_TRUE(m.key[0] && m.key[90]) << "B's first picture stays a key frame";
  EXPECT_EQ(m.frames_mediainfo, "150\n");
  const std::vector<std::string>&sa = a.sound_md5, &sb = b.sound_md5, &sm = m.sound_md5;
  ASSERT_GE(sm.size(), sa.size() + sb.size());
  size_t silent = sm.size() - sa.size() - sb.size();
  EXPECT_EQ(silent, 46u);
  EXPECT_TRUE(std::equal(sa.begin(), sa.end(), sm.begin())) << "A's sound first";
  for (size_t i = 1; i < silent; i++) EXPECT_EQ(sm[sa.size() + i], sm[sa.size()]) << "silent " << i;
  EXPECT_TRUE(std::equal(sb.begin(), sb.end(), sm.begin() + long(sa.size() + silent))) << "B's sound last";
  // A's GPS track (2 s) is filled with its last sentence to the end of its pictures (3 s), so B's
  // sentences keep their times.
  const std::vector<std::string>&ga = a.data_md5, &gb = b.data_md5, &gm = m.data_md5;
  ASSERT_EQ(ga.size(), 2u);
  std::vector<std::string> gwant = ga;
  gwant.push_back(ga.back());
  gwant.insert(gwant.end(), gb.begin(), gb.end());
  EXPECT_EQ(gm, gwant) << "A's sentences, A's last again, B's";
}

// A merge of two 1.5 MB clips with the editor's RIFF limit at 2 MB: the joined file gets an AVIX part
// at the second clip's first key frame past the limit, every picture of both decodes as before,
// ffprobe, ffmpeg -xerror and mediainfo read it, its RIFFs follow each other to its end and fsck.fat
// is clean.
TEST(AviMerge, AJoinPastTheEditorsRiffLimitGetsAnAvixPart) {
  avi_cut_fixture fx;
  fx.make("avimerge_split.img");
  int rc = -9;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        fx.start();
        fx.record("MSPA0001.AVI", u"d:\\MSPA0001.AVI", true);
        fx.record("MSPB0001.AVI", u"d:\\MSPB0001.AVI", true);
        ASSERT_EQ(ff_copy(u"d:\\MSPA0001.AVI", u"d:\\REFA0001.AVI"), 0);
        char16_t result[FMT_URL_UNITS];
        iso_edit_temp_name(u"d:\\MSPA0001.AVI", u"edtA", result);
        mw_avi_editor_rec.set(0, AVIMUX_SET_RIFF_LIMIT, 2);
        rc = avi_merge(u"d:\\MSPA0001.AVI", u"d:\\MSPB0001.AVI", result, &mw_stream_fio);
        mw_avi_editor_rec.set(0, AVIMUX_SET_RIFF_LIMIT, 0xFFFFFFFFu);
      },
      300000));
  ASSERT_EQ(rc, 0);
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(fx.card, &out)) << out;
  avi_view a = view_of(iso_copy_out(fx.card, "REFA0001.AVI"));
  std::string path = iso_copy_out(fx.card, "MSPAedtA.AVI");
  avi_view m = view_of(path);
  EXPECT_EQ(m.status, 0) << m.complaints;
  EXPECT_EQ(m.complaints, "");
  std::vector<std::string> want = a.md5;
  want.insert(want.end(), a.md5.begin(), a.md5.end());
  EXPECT_EQ(m.md5, want) << "A's pictures, then B's (the same)";
  EXPECT_EQ(m.frames_mediainfo, "600\n");
  EXPECT_EQ(m.avix, 1u);
  EXPECT_EQ(m.riffs, 2u);
  expect_new_split(path, m, 2);
}

// An index file that cannot take the joined tables: the merge answers -7 before anything on the card
// changes, and the edit turns to the media-file database's join instead (-1 before it did not); both
// files stay byte for byte as they were and no scratch or index file is left.
TEST(AviMerge, AnIndexFileTooSmallLeavesTheFilesForTheDatabasesJoin) {
  avi_cut_fixture fx;
  fx.make("avimerge_idx.img");
  std::vector<iso_frame> a_frames(fx.frames.begin(), fx.frames.begin() + 60);
  std::vector<iso_frame> sound = iso_aac_frames(100, 48000, 2);
  int direct = -9, edit = -9;
  bool unchanged = false;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        fx.start();
        iso_record({"MRIA0001.AVI", u"d:\\MRIA0001.AVI", &fmt_avimux_rec, X264, 1, 30, 1, true, true}, a_frames,
                   &sound);
        iso_record({"MRIB0001.AVI", u"d:\\MRIB0001.AVI", &fmt_avimux_rec, X264, 1, 30, 1, true, true}, a_frames,
                   &sound);
        std::vector<uint8_t> a = mw_camera_file(u"d:\\MRIA0001.AVI"), b = mw_camera_file(u"d:\\MRIB0001.AVI");
        avi_cut_index_room(512);
        char16_t temp[FMT_URL_UNITS];
        iso_edit_temp_name(u"d:\\MRIA0001.AVI", u"edtA", temp);
        direct = avi_merge(u"d:\\MRIA0001.AVI", u"d:\\MRIB0001.AVI", temp, &mw_stream_fio);
        editor_words w(u"d:\\MRIA0001.AVI", 0, 0);
        mw_wstr_cpy(w.list[1], u"d:\\MRIB0001.AVI");
        w.inst.list_count = 2;
        edit = w.run(EDT_OP_MERGE);
        avi_cut_index_room(0);
        unchanged = mw_camera_file(u"d:\\MRIA0001.AVI") == a && mw_camera_file(u"d:\\MRIB0001.AVI") == b;
      },
      300000));
  EXPECT_EQ(direct, -7);
  // The edit turned to the database's join (this camera has no media-file database running, which
  // answers the join with its refusal).
  EXPECT_EQ(mw_count_printed_prefix("dmf_merge_file: invalid vrtype(2)"), 1);
  EXPECT_EQ(edit, -1);
  EXPECT_TRUE(unchanged);
  EXPECT_EQ(mw_count_printed_prefix("avi_merge(): idxfile_open fail"), 2);
  std::string names = root_names(fx.card);
  for (const char* gone : {"edt", "EDT", "idx", "IDX", "UMRI"}) EXPECT_EQ(names.find(gone), std::string::npos) << names;
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(fx.card, &out)) << out;
}

}   // namespace
