// The AVI muxer's host cost per recorded minute: the MP4 muxer bench's minute (1280x720 29.97 fps
// H.264 with B frames and an IDR every second, 48 kHz stereo AAC) fed into the IAV objects and
// written through the AVI record onto a FAT32 card image by the camera on the simulated board, one
// recording per child process (one board per process), beside `ffmpeg -c copy` of the same streams
// into an AVI file. CPU seconds each; ratio = ours / ffmpeg's (the aim is within 2x). The label is
// the md5 of the muxed file: a change made for speed must leave it as it was.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fat_image.h"
#include "iso_test_util.h"
#include "mw_card.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/avimux.h"

namespace {

struct minute {
  std::vector<iso_frame> video, audio;
  std::string h264, adts;
  bool ok() const { return video.size() == 1800 && audio.size() == 2815; }
};

const minute& the_minute() {
  static minute m = [] {
    minute x;
    x.video =
        iso_x264_frames(1280, 720, 1800, "keyint=30:bframes=2:b-adapt=0:open-gop=0:scenecut=0:bitrate=6000", &x.h264);
    x.audio = iso_aac_frames(2815, 48000, 2);
    x.adts = scratch_dir() + "/avi_bench.adts";
    std::ofstream out(x.adts, std::ios::binary);
    for (const iso_frame& a : x.audio) out.write(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
    return x;
  }();
  return m;
}

// A value worked out in a child process (the board is made once per process).
double from_child(const std::function<double()>& work) {
  int fd[2];
  if (pipe(fd) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    double v = work();
    (void)!write(fd[1], &v, sizeof v);
    _exit(0);
  }
  close(fd[1]);
  double v = -1;
  if (read(fd[0], &v, sizeof v) != sizeof v) v = -1;
  close(fd[0]);
  waitpid(pid, nullptr, 0);
  return v;
}

// The recording's own CPU seconds, from open to the end of close; -1 when it failed.
double record_avi() {
  const minute& in = the_minute();
  std::string card = mw_make_card("bench_avi.img", 256);
  double cpu = -1;
  if (card.empty() || mw_insert_card(card) != 0) return cpu;
  mw_run_camera(
      [&] {
        iso_producer v, a;
        if (iav_pool_init(0x1000000) != 0 || !v.make(4 * 1024 * 1024, 256) || !a.make(256 * 1024, 256)) return;
        iso_recording m;
        m.setup(u"d:\\BENCH001.AVI", &fmt_avimux_rec, 1280, 720, 30000, 1001, 3, 30, 1);
        m.rec.video_bitrate = 6000000;
        m.sound(48000, 2);
        m.rec.video_obj = v.ref();
        m.rec.audio_obj = a.ref();
        clock_t start = clock();
        if (m.open() != 0) return;
        bool ended = iso_feed_all(m, v, in.video, &a, &in.audio) == AVIMUX_ALL_ENDED;
        if (m.close() == 0 && ended) cpu = static_cast<double>(clock() - start) / CLOCKS_PER_SEC;
      },
      600000);
  return cpu;
}

double g_ffmpeg_s = 0;

void BM_FfmpegCopyMinuteToAvi(benchmark::State& state) {
  const minute& in = the_minute();
  if (!in.ok()) return state.SkipWithError("no input streams");
  double total = 0;
  for (auto _ : state) {
    double before = iso_children_cpu();
    if (run_cmd("ffmpeg -v error -y -r 30000/1001 -f h264 -i '" + in.h264 + "' -f aac -i '" + in.adts +
                "' -map 0:v -map 1:a -c copy '" + scratch_dir() + "/ffmpeg_copy.avi'") != 0)
      state.SkipWithError("ffmpeg failed");
    total += iso_children_cpu() - before;
  }
  g_ffmpeg_s = total / static_cast<double>(state.iterations());
  state.counters["cpu_s_per_minute"] = g_ffmpeg_s;
}
BENCHMARK(BM_FfmpegCopyMinuteToAvi)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_AviMuxMinuteToCard(benchmark::State& state) {
  if (!the_minute().ok()) return state.SkipWithError("no input streams");
  double total = 0;
  for (auto _ : state) {
    double s = from_child(record_avi);
    if (s < 0) state.SkipWithError("the recording failed");
    total += s;
  }
  double ours = total / static_cast<double>(state.iterations());
  state.counters["cpu_s_per_minute"] = ours;
  if (g_ffmpeg_s > 0) state.counters["ratio_to_ffmpeg"] = ours / g_ffmpeg_s;
  std::string host = iso_copy_out(scratch_dir() + "/bench_avi.img", "BENCH001.AVI"), sum;
  if (!host.empty() && run_cmd("md5sum '" + host + "' | cut -c1-32", &sum) == 0) state.SetLabel("md5=" + sum);
}
BENCHMARK(BM_AviMuxMinuteToCard)->Iterations(3)->Unit(benchmark::kMillisecond);

}   // namespace
BENCHMARK_MAIN();
