// Microphone and speaker on the host's files. The microphone follows the simulated clock, not a count
// of samples taken, so what it gives does not depend on how often the codec asks.
#include "audio_io.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board_stop.h"
#include "sim.h"

namespace {

constexpr double TONE_AMPLITUDE = 16384.0;
constexpr double TONE_MAX_HZ = 1e6;
constexpr uint32_t WAV_HEADER_BYTES = 44;

enum mic_kind { MIC_SILENCE, MIC_TONE, MIC_FILE, MIC_DIGITAL };

struct mic_state {
  mic_kind kind = MIC_SILENCE;
  double tone_hz = 0;
  uint32_t file_rate = 0;
  std::vector<int16_t> left, right;
  size_t next = 0;   // a digital source: the next sample pair
};

struct speaker_state {
  std::string path;
  FILE* f = nullptr;
  uint32_t rate = 0;
  uint64_t frames = 0;
  bool timeline = false;   // the file starts at power-on, silence wherever nothing plays
  sim_time_t start = 0;    // the board's power-on
  int16_t last[2] = {};    // the last frame written
};

// A frame this close after the last one (in the file's frames) continues the same sound.
constexpr uint64_t SPEAKER_GAP_FRAMES = 48;

mic_state g_mic;
speaker_state g_speaker;

uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool read_all(const std::string& path, std::vector<uint8_t>* out, std::string* why) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    *why = path + ": " + strerror(errno);
    return false;
  }
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  bool ok = !ferror(f);
  fclose(f);
  if (!ok) *why = path + ": read error";
  return ok;
}

// A RIFF WAVE file of 16-bit PCM, 1 or 2 channels: every chunk size is checked against what is left.
bool parse_wav(const std::string& path, const std::vector<uint8_t>& d, mic_state* m, std::string* why) {
  auto bad = [&](const char* what) {
    *why = path + ": " + what;
    return false;
  };
  if (d.size() < 12 || memcmp(&d[0], "RIFF", 4) != 0 || memcmp(&d[8], "WAVE", 4) != 0)
    return bad("not a RIFF WAVE file");
  size_t pos = 12;
  uint16_t channels = 0, bits = 0, format = 0;
  uint32_t rate = 0;
  bool have_fmt = false;
  while (d.size() - pos >= 8) {
    uint32_t size = get_le32(&d[pos + 4]);
    size_t body = pos + 8;
    if (size > d.size() - body) return bad("a chunk runs past the end of the file");
    if (memcmp(&d[pos], "fmt ", 4) == 0) {
      if (size < 16) return bad("short format chunk");
      format = get_le16(&d[body]);
      channels = get_le16(&d[body + 2]);
      rate = get_le32(&d[body + 4]);
      bits = get_le16(&d[body + 14]);
      have_fmt = true;
    } else if (memcmp(&d[pos], "data", 4) == 0) {
      if (!have_fmt) return bad("data before the format chunk");
      if (format != 1 || bits != 16 || (channels != 1 && channels != 2) || rate == 0)
        return bad("not 16-bit PCM with one or two channels");
      size_t frames = size / (2u * channels);
      m->left.resize(frames);
      m->right.resize(frames);
      for (size_t i = 0; i < frames; i++) {
        const uint8_t* p = &d[body + i * 2u * channels];
        m->left[i] = static_cast<int16_t>(get_le16(p));
        m->right[i] = channels == 2 ? static_cast<int16_t>(get_le16(p + 2)) : m->left[i];
      }
      m->file_rate = rate;
      m->kind = MIC_FILE;
      return true;
    }
    pos = body + size + (size & 1u);
    if (pos > d.size()) break;
  }
  return bad("no data chunk");
}

int16_t file_sample(const std::vector<int16_t>& s, double pos) {
  if (pos < 0 || s.empty()) return 0;
  size_t i = static_cast<size_t>(pos);
  if (i >= s.size()) return 0;
  double frac = pos - static_cast<double>(i);
  double next = i + 1 < s.size() ? s[i + 1] : 0;
  return static_cast<int16_t>(std::lround(s[i] + (next - s[i]) * frac));
}

void write_header(speaker_state& s) {
  uint8_t h[WAV_HEADER_BYTES];
  uint32_t data = static_cast<uint32_t>(s.frames * 4);
  memcpy(h, "RIFF", 4);
  put_le32(h + 4, 36 + data);
  memcpy(h + 8, "WAVEfmt ", 8);
  put_le32(h + 16, 16);
  put_le16(h + 20, 1);
  put_le16(h + 22, 2);
  put_le32(h + 24, s.rate);
  put_le32(h + 28, s.rate * 4);
  put_le16(h + 32, 4);
  put_le16(h + 34, 16);
  memcpy(h + 36, "data", 4);
  put_le32(h + 40, data);
  fseek(s.f, 0, SEEK_SET);
  fwrite(h, 1, sizeof h, s.f);
  fseek(s.f, 0, SEEK_END);
}

void finish_speaker(void*) { audio_io_speaker_flush(); }

}   // namespace

bool audio_io_set_mic(const std::string& spec, std::string* why) {
  mic_state m;
  if (spec == "silence") {
    m.kind = MIC_SILENCE;
  } else if (spec.rfind("tone:", 0) == 0) {
    const char* v = spec.c_str() + 5;
    char* end = nullptr;
    double hz = strtod(v, &end);
    if (end == v || *end || !std::isfinite(hz) || hz <= 0 || hz > TONE_MAX_HZ) {
      *why = "tone:HZ takes a frequency above 0 and up to 1000000, not \"" + spec.substr(5) + "\"";
      return false;
    }
    m.kind = MIC_TONE;
    m.tone_hz = hz;
  } else if (spec.rfind("digital:", 0) == 0) {
    // A digital source (an S/PDIF stream): its words arrive as they are, one pair per frame the
    // receiver clocks, never interpolated.
    std::string path = spec.substr(8);
    std::vector<uint8_t> d;
    if (!read_all(path, &d, why) || !parse_wav(path, d, &m, why)) return false;
    m.kind = MIC_DIGITAL;
  } else {
    std::vector<uint8_t> d;
    if (!read_all(spec, &d, why) || !parse_wav(spec, d, &m, why)) return false;
  }
  g_mic = std::move(m);
  return true;
}

bool audio_io_read_wav(const std::string& path, std::vector<int16_t>* left, std::vector<int16_t>* right, uint32_t* rate,
                       std::string* why) {
  std::vector<uint8_t> d;
  mic_state m;
  if (!read_all(path, &d, why) || !parse_wav(path, d, &m, why)) return false;
  *left = std::move(m.left);
  *right = std::move(m.right);
  *rate = m.file_rate;
  return true;
}

bool audio_io_set_speaker(const std::string& path, std::string* why) {
  if (g_speaker.f) fclose(g_speaker.f);
  g_speaker = speaker_state{};
  if (path.empty()) return true;
  FILE* f = fopen(path.c_str(), "w+b");
  if (!f) {
    *why = path + ": " + strerror(errno);
    return false;
  }
  g_speaker.path = path;
  g_speaker.f = f;
  return true;
}

void audio_io_set_speaker_timeline(bool on) { g_speaker.timeline = on; }

void audio_io_attach() {
  g_speaker.start = sim_now();
  board_on_stop(finish_speaker, nullptr);
}

void audio_io_mic_sample(int32_t* left, int32_t* right) {
  double t = static_cast<double>(sim_now()) / static_cast<double>(SIM_S);
  switch (g_mic.kind) {
    case MIC_SILENCE: *left = *right = 0; return;
    case MIC_TONE:
      *left = *right = static_cast<int32_t>(std::lround(TONE_AMPLITUDE * sin(2 * M_PI * g_mic.tone_hz * t)));
      return;
    case MIC_DIGITAL:
      if (g_mic.next < g_mic.left.size()) {
        *left = g_mic.left[g_mic.next];
        *right = g_mic.right[g_mic.next];
        g_mic.next++;
      } else {
        *left = *right = 0;
      }
      return;
    case MIC_FILE: {
      double pos = t * g_mic.file_rate;
      *left = file_sample(g_mic.left, pos);
      *right = file_sample(g_mic.right, pos);
      return;
    }
  }
}

void audio_io_speaker_frame(uint32_t rate, int16_t left, int16_t right) {
  speaker_state& s = g_speaker;
  if (!s.f) return;
  if (s.frames == 0) {
    s.rate = rate;
    write_header(s);
  }
  uint8_t b[4];
  if (s.timeline && s.rate) {
    uint64_t at = static_cast<uint64_t>(sim_now() - s.start) * s.rate / SIM_S;
    if (rate != s.rate && s.frames > at) return;   // a sound at a higher rate than the file's: thinned
    // A sound at a lower rate than the file's: the frames between two of its frames go from the one
    // to the other. Elsewhere silence up to this frame's time: from power-on, and over the gaps
    // between two playbacks.
    bool between = rate != s.rate && s.frames > 0 && s.frames + 1 < at && at - s.frames <= SPEAKER_GAP_FRAMES;
    const uint64_t from = s.frames, steps = at - s.frames;
    for (; s.frames + 1 < at; s.frames++) {
      int16_t v[2] = {};
      if (between) {
        double k = double(s.frames + 1 - from) / double(steps);
        v[0] = static_cast<int16_t>(std::lround(s.last[0] + (left - s.last[0]) * k));
        v[1] = static_cast<int16_t>(std::lround(s.last[1] + (right - s.last[1]) * k));
      }
      put_le16(b, static_cast<uint16_t>(v[0]));
      put_le16(b + 2, static_cast<uint16_t>(v[1]));
      fwrite(b, 1, sizeof b, s.f);
    }
  }
  put_le16(b, static_cast<uint16_t>(left));
  put_le16(b + 2, static_cast<uint16_t>(right));
  fwrite(b, 1, sizeof b, s.f);
  s.last[0] = left;
  s.last[1] = right;
  s.frames++;
}

uint64_t audio_io_speaker_frames() { return g_speaker.frames; }

void audio_io_speaker_flush() {
  speaker_state& s = g_speaker;
  if (!s.f) return;
  if (s.frames == 0 && s.rate == 0) s.rate = 48000;   // nothing played: an empty file that players accept
  write_header(s);
  fflush(s.f);
}
