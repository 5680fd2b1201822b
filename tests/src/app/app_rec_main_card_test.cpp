// The car recorder's own calls at the recorder's split reports, on a card made by mkfs.fat with the DCF
// over it: after each report the recorder still names the next part of the movie it records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "car_card.h"
#include "dcf_card.h"
#include "src/app/app.h"
#include "src/app/app_boot.h"
#include "src/app/app_pref.h"
#include "src/mw/dmf/dmf.h"

namespace {

// A movie and three parts, each part followed by the recorder's split report (0x40060013) as the
// recorder posts it once the part has opened, with the file numbers kept: the parts follow on, and
// the movie list's id saved at each report is the movie's.
TEST(RecMainSplit, EachSplitReportLeavesTheNextPartsNameToTheRecorder) {
  std::string card = dcf_make_card("rec_main_split.img", {}, {"DCIM/100MEDIA/FILE0001.MP4"}, "", 0);
  ASSERT_FALSE(card.empty());
  std::vector<std::string> names;
  std::vector<uint32_t> saved;
  int movie_id = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    app_setup_file_system();
    ASSERT_TRUE(car_card_recording());
    app_use_car_recorder();
    pref_set(P_FILE_NUMBER, 1);
    char16_t name[64] = {};
    ASSERT_EQ(dmf_create_file(2, u"MP4", name, 64, 0), 0);
    names.push_back(dcf_utf8(name));
    dcf_write_file(name, 1000);
    movie_id = QMP_dmf_get_cur_id(2);
    for (int part = 1; part <= 3; part++) {
      name[0] = 0;
      dmf_create_file(2, u"MP4", name, 64, 1);
      names.push_back(dcf_utf8(name));
      if (name[0]) dcf_write_file(name, 1000);
      app_table[16]->on_message(0x40060013u);
      saved.push_back(pref_get(app_field{0x68, 4}));
    }
  }));
  const std::vector<std::string> want = {"D:\\DCIM\\100MEDIA\\FILE0002.MP4", "D:\\DCIM\\100MEDIA\\FI010002.MP4",
                                         "D:\\DCIM\\100MEDIA\\FI020002.MP4", "D:\\DCIM\\100MEDIA\\FI030002.MP4"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(saved, std::vector<uint32_t>(3, static_cast<uint32_t>(movie_id)));
}

}   // namespace
