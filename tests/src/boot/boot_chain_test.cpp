// The boot chain on the board, each step in a process of its own on one board directory, as a power
// cycle is: the flash programmer writes the build's package into a blank NAND; the boot ROM, the
// bootstrap and the boot loader then bring a main program up. The main program here is the test's own:
// it records the registers and the command line it was handed, and stops.
#include "tests/src/boot/boot_chain_fixture.h"

// In the fixture's namespace: its helpers by their short names, with nothing of theirs seen by the
// other test files of the program.
namespace boot_chain {

// A blank board: the programmer's banner, every image programmed and reported, the NAND holding each
// image byte for byte; then the chain from power-on enters the main program with the device record's
// command line through the tag list, quietly.
TEST_F(BootChain, BlankBoardIsProgrammedThenBootsTheMainProgram) {
  step f = program(dir_, pkg_);
  EXPECT_EQ(f.r.cause, BOARD_STOP_HALTED);
  EXPECT_TRUE(has(f.console, "In-memory Firmware Flash Programming Utility")) << f.console;
  EXPECT_TRUE(has(f.console, "------ Report ------")) << f.console;
  for (const char* line : {"BST:\tsuccess", "BLD:\tsuccess", "PRI:\tsuccess", "ROM:\tsuccess", "DSP:\tsuccess"})
    EXPECT_TRUE(has(f.console, line)) << line << "\n" << f.console;
  EXPECT_FALSE(has(f.console, "FAILED")) << f.console;
  EXPECT_EQ(f.r.record[8], boot::FWPROG_RESULT_MAGIC);
  static const struct {
    int slot, part;
  } IMAGES[] = {{0, fwfmt::BST}, {1, fwfmt::BLD}, {3, fwfmt::PRI}, {5, fwfmt::ROM}, {6, fwfmt::DSP}};
  for (auto im : IMAGES) {
    image_ref r = image_of(pkg_, im.slot);
    uint32_t len = r.end - r.begin - fwfmt::IMG_HDR_SIZE;
    bytes want(pkg_.begin() + r.begin + fwfmt::IMG_HDR_SIZE, pkg_.begin() + r.end);
    EXPECT_EQ(nand_partition(dir_, im.part, len), want) << fwfmt::PART_NAMES[im.part];
  }

  step b = power_on(dir_, 3);
  ASSERT_EQ(b.r.h.entered, 1u) << b.console;
  EXPECT_EQ(b.r.h.r0, 0u);
  EXPECT_EQ(b.r.h.r1, 0xd0cu);
  EXPECT_STREQ(b.r.h.cmdline, boot::PTB_DEFAULT_CMDLINE);
  EXPECT_EQ(b.r.h.cmdline_tag_words, 2 + (strlen(boot::PTB_DEFAULT_CMDLINE) + 4) / 4);
  EXPECT_EQ(b.console, "\x1b[4l\r\n");   // auto-boot is quiet; the bootstrap has no console
  EXPECT_LT(b.r.sim_ns, 2 * SIM_S);
  printf("normal boot: main program entered at %.3f ms of simulated time\n", b.r.sim_ns / 1e6);
}

// A factory-bad block inside the boot loader's partition: the programmer steps over it and the
// bootstrap finds the boot loader behind it.
TEST_F(BootChain, FactoryBadBlockInTheBootLoadersPartitionIsSkipped) {
  factory_bad("6");
  step f = program(dir_, pkg_);
  EXPECT_TRUE(has(f.console, "initial bad block. <block 6>")) << f.console;
  EXPECT_TRUE(has(f.console, "BLD:\tsuccess")) << f.console;
  image_ref r = image_of(pkg_, 1);
  bytes want(pkg_.begin() + r.begin + fwfmt::IMG_HDR_SIZE, pkg_.begin() + r.end);
  EXPECT_EQ(nand_partition(dir_, fwfmt::BLD, uint32_t(want.size())), want);
  step b = power_on(dir_, 3);
  EXPECT_EQ(b.r.h.entered, 1u) << b.console;
}

// Enter within the boot loader's window stops the auto-boot: the banner's clock lines and the prompt.
TEST_F(BootChain, EnterInTheWindowGivesThePrompt) {
  program(dir_, pkg_);
  step b = power_on(dir_, 2, "\r");
  EXPECT_EQ(b.r.h.entered, 0u);
  EXPECT_TRUE(has(b.console, "core freq: 216000000\r\n")) << b.console;
  EXPECT_TRUE(has(b.console, "dram freq: ")) << b.console;
  EXPECT_TRUE(has(b.console, "quvoot> ")) << b.console;
}

// A blank NAND gives the boot ROM nothing: the CPU takes an undefined instruction at address 0.
TEST_F(BootChain, BlankNandIsAnUndefinedInstruction) {
  step b = power_on(dir_, 1);
  EXPECT_EQ(b.r.cause, BOARD_STOP_HALTED);
  EXPECT_EQ(b.r.h.entered, 0u);
}

namespace {

void write_file(const std::string& path, const bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// A package of the build's images made by the package builder, PRI given as 'pri_arg'
// ("pri=FILE", "pri:gz=FILE" or "" for none).
bytes make_package(const std::string& dir, const std::string& pri_arg) {
  std::string out = dir + "/pkg.bin";
  std::string cmd = std::string(FWPKG) + " package " + out + " " + FW + "fwprog_stub.bin bst=" + FW +
                    "bst.bin bld=" + FW + "bld_full.bin " + pri_arg + " rom=" + FW + "romfs.bin dsp=" + FW + "dsp.bin";
  EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  return slurp(out);
}

// The image's data changed by 'spoil', its header's length and crc32 kept true to the new data.
void respoil(bytes& pkg, int slot, const std::function<void(bytes&)>& spoil) {
  image_ref r = image_of(pkg, slot);
  bytes data(pkg.begin() + r.begin + fwfmt::IMG_HDR_SIZE, pkg.begin() + r.end);
  spoil(data);
  std::copy(data.begin(), data.end(), pkg.begin() + r.begin + fwfmt::IMG_HDR_SIZE);
  uint8_t* h = &pkg[r.begin];
  boot::put_le32(h + fwfmt::IMG_OFF_IMG_LEN, uint32_t(data.size()));
  boot::put_le32(h + fwfmt::IMG_OFF_CRC32, uint32_t(crc32(0, data.data(), uInt(data.size()))));
}

}   // namespace

// A compressed main program is inflated to its load address in one call and entered.
TEST_F(BootChain, CompressedMainProgramIsInflatedAndEntered) {
  bytes pkg = make_package(dir_, "pri:gz=" + FW + "pri_full.bin");
  step f = program(dir_, pkg);
  EXPECT_TRUE(has(f.console, "PRI:\tsuccess")) << f.console;
  step b = power_on(dir_, 3);
  EXPECT_TRUE(has(b.console, "decompressing PRI to c0100000 ... done\r")) << b.console;
  EXPECT_EQ(b.r.h.entered, 1u) << b.console;
}

// A damaged gzip image halts the system with the driver's text; the runner sees a halted CPU.
TEST_F(BootChain, DamagedCompressedImagesHaltTheSystem) {
  struct {
    const char* name;
    void (*spoil)(bytes&);
    const char* text;
  } cases[] = {
      {"trailer crc", [](bytes& d) { d[d.size() - 6] ^= 0x40; }, "\n\ncrc error\n\n -- System halted"},
      {"truncated", [](bytes& d) { d.pop_back(); }, "\n\nran out of input data\n\n -- System halted"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string d = dir_ + "/" + std::to_string(&c - cases);
    fs::create_directories(d);
    bytes pkg = make_package(d, "pri:gz=" + FW + "pri_full.bin");
    respoil(pkg, 3, c.spoil);
    program(d, pkg);
    step b = power_on(d, 3);
    EXPECT_TRUE(has(b.console, c.text)) << b.console;
    EXPECT_EQ(b.r.cause, BOARD_STOP_HALTED);
    EXPECT_EQ(b.r.h.entered, 0u);
  }
}

// An image is loaded only into the free DRAM above the loader's own megabyte, and a compressed one only
// below the staging area holding it: a load address in the loader's memory (its decompressor's work
// area, its code and data) or outside DRAM is refused without a byte written, the boot command says
// so, and the boot falls through to the prompt.
TEST_F(BootChain, ALoadAddressOutsideTheFreeDramIsRefused) {
  bytes gz = make_package(dir_, "pri:gz=" + FW + "pri_full.bin");
  static const struct {
    bool gz;
    uint32_t addr;
  } cases[] = {
      {true, 0xc0030000u}, {true, 0x00001000u}, {true, 0xc7e00000u}, {false, 0xc0010000u}, {false, 0xc7fff000u}};
  bool programmed_gz = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.gz) + " " + std::to_string(c.addr));
    if (c.gz != programmed_gz || &c == cases) program(dir_, c.gz ? gz : pkg_);
    programmed_gz = c.gz;
    edit_ptb(dir_, [&c](uint8_t* t) {
      boot::put_le32(t + fwfmt::PTB_ENTRY_OF_PART[fwfmt::PRI] * fwfmt::PTB_ENTRY_SIZE + fwfmt::IMG_OFF_MEM_ADDR,
                     c.addr);
    });
    step b = power_on(dir_, 3, "\rboot\r");
    EXPECT_FALSE(has(b.console, "decompressing PRI")) << b.console;
    EXPECT_FALSE(has(b.console, "loading PRI")) << b.console;
    EXPECT_TRUE(has(b.console, "PRI address out of range!\r\nquvoot> ")) << b.console;
    EXPECT_EQ(b.r.cause, BOARD_STOP_TIME_LIMIT);
    EXPECT_EQ(b.r.h.entered, 0u);
  }
}

// An image longer than what its partition's good blocks hold is not loaded: the read says so, and the
// boot goes on without it (the DSP microcode here, whose failure does not stop the main program).
TEST_F(BootChain, AnImageLongerThanItsPartitionIsNotLoaded) {
  program(dir_, pkg_);
  edit_ptb(dir_, [](uint8_t* t) {
    boot::put_le32(t + fwfmt::PTB_ENTRY_OF_PART[fwfmt::DSP] * fwfmt::PTB_ENTRY_SIZE + fwfmt::IMG_OFF_IMG_LEN,
                   fwfmt::PART_BUILD_SIZES[fwfmt::DSP] + 2048);
  });
  step b = power_on(dir_, 5, "\rboot\r");
  EXPECT_TRUE(has(b.console, "loading DSP to 0xc34fffb0\r\nfailed!\r\n")) << b.console;
  EXPECT_FALSE(has(b.console, "dsp code version")) << b.console;
  EXPECT_EQ(b.r.h.entered, 1u) << b.console;
}

// A compressed image that would not fit the 2 MB staging area is refused when it is programmed.
TEST_F(BootChain, CompressedImageLargerThanTheStagingAreaIsRefused) {
  bytes noise(0x240000);
  uint32_t x = 12345;
  for (uint8_t& b : noise) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
  write_file(dir_ + "/noise.bin", noise);
  step f = program(dir_, make_package(dir_, "pri:gz=" + dir_ + "/noise.bin"));
  EXPECT_TRUE(has(f.console, "pri length is bigger than pri partition\r\n")) << f.console;
  EXPECT_TRUE(has(f.console, "failed: (invalid length)!")) << f.console;
  EXPECT_EQ(f.r.record[3] >> 24, 2u);
}

// Without a main program the auto-boot falls through to the prompt.
TEST_F(BootChain, MissingMainProgramGivesThePrompt) {
  program(dir_, make_package(dir_, ""));
  step b = power_on(dir_, 2);
  EXPECT_EQ(b.r.h.entered, 0u);
  EXPECT_TRUE(has(b.console, "quvoot> ")) << b.console;
}

// A device record with a wrong magic is replaced by the defaults once, and the boot goes on with them.
TEST_F(BootChain, WrongDeviceRecordMagicIsSanitizedOnce) {
  program(dir_, pkg_);
  edit_ptb(dir_, [](uint8_t* t) {
    boot::put_le32(t + boot::PTB_DEV_MAGIC, 0x12345678);
    strcpy(reinterpret_cast<char*>(t + boot::PTB_DEV_CMDLINE), "spoilt=yes");
  });
  step a = power_on(dir_, 3);
  EXPECT_TRUE(has(a.console, "sanitized ptb.dev\r\n")) << a.console;
  EXPECT_STREQ(a.r.h.cmdline, boot::PTB_DEFAULT_CMDLINE);
  step b = power_on(dir_, 3);
  EXPECT_FALSE(has(b.console, "sanitized")) << b.console;
  EXPECT_EQ(b.r.h.entered, 1u);
}

// A main program whose data does not match its table entry's crc32 is not started.
TEST_F(BootChain, MainProgramFailingItsCrcIsRefused) {
  program(dir_, pkg_);
  edit_ptb(dir_, [](uint8_t* t) { t[fwfmt::PTB_ENTRY_OF_PART[fwfmt::PRI] * fwfmt::PTB_ENTRY_SIZE] ^= 1; });
  step b = power_on(dir_, 2);
  EXPECT_EQ(b.r.h.entered, 0u);
  EXPECT_TRUE(has(b.console, "verifying image crc ... 0x")) << b.console;
  EXPECT_TRUE(has(b.console, " failed!\r\n")) << b.console;
  EXPECT_TRUE(has(b.console, "quvoot> ")) << b.console;
}

// A boot-loader entry without its magic keeps the bootstrap reading the table again, silently.
TEST_F(BootChain, BadEntryMagicKeepsTheBootstrapLooping) {
  program(dir_, pkg_);
  edit_ptb(dir_, [](uint8_t* t) { boot::put_le32(t + 0x34, 0); });
  step b = power_on(dir_, 2);
  EXPECT_EQ(b.r.cause, BOARD_STOP_TIME_LIMIT);
  EXPECT_EQ(b.r.h.entered, 0u);
  EXPECT_EQ(b.console, "");
}

// With no readable partition table, programming does not rebuild one over what might be there.
TEST_F(BootChain, UnreadableTableStopsProgramming) {
  factory_bad("1 2 3 4");
  step f = program(dir_, pkg_);
  EXPECT_TRUE(has(f.console, "failed: (get ptb failed)!")) << f.console;
  EXPECT_FALSE(has(f.console, "BLD:\tsuccess")) << f.console;
}

// The loader's reading of the device record: an unread table (the read left 0xff everywhere) turns
// every switch off and gives the default command line, terminated; a read one gives its own.
TEST(BootSettings, AnUnreadTableTurnsEverySwitchOffAndGivesTheDefaultLine) {
  static uint8_t table[fwfmt::PTB_SIZE];
  boot::bld_settings s;
  memset(table, 0xff, sizeof table);
  memset(&s, 0xff, sizeof s);
  boot::bld_read_settings(-1, table, &s);
  EXPECT_EQ(s.usbdl, 0);
  EXPECT_EQ(s.autoboot, 0);
  EXPECT_EQ(s.autodl, 0);
  EXPECT_STREQ(s.cmdline, boot::PTB_DEFAULT_CMDLINE);

  memset(table, 0, sizeof table);
  boot::put_le32(table + boot::PTB_DEV_MAGIC, fwfmt::PTB_MAGIC);
  table[boot::PTB_DEV_AUTO_BOOT] = 1;
  table[boot::PTB_DEV_USBDL_MODE] = 2;
  memset(table + boot::PTB_DEV_CMDLINE, 'x', boot::PTB_DEV_CMDLINE_SIZE);   // unterminated
  boot::bld_read_settings(0, table, &s);
  EXPECT_EQ(s.usbdl, 2);
  EXPECT_EQ(s.autoboot, 1);
  EXPECT_EQ(s.autodl, 0);
  EXPECT_EQ(strlen(s.cmdline), boot::PTB_DEV_CMDLINE_SIZE - 1);
}

// A loader started on a board whose table cannot be read: one failed read, then at once (no boot
// window, no boot from flash, no network boot) the banner and the prompt.
TEST_F(BootChain, UnreadableTableAtStartLeavesEverySwitchOff) {
  program(dir_, pkg_);
  run_step(dir_, [](step_result&) {
    board_power_on("ptb_spoil", 0, 0, 0);
    board_run_for(10 * SIM_S);
  });
  step b = run_step(dir_, [](step_result& r) {
    board_power_on("bld", 0, 0, 0);
    r.cause = board_run_for(1 * SIM_S);
  });
  EXPECT_EQ(b.r.h.entered, 0u);
  size_t first = b.console.find("Get ptb failed\r\n");
  ASSERT_NE(first, std::string::npos) << b.console;
  EXPECT_EQ(b.console.find("Get ptb failed", first + 1), std::string::npos) << "read once: " << b.console;
  EXPECT_FALSE(has(b.console, "auto-boot from network")) << b.console;
  EXPECT_FALSE(has(b.console, "verifying image")) << b.console;
  size_t prompt = b.console.find("quvoot> ");
  ASSERT_NE(prompt, std::string::npos) << b.console;
  EXPECT_TRUE(has(b.console.substr(first, prompt - first), "core freq: ")) << b.console;
}

// A read of the table's block that fails once at start: the erased block behind it is no table. Taken
// for one, its record would be sanitized and written over the real table, every image entry lost.
TEST_F(BootChain, ATableBlockFailingItsReadOnceIsNotReplacedByAnEmptyTable) {
  program(dir_, pkg_);
  edit_ptb(dir_, [](uint8_t* t) { strcpy(reinterpret_cast<char*>(t + boot::PTB_DEV_CMDLINE), "console=ttyS0 kept"); });
  step a = run_step(dir_, [](step_result& r) {
    spoil_ptb_reads(2);
    board_power_on("bld", 0, 0, 0);
    r.cause = board_run_for(1 * SIM_S);
  });
  EXPECT_FALSE(has(a.console, "sanitized ptb.dev")) << a.console;
  EXPECT_TRUE(has(a.console, "Get ptb failed")) << a.console;
  EXPECT_EQ(a.r.h.entered, 0u) << "an unread table turns auto-boot off";
  step b = power_on(dir_, 3);
  ASSERT_EQ(b.r.h.entered, 1u) << b.console;
  EXPECT_STREQ(b.r.h.cmdline, "console=ttyS0 kept");
}

// "boot" without words takes the images and the device record's command line from one read of the
// table: a separate read for the line, failing where the boot's succeeds, handed the images another
// line. The first "boot" may fail with its read; the main program is entered with the record's line.
TEST_F(BootChain, BootWithoutWordsTakesTheRecordsLineFromTheTableItBootsBy) {
  program(dir_, pkg_);
  edit_ptb(dir_, [](uint8_t* t) { strcpy(reinterpret_cast<char*>(t + boot::PTB_DEV_CMDLINE), "console=ttyS0 flaky"); });
  step a = run_step(dir_, [](step_result& r) {
    board_power_on("flaky_boot", 0, 0, 0);
    r.cause = board_run_for(10 * SIM_S);
  });
  ASSERT_EQ(a.r.h.entered, 1u) << a.console;
  EXPECT_STREQ(a.r.h.cmdline, "console=ttyS0 flaky");
}

// An entry for a partition the layout gives no blocks (the RAM disk's): its load fails aloud, as a
// failed read does, and the main program still boots, without a RAM disk.
TEST_F(BootChain, AnEntryForAPartitionOfNoBlocksFailsItsLoadAloud) {
  program(dir_, pkg_);
  edit_ptb(dir_, [](uint8_t* t) {
    uint8_t* e = t + fwfmt::PTB_ENTRY_OF_PART[fwfmt::RMD] * fwfmt::PTB_ENTRY_SIZE;
    memset(e, 0, fwfmt::PTB_ENTRY_SIZE);
    boot::put_le32(e + fwfmt::IMG_OFF_IMG_LEN, 4096);
    boot::put_le32(e + fwfmt::IMG_OFF_MEM_ADDR, 0xc1000000u);
    boot::put_le32(e + fwfmt::IMG_OFF_MAGIC, fwfmt::PTB_MAGIC);
  });
  step b = power_on(dir_, 3, "\rboot\r");
  EXPECT_TRUE(has(b.console, "loading RMD to 0xc1000000\r\nfailed!\r\n")) << b.console;
  ASSERT_EQ(b.r.h.entered, 1u) << b.console;
}

// Two boards programmed alike boot alike: the same trace digest.
TEST_F(BootChain, SecondPowerOnIsTheSameOnTwoBoards) {
  std::string a = dir_ + "/a", b = dir_ + "/b";
  for (const std::string& d : {a, b}) {
    fs::create_directories(d);
    fs::copy_file(dir_ + "/nand.cfg", d + "/nand.cfg");
  }
  program(a, pkg_);
  program(b, pkg_);
  step x = power_on(a, 1), y = power_on(b, 1);
  EXPECT_EQ(x.r.h.entered, 1u);
  EXPECT_EQ(x.r.digest, y.r.digest);
  EXPECT_EQ(x.r.sim_ns, y.r.sim_ns);
}

// A card made by the tool on a board whose NAND is blank: the boot ROM starts the boot loader from the
// card, which loads the images from the card's partitions and enters the main program with the
// table's command line, quietly; the card's FAT volume is untouched and clean.
TEST_F(CardBoot, TheToolsCardBootsTheMainProgram) {
  make_card();
  EXPECT_TRUE(fat_clean());
  step b = power_on(dir_, 3);
  ASSERT_EQ(b.r.h.entered, 1u) << b.console << b.r.halt;
  EXPECT_EQ(b.r.h.r1, 0xd0cu);
  EXPECT_STREQ(b.r.h.cmdline, boot::PTB_DEFAULT_CMDLINE);
  EXPECT_EQ(b.console, "\x1b[4l\r\n");
  printf("card boot: main program entered at %.3f ms of simulated time\n", b.r.sim_ns / 1e6);

  // Stopped in the window: the listing gives the card's sectors, the verbose boot loads each image.
  step v = power_on(dir_, 4, "\rshow ptb\rboot\r");
  for (const char* line : {"pri: 0x", "PRI:4104/10240\r\n", "ROM:14344/16384\r\n", "loading PRI to 0xc0100000\r\n",
                           "jumping to 0xc0100000 ..."})
    EXPECT_TRUE(has(v.console, line)) << line << "\n" << v.console;
  EXPECT_EQ(v.r.h.entered, 1u);
  EXPECT_TRUE(fat_clean());
}

// Damage to the card's boot records: the boot ROM stops the chip with its reason (no record, a record
// naming nothing that fits, no card), the boot loader answers a damaged table with its texts and
// falls back to its prompt, a damaged image is refused by its check.
TEST_F(CardBoot, DamagedBootRecordsAndTablesAreReportedAndNothingCrashes) {
  const uint32_t pri_entry = fwfmt::PTB_ENTRY_OF_PART[fwfmt::PRI] * fwfmt::PTB_ENTRY_SIZE;
  struct {
    const char* name;
    uint32_t sector;   // of the change; 0: no card at all
    std::function<void(uint8_t*)> edit;
    const char* halt;      // the boot ROM's reason, or null when the boot loader runs
    const char* console;   // what the boot loader says
    bool entered;
  } cases[] = {
      {"boot record magic", 1, [](uint8_t* s) { s[0] ^= 1; }, "no boot-parameter record", "", false},
      {"boot record load address", 1, [](uint8_t* s) { boot::put_le32(s + 0x78, 0x10000000); }, "fits in DRAM", "",
       false},
      {"boot record sector count", 1, [](uint8_t* s) { boot::put_le32(s + 0x74, 0x7fffffff); }, "fits in DRAM", "",
       false},
      {"boot record past the card", 1, [](uint8_t* s) { boot::put_le32(s + 0x70, 0x7fffff00); }, "cannot be read", "",
       false},
      {"no card", 0, nullptr, "no card in the socket", "", false},
      {"boot loader data", 1032, [](uint8_t* s) { s[4] ^= 0xff; }, "undefined instruction", "", false},
      {"device record magic", 8, [](uint8_t* t) { boot::put_le32(t + boot::PTB_DEV_MAGIC, 0); }, nullptr,
       "sanitized ptb.dev\r\n", true},
      {"main program entry magic", 8, [&](uint8_t* t) { t[pri_entry + 0x18] ^= 1; }, nullptr, "quvoot> ", false},
      {"main program crc", 8, [&](uint8_t* t) { t[pri_entry] ^= 1; }, nullptr, "verifying image crc ... 0x", false},
      {"erased table", 8, [](uint8_t* t) { memset(t, 0, 2048); }, nullptr, "quvoot> ", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_card();
    if (c.sector)
      edit_card(card_, c.sector, c.edit);
    else
      fs::remove(card_);
    step b = power_on(dir_, 2);
    EXPECT_EQ(b.r.h.entered, c.entered ? 1u : 0u) << b.console;
    if (c.halt) {
      EXPECT_EQ(b.r.cause, BOARD_STOP_HALTED);
      EXPECT_TRUE(has(b.r.halt, c.halt)) << b.r.halt;
    } else {
      EXPECT_TRUE(b.r.halt[0] == 0 || c.entered) << b.r.halt;
    }
    EXPECT_TRUE(has(b.console, c.console)) << b.console;
  }
}

}   // namespace boot_chain
