// The sector medium on the running camera: the real SD driver and storage on the chip models, cards of
// several sizes in the socket, the sm and mkboot commands at a console environment. The partition
// table is written here from the layout as the card boot reads it; dd, od, mtools and fsck.fat judge
// what reached the card image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "chips/sdcard.h"
#include "drv_harness.h"
#include "fat_image.h"
#include "quvsh.h"
#include "src/drivers/soc/rct.h"
#include "shell_fixture.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "src/storage/fwprog.h"
#include "src/storage/nvd/nvd.h"
#include "src/storage/romfs.h"
#include "src/mw/dmf/idx_store.h"
#include "src/storage/sm.h"
#include "src/storage/storage_start.h"
#include "src/system/memmap.h"
#include "tests/harness/card_boot_layout.h"
#include "tests/harness/file_bytes.h"

void rct_set_sys_config(uint32_t value);
uint32_t rct_sys_config_now();

namespace {

constexpr int SLOT_A = 0, SLOT_D = 3;
constexpr uint32_t MB = 1024 * 1024;

std::function<void()> g_body;
bool g_done;

// The board's boot-source straps (the clock-controller model's test interface): boot from the card.
bool g_card_straps;
constexpr uint32_t STRAP_CARD_BOOT = 1u << 11;

// Waits for the card manager's next event of the slot after the first `from` events.
bool wait_event(int slot, int event, size_t from = 0, uint64_t timeout_ms = 40000) {
  return drv_wait_card(slot, event, timeout_ms, from);
}

void first_task(VP_INT) {
  if (g_card_straps) rct_set_sys_config(rct_sys_config_now() | STRAP_CARD_BOOT);
  drv_start_camera();
  // A fresh board's drive a: is formatted before the storage task turns to the card.
  wait_event(SLOT_A, SCARDMGR_EV_READY);
  g_body();
  g_done = true;
}

bool run_camera(const std::function<void()>& body) {
  g_body = body;
  g_done = false;
  drv_options opt;
  opt.debug_print = getenv("SM_DEBUG_PRINT") != nullptr;
  drv_boot(first_task, 0, opt);
  for (uint64_t t = 0; t < 120000 && !g_done; t += 50) drv_run_ms(50);
  return g_done;
}

// A blank card of `bytes` (a sparse image) in the socket.
std::string blank_card(const std::string& name, uint64_t bytes) {
  std::string path = scratch_dir() + "/" + name;
  remove(path.c_str());
  sdcard_options opt;
  opt.size = bytes;
  EXPECT_EQ(sdcard_insert(0, path, sdcard_kind_for_size(bytes), opt), 0) << path;
  return path;
}

// Swaps the card in the socket from a running task and waits until the storage task has it up.
void swap_card(const std::string& name, uint64_t bytes) {
  size_t from = drv_card_events().size();
  sdcard_eject(0);
  wait_event(SLOT_D, SCARDMGR_EV_REMOVED, from, 5000);
  from = drv_card_events().size();
  blank_card(name, bytes);
  wait_event(SLOT_D, SCARDMGR_EV_READY, from, 10000);
}

std::string sh(const std::string& cmd) {
  std::string out;
  run_cmd(cmd, &out);
  return out;
}

// od's rows of sectors of the image: "offset b0 b1 ... b15" with the offset in hex, as the dump shows.
std::string od_sectors(const std::string& image, uint32_t first, uint32_t count) {
  return sh("dd if='" + image + "' bs=512 skip=" + std::to_string(first) + " count=" + std::to_string(count) +
            " status=none | od -A x -t x1 -v -w16");
}

// The dump's data rows ("   0\t00 01 ... ") as od writes them ("000000 00 01 ..."), lower-case.
std::string dump_rows_as_od(const std::string& out) {
  std::string rows;
  size_t at = 0;
  while ((at = out.find('\n', at)) != std::string::npos) {
    size_t start = ++at;
    size_t end = out.find('\n', start);
    std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0 || line[0] == '\t') continue;
    unsigned off = 0;
    if (sscanf(line.c_str(), "%x", &off) != 1) continue;
    std::string bytes = line.substr(tab + 1);
    while (!bytes.empty() && (bytes.back() == ' ' || bytes.back() == '\r')) bytes.pop_back();
    char head[16];
    snprintf(head, sizeof head, "%06x ", off);
    std::string lower_bytes;
    for (char c : bytes) lower_bytes += char(tolower(static_cast<unsigned char>(c)));
    rows += head + lower_bytes + "\n";
  }
  return rows;
}

mem_disk load_card(const std::string& path) {
  mem_disk d;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return d;
  fseek(f, 0, SEEK_END);
  d.data.resize(size_t(ftell(f)));
  fseek(f, 0, SEEK_SET);
  d.data.resize(fread(d.data.data(), 1, d.data.size(), f));
  fclose(f);
  return d;
}

// One command line at the console, its output with the console's line ends made plain.
line_result run_line(quvsh_env* env, const std::string& line) {
  line_result r = shell_run_line(env, line);
  std::string plain;
  for (char c : r.out)
    if (c != '\r') plain.push_back(c);
  r.out = plain;
  return r;
}

quvsh_env* console_env(const char* cwd) {
  quvsh_env* env = make_console_env();
  snprintf(env->cwd, sizeof env->cwd, "%s", cwd);
  return env;
}

}   // namespace

// Cards of several sizes in the socket, one after the other, each set up by sm_dev_init.
TEST(SectorMedium, EveryCardIsCutAsTheBootReadsItAndATooSmallOneIsRefused) {
  struct {
    const char* name;
    uint64_t bytes;
    bool ok;
  } cards[] = {
      {"2g.img", 2048ull * MB, true},   // cal the last 1024 sectors, prf the 2048 before
      {"64m.img", 64ull * MB, true},
      {"smallest.img", 68672ull * 512, true},   // stg of 64 sectors
      {"small.img", 68608ull * 512, false},     // stg would be empty: no room
  };
  std::vector<int> results;
  std::vector<std::vector<card_boot_part>> got;
  std::vector<uint32_t> whole;
  int no_card = 0, bad_slot = 0, not_booted = 0;
  bool init_after_failure = true;
  blank_card("first.img", 40ull * MB);
  ASSERT_TRUE(run_camera([&] {
    wait_event(SLOT_D, SCARDMGR_EV_READY);
    not_booted = sm_dev_init(fio_boot_slot());
    bad_slot = sm_dev_init(5);
    for (auto& c : cards) {
      swap_card(c.name, c.bytes);
      results.push_back(sm_dev_init(SLOT_D));
      std::vector<card_boot_part> parts;
      for (int i = 0; i < SM_PARTS; i++) parts.push_back({sm_get_part(i)->first, sm_get_part(i)->sectors});
      got.push_back(parts);
      whole.push_back(sm_get_part_sectors(SM_WHOLE_CARD));
    }
    init_after_failure = sm_is_init() != 0;
    size_t from = drv_card_events().size();
    sdcard_eject(0);
    wait_event(SLOT_D, SCARDMGR_EV_REMOVED, from, 5000);
    no_card = sm_dev_init(SLOT_D);
  }));
  EXPECT_EQ(not_booted, -1) << "this build does not start from a card";
  EXPECT_EQ(bad_slot, -1);
  EXPECT_EQ(no_card, -1);
  EXPECT_FALSE(init_after_failure);
  EXPECT_TRUE(drv_printed("Secotr-Media initial failure: 5"));
  EXPECT_TRUE(drv_printed("sm_dev_init: sdmmc_init_card fail"));
  ASSERT_EQ(results.size(), std::size(cards));
  for (size_t c = 0; c < std::size(cards); c++) {
    uint32_t total = uint32_t(cards[c].bytes / 512);
    if (!cards[c].ok) {
      EXPECT_EQ(results[c], -1) << cards[c].name;
      continue;
    }
    EXPECT_EQ(results[c], 0) << cards[c].name;
    EXPECT_EQ(whole[c], total) << cards[c].name;
    std::vector<card_boot_part> want = card_boot_layout(total);
    for (int i = 0; i < SM_PARTS; i++) {
      EXPECT_EQ(got[c][i].first, want[i].first) << cards[c].name << " partition " << i;
      EXPECT_EQ(got[c][i].sectors, want[i].sectors) << cards[c].name << " partition " << i;
    }
  }
  // The 2 GB card: the calibration partition ends on the card's last sector; stg starts 4 MB aligned.
  EXPECT_EQ(got[0][12].first + got[0][12].sectors, 4194304u);
  EXPECT_EQ(got[0][10].first % 0x2000, 0u);
}

// Sector access bounded to a partition, and the erase, judged on the image itself.
TEST(SectorMedium, PartitionAccessStaysInsideAndLandsWhereTheLayoutSays) {
  std::string card = blank_card("access.img", 40ull * MB);
  int last = 1, past = 0, wrong_id = 0, erased = 1, written = 1;
  ASSERT_TRUE(run_camera([&] {
    wait_event(SLOT_D, SCARDMGR_EV_READY);
    ASSERT_EQ(sm_dev_init(SLOT_D), 0);
    uint8_t* buf = static_cast<uint8_t*>(dram_ptr(0xc2000000));
    for (int i = 0; i < 1024; i++) buf[i] = uint8_t(i * 7 + 1);
    written = sm_part_write(2, buf, 3071, 1);   // the last sector of bld
    last = sm_part_read(2, buf + 1024, 3071, 1);
    past = sm_part_read(2, buf, 3071, 2);
    wrong_id = sm_part_read(14, buf, 0, 1) + sm_part_write(3, buf, 0, 1);   // no whole-card id; pba is empty
    memset(buf, 0xa5, 512 * 8);
    sm_part_write(0, buf, 0, 8);
    erased = sm_part_erase(0, 0);
  }));
  EXPECT_EQ(written, 0);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(past, -1);
  EXPECT_EQ(wrong_id, -2);
  EXPECT_EQ(erased, 0);
  std::string want = scratch_dir() + "/last.bin";
  {
    FILE* f = fopen(want.c_str(), "wb");
    for (int i = 0; i < 512; i++) fputc(uint8_t(i * 7 + 1), f);
    fclose(f);
  }
  // bld's last sector is card sector 1032 + 3071.
  EXPECT_EQ(sh("dd if='" + card + "' bs=512 skip=4103 count=1 status=none | cmp - " + want + " && echo same"),
            "same\n");
  EXPECT_EQ(sh("dd if='" + card + "' bs=512 count=8 status=none | od -A n -t x1 -v | sort -u"),
            " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n");
}

// The card's temporary write protection, set for a while from a task of its own in the middle of an
// erase.
uint64_t g_protect_after_ms, g_protect_for_ms;
void protect_for_a_while(VP_INT) {
  dly_tsk(TMO(g_protect_after_ms));
  sdcard_set_temporary_write_protect(sdcard_in_slot(0), true);
  dly_tsk(TMO(g_protect_for_ms));
  sdcard_set_temporary_write_protect(sdcard_in_slot(0), false);
}

// An erase of which the card refuses some runs says so, though its last runs are written: the
// partition is not reported erased while part of it still holds its old bytes. The runs after the
// refused ones are still written.
TEST(SectorMedium, AnEraseOfWhichTheCardRefusesRunsFails) {
  std::string card = blank_card("erase.img", 40ull * MB);
  constexpr uint32_t BLD_FIRST = 1032, BLD_SECTORS = 3072;
  int erased = 0;
  uint64_t erase_ms = 0;
  ASSERT_TRUE(run_camera([&] {
    wait_event(SLOT_D, SCARDMGR_EV_READY);
    ASSERT_EQ(sm_dev_init(SLOT_D), 0);
    uint8_t* buf = static_cast<uint8_t*>(dram_ptr(0xc2000000));
    memset(buf, 0xa5, size_t{BLD_SECTORS} * 512);
    ASSERT_EQ(sm_part_write(2, buf, 0, BLD_SECTORS), 0);
    SYSTIM t0 = 0, t1 = 0;
    get_tim(&t0);
    ASSERT_EQ(sm_part_erase(2, 0), 0);   // how long a whole erase takes
    get_tim(&t1);
    erase_ms = t1 - t0;
    ASSERT_EQ(sm_part_write(2, buf, 0, BLD_SECTORS), 0);
    g_protect_after_ms = erase_ms / 3;
    g_protect_for_ms = erase_ms / 10 + 1;
    T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(protect_for_a_while), 10, 4096, nullptr};
    ASSERT_GT(acre_tsk(&ct), 0);
    erased = sm_part_erase(2, 0);
  }));
  EXPECT_LT(erased, 0) << "a whole erase takes " << erase_ms << " ms";
  auto bytes_of = [&](uint32_t first, uint32_t count) {
    return sh("dd if='" + card + "' bs=512 skip=" + std::to_string(first) + " count=" + std::to_string(count) +
              " status=none | od -A n -t x1 -v | sort -u");
  };
  EXPECT_NE(bytes_of(BLD_FIRST, BLD_SECTORS).find("a5 a5"), std::string::npos) << "nothing was refused";
  EXPECT_EQ(bytes_of(BLD_FIRST + BLD_SECTORS - 16, 16), " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n");
}

// sm at the console: status, reads with a check and a dump, writes and the erase, each compared with
// the card image read by dd and od.
TEST(SmCommand, OutputsMatchTheCardImage) {
  std::string card = blank_card("cmd.img", 40ull * MB);
  const uint32_t total = 40 * 2048, bld = 1032;
  // What the card already holds in bld's first two sectors, put there by an outside tool.
  ASSERT_TRUE(write_noise(scratch_dir() + "/noise.bin", 1024, 1024));
  sh("dd if=" + scratch_dir() + "/noise.bin of='" + card + "' bs=512 seek=" + std::to_string(bld) +
     " conv=notrunc status=none");
  std::vector<std::pair<std::string, line_result>> runs;
  const char* lines[] = {
      "sm status all",
      "sm rs dump 0 2 bld",
      "sm ws inc 4 3 bld",
      "sm rs inc 4 3 bld",
      "sm rs dec 4 3 bld",
      "sm rs inc 3071 2 bld",
      "sm ws zero 0 1 raw",
      "sm status rom",
      "sm rs inc 0 1 rom",
      "sm erase rom",
      "sm rs inc 0 0 bld",
      "sm erase bst",
      "sm",
      "sm nosuch",
      "sm status",
  };
  ASSERT_TRUE(run_camera([&] {
    wait_event(SLOT_D, SCARDMGR_EV_READY);
    quvsh_env* env = console_env("a:\\");
    run_line(env, "sm status stg");   // before the set-up
    runs.push_back({"before", run_line(env, "sm status stg")});
    ASSERT_EQ(sm_dev_init(SLOT_D), 0);
    for (const char* l : lines) runs.push_back({l, run_line(env, l)});
  }));
  auto out = [&](const std::string& l) {
    return runs[size_t(std::find_if(runs.begin(), runs.end(), [&](auto& r) { return r.first == l; }) - runs.begin())]
        .second;
  };
  EXPECT_NE(out("before").out.find("sm device is not initialized\n"), std::string::npos) << out("before").out;

  // status all: the fourteen partitions, the last stg2, then the device.
  std::string status = out("sm status all").out;
  std::vector<card_boot_part> want = card_boot_layout(total);
  std::string expect_status;
  const char* names[] = {"bst", "ptb", "bld", "pba", "pri", "bak", "rmd",
                         "rom", "dsp", "raw", "stg", "prf", "cal", "stg2"};
  for (int i = 0; i < SM_PARTS; i++)
    expect_status += std::string("--- SM ") + names[i] + " partition ---\nssec:\t\t" + std::to_string(want[i].first) +
                     "\nnsec:\t\t" + std::to_string(want[i].sectors) + "\n\n";
  expect_status += "---- SM SD devie ----\ntotoal_sectors:\t" + std::to_string(total) + "\n";
  EXPECT_EQ(status, expect_status);
  EXPECT_EQ(total, uint32_t(std::stoull(sh("stat -c %s '" + card + "'")) / 512)) << "the image's own size";

  // The dump: two sector headers, 32 rows each, the bytes od reads at bld's first sectors.
  line_result dump = out("sm rs dump 0 2 bld");
  EXPECT_EQ(dump.status, 0);
  EXPECT_NE(dump.out.find("read sector 0 with 2 sectors... \n"), std::string::npos);
  EXPECT_NE(dump.out.find("\n\tsector 0 (0x0)\n\t00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \n\t"
                          "------------------------------------------------\n   0\t"),
            std::string::npos)
      << dump.out;
  EXPECT_NE(dump.out.find("\n\tsector 1 (0x1)\n"), std::string::npos);
  EXPECT_EQ(dump_rows_as_od(dump.out) + "000400\n", od_sectors(card, bld, 2));
  EXPECT_TRUE(dump.out.size() > 8 && dump.out.substr(dump.out.size() - 8) == "success\n");

  // ws inc: the bytes on the card count up from the first written sector; rs inc reads them back.
  EXPECT_EQ(out("sm ws inc 4 3 bld").status, 0);
  std::string inc;
  for (int i = 0; i < 3 * 512; i++) {
    char b[4];
    snprintf(b, sizeof b, "%02x", i % 256);
    inc += std::string(i % 16 ? " " : "") + b + (i % 16 == 15 ? "\n" : "");
  }
  EXPECT_EQ(sh("dd if='" + card + "' bs=512 skip=" + std::to_string(bld + 4) +
               " count=3 status=none | od -A n -t x1 -v -w16 | sed 's/^ //'"),
            inc);
  EXPECT_EQ(out("sm rs inc 4 3 bld").out, "read sector 4 with 3 sectors... \nsuccess\n");
  EXPECT_EQ(out("sm rs dec 4 3 bld").out,
            "read sector 4 with 3 sectors... \nsector 0 byte 0 is 0x0 but should be 0xff\nfailed!\n");
  EXPECT_EQ(out("sm rs dec 4 3 bld").status, -1);
  EXPECT_EQ(out("sm rs inc 3071 2 bld").out, "read sector 3071 with 2 sectors... \nread error!\n");
  EXPECT_EQ(out("sm rs inc 3071 2 bld").status, -3);
  EXPECT_EQ(out("sm ws zero 0 1 raw").status, 0);

  // rom is shown but never read, written or erased.
  EXPECT_EQ(out("sm status rom").out, "--- SM rom partition ---\nssec:\t\t14344\nnsec:\t\t16384\n\n");
  const char* list = "bst|ptb|bld|pba|pri|bak|rmd|rom|dsp|raw|stg|prf|cal";
  EXPECT_EQ(out("sm rs inc 0 1 rom").out, std::string("Usage: rs [") + list + "|all]\n");
  EXPECT_EQ(out("sm erase rom").out, std::string("Usage: erase [") + list + "|all]\n");
  EXPECT_EQ(out("sm rs inc 0 0 bld").out, "invalid argument!\n");
  EXPECT_EQ(out("sm erase bst").status, 0);
  EXPECT_EQ(sh("dd if='" + card + "' bs=512 count=8 status=none | od -A n -t x1 -v | sort -u"),
            " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n");
  EXPECT_EQ(out("sm").out, "valid command for sm are:\n\tstatus\n\trs\n\tws\n\terase\n");
  EXPECT_EQ(out("sm").status, -1);
  EXPECT_EQ(out("sm nosuch").status, -2);
  EXPECT_EQ(out("sm status").out, std::string("Usage: status [") + list + "|all]\n");
}

// A sector or count word that is not wholly a number is refused and writes nothing: read by its
// leading digits "4x" wrote bld's sector 4, "O" the raw partition's sector 0, "3O" three sectors.
TEST(SmCommand, NumberWordsThatAreNotWhollyNumbersWriteNothing) {
  std::string card = blank_card("numbers.img", 40ull * MB);
  const uint32_t bld = 1032;
  const std::vector<card_boot_part> parts = card_boot_layout(40 * 2048);
  const char* lines[] = {"sm ws inc 4x 1 bld",  "sm ws zero O 1 raw", "sm ws inc 4 3O bld",
                         "sm ws rand 0x 1 bld", "sm rs inc -1 1 bld", "sm ws dec 0x4 1 bld"};
  std::vector<line_result> got;
  ASSERT_TRUE(run_camera([&] {
    wait_event(SLOT_D, SCARDMGR_EV_READY);
    quvsh_env* env = console_env("a:\\");
    ASSERT_EQ(sm_dev_init(SLOT_D), 0);
    for (const char* l : lines) got.push_back(run_line(env, l));
  }));
  ASSERT_EQ(got.size(), std::size(lines));
  for (size_t i = 0; i + 1 < got.size(); i++) {
    EXPECT_EQ(got[i].status, -1) << lines[i];
    EXPECT_EQ(got[i].out, "invalid argument!\n") << lines[i];
  }
  EXPECT_EQ(got.back().status, 0) << "the hexadecimal form still writes: " << got.back().out;
  const std::string zeros = " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n";
  EXPECT_EQ(sh("dd if='" + card + "' bs=512 skip=" + std::to_string(bld) +
               " count=4 status=none | od -A n -t x1 -v | sort -u"),
            zeros);
  EXPECT_EQ(sh("dd if='" + card + "' bs=512 skip=" + std::to_string(parts[9].first) +
               " count=1 status=none | od -A n -t x1 -v | sort -u"),
            zeros);
  EXPECT_NE(sh("dd if='" + card + "' bs=512 skip=" + std::to_string(bld + 4) +
               " count=1 status=none | od -A n -t x1 -v | sort -u"),
            zeros)
      << "sector 4 written by the last line";
}

// mkboot -c writes the configuration file as the card boot's tools read it; the parser fills the
// block from that text and from any reordering of it.
TEST(Mkboot, ConfigurationFileRoundTripsThroughTheParser) {
  mem_disk d = make_image(40 * 1024, "-F 16", 2048);
  std::string card = write_image(d, "cfg.img");
  sdcard_options opt;
  opt.create = false;
  ASSERT_EQ(sdcard_insert(0, card, SDCARD_SDSC, opt), 0);
  std::vector<uint8_t> from_file(SM_BOOT_PARAM_SIZE), reordered(SM_BOOT_PARAM_SIZE, 0xee), built(SM_BOOT_PARAM_SIZE);
  int made = -1, build_bad = 0;
  line_result cmd{};
  ASSERT_TRUE(run_camera([&] {
    ASSERT_TRUE(wait_event(SLOT_D, SCARDMGR_EV_READY));
    quvsh_env* env = console_env("d:\\");
    cmd = run_line(env, "mkboot -c");
    ff_chdir("d:\\");
    FF_FILE* f = ff_fopen("d:\\quvprom.cfg", "r");
    char text[2048] = {};
    if (f) {
      ff_fread(text, 1, sizeof text - 1, f);
      ff_fclose(f);
    }
    sm_parse_boot_cfg(text, from_file.data());
    // Keys in another order, commas and runs of blanks, a key with no value at the end; fields of
    // keys left out keep what the block held.
    char other[] =
        "SDBOOT_DLL1 0x100620,SDBOOT_DLL0   0x100620\n\n SDBOOT_BLOCKS,0 SDBOOT_START_BLOCK 0x2\r\n"
        "SDBOOT_MEM_TARGET c0100000 SDBOOT_INIT_DELAY 0x100 SDBOOT_DRAM_CFG 0x1000000a SDBOOT_DRAM_MODE 0x1652 "
        "SDBOOT_DRAM_EXT_MODE 4 SDBOOT_DRAM_TIMING1 0x365b5e3a SDBOOT_DRAM_TIMING2 0x2a SDBOOT_DRAM_REF_CTL 0x8d2f "
        "SDBOOT_DLL_OCD 0 SDBOOT_DDRIO_CALIB";
    sm_parse_boot_cfg(other, reordered.data());
    made = sm_dev_init(SLOT_D);
    sm_build_boot_param(2, built.data());
    build_bad = sm_build_boot_param(7, built.data() + 0) == -1 ? 0 : 1;
    sm_build_boot_param(2, built.data());
  }));
  EXPECT_EQ(cmd.status, 0) << cmd.out;
  std::string text = sh("mcopy -i '" + card + "@@" + std::to_string(2048 * 512) + "' ::/QUVPROM.CFG -");
  EXPECT_EQ(text,
            "# QUVORETTE QUVPROM CONFIGURATION FILE\n# SECTOR MEDIA BOOT\n\n"
            "SDBOOT_START_BLOCK\t0x00000002\nSDBOOT_BLOCKS\t0x00000000\nSDBOOT_MEM_TARGET\t0xc0100000\n"
            "SDBOOT_INIT_DELAY\t0x00000100\nSDBOOT_DRAM_CFG\t\t0x1000000a\nSDBOOT_DRAM_MODE\t0x00001652\n"
            "SDBOOT_DRAM_EXT_MODE\t0x00000004\nSDBOOT_DRAM_TIMING1\t0x365b5e3a\nSDBOOT_DRAM_TIMING2\t0x0000002a\n"
            "SDBOOT_DRAM_REF_CTL\t0x00008d2f\nSDBOOT_DLL0\t\t0x00100620\nSDBOOT_DLL1\t\t0x00100620\n"
            "SDBOOT_DLL_OCD\t\t0x00000000\nSDBOOT_DDRIO_CALIB\t0x00000000\n");
  auto le32 = [](const std::vector<uint8_t>& b, size_t off) {
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
  };
  struct {
    size_t off;
    uint32_t value;
  } fields[] = {{0x00, 0x90abc314}, {0x08, 0x100}, {0x10, 0x1000000a}, {0x14, 0x1652},   {0x18, 4},
                {0x1c, 0x365b5e3a}, {0x20, 0x2a},  {0x24, 0x8d2f},     {0x28, 0x100620}, {0x2c, 0x100620},
                {0x30, 0},          {0x34, 0},     {0x70, 2},          {0x74, 0},        {0x78, 0xc0100000}};
  std::vector<uint8_t> want(SM_BOOT_PARAM_SIZE, 0);
  for (auto& f : fields) {
    EXPECT_EQ(le32(from_file, f.off), f.value) << "offset " << f.off;
    for (int i = 0; i < 4; i++) want[f.off + i] = uint8_t(f.value >> (8 * i));
  }
  EXPECT_EQ(from_file, want) << "only the listed fields are set";
  // The reordered text sets the same fields; the DDR I/O key without a value leaves 0xee there.
  for (auto& f : fields)
    if (f.off != 0x34) {
      EXPECT_EQ(le32(reordered, f.off), f.value) << "offset " << f.off;
    }
  EXPECT_EQ(le32(reordered, 0x34), 0xeeeeeeeeu);
  EXPECT_EQ(reordered[0x40], 0xee);
  EXPECT_TRUE(drv_printed("find token SDBOOT_DLL1 0x100620"));
  // The record for the boot loader points at bld.
  EXPECT_EQ(made, 0);
  EXPECT_EQ(build_bad, 0);
  EXPECT_EQ(le32(built, 0), 0x90abc314u);
  EXPECT_EQ(le32(built, 0x08), 0x100u);
  EXPECT_EQ(le32(built, 0x70), 1032u);
  EXPECT_EQ(le32(built, 0x74), 3072u);
  EXPECT_EQ(le32(built, 0x78), 0xc0000000u);
}

// mkboot d: BINARY warns first, then writes the record to sector 1 and the binary behind it, in front
// of the card's FAT partition, which stays clean; a parameter file pointing into the partition is
// refused with nothing written.
TEST(Mkboot, PutsTheRecordAndTheBinaryInFrontOfTheFirstPartition) {
  mem_disk d = make_image(40 * 1024, "-F 16", 2048);
  std::string dir = scratch_dir();
  ASSERT_TRUE(write_noise(dir + "/boot.bin", 5000, 5000));
  sh("printf 'SDBOOT_START_BLOCK 0x7fa\\n' > " + dir + "/into.cfg");
  mtools_put(d, dir + "/boot.bin", "/BOOT.BIN", 2048);
  mtools_put(d, dir + "/into.cfg", "/INTO.CFG", 2048);
  std::string card = write_image(d, "mkboot.img");
  sdcard_options opt;
  opt.create = false;
  ASSERT_EQ(sdcard_insert(0, card, SDCARD_SDSC, opt), 0);
  std::vector<line_result> r;
  std::string before_refusal, after_refusal;
  ASSERT_TRUE(run_camera([&] {
    ASSERT_TRUE(wait_event(SLOT_D, SCARDMGR_EV_READY));
    quvsh_env* env = console_env("d:\\");
    r.push_back(run_line(env, "mkboot d d:\\boot.bin"));
    r.push_back(run_line(env, "mkboot d d:\\boot.bin"));
    before_refusal = sh("md5sum < '" + card + "'");
    r.push_back(run_line(env, "mkboot d d:\\into.cfg d:\\boot.bin"));
    after_refusal = sh("md5sum < '" + card + "'");
    r.push_back(run_line(env, "mkboot d d:\\nosuch.bin"));
    r.push_back(run_line(env, "mkboot q d:\\boot.bin"));
    r.push_back(run_line(env, "mkboot d"));
  }));
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].out, "WARNING: This utility will format the target device.\n");
  EXPECT_EQ(r[1].out, "mkboot successful!\n");
  EXPECT_EQ(r[1].status, 0);
  // Sector 1: the record of the default configuration with the binary's ten sectors.
  std::string record =
      "000000 14 c3 ab 90 00 00 00 00 00 01 00 00 00 00 00 00\n"
      "000010 0a 00 00 10 52 16 00 00 04 00 00 00 3a 5e 5b 36\n"
      "000020 2a 00 00 00 2f 8d 00 00 20 06 10 00 20 06 10 00\n";
  for (unsigned off = 0x30; off < 0x200; off += 16) {
    char row[64];
    snprintf(row, sizeof row, "%06x%s\n", off,
             off == 0x70 ? " 02 00 00 00 0a 00 00 00 00 00 10 c0 00 00 00 00"
                         : " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    record += row;
  }
  EXPECT_EQ(od_sectors(card, 1, 1), record + "000200\n");
  // Sectors 2-11: the binary, its last sector padded with zeros.
  sh("cp " + dir + "/boot.bin " + dir + "/padded.bin && truncate -s 5120 " + dir + "/padded.bin");
  EXPECT_EQ(sh("dd if='" + card + "' bs=512 skip=2 count=10 status=none | cmp - " + dir + "/padded.bin && echo same"),
            "same\n");
  EXPECT_EQ(r[2].status, -13) << r[2].out;
  EXPECT_NE(r[2].out.find("does not fit before the first partition!"), std::string::npos) << r[2].out;
  EXPECT_EQ(after_refusal, before_refusal) << "a refused parameter file writes nothing";
  EXPECT_EQ(r[3].status, -4);
  EXPECT_NE(r[3].out.find("mkboot: 'd:\\nosuch.bin' "), std::string::npos) << r[3].out;
  EXPECT_EQ(r[4].out, "media unavailable!\n");
  EXPECT_EQ(r[4].status, -2);
  EXPECT_EQ(r[5].status, -1);
  mem_disk after = load_card(card);
  fsck_result fsck = run_fsck(after, 2048);
  EXPECT_TRUE(fsck.clean) << fsck.output;
  EXPECT_EQ(sh("mcopy -i '" + card + "@@" + std::to_string(2048 * 512) + "' ::/BOOT.BIN - | md5sum"),
            sh("md5sum < " + dir + "/boot.bin"));
}

// A card whose file system starts at sector 0 (no partition table) has no room in front of it: mkboot
// formats it first, and the boot record and binary never land inside a file system.
TEST(Mkboot, ACardWithoutAPartitionTableIsFormattedFirst) {
  std::string dir = scratch_dir(), card = dir + "/floppy.img";
  sh("truncate -s 40M " + card + " && mkfs.fat -F 16 " + card + " >/dev/null");
  ASSERT_TRUE(write_noise(dir + "/boot.bin", 3000, 3000));
  sh("mcopy -i " + card + " " + dir + "/boot.bin ::/BOOT.BIN");
  sdcard_options opt;
  opt.create = false;
  ASSERT_EQ(sdcard_insert(0, card, SDCARD_SDSC, opt), 0);
  std::vector<line_result> r;
  ASSERT_TRUE(run_camera([&] {
    ASSERT_TRUE(wait_event(SLOT_D, SCARDMGR_EV_READY));
    quvsh_env* env = console_env("a:\\");
    // The binary waits on drive a:, since the card is formatted under it.
    r.push_back(run_line(env, "cp d:\\boot.bin a:\\boot.bin"));
    r.push_back(run_line(env, "mkboot d a:\\boot.bin"));
    r.push_back(run_line(env, "mkboot d a:\\boot.bin"));
  }));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].status, 0) << r[0].out;
  // Sector 0 now holds a partition table whose first partition starts behind the record and binary.
  std::string mbr = od_sectors(card, 0, 1);
  uint32_t start = 0;
  {
    FILE* f = fopen(card.c_str(), "rb");
    uint8_t b[512] = {};
    EXPECT_EQ(fread(b, 1, 512, f), 512u);
    fclose(f);
    start = uint32_t(b[0x1c6]) | uint32_t(b[0x1c7]) << 8 | uint32_t(b[0x1c8]) << 16 | uint32_t(b[0x1c9]) << 24;
    EXPECT_EQ(b[510], 0x55);
    EXPECT_EQ(b[511], 0xaa);
  }
  // The format asked for "bs=9" (the binary's 6 sectors behind the record, and 3 more): the partition
  // starts exactly there, and the second mkboot finds room for the record and the binary.
  EXPECT_EQ(start, 9u) << mbr;
  EXPECT_EQ(r[1].out, "WARNING: This utility will format the target device.\n");
  EXPECT_EQ(r[2].status, 0) << r[2].out;
  EXPECT_EQ(r[2].out, "mkboot successful!\n");
  EXPECT_EQ(sh("dd if='" + card + "' bs=512 skip=2 count=6 status=none | head -c 3000 | cmp - " + dir +
               "/boot.bin && echo same"),
            "same\n");
  mem_disk after = load_card(card);
  fsck_result fsck = run_fsck(after, start);
  EXPECT_TRUE(fsck.clean) << r[2].out << fsck.output;
}

// md5sum's line of the bytes, written to path first.
std::string md5_of(const std::string& path, const std::vector<uint8_t>& b) {
  FILE* o = fopen(path.c_str(), "wb");
  if (o) {
    fwrite(b.data(), 1, b.size(), o);
    fclose(o);
  }
  return sh("md5sum < '" + path + "'");
}

// A system started from the card in the socket (a card the package builder's card writer made): the
// sector medium is set up on that card at start-up and drive d: is its storage partition: the file
// system's sector 0 and the card manager's are stg's first, a range past stg's end is refused with
// the slot's text before the card is touched, the status gives stg's size; the partition table is read
// from the card, and the images of a firmware file are programmed onto the card's partitions, each
// reading back equal, while the FAT volume stays clean.
TEST(SmBoot, TheCardTheSystemStartedFromLendsDriveDItsStoragePartition) {
  std::string dir = scratch_dir(), card = dir + "/boot.img";
  const std::string fw = std::string(FW_DIR) + "/";
  sh(std::string(FWPKG) + " card " + card + " 64 bld=" + fw + "bld_full.bin pri=" + fw + "pri_full.bin rom=" + fw +
     "romfs.bin dsp=" + fw + "dsp.bin");
  const std::string fat = "'" + card + "@@" + std::to_string(65536 * 512) + "'";
  sh("echo hello from stg > " + dir + "/hello.txt && mcopy -i " + fat + " " + dir + "/hello.txt ::/HELLO.TXT");
  sh("cp " + fw + "firmware.bin " + dir + "/fw.bin && mcopy -i " + fat + " " + dir + "/fw.bin ::/FW.BIN");
  const uint32_t total = 64 * 2048, stg_first = 65536, stg_sectors = total - 3072 - 65536;
  const std::string table_md5 = sh("dd if='" + card + "' bs=512 skip=8 count=4 status=none | md5sum");
  sdcard_options opt;
  opt.create = false;
  ASSERT_EQ(sdcard_insert(0, card, SDCARD_SDSC, opt), 0);
  int boot_slot = 0, st_ok = -1, r_first = -1, r_last = -1, r_past = -1, r_table = -1, r_prog = -1;
  uint32_t st_sectors = 0;
  std::vector<uint8_t> first(512), table(2048);
  char hello[32] = {};
  g_card_straps = true;
  ASSERT_TRUE(run_camera([&] {
    ASSERT_TRUE(wait_event(SLOT_D, SCARDMGR_EV_READY));
    boot_slot = fio_boot_slot();
    FF_FILE* f = ff_fopen("d:\\HELLO.TXT", "r");
    if (f) {
      ff_fread(hello, 1, sizeof hello - 1, f);
      ff_fclose(f);
    }
    f = ff_fopen("d:\\NEW.TXT", "w");
    if (f) {
      ff_fwrite("written on d:\n", 1, 14, f);
      ff_fclose(f);
    }
    scardmgr_status st{};
    st_ok = scardmgr_get_status(SLOT_D, &st);
    st_sectors = st.total_sectors;
    static uint8_t sector[512];
    r_first = scardmgr_read_sectors(SLOT_D, sector, 0, 1);
    memcpy(first.data(), sector, 512);
    r_last = scardmgr_read_sectors(SLOT_D, sector, stg_sectors - 1, 1);
    r_past = scardmgr_read_sectors(SLOT_D, sector, stg_sectors - 1, 2);
    r_table = ptb_get(table.data());
    quvsh_env* env = console_env("d:\\");
    r_prog = run_line(env, "firmfl prog d:\\fw.bin").status;
  }));
  g_card_straps = false;
  EXPECT_EQ(boot_slot, SLOT_D);
  EXPECT_STREQ(hello, "hello from stg\n");
  EXPECT_EQ(st_ok, 0);
  EXPECT_EQ(st_sectors, stg_sectors);
  EXPECT_EQ(r_first, 0);
  EXPECT_EQ(sh("dd if='" + card + "' bs=512 skip=" + std::to_string(stg_first) + " count=1 status=none | md5sum"),
            md5_of(dir + "/first.bin", first));
  EXPECT_EQ(r_last, 0);
  EXPECT_EQ(r_past, -1);
  EXPECT_TRUE(drv_printed("Slot 3 of SM partition 10 cross boundary"));
  EXPECT_EQ(r_table, 0);
  EXPECT_EQ(md5_of(dir + "/table.bin", table), table_md5);
  EXPECT_EQ(sh("mtype -i " + fat + " ::/NEW.TXT"), "written on d:\n");
  // The firmware file's images are on the card's partitions now (the bootstrap has no writer for a
  // card boot: its image is refused, the others programmed).
  EXPECT_EQ(r_prog, -1);
  EXPECT_TRUE(drv_printed("program bst to PROM ..."));
  for (const char* line : {"program bld to SDMMC ...", "program pri to SDMMC ...", "program dsp to SDMMC ..."})
    EXPECT_TRUE(drv_printed(line)) << line;
  static const struct {
    const char* image;
    uint32_t first;
  } IMAGES[] = {{"bld.bin", 1032}, {"pri.bin", 4104}, {"romfs.bin", 14344}, {"dsp.bin", 30728}};
  for (auto im : IMAGES) {
    std::string want = fw + im.image;
    EXPECT_EQ(sh("dd if='" + card + "' bs=512 skip=" + std::to_string(im.first) +
                 " count=16384 status=none | head -c $(stat -c %s " + want + ") | cmp - " + want + " && echo same"),
              "same\n")
        << im.image;
  }
  mem_disk after = load_card(card);
  fsck_result fsck = run_fsck(after, stg_first);
  EXPECT_TRUE(fsck.clean) << fsck.output;
}

// A system started from a card keeps its own drives on that card: z: is the ROM image of the card's
// rom partition (one the NAND does not hold), the preference and calibration objects live on its prf
// and cal partitions, and the raw index stamps the card's raw partition; the FAT volume stays clean.
TEST(SmBoot, TheCardTheSystemStartedFromHoldsItsRomItsObjectsAndItsRawIndex) {
  std::string dir = scratch_dir(), card = dir + "/boot.img";
  const std::string fw = std::string(FW_DIR) + "/";
  sh("mkdir -p " + dir + "/rom/docs && echo the own rom of the card > " + dir + "/rom/docs/CARD.TXT");
  sh(std::string(MKROMFS) + " " + dir + "/rom.bin " + dir + "/rom");
  sh(std::string(FWPKG) + " card " + card + " 64 bld=" + fw + "bld_full.bin pri=" + fw + "pri_full.bin rom=" + dir +
     "/rom.bin dsp=" + fw + "dsp.bin");
  const uint32_t total = 64 * 2048, raw_first = 34824, prf_first = total - 3072, cal_first = total - 1024;
  sdcard_options opt;
  opt.create = false;
  ASSERT_EQ(sdcard_insert(0, card, SDCARD_SDSC, opt), 0);
  int ready = 0, by_name = -1, nand_file = 1, saved = -1, loaded = -1, cal_saved = -1, raw = -99;
  char text[32] = {}, via_z[32] = {}, back[32] = {};
  const char pref[] = "a preference on the card";
  const char cal[] = "a calibration on the card";
  g_card_straps = true;
  ASSERT_TRUE(run_camera([&] {
    ASSERT_TRUE(wait_event(SLOT_D, SCARDMGR_EV_READY));
    ready = romfs_is_ready();
    by_name = romfs_read_file("docs/CARD.TXT", text, sizeof text - 1, 0);
    nand_file = romfs_file_exists("fonts.bin");
    FF_FILE* f = ff_fopen("z:\\docs\\CARD.TXT", "r");
    if (f) {
      ff_fread(via_z, 1, sizeof via_z - 1, f);
      ff_fclose(f);
    }
    saved = nvd_obj_save(NVD_PREF, 3, pref, sizeof pref);
    cal_saved = nvd_obj_save(NVD_CALIB, 2, cal, sizeof cal);
    // Read back from the medium, not from what the instance keeps.
    nvd_obj_reinit(NVD_PREF);
    loaded = nvd_obj_load(NVD_PREF, 3, back, sizeof pref);
    raw = idx_raw_rec.init();
  }));
  g_card_straps = false;
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(by_name, 24);
  EXPECT_STREQ(text, "the own rom of the card\n");
  EXPECT_STREQ(via_z, "the own rom of the card\n");
  EXPECT_EQ(nand_file, 0);
  EXPECT_EQ(saved, 0);
  EXPECT_EQ(cal_saved, 0);
  EXPECT_GE(loaded, 0);
  EXPECT_STREQ(back, pref);
  // grep -c counts the lines of the partition that hold each text: one in its own partition, none in
  // the other.
  auto holds = [&](uint32_t first, uint32_t count, const char* what) {
    return sh("dd if='" + card + "' bs=512 skip=" + std::to_string(first) + " count=" + std::to_string(count) +
              " status=none | grep -a -c '" + what + "'");
  };
  EXPECT_EQ(holds(prf_first, 2048, pref), "1\n");
  EXPECT_EQ(holds(cal_first, 1024, cal), "1\n");
  EXPECT_EQ(holds(prf_first, 2048, cal), "0\n");
  EXPECT_EQ(raw, 0);
  EXPECT_EQ(sh("dd if='" + card + "' bs=4 skip=" + std::to_string(raw_first * 128 + 1) +
               " count=1 status=none | od -A n -t x4"),
            " 12345678\n");
  mem_disk after = load_card(card);
  fsck_result fsck = run_fsck(after, 65536);
  EXPECT_TRUE(fsck.clean) << fsck.output;
}
