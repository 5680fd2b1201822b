// AVI recordings as a user makes them: camsim boots the camera with a card in its board directory,
// the console records 7 s of 240-line video with AAC sound in 3 s splits as AVI; every file is judged
// by ffprobe, ffmpeg, mediainfo and exiftool, the frames add up to those encoded, and fsck.fat
// finds the card clean. The console then plays the second file (the recording's first segment
// after its first), paused after a second: the panel shows ffmpeg's picture of that moment. A clip
// with PCM sound plays with its tone at the speaker.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rec_fixture.h"
#include "tests/harness/scratch_dir.h"

namespace {

std::string console_of(const std::string& cmd) { return rec_tool(cmd + " | tr -d '\\000'"); }

TEST(AviCamsim, SplitRecordingsAreWholeAviFilesThatAddUp) {
  std::string dir = scratch_dir("avi_camsim"), board = dir + "/b", card = board + "/sdcard.img";
  ASSERT_EQ(mkdir(board.c_str(), 0755), 0);
  ASSERT_EQ(system(("truncate -s 64M '" + card + "' && mkfs.fat -F 32 '" + card + "' >/dev/null").c_str()), 0);
  std::ofstream(dir + "/typed.txt") << "sleep 5\nt rec start 240 split 3 mode 3 fmt avi sound on\nsleep 7\nt rec stop\n"
                                       "sleep 1\nt play D:\\DCIM\\100MEDIA\\FI010001.AVI pause 1\n";
  std::ofstream(dir + "/events.txt") << "20 screenshot lcd paused\n";
  std::string out =
      console_of(std::string(CAMSIM_PATH) + " --direct --board " + board + " --for 21 --screenshot-dir " + dir +
                 " --events " + dir + "/events.txt --console " + dir + "/typed.txt 2>&1 </dev/null");
  size_t at = out.find("recorder state 1, ");
  ASSERT_NE(at, std::string::npos) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  unsigned files = 0, frames = 0, encoded = 0;
  ASSERT_EQ(sscanf(out.c_str() + at, "recorder state 1, %u files, %u frames, %u encoded", &files, &frames, &encoded),
            3);
  EXPECT_EQ(files, 3u);
  EXPECT_EQ(frames, encoded);
  std::istringstream names(console_of("mdir -b -i '" + card + "' ::/DCIM/100MEDIA | grep -v '/$'"));
  std::vector<std::string> movies;
  for (std::string l; std::getline(names, l);) movies.push_back(l.substr(l.rfind('/') + 1));
  ASSERT_EQ(movies.size(), 3u) << "only the movies, no index left";
  EXPECT_EQ(movies[0], "FILE0001.AVI");
  unsigned sum = 0;
  for (const std::string& m : movies) {
    SCOPED_TRACE(m);
    std::string f = dir + "/" + m;
    ASSERT_EQ(system(("mcopy -n -i '" + card + "' ::/DCIM/100MEDIA/" + m + " '" + f + "'").c_str()), 0);
    std::string q = " '" + f + "' 2>&1";
    EXPECT_EQ(console_of("ffprobe -v error -show_entries stream=codec_name -of default=nw=1:nk=1" + q), "h264\naac\n");
    EXPECT_EQ(console_of("ffmpeg -v error -xerror -threads 1 -i '" + f + "' -f null - 2>&1; echo $?"), "0\n");
    std::string counts = console_of(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_frames,nb_read_frames -of csv=p=0" +
        q);
    unsigned named = 0, read = 0;
    ASSERT_EQ(sscanf(counts.c_str(), "%u,%u", &named, &read), 2) << counts;
    EXPECT_EQ(read, named) << "every frame the index names is read";
    sum += named;
    EXPECT_EQ(console_of("mediainfo --Inform='General;%Format%' '" + f + "'"), "AVI\n");
    std::string date = console_of("exiftool -s -s -s -DateCreated" + q);
    EXPECT_EQ(date.size(), 11u) << date;   // "YYYY:MM:DD" from the camera's clock
  }
  EXPECT_EQ(sum, frames);
  EXPECT_EQ(system(("fsck.fat -n '" + card + "' >/dev/null 2>&1").c_str()), 0);
  // The paused play (a second in): the picture on the panel against ffmpeg's of the same frame (both
  // scaled to 160 x 120), and against the one of half a second.
  at = out.find("play: paused after ");
  ASSERT_NE(at, std::string::npos) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  unsigned shown = 0;
  ASSERT_EQ(sscanf(out.c_str() + at, "play: paused after %u pictures", &shown), 1);
  ASSERT_GE(shown, 31u);
  auto psnr = [&](unsigned n) {
    std::string r =
        console_of("ffmpeg -v info -i '" + dir + "/paused.png' -i '" + dir + "/" + movies[1] +
                   "' -lavfi '[0:v]scale=160:120:flags=area,format=rgb24[p];[1:v]select=eq(n\\," + std::to_string(n) +
                   "),scale=160:120:flags=area,format=rgb24[q];[p][q]psnr' -frames:v 1 -f null - 2>&1");
    size_t avg = r.find("average:");
    return avg == std::string::npos ? 0.0 : atof(r.c_str() + avg + 8);
  };
  double q = psnr(shown - 1);
  EXPECT_GE(q, 30.0);
  EXPECT_LT(psnr(shown / 2), q - 5) << "the picture half a second before differs";
}

}   // namespace

namespace {

// The left channel of a 16-bit stereo WAV the runner's speaker wrote (44-byte header).
std::vector<int16_t> speaker_left(const std::string& path) {
  std::vector<int16_t> left;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return left;
  fseek(f, 44, SEEK_SET);
  int16_t pair[2];
  while (fread(pair, sizeof pair, 1, f) == 1) left.push_back(pair[0]);
  fclose(f);
  return left;
}

// An AVI recording with PCM sound (the microphone's 1000 Hz tone) played at the console: every
// picture is shown and the speaker sounds the tone while they run, silent before the first. The
// recording is 120 pictures a second: the DSP decodes them on the panel's frames (59.94 a second),
// two a frame, the first passed over (camsim's picture log: no picture between two frames). Before,
// the sensor's 120 frames a second, still running under the play, drove the decoder too. A text
// playlist of the clip twice plays through as one movie.
TEST(AviCamsim, APcmClipPlaysWithItsSound) {
  std::string dir = scratch_dir("avi_camsim_pcm"), board = dir + "/b", card = board + "/sdcard.img";
  ASSERT_EQ(mkdir(board.c_str(), 0755), 0);
  ASSERT_EQ(system(("truncate -s 64M '" + card + "' && mkfs.fat -F 32 '" + card + "' >/dev/null").c_str()), 0);
  std::ofstream(dir + "/typed.txt") << "sleep 3\nt rec start 240 fmt avi sound pcm 48000 2\nsleep 3\nt rec stop\n"
                                       "t play D:\\DCIM\\100MEDIA\\FILE0001.AVI\n"
                                       "t plist create\nt plist open 1\nt plist add D:\\DCIM\\100MEDIA\\FILE0001.AVI\n"
                                       "t plist add D:\\DCIM\\100MEDIA\\FILE0001.AVI\nt play D:\\MISC\\pList0001.pls\n";
  std::string out = console_of(std::string(CAMSIM_PATH) + " --direct --board " + board + " --for 22 --mic tone:1000" +
                               " --speaker " + dir + "/spk.wav --speaker-timeline --picture-log " + dir +
                               "/pictures.txt --console " + dir + "/typed.txt 2>&1 </dev/null");
  std::string tail = out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  size_t at = out.find("recorder state 1, ");
  ASSERT_NE(at, std::string::npos) << tail;
  unsigned files = 0, frames = 0;
  ASSERT_EQ(sscanf(out.c_str() + at, "recorder state 1, %u files, %u frames", &files, &frames), 2);
  std::string f = dir + "/FILE0001.AVI";
  ASSERT_EQ(system(("mcopy -n -i '" + card + "' ::/DCIM/100MEDIA/FILE0001.AVI '" + f + "'").c_str()), 0);
  EXPECT_EQ(console_of("ffprobe -v error -show_entries stream=codec_name -of default=nw=1:nk=1 '" + f + "' 2>&1"),
            "h264\npcm_s16le\n");
  unsigned shown = 0, played = 0;
  at = out.find("play: first picture at ");
  ASSERT_NE(at, std::string::npos) << tail;
  ASSERT_EQ(sscanf(out.c_str() + at, "play: first picture at %u ms", &shown), 1);
  at = out.find("play: played ");
  ASSERT_NE(at, std::string::npos) << tail;
  ASSERT_EQ(sscanf(out.c_str() + at, "play: played %u pictures", &played), 1);
  EXPECT_EQ(played, frames);
  std::vector<double> times;
  std::ifstream log(dir + "/pictures.txt");
  for (std::string l; std::getline(log, l);) times.push_back(atof(l.c_str()));
  ASSERT_EQ(times.size(), size_t(3 * played)) << "the clip's pictures, then the playlist's";
  times.resize(played);
  int same_frame = 0;
  for (size_t i = 1; i < times.size(); i++) {
    double gap = (times[i] - times[i - 1]) * 1000;
    same_frame += gap < 0.5;
    // A frame's gap of 16 ms comes out a rounding below it (15.999999999998) at some phases of the
    // boot: the lower bound leaves that room.
    EXPECT_TRUE(gap < 0.5 || (gap > 15.99 && gap < 17.5))
        << "picture " << i << " " << gap << " ms after the one before";
  }
  EXPECT_NEAR(same_frame, int(times.size()) / 2, 3) << "two pictures a frame";
  // A playlist of the clip twice plays as one movie of twice its pictures, to twice its time.
  unsigned first_ms = 0, list_played = 0, list_ms = 0;
  ASSERT_EQ(
      sscanf(out.c_str() + at, "play: played %*u pictures, the last at %*u.%*u s; the player's time %u ms", &first_ms),
      1);
  at = out.find("play: played ", at + 1);
  ASSERT_NE(at, std::string::npos) << tail;
  ASSERT_EQ(sscanf(out.c_str() + at, "play: played %u pictures, the last at %*u.%*u s; the player's time %u ms",
                   &list_played, &list_ms),
            2);
  EXPECT_EQ(list_played, 2 * played);
  EXPECT_EQ(list_ms, 2 * first_ms);
  std::vector<int16_t> spk = speaker_left(dir + "/spk.wav");
  ASSERT_GT(spk.size(), size_t(shown + 2800) * 48);
  int before = 0, ups = 0, loud = 0;
  for (size_t i = size_t(shown - 1000) * 48; i < size_t(shown - 100) * 48; i++)
    before = std::max(before, std::abs(spk[i]));
  for (size_t i = size_t(shown + 300) * 48; i < size_t(shown + 2300) * 48; i++) {
    ups += spk[i - 1] < 0 && spk[i] >= 0;
    loud += std::abs(spk[i]) > 4000;
  }
  EXPECT_LT(before, 500) << "silence before the play";
  EXPECT_NEAR(ups, 2000, 40) << "the recording's tone, two seconds of it";
  EXPECT_GT(loud, 2 * 48000 / 4);
}

}   // namespace
