/*
 * Starts a test's body in the first task of a booted board and gives it helpers to collect coded
 * frames and to judge files and samples. The boot call stores the body, sets the sound sources and
 * sink, then hands over to the DSP fixture, whose task brings up audio before the body runs. The
 * frame helpers read an IAV object through its read pointer and belong in that body; the file and
 * sample helpers need no board.
 */
#include "audio_fixture.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "chips/audio_io.h"
#include "dsp_fixture.h"
#include "io.h"
#include "soc/hport.h"
#include "src/audio/audio.h"
#include "src/dsp/iav_obj.h"
#include "tests/harness/scratch_dir.h"

namespace {

// The task entry takes no callback, so both pass through these; each boot overwrites them before
// the task can run.
void (*g_body)();
void (*g_before_audio)();

void fixture_body(VP_INT) {
  if (g_before_audio) g_before_audio();
  audio_init();
  g_body();
}

}   // namespace

void audio_fixture_boot(void (*body)(), const audio_fixture_options& opt) {
  g_body = body;
  g_before_audio = opt.before_audio;
  std::string why;
  // A source that can't be set is only reported on stderr; the boot goes on.
  if (!audio_io_set_mic(opt.mic, &why)) fprintf(stderr, "microphone: %s\n", why.c_str());
  if (!hport_model_set_source(opt.hport, &why)) fprintf(stderr, "host port: %s\n", why.c_str());
  if (!opt.speaker.empty() && !audio_io_set_speaker(opt.speaker, &why)) fprintf(stderr, "speaker: %s\n", why.c_str());
  dsp_fixture_options d;
  d.boot = opt.dsp_boot;
  d.mode = opt.dsp_mode;
  d.drivers = true;
  d.debug_print = opt.debug_print;
  dsp_fixture_boot(fixture_body, d);
}

audio_enc_cfg audio_pcm_cfg(int obj) {
  audio_enc_cfg c{};
  c.format = AUDIO_FMT_PCM;
  c.rate = 48000;
  c.notify = 1;
  c.notify_frames = 1000;
  c.iav_obj = static_cast<uint32_t>(obj);
  c.channels = 2;
  return c;
}

audio_dec_cfg audio_play_cfg(uint8_t format, int obj, uint8_t mode) {
  audio_dec_cfg c{};
  c.format = format;
  // Narrowed to 8 bits, so the object's number must be below 256.
  c.iav_obj = static_cast<uint8_t>(obj);
  c.dec_mode = mode;
  c.dec_param = 2;   // ADTS
  c.rate = 48000;
  c.channels = 2;
  c.sample_width = 16;
  return c;
}

std::vector<audio_frame> audio_drain_obj(int obj) {
  std::vector<audio_frame> out;
  const iav_obj_t* o = iavobj_get(obj);
  if (!o) return out;
  for (;;) {
    int64_t d = iavobj_get_desc_rp(obj);
    if (d < 0) break;
    const bits_info_t* b = static_cast<const bits_info_t*>(dram_ptr(static_cast<uint32_t>(d)));
    audio_frame f{b->frame, b->time, {}, b->frame == BITS_INFO_EOS_FRAME};
    // The byte count sits above the low 8 bits: 0x30001 gives 0x300, 768 bytes.
    uint32_t size = b->type_size >> 8;
    // A descriptor failing this test still yields a frame, with no bytes, so counts and numbers
    // stay right.
    if (!f.end && size && b->start >= o->bits_base && b->start <= o->bits_limit) {
      const uint8_t* p = static_cast<const uint8_t*>(dram_ptr(b->start));
      f.bytes.assign(p, p + size);
    }
    out.push_back(f);
    // Moves on only after the bytes are copied, as this gives the frame's room back.
    iavobj_update_desc_rp(obj);
  }
  return out;
}

bool audio_take_frames(int obj, std::vector<audio_frame>* frames, size_t want, int tries) {
  // The bound is checked before each look, so one drain can exceed 'want'; 25 tries wait at most
  // about 500 ms.
  for (int i = 0; i < tries && (!want || frames->size() < want); i++) {
    dly_tsk(20);
    for (audio_frame& f : audio_drain_obj(obj)) {
      if (f.end) return true;
      frames->push_back(std::move(f));
    }
  }
  return false;
}

std::vector<std::vector<uint8_t>> audio_split_adts(const std::vector<uint8_t>& b) {
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; at + 7 <= b.size();) {
    // The 13-bit length spans three bytes: 0x80, 0x20, 0x60 give 0 + 256 + 3 = 259, header
    // included. A length below 7 ends the walk, since zero would never advance.
    size_t len = (size_t(b[at + 3] & 3) << 11) | (size_t(b[at + 4]) << 3) | (b[at + 5] >> 5);
    if (b[at] != 0xff || len < 7 || at + len > b.size()) break;
    frames.emplace_back(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + len));
    at += len;
  }
  return frames;
}

std::string audio_temp_dir() { return scratch_dir("audio"); }

std::string audio_run(const std::string& cmd) { return dsp_run_tool(cmd + " 2>&1"); }

void audio_write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

std::vector<uint8_t> audio_read_file(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

std::vector<int16_t> audio_read_s16(const std::string& path) {
  std::vector<uint8_t> b = audio_read_file(path);
  std::vector<int16_t> out(b.size() / 2);
  if (!out.empty()) memcpy(out.data(), b.data(), out.size() * 2);
  return out;
}

bool audio_printed(const std::string& text) { return dsp_printed(text); }

std::vector<uint32_t> audio_speaker_words(const std::string& wav) {
  std::vector<uint8_t> b = audio_read_file(wav);
  // Skips a 44-byte WAV header; 52 bytes give two words.
  std::vector<uint32_t> w(b.size() > 44 ? (b.size() - 44) / 4 : 0);
  if (!w.empty()) memcpy(w.data(), b.data() + 44, w.size() * 4);
  return w;
}

std::string audio_md5_words(const std::vector<uint32_t>& words) {
  std::string dir = audio_temp_dir(), f = dir + "/w.bin";
  std::vector<uint8_t> b(words.size() * 4);
  if (!b.empty()) memcpy(b.data(), words.data(), b.size());
  audio_write_file(f, b);
  std::string out = audio_run("md5sum " + f);
  audio_run("rm -rf " + dir);
  // Keeps the 32 hex digits and drops the path, which would make equal data compare unequal.
  return out.substr(0, 32);
}

std::vector<uint32_t> audio_trim_silence(std::vector<uint32_t> w) {
  while (!w.empty() && w.back() == 0) w.pop_back();
  size_t i = 0;
  while (i < w.size() && w[i] == 0) i++;
  return std::vector<uint32_t>(w.begin() + static_cast<long>(i), w.end());
}

tone_reading audio_read_tone(const std::vector<int16_t>& pcm, int channels, int channel, uint32_t rate, size_t skip) {
  size_t frames = pcm.size() / channels;
  // Too few frames read as -200 dB, the same level the 1e-10 floor gives digital silence.
  if (frames <= skip + 2) return {-200, 0};
  double sum = 0;
  size_t crossings = 0, first = 0, last = 0;
  for (size_t i = skip; i < frames; i++) {
    double x = pcm[i * channels + channel];
    sum += x * x;
    if (i > skip && pcm[(i - 1) * channels + channel] < 0 && x >= 0) {
      if (crossings == 0) first = i;
      last = i;
      crossings++;
    }
  }
  double rms = std::sqrt(sum / double(frames - skip)) / 32768.0;
  // N rising crossings enclose N - 1 periods: 11 crossings over 480 frames at 48000 give 1000 Hz.
  double hz = crossings > 1 ? double(crossings - 1) * rate / double(last - first) : 0;
  return {20 * std::log10(rms > 0 ? rms : 1e-10), hz};
}
