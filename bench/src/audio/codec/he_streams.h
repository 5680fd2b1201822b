// The HE-AAC streams the decoder benchmarks share: a minute of the harness's test source encoded by our
// encoder (ADTS), kept in /tmp for later runs.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "aacenc.h"
#include "tests/src/audio/codec/support/aacdec_harness.h"

namespace aacdec_test {

// A minute of the test source encoded as HE-AAC by our encoder, kept in /tmp for later runs.
// Object type 3 takes the stereo source into a mono core with parametric stereo.
inline std::vector<std::vector<uint8_t>> he_minute(int channels, int bitrate, int object_type = 1) {
  std::string path = "/tmp/aacdec_bench_minute_48k_he" + std::string(object_type == 3 ? "v2_" : "_") +
                     std::to_string(channels) + "ch.aac";
  if (read_file(path).empty()) {
    std::string raw = path + ".pcm";
    run("ffmpeg -v error -y " + test_source(48000, 2, 60.0) + " -ac 2 -f s16le " + raw);
    std::vector<int16_t> pcm = read_s16(raw);
    static std::vector<uint8_t> work(AU_AACENC_WORK_MEM_SIZE);
    au_aacenc_config_t& c = au_aacenc_config;
    memset(&c, 0, sizeof(c));
    c.object_type = uint32_t(object_type);
    c.sample_rate = 48000;
    c.channels_in = uint32_t(channels);
    c.bitrate = uint32_t(bitrate);
    c.transport = 't';
    c.qc_mode = object_type == 3 ? 2 : 1;
    c.tns_enable = 1;
    c.work_mem = work.data();
    if (au_aacenc_setup(&c) != 0 || au_aacenc_open() != 0) return {};
    std::vector<uint8_t> out(AU_AACENC_OUT_BUF_SIZE), all;
    for (size_t f = 0; (f + 1) * 2 * AU_AACENC_SBR_FRAME_SAMPLES <= pcm.size(); f++) {
      c.in_pcm = pcm.data() + f * 2 * AU_AACENC_SBR_FRAME_SAMPLES;
      c.out_buf = out.data();
      if (au_aacenc_frame() == 0) all.insert(all.end(), out.begin(), out.begin() + (c.frame_bits + 7) / 8);
    }
    write_file(path, all);
  }
  return adts_frames(read_file(path));
}

}   // namespace aacdec_test
