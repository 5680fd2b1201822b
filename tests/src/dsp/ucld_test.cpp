// The microcode loader on the DSP partition's image: the three images with their texts, the table
// checks, and the card listener; the DSP model judges what was loaded by booting on it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dsp_fixture.h"
#include "io.h"
#include "platform/dsp/dsp_model.h"
#include "platform/dsp/ucode_blob.h"
#include "src/dsp/dsp_core.h"
#include "src/dsp/ucld.h"

namespace {

constexpr uint32_t LOAD = UCLD_DEFAULT_LOAD_ADDR;
uint32_t g_first_offset = UCLD_FIRST_OFFSET;
uint32_t g_entry_flags = 0x2;
bool g_bad_crcs = false;

// The partition image as the build lays it out: the table, then the three images back to back.
void put_partition() {
  std::vector<uint8_t> img[3];
  for (int i = 0; i < 3; i++) {
    const ucode::ucode_file& f = ucode::UCODE_FILES[i];
    img[i] = ucode::make_blob(f.kind, f.size, ucode::UCODE_VERSION, ucode::UCODE_DATE);
  }
  ucld_table t;
  memset(&t, 0xff, sizeof t);
  uint32_t off = g_first_offset;
  for (int i = 0; i < 3; i++) {
    t.rec[i] = {off, static_cast<uint32_t>(img[i].size()), g_bad_crcs ? 0u : 0x12345678u, 0xffffffffu};
    memcpy(dram_ptr(LOAD + off), img[i].data(), img[i].size());
    off += static_cast<uint32_t>(img[i].size());
  }
  memcpy(dram_ptr(LOAD), &t, sizeof t);
}

int entry(uint32_t* flags, uint32_t* load) {
  put_partition();
  *flags = g_entry_flags;
  *load = LOAD;
  return 0;
}
int read_flash(uint32_t offset, void* buf, uint32_t len) {
  memcpy(buf, static_cast<uint8_t*>(dram_ptr(LOAD)) + offset, len);
  return 0;
}

int g_wait[2];

void boot_on_partition() {
  ucld_set_partition_source(entry, read_flash);
  dsp_fixture_options opt;
  opt.place_ucode = false;
  opt.start_loader = true;
  opt.boot = false;
  dsp_fixture_boot(
      [](VP_INT) {
        g_wait[0] = wait_load_ucode_done(1);
        g_wait[1] = wait_load_ucode_done(1);   // again after success: at once
        dsp_boot(0);
      },
      opt);
  drv_run_ms(3000);
}

struct partition_case {
  const char* name;
  uint32_t flags;   // bit 1: the image is in memory; otherwise the table is read from the flash
  bool bad_crcs;
};

class UcldPartition : public ::testing::TestWithParam<partition_case> {};

TEST_P(UcldPartition, LoadsTheThreeImagesAndTheDspBootsOnThem) {
  g_entry_flags = GetParam().flags;
  g_bad_crcs = GetParam().bad_crcs;
  boot_on_partition();
  EXPECT_EQ(g_wait[0], 0);
  EXPECT_EQ(g_wait[1], 0);
  EXPECT_EQ(dsp_prints_with("**** UCLD START ").size(), 1u);
  EXPECT_TRUE(dsp_printed("Load main(code) ucode to 0xc7e00000 successful, size = 65536"));
  EXPECT_TRUE(dsp_printed("Load sub0(me) ucode to 0xc7f00000 successful, size = 32768"));
  EXPECT_TRUE(dsp_printed("Load default binary ucode to 0xc7eb9c00 successful, size = 32768"));
  EXPECT_EQ(dsp_prints_with("**** UCODE DONE ").size(), 1u);
  EXPECT_EQ(dsp_prints_with("**** AORC DONE ").size(), 1u);
  EXPECT_TRUE(dsp_printed("u_code version = 2026/12/1 1.0"));
  EXPECT_EQ(dsp_prints_with(" **** BOOT DONE in ENCODE_MODE").size(), 1u);
  EXPECT_FALSE(dsp_model_get_state().refused);
}

INSTANTIATE_TEST_SUITE_P(Sources, UcldPartition,
                         ::testing::Values(partition_case{"InMemory", 0x2, false},
                                           partition_case{"FromTheFlash", 0x0, false},
                                           // The loader leaves the CRCs to the build.
                                           partition_case{"WrongCrcsAreNotChecked", 0x2, true}),
                         [](const ::testing::TestParamInfo<partition_case>& i) { return std::string(i.param.name); });

TEST(Ucld, AFirstOffsetOtherThan0x50StopsTheLoader) {
  g_first_offset = 0x60;
  boot_on_partition();
  g_first_offset = UCLD_FIRST_OFFSET;
  EXPECT_TRUE(dsp_printed("ERR: main offset ERR"));
  EXPECT_EQ(dsp_prints_with("successful").size(), 0u);
  EXPECT_EQ(g_wait[0], -1);
  EXPECT_TRUE(dsp_printed("del UCLD task"));
  // Nothing was loaded: the DSP never answers and the boot says so.
  EXPECT_TRUE(dsp_model_get_state().refused);
  EXPECT_EQ(dsp_prints_with("ERR: DSP not ready ").size(), 1u);
}

TEST(Ucld, OnlyTheCardSlotsOfTheLoaderWakeIt) {
  static char drives[4];
  static FLGPTN woke[4];
  dsp_fixture_options opt;
  opt.boot = false;
  dsp_fixture_boot(
      [](VP_INT) {
        T_CFLG cflg = {TA_TFIFO | TA_WMUL, 0};
        ucld.flag = acre_flg(&cflg);
        // The card manager's events, as its task hands them to the listener.
        const int events[4][2] = {{4, 1}, {3, 2}, {3, 1}, {11, 1}};
        for (int i = 0; i < 4; i++) {
          ucld.card_drive = 0;
          clr_flg(ucld.flag, 0);
          ucld_card_listener(events[i][0], events[i][1]);
          drives[i] = ucld.card_drive;
          T_RFLG r{};
          ref_flg(ucld.flag, &r);
          woke[i] = r.flgptn & UCLD_FLAG_CARD;
        }
      },
      opt);
  drv_run_ms(10);
  EXPECT_EQ(drives[0], 0);
  EXPECT_EQ(woke[0], 0u);
  EXPECT_EQ(drives[1], 0);
  EXPECT_EQ(drives[2], 'd');
  EXPECT_EQ(woke[2], UCLD_FLAG_CARD);
  EXPECT_EQ(drives[3], 'l');
}

}   // namespace
