// The card layer against the SD host controller and card models: initialisation of every card kind to
// its bus width and clock, the card record beside the model's registers, block transfers with the
// pre-erase count, the last-block read, injected faults with their codes and texts, and the host's
// refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "chips/sdcard.h"
#include "harness.h"
#include "io.h"
#include "sd_bench.h"
#include "sdmmc.h"
#include "soc/sdhc.h"
#include "tests/harness/scratch_dir.h"

namespace {

constexpr uint32_t BUF = 0xc0300000u;

struct SdLayer : ::testing::Test {
  std::string dir;
  void SetUp() override { dir = scratch_dir("sdmmc_test"); }
  void TearDown() override {
    sdcard_eject(0);
    sdcard_eject(1);
  }
  std::string image() const { return dir + "/card.img"; }
  void insert(sdcard_kind kind, uint64_t size, sdcard_options opt = {}) {
    opt.size = size;
    ASSERT_EQ(sdcard_insert(0, image(), kind, opt), 0);
  }
  // Host start-up, then the card in slot 0 initialised as the storage task does.
  void run_initialised(const std::function<void(sdmmc_host_t*, sdmmc_slot_t*)>& body, int* init_err = nullptr) {
    ASSERT_TRUE(sd_bench_run([&] {
      sdquv_host_init(0);
      sdmmc_host_t* host = sdmmc_get_host(0);
      sdmmc_slot_t* card = &host->slots[0];
      card->present = 1;
      int err = sdmmc_init_card(host, card, 20, 0);
      if (init_err) *init_err = err;
      if (err == 0) body(host, card);
    }));
  }
  // Initialises the card and hands back a copy of its record and the clock the host runs.
  int init_record(sdmmc_slot_t* rec, uint32_t* actual_hz) {
    int err = -999;
    run_initialised(
        [&](sdmmc_host_t* host, sdmmc_slot_t* card) {
          *rec = *card;
          *actual_hz = host->ios.actual_clock;
        },
        &err);
    return err;
  }
  // A 4 GB MMC in a socket carrying this many data lines, initialised; a copy of its record.
  int init_mmc_in_socket(int lines, sdmmc_slot_t* rec) {
    insert(SDCARD_MMC, 4ull << 30);
    sdhc_set_data_lines(0, lines);
    int err = -999;
    run_initialised([&](sdmmc_host_t*, sdmmc_slot_t* card) { *rec = *card; }, &err);
    return err;
  }
};

uint64_t reg_bits(const uint8_t* reg, int start, int len) {
  uint64_t v = 0;
  for (int i = 0; i < len; i++) v |= static_cast<uint64_t>((reg[15 - (start + i) / 8] >> ((start + i) % 8)) & 1) << i;
  return v;
}

struct init_case {
  friend void PrintTo(const init_case& c, std::ostream* os) { *os << c.name; }
  const char* name;
  sdcard_kind kind;
  uint64_t size;
  bool v1;
  bool block_addressed;
};
class SdLayerInit : public SdLayer, public ::testing::WithParamInterface<init_case> {};

TEST_P(SdLayerInit, CardInitialisesToFourBitsAtTheChosenClockAndTheRecordMatchesTheCard) {
  const init_case& ic = GetParam();
  sdcard_options opt;
  opt.sd_v1 = ic.v1;
  insert(ic.kind, ic.size, opt);
  sdmmc_slot_t rec{};
  uint32_t actual = 0;
  int err = init_record(&rec, &actual);
  ASSERT_EQ(err, 0);
  EXPECT_TRUE(rec.initialised);
  EXPECT_TRUE(rec.is_sd);
  EXPECT_EQ(rec.bus_width, 4u);
  EXPECT_EQ(rec.desired_clock, 25000);
  EXPECT_EQ(actual, 24000000u);
  EXPECT_EQ(rec.version2, ic.v1 ? 0u : 1u);
  EXPECT_EQ(rec.block_addressed, ic.block_addressed ? 1u : 0u);
  EXPECT_EQ(rec.capacity, sdcard_capacity(sdcard_in_slot(0)));
  sdcard_registers regs;
  sdcard_get_registers(sdcard_in_slot(0), &regs);
  EXPECT_EQ(rec.rca, regs.rca);
  EXPECT_EQ(rec.cid.mid, reg_bits(regs.cid, 120, 8));
  EXPECT_EQ(rec.cid.psn, reg_bits(regs.cid, 24, 32));
  EXPECT_EQ(memcmp(rec.cid.pnm, regs.cid + 3, 6), 0);
  EXPECT_EQ(rec.csd.c_size, reg_bits(regs.csd, ic.block_addressed ? 48 : 62, ic.block_addressed ? 22 : 12));
  EXPECT_EQ(rec.max_rate, 25000000u);
  EXPECT_EQ(regs.bus_width, 4);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SdLayerInit,
                         ::testing::Values(init_case{"sdsc_v1", SDCARD_SDSC, 64ull << 20, true, false},
                                           init_case{"sdsc", SDCARD_SDSC, 1ull << 30, false, false},
                                           init_case{"sdhc", SDCARD_SDHC, 8ull << 30, false, true},
                                           init_case{"sdxc_64g", SDCARD_SDXC, 64ull << 30, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A byte-addressed card whose CSD claims more than its 32-bit byte addresses reach (READ_BL_LEN 12:
// 8 GB) is kept to the 4 GB it can be addressed in; a sector past them would wrap onto its start.
class SdLayerByteAddressed : public SdLayer, public ::testing::WithParamInterface<sdcard_kind> {};

TEST_P(SdLayerByteAddressed, CardClaimingMoreThanItsAddressesReachIsKeptTo4GB) {
  insert(GetParam(), 16ull << 20);
  sdcard_registers regs;
  sdcard_get_registers(sdcard_in_slot(0), &regs);
  auto put = [&](int start, int len, uint32_t v) {
    for (int i = 0; i < len; i++) {
      uint8_t& byte = regs.csd[15 - (start + i) / 8];
      uint8_t bit = static_cast<uint8_t>(1u << ((start + i) % 8));
      byte = static_cast<uint8_t>((v >> i) & 1 ? byte | bit : byte & ~bit);
    }
  };
  put(62, 12, 4095);   // C_SIZE
  put(47, 3, 7);       // C_SIZE_MULT
  put(80, 4, 12);      // READ_BL_LEN
  sdcard_set_registers(sdcard_in_slot(0), regs.cid, regs.csd, regs.scr, regs.ext_csd, 0);
  sdmmc_slot_t rec{};
  int err = -999;
  run_initialised([&](sdmmc_host_t*, sdmmc_slot_t* card) { rec = *card; }, &err);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(rec.block_addressed, 0u);
  EXPECT_EQ(rec.csd.read_bl_len, 12);
  EXPECT_EQ(rec.capacity, 4ull << 30);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SdLayerByteAddressed, ::testing::Values(SDCARD_SDSC, SDCARD_MMC),
                         [](const auto& info) { return std::string(info.param == SDCARD_SDSC ? "sdsc" : "mmc"); });

TEST_F(SdLayer, HighSpeedBootParameterSwitchesTheCardTo50MHz) {
  bench().boot_params = {"sdspeed=high"};
  insert(SDCARD_SDHC, 4ull << 30);
  sdmmc_slot_t rec{};
  uint32_t actual = 0;
  int err = init_record(&rec, &actual);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(rec.high_speed, 1u);
  EXPECT_EQ(rec.desired_clock, 50000);
  EXPECT_EQ(actual, 48000000u);
}

TEST_F(SdLayer, MmcFallsBackFromEightBitsToFourInAFourLineSocket) {
  insert(SDCARD_MMC, 4ull << 30);
  sdmmc_slot_t rec{};
  int err = -999;
  run_initialised([&](sdmmc_host_t*, sdmmc_slot_t* card) { rec = *card; }, &err);
  ASSERT_EQ(err, 0);
  EXPECT_TRUE(rec.is_mmc);
  EXPECT_EQ(rec.bus_width, 4u);
  EXPECT_EQ(rec.bustest_failed, 2u) << "the 8-bit test failed once";
  EXPECT_EQ(rec.attempts, 1u);
  EXPECT_EQ(rec.mmc_sector_mode, 1u);
  EXPECT_EQ(rec.capacity, 4ull << 30) << "from EXT_CSD SEC_COUNT";
  sdcard_registers regs;
  sdcard_get_registers(sdcard_in_slot(0), &regs);
  EXPECT_EQ(regs.bus_width, 4);
}

TEST_F(SdLayer, MmcReachesEightBitsWhereTheSocketCarriesThem) {
  sdmmc_slot_t rec{};
  ASSERT_EQ(init_mmc_in_socket(8, &rec), 0);
  EXPECT_EQ(rec.bus_width, 8u);
  EXPECT_EQ(rec.attempts, 0u);
  EXPECT_EQ(rec.high_speed, 1u);
}

// A one-line socket: the 8-bit and then the 4-bit bus test fail, each attempt at half the clock of
// the one before. The last, at 13 MHz, does not switch the card to high speed (the power cycle
// between attempts took it back to default timing), and the record must not claim it.
TEST_F(SdLayer, MmcAtDefaultTimingAfterFailedAttemptsIsNotRecordedAtHighSpeed) {
  sdmmc_slot_t rec{};
  ASSERT_EQ(init_mmc_in_socket(1, &rec), 0);
  EXPECT_EQ(rec.bus_width, 1u);
  EXPECT_EQ(rec.attempts, 2u);
  EXPECT_EQ(rec.desired_clock, 13000);
  sdcard_registers regs;
  sdcard_get_registers(sdcard_in_slot(0), &regs);
  EXPECT_FALSE(regs.high_speed);
  EXPECT_EQ(rec.high_speed, 0u) << "the card runs default timing";
}

TEST_F(SdLayer, MultiBlockWritesCarryThePreEraseCountAndLandOnTheImage) {
  insert(SDCARD_SDHC, 4ull << 30);
  auto* src = static_cast<uint8_t*>(dram_ptr(BUF));
  for (int i = 0; i < 16 * 512; i++) src[i] = static_cast<uint8_t>(i * 13 + 5);
  int werr = -999, rerr = -999;
  run_initialised([&](sdmmc_host_t* host, sdmmc_slot_t* card) {
    sdcard_trace_clear(sdcard_in_slot(0));
    werr = sd_app_set_wr_blk_erase_count(host, card, 16);
    if (werr == 0) werr = sdmmc_write_multiple_block(host, card, 2048, 16, src);
    rerr = sdmmc_read_multiple_block(host, card, 2048, 16, static_cast<uint8_t*>(dram_ptr(BUF + 0x10000)));
  });
  EXPECT_EQ(werr, 0);
  EXPECT_EQ(rerr, 0);
  EXPECT_EQ(memcmp(dram_ptr(BUF), dram_ptr(BUF + 0x10000), 16 * 512), 0);
  const auto& t = sdcard_trace(sdcard_in_slot(0));
  ASSERT_GE(t.size(), 4u);
  EXPECT_TRUE(t[1].app && t[1].index == 23 && t[1].arg == 16);
  EXPECT_EQ(t[2].index, 25);
  EXPECT_EQ(t[2].blocks, 16u);
  std::string expect = dir + "/expect.bin";
  FILE* f = fopen(expect.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(src, 1, 16 * 512, f);
  fclose(f);
  EXPECT_EQ(system(("cmp -s -i 1048576:0 -n 8192 " + image() + " " + expect).c_str()), 0);
}

TEST_F(SdLayer, ReadEndingAtTheLastBlockSucceedsDespiteOutOfRange) {
  insert(SDCARD_SDHC, 4ull << 30);
  int last = -999, elsewhere = -999;
  uint32_t blocks = static_cast<uint32_t>((4ull << 30) / 512);
  run_initialised([&](sdmmc_host_t* host, sdmmc_slot_t* card) {
    last = sdmmc_read_multiple_block(host, card, blocks - 8, 8, static_cast<uint8_t*>(dram_ptr(BUF)));
    elsewhere = sdmmc_read_multiple_block(host, card, 100, 8, static_cast<uint8_t*>(dram_ptr(BUF)));
  });
  EXPECT_EQ(last, 0);
  EXPECT_EQ(elsewhere, 0);
}

// The card layer initialises again a card that is selected and working: the set-mode request of the
// card manager, the recovery of a failing transfer and a plain second call. The card must come back
// with its data where it was.
struct reinit_case {
  friend void PrintTo(const reinit_case& c, std::ostream* os) { *os << c.name; }
  const char* name;
  sdcard_kind kind;
  uint64_t size;
  int (*again)(sdmmc_host_t* host, sdmmc_slot_t* card);
};
class SdLayerReinit : public SdLayer, public ::testing::WithParamInterface<reinit_case> {};

int reinit_by_set_mode(sdmmc_host_t*, sdmmc_slot_t*) { return bench().slots[3]->set_mode(0); }
int reinit_one_attempt(sdmmc_host_t* host, sdmmc_slot_t* card) { return sdmmc_init_card(host, card, -1, 0); }
// Three bad blocks use up the read's retries; a card with a known format is then recovered.
int reinit_by_recovery(sdmmc_host_t* host, sdmmc_slot_t* card) {
  card->partition_type = 1;
  sdcard_inject(sdcard_in_slot(0), SDCARD_FAULT_DATA_CRC, -1, 3);
  return sdmmc_read_multiple_block(host, card, 64, 2, static_cast<uint8_t*>(dram_ptr(BUF)));
}

TEST_P(SdLayerReinit, ASelectedCardInitialisesAgainAndKeepsItsData) {
  const reinit_case& rc = GetParam();
  insert(rc.kind, rc.size);
  int again = -999, read = -999;
  uint32_t rca_before = 0;
  uint8_t before[1024], after[1024];
  run_initialised([&](sdmmc_host_t* host, sdmmc_slot_t* card) {
    auto* buf = static_cast<uint8_t*>(dram_ptr(BUF));
    memset(buf, 0x5c, 1024);
    if (sdmmc_write_multiple_block(host, card, card->block_addressed ? 64 : 64 * 512, 2, buf) != 0) return;
    memcpy(before, buf, 1024);
    rca_before = card->rca;
    again = rc.again(host, card);
    memset(buf, 0, 1024);
    read = sdmmc_read_multiple_block(host, card, card->block_addressed ? 64 : 64 * 512, 2, buf);
    memcpy(after, buf, 1024);
  });
  ASSERT_NE(rca_before, 0u);
  EXPECT_EQ(again, 0);
  EXPECT_EQ(read, 0);
  EXPECT_EQ(memcmp(before, after, 1024), 0);
  sdcard_registers regs;
  sdcard_get_registers(sdcard_in_slot(0), &regs);
  EXPECT_EQ(regs.state, 4) << "the card is back in the transfer state";
}

INSTANTIATE_TEST_SUITE_P(Paths, SdLayerReinit,
                         ::testing::Values(reinit_case{"set_mode_sdhc", SDCARD_SDHC, 4ull << 30, reinit_by_set_mode},
                                           reinit_case{"set_mode_sdsc", SDCARD_SDSC, 256ull << 20, reinit_by_set_mode},
                                           reinit_case{"second_call_sdhc", SDCARD_SDHC, 4ull << 30, reinit_one_attempt},
                                           reinit_case{"second_call_mmc", SDCARD_MMC, 1ull << 30, reinit_one_attempt},
                                           reinit_case{"recovery_sdhc", SDCARD_SDHC, 4ull << 30, reinit_by_recovery}),
                         [](const auto& info) { return std::string(info.param.name); });

struct fault_case {
  friend void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }
  const char* name;
  sdcard_fault_kind kind;
  int index;
  int count;
  int want;
  const char* text;
};
class SdLayerFault : public SdLayer, public ::testing::WithParamInterface<fault_case> {};

TEST_P(SdLayerFault, GivesTheCodeAndLogsItsText) {
  const fault_case& fc = GetParam();
  insert(SDCARD_SDHC, 4ull << 30);
  int err = -999;
  run_initialised([&](sdmmc_host_t* host, sdmmc_slot_t* card) {
    bench().errors.clear();
    sdcard_inject(sdcard_in_slot(0), fc.kind, fc.index, fc.count);
    uint32_t st = 0;
    err = fc.index == 13 ? sdmmc_send_status(host, card, &st)
                         : sdmmc_read_single_block(host, card, 0, static_cast<uint8_t*>(dram_ptr(BUF)));
  });
  EXPECT_EQ(err, fc.want);
  ASSERT_FALSE(bench().errors.empty());
  EXPECT_EQ(bench().errors.back().code, fc.want);
  EXPECT_EQ(bench().errors.back().text, fc.text);
  EXPECT_EQ(bench().errors.back().slot, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SdLayerFault,
    ::testing::Values(fault_case{"status_timeout", SDCARD_FAULT_NO_RESPONSE, 13, 1, -1, "Timeout in SD I/O."},
                      fault_case{"status_crc", SDCARD_FAULT_RESPONSE_CRC, 13, 1, -2, "CRC error in SD I/O."},
                      fault_case{"read_crc_three_times", SDCARD_FAULT_DATA_CRC, -1, 3, -2, "CRC error in SD I/O."},
                      // The card does not take the read at all: no data phase follows, and the
                      // command's own time-out is the answer (not the controller's after 5 s).
                      fault_case{"read_unanswered", SDCARD_FAULT_NO_RESPONSE, 17, 3, -1, "Timeout in SD I/O."}),
    [](const auto& info) { return std::string(info.param.name); });

// A card of a known format whose blocks fail: the recovery identifies it again, and a block that
// fails in that identification's own read test ends the recovery (it nested without end on a card
// whose every block fails, and the write never failed upward). The write reports the error within a
// few simulated seconds; once the card answers again its next command identifies it anew and reads
// what was written before.
struct dying_case {
  friend void PrintTo(const dying_case& c, std::ostream* os) { *os << c.name; }
  const char* name;
  int bad_blocks;    // data blocks that fail from the write on
  bool comes_back;   // the card answers again after them
};
class SdLayerDying : public SdLayer, public ::testing::WithParamInterface<dying_case> {};

TEST_P(SdLayerDying, AFailingWriteReportsItsErrorAndTheCardComesBackWhenItAnswers) {
  const dying_case& dc = GetParam();
  insert(SDCARD_SDHC, 4ull << 30);
  int write = 0, read = -999;
  SYSTIM t0 = 0, t1 = 0;
  uint8_t first[512] = {};
  run_initialised([&](sdmmc_host_t* host, sdmmc_slot_t* card) {
    auto* buf = static_cast<uint8_t*>(dram_ptr(BUF));
    memset(buf, 0x3a, 1024);
    if (sdmmc_write_multiple_block(host, card, 64, 2, buf) != 0) return;
    card->partition_type = 11;
    sdcard_inject(sdcard_in_slot(0), SDCARD_FAULT_DATA_CRC, -1, dc.bad_blocks);
    memset(buf, 0xc5, 1024);
    get_tim(&t0);
    write = sdmmc_write_multiple_block(host, card, 128, 2, buf);
    get_tim(&t1);
    if (!dc.comes_back) return;
    memset(buf, 0, 1024);
    read = sdmmc_read_multiple_block(host, card, 64, 2, buf);
    memcpy(first, buf, 512);
  });
  EXPECT_LT(write, 0) << "the write fails upward";
  EXPECT_LT(t1 - t0, 5000u) << "milliseconds";
  if (!dc.comes_back) return;
  EXPECT_EQ(read, 0);
  EXPECT_EQ(first[0], 0x3a);
  EXPECT_EQ(first[511], 0x3a);
}

INSTANTIATE_TEST_SUITE_P(Cards, SdLayerDying,
                         ::testing::Values(dying_case{"every_block_fails", 1000000, false},
                                           dying_case{"a_burst_of_nine", 9, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SdLayer, WriteToACardProtectedWriteGivesTheWriteProtectCode) {
  insert(SDCARD_SDHC, 4ull << 30);
  int err = -999;
  run_initialised([&](sdmmc_host_t* host, sdmmc_slot_t* card) {
    sdcard_set_temporary_write_protect(sdcard_in_slot(0), true);
    bench().errors.clear();
    err = sdmmc_write_multiple_block(host, card, 0, 4, static_cast<uint8_t*>(dram_ptr(BUF)));
  });
  EXPECT_EQ(err, -205);
  ASSERT_FALSE(bench().errors.empty());
  EXPECT_EQ(bench().errors.back().text, sdmmc_strerror(-205));
}

TEST_F(SdLayer, RequestWithoutACardFailsWithoutTouchingTheSharedUnit) {
  int cmd_err = 0, locks = -1;
  ASSERT_TRUE(sd_bench_run([&] {
    sdquv_host_init(0);
    sdmmc_host_t* host = sdmmc_get_host(0);
    int before = bench().fio_locks;
    sdmmc_cmd_t cmd{};
    cmd.opcode = 13;
    cmd.resp_type = SDMMC_RSP_R1;
    cmd.timeout = 100;
    sdmmc_req_t req{&cmd, nullptr, nullptr};
    sdquv_request(host, 0, &req);
    cmd_err = cmd.error;
    locks = bench().fio_locks - before;
  }));
  EXPECT_EQ(cmd_err, SDMMC_ERR_NO_CARD);
  EXPECT_EQ(locks, 0);
}

TEST_F(SdLayer, DataCrossingA512KBoundaryIsRefusedBeforeAnyRegisterWrite) {
  insert(SDCARD_SDHC, 4ull << 30);
  int cmd_err = 0;
  run_initialised([&](sdmmc_host_t* host, sdmmc_slot_t*) {
    sdmmc_cmd_t cmd{};
    cmd.opcode = 17;
    cmd.resp_type = SDMMC_RSP_R1;
    cmd.timeout = 100;
    sdmmc_data_t data{};
    data.buf = dram_ptr(0xc0380000u - 256);
    data.blksz = 512;
    data.blocks = 1;
    sdmmc_req_t req{&cmd, nullptr, &data};
    sdquv_request(host, 0, &req);
    cmd_err = cmd.error;
  });
  EXPECT_EQ(cmd_err, SDMMC_ERR_INVALID);
  bool warned = false;
  for (const std::string& l : harness_prints()) warned |= l.find("crosses 512KB DMA boundary") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(SdLayer, SingleBlockReadIntoAStraddlingBufferGoesThroughABounceBuffer) {
  insert(SDCARD_SDHC, 4ull << 30);
  auto* src = static_cast<uint8_t*>(dram_ptr(BUF));
  for (int i = 0; i < 512; i++) src[i] = static_cast<uint8_t>(i ^ 0x5a);
  int werr = -999, rerr = -999, nobuf = -999;
  uint8_t* straddle = static_cast<uint8_t*>(dram_ptr(0xc0380000u - 256));
  run_initialised([&](sdmmc_host_t* host, sdmmc_slot_t* card) {
    werr = sdmmc_write_block(host, card, 77, src);
    rerr = sdmmc_read_single_block(host, card, 77, straddle);
    bench().fail_align_buf = true;
    nobuf = sdmmc_read_single_block(host, card, 77, straddle);
  });
  EXPECT_EQ(werr, 0);
  EXPECT_EQ(rerr, 0);
  EXPECT_EQ(memcmp(straddle, src, 512), 0);
  EXPECT_EQ(nobuf, SDMMC_ERR_NO_BUFFER);
  EXPECT_EQ(bench().errors.back().text, "Allocate memory buffer failed.");
}

// A high-capacity card whose CMD8 answer is lost is asked without the high-capacity bit and so never
// leaves busy: the attempt gives up once the card is past its second of initialisation, not after
// 3000 polls (some 9 s at the identification clock), and the next one brings the card up.
TEST_F(SdLayer, HighCapacityCardWithALostCmd8AnswerIsGivenUpAfterItsReadyTime) {
  insert(SDCARD_SDHC, 8ull << 30);
  sdcard_inject(sdcard_in_slot(0), SDCARD_FAULT_NO_RESPONSE, 8, 1);
  sdmmc_slot_t rec{};
  int err = -999;
  SYSTIM start = 0, end = 0;
  ASSERT_TRUE(sd_bench_run([&] {
    sdquv_host_init(0);
    sdmmc_host_t* host = sdmmc_get_host(0);
    sdmmc_slot_t* card = &host->slots[0];
    card->present = 1;
    get_tim(&start);
    err = sdmmc_init_card(host, card, 20, 0);
    get_tim(&end);
    rec = *card;
  }));
  ASSERT_EQ(err, 0);
  EXPECT_EQ(rec.attempts, 1u);
  EXPECT_EQ(rec.block_addressed, 1u);
  EXPECT_EQ(rec.capacity, sdcard_capacity(sdcard_in_slot(0)));
  // The first attempt's polls for a little over a second, the 300 ms power cycle, the second attempt.
  EXPECT_GT(end - start, 1300u);
  EXPECT_LT(end - start, 1800u);
}

// The card layer identifies again whatever card now sits under the record: one swapped in while the
// storage task did not look (the SD test mode suspends it) takes no addressing from the card before.
struct swap_case {
  friend void PrintTo(const swap_case& c, std::ostream* os) { *os << c.name; }
  const char* name;
  sdcard_kind before, after;
  uint64_t before_size, after_size;
  bool block_addressed;   // the card swapped in
};
class SdLayerSwap : public SdLayer, public ::testing::WithParamInterface<swap_case> {};

TEST_P(SdLayerSwap, ACardSwappedUnderTheRecordIsAddressedAsItself) {
  const swap_case& sc = GetParam();
  insert(sc.before, sc.before_size);
  sdmmc_slot_t rec{};
  int err = -999;
  run_initialised([&](sdmmc_host_t* host, sdmmc_slot_t* card) {
    sdcard_options opt;
    opt.size = sc.after_size;
    if (sdcard_insert(0, dir + "/other.img", sc.after, opt) != 0) return;
    err = sdmmc_init_card(host, card, 1, 0);
    rec = *card;
  });
  ASSERT_EQ(err, 0);
  EXPECT_EQ(rec.block_addressed, sc.block_addressed ? 1u : 0u);
  EXPECT_EQ(rec.capacity, sdcard_capacity(sdcard_in_slot(0)));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SdLayerSwap,
    ::testing::Values(swap_case{"sdhc_then_sdsc", SDCARD_SDHC, SDCARD_SDSC, 4ull << 30, 1ull << 30, false},
                      swap_case{"mmc_sectors_then_mmc_bytes", SDCARD_MMC, SDCARD_MMC, 4ull << 30, 1ull << 30, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An MMC in sector mode tells its size in EXT_CSD alone: one that says no sectors is not a card of
// no sectors but one that cannot be used.
TEST_F(SdLayer, MmcInSectorModeWithoutASectorCountIsRefused) {
  insert(SDCARD_MMC, 4ull << 30);
  sdcard_registers regs;
  sdcard_get_registers(sdcard_in_slot(0), &regs);
  memset(regs.ext_csd + 212, 0, 4);
  sdcard_set_registers(sdcard_in_slot(0), regs.cid, regs.csd, regs.scr, regs.ext_csd, 1);
  sdmmc_slot_t rec{};
  int err = -999;
  ASSERT_TRUE(sd_bench_run([&] {
    sdquv_host_init(0);
    sdmmc_host_t* host = sdmmc_get_host(0);
    sdmmc_slot_t* card = &host->slots[0];
    card->present = 1;
    err = sdmmc_init_card(host, card, 2, 0);
    rec = *card;
  }));
  EXPECT_EQ(err, SDMMC_ERR_UNUSABLE);
  EXPECT_FALSE(rec.initialised);
}

TEST_F(SdLayer, SdioCardInitialisesAsSdioWithItsCisPointers) {
  sdcard_options opt;
  opt.sdio_functions = 1;
  ASSERT_EQ(sdcard_insert(0, "", SDCARD_SDIO, opt), 0);
  sdmmc_slot_t rec{};
  int err = -999;
  run_initialised([&](sdmmc_host_t*, sdmmc_slot_t* card) { rec = *card; }, &err);
  ASSERT_EQ(err, 0);
  EXPECT_TRUE(rec.is_sdio);
  EXPECT_TRUE(rec.initialised);
  EXPECT_EQ(rec.capacity, 0u);
  EXPECT_EQ(rec.sdio_funcs, 1);
  EXPECT_EQ(rec.cis_ptr[0], 0x1000u);
  EXPECT_EQ(rec.cis_ptr[1], 0x1100u);
}

TEST_F(SdLayer, RegistrationPostsTheInsertOfACardPresentAtStartUp) {
  insert(SDCARD_SDHC, 4ull << 30);
  ASSERT_TRUE(sd_bench_run([&] { sdquv_host_init(0); }));
  ASSERT_EQ(bench().stk_posts.size(), 1u);
  EXPECT_EQ(bench().stk_posts[0], 0x00030001u);
}

TEST(SdErrors, TextsAndTimeoutTables) {
  EXPECT_STREQ(sdmmc_strerror(0), "No error.");
  EXPECT_STREQ(sdmmc_strerror(-214), "Resvered (17th bit)");
  EXPECT_EQ(sdmmc_strerror(-6), nullptr);
  EXPECT_EQ(std::string(sdmmc_strerror(-200)).substr(0, 12), "The command\x92");
  uint32_t ms = 0;
  EXPECT_EQ(sdmmc_set_timeout(0, 3, 10), -1);
  EXPECT_EQ(sdmmc_get_timeout(0, 2, &ms), 0);
  EXPECT_EQ(ms, 5000u);
  EXPECT_EQ(sdmmc_set_timeout(2, 1, 250), 0);
  EXPECT_EQ(sdmmc_get_timeout(2, 1, &ms), 0);
  EXPECT_EQ(ms, 250u);
}

}   // namespace
