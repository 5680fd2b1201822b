// The ISO demuxer's parse and sample-table windows on files the camera's own muxer writes onto the
// card (MP4, MOV and MS-MP4, with sound and a text track) and on files ffmpeg writes: the file
// information equals ffprobe's, the GOP table stands in for the maker box, damaged boxes and tables
// make a file not valid without a hang, and every window's frame types, sizes, offsets and times
// equal ffprobe's packets and frames across window loads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "fat_image.h"
#include "fmt_test_util.h"
#include "io.h"
#include "iso_test_util.h"
#include "mw_card.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/fmt.h"
#include "src/mw/format/iso/isodemux.h"
#include "src/mw/format/iso/msmp4mux.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/system/memmap.h"

namespace {

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// The n-th box of a type in the tree of containers (depth first), or npos.
size_t find_box(const std::vector<uint8_t>& b, size_t from, size_t to, const std::string& type, int* n) {
  static const char* containers[] = {"moov", "trak", "mdia", "minf", "stbl", "udta"};
  for (size_t at = from; at + 8 <= to;) {
    uint32_t size = be32(b, at);
    if (size < 8 || at + size > to) return std::string::npos;
    std::string t(b.begin() + static_cast<long>(at + 4), b.begin() + static_cast<long>(at + 8));
    if (t == type && (*n)-- == 0) return at;
    for (const char* c : containers)
      if (t == c) {
        size_t in = find_box(b, at + 8, at + size, type, n);
        if (in != std::string::npos) return in;
      }
    at += size;
  }
  return std::string::npos;
}
size_t box_at(const std::vector<uint8_t>& b, const std::string& type, int nth = 0) {
  return find_box(b, 0, b.size(), type, &nth);
}

bool copy_in(const std::string& card, const std::string& host, const std::string& name) {
  return run_cmd("mcopy -n -o -i '" + card + "' '" + host + "' ::/" + name) == 0;
}

// The descriptor types of a stream of an IDR frame every idr-th and an I frame every i-th picture.
// libx264 makes no I picture other than an IDR one without B pictures: its key pictures every i-th
// frame stand for the I frames (the movie's sync samples are the IDR frames alone).
void retype(std::vector<iso_frame>& frames, size_t idr, size_t i) {
  for (size_t k = 0; k < frames.size(); k++) frames[k].type = k % idr == 0 ? 1 : k % i == 0 ? 2 : 3;
}

void set_gop(const iso_udta_info_t& g, int want) {
  EXPECT_EQ(fmt_isodemux_rec.set(0, MW_FMT_SET_ISO_UDTA_INFO_PARAM, reinterpret_cast<uintptr_t>(&g)), want);
}

std::string probe(const std::string& path, const std::string& args) {
  std::string out;
  run_cmd("ffprobe -v error " + args + " -of default=noprint_wrappers=1 '" + path + "'", &out);
  return out;
}
std::string field(const std::string& text, const std::string& key) {
  size_t at = text.find(key + "=");
  if (at == std::string::npos) return "";
  size_t end = text.find('\n', at);
  return text.substr(at + key.size() + 1, end - at - key.size() - 1);
}

const iso_own_file OWN[] = {
    {"OWNA0001.MP4", u"d:\\OWNA0001.MP4", &fmt_mp4mux_rec, "keyint=30:bframes=0", 1, 30, 1, true, true},
    {"OWNB0001.MOV", u"d:\\OWNB0001.MOV", &fmt_movmux_rec,
     "keyint=30:bframes=2:b-adapt=0:b-pyramid=none:open-gop=0:scenecut=0", 3, 30, 1, true, false},
    {"OWNC0001.MP4", u"d:\\OWNC0001.MP4", &fmt_mp4mux_rec, "keyint=120:bframes=0:scenecut=0", 1, 30, 4, false, false},
    // Without the maker box the aspect comes from the sequence set: a size its SAR lists.
    {"MSNV0001.MP4", u"d:\\MSNV0001.MP4", &fmt_msmp4mux_rec, "keyint=30:bframes=0:sar=1/1", 1, 30, 1, false, false, 640,
     480},
};

// The file information of each of the camera's flavours equals what ffprobe reads from the file.
TEST(IsoDemuxInfo, OwnFilesReportWhatFfprobeReads) {
  std::string card = mw_make_card("isodemux_info.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<iso_frame> aac = iso_aac_frames(420, 48000, 2);
  std::vector<std::vector<iso_frame>> frames;
  for (const iso_own_file& f : OWN) frames.push_back(iso_x264_frames(int(f.w), int(f.h), 300, f.x264, nullptr));
  std::vector<mw_file_info_t> infos(std::size(OWN));
  std::vector<int> results(std::size(OWN), -2);
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x400000), 0);
        for (size_t i = 0; i < std::size(OWN); i++) iso_record(OWN[i], frames[i], &aac);
        // MS-MP4 keeps no maker box: its GOP comes from the application's table.
        set_gop({0xFFFF, 0xFFFF, 3003, 90000, 1, 30, 0, 1}, 0);
        for (size_t i = 0; i < std::size(OWN); i++) {
          infos[i].media_class = 1;
          mw_file_info_req_t q{&fmt_isodemux_rec, OWN[i].url, &infos[i], mw_ids.str_fio, mw_ids.str_fio};
          results[i] = get_list_file_info(&q);
        }
      },
      600000));
  for (size_t i = 0; i < std::size(OWN); i++) {
    SCOPED_TRACE(OWN[i].file);
    std::string host = iso_copy_out(card, OWN[i].file);
    ASSERT_FALSE(host.empty());
    EXPECT_EQ(results[i], 0);
    const mw_file_info_t& in = infos[i];
    std::string v = probe(host, "-select_streams v:0 -show_entries stream=width,height,r_frame_rate,duration");
    EXPECT_EQ(std::to_string(in.width), field(v, "width"));
    EXPECT_EQ(std::to_string(in.height), field(v, "height"));
    EXPECT_NEAR(in.frame_rate, 30000.0 / 1001, 1e-9);
    EXPECT_EQ(field(v, "r_frame_rate"), "30000/1001");
    double dur = std::stod(field(v, "duration"));
    EXPECT_NEAR(in.duration_ms, dur * 1000, 1.0);
    EXPECT_EQ(in.gop_word >> 24, OWN[i].m);
    EXPECT_EQ(in.gop_word & 0xFFFF, OWN[i].idr);
    if (OWN[i].sound) {
      std::string a = probe(host, "-select_streams a:0 -show_entries stream=sample_rate,channels");
      EXPECT_EQ(std::to_string(in.audio_rate), field(a, "sample_rate"));
      EXPECT_EQ(std::to_string(in.audio_channels), field(a, "channels"));
      EXPECT_EQ(in.audio_format, 0xFFu);
    } else {
      EXPECT_EQ(in.audio_format, 0u);
    }
    EXPECT_EQ(in.misc_count, OWN[i].text ? 1 : 0);
  }
}

// A file that begins later on its recording's time line (the next file of a split that carries the
// time on; its sound a little after its pictures, as a split leaves it): the outside tools place each
// stream at its start (the empty edits in front of the tracks' edits, 64-bit ones past 2^32 ticks),
// everything still decodes, and the demuxer reads the file's own length as before. The MS-MP4 one (no
// maker box: its aspect comes from the sequence set, so a size the SAR table lists) has sound.
TEST(IsoDemuxInfo, FilesLaterOnTheirRecordingsTimeLineStartThereWithTheirOwnLength) {
  const char* B = "keyint=30:bframes=2:b-adapt=0:b-pyramid=none:open-gop=0:scenecut=0";
  struct start_case {
    iso_own_file f;
    const char* starts;   // ffprobe's codec_type,start_time of each stream
  };
  const start_case CASES[] = {
      {{"SPLA0002.MP4", u"d:\\SPLA0002.MP4", &fmt_mp4mux_rec, B, 3, 30, 1, true, true, 320, 240, 10, 48000, 2, 0xFF,
        900900, 901920},
       "video,10.010000\naudio,10.021333\nsubtitle,10.010000\n"},
      {{"SPLB0002.MOV", u"d:\\SPLB0002.MOV", &fmt_movmux_rec, "keyint=30:bframes=0", 1, 30, 1, true, false, 320, 240,
        10, 48000, 2, 0xFF, 0, 1920},
       "video,0.000000\naudio,0.021333\n"},
      {{"SPLC0009.MP4", u"d:\\SPLC0009.MP4", &fmt_mp4mux_rec, "keyint=30:bframes=0", 1, 30, 1, false, false, 320, 240,
        10, 48000, 2, 0xFF, 54000ull * 90000},
       "video,54000.000000\n"},
      {{"SPMS0002.MP4", u"d:\\SPMS0002.MP4", &fmt_msmp4mux_rec, "keyint=30:bframes=0:sar=1/1", 1, 30, 1, true, false,
        640, 480, 10, 48000, 2, 0xFF, 450450, 451200},
       "video,5.005000\naudio,5.013333\n"},
  };
  std::string card = mw_make_card("isodemux_start.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  // Three groups of pictures each (closed groups: the first 90 in decode order stand alone), and
  // their sound.
  std::vector<iso_frame> aac = iso_aac_frames(141, 48000, 2);
  auto pictures = [](const iso_own_file& o) {
    std::vector<iso_frame> f = iso_x264_frames(int(o.w), int(o.h), 300, o.x264, nullptr);
    f.resize(90);
    return f;
  };
  std::vector<mw_file_info_t> infos(std::size(CASES));
  std::vector<int> results(std::size(CASES), -2);
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x400000), 0);
        for (const start_case& c : CASES) iso_record(c.f, pictures(c.f), &aac);
        set_gop({0xFFFF, 0xFFFF, 3003, 90000, 1, 30, 0, 1}, 0);
        // The reads leave the heap as it was (the GOP check of a file without the maker box released
        // its buffer by a wrong address: 256 bytes lost a read).
        T_RMPL before{}, after{};
        ASSERT_EQ(ref_mpl(MEM_POOL_CACHED, &before), E_OK);
        for (size_t i = 0; i < std::size(CASES); i++) {
          infos[i].media_class = 1;
          mw_file_info_req_t q{&fmt_isodemux_rec, CASES[i].f.url, &infos[i], mw_ids.str_fio, mw_ids.str_fio};
          results[i] = get_list_file_info(&q);
        }
        ASSERT_EQ(ref_mpl(MEM_POOL_CACHED, &after), E_OK);
        EXPECT_EQ(after.fmplsz, before.fmplsz);
      },
      600000));
  for (size_t i = 0; i < std::size(CASES); i++) {
    SCOPED_TRACE(CASES[i].f.file);
    std::string host = iso_copy_out(card, CASES[i].f.file);
    ASSERT_FALSE(host.empty());
    std::string probed, err;
    run_cmd("ffprobe -v error -show_entries stream=codec_type,start_time,duration -of csv=p=0 '" + host + "'", &probed);
    // Each stream's type and start; the pictures' own length (the first stream's).
    std::istringstream lines(probed);
    std::string starts, line;
    double dur = 0;
    while (std::getline(lines, line)) {
      size_t last = line.rfind(',');
      if (starts.empty() && last != std::string::npos) dur = std::atof(line.c_str() + last + 1);
      starts += line.substr(0, last) + "\n";
    }
    EXPECT_EQ(starts, CASES[i].starts);
    EXPECT_NEAR(dur, 90 * 1001 / 30000.0, 0.001);
    EXPECT_EQ(run_cmd("ffmpeg -v error -xerror -threads 1 -i '" + host + "' -map 0:v -map 0:a? -f null - 2>&1", &err),
              0)
        << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(results[i], 0);
    EXPECT_NEAR(infos[i].duration_ms, dur * 1000, 1.0);
  }
}

// Without the maker box the GOP comes from the table: no entry, an entry of another size or delta,
// a matching entry by size or by 0xFFFF x 0xFFFF; a sixth entry is refused. An ffmpeg/x264 file with
// B frames whose first samples are I, P, B is refused by its slice types.
TEST(IsoDemuxGopTable, TableStandsInForTheMakerBoxAndIsChecked) {
  std::string card = mw_make_card("isodemux_gop.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::string x = scratch_dir() + "/x264b.mp4";
  ASSERT_EQ(run_cmd("ffmpeg -v error -y -f lavfi -i testsrc=size=640x480:rate=30000/1001 -frames:v 90 -vf setsar=1 "
                    "-c:v libx264 -threads 1 -profile:v main -pix_fmt yuv420p -x264-params "
                    "keyint=30:min-keyint=30:bframes=2:b-adapt=0:b-pyramid=none:scenecut=0 '" +
                    x + "'"),
            0);
  ASSERT_TRUE(copy_in(card, x, "X264B.MP4"));
  std::string tb = probe(x, "-select_streams v:0 -show_entries stream=time_base");
  uint32_t ts = static_cast<uint32_t>(std::stoul(field(tb, "time_base").substr(2)));
  std::vector<iso_frame> frames = iso_x264_frames(640, 480, 300, OWN[3].x264, nullptr);
  struct step {
    const char* what;
    iso_udta_info_t add;   // width 0: nothing added
    int valid;
    const char* message;
  };
  const step steps[] = {
      {"no entry", {0, 0, 0, 0, 0, 0, 0, 0}, 0, "fmt_isodemux_parse_stbl_v(): Detected M == 0, invalid."},
      {"other size", {320, 240, 3003, 90000, 1, 30, 0, 1}, 0, "fmt_isodemux_parse_stbl_v(): Detected M == 0, invalid."},
      {"other delta", {0xFFFF, 0xFFFF, 1001, 90000, 1, 30, 0, 1}, 0, "fmt_isodemux_parse_stbl_v(): Detected M == 0"},
      {"same size", {640, 480, 3003, 90000, 1, 30, 0, 1}, 1, nullptr},
  };
  std::vector<int> valid, prints;
  int x264 = -2, x264_msg = 0, sixth_msg = 0;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x400000), 0);
        iso_record(OWN[3], frames, nullptr);
        for (const step& s : steps) {
          if (s.add.width) set_gop(s.add, 0);
          int before = s.message ? mw_count_printed_prefix(s.message) : 0;
          iso_parsed p;
          p.open(OWN[3].url);
          valid.push_back(p.r.valid);
          prints.push_back(s.message ? mw_count_printed_prefix(s.message) - before : 1);
        }
        set_gop({0xFFFF, 0xFFFF, 1001, ts, 3, 30, 0, 1}, 0);
        {
          iso_parsed p;
          p.open(u"d:\\X264B.MP4");
          x264 = p.r.valid;
          x264_msg = mw_count_printed_prefix("real gop does not match assigned gop");
        }
        set_gop({0xFFFF, 0xFFFF, 1001, 90000, 1, 30, 0, 1}, 0);
        set_gop({0xFFFF, 0xFFFF, 1001, 90000, 1, 30, 0, 1}, -1);
        sixth_msg = mw_count_printed_prefix("fmt_isodemux_set(): MW_FMT_SET_ISO_UDTA_INFO_PARAM failed!!!");
      },
      300000));
  for (size_t i = 0; i < std::size(steps); i++) {
    EXPECT_EQ(valid[i], steps[i].valid) << steps[i].what;
    EXPECT_EQ(prints[i], 1) << steps[i].what;
  }
  EXPECT_EQ(x264, 0);
  EXPECT_EQ(x264_msg, 1);
  EXPECT_EQ(sixth_msg, 1);
}

// Box sizes that cannot be walked and counts past their box make the file not valid at once; a zero
// time scale, maker rate or sample delta too; a sound track without a rate leaves the file silent.
TEST(IsoDemuxMends, DamagedBoxesMakeTheFileNotValidWithoutAHang) {
  std::string card = mw_make_card("isodemux_mend.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<iso_frame> aac = iso_aac_frames(420, 48000, 2);
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 300, OWN[0].x264, nullptr);
  struct damage {
    const char* name;
    const char* box;
    int nth;
    size_t at;   // bytes into the box
    uint32_t value;
    int valid, sound;
  };
  // Video tables are the first of their kind, the sound's the second.
  const damage cases[] = {
      {"ftyp size 1", "ftyp", 0, 0, 1, 0, 0},          {"moov size 4", "moov", 0, 0, 4, 0, 0},
      {"stss count", "stss", 0, 12, 0x40000000, 0, 0}, {"stsz count", "stsz", 0, 16, 0x40000001, 0, 0},
      {"stco count", "stco", 0, 12, 0x3FFFFFFF, 0, 0}, {"video time scale", "mdhd", 0, 20, 0, 0, 0},
      {"maker rate", "QUVO", 0, 24, 0, 0, 0},          {"stts delta", "stts", 0, 20, 0, 0, 0},
      {"sound rate", "stsd", 1, 16 + 32, 0, 1, 0},     {"undamaged", nullptr, 0, 0, 0, 1, 1},
  };
  std::vector<int> valid(std::size(cases), -1), sound(std::size(cases), -1);
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x400000), 0);
        iso_record(OWN[0], frames, &aac);
        std::vector<uint8_t> good(1 << 20);
        FF_FILE* f = ff_fopen(OWN[0].url, u"r");
        ASSERT_TRUE(f);
        good.resize(static_cast<size_t>(ff_fread(good.data(), 1, good.size(), f)));
        ff_fclose(f);
        for (size_t i = 0; i < std::size(cases); i++) {
          const damage& d = cases[i];
          std::vector<uint8_t> b = good;
          if (d.box) {
            size_t at = box_at(b, d.box, d.nth);
            ASSERT_NE(at, std::string::npos) << d.name;
            put_be32(b, at + d.at, d.value);
          }
          std::u16string u = u"d:\\DMG" + std::u16string(1, char16_t(u'0' + i)) + u".MP4";
          FF_FILE* w = ff_fopen(u.c_str(), u"w");
          ASSERT_TRUE(w);
          ASSERT_EQ(ff_fwrite(b.data(), 1, b.size(), w), static_cast<int64_t>(b.size()));
          ff_fclose(w);
          iso_parsed p;
          p.open(u.c_str());
          valid[i] = p.r.valid;
          sound[i] = p.r.audio_format != 0;
        }
      },
      300000));
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(valid[i], cases[i].valid) << cases[i].name;
    if (cases[i].valid) {
      EXPECT_EQ(sound[i], cases[i].sound) << cases[i].name;
    }
  }
}

// A 240p recording of 9000 frames (an IDR frame every 30, the 300 frames of a clip over and over, its
// frame sizes varying within each copy): walking every sample through the windows as playback does
// (a new window whenever the sample leaves the one held), each sample's frame type, size, offset and
// time equal ffprobe's (types by pict_type in decode order, IDR by the packet's key flag and its IDR
// slice); the sound window holds the AAC packets' sizes and offsets.
TEST(IsoDemuxWindows, EverySampleAcrossWindowsIsWhatFfprobeReads) {
  const uint32_t FRAMES = 9000;
  std::vector<iso_frame> frames = iso_laid_end_to_end(
      iso_x264_frames(320, 240, 300, "keyint=30:min-keyint=30:scenecut=0:bframes=0", nullptr), FRAMES, 3003);
  ASSERT_EQ(frames.size(), FRAMES);
  std::string card = mw_make_card("isodemux_win.img", 256);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<iso_frame> aac = iso_laid_end_to_end(iso_aac_frames(420, 48000, 2), FRAMES * 1601 / 1024 + 8, 1920);
  const iso_own_file f{"LONG0001.MP4", u"d:\\LONG0001.MP4", &fmt_mp4mux_rec, "", 1, 30, 1, true, false};
  std::vector<uint32_t> words, offs, asz, aoff;
  std::vector<uint64_t> pts;
  int loads = 0, rc = -2;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x800000), 0);
        iso_record(f, frames, &aac);
        iso_parsed p;
        p.open(f.url);
        ASSERT_EQ(p.rc, 0);
        rc = init_mem(&p.c, &p.r, 1);
        ASSERT_EQ(rc, 0);
        for (uint32_t n = 0; n < p.r.video_count; n++) {
          p.r.vno = n;
          if (!fmt_isodemux_v_in_window(&p.c, &p.r)) {
            ASSERT_EQ(fmt_isodemux_fw_load_v(&p.c, &p.r, &mw_stream_fio, p.idx, 0), 0);
            loads++;
          }
          words.push_back(iso_vword(&p.c, &p.r, n));
          offs.push_back(iso_voff(&p.c, &p.r, n));
          pts.push_back(iso_vpts(&p.c, &p.r, n));
        }
        for (uint32_t a = 0; a < p.r.audio_count; a++) {
          p.r.ano = a;
          if (!fmt_isodemux_a_in_window(&p.c, &p.r)) {
            ASSERT_EQ(fmt_isodemux_load_a(&p.c, &p.r, &mw_stream_fio, p.idx), 0);
          }
          asz.push_back(iso_asize(&p.c, &p.r, a));
          aoff.push_back(iso_aoff(&p.c, &p.r, a));
        }
      },
      1800000));
  EXPECT_EQ(loads, 1);   // the first window at 0, the second at 8160 (the last key frame before 8192)
  std::string host = iso_copy_out(card, f.file);
  std::string pk, fr, ap;
  run_cmd("ffprobe -v error -select_streams v:0 -show_entries packet=pts,size,pos,flags -of csv=p=0 '" + host + "'",
          &pk);
  // A picture's type does not depend on the deblocking filter, which the probe skips (a fifth of its decode).
  run_cmd("ffprobe -v error -skip_loop_filter all -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 '" +
              host + "'",
          &fr);
  run_cmd("ffprobe -v error -select_streams a:0 -show_entries packet=size,pos -of csv=p=0 '" + host + "'", &ap);
  std::vector<uint8_t> file;
  {
    FILE* hf = fopen(host.c_str(), "rb");
    ASSERT_TRUE(hf);
    uint8_t buf[65536];
    for (size_t got; (got = fread(buf, 1, sizeof buf, hf)) > 0;) file.insert(file.end(), buf, buf + got);
    fclose(hf);
  }
  std::istringstream pl(pk), fl(fr), al(ap);
  std::string line, type;
  uint32_t n = 0, mismatches = 0;
  // One line a frame (ffprobe adds lines of side data to some).
  auto next_type = [&](std::string& t) {
    while (std::getline(fl, t)) {
      t = t.substr(0, t.find(','));
      if (t == "I" || t == "P" || t == "B") return true;
    }
    return false;
  };
  while (std::getline(pl, line) && next_type(type) && n < words.size()) {
    std::istringstream cs(line);
    std::string p_pts, p_size, p_pos, p_flags;
    std::getline(cs, p_pts, ',');
    std::getline(cs, p_size, ',');
    std::getline(cs, p_pos, ',');
    std::getline(cs, p_flags, ',');
    // ffmpeg flags the forced I pictures key frames too (their recovery points): an IDR frame is
    // one ffmpeg flags whose sample holds an IDR slice.
    bool idr = p_flags.find('K') != std::string::npos && iso_idr_sample(file, std::stoul(p_pos), std::stoul(p_size));
    uint32_t want = idr                       ? ISO_FRM_IDR
                    : type.rfind("I", 0) == 0 ? ISO_FRM_I
                    : type.rfind("B", 0) == 0 ? ISO_FRM_B
                                              : ISO_FRM_P;
    bool ok = iso_frame_type(words[n]) == want && iso_frame_size(words[n]) == std::stoul(p_size) &&
              offs[n] == std::stoul(p_pos) && pts[n] == std::stoull(p_pts) + 3003;
    if (!ok && mismatches++ < 5)
      ADD_FAILURE() << "sample " << n << ": type " << iso_frame_type(words[n]) << " want " << want << ", size "
                    << iso_frame_size(words[n]) << " want " << p_size << ", offset " << offs[n] << " want " << p_pos
                    << ", time " << pts[n] << " want " << p_pts << " + 3003";
    n++;
  }
  EXPECT_EQ(n, FRAMES);
  EXPECT_EQ(mismatches, 0u);
  uint32_t a = 0, amiss = 0;
  while (std::getline(al, line) && a < asz.size()) {
    std::string s_size = line.substr(0, line.find(',')), s_pos = line.substr(line.find(',') + 1);
    if ((asz[a] != std::stoul(s_size) || aoff[a] != std::stoul(s_pos)) && amiss++ < 5)
      ADD_FAILURE() << "audio " << a << ": " << asz[a] << "@" << aoff[a] << " want " << line;
    a++;
  }
  EXPECT_EQ(a, asz.size());
  EXPECT_EQ(amiss, 0u);
}

}   // namespace

namespace {

// The decoders' side of the rings: every byte the demuxer committed to the video ring, and every
// descriptor of the sound and text rings with the bytes it names.
struct drained_desc {
  uint32_t frame, pts, flags;
  std::vector<uint8_t> bytes;
};
struct decoder_side {
  iso_producer v, a, g;
  std::vector<uint8_t> video;
  std::vector<drained_desc> audio, text;
  void drain_bits() {
    auto rp = static_cast<uint32_t>(iavobj_get_bits_rp(v.id)), wp = static_cast<uint32_t>(iavobj_get_bits_wp(v.id));
    uint32_t n = (wp - rp + v.ring) % v.ring;
    for (uint32_t i = 0; i < n; i++)
      video.push_back(*static_cast<uint8_t*>(dram_ptr(v.base + (rp - v.base + i) % v.ring)));
    if (n) iavobj_dsp_update_bits_rp(v.id, n);
  }
  static void drain_descs(const iso_producer& p, std::vector<drained_desc>& out) {
    if (!p.id) return;
    while (iavobj_check_avail_desc(p.id) > 0) {
      auto at = static_cast<uint32_t>(iavobj_peek_next_frame(p.id, 1));
      auto* d = static_cast<uint32_t*>(dram_ptr(at));
      drained_desc x{d[0], d[1], d[3] & 0xFF, {}};
      for (uint32_t i = 0; i < d[3] >> 8; i++)
        x.bytes.push_back(*static_cast<uint8_t*>(dram_ptr(p.base + (d[2] - p.base + i) % p.ring)));
      out.push_back(x);
      iavobj_remove_next_frame(p.id);
    }
  }
  void drain() {
    drain_bits();
    drain_descs(a, audio);
    drain_descs(g, text);
  }
};

// The video bytes without the demuxer's own units (the 22-byte time unit, the end of sequence),
// and the count of each.
std::vector<uint8_t> without_own_units(const std::vector<uint8_t>& b, int* times, int* eos) {
  std::vector<uint8_t> out;
  *times = *eos = 0;
  auto start_at = [&](size_t p) {
    return p + 4 <= b.size() && b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 0 && b[p + 3] == 1;
  };
  size_t p = 0;
  while (p < b.size()) {
    if (!start_at(p)) return {};   // every unit starts with a 4-byte start code
    if (p + 4 < b.size() && b[p + 4] == 0x7A) {
      (*times)++;
      p += 22;
      continue;
    }
    if (p + 4 < b.size() && (b[p + 4] & 0x1F) == 10) {
      (*eos)++;
      p += 5;
      continue;
    }
    size_t q = p + 4;
    while (q < b.size() && !start_at(q)) q++;
    out.insert(out.end(), b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(q));
    p = q;
  }
  return out;
}

// The md5 of every picture a decode prints. The tests' decodes run on one thread: a decoder's frame threads
// cost more processor time than they save when the tests fill every processor.
std::string md5_lines(const std::string& cmd) {
  std::string out, md5s;
  run_cmd(cmd, &out);
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') md5s += line.substr(line.rfind(',') + 1) + "\n";
  return md5s;
}

// Speed 1: what the video ring receives, the demuxer's own units taken out, decodes to the file's
// own pictures; the sound ring holds the file's AAC samples in order with their stamps and the end
// marks; the text ring the GPS samples.
TEST(IsoDemuxFeed, SpeedOneFeedsTheFilesPicturesSoundAndText) {
  std::string card = mw_make_card("isodemux_feed.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<iso_frame> aac = iso_aac_frames(420, 48000, 2);
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 300, OWN[0].x264, nullptr);
  decoder_side dec;
  int rc_eos = -2, calls = 0, last = 0;
  uint32_t vcount = 0, acount = 0;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x800000), 0);
        iso_record(OWN[0], frames, &aac);
        ASSERT_TRUE(dec.v.make(128 * 1024, 16));
        ASSERT_TRUE(dec.a.make(32 * 1024, 32));
        ASSERT_TRUE(dec.g.make(4 * 1024, 8));
        iso_parsed p;
        p.open(OWN[0].url);
        ASSERT_EQ(p.rc, 0);
        p.r.video_obj = dec.v.ref();
        p.r.audio_obj = dec.a.ref();
        p.r.misc[0].obj = dec.g.ref();
        mw_format_ctx_t ctx{MW_MEDIA_MOVIE, &p.r, &p.c};
        p.r.video_pts = 0;
        p.r.audio_pts = static_cast<uint64_t>(p.r.video_frame_ticks / 2);
        vcount = p.r.video_count;
        acount = p.r.audio_count;
        for (; calls < 2000; calls++) {
          last = fmt_isodemux_rec.process(&ctx, FMT_OP_FORWARD, 8, 0);
          dec.drain();
          if (last < 0 || (p.r.video_pts == ~uint64_t{0} && p.r.audio_pts == ~uint64_t{0})) break;
        }
        rc_eos = fmt_isodemux_rec.process(&ctx, FMT_OP_FEED_EOS, 0, 0);
        dec.drain();
        ctx.instance = nullptr;
      },
      300000));
  EXPECT_GE(last, 0);
  EXPECT_EQ(rc_eos, 0);
  std::string host = iso_copy_out(card, OWN[0].file);
  int times = 0, eos = 0;
  std::vector<uint8_t> es = without_own_units(dec.video, &times, &eos);
  ASSERT_FALSE(es.empty());
  EXPECT_EQ(times, 10) << "one time unit before each key frame";
  EXPECT_GE(eos, 1);
  std::string es_path = scratch_dir() + "/fed.264";
  {
    FILE* f = fopen(es_path.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(es.data(), 1, es.size(), f);
    fclose(f);
  }
  std::string want = md5_lines("ffmpeg -v error -threads 1 -i '" + host + "' -map 0:v -f framemd5 -");
  std::string got = md5_lines("ffmpeg -v error -threads 1 -f h264 -i '" + es_path + "' -f framemd5 -");
  EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), static_cast<long>(vcount));
  EXPECT_EQ(got, want);
  // Sound: the file's packets in order, stamped ano x 1920 + half a frame (1501), the last one
  // ended, then the end of stream's empty end mark.
  ASSERT_EQ(dec.audio.size(), acount + 1);
  std::vector<uint8_t> all;
  for (uint32_t k = 0; k < acount; k++) {
    const drained_desc& d = dec.audio[k];
    EXPECT_EQ(d.frame, k);
    EXPECT_EQ(d.pts, k * 1920 + 1501) << k;
    EXPECT_EQ(d.flags, k + 1 == acount ? 1u : 0u) << k;
    all.insert(all.end(), d.bytes.begin(), d.bytes.end());
  }
  EXPECT_EQ(dec.audio.back().bytes.size(), 0u);
  EXPECT_EQ(dec.audio.back().flags, 1u);
  std::string pk;
  run_cmd("ffmpeg -v error -i '" + host + "' -map 0:a -c copy -f data - | md5sum | cut -c1-32", &pk);
  EXPECT_EQ(mw_md5(all) + "\n", pk);
  // Text: the ten GPS samples, their 16-bit lengths taken off, a second apart.
  ASSERT_EQ(dec.text.size(), 10u);
  for (uint32_t k = 0; k < 10; k++) {
    std::string t = "$GPRMC," + std::to_string(100000 + k) + ".00,A";
    EXPECT_EQ(std::string(dec.text[k].bytes.begin(), dec.text[k].bytes.end()), t);
    EXPECT_EQ(dec.text[k].pts, (k + 1) * 90000) << k;
  }
}

}   // namespace

namespace {

// The slice units of an Annex B stream, in order (each unit's bytes after its start code).
std::vector<std::vector<uint8_t>> slices_of(const std::vector<uint8_t>& b) {
  std::vector<std::vector<uint8_t>> out;
  size_t p = 0;
  auto next_sc = [&](size_t from) {
    for (size_t q = from; q + 3 <= b.size(); q++)
      if (b[q] == 0 && b[q + 1] == 0 && b[q + 2] == 1) return q;
    return b.size();
  };
  p = next_sc(0);
  while (p < b.size()) {
    size_t s = p + 3, e = next_sc(s);
    size_t end = e;
    while (end > s && b[end - 1] == 0) end--;
    if (end > s && ((b[s] & 0x1F) == 1 || (b[s] & 0x1F) == 5))
      out.emplace_back(b.begin() + long(s), b.begin() + long(end));
    p = e;
  }
  return out;
}

// Each slice of the source's frames, to the frame's number.
using frame_index = std::map<std::vector<uint8_t>, int>;
frame_index index_of(const std::vector<iso_frame>& frames) {
  frame_index index;
  for (size_t k = 0; k < frames.size(); k++)
    for (const std::vector<uint8_t>& s : slices_of(frames[k].bytes)) index[s] = static_cast<int>(k);
  return index;
}

// The frames a decoder received (by their number in the source, -1 for a slice of none) in the runs
// the end-of-sequence units close: a stream that ends with one ends with an empty run.
using runs = std::vector<std::vector<int>>;
runs runs_of(const std::vector<uint8_t>& b, const frame_index& index) {
  runs out(1);
  auto start_at = [&](size_t p) {
    return p + 4 <= b.size() && b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 0 && b[p + 3] == 1;
  };
  for (size_t p = 0; p < b.size();) {
    if (!start_at(p)) return {{-2}};   // every unit starts with a 4-byte start code
    size_t q = p + 4;
    while (q < b.size() && !start_at(q)) q++;
    if (p + 4 < b.size() && (b[p + 4] & 0x1F) == 10) {
      out.emplace_back();
      q = p + 5;
    } else if (p + 4 < b.size() && b[p + 4] == 0x7A) {
      q = p + 22;
    } else {
      std::vector<uint8_t> unit(b.begin() + long(p), b.begin() + long(q));
      for (const std::vector<uint8_t>& s : slices_of(unit)) {
        auto at = index.find(s);
        out.back().push_back(at == index.end() ? -1 : at->second);
      }
    }
    p = q;
  }
  return out;
}

// What a scan fed: its runs, the answer of its last call (0 for any count fed) and the picture
// stream's time at its end.
struct scan_result {
  runs fed;
  int last = 0;
  uint64_t vend = 0;
};

// Opens url through the format record with a video ring of the player's size, lets start position
// it, then processes mode (count 4) until the picture stream ends or a call fails. In the camera.
template <typename Start>
scan_result scan(const char16_t* url, const frame_index& index, uint32_t mode, Start start) {
  scan_result out;
  decoder_side dec;
  if (!dec.v.make(128 * 1024, 16)) return out;
  {
    iso_parsed p;
    p.open(url);
    EXPECT_EQ(p.rc, 0);
    p.r.video_obj = dec.v.ref();
    mw_format_ctx_t ctx{MW_MEDIA_MOVIE, &p.r, &p.c};
    p.r.video_pts = 0;
    start(ctx);
    for (int calls = 0; calls < 500 && p.r.video_pts != ~uint64_t{0}; calls++) {
      out.last = fmt_isodemux_rec.process(&ctx, mode, 4, 0);
      dec.drain();
      if (out.last < 0) break;
    }
    if (out.last > 0) out.last = 0;
    out.vend = p.r.video_pts;
  }
  out.fed = runs_of(dec.video, index);
  iavobj_delete(dec.v.id);
  return out;
}

// Every n-th frame of 0..last-1 (counting down from first when n is negative), each a run of its own
// when closed, else all in one run; an end of sequence after the last.
runs every(int first, int last, int n, bool closed) {
  runs out(1);
  for (int k = first; n > 0 ? k < last : k >= last; k += n) {
    out.back().push_back(k);
    if (closed) out.emplace_back();
  }
  if (!closed) out.emplace_back();
  return out;
}

// Forward scans at speeds 2 and 4 feed the I and IDR frames alone (M is 1); above N x idr_interval
// the IDR scan feeds every jump-gap-th IDR frame, each closed by an end of sequence.
TEST(IsoDemuxFeed, ScansFeedTheFramesTheirSpeedSelects) {
  std::string card = mw_make_card("isodemux_scan.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  const iso_own_file f{"SCAN0001.MP4",
                       u"d:\\SCAN0001.MP4",
                       &fmt_mp4mux_rec,
                       "keyint=120:min-keyint=120:scenecut=0:bframes=0",
                       1,
                       30,
                       4,
                       false,
                       false};
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 720, f.x264, nullptr);
  ASSERT_EQ(frames.size(), 720u);
  frame_index index = index_of(frames);
  struct scan_case {
    uint32_t speed;
    runs want;
  };
  const scan_case cases[] = {{2, every(0, 720, 30, false)},
                             {4, every(0, 720, 30, false)},
                             {30, every(0, 720, 30, false)},
                             {130, every(0, 720, 120, true)},
                             {360, every(0, 720, 360, true)}};
  std::vector<scan_result> got(std::size(cases));
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x800000), 0);
        iso_record(f, frames, nullptr);
        for (size_t i = 0; i < std::size(cases); i++)
          got[i] = scan(f.url, index, FMT_OP_FWD_SCAN + cases[i].speed, [](mw_format_ctx_t&) {});
      },
      300000));
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(got[i].fed, cases[i].want) << "speed " << cases[i].speed;
}

}   // namespace

namespace {

const iso_own_file SEARCH{"SRCH0001.MP4",
                          u"d:\\SRCH0001.MP4",
                          &fmt_mp4mux_rec,
                          "keyint=30:min-keyint=30:scenecut=0:bframes=0",
                          1,
                          30,
                          4,
                          true,
                          false};
constexpr uint64_t F = 3003;

// A parsed file with rings of its own, opened through the format record as the player opens it.
struct player_side {
  decoder_side dec;
  iso_parsed p;
  mw_format_ctx_t ctx{};
  bool start(uint32_t audio_descs = 64) {
    if (!dec.v.make(128 * 1024, 16) || !dec.a.make(256 * 1024, audio_descs)) return false;
    p.open(SEARCH.url);
    p.r.video_obj = dec.v.ref();
    p.r.audio_obj = dec.a.ref();
    ctx = {MW_MEDIA_MOVIE, &p.r, &p.c};
    return p.rc == 0;
  }
  int process(uint32_t mode, uint64_t t) {
    return fmt_isodemux_rec.process(&ctx, mode, static_cast<uintptr_t>(t & 0xFFFFFFFF),
                                    static_cast<uintptr_t>(t >> 32));
  }
  ~player_side() {
    iavobj_delete(dec.v.id);
    iavobj_delete(dec.a.id);
  }
};

// Time search lands on the frame that starts within half a frame of the time (the last one past the
// end), with the sound sample that plays then; a new speed steps back to the frame type it needs.
TEST(IsoDemuxSeek, TimeSearchAndSpeedChangesLandWhereThePartSays) {
  std::string card = mw_make_card("isodemux_seek.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 300, SEARCH.x264, nullptr);
  retype(frames, 120, 30);
  std::vector<iso_frame> aac = iso_aac_frames(420, 48000, 2);
  struct search_case {
    uint64_t t;
    uint32_t vno, ano;
  };
  const search_case searches[] = {
      {0, 0, 0}, {45 * F + 1000, 45, 71}, {45 * F + 2000, 46, 72}, {130 * F, 130, 204}, {400 * F, 299, 468}};
  struct speed_case {
    uint32_t from, speed, to;
  };
  // Speeds up to N step back to an I or IDR frame (none from one), from N x idr_interval on to an
  // IDR frame; between the two nothing moves.
  const speed_case speeds[] = {{100, 4, 90},   {100, 1, 90},   {90, 4, 90},    {100, 200, 0},
                               {130, 30, 120}, {250, 60, 250}, {250, 120, 240}};
  std::vector<std::pair<uint32_t, uint32_t>> found;
  std::vector<uint32_t> landed;
  std::vector<size_t> resumed;
  std::vector<uint32_t> resumed_first;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x800000), 0);
        iso_record(SEARCH, frames, &aac);
        for (const search_case& s : searches) {
          player_side ps;
          ASSERT_TRUE(ps.start());
          EXPECT_EQ(ps.process(FMT_OP_TIME_SEARCH_FW, s.t), 0);
          found.emplace_back(ps.p.r.vno, ps.p.r.ano);
        }
        for (const speed_case& s : speeds) {
          player_side ps;
          ASSERT_TRUE(ps.start());
          ps.process(FMT_OP_TIME_SEARCH_FW, s.from * F);
          EXPECT_EQ(ps.p.r.vno, s.from);
          EXPECT_EQ(ps.process(FMT_OP_SPEED_FW, s.speed), 0);
          landed.push_back(ps.p.r.vno);
        }
        // Sound resumed at 45 frames: from an old position behind it 50 samples more, from one ahead
        // of it up to that position.
        for (uint32_t old : {10u, 200u}) {
          player_side ps;
          ASSERT_TRUE(ps.start(256));
          ps.process(FMT_OP_TIME_SEARCH_FW, 45 * F + 1000);
          ps.p.r.ano = old;
          EXPECT_EQ(ps.process(FMT_OP_RESUME_AUDIO, 45 * F + 1000), 0);
          ps.dec.drain();
          resumed.push_back(ps.dec.audio.size());
          resumed_first.push_back(ps.dec.audio.empty() ? 0 : ps.dec.audio[0].frame);
        }
      },
      300000));
  ASSERT_EQ(found.size(), std::size(searches));
  for (size_t i = 0; i < found.size(); i++) {
    EXPECT_EQ(found[i].first, searches[i].vno) << "t " << searches[i].t;
    EXPECT_EQ(found[i].second, searches[i].ano) << "t " << searches[i].t;
  }
  ASSERT_EQ(landed.size(), std::size(speeds));
  for (size_t i = 0; i < landed.size(); i++)
    EXPECT_EQ(landed[i], speeds[i].to) << "from " << speeds[i].from << " at speed " << speeds[i].speed;
  EXPECT_EQ(resumed, (std::vector<size_t>{51, 130}));
  EXPECT_EQ(resumed_first, (std::vector<uint32_t>{71, 71}));
}

// The thumbnail of a time: the first sample at 0; in mode 1 the key frame at or before the time; in
// mode 2 the I or IDR frame the step back reaches. Each decodes (ffmpeg) to that frame of the file.
TEST(IsoDemuxThumb, ThumbnailsDecodeToTheFrameTheModePicks) {
  std::string card = mw_make_card("isodemux_thumb.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 300, SEARCH.x264, nullptr);
  retype(frames, 120, 30);
  std::vector<iso_frame> aac = iso_aac_frames(420, 48000, 2);
  struct thumb_case {
    uint64_t t;
    int mode;
    uint32_t frame;
  };
  const thumb_case cases[] = {{0, 2, 0},         {100 * F, 1, 0},  {120 * F, 1, 120},
                              {130 * F, 1, 120}, {100 * F, 2, 90}, {250 * F, 2, 240}};
  std::vector<std::vector<uint8_t>> fed(std::size(cases));
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x800000), 0);
        iso_record(SEARCH, frames, &aac);
        for (size_t i = 0; i < std::size(cases); i++) {
          EXPECT_EQ(fmt_isodemux_rec.set(0, MW_FMT_SET_ISO_THUMB_MODE, static_cast<uintptr_t>(cases[i].mode)), 0);
          player_side ps;
          ASSERT_TRUE(ps.start());
          EXPECT_EQ(ps.process(FMT_OP_THUMB, cases[i].t), 0);
          ps.dec.drain();
          fed[i] = ps.dec.video;
        }
      },
      300000));
  std::string host = iso_copy_out(card, SEARCH.file);
  std::istringstream all(md5_lines("ffmpeg -v error -threads 1 -i '" + host + "' -map 0:v -f framemd5 -"));
  std::vector<std::string> md5;
  for (std::string l; std::getline(all, l);) md5.push_back(l);
  ASSERT_EQ(md5.size(), 300u);
  for (size_t i = 0; i < std::size(cases); i++) {
    std::string path = scratch_dir() + "/thumb" + std::to_string(i) + ".264";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(fed[i].data(), 1, fed[i].size(), f);
    fclose(f);
    // An I frame alone has no recovery point: the decoder is asked to show it all the same.
    EXPECT_EQ(md5_lines("ffmpeg -v error -threads 1 -flags2 showall -f h264 -i '" + path + "' -f framemd5 -"),
              md5[cases[i].frame] + "\n")
        << "t " << cases[i].t << " mode " << cases[i].mode;
  }
}

}   // namespace

namespace {

// Backward play from frame 700 of a file with an IDR frame every 120 and an I frame every 30 (M 1,
// N 30). Below N each run is fed forward from an I or IDR frame through the next one (at speed 1
// with its P frames, above M without) and closed by an end of sequence before the jump back; the
// file's start replays frame 0 alone (the restart at frame 0). At N every I and IDR frame back to
// frame 0, newest first; at 2 x N x idr_interval every second IDR frame; each closed by an end of
// sequence. A speed between N and N x idr_interval has no jump gap and ends both streams with -1.
TEST(IsoDemuxBackward, BackwardScansFeedTheirFramesNewestFirst) {
  std::string card = mw_make_card("isodemux_back.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  const iso_own_file f{"BACK0001.MP4",
                       u"d:\\BACK0001.MP4",
                       &fmt_mp4mux_rec,
                       "keyint=30:min-keyint=30:scenecut=0:bframes=0",
                       1,
                       30,
                       4,
                       false,
                       false};
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 720, f.x264, nullptr);
  ASSERT_EQ(frames.size(), 720u);
  retype(frames, 120, 30);
  frame_index index = index_of(frames);
  struct back_case {
    uint32_t speed;
    runs want;
    int last_rc;
  };
  // Runs of slow play: from each I or IDR frame k down from 690 to the next one (the last run to the
  // end of the file), then frame 0 alone.
  auto slow = [](bool with_p) {
    runs out;
    for (int k = 690; k >= 0; k -= 30) {
      out.emplace_back();
      for (int n = k; n <= std::min(k + 30, 719); n++)
        if (with_p || n % 30 == 0) out.back().push_back(n);
    }
    out.push_back({0});
    out.emplace_back();
    return out;
  };
  const back_case cases[] = {{1, slow(true), 0},
                             {2, slow(false), 0},
                             {29, slow(false), 0},
                             {30, every(690, 0, -30, true), 0},
                             {240, runs{{600}, {360}, {120}, {}}, 0},
                             {60, runs{{}}, -1}};
  std::vector<scan_result> got(std::size(cases));
  std::vector<int> gap_msgs(std::size(cases));
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x800000), 0);
        iso_record(f, frames, nullptr);
        for (size_t i = 0; i < std::size(cases); i++) {
          int before = mw_count_printed_prefix("fmt_isodemux_backward_idr(): jump_gap == 0!!");
          got[i] = scan(f.url, index, FMT_OP_BWD_SCAN + cases[i].speed, [&](mw_format_ctx_t& ctx) {
            fmt_isodemux_rec.process(&ctx, FMT_OP_TIME_SEARCH_BW, 700 * 3003, 0);
            EXPECT_EQ(fmt_isodemux_rec.process(&ctx, FMT_OP_SPEED_BW, cases[i].speed, 0), 0);
          });
          gap_msgs[i] = mw_count_printed_prefix("fmt_isodemux_backward_idr(): jump_gap == 0!!") - before;
        }
      },
      300000));
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(got[i].fed, cases[i].want) << "speed " << cases[i].speed;
    EXPECT_EQ(got[i].last, cases[i].last_rc) << "speed " << cases[i].speed;
    EXPECT_EQ(got[i].vend, ~uint64_t{0}) << "speed " << cases[i].speed;
    EXPECT_EQ(gap_msgs[i], cases[i].last_rc < 0 ? 1 : 0) << "speed " << cases[i].speed;
  }
}

}   // namespace
