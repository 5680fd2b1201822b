// The ISO demuxer's host cost per played minute: a minute of 1280x720 29.97 fps H.264 with 48 kHz
// stereo AAC, recorded by the MP4 muxer onto a FAT32 card image, then read by the demuxer as the
// player reads it at speed 1 (parse, windows, every frame into the video ring and every sound sample
// into the sound ring, drained as the decoders drain them) on the simulated board, side by side with
// `ffmpeg -i FILE -map 0 -c copy -f null -` of the same file on the host. Both report CPU seconds;
// ratio = ours / ffmpeg's (the aim is within 2x). Each run is a child process (one board per
// process); the label counts the pictures and sound samples the demuxer fed.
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
#include "src/mw/format/iso/isodemux.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_wstr.h"

namespace {

constexpr int FRAMES = 1800, AUDIO_FRAMES = 2815;
const char16_t* const URL = u"d:\\BENCH001.MP4";

struct result {
  double cpu;
  uint32_t pictures, samples;
};

void drain(int id, uint32_t* descs) {
  int64_t rp = iavobj_get_bits_rp(id), wp = iavobj_get_bits_wp(id), len = iavobj_get_bits_buf_len(id);
  if (rp >= 0 && wp >= 0 && len > 0 && wp != rp)
    iavobj_dsp_update_bits_rp(id, static_cast<uint32_t>((wp - rp + len) % len));
  while (iavobj_check_avail_desc(id) > 0) {
    iavobj_remove_next_frame(id);
    if (descs) (*descs)++;
  }
}

// In the child: the recording (untimed), then the demuxer's play of it (timed).
result play_minute() {
  result out{-1, 0, 0};
  std::vector<iso_frame> video =
      iso_x264_frames(1280, 720, FRAMES, "keyint=30:bframes=0:scenecut=0:bitrate=6000", nullptr);
  std::vector<iso_frame> audio = iso_aac_frames(AUDIO_FRAMES, 48000, 2);
  std::string card = mw_make_card("bench_isodemux.img", 256);
  if (video.size() != FRAMES || card.empty() || mw_insert_card(card) != 0) return out;
  mw_run_camera(
      [&] {
        if (iav_pool_init(0x1000000) != 0) return;
        if (iso_record_mp4(URL, 1280, 720, 6000000, video, audio) != 0) return;
        iso_producer vr, ar;
        if (!vr.make(1024 * 1024, 64) || !ar.make(64 * 1024, 64)) return;
        static mw_movie_info_t r;
        r = mw_movie_info_t{};
        r.media_type = MW_MEDIA_MOVIE;
        mw_wstr_cpy(r.url, URL);
        mw_stream_ctx_t* src = mw_stream_get_context();
        mw_stream_ctx_t* idx = mw_stream_get_context();
        r.p_source = {&mw_stream_fio, &src};
        r.p_idx = {&mw_stream_fio, &idx};
        r.video_obj = vr.ref();
        r.audio_obj = ar.ref();
        mw_format_ctx_t ctx{MW_MEDIA_MOVIE, &r, nullptr};
        fmt_isodemux_rec.init();
        clock_t c0 = clock();
        if (fmt_isodemux_rec.open(&ctx) != 0) return;
        for (int calls = 0; calls < 100000; calls++) {
          int fed = fmt_isodemux_rec.process(&ctx, FMT_OP_FORWARD, 16, 0);
          if (fed > 0) out.pictures += static_cast<uint32_t>(fed);
          drain(vr.id, nullptr);
          drain(ar.id, &out.samples);
          if (fed < 0 || (r.video_pts == ~uint64_t{0} && r.audio_pts == ~uint64_t{0})) break;
        }
        fmt_isodemux_rec.close(&ctx);
        out.cpu = static_cast<double>(clock() - c0) / CLOCKS_PER_SEC;
        mw_stream_rel_context(src);
        mw_stream_rel_context(idx);
      },
      600000);
  return out;
}

result in_child() {
  int fd[2];
  if (pipe(fd) != 0) return {-1, 0, 0};
  pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    result got = play_minute();
    (void)!write(fd[1], &got, sizeof got);
    _exit(0);
  }
  close(fd[1]);
  result r{-1, 0, 0};
  if (read(fd[0], &r, sizeof r) != sizeof r) r.cpu = -1;
  close(fd[0]);
  waitpid(pid, nullptr, 0);
  return r;
}

double g_demux_cpu = 0;

void BM_IsoDemuxMinuteIntoRings(benchmark::State& state) {
  scratch_dir();   // made here, so that the card the children write outlives them
  double cpu = 0;
  result last{};
  for (auto _ : state) {
    last = in_child();
    if (last.cpu < 0) state.SkipWithError("the play failed");
    cpu += last.cpu;
  }
  g_demux_cpu = cpu / static_cast<double>(state.iterations());
  state.counters["cpu_s_per_minute"] = g_demux_cpu;
  state.SetLabel(std::to_string(last.pictures) + " pictures, " + std::to_string(last.samples) + " samples");
}
BENCHMARK(BM_IsoDemuxMinuteIntoRings)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_FfmpegCopyMinuteToNull(benchmark::State& state) {
  std::string host = iso_copy_out(scratch_dir() + "/bench_isodemux.img", "BENCH001.MP4");
  if (host.empty()) {
    state.SkipWithError("no recorded file (run the demuxer's benchmark first)");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    double c0 = iso_children_cpu();
    if (run_cmd("ffmpeg -v error -i '" + host + "' -map 0 -c copy -f null -") != 0)
      state.SkipWithError("ffmpeg failed");
    cpu += iso_children_cpu() - c0;
  }
  double per = cpu / static_cast<double>(state.iterations());
  state.counters["cpu_s_per_minute"] = per;
  if (per > 0 && g_demux_cpu > 0) state.counters["demux_ratio_to_ffmpeg"] = g_demux_cpu / per;
}
BENCHMARK(BM_FfmpegCopyMinuteToNull)->Iterations(3)->Unit(benchmark::kMillisecond);

}   // namespace
BENCHMARK_MAIN();
