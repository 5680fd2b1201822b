// The application on the whole simulated camera, as camsim runs it: the start-up into the recorder,
// keys from the event script, the power key, USB at start, the preference record as the store keeps
// it (read back with mtools and judged by a reader of its own), and "t app" with batch files and the
// throughput test (judged by mdir and fsck.fat).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "car_route.h"
#include "fat_image.h"
#include "nand_stack.h"
#include "src/storage/nftl/nftl_api.h"
#include "tests/harness/file_bytes.h"
#include "tests/harness/host_shell.h"
#include "tests/harness/png_read.h"
#include "tests/harness/scene_clock.h"
#include "tests/harness/scratch_dir.h"

namespace {

struct run_result {
  int status = -1;
  std::string out;
};

std::string write_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  return path;
}

// A board directory with a FAT32 card without a partition table (drive d:).
std::string new_board() {
  std::string board = scratch_dir("app_camsim");
  std::string card = board + "/sdcard.img";
  EXPECT_EQ(system(("truncate -s 64M '" + card + "' && mkfs.fat -F 32 '" + card + "' >/dev/null").c_str()), 0);
  return board;
}

// camsim on the board for 'seconds' (0: until the typed script's last line has run) with the debug prints, an
// event script and typed console lines.
run_result camsim(const std::string& board, double seconds, const std::string& events = "",
                  const std::string& typed = "", const std::string& extra = "") {
  std::string args = " --direct --debug-print --board '" + board + "'";
  if (seconds > 0) args += " --for " + std::to_string(seconds);
  if (!events.empty()) args += " --events '" + write_file(board + "/events.txt", events) + "'";
  args += " --console '" + write_file(board + "/typed.txt", typed) + "'";
  run_result r;
  int st = -1;
  r.out = host_output(std::string(CAMSIM_PATH) + args + " " + extra + " 2>&1 </dev/null", &st);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The simulated time of the first debug line holding 'text', or -1.
double time_of(const std::string& out, const std::string& text, size_t from = 0) {
  size_t at = out.find(text, from);
  if (at == std::string::npos) return -1;
  size_t line = out.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  size_t open = out.find('[', line);
  if (open == std::string::npos || open > at) return -1;
  return atof(out.c_str() + open + 1);
}

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

size_t count_of(const std::string& out, const std::string& text) {
  size_t n = 0;
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) n++;
  return n;
}

std::string card_file(const std::string& board, const std::string& name, const std::string& to) {
  return host_shell("mcopy -o -i '" + board + "/sdcard.img' ::" + name + " '" + to + "'");
}

// The system's python, also below: a python3 found on the PATH may be a version manager's shim, whose own
// start costs ten times python's.
int reader(const std::string& args) {
  return system(("/usr/bin/python3 " SOURCE_DIR "/tests/src/app/pref_reader.py " + args + " >&2").c_str());
}

// A board with a 4 GiB card for the car recorder (the boot line's app16=enable), started once (the
// flash programmed, the preference objects made) and given the preferences 'prefs' (pref_reader.py
// --make arguments); "" when a step failed.
std::string car_board(const std::string& name, const std::string& prefs, const std::string& size = "4G") {
  std::string board = scratch_dir(name);
  std::string card = board + "/sdcard.img";
  std::string in = board + "/in.bin";
  if (system(("truncate -s " + size + " '" + card + "' && mkfs.fat -F 32 '" + card + "' >/dev/null").c_str()) != 0 ||
      reader("--make '" + in + "' " + prefs) != 0 ||
      host_shell("mcopy -o -i '" + card + "' '" + in + "' ::in.bin") != "")
    return "";
  return camsim(board, 0, "", "t app wait 16 ready\nnvd save pref 0 d:\\in.bin\n", "--cmdline app16=enable").status == 0
             ? board
             : "";
}

// Drive a: of a board, as the camera's translation layer reads it from the board's NAND (a power-on of
// the NAND stack in a child process): its volume, from the boot sector the partition table names, as a
// sparse image of the volume's size of which the first `g_drive_mb` MB are read. "" when a step failed.
std::string g_drive_image;
uint32_t g_drive_mb;
void dump_drive_a() {
  std::vector<uint8_t> buf(256 * 512);
  FILE* f = nullptr;
  bool ok = nftl_api_init(NFTL_STG, 0) == 0 && nftl_api_read(NFTL_STG, buf.data(), 0, 1) == 0 && buf[510] == 0x55 &&
            buf[511] == 0xAA && (f = fopen(g_drive_image.c_str(), "wb")) != nullptr;
  uint32_t total = nftl_api_get_total_sectors(NFTL_STG);
  uint32_t start = ok ? uint32_t(buf[454] | buf[455] << 8 | buf[456] << 16 | uint32_t(buf[457]) << 24) : 0;
  uint32_t end = std::min(total, start + g_drive_mb * 2048);
  for (uint32_t s = start; ok && s < end; s += 256) {
    uint32_t n = std::min(256u, end - s);
    ok = nftl_api_read(NFTL_STG, buf.data(), s, n) == 0 && fwrite(buf.data(), 512, n, f) == n;
  }
  if (f) ok = fclose(f) == 0 && ok;
  if (!ok || start >= total || truncate(g_drive_image.c_str(), off_t(total - start) * 512) != 0) nand_stack_fail();
}
std::string drive_a_image(const std::string& board, uint32_t mb) {
  g_drive_image = board + "/drive_a.img";
  g_drive_mb = mb;
  nand_stack_opts opts;
  opts.dir = board;
  return nand_stack_run_child(dump_drive_a, opts) ? g_drive_image : "";
}

TEST(AppCamsim, StartsThroughTheSplashIntoTheRecorder) {
  std::string board = new_board();
  run_result r = camsim(board, 9, "", "t app wait 16 ready\nt app hmi 0xfffe0011\n");
  ASSERT_EQ(r.status, 0) << r.out;
  double init = time_of(r.out, "@@@@@@@@@@@@@@@  dravoApp start to init  --- ");
  double dsp = time_of(r.out, "@@@@@@@@@@@@@@@@@@@@  dravoApp boot DSP  --- ");
  double loop = time_of(r.out, "@@@@@@@@@@@@@@@  dravoApp start to handle messages  --- ");
  double splash = time_of(r.out, "app stand-in: QMP_play_open z:\\logo.jpg");
  double rec = time_of(r.out, "app 16 (Recorder) starts");
  EXPECT_GT(init, 0) << r.out;
  EXPECT_GE(dsp, init);
  EXPECT_GE(loop, dsp);
  EXPECT_GE(splash, loop);
  // The splash shows its picture for 100 ms, sounds for a second, waits a second more.
  EXPECT_NEAR(rec - splash, 2.1, 0.05) << r.out;
  EXPECT_TRUE(has(r.out, "app 16 (Recorder) takes 0xfffe0011")) << r.out;
  EXPECT_FALSE(has(r.out, "handles message for other application!")) << r.out;
  // No boot options: the DCF's type 2, MP4 with AAC.
  EXPECT_TRUE(has(r.out, "dravoApp DCF set to type 2")) << r.out;
  EXPECT_TRUE(has(r.out, "dravoApp DCF format set to MP4, audio CODEC set to AAC")) << r.out;
}

// The loop's reboot word: the reboot application hides the screen and restarts the board, which camsim
// reports as a reset; the second boot comes up into the recorder again.
TEST(AppCamsim, TheRebootWordRestartsTheBoardWhichBootsAgain) {
  std::string board = new_board();
  run_result r = camsim(board, 16, "", "sleep 7\nt app hmi 0x00120018\n", "--boots 2");
  ASSERT_EQ(r.status, 0) << r.out;
  double said = time_of(r.out, "======= Reboot System =======");
  size_t reset = r.out.find("camsim: board reset (reset) at ");
  EXPECT_GT(said, 7) << r.out;
  EXPECT_TRUE(has(r.out, "QMP_gobj_hide_all()")) << r.out;
  ASSERT_NE(reset, std::string::npos) << r.out;
  EXPECT_GT(atof(r.out.c_str() + reset + 31), said) << r.out;
  // The second boot, after the reset.
  size_t again = r.out.find("dravoApp start to init", reset);
  EXPECT_NE(again, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("app 16 (Recorder) starts", again == std::string::npos ? reset : again), std::string::npos)
      << r.out;
}

// The date-time names with the MOV container: `t rec` records into what the boot options chose, a
// 13-character name (the 9-character date-time pattern and four digits) that ffprobe reads as a MOV.
// The clock stood at 2031 (--rtc): the start sets it back to 2013-01-01 00:00:00 (`date`), and the movie
// is named and dated by it (mdir).
TEST(AppCamsim, BootOptionsChooseRoadXNamesAndTheMovContainer) {
  std::string board = new_board();
  run_result r = camsim(
      board, 15, "", "t app wait 16 ready\ndate\nt rec start 240\nsleep 2\nt rec stop\nsleep 1\n",
      "--cmdline 'dravoapp=roadx_type dravoapp=dcf_type_roadx dravoapp=dcf_mov_adpcm' --rtc 2031-05-01T00:00:00");
  ASSERT_EQ(r.status, 0) << r.out;
  // The clock past 2030 starts again at 2013-01-01 00:00:00.
  size_t date = r.out.find("Tue Jan 01 00:00:0");
  ASSERT_NE(date, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(date + 20, 4), "2013") << r.out.substr(date, 24);
  EXPECT_TRUE(has(r.out, "dravoapp DCF set to type RoadX")) << r.out;
  EXPECT_TRUE(has(r.out, "dravoApp DCF format set to MOV, audio CODEC set to ADPCM")) << r.out;
  std::string names = host_shell("mdir -b -i '" + board + "/sdcard.img' ::/DCIM/100MEDIA");
  std::istringstream lines(names);
  std::string movie;
  for (std::string l; std::getline(lines, l);)
    if (l.size() > 4 && l.substr(l.size() - 4) == ".MOV") movie = l;
  ASSERT_FALSE(movie.empty()) << names;
  std::string base = movie.substr(movie.rfind('/') + 1);
  EXPECT_EQ(base.size(), 13u + 4u) << base;
  EXPECT_EQ(base[8], '_') << base;
  // The name (month, day, hour, minute, then the number) and the file's date are the clock's.
  EXPECT_EQ(base.rfind("01010000_", 0), 0u) << base;
  std::string listing = host_shell("mdir -i '" + board + "/sdcard.img' ::/DCIM/100MEDIA");
  size_t entry = listing.find(base);
  ASSERT_NE(entry, std::string::npos) << listing;
  size_t line = listing.rfind('\n', entry) + 1;
  EXPECT_NE(listing.substr(line, entry - line).find("2013-01-01"), std::string::npos) << listing;
  std::string copy = board + "/movie.mov";
  card_file(board, "/DCIM/100MEDIA/" + base, copy);
  EXPECT_NE(
      host_shell("ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 '" + copy + "'").find("mov"),
      std::string::npos);
}

// The cable at power-on, with bus power and no host on the far end (a charger): mass storage starts,
// copies the desktop viewer to the card, sees no host within its second and hands the camera back to
// the recorder, where the charge indicator (object 30, the battery reading below full) steps through its
// four pictures a second at a time: four screenshots a second apart against their golden strip
// (CAM_UPDATE_GOLDEN=1 writes it instead).
TEST(AppCamsim, UsbCableAtStartGoesToMassStorage) {
  std::string board = new_board();
  std::string events = "0 usb_plug\n0 adc 3 700\nafter app 16 (Recorder) starts\n";
  for (int k = 0; k < 4; k++) events += std::to_string(k + 3) + ".5 screenshot lcd charge" + std::to_string(k) + "\n";
  run_result r = camsim(board, 17, events, "", "--screenshot-dir '" + board + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string strip = board + "/charge.png";
  ASSERT_EQ(host_output("/usr/bin/python3 -c \"from PIL import Image\nout=Image.new('RGB',(4*18,20))\nfor k in "
                        "range(4):\n  out.paste(Image.open('" +
                        board + "/charge%d.png' % k).convert('RGB').crop((288,2,306,22)),(18*k,0))\nout.save('" +
                        strip + "')\n\""),
            "");
  std::string steps = std::string(SOURCE_DIR) + "/tests/src/app/golden/charge_steps.png";
  if (getenv("CAM_UPDATE_GOLDEN")) host_output("cp '" + strip + "' '" + steps + "'");
  EXPECT_EQ(
      host_output("/usr/bin/python3 -c \"from PIL import Image; a=Image.open('" + strip + "'); b=Image.open('" + steps +
                  "').convert('RGB'); print((a.mode==b.mode and a.size==b.size and a.tobytes()==b.tobytes()), "
                  "len(set(a.crop((18*k,0,18*k+18,20)).tobytes() for k in range(4))))\""),
      "True 4\n");
  double msc = time_of(r.out, "app 37 (MSC) starts");
  double charger = time_of(r.out, "msc_charger_only");
  ASSERT_GT(msc, 0) << r.out;
  EXPECT_NEAR(charger - msc, 1.0, 0.05) << r.out;
  EXPECT_GT(time_of(r.out, "app 37 (MSC) stops"), charger) << r.out;
  EXPECT_GT(time_of(r.out, "app 16 (Recorder) starts"), charger) << r.out;
  // The start copied the desktop viewer from the ROM to the card; a non-empty copy is kept next time.
  std::string rom_md5 = host_shell("md5sum < '" FW_DIR "/romfs_tree/TripClipViewer.exe'");
  std::string viewer = board + "/viewer.exe";
  ASSERT_EQ(card_file(board, "Player/TripClipViewer.exe", viewer), "");
  EXPECT_EQ(host_shell("md5sum < '" + viewer + "'"), rom_md5);
  write_file(viewer, "a viewer of the user's own\n");
  ASSERT_EQ(host_shell("mcopy -o -i '" + board + "/sdcard.img' '" + viewer + "' ::Player/TripClipViewer.exe"), "");
  std::string own_md5 = host_shell("md5sum < '" + viewer + "'");
  // (The mass-storage start puts the video player in PLAY, after the boot's beep: a second more.)
  run_result again = camsim(board, 5, "0 usb_plug\n");
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_TRUE(has(again.out, "msc_charger_only")) << again.out;
  ASSERT_EQ(card_file(board, "Player/TripClipViewer.exe", viewer), "");
  EXPECT_EQ(host_shell("md5sum < '" + viewer + "'"), own_md5);
}

// The start-up puts the console's UART at the GPS receiver's 9600 baud: with the receiver sending on the
// same line once the camera has started, typed lines are answered and no sentence reaches the shell (at
// another rate every byte would arrive garbled, each answered by a prompt of its own).
TEST(AppCamsim, TheConsoleWorksBesideTheGpsReceiverAfterStartUp) {
  std::string board = new_board();
  std::string route = write_file(board + "/route.nmea",
                                 "$GPRMC,223050.000,A,4807.038,N,01131.000,E,22.35,84.40,280223,,*00\r\n"
                                 "$GPRMC,223051.000,A,4807.044,N,01131.008,E,22.55,84.40,280223,,*04\r\n");
  run_result r = camsim(board, 0, "0 gps off\n12 gps on\n", "sleep 14\necho typed between sentences\nsleep 2\n",
                        "--gps '" + route + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  size_t echo = r.out.find("echo typed between sentences");
  ASSERT_NE(echo, std::string::npos) << r.out;
  size_t typed = r.out.find("typed ", echo + 5), between = r.out.find("between", typed);
  EXPECT_NE(typed, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("sentences", between), std::string::npos) << r.out;
  EXPECT_FALSE(has(r.out, "$GP")) << r.out;
  EXPECT_EQ(count_of(r.out, "a:\\>"), 4u) << "one for each typed line and the last" << r.out;
}

// The key's press is timed from the recorder's start (the boot's length changes as the ROM grows).
TEST(AppCamsim, KeysFromTheEventScript) {
  std::string board = new_board();
  run_result r = camsim(board, 40, "after app 16 (Recorder) starts\n3 key 2 2500\n11 stop\n",
                        "sleep 11\nt app key 51 0\nt app key 3 0\n"
                        "t app sleep 1600\nt app key 3 1\nt app key 51 1\n");
  ASSERT_EQ(r.status, 0) << r.out;
  double started = time_of(r.out, "app 16 (Recorder) starts");
  double press = time_of(r.out, "app 16 (Recorder) takes 0xfffe0002");
  double factory = time_of(r.out, "HMSG_USER_FACTORY_MODE");
  double release = time_of(r.out, "app 16 (Recorder) takes 0xfffea002");
  ASSERT_GT(started, 0) << r.out;
  ASSERT_GT(press, started + 3) << r.out;
  EXPECT_NEAR(factory - press, 2.0, 0.05);
  EXPECT_NEAR(release - press, 2.5, 0.1);
  // Each press arrives once.
  size_t first = r.out.find("takes 0xfffe0002");
  EXPECT_EQ(r.out.find("takes 0xfffe0002", first + 1), std::string::npos);
  // Keys 51 and 3 together: the combination's word once 1.5 s after the second press (the loop turns
  // 0xfffe0092 into the TV-out word the recorder takes), then its release and the released key's.
  double second = time_of(r.out, "app 16 (Recorder) takes 0xfffe0003");
  double combo = time_of(r.out, "takes 0x0012000e");
  EXPECT_NEAR(combo - second, 1.5, 0.05) << r.out;
  size_t c = r.out.find("takes 0x0012000e");
  EXPECT_EQ(r.out.find("takes 0x0012000e", c + 1), std::string::npos);
  size_t c_up = r.out.find("takes 0xfffea092", c);
  size_t k_up = r.out.find("takes 0xfffea003", c);
  EXPECT_NE(c_up, std::string::npos) << r.out;
  EXPECT_LT(c_up, k_up);
}

TEST(AppCamsim, PowerKeyHeldOverTwoTicksPowersOffAShortPressDoesNot) {
  std::string board = new_board();
  run_result held = camsim(board, 14, "8 key 10 3000\n");
  EXPECT_EQ(held.status, 0) << held.out;
  EXPECT_TRUE(has(held.out, "camsim: power-off after")) << held.out;
  EXPECT_TRUE(has(held.out, "app 12 (PowerOff) starts")) << held.out;
  run_result brief = camsim(board, 12, "8 key 10 300\n");
  EXPECT_EQ(brief.status, 0) << brief.out;
  EXPECT_FALSE(has(brief.out, "camsim: power-off")) << brief.out;
  EXPECT_FALSE(has(brief.out, "app 12 (PowerOff) starts")) << brief.out;
}

// A fresh camera saves the default image with the car values and the forced ones; records that cannot
// be the current one are replaced at the next start, and the start's range checks mend fields.
TEST(AppCamsim, PreferenceRecordAsTheStoreKeepsIt) {
  std::string board = new_board();
  std::string dir = board + "/files";
  ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  struct put_case {
    const char* name;
    const char* make;     // pref_reader.py --make arguments
    const char* expect;   // what the next start leaves
  };
  const put_case cases[] = {
      {"old_version", "version=0x0a15 language=5", "version=0x0a16 language=3"},
      {"short", "--size 1000 language=5", "language=3 loop_segment=4"},
      {"reset", "reset_request=1 language=5", "language=3 reset_request=0"},
      {"mended", "video_resolution=3 language=9 vehicle_number=[ABCDEFGHI loop_segment=1",
       "video_resolution=2 language=0 vehicle_number=0000000000 loop_segment=1"},
      {"kept", "video_resolution=31 language=7 vehicle_number=\\ AB1234567",
       "video_resolution=31 language=7 vehicle_number=\\ AB1234567"},
  };
  std::string typed = "t app wait 16 ready\nnvd load pref 0 d:\\pref.bin\n";
  run_result first = camsim(board, 0, "", typed);
  ASSERT_EQ(first.status, 0) << first.out;
  ASSERT_EQ(card_file(board, "pref.bin", dir + "/fresh.bin"), "");
  EXPECT_EQ(reader("'" + dir + "/fresh.bin' --fresh"), 0);
  for (const put_case& c : cases) {
    std::string in = dir + "/" + c.name + ".bin";
    ASSERT_EQ(reader("--make '" + in + "' " + c.make), 0) << c.name;
    ASSERT_EQ(host_shell("mcopy -o -i '" + board + "/sdcard.img' '" + in + "' ::in.bin"), "");
    run_result put = camsim(board, 0, "", typed + "nvd save pref 0 d:\\in.bin\n");
    ASSERT_EQ(put.status, 0) << put.out;
    run_result next = camsim(board, 0, "", typed);
    ASSERT_EQ(next.status, 0) << next.out;
    std::string out = dir + "/" + c.name + "_after.bin";
    ASSERT_EQ(card_file(board, "pref.bin", out), "");
    EXPECT_EQ(reader("'" + out + "' --expect " + c.expect), 0) << c.name;
  }
}

// The power-on sound: sox finds the clip in what the speaker played, 1.1 s after the player's ready
// word with silence before it, and nothing after a start with quiet_restart set; the start clears it,
// so the next one sounds again.
TEST(AppCamsim, PowerOnSoundUnlessQuietRestart) {
  std::string board = new_board();
  auto loudest = [&](const std::string& wav) {
    std::string stat = host_shell("sox '" + wav + "' -n stat");
    size_t at = stat.find("Maximum amplitude:");
    return at == std::string::npos ? -1.0 : atof(stat.c_str() + at + 18);
  };
  run_result first = camsim(board, 9, "", "", "--speaker '" + board + "/first.wav' --speaker-timeline");
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_GT(loudest(board + "/first.wav"), 0.1);
  // On the speaker's time line the clip begins 1.1 s after the player's ready word (the splash opens
  // its picture on that word), silence before it.
  double ready = time_of(first.out, "app stand-in: QMP_play_open z:\\logo.jpg");
  ASSERT_GT(ready, 0) << first.out;
  auto peak = [&](double from, double length) {
    std::string stat = host_shell("sox '" + board + "/first.wav' -n trim " + std::to_string(from) + " " +
                                  std::to_string(length) + " stat");
    size_t at = stat.find("Maximum amplitude:");
    return at == std::string::npos ? -1.0 : atof(stat.c_str() + at + 18);
  };
  EXPECT_EQ(peak(0, ready + 1.05), 0.0) << "silence before the clip";
  EXPECT_GT(peak(ready + 1.1, 0.3), 0.1) << "the clip by 1.1 s after the ready word";
  ASSERT_EQ(reader("--make '" + board + "/quiet.bin' quiet_restart=1"), 0);
  ASSERT_EQ(host_shell("mcopy -i '" + board + "/sdcard.img' '" + board + "/quiet.bin' ::quiet.bin"), "");
  ASSERT_EQ(camsim(board, 0, "", "t app wait 16 ready\nnvd save pref 0 d:\\quiet.bin\n").status, 0);
  run_result quiet = camsim(board, 9, "", "", "--speaker '" + board + "/quiet.wav'");
  ASSERT_EQ(quiet.status, 0) << quiet.out;
  EXPECT_TRUE(has(quiet.out, "app 16 (Recorder) starts")) << quiet.out;
  EXPECT_FALSE(has(quiet.out, "QMP_play_open")) << quiet.out;
  EXPECT_LE(loudest(board + "/quiet.wav"), 0.0);
  run_result again = camsim(board, 9, "", "", "--speaker '" + board + "/again.wav'");
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_GT(loudest(board + "/again.wav"), 0.1);
}

// Line 50 low (key 14's line) for ten ticks of timer 3 with the ladder at key 3's value opens the
// satellite page; a high reading on the way restarts the count. The lines change once the car
// recorder's preview has come (on a fresh board at about 8 s: the ticks that wait for the application
// task meanwhile are counted when it takes them).
TEST(AppCamsim, DiagnosticPageAfterTenLowTicksOfLineFifty) {
  std::string board = new_board();
  run_result r = camsim(board, 17, "11 adc 0 375\n11 gpio 50 0\n12.6 gpio 50 1\n13.1 gpio 50 0\n");
  ASSERT_EQ(r.status, 0) << r.out;
  double opened = time_of(r.out, "app stand-in: diagnostic page: satellites");
  EXPECT_NEAR(opened, 15.6, 0.3) << r.out;
}

// The calibrate ladder's reading (line 50 low with the ladder near 0) with the accelerometer at raw
// (2, -1, 60): the offsets (-31, 15, 63) milli-g land at pref 0xb8-0xbd of the preference store's object
// (0, 1), which the console's nvd load writes to the card for the preference reader.
TEST(AppCamsim, TheCalibrateLadderStoresTheAccelerometersOffsets) {
  std::string board = new_board();
  run_result r =
      camsim(board, 0, "0 accel 2 -1 60\n8 adc 0 50\n8 gpio 50 0\n", "sleep 12\nnvd load pref 1 d:\\cal.bin\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "app stand-in: diagnostic page: G-sensor")) << r.out;
  std::string cal = board + "/cal.bin";
  ASSERT_EQ(card_file(board, "cal.bin", cal), "");
  // Little-endian s16: -31 = e1 ff, 15 = 0f 00, 63 = 3f 00.
  EXPECT_EQ(reader("'" + cal + "' --expect gsensor_calib=0xe1,0xff,0x0f,0,0x3f,0"), 0);
}

TEST(AppCamsim, BatchFileFromTheCard) {
  std::string board = new_board();
  std::string batch = write_file(board + "/ok3.txt", "# three OK presses\nloop 3\nhmi 0xfffe0011\nend\n");
  std::string nested = write_file(board + "/nest.txt", "loop 2\nloop 2\nhmi 0xfffe0001\nend\nend\n");
  ASSERT_EQ(host_shell("mcopy -i '" + board + "/sdcard.img' '" + batch + "' '" + nested + "' ::"), "");
  run_result r = camsim(board, 12, "",
                        "t app wait 16 ready\nt app batch d:\\ok3.txt\nt app batch d:\\nest.txt\n"
                        "t app batch d:\\none.txt\n",
                        CAMSIM_FIXED_EXPOSURE);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "batch d:\\ok3.txt has 3 lines")) << r.out;
  EXPECT_TRUE(has(r.out, "batch d:\\ok3.txt completed")) << r.out;
  EXPECT_EQ(count_of(r.out, "takes 0xfffe0011"), 3u);
  EXPECT_TRUE(has(r.out, "t app didn't support nest loop")) << r.out;
  EXPECT_TRUE(has(r.out, "Fatal error! d:\\none.txt does not exist")) << r.out;
}

TEST(AppCamsim, SubCommandsAnswerAsTheyShould) {
  std::string board = new_board();
  run_result r =
      camsim(board, 12, "",
             "t app wait 16 ready\nt app\nt app ptk_lv 5\nt app nvd save pref 0\nt app nvd rd lens 1\nt app mempool\n"
             "t app csc 1 2 3\nt app frobnicate\nt app apply still_clear\nt aaa state\nt app apply still_options\n"
             "t aaa state\nt app apply ae_defaults\nt app apply\n");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string console = without_debug_prints(r.out);
  // The still options' switches through the image pipeline: the 3A off, then on again.
  size_t cleared = console.find("apply still_clear: 0"), set = console.find("apply still_options: 0");
  ASSERT_NE(cleared, std::string::npos) << console;
  ASSERT_NE(set, std::string::npos) << console;
  EXPECT_TRUE(has(console.substr(cleared, set - cleared), "ae off,")) << console;
  EXPECT_TRUE(has(console.substr(cleared, set - cleared), "awb off,")) << console;
  EXPECT_TRUE(has(console.substr(set), "ae running,")) << console;
  EXPECT_TRUE(has(console.substr(set), "awb running,")) << console;
  EXPECT_TRUE(has(console, "apply ae_defaults: 0")) << console;
  EXPECT_TRUE(has(console, "usage: t app apply NAME, NAME one of: ae_options ae_defaults still_options")) << console;
  for (const char* says :
       {"t app command parameters", " Don't have this level!", "The FW didn't contain app_adj_save implementation.",
        "The FW didn't contain app_adj_rd implementation.", "---===== MEMORY POOL STATISTICS =====---",
        "HEAP: total_remain = ", "NON-HEAP: total_remain = ", "IAV: max_free_block = ",
        "======> csc ch:1 f_cs:2 t_cs:3"})
    EXPECT_TRUE(has(console, says)) << says << "\n" << console;
}

TEST(AppCamsim, ThroughputTestLeavesNoFileAndACleanCard) {
  std::string board = new_board();
  run_result r = camsim(board, 60, "",
                        "t app wait 16 ready\nt app stream_thruput file d 65536\nt app stream_thruput file d 0\n"
                        "t app stream_thruput file q 512\nt aaa state\n",
                        CAMSIM_FIXED_EXPOSURE);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "ae off,")) << "the boot line's aaa=off holds the 3A off\n" << r.out;
  EXPECT_TRUE(has(r.out, "--- file write size=65536 ---")) << r.out;
  EXPECT_TRUE(has(r.out, "(bs=65536) write throughput : ")) << r.out;
  EXPECT_TRUE(has(r.out, "(bs=65536) read throughput : ")) << r.out;
  EXPECT_TRUE(has(r.out, "block size 0: must be 1..")) << r.out;
  EXPECT_TRUE(has(r.out, "Usage: stream_thruput [slot] [bs]")) << r.out;
  std::string dir = host_shell("mdir -b -i '" + board + "/sdcard.img' ::");
  EXPECT_FALSE(has(dir, "throughput")) << dir;
  int st = -1;
  std::string fsck = host_output("fsck.fat -n '" + board + "/sdcard.img' 2>&1", &st);
  EXPECT_EQ(st, 0) << fsck;
}

// A key held at power-on starts the program image on the card in place of the running one, but only a
// program image of the build: its stub's magic, the main program's name and the stub's check word, no
// larger than the program's partition.
TEST(AppCamsim, StartFromCardTakesOnlyAWholeProgramImage) {
  struct image_case {
    const char* name;
    const char* damage;   // python applied to the image's bytes d (a bytearray)
    const char* says;
  };
  const image_case cases[] = {
      {"none", nullptr, "d:\\release.bin does not exist"},
      {"whole", "", "Morphing works!!!!!!!!"},
      {"check_word", "d[30] ^= 1", "d:\\release.bin is no program image"},
      {"magic", "d[0] ^= 1", "d:\\release.bin is no program image"},
      {"other_program", "d[4:8] = b'bld\\0'", "d:\\release.bin is no program image"},
      {"too_large", "d += bytes(6 << 20)", "d:\\release.bin is no program image"},
  };
  for (const image_case& c : cases) {
    std::string board = new_board();
    if (c.damage) {
      std::string img = board + "/release.bin";
      std::string py = "d=bytearray(open('" FW_DIR "/pri_full.bin','rb').read())\n" + std::string(c.damage) +
                       "\nopen('" + img + "','wb').write(d)\n";
      write_file(board + "/make.py", py);
      ASSERT_EQ(system(("/usr/bin/python3 '" + board + "/make.py'").c_str()), 0) << c.name;
      ASSERT_EQ(host_shell("mcopy -i '" + board + "/sdcard.img' '" + img + "' ::release.bin"), "");
    }
    // The key is read twice half a second apart from the application's start (0.8 s on a new board).
    run_result r = camsim(board, 9, "0 adc 1 500\n1.6 adc 1 1023\n");
    EXPECT_TRUE(has(r.out, c.says)) << c.name << "\n" << r.out;
    bool whole = std::string(c.name) == "whole";
    // The whole image goes to morph, which loads it and enters it.
    EXPECT_EQ(has(r.out, "Morphing works"), whole) << c.name;
    EXPECT_EQ(has(r.out, "Morphing..."), whole) << c.name;
    // Any other image leaves the camera starting as it would without the key.
    if (!whole) {
      EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out;
      EXPECT_TRUE(has(r.out, "app 16 (Recorder) starts")) << c.name << "\n" << r.out;
    }
  }
}

// The lowest and the highest grey level of a picture (as PIL's convert('L') gives them), as "(0, 255)\n".
std::string extrema(const std::string& png) {
  png_rgb i;
  if (!png_read_rgb(png, &i)) return "(no " + png + ")\n";
  uint32_t low = 255, high = 0;
  for (size_t at = 0; at + 3 <= i.rgb.size(); at += 3) {
    const uint32_t grey = (i.rgb[at] * 19595u + i.rgb[at + 1] * 38470u + i.rgb[at + 2] * 7471u + 0x8000u) >> 16;
    low = std::min(low, grey);
    high = std::max(high, grey);
  }
  return "(" + std::to_string(low) + ", " + std::to_string(high) + ")\n";
}

// The panel's back-light (GPIO 16) in screenshots: lit after the start, dark once the LCD auto-off's
// 30 s have run out, lit again by a key that never reaches the recorder, and dark while the TV-out line
// says a television is plugged in. The card in the socket at power-on is checked on the way: it
// becomes the active drive and the write test leaves nothing behind.
TEST(AppCamsim, BackLightFollowsTheLcdAutoOffAKeyAndTheTvOutLine) {
  std::string board = new_board();
  ASSERT_EQ(reader("--make '" + board + "/lcd.bin' lcd_auto_off=1"), 0);
  ASSERT_EQ(host_shell("mcopy -i '" + board + "/sdcard.img' '" + board + "/lcd.bin' ::lcd.bin"), "");
  ASSERT_EQ(camsim(board, 0, "", "t app wait 16 ready\nnvd save pref 0 d:\\lcd.bin\n").status, 0);
  std::string shots = "--screenshot-dir '" + board + "'";
  // Timed from the main loop's start, which the auto-off's 30 s count from.
  run_result r = camsim(board, 80,
                        "after dravoApp start to handle messages\n10.5 screenshot lcd lit\n35.5 screenshot lcd dark\n"
                        "40.5 key 2 300\n41.5 screenshot lcd woken\n42.5 gpio 41 0\n43.5 gpio 41 1\n"
                        "45 screenshot lcd tv\n45.5 stop\n",
                        "sleep 7\nt gui start\nt gui show 500\nt gui update\n", shots);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(extrema(board + "/lit.png"), "(0, 255)\n");
  EXPECT_EQ(extrema(board + "/dark.png"), "(0, 0)\n");
  EXPECT_EQ(extrema(board + "/woken.png"), "(0, 255)\n");
  EXPECT_EQ(extrema(board + "/tv.png"), "(0, 0)\n");
  EXPECT_FALSE(has(r.out, "takes 0xfffe0002")) << r.out;
  EXPECT_TRUE(has(r.out, "takes 0x0012000e")) << r.out;
  EXPECT_TRUE(has(r.out, "Card inserted: D")) << r.out;
  std::string dir = host_shell("mdir -a -b -i '" + board + "/sdcard.img' ::");
  EXPECT_FALSE(has(dir, ".zzz") || has(dir, ".ZZZ")) << dir;
  int st = -1;
  std::string fsck = host_output("fsck.fat -n '" + board + "/sdcard.img' 2>&1", &st);
  EXPECT_EQ(st, 0) << fsck;
}

// Cards from the event script reach the application through the card manager's listener. Without a
// card the internal drive is checked and the console records to it; a card in the SD socket whose
// partition is of a type the camera cannot use is refused by the check; pulling the card powers the
// camera off.
TEST(AppCamsim, CardsFromTheEventScript) {
  std::string board = scratch_dir("app_camsim");
  std::string ntfs = board + "/ntfs.img";
  ASSERT_EQ(system(("truncate -s 32M '" + ntfs + "' && echo 'drive x: file=\"" + ntfs + "\" partition=1' > '" + board +
                    "/mtoolsrc' && MTOOLSRC='" + board + "/mtoolsrc' mpartition -I -c -T 7 x:")
                       .c_str()),
            0);
  run_result r = camsim(board, 26, "21 card_insert 0 " + ntfs + "\n24 card_eject 0\n",
                        "t app wait 16 ready\nt rec start 720\nsleep 1\nt rec stop\n");
  ASSERT_EQ(r.status, 0) << r.out;
  // With no card the internal drive (a:) is the one the camera records to (checked once the car
  // recorder's start is done).
  EXPECT_LT(time_of(r.out, "Card inserted: A"), 9) << r.out;
  EXPECT_TRUE(has(r.out, "recorder state 1, 1 files")) << r.out;
  double refused = time_of(r.out, "This card is Unsupported format type");
  EXPECT_GT(refused, 21) << r.out;
  EXPECT_GE(time_of(r.out, "INVALID FORMAT !!!"), refused) << r.out;
  EXPECT_GT(time_of(r.out, "app 12 (PowerOff) starts"), 24) << r.out;
}

// The car recorder (the boot line's app16=enable) on a 4 GiB card: it boots into preview, the record
// key starts a movie and stops it. The preferences ask for 1280x720 at quality M with the GOP of pref
// 0x1d = 1: ffprobe reads H.264 1280x720 at 29.97 fps near 9 Mbit/s, B pictures in pairs, an I picture
// every 15 frames and an IDR picture every 60 (the H.264 trace's slice types); fsck.fat finds the card
// clean and the media folders are there.
TEST(AppCamsim, TheRecordKeyRecordsThroughTheCarRecorder) {
  std::string board = car_board("app_camsim_rec", "video_resolution=9 rc_qmode=1 loop_segment=1");
  ASSERT_FALSE(board.empty());
  std::string card = board + "/sdcard.img";
  const std::string car = "--cmdline app16=enable";
  run_result r = camsim(
      board, 17, "", "t app wait 16 card\nt aaa state\nt app hmi 0xfffe000c\nsleep 6\nt app hmi 0xfffe000c\nsleep 3\n",
      car + " --watch-gpio 13");
  ASSERT_EQ(r.status, 0) << r.out;
  // The exposure and white balance run from the first preview on (the white balance's running state is
  // set only at a preview's start).
  EXPECT_TRUE(has(r.out, "ae running,")) << r.out;
  EXPECT_TRUE(has(r.out, "awb running,")) << r.out;
  double preview = time_of(r.out, "@@@@@@@@@@@@@@@  dravoApp boot to preview  --- ");
  EXPECT_GT(preview, 0) << r.out;
  EXPECT_GT(time_of(r.out, "@@@@@@@@@@@@@@@  dravoApp boot to record  --- "), 0) << r.out;
  double recording = time_of(r.out, "recorder: host message 0x00000005");
  EXPECT_GT(recording, preview) << r.out;
  EXPECT_GT(time_of(r.out, "recorder: host message 0x00000001", r.out.find("host message 0x00000005")), recording)
      << "preview again after the second press";
  EXPECT_TRUE(has(r.out, "app_rc_qmode_selector ==> CBR 9.0 Mbps")) << r.out;
  // The recording light (line 13) changes once a second, only while the movie records.
  double stopped = time_of(r.out, "recorder: host message 0x00000001", r.out.find("host message 0x00000005"));
  std::vector<double> light;
  for (size_t at = r.out.find("camsim: gpio 13 "); at != std::string::npos; at = r.out.find("camsim: gpio 13 ", at + 1))
    light.push_back(atof(r.out.c_str() + r.out.find(" at ", at) + 4));
  ASSERT_GE(light.size(), 3u) << r.out;
  for (size_t i = 0; i < light.size(); i++) {
    EXPECT_GT(light[i], recording) << i;
    EXPECT_LT(light[i], stopped) << i;
    if (i > 0) {
      EXPECT_NEAR(light[i] - light[i - 1], 1.0, 0.01) << i;
    }
  }
  std::string names = host_shell("mdir -b -i '" + card + "' ::/DCIM/100MEDIA");
  EXPECT_NE(names.find("::/DCIM/100MEDIA/GPS/"), std::string::npos) << names;
  ASSERT_NE(names.find("::/DCIM/100MEDIA/FILE0001.MP4"), std::string::npos) << names;
  std::string movie = board + "/movie.mp4";
  ASSERT_EQ(card_file(board, "/DCIM/100MEDIA/FILE0001.MP4", movie), "");
  std::string v = host_shell(
      "ffprobe -v error -select_streams v -show_entries stream=codec_name,width,height,"
      "avg_frame_rate,bit_rate -of default=nw=1 '" +
      movie + "'");
  EXPECT_NE(v.find("codec_name=h264"), std::string::npos) << v;
  EXPECT_NE(v.find("width=1280\nheight=720"), std::string::npos) << v;
  EXPECT_NE(v.find("avg_frame_rate=30000/1001"), std::string::npos) << v;
  size_t at = v.find("bit_rate=");
  ASSERT_NE(at, std::string::npos) << v;
  EXPECT_NEAR(atof(v.c_str() + at + 9), 9e6, 9e5) << v;
  // Picture types in display order, and which pictures are IDR (NAL type 5) from the bitstream trace:
  // a picture starts at its access unit delimiter (type 9).
  std::string types = host_shell(
      "ffprobe -v error -select_streams v -show_frames -show_entries frame=pict_type "
      "-of csv=p=0 '" +
      movie + "' | cut -c1 | tr -d '\\n'");
  EXPECT_EQ(types.substr(0, 16), "IBBPBBPBBPBBPBBI") << types;
  std::string annexb = board + "/movie.264";
  ASSERT_EQ(host_shell("ffmpeg -v error -i '" + movie + "' -map 0:v -c copy -bsf:v h264_mp4toannexb -f h264 '" +
                       annexb + "'"),
            "");
  std::string es = file_string(annexb);
  std::vector<int> idr;
  int picture = -1;
  for (size_t i = 0; i + 3 < es.size(); i++) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
    int t = static_cast<unsigned char>(es[i + 3]) & 0x1f;
    if (t == 9) picture++;
    if (t == 5 && picture >= 0 && (idr.empty() || idr.back() != picture)) idr.push_back(picture);
  }
  ASSERT_GE(idr.size(), 2u);
  EXPECT_EQ(idr[0], 0);
  EXPECT_EQ(idr[1], 60);
  EXPECT_EQ(system(("fsck.fat -n '" + card + "' >/dev/null").c_str()), 0);
}

// The car recorder recording on the car charger's power with the GPS receiver sending a route (the
// receiver counts only on USB power): the clip's data file in the GPS folder begins with its key line of
// nine digits 1-9; tools/gpslog reads a line a second of the clip but its first second or two, each
// with the G-sensor at rest (0, 0, 1000), and every sentence is one the receiver sent: gpsdecode reads
// them at the route's times and place. With the clock taken from the GPS (pref 0xdb) at the zone's +4
// hours, the route's 22:30 on 28 February sets the camera's clock into the next day: `date` says so.
TEST(AppCamsim, ARecordingWritesItsGpsDataFileALineASecond) {
  // At 320x240: the data file is the same at every size, and a small picture is cheap to encode.
  std::string board = car_board("app_camsim_gps", "gps_time_update=1 gmt_setup=4 video_resolution=16");
  ASSERT_FALSE(board.empty());
  std::string card = board + "/sdcard.img";
  std::string nmea = write_file(board + "/route.nmea", car_route_nmea(30));
  const std::string car = "--cmdline app16=enable --gps '" + nmea + "'";
  // The receiver starts sending once the start-up has set the console's UART to its rate.
  run_result r =
      camsim(board, 0, "0 gps off\n0 usb_plug charger\nafter app 16 (Recorder) starts\n1 gps on\n",
             "t app wait 16 card\nt app hmi 0xfffe000c\nsleep 10\nt app hmi 0xfffe000c\nsleep 3\ndate\n", car);
  ASSERT_EQ(r.status, 0) << r.out;
  static const std::regex clock("Wed Mar 01 02:30:[0-5][0-9] 2023");
  EXPECT_TRUE(std::regex_search(r.out, clock)) << r.out;
  std::string names = host_shell("mdir -b -i '" + card + "' ::/DCIM/100MEDIA/GPS");
  ASSERT_NE(names.find("::/DCIM/100MEDIA/GPS/FILE0001.dat"), std::string::npos) << names << r.out;
  std::string dat = board + "/FILE0001.dat", out = board + "/FILE0001.nmea", movie = board + "/movie.mp4";
  ASSERT_EQ(card_file(board, "/DCIM/100MEDIA/GPS/FILE0001.dat", dat), "");
  std::ifstream in(dat, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), 10u);
  for (int i = 0; i < 9; i++) EXPECT_TRUE(bytes[i] >= '1' && bytes[i] <= '9') << bytes.substr(0, 10);
  EXPECT_EQ(bytes[9], '\n');
  std::string g = host_output(std::string(GPSLOG) + " '" + dat + "' '" + out + "' 2>/dev/null");
  std::istringstream lines(g);
  int count = 0;
  for (std::string l; std::getline(lines, l); count++) {
    int x = 99, y = 99, z = 0;
    ASSERT_EQ(sscanf(l.c_str(), "%d %d %d", &x, &y, &z), 3) << g;
    EXPECT_LE(abs(x), 16) << l;
    EXPECT_LE(abs(y), 16) << l;
    EXPECT_LE(abs(z - 1000), 16) << l;
  }
  ASSERT_EQ(card_file(board, "/DCIM/100MEDIA/FILE0001.MP4", movie), "");
  double seconds =
      atof(host_shell("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + movie + "'").c_str());
  // A line a second from the tick after the clip's start: the writer's first tick (up to a second
  // into the clip) asks for the new clip, the next one writes the first line, so a clip of S seconds
  // has floor(S) - 1 lines, or floor(S) when that first tick came within S's fraction.
  EXPECT_GE(count, floor(seconds) - 1) << g << seconds;
  EXPECT_LE(count, floor(seconds)) << g << seconds;
  EXPECT_GE(count, 7) << g;   // the keys are 10 s apart
  // Each fix gpsdecode reads is one of the route's: 22:30:ss on 28 Feb 2023 at 48 deg 7.0ss min N.
  std::string json = host_shell("gpsdecode < '" + out + "'");
  int fixes = 0;
  for (size_t at = json.find("\"class\":\"TPV\""); at != std::string::npos;
       at = json.find("\"class\":\"TPV\"", at + 1)) {
    size_t t = json.find("\"time\":\"2023-02-28T22:30:", at), lat = json.find("\"lat\":48.11", at);
    size_t next = json.find("\"class\":\"TPV\"", at + 1);
    EXPECT_TRUE(t != std::string::npos && t < next) << json.substr(at, 200);
    EXPECT_TRUE(lat != std::string::npos && lat < next) << json.substr(at, 200);
    fixes++;
  }
  // gpsdecode reports a fix once the next sentence has begun a new second: the last one may stay unsaid.
  EXPECT_GE(fixes, count - 1) << json << host_shell("cat -v '" + out + "'");
  // Each sentence the log kept is one the receiver sent, as it sent it.
  std::ifstream sentences(out);
  const std::string route = car_route_nmea(30);
  int kept = 0;
  for (std::string l; std::getline(sentences, l); kept++) EXPECT_NE(route.find(l + "\n"), std::string::npos) << l;
  EXPECT_EQ(kept, count);
  EXPECT_EQ(system(("fsck.fat -n '" + card + "' >/dev/null").c_str()), 0);
}

// The G-sensor at sensitivity 1 during two recordings through the car recorder: a jolt of 9 counts on
// Z in the middle of the first clip locks nothing; one of 10 in the second prints the automatic lock's
// line and that clip is read-only once it has closed.
TEST(AppCamsim, AJoltMidClipLocksTheClipOnceItCloses) {
  // At 320x240: the lock is the same at every size, and a small picture is cheap to encode.
  std::string board = car_board("app_camsim_jolt", "Gsensor_trigger_val=1 video_resolution=16");
  ASSERT_FALSE(board.empty());
  std::string card = board + "/sdcard.img";
  const std::string car = "--cmdline app16=enable";
  const std::string key = "t app hmi 0xfffe000c\n";
  run_result r = camsim(
      board, 0, "after app 16 (Recorder) takes 0xfffe000c\n6 jolt z 9 200\n17 jolt z 10 200\n",
      "t app wait 16 card\n" + key + "sleep 8\n" + key + "sleep 3\n" + key + "sleep 8\n" + key + "sleep 3\n", car);
  ASSERT_EQ(r.status, 0) << r.out;
  size_t first = r.out.find("recorder: host message 0x00000005");
  ASSERT_NE(first, std::string::npos) << r.out;
  size_t second = r.out.find("recorder: host message 0x00000005", first + 1);
  ASSERT_NE(second, std::string::npos) << r.out;
  EXPECT_LT(time_of(r.out, "recorder: host message 0x00000005"), 9) << "the jolt comes more than 3 s into the clip";
  EXPECT_LT(time_of(r.out, "recorder: host message 0x00000005", first + 1), 20) << r.out;
  size_t lock = r.out.find("Trigger auto lock");
  ASSERT_NE(lock, std::string::npos) << r.out;
  EXPECT_GT(lock, second) << "only in the second clip\n" << r.out;
  EXPECT_EQ(r.out.find("Trigger auto lock", lock + 1), std::string::npos) << r.out;
  auto read_only = [&](const std::string& movie) {
    std::string a = host_shell("mattrib -i '" + card + "' ::/DCIM/100MEDIA/" + movie);
    return a.find('R') < a.find("::");
  };
  EXPECT_FALSE(read_only("FILE0001.MP4"));
  EXPECT_TRUE(read_only("FILE0002.MP4"));
}

// The card losing its power in the middle of a recording: the movie's next write fails and the
// recording ends there; the clip's data file keeps every line written up to that last second (each was
// flushed), gpslog reads them all, and fsck.fat finds nothing worse than the cut movie's lost clusters.
TEST(AppCamsim, ACardCutMidClipKeepsItsGpsDataUpToTheLastSecond) {
  std::string board = car_board("app_camsim_cut", "");
  ASSERT_FALSE(board.empty());
  std::string card = board + "/sdcard.img";
  std::string nmea = write_file(board + "/route.nmea", car_route_nmea(30));
  run_result r = camsim(
      board, 0, "0 gps off\n0 usb_plug charger\nafter app 16 (Recorder) takes 0xfffe000c\n0 gps on\n5 card_cut 0 0\n",
      "t app wait 16 card\nt app hmi 0xfffe000c\nsleep 8\n", "--cmdline app16=enable --gps '" + nmea + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  double recording = time_of(r.out, "recorder: host message 0x00000005");
  ASSERT_GT(recording, 0) << r.out;
  double cut = time_of(r.out, "REC: STORAGE IO ERROR");
  EXPECT_NEAR(cut - recording, 5, 0.5) << r.out;
  std::string dat = board + "/FILE0001.dat", out = board + "/FILE0001.nmea";
  ASSERT_EQ(card_file(board, "/DCIM/100MEDIA/GPS/FILE0001.dat", dat), "");
  std::string g = host_output(std::string(GPSLOG) + " '" + dat + "' '" + out + "' 2>/dev/null");
  int lines = 0;
  for (char c : g) lines += c == '\n';
  // From the tick after the clip's start up to the cut, one a second.
  EXPECT_GE(lines, static_cast<int>(cut - recording) - 2) << g << r.out;
  EXPECT_LE(lines, static_cast<int>(cut - recording) + 1) << g << r.out;
  EXPECT_EQ(host_output("grep -c '^\\$GPRMC,2230' '" + out + "'"), std::to_string(lines) + "\n");
  fsck_result f = run_fsck_file(card);
  EXPECT_TRUE(f.clean || f.only_lost) << f.output;
}

// The edits (insert, delete, change) that make 'text' of 'want', whose '?' stands for any digit.
int edits(const std::string& text, const std::string& want) {
  std::vector<int> row(want.size() + 1);
  for (size_t j = 0; j <= want.size(); j++) row[j] = static_cast<int>(j);
  for (size_t i = 1; i <= text.size(); i++) {
    int diagonal = row[0];
    row[0] = static_cast<int>(i);
    for (size_t j = 1; j <= want.size(); j++) {
      bool same = want[j - 1] == '?' ? isdigit(static_cast<unsigned char>(text[i - 1])) : text[i - 1] == want[j - 1];
      int next = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = row[j];
      row[j] = next;
    }
  }
  return row[want.size()];
}

// The card's first clip copied to 'movie', its picture's size by ffprobe.
bool first_clip(const std::string& board, const std::string& movie, int* w, int* h) {
  return card_file(board, "/DCIM/100MEDIA/FILE0001.MP4", movie).empty() &&
         sscanf(host_shell("ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0 '" +
                           movie + "'")
                    .c_str(),
                "%d,%d", w, h) == 2;
}

// One stamp line for tesseract in 'png': the picture at 't' seconds (a picture file: -1) cropped to 'crop', its dark
// grey glyphs (dark: luma below 'dark'; colourless, unlike the chart's colour bars) black on white, with a margin,
// enlarged; what ffmpeg said when it failed.
std::string stamp_picture(const std::string& movie, int t, const std::string& crop, const std::string& png,
                          int dark = 65) {
  return host_shell("ffmpeg -v error -y " + (t >= 0 ? "-ss " + std::to_string(t) : std::string()) + " -i '" + movie +
                    "' -frames:v 1 -vf \"" + crop + ",format=yuv444p,geq=lum='if(lt(lum(X\\,Y)\\," +
                    std::to_string(dark) +
                    ")*lt(abs(cb(X\\,Y)-128)\\,12)*lt(abs(cr(X\\,Y)-128)\\,12)\\,0\\,255)'"
                    ":cb=128:cr=128,format=gray,pad=iw+16:ih+16:8:8:white,scale=iw*3:ih*3:flags=neighbor\" '" +
                    png + "'");
}

// What tesseract reads of stamp lines (stamp_picture's pictures), all in one run (its model loads once),
// each line's text as tesseract ends it. The stamp's font draws the digit 0 round: read as the letter O,
// it is given back as 0.
std::vector<std::string> stamp_read(const std::vector<std::string>& pngs, const std::string& lang = "eng") {
  std::string list;
  for (const std::string& png : pngs) list += png + "\n";
  write_file(pngs[0] + ".list", list);
  std::string text =
      host_output("OMP_THREAD_LIMIT=1 tesseract '" + pngs[0] + ".list' - -l " + lang + " --psm 7 2>/dev/null");
  std::vector<std::string> texts(1);
  for (char c : text)
    if (c == '\f')
      texts.emplace_back();
    else
      texts.back() += c == 'O' ? '0' : c;
  texts.resize(pngs.size());
  return texts;
}

// What tesseract reads of one stamp line (stamp_picture), or what ffmpeg said when it failed.
std::string stamp_line(const std::string& movie, int t, const std::string& crop, const std::string& png, int dark = 65,
                       const std::string& lang = "eng") {
  std::string err = stamp_picture(movie, t, crop, png, dark);
  if (!err.empty()) return err;
  return stamp_read({png}, lang)[0];
}

// The stamp through the car recorder, drawn by the application's own graphics set-up (no "t gui
// start"): tesseract reads, in the lower right corner of pictures ffmpeg takes two seconds apart from
// the 1280 x 720 clip, the date and the clock's time (--rtc) of each picture, two seconds apart. The clip
// is recorded at the manual variable rate of 8 Mbit/s (pref 0x13 = 1, mode 3 and u16 80 at 0x15): the
// recorder's rate record is mode 3 at 8,000,000 bit/s, and the clip's video stays at or below it (ffprobe).
// The recording starts two seconds after the card's check, the AE's climb from the preview's start (its
// statistics two frames late) well under way: the first picture read is not too dark for the reading.
TEST(AppCamsim, TheStampShowsTheClocksTimeInTheRecordedPictures) {
  std::string board =
      car_board("app_camsim_stamp", "video_resolution=9 date_stamp=3 rc_mode=1 rc_params=3,80,0,50,50,50,96,50");
  ASSERT_FALSE(board.empty());
  run_result r = camsim(board, 0, "",
                        "t app wait 16 card\nsleep 2\nt app hmi 0xfffe000c\nsleep 8\nt app hmi 0xfffe000c\nsleep 3\n",
                        "--cmdline app16=enable --rtc 2013-01-31T10:20:00");
  ASSERT_EQ(r.status, 0) << r.out;
  double start = time_of(r.out, "recorder: host message 0x00000005");
  ASSERT_GT(start, 0) << r.out;
  std::string movie = board + "/movie.mp4";
  int w = 0, h = 0;
  ASSERT_TRUE(first_clip(board, movie, &w, &h));
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  EXPECT_TRUE(has(r.out, "VBR min=")) << r.out;
  size_t vbr = r.out.find("VBR min=");
  int lo = 0, avg = 0, hi = 0;
  ASSERT_EQ(sscanf(r.out.c_str() + vbr, "VBR min=%d avg=%d max=%d", &lo, &avg, &hi), 3) << r.out;
  EXPECT_EQ(avg, 8000000);
  std::string rate =
      host_shell("ffprobe -v error -select_streams v -show_entries stream=bit_rate -of csv=p=0 '" + movie + "'");
  EXPECT_GT(atof(rate.c_str()), 1e6) << rate;
  EXPECT_LE(atof(rate.c_str()), 8e6) << rate;
  // The date line's box: right and bottom margins of a fifteenth of the picture, 35 rows high.
  std::string crop = "crop=440:64:" + std::to_string(w - w / 15 - 400) + ":" + std::to_string(h - h / 15 - 35 - 8);
  std::vector<std::string> pngs;
  for (int t = 1; t <= 7; t += 2) {
    pngs.push_back(board + "/at" + std::to_string(t) + ".png");
    ASSERT_EQ(stamp_picture(movie, t, crop, pngs.back()), "") << t;
  }
  std::vector<std::string> texts = stamp_read(pngs);
  double previous = 0;
  for (int t = 1; t <= 7; t += 2) {
    SCOPED_TRACE(t);
    const std::string& text = texts[size_t(t / 2)];
    int hh = 0, mm = 0, ss = 0;
    ASSERT_EQ(sscanf(text.c_str(), "2013/01/31 %d:%d:%d", &hh, &mm, &ss), 3) << text << crop;
    double clock = (hh - 10) * 3600 + (mm - 20) * 60 + ss;
    // The picture's clock time is the start word's plus the picture's time in the clip plus the first
    // picture's lag (under half a second). The text shows whole seconds and is redrawn on the
    // application's second's tick: at most a second of rounding and a second of waiting behind it.
    EXPECT_GT(clock, start + t - 2) << text;
    EXPECT_LE(clock, start + t + 0.5) << text;
    if (t > 1) {
      EXPECT_NEAR(clock, previous + 2, 1) << text;
    }
    previous = clock;
  }
}

std::string panel_line(const std::string& board, const std::string& shot, const char* box, const char* lang);

// The stamp's other two lines on the camera, drawn by the application's own graphics set-up (no "t
// gui start"), with the date's switched off (pref 0xd7), and the car's menus in Russian, one run of
// two boots. The setup menu shows the G-sensor's sensitivity 1 as "7"; its NUMBER SET row opens the
// vehicle number's editor, whose keys enter Cyrillic letters and digits. On the car charger with the
// GPS route the recording's line above the date's place reads the route's speed and position, the
// keyed-in number with the brand word sits near the top, and where the date goes nothing is drawn.
// The route set the clock (pref 0xdb, zone +4) to 1 March 2023 02:30; after the reboot word, with the
// receiver silent, the clock still reads so (`date`) and the stored number is the one keyed in.
TEST(AppCamsim, TheStampShowsSpeedAndAKeyedInCyrillicNumberBothOutliveAReboot) {
  std::string board = car_board("app_camsim_stamp2",
                                "language=3 gps_time_update=1 gmt_setup=4 Gsensor_trigger_val=1 date_stamp=3 "
                                "stamp_enable=1,0,0,0");
  ASSERT_FALSE(board.empty());
  std::string nmea = write_file(board + "/route.nmea", car_route_nmea(30));
  auto keys = [](const char* word, int n) {
    std::string s;
    for (int k = 0; k < n; k++) s += std::string("t app hmi ") + word + "\n";
    return s;
  };
  const char *right = "0xfffe0003", *left = "0xfffe0002", *up = "0xfffe0000", *down = "0xfffe0001", *ok = "0xfffe0011";
  // The setup menu's 28th row (GSENSOR SET), then back to the 15th (NUMBER SET) and into its editor.
  std::string typed =
      "t app wait 16 card\nt gui setup\n" + keys(right, 27) + "sleep 2\n" + keys(left, 13) + keys(ok, 1);
  // From "0000000000" in the Russian cycle (the digits, the capitals, a blank): ZHE, 1-4, DE, EF, 5, 6.
  for (int n : {17, 1, 2, 3, 4, 14, -13, 5, 6}) typed += keys(n > 0 ? up : down, abs(n)) + keys(ok, 1);
  typed +=
      "t app hmi 0xfffe0010\nt app wait 16 card\nt app hmi 0xfffe000c\nsleep 5\nt app hmi 0xfffe000c\nsleep 3\n"
      "t app hmi 0x00120018\nt app wait 16 ready\ndate\nnvd load pref 0 d:\\pref.bin\n";
  run_result r = camsim(board, 0,
                        "0 gps off\n0 usb_plug charger\nafter app 16 (Recorder) starts\n1 gps on\n"
                        "after sleep 2\n0.5 screenshot lcd gsensor\nafter ======= Reboot System =======\n0 gps off\n",
                        typed,
                        "--cmdline 'app16=enable aaa=off' --rtc 2013-01-31T10:20:00 --gps '" + nmea +
                            "' --boots 2 --screenshot-dir '" + board + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "desktop: 14 edited")) << r.out;
  EXPECT_EQ(panel_line(board, "gsensor", "0,186,360,212", "rus"), "ДАТЧИКУДАРА");
  EXPECT_EQ(panel_line(board, "gsensor", "180,208,360,236", "eng"), "7") << "sensitivity 1 shows as 7";
  std::string movie = board + "/movie.mp4";
  int w = 0, h = 0;
  ASSERT_TRUE(first_clip(board, movie, &w, &h));
  // The lines end at the right margin of a fifteenth of the picture; the date's box is the font's 35
  // rows above the bottom margin, the speed line's one blending region higher (the line's 44 rows
  // rounded up to the area's 32-row steps: 64), the number's a tenth as high.
  int right_edge = w - w / 15, date_y = h - h / 15 - 35;
  auto box = [&](int y, int rows) {
    return "crop=" + std::to_string(right_edge + 8 - w / 2) + ":" + std::to_string(rows) + ":" + std::to_string(w / 2) +
           ":" + std::to_string(y);
  };
  const int t = 3;
  // tesseract misreads a glyph here and there in the speed line (the 7 of 4807 as a slash, a 1 as an
  // l): the speed is judged exactly, the position within three edits (the route's seconds as any digit).
  std::string speed = stamp_line(movie, t, box(date_y - 64, 64), board + "/speed.png");
  EXPECT_EQ(speed.rfind("040km/", 0), 0u) << speed;
  size_t north = speed.find(" N");
  ASSERT_NE(north, std::string::npos) << speed;
  std::string position;
  for (char c : speed.substr(north + 1))
    if (c != ' ' && c != '\n') position += c;
  EXPECT_LE(edits(position, "N4807.0??E01131.000"), 3) << speed;
  std::string number = stamp_line(movie, t, box(date_y / 10 - 8, 56), board + "/number.png", 65, "rus+eng");
  EXPECT_EQ(number, "Ж1234ДФ56 VIGIL\n") << number;
  // No glyph where the date goes: its box keeps the chart's grey.
  std::string blank = board + "/date.png";
  ASSERT_EQ(host_shell("ffmpeg -v error -y -ss 3 -i '" + movie + "' -frames:v 1 -vf " + box(date_y - 8, 51) +
                       ",format=gray '" + blank + "'"),
            "");
  int lowest = 0;
  ASSERT_EQ(sscanf(extrema(blank).c_str(), "(%d", &lowest), 1);
  EXPECT_GE(lowest, 65);
  // The second boot: the clock as the route set it, the number as keyed in (code page 1251's bytes).
  size_t reset = r.out.find("camsim: board reset (reset) at ");
  ASSERT_NE(reset, std::string::npos) << r.out;
  static const std::regex clock("Wed Mar 01 02:3[0-9]:[0-5][0-9] 2023");
  EXPECT_TRUE(std::regex_search(r.out.substr(reset), clock)) << r.out.substr(reset);
  std::string pref = board + "/pref.bin";
  ASSERT_EQ(card_file(board, "pref.bin", pref), "");
  std::vector<uint8_t> stored = file_bytes(pref);
  ASSERT_GE(stored.size(), 0xceu);
  EXPECT_EQ(std::string(stored.begin() + 0xc4, stored.begin() + 0xce), "\3061234\304\324560");
}

// The camcorder-style recorder (application 17, the boot line's DV type) with the stamp and dual
// streams, one boot: a recording's main stream (1280 x 720) and its second stream (the preview
// window's 320 x 240) each carry the date line laid out in their own picture, the second's narrowed to
// the picture between its margins; then a still from the still preview, at the photo entry's size,
// carries it in its own lower right corner (djpeg's picture). tesseract reads each date with the
// clock's time (--rtc) at that moment.
TEST(AppCamsim, TheDvRecordersStampGoesIntoBothStreamsAndItsStill) {
  std::string board = car_board("app_camsim_dv_stamp",
                                "video_resolution=9 pre_record=0 time_lapse=0 date_stamp=3 "
                                "dual_streams=1");
  ASSERT_FALSE(board.empty());
  run_result r = camsim(board, 0, "",
                        "t app wait 16 card\nt app hmi 0xfffe0027\nt app wait 17 ready\nt app hmi 0xfffe000c\n"
                        "sleep 2\nt app hmi 0xfffe000c\nt app wait 17 idle\nt app hmi 0xfffe000d\nsleep 1\n"
                        "t app hmi 0xfffe000e\nsleep 1\nt app wait 17 idle\n",
                        "--cmdline 'app16=enable aaa=off dravoapp=dv_type' --rtc 2013-01-31T10:20:00");
  ASSERT_EQ(r.status, 0) << r.out;
  double start = time_of(r.out, "app 17 (Recorder) takes 0x00000005");
  double still = time_of(r.out, "app 17 (Recorder) takes 0xfffe000e");
  ASSERT_GT(start, 0) << r.out;
  ASSERT_GT(still, start) << r.out;
  // The two streams' areas go to the DSP at the start, and each area is checked against the picture it
  // goes into (the still's against the still's size, not the movie's that its mode also names) and lies
  // inside it.
  EXPECT_FALSE(has(r.out, "is not allowed!")) << r.out;
  EXPECT_FALSE(has(r.out, "ERR: area[")) << r.out;
  // The clock's seconds that a date line reads (-1 when it does not read as one).
  auto seconds = [](const std::string& text) {
    int hh = 0, mm = 0, ss = 0;
    if (sscanf(text.c_str(), "2013/01/31 %d:%d:%d", &hh, &mm, &ss) != 3) return -1.0;
    return double((hh - 10) * 3600 + (mm - 20) * 60 + ss);
  };
  struct picture {
    const char* name;
    int w, h;
    std::string crop;   // the date line's box and a margin around it
    double at;          // when it was taken (the stamp's text up to two seconds behind)
  };
  // Main: right margin 85, bottom 48; second: margins of 16, the line 288 wide, its drawn rows ending
  // at the bottom (the line at 176); the still (3200 x 2400): margins 213 and 160, the box 1.2 times
  // the text.
  const picture pictures[] = {{"FILE0001.MP4", 1280, 720, "crop=440:64:795:629", start + 1},
                              {"FILE0001_SMALL.MP4", 320, 240, "crop=304:51:8:169", start + 1},
                              {"FILE0002.JPG", 3200, 2400, "crop=560:64:2520:2190", still}};
  std::vector<std::string> pngs;
  for (const picture& p : pictures) {
    SCOPED_TRACE(p.name);
    std::string copy = board + "/" + p.name;
    ASSERT_EQ(card_file(board, std::string("/DCIM/100MEDIA/") + p.name, copy), "");
    EXPECT_EQ(
        host_shell("ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0 '" + copy + "'"),
        std::to_string(p.w) + "," + std::to_string(p.h) + "\n");
    // The still's glyphs come out a little lighter than the movie's (the picture's own coding).
    pngs.push_back(copy + ".png");
    ASSERT_EQ(
        p.at == still ? stamp_picture(copy, -1, p.crop, pngs.back(), 90) : stamp_picture(copy, 1, p.crop, pngs.back()),
        "");
  }
  std::vector<std::string> texts = stamp_read(pngs);
  for (size_t k = 0; k < std::size(pictures); k++) {
    const picture& p = pictures[k];
    SCOPED_TRACE(p.name);
    const std::string& text = texts[k];
    double clock = seconds(text);
    EXPECT_GE(clock, p.at - 2.5) << text;
    EXPECT_LE(clock, p.at + 0.5) << text;
  }
}

// The OSD's pixels in the boxes of a screenshot (a Python tuple of (x0,y0,x1,y1)) that 'lit' (an
// expression of r, g and b) picks, as a mask of the screenshot's size, against the golden mask (written
// instead with CAM_UPDATE_GOLDEN=1): "True True" when 'sane' (an expression of the mask m and its
// columns' counts cols) holds and the mask equals the golden.
std::string osd_mask_check(const std::string& shot, const std::string& boxes, const std::string& lit,
                           const std::string& golden, const std::string& sane) {
  std::string mask = "from PIL import Image\ni=Image.open('" + shot +
                     "').convert('RGB')\nm=Image.new('1',i.size)\n"
                     "for box in " +
                     boxes +
                     ":\n"
                     "  for y in range(box[1],box[3]):\n"
                     "    for x in range(box[0],box[2]):\n"
                     "      r,g,b=i.getpixel((x,y)); m.putpixel((x,y),255 if " +
                     lit +
                     " else 0)\n"
                     "cols=[sum(1 for y in range(m.size[1]) if m.getpixel((x,y))) for x in range(m.size[0])]\n";
  if (getenv("CAM_UPDATE_GOLDEN")) host_output("/usr/bin/python3 -c \"" + mask + "m.save('" + golden + "')\"");
  return host_output("/usr/bin/python3 -c \"" + mask + "g=Image.open('" + golden + "').convert('1')\nprint(" + sane +
                     ", (m.mode==g.mode and m.size==g.size and m.tobytes()==g.tobytes()))\"");
}

// The car recorder's screen on the panel, drawn by the application's own graphics set-up (no "t gui
// start"): the record time while it records (tesseract reads it), the card's "CARD FULL" notice of the
// loop recording on the 64 MB card (in the car defaults' Russian), and the stop's wait box with its
// first dot, which equals its golden (CAM_UPDATE_GOLDEN=1 writes it instead).
// Lines of screenshots (panel pixels x0, y0, x1, y1 of the board's SHOT.png), their light glyph bodies (grey
// level above 190) black on white with a margin, enlarged three times, as tesseract reads them (blanks left
// out): every line in one run of tesseract, whose language model loads once.
struct shot_line {
  std::string shot;
  const char* box;
};
std::vector<std::string> panel_lines(const std::string& board, const std::vector<shot_line>& lines,
                                     const std::string& lang) {
  std::string list;
  for (size_t k = 0; k < lines.size(); k++) {
    png_rgb shot;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (!png_read_rgb(board + "/" + lines[k].shot + ".png", &shot) ||
        sscanf(lines[k].box, "%d,%d,%d,%d", &x0, &y0, &x1, &y1) != 4 || x1 <= x0 || y1 <= y0)
      return std::vector<std::string>(lines.size(), "(no " + lines[k].shot + ".png)");
    const int w = (x1 - x0 + 16) * 3, h = (y1 - y0 + 16) * 3;
    std::vector<uint8_t> out(size_t(w) * h, 255);
    for (int y = y0; y < y1; y++)
      for (int x = x0; x < x1; x++) {
        // The grey level as PIL's convert('L') gives it; a pixel outside the screenshot is black.
        const bool inside = x >= 0 && y >= 0 && x < shot.width && y < shot.height;
        const uint8_t* p = inside ? &shot.rgb[(size_t(y) * shot.width + x) * 3] : nullptr;
        const uint32_t grey = p ? (p[0] * 19595u + p[1] * 38470u + p[2] * 7471u + 0x8000u) >> 16 : 0;
        if (grey <= 190) continue;
        for (int dy = 0; dy < 3; dy++) memset(&out[size_t((y - y0 + 8) * 3 + dy) * w + (x - x0 + 8) * 3], 0, 3);
      }
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = uint32_t(w);
    img.height = uint32_t(h);
    img.format = PNG_FORMAT_GRAY;
    const std::string name = board + "/l" + std::to_string(k) + ".png";
    if (!png_image_write_to_file(&img, name.c_str(), 0, out.data(), 0, nullptr))
      return std::vector<std::string>(lines.size(), "(" + name + " not written)");
    list += name + "\n";
  }
  write_file(board + "/list.txt", list);
  // Tesseract runs on one thread: its OpenMP threads, one per core, only fight the other tests for the machine.
  std::string read =
      host_output("OMP_THREAD_LIMIT=1 tesseract '" + board + "/list.txt' - -l " + lang + " --psm 7 2>/dev/null");
  // Each line's page ends with a form feed.
  std::vector<std::string> texts(1);
  for (char c : read)
    if (c == '\f')
      texts.emplace_back();
    else if (c != ' ' && c != '\n' && c != '|')
      texts.back() += c;
  texts.resize(lines.size());
  return texts;
}
std::string panel_line(const std::string& board, const std::string& shot, const char* box, const char* lang) {
  return panel_lines(board, {{shot, box}}, lang)[0];
}

// The test chart's colour bars across the top of a screenshot (yellow, cyan, green, magenta, red,
// blue), each channel of a bar either high or low: the six pixels of row y from x0 on, step apart.
const char* const CHART_BARS = "110 011 010 101 100 001\n";
std::string chart_bars(const std::string& board, const std::string& shot, int y, int x0, int step) {
  png_rgb i;
  if (!png_read_rgb(board + "/" + shot + ".png", &i)) return "(no " + shot + ".png)\n";
  std::string bars;
  for (int k = 0; k < 6; k++) {
    const int x = x0 + k * step;
    if (x < 0 || y < 0 || x >= i.width || y >= i.height) return bars + "(outside)\n";
    if (k) bars += ' ';
    for (int c = 0; c < 3; c++) {
      const uint8_t v = i.rgb[(size_t(y) * i.width + x) * 3 + c];
      bars += v > 110 ? '1' : v < 70 ? '0' : '?';
    }
  }
  return bars + "\n";
}

TEST(AppCamsim, TheScreenShowsTheRecordTimeTheCardFullNoticeAndTheStopsWaitBox) {
  std::string board = new_board();
  // The card-full notice comes with the free-space watch's first tick in the recording (its recycle
  // finds nothing to delete on the small card): the recording's screenshots count from that tick, the
  // wait box's from the stop's key.
  run_result r =
      camsim(board, 0,
             "after recycle check next file\n0.3 screenshot lcd notice\n0.8 screenshot lcd rec\n"
             "1.3 screenshot lcd blink\nafter app 16 (Recorder) takes 0xfffe000c\n0.26 screenshot lcd wait\n",
             "t app wait 16 card\nt app hmi 0xfffe000c\nsleep 8\nt app hmi 0xfffe000c\nsleep 1\n",
             "--screenshot-dir '" + board + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  double started = time_of(r.out, "app 16 (Recorder) takes 0xfffe000c");
  ASSERT_GT(started, time_of(r.out, "dravoApp boot to preview")) << "the record key after the preview";
  // The watch's print begins with a line feed: its time stamp stands on the line before.
  size_t failed = r.out.find("recycle check next file", r.out.find("app 16 (Recorder) takes 0xfffe000c"));
  ASSERT_NE(failed, std::string::npos) << r.out;
  double tick = atof(r.out.c_str() + r.out.rfind('[', failed) + 1);
  std::string time = panel_line(board, "rec", "8,4,128,30", "eng");
  int h = -1, m = -1, sec = -1;
  ASSERT_EQ(sscanf(time.c_str(), "%d:%d:%d", &h, &m, &sec), 3) << time;
  EXPECT_EQ(time.substr(0, 7), "000:00:") << time;
  EXPECT_NEAR(sec, tick + 0.8 - started, 1.0) << time;
  // The Russian lines, the notice and the wait box's title (below), in one reading.
  std::vector<std::string> russian = panel_lines(board, {{"notice", "0,200,320,226"}, {"wait", "20,44,300,72"}}, "rus");
  EXPECT_EQ(russian[0], "КАРТАЗАПОЛНЕНА");
  // The notice blinks (timer 2, half a second): its bright pixels on the notice line equal their golden
  // in the first screenshot (CAM_UPDATE_GOLDEN=1 writes it instead), and of the two screenshots half a
  // second apart after it one shows them as the golden has them and the other none.
  std::string notice_golden = std::string(SOURCE_DIR) + "/tests/src/app/golden/notice_card_full.png";
  EXPECT_EQ(osd_mask_check(board + "/notice.png", "((0,200,360,226),)", "max(r,g,b)>200", notice_golden,
                           "sum(1 for v in m.getdata() if v) > 100"),
            "True True\n");
  png_rgb golden;
  ASSERT_TRUE(png_read_rgb(notice_golden, &golden));
  // The notice line's bright pixels (max(r, g, b) above 200) against the golden's on that line.
  auto notice_in = [&](const std::string& shot) -> std::string {
    png_rgb i;
    if (!png_read_rgb(board + "/" + shot + ".png", &i) || i.width != golden.width || i.height < 226 ||
        golden.height < 226)
      return "unread\n";
    bool same = true, any = false;
    for (size_t at = size_t(200) * i.width * 3; at < size_t(226) * i.width * 3; at += 3) {
      const bool lit = std::max({i.rgb[at], i.rgb[at + 1], i.rgb[at + 2]}) > 200;
      any |= lit;
      same &= lit == (golden.rgb[at] != 0);
    }
    return same ? "shown\n" : any ? "other\n" : "hidden\n";
  };
  std::string shown = notice_in("rec") + notice_in("blink");
  EXPECT_TRUE(shown == "shown\nhidden\n" || shown == "hidden\nshown\n") << shown;
  // The recording icon (object 39, on the 360-dot panel at 333,4 18 x 16) blinks every half second:
  // red in one of the two screenshots half a second apart, not in the other.
  auto red = [&](const std::string& shot) -> std::string {
    png_rgb i;
    if (!png_read_rgb(board + "/" + shot + ".png", &i) || i.width < 356 || i.height < 26) return "unread";
    int n = 0;
    for (int y = 0; y < 26; y++)
      for (int x = 328; x < 356; x++) {
        const uint8_t* p = &i.rgb[(size_t(y) * i.width + x) * 3];
        n += p[0] > 150 && p[1] < 80 && p[2] < 80;
      }
    return n > 20 ? "True" : "False";
  };
  EXPECT_NE(red("rec"), red("blink")) << red("rec");
  // Behind the OSD the preview shows the test chart.
  EXPECT_EQ(chart_bars(board, "rec", 40, 30, 60), CHART_BARS);
  // The title's dots are read as two or three.
  EXPECT_EQ(russian[1].rfind("ОБРАБОТКА..", 0), 0u) << russian[1];
  // The preview's icons (microphone, card, flash off, battery along the top; white balance and loop
  // recording down the left) drawn as the golden has them: their bright OSD pixels (white, the
  // battery's green) over the chart, whose own colours stay below 160.
  std::string icons = std::string(SOURCE_DIR) + "/tests/src/app/golden/preview_icons.png";
  EXPECT_EQ(osd_mask_check(board + "/rec.png", "((214,2,310,24),(6,28,30,72))", "max(r,g,b)>200", icons,
                           "sum(1 for v in m.getdata() if v) > 200"),
            "True True\n");
  // The box is opaque: its place (13,36 to 346,204) equals the golden whatever the preview shows around it.
  std::string want = std::string(SOURCE_DIR) + "/tests/src/app/golden/wait_box.png";
  if (getenv("CAM_UPDATE_GOLDEN")) host_output("cp '" + board + "/wait.png' '" + want + "'");
  EXPECT_EQ(host_output("/usr/bin/python3 -c \"from PIL import Image; a=Image.open('" + board +
                        "/wait.png').convert('RGB'); b=Image.open('" + want +
                        "').convert('RGB'); box=(13,36,346,204); print(a.size, "
                        "a.crop(box).tobytes()==b.crop(box).tobytes())\""),
            "(360, 240) True\n");
}

// The battery icon (object 30) on the panel as the ADC's channel 3 reads 775, 774, 721 and 720 on
// battery type 0 (levels 4, 3, 1 and 0), each reading held for ten samples: the icon of each level
// equals its golden (the four side by side; CAM_UPDATE_GOLDEN=1 writes it instead), level 1 and 0
// share their bitmap; at level 0 the camera powers itself off.
TEST(AppCamsim, TheBatteryIconShowsEachLevelOfTheReading) {
  std::string board = new_board();
  std::string events = "after dravoApp boot to preview\n";
  const char* const readings[4] = {"775", "774", "721", "720"};
  for (int i = 0; i < 4; i++)
    events += std::to_string(10 * i) + " adc 3 " + readings[i] + "\n" + std::to_string(10 * i + 9) +
              " screenshot lcd level" + std::to_string(i) + "\n";
  run_result r = camsim(board, 0, events, "sleep 60\n", "--screenshot-dir '" + board + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  size_t off = r.out.find("camsim: power-off after ");
  ASSERT_NE(off, std::string::npos) << r.out;
  EXPECT_GT(atof(r.out.c_str() + off + 24), time_of(r.out, "dravoApp boot to preview") + 30) << r.out;
  // The icon's place on the 360-dot panel, over the black band above the picture.
  std::string strip = board + "/levels.png";
  std::string py =
      "from PIL import Image\nout=Image.new('RGB',(4*18,20))\nfor k in range(4):\n"
      "  out.paste(Image.open('" +
      board + "/level%d.png' % k).convert('RGB').crop((288,2,306,22)),(18*k,0))\nout.save('" + strip + "')\n";
  ASSERT_EQ(host_output("/usr/bin/python3 -c \"" + py + "\""), "");
  std::string want = std::string(SOURCE_DIR) + "/tests/src/app/golden/battery_levels.png";
  if (getenv("CAM_UPDATE_GOLDEN")) host_output("cp '" + strip + "' '" + want + "'");
  EXPECT_EQ(
      host_output("/usr/bin/python3 -c \"from PIL import Image; a=Image.open('" + strip + "'); b=Image.open('" + want +
                  "').convert('RGB'); print((a.mode==b.mode and a.size==b.size and a.tobytes()==b.tobytes()), "
                  "len(set(a.crop((18*k,0,18*k+18,20)).tobytes() for k in range(4))))\""),
      "True 3\n");
}

// The scene clocks of a movie's pictures (320 x 240) that ffmpeg decodes with the input options 'seek'
// and the output options 'pick': each decoded picture once (a raw output's constant frame rate would
// repeat the first picture after a seek whose time falls between two pictures' times).
std::vector<uint32_t> movie_clocks(const std::string& movie, const std::string& seek, const std::string& pick) {
  std::string raw = movie + ".gray";
  host_shell("ffmpeg -v error -y " + seek + " -i '" + movie + "' " + pick + " -fps_mode passthrough -f rawvideo " +
             "-pix_fmt gray '" + raw + "'");
  std::string bytes = file_string(raw);
  std::vector<uint32_t> clocks;
  for (size_t at = 0; at + 320 * 240 <= bytes.size(); at += 320 * 240)
    clocks.push_back(scene_clock_of(reinterpret_cast<const uint8_t*>(bytes.data() + at), 320, 240));
  return clocks;
}

// Loop recording in one-minute clips on a sparse 4 GiB card at resolution 16 (320x240), the record
// key after the start and again 185 s later: the start's two progress lines; the movie and its split
// parts FI01, FI02 of 60 s each (within an IDR period, 32 frames) and the rest, H.264 320x240 at
// 29.97 fps (ffprobe), nothing lost or doubled where one part ends and the next begins (each part's
// first picture shows the scene clock one frame period after the last picture of the part before);
// the card clean (fsck.fat -n); the recording light toggling once a second only while the movie
// records; tesseract reads the record time half a minute in.
TEST(AppCamsim, LoopRecordingMakesOneMinuteClipsThatFollowOnFrameByFrame) {
  std::string board = car_board("app_camsim_clips", "video_resolution=16 loop_segment=1", "4G");
  ASSERT_FALSE(board.empty());
  std::string card = board + "/sdcard.img";
  run_result r = camsim(board, 0, "after app 16 (Recorder) takes 0xfffe000c\n30 screenshot lcd rec\n",
                        "t app wait 16\nsleep 6\nt app hmi 0xfffe000c\nsleep 185\nt app hmi 0xfffe000c\nsleep 15\n",
                        "--cmdline 'app16=enable aaa=off' --watch-gpio 13 --screenshot-dir '" + board + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_GT(time_of(r.out, "@@@@@@@@@@@@@@@  dravoApp boot to preview  --- "), 0) << r.out;
  EXPECT_GT(time_of(r.out, "@@@@@@@@@@@@@@@  dravoApp boot to record  --- "), 0) << r.out;
  EXPECT_FALSE(has(r.out, "detect_dmf_fail_in_video_rec"));
  std::string names = host_shell("mdir -b -i '" + card + "' ::/DCIM/100MEDIA | grep MP4");
  ASSERT_EQ(names.rfind("::/DCIM/100MEDIA/FILE0001.MP4\n::/DCIM/100MEDIA/FI010001.MP4\n"
                        "::/DCIM/100MEDIA/FI020001.MP4\n",
                        0),
            0u)
      << names;
  std::vector<std::string> parts;
  for (size_t at = names.find("::/"); at != std::string::npos; at = names.find("::/", at + 1))
    parts.push_back(names.substr(at + 2, names.find('\n', at) - at - 2));
  ASSERT_LE(parts.size(), 4u) << names;
  std::vector<uint32_t> last;
  for (size_t i = 0; i < parts.size(); i++) {
    SCOPED_TRACE(parts[i]);
    std::string movie = board + "/part" + std::to_string(i) + ".mp4";
    ASSERT_EQ(card_file(board, parts[i], movie), "");
    std::string v = host_shell(
        "ffprobe -v error -select_streams v -show_entries stream=codec_name,width,height,avg_frame_rate,duration "
        "-of default=nw=1 '" +
        movie + "'");
    EXPECT_NE(v.find("codec_name=h264\nwidth=320\nheight=240\n"), std::string::npos) << v;
    EXPECT_NE(v.find("avg_frame_rate=30000/1001"), std::string::npos) << v;
    size_t d = v.find("duration=");
    ASSERT_NE(d, std::string::npos) << v;
    double seconds = atof(v.c_str() + d + 9);
    if (i < 3)
      EXPECT_NEAR(seconds, 60, 32 * 1.001 / 30) << v;
    else
      EXPECT_LT(seconds, 60) << v;
    std::vector<uint32_t> first = movie_clocks(movie, "", "-frames:v 2");
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NEAR(double(first[1]) - first[0], 1001.0 / 30, 2) << first[0] << " " << first[1];
    if (!last.empty()) {
      EXPECT_NEAR(double(first[0]) - last.back(), 1001.0 / 30, 2) << last.back() << " then " << first[0];
    }
    last = movie_clocks(movie, "-sseof -0.5", "");
    ASSERT_FALSE(last.empty());
  }
  EXPECT_EQ(system(("fsck.fat -n '" + card + "' >/dev/null").c_str()), 0);
  double recording = time_of(r.out, "recorder: host message 0x00000005");
  double stopped = time_of(r.out, "recorder: host message 0x00000001", r.out.find("host message 0x00000005"));
  ASSERT_GT(recording, 0) << r.out;
  ASSERT_GT(stopped, recording + 185) << r.out;
  std::vector<double> light;
  for (size_t at = r.out.find("camsim: gpio 13 "); at != std::string::npos; at = r.out.find("camsim: gpio 13 ", at + 1))
    light.push_back(atof(r.out.c_str() + r.out.find(" at ", at) + 4));
  ASSERT_GE(light.size(), 180u) << r.out;
  for (size_t i = 0; i < light.size(); i++) {
    EXPECT_GT(light[i], recording) << i;
    EXPECT_LT(light[i], stopped) << i;
    if (i > 0) {
      EXPECT_NEAR(light[i] - light[i - 1], 1.0, 0.02) << i;   // a tick may wait for a split's file calls
    }
  }
  std::string time = panel_line(board, "rec", "8,4,128,30", "eng");
  EXPECT_EQ(time.substr(0, 7), "000:00:") << time;
  int h = -1, m = -1, sec = -1;
  ASSERT_EQ(sscanf(time.c_str(), "%d:%d:%d", &h, &m, &sec), 3) << time;
  EXPECT_NEAR(sec, 30, 1) << time;
}

// Time lapse at 30 s (pref 0x11 = 3) at resolution 16: the record key and the stop 95 s later give
// one clip of four pictures (ffprobe), the start's and one at each of the three 30-s ticks, whose
// scene clocks step by 30 s; the record time shown steps by 30 s a tick (tesseract, between ticks).
TEST(AppCamsim, TimeLapseTakesOnePictureAtEachThirtySecondTick) {
  std::string board = car_board("app_camsim_lapse", "video_resolution=16 time_lapse=3");
  ASSERT_FALSE(board.empty());
  run_result r = camsim(board, 0,
                        "after app 16 (Recorder) takes 0xfffe000c\n15 screenshot lcd t0\n45 screenshot lcd t1\n"
                        "75 screenshot lcd t2\n",
                        "t app wait 16 card\nt app hmi 0xfffe000c\nsleep 95\nt app hmi 0xfffe000c\nsleep 3\n",
                        "--cmdline 'app16=enable aaa=off' --screenshot-dir '" + board + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string movie = board + "/lapse.mp4";
  ASSERT_EQ(card_file(board, "/DCIM/100MEDIA/FILE0001.MP4", movie), "");
  EXPECT_EQ(host_shell("ffprobe -v error -count_frames -select_streams v -show_entries "
                       "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                       movie + "'"),
            "h264,320,240,4\n");
  std::vector<uint32_t> clocks = movie_clocks(movie, "", "");
  ASSERT_EQ(clocks.size(), 4u);
  // The ticks' pictures 30 s apart within a frame period; the first tick's from the start's within
  // 0.2 s (the tick's timer starts before the encoder's first picture).
  EXPECT_NEAR(double(clocks[1]) - clocks[0], 30000, 200);
  for (size_t i = 2; i < clocks.size(); i++) EXPECT_NEAR(double(clocks[i]) - clocks[i - 1], 30000, 1001.0 / 30) << i;
  const char* const shown[] = {"000:00:00", "000:00:30", "000:01:00"};
  std::vector<std::string> read =
      panel_lines(board, {{"t0", "8,4,128,30"}, {"t1", "8,4,128,30"}, {"t2", "8,4,128,30"}}, "eng");
  for (int i = 0; i < 3; i++) EXPECT_EQ(read[i], shown[i]) << i;
}

// The camcorder-style recorder (application 17, the boot line's DV type; the mode key opens it from the
// recorder the camera starts in) at resolution 16, one boot. Recorded 3 s, paused 2 s, recorded 2 s
// more: the movie lasts the recorded time without the pause (ffprobe), and its scene clock steps a
// frame period from picture to picture but once, where it jumps by the pause. Then with dual streams
// (pref 0x12): a second file of the preview window's size beside the movie, both decoding whole, the
// pause refused (the recorder holds no two files over a pause) and the movie recorded through it; that
// recording waits for the delayed start, whose ten seconds count down on screen (tesseract). Then a
// bracket of three from the movie preview with the AE running: photos at the photo entry's size with
// their EXIF and thumbnails, their exposures apart, and 17 free again after them (the DSP's still buffer
// held no picture that size: its capture never ended); the browse key then opens the photos' player.
TEST(AppCamsim, TheDvRecordersPauseLeavesThePausedTimeOutAndItsStillIsTakenAtThePhotoSize) {
  std::string board = car_board("app_camsim_dv", "video_resolution=16 pre_record=0 time_lapse=0 aeb_mode=1");
  ASSERT_FALSE(board.empty());
  run_result r =
      camsim(board, 0, "after app 17 (Recorder) takes 0xfffe0001\n1.5 screenshot lcd c0\n5.5 screenshot lcd c1\n",
             "t app wait 16 card\nt app hmi 0xfffe0027\nt app wait 17 ready\nt app hmi 0xfffe000c\nsleep 3\n"
             "t app hmi 0xfffe0000\nsleep 2\nt app hmi 0xfffe0000\nsleep 2\nt app hmi 0xfffe000c\n"
             "t app wait 17 idle\nt app pref 0x12 1\nt app hmi 0xfffe0001\nt app hmi 0xfffe000c\nsleep 11\n"
             "t app hmi 0xfffe0000\nsleep 1\nt app hmi 0xfffe000c\nt app wait 17 idle\nt aaa ae on\nsleep 1\n"
             "t app hmi 0xfffe000d\nt app sleep 300\nt app hmi 0xfffe000e\nt app wait 17 idle\n"
             "t app hmi 0xfffe0003\nt app wait 23 ready\n",
             "--cmdline 'app16=enable aaa=off dravoapp=dv_type' --screenshot-dir '" + board + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  double start = time_of(r.out, "recorder: host message 0x00000005");
  size_t first_pause = r.out.find("app 17 (Recorder) takes 0xfffe0000");
  ASSERT_NE(first_pause, std::string::npos) << r.out;
  double paused = time_of(r.out, "app 17 (Recorder) takes 0xfffe0000");
  double resumed = time_of(r.out, "app 17 (Recorder) takes 0xfffe0000", first_pause + 1);
  double stopped = time_of(r.out, "app 17 (Recorder) takes 0xfffe000c", first_pause);
  ASSERT_GT(start, 0) << r.out;
  ASSERT_GT(resumed, paused + 1.5) << r.out;
  ASSERT_GT(stopped, resumed) << r.out;
  std::string movie = board + "/dv.mp4";
  ASSERT_EQ(card_file(board, "/DCIM/100MEDIA/FILE0001.MP4", movie), "");
  auto duration = [](const std::string& f) {
    return atof(host_shell("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + f + "'").c_str());
  };
  EXPECT_NEAR(duration(movie), (stopped - start) - (resumed - paused), 0.25);
  std::vector<uint32_t> clocks = movie_clocks(movie, "", "");
  ASSERT_GT(clocks.size(), 120u);
  constexpr double FRAME_MS = 1001.0 / 30;
  std::vector<double> jumps;
  for (size_t i = 1; i < clocks.size(); i++) {
    double step = double(clocks[i]) - clocks[i - 1];
    if (step > 1.5 * FRAME_MS)
      jumps.push_back(step);
    else
      EXPECT_NEAR(step, FRAME_MS, 2) << i;
  }
  ASSERT_EQ(jumps.size(), 1u);
  EXPECT_NEAR(jumps[0], (resumed - paused) * 1000, 4 * FRAME_MS);

  // Dual streams: the two files of the second recording, the same pictures' count, the pause refused.
  size_t dual = r.out.find("pref 0x12 = 1");
  ASSERT_NE(dual, std::string::npos) << r.out;
  double dual_start = time_of(r.out, "recorder: host message 0x00000005", dual);
  double dual_stop = time_of(r.out, "app 17 (Recorder) takes 0xfffe000c", r.out.find("takes 0xfffe0000", dual));
  std::string probe =
      "ffprobe -v error -count_frames -select_streams v -show_entries "
      "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '";
  std::string frames[2];
  const char* const names[2] = {"FILE0002.MP4", "FILE0002_SMALL.MP4"};
  for (int i = 0; i < 2; i++) {
    std::string f = board + "/" + names[i];
    ASSERT_EQ(card_file(board, std::string("/DCIM/100MEDIA/") + names[i], f), "") << names[i];
    std::string info = host_shell(probe + f + "'");
    EXPECT_EQ(info.substr(0, 13), "h264,320,240,") << names[i];
    frames[i] = info.substr(info.rfind(',') + 1);
    EXPECT_EQ(system(("ffmpeg -v error -xerror -i '" + f + "' -f null - 2>/dev/null").c_str()), 0) << names[i];
    EXPECT_NEAR(duration(f), dual_stop - dual_start, 0.3) << names[i] << ": recorded through the pause";
  }
  EXPECT_EQ(frames[0], frames[1]);
  // That recording started by the delayed start: ten seconds counted down on screen, then recorded.
  double counted = time_of(r.out, "app 17 (Recorder) takes 0xfffe000c", dual);
  EXPECT_NEAR(dual_start - counted, 10, 1.1) << r.out;
  int shown[2] = {-1, -1};
  std::vector<std::string> counts = panel_lines(board, {{"c0", "150,94,208,130"}, {"c1", "150,94,208,130"}},
                                                "eng -c tessedit_char_whitelist=0123456789");
  for (int i = 0; i < 2; i++) EXPECT_EQ(sscanf(counts[i].c_str(), "%d", &shown[i]), 1) << counts[i];
  EXPECT_GE(shown[0], 8) << shown[0];
  EXPECT_LE(shown[0], 9) << shown[0];
  EXPECT_EQ(shown[0] - shown[1], 4) << shown[0] << " then " << shown[1];
  EXPECT_EQ(r.out.find("REC: the recorder refused the pause"), r.out.rfind("REC: the recorder refused the pause"));
  EXPECT_GT(r.out.find("REC: the recorder refused the pause"), dual) << r.out;

  // The still, a bracket of three (pref 0x49) with the AE running: three photos at the photo entry's
  // size (3200 x 2400), each with EXIF and its thumbnail as the photo recorder writes them, their
  // exposures apart as the bracket's steps; 17 idle after them.
  std::vector<double> luma;
  for (int i = 3; i <= 5; i++) {
    std::string name = "FILE000" + std::to_string(i) + ".JPG", jpeg = board + "/" + name;
    SCOPED_TRACE(name);
    ASSERT_EQ(card_file(board, "/DCIM/100MEDIA/" + name, jpeg), "");
    EXPECT_EQ(host_shell("exiftool -s3 -ImageSize -ExifImageWidth -ExifImageHeight '" + jpeg + "'"),
              "3200x2400\n3200\n2400\n");
    EXPECT_EQ(host_shell("exiftool -b -ThumbnailImage '" + jpeg + "' | djpeg -pnm | head -c 10"), "P6\n160 120")
        << "a thumbnail that decodes";
    std::string pgm = host_shell("djpeg -grayscale -scale 1/8 -pnm '" + jpeg +
                                 "' | /usr/bin/python3 -c \"import sys;"
                                 "d=sys.stdin.buffer.read();h=d.split(b'\\\\n',3);p=h[3];"
                                 "print(h[1].decode(),sum(p)/len(p))\"");
    unsigned w = 0, h = 0;
    double mean = -1;
    ASSERT_EQ(sscanf(pgm.c_str(), "%u %u %lf", &w, &h, &mean), 3) << pgm;
    EXPECT_EQ(w, 400u);
    EXPECT_EQ(h, 300u);
    luma.push_back(mean);
  }
  std::vector<double> sorted = luma;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_GT(sorted[1] - sorted[0], 8) << luma[0] << " " << luma[1] << " " << luma[2];
  EXPECT_GT(sorted[2] - sorted[1], 8) << luma[0] << " " << luma[1] << " " << luma[2];
  std::vector<size_t> written;
  for (size_t at = r.out.find("app 17 (Recorder) takes 0x40030003", dual); at != std::string::npos;
       at = r.out.find("app 17 (Recorder) takes 0x40030003", at + 1))
    written.push_back(at);
  ASSERT_EQ(written.size(), 3u) << r.out;
  // The bracket's end asked for the preview, and 17 was free at it (the console's wait for it came back;
  // its line may be broken by the recorder's prints).
  EXPECT_GT(r.out.find("app 17 (Recorder) takes 0x00000001", written.back()), written.back()) << r.out;
  EXPECT_GT(r.out.rfind("app: 17 runs, i"), written.back()) << r.out;
  // The browse key after a still opens the photos' player (23): its console line may be broken by the
  // player's prints.
  EXPECT_TRUE(has(without_debug_prints(r.out.substr(written.back())), "app: 23 runs, ready")) << r.out;
  EXPECT_EQ(system(("fsck.fat -n '" + board + "/sdcard.img' >/dev/null").c_str()), 0);
}

// The car recorder's photo key: application 20 takes exactly one picture through the photo recorder
// and the recorder is back once it is written. The picture is a JPEG that djpeg decodes at the size
// its EXIF gives, with its thumbnail (exiftool).
TEST(AppCamsim, ThePhotoKeyTakesOnePictureAndTheRecorderComesBack) {
  std::string board = new_board();
  run_result r = camsim(board, 0, "", "t app wait 16 card\nt app hmi 0xfffe000e\nsleep 1\nt app wait 16 ready\n",
                        "--cmdline aaa=off");
  ASSERT_EQ(r.status, 0) << r.out;
  double key = time_of(r.out, "app 16 (Recorder) takes 0xfffe000e");
  double photo = time_of(r.out, "app 20 (Photo capturer) starts");
  double written = time_of(r.out, "app 20 (Photo capturer) takes 0x40030005");
  double back = time_of(r.out, "app 16 (Recorder) starts", r.out.find("app 20 (Photo capturer) stops"));
  ASSERT_GT(key, 0) << r.out;
  EXPECT_GT(photo, key) << r.out;
  EXPECT_GT(written, photo) << r.out;
  EXPECT_GT(back, written) << r.out;
  EXPECT_TRUE(has(r.out, "app: 16 runs, ready")) << r.out;
  std::string names = host_shell("mdir -b -i '" + board + "/sdcard.img' ::/DCIM/100MEDIA");
  EXPECT_NE(names.find("::/DCIM/100MEDIA/FILE0001.JPG"), std::string::npos) << names;
  EXPECT_EQ(names.find(".JPG"), names.rfind(".JPG")) << "one picture: " << names;
  std::string jpeg = board + "/p.jpg";
  ASSERT_EQ(card_file(board, "/DCIM/100MEDIA/FILE0001.JPG", jpeg), "");
  std::string size = host_shell("exiftool -s3 -ImageSize '" + jpeg + "'");
  std::string ppm = host_shell("djpeg -pnm '" + jpeg + "' | head -c 20");
  unsigned w = 0, h = 0;
  ASSERT_EQ(sscanf(ppm.c_str(), "P6 %u %u", &w, &h), 2) << ppm;
  EXPECT_EQ(size, std::to_string(w) + "x" + std::to_string(h) + "\n");
  EXPECT_NE(host_shell("exiftool -s3 -ThumbnailLength '" + jpeg + "'"), "") << "a thumbnail";
  EXPECT_EQ(system(("fsck.fat -n '" + board + "/sdcard.img' >/dev/null").c_str()), 0);
}

// The error stops from the event script. A card slower than the recording (class 1: 1 MB/s) runs the
// recorder's buffer over: its report (0x40060004) stops the clip with the blinking notice 5, the clip
// plays whole, and loop recording records again by itself. A card whose blocks fail for a moment in
// the middle of a clip (more bad blocks than the card driver's retries and recovery absorb) fails
// the write upward: the recorder's storage failure (0x4006000c) stops the clip with notice 6, the
// clip cut there is finished from what reached the card and plays, and once the card answers again
// the loop records again and the card stays clean (fsck.fat). A
// write-protected card refuses the record key with notice 7, a card with less than 12 MB free with
// notice 8. Each notice is read on one of two screenshots half a second apart.
TEST(AppCamsim, ErrorStopsShowTheirNoticesAndTheLoopRecordsAgain) {
  struct stop_case {
    const char* name;
    const char* card;    // the card's events at power-on
    const char* typed;   // after the record key
    const char* later;   // the card's events after the record key
    double shot;         // the first of the two screenshots, after the record key
    const char* lang;
    const char* notice;    // what the notice line starts with
    const char* prepare;   // a shell command run on the board's card first (in the board directory)
    const char* stop;      // the recorder's report that stops the clip (the loop records again after it)
    bool plays;            // the stopped clip plays whole
  };
  // The record key once the recorder is ready; the card's later events and the screenshots count
  // from it.
  const stop_case cases[] = {
      // The loop's next clip is ended by the record key before the run ends, so that the card is judged
      // whole: a run cut in the middle of a clip leaves its clusters allocated and its second FAT
      // behind, as a power cut does.
      {"slow", "0 card_eject 0\n0 card_insert 0 CARD class 1\n", "sleep 19\nt app hmi 0xfffe000c\nt app wait 16 idle\n",
       "", 10.7, "eng", "SPEEDMEMORY", "", "0x40060004", true},
      {"io", "0 card_eject 0\n0 card_insert 0 CARD\n", "sleep 7\nt app hmi 0xfffe000c\nt app wait 16 idle\n",
       "4.1 card_fault 0 data_crc 12\n", 5.4, "eng", "STORAGE", "", "0x4006000c", true},
      {"protected", "0 card_wp 0 on\n", "sleep 2\n", "", 1.5, "rus", "КАРТАЗАЩИЩЕНА", "", nullptr, false},
      // Filled with mtools to 11 MB free: the record key's check refuses (below 12 MB) with notice 8.
      {"full", "", "sleep 3\n", "", 1.5, "rus", "КАРТАЗАПОЛНЕНА",
       "free=$(mdir -i sdcard.img :: | grep 'bytes free' | tr -dc 0-9) && head -c $((free - 11534336)) /dev/zero > fill.bin && "
       "mcopy -i sdcard.img fill.bin ::/FILL.BIN",
       nullptr, false},
  };
  for (const stop_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string board = new_board();
    std::string events = c.card;
    size_t at = events.find("CARD");
    if (at != std::string::npos) {
      // A card large enough that the loop's five-minute clips leave it room (not the 64 MB card full).
      std::string card = board + "/big.img";
      ASSERT_EQ(system(("truncate -s 256M '" + card + "' && mkfs.fat -F 32 '" + card + "' >/dev/null").c_str()), 0);
      events.replace(at, 4, card);
    }
    events += std::string("after app 16 (Recorder) takes 0xfffe000c\n") + c.later + std::to_string(c.shot) +
              " screenshot lcd n1\n" + std::to_string(c.shot + 0.5) + " screenshot lcd n2\n";
    if (*c.prepare) {
      ASSERT_EQ(system(("cd '" + board + "' && " + c.prepare).c_str()), 0);
    }
    run_result r = camsim(board, 0, events, std::string("t app wait 16 card\nt app hmi 0xfffe000c\n") + c.typed,
                          "--screenshot-dir '" + board + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> lines = panel_lines(board, {{"n1", "0,200,360,226"}, {"n2", "0,200,360,226"}}, c.lang);
    std::string read = lines[0] + "|" + lines[1];
    EXPECT_NE(read.find(c.notice), std::string::npos) << read;
    if (std::string(c.name) == "full") {
      EXPECT_EQ(host_output("mdir -b -i '" + board + "/sdcard.img' ::/DCIM/100MEDIA | grep -c MP4"), "0\n")
          << "nothing recorded";
    }
    if (!c.stop) continue;
    std::string stop_line = std::string("app 16 (Recorder) takes ") + c.stop;
    double stop = time_of(r.out, stop_line);
    ASSERT_GT(stop, 0) << r.out;
    // The loop's own record key, before any the script types after the stop, and only one: its clip
    // records until the typed key (a second key of the loop's stopped it at once).
    size_t from = r.out.find(stop_line);
    EXPECT_LT(r.out.find("app 16 (Recorder) takes 0xfffe000c", from), r.out.find("t app hmi 0xfffe000c", from))
        << "the loop's next recording";
    size_t next = r.out.find("recorder: host message 0x00000005", from);
    ASSERT_NE(next, std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.out.substr(from, next - from), "app 16 (Recorder) takes 0xfffe000c"), 1u) << r.out;
    EXPECT_GT(time_of(r.out, "recorder: host message 0x00000001", next) -
                  time_of(r.out, "recorder: host message 0x00000005", next),
              1.0)
        << r.out;
    if (has(c.typed, "idle")) EXPECT_TRUE(has(without_debug_prints(r.out), "app: 16 runs, idle")) << r.out;
    EXPECT_EQ(host_output("fsck.fat -n '" + board + "/big.img' >/dev/null 2>&1; echo $?"), "0\n");
    if (!c.plays) continue;
    ASSERT_EQ(
        system(
            ("mcopy -n -i '" + board + "/big.img' ::/DCIM/100MEDIA/FILE0001.MP4 '" + board + "/stopped.mp4'").c_str()),
        0);
    EXPECT_EQ(host_output("ffmpeg -v error -xerror -i '" + board + "/stopped.mp4' -f null - 2>&1; echo $?"), "0\n");
  }
}

// A television plugged into HDMI during the car recorder's preview takes the output: the
// transmitter sends the preview with its OSD in the television's mode (the sink's E-EDID examined
// first), the panel goes dark; pulled, the preview is back on the panel. tesseract reads the record
// time on the television, the chart's colour bars show behind it.
TEST(AppCamsim, ATelevisionPluggedIntoHdmiTakesThePreviewAndThePanelGetsItBackWhenPulled) {
  std::string board = new_board();
  std::string edid = board + "/tv.edid";
  ASSERT_EQ(system((std::string(MKEDID_PATH) + " tv '" + edid + "'").c_str()), 0);
  run_result r =
      camsim(board, 0,
             "10 hdmi_plug " + edid +
                 "\n13 screenshot hdmi tv\n13 screenshot lcd dark\n14 hdmi_unplug\n16.5 screenshot lcd back\n",
             "sleep 16\n", "--screenshot-dir '" + board + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  double preview = time_of(r.out, "dravoApp boot to preview");
  ASSERT_GT(preview, 0) << r.out;
  ASSERT_LT(preview, 10) << "the television is plugged in during the preview";
  EXPECT_GT(time_of(r.out, "app 16 (Recorder) takes 0x0012000a"), 10) << r.out;
  EXPECT_EQ(host_output("/usr/bin/python3 -c \"from PIL import Image; i=Image.open('" + board +
                        "/tv.png'); print(i.size); j=Image.open('" + board +
                        "/dark.png').convert('L'); "
                        "print(max(j.getdata()))\""),
            "(1920, 1080)\n0\n");
  // The picture is pillar-boxed from x 240 to 1680 on the television.
  EXPECT_EQ(chart_bars(board, "tv", 150, 360, 240), CHART_BARS);
  // The record time read at a third of the television's size (about the panel's).
  host_output("/usr/bin/python3 -c \"from PIL import Image; Image.open('" + board +
              "/tv.png').resize((640,360)).save('" + board + "/tv3.png')\"");
  EXPECT_EQ(panel_line(board, "tv3", "13,3,240,37", "eng"), "000:00:00");
  EXPECT_EQ(chart_bars(board, "back", 40, 30, 60), CHART_BARS);
}

// The power-off request in the preview (application 12): the goodbye picture of the ROM on the panel
// from the picture decoder's start (~0.2 s) to 1.9 s after the application starts, as djpeg decodes
// the ROM's file (scaled to the panel), the power cut more than two seconds
// after the start with status 0; the microphone key's change before it is in the saved preferences
// the next start finds.
TEST(AppCamsim, APowerOffShowsTheGoodbyePictureSavesThePreferencesAndCutsThePower) {
  std::string board = new_board();
  run_result r = camsim(board, 0, "after app 12 (PowerOff) starts\n0.3 screenshot lcd early\n1.9 screenshot lcd late\n",
                        "t app wait 16\nsleep 8\nt app hmi 0xfffe0003\nsleep 1\nt app hmi 0xfffe0057\nsleep 6\n",
                        "--screenshot-dir '" + board + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  double start = time_of(r.out, "app 12 (PowerOff) starts");
  size_t off = r.out.find("camsim: power-off after ");
  ASSERT_GT(start, 0) << r.out;
  ASSERT_NE(off, std::string::npos) << r.out;
  EXPECT_GT(atof(r.out.c_str() + off + 24), start + 2) << r.out;
  std::string want = board + "/poweroff.ppm";
  ASSERT_EQ(system(("djpeg -outfile '" + want + "' '" FW_DIR "/romfs_tree/poweroff.jpg'").c_str()), 0);
  // The mean difference of each screenshot's middle (the panel's edge columns left out) from the
  // decoded picture at the panel's size.
  EXPECT_EQ(host_output("/usr/bin/python3 -c \"from PIL import Image, ImageChops, ImageStat\n"
                        "w=Image.open('" +
                        want +
                        "').convert('L').resize((360,240))\nfor n in ('early','late'):\n"
                        "  a=Image.open('" +
                        board +
                        "/'+n+'.png').convert('L')\n"
                        "  d=ImageStat.Stat(ImageChops.difference(a,w).crop((8,0,352,240))).mean[0]\n"
                        "  print(n, d < 8)\""),
            "early True\nlate True\n");
  run_result next = camsim(board, 0, "", "t app wait 16\nsleep 2\nnvd load pref 0 d:\\pref.bin\n");
  ASSERT_EQ(next.status, 0) << next.out;
  ASSERT_EQ(card_file(board, "pref.bin", board + "/pref.bin"), "");
  EXPECT_EQ(reader("'" + board + "/pref.bin' --expect mic_off=1"), 0);
}

// Application 13 with a package fwpkg made (the build's images, a ROM that holds one more file) on
// the card as firmware.bin, over the car recorder whose preferences differ from the car defaults: the
// card check's find opens the question (tesseract reads it). NO, and a card pulled during the
// question, program nothing: the stored preferences stay and the ROM is the old one. YES programs
// every image (the programmer's lines); the stored preferences become the car defaults, the camera
// powers off, and the next start serves the new ROM.
TEST(AppCamsim, TheFirmwareFileOnTheCardIsProgrammedOnlyAfterYes) {
  std::string board = car_board("app_camsim_fw", "video_resolution=16 mic_off=1");
  ASSERT_FALSE(board.empty());
  std::string rom = board + "/rom2", fw = std::string(FW_DIR) + "/";
  ASSERT_EQ(host_shell("cp -r '" + fw + "romfs_tree' '" + rom + "' && echo 'only in the new ROM' > '" + rom +
                       "/new.txt' && " MKROMFS " '" + board + "/rom.bin' '" + rom + "' && " FWPKG " file '" + board +
                       "/fw.bin' bst=" + fw + "bst.bin bld=" + fw + "bld.bin pri=" + fw + "pri.bin rom=" + board +
                       "/rom.bin dsp=" + fw + "dsp.bin && mcopy -o -i '" + board + "/sdcard.img' '" + board +
                       "/fw.bin' ::firmware.bin"),
            "");
  struct answer {
    const char *name, *events, *typed;
    bool programmed;
  };
  const answer answers[] = {
      {"no", "after app 13 (Firmfl) starts\n0.5 screenshot lcd question\n",
       "t app wait 13\nsleep 1\nt app hmi 0xfffe0003\nt app hmi 0xfffe0011\nt app wait 16\n", false},
      {"card pulled", "after app 13 (Firmfl) starts\n1 card_eject 0\n", "t app wait 13\nsleep 6\n", false},
      {"yes", "", "t app wait 13\nsleep 1\nt app hmi 0xfffe0011\nsleep 60\n", true},
  };
  for (const answer& a : answers) {
    SCOPED_TRACE(a.name);
    run_result r = camsim(board, 0, a.events, a.typed, "--cmdline app16=enable --screenshot-dir '" + board + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* what : {"BST", "BLD", "kernel", "romfs", "DSP"})
      EXPECT_EQ(has(r.out, std::string("Program to ") + what + " success"), a.programmed) << what;
    EXPECT_EQ(has(r.out, "camsim: power-off after "), a.programmed || !strcmp(a.name, "card pulled"));
    run_result next = camsim(board, 0, "", "t app wait 13\nnvd load pref 0 d:\\pref.bin\ncat z:\\new.txt\n",
                             "--cmdline app16=enable");
    ASSERT_EQ(next.status, 0) << next.out;
    EXPECT_EQ(has(next.out, "only in the new ROM"), a.programmed) << next.out;
    ASSERT_EQ(card_file(board, "pref.bin", board + "/pref.bin"), "");
    EXPECT_EQ(reader("'" + board + "/pref.bin' --expect " +
                     (a.programmed ? "video_resolution=2 mic_off=0" : "video_resolution=16 mic_off=1")),
              0);
  }
  EXPECT_EQ(panel_line(board, "question", "20,44,300,72", "eng"), "FIRMWAREUPDATE?");
}

// A card that loses its power four seconds into a recording leaves the clip unfinished, and the next
// start asks whether to repair it (application 14, tesseract reads the question). NO keeps the clip
// as it was and asks no more at the start after. A second clip cut the same way and YES: "MOVIE
// RECOVERY SUCCESSFUL." stays until SET, which goes back to the recorder, and the repaired clip plays
// (ffmpeg -xerror) its seconds (ffprobe) on a clean card.
TEST(AppCamsim, AClipCutByAPowerLossIsRepairedOnlyAfterYes) {
  // At 320x240: the repair is the same at every size, and a small picture is cheap to encode.
  std::string board = car_board("app_camsim_recover", "language=0 video_resolution=16");
  ASSERT_FALSE(board.empty());
  const std::string cut = "after recorder: host message 0x00000005\n4 card_cut 0 0\n",
                    record = "t app wait 16 card\nt app hmi 0xfffe000c\nsleep 7\n",
                    cmdline = "--cmdline app16=enable --screenshot-dir '" + board + "'";
  run_result first = camsim(board, 0, cut, record, cmdline);
  ASSERT_EQ(first.status, 0) << first.out;
  run_result no =
      camsim(board, 0, "after app 14 (mvrecover) starts\n0.5 screenshot lcd question\n",
             "t app wait 14\nsleep 1\nt app hmi 0xfffe0003\nt app hmi 0xfffe0011\nt app wait 16 ready\n", cmdline);
  ASSERT_EQ(no.status, 0) << no.out;
  EXPECT_FALSE(has(no.out, "mvrecover: repairing")) << no.out;
  run_result again = camsim(board, 0, "", "t app wait 16 ready\n", cmdline);
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_FALSE(has(again.out, "mvrecover")) << again.out;
  std::vector<std::string> asked =
      panel_lines(board, {{"question", "16,40,340,64"}, {"question", "16,64,340,90"}}, "eng");
  EXPECT_EQ(asked[0] + asked[1], "PROCEEDWITHMOVIERECOVERY?");

  // The declined clip stays on the card as it was; the next one is cut the same way.
  ASSERT_EQ(card_file(board, "/DCIM/100MEDIA/FILE0001.MP4", board + "/declined.mp4"), "");
  ASSERT_EQ(camsim(board, 0, cut, record, cmdline).status, 0);
  run_result yes = camsim(board, 0, "after Before insert\n0.5 screenshot lcd result\n",
                          "t app wait 14\nsleep 1\nt app hmi 0xfffe0011\nsleep 3\nt app wait 14\n"
                          "t app hmi 0xfffe0011\nt app wait 16 ready\n",
                          cmdline);
  ASSERT_EQ(yes.status, 0) << yes.out;
  EXPECT_TRUE(has(yes.out, "mvrecover: repairing")) << yes.out;
  std::vector<std::string> told = panel_lines(board, {{"result", "16,40,340,64"}, {"result", "16,64,340,90"}}, "eng");
  EXPECT_EQ(told[0] + told[1], "MOVIERECOVERYSUCCESSFUL.");
  std::string clip = board + "/clip.mp4";
  ASSERT_EQ(card_file(board, "/DCIM/100MEDIA/FILE0002.MP4", clip), "");
  EXPECT_GT(atof(host_shell("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + clip + "'").c_str()), 3);
  EXPECT_EQ(host_shell("ffmpeg -v error -xerror -i '" + clip + "' -f null - && echo plays"), "plays\n");
  EXPECT_EQ(system(("fsck.fat -n '" + board + "/sdcard.img' >/dev/null").c_str()), 0);
}

// The power-off key four seconds into a recording: the recorder closes the clip (back in preview)
// before application 12 starts, the clip plays whole (ffmpeg -xerror) with its four seconds
// (ffprobe), and the next start asks no movie recovery.
TEST(AppCamsim, APowerOffWhileRecordingClosesTheClipFirst) {
  std::string board = new_board();
  run_result r =
      camsim(board, 0, "", "t app wait 16 card\nt app hmi 0xfffe000c\nsleep 4\nt app hmi 0xfffe0057\nsleep 8\n");
  ASSERT_EQ(r.status, 0) << r.out;
  double recording = time_of(r.out, "recorder: host message 0x00000005");
  double closed = time_of(r.out, "recorder: host message 0x00000001", r.out.find("host message 0x00000005"));
  double off = time_of(r.out, "app 12 (PowerOff) starts");
  ASSERT_GT(recording, 0) << r.out;
  EXPECT_GT(closed, recording) << r.out;
  EXPECT_GT(off, closed) << r.out;
  EXPECT_TRUE(has(r.out, "camsim: power-off after ")) << r.out;
  std::string movie = board + "/clip.mp4";
  ASSERT_EQ(card_file(board, "/DCIM/100MEDIA/FILE0001.MP4", movie), "");
  EXPECT_NEAR(atof(host_shell("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + movie + "'").c_str()), 4,
              0.5);
  EXPECT_EQ(host_shell("ffmpeg -v error -xerror -i '" + movie + "' -f null - && echo plays"), "plays\n");
  // The next start asks no recovery. Its recording then loses its card: pulling the card powers the
  // camera off (the frame's word for a card taken out), so the recorder's "NO CARD" never shows: not
  // on the panel a moment after the pull, nor when the power-off application starts.
  run_result next = camsim(board, 0,
                           "after recorder: host message 0x00000005\n3 card_eject 0\n3.1 screenshot lcd pulled\n"
                           "after app 12 (PowerOff) starts\n0 screenshot lcd off\n",
                           "t app wait 16 ready\nt app hmi 0xfffe000c\nsleep 10\n", "--screenshot-dir '" + board + "'");
  ASSERT_EQ(next.status, 0) << next.out;
  EXPECT_FALSE(has(next.out, "mvrecover")) << next.out;
  double pulled = time_of(next.out, "recorder: host message 0x00000005") + 3;
  double powering_off = time_of(next.out, "app 12 (PowerOff) starts");
  EXPECT_GT(powering_off, pulled) << next.out;
  EXPECT_LT(powering_off, pulled + 1) << next.out;
  EXPECT_TRUE(has(next.out, "camsim: power-off after ")) << next.out;
  for (const char* lang : {"eng", "rus"}) {
    std::vector<std::string> notices =
        panel_lines(board, {{"pulled", "0,200,360,226"}, {"off", "0,200,360,226"}}, lang);
    for (size_t k = 0; k < 2; k++)
      EXPECT_FALSE(has(notices[k], "NOCARD") || has(notices[k], "НЕТКАРТЫ"))
          << (k ? "off " : "pulled ") << lang << ": " << notices[k];
  }
  // A moment after the pull the panel still shows the recording's preview (the chart behind the OSD).
  EXPECT_EQ(chart_bars(board, "pulled", 40, 30, 60), CHART_BARS);
}

// The car recorder's zoom keys in the preview: the left key held for a second zooms the digital zoom
// in (towards the last of the image module's 60 steps) until it is released, the chart's colour bars
// leave the top of the panel; the right key then zooms back to step 0 (it is the microphone key only
// at step 0), the bars are back. The picture before is taken just before the key, the AE's climb from the
// preview's start (its statistics come two frames late) well under way.
TEST(AppCamsim, TheLeftKeyZoomsThePreviewInAndTheRightKeyBackOut) {
  std::string board = new_board();
  run_result r = camsim(board, 0,
                        "after dravoApp boot to preview\n1.9 screenshot lcd before\n2 key 2 1000\n3.5 screenshot lcd "
                        "zoomed\n5 key 3 2500\n8.5 screenshot lcd after\n",
                        "sleep 20\n", "--screenshot-dir '" + board + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  double in = time_of(r.out, "app 16 (Recorder) takes 0xfffe0002");
  double released = time_of(r.out, "app 16 (Recorder) takes 0xfffea002");
  double out = time_of(r.out, "app 16 (Recorder) takes 0xfffe0003");
  ASSERT_GT(in, 0) << r.out;
  ASSERT_GT(out, released) << r.out;
  double step20 = time_of(r.out, "dzoom step 20:");
  EXPECT_GT(step20, in) << r.out;
  EXPECT_LT(step20, released) << r.out;
  EXPECT_GT(time_of(r.out, "dzoom step 0:"), out) << r.out;
  EXPECT_EQ(chart_bars(board, "before", 40, 30, 60), CHART_BARS);
  EXPECT_NE(chart_bars(board, "zoomed", 40, 30, 60), CHART_BARS);
  EXPECT_EQ(chart_bars(board, "after", 40, 30, 60), CHART_BARS);
}

// The car-video recorder (application 15) of the car-recorder device type in its emergency-clip mode
// (the boot line's dravoapp=roadx_type and interval=5min), reached by the mode key: it starts
// recording by itself after its countdown, in 60-s clips that are movies of their own. The emergency
// key ten seconds into the recording's first clip takes that clip whole and the minute after it: the
// movie editor joins them while the recording goes on, and the copy task moves the clip into
// D:\EMERGENCY under the first clip's name. ffprobe reads the first clip's length and a minute (within
// two seconds: the second cut falls on an IDR frame), the picture times step by one
// frame period throughout (nothing lost or doubled at the join) and so does the scene clock the
// pictures show across the join, the first and last pictures' clocks are the recording's start and a
// minute after the trigger's split, ffmpeg decodes it without an error, both sources are gone from
// the DCIM folder, the recording goes on in the next clip and the card is clean. (The trigger 20 s
// after a split, with its crop, is the card test's EmergencyEdit.) At 320x240: the join and the move
// are the same at every size, and a smaller picture costs the host a tenth of the encoding.
TEST(AppCamsim, TheEmergencyKeyLeavesItsClipAndTheMinuteAfterInTheEmergencyFolder) {
  std::string board = car_board("app_camsim_emergency", "video_resolution=16 rc_qmode=2 loop_segment=1");
  ASSERT_FALSE(board.empty());
  std::string card = board + "/sdcard.img";
  run_result r =
      camsim(board, 0, "", "t app wait 16 ready\nt app hmi 0xfffe0027\nsleep 15\nt app hmi 0xfffe000e\nsleep 100\n",
             "--cmdline 'dravoapp=roadx_type interval=5min aaa=off'");
  ASSERT_EQ(r.status, 0) << r.out;
  double recording = time_of(r.out, "app 15 (Recorder) takes 0x00000005");
  double trigger = time_of(r.out, "rec_car_video.mark_ref = ");
  double split = time_of(r.out, "HMSG_REC_AUTO_SPLIT");
  ASSERT_GT(recording, 0) << r.out;
  EXPECT_NEAR(trigger - recording, 10, 1.5) << "within the first clip";
  EXPECT_LT(split - trigger, 2.5) << "split at the trigger";
  ASSERT_TRUE(has(r.out, "***** Emergency clip done: D:\\EMERGENCY\\FILE0001.MP4")) << r.out;
  std::string names = host_shell("mdir -b -i '" + card + "' ::/DCIM/100MEDIA");
  EXPECT_EQ(names.find("FILE0001.MP4"), std::string::npos) << names;
  EXPECT_EQ(names.find("FILE0002.MP4"), std::string::npos) << names;
  EXPECT_NE(names.find("FILE0003.MP4"), std::string::npos) << "the recording goes on\n" << names;
  std::string clip = board + "/emergency.mp4";
  ASSERT_EQ(card_file(board, "/EMERGENCY/FILE0001.MP4", clip), "");
  double seconds =
      atof(host_shell("ffprobe -v error -select_streams v -show_entries stream=duration -of default=nw=1:nk=1 '" +
                      clip + "'")
               .c_str());
  double first = split - recording;
  EXPECT_NEAR(seconds, first + 60, 2.0);
  // The packets' times (no decoding), in presentation order.
  std::istringstream times(
      host_shell("ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 '" + clip + "'"));
  std::vector<double> t;
  for (std::string l; std::getline(times, l);) t.push_back(atof(l.c_str()));
  std::sort(t.begin(), t.end());
  ASSERT_GT(t.size(), 2000u);
  for (size_t i = 1; i < t.size(); i++) ASSERT_NEAR(t[i] - t[i - 1], 1001.0 / 30000, 0.002) << "picture " << i;
  // The scene clock the pictures show (the sensor's time in ms; read at 320x240): the first picture
  // was taken as the recording began, the last a minute after the split at the trigger, each within
  // two seconds, and across the join the clock steps by one frame period.
  const std::string small = "-vf scale=320:240 ";
  std::vector<uint32_t> head = movie_clocks(clip, "", small + "-frames:v 1");
  std::vector<uint32_t> join = movie_clocks(clip, "-ss " + std::to_string(first - 0.5), small + "-frames:v 30");
  std::vector<uint32_t> tail = movie_clocks(clip, "-sseof -0.3", small);
  ASSERT_EQ(head.size(), 1u);
  ASSERT_EQ(join.size(), 30u);
  ASSERT_FALSE(tail.empty());
  EXPECT_GE(head[0], recording * 1000);
  EXPECT_LT(head[0], recording * 1000 + 2000);
  for (size_t i = 1; i < join.size(); i++) EXPECT_NEAR(join[i] - join[i - 1], 33.4, 2) << "picture " << i;
  EXPECT_NEAR(tail.back(), (split + 60) * 1000, 2000);
  EXPECT_EQ(host_shell("ffmpeg -v error -xerror -i '" + clip + "' -f null - 2>&1"), "");
  EXPECT_EQ(system(("fsck.fat -n '" + card + "' >/dev/null").c_str()), 0);
}

// The lock mode (the boot line without the interval): the emergency key 10 s into the first clip marks
// it and the next one; each split then locks the clip that closed (mattrib: R), the quota set against a
// quarter of the 4 GiB card; the third clip stays writable and the card stays clean. 320x240 for a
// short run.
TEST(AppCamsim, InLockModeTheEmergencyKeyLocksTheClipRunningAndTheNext) {
  std::string board = car_board("app_camsim_lock", "video_resolution=16 loop_segment=1");
  ASSERT_FALSE(board.empty());
  std::string card = board + "/sdcard.img";
  run_result r =
      camsim(board, 0, "", "t app wait 16 ready\nt app hmi 0xfffe0027\nsleep 15\nt app hmi 0xfffe000e\nsleep 130\n",
             "--cmdline 'dravoapp=roadx_type'");
  ASSERT_EQ(r.status, 0) << r.out;
  double recording = time_of(r.out, "app 15 (Recorder) takes 0x00000005");
  double key = time_of(r.out, "app 15 (Recorder) takes 0xfffe000e");
  double split = time_of(r.out, "HMSG_REC_AUTO_SPLIT");
  ASSERT_GT(recording, 0) << r.out;
  EXPECT_LT(key, split) << "before the first split";
  EXPECT_FALSE(has(r.out, "The emergency record is under processing!!")) << r.out;
  EXPECT_TRUE(has(r.out, "3 rec_car_sensor_lock_file LOCK fn=D:\\DCIM\\100MEDIA\\FILE0001.MP4 remain=1")) << r.out;
  EXPECT_TRUE(has(r.out, "3 rec_car_sensor_lock_file LOCK fn=D:\\DCIM\\100MEDIA\\FILE0002.MP4 remain=0")) << r.out;
  EXPECT_TRUE(has(r.out, "denominator = 1073741824")) << "a quarter of the card";
  struct clip {
    const char* name;
    bool locked;
  };
  for (const clip& c : {clip{"FILE0001.MP4", true}, clip{"FILE0002.MP4", true}, clip{"FILE0003.MP4", false}}) {
    std::string attrs = host_shell("mattrib -i '" + card + "' ::/DCIM/100MEDIA/" + c.name);
    ASSERT_NE(attrs.find(c.name), std::string::npos) << attrs;
    EXPECT_EQ(attrs.substr(0, attrs.find(':')).find('R') != std::string::npos, c.locked) << attrs;
  }
  EXPECT_EQ(system(("fsck.fat -n '" + card + "' >/dev/null").c_str()), 0);
}

// Loop recording at 320x240 (0.7 Mbit/s) on a 64 MB card with 33 MB free: a first recording of 20 s,
// then a second one; a minute's clip and three minutes more no longer fit, and the loop deletes the
// first recording's clip with its GPS data file; the second's stay, the card stays clean.
TEST(AppCamsim, TheLoopDeletesTheOldestClipWithItsGpsDataFile) {
  std::string board = car_board("app_camsim_loop", "video_resolution=16 loop_segment=1", "64M");
  ASSERT_FALSE(board.empty());
  std::string card = board + "/sdcard.img", junk = board + "/junk.bin";
  ASSERT_EQ(host_shell("truncate -s 33M '" + junk + "' && mcopy -o -i '" + card + "' '" + junk + "' ::junk.bin"), "");
  run_result r = camsim(board, 0, "",
                        "t app wait 16 card\nt app hmi 0xfffe000c\nsleep 20\nt app hmi 0xfffe000c\nsleep 4\n"
                        "t app hmi 0xfffe000c\nsleep 15\nt app hmi 0xfffe000c\nsleep 3\n",
                        "--cmdline app16=enable");
  ASSERT_EQ(r.status, 0) << r.out;
  double second = time_of(r.out, "-----FileNameDat:D:\\DCIM\\100MEDIA\\GPS\\FILE0002.dat");
  double deleted = time_of(r.out, "-----datfilename:D:\\DCIM\\100MEDIA\\GPS\\FILE0001.dat");
  ASSERT_GT(second, 0) << r.out;
  EXPECT_GE(deleted, second) << "during the second recording\n" << r.out;
  EXPECT_TRUE(has(r.out, "------recycle_delet")) << r.out;
  std::string names = host_shell("mdir -b -i '" + card + "' ::/DCIM/100MEDIA") +
                      host_shell("mdir -b -i '" + card + "' ::/DCIM/100MEDIA/GPS");
  for (const char* gone : {"FILE0001.MP4", "FILE0001.dat"}) EXPECT_EQ(names.find(gone), std::string::npos) << names;
  for (const char* kept : {"FILE0002.MP4", "FILE0002.dat"}) EXPECT_NE(names.find(kept), std::string::npos) << names;
  EXPECT_EQ(system(("fsck.fat -n '" + card + "' >/dev/null").c_str()), 0);
}

// The car-video recorder on a card of 1.5 GiB (a sparse image): notice 9 on the panel (it blinks
// for five ticks, then goes), read by tesseract on one of the screenshots taken every half second
// from the application's start on, and nothing recorded.
TEST(AppCamsim, ACardOfOnePointFiveGigabytesShowsTheVolumeLimitAndRecordsNothing) {
  std::string board = car_board("app_camsim_small", "", "1536M");
  ASSERT_FALSE(board.empty());
  constexpr int SHOTS = 16;   // every half second for 8 s from the application's start
  std::string shots = "after app 15 (Recorder) starts\n";
  for (int k = 0; k < SHOTS; k++) shots += std::to_string(k * 0.5) + " screenshot lcd s" + std::to_string(k) + "\n";
  run_result r = camsim(board, 0, shots, "t app wait 16 ready\nt app hmi 0xfffe0027\nsleep 16\n",
                        "--cmdline 'dravoapp=roadx_type interval=5min' --screenshot-dir '" + board + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  double start = time_of(r.out, "app 15 (Recorder) starts");
  ASSERT_GT(start, 0) << r.out;
  EXPECT_TRUE(has(r.out, "The card capacity is too small.")) << r.out;
  EXPECT_FALSE(has(r.out, "app 15 (Recorder) takes 0x00000005")) << "no recording";
  std::vector<shot_line> notice_lines;
  for (int k = 0; k < SHOTS; k++) notice_lines.push_back({"s" + std::to_string(k), "0,200,320,226"});
  std::string read;
  for (const std::string& line : panel_lines(board, notice_lines, "eng")) read += line + "|";
  EXPECT_NE(read.find("CARDVOLUMELIMIT"), std::string::npos) << read;
  EXPECT_EQ(host_output("mdir -b -i '" + board + "/sdcard.img' ::/DCIM/100MEDIA 2>/dev/null | grep -c '[.]MP4'"),
            "0\n");
}

// The car-video recorder's audio meter (pref 0x0b on, from the boot line's audpower) while it records
// a 1 kHz tone from the microphone: on the panel two seconds into the recording, the six bars stand on
// the panel's bottom right as the golden has them (their green OSD pixels over the chart, whose own
// colours stay below 160; CAM_UPDATE_GOLDEN=1 writes it instead): the two middle ones, the meter
// channel's two levels, tall; the four quiet ones too low to draw on the panel. The status row under the
// record time (the 320 x 240 recording's QVGA, the quality's letter, 30P, the photo quality, the ISO) is
// the golden's white label pixels.
TEST(AppCamsim, TheAudioMeterShowsTheMicrophonesLevelsAsBarsWhileRecording) {
  std::string board = car_board("app_camsim_meter", "video_resolution=16");
  ASSERT_FALSE(board.empty());
  run_result r = camsim(board, 0, "after app 15 (Recorder) takes 0x00000005\n2 screenshot lcd meter\n2.2 stop\n",
                        "t app wait 16 ready\nt app hmi 0xfffe0027\nsleep 30\n",
                        "--cmdline 'dravoapp=roadx_type dravoapp=audpower interval=5min' --mic tone:1000 "
                        "--screenshot-dir '" +
                            board + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_GT(time_of(r.out, "app 15 (Recorder) takes 0x00000005"), 0) << r.out;
  // The bars' region on the 360-dot panel (the layout's x 270-308 and y 170-230, x by 9/8); the
  // columns of bar pixels: at most two bars' worth, one of them above 20 rows.
  std::string bars = std::string(SOURCE_DIR) + "/tests/src/app/golden/meter_bars.png";
  EXPECT_EQ(osd_mask_check(board + "/meter.png", "((296,160,352,236),)", "g>200 and r<120 and b<120", bars,
                           "max(cols) > 20 and sum(1 for c in cols if c) <= 12"),
            "True True\n");
  std::string row = std::string(SOURCE_DIR) + "/tests/src/app/golden/status_row.png";
  EXPECT_EQ(osd_mask_check(board + "/meter.png", "((30,28,280,60),)", "r>200 and g>200 and b>200", row,
                           "sum(1 for c in cols if c) > 60"),
            "True True\n");
}

}   // namespace

namespace {

// The sound recorder (19, opened from the console: no key or mode of this camera opens it): the record
// key starts a sound file and the second press stops it; soxi and ffprobe read the WAV with the
// recorded length, and the microphone's 1 kHz tone is the file's rough frequency (sox's stat). The
// screen shows the record time and the label "STOP" while recording, and "REC" again after the stop
// (tesseract, in the board's Russian).
TEST(AppCamsim, TheSoundRecordersRecordKeyStartsAndStopsASoundFile) {
  std::string board = new_board();
  run_result r =
      camsim(board, 0, "after app 19 (Recorder) takes 0xfffe000c\n2.5 screenshot lcd s0\n3.8 screenshot lcd s1\n",
             "t app wait 16 card\nt app open 19\nt app wait 19 ready\nt app hmi 0xfffe000c\nsleep 3\n"
             "t app hmi 0xfffe000c\nsleep 1\n",
             "--cmdline aaa=off --mic tone:1000 --screenshot-dir '" + board + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(has(r.out, "app: 19 runs, ready")) << r.out;
  // The sound recorder reports its recording (9) once the first sound is in the file, a second after
  // the key: the file's length counts from the key.
  size_t first = r.out.find("app 19 (Recorder) takes 0xfffe000c");
  double start = time_of(r.out, "app 19 (Recorder) takes 0xfffe000c");
  double running = time_of(r.out, "app 19 (Recorder) takes 0x00000009");
  double stop = time_of(r.out, "app 19 (Recorder) takes 0xfffe000c", first + 1);
  ASSERT_GT(start, 0) << r.out;
  ASSERT_GT(running, start) << r.out;
  ASSERT_GT(stop, running) << r.out;
  EXPECT_GT(time_of(r.out, "app 19 (Recorder) takes 0x00000007", first), stop) << "ready again after the stop";
  // On screen (the board's language is Russian): the record time and "STOP" while recording, "REC"
  // again after the stop.
  EXPECT_EQ(panel_line(board, "s0", "8,4,128,30", "eng"), "000:00:02");
  std::vector<std::string> keys = panel_lines(board, {{"s0", "112,170,248,196"}, {"s1", "112,170,248,196"}}, "rus");
  EXPECT_EQ(keys[0], "СТОП");
  EXPECT_EQ(keys[1], "ЗАПИСЬ");
  std::string names = host_shell("mdir -b -i '" + board + "/sdcard.img' ::/DCIM/100MEDIA");
  size_t at = names.find(".WAV");
  ASSERT_NE(at, std::string::npos) << names;
  EXPECT_EQ(at, names.rfind(".WAV")) << "one sound file: " << names;
  std::string name = names.substr(names.rfind('/', at) + 1, at + 4 - names.rfind('/', at) - 1);
  std::string wav = board + "/s.wav";
  ASSERT_EQ(card_file(board, "/DCIM/100MEDIA/" + name, wav), "");
  double soxi = atof(host_shell("soxi -D '" + wav + "'").c_str());
  double probe = atof(host_shell("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + wav + "'").c_str());
  EXPECT_NEAR(soxi, stop - start, 0.3) << "from key to key";
  EXPECT_NEAR(probe, soxi, 0.05);
  std::string stat = host_shell("sox '" + wav + "' -n stat 2>&1 | grep 'Rough   frequency'");
  double hz = 0;
  ASSERT_EQ(sscanf(stat.c_str(), "Rough frequency: %lf", &hz), 1) << stat;
  EXPECT_NEAR(hz, 1000, 30);
  EXPECT_EQ(system(("fsck.fat -n '" + board + "/sdcard.img' >/dev/null").c_str()), 0);
}

}   // namespace

namespace {

// The beeps the speaker played between two simulated times: each onset (the first sample above an
// eighth of full scale after 50 ms below it) with its frequency over the next 80 ms, from the half
// periods between the first and the last swing past 1/64 of full scale, so that a low level never
// counts. The left channel is taken as it stands: sox dithers a mix of the two, by a random seed.
struct beep_heard {
  double at, hz;
};
std::vector<beep_heard> beeps_in(const std::string& wav, double from, double to) {
  constexpr int RATE = 48000, QUIET = RATE / 20, SPAN = RATE * 8 / 100, LOUD = 4096, SWING = 512;
  std::string raw = wav + ".raw";
  if (host_shell("sox -D '" + wav + "' -t raw -e signed -b 16 -r " + std::to_string(RATE) + " '" + raw + "' remix 1") !=
      "")
    return {};
  std::vector<uint8_t> bytes = file_bytes(raw);
  std::vector<int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  std::vector<beep_heard> out;
  size_t quiet = QUIET;
  for (size_t i = static_cast<size_t>(from * RATE); i < s.size() && i < to * RATE; i++) {
    if (std::abs(static_cast<int>(s[i])) < LOUD) {
      quiet++;
      continue;
    }
    if (quiet >= QUIET) {
      int sign = 0, halves = -1;
      size_t first = 0, last = 0;
      for (size_t k = i; k < std::min(i + SPAN, s.size()); k++) {
        int now = s[k] > SWING ? 1 : s[k] < -SWING ? -1 : 0;
        if (now == 0 || now == sign) continue;
        if (sign != 0 && ++halves == 0) first = k;
        if (sign != 0) last = k;
        sign = now;
      }
      double hz = halves > 0 ? halves / 2.0 / (static_cast<double>(last - first) / RATE) : 0;
      out.push_back({static_cast<double>(i) / RATE, hz});
    }
    quiet = 0;
  }
  return out;
}

// The photo capturer's 10-s self-timer (pref 0xa1 = 1) from the recorder's photo key: the speaker plays
// the key tone (beep 2, the "optone" clip, ~1.7 kHz) six times a second apart, then the error tone
// (beep 4, ~430 Hz) three times, and at 0 the picture is taken and the recorder comes back.
TEST(AppCamsim, ThePhotoSelfTimerBeepsSixKeyTonesThenThreeWarningsAndTakesThePicture) {
  std::string board = new_board();
  // Every start clears byte 0xa1: the console sets it in the running camera.
  run_result r = camsim(board, 0, "",
                        "t app wait 16 card\nt app pref 0xa1 1\nt app hmi 0xfffe000e\nsleep 1\nt app wait 16 ready\n",
                        "--cmdline aaa=off --speaker '" + board + "/timer.wav' --speaker-timeline");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(has(r.out, "pref 0xa1 = 1")) << r.out;
  double start = time_of(r.out, "app 20 (Photo capturer) starts");
  size_t last = r.out.rfind("app 20 (Photo capturer) takes 0xfffe000e");
  ASSERT_NE(last, std::string::npos) << r.out;
  double shutter = time_of(r.out, "app 20 (Photo capturer) takes 0xfffe000e", last);
  ASSERT_GT(start, 0) << r.out;
  ASSERT_GT(shutter, start + 9) << r.out;
  // From half a second after the capturer's start (the sound of the key that opened it before that).
  std::vector<beep_heard> heard = beeps_in(board + "/timer.wav", start + 0.5, shutter + 0.05);
  std::string list;
  for (const beep_heard& b : heard)
    list += std::to_string(b.at) + "s " + std::to_string(static_cast<int>(b.hz)) + " Hz\n";
  ASSERT_EQ(heard.size(), 9u) << list;
  for (size_t i = 0; i < heard.size(); i++) {
    if (i < 6)
      EXPECT_NEAR(heard[i].hz, 1700, 200) << "beep " << i << " the key tone";
    else
      EXPECT_NEAR(heard[i].hz, 430, 100) << "beep " << i << " the warning";
    if (i > 0) EXPECT_NEAR(heard[i].at - heard[i - 1].at, 1.0, 0.1) << "beep " << i;
  }
  EXPECT_NEAR(shutter - heard.back().at, 1.0, 0.15) << "the picture a second after the last warning";
  std::string names = host_shell("mdir -b -i '" + board + "/sdcard.img' ::/DCIM/100MEDIA");
  EXPECT_NE(names.find(".JPG"), std::string::npos) << names;
  EXPECT_TRUE(has(r.out, "app: 16 runs, ready")) << r.out;
}

}   // namespace

namespace {

// The photo capturer with the estimate-checked quality (pref 0x4f = 3) on a card with room for the
// recorder (12 MB) but not for one more picture: the photo key's capture is refused with notice 9
// ("CARD VOLUME LIMIT", read on one of two screenshots) and no picture is written.
TEST(AppCamsim, TooFewShotsLeftRefuseThePhotoWithNoticeNine) {
  std::string board = new_board();
  // 12288 KB and 200 KB more free: the card check passes, the estimate (a 548-KB picture) gives 0 shots.
  ASSERT_EQ(system(("cd '" + board +
                    "' && free=$(mdir -i sdcard.img :: | grep 'bytes free' | tr -dc 0-9) && "
                    "head -c $((free - 12787712)) /dev/zero > fill.bin && mcopy -i sdcard.img fill.bin ::/FILL.BIN")
                       .c_str()),
            0);
  run_result r =
      camsim(board, 0, "after app 20 (Photo capturer) starts\n0.6 screenshot lcd n1\n1.1 screenshot lcd n2\n",
             "t app wait 16 card\nt app pref 0x4f 3\nt app hmi 0xfffe000e\nsleep 2\n",
             "--cmdline aaa=off --screenshot-dir '" + board + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_GT(time_of(r.out, "app 20 (Photo capturer) starts"), 0) << r.out;
  std::vector<std::string> lines = panel_lines(board, {{"n1", "0,200,360,226"}, {"n2", "0,200,360,226"}}, "eng");
  std::string read = lines[0] + "|" + lines[1];
  EXPECT_NE(read.find("CARDVOLUMELIMIT"), std::string::npos) << read;
  EXPECT_FALSE(has(r.out, "app 20 (Photo capturer) takes 0x40030005")) << "no picture written";
  EXPECT_EQ(host_output("mdir -b -i '" + board + "/sdcard.img' ::/DCIM/100MEDIA 2>/dev/null | grep -c JPG"), "0\n");
}

// The video-input recorder (application 18, opened from the recorder by `t app open 18`) with an NTSC
// source on the decoder's composite input, one boot: its start finds the composite input and its
// standard (720x480 60i, the first resolution of that mode), a movie of 3 s at that size and 29.97
// frames a second (ffprobe); then the source pulled while recording: "NO SIGNAL" (string 36, read on
// one of two screenshots) and the clip cut there plays whole (ffmpeg -xerror).
TEST(AppCamsim, TheVideoInputRecorderRecordsTheCompositeSourceAndStopsWhenItGoes) {
  std::string board = new_board();
  run_result r =
      camsim(board, 0, "0 cvbs ntsc\nafter pref 0xff =\n1.5 cvbs none\n3.7 screenshot lcd n1\n4.2 screenshot lcd n2\n",
             "t app wait 16 card\nt app open 18\nt app wait 18 idle\nt app hmi 0xfffe000c\nsleep 3\n"
             "t app hmi 0xfffe000c\nt app wait 18 idle\nt app hmi 0xfffe000c\nt app pref 0xff\nsleep 5\n",
             "--cmdline aaa=off --screenshot-dir '" + board + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  size_t first = r.out.find("app 18 (Recorder) takes 0xfffe000c");
  ASSERT_NE(first, std::string::npos) << r.out;
  double start = time_of(r.out, "app 18 (Recorder) takes 0xfffe000c");
  double stop = time_of(r.out, "app 18 (Recorder) takes 0xfffe000c", first + 1);
  std::string movie = board + "/avin.mp4", cut = board + "/cut.mp4";
  ASSERT_EQ(card_file(board, "/DCIM/100MEDIA/FILE0001.MP4", movie), "");
  EXPECT_EQ(host_shell("ffprobe -v error -select_streams v -show_entries stream=codec_name,width,height,r_frame_rate "
                       "-of csv=p=0 '" +
                       movie + "'"),
            "h264,720,480,30000/1001\n");
  double seconds =
      atof(host_shell("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + movie + "'").c_str());
  EXPECT_NEAR(seconds, stop - start, 0.3);
  // The loss: the recorder's word 10 after the marker, the stop, the notice.
  size_t marker = r.out.find("pref 0xff =");
  ASSERT_NE(marker, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("STOP ENCODE", marker), std::string::npos) << r.out;
  ASSERT_EQ(card_file(board, "/DCIM/100MEDIA/FILE0002.MP4", cut), "");
  EXPECT_EQ(system(("ffmpeg -v error -xerror -i '" + cut + "' -f null - 2>/dev/null").c_str()), 0);
  EXPECT_GT(atof(host_shell("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + cut + "'").c_str()), 1.0);
  std::vector<std::string> lines = panel_lines(board, {{"n1", "0,196,360,226"}, {"n2", "0,196,360,226"}}, "eng");
  std::string read = lines[0] + "|" + lines[1];
  EXPECT_NE(read.find("NOSIGNAL"), std::string::npos) << read;
  EXPECT_EQ(system(("fsck.fat -n '" + board + "/sdcard.img' >/dev/null").c_str()), 0);
}

// The video-input recorder with a 1080i source on the decoder's component input: its start finds the
// component standard, and a second's movie is 1920x1080 at 29.97 (ffprobe) of the source's woven
// fields: every picture spans the chart's greys and the pictures move (signalstats' YDIF; the stale
// picture the recorder kept before is still).
TEST(AppCamsim, TheVideoInputRecorderRecordsTheComponentSourcesWovenFields) {
  std::string board = new_board();
  run_result r = camsim(board, 0, "0 ypbpr 1080i\n",
                        "t app wait 16 card\nt app open 18\nt app wait 18 idle\nt app hmi 0xfffe000c\nsleep 1\n"
                        "t app hmi 0xfffe000c\nt app wait 18 idle\n",
                        "--cmdline aaa=off");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string movie = board + "/component.mp4";
  ASSERT_EQ(card_file(board, "/DCIM/100MEDIA/FILE0001.MP4", movie), "") << r.out;
  EXPECT_EQ(host_shell("ffprobe -v error -select_streams v -show_entries stream=codec_name,width,height,r_frame_rate "
                       "-of csv=p=0 '" +
                       movie + "'"),
            "h264,1920,1080,30000/1001\n");
  // The least luma range of a picture, and the mean change from one picture to the next.
  std::string stats = host_shell("ffmpeg -v error -i '" + movie +
                                 "' -vf signalstats,metadata=print:file=- -f null - | awk -F= '/YMIN=/{mn=$2} "
                                 "/YMAX=/{r=$2-mn; if(n==0||r<lo)lo=r; n++} /YDIF=/{d+=$2; k++} "
                                 "END{printf \"%d %.3f\", lo, k ? d/k : 0}'");
  int range = 0;
  double change = 0;
  ASSERT_EQ(sscanf(stats.c_str(), "%d %lf", &range, &change), 2) << stats;
  EXPECT_GT(range, 120) << stats;
  EXPECT_GT(change, 0.2) << stats;
}

// The setup menu over the car recorder by the keys as the console posts them: the menu key opens it,
// right moves to the next item, OK enters the item's value, right steps to the next value and OK
// chooses it. One step list of (item, rights) from the first item on.
std::string setup_keys(const std::vector<std::pair<int, int>>& choices) {
  auto key = [](uint32_t k) {
    char line[32];
    snprintf(line, sizeof line, "t app hmi 0x%08x\n", k);
    return std::string(line);
  };
  std::string typed = key(0xfffe0010u);
  int at = 0;
  for (const auto& [item, rights] : choices) {
    for (; at < item; at++) typed += key(0xfffe0003u);
    for (; at > item; at--) typed += key(0xfffe0002u);
    typed += key(0xfffe0011u);
    for (int k = 0; k < rights; k++) typed += key(0xfffe0003u);
    typed += key(0xfffe0011u);
  }
  return typed;
}

// The setup menu's choices where its table puts them, over four boots of a car board whose card holds
// a file of its own. First: the same resolution again (nothing reprogrammed), MOTION DETECTION ON, then
// RECORD OVERWRITE from 5 to 10 MIN (motion detection off again), AUTO POWER OFF from 3 MIN to OFF,
// FLICKER from 50 to 60HZ, EV from index 6 to 7, GSENSOR SET from OFF to "1", then FORMAT YES: the
// card's own file is gone, the folders are back and the next recording's data file lands in the GPS
// folder; fsck.fat finds the card clean. The power-off stores what was chosen (read at the next start
// by `nvd load pref 0`); there DEFAULT SETTING YES powers off and the next boot has the car defaults;
// there ACTIVE SLOT SETUP NAND FLASH powers off, and the next boot records on the internal drive.
TEST(AppCamsim, TheSetupMenusChoicesLandInThePreferencesTheFormatAndTheNextBoots) {
  // The car defaults of the items the keys change, so that each step count reaches its value.
  std::string board = car_board("app_camsim_setup",
                                "video_resolution=2 motion_detect=0 loop_segment=4 auto_power_off=2 flicker_saved=1 "
                                "flicker=1 ae_bias=6 Gsensor_trigger_val=0 active_slot_setup=0 language=3");
  ASSERT_FALSE(board.empty());
  std::string card = board + "/sdcard.img";
  ASSERT_EQ(
      host_shell("echo own > '" + board + "/own.txt' && mcopy -o -i '" + card + "' '" + board + "/own.txt' ::OWN.TXT"),
      "");
  const std::string car = "--cmdline app16=enable";
  enum {
    RESOLUTION = 0,
    OVERWRITE = 2,
    MOTION = 3,
    AUTO_POWER_OFF = 12,
    FORMAT = 13,
    DEFAULTS = 19,
    FLICKER = 20,
    EV = 26,
    GSENSOR = 27,
    ACTIVE_SLOT = 30
  };
  std::string typed = "t app wait 16 card\n" +
                      setup_keys({{RESOLUTION, 0},
                                  {MOTION, 1},
                                  {OVERWRITE, 1},
                                  {AUTO_POWER_OFF, 2},
                                  {FLICKER, 1},
                                  {EV, 1},
                                  {GSENSOR, 1},
                                  {FORMAT, 1}}) +
                      "sleep 3\nt app hmi 0xfffe0010\nsleep 2\nt app hmi 0xfffe000c\nsleep 4\nt app hmi 0xfffe000c\n"
                      "sleep 3\nt app hmi 0xfffe0057\nsleep 6\n";
  run_result first = camsim(board, 0, "", typed, car);
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_TRUE(has(first.out, "desktop: 0 set to 2")) << first.out;
  EXPECT_FALSE(has(first.out, "app_vout_switch_resolution")) << first.out;
  EXPECT_TRUE(has(first.out, "desktop: 13 set to 1")) << first.out;
  EXPECT_TRUE(has(first.out, "format succeed,output GUI")) << first.out;
  EXPECT_TRUE(has(first.out, "sys_status.pref->ae_bias=7")) << first.out;
  EXPECT_TRUE(has(first.out, "FileNameDat:D:\\DCIM\\100MEDIA\\GPS\\FILE0001.dat")) << first.out;
  EXPECT_TRUE(has(first.out, "camsim: power-off after")) << first.out;
  // The format lays the card out with a partition table: its volume begins at sector 63.
  const std::string fat = "'" + card + "@@32256'";
  EXPECT_EQ(host_shell("mdir -/ -b -i " + fat + " :: | sort"),
            "::/DCIM/\n::/DCIM/100MEDIA/\n::/DCIM/100MEDIA/FILE0001.MP4\n::/DCIM/100MEDIA/GPS/\n"
            "::/DCIM/100MEDIA/GPS/FILE0001.dat\n");
  // fsck.fat on the volume: its first 32 MiB (the tables and every cluster this test fills) in a sparse
  // copy of the card's size.
  std::string volume = board + "/volume.img";
  EXPECT_EQ(system(("dd if='" + card + "' of='" + volume +
                    "' bs=1M count=32 iflag=skip_bytes skip=32256 conv=sparse status=none && truncate -s 4G '" +
                    volume + "' && fsck.fat -n '" + volume + "' >/dev/null && rm '" + volume + "'")
                       .c_str()),
            0);

  // The next start has what the power-off stored; there DEFAULT SETTING YES powers off.
  std::string pref = board + "/pref.bin";
  auto stored = [&](const std::string& typed, const std::string& expect) {
    run_result r =
        camsim(board, 0, "", "t app wait 16 card\nnvd load pref 0 d:\\pref.bin\n" + typed + "sleep 6\n", car);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "camsim: power-off after")) << r.out;
    EXPECT_EQ(host_shell("mcopy -o -i " + fat + " ::pref.bin '" + pref + "'"), "");
    EXPECT_EQ(reader("'" + pref + "' --expect " + expect), 0) << expect;
  };
  stored(setup_keys({{DEFAULTS, 1}}),
         "video_resolution=2 motion_detect=0 loop_segment=5 auto_power_off=0 auto_off_hold=1 flicker_saved=0 "
         "flicker=0 ae_bias=7 Gsensor_trigger_val=7");
  // The car defaults; there ACTIVE SLOT SETUP NAND FLASH powers off, and the next boot records on the
  // internal drive.
  stored(setup_keys({{ACTIVE_SLOT, 1}}),
         "loop_segment=4 auto_power_off=2 auto_off_hold=0 flicker_saved=1 ae_bias=6 Gsensor_trigger_val=0 "
         "active_slot_setup=0 reset_request=0 language=3");
  // Ten seconds there without the slow-drive stop (the drive once fell behind the recorder after some
  // five); the clip plays to its end and fsck.fat finds the drive clean.
  run_result last =
      camsim(board, 0, "",
             "t app wait 16 card\nsleep 2\nt app hmi 0xfffe000c\nsleep 10\nt app hmi 0xfffe000c\nsleep 3\n", car);
  ASSERT_EQ(last.status, 0) << last.out;
  EXPECT_TRUE(has(last.out, "FileNameDat:A:\\DCIM\\100MEDIA\\GPS\\FILE0001.dat")) << last.out;
  EXPECT_FALSE(has(last.out, "REC: RUNOUT MEMORY")) << last.out;
  EXPECT_TRUE(has(last.out, "isomux close done")) << last.out;
  std::string drive = drive_a_image(board, 48);
  ASSERT_FALSE(drive.empty());
  EXPECT_EQ(system(("fsck.fat -n '" + drive + "' >/dev/null").c_str()), 0);
  std::string clip = board + "/drive_a.mp4";
  ASSERT_EQ(host_shell("mcopy -o -i '" + drive + "' ::DCIM/100MEDIA/FILE0001.MP4 '" + clip + "'"), "");
  double seconds =
      atof(host_shell("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + clip + "'").c_str());
  EXPECT_GT(seconds, 9.0);
  EXPECT_EQ(host_shell("ffmpeg -v error -xerror -i '" + clip + "' -f null - 2>&1"), "");
}

}   // namespace
