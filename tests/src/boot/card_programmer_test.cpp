// The card programming run of the boot chain: the flash programmer writing the build's package onto
// a card, which then boots. A long whole-board run (the programmer, its erase, every image written
// and read back, a boot), run in the release tree only.
#include "tests/src/boot/boot_chain_fixture.h"

namespace boot_chain {

// The flash programmer on a board strapped for the card writes the package onto the card's
// partitions: every image reads back byte for byte at its sectors, the boot-parameter record points at
// the boot loader, the card's partition table and FAT volume survive the erase, and the card then
// boots the main program. The bootstrap has no writer for this strap.
TEST_F(CardBoot, TheFlashProgrammerWritesThePackageOntoTheCard) {
  make_card(false);
  ASSERT_EQ(run("mcopy -i " + fat() + " '" + FW + "bst.bin' ::/KEEP.BIN"), 0);
  put_card_sectors(card_, 1, bytes(512));   // no boot record yet
  bytes mbr = card_sectors(card_, 0, 1);
  step f = program(dir_, pkg_);
  EXPECT_EQ(f.r.cause, BOARD_STOP_HALTED);
  for (const char* line : {"program bld to SDMMC ...\r\n", "erase all partitions in sector-media except STG partition",
                           "program sm boot parameters\r\ndone\r\n", "BLD:\tsuccess", "PRI:\tsuccess", "ROM:\tsuccess",
                           "DSP:\tsuccess", "BST:\t*** FAILED! ***", "program bst to PROM ...\r\n"})
    EXPECT_TRUE(has(f.console, line)) << line << "\n" << f.console;
  EXPECT_EQ(card_sectors(card_, 0, 1), mbr);
  bytes param(512);
  boot::sm_boot_param_build(fwfmt::BLD, param.data());
  EXPECT_EQ(card_sectors(card_, 1, 1), param);
  static const struct {
    int slot, part;
    uint32_t first;
  } IMAGES[] = {{1, fwfmt::BLD, 1032}, {3, fwfmt::PRI, 4104}, {5, fwfmt::ROM, 14344}, {6, fwfmt::DSP, 30728}};
  bytes table = card_sectors(card_, 8, 4);
  for (auto im : IMAGES) {
    SCOPED_TRACE(fwfmt::PART_NAMES[im.part]);
    image_ref r = image_of(pkg_, im.slot);
    bytes want(pkg_.begin() + r.begin + fwfmt::IMG_HDR_SIZE, pkg_.begin() + r.end);
    bytes got = card_sectors(card_, im.first, uint32_t((want.size() + 511) / 512));
    got.resize(want.size());
    EXPECT_EQ(got, want);
    const uint8_t* e = &table[fwfmt::PTB_ENTRY_OF_PART[im.part] * fwfmt::PTB_ENTRY_SIZE];
    EXPECT_EQ(memcmp(e, &pkg_[r.begin], 0x18), 0);
    EXPECT_EQ(le32(e + 0x18), fwfmt::PTB_MAGIC);
  }
  EXPECT_EQ(run("mtype -i " + fat() + " ::/KEEP.BIN"), 0);
  EXPECT_TRUE(fat_clean());
  step b = power_on(dir_, 3);
  EXPECT_EQ(b.r.h.entered, 1u) << b.console << b.r.halt;
}

}   // namespace boot_chain
