// Navigation through the DCF index on a card filled by mtools: the current file steps over folder
// boundaries in both directions and round the ends, while the folders on both sides of the current
// one are read ahead into the previous and next caches (so a step into them needs no scan), and a
// file deleted from a read-ahead folder is not met again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dcf_card.h"
#include "fat_image.h"

namespace {

const std::vector<std::string> k_files = {"DCIM/100MEDIA/FILE0001.JPG", "DCIM/100MEDIA/FILE0002.JPG",
                                          "DCIM/101MEDIA/FILE0003.MP4", "DCIM/101MEDIA/FILE0004.JPG",
                                          "DCIM/103MEDIA/FILE0005.JPG", "DCIM/103MEDIA/FILE0006.JPG",
                                          "DCIM/105MEDIA/FILE0007.JPG"};

int folder_shown(const dcf_obj_t* o, int role) {
  int32_t d = o->cache[role].dir_index;
  return d > 0 ? dcf_folder_of(d) : d;
}

std::string base(const char16_t* name) {
  std::string s = dcf_utf8(name);
  size_t at = s.rfind('\\');
  return at == std::string::npos ? s : s.substr(at + 1, 8);
}

// What one step saw: the file, and the folders in the navigation, previous and next caches once the
// refresh task is done.
struct step {
  std::string file;
  int nav, prev, next;
  bool operator==(const step&) const = default;
};
std::ostream& operator<<(std::ostream& o, const step& s) {
  return o << s.file << " " << s.nav << "/" << s.prev << "/" << s.next;
}

step look(dcf_obj_t* obj, const char16_t* name) {
  dcf_wait_refresh();
  return {base(name), folder_shown(obj, DCF_C_NAV), folder_shown(obj, DCF_C_PREV), folder_shown(obj, DCF_C_NEXT)};
}

TEST(DcfNavigation, StepsOverFoldersWithTheirNeighboursReadAhead) {
  std::string card = dcf_make_card("nav.img", {}, k_files, "", 0);
  ASSERT_FALSE(card.empty());
  int after_refresh[3] = {};
  std::vector<step> forward, backward;
  std::string after_delete;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE2);
    ASSERT_EQ(dcf_activate(), 0);
    dcf_obj_t* obj = dcf_get_obj(3);
    ASSERT_NE(obj, nullptr);
    dcf_wait_refresh();
    // The full refresh leaves the lowest folder in the next cache (the one after the newest, going
    // round), the folder below the creation folder in the previous cache, the first with room in the
    // secondary one.
    after_refresh[0] = folder_shown(obj, DCF_C_NEXT);
    after_refresh[1] = folder_shown(obj, DCF_C_PREV);
    after_refresh[2] = folder_shown(obj, DCF_C_SEC);
    char16_t name[64] = {};
    ASSERT_GE(QMP_dmf_get_first_file(3, name, 64), 0);
    forward.push_back(look(obj, name));
    for (int i = 0; i < 7; i++) {
      ASSERT_GE(QMP_dmf_get_next_file(3, name, 64), 0);
      forward.push_back(look(obj, name));
    }
    for (int i = 0; i < 7; i++) {
      ASSERT_GE(QMP_dmf_get_prev_file(3, name, 64), 0);
      backward.push_back(look(obj, name));
    }
    // At FILE0002 (folder 100) folder 101 is in the next cache. A file deleted there is gone from
    // it: the walk goes on to FILE0004.
    ASSERT_GE(QMP_dmf_get_next_file(3, name, 64), 0);
    ASSERT_EQ(folder_shown(obj, DCF_C_NEXT), 101);
    ASSERT_EQ(QMP_dmf_del_file(2, u"D:\\DCIM\\101MEDIA\\FILE0003.MP4"), 0);
    ASSERT_GE(QMP_dmf_get_next_file(3, name, 64), 0);
    after_delete = base(name);
  }));
  EXPECT_EQ(after_refresh[0], 100);
  EXPECT_EQ(after_refresh[1], 103);
  EXPECT_EQ(after_refresh[2], 100);
  const std::vector<step> want_forward = {{"FILE0001", 100, 105, 101}, {"FILE0002", 100, 105, 101},
                                          {"FILE0003", 101, 100, 103}, {"FILE0004", 101, 100, 103},
                                          {"FILE0005", 103, 101, 105}, {"FILE0006", 103, 101, 105},
                                          {"FILE0007", 105, 103, 100}, {"FILE0001", 100, 105, 101}};
  EXPECT_EQ(forward, want_forward);
  const std::vector<step> want_backward = {{"FILE0007", 105, 103, 100}, {"FILE0006", 103, 101, 105},
                                           {"FILE0005", 103, 101, 105}, {"FILE0004", 101, 100, 103},
                                           {"FILE0003", 101, 100, 103}, {"FILE0002", 100, 105, 101},
                                           {"FILE0001", 100, 105, 101}};
  EXPECT_EQ(backward, want_backward);
  EXPECT_EQ(after_delete, "FILE0004");
  EXPECT_FALSE(dcf_card_has(card, "DCIM/101MEDIA/FILE0003.MP4"));
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

}   // namespace
