// The boot programs' SD/MMC driver and sector medium, from a program of their own on the board's SD
// host and card models: identification of each card kind, the firmware partitions on the medium,
// transfers split and bounced at the 512 KB DMA regions (seen in the card's command trace), and the
// failures with their console texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bld_board.h"
#include "expect_in_order.h"
#include "chips/sdcard.h"
#include "sim.h"
#include "io.h"
#include "soc/sdhc.h"
#include "src/boot/bld/hal.h"
#include "src/boot/bld/sdmmc.h"
#include "tests/harness/card_boot_layout.h"
#include "tests/harness/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t WORK = 0xc0200000u;
constexpr uint32_t REGION_END = 0xc0480000u;   // a 512 KB DMA boundary
constexpr uint32_t DATA_SECTOR = 14344;        // the ROM partition's first sector

void put(const char* s) { boot::uart_putstr(s); }
void put_num(const char* what, uint32_t v) {
  put(what);
  boot::uart_putdec(v);
  put("\r\n");
}
void put_hex(const char* what, uint32_t v) {
  put(what);
  boot::uart_puthex(v);
  put("\r\n");
}

// What the probe does after identifying the card (set by each case before the power-on).
int g_probe_kind = 0;

void sdmmc_probe_main(uint32_t, uint32_t, uint32_t) {
  using namespace boot;
  uart_init();
  timer_init();
  sdmmc_set_work_area(WORK);
  sdcard* card = sdhc_socket_card(0);
  int r = sm_dev_init(SDMMC_TYPE_SLOT);
  put_num("init ", uint32_t(-r));
  put_num("init done at ms ", uint32_t(sim_now() / SIM_MS));
  int acmd41 = 0, cmd1 = 0;
  if (card)
    for (const sdcard_trace_entry& e : sdcard_trace(card)) {
      acmd41 += e.app && e.index == 41;
      cmd1 += !e.app && e.index == 1;
    }
  put_num("acmd41 ", uint32_t(acmd41));
  put_num("cmd1 ", uint32_t(cmd1));
  if (r == 0) {
    put_num("high capacity ", g_sdmmc.high_capacity);
    put_num("rca ", g_sdmmc.rca);
    put_num("total ", sm_total_sectors());
    for (int i = 0; i < SM_PARTS; i++) {
      put_num("part first ", sm_get_part(i)->first);
      put_num("part sectors ", sm_get_part(i)->sectors);
    }
    put(sm_get_part(14) ? "part 14 given\r\n" : "part 14 refused\r\n");
    // 1536 bytes into a buffer that starts one sector before a region boundary: one bounced sector,
    // then a two-sector transfer.
    sdcard_trace_clear(card);
    r = sm_read(DATA_SECTOR, REGION_END - 512, 1536);
    put_num("read ", uint32_t(-r));
    put_hex("crc ", crc32(phys(REGION_END - 512), 1536));
    for (const sdcard_trace_entry& e : sdcard_trace(card))
      if (e.index == 17 || e.index == 18) {
        put_num("read cmd ", e.index);
        put_num("arg ", e.arg);
        put_num("blocks ", e.blocks);
      }
    // 700 bytes written: the last sector padded with zeros.
    memset(phys(0xc0300000), 0x5a, 1024);
    r = sm_write(DATA_SECTOR + 100, 0xc0300000, 700);
    put_num("write ", uint32_t(-r));
    memset(phys(0xc0300000), 0, 1024);
    sm_read(DATA_SECTOR + 100, 0xc0300000, 1024);
    put_hex("written crc ", crc32(phys(0xc0300000), 1024));
    if (g_probe_kind == 2) {
      // A block damaged in the middle of a four-sector read and write: each fails, and the next one of
      // each goes through.
      sdcard_inject(card, SDCARD_FAULT_DATA_CRC, -1, 1);
      put_num("damaged read ", uint32_t(-sm_read(DATA_SECTOR, 0xc0300000, 2048)));
      memset(phys(0xc0300000), 0, 2048);
      put_num("next read ", uint32_t(-sm_read(DATA_SECTOR, 0xc0300000, 2048)));
      put_hex("next crc ", crc32(phys(0xc0300000), 2048));
      memset(phys(0xc0300000), 0x33, 2048);
      sdcard_inject(card, SDCARD_FAULT_DATA_CRC, -1, 1);
      put_num("damaged write ", uint32_t(-sm_write(DATA_SECTOR + 200, 0xc0300000, 2048)));
      put_num("next write ", uint32_t(-sm_write(DATA_SECTOR + 200, 0xc0300000, 2048)));
      memset(phys(0xc0300000), 0, 2048);
      put_num("read back ", uint32_t(-sm_read(DATA_SECTOR + 200, 0xc0300000, 2048)));
      put_hex("written crc ", crc32(phys(0xc0300000), 2048));
    }
    if (g_probe_kind == 3) {
      // Transfers the card does not carry out, each followed by a sound read of the same card: its
      // answer must not be taken for the failure's.
      const uint32_t total = sm_total_sectors(), buf = 0xc0300000;
      struct refusal {
        const char* name;
        void (*before)(sdcard*);
        bool write;
        uint32_t sector, bytes;
      };
      static const refusal cases[] = {
          {"protected write", [](sdcard* c) { sdcard_set_temporary_write_protect(c, true); }, true, DATA_SECTOR + 300,
           512},
          {"protected multi write", [](sdcard* c) { sdcard_set_temporary_write_protect(c, true); }, true,
           DATA_SECTOR + 300, 2048},
          {"read past the end", nullptr, false, 0, 512},
          {"multi read past the end", nullptr, false, 1, 1024},
          {"block never comes", [](sdcard* c) { sdcard_inject(c, SDCARD_FAULT_DATA_TIMEOUT, -1, 1); }, false,
           DATA_SECTOR, 2048},
          {"damaged response to a multi read", [](sdcard* c) { sdcard_inject(c, SDCARD_FAULT_RESPONSE_CRC, 18, 1); },
           false, DATA_SECTOR, 2048},
          {"damaged response to a multi write", [](sdcard* c) { sdcard_inject(c, SDCARD_FAULT_RESPONSE_CRC, 25, 1); },
           true, DATA_SECTOR + 400, 2048},
          {"read of the last sectors", nullptr, false, 2, 1024},
      };
      for (const refusal& c : cases) {
        put(c.name);
        put("\r\n");
        memset(phys(buf), 0x77, c.bytes);
        if (c.before) c.before(card);
        // Sectors counted back from the card's end: 0 the one just past it.
        uint32_t sector = c.sector >= DATA_SECTOR ? c.sector : total - c.sector;
        r = c.write ? sm_write(sector, buf, c.bytes) : sm_read(sector, buf, c.bytes);
        put_num("result ", uint32_t(-r));
        sdcard_set_temporary_write_protect(card, false);
        memset(phys(buf), 0, 2048);
        put_num("next read ", uint32_t(-sm_read(DATA_SECTOR, buf, 2048)));
        put_hex("next crc ", crc32(phys(buf), 2048));
      }
      // What the protected writes were to change is as it was.
      sm_read(DATA_SECTOR + 300, buf, 2048);
      put_hex("protected crc ", crc32(phys(buf), 2048));
    }
    if (g_probe_kind == 1) {
      // A second MMC card addressed: the next relative address.
      r = sdmmc_init(SDMMC_TYPE_SLOT, 0);
      put_num("again ", uint32_t(-r));
      put_num("rca ", g_sdmmc.rca);
    }
  }
  uart_drain();
  cpu_halt("the SD probe has finished");
}
BOARD_PROGRAM(sdmmc_probe, sdmmc_probe_main);

uint32_t crc_of(const std::string& bytes) { return boot::crc32(bytes.data(), bytes.size()); }

class BldSdmmc : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = scratch_dir("bld_sdmmc"); }

  // A card image of 'bytes' with a pattern in its ROM partition's first sectors.
  std::string image(uint64_t bytes) {
    std::string path = dir_ + "/card.img";
    {
      std::ofstream f(path, std::ios::binary);
      data_.resize(128 * 512);
      for (size_t i = 0; i < data_.size(); i++) data_[i] = char(i * 7 + i / 512);
      f.seekp(std::streamoff(DATA_SECTOR) * 512);
      f.write(data_.data(), std::streamsize(data_.size()));
    }
    fs::resize_file(path, bytes);
    return path;
  }
  std::string probe(sdcard_kind kind, uint64_t bytes, int probe_kind = 0, sim_time_t ready_after = 5 * SIM_MS,
                    bool with_card = true, void (*tell)(sdcard*) = nullptr) {
    std::string path = image(bytes);
    return power_on(
        dir_, 30, "",
        [=] {
          g_probe_kind = probe_kind;
          if (sdcard* old = sdhc_socket_remove(0)) sdcard_close(old);
          if (!with_card) return;
          sdcard_options opt;
          opt.create = false;
          opt.ready_after = ready_after;
          std::string err;
          sdcard* c = sdcard_open(path, kind, opt, &err);
          if (c && tell) tell(c);
          if (c) sdhc_socket_insert(0, c);
        },
        "sdmmc_probe");
  }
  std::string dir_;
  std::string data_;
};

std::string line(const std::string& what, uint64_t v) { return what + std::to_string(v) + "\r\n"; }
std::string hex_line(const std::string& what, uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%08x", v);
  return what + b + "\r\n";
}

// Each card kind identifies, lays out the firmware partitions from its size, and reads the ROM
// partition's bytes through the bounce sector and a two-sector transfer, addressed as its kind wants.
TEST_F(BldSdmmc, CardsOfEachKindGiveThePartitionsAndBouncedReadsAtTheirAddresses) {
  struct kind_case {
    sdcard_kind kind;
    uint64_t bytes;
    uint32_t high_capacity, rca_min, arg_scale;
  };
  const kind_case cases[] = {{SDCARD_SDSC, 64ull << 20, 0, 1, 512},
                             {SDCARD_SDHC, 4ull << 30, 1, 1, 1},
                             {SDCARD_MMC, 64ull << 20, 0, 1, 512},
                             // Sector addressed: its size comes from its EXT_CSD, not the stand-in its CSD gives.
                             {SDCARD_MMC, 4ull << 30, 1, 1, 1}};
  for (const kind_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind);
    std::string out = probe(c.kind, c.bytes);
    uint32_t total = uint32_t(c.bytes / 512);
    std::vector<std::string> texts = {"init 0\r\n", line("high capacity ", c.high_capacity)};
    if (c.kind == SDCARD_MMC) texts.push_back("rca 1\r\n");
    texts.push_back(line("total ", total));
    for (const card_boot_part& p : card_boot_layout(total)) {
      texts.push_back(line("part first ", p.first));
      texts.push_back(line("part sectors ", p.sectors));
    }
    texts.push_back("part 14 refused\r\n");
    texts.push_back("read 0\r\n");
    texts.push_back(hex_line("crc ", crc_of(data_.substr(0, 1536))));
    texts.push_back(line("read cmd ", 17));
    texts.push_back(line("arg ", uint64_t(DATA_SECTOR) * c.arg_scale));
    texts.push_back(line("blocks ", 1));
    texts.push_back(line("read cmd ", 18));
    texts.push_back(line("arg ", uint64_t(DATA_SECTOR + 1) * c.arg_scale));
    texts.push_back(line("blocks ", 2));
    texts.push_back("write 0\r\n");
    texts.push_back(hex_line("written crc ", crc_of(std::string(700, '\x5a') + std::string(324, '\0'))));
    expect_in_order(out, texts);
  }
}

// A byte-addressed card whose CSD claims 8 GB (C_SIZE 4095, C_SIZE_MULT 7, READ_BL_LEN 12) is laid
// out in the 4 GB its 32-bit byte addresses reach: its last partitions end there instead of lying
// past the wrap of the address, which would land their sectors on the loader's own.
TEST_F(BldSdmmc, AByteAddressedCardClaimingMoreThan4GBIsLaidOutInIts4GB) {
  std::string out = probe(SDCARD_SDSC, 64ull << 20, 0, 5 * SIM_MS, true, [](sdcard* c) {
    sdcard_registers r;
    sdcard_get_registers(c, &r);
    r.csd[5] = uint8_t((r.csd[5] & 0xf0) | 12);             // READ_BL_LEN, bits 83-80
    r.csd[6] = uint8_t(r.csd[6] | 0x03), r.csd[7] = 0xff;   // C_SIZE 4095, bits 73-62
    r.csd[8] = uint8_t(r.csd[8] | 0xc0);
    r.csd[9] = uint8_t(r.csd[9] | 0x03), r.csd[10] = uint8_t(r.csd[10] | 0x80);   // C_SIZE_MULT 7, bits 49-47
    sdcard_set_registers(c, r.cid, r.csd, r.scr, nullptr, -1);
  });
  const uint32_t total = 4u << 21;
  expect_in_order(out, {"init 0\r\n", "high capacity 0\r\n", line("total ", total), line("part first ", 65536),
                        line("part sectors ", total - 3072 - 65536), line("part first ", total - 3072),
                        line("part first ", total - 1024), "read 0\r\n"});
}

TEST_F(BldSdmmc, TheNextMmcCardGetsTheNextRelativeAddress) {
  std::string out = probe(SDCARD_MMC, 64ull << 20, 1);
  expect_in_order(out, {"init 0\r\n", "rca 1\r\n", "again 0\r\n", "rca 2\r\n"});
}

// A block damaged in the middle of a multi-block transfer fails it; the card, which would go on sending
// or taking blocks until told to stop, takes the next transfer (a damaged block of the microcode must
// not cost the boot of the main program read after it).
TEST_F(BldSdmmc, AMultiBlockTransferCutByADamagedBlockLeavesTheCardReadyForTheNext) {
  std::string out = probe(SDCARD_SDSC, 64ull << 20, 2);
  expect_in_order(out, {"damaged read 1\r\n", "next read 0\r\n", hex_line("next crc ", crc_of(data_.substr(0, 2048))),
                        "damaged write 1\r\n", "next write 0\r\n", "read back 0\r\n",
                        hex_line("written crc ", crc_of(std::string(2048, '\x33')))});
}

// A card whose power-up has finished (one the boot ROM has just read from) answers the first ACMD41
// ready and leaves its idle state, where alone it takes CMD55: it is taken at once, of each kind.
TEST_F(BldSdmmc, ACardReadyAtItsFirstAcmd41IsTakenWithoutAskingAgain) {
  const std::pair<sdcard_kind, uint64_t> cards[] = {{SDCARD_SDSC, 64ull << 20}, {SDCARD_SDHC, 4ull << 30}};
  for (auto [kind, bytes] : cards) {
    SCOPED_TRACE(testing::Message() << "kind " << kind);
    expect_in_order(probe(kind, bytes, 0, 0), {"init 0\r\n", "acmd41 1\r\n", "read 0\r\n"});
  }
}

// Failures: their texts, and nothing taken as a medium.
// Never ready: the first ACMD41, then 3000 repeats, and the medium is refused.
TEST_F(BldSdmmc, ACardThatNeverReportsReadyFailsAfter3000Repeats) {
  std::string never = probe(SDCARD_SDSC, 64ull << 20, 0, 3600 * SIM_S);
  expect_in_order(never, {"Secotr-Media initial failure: 3\r\n", "init 1\r\n", "acmd41 3001\r\n"});
}

// A transfer the card refuses (write-protected, past its end), does not finish, or answers with a
// damaged response fails, and the
// next transfer goes through; a sound multi-block read of the card's last sectors refuses nothing
// after it.
TEST_F(BldSdmmc, TransfersTheCardRefusesOrNeverFinishesFailAndTheNextGoesThrough) {
  std::string out = probe(SDCARD_SDSC, 64ull << 20, 3);
  std::string next = "next read 0\r\n" + hex_line("next crc ", crc_of(data_.substr(0, 2048)));
  // A damaged response still has the card sending or taking blocks: it is stopped like a damaged block.
  const char* failing[] = {"protected write",
                           "protected multi write",
                           "read past the end",
                           "multi read past the end",
                           "block never comes",
                           "damaged response to a multi read",
                           "damaged response to a multi write"};
  std::vector<std::string> texts;
  for (const char* name : failing)
    for (const std::string& t : {std::string(name) + "\r\n", std::string("result 1\r\n"), next}) texts.push_back(t);
  for (const std::string& t : {std::string("read of the last sectors\r\nresult 0\r\n"), next,
                               hex_line("protected crc ", crc_of(std::string(2048, '\0')))})
    texts.push_back(t);
  expect_in_order(out, texts);
}

// A card that answers the first ACMD41 (busy) and then falls silent has gone: it is refused at the first
// silence, not after 3000 more tries of a time-out each.
TEST_F(BldSdmmc, ACardFallingSilentAfterItsFirstAcmd41IsRefusedAtOnce) {
  std::string gone = probe(SDCARD_SDSC, 64ull << 20, 0, 3600 * SIM_S, true, [](sdcard* c) {
    sim_schedule_in(
        50 * SIM_MS,
        [](void* card, uint64_t) { sdcard_inject(static_cast<sdcard*>(card), SDCARD_FAULT_NO_RESPONSE, -1, 1 << 30); },
        c);
  });
  expect_in_order(gone, {"Secotr-Media initial failure: 3\r\n", "init 1\r\n", "acmd41 "});
  size_t at = gone.find("acmd41 ");
  ASSERT_NE(at, std::string::npos) << gone;
  EXPECT_GE(std::stoi(gone.substr(at + 7)), 2) << "answered busy before it fell silent";
  at = gone.find("init done at ms ");
  ASSERT_NE(at, std::string::npos) << gone;
  EXPECT_LT(std::stoi(gone.substr(at + 16)), 200) << "a silent card is given up at once\n" << gone;
}

// A card that answers neither ACMD41 nor CMD1 (an I/O card, a dead one) is refused at its first
// silent CMD1, not after a thousand; an MMC that takes long to come ready is still asked until it is.
TEST_F(BldSdmmc, ACardSilentToCmd1IsRefusedAtOnceAndASlowMmcIsWaitedFor) {
  std::string io = probe(SDCARD_SDIO, 64ull << 20);
  expect_in_order(io, {"Secotr-Media initial failure: 3\r\n", "init 1\r\n", "cmd1 1\r\n"});
  std::string dead = probe(SDCARD_SDSC, 64ull << 20, 0, 5 * SIM_MS, true,
                           [](sdcard* c) { sdcard_inject(c, SDCARD_FAULT_NO_RESPONSE, -1, 1 << 30); });
  expect_in_order(dead, {"Secotr-Media initial failure: 3\r\n", "init 1\r\n", "acmd41 0\r\n", "cmd1 1\r\n"});
  std::string slow = probe(SDCARD_MMC, 64ull << 20, 0, 50 * SIM_MS);
  expect_in_order(slow, {"init 0\r\n", "acmd41 0\r\n", "cmd1 "});
  size_t at = slow.find("cmd1 ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(std::stoi(slow.substr(at + 5)), 1) << slow;
  expect_in_order(slow, {"read 0\r\n", "write 0\r\n"});
}

TEST_F(BldSdmmc, NoCardAndASmallCardAreRefused) {
  std::string none = probe(SDCARD_SDSC, 64ull << 20, 0, 5 * SIM_MS, false);
  expect_in_order(none, {"No card present.\r\n", "Secotr-Media initial failure: 3\r\n", "init 13\r\n"});
  // The smallest medium the layout refuses, and the next sector up.
  // The largest medium the layout refuses, and the next size a standard-capacity card can report
  // (its capacity counts in units of 64 sectors here).
  std::string small = probe(SDCARD_SDSC, 68608ull * 512);
  expect_in_order(small, {"Secotr-Media initial failure: 3\r\n", "init 1\r\n"});
  std::string fits = probe(SDCARD_SDSC, 68672ull * 512);
  expect_in_order(fits, {"init 0\r\n", "total 68672\r\n"});
}

}   // namespace
