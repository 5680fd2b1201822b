// The whole camera under camsim with a television plugged in by the event script: the console's
// "t hdmi" examines it and outputs 720p, the CEC test menu's One Touch Play goes out on the bus, and
// "screenshot hdmi" writes what the transmitter sends, at the mode's size (PIL judges the file). A
// 30 s 720p movie with 44.1 kHz sound the camera records then plays to the television to its end: the
// screenshots at set times are ffmpeg's decode of the frame on show (PSNR), each showing that frame's
// scene clock; the paused picture zoomed to 200 is ffmpeg's crop and scale of it; a third play, the
// television set to 1080p30 under it, goes on from where it was (camsim's picture log); the sink regenerates the
// sound's clock at the movie's rate while it plays and at the camera's 48 kHz after the stop. A
// 22.05 kHz sound file plays at 44.1 kHz, the rate the television takes: the codec's clock and the
// sink's at 44.1 kHz, and the second of sound lasts a second (its samples unconverted under a 44.1 kHz
// clock would end in half of it). A 16 kHz and a 96 kHz one play at 48 kHz (the 96 kHz one, ffmpeg's
// file in the extensible WAV header, at a rate the player does not know, with its "unknown samples"
// line), each second a second long.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/harness/file_bytes.h"
#include "tests/harness/host_shell.h"
#include "tests/harness/picture_log.h"
#include "tests/harness/scene_clock.h"
#include "tests/harness/scratch_dir.h"

namespace {

// ffmpeg's PSNR between a screenshot of the television and picture n of a movie (after the movie's own
// filters), both at size. The transmitter sends RGB in the limited range (16-235) CEA-861 gives video
// formats; the television widens it to the full range, as the screenshot is widened here. The movie's
// pictures are BT.709 (the recorder's tag, which the file of judged pictures does not keep).
double psnr(const std::string& png, const std::string& movie, int n, const std::string& movie_part,
            const std::string& size) {
  const std::string widen = "(val-16)*255/219", full = "lutrgb=r=" + widen + ":g=" + widen + ":b=" + widen + ",";
  std::string out = host_shell(std::string(FFMPEG_ONE_THREAD) + " -v info -i '" + png + "' -threads 1 -i '" + movie +
                               "' -lavfi '[0:v]format=rgb24," + full + "scale=" + size +
                               ":flags=area,format=rgb24[a];[1:v]select=eq(n\\," + std::to_string(n) + ")," +
                               movie_part + "scale=" + size +
                               ":flags=area:in_color_matrix=bt709,format=rgb24[b];[a][b]psnr' -frames:v 1 -f null -");
  size_t at = out.find("average:");
  return at == std::string::npos ? 0 : atof(out.c_str() + at + 8);
}

// The scene clock a picture shows (a screenshot), read at 1280 x 720.
uint32_t clock_of(const std::string& input) {
  std::string g = host_output(std::string(FFMPEG_ONE_THREAD) + " -v error -i '" + input +
                              "' -vf scale=1280:720:flags=area -frames:v 1 -f rawvideo -pix_fmt gray - 2>/dev/null");
  return g.size() == 1280 * 720 ? scene_clock_of(reinterpret_cast<const uint8_t*>(g.data()), 1280, 720) : ~0u;
}

// The scene clock of every picture of a movie, read at 1280 x 720 (from one run over its pictures).
std::vector<uint32_t> clocks_of(const std::string& movie) {
  std::string g = host_output(std::string(FFMPEG_ONE_THREAD) + " -v error -i '" + movie +
                              "' -vf scale=1280:720:flags=area -vsync 0 -f rawvideo -pix_fmt gray - 2>/dev/null");
  std::vector<uint32_t> clocks;
  for (size_t at = 0; at + 1280 * 720 <= g.size(); at += 1280 * 720)
    clocks.push_back(scene_clock_of(reinterpret_cast<const uint8_t*>(g.data() + at), 1280, 720));
  return clocks;
}

// The pictures of a movie a judge takes, from one decode of it into a file of those alone (each judge's
// own decode ran from the first picture to its own); a picture's place among them by its number.
struct judged_pictures {
  std::string file;
  std::vector<int> numbers;
  bool make(const std::string& movie, std::vector<int> n, const std::string& to) {
    std::sort(n.begin(), n.end());
    n.erase(std::unique(n.begin(), n.end()), n.end());
    numbers = n;
    file = to;
    std::string pick;
    for (int k : n) pick += (pick.empty() ? "eq(n\\," : "+eq(n\\,") + std::to_string(k) + ")";
    return system((std::string(FFMPEG_ONE_THREAD) + " -v error -y -i '" + movie + "' -an -vf \"select='" + pick +
                   "'\" -vsync 0 -c:v rawvideo -f nut '" + to + "'")
                      .c_str()) == 0;
  }
  int at(int n) const {
    return static_cast<int>(std::lower_bound(numbers.begin(), numbers.end(), n) - numbers.begin());
  }
};

TEST(CamsimHdmi, APluggedTelevisionIsExaminedSetTo720pShownAndHearsAMovieAtItsRate) {
  std::string dir = scratch_dir("hdmi_camsim");
  std::string edid = dir + "/tv.edid", card = dir + "/b/sdcard.img";
  ASSERT_EQ(system((std::string(MKEDID_PATH) + " tv " + edid).c_str()), 0);
  ASSERT_EQ(system(("mkdir -p '" + dir + "/b' && truncate -s 64M '" + card + "' && mkfs.fat -F 32 '" + card +
                    "' >/dev/null && cd '" + dir +
                    "' && ffmpeg -v error -y -f lavfi -i 'aevalsrc=0.25*sin(2*PI*(300*t+100*t*t)):s=48000:d=1' "
                    "-c:a pcm_s16le -ar 22050 -ac 1 S.WAV && ffmpeg -v error -y -f lavfi -i "
                    "'aevalsrc=0.25*sin(2*PI*(300*t+100*t*t)):s=96000:d=1' -c:a pcm_s16le -ar 16000 -ac 1 L.WAV && "
                    "ffmpeg -v error -y -f lavfi -i 'aevalsrc=0.25*sin(2*PI*(300*t+100*t*t)):s=96000:d=1' "
                    "-c:a pcm_s16le -ac 1 -f wav H.WAV && mcopy -i '" +
                    card + "' S.WAV L.WAV H.WAV ::/")
                       .c_str()),
            0);
  // The console's mode once the car recorder has started (on a fresh board at about 7 s), which sets the
  // output for its own preview first. The recording starts after the screenshot; the movie's play is
  // shot a fifth of a frame into its pictures 90, 360 and 720 (counted from the first picture's line),
  // then a play paused at 5 s is zoomed.
  std::ofstream(dir + "/typed.txt") << "sleep 8\nt hdmi check\nt hdmi mode 1\nt hdmi cec otp\nsleep 2\n"
                                       "t rec start 720 sound aac 44100 1\nsleep 30\nt rec stop\nt play out hdmi 1\n"
                                       "t play D:\\DCIM\\100MEDIA\\FILE0001.MP4\n"
                                       "t play D:\\DCIM\\100MEDIA\\FILE0001.MP4 pause 5\n"
                                       "t play zoom 200 -200 -100\nsleep 1\n"
                                       "t play D:\\DCIM\\100MEDIA\\FILE0001.MP4 at 3 vout 12 pause 7\nsleep 1\n"
                                       "t play D:\\S.WAV\n"
                                       "t play D:\\L.WAV\nt play D:\\H.WAV\n";
  const int shot_at[3] = {90, 360, 720};
  std::ofstream events(dir + "/events.txt");
  events << "0.5 hdmi_plug " << edid << "\n11 screenshot hdmi tv\nafter play: first picture at\n";
  for (int n : shot_at) events << (n + 0.2) * 1001 / 30000 << " screenshot hdmi p" << n << "\n";
  events << "after play: zoom 200 by\n0.5 screenshot hdmi zoomed\nafter play: vout 12 at\n"
         << "after play: paused after\n0.5 screenshot hdmi resumed\n";
  events.close();
  std::string out = host_shell("(" + std::string(CAMSIM_PATH) + " --direct --board " + dir + "/b" +
                               CAMSIM_FIXED_EXPOSURE + " --console " + dir + "/typed.txt --screenshot-dir " + dir +
                               " --events " + dir + "/events.txt --picture-log " + dir +
                               "/pictures.txt --debug-print 2>'" + dir + "/debug.txt' </dev/null)");
  // The car recorder examined the sink when it took the plug-in (its output went to the
  // television); a second examination without a shutdown answers -1 at once and keeps what the first read.
  EXPECT_NE(out.find("check: -1"), std::string::npos) << out;
  EXPECT_NE(out.find("cable 0x03, sink HDMI, EDID error 0x00, video caps 0x00001fff, phys 1.0.0.0"), std::string::npos)
      << out;
  EXPECT_NE(out.find("mode 1: 0"), std::string::npos) << out;
  EXPECT_NE(out.find("cec otp: 0 (logical 0x1, phys 0x1000"), std::string::npos) << out;
  std::string size = host_shell("/usr/bin/python3 -c \"from PIL import Image; im = Image.open('" + dir +
                                "/tv.png'); print(im.size, im.mode)\"");
  EXPECT_EQ(size, "(1280, 720) RGB\n") << out;
  // The movie's sound is 44.1 kHz; the audio clock's N for it and for 48 kHz at 720p's 74.25/1.001 MHz
  // pixel clock, by CEA-861's table: 17836 and 11648.
  ASSERT_EQ(system(("mcopy -n -i '" + card + "' ::/DCIM/100MEDIA/FILE0001.MP4 '" + dir + "/m.mp4'").c_str()), 0);
  EXPECT_EQ(
      host_shell("ffprobe -v error -select_streams a -show_entries stream=sample_rate -of csv=p=0 '" + dir + "/m.mp4'"),
      "44100\n");
  // The movie plays to its end (its words in order), at the end the player's time is ffprobe's duration
  // within a frame.
  const std::string movie = dir + "/m.mp4";
  size_t started = out.find("play: word 0x40040003"), end_word = out.find("play: word 0x40040001"),
         stopped = out.find("play: word 0x40040004");
  ASSERT_NE(started, std::string::npos) << out;
  EXPECT_LT(started, end_word) << out;
  EXPECT_LT(end_word, stopped) << out;
  size_t at_time = out.find("the player's time ");
  ASSERT_NE(at_time, std::string::npos) << out;
  double duration =
      atof(host_shell("ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 '" + movie + "'")
               .c_str());
  EXPECT_GT(duration, 29.5);
  EXPECT_EQ(host_shell("ffprobe -v error -select_streams v:0 -show_entries stream=width,height,avg_frame_rate -of "
                       "csv=p=0 '" +
                       movie + "'"),
            "1280,720,30000/1001\n");
  EXPECT_NEAR(atoi(out.c_str() + at_time + strlen("the player's time ")) / 1000.0, duration, 1001 / 30000.0);
  // Each screenshot shows the scene clock of a frame of the movie, and is ffmpeg's decode of that frame
  // (the picture a second before scores clearly less). The frames on show are as far apart as the
  // screenshots' times (the time from the first picture's line to the screenshot a few frames more
  // than the time from the first picture: the console's line comes after the picture; each screenshot is
  // looked for among its frame and the six after it).
  size_t at_pause = out.find("play: paused after ");
  ASSERT_NE(at_pause, std::string::npos) << out;
  const int paused = atoi(out.c_str() + at_pause + strlen("play: paused after "));
  // The third play: at 3 s the television's mode set to 1080p30 under the playing movie (as a player
  // does when the television's type is set): the pipe suspends the play (the picture on show held
  // while the sound stops) and goes on once the display is configured anew, from the key picture at
  // or before the held one (the decoder starts afresh there, as a jump to the held picture's time
  // does), and the sound with it, up to the pause at 7 s. Every picture it showed is one of ffmpeg's
  // (the picture log's hashes), in order from the first, none lost; the only ones shown twice are
  // those from that key picture to the held one.
  const size_t changed = out.find("play: vout 12 at stamp ");
  ASSERT_NE(changed, std::string::npos) << out;
  EXPECT_NE(out.substr(changed, 120).find(" ms): 0"), std::string::npos) << out.substr(changed, 120);
  const size_t third_first = out.rfind("play: first picture at ", changed);
  ASSERT_NE(third_first, std::string::npos) << out;
  const unsigned third_from = unsigned(atoi(out.c_str() + third_first + strlen("play: first picture at ")));
  const size_t third_paused = out.find("play: paused after ", changed);
  ASSERT_NE(third_paused, std::string::npos) << out;
  const size_t third_done = out.find("done at ", third_paused);
  ASSERT_NE(third_done, std::string::npos) << out;
  const unsigned third_to = unsigned(atoi(out.c_str() + third_done + strlen("done at ")));
  EXPECT_NE(out.find("play: sound starts confirmed 2, unconfirmed 0", changed), std::string::npos)
      << "the sound started again after the change";
  std::vector<logged_picture> third;
  for (const logged_picture& p : picture_log(dir + "/pictures.txt", frame_hashes(movie, 1280, 720, 240)))
    if (p.ms + 100 >= third_from && p.ms <= third_to) third.push_back(p);
  ASSERT_GT(third.size(), 150u);
  EXPECT_EQ(third.front().frame, 0);
  int steps = 0, held = -1, went_on = -1;
  unsigned gap_ms = 0, went_on_stamp = 0;
  for (size_t i = 1; i < third.size(); i++) {
    SCOPED_TRACE(i);
    ASSERT_GE(third[i].frame, 0) << "a picture that is no frame of the movie at " << third[i].ms << " ms";
    if (third[i].frame == third[i - 1].frame + 1 && third[i].ms - third[i - 1].ms < 100) continue;
    steps++;
    held = third[i - 1].frame, went_on = third[i].frame, gap_ms = third[i].ms - third[i - 1].ms;
    went_on_stamp = third[i].stamp;
    EXPECT_LE(third[i].frame, third[i - 1].frame) << "pictures lost at " << third[i].ms << " ms";
    EXPECT_LT(third[i - 1].frame - third[i].frame, 15) << "back past the held picture's key picture";
    EXPECT_EQ(third[i].frame % 15, 0) << "a key picture (ffprobe: one in 15)";
  }
  EXPECT_EQ(steps, 1) << "the play suspended once, and went on";
  EXPECT_GT(held, 85) << "held at 3 s";
  EXPECT_LT(held, 120);
  EXPECT_GT(gap_ms, 200u) << "the display settles before the play goes on";
  // The key picture is stamped its own time (not its place in decode order's, half a second and more
  // early in this recording's B pictures), and the sound starts there: the time the player starts the
  // sound at is the one its decoder's target names.
  EXPECT_EQ(went_on_stamp, unsigned(went_on) * 3003u);
  const std::string debug = file_string(dir + "/debug.txt");
  const size_t resumed_at = debug.find("PLYR_VIDEO: resume after vout change");
  ASSERT_NE(resumed_at, std::string::npos);
  const size_t target = debug.find("PLYR_VIDEO: hit target vpts ", resumed_at);
  ASSERT_NE(target, std::string::npos) << debug.substr(resumed_at, 2000);
  EXPECT_EQ(atol(debug.c_str() + target + strlen("PLYR_VIDEO: hit target vpts ")), long(went_on) * 3003);
  const int third_still = third.back().frame;
  EXPECT_GT(third_still, went_on + 90) << "the play went on to the pause";
  std::vector<int> wanted = {paused - 1, third_still, third_still - 30};
  for (int n : shot_at)
    for (int k = 0; k <= 6; k++) wanted.insert(wanted.end(), {n + k, n + k - 30});
  judged_pictures judged;
  ASSERT_TRUE(judged.make(movie, wanted, dir + "/judged.nut"));
  const std::vector<uint32_t> judged_clocks = clocks_of(judged.file);
  ASSERT_EQ(judged_clocks.size(), judged.numbers.size());
  int late = -1;
  for (int n : shot_at) {
    SCOPED_TRACE(n);
    const std::string shot = dir + "/p" + std::to_string(n) + ".png";
    uint32_t on_screen = clock_of(shot);
    ASSERT_NE(on_screen, ~0u);
    int shown = -1;
    for (int k = n; k <= n + 6 && shown < 0; k++)
      if (judged_clocks[judged.at(k)] == on_screen) shown = k;
    ASSERT_GE(shown, 0) << "the screen's clock " << on_screen << " ms, frame " << n << "'s "
                        << judged_clocks[judged.at(n)];
    if (late < 0) late = shown - n;
    EXPECT_NEAR(shown - n, late, 1);
    double q = psnr(shot, judged.file, judged.at(shown), "", "1280:720");
    EXPECT_GE(q, 35.0);
    EXPECT_LT(psnr(shot, judged.file, judged.at(shown - 30), "", "1280:720"), q - 5);
  }
  // The play paused at 5 s, zoomed to 200 about the centre moved by (-200, -100) to (440, 260): the
  // television shows the 640 x 360 crop about it, each of its pixels doubled; a crop 8 pixels off scores
  // clearly less.
  EXPECT_NE(out.find("play: zoom 200 by -200,-100: 0;"), std::string::npos) << out;
  const int still = judged.at(paused - 1);
  const std::string doubled = "scale=1280:720:flags=neighbor,";
  double z = psnr(dir + "/zoomed.png", judged.file, still, "crop=640:360:120:80," + doubled, "1280:720");
  EXPECT_GE(z, 35.0);
  EXPECT_LT(psnr(dir + "/zoomed.png", judged.file, still, "crop=640:360:128:88," + doubled, "1280:720"), z - 2);
  // The picture the third play paused on, on the television at 1080p30: ffmpeg's decode of it.
  EXPECT_EQ(
      host_shell("/usr/bin/python3 -c \"from PIL import Image; print(Image.open('" + dir + "/resumed.png').size)\""),
      "(1920, 1080)\n");
  EXPECT_EQ(clock_of(dir + "/resumed.png"), judged_clocks[judged.at(third_still)]);
  double r = psnr(dir + "/resumed.png", judged.file, judged.at(third_still), "", "1920:1080");
  // (The output scales the picture by 1.5, which no scaler of ffmpeg's gives exactly: 27.5 dB.)
  EXPECT_GE(r, 25.0);
  EXPECT_LT(psnr(dir + "/resumed.png", judged.file, judged.at(third_still - 30), "", "1920:1080"), r - 5);
  EXPECT_NE(out.find("play: hdmi audio N 17836"), std::string::npos) << out;
  EXPECT_NE(out.find("play: stopped, hdmi audio N 11648"), std::string::npos) << out;
  EXPECT_NE(out.find("play: hdmi audio N 17836, codec 44100 Hz"), std::string::npos) << out;
  // Each sound file at the rate the television takes (the sink's N at 720p and the codec's clock), and
  // from the play's return to the end of the sound its second (at 44.1 kHz unconverted 22.05 kHz samples
  // would end in half of it, 16 kHz ones in a third at 48 kHz, 96 kHz ones in two seconds).
  const struct {
    const char *name, *rate;
  } sounds[] = {
      {"S.WAV", "N 17836, codec 44100 Hz"}, {"L.WAV", "N 11648, codec 48000 Hz"}, {"H.WAV", "N 11648, codec 48000 Hz"}};
  for (const auto& f : sounds) {
    SCOPED_TRACE(f.name);
    unsigned returned_ms = 0, end_ms = 0;
    const std::string open = std::string("play: D:\\") + f.name + ": open and play 0 at ";
    size_t at = out.find(open);
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(sscanf(out.c_str() + at + open.size(), "%*u ms, returned at %u ms", &returned_ms), 1);
    size_t rate = out.find("play: hdmi audio ", at);
    ASSERT_NE(rate, std::string::npos) << out;
    EXPECT_EQ(out.compare(rate + strlen("play: hdmi audio "), strlen(f.rate), f.rate), 0) << out.substr(rate, 60);
    at = out.find("play: word 0x40040001 at ", at);
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(sscanf(out.c_str() + at, "play: word 0x40040001 at %u ms", &end_ms), 1);
    EXPECT_NEAR(double(end_ms) - returned_ms, 1000, 150);
  }
  EXPECT_EQ(host_shell("grep -o 'unknown samples [0-9]*' '" + dir + "/debug.txt' | sort -u"),
            "unknown samples 96000\n");
}

}   // namespace
