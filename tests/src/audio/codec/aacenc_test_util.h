// Helpers of the AAC encoder tests: test signals, running the front end over a signal, outside tools
// (ffprobe, ffmpeg, faad) on the result, and SNR after aligning the codec delay.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aacenc.h"
#include "tests/harness/scratch_dir.h"

namespace aacenc_test {

enum class test_signal { silence, sweep, pink, transients, music };

inline const char* signal_name(test_signal s) {
  switch (s) {
    case test_signal::silence: return "silence";
    case test_signal::sweep: return "sweep";
    case test_signal::pink: return "pink";
    case test_signal::transients: return "transients";
    default: return "music";
  }
}

// In-place radix-2 transform of a power-of-two length: sum x[n] e^(-+j 2 pi k n / N), the sign
// + for the inverse (unscaled). In support/fft.cpp, compiled optimised: the tests' own code is not,
// and the signal analysis of the stream tests is most of their time.
void fft_radix2(std::vector<std::complex<double>>& a, bool inverse = false);

struct lcg {
  uint32_t s;
  double next() {   // uniform in [-1, 1)
    s = s * 1664525u + 1013904223u;
    return static_cast<int32_t>(s) / 2147483648.0;
  }
};

// Interleaved stereo pairs (mono encodings use the first channel); deterministic.
inline std::vector<int16_t> make_signal(test_signal kind, int rate, double seconds) {
  size_t n = static_cast<size_t>(rate * seconds);
  std::vector<int16_t> out(2 * n, 0);
  lcg rng{12345};
  double b0[2] = {}, b1[2] = {}, b2[2] = {}, b3[2] = {}, b4[2] = {}, b5[2] = {}, b6[2] = {};
  const double pi = 3.14159265358979323846;
  double phase = 0;
  for (size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / rate;
    double l = 0, r = 0;
    switch (kind) {
      case test_signal::silence: break;
      case test_signal::sweep: {
        double f0 = 50, f1 = 0.45 * rate;
        double f = f0 * std::pow(f1 / f0, t / seconds);
        phase += 2 * pi * f / rate;
        l = 0.5 * std::sin(phase);
        r = 0.5 * std::sin(phase + 0.7);
        break;
      }
      case test_signal::pink: {
        double v[2];
        for (int c = 0; c < 2; ++c) {
          double w = rng.next();
          b0[c] = 0.99886 * b0[c] + w * 0.0555179;
          b1[c] = 0.99332 * b1[c] + w * 0.0750759;
          b2[c] = 0.96900 * b2[c] + w * 0.1538520;
          b3[c] = 0.86650 * b3[c] + w * 0.3104856;
          b4[c] = 0.55000 * b4[c] + w * 0.5329522;
          b5[c] = -0.7616 * b5[c] - w * 0.0168980;
          v[c] = (b0[c] + b1[c] + b2[c] + b3[c] + b4[c] + b5[c] + b6[c] + w * 0.5362) * 0.08;
          b6[c] = w * 0.115926;
        }
        l = v[0];
        r = 0.6 * v[1] + 0.4 * v[0];
        break;
      }
      case test_signal::transients: {
        double since = std::fmod(t, 0.25);
        double env = std::exp(-since * 60.0);
        double w = rng.next();
        l = 0.7 * env * w + 0.01 * std::sin(2 * pi * 440 * t);
        r = 0.7 * env * (0.8 * w + 0.2 * rng.next()) + 0.01 * std::sin(2 * pi * 660 * t);
        break;
      }
      case test_signal::music: {
        const double notes[3] = {220.0, 277.18, 329.63};
        double vib = 1 + 0.003 * std::sin(2 * pi * 5 * t);
        for (int k = 0; k < 3; ++k)
          for (int h = 1; h <= 6; ++h) {
            double f = notes[k] * h * vib;
            if (f > 0.45 * rate) continue;
            double a = 0.08 / h;
            l += a * std::sin(2 * pi * f * t + k);
            r += a * std::sin(2 * pi * f * t + k + 0.3 * h);
          }
        double bass = 0.2 * std::sin(2 * pi * 55 * t) * (0.6 + 0.4 * std::sin(2 * pi * 2 * t));
        double beat = std::fmod(t, 0.5);
        double hat = rng.next() * 0.15 * std::exp(-beat * 40.0);
        l += bass + hat;
        r += bass + 0.7 * hat;
        break;
      }
    }
    auto q = [](double x) {
      double v = std::round(x * 32767.0);
      return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
    };
    out[2 * i] = q(l);
    out[2 * i + 1] = q(r);
  }
  return out;
}

struct encoded {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> frame_bits;
};

// Sets up and opens the front end on `work` (AU_AACENC_WORK_MEM_SIZE bytes, any alignment).
inline au_aacenc_config_t& start_encoder(uint8_t* work, int rate, int channels, int bitrate, char transport,
                                         int tns = 1) {
  au_aacenc_config_t& c = au_aacenc_config;
  std::memset(&c, 0, sizeof(c));
  c.sample_rate = static_cast<uint32_t>(rate);
  c.channels_in = static_cast<uint32_t>(channels);
  c.bitrate = static_cast<uint32_t>(bitrate);
  c.qc_mode = rate <= 12000 ? 2 : 1;
  c.tns_enable = static_cast<uint32_t>(tns);
  c.transport = transport;
  c.object_type = 0;
  c.work_mem = work;
  EXPECT_EQ(au_aacenc_setup(&c), 0);
  EXPECT_EQ(au_aacenc_open(), 0);
  return c;
}

// Runs the front end over the signal (whole frames; the tail is padded with silence).
inline encoded encode(const std::vector<int16_t>& pcm, int rate, int channels, int bitrate, char transport, int tns = 1,
                      int extra_frames = 2) {
  static std::vector<uint8_t> work(AU_AACENC_WORK_MEM_SIZE + 64);
  au_aacenc_config_t& c = start_encoder(work.data() + 3, rate, channels, bitrate, transport, tns);
  encoded e;
  std::vector<uint8_t> out(AU_AACENC_OUT_BUF_SIZE);
  size_t frames = (pcm.size() / 2 + 1023) / 1024 + static_cast<size_t>(extra_frames);
  std::vector<int16_t> in(frames * 2048, 0);
  std::memcpy(in.data(), pcm.data(), pcm.size() * sizeof(int16_t));
  for (size_t f = 0; f < frames; ++f) {
    c.in_pcm = in.data() + f * 2048;
    c.out_buf = out.data();
    EXPECT_EQ(au_aacenc_frame(), 0);
    e.frame_bits.push_back(c.frame_bits);
    e.bytes.insert(e.bytes.end(), out.begin(), out.begin() + (c.frame_bits + 7) / 8);
  }
  return e;
}

// One scratch directory per test process, removed when the process ends.
inline std::string temp_dir() {
  static const std::string dir = scratch_dir("aacenc_test");
  return dir;
}

inline void write_file(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(data, 1, size, f);
  std::fclose(f);
}

inline void write_wav(const std::string& path, const std::vector<int16_t>& pairs, int rate, int channels) {
  std::vector<int16_t> pcm;
  size_t n = pairs.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    pcm.push_back(pairs[2 * i]);
    if (channels == 2) pcm.push_back(pairs[2 * i + 1]);
  }
  uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0};
  auto put32 = [&](int off, uint32_t v) {
    for (int i = 0; i < 4; ++i) h[off + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  uint32_t data = static_cast<uint32_t>(pcm.size() * 2);
  put32(4, 36 + data);
  h[22] = static_cast<uint8_t>(channels);
  put32(24, static_cast<uint32_t>(rate));
  put32(28, static_cast<uint32_t>(rate * channels * 2));
  h[32] = static_cast<uint8_t>(channels * 2);
  h[34] = 16;
  std::memcpy(h + 36, "data", 4);
  put32(40, data);
  std::vector<uint8_t> all(h, h + 44);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(pcm.data());
  all.insert(all.end(), p, p + data);
  write_file(path, all.data(), all.size());
}

struct run_result {
  int status;
  std::string out;
};

inline run_result run(const std::string& cmd) {
  run_result r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

inline std::vector<int16_t> as_pcm(const std::string& s) {
  std::vector<int16_t> v(s.size() / 2);
  std::memcpy(v.data(), s.data(), v.size() * 2);
  return v;
}

// SNR in dB of dec against ref (interleaved with `channels`), searching the delay in [0, max_delay]. In
// support/aligned_snr.cpp, compiled optimised: the search is most of the quality tests' own time.
double aligned_snr(const std::vector<int16_t>& ref, const std::vector<int16_t>& dec, int channels,
                   int* delay_out = nullptr, int max_delay = 4096);

// The best SNR in dB of out[from..n) against ref shifted by each delay d in [0, max_delay): the wanted
// sample of out[i] is ref[i + max_delay - d]. In support/aligned_snr.cpp, compiled optimised.
double best_delay_snr(const std::vector<double>& out, size_t from, const std::vector<double>& ref, int max_delay,
                      int* best_delay);

inline std::vector<int16_t> interleave_for(const std::vector<int16_t>& pairs, int channels) {
  if (channels == 2) return pairs;
  std::vector<int16_t> m(pairs.size() / 2);
  for (size_t i = 0; i < m.size(); ++i) m[i] = pairs[2 * i];
  return m;
}

// ADTS frames of a stream: (offset, length, buffer fullness).
struct adts_frame {
  size_t offset;
  uint32_t length;
  uint32_t fullness;
  int sf_index;
  int channels;
  int profile;
};

inline std::vector<adts_frame> parse_adts(const std::vector<uint8_t>& b) {
  std::vector<adts_frame> v;
  size_t p = 0;
  while (p + 7 <= b.size()) {
    if (b[p] != 0xFF || (b[p + 1] & 0xF0) != 0xF0) break;
    adts_frame f{};
    f.offset = p;
    f.profile = b[p + 2] >> 6;
    f.sf_index = (b[p + 2] >> 2) & 15;
    f.channels = ((b[p + 2] & 1) << 2) | (b[p + 3] >> 6);
    f.length = ((b[p + 3] & 3u) << 11) | (static_cast<uint32_t>(b[p + 4]) << 3) | (b[p + 5] >> 5);
    f.fullness = ((b[p + 5] & 31u) << 6) | (b[p + 6] >> 2);
    if (f.length < 7) break;
    v.push_back(f);
    p += f.length;
  }
  return v;
}

}   // namespace aacenc_test
