// The EXIF demuxer on photos of other writers (cjpeg, ffmpeg's mjpeg, exiftool-edited, little-endian
// EXIF, no APP1, a progressive thumbnail) put on a card: the record's fields by a table; the pictures
// fed into a decoder-sized ring, re-coded with the standard tables where the file has others, judged
// by djpeg (the same pixels as the file's picture); the limits and the refusals of bad files.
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
#include "src/dsp/iav_obj.h"
#include "src/mw/format/exif.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_wstr.h"
#include "src/system/memmap.h"

namespace {

std::string dir() { return scratch_dir(); }
std::string ppm_md5(const std::string& jpeg) { return exif_ppm_md5(jpeg); }

// The pictures the tests read, made by the outside writers from one test picture.
void make_sources() {
  std::string d = dir();
  ASSERT_EQ(run_cmd("cd '" + d +
                    "' && ffmpeg -v error -y -f lavfi -i testsrc=size=640x480 -frames:v 1 src.ppm && "
                    "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120 -frames:v 1 t.ppm && "
                    "cjpeg src.ppm > std.jpg && cjpeg -optimize src.ppm > opt420.jpg && "
                    "cjpeg -optimize -sample 2x1 src.ppm > opt422.jpg && jpegtran -optimize std.jpg > tran.jpg && "
                    "jpegtran -optimize -restart 4B std.jpg > rst.jpg && "
                    "printf '0;\\n1;\\n2;\\n' > scans.txt && cjpeg -optimize -scans scans.txt src.ppm > scans.jpg && "
                    "ffmpeg -v error -y -i src.ppm -c:v mjpeg -pix_fmt yuvj420p ff.jpg && "
                    "cp std.jpg ex.jpg && exiftool -q -overwrite_original -ModifyDate='2024:05:06 07:08:09' "
                    "-Orientation#=6 -ExifImageWidth=640 -ExifImageHeight=480 ex.jpg && "
                    "cp std.jpg ii.jpg && exiftool -q -overwrite_original -ExifByteOrder=II "
                    "-ModifyDate='2023:01:02 03:04:05' -Orientation#=3 ii.jpg && "
                    "cjpeg -progressive t.ppm > tp.jpg && cp std.jpg pthumb.jpg && "
                    "exiftool -q -overwrite_original -ModifyDate='2022:02:02 02:02:02' '-ThumbnailImage<=tp.jpg' "
                    "pthumb.jpg && cjpeg t.ppm > ts.jpg && cp std.jpg sthumb.jpg && "
                    "exiftool -q -overwrite_original '-ThumbnailImage<=ts.jpg' sthumb.jpg && "
                    "touch -d '2025-03-04 05:06:08' std.jpg"),
            0);
}

std::string card_with(const std::vector<std::string>& files) {
  std::string card = dir() + "/demux.img";
  std::string cmd =
      "rm -f '" + card + "' && truncate -s 64M '" + card + "' && mkfs.fat -F 32 '" + card + "' >/dev/null";
  for (const std::string& f : files) cmd += " && mcopy -m -i '" + card + "' '" + dir() + "/" + f + "' ::/";
  return run_cmd(cmd) == 0 ? card : "";
}

// One read of a file: the header, then a feed in the given mode into a fresh ring.
struct read_t {
  std::string name;
  uint32_t mode = FMT_OP_GET_INFO;
  uint32_t ring = 0x400000;
  int result = -99, open = -99;
  mw_image_info_t rec{};
  std::vector<uint8_t> fed;
};

void read_all(std::vector<read_t>& reads, const std::string& card) {
  ASSERT_EQ(mw_insert_card(card), 0);
  ASSERT_TRUE(mw_run_camera([&] {
    ASSERT_EQ(iav_pool_init(0x1800000), 0);
    const mw_format_ops_t* demux = &fmt_exifdemux_rec;
    for (read_t& rd : reads) {
      iso_producer ring;
      ASSERT_TRUE(ring.make(rd.ring, 16));
      mw_image_info_t& r = rd.rec;
      r = mw_image_info_t{};
      r.media_type = MW_MEDIA_IMAGE;
      char16_t name[64] = {};
      std::string path = "d:\\" + rd.name;
      for (size_t i = 0; i < path.size(); i++) name[i] = static_cast<char16_t>(path[i]);
      mw_wstr_cpy(r.url, name);
      mw_stream_ctx_t* src = mw_stream_get_context();
      mw_stream_lookup(mw_ids.str_fio, &r.p_source.ops);
      r.p_source.handle = &src;
      r.pic_obj = ring.ref();
      mw_format_ctx_t ctx{MW_MEDIA_IMAGE, &r, nullptr};
      rd.open = demux->open(&ctx);
      int64_t w0 = iavobj_get_bits_wp(ring.id);
      rd.result = demux->process(&ctx, rd.mode, 0, 0);
      int64_t w1 = iavobj_get_bits_wp(ring.id);
      demux->close(&ctx);
      mw_stream_rel_context(src);
      const auto* p = static_cast<const uint8_t*>(dram_ptr(static_cast<uint32_t>(w0)));
      if (w1 > w0) rd.fed.assign(p, p + (w1 - w0));
      iavobj_delete(ring.id);
    }
  }));
}

uint32_t be16(const std::vector<uint8_t>& b, size_t at) { return uint32_t{b[at]} << 8 | b[at + 1]; }

// Where a marker's segment begins in a JPEG (its FF), or 0.
size_t find_marker(const std::vector<uint8_t>& b, uint8_t m) {
  for (size_t i = 2; i + 3 < b.size();) {
    if (b[i] != 0xFF) return 0;
    if (b[i + 1] == m) return i;
    if (b[i + 1] == 0xDA) return 0;
    i += 2 + be16(b, i + 2);
  }
  return 0;
}

TEST(ExifDemux, RecordFieldsOfOtherWritersPhotos) {
  make_sources();
  struct want {
    const char* name;
    uint32_t width, height;
    const char* date;   // "" : the card file's time
    uint8_t orientation, byte_order, exif;
    bool own_thumb;   // an embedded thumbnail of 160 x 120 checks out
    int32_t transcode_main;
  };
  const want table[] = {
      {"std.jpg", 640, 480, "2025:03:04 05:06:08", 1, 0, 0, false, 0},
      {"opt420.jpg", 640, 480, nullptr, 1, 0, 0, false, -1},
      {"ff.jpg", 640, 480, nullptr, 1, 0, 0, false, -1},
      {"ex.jpg", 640, 480, "2024:05:06 07:08:09", 6, 0, 1, false, 0},
      {"ii.jpg", 640, 480, "2023:01:02 03:04:05", 3, 1, 0, false, 0},
      {"pthumb.jpg", 640, 480, "2022:02:02 02:02:02", 1, 0, 0, false, 0},
      {"sthumb.jpg", 640, 480, nullptr, 1, 0, 0, true, 0},
  };
  std::vector<std::string> files;
  std::vector<read_t> reads;
  for (const want& w : table) {
    files.push_back(w.name);
    read_t r;
    r.name = w.name;
    reads.push_back(r);
  }
  std::string card = card_with(files);
  ASSERT_FALSE(card.empty());
  read_all(reads, card);
  for (size_t i = 0; i < std::size(table); i++) {
    const want& w = table[i];
    const mw_image_info_t& r = reads[i].rec;
    SCOPED_TRACE(w.name);
    std::vector<uint8_t> b = exif_read_host(dir() + "/" + w.name);
    EXPECT_EQ(reads[i].open, 0);
    EXPECT_EQ(reads[i].result, 0);
    EXPECT_TRUE(r.parsed && r.valid);
    EXPECT_EQ(r.width, w.width);
    EXPECT_EQ(r.height, w.height);
    if (w.date) {
      EXPECT_STREQ(r.date_time, w.date);
    }
    EXPECT_EQ(r.orientation, w.orientation);
    EXPECT_EQ(r.byte_order, w.byte_order);
    EXPECT_EQ(r.exif_present, w.exif);
    EXPECT_EQ(r.fsize, b.size());
    // The main picture starts at its first marker after the APPn segments.
    size_t first = 2;
    while ((b[first + 1] & 0xF0) == 0xE0) first += 2 + be16(b, first + 2);
    EXPECT_EQ(r.main_pos, first);
    EXPECT_EQ(r.main_size, b.size() - first + 2);
    EXPECT_EQ(r.transcode[EXIF_PIC_MAIN], w.transcode_main);
    EXPECT_EQ(r.main_sampling, 0x22u);
    EXPECT_EQ(r.pic[EXIF_PIC_MAIN].h_samp, 2);
    EXPECT_EQ(r.pic[EXIF_PIC_MAIN].v_samp, 2);
    if (w.own_thumb) {
      EXPECT_EQ(r.thm_width, 160u);
      EXPECT_EQ(r.thm_height, 120u);
      EXPECT_EQ(b[r.thm_pos - 2], 0xFF);
      EXPECT_EQ(b[r.thm_pos - 1], 0xD8);
      EXPECT_EQ(std::string(exif_tool("exiftool -s -s -s -ThumbnailLength '" + dir() + "/" + w.name + "'")),
                std::to_string(r.thm_size) + "\n");
    } else {
      // The main picture stands in for a missing or unusable thumbnail and screen-nail.
      EXPECT_EQ(r.thm_pos, r.main_pos);
      EXPECT_EQ(r.thm_size, r.main_size);
    }
    EXPECT_EQ(r.scr_present, 0);
    EXPECT_EQ(r.scr_pos, r.main_pos);
    if (w.orientation != 1) {
      EXPECT_EQ(b[r.orientation_pos + (w.byte_order ? 0 : 1)], w.orientation);
    } else {
      EXPECT_EQ(r.orientation_pos, 0u);
    }
  }
}

// Re-coding: pictures with other Huffman tables are fed with the standard ones and decode to the
// same pixels; with them as the file has them nothing is re-coded.
TEST(ExifDemux, FeedsPicturesWithTheStandardHuffmanTables) {
  make_sources();
  const char* files[] = {"std.jpg", "opt420.jpg", "opt422.jpg", "tran.jpg", "rst.jpg", "ff.jpg", "sthumb.jpg"};
  std::vector<read_t> reads;
  for (const char* f : files) {
    read_t r;
    r.name = f;
    r.mode = FMT_OP_FULL_VIEW;
    reads.push_back(r);
  }
  read_t thumb;
  thumb.name = "sthumb.jpg";
  thumb.mode = FMT_OP_THUMB;
  reads.push_back(thumb);
  std::vector<std::string> names(std::begin(files), std::end(files));
  std::string card = card_with(names);
  ASSERT_FALSE(card.empty());
  read_all(reads, card);
  for (const read_t& rd : reads) {
    SCOPED_TRACE(rd.name + " mode " + std::to_string(rd.mode));
    EXPECT_EQ(rd.result, 0);
    ASSERT_GT(rd.fed.size(), 700u);
    EXPECT_EQ(be16(rd.fed, 0), 0xFFD8u);
    // Every DHT of the fed picture holds the standard tables.
    size_t dht = find_marker(rd.fed, 0xC4);
    ASSERT_NE(dht, 0u);
    uint32_t len = be16(rd.fed, dht + 2);
    std::vector<uint8_t> tables(rd.fed.begin() + static_cast<long>(dht) + 4,
                                rd.fed.begin() + static_cast<long>(dht) + 2 + static_cast<long>(len));
    std::vector<uint8_t> standard;
    for (int k : {0, 2, 1, 3}) standard.insert(standard.end(), jpeg_std_dht[k], jpeg_std_dht[k] + jpeg_std_dht_len[k]);
    if (rd.rec.transcode[rd.mode == FMT_OP_THUMB ? EXIF_PIC_THUMB : EXIF_PIC_MAIN] == -1) {
      EXPECT_EQ(len, 0x1A2u);
      EXPECT_EQ(tables, standard);
    }
    std::string fed = dir() + "/fed.jpg";
    exif_write_host(fed, rd.fed);
    std::string original = dir() + "/" + rd.name;
    if (rd.mode == FMT_OP_THUMB) {
      run_cmd("exiftool -b -ThumbnailImage '" + original + "' > '" + dir() + "/orig_thumb.jpg'");
      original = dir() + "/orig_thumb.jpg";
    }
    EXPECT_EQ(ppm_md5(fed), ppm_md5(original));
    EXPECT_EQ(exif_tool("djpeg -ppm '" + fed + "' 2>&1 >/dev/null"), "");
  }
  EXPECT_EQ(reads[0].rec.transcode[EXIF_PIC_MAIN], 0);
  for (size_t i = 1; i < 6; i++) EXPECT_EQ(reads[i].rec.transcode[EXIF_PIC_MAIN], -1) << files[i];
}

// The samplings: 4:2:0 and 4:2:2 in both of their forms are fed as the still decoder takes them (ffmpeg
// codes 4:2:2 as luma 2x2 over chroma 1x2, re-coded into luma 2x1 over chroma 1x1 even with the
// standard tables), with djpeg's pixels of the file; 4:4:4, 4:1:1, chroma sampled apart and grey make
// the file invalid with the demuxer's line and nothing fed (ffmpeg codes 4:4:4 as 1x2 over 1x2).
TEST(ExifDemux, EachSamplingIsFedAsTheStillDecoderTakesItOrRefused) {
  make_sources();
  struct row {
    const char* name;
    const char* make;           // from src.ppm
    std::vector<uint8_t> fed;   // the fed frame header's three sampling bytes; empty: refused
    const char* line;           // refused: the line printed
  };
  const std::vector<row> table = {
      {"s420.jpg", "cjpeg src.ppm", {0x22, 0x11, 0x11}, ""},
      {"s422.jpg", "cjpeg -sample 2x1 src.ppm", {0x21, 0x11, 0x11}, ""},
      {"ff420.jpg", "ffmpeg -v error -i src.ppm -pix_fmt yuvj420p -f mjpeg -", {0x22, 0x11, 0x11}, ""},
      {"ff422.jpg", "ffmpeg -v error -i src.ppm -pix_fmt yuvj422p -f mjpeg -", {0x21, 0x11, 0x11}, ""},
      {"ff422std.jpg",
       "ffmpeg -v error -i src.ppm -pix_fmt yuvj422p -huffman default -f mjpeg -",
       {0x21, 0x11, 0x11},
       ""},
      {"s444.jpg", "cjpeg -sample 1x1 src.ppm", {}, "Exifdemux: Subsample error, Not support  Y (1, 1); Cb (1, 1)"},
      {"ff444.jpg",
       "ffmpeg -v error -i src.ppm -pix_fmt yuvj444p -f mjpeg -",
       {},
       "Exifdemux: Subsample error, Not support  Y (1, 2); Cb (1, 2)"},
      {"s411.jpg", "cjpeg -sample 4x1 src.ppm", {}, "Exifdemux: Subsample error, Not support  Y (4, 1)"},
      {"apart.jpg",
       "cjpeg -sample 2x2,1x1,2x1 src.ppm",
       {},
       "Exifdemux: Subsample error, Not support  Y (2, 2); Cb (1, 1); Cr (2, 1)"},
      {"grey.jpg", "cjpeg -grayscale src.ppm", {}, "Exifdemux: Need 3 components. Not support 1"},
  };
  std::string d = dir();
  std::vector<std::string> files;
  std::vector<read_t> reads;
  for (const row& c : table) {
    ASSERT_EQ(run_cmd("cd '" + d + "' && " + c.make + " > " + c.name), 0) << c.name;
    files.push_back(c.name);
    read_t r;
    r.name = c.name;
    r.mode = FMT_OP_FULL_VIEW;
    reads.push_back(r);
  }
  std::string card = card_with(files);
  ASSERT_FALSE(card.empty());
  read_all(reads, card);
  for (size_t i = 0; i < table.size(); i++) {
    const row& c = table[i];
    const read_t& rd = reads[i];
    SCOPED_TRACE(c.name);
    if (c.fed.empty()) {
      EXPECT_FALSE(rd.rec.valid);
      EXPECT_LE(rd.fed.size(), 32u);
      EXPECT_EQ(mw_count_printed_prefix(c.line), 1);
      continue;
    }
    EXPECT_EQ(rd.result, 0);
    EXPECT_TRUE(rd.rec.valid);
    size_t sof = find_marker(rd.fed, 0xC0);
    ASSERT_NE(sof, 0u);
    EXPECT_EQ(std::vector<uint8_t>({rd.fed[sof + 11], rd.fed[sof + 14], rd.fed[sof + 17]}), c.fed);
    std::string fed = d + "/fed.jpg";
    exif_write_host(fed, rd.fed);
    EXPECT_EQ(ppm_md5(fed), ppm_md5(d + "/" + c.name));
  }
}

// A JPEG patched at one place.
std::vector<uint8_t> patched(const std::string& from, const std::function<void(std::vector<uint8_t>&)>& f) {
  std::vector<uint8_t> b = exif_read_host(dir() + "/" + from);
  f(b);
  return b;
}

void set_sof_size(std::vector<uint8_t>& b, uint32_t w, uint32_t h) {
  size_t sof = find_marker(b, 0xC0);
  b[sof + 5] = static_cast<uint8_t>(h >> 8);
  b[sof + 6] = static_cast<uint8_t>(h);
  b[sof + 7] = static_cast<uint8_t>(w >> 8);
  b[sof + 8] = static_cast<uint8_t>(w);
}

// The refusals: sizes past the limits, segments that cannot be read, pictures the re-encoder
// cannot re-code (its answer -1, "transcode fail" and no picture committed).
TEST(ExifDemux, LimitsAndBadFilesAreRefused) {
  make_sources();
  struct bad {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> patch;
    const char* from;
    uint32_t mode;
    int result;
    bool valid;
    uint32_t ring = 0x400000;
  };
  const std::vector<bad> table = {
      {"w4608.jpg", [](std::vector<uint8_t>& b) { set_sof_size(b, 4608, 100); }, "std.jpg", FMT_OP_GET_INFO, 0, true},
      {"w4609.jpg", [](std::vector<uint8_t>& b) { set_sof_size(b, 4609, 100); }, "std.jpg", FMT_OP_GET_INFO, 0, false},
      {"p16m.jpg", [](std::vector<uint8_t>& b) { set_sof_size(b, 4000, 4000); }, "std.jpg", FMT_OP_GET_INFO, 0, true},
      {"p16m1.jpg", [](std::vector<uint8_t>& b) { set_sof_size(b, 4001, 4000); }, "std.jpg", FMT_OP_GET_INFO, 0, false},
      // A segment length of 0 or 1 ends the read; 1 would seek backward.
      {"len0.jpg", [](std::vector<uint8_t>& b) { b[4] = b[5] = 0; }, "std.jpg", FMT_OP_GET_INFO, -1, false},
      {"len1.jpg", [](std::vector<uint8_t>& b) { b[4] = 0, b[5] = 1; }, "std.jpg", FMT_OP_GET_INFO, -1, false},
      // An APP2 of length 1 in front of the picture: it would wrap the screen-nail's size.
      {"app2len1.jpg",
       [](std::vector<uint8_t>& b) {
         const uint8_t seg[4] = {0xFF, 0xE2, 0x00, 0x01};
         b.insert(b.begin() + 2, seg, seg + 4);
       },
       "std.jpg", FMT_OP_SCREENNAIL, -1, false},
      {"d9.jpg", [](std::vector<uint8_t>& b) { b[1] = 0xD9; }, "std.jpg", FMT_OP_FULL_VIEW, 0, false},
      // One component a scan: the re-encoder takes only an interleaved three-component scan.
      {"scans.jpg", nullptr, "scans.jpg", FMT_OP_FULL_VIEW, -1, false},
      // A Huffman table id above 1.
      {"id2.jpg",
       [](std::vector<uint8_t>& b) {
         size_t dht = find_marker(b, 0xC4);
         b[dht + 4] |= 2;
       },
       "opt420.jpg", FMT_OP_FULL_VIEW, -1, false},
      // Counts that run past their segment.
      {"counts.jpg",
       [](std::vector<uint8_t>& b) {
         size_t dht = find_marker(b, 0xC4);
         b[dht + 5 + 15] = 0xF0;
       },
       "opt420.jpg", FMT_OP_FULL_VIEW, -1, false},
      // Codes that overflow their lengths: three codes of one bit.
      {"overflow.jpg",
       [](std::vector<uint8_t>& b) {
         size_t dht = find_marker(b, 0xC4);
         b[dht + 5] = 3;
         b[dht + 6] = 0;
       },
       "opt420.jpg", FMT_OP_FULL_VIEW, -1, false},
  };
  std::vector<std::string> files;
  std::vector<read_t> reads;
  for (const bad& c : table) {
    std::vector<uint8_t> b = c.patch ? patched(c.from, c.patch) : exif_read_host(dir() + "/" + c.from);
    exif_write_host(dir() + "/" + c.name, b);
    files.push_back(c.name);
    read_t r;
    r.name = c.name;
    r.mode = c.mode;
    r.ring = c.ring;
    reads.push_back(r);
  }
  std::string card = card_with(files);
  ASSERT_FALSE(card.empty());
  read_all(reads, card);
  for (size_t i = 0; i < table.size(); i++) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(reads[i].result, table[i].result);
    EXPECT_EQ(reads[i].rec.valid != 0, table[i].valid);
    if (table[i].result < 0 && table[i].mode != FMT_OP_GET_INFO) {
      EXPECT_LE(reads[i].fed.size(), 32u);
    }
  }
  EXPECT_EQ(mw_count_printed_prefix("fmt_exifdemux_process() transcode fail"), 4);
}

// With less than 128 MB of memory the pixel limit is 12 million.
TEST(ExifDemux, SmallMemoryBlocksAbove12Mpx) {
  make_sources();
  const uint32_t sizes[2][2] = {{4000, 3000}, {4001, 3000}};
  std::vector<std::string> files;
  std::vector<read_t> reads;
  for (int i = 0; i < 2; i++) {
    std::string name = "p12m" + std::to_string(i) + ".jpg";
    exif_write_host(dir() + "/" + name,
                    patched("std.jpg", [&](std::vector<uint8_t>& b) { set_sof_size(b, sizes[i][0], sizes[i][1]); }));
    files.push_back(name);
    read_t r;
    r.name = name;
    reads.push_back(r);
  }
  std::string card = card_with(files);
  ASSERT_FALSE(card.empty());
  uint32_t total = 0;
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<read_t>* rs = &reads;
  ASSERT_TRUE(mw_run_camera([&] {
    total = mem_map.total;
    mem_map.total = 0x4000000;
    for (read_t& rd : *rs) {
      mw_image_info_t& r = rd.rec;
      r = mw_image_info_t{};
      r.media_type = MW_MEDIA_IMAGE;
      std::string path = "d:\\" + rd.name;
      for (size_t k = 0; k < path.size(); k++) r.url[k] = static_cast<char16_t>(path[k]);
      mw_stream_ctx_t* src = mw_stream_get_context();
      mw_stream_lookup(mw_ids.str_fio, &r.p_source.ops);
      r.p_source.handle = &src;
      mw_format_ctx_t ctx{MW_MEDIA_IMAGE, &r, nullptr};
      fmt_exifdemux_rec.open(&ctx);
      rd.result = fmt_exifdemux_rec.process(&ctx, FMT_OP_GET_INFO, 0, 0);
      fmt_exifdemux_rec.close(&ctx);
      mw_stream_rel_context(src);
    }
    mem_map.total = total;
  }));
  EXPECT_TRUE(reads[0].rec.valid);
  EXPECT_FALSE(reads[1].rec.valid);
  EXPECT_EQ(mw_count_printed_prefix("Exifdemux: Block the JPEG d:\\p12m1.jpg which total pixel > 12M"), 1);
}

}   // namespace
