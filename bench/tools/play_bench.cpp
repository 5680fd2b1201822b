// Playing 60 s of the camera's own 720p30 and 1080p30 recordings with sound at the console (`t play`:
// the ISO demuxer into the decode rings, the DSP model's decode to the panel, the sound to the
// speaker), timed from outside beside ffmpeg's decode of the same file. Each recording is made once
// on a board of its own, not part of the figure. Reports simulated seconds per wall second of the
// whole run (boot and play), the seconds played, and ffmpeg's wall seconds for the file
// (`ffmpeg -i FILE -f null -`); aim: the play in real time at 1080p30. BM_PlayFiveMinuteMp3: the
// same for five minutes of an MP3 file through the sound player.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "camsim_runner.h"

namespace {

// The run: the boot (about 3.6 s to the first picture) and the play with its 1.5 s settling.
constexpr int RECORD_S = 60, PLAY_RUN_S = 68;

std::string console_text(const std::string& path) {
  std::string out;
  for (char ch : read_whole_file(path))
    if (ch) out.push_back(ch);
  return out;
}

double wall_of(const std::string& cmd, int* status) {
  auto t0 = std::chrono::steady_clock::now();
  *status = system(cmd.c_str());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The board's play.txt run for the given simulated seconds, timed, its console output, and the wall
// time of ffmpeg's decode of the same media on the host.
struct timed_play {
  double wall = 0, ffmpeg = 0;
  std::string out;
  bool ok = false;
};
timed_play run_play(benchmark::State& state, const std::string& dir, int seconds, const std::string& media) {
  std::string play = "'" + camsim_runner() + "' --direct --board " + dir + "/b --for " + std::to_string(seconds) +
                     " --speaker " + dir + "/spk.wav --console " + dir + "/play.txt >" + dir + "/play.out 2>&1";
  timed_play t;
  int status = 0, ff_status = 0;
  for (auto _ : state) {
    t.wall = wall_of(play, &status);
    state.SetIterationTime(t.wall);
  }
  t.ffmpeg = wall_of("ffmpeg -v error -i " + media + " -f null - >/dev/null 2>&1", &ff_status);
  t.out = console_text(dir + "/play.out");
  t.ok = status == 0 && ff_status == 0;
  return t;
}

void BM_PlaySixtySeconds(benchmark::State& state) {
  const char* res = state.range(0) == 1080 ? "1080" : "720";
  std::string dir = camsim_fresh_board(std::string("play_bench_") + res), cs = camsim_runner();
  if (dir.empty()) {
    state.SkipWithError("no board directory");
    return;
  }
  std::string board = dir + "/b";
  std::ofstream(dir + "/rec.txt") << "sleep 3\nt rec start " << res << " sound on gop 1 30 1\nsleep " << RECORD_S
                                  << "\nt rec stop\n";
  std::ofstream(dir + "/play.txt") << "t play D:\\DCIM\\100MEDIA\\FILE0001.MP4\n";
  std::string rec = "'" + cs + "' --direct --board " + board + " --for " + std::to_string(RECORD_S + 15) +
                    " --mic tone:1000 --console " + dir + "/rec.txt >" + dir + "/rec.out 2>&1";
  if (system(rec.c_str()) != 0 ||
      console_text(dir + "/rec.out").find("recorder state 1, 1 files") == std::string::npos) {
    state.SkipWithError(("the recording failed: " + rec).c_str());
    return;
  }
  std::string movie = dir + "/movie.mp4";
  if (system(("mcopy -n -i " + board + "/sdcard.img ::/DCIM/100MEDIA/FILE0001.MP4 " + movie).c_str()) != 0) {
    state.SkipWithError("the recording is not on the card");
    return;
  }
  timed_play t = run_play(state, dir, PLAY_RUN_S, movie);
  const std::string& out = t.out;
  unsigned pictures = 0, s = 0, ms = 0;
  size_t at = out.find("play: played ");
  bool played = at != std::string::npos &&
                sscanf(out.c_str() + at, "play: played %u pictures, the last at %u.%u s", &pictures, &s, &ms) == 3;
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) {}
  if (!t.ok || !played) {
    state.SkipWithError(("the play did not end: " + out.substr(out.size() > 2000 ? out.size() - 2000 : 0)).c_str());
    return;
  }
  state.counters["sim_s_per_wall_s"] = PLAY_RUN_S / t.wall;
  state.counters["played_s"] = s + ms / 1000.0;
  state.counters["pictures"] = pictures;
  state.counters["ffmpeg_wall_s"] = t.ffmpeg;
}
BENCHMARK(BM_PlaySixtySeconds)->Arg(720)->Arg(1080)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// Five minutes of MP3 (ffmpeg's libmp3lame, 128 kbit/s, 44.1 kHz stereo, a tone sweeping up and
// down) through the sound player (`t play SOUND`: the MP3 demuxer feeding the audio decoder as it
// runs short, the sound to the speaker) after the start-up. Reports simulated seconds per wall second
// of the whole run, the seconds the player says it played, and ffmpeg's wall seconds decoding the
// same file.
constexpr int SOUND_S = 300, SOUND_RUN_S = SOUND_S + 12;

void BM_PlayFiveMinuteMp3(benchmark::State& state) {
  std::string dir = camsim_fresh_board("play_bench_mp3");
  if (dir.empty()) {
    state.SkipWithError("no board directory");
    return;
  }
  std::string board = dir + "/b", mp3 = dir + "/FIVE.MP3";
  std::string make = "ffmpeg -v error -y -f lavfi -i 'aevalsrc=0.25*sin(2*PI*(440+200*sin(t/7))*t):s=44100:d=" +
                     std::to_string(SOUND_S) + "' -ac 2 -c:a libmp3lame -b:a 128k " + mp3 + " && mcopy -o -i " + board +
                     "/sdcard.img " + mp3 + " ::/";
  if (system(make.c_str()) != 0) {
    state.SkipWithError("the MP3 file could not be made");
    return;
  }
  std::ofstream(dir + "/play.txt") << "sleep 3\nt app wait 16\nt play d:\\FIVE.MP3\n";
  timed_play t = run_play(state, dir, SOUND_RUN_S, mp3);
  const std::string& out = t.out;
  int played_ms = 0;
  size_t at = out.find("play: d:\\FIVE.MP3 played; the player's time ");
  bool played = at != std::string::npos &&
                sscanf(out.c_str() + at, "play: d:\\FIVE.MP3 played; the player's time %d ms", &played_ms) == 1;
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) {}
  if (!t.ok || !played) {
    state.SkipWithError(("the play did not end: " + out.substr(out.size() > 2000 ? out.size() - 2000 : 0)).c_str());
    return;
  }
  state.counters["sim_s_per_wall_s"] = SOUND_RUN_S / t.wall;
  state.counters["played_s"] = played_ms / 1000.0;
  state.counters["ffmpeg_wall_s"] = t.ffmpeg;
}
BENCHMARK(BM_PlayFiveMinuteMp3)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();
