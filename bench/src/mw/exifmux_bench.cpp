// The EXIF muxer's host time per photo: 40 photos of 2592 x 1944 with their thumbnails (the DSP
// model's coded stills, put into a picture-encode object as the mux manager would) written onto a
// FAT32 card model, each one process call. Reports host CPU milliseconds per photo (the header built
// in memory, the pictures written from the ring) and the simulated milliseconds the card took.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <vector>

#include "iso_test_util.h"
#include "mw_card.h"
#include "platform/dsp/dsp_jpeg.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/exif.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_wstr.h"

namespace {

constexpr int PHOTOS = 40;

dsp_yuv picture(uint32_t w, uint32_t h) {
  dsp_yuv p;
  p.resize(w, h);
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) p.y[size_t{y} * w + x] = static_cast<uint8_t>(16 + (x * 7 + y * 3) % 200);
  return p;
}

void BM_ExifMuxPhoto5Mpx(benchmark::State& state) {
  std::vector<uint8_t> main = dsp_jpeg_encode(picture(2592, 1944), 85, nullptr);
  std::vector<uint8_t> thumb = dsp_jpeg_encode_within(picture(160, 120), DSP_THUMB_MAX_BYTES);
  std::string card = mw_make_card("exif_bench.img", 256);
  if (card.empty()) {
    state.SkipWithError("mkfs.fat failed");
    return;
  }
  double cpu_s = 0;
  uint64_t sim_ms = 0;
  int done = 0;
  for (auto _ : state) {
    mw_insert_card(card);
    mw_run_camera(
        [&] {
          if (iav_pool_init(0x1000000) != 0) return;
          iso_producer pic;
          if (!pic.make(0x800000, 16)) return;
          uint64_t t0 = mw_now_ms();
          for (int i = 0; i < PHOTOS; i++) {
            if (!pic.put(main.data(), static_cast<uint32_t>(main.size()), 5, 0) ||
                !pic.put(thumb.data(), static_cast<uint32_t>(thumb.size()), 6, 0))
              return;
            static mw_image_info_t r;
            r = mw_image_info_t{};
            r.media_type = MW_MEDIA_IMAGE;
            std::string n = "d:\\P" + std::to_string(1000 + i) + ".JPG";
            for (size_t k = 0; k < n.size(); k++) r.url[k] = static_cast<char16_t>(n[k]);
            mw_stream_ctx_t* out = mw_stream_get_context();
            mw_stream_lookup(mw_ids.str_fio, &r.p_source.ops);
            r.p_source.handle = &out;
            r.pic_obj = pic.ref();
            r.width = 2592;
            r.height = 1944;
            r.thm_width = 160;
            r.thm_height = 120;
            if (r.p_source.ops->open(out, r.url, u"w") != 0) return;
            mw_format_ctx_t ctx{MW_MEDIA_IMAGE, &r, nullptr};
            clock_t c0 = clock();
            fmt_exifmux_rec.open(&ctx);
            if (fmt_exifmux_rec.process(&ctx, EXIFMUX_PHOTO, 0, 0) == 0) done++;
            fmt_exifmux_rec.close(&ctx);
            cpu_s += static_cast<double>(clock() - c0) / CLOCKS_PER_SEC;
            r.p_source.ops->close(out);
            mw_stream_rel_context(out);
          }
          sim_ms = mw_now_ms() - t0;
        },
        600000);
  }
  if (done != PHOTOS) state.SkipWithError("a photo was not written");
  state.counters["host_ms_per_photo"] = 1000.0 * cpu_s / PHOTOS;
  state.counters["sim_ms_per_photo"] = static_cast<double>(sim_ms) / PHOTOS;
}
BENCHMARK(BM_ExifMuxPhoto5Mpx)->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();
