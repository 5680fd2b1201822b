// Loop recording on a card laid out with mtools: movies with their GPS logs in the DCF folder, locks by
// mattrib +r; the recycle runs through the media-file manager on a camera with the middleware, and
// mdir, mattrib and fsck.fat judge the card afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dcf_card.h"
#include "fat_image.h"
#include "mw_card.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/system/hmsg.h"

namespace {

const std::string DIR = "DCIM/100MEDIA/";
const std::vector<std::string> MOVIES = {"FILE0001.MP4", "FILE0002.MP4", "FILE0003.MP4"};

std::string log_of(const std::string& movie) { return DIR + "GPS/" + movie.substr(0, 8) + ".dat"; }

// Three movies, each with its log, the given ones locked.
std::string card_with(const std::string& name, const std::vector<int>& locked) {
  std::vector<std::string> files;
  for (const std::string& m : MOVIES) {
    files.push_back(DIR + m);
    files.push_back(log_of(m));
  }
  std::string card = dcf_make_card(name, {}, files, "", 0);
  for (int i : locked)
    if (run_cmd("mattrib -i '" + card + "' +r '::/" + DIR + MOVIES[static_cast<size_t>(i)] + "'") != 0) return "";
  return card;
}

std::vector<std::u16string> g_open;
int fake_open(int index, char16_t* out, int len) {
  if (index < 0 || static_cast<size_t>(index) >= g_open.size()) return -1;
  const std::u16string& n = g_open[static_cast<size_t>(index)];
  if (n.size() >= static_cast<size_t>(len)) return -1;
  std::copy(n.begin(), n.end(), out);
  out[n.size()] = 0;
  return 0;
}

// The application's view of the card: D: active and usable.
void on_card() {
  dcf_configure(DCF_TYPE2);
  ASSERT_EQ(dcf_activate(), 0);
  static app_device_ops ops;
  app_set_device_ops(nullptr);
  ops = app_device();
  ops.rec_open_movie = fake_open;
  app_set_device_ops(&ops);
  app_loop_reset();
  status_set(S_ACTIVE_SLOT, 4);
  status_set(S_CARD_STATE, 0x0c);
  pref_set(P_QUIET_RESTART, 0);
}

std::vector<uint32_t> drain() {
  std::vector<uint32_t> out;
  hmsg_code_t w = 0;
  while (hmsg_trcv(&w, TMO_POL) == E_OK) out.push_back(w);
  return out;
}

struct recycle_case {
  const char* name;
  std::vector<int> locked;
  std::vector<int> open;   // the recorder writes these
  uint32_t gps_log_off;
  int deleted;   // -1 none: a quiet restart
};
const recycle_case RECYCLE[] = {
    {"OldestUnlocked", {}, {}, 0, 0},
    {"FirstTwoLocked", {0, 1}, {}, 0, 2},
    {"MiddleLocked", {1}, {}, 0, 0},
    {"GpsLogOffKeepsTheLog", {0, 1}, {}, 1, 2},
    {"AllLocked", {0, 1, 2}, {}, 0, -1},
    // Every older clip locked: the one being written is kept (the recording goes on into a stop and
    // a quiet restart instead of losing its footage).
    {"TheOpenMovieIsNeverDeleted", {0, 1}, {2}, 0, -1},
    {"TheOpenMovieIsSkipped", {0}, {1}, 0, 2},
};

class LoopRecycle : public testing::TestWithParam<recycle_case> {};

TEST_P(LoopRecycle, DeletesTheOldestUnlockedMovieWithItsLog) {
  const recycle_case& c = GetParam();
  std::string card = card_with(std::string("recycle_") + c.name + ".img", c.locked);
  ASSERT_FALSE(card.empty());
  std::vector<uint32_t> words;
  std::string current_before, current_after;
  uint32_t quiet = 0, busy_after = 1;
  ASSERT_TRUE(dcf_run(card, [&] {
    on_card();
    g_open.clear();
    for (int i : c.open) g_open.push_back(dcf_u16("D:\\DCIM\\100MEDIA\\" + MOVIES[static_cast<size_t>(i)]));
    pref_set(P_GPS_LOG_OFF, c.gps_log_off);
    char16_t cur[64] = {};
    QMP_dmf_set_cur_file(2, u"D:\\DCIM\\100MEDIA\\FILE0002.MP4");
    QMP_dmf_get_cur_file(2, cur, 64);
    current_before = dcf_utf8(cur);
    drain();
    app_loop_recycle();
    words = drain();
    cur[0] = 0;
    QMP_dmf_get_cur_file(2, cur, 64);
    current_after = dcf_utf8(cur);
    quiet = pref_get(P_QUIET_RESTART);
    busy_after = app_recycle_busy();
  }));
  for (size_t i = 0; i < MOVIES.size(); i++) {
    bool gone = static_cast<int>(i) == c.deleted;
    EXPECT_EQ(dcf_card_has(card, DIR + MOVIES[i]), !gone) << MOVIES[i];
    EXPECT_EQ(dcf_card_has(card, log_of(MOVIES[i])), !gone || c.gps_log_off) << log_of(MOVIES[i]);
  }
  if (c.deleted < 0) {
    EXPECT_EQ(words, (std::vector<uint32_t>{HMSG_STOP_RECORD, HMSG_RESTART}));
    EXPECT_EQ(quiet, 1u);
  } else {
    EXPECT_TRUE(words.empty()) << "one deletion per request, nothing posted";
    EXPECT_EQ(quiet, 0u);
  }
  EXPECT_EQ(busy_after, 0u);
  if (c.deleted != 1) {
    EXPECT_EQ(current_after, current_before) << "the list's current movie stays";
  }
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

INSTANTIATE_TEST_SUITE_P(Cards, LoopRecycle, testing::ValuesIn(RECYCLE),
                         [](const testing::TestParamInfo<recycle_case>& i) { return std::string(i.param.name); });

// The notice line's bindings (object 65 to a string) the recycle makes.
std::vector<uintptr_t> g_notices;
int32_t notice_graphics(uint32_t cmd, uintptr_t a, uintptr_t b) {
  if (cmd == 0xB5000010u && a == 65) g_notices.push_back(b);
  return 0;
}

// A card with no clip the loop could free (none at all, or only the one being written) has nothing
// to make room with: a restart would find the same card and restart again, without end. It shows
// "CARD FULL" (string 37) and leaves the recording to the recorder's own full card; no restart.
struct empty_case {
  const char* name;
  std::vector<std::string> files;
  std::vector<int> open;
};
const empty_case EMPTY[] = {{"NoMovies", {}, {}}, {"OnlyTheOpenMovie", {DIR + MOVIES[0]}, {0}}};

class LoopNothingToFree : public testing::TestWithParam<empty_case> {};

TEST_P(LoopNothingToFree, ShowsTheCardFullWithoutARestart) {
  const empty_case& c = GetParam();
  std::string card = dcf_make_card(std::string("recycle_") + c.name + ".img", {"DCIM/100MEDIA"}, c.files, "", 0);
  ASSERT_FALSE(card.empty());
  std::vector<uint32_t> words;
  uint32_t quiet = 1;
  ASSERT_TRUE(dcf_run(card, [&] {
    on_card();
    static app_device_ops ops;
    ops = app_device();
    ops.graphics = notice_graphics;
    app_set_device_ops(&ops);
    g_notices.clear();
    g_open.clear();
    for (int i : c.open) g_open.push_back(dcf_u16("D:\\DCIM\\100MEDIA\\" + MOVIES[static_cast<size_t>(i)]));
    drain();
    app_loop_recycle();
    words = drain();
    quiet = pref_get(P_QUIET_RESTART);
  }));
  EXPECT_TRUE(words.empty()) << "no stop and no restart";
  EXPECT_EQ(quiet, 0u);
  EXPECT_EQ(g_notices, std::vector<uintptr_t>{37}) << "the notice line shows CARD FULL";
  for (const std::string& f : c.files) EXPECT_TRUE(dcf_card_has(card, f)) << f;
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

INSTANTIATE_TEST_SUITE_P(Cards, LoopNothingToFree, testing::ValuesIn(EMPTY),
                         [](const testing::TestParamInfo<empty_case>& i) { return std::string(i.param.name); });

// Locking the current and the previous movie sets their read-only bit on the card, unlocking clears
// it; the locked total counts the megabytes of what stays locked.
TEST(LoopLock, SetsAndClearsTheReadOnlyBit) {
  std::string card = card_with("lock.img", {});
  ASSERT_FALSE(card.empty());
  std::string big = scratch_dir() + "/lock_big.MP4";
  ASSERT_EQ(run_cmd("head -c 3145728 /dev/zero > '" + big + "' && mcopy -o -i '" + card + "' '" + big + "' ::/" + DIR +
                    "FILE0002.MP4"),
            0);
  int r_current = -1, r_previous = -1, r_unlock = -1, size_mb = -1, before_mb = -1;
  uint32_t locked_mb = 0;
  std::string current_after;
  ASSERT_TRUE(dcf_run(card, [&] {
    on_card();
    QMP_dmf_update_fsize(2);
    QMP_dmf_set_cur_file(2, u"D:\\DCIM\\100MEDIA\\FILE0003.MP4");
    before_mb = app_locked_files_size();
    r_current = app_lock_file(1, 1);    // FILE0003
    r_previous = app_lock_file(0, 1);   // FILE0002
    dly_tsk(500);                       // the operation manager writes the modes
    QMP_dmf_set_cur_file(2, u"D:\\DCIM\\100MEDIA\\FILE0003.MP4");
    r_unlock = app_lock_file(1, 0);   // FILE0003 again
    dly_tsk(500);
    size_mb = app_locked_files_size();
    locked_mb = app_locked_mb();
    char16_t cur[64] = {};
    QMP_dmf_get_cur_file(2, cur, 64);
    current_after = dcf_utf8(cur);
  }));
  EXPECT_EQ(r_current, 0);
  EXPECT_EQ(r_previous, 0);
  EXPECT_EQ(r_unlock, 0);
  EXPECT_EQ(before_mb, 0);
  EXPECT_EQ(size_mb, 3) << "FILE0002's 3 MB";
  EXPECT_EQ(locked_mb, 3u);
  EXPECT_EQ(current_after, "D:\\DCIM\\100MEDIA\\FILE0003.MP4");
  EXPECT_EQ(dcf_attrib(card, DIR + "FILE0003.MP4").find('R'), std::string::npos);
  EXPECT_NE(dcf_attrib(card, DIR + "FILE0002.MP4").find('R'), std::string::npos);
  EXPECT_EQ(dcf_attrib(card, DIR + "FILE0001.MP4").find('R'), std::string::npos);
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

}   // namespace
