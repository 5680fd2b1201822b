// The card models on their own, through the bus interface the host controller uses: frame CRC7,
// the state machine and its status bits, capacity registers for every size class, MMC switches, image
// handling, power cuts, and the card verbs of the event script.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board_run.h"
#include "chips/sdcard.h"
#include "events.h"
#include "soc/gpio.h"
#include "sim.h"
#include "soc/sdhc.h"
#include "tests/harness/scratch_dir.h"

namespace {

// The clock for identification, 400 kHz, is the fastest at which the card must still hear a host
// before it is selected; FAST_BUS at 24 MHz is for commands after that.
constexpr sdcard_bus IDENT_BUS = {400000, 1, 4};
constexpr sdcard_bus FAST_BUS = {24000000, 1, 4};
constexpr uint32_t ILLEGAL = 1u << 22;

// A short response has its index byte first, then 32 bits of content with the high byte first,
// then the CRC byte. The first content byte is widened to unsigned before the shift, so a set top
// bit does not land in a signed int's sign.
uint32_t content(const sdcard_response& r) {
  return static_cast<uint32_t>(r.frame[1]) << 24 | r.frame[2] << 16 | r.frame[3] << 8 | r.frame[4];
}

// Bits [start, start+len) of a 128-bit register sent most significant byte first.
uint64_t reg_bits(const uint8_t* reg, int start, int len) {
  // Register bit 0 is the low bit of byte 15. For start 126 and length 2 the loop reads bits 6 and
  // 7 of byte 0, the two top bits that hold the CSD structure. The result holds at most 64 bits.
  uint64_t v = 0;
  for (int i = 0; i < len; i++) {
    int b = start + i;
    v |= static_cast<uint64_t>((reg[15 - b / 8] >> (b % 8)) & 1) << i;
  }
  return v;
}

// Each test gets a new bare board and a scratch directory. Whatever 'card' points to at the end is
// closed by TearDown, so a test that lets a slot own the card must clear the pointer once the card
// is ejected.
struct SdCard : ::testing::Test {
  std::string dir;
  sdcard* card = nullptr;
  void SetUp() override {
    dir = scratch_dir("sdcard_test");
    board_config cfg;
    // A bare board comes without the host controller; the event script tests attach it themselves
    // with sdhc_attach.
    cfg.bare = true;
    board_create(cfg);
  }
  void TearDown() override { sdcard_close(card); }
  std::string path(const char* name) const { return dir + "/" + name; }
  sdcard* open(sdcard_kind kind, uint64_t size, sdcard_options opt = {}) {
    // The size argument replaces any size in the options, so callers set just the other fields
    // there.
    opt.size = size;
    std::string error;
    card = sdcard_open(path("card.img"), kind, opt, &error);
    EXPECT_NE(card, nullptr) << error;
    return card;
  }
  // The caller must look at 'answered' before trusting the frame, as a command may go unanswered.
  // The bus defaults to the slow clock, which suits identification and works later too.
  sdcard_response send(uint8_t index, uint32_t arg, const sdcard_bus& bus = IDENT_BUS) {
    sdcard_response r;
    sdcard_command(card, index, arg, bus, &r);
    return r;
  }
  // SD identification to the transfer state; returns the RCA.
  uint16_t to_transfer() {
    send(0, 0);
    send(8, 0x1aa);
    sdcard_response r;
    do {
      // Command 41 is an application command, so CMD55 has to precede it on each round, not just
      // on the first.
      send(55, 0);
      r = send(41, 0x40ff8000u);
      // The card needs simulated time to finish powering up, and sending commands in a loop is no
      // substitute for it. Bit 31 of the answer ends the wait.
      sim_consume(SIM_MS);
    } while (!(content(r) & 0x80000000u));
    send(2, 0);
    // An SD card picks its own address and returns it in the upper half of the CMD3 answer; CMD7
    // takes it back in the same position and selects the card.
    uint16_t rca = static_cast<uint16_t>(content(send(3, 0)) >> 16);
    send(7, static_cast<uint32_t>(rca) << 16);
    return rca;
  }
};

TEST(SdCrc7, MatchesTheFramesEveryHostSends) {
  struct frame {
    uint8_t bytes[5];
    uint8_t crc;
  };
  // The first byte is 0x40 plus the command index when the host sends, and the bare index when the
  // card answers, so 0x51 and 0x11 are both CMD17. The CRC is given unshifted: 0x4a becomes the
  // familiar 0x95 once moved up one bit with the end bit added.
  for (const frame& f : {frame{{0x40, 0, 0, 0, 0}, 0x4a}, frame{{0x48, 0, 0, 0x01, 0xaa}, 0x43},
                         frame{{0x51, 0, 0, 0, 0}, 0x2a}, frame{{0x11, 0, 0, 0x09, 0}, 0x33}}) {
    EXPECT_EQ(sdcard_crc7(f.bytes, 5), f.crc) << std::hex << int(f.bytes[0]);
  }
}

TEST_F(SdCard, ResponsesCarryTheirCrc7AndEndBit) {
  open(SDCARD_SDHC, 4ull << 30);
  send(0, 0);
  sdcard_response r7 = send(8, 0x1aa);
  ASSERT_TRUE(r7.answered);
  EXPECT_EQ(content(r7), 0x1aau);
  EXPECT_EQ(r7.frame[0], 8);
  EXPECT_EQ(r7.frame[5], (sdcard_crc7(r7.frame, 5) << 1) | 1);
  // The comma operator sends CMD55 first and keeps the answer to command 41. Its zero argument
  // just asks for the voltage range.
  sdcard_response r3 = (send(55, 0), send(41, 0));
  EXPECT_EQ(r3.frame[0], 0x3f) << "R3 has no index";
  EXPECT_EQ(r3.frame[5], 0xff) << "nor a CRC";
  sdcard_registers regs;
  sdcard_get_registers(card, &regs);
  // The long registers end as a short frame does: seven CRC bits over the first 15 bytes, then a
  // one.
  EXPECT_EQ(regs.csd[15], (sdcard_crc7(regs.csd, 15) << 1) | 1);
  EXPECT_EQ(regs.cid[15], (sdcard_crc7(regs.cid, 15) << 1) | 1);
}

// Commands outside their states: no answer, and the next status says the command was illegal.
struct state_case {
  friend void PrintTo(const state_case& c, std::ostream* os) { *os << c.name; }
  const char* name;
  uint8_t index;
  uint32_t arg;
};
class SdCardState : public SdCard, public ::testing::WithParamInterface<state_case> {};

TEST_P(SdCardState, IllegalInTransferStateIsUnansweredAndReported) {
  open(SDCARD_SDHC, 4ull << 30);
  uint16_t rca = to_transfer();
  EXPECT_FALSE(send(GetParam().index, GetParam().arg).answered);
  // The refusal can be seen only in the following status, since the command itself gets no answer.
  // Bits 9 to 12 hold the state, and 4 is transfer: an illegal command must not move the card.
  sdcard_response st = send(13, static_cast<uint32_t>(rca) << 16);
  ASSERT_TRUE(st.answered);
  EXPECT_NE(content(st) & ILLEGAL, 0u);
  EXPECT_EQ((content(st) >> 9) & 0xf, 4u);
  EXPECT_EQ(content(send(13, static_cast<uint32_t>(rca) << 16)) & ILLEGAL, 0u) << "cleared once reported";
}

// CMD2, 3, 8 and 9 are real SD commands that belong to other states, and CMD12 has no transfer to
// stop here. CMD1 and CMD5 are the opening commands of MMC and SDIO.
INSTANTIATE_TEST_SUITE_P(Commands, SdCardState,
                         ::testing::Values(state_case{"cmd2", 2, 0}, state_case{"cmd3", 3, 0},
                                           state_case{"cmd8", 8, 0x1aa}, state_case{"cmd9", 9, 0},
                                           state_case{"cmd12", 12, 0}, state_case{"cmd5", 5, 0},
                                           state_case{"cmd1", 1, 0x40ff8000u}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SdCard, HighCapacityCardStaysBusyForAHostWithoutCapacitySupport) {
  open(SDCARD_SDHC, 4ull << 30);
  send(0, 0);
  send(8, 0x1aa);
  for (int i = 0; i < 50; i++) {
    send(55, 0);
    // Bit 30 of the argument, the host's word that it handles high capacity, is clear. Fifty
    // rounds of 1 ms show that the card is holding back and not merely slow to power up.
    EXPECT_EQ(content(send(41, 0x00ff8000u)) & 0x80000000u, 0u);
    sim_consume(SIM_MS);
  }
  send(55, 0);
  uint32_t ocr = content(send(41, 0x40ff8000u));
  EXPECT_EQ(ocr & 0xc0000000u, 0xc0000000u) << "ready and high capacity once the host says it can";
}

TEST_F(SdCard, IdentificationAboveFourHundredKilohertzIsNotHeard) {
  open(SDCARD_SDHC, 4ull << 30);
  send(0, 0);
  // The same command is repeated at 400 kHz on the next line, so the silence is due to the clock
  // and not to the card's state.
  EXPECT_FALSE(send(8, 0x1aa, FAST_BUS).answered);
  EXPECT_TRUE(send(8, 0x1aa).answered);
}

TEST_F(SdCard, Version1CardIgnoresInterfaceConditionAndSwitch) {
  sdcard_options opt;
  opt.sd_v1 = true;
  open(SDCARD_SDSC, 64ull << 20, opt);
  send(0, 0);
  EXPECT_FALSE(send(8, 0x1aa).answered);
  // Identification still completes, because to_transfer ignores the answer to CMD8 and goes on to
  // command 41.
  uint16_t rca = to_transfer();
  // The argument asks to switch function group 1 to high speed. The status request after it, on
  // the same fast bus, proves that the card is alive and just ignores the switch.
  EXPECT_FALSE(send(6, 0x80fffff1u, FAST_BUS).answered);
  EXPECT_TRUE(send(13, static_cast<uint32_t>(rca) << 16, FAST_BUS).answered);
}

struct size_case {
  friend void PrintTo(const size_case& c, std::ostream* os) { *os << c.name; }
  const char* name;
  sdcard_kind kind;
  uint64_t size;
  int csd_structure;
  uint64_t c_size;
};
class SdCardSize : public SdCard, public ::testing::WithParamInterface<size_case> {};

TEST_P(SdCardSize, CsdDescribesTheWholeImage) {
  const size_case& sc = GetParam();
  open(sc.kind, sc.size);
  sdcard_registers regs;
  sdcard_get_registers(card, &regs);
  EXPECT_EQ(reg_bits(regs.csd, 126, 2), static_cast<uint64_t>(sc.csd_structure));
  // Structure 1 has a 22-bit size counting units of 512 KiB, less one: 4 GiB is 8192 units, so
  // 8191. The others have a 12-bit field scaled by further CSD fields, which is why 64 MiB and 2
  // GiB both show 4095; MMC at 4 GiB holds the field's maximum.
  if (sc.csd_structure == 1) {
    EXPECT_EQ(reg_bits(regs.csd, 48, 22), sc.c_size);
  } else {
    EXPECT_EQ(reg_bits(regs.csd, 62, 12), sc.c_size);
  }
  EXPECT_EQ(sdcard_capacity(card), sc.size);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SdCardSize,
                         ::testing::Values(size_case{"sdsc_64m", SDCARD_SDSC, 64ull << 20, 0, 4095},
                                           size_case{"sdsc_2g", SDCARD_SDSC, 2ull << 30, 0, 4095},
                                           size_case{"sdhc_4g", SDCARD_SDHC, 4ull << 30, 1, 8191},
                                           size_case{"sdhc_32g", SDCARD_SDHC, 32ull << 30, 1, 65535},
                                           size_case{"sdxc_64g", SDCARD_SDXC, 64ull << 30, 1, 131071},
                                           size_case{"sdxc_128g", SDCARD_SDXC, 128ull << 30, 1, 262143},
                                           size_case{"mmc_4g", SDCARD_MMC, 4ull << 30, 3, 0xfff}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SdCard, OpenRefusesSizesThatDoNotSuitTheKindAndMissingImages) {
  struct bad {
    sdcard_kind kind;
    uint64_t size;
  };
  // One size too small for SDHC, one too large for SDSC, one too small for SDXC, and no size at
  // all.
  for (bad b : {bad{SDCARD_SDHC, 1ull << 30}, bad{SDCARD_SDSC, 4ull << 30}, bad{SDCARD_SDXC, 16ull << 30},
                bad{SDCARD_SDSC, 0}}) {
    sdcard_options opt;
    opt.size = b.size;
    std::string error;
    EXPECT_EQ(sdcard_open(path("bad.img"), b.kind, opt, &error), nullptr) << b.size;
    EXPECT_FALSE(error.empty());
    // A file left by one refused open must not be there for the next row, which uses the same
    // name.
    unlink(path("bad.img").c_str());
  }
  sdcard_options opt;
  opt.create = false;
  std::string error;
  EXPECT_EQ(sdcard_open(path("none.img"), SDCARD_SDHC, opt, &error), nullptr);
  EXPECT_NE(error.find("none.img"), std::string::npos);
}

TEST_F(SdCard, MmcSwitchRefusesABusTheCardLacks) {
  sdcard_options opt;
  opt.mmc_bus_width = 4;
  open(SDCARD_MMC, 4ull << 30, opt);
  send(0, 0);
  sdcard_response r;
  do {
    // MMC powers up with CMD1 and needs no CMD55 before it.
    r = send(1, 0x40ff0000u);
    sim_consume(SIM_MS);
  } while (!(content(r) & 0x80000000u));
  send(2, 0);
  // With MMC the host assigns the address, here 7, where an SD card would choose its own.
  send(3, 7u << 16);
  send(7, 7u << 16);
  // The switch argument packs access mode 3 (write byte), EXT_CSD index 183 (bus width) and the
  // value. Value 2 asks for eight lines on a card that has four. The command is still answered,
  // and the refusal shows in status bit 7.
  EXPECT_TRUE(send(6, 3u << 24 | 183u << 16 | 2u << 8, FAST_BUS).answered);
  EXPECT_NE(content(send(13, 7u << 16, FAST_BUS)) & (1u << 7), 0u) << "SWITCH_ERROR";
  // Value 1 asks for four lines, which this card has, so the error bit must now stay clear and the
  // register must hold the new width.
  send(6, 3u << 24 | 183u << 16 | 1u << 8, FAST_BUS);
  EXPECT_EQ(content(send(13, 7u << 16, FAST_BUS)) & (1u << 7), 0u);
  sdcard_registers regs;
  sdcard_get_registers(card, &regs);
  EXPECT_EQ(regs.bus_width, 4);
  EXPECT_EQ(regs.ext_csd[183], 1);
}

TEST_F(SdCard, PowerCutKeepsTheProgrammedBlocksAndTheCardAnswersAgainAfterPowerCycle) {
  open(SDCARD_SDHC, 4ull << 30);
  uint16_t rca = to_transfer();
  sdcard_cut_power_after_writes(card, 2, false);
  // High-capacity cards are addressed in blocks, so argument 10 starts the write at byte 5120 of
  // the image.
  ASSERT_TRUE(send(25, 10, FAST_BUS).answered);
  uint8_t block[512];
  int programmed = 0;
  // Four blocks are offered with fills 0x10 to 0x13. The cut lets two through, and the loop leaves
  // at the first call that fails, whether in the transfer or in the programming.
  for (int i = 0; i < 4; i++) {
    memset(block, 0x10 + i, sizeof block);
    sim_time_t t;
    if (sdcard_write_block(card, block, 512, FAST_BUS, &t) != SDCARD_DATA_OK) break;
    if (sdcard_program_block(card) != SDCARD_DATA_OK) break;
    programmed++;
  }
  EXPECT_EQ(programmed, 2);
  EXPECT_FALSE(send(13, static_cast<uint32_t>(rca) << 16, FAST_BUS).answered);
  EXPECT_EQ(sdcard_blocks_programmed(card), 2u);
  // The card stays mute until its supply is taken away and given back, and then it starts again
  // from identification.
  sdcard_power(card, false);
  sdcard_power(card, true);
  send(0, 0);
  EXPECT_TRUE(send(8, 0x1aa).answered);
  FILE* f = fopen(path("card.img").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> img(4 * 512);
  // Reading from block 10 finds the two programmed fills and then a zero in the third block: the
  // write under way at the cut left nothing there.
  fseek(f, 10 * 512, SEEK_SET);
  ASSERT_EQ(fread(img.data(), 1, img.size(), f), img.size());
  fclose(f);
  EXPECT_EQ(img[0], 0x10);
  EXPECT_EQ(img[512], 0x11);
  EXPECT_EQ(img[1024], 0);
}

TEST_F(SdCard, EventScriptVerbsInsertProtectAndEjectAndDriveTheDetectPin) {
  sdhc_attach();
  std::string error;
  // The verb does not create a missing image, so the test makes one through the model first and
  // closes it before the verb opens it.
  ASSERT_TRUE(board_run_verb("card_insert 0 " + path("missing.img") + " sdhc", &error) == false);
  sdcard_options opt;
  opt.size = 4ull << 30;
  sdcard* made = sdcard_open(path("card.img"), SDCARD_SDHC, opt, &error);
  ASSERT_NE(made, nullptr) << error;
  sdcard_close(made);
  ASSERT_TRUE(board_run_verb("card_insert 0 " + path("card.img") + " sdhc class 4", &error)) << error;
  ASSERT_NE(sdcard_in_slot(0), nullptr);
  // The detect line is active low: 0 with a card in the socket, 1 when it is empty.
  EXPECT_EQ(sdhc_card_detect_level(0), 0);
  EXPECT_FALSE(sdcard_write_protect_switch(sdcard_in_slot(0)));
  ASSERT_TRUE(board_run_verb("card_wp 0 on", &error)) << error;
  EXPECT_TRUE(sdcard_write_protect_switch(sdcard_in_slot(0)));
  EXPECT_FALSE(board_run_verb("card_wp 2 on", &error));
  ASSERT_TRUE(board_run_verb("card_eject 0", &error)) << error;
  EXPECT_EQ(sdcard_in_slot(0), nullptr);
  EXPECT_EQ(sdhc_card_detect_level(0), 1);
}

// The event script's faults: card_fault makes the next commands of an index go unanswered, card_cut
// lets that many more blocks reach the image; bad words are refused with nothing changed.
TEST_F(SdCard, EventScriptVerbsInjectFaultsAndCutThePower) {
  sdhc_attach();
  std::string error;
  sdcard_options opt;
  opt.size = 4ull << 30;
  sdcard_close(sdcard_open(path("card.img"), SDCARD_SDHC, opt, &error));
  ASSERT_TRUE(board_run_verb("card_insert 0 " + path("card.img") + " sdhc", &error)) << error;
  // The card is borrowed from the slot so that send() and to_transfer() can talk to it directly.
  card = sdcard_in_slot(0);
  ASSERT_NE(card, nullptr);
  // In order: an unknown fault, a count of zero, a command index out of range, a word too many, a
  // slot that does not exist, a missing count and a count that is no number.
  for (const char* bad : {"card_fault 0 bogus 1", "card_fault 0 data_crc 0", "card_fault 0 data_crc 2 200",
                          "card_fault 0 data_crc 2 8 9", "card_fault 2 data_crc 1", "card_cut 0", "card_cut 0 x"})
    EXPECT_FALSE(board_run_verb(bad, &error)) << bad;
  ASSERT_TRUE(board_run_verb("card_fault 0 no_response 2 8", &error)) << error;
  // CMD0 passes without using up a fault, as the two faults are tied to index 8.
  send(0, 0);
  EXPECT_FALSE(send(8, 0x1aa).answered);
  EXPECT_FALSE(send(8, 0x1aa).answered);
  EXPECT_TRUE(send(8, 0x1aa).answered) << "two faults, then the card answers again";
  to_transfer();
  ASSERT_TRUE(board_run_verb("card_cut 0 1", &error)) << error;
  ASSERT_TRUE(send(25, 10, FAST_BUS).answered);
  uint8_t block[512] = {};
  int programmed = 0;
  // Three blocks are tried with a cut after one, so the count must stop at 1.
  for (int i = 0; i < 3; i++) {
    sim_time_t t;
    if (sdcard_write_block(card, block, 512, FAST_BUS, &t) != SDCARD_DATA_OK) break;
    if (sdcard_program_block(card) != SDCARD_DATA_OK) break;
    programmed++;
  }
  EXPECT_EQ(programmed, 1);
  ASSERT_TRUE(board_run_verb("card_eject 0", &error)) << error;
  // The eject took the card away, so TearDown must not be handed the old pointer.
  card = nullptr;
}

// Uses no fixture, because the pin level comes from the GPIO model of a full board and the fixture
// builds a bare one.
TEST(SdCardBoard, DetectSwitchDrivesGpio67OnAFullBoard) {
  board_config cfg;
  board_create(cfg);
  std::string img = scratch_dir("sdcard_test") + "/card.img";
  EXPECT_TRUE(gpio_model_pin_level(SDHC_CD_GPIO)) << "empty socket: the pull-up";
  sdcard_options opt;
  opt.size = 4ull << 30;
  ASSERT_EQ(sdcard_insert(0, img, SDCARD_SDHC, opt), 0);
  EXPECT_FALSE(gpio_model_pin_level(SDHC_CD_GPIO));
  EXPECT_EQ(sdcard_eject(0), 0);
  EXPECT_TRUE(gpio_model_pin_level(SDHC_CD_GPIO));
}

}   // namespace
