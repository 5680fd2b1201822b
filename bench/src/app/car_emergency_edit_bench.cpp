// The emergency clip's edit on the camera beside ffmpeg on the host: two one-minute 240p 29.97 fps
// MP4s with 48 kHz stereo AAC recorded by the camera's muxer onto the SD card model; the first cropped
// from 20 s to its end (the 40 s before a trigger) and the second merged onto it, as the car recorder
// builds its clip, through the ISO editor's format record; then ffmpeg -c copy cutting and joining the
// same two files on the host. Counters: the camera's simulated and wall seconds, ffmpeg's wall
// seconds, and the joined clips' lengths by ffprobe.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_timed.h"
#include "fat_image.h"
#include "iso_test_util.h"
#include "mw_card.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/editor/editor.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "tests/harness/host_shell.h"

namespace {

constexpr uint64_t F = 3003;            // 90 kHz ticks a frame
constexpr uint32_t FRAMES = 1800;       // a minute
constexpr uint64_t START = 600 * F;     // 20 s
constexpr uint64_t END_MARGIN = 9000;   // 100 ms

double seconds_of(const std::string& path) {
  return atof(
      host_shell("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + path + "'").c_str());
}

void BM_EmergencyClipEditCameraBesideFfmpeg(benchmark::State& state) {
  std::string dir = scratch_dir();
  std::vector<iso_frame> video = iso_laid_end_to_end(
      iso_x264_frames(320, 240, 300, "keyint=30:min-keyint=30:scenecut=0:bframes=0", nullptr), FRAMES, F);
  std::vector<iso_frame> audio = iso_laid_end_to_end(iso_aac_frames(420, 48000, 2), FRAMES * 1601 / 1024 + 8, 1920);
  std::string card = mw_make_card("emergency_edit_bench.img", 256);
  if (video.size() != FRAMES || card.empty() || mw_insert_card(card) != 0) {
    state.SkipWithError("the recordings could not be made");
    return;
  }
  bench_timed crop, merge;
  int rc_crop = -9, rc_merge = -9;
  for (auto _ : state) {
    mw_run_camera(
        [&] {
          int32_t slot = 'D' - 'A';
          if (iav_pool_init(0x800000) != 0 || mw_set_active_slot(&slot) != 0) return;
          if (iso_record_mp4(u"d:\\EMRGA001.MP4", 320, 240, 500000, video, audio) != 0 ||
              iso_record_mp4(u"d:\\EMRGB001.MP4", 320, 240, 500000, video, audio) != 0)
            return;
          ff_copy(u"d:\\EMRGA001.MP4", u"d:\\HOSTA001.MP4");
          ff_copy(u"d:\\EMRGB001.MP4", u"d:\\HOSTB001.MP4");
          char16_t list[2][EDT_NAME_UNITS] = {};
          mw_wstr_cpy(list[0], u"d:\\EMRGA001.MP4");
          mw_wstr_cpy(list[1], u"d:\\EMRGB001.MP4");
          edt_instance_t in{};
          in.used = 1;
          in.list = list;
          in.stream_id = in.stream_id2 = static_cast<uint32_t>(mw_ids.str_fio);
          in.list_count = 1;
          in.mark_a = static_cast<uint32_t>(START);
          in.mark_b = static_cast<uint32_t>(FRAMES * F - END_MARGIN);
          crop = bench_time_of(
              [&] { rc_crop = fmt_isoeditor_rec.process(nullptr, EDT_OP_CROP, reinterpret_cast<uintptr_t>(&in), 0); });
          in.list_count = 2;
          merge = bench_time_of([&] {
            rc_merge = fmt_isoeditor_rec.process(nullptr, EDT_OP_MERGE, reinterpret_cast<uintptr_t>(&in), 0);
          });
        },
        3600000);
  }
  if (rc_crop != 0 || rc_merge != 0) {
    state.SkipWithError("the camera's edit failed");
    return;
  }
  std::string a = iso_copy_out(card, "HOSTA001.MP4"), b = iso_copy_out(card, "HOSTB001.MP4");
  std::string camera = iso_copy_out(card, "EMRGA001.MP4");
  std::string cut = dir + "/cut.mp4", list = dir + "/list.txt", joined = dir + "/joined.mp4";
  std::ofstream(list) << "file '" << cut << "'\nfile '" << b << "'\n";
  auto w0 = std::chrono::steady_clock::now();
  int rc = system(("ffmpeg -v error -y -ss 20 -i '" + a + "' -c copy '" + cut +
                   "' && ffmpeg -v error -y -f concat -safe 0 -i '" + list + "' -c copy '" + joined + "'")
                      .c_str());
  double ffmpeg_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  if (rc != 0) state.SkipWithError("ffmpeg failed");
  state.counters["camera_crop_sim_s"] = crop.sim_ms() / 1000;
  state.counters["camera_merge_sim_s"] = merge.sim_ms() / 1000;
  state.counters["camera_edit_wall_s"] = crop.wall_s + merge.wall_s;
  state.counters["ffmpeg_copy_wall_s"] = ffmpeg_wall;
  state.counters["camera_clip_s"] = seconds_of(camera);
  state.counters["ffmpeg_clip_s"] = seconds_of(joined);
}
BENCHMARK(BM_EmergencyClipEditCameraBesideFfmpeg)->Iterations(1)->Unit(benchmark::kMillisecond);

}   // namespace

BENCHMARK_MAIN();
