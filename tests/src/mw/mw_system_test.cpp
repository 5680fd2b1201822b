// The system module's drive and file services on a camera with an SD card model as drive d:: sizes
// against what mkfs.fat and mtools say of the card, the root drive, the FSInfo sync, and the
// cluster-link buffers of open files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drv_harness.h"
#include "fat_image.h"
#include "mw_card.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_util.h"
#include "src/storage/ff.h"

namespace {

// The commands run on the camera inside the lambda and leave their results in locals, which are
// checked after it ends. Failure results such as missing = -1 and slot_none = 0 start at values
// the checks refuse, so a command that stored nothing cannot pass.
TEST(MwSystemDrives, SizesFollowTheVolumeAndBadLettersAreRefused) {
  std::string card = mw_make_card("card.img", 256);
  ASSERT_EQ(mw_insert_card(card), 0);
  // An odd length cannot fill whole clusters, so the last cluster is partly used and the
  // free-space check has to round up.
  std::vector<uint8_t> data = mw_pattern(1234567, 1);
  int cluster = 0, capacity = 0, free_before = 0, free_after = 0, bad_free = 0, bad_cluster = 0, size = -1,
      missing = -1, root_none = -1, slot_none = 0, root_card = 0, slot_card = -1, fsi = -1;
  ASSERT_TRUE(mw_run_camera([&] {
    cluster = QMP_system_cmd(0xB0000073, 'D', 0);
    capacity = QMP_system_cmd(0xB0000074, 'd', 0);
    free_before = QMP_system_cmd(0xB0000075, 'd', 0);
    FF_FILE* f = ff_fopen(u"d:\\Size.bin", u"w");
    ff_fwrite(data.data(), 1, data.size(), f);
    ff_fclose(f);
    // Read only after the close, when the file's data and directory entry have been written out.
    free_after = QMP_system_cmd(0xB0000075, 'd', 0);
    bad_free = QMP_system_cmd(0xB0000075, '1', 0);
    bad_cluster = QMP_system_cmd(0xB0000073, '#', 0);
    size = mw_get_file_size(u"d:\\Size.bin");
    missing = mw_get_file_size(u"d:\\None.bin");
    root_none = QMP_system_cmd(0xB0000082, reinterpret_cast<uintptr_t>(u"f:\\"), 0);
    slot_none = QMP_system_cmd(0xB0000084, 0, 0);
    root_card = QMP_system_cmd(0xB0000082, reinterpret_cast<uintptr_t>(u"d:\\"), 0);
    slot_card = QMP_system_cmd(0xB0000084, 0, 0);
    fsi = QMP_system_cmd(0xB0000088, 3, 0);
    QMP_system_cmd(0xB0000081, 0, 0);
  }));
  std::string info;
  run_cmd("minfo -i '" + card + "' ::", &info);
  // Gives the number after a label in minfo's output, or -1 when the label is absent. stol stops
  // at the first character that is no digit, so text after the number does no harm.
  auto field = [&](const std::string& key) {
    size_t p = info.find(key);
    return p == std::string::npos ? -1L : std::stol(info.substr(p + key.size()));
  };
  long spc = field("cluster size: "), bps = field("sector size: ");
  EXPECT_EQ(cluster, spc * bps) << info;
  // Capacity is counted in KB. The volume may be a little smaller than the 256 MB image, since the
  // file system's own tables take room.
  EXPECT_GT(capacity, 240 * 1024);
  EXPECT_LE(capacity, 256 * 1024);
  // Rounds up to whole clusters, then to KB. With 4096-byte clusters, 1234567 bytes would take 302
  // clusters, which is 1208 KB.
  long used_kb = (static_cast<long>(data.size()) + cluster - 1) / cluster * cluster / 1024;
  EXPECT_EQ(free_before - free_after, used_kb);
  EXPECT_EQ(bad_free, -1);
  EXPECT_EQ(bad_cluster, -1);
  EXPECT_EQ(size, static_cast<int>(data.size()));
  // A missing file answers 0 and not -1, so callers cannot detect it by a negative size.
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(root_none, 0) << "a drive without a card is no root";
  EXPECT_EQ(slot_none, -1);
  // The card is the active slot; the media-file managers are stand-ins that refuse, so the slot
  // goes back and the result says so.
  EXPECT_EQ(root_card, -2);
  EXPECT_EQ(slot_card, -1);
  EXPECT_EQ(fsi, 0);
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

TEST(MwSystemDrives, FiveFilesGetClusterLinkBuffersTheSixthIsRefused) {
  std::string card = mw_make_card("card.img", 256);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<int> results;
  int again = -1, null_file = 0;
  ASSERT_TRUE(mw_run_camera([&] {
    int32_t slot = 3;
    QMP_system_cmd(0xB0000083, reinterpret_cast<uintptr_t>(&slot), 0);
    std::vector<FF_FILE*> files;
    for (int i = 0; i < 6; i++) {
      std::u16string name = u"d:\\Link" + std::u16string(1, char16_t(u'0' + i)) + u".bin";
      FF_FILE* f = ff_fopen(name.c_str(), u"w");
      files.push_back(f);
      results.push_back(QMP_system_cmd(0xB0000085, reinterpret_cast<uintptr_t>(f), 0));
    }
    // Gives one buffer back while its file stays open, so the sixth file, refused in the loop, can
    // now get it.
    QMP_system_cmd(0xB0000086, reinterpret_cast<uintptr_t>(files[0]), 0);
    again = QMP_system_cmd(0xB0000085, reinterpret_cast<uintptr_t>(files[5]), 3);
    null_file = QMP_system_cmd(0xB0000085, 0, 0);
    for (FF_FILE* f : files) {
      // Released before the close, while the handle is still valid. files[0] is released a second
      // time here and files[5] for the first time.
      QMP_system_cmd(0xB0000086, reinterpret_cast<uintptr_t>(f), 0);
      ff_fclose(f);
    }
  }));
  ASSERT_EQ(results.size(), 6u);
  for (int i = 0; i < 5; i++) EXPECT_EQ(results[size_t(i)], 0) << i;
  EXPECT_EQ(results[5], -1);
  EXPECT_EQ(again, 0) << "a released slot serves the next file";
  EXPECT_EQ(null_file, -1);
}

}   // namespace
