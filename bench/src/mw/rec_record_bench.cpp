// A recording camera's host cost with the whole stack: the sensor streaming, the DSP model encoding
// every frame, the movie recorder's mux manager writing MP4 files through the media-file manager and
// the asynchronous stream onto an SD card image, with the microphone's AAC track (the fixture's
// microphone hears a 1 kHz tone) or without sound. Each case boots its own board in a child process
// and reports:
//   sim/wall       simulated seconds per wall second while recording;
//   cpu_s/min      host CPU seconds (user + system, every thread) per recorded minute;
//   frames         frames the files received.
// The goal cases are MP4 files with sound, the encoder on its worker; beside them the same without
// sound (the sound's share), the elementary stream through the dummy muxer (the muxer's share) and
// the encoder within the frame. bench/src/dsp's dsp_encode_bench gives the encoder alone. Run it on
// the four host processors the goals name: taskset -c 0-3 rec_record_bench. BM_SoundRecordingToCard
// gives the same for the sound recorder's five minutes of WAV.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "drv_harness.h"
#include "mw_card.h"
#include "platform/dsp/dsp_h264.h"
#include "rec_fixture.h"
#include "src/mw/recorder/rec.h"
#include "src/mw/recorder/rec_mmgr.h"
#include "src/mw/recorder/rec_tcmd.h"

namespace {

struct result {
  double wall_s, sim_s, cpu_s;
  uint32_t frames, files;
};

double cpu_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

result g_res;
std::chrono::steady_clock::time_point g_t0;
double g_cpu0;

result run_camera(const char* size, int seconds, bool mp4, bool pipelined, bool sound, bool filters) {
  dsp_h264_set_pipelined(pipelined);
  std::string card = mw_make_card(std::string("bench_") + size + ".img", 512);
  rec_run(
      card,
      [&] {
        rec_console_opts o;
        o.size = size;
        o.split_mode = 3;
        o.split_s = 60;
        if (!mp4) o.format = 0;   // the dummy muxer: the elementary stream
        o.sound = sound;
        if (filters) {
          // A second's fade in and out and the motion filter.
          o.fade_in_ms = o.fade_out_ms = 1000;
          o.mctf = true;
        }
        rec_console_media_setup();
        rec_console_configure(o);
        rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
        rec_console_exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
        g_t0 = std::chrono::steady_clock::now();
        g_cpu0 = cpu_now();
        dly_tsk(static_cast<RELTIM>(seconds) * 1000);
        g_res.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_t0).count();
        g_res.cpu_s = cpu_now() - g_cpu0;
        g_res.sim_s = seconds;
        rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
        g_res.frames = mmgr_movie_report.frames;
        g_res.files = mmgr_movie_report.files;
      },
      static_cast<uint64_t>(seconds) * 1000 + 120000);
  return g_res;
}

// One board per process: the case runs in a child, its result comes back through a pipe.
template <typename F>
result in_child(F run) {
  result r{};
  int fd[2];
  if (pipe(fd) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    result got = run();
    (void)!write(fd[1], &got, sizeof got);
    _exit(0);
  }
  close(fd[1]);
  bool ok = read(fd[0], &r, sizeof r) == sizeof r;
  close(fd[0]);
  waitpid(pid, nullptr, 0);
  return ok ? r : result{};
}

void BM_RecordingToCard(benchmark::State& state) {
  const char* size = state.range(0) == 720 ? "720" : "1080";
  result r{};
  for (auto _ : state) {
    int seconds = static_cast<int>(state.range(1));
    r = in_child([&] {
      return run_camera(size, seconds, state.range(2) == 1, state.range(3) == 1, state.range(4) == 1,
                        state.range(5) == 1);
    });
    state.SetIterationTime(r.wall_s);
  }
  state.counters["sim/wall"] = r.wall_s > 0 ? r.sim_s / r.wall_s : 0;
  state.counters["cpu_s/min"] = r.sim_s > 0 ? r.cpu_s * 60 / r.sim_s : 0;
  state.counters["frames"] = r.frames;
  state.counters["files"] = r.files;
  state.SetLabel(std::string(state.range(2) == 1 ? "mp4" : "dummy muxer") +
                 (state.range(4) == 1 ? " with sound" : ", no sound") +
                 (state.range(3) == 1 ? ", encoder on its worker" : ", encoder within the frame") +
                 (state.range(5) == 1 ? ", fades and motion filter" : ""));
}

// The sound recorder: a WAV file of the seconds (48 kHz, PCM stereo or IMA-ADPCM mono), measured from
// the request to the stop's end.
result run_sound(int seconds, bool pcm) {
  std::string card = mw_make_card("bench_sound.img", 512);
  rec_run(
      card,
      [&] {
        rec_console_media_setup();
        SYSTIM s0 = 0, s1 = 0;
        get_tim(&s0);
        g_t0 = std::chrono::steady_clock::now();
        g_cpu0 = cpu_now();
        int r = rec_console_sound(static_cast<uint32_t>(seconds), pcm, 0);
        g_res.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_t0).count();
        g_res.cpu_s = cpu_now() - g_cpu0;
        get_tim(&s1);
        g_res.sim_s = static_cast<double>(s1 - s0) / 1000;
        g_res.files = r == 0 ? 1 : 0;
        g_res.frames = 0;
      },
      static_cast<uint64_t>(seconds) * 1000 + 120000);
  return g_res;
}

void BM_SoundRecordingToCard(benchmark::State& state) {
  result r{};
  for (auto _ : state) {
    r = in_child([&] { return run_sound(static_cast<int>(state.range(0)), state.range(1) == 1); });
    state.SetIterationTime(r.wall_s);
  }
  state.counters["sim/wall"] = r.wall_s > 0 ? r.sim_s / r.wall_s : 0;
  state.counters["cpu_s/min"] = r.sim_s > 0 ? r.cpu_s * 60 / r.sim_s : 0;
  state.counters["sim_s"] = r.sim_s;
  state.counters["files"] = r.files;
  state.SetLabel(state.range(1) == 1 ? "PCM stereo" : "IMA-ADPCM mono");
}

}   // namespace

// Five minutes of sound: seconds, PCM (1) or IMA-ADPCM (0).
BENCHMARK(BM_SoundRecordingToCard)
    ->Args({300, 1})
    ->Args({300, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// 720p30 and 1080p30, 30 simulated seconds each: size, seconds, MP4 (1) or the dummy muxer (0), the
// encoder on its worker (1) or within the frame (0), sound (1) or none (0), fades and the motion
// filter (1) or neither (0).
BENCHMARK(BM_RecordingToCard)
    ->Args({720, 30, 1, 1, 1, 0})
    ->Args({720, 30, 1, 1, 1, 1})
    ->Args({1080, 30, 1, 1, 1, 0})
    ->Args({720, 30, 1, 1, 0, 0})
    ->Args({1080, 30, 1, 1, 0, 0})
    ->Args({720, 30, 0, 1, 0, 0})
    ->Args({1080, 30, 0, 1, 0, 0})
    ->Args({1080, 30, 1, 0, 1, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
