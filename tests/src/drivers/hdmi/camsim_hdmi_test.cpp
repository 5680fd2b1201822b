// The whole camera under camsim with a television plugged in by the event script: the console's
// "t hdmi" examines it and outputs 720p, the CEC test menu's One Touch Play goes out on the bus, and
// "screenshot hdmi" writes what the transmitter sends, at the mode's size (PIL judges the file). A
// movie with 44.1 kHz sound then plays to the television: the sink regenerates the sound's clock at
// the movie's rate while it plays and at the camera's 48 kHz after the stop. A 22.05 kHz sound file
// plays at 44.1 kHz, the rate the television takes: the codec's clock and the sink's at 44.1 kHz, and
// the second of sound lasts a second (its samples unconverted under a 44.1 kHz clock would end in half
// of it). A 16 kHz and a 96 kHz one play at 48 kHz (the 96 kHz one, a rate the player does not know,
// with its "unknown samples" line), each second a second long. (The 96 kHz file is sox's: ffmpeg writes
// a rate above 48 kHz with the extensible format tag, which the WAV demuxer does not take.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

TEST(CamsimHdmi, APluggedTelevisionIsExaminedSetTo720pShownAndHearsAMovieAtItsRate) {
  std::string dir = scratch_dir("hdmi_camsim");
  std::string edid = dir + "/tv.edid", card = dir + "/b/sdcard.img";
  ASSERT_EQ(system((std::string(MKEDID_PATH) + " tv " + edid).c_str()), 0);
  ASSERT_EQ(system(("mkdir -p '" + dir + "/b' && truncate -s 64M '" + card + "' && mkfs.fat -F 32 '" + card +
                    "' >/dev/null && cd '" + dir +
                    "' && ffmpeg -v error -y -f lavfi -i 'aevalsrc=0.25*sin(2*PI*(300*t+100*t*t)):s=48000:d=1' "
                    "-c:a pcm_s16le -ar 22050 -ac 1 S.WAV && ffmpeg -v error -y -f lavfi -i "
                    "'aevalsrc=0.25*sin(2*PI*(300*t+100*t*t)):s=96000:d=1' -c:a pcm_s16le -ar 16000 -ac 1 L.WAV && "
                    "sox -D -n -r 96000 -b 16 -c 1 H.WAV synth 1 sine 300-500 vol 0.25 && mcopy -i '" +
                    card + "' S.WAV L.WAV H.WAV ::/")
                       .c_str()),
            0);
  // The console's mode once the car recorder has started (on a fresh board at about 7 s), which sets the
  // output for its own preview first. The recording starts after the screenshot.
  std::ofstream(dir + "/typed.txt") << "sleep 8\nt hdmi check\nt hdmi mode 1\nt hdmi cec otp\nsleep 2\n"
                                       "t rec start 240 sound aac 44100 1\nsleep 1\nt rec stop\nt play out hdmi 1\n"
                                       "t play D:\\DCIM\\100MEDIA\\FILE0001.MP4\nt play D:\\S.WAV\n"
                                       "t play D:\\L.WAV\nt play D:\\H.WAV\n";
  std::ofstream(dir + "/events.txt") << "0.5 hdmi_plug " << edid << "\n11 screenshot hdmi tv\n";
  std::string out = host_shell("(" + std::string(CAMSIM_PATH) + " --direct --board " + dir + "/b --console " + dir +
                               "/typed.txt --screenshot-dir " + dir + " --events " + dir +
                               "/events.txt --debug-print 2>'" + dir + "/debug.txt' </dev/null)");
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
  EXPECT_NE(out.find("play: word 0x40040004"), std::string::npos) << out;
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
