// Quality beside ffmpeg's own AAC encoder: the same input at the same bit rate through both encoders,
// both decoded by ffmpeg, SNR against the input after aligning each encoder's delay, in one table.
#include "aacenc_test_util.h"

using namespace aacenc_test;

namespace {

struct quality_case {
  test_signal sig;
  int rate;
  int channels;
  int bitrate;
  double max_deficit;   // how many dB ours may fall below ffmpeg's
};

std::vector<int16_t> read_pcm(const std::string& path) {
  run_result r = run("cat '" + path + "'");
  return as_pcm(r.out);
}

TEST(AacEncQuality, SnrBesideFfmpegsEncoder) {
  const quality_case cases[] = {
      {test_signal::music, 48000, 2, 128000, 3}, {test_signal::sweep, 48000, 2, 128000, 6},
      {test_signal::pink, 48000, 2, 128000, 3},  {test_signal::transients, 48000, 2, 128000, 3},
      {test_signal::music, 44100, 1, 64000, 6},  {test_signal::music, 32000, 2, 64000, 8},
      {test_signal::music, 16000, 1, 32000, 8},
  };
  // ffmpeg starts slowly: one run encodes every input with its own encoder and decodes all of ours,
  // a second decodes its own streams
  std::string enc_cmd = "ffmpeg -v error -y", enc_out, dec_cmd = "ffmpeg -v error -y", dec_out;
  struct row {
    std::vector<int16_t> pcm;
    std::string tag;
    double kbps;
  };
  std::vector<row> rows;
  int k = 0;
  for (const quality_case& c : cases) {
    row r{make_signal(c.sig, c.rate, 1.0),
          std::string(signal_name(c.sig)) + "_" + std::to_string(c.rate) + "_" + std::to_string(c.channels), 0};
    std::string base = temp_dir() + "/q_" + r.tag;
    write_wav(base + ".wav", r.pcm, c.rate, c.channels);
    encoded e = encode(r.pcm, c.rate, c.channels, c.bitrate, 't');
    write_file(base + "_ours.aac", e.bytes.data(), e.bytes.size());
    r.kbps = e.bytes.size() * 8.0 / (e.frame_bits.size() * 1024.0 / c.rate) / 1000.0;
    enc_cmd += " -i '" + base + ".wav' -i '" + base + "_ours.aac'";
    enc_out += " -map " + std::to_string(2 * k) + ":a -c:a aac -b:a " + std::to_string(c.bitrate) + " -f adts '" +
               base + "_ffmpeg.aac' -map " + std::to_string(2 * k + 1) + ":a -f s16le -ac " +
               std::to_string(c.channels) + " '" + base + "_ours.pcm'";
    dec_cmd += " -i '" + base + "_ffmpeg.aac'";
    dec_out +=
        " -map " + std::to_string(k) + ":a -f s16le -ac " + std::to_string(c.channels) + " '" + base + "_ffmpeg.pcm'";
    rows.push_back(r);
    ++k;
  }
  run_result enc = run(enc_cmd + enc_out + " 2>&1");
  ASSERT_EQ(enc.status, 0) << enc.out;
  run_result dec = run(dec_cmd + dec_out + " 2>&1");
  ASSERT_EQ(dec.status, 0) << dec.out;

  std::printf("%-12s %6s %3s %5s | %8s %7s | %9s\n", "signal", "rate", "ch", "kb/s", "ours dB", "kb/s", "ffmpeg dB");
  for (size_t i = 0; i < rows.size(); ++i) {
    const quality_case& c = cases[i];
    std::string base = temp_dir() + "/q_" + rows[i].tag;
    std::vector<int16_t> ref = interleave_for(rows[i].pcm, c.channels);
    double ours = aligned_snr(ref, read_pcm(base + "_ours.pcm"), c.channels);
    double theirs = aligned_snr(ref, read_pcm(base + "_ffmpeg.pcm"), c.channels);
    std::printf("%-12s %6d %3d %5d | %8.1f %7.1f | %9.1f\n", signal_name(c.sig), c.rate, c.channels, c.bitrate / 1000,
                ours, rows[i].kbps, theirs);
    EXPECT_GT(ours, theirs - c.max_deficit) << rows[i].tag;
  }
}

}   // namespace
