// The file API over FAT images: a workload through ff_ calls judged by fsck.fat and mtools, the
// table of open files, copies, directory changes, and handles left from an ejected card.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/storage/ff.h"
#include "src/storage/stk.h"
#include "harness.h"
#include "storage_bench.h"

namespace {

// One image to build and the partition type to report for it. The type has to agree with the FAT
// width in opts: 1 is FAT12, 6 is FAT16 and 0x0b is FAT32.
struct volume_kind {
  const char* name;
  uint32_t kb;
  const char* opts;
  uint32_t mbr_type;
};
// One sector per cluster lets the FAT32 image stay small: 40960 KB are 81920 sectors of 512 bytes,
// so about 80000 clusters, above the 65525 that FAT32 needs.
const volume_kind kinds[] = {
    {"fat12", 2048, "-F 12 -s 1", 1},
    {"fat16", 20480, "-F 16", 6},
    {"fat32", 40960, "-F 32 -s 1", 0x0b},
};

// A file that cannot be opened gives the same empty result as an empty file, so only a comparison
// with non-empty content also proves that the open worked. A read error ends the loop just as the
// end of the file does.
std::vector<uint8_t> read_file(const char* path) {
  std::vector<uint8_t> out;
  FF_FILE* f = ff_fopen(path, "r");
  if (!f) return out;
  // An odd length makes the reads start and end inside sectors instead of on their borders.
  std::vector<uint8_t> buf(7001);
  int64_t n;
  while ((n = ff_fread(buf.data(), 1, buf.size(), f)) > 0) out.insert(out.end(), buf.begin(), buf.begin() + n);
  ff_fclose(f);
  return out;
}

// Writes data in pieces of odd sizes.
bool write_file(const char* path, const std::vector<uint8_t>& data, const char* mode = "w") {
  FF_FILE* f = ff_fopen(path, mode);
  if (!f) return false;
  // The pieces grow as 1, 10, 37, 118, 361 and so on, so both tiny writes and writes over many
  // sectors occur. Empty data skips the loop, and the open and close alone make the file.
  size_t pos = 0, piece = 1;
  while (pos < data.size()) {
    size_t n = std::min(piece, data.size() - pos);
    if (ff_fwrite(data.data() + pos, 1, n, f) != int64_t(n)) return false;
    pos += n;
    piece = piece * 3 + 7;
  }
  return ff_fclose(f) == 0;
}

// md5sum of many contents in one run of the tool (one process per file is slow beside a board).
std::map<std::string, std::string> md5_all(const std::map<std::string, std::vector<uint8_t>>& files) {
  // Each content goes into a host file named by its index in names, so blanks in the card's paths
  // never reach the command line. The directory is emptied first, since a file from an earlier
  // call would be taken for one of these indexes.
  std::string dir = scratch_dir() + "/expect";
  run_cmd("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
  std::vector<std::string> names;
  for (auto& [path, bytes] : files) {
    std::string host = dir + "/" + std::to_string(names.size());
    FILE* f = fopen(host.c_str(), "wb");
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    names.push_back(path);
  }
  std::string out;
  // Without files, -r keeps md5sum from starting and reading its standard input.
  run_cmd("cd '" + dir + "' && ls | sort -n | xargs -r md5sum -b", &out);
  std::map<std::string, std::string> m;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    // A result line is 32 hex digits, a blank, the '*' of -b and the name. The name therefore
    // starts at 34, and a line with a one-digit index has 35 characters.
    if (line.size() < 35) continue;
    m[names.at(std::stoul(line.substr(34)))] = line.substr(0, 32);
  }
  return m;
}

// ---- the workload ----------------------------------------------------------------------------

std::map<std::string, std::vector<uint8_t>> g_expect;   // mtools path -> content
// The first step that failed, or empty. The bodies run inside the simulated board and record here;
// the test compares it with "" after the run.
std::string g_fail;

// The condition is evaluated even after an earlier failure, so calls with effects still take place
// and the body runs to its end. Only the first failure is kept, as later ones often follow from
// it. The do-while makes it a single statement, which the if/else in the workload relies on.
#define STEP(cond)                                            \
  do {                                                        \
    if (!(cond) && g_fail.empty()) g_fail = "failed: " #cond; \
  } while (0)

// Makes each change twice, on the card through ff_ calls and in g_expect by hand. The two must
// stay in step, because the test compares the whole card with g_expect.
void workload_body() {
  attach_card();
  ff_set_my_unicode(0);
  g_expect.clear();
  STEP(ff_mkdir("d:\\DCIM") == 0);
  STEP(ff_mkdir("d:\\DCIM\\100MEDIA") == 0);
  STEP(ff_mkdir("d:\\DCIM\\100MEDIA\\deep") == 0);
  struct w {
    const char* path;
    const char* mtools;
    uint32_t size;
  } writes[] = {
      {"d:\\one.bin", "/one.bin", 1},
      {"d:\\DCIM\\100MEDIA\\clip0001.mov", "/DCIM/100MEDIA/clip0001.mov", 300001},
      {"d:\\DCIM\\100MEDIA\\deep\\A long name for a file.txt", "/DCIM/100MEDIA/deep/A long name for a file.txt", 4097},
      {"d:\\empty.dat", "/empty.dat", 0},
  };
  for (auto& x : writes) {
    std::vector<uint8_t> b = pattern_bytes(x.size, x.size + 3);
    STEP(write_file(x.path, b));
    g_expect[x.mtools] = b;
  }
  // Seek and overwrite inside a file, and from its end.
  {
    FF_FILE* f = ff_fopen("d:\\DCIM\\100MEDIA\\clip0001.mov", "r+");
    STEP(f != nullptr);
    // A reference into the expected content, so the overwrites below are repeated on it.
    auto& b = g_expect["/DCIM/100MEDIA/clip0001.mov"];
    STEP(ff_fseek(f, 1000, 0) == 0);
    STEP(ff_fwrite("XYZ", 1, 3, f) == 3);
    memcpy(b.data() + 1000, "XYZ", 3);
    // Origin 1 counts from the current position: 1000, plus 3 bytes written, plus 10 gives the
    // 1013 checked next.
    STEP(ff_fseek(f, 10, 1) == 0);
    STEP(ff_ftell(f) == 1013);
    // Origin 2 counts from the end, so -1 lands on the last byte, and writing one byte there
    // replaces it without making the file longer.
    STEP(ff_fseek(f, -1, 2) == 0);
    STEP(ff_fwrite("!", 1, 1, f) == 1);
    b.back() = '!';
    // A position before the start of the file is refused, and the handle can still be closed
    // normally.
    STEP(ff_fseek(f, -1, 0) < 0);
    STEP(ff_fclose(f) == 0);
  }
  // A thousand files in one directory, some removed.
  STEP(ff_mkdir("d:\\many") == 0);
  for (int i = 0; i < 1000; i++) {
    std::string p = "d:\\many\\file number " + std::to_string(i) + ".txt";
    // Sizes run from 0 to 12 and repeat, so files 0, 13, 26 and so on are empty.
    std::vector<uint8_t> b = pattern_bytes(uint32_t(i % 13), uint32_t(i));
    if (!write_file(p.c_str(), b) && g_fail.empty()) g_fail = "write " + p + " errnum " + std::to_string(pf_errnum());
    // Files 0, 10, 20 and so on are removed right after writing, which leaves 900 of the 1000 and
    // puts deleted entries between the live ones.
    if (i % 10 == 0)
      STEP(ff_remove(p.c_str()) == 0);
    else
      g_expect["/many/file number " + std::to_string(i) + ".txt"] = b;
  }
  // Rename, move, read-only refusing removal.
  STEP(ff_rename("d:\\one.bin", "d:\\uno.bin") == 0);
  // The old key is erased as well as the new one added; if the card kept both names, the count of
  // files in the test would differ.
  g_expect["/uno.bin"] = g_expect["/one.bin"];
  g_expect.erase("/one.bin");
  STEP(ff_move("d:\\uno.bin", "d:\\DCIM\\uno.bin") == 0);
  g_expect["/DCIM/uno.bin"] = g_expect["/uno.bin"];
  g_expect.erase("/uno.bin");
  STEP(ff_chmod_path("d:\\empty.dat", FF_ATTR_RDONLY) == 0);
  // The file stays in g_expect, because the refused removal must leave it on the card.
  STEP(ff_remove("d:\\empty.dat") != 0);
  FF_STAT st;
  STEP(ff_fstat("d:\\DCIM\\100MEDIA\\clip0001.mov", &st) == 0);
  // The size is still the one first written, as both overwrites stayed inside the file.
  STEP(st.size == 300001 && st.kind == FF_KIND_FAT);
  STEP(read_file("d:\\DCIM\\100MEDIA\\clip0001.mov") == g_expect["/DCIM/100MEDIA/clip0001.mov"]);
  STEP(pf_unmount('d', 0) == 0);
}

class FileApiWorkload : public ::testing::TestWithParam<volume_kind> {};

// The workload runs on the simulated board, then host tools judge the image, so an error that the
// file API makes alike in writing and reading still shows.
TEST_P(FileApiWorkload, FsckCleanAndMtoolsReadsWhatWasWritten) {
  g_card.disk = make_image(GetParam().kb, GetParam().opts);
  g_card.mbr_type = GetParam().mbr_type;
  ASSERT_TRUE(storage_run(workload_body));
  EXPECT_EQ(g_fail, "");
  fsck_result r = run_fsck(g_card.disk);
  EXPECT_TRUE(r.clean) << r.output;
  auto md5s = mtools_md5_all(g_card.disk);
  std::map<std::string, std::string> want = md5_all(g_expect);
  // Guards the loop below: with a checksum missing from want, that file would go uncompared.
  ASSERT_EQ(want.size(), g_expect.size());
  for (auto& [path, md5] : want) EXPECT_EQ(md5s[path], md5) << path;
  // Equal counts show that no removed or renamed file is left on the card. A path missing from it
  // has already failed above, where md5s[path] yields an empty sum.
  EXPECT_EQ(md5s.size(), g_expect.size());
}

// The instances are named after the kind, so a failure shows fat12, fat16 or fat32 instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Kinds, FileApiWorkload, ::testing::ValuesIn(kinds),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- open-file table ---------------------------------------------------------------------------

void table_body() {
  attach_card();
  ff_set_my_unicode(0);
  // Fills the table to its limit; apart from number 7, these files are still open when the body
  // ends.
  FF_FILE* open[FF_MAX_OPEN];
  for (int i = 0; i < FF_MAX_OPEN; i++) {
    std::string p = "d:\\f" + std::to_string(i) + ".bin";
    open[i] = ff_fopen(p.c_str(), "w");
    STEP(open[i] != nullptr);
  }
  STEP(ff_fopen("d:\\more.bin", "w") == nullptr);
  FF_STAT st;
  STEP(ff_fstat("d:\\more.bin", &st) != 0);   // the library never saw the refused open
  // Any one closed file makes room, here one from the middle of the table rather than the last.
  STEP(ff_fclose(open[7]) == 0);
  FF_FILE* again = ff_fopen("d:\\more.bin", "w");
  STEP(again != nullptr);
  STEP(ff_fclose(again) == 0);
  STEP(ff_fclose(nullptr) == FF_ERR_PARAM);
  // With no file the read reports 0 elements; st only serves as a buffer here.
  STEP(ff_fread(&st, 1, 1, nullptr) == 0);
}

TEST(FileTable, TwentyOpenRefuseTheNextUntilOneCloses) {
  g_card.disk = make_image(2048, "-F 12");
  g_card.mbr_type = 1;
  ASSERT_TRUE(storage_run(table_body));
  EXPECT_EQ(g_fail, "");
}

// ---- eject -------------------------------------------------------------------------------------

void eject_body() {
  attach_card();
  ff_set_my_unicode(0);
  FF_FILE* held = ff_fopen("d:\\rec.mov", "w");
  STEP(held != nullptr);
  // Drive numbers count from a:, so 3 is d:. The call cuts the open files of that drive off from
  // their back end while their holders keep the pointers.
  ff_drop_drive_files(3);
  // The card comes back and another file is opened: the old handle must not reach it.
  FF_FILE* fresh = ff_fopen("d:\\other.mov", "w");
  // The dropped entry must not be handed out again before its holder closes it, or held and fresh
  // would be the same pointer.
  STEP(fresh != nullptr && fresh != held);
  STEP(ff_fwrite("abc", 1, 3, held) == 0);
  STEP(ff_fseek(held, 0, 0) == FF_ERR_NO_BACKEND);
  // The first close reports the lost card but still releases the entry, so the second is refused
  // as a bad parameter.
  STEP(ff_fclose(held) == FF_ERR_NO_BACKEND);
  STEP(ff_fclose(held) == FF_ERR_PARAM);
  STEP(ff_fwrite("hello", 1, 5, fresh) == 5);
  STEP(ff_fclose(fresh) == 0);
  // Exactly "hello" shows that the "abc" written through the old handle went nowhere near this
  // file.
  STEP(read_file("d:\\other.mov") == std::vector<uint8_t>({'h', 'e', 'l', 'l', 'o'}));
  // A drive without a usable file system has no back end; the ROM's back end writes nothing.
  g_card.mbr_type = SCARDMGR_PART_UDF;
  STEP(ff_fopen("d:\\other.mov", "r") == nullptr);
  STEP(ff_mkdir("d:\\x") == FF_ERR_NO_BACKEND);
  g_card.mbr_type = SCARDMGR_PART_ROM;
  // The -1 comes from the back end itself, unlike FF_ERR_NO_BACKEND above, where there was none to
  // ask.
  STEP(ff_mkdir("d:\\x") == -1);
  g_card.mbr_type = 1;
}

TEST(FileTable, HandleFromAnEjectedCardFailsAndNeverReachesTheNextFile) {
  g_card.disk = make_image(2048, "-F 12");
  g_card.mbr_type = 1;
  ASSERT_TRUE(storage_run(eject_body));
  EXPECT_EQ(g_fail, "");
}

// ---- files of a task ---------------------------------------------------------------------------

FF_FILE *g_left, *g_given;

// Opens two files, writes into both, gives one away and ends with both open.
void leaving_task(VP_INT) {
  // The name width belongs to the calling task, so the setting made by the body that creates this
  // task does not serve here.
  ff_set_my_unicode(0);
  g_left = ff_fopen("d:\\left.bin", "w");
  g_given = ff_fopen("d:\\given.log", "w");
  ff_fwrite("written", 1, 7, g_left);
  ff_fwrite("log:", 1, 4, g_given);
  // Giving the file to 0 takes it out of this task's files, so closing those later passes it by.
  ff_fgive(g_given, 0);
}

void task_files_body() {
  attach_card();
  ff_set_my_unicode(0);
  // TA_ACT starts the task as soon as it is created, with priority 20 and a stack of 4096 bytes
  // that the kernel provides.
  T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(leaving_task), 20, 4096, nullptr};
  ER_ID tid = acre_tsk(&ct);
  STEP(tid > 0);
  T_RTSK r{};
  // Returning from its function leaves the task dormant but not deleted, so its id stays valid for
  // the calls below. The loop gives up after 1000 delays instead of hanging the test.
  for (int t = 0; t < 1000 && ref_tsk(tid, &r) == E_OK && r.tskstat != TTS_DMT; t++) dly_tsk(1);
  STEP(g_left && g_given);
  STEP(ff_close_task_files(tid) == 1);   // the given file is not the task's any more
  // The first call has already taken the task's one file, so nothing is left to close.
  STEP(ff_close_task_files(tid) == 0);
  STEP(read_file("d:\\left.bin") == std::vector<uint8_t>({'w', 'r', 'i', 't', 't', 'e', 'n'}));
  // The pointer the task left is refused; released by a late close, once.
  STEP(ff_fwrite("more", 1, 4, g_left) == 0);
  // This close returns an error and yet ends the life of the pointer: the next call with it is
  // refused too.
  STEP(ff_fclose(g_left) == FF_ERR_PARAM);
  STEP(ff_fgive(g_left, 0) == FF_ERR_PARAM);
  // Whatever still holds the given file goes on with it.
  STEP(ff_fwrite(" on", 1, 3, g_given) == 3);
  STEP(ff_fclose(g_given) == 0);
  // The first four bytes come from the ended task and the last three from this one, through the
  // same handle.
  STEP(read_file("d:\\given.log") == std::vector<uint8_t>({'l', 'o', 'g', ':', ' ', 'o', 'n'}));
  STEP(del_tsk(tid) == E_OK);
}

TEST(FileTable, FilesOfAnEndedTaskAreClosedWithWhatItWroteAndGivenOnesStay) {
  g_card.disk = make_image(2048, "-F 12");
  g_card.mbr_type = 1;
  ASSERT_TRUE(storage_run(task_files_body));
  EXPECT_EQ(g_fail, "");
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

// ---- copy --------------------------------------------------------------------------------------

void copy_body() {
  attach_card();
  ff_set_my_unicode(0);
  // Three full chunks and a rest of 12345 bytes, so a copy that drops or pads the last partial
  // chunk gives a different file.
  std::vector<uint8_t> big = pattern_bytes(3 * FF_COPY_CHUNK + 12345, 5);
  STEP(ff_mkdir("d:\\A") == 0);
  STEP(ff_mkdir("d:\\B") == 0);
  STEP(write_file("d:\\A\\BIG.TXT", big));
  STEP(write_file("d:\\A\\SMALL.TXT", pattern_bytes(10, 6)));
  STEP(write_file("d:\\A\\OTHER.BIN", pattern_bytes(10, 7)));
  // A directory whose name fits *.TXT, so the wildcard copy below has one to pass over.
  STEP(ff_mkdir("d:\\A\\SUB.TXT") == 0);
  STEP(ff_copy("d:\\A\\BIG.TXT", "d:\\copy.txt") == 0);
  STEP(read_file("d:\\copy.txt") == big);
  // The target is an existing directory, so each matching file goes into it under its own name.
  STEP(ff_copy("d:\\A\\*.TXT", "d:\\B") == 0);
  STEP(read_file("d:\\B\\BIG.TXT") == big);
  STEP(read_file("d:\\B\\SMALL.TXT") == pattern_bytes(10, 6));
  FF_STAT st;
  STEP(ff_fstat("d:\\B\\OTHER.BIN", &st) != 0);
  STEP(ff_fstat("d:\\B\\SUB.TXT", &st) != 0);   // directories are skipped
  STEP(ff_copy("d:\\A\\missing.txt", "d:\\x") == -1);
  int cat = 0, code = 0;
  ff_get_last_error(&cat, &code);
  STEP(cat == FF_ERR_CATEGORY && code == FF_ERR_INTERNAL);
  // Reading the last error clears it: the second call gives zeros.
  ff_get_last_error(&cat, &code);
  STEP(cat == 0 && code == 0);
  STEP(ff_move_files("d:\\A\\OTHER.BIN", "d:\\B\\MOVED.BIN") == 0);
  STEP(read_file("d:\\B\\MOVED.BIN") == pattern_bytes(10, 7));
  // A move has to take the source away, which a plain copy would not do.
  STEP(ff_fstat("d:\\A\\OTHER.BIN", &st) != 0);
  STEP(pf_unmount('d', 0) == 0);
}

TEST(FileCopy, LastPartialChunkCopiedAndWildcardsFillTheDirectory) {
  g_card.disk = make_image(20480, "-F 16");
  g_card.mbr_type = 6;
  ASSERT_TRUE(storage_run(copy_body));
  EXPECT_EQ(g_fail, "");
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
  // The size is also taken from mtools, independently of the API that wrote the file.
  EXPECT_EQ(mtools_read(g_card.disk, "/copy.txt").size(), 3 * FF_COPY_CHUNK + 12345);
}

// A card that fills up mid-copy: the short write fails the copy.
void full_body() {
  attach_card();
  ff_set_my_unicode(0);
  FF_DEVINF dev;
  STEP(ff_getdev('d', &dev) == 0);
  // The free space in bytes: the cluster count times the bytes in one cluster.
  uint32_t room = uint32_t(dev.ecl * dev.bps * dev.spc);
  // The file takes a little over half of the free space, so a second one cannot fit. With 2000000
  // bytes free it takes 1004096 and leaves 995904.
  STEP(write_file("d:\\half.bin", pattern_bytes(room / 2 + 4096, 1)));
  STEP(ff_copy("d:\\half.bin", "d:\\again.bin") == -1);
}

TEST(FileCopy, ShortWriteFailsTheCopy) {
  g_card.disk = make_image(2048, "-F 12");
  g_card.mbr_type = 1;
  ASSERT_TRUE(storage_run(full_body));
  EXPECT_EQ(g_fail, "");
}

// ---- directories and widths --------------------------------------------------------------------

void chdir_body() {
  attach_card();
  ff_set_my_unicode(0);
  STEP(ff_mkdir("d:\\DCIM") == 0);
  STEP(ff_mkdir("d:\\DCIM\\100") == 0);
  STEP(ff_chdir("d:\\DCIM") == 0);
  STEP(ff_get_current_drive() == 3);
  // The current directory is kept with its drive and a closing backslash, so a relative name can
  // be appended directly.
  STEP(strcmp(static_cast<const char*>(ff_get_cwd(3)), "d:\\DCIM\\") == 0);
  STEP(ff_chdir("100") == 0);
  STEP(strcmp(static_cast<const char*>(ff_get_cwd(3)), "d:\\DCIM\\100\\") == 0);
  STEP(write_file("here.txt", pattern_bytes(5, 1)));
  STEP(read_file("d:\\DCIM\\100\\here.txt") == pattern_bytes(5, 1));
  STEP(ff_chdir("..") == 0);
  STEP(strcmp(static_cast<const char*>(ff_get_cwd(3)), "d:\\DCIM\\") == 0);
  STEP(ff_chdir("..") == 0);
  STEP(strcmp(static_cast<const char*>(ff_get_cwd(3)), "d:\\") == 0);
  // At the root ".." succeeds and changes nothing.
  STEP(ff_chdir("..") == 0);
  STEP(strcmp(static_cast<const char*>(ff_get_cwd(3)), "d:\\") == 0);
  STEP(ff_chdir("nothere") != 0);
  // A change that failed leaves the current directory as it was.
  STEP(strcmp(static_cast<const char*>(ff_get_cwd(3)), "d:\\") == 0);
  std::string longer(300, 'x');
  // A name too long and an empty name are refused with different codes.
  STEP(ff_chdir(longer.c_str()) == FF_ERR_INTERNAL);
  STEP(ff_chdir("") == FF_ERR_PARAM);
  // UTF-16 names, CJK among them, through the same calls.
  ff_set_my_unicode(1);
  STEP(ff_mkdir(u"d:\\\u5199\u771f") == 0);
  std::vector<uint8_t> b = pattern_bytes(777, 9);
  FF_FILE* f = ff_fopen(u"d:\\\u5199\u771f\\\u65e5\u672c.jpg", u"w");
  STEP(f && ff_fwrite(b.data(), 1, b.size(), f) == 777 && ff_fclose(f) == 0);
  STEP(ff_chdir(u"d:\\\u5199\u771f") == 0);
  FF_DTA dta;
  STEP(ff_fsfirst(u"*.jpg", 0x7f, &dta) == 0);
  // The record holds its names in the width of the calling task, so the same field is read as
  // UTF-16 here and as 8-bit text elsewhere.
  STEP(std::u16string(reinterpret_cast<const char16_t*>(dta.long_name)) == u"\u65e5\u672c.jpg");
  STEP(dta.size == 777);
  STEP(ff_fsnext(&dta) != 0);
  STEP(ff_chdir(u"..") == 0);
  STEP(std::u16string(static_cast<const char16_t*>(ff_get_cwd(3))) == u"d:\\");
  ff_set_my_unicode(0);
  STEP(pf_unmount('d', 0) == 0);
}

TEST(FileDirs, ChdirDotDotStopsAtTheRootAndWidthsFollowTheTask) {
  g_card.disk = make_image(2048, "-F 12");
  g_card.mbr_type = 1;
  ASSERT_TRUE(storage_run(chdir_body));
  EXPECT_EQ(g_fail, "");
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
  // The same name in UTF-8, as mtools takes it: U+5199 is e5 86 99 and U+65E5 is e6 97 a5.
  EXPECT_EQ(mtools_read(g_card.disk, "/\xe5\x86\x99\xe7\x9c\x9f/\xe6\x97\xa5\xe6\x9c\xac.jpg"),
            std::string(reinterpret_cast<const char*>(pattern_bytes(777, 9).data()), 777));
}

void width_body() {
  // Task number 96 is outside the table and is refused.
  STEP(ff_set_unicode(96, 0) == -1);
  // Only the two low bits of the setting are kept, so 7 reads back as 3.
  STEP(ff_set_unicode(5, 7) == 0 && ff_get_unicode(5) == 3);
  ff_unicode_init(1);
  STEP(ff_is_unicode() == 1);
  // A task's own setting overrides the one given to ff_unicode_init.
  STEP(ff_set_my_unicode(0) == 0 && ff_is_unicode() == 0);
}

TEST(NameWidth, TableAndPathFunctions) {
  ASSERT_TRUE(storage_run(width_body, false));
  EXPECT_EQ(g_fail, "");
  char out[8];
  ff_utf16_to_8bit(u"a\u263ab", out);
  // U+263A has no 8-bit form here and becomes '_'; its neighbours pass unchanged.
  EXPECT_STREQ(out, "a_b");
  struct {
    const char* text;
    // name_pos is the index just after the last backslash: in d:\DCIM\X.JPG that backslash is at
    // 7, so 8. star_pos is the index of the wildcard, or -1 without one.
    int name_pos, star_pos;
  } cases[] = {{"X.JPG", 0, -1}, {"d:\\DCIM\\X.JPG", 8, -1}, {"d:\\A\\*.TXT", 5, 5}, {"", 0, -1}};
  for (auto& c : cases) {
    EXPECT_EQ(ff_path_name_pos(c.text), c.name_pos) << c.text;
    EXPECT_EQ(ff_path_wildcard_pos(c.text), c.star_pos) << c.text;
  }
  EXPECT_EQ(ff_path_name_pos(nullptr), 0);
  // A null path gives 0 here, not the -1 of a path without a wildcard.
  EXPECT_EQ(ff_path_wildcard_pos(nullptr), 0);
  EXPECT_EQ(ff_path_name_pos_w(u"d:\\DCIM\\X.JPG"), 8);
  char t[32] = "a.b.c";
  // Both dots are replaced and the result is still 1, so it tells whether something changed, not
  // how often.
  EXPECT_EQ(ff_str_replace(t, sizeof t, ".", "_"), 1);
  EXPECT_STREQ(t, "a_b_c");
  EXPECT_EQ(ff_str_replace(t, sizeof t, "*", "x"), 0);
  EXPECT_STREQ(ff_strerror(-5), "unknown file system type");
  EXPECT_STREQ(ff_strerror(-77), "unknown fatal error");
}

}   // namespace

namespace {

// Collects the names until a search call returns non-zero, so no match, the end of the matches and
// an error all just end the list. The caller must have 8-bit names set.
std::vector<std::string> search8(const char* pattern, uint32_t mask, bool short_names = false) {
  std::vector<std::string> out;
  FF_DTA dta;
  for (int r = ff_fsfirst(pattern, mask, &dta); r == 0; r = ff_fsnext(&dta))
    out.push_back(reinterpret_cast<const char*>(short_names ? dta.short_name : dta.long_name));
  return out;
}

void search_body() {
  attach_card();
  ff_set_my_unicode(0);
  STEP(ff_mkdir("d:\\DCIM") == 0);
  STEP(ff_mkdir("d:\\DCIM\\Sub") == 0);
  for (const char* n : {"d:\\DCIM\\A.TXT", "d:\\DCIM\\AB.TXT", "d:\\DCIM\\Long Name Movie.mp4", "d:\\DCIM\\H.TXT"})
    STEP(write_file(n, pattern_bytes(3, 1)));
  STEP(ff_chmod_path("d:\\DCIM\\H.TXT", FF_ATTR_HIDDEN) == 0);
  using v = std::vector<std::string>;
  // '?' stands for exactly one character, which leaves out AB.TXT. H.TXT is found although hidden,
  // because 0x7f includes the hidden bit.
  STEP(search8("d:\\DCIM\\?.TXT", 0x7f) == v({"A.TXT", "H.TXT"}));
  // Only the low eight bits of the mask reach the library.
  STEP(search8("d:\\DCIM\\*", 0x120) == v({"A.TXT", "AB.TXT", "Long Name Movie.mp4"}));
  // The pattern is matched without regard to case and against the long name, even though the short
  // one is collected.
  STEP(search8("d:\\DCIM\\*movie*", 0x7f, true) == v({"LONGNA~1.MP4"}));
  STEP(search8("d:\\DCIM\\*", 0x10).size() == 6);   // ".", "..", Sub and the three plain files
  // The found entry's attributes change through the search record, which is refreshed.
  FF_DTA dta;
  STEP(ff_fsfirst("d:\\DCIM\\AB.TXT", 0x7f, &dta) == 0);
  STEP(ff_chmod(&dta, FF_ATTR_RDONLY, FF_ATTR_RDONLY) == 0);
  // The record shows the new attribute without another search.
  STEP(dta.attr & FF_ATTR_RDONLY);
  // The refused removal shows that the attribute reached the card and not just the record.
  STEP(ff_remove("d:\\DCIM\\AB.TXT") != 0);
  ff_set_my_unicode(1);
  STEP(ff_fsfirst(u"d:\\DCIM\\*movie*", 0x7f, &dta) == 0);
  STEP(std::u16string(reinterpret_cast<const char16_t*>(dta.long_name)) == u"Long Name Movie.mp4");
  STEP(std::u16string(reinterpret_cast<const char16_t*>(dta.short_name)) == u"LONGNA~1.MP4");
  STEP(ff_fsfirst(u"", 0x7f, &dta) == FF_ERR_PARAM);
  STEP(ff_fsnext(nullptr) == FF_ERR_PARAM);
  ff_set_my_unicode(0);
}

TEST(FileSearch, WildcardsMasksAndBothNamesInTheCallersWidth) {
  g_card.disk = make_image(2048, "-F 12");
  g_card.mbr_type = 1;
  ASSERT_TRUE(storage_run(search_body));
  EXPECT_EQ(g_fail, "");
}

}   // namespace
