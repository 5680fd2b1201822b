// The MP4 muxer's host cost per recorded minute: a minute of 1280x720 29.97 fps H.264 (B frames, an
// IDR every second) with 48 kHz stereo AAC, fed into the IAV objects and written through the MP4
// record onto a FAT32 card image by the camera on the simulated board (muxer, FAT library and card
// model: what recording costs the camera), side by side with `ffmpeg -c copy` of the same two streams
// into an MP4 file on the same host file system. Both report CPU seconds; ratio = ours / ffmpeg's
// (the aim is within 2x). Each recording runs in a child process (one board per process). The label
// is the md5 of the muxed file: a change made for speed must leave it as it was.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "fat_image.h"
#include "iso_test_util.h"
#include "mw_card.h"
#include "src/dsp/iav_obj.h"

namespace {

constexpr int FRAMES = 1800, AUDIO_FRAMES = 2815;

struct inputs {
  std::vector<iso_frame> video, audio;
  std::string raw, adts;
};

inputs& streams() {
  static inputs in;
  if (!in.video.empty()) return in;
  in.video =
      iso_x264_frames(1280, 720, FRAMES, "keyint=30:bframes=2:b-adapt=0:open-gop=0:scenecut=0:bitrate=6000", &in.raw);
  in.audio = iso_aac_frames(AUDIO_FRAMES, 48000, 2);
  in.adts = scratch_dir() + "/bench.adts";
  FILE* f = fopen(in.adts.c_str(), "wb");
  if (f) {
    for (const iso_frame& a : in.audio) fwrite(a.bytes.data(), 1, a.bytes.size(), f);
    fclose(f);
  }
  return in;
}

// In the child: the recording's own CPU time, from open to the end of close.
double record_minute(const inputs& in) {
  std::string card = mw_make_card("bench_iso.img", 256);
  if (card.empty() || mw_insert_card(card) != 0) return -1;
  double cpu = -1;
  bool ok = mw_run_camera(
      [&] {
        if (iav_pool_init(0x1000000) != 0) return;
        iso_producer v, a;
        if (!v.make(4 * 1024 * 1024, 256) || !a.make(256 * 1024, 256)) return;
        iso_recording m;
        m.setup(u"d:\\BENCH001.MP4", &fmt_mp4mux_rec, 1280, 720, 30000, 1001, 3, 30, 1);
        m.rec.video_bitrate = 6000000;
        m.sound(48000, 2);
        m.rec.video_obj = v.ref();
        m.rec.audio_obj = a.ref();
        clock_t c0 = clock();
        if (m.open() != 0) return;
        int last = iso_feed_all(m, v, in.video, &a, &in.audio);
        int closed = m.close();
        if (last == ISOMUX_ALL_ENDED && closed == 0) cpu = static_cast<double>(clock() - c0) / CLOCKS_PER_SEC;
      },
      600000);
  return ok ? cpu : -1;
}

double in_child(const inputs& in) {
  int fd[2];
  if (pipe(fd) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    double got = record_minute(in);
    (void)!write(fd[1], &got, sizeof got);
    _exit(0);
  }
  close(fd[1]);
  double r = -1;
  if (read(fd[0], &r, sizeof r) != sizeof r) r = -1;
  close(fd[0]);
  waitpid(pid, nullptr, 0);
  return r;
}

std::string muxed_md5() {
  std::string host = iso_copy_out(scratch_dir() + "/bench_iso.img", "BENCH001.MP4");
  if (host.empty()) return "no file";
  FILE* p = popen(("md5sum '" + host + "'").c_str(), "r");
  char sum[33] = {};
  if (!p) return "no md5";
  size_t n = fread(sum, 1, 32, p);
  pclose(p);
  return n == 32 ? std::string("md5=") + sum : "no md5";
}

double g_ffmpeg_cpu = 0;

void BM_FfmpegCopyMinuteToMp4(benchmark::State& state) {
  const inputs& in = streams();
  if (in.video.size() != FRAMES || in.audio.size() != AUDIO_FRAMES) {
    state.SkipWithError("no input streams");
    return;
  }
  std::string out = scratch_dir() + "/ffmpeg_copy.mp4";
  double cpu = 0;
  for (auto _ : state) {
    double c0 = iso_children_cpu();
    if (run_cmd("ffmpeg -v error -y -r 30000/1001 -f h264 -i '" + in.raw + "' -f aac -i '" + in.adts +
                "' -map 0:v -map 1:a -c copy '" + out + "'") != 0)
      state.SkipWithError("ffmpeg failed");
    cpu += iso_children_cpu() - c0;
  }
  g_ffmpeg_cpu = cpu / static_cast<double>(state.iterations());
  state.counters["cpu_s_per_minute"] = g_ffmpeg_cpu;
}
BENCHMARK(BM_FfmpegCopyMinuteToMp4)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_IsoMuxMinuteToCard(benchmark::State& state) {
  const inputs& in = streams();
  if (in.video.size() != FRAMES || in.audio.size() != AUDIO_FRAMES) {
    state.SkipWithError("no input streams");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    double c = in_child(in);
    if (c < 0) state.SkipWithError("the recording failed");
    cpu += c;
  }
  double per = cpu / static_cast<double>(state.iterations());
  state.counters["cpu_s_per_minute"] = per;
  if (g_ffmpeg_cpu > 0) state.counters["ratio_to_ffmpeg"] = per / g_ffmpeg_cpu;
  state.SetLabel(muxed_md5());
}
BENCHMARK(BM_IsoMuxMinuteToCard)->Iterations(3)->Unit(benchmark::kMillisecond);

}   // namespace
BENCHMARK_MAIN();
