// The asynchronous operation manager on a camera with an SD card model as drive d:: what each
// operation does to the card (judged by mtools and fsck.fat) and which host message it posts, the
// name bound of the slots, the format of a write-protected card, and the operations carried out by
// the print-order, database and playlist modules (spies in their places).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chips/nand_chip.h"
#include "drv_harness.h"
#include "fat_image.h"
#include "mw_card.h"
#include "tests/harness/file_bytes.h"
#include "src/mw/mw_asyncop.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_system.h"
#include "src/storage/ff.h"
#include "src/storage/fw_format.h"
#include "src/storage/fwprog.h"
#include "src/system/hmsg.h"
#include "src/system/tskstat.h"

namespace {

// Commands take their arguments as plain words, so a string travels as its address. The string
// must stay alive for the length of the command call.
uintptr_t w(const char16_t* s) { return reinterpret_cast<uintptr_t>(s); }

// Waits in the test task until the manager has finished everything queued.
bool settle(uint64_t limit_ms = 20000) {
  // The deadline is in simulated time, which moves on while the task sleeps. The 5 ms delay in the
  // loop is also what lets the lower-priority manager run.
  uint64_t until = mw_now_ms() + limit_ms;
  while (mw_async_op_pending() > 0 && mw_now_ms() < until) dly_tsk(5);
  // The count is read once more, so a queue that drains just at the deadline still counts as
  // finished. A false result means that work is still pending after the limit.
  return mw_async_op_pending() == 0;
}

// The host messages posted since the last call, in order.
std::vector<hmsg_code_t> posted() {
  // Polling does not wait, so the loop ends at the first call that finds no message. Reading takes
  // the messages out of the queue; tests therefore also call this with the result ignored, to drop
  // what earlier steps left behind.
  std::vector<hmsg_code_t> out;
  hmsg_code_t c = 0;
  while (hmsg_trcv(&c, TMO_POL) == E_OK) out.push_back(c);
  return out;
}

// The assertion leaves only this helper when the file cannot be opened; the calling test body
// carries on and has the failure recorded.
void put_file(const char16_t* path, const std::vector<uint8_t>& data) {
  FF_FILE* f = ff_fopen(path, u"w");
  ASSERT_NE(f, nullptr);
  ff_fwrite(data.data(), 1, data.size(), f);
  ff_fclose(f);
}

bool exists(const char16_t* path) {
  FF_STAT st;
  return ff_fstat(path, &st) == 0;
}

constexpr hmsg_code_t DONE = MW_HMSG_OP_DONE, FAILED = MW_HMSG_OP_FAILED;

// The steps build on each other: COPY.BIN made by the copy is what the move renames to MOVED.BIN,
// and MOVED.BIN is then moved onto itself and deleted. Changing the order changes which steps
// succeed. Results are gathered inside the camera and compared after it has stopped, when the
// image can be read with host tools.
TEST(MwAsyncOp, FileOperationsRunInTheManagersTaskAndPostTheirOutcome) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<uint8_t> data = mw_pattern(300000, 7);
  struct step {
    const char* what;
    std::vector<hmsg_code_t> got;
    // True when the command call itself returned 0, before the manager's outcome is known. An
    // operation that later posts FAILED, such as the copy of a missing file, still has true here.
    bool queued_at_once;
  };
  std::vector<step> steps;
  bool task_named = false, copy_left_to_task = false;
  int slots_after = -1;
  // A failed assertion inside the body returns from the lambda alone, and the camera run can still
  // report success. The vectors filled in here may then be short, which is why their size is
  // asserted before they are indexed.
  ASSERT_TRUE(mw_run_camera([&] {
    // Task ids start at 1. A slot without a name gives null, which has to be ruled out before the
    // string is built.
    for (ID i = 1; i < TASK_NAME_SLOTS; i++) {
      const char* n = task_get_name(i);
      task_named |= n && std::string(n) == "Async Operation Manager";
    }
    put_file(u"d:\\SRC.BIN", data);
    put_file(u"d:\\GONE.BIN", data);
    ff_mkdir(u"d:\\EMPTY");
    ff_mkdir(u"d:\\EMPTY2");
    // Drops the messages posted during start-up and file creation, so that the first step sees its
    // own outcome alone.
    posted();
    // Queues one operation, waits until it is done and then collects its messages. Waiting before
    // collecting is what ties a message to its step; otherwise it would show up under the next
    // one.
    auto run = [&](const char* what, uint32_t code, uintptr_t a, uintptr_t b) {
      bool q = mw_async_op_cmd(code, a, b) == 0;
      settle();
      steps.push_back({what, posted(), q});
    };
    // The copy is only queued: the manager (priority 82) runs when the caller waits.
    ASSERT_EQ(mw_async_op_cmd(MW_AOP_COPY, w(u"d:\\SRC.BIN"), w(u"d:\\COPY.BIN")), 0);
    // Looking for the file uses the card and may itself let the manager run, so a target that
    // already exists is accepted if nothing is pending any more. What fails is a target that
    // exists while the operation still counts as pending.
    copy_left_to_task = !exists(u"d:\\COPY.BIN") || mw_async_op_pending() == 0;
    settle();
    steps.push_back({"copy", posted(), true});
    run("copy of a missing file", MW_AOP_COPY, w(u"d:\\NONE.BIN"), w(u"d:\\NONE2.BIN"));
    run("move", MW_AOP_MOVE, w(u"d:\\COPY.BIN"), w(u"d:\\MOVED.BIN"));
    run("move onto itself", MW_AOP_MOVE, w(u"d:\\MOVED.BIN"), w(u"d:\\MOVED.BIN"));
    run("delete", MW_AOP_DELETE, w(u"d:\\GONE.BIN"), 0);
    // With 1 as the second word a successful delete stays silent, since more deletes are to
    // follow. The next step shows that a failure is still posted with the same word.
    run("delete, more parts follow", MW_AOP_DELETE, w(u"d:\\MOVED.BIN"), 1);
    run("delete of a missing file, more parts follow", MW_AOP_DELETE, w(u"d:\\NONE.BIN"), 1);
    run("folder removal", MW_AOP_RMDIR, w(u"d:\\EMPTY"), 0);
    // This second word silences a successful removal, whereas the 0 of the step before lets it
    // post DONE.
    run("folder removal for the media-file manager", MW_AOP_RMDIR, w(u"d:\\EMPTY2"), 0x10002);
    run("power-off preparation", MW_AOP_POWER_OFF, 0, 0);
    slots_after = mw_async_op_slots_used();
  }));
  EXPECT_TRUE(task_named);
  EXPECT_TRUE(copy_left_to_task);
  // Compared by position with the steps above, so a step added there needs its entry at the same
  // place here. The label comparison catches a mismatch in order.
  const std::vector<std::pair<const char*, std::vector<hmsg_code_t>>> want = {
      {"copy", {DONE}},
      {"copy of a missing file", {FAILED}},
      {"move", {DONE}},
      {"move onto itself", {}},
      {"delete", {DONE}},
      {"delete, more parts follow", {}},
      {"delete of a missing file, more parts follow", {FAILED}},
      {"folder removal", {DONE}},
      {"folder removal for the media-file manager", {}},
      {"power-off preparation", {DONE}},
  };
  ASSERT_EQ(steps.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_STREQ(steps[i].what, want[i].first);
    EXPECT_TRUE(steps[i].queued_at_once) << want[i].first;
    EXPECT_EQ(steps[i].got, want[i].second) << want[i].first;
  }
  EXPECT_EQ(slots_after, 0) << "every slot is given back after use";
  EXPECT_EQ(mw_card_md5(card, "SRC.BIN"), mw_md5(data));
  // An empty digest means that mtools could not copy the file out. The matching digest of SRC.BIN
  // just before shows that the image itself can be read, so empty here stands for a missing file.
  EXPECT_EQ(mw_card_md5(card, "MOVED.BIN"), "") << "deleted";
  EXPECT_EQ(mw_card_md5(card, "GONE.BIN"), "");
  EXPECT_EQ(mw_card_md5(card, "COPY.BIN"), "") << "moved away";
  std::string dirs;
  run_cmd("mdir -b -i '" + card + "' ::", &dirs);
  // One search covers both folders, because EMPTY is also the beginning of EMPTY2.
  EXPECT_EQ(dirs.find("EMPTY"), std::string::npos) << dirs;
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// Refusal shows in the return value of the command call, with no message posted. Five names and
// two codes go in, two names are accepted, and so exactly two messages are expected at the end.
TEST(MwAsyncOp, NamesBeyondTheSlotAndUnknownCodesAreRefusedAtOnce) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  struct name_case {
    size_t length;
    int want;
  };
  // The bound lies between 199 units, the longest accepted name, and 200, the shortest refused for
  // length. The empty name is refused as well.
  const name_case cases[] = {{0, -1}, {1, 0}, {199, 0}, {200, -1}, {400, -1}};
  std::vector<int> got;
  int below = 0, above = 0, pending_after = -1;
  std::vector<hmsg_code_t> msgs;
  ASSERT_TRUE(mw_run_camera([&] {
    posted();
    for (const name_case& c : cases) {
      // The string is gone at the end of each pass, while the queued delete is waited for only
      // after the loop. The test thus relies on the command having copied the name before it
      // returns.
      std::u16string name(c.length, u'A');
      got.push_back(mw_async_op_cmd(MW_AOP_DELETE, w(name.c_str()), 1));
    }
    // One code from each side of the accepted range. The message prints them without the leading
    // zero, hence 0x7000000 in the prefixes checked below.
    below = mw_async_op_cmd(0x07000000, 0, 0);
    above = mw_async_op_cmd(0x07000013, 0, 0);
    settle();
    pending_after = mw_async_op_pending();
    msgs = posted();
  }));
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(got[i], cases[i].want) << cases[i].length << " units";
  EXPECT_EQ(below, -1);
  EXPECT_EQ(above, -1);
  EXPECT_EQ(mw_count_printed_prefix("Invalid Command: 0x7000000"), 1);
  EXPECT_EQ(mw_count_printed_prefix("Invalid Command: 0x7000013"), 1);
  EXPECT_EQ(pending_after, 0);
  // The two accepted names name no file: each delete fails (more parts follow, so nothing on success).
  EXPECT_EQ(msgs, (std::vector<hmsg_code_t>{FAILED, FAILED}));
}

// Three ways for a format not to happen: the protected card is queued and posts FAILED, drive R is
// queued and posts nothing, and a digit in place of a letter is refused by the call itself with
// -1.
TEST(MwAsyncOp, FormatRefusesAWriteProtectedCardAndNeverTouchesDriveR) {
  std::string card = mw_make_card("card.img", 64);
  run_cmd("echo keep | mcopy -i '" + card + "' - ::KEEP.BIN");
  std::string keep = mw_card_md5(card, "KEEP.BIN");
  ASSERT_FALSE(keep.empty());
  // The card is inserted directly because mw_insert_card offers no write protection. With create
  // off, the image that already holds KEEP.BIN is used.
  sdcard_options opt;
  opt.create = false;
  opt.write_protect = true;
  ASSERT_EQ(sdcard_insert(0, card, SDCARD_SDSC, opt), 0);
  std::vector<hmsg_code_t> protected_card, drive_r, bad_letter_msgs;
  int bad_letter = 0;
  ASSERT_TRUE(mw_run_camera([&] {
    posted();
    ASSERT_EQ(mw_async_op_cmd(MW_AOP_FORMAT, w(u"D"), w(u"FAT32")), 0);
    settle();
    protected_card = posted();
    ASSERT_EQ(mw_async_op_cmd(MW_AOP_FORMAT, w(u"r"), 0), 0);
    settle();
    drive_r = posted();
    bad_letter = mw_async_op_cmd(MW_AOP_FORMAT, w(u"1"), 0);
    settle();
    bad_letter_msgs = posted();
  }));
  EXPECT_EQ(protected_card, (std::vector<hmsg_code_t>{FAILED}));
  // A count of zero shows that the failure came from the check ahead of the format and not from a
  // write that failed halfway through it.
  EXPECT_EQ(mw_count_printed_prefix("mw_async_format() start formating"), 0) << "refused before formatting";
  EXPECT_TRUE(drive_r.empty()) << "drive R posts nothing";
  EXPECT_EQ(bad_letter, -1);
  EXPECT_TRUE(bad_letter_msgs.empty());
  EXPECT_EQ(mw_card_md5(card, "KEEP.BIN"), keep) << "the protected card keeps its files";
}

TEST(MwAsyncOp, FormatOfAWritableCardEmptiesItAndPostsFinished) {
  std::string card = mw_make_card("card.img", 64);
  run_cmd("echo gone | mcopy -i '" + card + "' - ::GONE.BIN");
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<hmsg_code_t> msgs;
  ASSERT_TRUE(mw_run_camera([&] {
    posted();
    ASSERT_EQ(mw_async_op_cmd(MW_AOP_FORMAT, w(u"d"), w(u"FAT32")), 0);
    // A format gets three times the usual limit of simulated time.
    settle(60000);
    msgs = posted();
  }));
  EXPECT_EQ(msgs, (std::vector<hmsg_code_t>{DONE}));
  EXPECT_EQ(mw_count_printed_prefix("mw_async_format() start formating"), 1);
  // The card's formatter lays the volume into partition 1: judge the partition as it lies.
  FILE* f = fopen(card.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  uint8_t mbr[512] = {};
  ASSERT_EQ(fread(mbr, 1, sizeof mbr, f), sizeof mbr);
  fclose(f);
  ASSERT_EQ(mbr[510], 0x55);
  // The first partition entry of an MBR starts at 0x1BE and keeps its first sector 8 bytes in, at
  // 0x1C6, low byte first: 00 20 00 00 gives 0x2000, sector 8192. The cast on the top byte keeps a
  // value of 0x80 or more from being shifted into the sign bit of an int.
  uint32_t start = mbr[0x1C6] | mbr[0x1C7] << 8 | mbr[0x1C8] << 16 | static_cast<uint32_t>(mbr[0x1C9]) << 24;
  ASSERT_GT(start, 0u);
  std::string volume = scratch_dir() + "/volume.img";
  // The block size of 512 matches the sector unit of the start value, so skip lands on the
  // partition's boot sector. The tools can then treat the copy as a bare FAT volume without an
  // offset.
  ASSERT_EQ(run_cmd("dd if='" + card + "' of='" + volume + "' bs=512 skip=" + std::to_string(start) +
                    " status=none conv=sparse"),
            0);
  std::string dir;
  EXPECT_EQ(run_cmd("mdir -b -i '" + volume + "' ::", &dir), 0);
  EXPECT_EQ(dir.find("GONE"), std::string::npos) << dir;
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(volume, &fsck)) << fsck;
}

// ---- operations of the print-order, database and playlist modules ----

// What a module was asked, copied during the call (the manager clears the slot right after).
struct module_call {
  mw_cmd_t cmd;
  std::u16string first, second;
  // The arguments that are numbers, in the order in which the module received them.
  std::vector<uintptr_t> words;
  // Compares every field, so one comparison with the expected call checks the code, both names and
  // the words.
  bool operator==(const module_call&) const = default;
};
std::vector<module_call>* g_calls = new std::vector<module_call>;
int32_t g_answer;

// A null address becomes an empty string. The result is a copy, which stays valid after the slot
// behind the address is cleared.
std::u16string text(uintptr_t p) { return p ? std::u16string(reinterpret_cast<const char16_t*>(p)) : u""; }

// One spy stands in for all three modules and uses the command code to decide whether an argument
// is an address or a number. A code added to the test needs its own branch if it does not fit the
// last one, which reads the first argument as a name and the second as a number.
int module_spy(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  module_call c{cmd, {}, {}, {}};
  if (cmd == 0xBE000009) {
    // Here the second argument is the address of three words. For a record with a = 3, b = 2 and
    // flag = 1 they arrive as 3, 2, 1.
    auto* r = reinterpret_cast<const uintptr_t*>(b);
    c.first = text(a);
    c.words.assign(r, r + 3);
  } else if (cmd == 0xBD00000A) {
    c.first = text(a);
    c.second = text(b);
  } else if (cmd == 0xBF000018) {
    c.words = {a, b};
  } else {
    c.first = text(a);
    c.words = {b};
  }
  g_calls->push_back(c);
  return g_answer;
}
int spy_init() { return 0; }
const mw_impl_ops_t module_spy_rec = {spy_init, {}, module_spy, nullptr};

// Each case queues one operation with the record it expects, lets the spy answer, and checks both
// the call that arrived and the message posted. An answer of 0 gives DONE, -1 gives FAILED, and
// other values such as 4 or 2 post nothing. The playlist operation is an exception: an answer of 0
// posts DONE for word 1 << 10 and nothing for word 0.
TEST(MwAsyncOp, PrintOrderDatabaseAndPlaylistOperationsReachTheirModulesAndPostByTheAnswer) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  const std::u16string photo = u"D:\\DCIM\\100MEDIA\\IMG_0001.JPG", list = u"D:\\MISC\\TRIP.PLS";
  // Selects what the first argument of the command points to: one of three record types, a bare
  // name, or nothing.
  enum rec_kind { DPOF, NAMES, FILE_MODE, NAME, NONE };
  struct op_case {
    const char* what;
    uint32_t code;
    rec_kind kind;
    uint32_t word;   // the print-order flag, the playlist word, the file mode
    int32_t answer;
    module_call want;
    std::vector<hmsg_code_t> posted;
  };
  // The expected calls differ from what is queued. Print order 9 passes on a, b and the flag, but
  // print order 8 only the flag, so 5 arrives as {5}. The database operations are queued with a
  // second word of 0 and reach the module with 1. The playlist word does not reach the module at
  // all; it only affects the message.
  const op_case cases[] = {
      {"print order 9", MW_AOP_DPOF_9, DPOF, 1, 0, {0xBE000009, photo, u"", {3, 2, 1}}, {DONE}},
      {"print order 9 fails", MW_AOP_DPOF_9, DPOF, 1, -1, {0xBE000009, photo, u"", {3, 2, 1}}, {FAILED}},
      {"print order 9, another answer", MW_AOP_DPOF_9, DPOF, 1, 4, {0xBE000009, photo, u"", {3, 2, 1}}, {}},
      {"print order 8", MW_AOP_DPOF_8, DPOF, 5, 0, {0xBE000008, photo, u"", {5}}, {DONE}},
      {"print order 8 fails", MW_AOP_DPOF_8, DPOF, 5, -1, {0xBE000008, photo, u"", {5}}, {FAILED}},
      {"database 19", MW_AOP_DBOS_19, NAME, 0, 0, {0xBF000019, photo, u"", {1}}, {DONE}},
      {"database 18 fails", MW_AOP_DBOS_18, NONE, 0, -1, {0xBF000018, u"", u"", {1, 1}}, {FAILED}},
      {"database 17, another answer", MW_AOP_DBOS_17, NAME, 0, 2, {0xBF000017, photo, u"", {1}}, {}},
      {"database 17", MW_AOP_DBOS_17, NAME, 0, 0, {0xBF000017, photo, u"", {1}}, {DONE}},
      {"playlist operation, word 1 << 10", MW_AOP_PLAYLIST, NAMES, 1u << 10, 0, {0xBD00000A, photo, list, {}}, {DONE}},
      {"playlist operation, word 0", MW_AOP_PLAYLIST, NAMES, 0, 0, {0xBD00000A, photo, list, {}}, {}},
      {"playlist operation fails", MW_AOP_PLAYLIST, NAMES, 1u << 10, -1, {0xBD00000A, photo, list, {}}, {FAILED}},
      {"file mode of a playlist", MW_AOP_FILE_MODE, FILE_MODE, 1, 0, {0xBD000018, list, u"", {1}}, {DONE}},
      {"file mode of a playlist fails", MW_AOP_FILE_MODE, FILE_MODE, 1, -1, {0xBD000018, list, u"", {1}}, {FAILED}},
  };
  std::vector<std::vector<module_call>> calls;
  std::vector<std::vector<hmsg_code_t>> msgs;
  std::vector<int> queued;
  int slots_after = -1;
  ASSERT_TRUE(mw_run_camera([&] {
    // Must come before the first command, so that the operations find the spy. Each module has its
    // own registration code, with the same record behind all three.
    for (auto reg : {mw_printorder_func, mw_dbos_func, mw_playlist_func}) {
      mw_cmd_t base = reg == mw_printorder_func ? 0xBE000001 : reg == mw_dbos_func ? 0xBF000001 : 0xBD000001;
      ASSERT_EQ(reg(base, reinterpret_cast<uintptr_t>(&module_spy_rec), 0), 0);
    }
    posted();
    for (const op_case& c : cases) {
      // The zero initialisation matters: copy() writes the characters without a terminator, and
      // the zeros left behind them end the name. The same holds for the two names of the next
      // record.
      mw_aop_dpof_t dpof{};
      photo.copy(dpof.name, photo.size());
      dpof.a = 3, dpof.b = 2, dpof.flag = c.word;
      mw_aop_names_t names{};
      photo.copy(names.first, photo.size());
      list.copy(names.second, list.size());
      names.word = c.word;
      // This record holds the address of the list name instead of its text. The string is declared
      // outside the camera body and so outlives every pass.
      mw_aop_filemode_t mode{4, list.c_str(), static_cast<int32_t>(c.word)};
      uintptr_t a = c.kind == DPOF        ? reinterpret_cast<uintptr_t>(&dpof)
                    : c.kind == NAMES     ? reinterpret_cast<uintptr_t>(&names)
                    : c.kind == FILE_MODE ? reinterpret_cast<uintptr_t>(&mode)
                    : c.kind == NAME      ? w(photo.c_str())
                                          : 0;
      // The answer has to be set and the old calls cleared before queueing, because the spy reads
      // and writes both while the manager runs.
      g_answer = c.answer;
      g_calls->clear();
      queued.push_back(mw_async_op_cmd(c.code, a, 0));
      settle();
      calls.push_back(*g_calls);
      msgs.push_back(posted());
    }
    slots_after = mw_async_op_slots_used();
  }));
  ASSERT_EQ(calls.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    const op_case& c = cases[i];
    EXPECT_EQ(queued[i], 0) << c.what;
    // The comparison is with a list of one, so a second call to the module fails the case just as
    // a missing one does.
    EXPECT_EQ(calls[i], std::vector<module_call>{c.want}) << c.what;
    EXPECT_EQ(msgs[i], c.posted) << c.what;
  }
  EXPECT_EQ(slots_after, 0) << "every slot is given back after use";
}

}   // namespace

// The firmware update as the manager runs it: a file that is missing, one the programmer refuses
// before touching the flash, and a name the programmer's 8-bit path cannot spell each post failed;
// none reaches "finished".
TEST(MwAsyncOp, FirmwareUpdatesThatCannotProgramPostFailed) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_TRUE(write_noise(card + ".junk", 5000, 5000));
  run_cmd("mcopy -i '" + card + "' '" + card + ".junk' ::JUNK.BIN");
  // FW.BIN has to exist for the last case: cut to 8 bits, U+0157 becomes 0x57, the letter W, so
  // the unspellable name would turn into FW.BIN and open this file. The printed refusal checked at
  // the end tells the two apart.
  run_cmd("echo x | mcopy -i '" + card + "' - ::FW.BIN");
  ASSERT_EQ(mw_insert_card(card), 0);
  struct fw_case {
    const char16_t* path;
    uint32_t kind;
  };
  const fw_case cases[] = {
      {u"d:\\NONE.BIN", 0x40000}, {u"d:\\JUNK.BIN", 0x40000}, {u"d:\\JUNK.BIN", 1}, {u"d:\\F\u0157.BIN", 0x40000}};
  std::vector<std::vector<hmsg_code_t>> got;
  ASSERT_TRUE(mw_run_camera([&] {
    posted();
    for (const fw_case& c : cases) {
      // Unlike the file operations, this one takes the number first and the path second.
      ASSERT_EQ(mw_async_op_cmd(MW_AOP_FW_UPDATE, c.kind, w(c.path)), 0);
      settle(60000);
      got.push_back(posted());
    }
  }));
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(got[i], std::vector<hmsg_code_t>{FAILED}) << "case " << i;
  EXPECT_EQ(mw_count_printed_prefix("mw_firmware_update: the path cannot be named"), 1);
}

// The build's own firmware file from the card programs the flash and posts finished; the USB-download
namespace {

// A card holding the build's firmware file as FW.BIN, in the socket.
void insert_firmware_card() {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(run_cmd(std::string("mcopy -i '") + card + "' '" FW_DIR "/firmware.bin' ::FW.BIN"), 0);
  ASSERT_EQ(mw_insert_card(card), 0);
}

// In the camera: the flash programmed from the card's firmware file; the messages it posted.
std::vector<hmsg_code_t> program_from_card() {
  // Clears older messages, so the returned list belongs to the update alone. The check on the
  // command is a non-fatal one, since a fatal assertion cannot be used in a function that returns
  // a value.
  posted();
  EXPECT_EQ(mw_async_op_cmd(MW_AOP_FW_UPDATE, 0x40000, w(u"d:\\FW.BIN")), 0);
  settle(100000);
  return posted();
}

uint32_t rom_entry_len(const uint8_t* table) {
  // The part number is first mapped to its entry index, because entries need not lie in part
  // order. The length is stored low byte first at 0x0c: bytes 00 00 20 00 give 0x200000.
  const uint8_t* e = table + fwfmt::PTB_ENTRY_OF_PART[fwfmt::ROM] * fwfmt::PTB_ENTRY_SIZE;
  return uint32_t(e[0x0c]) | uint32_t(e[0x0d]) << 8 | uint32_t(e[0x0e]) << 16 | uint32_t(e[0x0f]) << 24;
}

}   // namespace

// switch then reaches the flash's device record and reads back, and the images' table entries stay.
TEST(MwAsyncOp, TheBuildsFirmwareFileProgramsTheFlashAndTheUsbDownloadSwitchSticks) {
  insert_firmware_card();
  std::vector<hmsg_code_t> msgs;
  int set_on = -1, set_off = -1;
  // Start values that are neither 0 nor 1, so a table read that fails cannot pass for a switch
  // position.
  uint8_t mode_on = 0xee, mode_off = 0xee;
  uint32_t rom_len = 0, rom_len_after = 0;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        msgs = program_from_card();
        static uint8_t table[fwfmt::PTB_SIZE];
        auto read_back = [&](uint8_t* mode, uint32_t* len) {
          ASSERT_EQ(ptb_get(table), 0);
          *mode = table[fwfmt::PTB_OFF_DEV + 0x20];
          *len = rom_entry_len(table);
        };
        // Switching on and then off, with a read after each, shows that both writes reach the
        // flash; a single position could have been there before.
        set_on = mw_set_usbdl_mode(1);
        read_back(&mode_on, &rom_len);
        set_off = mw_set_usbdl_mode(0);
        read_back(&mode_off, &rom_len_after);
      },
      200000));
  EXPECT_EQ(msgs, std::vector<hmsg_code_t>{DONE});
  EXPECT_EQ(mw_count_printed_prefix("Program to kernel success"), 1);
  EXPECT_EQ(set_on, 0);
  EXPECT_EQ(mode_on, 1);
  EXPECT_EQ(set_off, 0);
  EXPECT_EQ(mode_off, 0);
  // Checked because two lengths of 0 would also be equal and would prove nothing about the entry
  // having been kept.
  EXPECT_GT(rom_len, 0u);
  EXPECT_EQ(rom_len_after, rom_len);
}

// The table's first block failing every read of one table read (a disturbed page the driver's
// retries do not get through): the erased block behind it is no table. Taken for one, the switch's
// write would put a table of empty entries in its place, and every image entry would be lost.
TEST(MwAsyncOp, AUsbDownloadSwitchOverAnUnreadableTableBlockLeavesTheTable) {
  insert_firmware_card();
  // Both results start at the opposite of what is expected, so a body that ends early cannot pass.
  int set_flaky = 0, set_after = -1;
  uint32_t rom_len = 0, rom_len_after = 0;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        program_from_card();
        static uint8_t table[fwfmt::PTB_SIZE];
        // An unreadable table gives 0, which the checks at the end tell apart from a real length.
        auto read_rom_len = [&] { return ptb_get(table) == 0 ? rom_entry_len(table) : 0u; };
        rom_len = read_rom_len();
        // The table lies in the block after the bootstrap's.
        const nand_chip_kind* k = nand_chip_kind_now();
        uint32_t block_bytes = k->page_size * k->pages_per_block;
        // Rounds the bootstrap's size up to whole blocks. With 128 KiB blocks of 64 pages, for
        // example, a size of 128 KiB gives block 1 and page 64, while one byte more gives block 2
        // and page 128.
        uint64_t page =
            uint64_t{(fwfmt::PART_BUILD_SIZES[fwfmt::BST] + block_bytes - 1) / block_bytes} * k->pages_per_block;
        nand_chip_flip(page, 0x250, 0, 1000);
        nand_chip_flip(page, 0x251, 1, 1000);
        set_flaky = mw_set_usbdl_mode(1);
        // The faults must be gone before the length is read again, so that the read shows what the
        // flash holds and not the disturbance. The last switch then shows that the refusal does
        // not outlast the fault.
        nand_chip_clear_faults();
        rom_len_after = read_rom_len();
        set_after = mw_set_usbdl_mode(1);
      },
      200000));
  ASSERT_GT(rom_len, 0u);
  EXPECT_EQ(set_flaky, -1) << "an unread table is not rewritten";
  EXPECT_EQ(rom_len_after, rom_len);
  EXPECT_EQ(set_after, 0);
}
