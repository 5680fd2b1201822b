// The parametric stereo decoder on PS data our encoder does not write: 34 parameter bands, resolution
// changes with time-differential data, variable borders and extensions, put into our encoder's HE-AACv2
// streams by the test-side writer (support/ps_writer.h) and judged by ffmpeg and faad.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <vector>

#include "aacenc_test_util.h"
#include "support/aacdec_harness.h"
#include "support/he_aac.h"
#include "support/ps_writer.h"

using namespace ps_writer;
using aacdec_test::decode_result_t;

namespace {

const int RATE = 48000;

struct judged {
  std::vector<int16_t> pcm;
  std::string errors;   // ffmpeg's error lines, each repeat included
};

judged ffmpeg_decode(const std::vector<uint8_t>& stream, const std::string& name, bool stop_at_error = true) {
  std::string path = aacenc_test::temp_dir() + "/" + name + ".aac";
  aacenc_test::write_file(path, stream.data(), stream.size());
  aacenc_test::run_result r =
      aacenc_test::run(std::string("ffmpeg -v repeat+error ") + (stop_at_error ? "-xerror " : "") + "-c:a aac -i '" +
                       path + "' -f s16le -ac 2 - 2>'" + path + ".err'");
  std::vector<uint8_t> e = aacdec_test::read_file(path + ".err");
  return {aacenc_test::as_pcm(r.out), std::string(e.begin(), e.end())};
}

judged faad_decode(const std::vector<uint8_t>& stream, const std::string& name) {
  std::string path = aacenc_test::temp_dir() + "/" + name + ".aac";
  aacenc_test::write_file(path, stream.data(), stream.size());
  aacdec_test::faad_result_t r = aacdec_test::faad_decode(path);
  return {r.pcm, r.log.find("Error") != std::string::npos ? r.log : std::string()};
}

std::vector<int16_t> ours(const std::vector<uint8_t>& stream) {
  decode_result_t r = aacdec_test::decode_stream(stream, AACDEC_FORMAT_ADTS);
  for (int32_t e : r.errors) EXPECT_EQ(e, 0);
  EXPECT_EQ(r.channels, 2);
  return r.pcm;
}

// Our encoder's stream of white noise the same in both channels (its own PS data: no level difference, full
// coherence), with its frames located for the writer.
std::vector<he_frame> noise_frames(double seconds, int* stop_hz = nullptr) {
  std::vector<int16_t> pcm = he_aac_test::noise_pairs(RATE, seconds, 1.0);
  he_aac_test::he_stream e = he_aac_test::encode_he(pcm, RATE, 2, 40000, 't', 3);
  if (stop_hz) *stop_hz = e.stop_hz;
  std::string err;
  std::vector<he_frame> f = scan_adts(e.bytes, &err);
  EXPECT_EQ(err, "");
  EXPECT_GT(f.size(), 10u);
  return f;
}

// A stream whose frame i carries the PS data `frame_of(i)` codes; the coder's failures fail the test.
std::vector<uint8_t> stream_of(const std::vector<he_frame>& f, ps_coder* c,
                               const std::function<ps_frame(int)>& frame_of) {
  return rewrite(f, [&](int i, const he_frame&, bit_writer_t* w) {
    bool ok = write_ps_data(c, frame_of(i), w);
    EXPECT_TRUE(ok) << "frame " << i << ": " << c->error;
    return ok;
  });
}

// Indices over the whole of their grids (IID within +-7, +-15 on the fine grid, ICC 0-7) that move by a few
// steps from band to band and from envelope to envelope (`t` counts the envelopes), as a signal's would:
// the PS data stays within the extension's size.
void varying_values(ps_envelope* v, int n_iid, bool fine, int n_icc, int t, aacenc_test::lcg* rng) {
  const int top = fine ? 15 : 7;
  for (int b = 0; b < n_iid; ++b)
    v->iid[b] = std::clamp(int(std::lround(top * std::sin(0.35 * b + 0.6 * t) + 1.5 * rng->next())), -top, top);
  for (int b = 0; b < n_icc; ++b)
    v->icc[b] = std::clamp(int(std::lround(3.5 + 3.5 * std::cos(0.3 * b + 0.5 * t) + 1.5 * rng->next())), 0, 7);
}

// L/R level difference (dB) of a stereo decode over [lo, hi) Hz, after the first frames.
double lr_db(const std::vector<int16_t>& pcm, double lo, double hi) {
  const int N = 4096;
  const double pi = 3.14159265358979323846;
  std::vector<std::complex<double>> a(N), b(N);
  double pl = 0, pr = 0;
  size_t n = pcm.size() / 2;
  for (size_t s = 8192; s + N <= n; s += N / 2) {
    for (int i = 0; i < N; ++i) {
      double w = 0.5 - 0.5 * std::cos(2 * pi * i / N);
      a[size_t(i)] = w * pcm[2 * (s + size_t(i))];
      b[size_t(i)] = w * pcm[2 * (s + size_t(i)) + 1];
    }
    aacenc_test::fft_radix2(a);
    aacenc_test::fft_radix2(b);
    for (int k = 0; k <= N / 2; ++k) {
      double fq = double(k) * RATE / N;
      if (fq >= lo && fq < hi) {
        pl += std::norm(a[size_t(k)]);
        pr += std::norm(b[size_t(k)]);
      }
    }
  }
  return 10 * std::log10((pl + 1e-9) / (pr + 1e-9));
}

// ---- the writer ----

// The writer's frames with the encoder's own PS data decode as the encoder's stream does, in our decoder
// and in ffmpeg: what it keeps of the frame (core, SBR element) and what it rewrites (extension sizes,
// padding, fill count, frame length) hold.
TEST(PsStreamWriter, ReCodingTheEncodersOwnDataChangesNothing) {
  for (int crc = 0; crc < 2; ++crc) {
    std::vector<int16_t> pcm = he_aac_test::noise_pairs(RATE, 1.0, 0.5);
    he_aac_test::he_stream e = he_aac_test::encode_he(pcm, RATE, 2, 40000, 't', 3, 0, crc);
    std::string err;
    std::vector<he_frame> f = scan_adts(e.bytes, &err);
    ASSERT_EQ(err, "");
    int with_crc = 0;
    for (const he_frame& h : f) {
      ASSERT_GT(h.ps.bits, 0);
      with_crc += h.payload[0] >> 4 == AACDEC_EXT_SBR_DATA_CRC;
    }
    // (the first frame's payload was made before the CRC was turned on)
    EXPECT_EQ(with_crc, crc ? int(f.size()) - 1 : 0);
    std::vector<uint8_t> same = rewrite(f, [](int, const he_frame&, bit_writer_t*) { return false; });
    EXPECT_EQ(ours(same), ours(e.bytes)) << "crc " << crc;
    judged a = ffmpeg_decode(e.bytes, "own"), b = ffmpeg_decode(same, "same");
    EXPECT_EQ(a.errors, "");
    EXPECT_EQ(b.errors, "");
    EXPECT_EQ(a.pcm, b.pcm);
  }
}

// ---- 34 bands ----

// Frames of 1, 2 and 4 envelopes, the header every fourth frame, IID and ICC values in 34 bands coded in
// frequency and in time direction: ffmpeg decodes them without a complaint (it checks that every decoded
// index stays in its grid), and both decoders take them as the same values coded in frequency direction alone.
TEST(PsStreams34, ThirtyFourBandDataDecodesCleanInBothDirections) {
  std::vector<he_frame> f = noise_frames(1.0);
  const int iid_modes[] = {2, 5};   // the default and the fine IID grid
  for (int iid_mode : iid_modes) {
    auto make = [&](bool df_only) {
      ps_coder c;
      aacenc_test::lcg rng{uint32_t(41 + iid_mode)};
      return stream_of(f, &c, [&](int i) {
        ps_frame p;
        p.header = i % 4 == 0;
        p.iid_mode = iid_mode;
        p.icc_mode = 2;
        int n_env = i % 3 == 0 ? 1 : (i % 3 == 1 ? 2 : 4);
        for (int e = 0; e < n_env; ++e) {
          ps_envelope v;
          v.iid_dt = !df_only && (i + e) % 2 == 1;
          v.icc_dt = !df_only && (i + e) % 3 != 0;
          varying_values(&v, 34, iid_mode == 5, 34, 4 * i + e, &rng);
          p.env.push_back(v);
        }
        return p;
      });
    };
    std::vector<uint8_t> mixed = make(false), df = make(true);
    judged fm = ffmpeg_decode(mixed, "mixed34"), fd = ffmpeg_decode(df, "df34");
    EXPECT_EQ(fm.errors, "") << "iid mode " << iid_mode;
    EXPECT_EQ(fd.errors, "") << "iid mode " << iid_mode;
    EXPECT_EQ(fm.pcm, fd.pcm) << "iid mode " << iid_mode;
    EXPECT_EQ(ours(mixed), ours(df)) << "iid mode " << iid_mode;
  }
}

// Level differences set in 34 bands reach both decoders' output: IID A in bands 20-27 and B in bands 28-33,
// full coherence, over the noise. Inside each region (QMF bands 10-21 and 26-33, clear of the edges where
// the 34-band and the 20-band grids part by a QMF band) the left channel lies above the right by the grid's
// level for the index: ffmpeg (its own 34-band filter bank) and ours (the bands mapped onto 20) both within
// TOL dB (measured: 0.00 in every case; the noise's own level difference is below 0.01 dB). A level on the wrong side,
// or the 34 bands read as 20, misses by several dB.
TEST(PsStreams34, LevelDifferencesSetIn34BandsReachBothDecoders) {
  int stop_hz = 0;
  std::vector<he_frame> f = noise_frames(2.0, &stop_hz);
  ASSERT_GE(stop_hz, 34 * 375);
  static const double DEFAULT_DB[15] = {-25, -18, -14, -10, -7, -4, -2, 0, 2, 4, 7, 10, 14, 18, 25};
  static const double FINE_DB[31] = {-50, -45, -40, -35, -30, -25, -22, -19, -16, -13, -10, -8, -6, -4, -2, 0,
                                     2,   4,   6,   8,   10,  13,  16,  19,  22,  25,  30,  35, 40, 45, 50};
  struct level_case {
    int iid_mode, a, b;
  };
  const level_case cases[] = {{2, 3, -2}, {2, -4, 5}, {5, 6, -9}, {5, -3, 11}};
  const double TOL = 0.25;
  for (const level_case& lc : cases) {
    ps_coder c;
    std::vector<uint8_t> s = stream_of(f, &c, [&](int) {
      ps_frame p;
      p.iid_mode = lc.iid_mode;
      p.icc_mode = 2;
      ps_envelope v;
      for (int b = 20; b < 34; ++b) v.iid[b] = b < 28 ? lc.a : lc.b;
      p.env.push_back(v);
      return p;
    });
    judged ff = ffmpeg_decode(s, "levels34");
    EXPECT_EQ(ff.errors, "");
    std::vector<int16_t> our = ours(s);
    const double* grid = lc.iid_mode == 5 ? FINE_DB + 15 : DEFAULT_DB + 7;
    const double want_a = grid[lc.a], want_b = grid[lc.b];
    double fa = lr_db(ff.pcm, 10 * 375, 22 * 375), fb = lr_db(ff.pcm, 26 * 375, 34 * 375);
    double oa = lr_db(our, 10 * 375, 22 * 375), ob = lr_db(our, 26 * 375, 34 * 375);
    std::printf("iid mode %d: want %+.0f %+.0f dB, ffmpeg %+.2f %+.2f, ours %+.2f %+.2f\n", lc.iid_mode, want_a, want_b,
                fa, fb, oa, ob);
    EXPECT_NEAR(fa, want_a, TOL);
    EXPECT_NEAR(fb, want_b, TOL);
    EXPECT_NEAR(oa, want_a, TOL);
    EXPECT_NEAR(ob, want_b, TOL);
  }
}

// Four 34-band values that share one of the 20 bands (34-band bands 28-31: band 18 of the 20, QMF bands
// 23-34) and average to no whole index: over that band our level (the mapped index is their nearest
// average) lies nearer ffmpeg's (which runs the four on its own grid) than the level of their average
// truncated towards zero, sent as 20-band data, does. Measured: ours 0.49-1.23 dB from ffmpeg, the
// truncated 1.30-1.70 dB. (Averages halfway between two indices lie as far from either: over 24 such cases
// 1.20 dB for ours and 1.26 dB for the truncated; neither ffmpeg nor faad maps 34 bands onto 20 to tell.)
TEST(PsStreams34, UnequalBandsOfOneGroupTakeTheirNearestAverage) {
  int stop_hz = 0;
  std::vector<he_frame> f = noise_frames(2.0, &stop_hz);
  ASSERT_GE(stop_hz, 35 * 375);
  const int rows[][4] = {{1, 1, 1, 0}, {3, 3, 3, 2}, {-2, -2, -2, -1}, {0, 1, 1, 1}, {1, 0, 1, 1}, {-1, 0, -1, -1}};
  for (const auto& row : rows) {
    auto one_band = [&](int mode, const int* values, int first, int n) {
      ps_coder c;
      return stream_of(f, &c, [&](int) {
        ps_frame p;
        p.iid_mode = p.icc_mode = mode;
        ps_envelope v;
        std::copy(values, values + n, v.iid + first);
        p.env.push_back(v);
        return p;
      });
    };
    std::vector<uint8_t> s = one_band(2, row, 28, 4);
    const int truncated = (row[0] + row[1] + row[2] + row[3]) / 4;
    judged ff = ffmpeg_decode(s, "group34");
    EXPECT_EQ(ff.errors, "");
    const double lo = 23 * 375, hi = 35 * 375;
    double theirs = lr_db(ff.pcm, lo, hi), our = lr_db(ours(s), lo, hi);
    double other = lr_db(ours(one_band(1, &truncated, 18, 1)), lo, hi);
    std::printf("%d %d %d %d: ffmpeg %+.2f dB, ours %+.2f dB, truncated %+.2f dB\n", row[0], row[1], row[2], row[3],
                theirs, our, other);
    EXPECT_LT(std::fabs(our - theirs), std::fabs(other - theirs))
        << row[0] << " " << row[1] << " " << row[2] << " " << row[3];
  }
}

// ---- resolution changes ----

// The reference of time-differential values across a resolution change, as the decoder holds it: the last
// envelope's values at 20 or 34 bands (10 coded bands each twice), older values in the bands it did not
// code; a 10-band envelope refers to every second band.
void held_reference(const int* prev, int prev_n, int n, int* ref) {
  int held[MAX_BANDS];
  for (int b = 0; b < MAX_BANDS; ++b) held[b] = prev_n == 10 && b < 20 ? prev[b / 2] : prev[b];
  for (int b = 0; b < n; ++b) ref[b] = held[n == 10 ? 2 * b : b];
}

// Streams of two envelopes a frame, shaped by each row, every envelope coded in time direction against the
// one before (the first of a frame against the last frame's, the stream's first against zeros), give the
// output of the same values coded in frequency direction alone: in our decoder, in faad, and in ffmpeg but
// where a 10-band frame follows one of another resolution. ffmpeg refers such a 10-band value to the same
// band of the last envelope where faad, like us, refers it to every second band of 20 (45 "illegal iid" of
// 96 frames for those rows); the earlier rule b * prev_n / n drew 45 from ffmpeg on every row of a change
// and faad's output differed. A parameter type turned off leaves zeros to refer to. Rows on 20 bands alone
// also track ffmpeg sample for sample, 70 dB (measured 82.5-82.7).
TEST(PsStreamsTimeDifferential, TimeDirectionGivesWhatFrequencyDirectionGives) {
  std::vector<he_frame> f = noise_frames(2.0);
  struct row {
    const char* what;
    void (*shape)(int frame, ps_frame* p);   // modes, enables, envelopes of frame i
    bool ffmpeg_refers_alike;                // no 10-band frame after another resolution
    bool on_20_bands;                        // ffmpeg's stereo stage is ours: compare samples
  };
  const row rows[] = {
      {"20 and 34 bands", [](int i, ps_frame* p) { p->iid_mode = p->icc_mode = 1 + i % 2; }, true, false},
      {"20 and 34 fine", [](int i, ps_frame* p) { p->iid_mode = 4 + i % 2, p->icc_mode = 1 + i % 2; }, true, false},
      {"10 and 20 bands", [](int i, ps_frame* p) { p->iid_mode = p->icc_mode = i % 2; }, false, false},
      {"10 and 34 bands", [](int i, ps_frame* p) { p->iid_mode = p->icc_mode = 2 * (i % 2); }, false, false},
      {"10 and 34 fine", [](int i, ps_frame* p) { p->iid_mode = 3 + 2 * (i % 2), p->icc_mode = 2 * (i % 2); }, false,
       false},
      {"IID 34, ICC 20", [](int, ps_frame* p) { p->iid_mode = 2, p->icc_mode = 1; }, true, false},
      {"IID 20, ICC 34", [](int, ps_frame* p) { p->iid_mode = 1, p->icc_mode = 2; }, true, false},
      {"fine and default grid", [](int i, ps_frame* p) { p->iid_mode = i % 2 ? 4 : 1; }, true, true},
      {"IID off every third frame", [](int i, ps_frame* p) { p->enable_iid = i % 3 != 1; }, true, true},
      {"ICC off every third frame", [](int i, ps_frame* p) { p->enable_icc = i % 3 != 1; }, true, true},
      {"no envelope every third frame", [](int i, ps_frame* p) { p->env.resize(i % 3 == 1 ? 0 : 2); }, true, true},
      {"one header, variable borders",
       [](int i, ps_frame* p) {
         p->header = i == 0;
         p->frame_class = 1;
         p->env[0].border = 10;
         p->env[1].border = 25;
       },
       true, true},
  };
  for (const row& r : rows) {
    auto make = [&](bool dt) {
      ps_coder c;
      c.reference = held_reference;
      aacenc_test::lcg rng{99};
      return stream_of(f, &c, [&](int i) {
        ps_frame p;
        p.env.resize(2);
        r.shape(i, &p);
        for (size_t e = 0; e < p.env.size(); ++e) {
          ps_envelope& v = p.env[e];
          v.iid_dt = v.icc_dt = dt;
          varying_values(&v, bands_of_mode(p.iid_mode), p.iid_mode >= 3, bands_of_mode(p.icc_mode), 2 * i + int(e),
                         &rng);
        }
        return p;
      });
    };
    std::vector<uint8_t> dt = make(true), df = make(false);
    std::vector<int16_t> our_df = ours(df);
    EXPECT_EQ(ours(dt), our_df) << r.what;
    judged a = faad_decode(dt, "dt"), b = faad_decode(df, "df");
    EXPECT_EQ(a.errors, "") << r.what;
    ASSERT_FALSE(b.pcm.empty()) << r.what;
    EXPECT_EQ(a.pcm, b.pcm) << r.what << ": faad";
    if (!r.ffmpeg_refers_alike) continue;
    judged fa = ffmpeg_decode(dt, "dt"), fb = ffmpeg_decode(df, "df");
    EXPECT_EQ(fa.errors, "") << r.what;
    EXPECT_EQ(fb.errors, "") << r.what;
    EXPECT_EQ(fa.pcm, fb.pcm) << r.what << ": ffmpeg";
    if (r.on_20_bands) {
      EXPECT_GE(aacdec_test::snr_db(fb.pcm, our_df), 70.0) << r.what;
    }
  }
}

// ---- extensions and variable borders ----

// 20-band frames of two fixed envelopes, or of frame class 1 with the given borders, values changing from
// envelope to envelope; `ext` (when set) gives each frame's extension bytes for its envelope count.
std::vector<uint8_t> frames_20(const std::vector<he_frame>& f, const std::vector<int>& borders,
                               const std::function<std::vector<uint8_t>(int)>& ext) {
  ps_coder c;
  aacenc_test::lcg rng{77};
  return stream_of(f, &c, [&](int i) {
    ps_frame p;
    p.enable_ext = bool(ext);
    p.frame_class = borders.empty() ? 0 : 1;
    int n_env = borders.empty() ? 2 : int(borders.size());
    for (int e = 0; e < n_env; ++e) {
      ps_envelope v;
      if (!borders.empty()) v.border = borders[size_t(e)];
      v.iid_dt = (i + e) % 2;
      varying_values(&v, 20, false, 20, 7 * (n_env * i + e), &rng);
      p.env.push_back(v);
    }
    if (ext) p.ext = ext(n_env);
    return p;
  });
}

// The PS extension carries no data for baseline stereo: phase data (here all zero, 11 bands per envelope),
// the phase flag off, or an extension of a reserved identifier (20 bytes, past the 4-bit count; zeros after
// its first byte, which any reading of what follows takes as no phase data) leave our output as it is
// without the extension, sample for sample; ffmpeg reads each without a complaint and decodes it as it
// decodes the stream without it. Ours tracks ffmpeg's to 70 dB (measured 82.3).
TEST(PsStreamsExtension, ExtensionsAreSkippedWithoutEffect) {
  std::vector<he_frame> f = noise_frames(1.0);
  std::vector<uint8_t> plain = frames_20(f, {}, {});
  std::vector<int16_t> our_plain = ours(plain);
  judged ff_plain = ffmpeg_decode(plain, "plain");
  ASSERT_EQ(ff_plain.errors, "");
  EXPECT_GE(aacdec_test::snr_db(ff_plain.pcm, our_plain), 70.0);
  struct ext_case {
    const char* what;
    std::function<std::vector<uint8_t>(int)> bytes;
  };
  const ext_case cases[] = {
      {"zero phases",
       [](int n_env) {
         bit_writer_t w;
         w.put(0, 2);   // extension identifier 0: phase data
         w.put(1, 1);   // enable_ipdopd
         for (int e = 0; e < n_env; ++e)
           for (int kind = 0; kind < 2; ++kind) {   // IPD, then OPD: frequency direction, 11 codewords of 0
             w.put(0, 1);
             for (int b = 0; b < 11; ++b) w.put(1, 1);
           }
         w.put(0, 1);   // reserved_ps
         w.align();
         return w.bytes;
       }},
      {"phases off", [](int) { return std::vector<uint8_t>{0x00}; }},
      {"reserved identifier",
       [](int) {
         std::vector<uint8_t> v(20, 0);
         v[0] = 0x5a;   // identifier 1, then bits of no meaning to baseline stereo
         return v;
       }},
  };
  for (const ext_case& c : cases) {
    std::vector<uint8_t> s = frames_20(f, {}, c.bytes);
    EXPECT_EQ(ours(s), our_plain) << c.what;
    judged ff = ffmpeg_decode(s, "ext");
    EXPECT_EQ(ff.errors, "") << c.what;
    EXPECT_EQ(ff.pcm, ff_plain.pcm) << c.what;
  }
}

// Frame class 1: the coded border plus 1 is where the next envelope starts, so an envelope's parameters
// are reached in the slot of its coded border; a last border short of the frame's end leaves the rest of
// the frame on the last parameters. Against ffmpeg, sample for sample, 70 dB (measured 82.1-82.5 on every
// row); parameters reached one slot late (the border taken as the envelope's last slot) gave 14-36 dB on
// every row but the one ending at the frame's last slot.
TEST(PsStreamsBorders, VariableBordersTrackFfmpeg) {
  std::vector<he_frame> f = noise_frames(1.0);
  const std::vector<int> rows[] = {{30}, {15}, {0, 31}, {3, 10, 20, 30}, {5, 31}, {31}, {0}, {7, 8, 9, 10}};
  for (const std::vector<int>& borders : rows) {
    std::string what = "borders";
    for (int b : borders) what += " " + std::to_string(b);
    std::vector<uint8_t> s = frames_20(f, borders, {});
    judged ff = ffmpeg_decode(s, "borders");
    EXPECT_EQ(ff.errors, "") << what;
    EXPECT_GE(aacdec_test::snr_db(ff.pcm, ours(s)), 70.0) << what;
  }
}

}   // namespace
