// mkaac TYPE RATE CHANNELS BITRATE TRANSPORT FILE [SECONDS]: encodes a third of a second (or SECONDS) of a
// tone with noise bursts with the AAC encoder (TYPE 0 AAC-LC, 1 HE-AAC, 3 HE-AACv2; TRANSPORT t ADTS, l LOAS,
// a ADIF, r raw) into FILE.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aacenc.h"

// The settings go into the encoder's shared au_aacenc_config, which must be complete, work memory
// included, before setup and open. Each pass of the loop then synthesises one frame, hands over
// the buffers through the same structure and reads frame_bits back from it.
int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    fprintf(stderr, "usage: mkaac TYPE RATE CHANNELS BITRATE TRANSPORT FILE [SECONDS]\n");
    return 2;
  }
  static std::vector<uint8_t> work(AU_AACENC_WORK_MEM_SIZE);
  au_aacenc_config_t& c = au_aacenc_config;
  std::memset(&c, 0, sizeof(c));
  c.object_type = static_cast<uint32_t>(std::atoi(argv[1]));
  c.sample_rate = static_cast<uint32_t>(std::atoi(argv[2]));
  c.channels_in = static_cast<uint32_t>(std::atoi(argv[3]));
  c.bitrate = static_cast<uint32_t>(std::atoi(argv[4]));
  c.transport = argv[5][0];
  c.qc_mode = c.object_type == 3 ? 2 : 1;
  c.tns_enable = 1;
  c.work_mem = work.data();
  if (au_aacenc_setup(&c) != 0 || au_aacenc_open() != 0) {
    fprintf(stderr, "mkaac: the encoder refuses these settings\n");
    return 2;
  }
  const int frame = c.object_type != 0 ? AU_AACENC_SBR_FRAME_SAMPLES : AU_AACENC_FRAME_SAMPLES;
  const double seconds = argc == 8 ? std::atof(argv[7]) : 1.0 / 3;
  // Written as a negated range so that NaN, which atof can return, is refused too.
  if (!(seconds > 0 && seconds <= 600)) {
    fprintf(stderr, "mkaac: SECONDS must lie in (0, 600]\n");
    return 2;
  }
  // Rounds down and adds one, so the signal is never shorter than asked: 16000 samples in frames
  // of, say, 1024 give 15 + 1 = 16.
  const int frames = static_cast<int>(seconds * c.sample_rate / frame) + 1;
  std::vector<int16_t> pcm(2 * static_cast<size_t>(frame));
  std::vector<uint8_t> out(AU_AACENC_OUT_BUF_SIZE);
  FILE* f = fopen(argv[6], "wb");
  if (f == nullptr) {
    fprintf(stderr, "mkaac: cannot write %s\n", argv[6]);
    return 1;
  }
  uint32_t seed = 1;
  long n = 0;
  for (int k = 0; k < frames; ++k) {
    for (int i = 0; i < frame; ++i, ++n) {
      double t = static_cast<double>(n) / c.sample_rate;
      // The fixed seed and the unsigned wraparound repeat the same noise on every run.
      seed = seed * 1664525u + 1013904223u;
      // Noise fills the first 20 ms of every 100 ms. With its peak of 0.3 and the tone's 0.2, v
      // stays within 0.5, so the int16_t casts cannot overflow.
      double burst = std::fmod(t, 0.1) < 0.02 ? 0.3 * static_cast<int32_t>(seed) / 2147483648.0 : 0;
      double v = 0.2 * std::sin(2 * 3.14159265358979 * 440 * t) + burst;
      pcm[2 * i] = static_cast<int16_t>(std::lround(v * 32767));
      pcm[2 * i + 1] = static_cast<int16_t>(std::lround(0.5 * v * 32767));
    }
    c.in_pcm = pcm.data();
    c.out_buf = out.data();
    // Rounds up to whole bytes: 1001 bits write 126.
    if (au_aacenc_frame() == 0) fwrite(out.data(), 1, (c.frame_bits + 7) / 8, f);
  }
  return fclose(f) == 0 ? 0 : 1;
}
