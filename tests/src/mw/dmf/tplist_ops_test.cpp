// The text playlists through their commands on a card made by mkfs.fat and filled by mtools: every
// edit read back as a stranger reads a playlist (and by iconv), no temporary file left beside it,
// refused edits leaving the file as it was. The clips' formats are put into the format cache as the
// demuxer would leave them, so that clips of another size, rate, field mode or GOP can be offered.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dcf_card.h"
#include "drv_harness.h"
#include "fat_image.h"
#include "src/mw/dmf/tplist.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_asyncop.h"
#include "src/mw/mw_neighbours.h"
#include "tplist_stranger.h"

namespace {

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }
int32_t pl(mw_cmd_t cmd, uintptr_t a = 0, uintptr_t b = 0) { return mw_playlist_func(cmd, a, b); }

const char16_t* const CLIP1 = u"D:\\DCIM\\100MEDIA\\FILE0001.MP4";   // three split files
const char16_t* const CLIP2 = u"D:\\DCIM\\100MEDIA\\FILE0002.MP4";
const char16_t* const CLIP3 = u"D:\\DCIM\\100MEDIA\\FILE0003.MP4";
const char16_t* const LIST1 = u"D:\\MISC\\pList0001.pls";

const std::vector<std::string> k_files = {"DCIM/100MEDIA/FILE0001.MP4", "DCIM/100MEDIA/FI010001.MP4",
                                          "DCIM/100MEDIA/FI020001.MP4", "DCIM/100MEDIA/FILE0002.MP4",
                                          "DCIM/100MEDIA/FILE0003.MP4"};

struct movie_format {
  uint32_t width, height, rate, scale;
  uint16_t pic_per_frame, gop_n;
};
const movie_format k_hd = {1280, 720, 30000, 1001, 1, 15};

// The record the demuxer would leave in the format cache for a clip (and its split parts).
void fake_movie(const char16_t* name, const movie_format& m) {
  char16_t part[64];
  int parts = dmf_get_segment_num(2, name);
  for (int k = 0; k < (parts > 0 ? parts : 1); k++) {
    const char16_t* n = name;
    if (k > 0) {
      if (dmf_get_split_file(2, name, part, 64, k) != 0) continue;
      n = part;
    }
    mw_movie_info_t* r = fmt_cache_lookup(n);
    if (!r) continue;
    r->fsize = static_cast<uint32_t>(QMP_system_cmd(0xB0000087, p(n), 0));   // the size it was read at
    r->parsed = r->valid = 1;
    r->width = m.width;
    r->height = m.height;
    r->rate = m.rate;
    r->scale = m.scale;
    r->pic_per_frame = m.pic_per_frame;
    r->gop_m = 1;
    r->gop_n = m.gop_n;
    r->idr_interval = 1;
    r->limit = 10000;
  }
}

void playlists_on() {
  static const char16_t* const cfg[4] = {u"MISC", u"pList", u"pls", nullptr};
  QMP_plist_init(0, p(cfg[0]), p(cfg[1]), p(cfg[2]), 4);
}

// The playlist's bytes read through the camera's own file layer.
std::vector<uint8_t> file_bytes(const char16_t* name) {
  std::vector<uint8_t> b;
  FF_FILE* f = ff_fopen(name, u"r");
  if (!f) return b;
  uint8_t buf[512];
  for (int64_t n; (n = ff_fread(buf, 1, sizeof buf, f)) > 0;) b.insert(b.end(), buf, buf + n);
  ff_fclose(f);
  return b;
}

// Every name in D:\MISC.
std::vector<std::string> misc_names() {
  std::vector<std::string> names;
  static FF_DTA dta;
  for (int r = ff_fsfirst(u"D:\\MISC\\*.*", 0x61, &dta); r == 0; r = ff_fsnext(&dta)) {
    auto* ln = reinterpret_cast<const char16_t*>(dta.long_name);
    names.push_back(dcf_utf8(ln[0] ? ln : reinterpret_cast<const char16_t*>(dta.short_name)));
  }
  return names;
}

int32_t add(const char16_t* clip) {
  const uintptr_t rec[4] = {p(LIST1), 0, p(clip), 0};
  return pl(0xBD000030, p(rec));
}
int32_t set_mark(const char16_t* clip, int32_t anchor, uint32_t time) {
  const uint32_t pair[2] = {0, time};
  const uintptr_t rec[3] = {p(clip), static_cast<uintptr_t>(anchor), p(pair)};
  return pl(0xBD000039, p(rec));
}
// A mark walk command: the name it gives and the global index.
std::pair<std::string, int32_t> mark(mw_cmd_t cmd) {
  char16_t name[128] = {};
  int32_t index = -9;
  const uintptr_t rec[3] = {p(name), 128, p(&index)};
  if (pl(cmd, p(rec)) != 0) return {"(refused)", -1};
  return {dcf_utf8(name).substr(17), index};
}

// What a step leaves: the stranger's view of the playlist and the names beside it.
struct step_view {
  std::string what;
  stranger_view v;
  std::vector<std::string> misc;
  int32_t result;
};

// A boot in a child process (a process holds one board): its card is then changed by mtools and
// booted again. True when the boot ran and its checks passed.
bool dcf_run_in_child(const std::string& card, const std::function<void()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    bool ran = dcf_run(card, body);
    _exit(ran && !::testing::Test::HasFailure() ? 0 : 1);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string card_with_clips(const std::string& name) { return dcf_make_card(name, {"MISC"}, k_files, "", 0); }

// The Part's walk of a playlist, step by step: create, add, refuse, mark, move, title, copy, remove.
TEST(TplistOps, EveryEditReadsAsAPlaylistAndLeavesNoTemporaryFile) {
  std::string card = card_with_clips("tplist_ops.img");
  ASSERT_FALSE(card.empty());
  std::vector<step_view> steps;
  char16_t created[128] = {}, copied[128] = {};
  int created_r = -1, open_r = -1;
  std::vector<std::pair<std::string, int32_t>> walk;
  std::map<std::string, int32_t> refused;
  std::string title_back;
  int32_t copy_r = -1, marks_after = -1, clips_first = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE1);
    playlists_on();
    ASSERT_GE(dcf_activate(), 0);
    ASSERT_EQ(pl(0xBD000011), 0);
    // The playlist is read closed, then opened again (which cleans it) with the same mark current.
    auto snap = [&](const std::string& what, int32_t r) {
      int32_t cur = mark(0xBD00001C).second;
      pl(0xBD000028);
      steps.push_back({what, read_as_stranger(file_bytes(LIST1)), misc_names(), r});
      pl(0xBD000027, p(LIST1));
      if (cur >= 0) pl(0xBD00001D, static_cast<uintptr_t>(cur));
    };
    created_r = pl(0xBD000022, p(created));
    snap("create", created_r);
    open_r = pl(0xBD000027, p(LIST1));
    fake_movie(CLIP1, k_hd);
    fake_movie(CLIP2, k_hd);
    int32_t first_add = add(CLIP1);
    int32_t second_add = add(CLIP2);
    // Clips of another size, rate, field mode or GOP are refused; the playlist stays as it was.
    const std::pair<const char*, movie_format> others[] = {
        {"width", {1920, 720, 30000, 1001, 1, 15}}, {"height", {1280, 1080, 30000, 1001, 1, 15}},
        {"rate", {1280, 720, 25, 1, 1, 15}},        {"fields", {1280, 720, 30000, 1001, 2, 15}},
        {"gop", {1280, 720, 30000, 1001, 1, 30}},
    };
    for (const auto& [what, f] : others) {
      fake_movie(CLIP3, f);
      int32_t r = add(CLIP3);
      refused[what] = r == -1 && pl(0xBD00002E) == 2 ? 1 : 0;
    }
    snap("add FILE0001 (three parts) and FILE0002", first_add == 0 && second_add == 0 ? 0 : -1);
    // Marks: FILE0001 holds {0}; 9000 after it, then 4500 between; equal times are refused.
    snap("mark 9000 after mark 0", set_mark(CLIP1, 0, 9000));
    snap("mark 4500 between 0 and 9000", set_mark(CLIP1, 0, 4500));
    refused["equal to the anchor"] = set_mark(CLIP1, 1, 4500) == -1 ? 1 : 0;
    refused["equal to the next"] = set_mark(CLIP1, 0, 4500) == -1 ? 1 : 0;
    refused["anchor of another clip"] = set_mark(CLIP1, 3, 20000) == -1 ? 1 : 0;
    walk.push_back(mark(0xBD00001C));   // the new mark is current
    walk.push_back(mark(0xBD00001A));
    walk.push_back(mark(0xBD00001E));
    walk.push_back(mark(0xBD00001E));
    walk.push_back(mark(0xBD00001E));   // the next clip's mark
    walk.push_back(mark(0xBD00001E));   // wraps to the first
    walk.push_back(mark(0xBD00001F));   // and back to the last
    walk.push_back(mark(0xBD00001B));
    // Moves: the last clip one place toward the start; the ends refuse.
    snap("move clip 1 forward", pl(0xBD000033, 0, 1));
    clips_first = pl(0xBD000020, p(CLIP2));
    refused["forward at 0"] = pl(0xBD000033, 0, 0) == -1 ? 1 : 0;
    refused["backward at the last"] = pl(0xBD000034, 0, 1) == -1 ? 1 : 0;
    snap("move clip 0 backward", pl(0xBD000034, 0, 0));
    snap("title of 25 characters", pl(0xBD00002B, p(LIST1), p(u"Holiday by the sea, 2026!")));
    char16_t t[32] = {};
    const uintptr_t trec[3] = {p(LIST1), p(t), 32};
    pl(0xBD00002C, p(trec));
    title_back = dcf_utf8(t);
    copy_r = pl(0xBD000026, p(LIST1), p(copied));
    // Removing a mark at the count is past the last one.
    refused["remove mark at the count"] = pl(0xBD000031, p(LIST1), 4) == -1 ? 1 : 0;
    snap("remove mark 1", pl(0xBD000031, p(LIST1), 1));
    snap("remove FILE0002's only mark", pl(0xBD000031, p(LIST1), 2));
    marks_after = pl(0xBD00002E);
    snap("remove FILE0001's marks to the last", pl(0xBD000031, p(LIST1), 1));
    snap("remove the only mark of the only clip", pl(0xBD000031, p(LIST1), 0));
    snap("add FILE0002 to the emptied playlist", add(CLIP2));
    pl(0xBD000028);
  }));
  EXPECT_EQ(created_r, 0);
  EXPECT_EQ(dcf_utf8(created), "D:\\MISC\\pList0001.pls");
  EXPECT_EQ(open_r, 0);
  for (const auto& [what, ok] : refused) EXPECT_EQ(ok, 1) << what;
  for (const step_view& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.v.error, "");
    std::vector<std::string> beside;
    for (const std::string& n : s.misc)
      if (n != "pList0002.pls") beside.push_back(n);   // the copy
    EXPECT_EQ(beside, (std::vector<std::string>{"pList0001.pls"})) << "no temporary file beside it";
  }
  ASSERT_EQ(steps.size(), 12u);
  EXPECT_EQ(steps[0].v.title.size(), 10u) << "the creation date";
  EXPECT_EQ(steps[0].v.items.size(), 0u);
  const stranger_view& two = steps[1].v;
  ASSERT_EQ(two.items.size(), 2u);
  EXPECT_EQ(two.items[0].fields[1], "DCIM\\100MEDIA\\FILE0001.MP4");
  EXPECT_EQ(two.items[0].fields[2], "0003");
  EXPECT_EQ(two.header[6], 1280u);
  EXPECT_EQ(two.header[7], 720u);
  EXPECT_EQ(two.marks_counted, 2u);
  // Marks of FILE0001 after the two insertions: {0, 4500 (0x1194), 9000 (0x2328)}.
  EXPECT_EQ(steps[3].v.marks[0].fields, (std::vector<std::string>{"0003", "0000", "00000000", "00", "0000", "00001194",
                                                                  "00", "0000", "00002328", "00"}));
  EXPECT_EQ(walk, (std::vector<std::pair<std::string, int32_t>>{{"FILE0001.MP4", 1},
                                                                {"FILE0001.MP4", 0},
                                                                {"FILE0001.MP4", 1},
                                                                {"FILE0001.MP4", 2},
                                                                {"FILE0002.MP4", 3},
                                                                {"FILE0001.MP4", 0},
                                                                {"FILE0002.MP4", 3},
                                                                {"FILE0002.MP4", 3}}));
  EXPECT_EQ(steps[4].v.items[0].fields[1], "DCIM\\100MEDIA\\FILE0002.MP4");
  EXPECT_EQ(steps[4].v.marks[0].fields[0], "0001") << "the marks moved with their clip";
  EXPECT_EQ(clips_first, 1);
  EXPECT_EQ(steps[5].v.items[0].fields[1], "DCIM\\100MEDIA\\FILE0001.MP4");
  EXPECT_EQ(steps[6].v.title, "Holiday by the sea, ");
  EXPECT_EQ(title_back, "Holiday by the sea, ");
  EXPECT_EQ(copy_r, 0);
  EXPECT_EQ(dcf_utf8(copied), "D:\\MISC\\pList0002.pls");
  EXPECT_EQ(steps[7].v.marks_counted, 3u);
  EXPECT_EQ(steps[8].v.items.size(), 1u) << "the clip's only mark took the clip with it";
  EXPECT_EQ(marks_after, 2);
  EXPECT_EQ(steps[9].v.marks_counted, 1u);
  EXPECT_EQ(steps[10].v.items.size(), 0u) << "the only mark of the only clip: an empty playlist";
  EXPECT_EQ(steps[11].v.items.size(), 1u);
  EXPECT_EQ(steps[11].v.marks_counted, 1u);
  EXPECT_EQ(iconv_text(card, "MISC/pList0001.pls").substr(0, 22), "#Holiday by the sea, |");
  EXPECT_EQ(dcf_card_md5(card, "MISC/pList0002.pls").empty(), false);
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// A playlist of three clips whose second was deleted (mdel) is cleaned when it is opened: the clip and
// its marks go, both counts drop. Playlists whose lengths do not walk their sections are refused as
// they are; number 999 present makes a create post the limit message and fail.
TEST(TplistOps, OpeningCleansAndRefusesDamagedPlaylists) {
  std::string card = card_with_clips("tplist_clean.img");
  ASSERT_FALSE(card.empty());
  ASSERT_TRUE(dcf_run_in_child(card, [&] {
    dcf_configure(DCF_TYPE1);
    playlists_on();
    ASSERT_GE(dcf_activate(), 0);
    char16_t name[128];
    ASSERT_EQ(pl(0xBD000022, p(name)), 0);
    ASSERT_EQ(pl(0xBD000027, p(LIST1)), 0);
    for (const char16_t* c : {CLIP1, CLIP2, CLIP3}) {
      fake_movie(c, k_hd);
      ASSERT_EQ(add(c), 0);
    }
    ASSERT_EQ(set_mark(CLIP2, 1, 3000), 0);
    ASSERT_EQ(set_mark(CLIP3, 3, 3000), 0);
    pl(0xBD000028);
  }));
  std::vector<uint8_t> good = dcf_card_bytes(card, "MISC/pList0001.pls");
  stranger_view three = read_as_stranger(good);
  ASSERT_EQ(three.error, "");
  ASSERT_EQ(three.items.size(), 3u);
  ASSERT_EQ(three.marks_counted, 5u);
  ASSERT_EQ(run_cmd("mdel -i '" + card + "' ::/DCIM/100MEDIA/FILE0002.MP4"), 0);

  // Damaged copies: the first item's opening and closing length set to what a damaged card may hold.
  auto with_length = [&](uint32_t units) {
    std::vector<uint8_t> b = good;
    uint32_t at = three.items[0].offset, len = three.items[0].length / 2;
    char digits[9];
    snprintf(digits, sizeof digits, "%08x", units);
    for (int i = 0; i < 8; i++) {
      b[at + 2 * i] = uint8_t(digits[i]);
      b[at + (len - 8) * 2 + 2 * i] = uint8_t(digits[i]);
    }
    return b;
  };
  const std::pair<const char*, std::vector<uint8_t>> damaged[] = {
      {"a length that stands still", with_length(0)},
      {"a length that runs past the file", with_length(0x7ffffff0)},
      {"a length inside its own fields", with_length(20)},
      {"a length into the next item", with_length(three.items[0].length / 2 + 20)},
  };
  std::map<std::string, std::string> md5;
  int number = 2;
  for (const auto& [what, bytes] : damaged) {
    char n[32];
    snprintf(n, sizeof n, "MISC/pList%04d.pls", number++);
    std::string host = scratch_dir() + "/tplist_damaged.pls";
    FILE* f = fopen(host.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    ASSERT_EQ(run_cmd("mcopy -o -i '" + card + "' '" + host + "' ::/" + n), 0);
    md5[n] = dcf_card_md5(card, n);
  }
  ASSERT_EQ(run_cmd("mcopy -o -i '" + card + "' '" + scratch_dir() + "/tplist_damaged.pls' ::/MISC/pList0999.pls"), 0);

  int32_t opened = -1, clips = -1, marks = -1, create_r = 0, limit_msgs = 0;
  std::vector<int32_t> damaged_r;
  std::vector<std::string> times;
  std::vector<std::string> beside;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE1);
    playlists_on();
    ASSERT_GE(dcf_activate(), 0);
    for (int k = 2; k < number; k++) {
      char16_t n[40];
      std::string s = "D:\\MISC\\pList000" + std::to_string(k) + ".pls";
      for (size_t i = 0; i <= s.size(); i++) n[i] = char16_t(i < s.size() ? s[i] : 0);
      damaged_r.push_back(pl(0xBD000027, p(n)));
    }
    opened = pl(0xBD000027, p(LIST1));
    clips = pl(0xBD000021, p(CLIP3)) == 1 ? 2 : -1;
    marks = pl(0xBD00002E);
    // The video time of a time in a clip: the open playlist's, then the current one opened for the call.
    auto vpts = [&](const char16_t* name, uint32_t t) {
      uint32_t v = 77;
      const uintptr_t rec[5] = {p(name), t, 0, p(&v), 0};
      int32_t r = pl(0xBD00003A, p(rec));
      return std::to_string(r) + " " + std::to_string(v);
    };
    times = {vpts(CLIP3, 5000), vpts(CLIP2, 5000), vpts(u"D:\\DCIM\\100MEDIA\\FILE0001.JPG", 5), vpts(LIST1, 5)};
    pl(0xBD000028);
    pl(0xBD000013, p(LIST1));
    times.push_back(vpts(CLIP1, 90000));
    mw_count_hmsg(0x40060005);   // the scan's
    char16_t name[128] = {u'x'};
    create_r = pl(0xBD000022, p(name));
    limit_msgs = mw_count_hmsg(0x40060005);
    beside = misc_names();
  }));
  EXPECT_EQ(damaged_r, (std::vector<int32_t>{-1, -1, -1, -1}));
  for (const auto& [n, sum] : md5) EXPECT_EQ(dcf_card_md5(card, n), sum) << n << " is left as it was";
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(clips, 2);
  EXPECT_EQ(marks, 3);
  stranger_view two = read_as_stranger(dcf_card_bytes(card, "MISC/pList0001.pls"));
  EXPECT_EQ(two.error, "");
  ASSERT_EQ(two.items.size(), 2u);
  EXPECT_EQ(two.items[1].fields[1], "DCIM\\100MEDIA\\FILE0003.MP4");
  EXPECT_EQ(two.marks_counted, 3u);
  EXPECT_EQ(two.header[2], 2u);
  EXPECT_EQ(two.header[5], 3u);
  // A clip of the playlist; one that is not in it; an image; a playlist; with none open.
  EXPECT_EQ(times, (std::vector<std::string>{"0 5000", "-1 77", "-1 0", "1 0", "0 90000"}));
  EXPECT_EQ(create_r, -1);
  EXPECT_EQ(limit_msgs, 1);
  EXPECT_EQ(beside, (std::vector<std::string>{"pList0001.pls", "pList0002.pls", "pList0003.pls", "pList0004.pls",
                                              "pList0005.pls", "pList0999.pls"}))
      << "no work file left";
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

}   // namespace
