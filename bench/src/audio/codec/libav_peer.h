// What the decoder benchmarks share: this thread's CPU time, and libavcodec's decoder run over the
// same frames as the peer beside ours.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace libav_peer {

// CPU time of this thread: the machine may be shared, wall time would count the others.
inline double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Seconds of this thread's CPU time that the codec takes to decode the frames, one packet each; 0 when
// the codec is absent.
inline double decode_seconds(const AVCodec* codec, const std::vector<std::vector<uint8_t>>& frames) {
  if (!codec) return 0;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  double t0 = thread_seconds();
  for (const auto& f : frames) {
    av_new_packet(pkt, int(f.size()));
    memcpy(pkt->data, f.data(), f.size());
    if (avcodec_send_packet(ctx, pkt) == 0)
      while (avcodec_receive_frame(ctx, frame) == 0) benchmark::DoNotOptimize(frame->data[0]);
    av_packet_unref(pkt);
  }
  double t = thread_seconds() - t0;
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return t;
}

}   // namespace libav_peer
