// Playing 60 s of the camera's own 720p30 and 1080p30 recordings with sound at the console (`t play`:
// the ISO demuxer into the decode rings, the DSP model's decode to the panel, the sound to the
// speaker), timed from outside beside ffmpeg's decode of the same file. Each recording is made once
// on a board of its own, not part of the figure. Reports simulated seconds per wall second of the
// whole run (boot and play), the seconds played, and ffmpeg's wall seconds for the file
// (`ffmpeg -i FILE -f null -`); aim: the play in real time at 1080p30. BM_PlayFiveMinuteMp3: the
// same for five minutes of an MP3 file through the sound player. BM_ShowFiveMegapixelPhoto and
// BM_ShowPageOfSixThumbnails: a photo and a page of thumbnails from the open to their being shown,
// host and simulated milliseconds (the photo beside djpeg and tjbench). BM_ShowModeMenuPicture: the
// mode menu's first picture the same way, beside djpeg. BM_TurnThumbnailPage: the thumbnail grid's
// page turned by the right key, from the key to the page shown, over twelve photos with EXIF
// thumbnails (0) and twelve movies the camera recorded (1).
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

// The host milliseconds a part of a run costs: the run of script 'with' less the same run of 'without'
// (each run once an iteration, which is timed by the run with the part); both runs' statuses 0 in *ok.
template <typename Run>
double host_ms_of(benchmark::State& state, Run run, const char* with, const char* without, bool* ok) {
  int status = 0, other = 0;
  double ms = 0;
  for (auto _ : state) {
    double a = run(with, &status), b = run(without, &other);
    ms = (a - b) * 1000;
    state.SetIterationTime(a);
  }
  *ok = status == 0 && other == 0;
  return ms;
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

// The host and simulated time of a still on show through the photo player or the thumbnail player,
// after the start-up: the run with the play against the same run without it (the boot's wall time
// taken off), and the simulated milliseconds between the console's lines.
struct timed_still {
  double host_ms = 0, sim_ms = 0;
  std::string out;
};
bool run_still(benchmark::State& state, const std::string& dir, const std::string& typed, const char* from,
               const char* to, timed_still* t) {
  std::ofstream(dir + "/boot.txt") << "sleep 3\nt app wait 16\n";
  std::ofstream(dir + "/play.txt") << "sleep 3\nt app wait 16\n" << typed;
  auto run = [&dir](const char* script, int* status) {
    return wall_of("'" + camsim_runner() + "' --direct --board " + dir + "/b --for 15 --console " + dir + "/" + script +
                       ".txt >" + dir + "/" + script + ".out 2>&1",
                   status);
  };
  bool ran = false;
  t->host_ms = host_ms_of(state, run, "play", "boot", &ran);
  t->out = console_text(dir + "/play.out");
  size_t a = t->out.find(from), b = a == std::string::npos ? a : t->out.find(to, a);
  size_t at_a = a == std::string::npos ? a : t->out.find(" at ", a),
         at_b = b == std::string::npos ? b : t->out.find(" at ", b);
  if (!ran || at_a == std::string::npos || at_b == std::string::npos) return false;
  t->sim_ms = atof(t->out.c_str() + at_b + 4) - atof(t->out.c_str() + at_a + 4);
  return true;
}

// A 5-Mpixel photo with EXIF (cjpeg -quality 90 of ffmpeg's testsrc2, exiftool's Make and Model)
// from the open to its word of being shown (0x40040008), beside djpeg's and tjbench's decode of the
// same file on the same host (tjbench: its decompression rate, as milliseconds a picture).
void BM_ShowFiveMegapixelPhoto(benchmark::State& state) {
  std::string dir = camsim_fresh_board("play_bench_photo");
  if (dir.empty()) {
    state.SkipWithError("no board directory");
    return;
  }
  std::string jpg = dir + "/B.JPG";
  if (system(("cd '" + dir +
              "' && ffmpeg -v error -y -f lavfi -i testsrc2=size=2592x1944 -frames:v 1 b.ppm && cjpeg "
              "-quality 90 b.ppm > B.JPG && exiftool -q -overwrite_original -Make=Cam -Model=Dash B.JPG && mcopy -o -i "
              "b/sdcard.img B.JPG ::/")
                 .c_str()) != 0) {
    state.SkipWithError("the photo could not be made");
    return;
  }
  timed_still t;
  bool ok = run_still(state, dir, "t play d:\\B.JPG\n", "play: d:\\B.JPG: open", "its photo on show", &t);
  int djpeg_status = 0;
  double djpeg = wall_of("djpeg " + jpg + " >/dev/null", &djpeg_status);
  int tj_status = system(("tjbench " + jpg + " -quiet -benchtime 1 >" + dir + "/tj.out 2>&1").c_str());
  // The last field of tjbench's row for the picture: megapixels a second.
  std::string tj = console_text(dir + "/tj.out");
  double mpix = 0;
  size_t row = tj.rfind("2592");
  if (row != std::string::npos) {
    std::string line = tj.substr(row, tj.find('\n', row) - row);
    size_t last = line.find_last_not_of(" \t\r");
    size_t first = last == std::string::npos ? last : line.find_last_of(" \t", last);
    if (first != std::string::npos) mpix = atof(line.c_str() + first + 1);
  }
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) {}
  if (!ok || djpeg_status != 0 || tj_status != 0) {
    state.SkipWithError(
        ("the photo did not show: " + t.out.substr(t.out.size() > 2000 ? t.out.size() - 2000 : 0)).c_str());
    return;
  }
  state.counters["host_ms"] = t.host_ms;
  state.counters["sim_ms"] = t.sim_ms;
  state.counters["djpeg_ms"] = djpeg * 1000;
  state.counters["tjbench_ms"] = mpix > 0 ? 2592.0 * 1944 / (mpix * 1e6) * 1000 : 0;
}
BENCHMARK(BM_ShowFiveMegapixelPhoto)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The simulated time of a board print's stamp ("[ T] text"), the first holding text; -1 without.
double stamp_at(const std::string& out, size_t at) {
  size_t line = out.rfind('\n', at);
  double t = -1;
  return sscanf(out.c_str() + (line == std::string::npos ? 0 : line + 1), "[ %lf]", &t) == 1 ? t : -1;
}
double stamp_of(const std::string& out, const std::string& text) {
  size_t at = out.find(text);
  return at == std::string::npos ? -1 : stamp_at(out, at);
}

// The mode menu's first page picture (the ROM's mode_menu00.jpg) through the photo player: the host
// time of the run that shows it less the same run without it, the simulated milliseconds from the
// recorder's stop (the page's start: the DSP's change to decoding, then the picture) to the page's
// "shown" print, beside djpeg's decode of the same file.
void BM_ShowModeMenuPicture(benchmark::State& state) {
  std::string dir = camsim_fresh_board("play_bench_mode");
  // No card: with one the recorder starts recording and keeps its place.
  if (dir.empty() || system(("rm " + dir + "/b/sdcard.img").c_str()) != 0) {
    state.SkipWithError("no board directory");
    return;
  }
  std::ofstream(dir + "/boot.txt") << "t app wait 16 ready\nsleep 1\n";
  std::ofstream(dir + "/mode.txt") << "t app wait 16 ready\nt gui mode 0\nsleep 1\n";
  auto run = [&dir](const char* script, int* status) {
    return wall_of("'" + camsim_runner() + "' --direct --debug-print --board " + dir + "/b --for 15 --console " + dir +
                       "/" + script + ".txt >" + dir + "/" + script + ".out 2>&1",
                   status);
  };
  int djpeg_status = 0;
  bool ran = false;
  double host_ms = host_ms_of(state, run, "mode", "boot", &ran);
  std::string out = console_text(dir + "/mode.out");
  double start = stamp_of(out, "app 16 (Recorder) stops"), shown = stamp_of(out, "mode menu: page 0 shown");
  double djpeg = wall_of("djpeg '" FW_DIR "/romfs_tree/mode_menu00.jpg' >/dev/null", &djpeg_status);
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) {}
  if (!ran || djpeg_status != 0 || start < 0 || shown < start) {
    state.SkipWithError(("the page did not show: " + out.substr(out.size() > 2000 ? out.size() - 2000 : 0)).c_str());
    return;
  }
  state.counters["host_ms"] = host_ms;
  state.counters["sim_ms"] = (shown - start) * 1000;
  state.counters["djpeg_ms"] = djpeg * 1000;
}
BENCHMARK(BM_ShowModeMenuPicture)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// A page of six thumbnails (three photos with EXIF thumbnails, three without, each 640 x 480) through
// the thumbnail player, from the first cell's request to the page's word (0x40040006).
void BM_ShowPageOfSixThumbnails(benchmark::State& state) {
  std::string dir = camsim_fresh_board("play_bench_thumbs");
  if (dir.empty()) {
    state.SkipWithError("no board directory");
    return;
  }
  std::string make = "cd '" + dir +
                     "' && ffmpeg -v error -y -f lavfi -i testsrc=size=640x480 -frames:v 1 a.ppm && "
                     "ffmpeg -v error -y -i a.ppm -vf scale=160:120 t.ppm && cjpeg t.ppm > t.jpg";
  std::string files;
  for (int i = 1; i <= 6; i++) {
    std::string n = "P" + std::to_string(i) + ".JPG";
    make += " && cjpeg a.ppm > " + n;
    if (i <= 3) make += " && exiftool -q -overwrite_original '-ThumbnailImage<=t.jpg' " + n;
    make += " && mcopy -o -i b/sdcard.img " + n + " ::/";
    files += " d:\\" + n;
  }
  if (system(make.c_str()) != 0) {
    state.SkipWithError("the photos could not be made");
    return;
  }
  timed_still t;
  bool ok = run_still(state, dir, "t play thumbs" + files + "\n", "play: cell 0 ", "play: page word", &t);
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) {}
  if (!ok || t.out.find("page word 0x40040006") == std::string::npos) {
    state.SkipWithError(
        ("the page did not show: " + t.out.substr(t.out.size() > 2000 ? t.out.size() - 2000 : 0)).c_str());
    return;
  }
  state.counters["host_ms"] = t.host_ms;
  state.counters["sim_ms"] = t.sim_ms;
}
BENCHMARK(BM_ShowPageOfSixThumbnails)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The thumbnail grid (t gui thumbs) over twelve files: the right key twelve times, a second apart,
// walks the grid once round, turning its page twice; each turn timed from the turn ("thumbnail: page N
// asked") to the page shown (0x40040006, "thumbnail: page shown") in simulated ms by the debug prints,
// and in host ms against the same run without the keys (per page; the walk's ten moves of the highlight
// inside a page cost next to nothing).
void BM_TurnThumbnailPage(benchmark::State& state) {
  bool movies = state.range(0) == 1;
  std::string dir = camsim_fresh_board(movies ? "play_bench_turn_movies" : "play_bench_turn_photos");
  if (dir.empty()) {
    state.SkipWithError("no board directory");
    return;
  }
  std::string camsim = "'" + camsim_runner() + "' --direct --board " + dir + "/b";
  int made = 0;
  if (movies) {
    // The camera records its own twelve movies (a second each) first.
    std::ofstream rec(dir + "/rec.txt");
    rec << "sleep 5\n";
    for (int i = 0; i < 12; i++) rec << "t rec start 240\nsleep 1\nt rec stop\nsleep 1\n";
    rec.close();
    made = system((camsim + " --for 60 --script-ends --console " + dir + "/rec.txt >" + dir + "/rec.out 2>&1").c_str());
  } else {
    std::string make = "cd '" + dir +
                       "' && ffmpeg -v error -y -f lavfi -i testsrc=size=640x480 -frames:v 1 a.ppm && "
                       "ffmpeg -v error -y -i a.ppm -vf scale=160:120 t.ppm && cjpeg t.ppm > t.jpg && "
                       "mmd -i b/sdcard.img ::/DCIM ::/DCIM/100MEDIA";
    for (int i = 1; i <= 12; i++) {
      char n[16];
      snprintf(n, sizeof n, "FILE%04d.JPG", i);
      make += std::string(" && cjpeg a.ppm > ") + n + " && exiftool -q -overwrite_original '-ThumbnailImage<=t.jpg' " +
              n + " && mcopy -o -i b/sdcard.img " + n + " ::/DCIM/100MEDIA/";
    }
    made = system(make.c_str());
  }
  if (made != 0) {
    state.SkipWithError("the files could not be made");
    return;
  }
  // After the card's scan (the recorder takes no switch before it ends), the grid opened on the list.
  std::string open = std::string("sleep 3\nt app wait 16 ready\nsleep 4\nt gui thumbs ") +
                     (movies ? "movie" : "photo") + "\nsleep 3\n";
  std::string keys;
  for (int i = 0; i < 12; i++) keys += "t app hmi 0xfffe0003\nsleep 1\n";
  std::ofstream(dir + "/walk.txt") << open << "sleep 12\n";
  std::ofstream(dir + "/turn.txt") << open << keys;
  auto run = [&](const char* script, int* status) {
    return wall_of(camsim + " --for 40 --script-ends --debug-print --console " + dir + "/" + script + ".txt >" + dir +
                       "/" + script + ".out 2>&1",
                   status);
  };
  bool ran = false;
  double host_ms = host_ms_of(state, run, "turn", "walk", &ran);
  std::string out = console_text(dir + "/turn.out");
  double sum = 0;
  int turns = 0;
  for (size_t asked = out.find("thumbnail: page "); asked != std::string::npos;
       asked = out.find("thumbnail: page ", asked + 1)) {
    if (out.compare(asked, 21, "thumbnail: page shown") == 0 || out.find(" asked", asked) > out.find('\n', asked))
      continue;
    size_t shown = out.find("thumbnail: page shown", asked);
    if (shown == std::string::npos) break;
    sum += stamp_at(out, shown) - stamp_at(out, asked);
    turns++;
  }
  if (!getenv("CAM_KEEP_SCRATCH") && system(("rm -rf '" + dir + "'").c_str()) != 0) {}
  if (!ran || turns == 0) {
    state.SkipWithError(("the page did not turn: " + out.substr(out.size() > 2000 ? out.size() - 2000 : 0)).c_str());
    return;
  }
  state.counters["turns"] = turns;
  state.counters["sim_ms"] = sum / turns * 1000;
  state.counters["host_ms"] = host_ms / turns;
}
BENCHMARK(BM_TurnThumbnailPage)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();
