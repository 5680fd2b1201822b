// The simulated time the ISO and AVI movie editors' cuts take on the camera (through their format
// records, as the edit screens run them): a 1-minute and a 30-minute 240p 29.97 fps MP4 (or AVI) with
// 48 kHz stereo AAC, recorded by its muxer onto a FAT32 card image in the SD card model, cropped to its
// middle third, its middle third deleted, or merged with a second recording of the same length. The media
// data never moves, so the time should grow with the sample tables only. Each run is a child
// process (one board per process); counters: simulated milliseconds of the edit, the host CPU
// seconds and wall seconds it took, and simulated over wall time. Part of mw_isodemux_bench.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "fat_image.h"
#include "iso_test_util.h"
#include "mw_card.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/editor/editor.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"

namespace {

// A container: its two recordings' names, its muxer and its editor.
struct container {
  const char16_t* url;
  const char16_t* url2;
  const mw_format_ops_t* mux;
  const mw_format_ops_t* editor;
};
const container MP4 = {u"d:\\CROPBNCH.MP4", u"d:\\MRGEBNCH.MP4", &fmt_mp4mux_rec, &fmt_isoeditor_rec};
const container AVI = {u"d:\\CROPBNCH.AVI", u"d:\\MRGEBNCH.AVI", &fmt_avimux_rec, &mw_avi_editor_rec};

struct result {
  double sim_ms, cpu, wall;
  int rc;
};

enum edit { CROP, PARTIAL_DELETE, MERGE };

double wall_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// In the child: the recordings (untimed), then the edit (timed in simulated and host time).
result edit_of(const container& k, int minutes, edit what) {
  result out{-1, -1, -1, -9};
  auto frames = static_cast<size_t>(minutes) * 1800;
  std::vector<iso_frame> video = iso_laid_end_to_end(
      iso_x264_frames(320, 240, 300, "keyint=30:min-keyint=30:scenecut=0:bframes=0", nullptr), frames, 3003);
  std::vector<iso_frame> audio = iso_laid_end_to_end(iso_aac_frames(420, 48000, 2), frames * 1601 / 1024 + 8, 1920);
  std::string card = mw_make_card("bench_crop.img", 512);
  if (video.size() != frames || card.empty() || mw_insert_card(card) != 0) return out;
  mw_run_camera(
      [&] {
        int32_t slot = 'D' - 'A';
        if (iav_pool_init(0x800000) != 0 || mw_set_active_slot(&slot) != 0) return;
        // A low bit rate lets the half hour fit the card (the muxer's frame limit).
        if (iso_record_mp4(k.url, 320, 240, 500000, video, audio, k.mux) != 0) return;
        if (what == MERGE && iso_record_mp4(k.url2, 320, 240, 500000, video, audio, k.mux) != 0) return;
        char16_t list[2][EDT_NAME_UNITS] = {};
        mw_wstr_cpy(list[0], k.url);
        mw_wstr_cpy(list[1], k.url2);
        edt_instance_t in{};
        in.used = 1;
        in.list = list;
        in.list_count = what == MERGE ? 2 : 1;
        in.stream_id = in.stream_id2 = static_cast<uint32_t>(mw_ids.str_fio);
        uint64_t third = frames / 3 * 3003;
        in.mark_a = static_cast<uint32_t>(third + 1000);
        in.mark_b = static_cast<uint32_t>(2 * third + 1000);
        uint32_t op = what == CROP ? EDT_OP_CROP : what == MERGE ? EDT_OP_MERGE : EDT_OP_PARTIAL_DELETE;
        uint64_t t0 = mw_now_ms();
        clock_t c0 = clock();
        double w0 = wall_s();
        out.rc = k.editor->process(nullptr, op, reinterpret_cast<uintptr_t>(&in), 0);
        out.wall = wall_s() - w0;
        out.cpu = static_cast<double>(clock() - c0) / CLOCKS_PER_SEC;
        out.sim_ms = static_cast<double>(mw_now_ms() - t0);
      },
      3600000);
  return out;
}

result in_child(const container& k, int minutes, edit what) {
  int fd[2];
  if (pipe(fd) != 0) return {-1, -1, -1, -9};
  pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    result got = edit_of(k, minutes, what);
    (void)!write(fd[1], &got, sizeof got);
    _exit(0);
  }
  close(fd[1]);
  result r{-1, -1, -1, -9};
  if (read(fd[0], &r, sizeof r) != sizeof r) r.rc = -9;
  close(fd[0]);
  waitpid(pid, nullptr, 0);
  return r;
}

void run_edit(benchmark::State& state, const container& k, edit what, const char* failed) {
  scratch_dir();
  double sim = 0, cpu = 0, wall = 0;
  for (auto _ : state) {
    result r = in_child(k, static_cast<int>(state.range(0)), what);
    if (r.rc != 0) state.SkipWithError(failed);
    sim += r.sim_ms;
    cpu += r.cpu;
    wall += r.wall;
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["simulated_ms"] = sim / n;
  state.counters["host_cpu_s"] = cpu / n;
  state.counters["simulated_per_wall"] = wall > 0 ? sim / 1000 / wall : 0;
  state.SetLabel(std::to_string(state.range(0)) + " min recording" + (what == MERGE ? "s" : ""));
}

void BM_IsoCropMiddleThird(benchmark::State& state) { run_edit(state, MP4, CROP, "the crop failed"); }
BENCHMARK(BM_IsoCropMiddleThird)->Arg(1)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IsoPartialDeleteMiddleThird(benchmark::State& state) {
  run_edit(state, MP4, PARTIAL_DELETE, "the partial delete failed");
}
BENCHMARK(BM_IsoPartialDeleteMiddleThird)->Arg(1)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IsoMergeTwo(benchmark::State& state) { run_edit(state, MP4, MERGE, "the merge failed"); }
BENCHMARK(BM_IsoMergeTwo)->Arg(1)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AviCropMiddleThird(benchmark::State& state) { run_edit(state, AVI, CROP, "the crop failed"); }
BENCHMARK(BM_AviCropMiddleThird)->Arg(1)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AviPartialDeleteMiddleThird(benchmark::State& state) {
  run_edit(state, AVI, PARTIAL_DELETE, "the partial delete failed");
}
BENCHMARK(BM_AviPartialDeleteMiddleThird)->Arg(1)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AviMergeTwo(benchmark::State& state) { run_edit(state, AVI, MERGE, "the merge failed"); }
BENCHMARK(BM_AviMergeTwo)->Arg(1)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);

}   // namespace
