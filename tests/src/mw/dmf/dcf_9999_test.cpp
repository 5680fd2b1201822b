// A folder of 9999 files (written into the card's FAT by the harness, judged by fsck.fat and mtools),
// with the maximum file number at 9999 (its configuration command): policies 0 to 2 go on in the
// next folder and overwrite nothing; the ring policy takes number 1 again, deleting what held it.
// (System label: the card is filled once, and each policy boots on a copy.)
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "dcf_card.h"

namespace {

// The name the camera gives a new file on the card under 'policy' ("" when it refuses one), from a
// boot in a child process: a process holds one board, and the full card is made once for all policies.
std::string new_file_in_child(const std::string& card, int policy) {
  std::string rep = card + ".name";
  pid_t pid = fork();
  if (pid == 0) {
    std::string got = "<no boot>";
    dcf_run(card, [&] {
      dcf_configure(DCF_TYPE2);
      dcf_tune(0, 0, policy, 9999);
      got = "<not activated>";
      if (dcf_activate() != 0) return;
      char16_t out[64] = {};
      got = "";
      if (dmf_create_file(0, u"JPG", out, 64, 0) == 0) {
        got = dcf_utf8(out);
        dcf_write_file(out, 333);
      }
    });
    std::ofstream(rep) << got;
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "<the boot died>";
  std::ifstream in(rep);
  std::string got;
  std::getline(in, got);
  return got;
}

// A folder of 9999 files with the maximum file number at 9999: policies 0 to 2 go on in the next
// folder and overwrite nothing; the ring policy takes number 1 again, deleting what held it.
TEST(DcfNaming9999, FullFolderOverwritesNothingUnlessTheRingPolicyAsks) {
  std::string full = dcf_make_card("full9999.img", {}, {}, "DCIM/100MEDIA", 9999);
  ASSERT_FALSE(full.empty());
  std::string first = dcf_card_md5(full, "DCIM/100MEDIA/FILE0001.JPG");
  std::string last = dcf_card_md5(full, "DCIM/100MEDIA/FILE9999.JPG");
  for (int policy = 0; policy <= 3; policy++) {
    SCOPED_TRACE("policy " + std::to_string(policy));
    std::string card = dcf_copy_card(full, "policy" + std::to_string(policy) + ".img");
    EXPECT_EQ(new_file_in_child(card, policy),
              policy < 3 ? "D:\\DCIM\\101MEDIA\\FILE0001.JPG" : "D:\\DCIM\\100MEDIA\\FILE0001.JPG");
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
}

}   // namespace
