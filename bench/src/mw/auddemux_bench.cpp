// The audio demuxers' host cost per played minute: a minute of 48 kHz stereo sound as ffmpeg writes
// it (MP3 at 128 kbit/s, ADTS AAC, AC-3 at 192 kbit/s, PCM WAV), put on a FAT32 card image by
// mtools and read by each demuxer as the sound player reads it (parse, then every 4096-byte chunk
// into the decoder's ring, drained as the decoder drains it) on the simulated board, side by side
// with `ffmpeg -i FILE -c copy -f null -` of the same file on the host. Both report CPU seconds per
// minute of sound; ratio = ours / ffmpeg's. Each play is a child process (one board per process).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "fat_image.h"
#include "iso_test_util.h"
#include "mw_card.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/auddemux.h"
#include "src/mw/mw_streams.h"

namespace {

struct kind {
  const char* file;
  const char* codec;
  const mw_format_ops_t* demux;
};
const kind KINDS[] = {{"MINUTE.MP3", "-c:a libmp3lame -b:a 128k", &fmt_mp3demux_rec},
                      {"MINUTE.AAC", "-c:a aac -b:a 128k -f adts", &fmt_aacdemux_rec},
                      {"MINUTE.AC3", "-c:a ac3 -b:a 192k", &fmt_ac3demux_rec},
                      {"MINUTE.WAV", "-c:a pcm_s16le", &fmt_wavdemux_rec}};

std::string g_card;

// The four files and the card holding them, made once.
bool make_card() {
  if (!g_card.empty()) return true;
  std::string d = scratch_dir(), card = d + "/bench_auddemux.img";
  std::string cmd =
      "rm -f '" + card + "' && truncate -s 128M '" + card + "' && mkfs.fat -F 32 '" + card + "' >/dev/null";
  for (const kind& k : KINDS)
    cmd += " && ffmpeg -v error -y -f lavfi -i sine=f=440:r=48000 -t 60 -ac 2 " + std::string(k.codec) + " '" + d +
           "/" + k.file + "' && mcopy -i '" + card + "' '" + d + "/" + k.file + "' ::/";
  if (run_cmd(cmd) != 0) return false;
  g_card = card;
  return true;
}

struct result {
  double cpu;
  uint32_t chunks;
};

result play(const kind& k) {
  result out{-1, 0};
  if (mw_insert_card(g_card) != 0) return out;
  mw_run_camera(
      [&] {
        if (iav_pool_init(0x800000) != 0) return;
        iso_producer ring;
        if (!ring.make(256 * 1024, 64)) return;
        static mw_sound_info_t r;
        r = mw_sound_info_t{};
        r.media_type = MW_MEDIA_SOUND;
        std::string url = std::string("d:\\") + k.file;
        for (size_t i = 0; i < url.size(); i++) r.url[i] = static_cast<char16_t>(url[i]);
        mw_stream_ctx_t* src = mw_stream_get_context();
        r.p_source = {&mw_stream_fio, &src};
        r.audio_obj = ring.ref();
        mw_format_ctx_t ctx{MW_MEDIA_SOUND, &r, nullptr};
        clock_t c0 = clock();
        if (k.demux->open(&ctx) != 0) return;
        for (int calls = 0; calls < 100000 && r.end_mark != ~uint64_t{0}; calls++) {
          if (k.demux->process(&ctx, FMT_OP_FORWARD, 8, 0) < 0 || !r.valid) break;
          int64_t rp = iavobj_get_bits_rp(ring.id), wp = iavobj_get_bits_wp(ring.id);
          int64_t len = iavobj_get_bits_buf_len(ring.id);
          if (rp >= 0 && wp >= 0 && len > 0 && wp != rp)
            iavobj_dsp_update_bits_rp(ring.id, static_cast<uint32_t>((wp - rp + len) % len));
          while (iavobj_check_avail_desc(ring.id) > 0) {
            iavobj_remove_next_frame(ring.id);
            out.chunks++;
          }
        }
        k.demux->close(&ctx);
        out.cpu = r.end_mark == ~uint64_t{0} ? static_cast<double>(clock() - c0) / CLOCKS_PER_SEC : -1;
        mw_stream_rel_context(src);
      },
      600000);
  return out;
}

result in_child(const kind& k) {
  int fd[2];
  if (pipe(fd) != 0) return {-1, 0};
  pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    result got = play(k);
    (void)!write(fd[1], &got, sizeof got);
    _exit(0);
  }
  close(fd[1]);
  result r{-1, 0};
  if (read(fd[0], &r, sizeof r) != sizeof r) r.cpu = -1;
  close(fd[0]);
  waitpid(pid, nullptr, 0);
  return r;
}

double g_ours[4];

void BM_AudDemuxMinuteIntoRing(benchmark::State& state) {
  const kind& k = KINDS[state.range(0)];
  if (!make_card()) {
    state.SkipWithError("the sound files could not be made");
    return;
  }
  double cpu = 0;
  result last{};
  for (auto _ : state) {
    last = in_child(k);
    if (last.cpu < 0) state.SkipWithError("the play failed");
    cpu += last.cpu;
  }
  g_ours[state.range(0)] = cpu / static_cast<double>(state.iterations());
  state.counters["cpu_s_per_minute"] = g_ours[state.range(0)];
  state.SetLabel(std::string(k.file) + ", " + std::to_string(last.chunks) + " chunks");
}
BENCHMARK(BM_AudDemuxMinuteIntoRing)->DenseRange(0, 3)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_FfmpegCopyMinuteToNull(benchmark::State& state) {
  const kind& k = KINDS[state.range(0)];
  if (!make_card()) {
    state.SkipWithError("the sound files could not be made");
    return;
  }
  std::string host = scratch_dir() + "/" + k.file;
  double cpu = 0;
  for (auto _ : state) {
    double c0 = iso_children_cpu();
    if (run_cmd("ffmpeg -v error -i '" + host + "' -c copy -f null -") != 0) state.SkipWithError("ffmpeg failed");
    cpu += iso_children_cpu() - c0;
  }
  double per = cpu / static_cast<double>(state.iterations());
  state.counters["cpu_s_per_minute"] = per;
  if (per > 0 && g_ours[state.range(0)] > 0) state.counters["demux_ratio_to_ffmpeg"] = g_ours[state.range(0)] / per;
  state.SetLabel(k.file);
}
BENCHMARK(BM_FfmpegCopyMinuteToNull)->DenseRange(0, 3)->Iterations(3)->Unit(benchmark::kMillisecond);

}   // namespace
BENCHMARK_MAIN();
