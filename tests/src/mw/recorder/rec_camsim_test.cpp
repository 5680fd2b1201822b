// A recording as a user makes one: camsim boots the camera with a card in its board directory, the
// console script records 11 s in 3 s splits; the files on the card are judged by mdir, ffprobe and
// fsck.fat.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rec_fixture.h"
#include "tests/harness/scratch_dir.h"

namespace {

// camsim's console output carries NULs (the terminal's padding): dropped.
std::string output_of(const std::string& cmd) { return rec_tool(cmd + " | tr -d '\\000'"); }

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// A board directory with a FAT32 card, in a scratch directory of its own.
struct camsim_board {
  std::string dir, board, card;
};
bool make_board(camsim_board* b) {
  b->dir = scratch_dir("rec_camsim");
  b->board = b->dir + "/b";
  b->card = b->board + "/sdcard.img";
  return mkdir(b->board.c_str(), 0755) == 0 &&
         system(("truncate -s 64M '" + b->card + "' && mkfs.fat -F 32 '" + b->card + "' >/dev/null").c_str()) == 0;
}

// camsim's console output for the typed lines, run for the given simulated seconds.
std::string run_typed(const camsim_board& b, const std::string& typed, int seconds) {
  std::ofstream(b.dir + "/typed.txt") << typed;
  return output_of(std::string(CAMSIM_PATH) + " --direct --board " + b.board + " --for " + std::to_string(seconds) +
                   " --debug-print --console " + b.dir + "/typed.txt 2>&1 </dev/null");
}

TEST(RecCamsim, ElevenSecondsInThreeSecondSplitsGiveFourFilesThatAddUp) {
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  const std::string &dir = b.dir, &card = b.card;
  // The card is mounted some seconds after power-on; the split mode is 3 (every file from time 0).
  std::string out = run_typed(b, "sleep 5\nt rec start 240 split 3 mode 3\nsleep 11\nt rec stop\n", 20);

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
  std::istringstream names(output_of("mdir -b -i '" + card + "' ::/DCIM/100MEDIA"));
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
}

// The console's second stream: "second 160x120" records FILE0001_SMALL.MP4 beside FILE0001.MP4,
// and the stop reports its frames, as many as the main file's.
TEST(RecCamsim, TheConsolesSecondStreamIsASmallerFileBesideTheMainOne) {
  camsim_board b;
  ASSERT_TRUE(make_board(&b));
  std::string out = run_typed(b, "sleep 5\nt rec start 240 second 160x120 second-rate 300\nsleep 2\nt rec stop\n", 12);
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
  EXPECT_EQ(system(("fsck.fat -n '" + b.card + "' >/dev/null 2>&1").c_str()), 0);
}

}   // namespace
