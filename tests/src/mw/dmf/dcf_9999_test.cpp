// A folder of 9999 files made by mtools, with the maximum file number at 9999 (its configuration
// command): policies 0 to 2 go on in the next folder and overwrite nothing; the ring policy takes
// number 1 again, deleting what held it. (System label: the card takes a few seconds to fill.)
#include <gtest/gtest.h>

#include <string>

#include "dcf_card.h"

namespace {

// A folder of 9999 files with the maximum file number at 9999: policies 0 to 2 go on in the next
// folder and overwrite nothing; the ring policy takes number 1 again, deleting what held it.
class DcfNaming9999 : public ::testing::TestWithParam<int> {};

TEST_P(DcfNaming9999, FullFolderOverwritesNothingUnlessTheRingPolicyAsks) {
  int policy = GetParam();
  std::string card = dcf_make_card("full9999.img", {}, {}, "DCIM/100MEDIA", 9999);
  ASSERT_FALSE(card.empty());
  std::string first = dcf_card_md5(card, "DCIM/100MEDIA/FILE0001.JPG");
  std::string last = dcf_card_md5(card, "DCIM/100MEDIA/FILE9999.JPG");
  std::string got;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE2);
    dcf_tune(0, 0, policy, 9999);
    ASSERT_EQ(dcf_activate(), 0);
    char16_t out[64] = {};
    if (dmf_create_file(0, u"JPG", out, 64, 0) == 0) {
      got = dcf_utf8(out);
      dcf_write_file(out, 333);
    }
  }));
  EXPECT_EQ(got, policy < 3 ? "D:\\DCIM\\101MEDIA\\FILE0001.JPG" : "D:\\DCIM\\100MEDIA\\FILE0001.JPG");
  EXPECT_EQ(dcf_count_files(card, "DCIM/100MEDIA"), 9999);
  std::string now = dcf_card_md5(card, "DCIM/100MEDIA/FILE0001.JPG");
  if (policy < 3) {
    EXPECT_EQ(now, first) << "nothing overwritten";
  } else {
    EXPECT_NE(now, first) << "the ring policy deleted the old FILE0001 and the new one took its number";
  }
  EXPECT_EQ(dcf_card_md5(card, "DCIM/100MEDIA/FILE9999.JPG"), last);
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

INSTANTIATE_TEST_SUITE_P(Policies, DcfNaming9999, ::testing::Values(0, 1, 2, 3));

}   // namespace
