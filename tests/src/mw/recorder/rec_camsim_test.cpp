// A recording as a user makes one: camsim boots the camera with a card in its board directory, the
// console script records 11 s in 3 s splits; the files on the card are judged by mdir, ffprobe and
// fsck.fat.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fat_image.h"
#include "iso_test_util.h"
#include "mw_card.h"
#include "rec_fixture.h"
#include "src/dsp/iav_obj.h"
#include "tests/harness/file_bytes.h"
#include "tests/harness/host_shell.h"
#include "tests/harness/picture_log.h"
#include "tests/harness/scene_clock.h"
#include "tests/harness/scratch_dir.h"

namespace {

// A judge's run on what this test's camera made: past the tool store (its key and copy cost more than
// the run, which no other test repeats: a run whose inputs are the same on every run, a source made from
// ffmpeg's generators, goes through system() and keeps the store), its output whole.
std::string judge_bytes(const std::string& cmd) { return rec_tool("export CAM_TOOL_CACHE=off; " + cmd); }

// camsim's console output carries NULs (the terminal's padding): dropped.
std::string output_of(const std::string& cmd) {
  std::string out = judge_bytes(cmd);
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// The largest free IAV block of each "t rec pool", in order.
std::vector<std::string> pool_answers(const std::string& out) {
  std::vector<std::string> kb;
  const std::regex line("IAV pool: ([0-9]+) KB");
  for (auto m = std::sregex_iterator(out.begin(), out.end(), line); m != std::sregex_iterator(); ++m)
    kb.push_back((*m)[1]);
  return kb;
}

// A board directory with a FAT32 card, in a scratch directory of its own.
struct camsim_board {
  std::string dir, board, card;
};
// Listings of DCIM\100MEDIA below leave folders out ("grep -v '/$'"): the car recorder makes its GPS
// folder there whenever the card becomes ready.
bool make_board(camsim_board* b) {
  b->dir = scratch_dir("rec_camsim");
  b->board = b->dir + "/b";
  b->card = b->board + "/sdcard.img";
  return mkdir(b->board.c_str(), 0755) == 0 &&
         system(("truncate -s 64M '" + b->card + "' && mkfs.fat -F 32 '" + b->card + "' >/dev/null").c_str()) == 0;
}

// camsim's console output for the typed lines, run for the given simulated seconds (with the
// firmware's debug prints, which may land inside the console's lines, unless quiet).
// seconds 0: until the script's last line has run.
// With events, an event script (its screenshots go to the board's directory).
// Extra: more of camsim's options.
std::string run_typed(const camsim_board& b, const std::string& typed, int seconds, bool quiet = false,
                      const std::string& events = "", const std::string& extra = "") {
  std::ofstream(b.dir + "/typed.txt") << typed;
  std::string limit = seconds > 0 ? " --for " + std::to_string(seconds) : "";
  std::string ev;
  if (!events.empty()) {
    std::ofstream(b.dir + "/events.txt") << events;
    ev = " --events " + b.dir + "/events.txt --screenshot-dir " + b.dir;
  }
  return output_of(std::string(CAMSIM_PATH) + " --direct --board " + b.board + CAMSIM_FIXED_EXPOSURE + limit +
                   (quiet ? "" : " --debug-print") + ev + extra + " --console " + b.dir + "/typed.txt 2>&1 </dev/null");
}

// The scene clock of picture n of a 320 x 240 movie (ffmpeg's decode).
uint32_t movie_clock(const std::string& movie, int n) {
  std::string g = judge_bytes("ffmpeg -v error -threads 1 -i '" + movie + "' -vf \"select=eq(n\\," + std::to_string(n) +
                              ")\" -vsync 0 -frames:v 1 -f rawvideo -pix_fmt gray -");
  return g.size() == 320 * 240 ? scene_clock_of(reinterpret_cast<const uint8_t*>(g.data()), 320, 240) : ~0u;
}

TEST(RecCamsim, ElevenSecondsInThreeSecondSplitsGiveFourFilesThatAddUp) {
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  const std::string &dir = b.dir, &card = b.card;
  // The card is mounted some seconds after power-on; the split mode is 3 (every file from time 0).
  // Then the recording plays as one movie (camsim's picture log names each picture shown).
  std::string out = run_typed(b,
                              "sleep 5\nt rec start 240 split 3 mode 3\nsleep 11\nt rec stop\nps\nps irq\nt rec "
                              "idle\nsleep 1\nps irq\nt play D:\\DCIM\\100MEDIA\\FILE0001.MP4\n",
                              0, false, "", " --picture-log " + dir + "/pictures.txt");

  size_t at = out.find("recorder state 1, ");
  ASSERT_NE(at, std::string::npos) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  unsigned files = 0, frames = 0, encoded = 0;
  ASSERT_EQ(sscanf(out.c_str() + at, "recorder state 1, %u files, %u frames, %u encoded", &files, &frames, &encoded),
            3);
  EXPECT_EQ(files, 4u);
  EXPECT_EQ(frames, encoded) << "every frame the encoder made is in a file";
  EXPECT_EQ(count_of(out, "recorder: host message 0x40060013"), 3) << "one split event per split";
  EXPECT_EQ(count_of(out, "recorder: host message 0x4006000c"), 0);

  // The first file keeps the naming type's first name, every continued file the split naming.
  std::istringstream names(output_of("mdir -b -i '" + card + "' ::/DCIM/100MEDIA | grep -v '/$'"));
  std::vector<std::string> movies;
  for (std::string l; std::getline(names, l);) movies.push_back(l.substr(l.rfind('/') + 1));
  ASSERT_EQ(movies.size(), 4u) << "only the movies, no index left";
  EXPECT_EQ(movies[0], "FILE0001.MP4");
  unsigned sum = 0;
  for (size_t i = 0; i < movies.size(); i++) {
    SCOPED_TRACE(movies[i]);
    std::string f = dir + "/" + movies[i];
    ASSERT_EQ(system(("mcopy -n -i '" + card + "' ::/DCIM/100MEDIA/" + movies[i] + " '" + f + "'").c_str()), 0);
    std::string nk = " -of default=nw=1:nk=1 '" + f + "' 2>&1";
    EXPECT_EQ(output_of("ffprobe -v error -show_entries stream=codec_name,width,height" + nk), "h264\n320\n240\n");
    EXPECT_EQ(output_of("ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_entries "
                        "frame=key_frame,pict_type" +
                        nk),
              "1\nI\n")
        << "each file begins with an IDR frame";
    unsigned n = static_cast<unsigned>(atoi(output_of("ffprobe -v error -show_entries stream=nb_frames" + nk).c_str()));
    double seconds = atof(output_of("ffprobe -v error -show_entries format=duration" + nk).c_str());
    sum += n;
    if (i < 3) {
      EXPECT_NEAR(seconds, 3.0, 0.3);
    } else {
      EXPECT_NEAR(seconds, 2.0, 0.8);
    }
  }
  EXPECT_EQ(sum, frames);
  EXPECT_EQ(system(("fsck.fat -n '" + card + "' >/dev/null 2>&1").c_str()), 0);

  // The play: every picture of the four files shown once, in order, to the end, each within a refresh
  // of the panel (16.7 ms) of its place on the time line (the first picture's time and the frame period
  // by ffprobe: 120 a second), the crossings too; at each crossing the screen's scene clock (the shown
  // picture is ffmpeg's frame, by its hash) steps one frame period.
  EXPECT_NE(out.find("play: played " + std::to_string(frames) + " pictures"), std::string::npos)
      << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  EXPECT_LT(out.find("play: word 0x40040003"), out.find("play: word 0x40040001"));
  unsigned num = 0, den = 0;
  ASSERT_EQ(sscanf(output_of("ffprobe -v error -select_streams v -show_entries stream=r_frame_rate -of csv=p=0 '" +
                             dir + "/" + movies[0] + "'")
                       .c_str(),
                   "%u/%u", &num, &den),
            2);
  ASSERT_GT(num, 0u);
  const double period = 1000.0 * den / num;
  std::vector<uint64_t> all;
  std::vector<size_t> first_of;   // each file's first frame among all
  for (const std::string& m : movies) {
    first_of.push_back(all.size());
    std::vector<uint64_t> h = frame_hashes(dir + "/" + m, 320, 240);
    all.insert(all.end(), h.begin(), h.end());
  }
  std::vector<logged_picture> shown = picture_log(dir + "/pictures.txt", all);
  ASSERT_EQ(shown.size(), all.size());
  for (size_t i = 0; i < shown.size(); i++) {
    ASSERT_EQ(shown[i].frame, int(i)) << "picture " << i;
    ASSERT_NEAR(shown[i].ms, shown[0].ms + i * period, 1000 / 59.94 + 1) << "picture " << i;
  }
  for (size_t k = 1; k < movies.size(); k++) {
    SCOPED_TRACE(movies[k]);
    uint32_t before = movie_clock(dir + "/" + movies[k - 1], int(first_of[k] - first_of[k - 1] - 1));
    uint32_t after = movie_clock(dir + "/" + movies[k], 0);
    ASSERT_NE(before, ~0u);
    ASSERT_NE(after, ~0u);
    EXPECT_NEAR(double(after) - before, period, 1.5) << before << " then " << after;
  }

  // The recording ran through the image pipeline: the recorder selected the sensor's source there
  // (its steps in order, the sensor brought up in its mode between them), both image tasks run, and
  // the video input's line 2 and the frame line 3 come at the same rate. In idle the Image Manager's
  // frame handler is off line 3 (one handler fewer on it) while the DSP's frames go on.
  size_t step = 0;
  for (const char* s : {"> start", "> sensor_init", "sensor_init(), mode=18", "> 3", "> 4", "> 5", "> byebye"}) {
    size_t next = out.find(s, step);
    ASSERT_NE(next, std::string::npos) << s;
    step = next;
  }
  EXPECT_LT(step, out.find("recorder: host message 0x00000001")) << "the source is up before the preview";
  std::smatch m;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n\s*\d+\s+32\s+\S+\s+\d+\s+\d+\s+\d+\s+Image Manager\r?\n)")));
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n\s*\d+\s+13\s+\S+\s+\d+\s+\d+\s+\d+\s+Digital Zoom\r?\n)")));
  const std::regex irq_lines(R"(\n\s+2\s+0x\w+\s+\d+\s+(\d+)\s*\r?\n\s+3\s+0x\w+\s+(\d+)\s+(\d+))");
  const size_t idle = out.find("> t rec idle");
  ASSERT_NE(idle, std::string::npos);
  const std::string recording = out.substr(0, idle), idling = out.substr(idle);
  ASSERT_TRUE(std::regex_search(recording, m, irq_lines));
  long line2 = atol(m[1].str().c_str()), handlers = atol(m[2].str().c_str()), line3 = atol(m[3].str().c_str());
  EXPECT_GT(line2, 11 * 29) << "line 2 at the frame rate through the recording";
  EXPECT_GT(line3, 11 * 29) << "and line 3";
  EXPECT_LT(line3 - line2, 8 * 30) << "line 3 since the DSP started, line 2 since the sensor did";
  ASSERT_TRUE(std::regex_search(idling, m, irq_lines)) << idling;
  EXPECT_EQ(atol(m[2].str().c_str()), handlers - 1) << "the frame handler is off in idle";
  EXPECT_GT(atol(m[3].str().c_str()), line3) << "the DSP's frames go on";
}

// The console's second stream: "second 160x120" records FILE0001_SMALL.MP4 beside FILE0001.MP4,
// and the stop reports its frames, as many as the main file's. With the record thumbnail on, the
// stop leaves FILE0001.THM beside them: the preview's picture at the recording's start, 160 x 120
// (djpeg), like the movie's first frame. The thumbnail's encode leaves no hold on the IAV pool: the
// next recording's buffers are set up as asked and it makes its file. A recording with the flag at
// 2 has it inside: the movie's thumbnail box holds the JPEG (cut out by its length word, 160 x 120,
// like its first frame), the movie is whole for ffprobe, and no THM file is made.
// "t editor thumb" gives that box a new JPEG of the preview (160 x 120 by default) and changes
// nothing else (cmp); a JPEG larger than the box (704 x 528) and a movie without a box are refused
// and leave the file as it was.
TEST(RecCamsim, TheConsolesSecondStreamIsASmallerFileBesideTheMainOne) {
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  const std::string M = "D:\\DCIM\\100MEDIA\\";
  std::string typed =
      "sleep 5\nt rec start 240 second 160x120 second-rate 300 thm 1\nsleep 2\nt rec stop\nt rec pool\n"
      "t rec start 240\nsleep 1\nt rec stop\nt rec pool\nt rec start 240 thm 2\nsleep 1\nt rec stop\nt rec pool\n";
  for (const std::string& l :
       {"cp " + M + "FILE0003.MP4 D:\\BEFORE.MP4", "t editor thumb " + M + "FILE0003.MP4 704x528",
        "t editor thumb " + M + "FILE0002.MP4", "cp " + M + "FILE0003.MP4 D:\\REFUSED.MP4",
        "cp " + M + "FILE0002.MP4 D:\\NOBOX.MP4", "t editor thumb " + M + "FILE0003.MP4", std::string("t rec pool")})
    typed += l + "\n";
  std::string out = run_typed(b, typed, 0);
  size_t at = out.find("recorder state 1, ");
  ASSERT_NE(at, std::string::npos) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  unsigned files = 0, frames = 0, encoded = 0, second_files = 0, second_frames = 0;
  ASSERT_EQ(
      sscanf(out.c_str() + at, "recorder state 1, %u files, %u frames, %u encoded\nsecond stream: %u files, %u frames",
             &files, &frames, &encoded, &second_files, &second_frames),
      5)
      << out.substr(at, 200);
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(second_files, 1u);
  EXPECT_GE(frames, 200u);
  EXPECT_EQ(second_frames, frames);
  EXPECT_EQ(frames + second_frames, encoded) << "the encoder's count covers both streams";
  for (const char* name : {"FILE0001.MP4", "FILE0001_SMALL.MP4"}) {
    SCOPED_TRACE(name);
    std::string f = b.dir + "/" + name;
    ASSERT_EQ(system(("mcopy -n -i '" + b.card + "' ::/DCIM/100MEDIA/" + name + " '" + f + "'").c_str()), 0);
    std::string want = std::string(name) == "FILE0001.MP4" ? "320\n240\n" : "160\n120\n";
    EXPECT_EQ(output_of("ffprobe -v error -show_entries stream=width,height -of default=nw=1:nk=1 '" + f + "'"), want);
    EXPECT_EQ(output_of("ffprobe -v error -show_entries stream=nb_frames -of default=nw=1:nk=1 '" + f + "'"),
              std::to_string(frames) + "\n");
  }
  EXPECT_NE(out.find("thumbnail: D:\\DCIM\\100MEDIA\\FILE0001.THM"), std::string::npos) << out.substr(at, 400);
  std::string thm = b.dir + "/FILE0001.THM", movie = b.dir + "/FILE0001.MP4";
  ASSERT_EQ(system(("mcopy -n -i '" + b.card + "' ::/DCIM/100MEDIA/FILE0001.THM '" + thm + "'").c_str()), 0);
  EXPECT_EQ(output_of("djpeg -pnm '" + thm + "' | head -c 15 | sed -n 2p"), "160 120\n");
  std::string psnr = output_of("ffmpeg -v info -i '" + thm + "' -i '" + movie +
                               "' -lavfi '[1:v]trim=end_frame=1,scale=160:120[m];[0:v][m]psnr' -f null - 2>&1 | "
                               "sed -n 's/.*average:\\([0-9.]*\\).*/\\1/p'");
  EXPECT_GE(atof(psnr.c_str()), 20.0) << psnr;

  // The recording after the thumbnail's: its buffers as asked, its file.
  size_t plain = out.find("recorder state 1, ", at + 1);
  ASSERT_NE(plain, std::string::npos);
  EXPECT_EQ(out.substr(plain, 26), "recorder state 1, 1 files,");
  EXPECT_EQ(count_of(out, "over IAV buffer"), 0);
  // The thumbnail's capture object goes with its picture: preview holds the IAV pool free again
  // after each thumbnail (the recordings' own buffers stay as the plain one leaves them).
  std::vector<std::string> pools = pool_answers(out);
  ASSERT_EQ(pools.size(), 4u) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  for (size_t i : {0u, 2u, 3u}) EXPECT_EQ(pools[i], pools[1]) << "after thumbnail " << i;
  std::string movie2 = b.dir + "/FILE0002.MP4";
  ASSERT_EQ(system(("mcopy -n -i '" + b.card + "' ::/DCIM/100MEDIA/FILE0002.MP4 '" + movie2 + "'").c_str()), 0);
  EXPECT_EQ(output_of("ffprobe -v error -show_entries stream=width,height -of default=nw=1:nk=1 '" + movie2 + "'"),
            "320\n240\n");

  EXPECT_NE(out.find("thumbnail: D:\\DCIM\\100MEDIA\\FILE0003.MP4"), std::string::npos)
      << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  EXPECT_EQ(count_of(out, "FILE0003.MP4: result -1"), 1) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  EXPECT_EQ(count_of(out, "FILE0002.MP4: result -1"), 1);
  EXPECT_EQ(count_of(out, "FILE0003.MP4: result 0"), 1);
  for (const char* f : {"BEFORE.MP4", "REFUSED.MP4", "NOBOX.MP4"})
    ASSERT_EQ(system(("mcopy -n -i '" + b.card + "' ::/" + f + " '" + b.dir + "/" + f + "'").c_str()), 0) << f;
  EXPECT_EQ(system(("cmp -s '" + b.dir + "/BEFORE.MP4' '" + b.dir + "/REFUSED.MP4'").c_str()), 0)
      << "the JPEG larger than the box changed the movie";
  EXPECT_EQ(system(("cmp -s '" + movie2 + "' '" + b.dir + "/NOBOX.MP4'").c_str()), 0)
      << "the movie without a box changed";
  // A movie's thumbnail box: where it lies and its JPEG, cut out by its length word.
  struct thumb_box {
    size_t at = 0;
    uint32_t size = 0;
    std::string jpeg;
  };
  auto box_of = [&](const std::string& file, thumb_box* t) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t box = bytes.find("\xa9thm");
    ASSERT_NE(box, std::string::npos) << file;
    auto u32 = [&](size_t at) {
      uint32_t v = 0;
      for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
      return v;
    };
    uint32_t len = u32(box + 4);
    t->at = box - 4;
    t->size = u32(box - 4);
    ASSERT_GT(len, 0u);
    ASSERT_LE(len + 12, t->size);
    t->jpeg = bytes.substr(box + 8, len);
  };
  std::string inside = b.dir + "/FILE0003.MP4";
  ASSERT_EQ(system(("mcopy -n -i '" + b.card + "' ::/DCIM/100MEDIA/FILE0003.MP4 '" + inside + "'").c_str()), 0);
  thumb_box recorded, updated;
  ASSERT_NO_FATAL_FAILURE(box_of(b.dir + "/BEFORE.MP4", &recorded));
  ASSERT_NO_FATAL_FAILURE(box_of(inside, &updated));
  EXPECT_NE(recorded.jpeg, updated.jpeg) << "the box holds the new JPEG";
  // Only the box's bytes changed (cmp -l numbers bytes from 1).
  std::istringstream changed(output_of("cmp -l '" + b.dir + "/BEFORE.MP4' '" + inside + "' | awk '{print $1}'"));
  for (std::string l; std::getline(changed, l);) {
    size_t byte = std::stoul(l) - 1;
    ASSERT_TRUE(byte >= updated.at && byte < updated.at + updated.size) << "byte " << byte << " outside the box";
  }
  EXPECT_EQ(output_of("ffprobe -v error '" + inside + "' 2>&1"), "");
  EXPECT_EQ(output_of("exiftool -validate -warning -error -s3 '" + inside + "' 2>&1"), "OK\n");
  for (const thumb_box* t : {&recorded, &updated}) {
    std::string cut = b.dir + (t == &recorded ? "/recorded_thm.jpg" : "/updated_thm.jpg");
    SCOPED_TRACE(cut);
    std::ofstream(cut, std::ios::binary) << t->jpeg;
    EXPECT_EQ(output_of("djpeg -pnm '" + cut + "' | head -c 15 | sed -n 2p"), "160 120\n");
    std::string psnr2 = output_of("ffmpeg -v info -i '" + cut + "' -i '" + inside +
                                  "' -lavfi '[1:v]trim=end_frame=1,scale=160:120[m];[0:v][m]psnr' -f null - 2>&1 | "
                                  "sed -n 's/.*average:\\([0-9.]*\\).*/\\1/p'");
    EXPECT_GE(atof(psnr2.c_str()), 20.0) << psnr2;
  }
  EXPECT_EQ(output_of("mdir -b -i '" + b.card + "' ::/DCIM/100MEDIA | grep -c THM"), "1\n") << "the first movie's only";
  EXPECT_EQ(system(("fsck.fat -n '" + b.card + "' >/dev/null 2>&1").c_str()), 0);
}

// A 1080p recording with sound is the same run and the same file bytes whatever number of host
// threads the DSP model's picture pass and encoder run on, and from run to run: the digest of the
// board's trace and the movie's md5 agree, and the movie is whole for ffprobe and ffmpeg -xerror.
TEST(RecCamsim, A1080pRecordingIsTheSameOnOneTwoAndFourDspThreadsAndFromRunToRun) {
  std::string typed = "sleep 5\nt rec start 1080 sound on\nsleep 3\nt rec stop\nsleep 1\n";
  std::string first_digest, first_md5;
  for (const char* threads : {"1", "2", "4", "4"}) {
    SCOPED_TRACE(std::string("--dsp-threads ") + threads);
    camsim_board b;
    ASSERT_TRUE(make_board(&b));
    std::ofstream(b.dir + "/typed.txt") << typed;
    std::string out = output_of(std::string(CAMSIM_PATH) + " --direct --board " + b.board +
                                " --for 20 --digest --mic tone:1000 --dsp-threads " + threads + " --console " + b.dir +
                                "/typed.txt 2>&1 </dev/null");
    size_t at = out.find("digest ");
    ASSERT_NE(at, std::string::npos) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    std::string digest = out.substr(at + 7, 16);
    std::string f = b.dir + "/FILE0001.MP4";
    ASSERT_EQ(system(("mcopy -n -i '" + b.card + "' ::/DCIM/100MEDIA/FILE0001.MP4 '" + f + "'").c_str()), 0);
    std::string md5 = output_of("md5sum < '" + f + "'").substr(0, 32);
    // Through the tool store: the runs' movies are the same bytes, so it answers three of the four.
    EXPECT_EQ(
        rec_tool("ffprobe -v error -show_entries stream=codec_name,width,height -of default=nw=1:nk=1 '" + f + "'"),
        "h264\n1920\n1080\naac\n");
    EXPECT_EQ(rec_tool("ffmpeg -v error -xerror -threads 1 -i '" + f + "' -f null - 2>&1"), "");
    if (first_digest.empty()) {
      first_digest = digest;
      first_md5 = md5;
    }
    EXPECT_EQ(digest, first_digest);
    EXPECT_EQ(md5, first_md5);
  }
}

// The console (camsim's standard output) and the debug prints (its standard error) of a run apart.
struct console_run {
  std::string console, debug;
};
console_run run_apart(const camsim_board& b, const std::string& typed, int seconds) {
  std::ofstream(b.dir + "/typed.txt") << typed;
  rec_tool(std::string(CAMSIM_PATH) + " --direct --board " + b.board + " --for " + std::to_string(seconds) +
           " --debug-print --console " + b.dir + "/typed.txt >" + b.dir + "/console.txt 2>" + b.dir +
           "/debug.txt </dev/null");
  // The console ends its lines in CR LF.
  return {output_of("tr -d '\\r' <" + b.dir + "/console.txt"), output_of("cat " + b.dir + "/debug.txt")};
}

// The console's answer to a typed command: the line after its echo; "" when it was never typed.
std::string answer_to(const std::string& out, const std::string& command) {
  size_t at = out.find("> " + command + "\n");
  if (at == std::string::npos) return "";
  at += command.size() + 3;
  return out.substr(at, out.find('\n', at) - at);
}

// The console's numbers after a stop: files, frames in them, frames encoded; -1s when absent.
struct stop_line {
  int state = -1, files = -1, frames = -1, encoded = -1, dropped = 0;
};
stop_line stop_line_of(const std::string& out) {
  stop_line l;
  size_t at = out.find("recorder state 1, ");
  if (at == std::string::npos) return l;
  sscanf(out.c_str() + at, "recorder state %d, %d files, %d frames, %d encoded", &l.state, &l.files, &l.frames,
         &l.encoded);
  size_t d = out.find(" frames dropped: ", at);
  if (d != std::string::npos) l.dropped = atoi(out.c_str() + out.rfind('\n', d) + 1);
  return l;
}

// A recording without splitting that reaches its size limit ends its file there and goes on until
// the stop, in no file. With sound the encoders used to jam on objects nobody emptied any more ("AIN
// PCM Full", "AENC PCM FULL"), the stop and the idle blocked a minute each and the recorder stayed
// in 5; without sound 663 of 1203 frames went silently. Now the stop comes back to preview at once,
// the frames of no file are counted and told (at "t rec state" too), and the file plays. The
// frame-rate monitors know the recording's rate: no frame is reported dropped or late.
TEST(RecCamsim, ARecordingPastItsSizeLimitStopsAtOnceAndTellsTheFramesInNoFile) {
  struct limit_case {
    const char* start;
    int limit_mb;
  };
  for (const limit_case& c :
       {limit_case{"t rec start 720 sound on limit 10", 10}, limit_case{"t rec start 720 limit 8", 8}}) {
    SCOPED_TRACE(c.start);
    camsim_board b;
    ASSERT_TRUE(make_board(&b));
    console_run run =
        run_apart(b, std::string("sleep 4\n") + c.start + "\nsleep 12\nt rec state\nt rec stop\nt rec idle\n", 30);
    const std::string& out = run.console;
    stop_line l = stop_line_of(out);
    ASSERT_EQ(l.state, 1) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    EXPECT_EQ(l.files, 1);
    EXPECT_GT(l.dropped, 100);
    EXPECT_EQ(l.frames + l.dropped, l.encoded) << "every frame encoded is in the file or told dropped";
    EXPECT_NE(out.find("frames dropped: the file reached its size limit of " + std::to_string(c.limit_mb) + " MB"),
              std::string::npos);
    EXPECT_EQ(count_of(out, "frames dropped: the file reached its size limit"), 2) << "at the state and the stop";
    EXPECT_EQ(answer_to(out, "t rec idle"), "recorder state 0");
    EXPECT_EQ(count_of(run.debug, "PCM Full") + count_of(run.debug, "PCM FULL"), 0);
    EXPECT_EQ(count_of(run.debug, "QUVO_FRMON_VDSP: Dropped") + count_of(run.debug, "BIASED"), 0);
    std::string f = b.dir + "/clip.mp4";
    ASSERT_EQ(system(("mcopy -n -i '" + b.card + "' ::/DCIM/100MEDIA/FILE0001.MP4 '" + f + "'").c_str()), 0);
    EXPECT_EQ(output_of("ffmpeg -v error -xerror -threads 1 -i '" + f + "' -f null - 2>&1; echo $?"), "0\n");
    EXPECT_EQ(output_of("ffprobe -v error -show_entries stream=nb_frames -select_streams v:0 -of csv=p=0 '" + f + "'"),
              std::to_string(l.frames) + "\n");
    EXPECT_EQ(system(("fsck.fat -n '" + b.card + "' >/dev/null 2>&1").c_str()), 0);
  }
}

// A start the recorder refuses says why at once and leaves it in preview with no file: a limit too
// small for the muxer's index (it used to say "recorder state 5" with nothing recorded), no card
// (it used to block the console for a minute and say only "recorder state 1"), a card that is no
// FAT volume. The run's 16 s would not reach the minute: the lines after the start are there.
TEST(RecCamsim, ARefusedStartSaysWhyAtOnceAndLeavesTheRecorderInPreview) {
  struct refusal {
    const char* name;
    const char* card;   // the shell command that makes the card image (NOISE: 64 MB of noise), "" for none
    const char* start;
    const char* why;
  };
  const refusal cases[] = {
      {"limit", "truncate -s 64M CARD && mkfs.fat -F 32 CARD >/dev/null", "t rec start 720 limit 4",
       "recording refused: the muxer could not open the first file: a limit of 4 MB"},
      {"nocard", "", "t rec start 720", "recording refused: no card in D:"},
      {"notfat", "NOISE", "t rec start 720", "recording refused: the card in D: holds no file system the camera reads"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    camsim_board b;
    b.dir = scratch_dir("rec_camsim");
    b.board = b.dir + "/b";
    b.card = b.board + "/sdcard.img";
    ASSERT_EQ(mkdir(b.board.c_str(), 0755), 0);
    // With no card the application records to the camera's internal drive when it holds 32 MB or more:
    // a 64 MB NAND leaves it smaller, and nothing to record to.
    if (std::string(c.name) == "nocard") {
      ASSERT_EQ(system(("echo 'chip = K9F1208' > '" + b.board + "/nand.cfg'").c_str()), 0);
    }
    std::string make = c.card;
    for (size_t at = make.find("CARD"); at != std::string::npos; at = make.find("CARD"))
      make.replace(at, 4, "'" + b.card + "'");
    if (make == "NOISE") {
      ASSERT_TRUE(write_noise(b.card, 64 << 20, 64));
    } else if (!make.empty()) {
      ASSERT_EQ(system(make.c_str()), 0);
    }
    // The start once the application's recorder has come to its preview: typed while the application
    // starts, the answer would depend on how far the start has come.
    std::string out = run_apart(b, std::string("t app wait 16 ready\n") + c.start + "\nt rec state\n", 16).console;
    size_t at = out.find(c.start);
    ASSERT_NE(at, std::string::npos) << out;
    std::string after = out.substr(at);
    EXPECT_EQ(answer_to(out, c.start).rfind(c.why, 0), 0u) << after.substr(0, 2000);
    EXPECT_EQ(answer_to(out, "t rec state"), "recorder state 1") << after.substr(0, 2000);
    EXPECT_EQ(after.find("recorder state 5"), std::string::npos);
    if (std::string(c.name) == "limit") {
      EXPECT_EQ(output_of("mdir -b -i '" + b.card + "' ::/DCIM/100MEDIA 2>/dev/null | grep -c MP4"), "0\n");
    }
  }
}

// A recording interrupted however a user interrupts it comes back from the console at the next boot:
// "t editor recover" rebuilds the movie from the index the muxer kept (the console never set up the
// media files and index, and answered "no interrupted recording" every time), and the clip plays.
// "poweroff yes" during a recording first stops it, closing the file whole. The interruptions:
// --for running out, kill -9 and SIGTERM of the runner, the card pulled, the power-off.
TEST(RecCamsim, AnInterruptedRecordingComesBackAtTheNextBootsConsole) {
  struct interruption {
    const char* name;
    const char* events;   // the first run's event script, "" none
    const char* typed;    // after the start
    const char* signal;   // sent to the first run once it records, "" none
    const char* answer;   // the next boot's first "t editor recover"
  };
  const char* recovered = "editor: D:\\DCIM\\100MEDIA\\FILE0001.MP4 recovered";
  const interruption cases[] = {
      {"for", "", "sleep 30\n", "", recovered},
      {"kill9", "", "sleep 3\nt rec state\nsleep 60\n", "KILL", recovered},
      {"term", "", "sleep 3\nt rec state\nsleep 60\n", "TERM", ""},
      // The DSP boots after the application's preferences, later on a fresh board: the card goes at 9 s.
      {"pulled", "9 card_eject 0\n", "sleep 5\n", "", recovered},
      {"poweroff", "", "sleep 3\npoweroff yes\n", "", "editor: no interrupted recording"},
  };
  for (const interruption& c : cases) {
    SCOPED_TRACE(c.name);
    camsim_board b;
    ASSERT_TRUE(make_board(&b));
    std::ofstream(b.dir + "/typed.txt") << "sleep 4\nt rec start 240 sound on\n" << c.typed;
    std::ofstream(b.dir + "/events.txt") << c.events;
    std::string first = std::string(CAMSIM_PATH) + " --direct --board " + b.board + " --for " +
                        (*c.signal ? "120" : "12") + " --events " + b.dir + "/events.txt --console " + b.dir +
                        "/typed.txt >" + b.dir + "/first.txt 2>/dev/null </dev/null";
    if (*c.signal) {
      // Sent once the recording has run three seconds of board time (the second "recorder state 5",
      // typed after them): a wall-clock wait gave a loaded host's board too few frames to rebuild.
      first = "(" + first + ") & pid=$!; for i in $(seq 1200); do [ \"0$(grep -c 'recorder state 5' " + b.dir +
              "/first.txt 2>/dev/null)\" -ge 2 ] && break; sleep 0.1; done; kill -" + c.signal +
              " $pid; wait $pid 2>/dev/null";
    }
    rec_tool(first);
    std::string firsts = output_of("tr -d '\\r' <" + b.dir + "/first.txt");
    ASSERT_NE(firsts.find("recorder state 5"), std::string::npos) << firsts;
    if (std::string(c.name) == "poweroff") {
      EXPECT_EQ(answer_to(firsts, "poweroff yes"), "stopping the recording before power-off");
    }
    std::string next = run_apart(b, "sleep 4\nt editor recover\nt editor recover\n", 20).console;
    std::string answer = answer_to(next, "t editor recover");
    if (*c.answer) {
      EXPECT_EQ(answer, c.answer) << next;
    } else {
      // The runner may close the recording itself on the signal: then nothing is left to rebuild.
      EXPECT_TRUE(answer == recovered || answer == "editor: no interrupted recording") << next;
    }
    EXPECT_EQ(answer_to(next.substr(next.find("t editor recover") + 1), "t editor recover"),
              "editor: no interrupted recording");
    EXPECT_EQ(output_of("mdir -b -i '" + b.card + "' ::/DCIM/100MEDIA | grep -v '/$'"),
              "::/DCIM/100MEDIA/FILE0001.MP4\n")
        << "the movie alone, its index gone";
    std::string f = b.dir + "/clip.mp4";
    ASSERT_EQ(system(("mcopy -n -i '" + b.card + "' ::/DCIM/100MEDIA/FILE0001.MP4 '" + f + "'").c_str()), 0);
    EXPECT_EQ(output_of("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + f + "'"), "h264\naac\n");
    EXPECT_GT(
        atoi(output_of("ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 '" + f + "'")
                 .c_str()),
        30);
    EXPECT_EQ(output_of("ffmpeg -v error -xerror -threads 1 -i '" + f + "' -f null - 2>&1; echo $?"), "0\n");
    // A cut (the power, the runner killed, the card pulled) may leave clusters allocated to no file, as
    // the power-cut campaign allows: the rebuild keeps every file whole, and fsck would only free them.
    // An orderly power-off leaves nothing.
    fsck_result fsck = run_fsck_file(b.card);
    bool cut = std::string(c.name) != "poweroff";
    EXPECT_TRUE(fsck.clean || (cut && fsck.only_lost)) << fsck.output;
  }
}

// A system started from the card keeps a recording's index on the card's raw partition, not in an
// index file beside the movie: cut by the runner's time limit, the raw partition's first sector holds
// the movie's record; the next card boot's console rebuilds the clip from it, and the partition is
// stamped free again.
TEST(RecCamsim, ACardBootsRecordingIsRecoveredFromTheCardsRawPartition) {
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  ASSERT_EQ(system(("cp --sparse=always '" + std::string(FW_DIR) + "/card.img' '" + b.card + "'").c_str()), 0);
  const std::string fat = "'" + b.card + "@@" + std::to_string(65536 * 512) + "'";
  // The raw partition's first sector: its record's kind word and the movie's name (UTF-16 from byte 40).
  auto raw_sector = [&](const char* od) {
    return output_of("dd if='" + b.card + "' bs=512 skip=34824 count=1 status=none | " + od);
  };
  auto boot = [&](const std::string& typed, int seconds) {
    std::ofstream(b.dir + "/typed.txt") << typed;
    return output_of(std::string(CAMSIM_PATH) + " --board " + b.board + " --boot card --package none --for " +
                     std::to_string(seconds) + " --console " + b.dir + "/typed.txt 2>&1 </dev/null | tr -d '\\r'");
  };
  std::string first = boot("sleep 4\nt rec start 240 sound on\nt rec state\nsleep 60\n", 12);
  ASSERT_EQ(answer_to(first, "t rec state"), "recorder state 5") << first;
  EXPECT_EQ(raw_sector("head -c 4 | od -A n -t x4"), " 00020001\n");
  std::string movie = output_of("mdir -b -i " + fat + " ::/DCIM/100MEDIA | grep -v '/$'");
  ASSERT_EQ(movie.find(".IDX"), std::string::npos) << movie;
  ASSERT_EQ(std::count(movie.begin(), movie.end(), '\n'), 1) << movie;
  std::string base = movie.substr(movie.rfind('/') + 1, movie.size() - movie.rfind('/') - 2);
  EXPECT_EQ(raw_sector("tail -c +41 | head -c 64 | tr -d '\\000'"), "D:\\DCIM\\100MEDIA\\" + base);

  std::string next = boot("sleep 4\nt editor recover\nt editor recover\n", 20);
  EXPECT_EQ(answer_to(next, "t editor recover"), "editor: D:\\DCIM\\100MEDIA\\" + base + " recovered") << next;
  EXPECT_EQ(answer_to(next.substr(next.find("t editor recover") + 1), "t editor recover"),
            "editor: no interrupted recording");
  EXPECT_EQ(raw_sector("head -c 8 | od -A n -t x4"), " 00000000 12345678\n") << "the instance free again";
  std::string f = b.dir + "/clip.mov";
  ASSERT_EQ(system(("mcopy -n -i " + fat + " ::/DCIM/100MEDIA/" + base + " '" + f + "'").c_str()), 0);
  EXPECT_EQ(output_of("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + f + "'"), "h264\naac\n");
  EXPECT_EQ(output_of("ffmpeg -v error -xerror -threads 1 -i '" + f + "' -f null - 2>&1; echo $?"), "0\n");
  std::string part = b.dir + "/stg.img";
  ASSERT_EQ(system(("dd if='" + b.card + "' of='" + part + "' bs=512 skip=65536 status=none").c_str()), 0);
  fsck_result fsck = run_fsck_file(part);
  EXPECT_TRUE(fsck.clean || fsck.only_lost) << fsck.output;
}

// "sound CODING RATE CHANNELS": the MOV's sound track is the coding, rate and channels typed, ffmpeg
// decodes it without a word, and the microphone's 440 Hz tone is in it (sox's rough frequency of a
// second inside the clip, clear of the fades).
TEST(RecCamsim, TheConsolesSoundCodingRateAndChannelsAreTheMoviesSound) {
  struct coding {
    const char* typed;
    const char* probed;   // codec,rate,channels
  };
  const coding cases[] = {
      {"aac 48000 2", "aac,48000,2"},
      {"aac 16000 1", "aac,16000,1"},
      {"adpcm 16000 1", "adpcm_ima_wav,16000,1"},
      {"pcm 48000 2", "pcm_s16le,48000,2"},
  };
  for (const coding& c : cases) {
    SCOPED_TRACE(c.typed);
    camsim_board b;
    ASSERT_TRUE(make_board(&b));
    std::ofstream(b.dir + "/typed.txt") << "sleep 4\nt rec start 240 fmt mov sound " << c.typed
                                        << "\nsleep 4\nt rec stop\n";
    std::string out = output_of(std::string(CAMSIM_PATH) + " --direct --board " + b.board +
                                " --mic tone:440 --console " + b.dir + "/typed.txt 2>&1 </dev/null");
    ASSERT_NE(out.find("recorder state 1, "), std::string::npos)
        << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    std::string f = b.dir + "/clip.mov", wav = b.dir + "/sound.wav";
    ASSERT_EQ(system(("mcopy -n -i '" + b.card + "' ::/DCIM/100MEDIA/FILE0001.MOV '" + f + "'").c_str()), 0);
    EXPECT_EQ(output_of("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels "
                        "-of csv=p=0 '" +
                        f + "'"),
              std::string(c.probed) + "\n");
    EXPECT_EQ(output_of("ffmpeg -v error -xerror -threads 1 -i '" + f + "' -vn -y '" + wav + "' 2>&1; echo $?"), "0\n");
    // sox's stat reads a stereo file's frequency wrongly: the first channel alone.
    std::string stat = output_of("sox '" + wav + "' -n remix 1 trim 1 1 stat 2>&1");
    size_t at = stat.find("Rough   frequency:");
    ASSERT_NE(at, std::string::npos) << stat;
    EXPECT_NEAR(atoi(stat.c_str() + at + 18), 440, 10) << stat;
  }
}

// "fade IN OUT": the pictures' mean luma (ffmpeg's signalstats) rises from black over the fade in's
// frames, the last ones fall to black over the fade out's, and the next recording starts unfaded.
TEST(RecCamsim, TheConsolesFadeRisesFromBlackFallsToBlackAndTheNextRecordingIsUnfaded) {
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  // 320x240 at 120 pictures a second: 1000 ms are 120 pictures, 500 ms 60.
  std::string out = run_typed(
      b, "sleep 4\nt rec start 240 fade 1000 500\nsleep 4\nt rec stop\nt rec start 240\nsleep 2\nt rec stop\n", 0,
      true);
  ASSERT_EQ(count_of(out, "recorder state 1, "), 2) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  auto luma = [&](const std::string& movie) {
    std::string f = b.dir + "/" + movie;
    EXPECT_EQ(system(("mcopy -n -i '" + b.card + "' ::/DCIM/100MEDIA/" + movie + " '" + f + "'").c_str()), 0);
    std::istringstream lines(output_of("ffprobe -v error -f lavfi -i 'movie=" + f +
                                       ",signalstats' -show_entries frame_tags=lavfi.signalstats.YAVG -of csv=p=0"));
    std::vector<double> y;
    for (std::string l; std::getline(lines, l);)
      if (!l.empty()) y.push_back(atof(l.c_str()));
    return y;
  };
  std::vector<double> faded = luma("FILE0001.MP4"), plain = luma("FILE0002.MP4");
  ASSERT_GT(faded.size(), 400u);
  ASSERT_GT(plain.size(), 100u);
  const double full = faded[faded.size() / 2];
  EXPECT_GT(full, 60);
  EXPECT_LT(faded.front(), 20) << "black (luma 16) at the first picture";
  // Rising, and full at the fade's end; falling over the last 60, near black at the very end.
  for (size_t i = 1; i < 120; i++) EXPECT_GE(faded[i], faded[i - 1] - 1.0) << "picture " << i;
  EXPECT_LT(faded[60], full - 20) << "half way up";
  EXPECT_NEAR(faded[125], full, 2.0);
  const size_t n = faded.size();
  for (size_t i = n - 55; i < n; i++) EXPECT_LE(faded[i], faded[i - 1] + 1.0) << "picture " << i;
  EXPECT_NEAR(faded[n - 75], full, 2.0) << "the fade out only in the last pictures";
  EXPECT_LT(faded.back(), 30);
  EXPECT_NEAR(plain.front(), full, 2.0) << "the next recording starts unfaded";
  EXPECT_NEAR(plain.back(), full, 2.0);
}

// "gop M N IDR": a recording of M 1, N 30 and an IDR picture every fourth group has I pictures
// every 30 frames (ffprobe), no B picture, and says so in its maker box.
TEST(RecCamsim, TheConsolesGopIsTheRecordingsGop) {
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  std::string out = run_typed(b, "sleep 5\nt rec start 240 gop 1 30 4\nsleep 5\nt rec stop\n", 16);
  ASSERT_NE(out.find("recorder state 1, "), std::string::npos) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  std::string f = b.dir + "/FILE0001.MP4";
  ASSERT_EQ(system(("mcopy -n -i '" + b.card + "' ::/DCIM/100MEDIA/FILE0001.MP4 '" + f + "'").c_str()), 0);
  std::istringstream types(output_of(
      "ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 '" + f + "' | tr -d ','"));
  int n = 0, wrong = 0;
  for (std::string t; std::getline(types, t);) {
    if (t.empty()) continue;
    wrong += t != (n % 30 == 0 ? "I" : "P");
    n++;
  }
  EXPECT_GE(n, 120);
  EXPECT_EQ(wrong, 0);
  std::ifstream in(f, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = bytes.find("QUVO");
  ASSERT_NE(at, std::string::npos);
  // aspect x and y, pictures per frame, M, N, the B hierarchy, then the IDR interval (32 bits).
  EXPECT_EQ(static_cast<int>(bytes[at + 9]), 1);
  EXPECT_EQ(static_cast<int>(static_cast<uint8_t>(bytes[at + 10])), 30);
  EXPECT_EQ(static_cast<int>(bytes[at + 15]), 4);
}

}   // namespace

namespace {

// The edit screens' divide from the console: a recording divided at 3 s keeps its name for the
// part before the cut, the part after it takes the next movie name; the two hold the recording's
// frames, each starts at its IDR frame and ffmpeg -xerror reads both silently; a mark within the
// the first group (here 0) answers -3.
TEST(RecCamsim, TheConsolesDivideGivesTwoMoviesThatAddUp) {
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  std::string out = run_typed(b,
                              "sleep 5\nt rec start 240 gop 1 30 1\nsleep 6\nt rec stop\nt rec state\n"
                              "t editor divide D:\\DCIM\\100MEDIA\\FILE0001.MP4 3 0\n"
                              "t editor divide D:\\DCIM\\100MEDIA\\FILE0002.MP4 0 0\n",
                              16);
  size_t at = out.find("recorder state 1, ");
  ASSERT_NE(at, std::string::npos) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  unsigned files = 0, frames = 0;
  ASSERT_EQ(sscanf(out.c_str() + at, "recorder state 1, %u files, %u frames", &files, &frames), 2);
  EXPECT_EQ(count_of(out, "FILE0001.MP4: result 0"), 1) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  EXPECT_EQ(count_of(out, "FILE0002.MP4: result -3"), 1);
  std::string names = output_of("mdir -b -i '" + b.card + "' ::/DCIM/100MEDIA | grep -v '/$'");
  EXPECT_EQ(names, "::/DCIM/100MEDIA/FILE0001.MP4\n::/DCIM/100MEDIA/FILE0002.MP4\n");
  unsigned total = 0;
  for (const char* name : {"FILE0001.MP4", "FILE0002.MP4"}) {
    std::string f = b.dir + "/" + name;
    ASSERT_EQ(system(("mcopy -n -i '" + b.card + "' ::/DCIM/100MEDIA/" + name + " '" + f + "'").c_str()), 0);
    std::string flags =
        output_of("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 '" + f + "'");
    ASSERT_FALSE(flags.empty()) << name;
    EXPECT_EQ(flags[0], 'K') << name << " starts at its IDR frame";
    total += static_cast<unsigned>(count_of(flags, "\n"));
    EXPECT_EQ(output_of("ffmpeg -v error -xerror -threads 1 -i '" + f + "' -map 0 -f null - 2>&1"), "") << name;
  }
  EXPECT_EQ(total, frames);
  EXPECT_NE(output_of("fsck.fat -n '" + b.card + "'").find(" files, "), std::string::npos);
  EXPECT_EQ(system(("fsck.fat -n '" + b.card + "' >/dev/null").c_str()), 0);
}

// Edits of a recording the recorder split into segments (11 s in 3 s parts: FILE0001, FI010001,
// FI020001, FI030001, 360 frames each but the last), edited as one timeline: a divide inside the
// second segment by each mode, a divide on the boundary of the second segment, a crop across three
// segments and a crop inside the third, a partial delete inside the second and one from the second
// into the third (a divide at each mark and a merge in the database). The files after each edit hold
// the frames the marks keep
// (the later segments move along the chain or onto a new one), each starts at its IDR frame,
// the same of an AVI recording for a divide, a crop and a partial delete across segments,
// ffmpeg -xerror reads it silently and fsck.fat finds the card clean. The MP4 and the AVI recording are
// each made once; every edit runs in a boot of its own on a copy of that board.
TEST(RecCamsim, EditsOfASplitRecordingKeepTheFramesTheMarksSay) {
  struct edit_case {
    const char* line;
    // Each file and its frames; -1 stands for the last segment's frames.
    std::vector<std::pair<const char*, int>> files;
    bool avi = false;   // recorded as AVI ("fmt avi"), edited by the AVI editor
  };
  const edit_case cases[] = {
      {"divide D:\\DCIM\\100MEDIA\\FILE0001.MP4 4.5 2", {{"FILE0001", 360}, {"FI010001", 180}}},
      {"divide D:\\DCIM\\100MEDIA\\FILE0001.MP4 4.5 1", {{"FILE0001", 180}, {"FI010001", 360}, {"FI020001", -1}}},
      {"divide D:\\DCIM\\100MEDIA\\FILE0001.MP4 4.5 0",
       {{"FILE0001", 360}, {"FI010001", 180}, {"FILE0002", 180}, {"FI010002", 360}, {"FI020002", -1}}},
      {"divide D:\\DCIM\\100MEDIA\\FILE0001.MP4 3.1 0",
       {{"FILE0001", 360}, {"FILE0002", 360}, {"FI010002", 360}, {"FI020002", -1}}},
      {"crop D:\\DCIM\\100MEDIA\\FILE0001.MP4 1.5 7.5", {{"FILE0001", 180}, {"FI010001", 360}, {"FI020001", 180}}},
      {"crop D:\\DCIM\\100MEDIA\\FILE0001.MP4 6.5 8.5", {{"FILE0001", 240}}},
      {"pdel D:\\DCIM\\100MEDIA\\FILE0001.MP4 4 5",
       {{"FILE0001", 360}, {"FI010001", 240}, {"FI020001", 360}, {"FI030001", -1}}},
      {"pdel D:\\DCIM\\100MEDIA\\FILE0001.MP4 4.5 7.5",
       {{"FILE0001", 360}, {"FI010001", 180}, {"FI020001", 180}, {"FI030001", -1}}},
      // The same timeline in AVI (the marks a tenth of a second on: its demuxer finds frame n at n + 1
      // frame times, so a mark on a group's first frame would cut at the group before; the second
      // mark of a crop or partial delete across segments counts from the first one's IDR frame).
      {"divide D:\\DCIM\\100MEDIA\\FILE0001.AVI 4.6 0",
       {{"FILE0001", 360}, {"FI010001", 180}, {"FILE0002", 180}, {"FI010002", 360}, {"FI020002", -1}},
       true},
      {"crop D:\\DCIM\\100MEDIA\\FILE0001.AVI 1.6 7.7",
       {{"FILE0001", 180}, {"FI010001", 360}, {"FI020001", 180}},
       true},
      {"pdel D:\\DCIM\\100MEDIA\\FILE0001.AVI 4.6 7.7",
       {{"FILE0001", 360}, {"FI010001", 180}, {"FI020001", 180}, {"FI030001", -1}},
       true},
  };
  // The recording of each format: its board and the frames it recorded.
  struct recording {
    camsim_board b;
    unsigned frames = 0;
  } recorded[2];
  for (int avi = 0; avi < 2; avi++) {
    recording& r = recorded[avi];
    ASSERT_TRUE(make_board(&r.b));
    std::string out = run_typed(r.b,
                                std::string("sleep 5\nt rec start 240 gop 1 30 1 split 3 mode 3") +
                                    (avi ? " fmt avi" : "") + "\nsleep 11\nt rec stop\nt rec state\n",
                                0);
    size_t at = out.find("recorder state 1, ");
    ASSERT_NE(at, std::string::npos) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    unsigned files = 0;
    ASSERT_EQ(sscanf(out.c_str() + at, "recorder state 1, %u files, %u frames", &files, &r.frames), 2);
    ASSERT_EQ(files, 4u);
    ASSERT_GT(r.frames, 3 * 360u);
  }
  for (const edit_case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string ext = c.avi ? ".AVI" : ".MP4";
    const unsigned frames = recorded[c.avi].frames;
    camsim_board b;
    ASSERT_TRUE(make_board(&b));
    // The recording's board as it was left (its card and NAND; not its runner's lock).
    ASSERT_EQ(system(("cd '" + recorded[c.avi].b.board + "' && cp --sparse=always $(ls | grep -vx camsim.lock) '" +
                      b.board + "/'")
                         .c_str()),
              0);
    std::string out = run_typed(b, std::string("sleep 5\nt editor ") + c.line + "\n", 15);
    EXPECT_NE(out.find(": result 0"), std::string::npos) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    std::string want_names, names = output_of("mdir -b -i '" + b.card + "' ::/DCIM/100MEDIA | grep -v '/$' | sort");
    std::vector<std::string> sorted;
    for (const auto& [name, n] : c.files) sorted.push_back(std::string("::/DCIM/100MEDIA/") + name + ext + "\n");
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& n : sorted) want_names += n;
    EXPECT_EQ(names, want_names);
    for (const auto& [name, n] : c.files) {
      std::string f = b.dir + "/" + name + ext;
      ASSERT_EQ(system(("mcopy -n -i '" + b.card + "' ::/DCIM/100MEDIA/" + name + ext + " '" + f + "'").c_str()), 0);
      std::string flags =
          output_of("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 '" + f + "'");
      ASSERT_FALSE(flags.empty()) << name;
      EXPECT_EQ(flags[0], 'K') << name << " starts at its IDR frame";
      EXPECT_EQ(count_of(flags, "\n"), n < 0 ? static_cast<int>(frames) - 3 * 360 : n) << name;
      EXPECT_EQ(output_of("ffmpeg -v error -xerror -threads 1 -i '" + f + "' -map 0 -f null - 2>&1"), "") << name;
    }
    EXPECT_EQ(system(("fsck.fat -n '" + b.card + "' >/dev/null").c_str()), 0);
  }
}

}   // namespace

namespace {

// A smooth picture of w x h for ffmpeg's lavfi input, the same on every run (its gradients source
// draws other colours on each run, whatever its seed: a judge of it passed or failed by chance); k
// moves the waves' phases, for pictures that differ.
std::string smooth_src(int w, int h, int k) {
  const std::string p = std::to_string(k);
  return "'color=c=black:s=" + std::to_string(w) + "x" + std::to_string(h) + ",format=rgb24,geq=r=128+100*sin(X*7/W+" +
         p + "):g=128+100*cos(Y*5/H+" + p + "):b=128+90*sin((X/W+Y/H)*4-" + p + ")'";
}

// The PSNR ffmpeg finds between a screenshot and picture n of a movie, both scaled to a size (160 x
// 120), each after its own filters (a crop: the part of the panel the picture takes, the part of the
// picture a zoom shows).
double shot_psnr(const std::string& png, const std::string& movie, int n, const std::string& shot_part = "",
                 const std::string& movie_part = "", const std::string& size = "160:120") {
  std::string out =
      output_of("ffmpeg -v info -filter_complex_threads 1 -threads 1 -i '" + png + "' -threads 1 -i '" + movie +
                "' -lavfi '[0:v]" + shot_part + "scale=" + size + ":flags=area,format=rgb24[a];[1:v]select=eq(n\\," +
                std::to_string(n) + ")," + movie_part + "scale=" + size +
                ":flags=area,format=rgb24[b];[a][b]psnr' -frames:v 1 -f null - 2>&1");
  size_t at = out.find("average:");
  return at == std::string::npos ? 0 : atof(out.c_str() + at + 8);
}

// The samples of a 16-bit stereo WAV's left channel.
std::vector<int16_t> wav_left(const std::string& path) {
  // One read and plain pointers: the tests' own code is not optimised (a stream iterator's step and a
  // vector's access are calls, for every byte of minutes of sound).
  std::vector<uint8_t> bytes = file_bytes(path);
  const uint8_t* b = bytes.data();
  std::vector<int16_t> out;
  for (size_t i = 44; i + 3 < bytes.size(); i += 4) out.push_back(static_cast<int16_t>(b[i] | b[i + 1] << 8));
  return out;
}

// The dark rows at the top and at the bottom of a screenshot (its grey levels by ffmpeg; dark: no
// sample above 40).
std::pair<int, int> dark_bands(const std::string& png, int w, int h) {
  std::string g = judge_bytes("ffmpeg -v error -threads 1 -i '" + png + "' -f rawvideo -pix_fmt gray -");
  if (g.size() != size_t(w) * h) return {-1, -1};
  auto dark = [&](int y) {
    for (int x = 0; x < w; x++)
      if (static_cast<uint8_t>(g[size_t(y) * w + x]) > 40) return false;
    return true;
  };
  int top = 0, bottom = 0;
  while (top < h && dark(top)) top++;
  while (bottom < h && dark(h - 1 - bottom)) bottom++;
  return {top, bottom};
}

}   // namespace

// Photos with other Huffman tables (cjpeg -optimize 4:2:0 and 4:2:2, jpegtran -optimize with restart
// markers), put on the card with mcopy: "t play" re-codes each on its way to the still decoder, and
// the panel shows djpeg's picture (both scaled alike).
TEST(RecCamsim, ThePlayShowsRecodedPhotosAsDjpegDoes) {
  // Name, how it is made, the play's word and the picture shown (the file itself, or the thumbnail
  // exiftool reads out of it).
  const char* makes[][4] = {
      {"OPT420.JPG", "cjpeg -optimize src.ppm", "", ""},
      {"OPT422.JPG", "cjpeg -optimize -sample 2x1 src.ppm", "", ""},
      {"RST.JPG", "cjpeg src.ppm | jpegtran -optimize -restart 4B", "", ""},
      {"THUMB.JPG",
       "cjpeg src.ppm > THUMB.JPG && ffmpeg -v error -y -i src.ppm -vf scale=160:120 t.ppm && cjpeg -optimize t.ppm > "
       "t.jpg && exiftool -q -overwrite_original '-ThumbnailImage<=t.jpg' THUMB.JPG && cat THUMB.JPG",
       " thumb", "t.jpg"}};
  for (const auto& m : makes) {
    SCOPED_TRACE(m[0]);
    camsim_board b;
    ASSERT_TRUE(make_board(&b));
    ASSERT_EQ(
        system(("cd '" + b.dir + "' && ffmpeg -v error -y -f lavfi -i testsrc=size=640x480 -frames:v 1 src.ppm && " +
                m[1] + " > " + m[0] + ".new && mv " + m[0] + ".new " + m[0] + " && mcopy -i '" + b.card + "' " + m[0] +
                " ::/")
                   .c_str()),
        0);
    std::string what = m[2][0] ? "thumbnail" : "photo";
    std::ofstream(b.dir + "/events.txt") << "after its " << what << " on show\n3.6 screenshot lcd photo\n4 stop\n";
    // After the application's start, which boots the DSP to encode (its preview would replace a photo
    // shown before).
    std::ofstream(b.dir + "/typed.txt") << "t app wait 16\nt play d:\\" << m[0] << m[2] << "\n";
    std::string out =
        output_of(std::string(CAMSIM_PATH) + " --direct --board " + b.board + " --for 30 --screenshot-dir " + b.dir +
                  " --events " + b.dir + "/events.txt --console " + b.dir + "/typed.txt 2>&1 </dev/null");
    EXPECT_NE(out.find(std::string("play: d:\\") + m[0] + " 640x480, its " + what + " on show"), std::string::npos)
        << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    EXPECT_GE(shot_psnr(b.dir + "/photo.png", b.dir + "/" + (m[3][0] ? m[3] : m[0]), 0), 30.0);
  }
}

// Photos through the photo player on the 4:3 panel, each screenshot judged against djpeg's picture
// (PSNR at 160 x 120, or at half the shown part's size): a 640 x 480 photo with the rotation codes 0-4
// (jpegtran -rotate 90, 270, 180, -flip horizontal), a 5-Mpixel photo with EXIF opened with code 1
// and with code 0, a 16:9 photo between two equal bands (ffmpeg's 4:2:2, which the demuxer re-codes); zoom and pan by
// the rescale's rules: 200 % about a moved centre shows that crop on the whole panel, a move right past the edge comes
// back shortened to the centre W - hx - 17 (rounded to even) and the next is refused (1), with the output kept to the
// fitted window (grow 0) the crop fills only that window, and code 1 clamps the display's downward move (the picture's
// rightward) with the exchanged sizes. The frame description's thumbnail offsets: 0,0 for 4:3, 0,15 for 16:9.
// Post-processors, the first failing: the second's negative of the picture shows (ffmpeg's negate of djpeg's) and the
// run reports the failure; a still capture is refused on a picture shown as decoded, and on the composed one it keeps
// that picture on show while the picture buffer is given up; with the post-processors off the next photo shows as
// decoded. Fades {255, 1000 ms}: opened in the player on show, the next photo comes in under the one
// before a step of 4 a frame (the mix of the two panels alone), and the open after it waits for the
// fade's end; {-1, -1} clears without a decode, {0, 0} clears and decodes again, a fade shorter than a
// frame steps by 1. The navigation overlay (zoom report on, the panel's OSD at half its size): djpeg's
// picture reduced at the thumbnail's place, its two frames in the palette's colours on the rectangles
// the player reports, by OSD scale mode and zoom, and 0x4004000B before each zoom's word.
TEST(RecCamsim, ThePhotoPlayerShowsPhotosTurnedZoomedAndPannedAsDjpegDoes) {
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  // The 5-Mpixel photo's turn is ffmpeg's (its height is no multiple of the MCU, which jpegtran -rotate
  // leaves at the edge untransformed). Past the tool store: no other test makes these pictures, and it
  // would hash and keep copies of every 15 MB one.
  ASSERT_EQ(
      system(("export CAM_TOOL_CACHE=off; cd '" + b.dir +
              "' && ffmpeg -v error -y -f lavfi -i testsrc=size=640x480 -frames:v 1 a.ppm && cjpeg a.ppm > A.JPG"
              " && ffmpeg -v error -y -f lavfi -i testsrc2=size=2592x1944 -frames:v 1 b.ppm && cjpeg -quality 90 "
              "b.ppm > B.JPG && exiftool -q -overwrite_original -Make=Cam -Model=Dash B.JPG"
              " && ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720 -frames:v 1 w.ppm && ffmpeg -v error -y -i "
              "w.ppm -q:v 2 -pix_fmt yuvj422p W.JPG"
              " && ffmpeg -v error -y -f lavfi -i " +
              smooth_src(1280, 720, 7) +
              " -frames:v 1 g.ppm && ffmpeg "
              "-v error -y -i g.ppm -q:v 2 -pix_fmt yuvj420p G.JPG && djpeg G.JPG > g0.ppm"
              " && djpeg A.JPG > a0.ppm && jpegtran -rotate 90 A.JPG | djpeg > a1.ppm && jpegtran -rotate 270 A.JPG"
              " | djpeg > a2.ppm && jpegtran -rotate 180 A.JPG | djpeg > a3.ppm && jpegtran -flip horizontal "
              "A.JPG | djpeg > a4.ppm && djpeg B.JPG > b0.ppm && ffmpeg -v error -y -i b0.ppm -vf transpose=clock "
              "b1.ppm && djpeg W.JPG > w0.ppm && djpeg '" SOURCE_DIR "/romfs/invalid.jpg' > z0.ppm && mcopy -i '" +
              b.card + "' A.JPG B.JPG W.JPG G.JPG ::/")
                 .c_str()),
      0);
  // Each step, the time of its screenshot (seconds from the first step's line), the line it prints,
  // the part of the panel and of the reference picture compared (empty: the whole), the compared size
  // and the least PSNR (the turned photo's 3:4 zoom resamples its sharp edges a fraction of a pixel
  // apart from ffmpeg's: 24.6 dB, a crop 4 pixels off 18.5).
  struct step {
    const char *typed, *shot_at, *line, *ref, *shot_part, *ref_part, *size;
    double least = 30;
  };
  const step steps[] = {
      {"t play d:\\A.JPG", "0.8", "640x480, its photo on show (thumbnail offsets 0,0)", "a0", "", "", "160:120"},
      {"t play rotate 1", "2.1", "rotated to 1: 0", "a1", "crop=176:240:72:0,", "crop=468:640:4:0,", "88:120"},
      {"t play rotate 2", "3.3", "rotated to 2: 0", "a2", "crop=176:240:72:0,", "crop=468:640:6:0,", "88:120"},
      {"t play rotate 3", "4.4", "rotated to 3: 0", "a3", "", "", "160:120"},
      {"t play rotate 4", "5.7", "rotated to 4: 0", "a4", "", "", "160:120"},
      {"t play d:\\B.JPG rotate 1", "7.2", "2592x1944, its photo on show (thumbnail offsets 0,0)", "b1",
       "crop=176:240:72:0,", "crop=1900:2592:20:0,", "88:120"},
      {"t play d:\\B.JPG", "8.6", "2592x1944, its photo on show (thumbnail offsets 0,0)", "b0", "", "", "160:120"},
      {"t play d:\\W.JPG", "10.0", "1280x720, its photo on show (thumbnail offsets 0,15)", "w0", "crop=320:176:0:32,",
       "crop=1280:704:0:8,", "160:88"},
      {"t play zoom 200 -200 -100", "11.2", "zoom 200 by -200,-100: 0; centre 440,260, out 320x240", "w0", "",
       "crop=640:480:120:20,", "160:120"},
      {"t play zoom 200 2000 0", "", "zoom 200 by 2000,0: 0; centre 942,260, out 320x240", "", "", "", ""},
      {"t play zoom 200 4 0", "", "zoom 200 by 4,0: 1; centre 942,260, out 320x240", "", "", "", ""},
      {"t play grow 0\nt play zoom 200 0 0", "14.8", "zoom 200 by 0,0: 0; centre 942,260, out 320x176", "w0",
       "crop=320:176:0:32,", "crop=640:352:622:84,", "160:88"},
      {"t play grow 1\nt play d:\\A.JPG rotate 1", "", "640x480, its photo on show", "", "", "", ""},
      {"t play zoom 200 0 2000", "17.2", "zoom 200 by 0,2000: 0; centre 462,240, out 320x240", "a1", "",
       "crop=426:320:26:302,", "160:120", 24},
      {"t play zoom 200 0 4", "", "zoom 200 by 0,4: 4; centre 462,240, out 320x240", "", "", "", ""},
      {"t play capture begin", "", "capture begin: -1, sub-state 4", "", "", "", ""},
      {"t play postproc fail negate\nt play d:\\A.JPG", "21.0", "composed: post-processors -1, frozen", "a0", "",
       "negate,", "160:120"},
      {"t play capture begin", "22.2", "capture begin: 0, sub-state 7", "a0", "", "negate,", "160:120"},
      {"t play capture end", "", "capture end: 0, sub-state 4", "", "", "", ""},
      // The frozen photo captured through the playback-capture recorder (judged after the steps); the
      // player has its picture buffer back after it.
      {"t rec pbcap frame", "", "pbcap: D:\\DCIM\\100MEDIA\\FILE0001.JPG", "", "", "", ""},
      {"t play capture end", "", "capture end: -1, sub-state 4", "", "", "", ""},
      {"t play postproc off\nt play d:\\A.JPG", "27.5", "640x480, its photo on show", "a0", "", "", "160:120"},
      // Fades (judged after the steps): B fades in over A, and A's open right after it waits for the
      // fade's end; -1 -1 clears without a decode, 0 0 clears and decodes again; a fade shorter than a
      // frame steps by 1.
      {"t play fade 255 1000", "", "fade 255 1000: 0 (alpha 255 step 4 over 59 frames)", "", "", "", ""},
      {"t play d:\\B.JPG next\nt play d:\\A.JPG next", "", "2592x1944, its photo on show", "", "", "", ""},
      {"t play fade -1 -1", "", "fade -1 -1: 0 (alpha 0 step 0 over 0 frames), pictures ", "", "", "", ""},
      {"t play fade 0 0", "", "fade 0 0: 0 (alpha 0 step 0 over 0 frames), pictures ", "", "", "", ""},
      {"t play fade 255 10", "", "fade 255 10: 0 (alpha 255 step 1 over 0 frames)", "", "", "", ""},
      // The navigation overlay on a smooth 16:9 photo (its report on, the panel's OSD 160 x 120: the
      // thumbnail half the shown picture's size, trimmed by 1 - 16 / 1280): zoomed, the part inside the
      // visible frame is djpeg's picture reduced; at zoom 100 the whole thumbnail is (inside the frames).
      {"t play fade 0 0\nt play nav 1 0 160 120\nt play d:\\G.JPG next", "",
       "1280x720, its photo on show (thumbnail offsets 0,15)", "", "", "", ""},
      {"t play zoom 200 0 0", "38.7", "zoom 200 by 0,0: 0; centre 640,360, out 320x240", "g0", "crop=70:50:44:35,",
       "crop=560:400:352:160,", "70:50"},
      {"t play zoom 100 0 0", "40.1", "zoom 100 by 0,0: 0; centre 640,360, out 320x176", "g0", "crop=148:80:4:20,",
       "crop=1184:640:32:40,", "148:80"},
      {"t play nav 1 2 160 120\nt play zoom 200 0 0", "", "zoom 200 by 0,0: 0; centre 640,360", "", "", "", ""},
      {"t play nav 1 1 160 120\nt play zoom 200 100 0", "", "zoom 200 by 100,0: 0; centre 740,360", "", "", "", ""},
      // Without the report a photo shows as decoded again (not frozen).
      {"t play nav 0 0 0 0\nt play d:\\A.JPG next", "", "640x480, its photo on show", "", "", "", ""},
      // A picture of the ROM drive fills the window.
      {"t play Z:\\invalid.jpg", "45.3", "160x120, its photo on show", "z0", "", "", "160:120"},
      // Code 2 clamps the display's downward move (the picture's leftward) with the exchanged sizes.
      {"t play d:\\A.JPG rotate 2", "", "640x480, its photo on show", "", "", "", ""},
      {"t play zoom 200 0 2000", "47.8", "zoom 200 by 0,2000: 0; centre 160,240, out 320x240", "a2", "",
       "crop=426:320:25:317,", "160:120", 24},
      {"t play zoom 200 0 4", "", "zoom 200 by 0,4: 4; centre 160,240, out 320x240", "", "", "", ""},
      {"t play d:\\A.JPG", "", "640x480, its photo on show", "", "", "", ""},
  };
  static const char* const FADE_SHOTS[] = {"29.829", "29.846", "29.862", "30.179"};
  std::string typed = "t app wait 16\n", events = "after play: d:\\A.JPG 640x480\n";
  for (const step& s : steps) {
    typed += std::string(s.typed) + "\nsleep 1\n";
    if (s.shot_at[0]) events += std::string(s.shot_at) + " screenshot lcd shot" + s.shot_at + "\n";
  }
  // A photo shown as decoded (not frozen) cannot be captured.
  std::ofstream(b.dir + "/typed.txt") << typed << "t rec pbcap frame\n";
  for (const char* at : FADE_SHOTS) events += std::string(at) + " screenshot lcd fade" + at + "\n";
  std::ofstream(b.dir + "/events.txt") << events << "57 stop\n";
  std::string out =
      output_of(std::string(CAMSIM_PATH) + " --direct --board " + b.board + " --for 70 --screenshot-dir " + b.dir +
                " --events " + b.dir + "/events.txt --console " + b.dir + "/typed.txt 2>&1 </dev/null");
  std::string tail = out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  size_t at = out.find(steps[0].line);
  ASSERT_NE(at, std::string::npos) << tail;
  const auto first_ms = static_cast<unsigned>(atoi(out.c_str() + out.find(" at ", at) + 4));
  unsigned last_ms = 0;
  for (size_t i = 0; i < std::size(steps); i++) {
    const step& s = steps[i];
    SCOPED_TRACE(s.typed);
    at = out.find(s.line, at);
    ASSERT_NE(at, std::string::npos) << tail;
    size_t ms_at = out.find(" at ", at);
    ASSERT_NE(ms_at, std::string::npos);
    last_ms = static_cast<unsigned>(atoi(out.c_str() + ms_at + 4));
    if (!s.shot_at[0]) continue;
    // The screenshot comes after the step and before the next one.
    const auto shot_ms = first_ms + static_cast<unsigned>(atof(s.shot_at) * 1000);
    EXPECT_LT(last_ms, shot_ms);
    if (i + 1 < std::size(steps)) {
      size_t next = out.find(steps[i + 1].line, at + 1);
      ASSERT_NE(next, std::string::npos) << tail;
      EXPECT_GT(static_cast<unsigned>(atoi(out.c_str() + out.find(" at ", next) + 4)), shot_ms);
    }
    std::string shot = b.dir + "/shot" + s.shot_at + ".png";
    EXPECT_GE(shot_psnr(shot, b.dir + "/" + s.ref + ".ppm", 0, s.shot_part, s.ref_part, s.size), s.least);
  }
  // The 16:9 photo lies between two black bands of 32 lines (176 lines, a multiple of 8, centred).
  EXPECT_EQ(dark_bands(b.dir + "/shot10.0.png", 320, 240), std::make_pair(32, 32));

  // The fade: each screenshot is A over B (the panels of each alone, mixed at the alpha that fits it
  // best, rounded to a step: 255 down by 4 a frame), four samples in five within 2 levels (edges are
  // resampled apart: A is stretched to B's size first); the three a frame apart fall a step each, the
  // last well after them.
  auto grey = [&](const std::string& png) {
    return judge_bytes("ffmpeg -v error -threads 1 -i '" + png + "' -f rawvideo -pix_fmt gray -");
  };
  std::string a = grey(b.dir + "/shot27.5.png"), bb = grey(b.dir + "/shot8.6.png");
  ASSERT_EQ(a.size(), 320u * 240);
  ASSERT_EQ(bb.size(), a.size());
  std::vector<double> alphas;
  for (const char* at : FADE_SHOTS) {
    SCOPED_TRACE(at);
    std::string s = grey(b.dir + "/fade" + at + ".png");
    ASSERT_EQ(s.size(), a.size());
    double num = 0, den = 0;
    for (size_t i = 0; i < s.size(); i++) {
      double d = static_cast<uint8_t>(a[i]) - static_cast<uint8_t>(bb[i]);
      num += (static_cast<uint8_t>(s[i]) - static_cast<uint8_t>(bb[i])) * d;
      den += d * d;
    }
    double alpha = 255 * num / den, step = 255 - 4 * std::round((255 - alpha) / 4);
    size_t near = 0;
    for (size_t i = 0; i < s.size(); i++)
      near += std::fabs(static_cast<uint8_t>(s[i]) -
                        (step * static_cast<uint8_t>(a[i]) + (255 - step) * static_cast<uint8_t>(bb[i])) / 255) <= 2;
    EXPECT_GT(alpha, 0);
    EXPECT_LT(alpha, 255);
    EXPECT_GE(near * 5, s.size() * 4) << "alpha " << alpha;
    alphas.push_back(alpha);
  }
  for (size_t i = 0; i + 1 < 3; i++) EXPECT_NEAR(alphas[i] - alphas[i + 1], 4, 1.5) << "frame " << i;
  EXPECT_LT(alphas[3], alphas[2] - 40);
  // A's open waited for the fade's end (59 frames of 16.7 ms after B's decode); the picture counts.
  size_t b_shown = out.find("play: d:\\B.JPG 2592x1944", out.find("play: fade 255 1000"));
  size_t a_shown = out.find("play: d:\\A.JPG 640x480", b_shown);
  ASSERT_NE(a_shown, std::string::npos);
  EXPECT_GE(atoi(out.c_str() + out.find(" at ", a_shown) + 4) - atoi(out.c_str() + out.find(" at ", b_shown) + 4), 900);
  auto pictures = [&](const char* fade) {
    size_t k = out.find(std::string("play: fade ") + fade + ":");
    return k == std::string::npos ? -1 : atoi(out.c_str() + out.find("pictures ", k) + 9);
  };
  EXPECT_EQ(pictures("-1 -1"), pictures("255 1000") + 2) << "the two opens, no decode";
  EXPECT_EQ(pictures("0 0"), pictures("-1 -1") + 1) << "decoded again";
  // The frozen photo captured: the composed picture on show (the negative, as the panel's 320 x 240
  // picture holds it) in a JPEG, with its 160 x 120 thumbnail; the capture left the player its
  // picture buffer (sub-state 4).
  std::string frame = rec_card_copy(b.card, "DCIM/100MEDIA/FILE0001.JPG", "frame.jpg");
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(output_of("exiftool -validate -warning -a -s -s -s '" + frame + "'"), "OK\n");
  EXPECT_EQ(output_of("djpeg -pnm '" + frame + "' | head -c 20 | sed -n 2p"), "320 240\n");
  EXPECT_EQ(output_of("exiftool -b -ThumbnailImage '" + frame + "' | djpeg -pnm | head -c 15 | sed -n 2p"),
            "160 120\n");
  EXPECT_GE(shot_psnr(frame, b.dir + "/a0.ppm", 0, "", "negate,", "320:240"), 30.0) << "the negative on show";
  EXPECT_NE(out.find("pbcap refused: no frozen photo", at), std::string::npos) << tail;

  // The navigation overlay: drawn before each zoom's word; the whole picture's rectangle at the
  // overlay origin plus the thumbnail's place (OSD scale mode 0: 0,16), twice it (mode 2) or the origin
  // itself (mode 1), the part on show inside it (the whole at zoom 100, moved right with the centre).
  at = out.find("play: d:\\G.JPG 1280x720");
  for (const char* nav : {"whole 0,16 158x88, shown 39,30 79x58", "whole 0,16 158x88, shown 0,16 158x88",
                          "whole 0,32 158x88, shown 39,46 79x58", "whole 0,0 158x88, shown 51,14 79x58"}) {
    at = out.find("play: nav ", at + 1);
    ASSERT_NE(at, std::string::npos) << tail;
    std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_EQ(line.rfind("play: nav drawn; ", 0), 0u) << line;
    EXPECT_NE(line.find(nav), std::string::npos) << line;
  }
  // The two frames in the palette's colours (BT.601 of its {Y, U, V} entries), 2 pixels wide: the
  // whole rectangle's left edge and the visible one's top edge, zoomed 200 % about the middle.
  unsigned yuv[6] = {};
  at = out.find("colours ", at);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(
      sscanf(out.c_str() + at, "colours %u,%u,%u and %u,%u,%u", &yuv[0], &yuv[1], &yuv[2], &yuv[3], &yuv[4], &yuv[5]),
      6);
  std::string rgb =
      judge_bytes("ffmpeg -v error -threads 1 -i '" + b.dir + "/shot38.7.png' -f rawvideo -pix_fmt rgb24 -");
  ASSERT_EQ(rgb.size(), 320u * 240 * 3);
  auto near_colour = [&](int x, int y, const unsigned* c) {
    double l = 1.164 * (double(c[0]) - 16), u = double(c[1]) - 128, v = double(c[2]) - 128;
    const double want[3] = {l + 1.596 * v, l - 0.392 * u - 0.813 * v, l + 2.017 * u};
    for (int i = 0; i < 3; i++)
      if (std::abs(static_cast<uint8_t>(rgb[(size_t(y) * 320 + size_t(x)) * 3 + size_t(i)]) -
                   std::clamp(want[i], 0.0, 255.0)) > 12)
        return false;
    return true;
  };
  for (int y = 20; y < 100; y += 10) {
    EXPECT_TRUE(near_colour(0, y, yuv) && near_colour(1, y, yuv)) << "the whole frame at row " << y;
    EXPECT_FALSE(near_colour(2, y, yuv)) << "inside the whole frame at row " << y;
  }
  for (int x = 44; x < 115; x += 10) {
    EXPECT_TRUE(near_colour(x, 30, yuv + 3) && near_colour(x, 31, yuv + 3)) << "the visible frame at column " << x;
    EXPECT_FALSE(near_colour(x, 32, yuv + 3) || near_colour(x, 29, yuv + 3)) << "beside it at column " << x;
  }
  EXPECT_EQ(output_of("mdir -b -i '" + b.card + "' ::/DCIM/100MEDIA | grep -c JPG"), "1\n") << "the refusal made none";
}

// Thumbnail pages through the thumbnail player on the panel (the display's 3 x 2 cells), each cell
// judged against its file's picture at the rectangle the player decoded it into (PSNR at that size):
// a JPG's EXIF thumbnail (djpeg of what exiftool put there), a movie's THM side file (djpeg), a movie
// without one (ffmpeg's first frame), a JPG sent with rotation code 1 (its thumbnail turned by ffmpeg's
// transpose: 120 lines are no multiple of the MCU, which jpegtran -rotate leaves untransformed), a JPG
// without a thumbnail (its picture, ffmpeg's 4:2:2), the ROM drive's picture. Nothing is decoded before the page's
// last cell is in. A file taken off the card after its cell was asked for ends the page with 0x40040007,
// and with an open-fail image set that image shows in its cell (and the page still ends with
// 0x40040007); with from_movie the movie beside its THM shows a frame of the movie. A page of 26 cells
// is refused with 0x40040007 (the context holds 25; the count has 12 bits), and one with the panel's
// video layer off ends at once with 0x40040006, nothing decoded. A force stop during a page's open
// shows the force-stop picture in every cell. A display change under a page on show (the panel to
// another mode) draws the page again, its cells fitted to the new display; one under the multi-scene
// strip (the panel back) draws the strip's last layout again.
TEST(RecCamsim, ThumbnailPagesShowEachCellsPictureInItsRectangle) {
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  ASSERT_EQ(
      system(
          ("cd '" + b.dir +
           "' && ffmpeg -v error -y -f lavfi -i testsrc=size=640x480 -frames:v 1 -pix_fmt yuvj420p P1.JPG"
           " && ffmpeg -v error -y -f lavfi -i " +
           smooth_src(160, 120, 1) +
           " -frames:v 1 -pix_fmt yuvj420p t1.jpg"
           " && ffmpeg -v error -y -f lavfi -i smptebars=size=640x480 -frames:v 1 -pix_fmt yuvj420p P2.JPG"
           " && ffmpeg -v error -y -f lavfi -i rgbtestsrc=size=160x120 -frames:v 1 -pix_fmt yuvj420p t2.jpg"
           // Both thumbnails in one exiftool run (a command each).
           " && exiftool '-ThumbnailImage<=t1.jpg' P1.JPG -execute '-ThumbnailImage<=t2.jpg' P2.JPG -common_args -q"
           " -overwrite_original"
           " && ffmpeg -v error -y -f lavfi -i " +
           smooth_src(320, 240, 2) +
           " -frames:v 1 -pix_fmt yuvj422p P3.JPG"
           " && cp P3.JPG GONE.JPG && djpeg t1.jpg > c0.ppm && djpeg t2.jpg > t2.ppm && ffmpeg -v error -y -i t2.ppm -vf transpose=clock c3.ppm"
           " && djpeg P3.JPG > c4.ppm && djpeg '" SOURCE_DIR "/romfs/invalid.jpg' > c5.ppm"
           " && mcopy -i '" +
           b.card + "' P1.JPG P2.JPG P3.JPG GONE.JPG ::/")
              .c_str()),
      0);
  const std::string M = "D:\\DCIM\\100MEDIA\\";
  std::string typed =
      "sleep 5\nt rec start 240\nsleep 3\nt rec stop\nsleep 1\nt rec start 240 thm 1\nsleep 3\n"
      "t rec stop\nt play thumbs D:\\P1.JPG " +
      M + "FILE0002.MP4 " + M + "FILE0001.MP4 D:\\P2.JPG,1 D:\\GONE.JPG Z:\\invalid.jpg\nsleep 6\n" +
      "t play thumbs D:\\GONE.JPG,rm D:\\P1.JPG\nsleep 1\nt play thumbs fail Z:\\invalid.jpg D:\\P3.JPG,rm "
      "D:\\NONE.JPG D:\\P1.JPG\nsleep 6\n"
      "t play thumbs movie " +
      M + "FILE0002.MP4 " + M +
      "FILE0001.MP4\nsleep 1\nt play thumbs cells 26 D:\\P1.JPG\n"
      "t play thumbs dark D:\\P1.JPG D:\\P2.JPG\nt play thumbs stop Z:\\invalid.jpg D:\\P1.JPG D:\\P2.JPG\n"
      "sleep 3\nt play strip D:\\P1.JPG D:\\P2.JPG " +
      M +
      "FILE0001.MP4\nt play strip again 6\nt play thumbs D:\\P1.JPG D:\\P2.JPG\nt play vout 0x24\n"
      "t play strip D:\\P1.JPG D:\\P2.JPG\nt play vout 0x22\n";
  std::string out =
      run_typed(b, typed, 56, true,
                // Each screenshot a second after its page's word (the next page comes seconds later).
                "after play: page word\n1 screenshot lcd page\nafter t play thumbs fail\nafter play: page word\n"
                "1 screenshot lcd failed\nafter t play thumbs stop\nafter play: page word\n1 screenshot lcd stopped\n"
                "after t play strip again\n0 screenshot lcd strip\nafter play: vout\n0 screenshot lcd wider\n");
  std::string tail = out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  for (const char* f : {"FILE0001.MP4", "FILE0002.MP4", "FILE0002.THM"})
    ASSERT_EQ(system(("mcopy -n -i '" + b.card + "' ::/DCIM/100MEDIA/" + f + " '" + b.dir + "/" + f + "'").c_str()), 0)
        << f;
  ASSERT_EQ(system(("cd '" + b.dir +
                    "' && djpeg FILE0002.THM > c1.ppm && ffmpeg -v error -y -i FILE0001.MP4 "
                    "-frames:v 1 c2.ppm")
                       .c_str()),
            0);
  // Each page: its words and, from its word on, each cell's rectangle and kind.
  struct page {
    unsigned word = 0, at_ms = 0, shown = 0;
    std::vector<std::array<unsigned, 4>> rects;
    std::vector<bool> frames;
    std::vector<unsigned> decoded;   // the decoder's pages after each cell's request
  };
  std::vector<page> pages;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    size_t at = l.find("play: ");
    if (at == std::string::npos) continue;
    const char* t = l.c_str() + at;
    unsigned word = 0, ms = 0, i = 0, x = 0, y = 0, w = 0, h = 0, n = 0, shown = 0;
    int r = 0;
    char what[32] = {};
    if (sscanf(t, "play: vout 0x%*x: %d, decoder pages %u then %u at %u ms", &r, &n, &shown, &ms) == 4) {
      // The page on show redrawn for the panel's new mode: its cells follow as a page of their own.
      pages.emplace_back();
      pages.back().word = static_cast<unsigned>(r), pages.back().at_ms = ms, pages.back().shown = shown;
      pages.back().decoded.push_back(n);
    } else if (sscanf(t, "play: page word 0x%x at %u ms, decoder pages %u", &word, &ms, &shown) == 3) {
      if (!pages.empty()) pages.back().word = word, pages.back().at_ms = ms, pages.back().shown = shown;
    } else if (sscanf(t, "play: cell %u at %u,%u %ux%u, %31s", &i, &x, &y, &w, &h, what) == 6) {
      pages.back().rects.push_back({x, y, w, h});
      pages.back().frames.push_back(std::string(t).find("a frame of the movie") != std::string::npos);
    } else if (sscanf(t, "play: cell %u %*s %d at %u ms, decoder pages %u", &i, &r, &ms, &n) == 4) {
      if (i == 0) pages.emplace_back();
      // A file that is not there: its open fails, its cell is in the page all the same.
      EXPECT_EQ(r, l.find("NONE.JPG") != std::string::npos ? -1 : 0) << t;
      pages.back().decoded.push_back(n);
    }
  }
  ASSERT_EQ(pages.size(), 10u) << tail;
  // The six cells.
  const page& six = pages[0];
  EXPECT_EQ(six.word, 0x40040006u);
  ASSERT_EQ(six.rects.size(), 6u) << tail;
  ASSERT_EQ(six.decoded.size(), 6u);
  for (size_t i = 1; i + 1 < six.decoded.size(); i++) EXPECT_EQ(six.decoded[i], six.decoded[0]) << "cell " << i;
  EXPECT_EQ(six.shown, six.decoded[0] + 1) << "the page once its last cell is in";
  EXPECT_EQ(six.frames, (std::vector<bool>{false, false, true, false, false, false}));
  for (size_t i = 0; i < six.rects.size(); i++) {
    SCOPED_TRACE("cell " + std::to_string(i));
    const std::array<unsigned, 4>& c = six.rects[i];
    // Inside the display's cell (three columns of 106, two rows of 120).
    EXPECT_GE(c[0], (i % 3) * 106);
    EXPECT_LE(c[0] + c[2], (i % 3 + 1) * 106);
    EXPECT_GE(c[1], (i / 3) * 120);
    EXPECT_LE(c[1] + c[3], (i / 3 + 1) * 120);
    std::string crop = "crop=" + std::to_string(c[2]) + ":" + std::to_string(c[3]) + ":" + std::to_string(c[0]) + ":" +
                       std::to_string(c[1]) + ",";
    EXPECT_GE(shot_psnr(b.dir + "/page.png", b.dir + "/c" + std::to_string(i) + ".ppm", 0, crop, "",
                        std::to_string(c[2]) + ":" + std::to_string(c[3])),
              30.0);
  }
  // The file gone: the page ends with 0x40040007; with the open-fail image that image in its cell, and
  // in the cell of a file the open refused (not there), the page going on past both.
  EXPECT_EQ(pages[1].word, 0x40040007u) << tail;
  EXPECT_EQ(pages[2].word, 0x40040007u) << tail;
  ASSERT_EQ(pages[2].rects.size(), 3u) << tail;
  for (size_t i = 0; i < 3; i++) {
    const std::array<unsigned, 4>& c = pages[2].rects[i];
    std::string crop = "crop=" + std::to_string(c[2]) + ":" + std::to_string(c[3]) + ":" + std::to_string(c[0]) + ":" +
                       std::to_string(c[1]) + ",";
    EXPECT_GE(shot_psnr(b.dir + "/failed.png", b.dir + (i < 2 ? "/c5.ppm" : "/c0.ppm"), 0, crop, "",
                        std::to_string(c[2]) + ":" + std::to_string(c[3])),
              30.0)
        << "cell " << i;
  }
  // from_movie: frames of both movies.
  EXPECT_EQ(pages[3].word, 0x40040006u);
  EXPECT_EQ(pages[3].frames, (std::vector<bool>{true, true}));
  // A page of more cells than the context holds is refused at once (its cells lay past the arrays);
  // with the video layer off the page ends at once, nothing decoded.
  for (size_t k : {4, 5}) {
    SCOPED_TRACE("page " + std::to_string(k));
    EXPECT_EQ(pages[k].word, k == 4 ? 0x40040007u : 0x40040006u) << tail;
    ASSERT_FALSE(pages[k].decoded.empty());
    EXPECT_EQ(pages[k].shown, pages[k].decoded[0]) << "nothing decoded";
    EXPECT_TRUE(pages[k].rects.empty());
  }
  // The force stop during the open: every cell shows the force-stop picture.
  EXPECT_EQ(pages[6].word, 0x40040006u);
  ASSERT_EQ(pages[6].rects.size(), 2u) << tail;
  for (size_t i = 0; i < 2; i++) {
    const std::array<unsigned, 4>& c = pages[6].rects[i];
    std::string crop = "crop=" + std::to_string(c[2]) + ":" + std::to_string(c[3]) + ":" + std::to_string(c[0]) + ":" +
                       std::to_string(c[1]) + ",";
    EXPECT_GE(shot_psnr(b.dir + "/stopped.png", b.dir + "/c5.ppm", 0, crop, "",
                        std::to_string(c[2]) + ":" + std::to_string(c[3])),
              30.0)
        << "cell " << i;
  }
  // A display change under a page on show (the panel from 320 to 360 columns): the page drawn once
  // more, each cell fitted again into the display's wider cells (three columns of 120).
  EXPECT_EQ(pages[7].word, 0x40040006u) << tail;
  const page& wider = pages[8];
  EXPECT_EQ(wider.word, 0u) << "the configuration's answer";
  ASSERT_EQ(wider.decoded.size(), 1u);
  EXPECT_EQ(wider.shown, wider.decoded[0] + 1) << "one page drawn again";
  ASSERT_EQ(wider.rects.size(), 2u) << tail;
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE("redrawn cell " + std::to_string(i));
    const std::array<unsigned, 4>& c = wider.rects[i];
    EXPECT_GE(c[0], i * 120);
    EXPECT_LE(c[0] + c[2], (i + 1) * 120);
    EXPECT_GT(c[2], 106u) << "wider than the 320-column panel's cells";
    std::string crop = "crop=" + std::to_string(c[2]) + ":" + std::to_string(c[3]) + ":" + std::to_string(c[0]) + ":" +
                       std::to_string(c[1]) + ",";
    EXPECT_GE(shot_psnr(b.dir + "/wider.png", b.dir + (i == 0 ? "/c0.ppm" : "/t2.ppm"), 0, crop, "",
                        std::to_string(c[2]) + ":" + std::to_string(c[3])),
              30.0);
  }
  // The multi-scene strip: each file moved in from the strip's start in three steps, each step at
  // least the step interval (200 ms) after the one before; slots 0-4 go one position on, a third of
  // the way a step (positions 0-3 of the strip at 320 x 240: the layout's 1/10000 of the display).
  struct step {
    unsigned ms = 0;
    std::vector<std::array<unsigned, 5>> clips;   // slot, x, y, w, h in the order drawn
  };
  std::vector<std::vector<step>> strips;
  {
    std::istringstream l2(out);
    for (std::string l; std::getline(l2, l);) {
      if (l.find("t play strip") != std::string::npos) strips.emplace_back();
      size_t at = l.find("play: strip step ");
      if (at == std::string::npos || strips.empty()) continue;
      step st;
      int n = 0, used = 0;
      ASSERT_EQ(sscanf(l.c_str() + at, "play: strip step %d at %u ms:%n", &n, &st.ms, &used), 2) << l;
      std::array<unsigned, 5> c{};
      for (const char* t = l.c_str() + at + used;
           sscanf(t, " %u %u,%u %ux%u;%n", &c[0], &c[1], &c[2], &c[3], &c[4], &used) == 5; t += used)
        st.clips.push_back(c);
      strips.back().push_back(st);
    }
  }
  ASSERT_EQ(strips.size(), 3u) << tail;
  const std::vector<step>& moves = strips[0];
  ASSERT_EQ(moves.size(), 9u) << tail;
  for (size_t k = 1; k < moves.size(); k++) EXPECT_GE(moves[k].ms - moves[k - 1].ms, 200u) << "step " << k;
  // Positions 0-3 of the strip: x, y, w, h on the panel.
  auto at = [](int pos) {
    static const int X[] = {938, 938, 1719, 3125}, Y[] = {3330, 3330, 3340, 3320}, S[] = {1670, 2220, 3000, 3825};
    return std::array<unsigned, 4>{unsigned(X[pos] * 320 / 10000) & ~1u, unsigned(Y[pos] * 240 / 10000) & ~1u,
                                   unsigned(S[pos] * 320 / 10000) & ~1u, unsigned(S[pos] * 240 / 10000) & ~1u};
  };
  for (size_t m = 0; m < 3; m++) {
    SCOPED_TRACE("move " + std::to_string(m));
    const step& last = moves[3 * m + 2];
    ASSERT_EQ(last.clips.size(), m + 1);
    for (size_t i = 0; i <= m; i++) {
      // Drawn by layer: the clip in the middle last, on top.
      EXPECT_EQ(last.clips[i][0], i);
      std::array<unsigned, 4> want = at(int(i) + 1),
                              got{last.clips[i][1], last.clips[i][2], last.clips[i][3], last.clips[i][4]};
      EXPECT_EQ(got, want) << "slot " << i << " at position " << i + 1;
      // Growing towards it a third of the way a step.
      unsigned w0 = moves[3 * m].clips[i][3], w1 = moves[3 * m + 1].clips[i][3];
      EXPECT_LT(w0, w1);
      EXPECT_LT(w1, want[2]);
    }
  }
  // The middle clip (the first file) on top in its rectangle.
  const std::array<unsigned, 5>& mid = moves[8].clips[2];
  EXPECT_GE(shot_psnr(b.dir + "/strip.png", b.dir + "/c0.ppm", 0,
                      "crop=" + std::to_string(mid[3]) + ":" + std::to_string(mid[4]) + ":" + std::to_string(mid[1]) +
                          ":" + std::to_string(mid[2]) + ",",
                      "", std::to_string(mid[3]) + ":" + std::to_string(mid[4])),
            30.0);
  // Six layouts at once: the thumbnail player keeps four waiting beside the one it draws, the
  // oldest dropped: five moves of three steps.
  EXPECT_EQ(strips[1].size(), 15u) << tail;
  // A display change under the strip (the panel back to its 320 columns) draws its last layout again.
  EXPECT_EQ(strips[2].size(), 6u) << tail;
  const page& redrawn = pages[9];
  EXPECT_EQ(redrawn.word, 0u) << "the configuration's answer";
  ASSERT_EQ(redrawn.decoded.size(), 1u);
  EXPECT_GT(redrawn.shown, redrawn.decoded[0]) << "the layout drawn again (the decoder's scenes moved on)";
}

// A recording with the microphone's tone played at the console: the picture of each second at the
// panel is ffmpeg's picture of it, the speaker's tone starts with the first picture of each play (on
// the speaker's time line, within 100 ms) and sounds for as long as the pictures run; a pause holds
// the picture of its second. Twenty seconds of sound are more than the sound ring holds.
TEST(RecCamsim, TheConsolesPlayShowsTheMoviesPicturesWithItsSound) {
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  // Each screenshot is timed from the console's line it follows (the first play's first picture, the
  // third play's pause, the zoom's move), and its moment said by an echo beside it.
  std::ofstream(b.dir + "/events.txt")
      << "after play: first picture at\n10 screenshot lcd playing\n10 echo shot playing\n"
         "after play: paused after\nafter play: paused after\n3 screenshot lcd paused\n"
         "after play: zoom 200 by -200,-100\n2 screenshot lcd zoomed\n2 echo shot zoomed\n"
         "after play: zoom 100 by 0,0\n0.5 screenshot lcd wider\n";
  std::ofstream(b.dir + "/typed.txt") << "t app wait 16 ready\nt rec start 720 sound on gop 1 30 1\nsleep 20\n"
                                         "t rec stop\n"
                                         "t play D:\\DCIM\\100MEDIA\\FILE0001.MP4\n"
                                         "t play D:\\DCIM\\100MEDIA\\FILE0001.MP4 from 2.5 pause 1\n"
                                         "t play D:\\DCIM\\100MEDIA\\FILE0001.MP4 pause 5\n"
                                         "sleep 15\nt play zoom 1000\nt play zoom 200 -200 -100\nsleep 6\n"
                                         "t play zoom 200 2000 0\nt play zoom 200 500 100\nt play zoom 200 4 0\n"
                                         "t play vout 0x24\nt play zoom 100\nsleep 1\n";
  std::string out =
      output_of(std::string(CAMSIM_PATH) + " --direct --board " + b.board + " --mic tone:1000 --speaker " + b.dir +
                "/spk.wav --speaker-timeline --screenshot-dir " + b.dir + " --events " + b.dir +
                "/events.txt --console " + b.dir + "/typed.txt 2>&1 </dev/null");
  std::string tail = out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  size_t at = out.find("recorder state 1, ");
  ASSERT_NE(at, std::string::npos) << tail;
  unsigned files = 0, frames = 0;
  ASSERT_EQ(sscanf(out.c_str() + at, "recorder state 1, %u files, %u frames", &files, &frames), 2);
  ASSERT_GT(frames, 580u);
  // The whole movie: every picture shown (its sound more than the sound ring holds), the sound with
  // the first.
  at = out.find("play: sound from ");
  size_t pic = out.find("play: first picture at ");
  ASSERT_NE(at, std::string::npos) << tail;
  ASSERT_NE(pic, std::string::npos) << tail;
  unsigned sound_ms = 0, pic_ms = 0, played = 0;
  ASSERT_EQ(sscanf(out.c_str() + at, "play: sound from %u ms", &sound_ms), 1);
  ASSERT_EQ(sscanf(out.c_str() + pic, "play: first picture at %u ms", &pic_ms), 1);
  const unsigned first_pic_ms = pic_ms;
  EXPECT_LE(sound_ms > pic_ms ? sound_ms - pic_ms : pic_ms - sound_ms, 100u);
  at = out.find("play: played ");
  ASSERT_NE(at, std::string::npos) << tail;
  ASSERT_EQ(sscanf(out.c_str() + at, "play: played %u pictures", &played), 1);
  EXPECT_EQ(played, frames);
  // From 2.5 s: the play starts at the key frame before it (picture 60, 2.002 s) and pauses a
  // second later.
  at = out.find("play: first picture at ", pic + 1);
  ASSERT_NE(at, std::string::npos) << tail;
  unsigned stamp = 0;
  ASSERT_EQ(sscanf(out.c_str() + at, "play: first picture at %u ms, stamp %u", &pic_ms, &stamp), 2);
  EXPECT_EQ(stamp, 60u * 3003);
  at = out.find("play: paused after ", at);
  ASSERT_NE(at, std::string::npos) << tail;
  unsigned from_s = 0, from_ms = 0;
  ASSERT_EQ(sscanf(out.c_str() + at, "play: paused after %*u pictures, the last at %u.%u s", &from_s, &from_ms), 2);
  EXPECT_NEAR(from_s * 1000 + from_ms, 3003, 40);
  // The pause: the picture of 5 s (picture 150 at 29.97 fps, or the one after it when the pause
  // came a frame late) stays on the panel.
  at = out.find("play: paused after ", at + 1);
  ASSERT_NE(at, std::string::npos) << tail;
  unsigned paused = 0, s = 0, ms = 0;
  ASSERT_EQ(sscanf(out.c_str() + at, "play: paused after %u pictures, the last at %u.%u s", &paused, &s, &ms), 3);
  EXPECT_GE(paused, 151u);
  EXPECT_LE(paused, 152u);
  EXPECT_EQ(s * 1000 + ms, (paused - 1) * 1001 / 30) << "the stamp of the picture on show";
  std::string movie = b.dir + "/FILE0001.MP4";
  ASSERT_EQ(system(("mcopy -n -i '" + b.card + "' ::/DCIM/100MEDIA/FILE0001.MP4 '" + movie + "'").c_str()), 0);
  // The first play goes through the video player: its words to the application in order (the play
  // started, then the end shown and the stop), and the time it reports at the end is the movie's
  // duration by ffprobe, within a frame.
  size_t started = out.find("play: word 0x40040003"), end_word = out.find("play: word 0x40040001"),
         stopped = out.find("play: word 0x40040004");
  ASSERT_NE(started, std::string::npos) << tail;
  ASSERT_NE(end_word, std::string::npos) << tail;
  ASSERT_NE(stopped, std::string::npos) << tail;
  EXPECT_LT(started, end_word);
  EXPECT_LT(end_word, stopped);
  int player_ms = -1;
  at = out.find("the player's time ");
  ASSERT_NE(at, std::string::npos) << tail;
  ASSERT_EQ(sscanf(out.c_str() + at, "the player's time %d ms", &player_ms), 1);
  double duration =
      atof(output_of("ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 '" + movie + "'")
               .c_str());
  EXPECT_NEAR(player_ms / 1000.0, duration, 1001 / 30000.0);
  // The two plays through the video player: the sound's start confirmed by the audio tasks' word (the
  // output's ring running with the movie), not by the wait's bound.
  EXPECT_EQ(count_of(out, "play: sound starts confirmed 1, unconfirmed 0"), 2) << tail;
  // The panel 10 s into the first play shows the picture of that time on the play's time line (from
  // its first picture), within a picture (the first picture's time is known to a few milliseconds).
  // The 16:9 movie lies on the 4:3 panel between two black bands of 30 lines.
  auto shot_ms = [&](const std::string& name) {
    const size_t echo = out.find("] shot " + name);
    const size_t open = echo == std::string::npos ? echo : out.rfind('[', echo);
    return open == std::string::npos ? -1.0 : std::atof(out.c_str() + open + 1) * 1000;
  };
  const double playing_ms = shot_ms("playing"), zoomed_ms = shot_ms("zoomed");
  ASSERT_GT(playing_ms, first_pic_ms) << tail;
  const std::string band = "crop=320:180:0:30,", band_size = "160:90";
  EXPECT_EQ(dark_bands(b.dir + "/playing.png", 320, 240), std::make_pair(30, 30));
  int on_show = static_cast<int>((playing_ms - first_pic_ms) * 30000 / 1001 / 1000);
  // The movie's pictures the screenshots are judged against, from one decode of it (a judge's own
  // decode ran from the first picture to its own), kept as they decode; each judge takes its picture
  // from them by its place among them.
  std::vector<int> judged = {
      on_show - 1, on_show, on_show + 1, on_show - 30, static_cast<int>(paused) - 1, static_cast<int>(paused) - 31};
  std::sort(judged.begin(), judged.end());
  judged.erase(std::unique(judged.begin(), judged.end()), judged.end());
  ASSERT_GE(judged.front(), 0);
  std::string pick;
  for (int n : judged) pick += (pick.empty() ? "eq(n," : "+eq(n,") + std::to_string(n) + ")";
  const std::string pictures = b.dir + "/judged.nut";
  ASSERT_EQ(system(("ffmpeg -v error -y -i '" + movie + "' -an -vf \"select='" + pick +
                    "'\" -vsync 0 -c:v rawvideo -f nut '" + pictures + "'")
                       .c_str()),
            0);
  auto picture = [&](int n) {
    return static_cast<int>(std::lower_bound(judged.begin(), judged.end(), n) - judged.begin());
  };
  double mid = 0;
  for (int n = on_show - 1; n <= on_show + 1; n++)
    mid = std::max(mid, shot_psnr(b.dir + "/playing.png", pictures, picture(n), band, "", band_size));
  RecordProperty("playing_psnr", std::to_string(mid));
  EXPECT_GE(mid, 28.0) << "picture " << on_show;
  EXPECT_LT(shot_psnr(b.dir + "/playing.png", pictures, picture(on_show - 30), band, "", band_size), mid - 5)
      << "the picture a second before differs";
  double q = shot_psnr(b.dir + "/paused.png", pictures, picture(static_cast<int>(paused) - 1), band, "", band_size);
  EXPECT_GE(q, 30.0);
  EXPECT_LT(shot_psnr(b.dir + "/paused.png", pictures, picture(static_cast<int>(paused) - 31), band, "", band_size),
            q - 5)
      << "the picture a second before differs";
  // Zoom and pan of the paused picture: a factor past the largest is refused (-2); 200 about the
  // centre moved by (-200, -100) to (440, 260) fills the panel with the 640 x 480 crop about it, and
  // the indicator shows that part of the band; a move right is allowed up to the centre W - hx - 17 =
  // 943 (hx 320), in steps of 4: to 940, not to 944.
  const char* zooms[][2] = {{"zoom 1000 by 0,0: -2;", ""},
                            {"zoom 200 by -200,-100: 0;", "shown 30,35 160x120"},
                            {"zoom 200 by 2000,0: 1;", "shown 30,35 160x120"},
                            {"zoom 200 by 500,100: 0;", "shown 155,60 160x120"},
                            {"zoom 200 by 4,0: 1;", "shown 155,60 160x120"}};
  unsigned zoom_ms[5] = {};
  at = 0;
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(zooms[i][0]);
    at = out.find(std::string("play: ") + zooms[i][0], at);
    ASSERT_NE(at, std::string::npos) << tail;
    std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find(zooms[i][1]), std::string::npos) << line;
    size_t ms_at = line.find(" at ");
    ASSERT_NE(ms_at, std::string::npos) << line;
    zoom_ms[i] = static_cast<unsigned>(atoi(line.c_str() + ms_at + 4));
  }
  ASSERT_LT(zoom_ms[1], zoomed_ms) << "the zoom before the screenshot";
  ASSERT_GT(zoom_ms[2], zoomed_ms) << "the moves after it";
  // (The panel's scaling costs what the mid-play picture's does; a crop 8 pixels off scores clearly less.)
  const int still = picture(static_cast<int>(paused) - 1);
  double z = shot_psnr(b.dir + "/zoomed.png", pictures, still, "", "crop=640:480:120:20,");
  EXPECT_GE(z, 28.0);
  EXPECT_LT(shot_psnr(b.dir + "/zoomed.png", pictures, still, "", "crop=640:480:128:28,"), z - 2);
  // The panel changed under the paused movie (320 to 360 columns): the movie's player placed again on
  // the new panel shows the same picture there, letterboxed in its whole width (the zoom back to 100
  // reports the new window: 360 x 202 at 0,19).
  EXPECT_NE(out.find("play: vout 0x24: 0,"), std::string::npos) << tail;
  EXPECT_NE(out.find("play: zoom 100 by 0,0: 0; the largest 529; whole 0,19 360x202"), std::string::npos) << tail;
  EXPECT_EQ(dark_bands(b.dir + "/wider.png", 360, 240), std::make_pair(19, 19));
  const std::string wide = "crop=360:202:0:19,";
  double w = shot_psnr(b.dir + "/wider.png", pictures, still, wide, "", band_size);
  EXPECT_GE(w, 30.0);
  EXPECT_LT(shot_psnr(b.dir + "/wider.png", pictures, picture(static_cast<int>(paused) - 31), wide, "", band_size),
            w - 5)
      << "the picture a second before differs";
  // The speaker, on its time line (the kernel's milliseconds count from power-on): each play's
  // tone starts within 100 ms of its first picture, silence before it; the whole play's tone
  // (1000 zero crossings a second) is loud while its pictures run.
  std::vector<int16_t> spk = wav_left(b.dir + "/spk.wav");
  ASSERT_GT(spk.size(), 30u * 48000);
  size_t first_at = 0;
  for (size_t from = 0, n = 0; (from = out.find("play: first picture at ", from)) != std::string::npos; from++, n++) {
    SCOPED_TRACE(n);
    unsigned shown = 0;
    ASSERT_EQ(sscanf(out.c_str() + from, "play: first picture at %u ms", &shown), 1);
    if (!n) first_at = shown;
    size_t i = (shown - 400) * 48, end = std::min(spk.size(), size_t(shown + 400) * 48);
    while (i < end && std::abs(spk[i]) <= 2000) i++;
    ASSERT_LT(i, end) << "no tone near the picture at " << shown << " ms";
    EXPECT_NEAR(static_cast<double>(i) / 48, shown, 100);
  }
  std::vector<int16_t> played_part(spk.begin() + long(first_at + 200) * 48, spk.begin() + long(first_at + 19800) * 48);
  int ups = 0, loud = 0;
  for (size_t i = 1; i < played_part.size(); i++) {
    ups += played_part[i - 1] < 0 && played_part[i] >= 0;
    loud += std::abs(played_part[i]) > 4000;
  }
  double seconds = static_cast<double>(played_part.size()) / 48000;
  EXPECT_NEAR(ups / seconds, 1000, 20);
  EXPECT_GT(loud, static_cast<int>(played_part.size() / 4));
  // Played right after a boot, while the boot's beep still holds the output: the sound waits for the
  // beep's end and then plays with the pictures (its start is not refused).
  std::ofstream(b.dir + "/again.txt") << "t play D:\\DCIM\\100MEDIA\\FILE0001.MP4 pause 2\n";
  std::string again =
      output_of(std::string(CAMSIM_PATH) + " --direct --board " + b.board + " --for 12 --speaker " + b.dir +
                "/again.wav --speaker-timeline --console " + b.dir + "/again.txt 2>&1 </dev/null");
  at = again.find("play: first picture at ");
  ASSERT_NE(at, std::string::npos) << again.substr(again.size() > 2000 ? again.size() - 2000 : 0);
  unsigned shown = 0;
  ASSERT_EQ(sscanf(again.c_str() + at, "play: first picture at %u ms", &shown), 1);
  std::vector<int16_t> boot = wav_left(b.dir + "/again.wav");
  ASSERT_GT(boot.size(), size_t(shown + 1500) * 48);
  int boot_ups = 0, boot_loud = 0;
  for (size_t i = size_t(shown + 300) * 48; i < size_t(shown + 1300) * 48; i++) {
    boot_ups += boot[i - 1] < 0 && boot[i] >= 0;
    boot_loud += std::abs(boot[i]) > 4000;
  }
  EXPECT_NEAR(boot_ups, 1000, 20) << "the movie's tone in the second after its first picture";
  EXPECT_NE(again.find("play: sound starts confirmed 1, unconfirmed 0"), std::string::npos) << "after the beep";
  EXPECT_GT(boot_loud, 48000 / 4);
}

// Recordings of the other sound codings, played through the player: the speaker's tone (the
// microphone's 1000 Hz) lasts from the first picture to the last, at the level of ffmpeg's decode of
// the file. IMA ADPCM decodes by the sample entry's blocks (without their size the sound stopped at
// the first picture) and the ISO muxer's 'sowt' PCM is little-endian (taken as big-endian it played
// half a second of noise).
TEST(RecCamsim, ThePlayersSoundOfEachCodingLastsFromTheFirstPictureToTheLast) {
  const char* recs[][2] = {{"mov sound adpcm 48000 1", "FILE0001.MOV"},
                           {"mov sound pcm 48000 2", "FILE0002.MOV"},
                           {"avi sound pcm 48000 1", "FILE0003.AVI"},
                           {"avi sound adpcm 48000 2", "FILE0004.AVI"}};
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  std::string typed = "sleep 3\n";
  for (const auto& r : recs) typed += std::string("t rec start 240 fmt ") + r[0] + "\nsleep 2\nt rec stop\n";
  for (const auto& r : recs) typed += std::string("t play D:\\DCIM\\100MEDIA\\") + r[1] + "\n";
  std::ofstream(b.dir + "/typed.txt") << typed;
  std::string out =
      output_of(std::string(CAMSIM_PATH) + " --direct --board " + b.board + " --for 40 --mic tone:1000 --speaker " +
                b.dir + "/spk.wav --speaker-timeline --console " + b.dir + "/typed.txt 2>&1 </dev/null");
  std::string tail = out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  std::vector<int16_t> spk = wav_left(b.dir + "/spk.wav");
  size_t at = 0;
  for (const auto& r : recs) {
    SCOPED_TRACE(r[1]);
    at = out.find(std::string("t play D:\\DCIM\\100MEDIA\\") + r[1], at);
    ASSERT_NE(at, std::string::npos) << tail;
    unsigned first = 0, played = 0, s = 0, ms = 0;
    size_t pic = out.find("play: first picture at ", at), end = out.find("play: played ", at);
    ASSERT_NE(pic, std::string::npos) << tail;
    ASSERT_NE(end, std::string::npos) << tail;
    ASSERT_EQ(sscanf(out.c_str() + pic, "play: first picture at %u ms", &first), 1);
    ASSERT_EQ(sscanf(out.c_str() + end, "play: played %u pictures, the last at %u.%u s", &played, &s, &ms), 3);
    ASSERT_GT(played, 200u);
    const size_t from = size_t(first + 200) * 48, to = size_t(first + s * 1000 + ms - 200) * 48;
    ASSERT_LT(to, spk.size()) << "the speaker stopped before the last picture";
    int ups = 0, quiet = 0;
    double sum = 0;
    for (size_t i = from; i < to; i++) {
      ups += spk[i - 1] < 0 && spk[i] >= 0;
      sum += double(spk[i]) * spk[i];
    }
    for (size_t w = from; w + 4800 <= to; w += 4800) {
      int peak = 0;
      for (size_t i = w; i < w + 4800; i++) peak = std::max(peak, std::abs(int(spk[i])));
      quiet += peak < 8000;
    }
    EXPECT_EQ(quiet, 0) << "tenths of a second without the tone";
    EXPECT_NEAR(ups / ((to - from) / 48000.0), 1000, 20);
    std::string f = b.dir + "/" + r[1];
    ASSERT_EQ(system(("mcopy -n -i '" + b.card + "' ::/DCIM/100MEDIA/" + r[1] + " '" + f + "'").c_str()), 0);
    ASSERT_EQ(system(("ffmpeg -v error -y -i '" + f + "' -ac 1 -f s16le '" + f + ".raw'").c_str()), 0);
    std::vector<uint8_t> bytes = file_bytes(f + ".raw");
    const uint8_t* pcm = bytes.data();
    double ref = 0;
    size_t n = bytes.size() / 2;
    ASSERT_GT(n, 96000u);
    for (size_t i = 24000; i < n - 24000; i++) {
      double v = static_cast<int16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8);
      ref += v * v;
    }
    double level_db = 10 * log10((sum / double(to - from)) / (ref / double(n - 48000)));
    EXPECT_NEAR(level_db, 0, 0.5);
  }
}

// The samples of a file as ffmpeg decodes it, mixed to one channel at the given rate.
std::vector<int16_t> ffmpeg_mono(const std::string& file, unsigned rate) {
  std::string raw =
      judge_bytes("ffmpeg -v error -threads 1 -i '" + file + "' -ac 1 -ar " + std::to_string(rate) + " -f s16le -");
  std::vector<int16_t> out(raw.size() / 2);
  for (size_t i = 0; i < out.size(); i++)
    out[i] = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * i]) | static_cast<uint8_t>(raw[2 * i + 1]) << 8);
  return out;
}

// Sound files made by ffmpeg (a chirp from 300 Hz; 8-48 kHz) through the sound player (t play SOUND),
// after the start-up's splash (its tune): what the speaker plays is ffmpeg's decode of the file
// (correlation above 0.99 after alignment, level within 0.5 dB; the speaker's file holds the lower
// rates at its 48 kHz), the play returns once the output runs, the end posts 0x40040001 and then
// 0x40040004. A 6-s 16-bit PCM WAV (more than the player's buffer holds: fed as the decoder runs
// short; the notice of a decoder short of data never came and the sound stopped after 2.7 s) is
// paused 2.5 s in for 0.4 s: the pause returns once the sound has stopped, the play after it goes on
// where it stopped (the last chunk was fed again: 43 ms sounded twice), and the pause posts nothing
// (the audio layer's notice of its paused output was taken for the sound's end).
TEST(RecCamsim, TheSoundPlayerPlaysSoundFilesAsFfmpegDecodesThem) {
  struct sound_file {
    const char *name, *coding, *typed_after;
    int seconds;
    unsigned lead_ms;   // the coder's lead-in that ffmpeg's decode leaves out (the MP3s' 1700 samples)
  };
  const sound_file files[] = {{"P.WAV", "-c:a pcm_s16le -ar 48000 -ac 1", " pause 2500 400", 6, 0},
                              {"A.WAV", "-c:a adpcm_ima_wav -ar 48000 -ac 2", "", 2, 0},
                              {"T.AAC", "-c:a aac -b:a 128k -ar 48000 -ac 2 -f adts", "", 2, 0},
                              {"E.WAV", "-c:a pcm_s16le -ar 8000 -ac 1", "", 2, 0},
                              {"M.MP3", "-c:a libmp3lame -b:a 128k -ar 24000 -ac 1", "", 2, 71},
                              {"L.MP3", "-c:a libmp3lame -b:a 128k -ar 44100 -ac 2", "", 2, 39},
                              {"H.AAC", "-c:a aac -b:a 96k -ar 22050 -ac 1 -f adts", "", 2, 0}};
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  std::string typed = "sleep 3\nt app wait 16\n";
  for (const sound_file& f : files) {
    // Past the tool store (no other test makes these files).
    ASSERT_EQ(system(("export CAM_TOOL_CACHE=off; cd '" + b.dir +
                      "' && ffmpeg -v error -y -f lavfi -i 'aevalsrc=0.25*sin(2*PI*(300*t+100*t*t)):s=48000:d=" +
                      std::to_string(f.seconds) + "' " + f.coding + " " + f.name + " && mcopy -o -i '" + b.card + "' " +
                      f.name + " ::/")
                         .c_str()),
              0)
        << f.name;
    typed += std::string("t play d:\\") + f.name + f.typed_after + "\nsleep 1\n";
  }
  std::ofstream(b.dir + "/typed.txt") << typed;
  std::string out = output_of(std::string(CAMSIM_PATH) + " --direct --board " + b.board + " --for 50 --speaker " +
                              b.dir + "/spk.wav --speaker-timeline --console " + b.dir + "/typed.txt 2>&1 </dev/null");
  std::string tail = out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  const unsigned rate = 48000;
  EXPECT_EQ(
      judge_bytes("ffprobe -v error -show_entries stream=sample_rate -of default=nw=1:nk=1 '" + b.dir + "/spk.wav'"),
      "48000\n");
  std::vector<int16_t> spk = wav_left(b.dir + "/spk.wav");
  size_t at = 0;
  for (const sound_file& f : files) {
    SCOPED_TRACE(f.name);
    at = out.find(std::string("play: d:\\") + f.name + ": open and play 0 at ", at);
    ASSERT_NE(at, std::string::npos) << tail;
    unsigned open_ms = 0, returned_ms = 0;
    ASSERT_EQ(sscanf(out.c_str() + at + strlen("play: d:\\") + strlen(f.name),
                     ": open and play 0 at %u ms, returned at %u ms", &open_ms, &returned_ms),
              2);
    size_t end = out.find(std::string("play: d:\\") + f.name + " played", at);
    ASSERT_NE(end, std::string::npos) << tail;
    std::string words = out.substr(at, end - at);
    size_t playing = words.find("play: word 0x40040003"), eos = words.find("play: word 0x40040001"),
           stopped = words.find("play: word 0x40040004");
    ASSERT_NE(stopped, std::string::npos) << words;
    EXPECT_LT(playing, eos);
    EXPECT_LT(eos, stopped);
    EXPECT_EQ(count_of(words, "play: word 0x40040001"), 1) << words;
    // The sound from the play's start (a beep the open waited for sounds before it), its first loud
    // sample as far in as the decode's (the coders' lead-in).
    std::vector<int16_t> ref = ffmpeg_mono(b.dir + "/" + f.name, rate);
    ASSERT_GT(ref.size(), size_t(rate));
    size_t from = size_t(returned_ms - 60) * rate / 1000, first = from, lead = 0;
    while (first < spk.size() && std::abs(int(spk[first])) <= 500) first++;
    while (lead < ref.size() && std::abs(int(ref[lead])) <= 500) lead++;
    EXPECT_LE(first, size_t(returned_ms + 30 + f.lead_ms) * rate / 1000 + lead) << "the play returned before the sound";
    sound_match m = rec_match_sound(spk, from, ref);
    EXPECT_GT(m.correlation, 0.99);
    EXPECT_NEAR(m.level_db, 0, 0.5);
    if (!*f.typed_after) {
      EXPECT_EQ(m.gap, 0u);
      continue;
    }
    unsigned pause_from = 0, pause_back = 0, play_from = 0;
    size_t pause = words.find("play: pause at "), play = words.find("play: play at ");
    ASSERT_NE(play, std::string::npos) << words;
    ASSERT_EQ(sscanf(words.c_str() + pause, "play: pause at %u ms: 0, returned at %u ms", &pause_from, &pause_back), 2);
    ASSERT_EQ(sscanf(words.c_str() + play, "play: play at %u ms: 0", &play_from), 1);
    EXPECT_LT(pause, play);
    EXPECT_LT(play, eos) << "the pause posted the end";
    // Silent from the pause's return to the play, within 30 ms.
    size_t loud_in_pause = 0;
    for (size_t i = size_t(pause_back + 30) * rate / 1000; i < size_t(play_from) * rate / 1000; i++)
      loud_in_pause += std::abs(int(spk[i])) > 30;
    EXPECT_EQ(loud_in_pause, 0u);
    EXPECT_NEAR(double(m.gap) / rate, (play_from - pause_from) / 1000.0, 0.2);
  }
}

// Two movies the player takes, the muxer's own files of x264's pictures (29.97 per second in their
// stream), made on a card of their own in this process and copied out to the paths given:
// - damaged: 150 pictures, all after the first group spoilt in their slice data (their headers kept:
//   ffmpeg -xerror refuses it, libavcodec conceals every picture);
// - slow: 60 clean pictures the file says are 25 a second, so that the demuxer finds its end later
//   than the stamp the decoder's last picture carries.
// False when they cannot be made.
bool own_movies(std::string* damaged, std::string* slow) {
  std::vector<iso_frame> clean = iso_x264_frames(320, 240, 300, "keyint=30:bframes=0", nullptr);
  if (clean.size() < 150) return false;
  clean.resize(150);
  std::vector<iso_frame> frames = clean;
  for (size_t i = 30; i < frames.size(); i++) {
    std::vector<uint8_t>& u = frames[i].bytes;
    for (size_t at = 0; at + 3 < u.size(); at++) {
      if (u[at] != 0 || u[at + 1] != 0 || u[at + 2] != 1 || ((u[at + 3] & 0x1F) != 1 && (u[at + 3] & 0x1F) != 5))
        continue;
      size_t end = at + 3;
      while (end + 2 < u.size() && !(u[end] == 0 && u[end + 1] == 0 && u[end + 2] == 1)) end++;
      // Past the slice header, and never into a 0 or 1 (no start code appears).
      for (size_t k = at + 3 + 16; k + 4 < end; k += 7)
        if ((u[k] ^ 0x5A) > 1) u[k] ^= 0x5A;
      at = end - 1;
    }
  }
  clean.resize(60);
  for (size_t i = 0; i < clean.size(); i++) clean[i].pts = static_cast<uint32_t>(i * 3600);
  std::string card = mw_make_card("own.img", 64);
  if (card.empty() || mw_insert_card(card) != 0) return false;
  const iso_own_file d{"DMG.MP4", u"d:\\DMG.MP4", &fmt_mp4mux_rec, "keyint=30:bframes=0", 1, 30, 1, false, false};
  iso_own_file s{"SLOW.MP4", u"d:\\SLOW.MP4", &fmt_mp4mux_rec, "keyint=30:bframes=0", 1, 30, 1, false, false};
  s.video_rate = 25;
  s.video_scale = 1;
  if (!mw_run_camera([&] {
        ASSERT_EQ(iav_pool_init(0x400000), 0);
        iso_record(d, frames, nullptr);
        iso_record(s, clean, nullptr);
      }))
    return false;
  *damaged = iso_copy_out(card, d.file);
  *slow = iso_copy_out(card, s.file);
  return !damaged->empty() && !slow->empty();
}

// Trick play by a table, over one recording (720p30, a key frame every 15): camsim's picture log
// names the frame of the movie each shown picture was (ffmpeg's decode, hashed), ffprobe its type
// and time.
// - A forward scan at 4x shows only I frames, each the next key frame (15 apart), stamped with its
//   time, and ends at the end with 0x40040001, 0x40040004. The DSP stamped the scan's pictures a frame
//   apart whatever the demuxer passed over, so the end watch was never reached and the play never ended.
// - A backward scan shows the key frames down to the first step and ends the same way (it hung the same way).
// - Each scan asked again at its own speed goes on as it was (its decode not started afresh).
// - A pause and three steps show the next three frames, one a step.
// - A jump (operation 320) plays on from the key frame at or after the time (ffprobe's first key frame
//   from 6 s), one frame period apart, to the end. The DSP stamped a decode started again from the
//   pictures shown before it (31 frames late, so the target was missed and the play stopped on an error),
//   read its start where the decode before had stopped (stale pictures, "non-existing PPS"), and the
//   player took the target after its 16-frame feed (16 frames late). The sound after the jump: a tone
//   the microphone began in the recording's eighth second sounds within one sound frame of the time
//   the picture of that moment is shown (the speaker's time line against the picture log). With
//   sound, each operation's audio stop waited 3 s and released the decoder's memory under it (the
//   camera halted at the scan).
// - Before them, two movies that end on an error: one with damaged slices on its decoder's reports,
//   one whose file's times run past its stream's (the end watch bounded); the plays after them play.
TEST(RecCamsim, TrickPlayShowsTheFramesOfEachOperation) {
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  std::string damaged, slow;
  ASSERT_TRUE(own_movies(&damaged, &slow));
  std::string refused;
  EXPECT_NE(run_cmd("ffmpeg -v error -xerror -i '" + damaged + "' -f null - 2>&1", &refused), 0) << "not damaged";
  ASSERT_EQ(system(("mcopy -o -i '" + b.card + "' '" + damaged + "' ::/DMG.MP4").c_str()), 0);
  ASSERT_EQ(system(("mcopy -o -i '" + b.card + "' '" + slow + "' ::/SLOW.MP4").c_str()), 0);
  // Silence, a 1 kHz tone from 7 s to 7.3 s of the simulated time and again from 13 s (the recording
  // began at about 6 s: the first a second into the movie, the second after the jump's key frame).
  ASSERT_EQ(system(("ffmpeg -v error -y -f lavfi -i "
                    "'aevalsrc=if(between(t\\,7\\,7.3)+gte(t\\,13)\\,0.5*sin(2*PI*1000*t)\\,0):s=48000:d=16' "
                    "-c:a pcm_s16le '" +
                    b.dir + "/mic.wav'")
                       .c_str()),
            0);
  const std::string movie = "t play D:\\DCIM\\100MEDIA\\FILE0001.MP4 ";
  std::ofstream(b.dir + "/typed.txt") << "sleep 3\nt rec start 720 sound on gop 1 15 1\nsleep 8\nt rec stop\n"
                                         "t app wait 16\nt play D:\\DMG.MP4\nt play D:\\SLOW.MP4\n" +
                                             movie + "at 2 scan 4\n" + movie + "at 5 back 4\n" + movie +
                                             "at 2 step 3\n" + movie + "at 1 jump 6000\n" + movie + "paused 2\n";
  std::string out = output_of(std::string(CAMSIM_PATH) + " --direct --board " + b.board + " --for 70 --mic " + b.dir +
                              "/mic.wav --speaker " + b.dir + "/spk.wav --speaker-timeline --picture-log " + b.dir +
                              "/pictures.txt --console " + b.dir + "/typed.txt 2>&1 </dev/null");
  std::string tail = out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  std::string f = b.dir + "/FILE0001.MP4";
  ASSERT_EQ(system(("mcopy -n -i '" + b.card + "' ::/DCIM/100MEDIA/FILE0001.MP4 '" + f + "'").c_str()), 0);
  // Each frame's type and time (90 kHz). A scan's picture carries the demuxer's time of its frame, which
  // the seeks and the end reports also use: a period later than ffprobe's (the first frame at one period).
  const unsigned period = 3003;
  std::vector<char> type;
  std::vector<uint64_t> pts;
  std::istringstream probe(
      judge_bytes("ffprobe -v error -select_streams v -show_entries frame=pts,pict_type -of csv=p=0 '" + f + "'"));
  for (std::string l; std::getline(probe, l);) {
    unsigned long long t = 0;
    char c = 0;
    if (sscanf(l.c_str(), "%llu,%c", &t, &c) == 2) type.push_back(c), pts.push_back(t);
  }
  std::vector<uint64_t> hashes = frame_hashes(f, 1280, 720);
  ASSERT_EQ(hashes.size(), type.size());
  ASSERT_GT(type.size(), 200u);
  std::vector<logged_picture> log = picture_log(b.dir + "/pictures.txt", hashes);
  // The two own movies' plays: each ends on an error (0x40040004, then 0x4004000D once, no end
  // report) after a number of pictures in [least, most].
  auto error_stop = [&](const char* name, const char* next, unsigned least, unsigned most) {
    SCOPED_TRACE(name);
    size_t from = out.find(std::string("t play D:\\") + name), to = out.find(std::string("t play D:\\") + next, from);
    ASSERT_NE(to, std::string::npos) << tail;
    std::string words = out.substr(from, to - from);
    size_t stopped = words.find("play: word 0x40040004"), error = words.find("play: word 0x4004000d");
    ASSERT_NE(error, std::string::npos) << words;
    EXPECT_LT(stopped, error) << words;
    EXPECT_EQ(count_of(words, "play: word 0x4004000d"), 1) << words;
    EXPECT_EQ(words.find("play: word 0x40040001"), std::string::npos) << "came to its end";
    unsigned shown = 0;
    size_t at = words.find("play: stopped after ");
    ASSERT_NE(at, std::string::npos) << words;
    sscanf(words.c_str() + at, "play: stopped after %u", &shown);
    EXPECT_GE(shown, least) << words;
    EXPECT_LE(shown, most) << words;
  };
  // The damaged movie (30 clean pictures, then 120 damaged ones, an error each): the decoder's
  // reports of its damaged pictures (at the totals 1, 11, 21 ...) are borne ten times, up to a total
  // of 100; the eleventh stops the play before its end.
  error_stop("DMG.MP4", "SLOW.MP4", 131, 149);
  // The slow movie: its 60 pictures show, the last one's stamp short of the end the demuxer found;
  // the end watch gives up on a picture that stands still (the play waited for ever).
  error_stop("SLOW.MP4", "DCIM", 60, 60);
  // The pictures logged from the operation's return (the jump's: from its call) to the end of its play.
  std::vector<unsigned> op_ms, done_ms;
  for (const char* op : {"play: scan 1024 at stamp ", "play: back 1024 at stamp ", "play: pause at stamp ",
                         "play: jump 6000 at stamp "}) {
    size_t at = out.find(op);
    ASSERT_NE(at, std::string::npos) << op << tail;
    unsigned stamp = 0, sent = 0, ms = 0;
    int r = -1;
    if (strcmp(op, "play: pause at stamp ") == 0)
      ASSERT_EQ(sscanf(out.c_str() + at + strlen(op), "%u (%u ms): %d", &stamp, &ms, &r), 3) << op;
    else
      ASSERT_EQ(sscanf(out.c_str() + at + strlen(op), "%u (%u ms, returned at %u ms): %d", &stamp, &sent, &ms, &r), 4)
          << op;
    EXPECT_EQ(r, 0) << op;
    op_ms.push_back(strcmp(op, "play: jump 6000 at stamp ") == 0 ? sent : ms);
    size_t done = out.find("; done at ", at);
    ASSERT_NE(done, std::string::npos) << op << tail;
    ASSERT_EQ(sscanf(out.c_str() + done, "; done at %u ms", &ms), 1);
    done_ms.push_back(ms);
  }
  auto after = [&](size_t i) {
    std::vector<logged_picture> v;
    for (const logged_picture& p : log)
      if (p.ms >= op_ms[i] && p.ms <= done_ms[i]) v.push_back(p);
    return v;
  };
  // The play's words after its operation.
  auto words_after = [&](const char* op) {
    size_t at = out.find(op);
    return out.substr(at, out.find("; done at ", at) - at);
  };
  // A tone of the recording, the first at or after its time 'from' (90 kHz), sounds within a sound
  // frame of the time its picture is shown (the pictures 'shown' from 'first' on; the speaker's first
  // loud sample from the first of them).
  std::vector<int16_t> heard = ffmpeg_mono(f, 48000), spk = wav_left(b.dir + "/spk.wav");
  const double a_start = std::atof(
      judge_bytes("ffprobe -v error -select_streams a -show_entries stream=start_time -of csv=p=0 '" + f + "'")
          .c_str());
  auto tone_at_its_picture = [&](const std::vector<logged_picture>& shown, size_t first, uint64_t from) {
    // Where the tone begins in the file's sound (ffmpeg's decode, from the sound's start) and the
    // picture of that moment.
    size_t onset = size_t(std::max(0.0, (double(from) / 90000 - a_start) * 48000));
    while (onset < heard.size() && std::abs(int(heard[onset])) <= 2000) onset++;
    ASSERT_LT(onset, heard.size()) << "the tone in the recording";
    double tone = (a_start + onset / 48000.0) * 90000;
    double expected = -1;
    for (size_t k = first; k < shown.size() && expected < 0; k++)
      if (shown[k].frame >= 0 && double(pts[size_t(shown[k].frame)] + period) > tone)
        expected = shown[k].ms + (tone - double(pts[size_t(shown[k].frame)])) / 90;
    ASSERT_GE(expected, 0) << "the tone's picture shown";
    size_t loud = size_t(shown[first].ms) * 48;
    while (loud < spk.size() && std::abs(int(spk[loud])) <= 2000) loud++;
    ASSERT_LT(loud, spk.size()) << "the tone on the speaker";
    // The demuxer times the sound half a frame behind its picture (its first sound frame at half a
    // frame period).
    expected += period / 2.0 / 90;
    EXPECT_NEAR(loud / 48.0, expected, 1024 / 48.0) << "the tone within a sound frame of its picture";
  };
  {
    // A plain start (the play before the forward scan, from the movie's first picture): the tone a
    // second into the recording within a sound frame of its picture.
    SCOPED_TRACE("plain start");
    size_t at = out.find(movie + "at 2 scan 4");
    ASSERT_NE(at, std::string::npos) << tail;
    at = out.find("play: first picture at ", at);
    ASSERT_NE(at, std::string::npos) << tail;
    unsigned from_ms = 0;
    ASSERT_EQ(sscanf(out.c_str() + at, "play: first picture at %u ms", &from_ms), 1);
    std::vector<logged_picture> shown;
    for (const logged_picture& p : log)
      if (p.ms + 40 >= from_ms && p.ms < op_ms[0]) shown.push_back(p);
    ASSERT_GT(shown.size(), 45u) << tail;
    EXPECT_EQ(shown[0].frame, 0) << "from the first frame";
    tone_at_its_picture(shown, 0, 0);
  }
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i == 0 ? "forward scan" : "backward scan");
    std::vector<logged_picture> shown = after(i);
    ASSERT_GE(shown.size(), 6u) << tail;
    // The first may be the picture on show as the scan began.
    for (size_t k = 1; k < shown.size(); k++) {
      SCOPED_TRACE(k);
      ASSERT_GE(shown[k].frame, 0) << "not a frame of the movie";
      EXPECT_EQ(type[size_t(shown[k].frame)], 'I');
      EXPECT_EQ(shown[k].stamp, pts[size_t(shown[k].frame)] + period);
      if (k > 1) EXPECT_EQ(shown[k].frame - shown[k - 1].frame, i == 0 ? 15 : -15);
    }
    if (i == 0)
      EXPECT_GE(shown.back().frame, int(type.size()) - 15) << "to the last key frame";
    else
      EXPECT_LE(shown.back().frame, 15) << "down to the first step";
    std::string words = words_after(i == 0 ? "play: scan 1024" : "play: back 1024");
    // The same speed asked again changes nothing: the scan goes on, its decode not started afresh.
    const std::string again = i == 0 ? "play: scan 1024 again at picture " : "play: back 1024 again at picture ";
    size_t again_at = words.find(again);
    ASSERT_NE(again_at, std::string::npos) << words;
    unsigned before = 0, after_again = 0;
    int again_r = -1;
    ASSERT_EQ(sscanf(words.c_str() + again_at + again.size(), "%u: %d, picture %u", &before, &again_r, &after_again),
              3);
    EXPECT_EQ(again_r, 0);
    EXPECT_GE(before, 2u) << "asked while the scan runs";
    EXPECT_GE(after_again, before) << "the decode was not started again";
    size_t eos = words.find("play: word 0x40040001"), stopped = words.find("play: word 0x40040004");
    ASSERT_NE(stopped, std::string::npos) << words;
    EXPECT_LT(eos, stopped);
    EXPECT_EQ(words.find("play: word 0x4004000d"), std::string::npos) << "no error stop";
  }
  {
    SCOPED_TRACE("pause and steps");
    std::vector<logged_picture> shown = after(2);
    ASSERT_EQ(count_of(out.substr(0, out.find("at 1 jump 6000")), "play: step "), 3) << tail;
    for (const char* s : {"play: step 1 (", "play: step 2 (", "play: step 3 ("})
      EXPECT_NE(out.find(std::string(s)), std::string::npos);
    // The paused picture (the last before the pause's return), then one frame a step.
    ASSERT_GE(shown.size(), 3u);
    std::vector<int> frames;
    for (const logged_picture& p : shown) frames.push_back(p.frame);
    int paused = -1;
    for (const logged_picture& p : log)
      if (p.ms < op_ms[2]) paused = p.frame;
    ASSERT_GE(paused, 0);
    std::vector<int> stepped(frames.end() - 3, frames.end());
    EXPECT_EQ(stepped, (std::vector<int>{paused + 1, paused + 2, paused + 3})) << "paused at " << paused;
  }
  {
    SCOPED_TRACE("jump");
    uint64_t key = 0;
    for (size_t k = 0; k < type.size() && !key; k++)
      if (type[k] == 'I' && pts[k] >= 540000) key = pts[k];
    ASSERT_GT(key, 0u) << "a key frame from 6 s";
    std::vector<logged_picture> shown = after(3);
    ASSERT_GT(shown.size(), 30u) << tail;
    // The pictures shown before the jump took effect (from 1 s), then the key frame's.
    size_t first = 0;
    while (first < shown.size() && shown[first].frame >= 0 && pts[size_t(shown[first].frame)] < 3 * 90000) first++;
    ASSERT_LT(first, shown.size());
    ASSERT_GE(shown[first].frame, 0);
    EXPECT_EQ(pts[size_t(shown[first].frame)], key) << "the first picture after the jump";
    EXPECT_EQ(shown[first].stamp, key) << "normal play stamps a frame with ffprobe's time";
    int apart = 0;
    for (size_t k = first + 1; k < shown.size(); k++)
      apart += shown[k].frame == shown[k - 1].frame + 1 && shown[k].stamp == shown[k - 1].stamp + period;
    EXPECT_GE(apart, int(shown.size() - first) - 2) << "one frame apart";
    // The tone from 7 s of the recording, after the key frame: within a sound frame of its picture.
    tone_at_its_picture(shown, first, key);
    std::string words = words_after("play: jump 6000");
    size_t eos = words.find("play: word 0x40040001"), stopped = words.find("play: word 0x40040004");
    ASSERT_NE(stopped, std::string::npos) << tail;
    EXPECT_LT(eos, stopped);
    EXPECT_EQ(words.find("play: word 0x4004000d"), std::string::npos) << "no error stop";
  }
  {
    // The open's paused mode shows the first picture and holds it (before, nothing showed until a
    // play); the steps from there show the next frames.
    SCOPED_TRACE("opened paused");
    const char* line = "FILE0001.MP4 opened paused (";
    size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << tail;
    unsigned sent = 0, ms = 0, count = 0;
    int r = -1, paused = -1;
    ASSERT_EQ(sscanf(out.c_str() + at + strlen(line), "%u ms, returned at %u ms): %d, paused %d, picture %u", &sent,
                     &ms, &r, &paused, &count),
              5)
        << out.substr(at, 200);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(paused, 1) << "the player reports the clip paused";
    EXPECT_EQ(count, 1u) << "one picture on show";
    std::vector<int> frames;
    for (const logged_picture& p : log)
      if (p.ms >= sent) {
        frames.push_back(p.frame);
        // As the normal play stamps its frames: ffprobe's time.
        if (p.frame >= 0) EXPECT_EQ(p.stamp, pts[size_t(p.frame)]) << "frame " << p.frame;
      }
    EXPECT_EQ(frames, (std::vector<int>{0, 1, 2})) << "the first frame, then one a step";
  }
}

// The play from a pause, through the video player, over a 6-s recording with the microphone's tone
// (on the speaker's time line, judged against the picture log), opened paused and then played (as the
// player application does), paused at 3 s (after the demuxer fed the end) and played on:
// - After the play: the tone starts with the first picture after the paused one. The play flushed the
//   sound's frames and fed none again ("audio can't sync with video"), and it waited for the picture
//   after the paused one when the next had already come (its window holds one picture, on show for less
//   than the resume's settle): an error stop 10 s later, never the end.
// - After the pause: silent while paused, the tone back with the pictures and lasting to the last, and
//   the end reported with 0x40040001, 0x40040004 (the pause dropped the end watch: the play never ended).
// - Both plays on stamp each picture with its frame's time by ffprobe, as a play from the start does (the
//   open's paused mode began its time line a frame later than the normal play, so the pictures after a
//   pause and resume were stamped a frame lower than those before).
TEST(RecCamsim, APlayFromAPauseGoesOnWithItsSoundToItsEnd) {
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  const std::string movie = "t play D:\\DCIM\\100MEDIA\\FILE0001.MP4 ";
  std::ofstream(b.dir + "/typed.txt") << "sleep 3\nt rec start 720 sound on gop 1 30 1\nsleep 6\nt rec stop\n"
                                         "t app wait 16\n" +
                                             movie + "paused 0 play at 3 resume 300\n";
  std::string out =
      output_of(std::string(CAMSIM_PATH) + " --direct --board " + b.board + CAMSIM_FIXED_EXPOSURE +
                " --for 60 --mic tone:1000 --speaker " + b.dir + "/spk.wav --speaker-timeline --picture-log " + b.dir +
                "/pictures.txt --console " + b.dir + "/typed.txt 2>&1 </dev/null");
  std::string tail = out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  std::string f = b.dir + "/FILE0001.MP4";
  ASSERT_EQ(system(("mcopy -n -i '" + b.card + "' ::/DCIM/100MEDIA/FILE0001.MP4 '" + f + "'").c_str()), 0);
  std::vector<uint64_t> pts;
  std::istringstream probe(
      judge_bytes("ffprobe -v error -select_streams v -show_entries frame=pts -of csv=p=0 '" + f + "'"));
  for (std::string l; std::getline(probe, l);)
    if (!l.empty() && isdigit(static_cast<unsigned char>(l[0]))) pts.push_back(std::strtoull(l.c_str(), nullptr, 10));
  std::vector<logged_picture> log = picture_log(b.dir + "/pictures.txt", frame_hashes(f, 1280, 720));
  ASSERT_GT(pts.size(), 150u);
  std::vector<int16_t> spk = wav_left(b.dir + "/spk.wav");
  // The first and the last loud sample (ms on the time line) in [from, to); -1 when none.
  auto tone = [&](unsigned from, unsigned to, bool last) {
    long found = -1;
    for (size_t i = size_t(from) * 48; i < std::min(spk.size(), size_t(to) * 48); i++)
      if (std::abs(spk[i]) > 2000) {
        found = long(i / 48);
        if (!last) break;
      }
    return found;
  };
  size_t end = out.find("; done at ");
  ASSERT_NE(end, std::string::npos) << tail;
  unsigned done = 0;
  ASSERT_EQ(sscanf(out.c_str() + end, "; done at %u ms", &done), 1);
  std::string words = out.substr(0, end);
  size_t eos = words.find("play: word 0x40040001"), stopped = words.find("play: word 0x40040004");
  ASSERT_NE(eos, std::string::npos) << tail;
  EXPECT_LT(eos, stopped);
  EXPECT_EQ(words.find("play: word 0x4004000d"), std::string::npos) << "no error stop";
  // Each play on (the play, then the resume) up to the next: the tone from the first picture after
  // the paused one; silence while paused; the tone to the last picture.
  unsigned sent[2] = {}, stamp[2] = {}, pause_ms = 0;
  size_t at = 0;
  const char* const ops[2] = {"play: play on at stamp ", "play: resume 300 at stamp "};
  for (int i = 0; i < 2; i++) {
    at = out.find(ops[i], at);
    ASSERT_NE(at, std::string::npos) << tail;
    int r = -1;
    ASSERT_EQ(sscanf(out.c_str() + at + strlen(ops[i]), "%u (%u ms, returned at %*u ms): %d", &stamp[i], &sent[i], &r),
              3);
    EXPECT_EQ(r, 0) << ops[i];
  }
  size_t paused = out.find("play: pause at stamp ");
  ASSERT_NE(paused, std::string::npos);
  ASSERT_EQ(sscanf(out.c_str() + paused, "play: pause at stamp %*u (%u ms)", &pause_ms), 1);
  const unsigned until[2] = {pause_ms, done};
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(ops[i]);
    unsigned first = 0, last = 0;
    for (const logged_picture& p : log)
      if (p.ms >= sent[i] && p.ms <= until[i] && p.stamp > stamp[i]) {
        if (!first) first = p.ms;
        last = p.ms;
      }
    ASSERT_GT(first, 0u) << tail;
    int stamped = 0, known = 0;
    for (const logged_picture& p : log)
      if (p.ms >= sent[i] && p.ms <= until[i] && p.frame >= 0 && size_t(p.frame) < pts.size()) {
        known++;
        stamped += p.stamp == pts[size_t(p.frame)];
      }
    EXPECT_GT(known, 30) << "pictures of the movie";
    EXPECT_EQ(stamped, known) << "each stamped with its frame's time";
    EXPECT_NEAR(double(tone(sent[i], until[i], false)), first, 100) << "the tone with the first picture";
    if (i == 1) EXPECT_NEAR(double(tone(sent[i], done, true)), last + 33, 100) << "the tone to the last picture";
  }
  EXPECT_EQ(tone(pause_ms + 200, sent[1], false), -1) << "silent while paused";
}

// Drop: the movie leaves the card and the media-file database (the date's file amount and list),
// the other recording stays; a second drop of the same name finds no movie.
TEST(RecCamsim, TheConsolesDropTakesTheMovieOffTheCardAndTheDatabase) {
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  std::string out =
      run_typed(b,
                "t app wait 16 ready\nt dmf datesort on\nt rec start 240\nsleep 2\nt rec stop\nt rec start 240\n"
                "sleep 2\nt rec stop\nt dmf date first\n"
                "t editor drop D:\\DCIM\\100MEDIA\\FILE0001.MP4\nt dmf date files\n"
                "t editor drop D:\\DCIM\\100MEDIA\\FILE0001.MP4\n",
                20, true);
  std::string tail = out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  EXPECT_EQ(count_of(out, "date 2013-01-01: 2 files"), 1) << tail;
  EXPECT_EQ(count_of(out, "FILE0001.MP4: result 0"), 1) << tail;
  EXPECT_EQ(count_of(out, "date 2013-01-01: 1 files"), 1) << tail;
  EXPECT_EQ(count_of(out, "  D:\\DCIM\\100MEDIA\\FILE0002.MP4"), 1) << tail;
  EXPECT_EQ(count_of(out, "  D:\\DCIM\\100MEDIA\\FILE0001.MP4"), 0) << tail;
  EXPECT_EQ(count_of(out, "FILE0001.MP4: no such movie"), 1) << tail;
  EXPECT_EQ(output_of("mdir -b -i '" + b.card + "' ::/DCIM/100MEDIA | grep -v '/$'"),
            "::/DCIM/100MEDIA/FILE0002.MP4\n");
  EXPECT_EQ(system(("fsck.fat -n '" + b.card + "' >/dev/null").c_str()), 0);
}

// Merge at the console: two recordings with sound become one under the first one's name, its
// pictures the two recordings' (the sound frames too, with the silent frames the first one's gap
// takes), the second one gone; ffmpeg -xerror reads it silently and fsck.fat finds the card clean.
TEST(RecCamsim, TheConsolesMergeJoinsTwoRecordingsIntoTheFirst) {
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  std::string out = run_typed(b,
                              "sleep 3\nt rec start 240 sound on gop 1 30 1\nsleep 3\nt rec stop\n"
                              "t rec start 240 sound on gop 1 30 1\nsleep 2\nt rec stop\n"
                              "t editor merge D:\\DCIM\\100MEDIA\\FILE0001.MP4 D:\\DCIM\\100MEDIA\\FILE0002.MP4\n",
                              25);
  std::string tail = out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  unsigned frames[2] = {}, files = 0, silent = 0;
  size_t at = 0;
  for (unsigned& f : frames) {
    at = out.find("recorder state 1, ", at);
    ASSERT_NE(at, std::string::npos) << tail;
    ASSERT_EQ(sscanf(out.c_str() + at, "recorder state 1, %u files, %u frames", &files, &f), 2);
    at++;
  }
  at = out.find("get audio silent bs success.");
  if (at != std::string::npos) silent = 1;
  EXPECT_EQ(count_of(out, "FILE0001.MP4: result 0"), 1) << tail;
  EXPECT_EQ(output_of("mdir -b -i '" + b.card + "' ::/DCIM/100MEDIA | grep -v '/$'"),
            "::/DCIM/100MEDIA/FILE0001.MP4\n");
  std::string f = b.dir + "/FILE0001.MP4";
  ASSERT_EQ(system(("mcopy -n -i '" + b.card + "' ::/DCIM/100MEDIA/FILE0001.MP4 '" + f + "'").c_str()), 0);
  EXPECT_EQ(output_of("ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 '" + f + "'"),
            std::to_string(frames[0] + frames[1]) + "\n");
  EXPECT_EQ(output_of("ffprobe -v error '" + f + "' 2>&1"), "");
  EXPECT_EQ(output_of("ffmpeg -v error -xerror -threads 1 -i '" + f + "' -map 0 -f null - 2>&1"), "");
  EXPECT_NE(output_of("ffprobe -v error -select_streams a:0 -show_entries stream=nb_frames -of csv=p=0 '" + f + "'"),
            "0\n");
  EXPECT_EQ(system(("fsck.fat -n '" + b.card + "' >/dev/null").c_str()), 0);
  RecordProperty("silent_frames_loaded", std::to_string(silent));
}

namespace {

// The recorder's host messages of a console command's output, in order, from its line on.
std::vector<std::string> host_messages(const std::string& out, size_t from, size_t to) {
  std::vector<std::string> got;
  const std::string key = "recorder: host message 0x";
  for (size_t at = out.find(key, from); at != std::string::npos && at < to; at = out.find(key, at + 1))
    got.push_back(out.substr(at + key.size(), 8));
  return got;
}

// Whether the words come in this order among the messages (others may lie between).
bool in_order(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  size_t i = 0;
  for (const std::string& g : got)
    if (i < want.size() && g == want[i]) i++;
  return i == want.size();
}

}   // namespace

// Photos from preview: a 5-megapixel picture, then three in one capture, then a burst of three, each
// a JPEG file in the DCF folder that exiftool validates, djpeg decodes at its size and whose
// thumbnail djpeg decodes at 160 x 120; the application hears the capture's stages, the file and the
// states 18 then 1 (a burst's pictures 18 then 3, its end 1). Last a three-picture photo: one file
// whose screen-nail is the capture's 640 x 480 thumbnail frame and whose own thumbnail, coded
// afterwards from that picture in memory, lands in the reserve the first writing left. Then the
// photo recorder's pipeline (its own preview, picture object and picture contexts): a photo and a
// burst of three as valid as the others, the same stages heard; the burst ends in state 3 and its
// request for preview finishes the capture quietly (the one state 1 is the request's); and its
// three-picture photo, whose own thumbnail is coded into the preview's picture object after the
// capture's context has written the picture: one file as the movie recorder's.
TEST(RecCamsim, PhotosFromPreviewAreValidJpegsWithTheirThumbnails) {
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  std::string out = run_typed(b,
                              "sleep 5\nt rec photo size 2592x1944 thumb 320x240\nt rec pool\nt rec photo count 3\n"
                              "t rec photo burst 3\nt rec photo 3pic\nt rec pool\nt rec photo pipe photo\n"
                              "t rec photo pipe photo burst 3\nt rec photo pipe photo 3pic\nt rec state\n"
                              "t rec pool\nt rec mjpeg 3\nt rec pool\n",
                              0);
  std::string tail = out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  const size_t mjpeg_at = out.find("a:\\> t rec mjpeg 3");
  ASSERT_NE(mjpeg_at, std::string::npos) << tail;
  const std::string photos_out = out.substr(0, mjpeg_at);
  size_t one = out.find("photo: D:\\DCIM\\100MEDIA\\FILE0001.JPG, recorder state 1");
  size_t three = out.find("photo: D:\\DCIM\\100MEDIA\\FILE0004.JPG, recorder state 1");
  ASSERT_NE(one, std::string::npos) << tail;
  ASSERT_NE(three, std::string::npos) << tail;
  std::vector<std::string> first = host_messages(out, out.find("t rec photo size"), one);
  EXPECT_TRUE(in_order(first, {"00000004", "40030004", "40030005", "40030006", "40030007", "00000012", "00000001"}))
      << ::testing::PrintToString(first);
  EXPECT_TRUE(in_order(first, {"40030003", "00000001"})) << "the file before the preview";
  size_t burst = out.find("burst of 3: recorder state 3 after it");
  ASSERT_NE(burst, std::string::npos) << tail;
  std::vector<std::string> shots = host_messages(out, three, burst);
  EXPECT_TRUE(in_order(shots, {"00000004", "40030003", "00000012", "00000003", "00000004", "40030003", "00000012",
                               "00000003", "00000004", "40030003", "00000012", "00000003", "00000001"}))
      << ::testing::PrintToString(shots);
  size_t shared = out.find("photo: D:\\DCIM\\100MEDIA\\FILE0008.JPG, recorder state 1");
  ASSERT_NE(shared, std::string::npos) << tail;
  std::vector<std::string> both = host_messages(out, out.find("t rec photo 3pic"), shared);
  EXPECT_TRUE(in_order(both, {"00000004", "00000012", "40030007", "40030003", "00000001", "40030003"}))
      << ::testing::PrintToString(both);
  EXPECT_EQ(count_of(out, "3 JPEG mode turned on"), 4) << "each file written, then reopened for its thumbnail";
  std::vector<std::string> pools = pool_answers(out);
  ASSERT_EQ(pools.size(), 4u);
  EXPECT_EQ(pools[1], pools[0]) << "the shared file's thumbnail object outlived its picture";
  EXPECT_EQ(count_of(photos_out, "recorder: host message 0x40030003"), 13)
      << "one per capture and per burst picture, two for each three-picture file";
  size_t pipe_one = out.find("photo: D:\\DCIM\\100MEDIA\\FILE0009.JPG, recorder state 1");
  ASSERT_NE(pipe_one, std::string::npos) << tail;
  std::vector<std::string> own = host_messages(out, out.find("t rec photo pipe photo"), pipe_one);
  EXPECT_TRUE(in_order(own, {"00000000", "00000001", "00000004", "40030004", "40030005", "40030006", "00000012",
                             "40030007", "00000001"}))
      << "the movie recorder idle, the photo recorder's preview and capture: " << ::testing::PrintToString(own);
  EXPECT_TRUE(in_order(own, {"40030004", "40030003"})) << ::testing::PrintToString(own);
  size_t pipe_burst = out.find("burst of 3: recorder state 3 after it", pipe_one);
  ASSERT_NE(pipe_burst, std::string::npos) << tail;
  std::vector<std::string> own_shots = host_messages(out, pipe_one, pipe_burst);
  EXPECT_TRUE(in_order(own_shots, {"00000004", "40030003", "00000012", "00000003", "00000004", "40030003", "00000012",
                                   "00000003", "00000004", "40030003", "00000012", "00000003", "00000001"}))
      << ::testing::PrintToString(own_shots);
  auto last_flock = std::find(own_shots.rbegin(), own_shots.rend(), "00000003");
  EXPECT_EQ(std::count(own_shots.rbegin(), last_flock, "00000001"), 1) << "the burst's end tells no state of its own";
  EXPECT_NE(out.find("photo: D:\\DCIM\\100MEDIA\\FILE0012.JPG, recorder state 1", pipe_burst), std::string::npos)
      << tail;
  size_t pipe_shared = out.find("photo: D:\\DCIM\\100MEDIA\\FILE0013.JPG, recorder state 1", pipe_burst);
  ASSERT_NE(pipe_shared, std::string::npos) << tail;
  std::vector<std::string> own_both = host_messages(out, out.find("t rec photo pipe photo 3pic"), pipe_shared);
  EXPECT_TRUE(in_order(own_both, {"00000004", "00000012", "40030007", "40030003", "00000001", "40030003"}))
      << ::testing::PrintToString(own_both);
  EXPECT_EQ(count_of(out, "recorder: host message 0x4006"), 0) << "no storage or mux failure";
  // The motion-JPEG capture (from idle: the preview first): three pictures into three files, the
  // capture in state 4 until its context has written them (0x40030005 before each), then its end
  // (0x40030003) and preview; its object gone with it.
  size_t mjpeg_done = out.find("mjpeg: 3 files, 0 dropped, last D:\\DCIM\\100MEDIA\\FILE0016.JPG, recorder state 1");
  ASSERT_NE(mjpeg_done, std::string::npos) << tail;
  std::vector<std::string> mjpeg = host_messages(out, mjpeg_at, mjpeg_done);
  EXPECT_EQ(mjpeg, (std::vector<std::string>{"00000001", "00000004", "40030005", "40030005", "40030005", "40030003",
                                             "00000001"}))
      << ::testing::PrintToString(mjpeg);
  EXPECT_EQ(pools[3], pools[2]) << "the capture's picture object went with its context";

  std::istringstream names(output_of("mdir -b -i '" + b.card + "' ::/DCIM/100MEDIA | grep -v '/$'"));
  std::vector<std::string> photos;
  for (std::string l; std::getline(names, l);) photos.push_back(l.substr(l.rfind('/') + 1));
  ASSERT_EQ(photos, (std::vector<std::string>{"FILE0001.JPG", "FILE0002.JPG", "FILE0003.JPG", "FILE0004.JPG",
                                              "FILE0005.JPG", "FILE0006.JPG", "FILE0007.JPG", "FILE0008.JPG",
                                              "FILE0009.JPG", "FILE0010.JPG", "FILE0011.JPG", "FILE0012.JPG",
                                              "FILE0013.JPG", "FILE0014.JPG", "FILE0015.JPG", "FILE0016.JPG"}));
  std::set<std::string> motion;
  for (const std::string& p : {"FILE0014.JPG", "FILE0015.JPG", "FILE0016.JPG"}) {
    SCOPED_TRACE(p);
    std::string f = b.dir + "/" + p;
    ASSERT_EQ(system(("mcopy -n -i '" + b.card + "' ::/DCIM/100MEDIA/" + p + " '" + f + "'").c_str()), 0);
    EXPECT_EQ(output_of("exiftool -validate -warning -a -s -s -s '" + f + "'"), "OK\n");
    EXPECT_EQ(output_of("djpeg -pnm '" + f + "' | head -c 20 | sed -n 2p"), "1280 720\n") << "the encoding's size";
    motion.insert(output_of("djpeg -pnm '" + f + "' | md5sum"));
  }
  EXPECT_EQ(motion.size(), 3u) << "a picture a frame (the scene's clock moves)";
  photos.resize(13);
  for (const std::string& p : photos) {
    // The photo recorder's burst: its first and last pictures (the tools take a second a file).
    if (p == "FILE0010.JPG" || p == "FILE0011.JPG") continue;
    SCOPED_TRACE(p);
    std::string f = b.dir + "/" + p;
    ASSERT_EQ(system(("mcopy -n -i '" + b.card + "' ::/DCIM/100MEDIA/" + p + " '" + f + "'").c_str()), 0);
    EXPECT_EQ(output_of("exiftool -validate -warning -a -s -s -s '" + f + "'"), "OK\n");
    std::string size = p == "FILE0001.JPG" ? "2592 1944" : "1280 724";
    EXPECT_EQ(output_of("djpeg -pnm '" + f + "' | head -c 20 | sed -n 2p"), size + "\n");
    // The first asked for a larger thumbnail; the rest have the default again.
    std::string thumb = p == "FILE0001.JPG" ? "320 240" : "160 120";
    // The thumbnail and the preview picture out of one exiftool run (a file each; the preview's only
    // where the photo holds one).
    const std::string stem = b.dir + "/" + p.substr(0, p.size() - 4);
    EXPECT_EQ(output_of("exiftool -q -b -W '" + b.dir + "/%f.%t.jpg' -ThumbnailImage -PreviewImage '" + f + "'"), "");
    EXPECT_EQ(output_of("djpeg -pnm '" + stem + ".ThumbnailImage.jpg' | head -c 15 | sed -n 2p"), thumb + "\n");
    EXPECT_NE(output_of("exiv2 '" + f + "'").find("Thumbnail       : image/jpeg"), std::string::npos);
    std::string nail = p == "FILE0008.JPG" || p == "FILE0013.JPG" ? "640 480\n" : "";
    EXPECT_EQ(output_of("djpeg -pnm '" + stem + ".PreviewImage.jpg' 2>/dev/null | head -c 15 | sed -n 2p"), nail);
  }
  EXPECT_EQ(system(("fsck.fat -n '" + b.card + "' >/dev/null 2>&1").c_str()), 0);
}

// A photo whose size in KB and 1024 more exceed the card's free space: the picture context drops it
// (no file on the card), the state manager's 0xba000086 reaches the application as 0x40060003, the
// capture still ends in preview with its 0x40030003.
TEST(RecCamsim, APhotoPastTheFreeSpaceLeavesNoFile) {
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  // The card with 700 KB left: less than a 5-megapixel picture and its 1024 KB.
  std::string big = b.dir + "/big.bin";
  ASSERT_EQ(system(("truncate -s $(( $(mdir -i '" + b.card + "' :: | sed -n 's/ *\\([0-9 ]*\\) bytes free/\\1/p' | " +
                    "tr -d ' ') - 700 * 1024 )) '" + big + "' && mcopy -i '" + b.card + "' '" + big + "' ::/BIG.BIN")
                       .c_str()),
            0);
  std::string out = run_typed(b, "sleep 5\nt rec photo size 2592x1944\nt rec state\n", 0);
  std::string tail = out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  size_t refused = out.find("photo refused: not enough free space");
  ASSERT_NE(refused, std::string::npos) << tail;
  EXPECT_NE(out.find("encoded jpeg size > freespace!"), std::string::npos);
  std::vector<std::string> got = host_messages(out, out.find("t rec photo"), refused);
  EXPECT_TRUE(in_order(got, {"00000004", "40060003", "40030003", "00000001"})) << ::testing::PrintToString(got);
  EXPECT_NE(out.find("recorder state 1", refused), std::string::npos);
  EXPECT_EQ(output_of("mdir -b -i '" + b.card + "' ::/DCIM/100MEDIA 2>/dev/null | grep -c JPG"), "0\n");
  EXPECT_EQ(system(("fsck.fat -n '" + b.card + "' >/dev/null 2>&1").c_str()), 0);
}

// Pictures taken while recording: each request one JPEG file beside the movie (exiftool validates
// it, djpeg decodes it at the recording's size), a picture already written never again; the movie
// keeps every frame the encoder made (ffprobe counts them, ffmpeg decodes them without an error).
TEST(RecCamsim, PicturesTakenWhileRecordingAreJpegsBesideAWholeMovie) {
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  // Then the movie played and paused a second in: the picture on show becomes a photo (the playback
  // capture), the panel's screenshot taken while it is still on show.
  std::string out =
      run_typed(b,
                "sleep 5\nt rec start 240\nsleep 1\nt rec piv\nt rec piv\nsleep 1\nt rec stop\n"
                "t rec pbcap\nsleep 1\nt play D:\\DCIM\\100MEDIA\\FILE0001.MP4 pause 1\nt rec pbcap\nsleep 5\n"
                "t rec pbcap side\n",
                0, false, "18 screenshot lcd paused\n");
  std::string tail = out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  EXPECT_NE(out.find("piv: D:\\DCIM\\100MEDIA\\FILE0002.JPG"), std::string::npos) << tail;
  EXPECT_NE(out.find("piv: D:\\DCIM\\100MEDIA\\FILE0003.JPG"), std::string::npos) << tail;
  size_t at = out.find("recorder state 1, ");
  ASSERT_NE(at, std::string::npos) << tail;
  unsigned files = 0, frames = 0, encoded = 0;
  ASSERT_EQ(sscanf(out.c_str() + at, "recorder state 1, %u files, %u frames, %u encoded", &files, &frames, &encoded),
            3);
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(frames, encoded);
  std::vector<std::string> jpgs = rec_card_movies(b.card, "JPG");
  std::sort(jpgs.begin(), jpgs.end());
  EXPECT_EQ(jpgs, (std::vector<std::string>{"FILE0002.JPG", "FILE0003.JPG", "FILE0004.JPG"}));
  for (const char* p : {"FILE0002.JPG", "FILE0003.JPG"}) {
    SCOPED_TRACE(p);
    std::string f = rec_card_copy(b.card, std::string("DCIM/100MEDIA/") + p, std::string("piv_") + p);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(output_of("exiftool -validate -warning -a -s -s -s '" + f + "'"), "OK\n");
    EXPECT_EQ(output_of("djpeg -pnm '" + f + "' | head -c 20 | sed -n 2p"), "320 240\n");
  }
  std::string movie = rec_card_copy(b.card, "DCIM/100MEDIA/FILE0001.MP4", "piv_FILE0001.MP4");
  ASSERT_FALSE(movie.empty());
  EXPECT_EQ(output_of("ffprobe -v error -show_entries stream=nb_frames -of default=nw=1:nk=1 '" + movie + "'"),
            std::to_string(encoded) + "\n");
  EXPECT_EQ(system(("ffmpeg -v error -xerror -i '" + movie + "' -f null - >/dev/null 2>&1").c_str()), 0);
  // The playback capture: refused without a paused movie, then the paused picture as a photo with its
  // thumbnail, the picture the panel shows.
  EXPECT_NE(out.find("pbcap refused: no paused movie"), std::string::npos) << tail;
  EXPECT_NE(out.find("pbcap: D:\\DCIM\\100MEDIA\\FILE0004.JPG"), std::string::npos) << tail;
  std::string shot = rec_card_copy(b.card, "DCIM/100MEDIA/FILE0004.JPG", "pbcap_FILE0004.JPG");
  ASSERT_FALSE(shot.empty());
  EXPECT_EQ(output_of("exiftool -validate -warning -a -s -s -s '" + shot + "'"), "OK\n");
  EXPECT_EQ(output_of("djpeg -pnm '" + shot + "' | head -c 20 | sed -n 2p"), "320 240\n");
  EXPECT_EQ(output_of("exiv2 -pp '" + shot + "' 2>&1 | grep -c '160x120'"), "1\n");
  std::string r = output_of("ffmpeg -v info -i '" + b.dir + "/paused.png' -i '" + shot +
                            "' -lavfi '[0:v]scale=160:120:flags=area,format=rgb24[p];[1:v]scale=160:120:flags=area,"
                            "format=rgb24[q];[p][q]psnr' -frames:v 1 -f null - 2>&1");
  size_t avg = r.find("average:");
  ASSERT_NE(avg, std::string::npos) << r;
  EXPECT_GE(atof(r.c_str() + avg + 8), 34.0) << "the photo is the picture on the panel, in its range";
  // The same picture as the movie's side file: its THM beside it, a 160x120 picture (the console's line
  // read with the debug prints taken out: one may fall inside it).
  EXPECT_NE(without_debug_prints(out).find("pbcap: D:\\DCIM\\100MEDIA\\FILE0001.THM"), std::string::npos) << tail;
  std::string side = rec_card_copy(b.card, "DCIM/100MEDIA/FILE0001.THM", "pbcap_FILE0001.THM");
  ASSERT_FALSE(side.empty());
  EXPECT_EQ(output_of("djpeg -pnm '" + side + "' | head -c 20 | sed -n 2p"), "160 120\n");
}

// The raw picture of a capture from preview: the three addresses (raw, Y, UV) come back, the raw
// picture is width x height x 2 bytes (written to the card by the console), no photo file is made,
// and its end leaves the recorder in preview for the next photo. That raw picture, read back from
// the card by the image pipeline's raw encode (its samples the sensor's 10 bits), becomes a photo of
// the scene the camera's own photo shows; a file that is not there, a picture larger than the raw
// buffer or a recorder out of its preview is refused with no file made, and the capture leaves the IAV
// pool as it found it.
TEST(RecCamsim, TheRawPictureReturnsItsAddressesAndTwoBytesAPixel) {
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  std::string out =
      run_typed(b,
                "sleep 5\nt rec raw\nt rec photo\ncp D:\\RAW.RAW D:\\FILE0001.raw\nt rec pool\n"
                "t img -raw_enc D:\\FILE0001.raw 1280 720 3 10\nt rec pool\nt img -raw_enc D:\\NONE.raw "
                "1280 720\nt img -raw_enc D:\\FILE0001.raw 4000 4000\nt rec idle\nt img -raw_enc D:\\FILE0001.raw 1280 "
                "720 3 10\nt rec raw size 640x360 quality 3 4\nt rec state\n",
                0);
  std::string tail = out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  size_t at = out.find("raw: 0x");
  ASSERT_NE(at, std::string::npos) << tail;
  unsigned raw = 0, y = 0, uv = 0, w = 0, h = 0, bytes = 0;
  int state = -1;
  ASSERT_EQ(sscanf(out.c_str() + at, "raw: 0x%x 0x%x 0x%x, %ux%u, %u bytes in D:\\RAW.RAW, recorder state %d", &raw, &y,
                   &uv, &w, &h, &bytes, &state),
            7)
      << out.substr(at, 200);
  EXPECT_NE(raw, 0u);
  EXPECT_NE(y, 0u);
  EXPECT_NE(uv, 0u);
  EXPECT_GT(w * h, 0u);
  EXPECT_EQ(bytes, w * h * 2);
  EXPECT_EQ(state, 1);
  std::string copy = b.dir + "/RAW.RAW";
  ASSERT_EQ(system(("mcopy -n -i '" + b.card + "' ::/RAW.RAW '" + copy + "'").c_str()), 0);
  EXPECT_EQ(output_of("stat -c %s '" + copy + "'"), std::to_string(w * h * 2) + "\n");
  EXPECT_NE(output_of("od -An -v -tu2 -w2 '" + copy + "' | sort -u | wc -l"), "1\n") << "the sensor's picture";
  EXPECT_NE(out.find("photo: D:\\DCIM\\100MEDIA\\FILE0001.JPG, recorder state 1"), std::string::npos) << tail;

  ASSERT_EQ(w, 1280u);
  ASSERT_EQ(h, 720u);
  EXPECT_NE(out.find("raw encode: " + std::to_string(bytes)), std::string::npos) << tail;
  EXPECT_EQ(count_of(out, "raw encode: -"), 3) << "the missing file, the picture past the buffer, the idle recorder";
  EXPECT_EQ(count_of(out, "raw encode: the recorder is not in preview (state 0)"), 1) << "refused at once";
  // The raw encode's quick view: the 16:9 picture letter-boxed in the 4:3 panel's 360 x 240 window.
  EXPECT_EQ(count_of(out, "rec capture: quick view 360x180 at 0,30"), 1) << tail;
  EXPECT_EQ(output_of("mdir -b -i '" + b.card + "' ::/DCIM/100MEDIA | grep -c JPG"), "2\n") << "one photo each";
  std::vector<std::string> pools = pool_answers(out);
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools[1], pools[0]);
  std::string coded = rec_card_copy(b.card, "DCIM/100MEDIA/FILE0002.JPG", "raw_encoded.jpg");
  std::string photo = rec_card_copy(b.card, "DCIM/100MEDIA/FILE0001.JPG", "photo.jpg");
  ASSERT_FALSE(coded.empty());
  ASSERT_FALSE(photo.empty());
  EXPECT_EQ(output_of("exiftool -validate -warning -a -s -s -s '" + coded + "'"), "OK\n");
  EXPECT_EQ(output_of("djpeg -pnm '" + coded + "' | head -c 20 | sed -n 2p"), "1280 720\n");
  EXPECT_EQ(output_of("exiftool -b -ThumbnailImage '" + coded + "' | djpeg -pnm | head -c 15 | sed -n 2p"),
            "160 120\n");
  // The photo came a second later (its own exposure; the scene's square and clock had moved on): the
  // two compared over the scene's still part, the colour bars and the grey steps.
  std::string r = output_of("ffmpeg -v info -i '" + coded + "' -i '" + photo +
                            "' -lavfi '[0:v]crop=1280:300:0:40,format=rgb24[p];[1:v]crop=1280:300:0:40,format=rgb24[q];"
                            "[p][q]psnr' -frames:v 1 -f null - 2>&1");
  size_t avg = r.find("average:");
  ASSERT_NE(avg, std::string::npos) << r;
  EXPECT_GE(atof(r.c_str() + avg + 8), 25.0) << "the raw encode shows the scene the photo shows";

  // With a capture size for raw pictures set the raw picture stays the sensor's frame and its capture
  // codes at that size: the DSP reports the coded picture's planes a 640 x 360 luma plane apart
  // (before, the still's size: the mode's output, 1280 x 724). The raw-quality pair is kept and shown.
  EXPECT_EQ(uv - y, 1280u * 724u) << "the first capture at the still's size";
  size_t again = out.find("raw: 0x", at + 1);
  ASSERT_NE(again, std::string::npos) << tail;
  unsigned y2 = 0, uv2 = 0, w2 = 0, h2 = 0, bytes2 = 0;
  ASSERT_EQ(sscanf(out.c_str() + again, "raw: 0x%*x 0x%x 0x%x, %ux%u, %u bytes", &y2, &uv2, &w2, &h2, &bytes2), 5)
      << out.substr(again, 200);
  EXPECT_EQ(w2 * h2, 1280u * 720u) << "the sensor's frame";
  EXPECT_EQ(bytes2, w2 * h2 * 2);
  EXPECT_EQ(uv2 - y2, 640u * 360u) << "coded at the raw capture size";
  EXPECT_NE(out.find("raw capture: size 640x360, quality 3 4"), std::string::npos) << tail;
}

// "t rec sound": the sound recorder's WAV files (10 s of PCM, then of IMA-ADPCM) of the microphone's
// 440 Hz tone. Each file is made and closed once; soxi and ffprobe read a 48 kHz WAV of the coding's
// format tag, 10 s long within one block of the coding; sox finds the tone, which runs on from block
// to block; fsck.fat finds the card clean. The camera plays each back (t play): the speaker sounds
// ffmpeg's decode of the file to its end; an AC-3 file, which the audio decoder does not take, is
// reported unusable (its file information) and not played.
TEST(RecCamsim, TheSoundRecordersWavFilesHoldTheMicrophonesTone) {
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  ASSERT_EQ(system(("cd '" + b.dir +
                    "' && ffmpeg -v error -y -f lavfi -i sine=f=1000:r=48000:d=2 -ac 2 -c:a ac3 -b:a 192k -f ac3 "
                    "X.AC3 && mcopy -o -i '" +
                    b.card + "' X.AC3 ::/")
                       .c_str()),
            0);
  // The console takes the recorder once the application's start is over: that start sets every
  // recorder's muxers and audio coding (its container), which would land in the middle of the
  // console's sound set-up if typed while the application starts.
  std::ofstream(b.dir + "/typed.txt") << "t app wait 16 ready\nt rec sound 10\nt rec sound 10 adpcm\n"
                                         "t play D:\\DCIM\\100MEDIA\\FILE0001.WAV\nsleep 1\n"
                                         "t play D:\\DCIM\\100MEDIA\\FILE0002.WAV\nt play d:\\X.AC3\n";
  std::string out = output_of(
      std::string(CAMSIM_PATH) + " --direct --board " + b.board + " --for 62 --debug-print --mic tone:440 --speaker " +
      b.dir + "/spk.wav --speaker-timeline --console " + b.dir + "/typed.txt 2>'" + b.dir + "/debug.txt' </dev/null");
  // The debug prints apart from the console's lines (they would land inside them).
  std::string debug = output_of("cat '" + b.dir + "/debug.txt'");
  std::string tail = out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  struct coding {
    const char* name;
    const char* probed;   // codec, tag, rate, channels
    uint32_t channels;
    double block_s;   // the samples of one frame
  };
  const coding files[] = {
      {"FILE0001.WAV", "pcm_s16le,0x0001,48000,2", 2, 1024 / 48000.0},
      {"FILE0002.WAV", "adpcm_ima_wav,0x0011,48000,1", 1, 2041 / 48000.0},
  };
  std::vector<int16_t> spk = wav_left(b.dir + "/spk.wav");
  for (const coding& c : files) {
    SCOPED_TRACE(c.name);
    std::string name = std::string("D:\\DCIM\\100MEDIA\\") + c.name;
    EXPECT_EQ(count_of(debug, name + " created"), 1) << tail;
    EXPECT_EQ(count_of(debug, name + " closed"), 1) << tail;
    EXPECT_EQ(count_of(out, "sound recorder state 0, " + name), 1) << tail;
    std::string f = b.dir + "/" + c.name;
    ASSERT_EQ(system(("mcopy -n -i '" + b.card + "' ::/DCIM/100MEDIA/" + c.name + " '" + f + "'").c_str()), 0);
    EXPECT_EQ(
        output_of("ffprobe -v error -show_entries stream=codec_name,codec_tag,sample_rate,channels -of csv=p=0 '" + f +
                  "'"),
        std::string(c.probed) + "\n");
    EXPECT_EQ(output_of("soxi -r '" + f + "'"), "48000\n");
    EXPECT_EQ(output_of("soxi -c '" + f + "'"), std::to_string(c.channels) + "\n");
    EXPECT_NEAR(atof(output_of("soxi -D '" + f + "'").c_str()), 10.0, c.block_s);
    for (const char* at : {"1", "5", "8.5"}) {
      std::string stat = output_of("sox '" + f + "' -n remix 1 trim " + at + " 1 stat 2>&1");
      size_t r = stat.find("Rough   frequency:");
      ASSERT_NE(r, std::string::npos) << stat;
      EXPECT_NEAR(atoi(stat.c_str() + r + 18), 440, 10) << at << " s in: " << stat;
    }
    // A tone that runs on: 440 Hz and nothing else over the whole file (a repeated or lost block
    // would spread its energy).
    std::string spread = output_of("sox '" + f + "' -n remix 1 trim 0.1 9.8 sinc 1000 stat 2>&1");
    size_t rms = spread.find("RMS     amplitude:");
    ASSERT_NE(rms, std::string::npos) << spread;
    EXPECT_LT(atof(spread.c_str() + rms + 18), 0.01) << spread;
    // Played back: from the play's return to the sound's end, as ffmpeg decodes the file.
    size_t at = out.find("play: " + name + ": open and play 0 at ");
    ASSERT_NE(at, std::string::npos) << tail;
    unsigned open_ms = 0, returned_ms = 0;
    ASSERT_EQ(sscanf(out.c_str() + at + 6 + name.size(), ": open and play 0 at %u ms, returned at %u ms", &open_ms,
                     &returned_ms),
              2);
    EXPECT_NE(out.find("play: " + name + " played", at), std::string::npos) << tail;
    std::vector<int16_t> ref = ffmpeg_mono(f, 48000);
    sound_match m = rec_match_sound(spk, size_t(returned_ms - 60) * 48, ref);
    EXPECT_GT(m.correlation, 0.99);
    EXPECT_NEAR(m.level_db, 0, 0.5);
    EXPECT_EQ(m.gap, 0u);
  }
  EXPECT_EQ(count_of(out, "play: d:\\X.AC3: unusable (codec type 0x50)"), 1) << tail;
  EXPECT_EQ(count_of(out, "play: d:\\X.AC3: open"), 0) << tail;
  EXPECT_EQ(system(("fsck.fat -n '" + b.card + "' >/dev/null 2>&1").c_str()), 0);
}

namespace {

// The median luma of each row of a screenshot.
std::vector<int> row_medians(const std::string& png, int* width) {
  std::string grey = judge_bytes("ffmpeg -v error -threads 1 -i '" + png + "' -f rawvideo -pix_fmt gray -");
  std::string size = output_of("ffprobe -v error -show_entries stream=width -of csv=p=0 '" + png + "'");
  int w = atoi(size.c_str());
  *width = w;
  std::vector<int> rows;
  if (w <= 0) return rows;
  for (size_t at = 0; at + static_cast<size_t>(w) <= grey.size(); at += static_cast<size_t>(w)) {
    std::vector<unsigned char> r(grey.begin() + static_cast<std::ptrdiff_t>(at),
                                 grey.begin() + static_cast<std::ptrdiff_t>(at) + w);
    std::nth_element(r.begin(), r.begin() + w / 2, r.end());
    rows.push_back(r[static_cast<size_t>(w) / 2]);
  }
  return rows;
}

}   // namespace

// The preview on the panel (4:3): a 16:9 recording is letter-boxed, black bands of an eighth of the
// height above and below the picture (3/4 of the height shown); a 4:3 recording fills the panel.
TEST(RecCamsim, AWidePreviewIsLetterBoxedOnThePanel) {
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  std::string out =
      run_typed(b, "sleep 8\nt rec start 720\nsleep 3\nt rec stop\nt rec start 240\nsleep 3\nt rec stop\n", 17, true,
                "10 screenshot lcd wide\n14.5 screenshot lcd narrow\n");
  int w = 0;
  std::vector<int> wide = row_medians(b.dir + "/wide.png", &w);
  ASSERT_EQ(wide.size(), 240u) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  const int band = 240 / 8;
  for (int y = 0; y < 240; y++) {
    bool in_band = y < band || y >= 240 - band;
    if (in_band)
      EXPECT_LE(wide[static_cast<size_t>(y)], 16) << "row " << y << " is in a band";
    else
      EXPECT_GT(wide[static_cast<size_t>(y)], 40) << "row " << y << " shows the picture";
  }
  std::vector<int> narrow = row_medians(b.dir + "/narrow.png", &w);
  ASSERT_EQ(narrow.size(), 240u);
  for (int y : {0, band / 2, 120, 240 - band / 2, 239})
    EXPECT_GT(narrow[static_cast<size_t>(y)], 40) << "row " << y << " of the 4:3 preview";
}

namespace {

// The minimum and the mean of a part of a screenshot in grey (ffmpeg's crop W:H:X:Y).
std::pair<int, double> grey_of(const std::string& png, const std::string& crop) {
  // Its bytes whole (a black pixel is a NUL).
  std::string g =
      judge_bytes("ffmpeg -v error -threads 1 -i '" + png + "' -vf crop=" + crop + ",format=gray -f rawvideo -");
  if (g.empty()) return {-1, -1};
  int least = 255;
  double sum = 0;
  for (unsigned char v : g) {
    least = std::min(least, static_cast<int>(v));
    sum += v;
  }
  return {least, sum / static_cast<double>(g.size())};
}

}   // namespace

// A processing function registered with the preview YUV processor (the console's "t rec box", as an
// application registers one) draws into the preview picture while the DSP encodes: the panel shows
// its white box over the second quarter of the picture, across and down (the LCD's 360 x 240:
// x 90-180, y 60-120), and the picture beside it as it was; once the function is disabled the panel
// shows the scene there again.
TEST(RecCamsim, APreviewProcessingFunctionsBoxIsOnThePanelWhileRecording) {
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  std::string out =
      run_typed(b, "t app wait 16 ready\nt rec box on\nt rec start 240\nsleep 2\nt rec box off\nsleep 1\nt rec stop\n",
                0, false, "after recorder state 5\n1 screenshot lcd box\nafter box off\n0.5 screenshot lcd nobox\n");
  ASSERT_NE(out.find("box on (slot 0)"), std::string::npos) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  ASSERT_NE(out.find("recorder state 1, 1 files"), std::string::npos);
  auto inside = grey_of(b.dir + "/box.png", "60:40:105:70"), beside = grey_of(b.dir + "/box.png", "60:40:200:70");
  auto inside_off = grey_of(b.dir + "/nobox.png", "60:40:105:70"),
       beside_off = grey_of(b.dir + "/nobox.png", "60:40:200:70");
  EXPECT_GE(inside.first, 240) << "the box is white all over";
  EXPECT_LT(inside_off.second, 200) << "the scene again without the function";
  EXPECT_NEAR(beside.second, beside_off.second, 3) << "the picture beside the box is the scene's";
}

// The video decoder's composite input in place of the sensor ("yuv ntsc"), one boot: the decoder,
// reset by the input's set-up, has locked again before the preview starts, and the movie holds the
// source's chart (a wide spread of luma, not the flat grey of no picture); its source going while it
// records stops the recording at once, the clip ending with its last whole group of pictures and
// playing, and the recorder in 10 (no signal); the chart's clock in the pictures advances by the frame
// time, field by field; a start without the source is refused in 10; a PAL
// source then records at 25 pictures a second. The
// recorder used to fall to 10 at the first start: the monitor's first check, before the decoder had
// locked again, reported a loss that never was.
TEST(RecCamsim, ARecordingOfTheCompositeInputHoldsItsPictureAndStopsWhenItGoes) {
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  std::string out =
      run_typed(b,
                "sleep 4\nt rec start yuv ntsc\nsleep 2\nt rec stop\nt rec start yuv ntsc\nsleep 3\nt rec state\n"
                "t rec start yuv ntsc\nt rec start yuv pal\nsleep 2\nt rec stop\n",
                0, false,
                "0 cvbs ntsc\nafter recorder state 1, 1 files\n1.5 cvbs none\nafter no signal from the video decoder\n"
                "0 cvbs pal\n");
  std::erase(out, '\r');   // the console's CR LF
  stop_line l = stop_line_of(out);
  ASSERT_EQ(l.files, 1) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  EXPECT_GT(l.frames, 50);
  EXPECT_EQ(count_of(out, "YUV signal is unlocked"), 1) << "only the source's going";
  EXPECT_EQ(answer_to(out, "t rec state"), "recorder state 10");
  EXPECT_NE(out.find("recording refused: no signal from the video decoder\nrecorder state 10"), std::string::npos);
  auto copy = [&](const char* movie) {
    std::string f = b.dir + "/" + movie;
    EXPECT_EQ(system(("mcopy -n -i '" + b.card + "' ::/DCIM/100MEDIA/" + movie + " '" + f + "'").c_str()), 0);
    EXPECT_EQ(output_of("ffmpeg -v error -xerror -threads 1 -i '" + f + "' -f null - 2>&1; echo $?"), "0\n") << movie;
    return f;
  };
  std::string chart = copy("FILE0001.MP4"), cut = copy("FILE0002.MP4");
  EXPECT_EQ(output_of("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,nb_frames -of csv=p=0 '" +
                      chart + "'"),
            "h264," + std::to_string(l.frames) + "\n");
  // Every eighth picture's luma.
  std::istringstream stats(output_of("ffprobe -v error -f lavfi -i 'movie=" + chart +
                                     ",select=not(mod(n\\,8)),signalstats' -show_entries frame_tags=lavfi.signalstats."
                                     "YMIN,lavfi.signalstats.YMAX -of csv=p=0"));
  int frames = 0;
  for (std::string line; std::getline(stats, line);) {
    int lo = 0, hi = 0;
    if (sscanf(line.c_str(), "%d,%d", &lo, &hi) != 2) continue;
    frames++;
    EXPECT_GT(hi - lo, 80) << "picture " << (frames - 1) * 8 << ": " << line;
  }
  EXPECT_EQ(frames, (l.frames + 7) / 8);
  // The chart's clock (its cells of the time in milliseconds, in the middle of the clock band) on two
  // neighbouring lines of every picture, one from each woven field: from picture to picture it advances
  // by the frame time (1001/30 ms), and the second line's field shows it 1001/60 ms later.
  FILE* p = popen(("CAM_TOOL_CACHE=off ffmpeg -v error -i '" + chart +
                   "' -vf crop=1280:2:0:430,extractplanes=y -f rawvideo - 2>/dev/null")
                      .c_str(),
                  "r");
  ASSERT_TRUE(p);
  std::vector<uint8_t> rows(2 * 1280);
  std::vector<std::array<int64_t, 2>> clocks;
  while (fread(rows.data(), 1, rows.size(), p) == rows.size()) {
    std::array<int64_t, 2> ms{-1, -1};
    for (int r = 0; r < 2; r++) {
      auto cell = [&](int i) { return rows[r * 1280 + static_cast<int>((0.30 + (i + 0.5) * 0.40 / 34) * 1280)]; };
      if (cell(0) < cell(33) + 100) continue;   // no start and end cell
      int64_t v = 0;
      for (int i = 1; i < 33; i++) v = v << 1 | (cell(i) > (cell(0) + cell(33)) / 2 ? 1 : 0);
      ms[r] = v;
    }
    clocks.push_back(ms);
  }
  pclose(p);
  ASSERT_EQ(clocks.size(), static_cast<size_t>(l.frames));
  for (size_t i = 0; i < clocks.size(); i++) {
    ASSERT_GE(clocks[i][0], 0) << "picture " << i;
    EXPECT_TRUE(clocks[i][1] - clocks[i][0] == 16 || clocks[i][1] - clocks[i][0] == 17) << "picture " << i;
    if (i > 0) EXPECT_TRUE(clocks[i][0] - clocks[i - 1][0] == 33 || clocks[i][0] - clocks[i - 1][0] == 34) << i;
  }
  // The cut clip: the muxer ends it at its last key frame's group (M 3: the key frame and the two
  // pictures coded after it).
  std::istringstream keys(
      output_of("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 '" + cut + "'"));
  int packets = 0, last_key = -1;
  for (std::string line; std::getline(keys, line); packets++)
    if (line.find('K') != std::string::npos) last_key = packets;
  EXPECT_GT(packets, 30);
  EXPECT_EQ(packets - last_key, 3);
  // A PAL source records at its 25 pictures a second: the file's rate, and its length by it.
  stop_line pal = stop_line_of(out.substr(out.find("> t rec start yuv pal")));
  ASSERT_GT(pal.frames, 25) << out.substr(out.find("> t rec start yuv pal"));
  std::string third = copy("FILE0003.MP4");
  EXPECT_EQ(output_of("ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate,nb_frames -of csv=p=0 '" +
                      third + "'"),
            "25/1," + std::to_string(pal.frames) + "\n");
}
