// HE-AAC test support: streams from the firmware's encoder (object type 1) and third-octave band levels of
// decoded sound.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "aacenc.h"
#include "aacenc_core.h"
#include "../aacenc_test_util.h"
#include "sbrenc.h"

namespace he_aac_test {

using aacenc_test::lcg;

// Third-octave band levels (dB) of one channel, Welch average of 4096-point Hann-windowed blocks.
struct band_levels {
  std::vector<double> centre, level;
};

inline band_levels third_octaves(const std::vector<int16_t>& pcm, int channels, int c, int rate, size_t skip) {
  const int N = 4096;
  const double pi = 3.14159265358979323846;
  std::vector<double> psd(N / 2 + 1, 0.0);
  std::vector<std::complex<double>> a(N);
  size_t n = pcm.size() / static_cast<size_t>(channels);
  int blocks = 0;
  for (size_t s = skip; s + N <= n; s += N / 2, ++blocks) {
    for (int i = 0; i < N; ++i) a[i] = (0.5 - 0.5 * std::cos(2 * pi * i / N)) * pcm[(s + i) * channels + c];
    aacenc_test::fft_radix2(a);
    for (int k = 0; k <= N / 2; ++k) psd[k] += std::norm(a[k]);
  }
  band_levels out;
  for (int b = -15; b <= 13; ++b) {
    double fc = 1000 * std::pow(2.0, b / 3.0);
    double lo = fc * std::pow(2.0, -1 / 6.0), hi = fc * std::pow(2.0, 1 / 6.0);
    if (hi > rate / 2.0) break;
    double e = 0;
    for (int k = 0; k <= N / 2; ++k) {
      double f = static_cast<double>(k) * rate / N;
      if (f >= lo && f < hi) e += psd[k];
    }
    out.centre.push_back(fc);
    out.level.push_back(10 * std::log10(e / std::max(blocks, 1) + 1e-9));
  }
  return out;
}

// White noise, the same in both channels but for a level step (so both channels carry energy to
// the top of the band, which the test signals of the LC tests do not).
inline std::vector<int16_t> noise_pairs(int rate, double seconds, double right_gain) {
  size_t n = static_cast<size_t>(rate * seconds);
  std::vector<int16_t> out(2 * n);
  lcg rng{777};
  for (size_t i = 0; i < n; ++i) {
    double v = 0.25 * rng.next();
    out[2 * i] = static_cast<int16_t>(std::lround(v * 32767));
    out[2 * i + 1] = static_cast<int16_t>(std::lround(v * right_gain * 32767));
  }
  return out;
}

struct he_stream {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> frame_bits;
  int crossover;
  int stop_hz;
  int coupled_frames;    // SBR pairs sent as level and balance
  int harmonic_frames;   // channel frames with add-harmonic flags
};

inline std::vector<uint8_t>& work_memory() {
  static std::vector<uint8_t> work(AU_AACENC_WORK_MEM_SIZE + 64);
  return work;
}

// Object type 1 (SBR) or 3 (SBR and parametric stereo, from a stereo input).
// A `stereo_mode` of 1-3 replaces the tuning row's SBR stereo mode after open. `each_frame` sees the SBR
// encoder after open (which analysed a silent frame) and after every frame.
inline he_stream encode_he(const std::vector<int16_t>& pcm, int rate, int channels, int bitrate, char transport,
                           int object_type = 1, int stereo_mode = 0, int sbr_crc = 0,
                           const std::function<void(const aacenc::sbr_enc&)>& each_frame = {}) {
  au_aacenc_config_t& c = au_aacenc_config;
  std::memset(&c, 0, sizeof(c));
  c.sample_rate = static_cast<uint32_t>(rate);
  c.channels_in = static_cast<uint32_t>(channels);
  c.bitrate = static_cast<uint32_t>(bitrate);
  c.qc_mode = object_type == 3 ? 2 : 1;
  c.tns_enable = 1;
  c.transport = transport;
  c.object_type = static_cast<uint32_t>(object_type);
  c.work_mem = work_memory().data() + 5;
  he_stream e{};
  EXPECT_EQ(au_aacenc_setup(&c), 0);
  EXPECT_EQ(au_aacenc_open(), 0);
  aacenc::sbr_enc& sbr =
      reinterpret_cast<aacenc::aacenc_instance*>((reinterpret_cast<uintptr_t>(c.work_mem) + 15) & ~uintptr_t{15})->sbr;
  if (stereo_mode != 0) sbr.stereo_mode = stereo_mode;
  if (sbr_crc != 0) {
    // the configuration's CRC flag, taken in by a re-open as a reconfiguration would
    aacenc::sbr_config cfg = sbr.cfg;
    cfg.crc = 1;
    int32_t bw = 0;
    EXPECT_EQ(aacenc::sbr_enc_reopen(&sbr, &cfg, &bw), 0);
  }
  sbr.coupled_frames = 0;
  sbr.harmonic_frames = 0;
  e.crossover = sbr.crossover_hz;
  e.stop_hz = sbr.ft.k2 * rate / 128;
  if (each_frame) each_frame(sbr);
  std::vector<uint8_t> out(AU_AACENC_OUT_BUF_SIZE);
  size_t frames = pcm.size() / 2 / AU_AACENC_SBR_FRAME_SAMPLES;
  for (size_t f = 0; f < frames; ++f) {
    c.in_pcm = pcm.data() + f * 2 * AU_AACENC_SBR_FRAME_SAMPLES;
    c.out_buf = out.data();
    EXPECT_EQ(au_aacenc_frame(), 0);
    if (each_frame) each_frame(sbr);
    e.frame_bits.push_back(c.frame_bits);
    e.bytes.insert(e.bytes.end(), out.begin(), out.begin() + (c.frame_bits + 7) / 8);
  }
  e.coupled_frames = sbr.coupled_frames;
  e.harmonic_frames = sbr.harmonic_frames;
  return e;
}

// A stream case: input rate, channels, bit rate, transport ('t' ADTS, 'l' LOAS), and its test name.
struct he_case {
  int rate, channels, bitrate;
  char transport;
};

inline std::string he_name(const he_case& c) {
  return std::to_string(c.rate) + "Hz_" + std::to_string(c.channels) + "ch_" + std::to_string(c.bitrate / 1000) + "k_" +
         (c.transport == 't' ? "adts" : "loas");
}

}   // namespace he_aac_test
