// Test helpers for the AAC decoder and the IMA-ADPCM codec: temporary directories, running ffmpeg,
// driving the decoder over a whole stream the way the audio decoder task does, and comparing PCM.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "aacdec.h"

namespace aacdec_test {

inline std::string make_temp_dir()
{
    char tmpl[] = "/tmp/aacdec_test_XXXXXX";
    char *d = mkdtemp(tmpl);
    return d ? std::string(d) : std::string("/tmp");
}

inline void remove_dir(const std::string &d)
{
    if (d.rfind("/tmp/aacdec_test_", 0) == 0)
        (void)!system(("rm -rf '" + d + "'").c_str());
}

inline int run(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str());
}

inline std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

inline std::vector<int16_t> read_s16(const std::string &path)
{
    std::vector<uint8_t> b = read_file(path);
    std::vector<int16_t> s(b.size() / 2);
    for (size_t i = 0; i < s.size(); i++)
        s[i] = int16_t(b[2 * i] | (b[2 * i + 1] << 8));
    return s;
}

// A test signal with steady tones, a noise floor and periodic bursts (which bring short windows).
inline std::string test_source(int rate, int channels, double seconds)
{
    const char *left = "0.25*sin(2*PI*440*t)+0.12*sin(2*PI*1375*t)+0.02*(random(0)-0.5)"
                       "+0.3*sin(2*PI*2900*t)*lt(mod(t\\,0.37)\\,0.03)";
    const char *right = "0.2*sin(2*PI*660*t+1)+0.1*sin(2*PI*5100*t)+0.02*(random(1)-0.5)"
                        "+0.3*sin(2*PI*1800*t)*lt(mod(t\\,0.29)\\,0.02)";
    std::string e = std::string(left) + (channels == 2 ? std::string("|") + right : std::string());
    char buf[64];
    snprintf(buf, sizeof(buf), ":s=%d:d=%.2f", rate, seconds);
    return "-f lavfi -i \"aevalsrc=exprs='" + e + "'" + buf + "\"";
}

// One working block for the decoder, 8-byte aligned.
inline uint8_t *work_block()
{
    alignas(8) static uint8_t block[AACDEC_WORK_BYTES + 64];
    return block;
}

struct decode_result_t {
    std::vector<int16_t> pcm; // interleaved, `channels` per instant
    int channels = 0;
    int rate = 0;
    int frames = 0;
    std::vector<int32_t> errors; // error of every call
    int calls = 0;
};

inline void open_decoder(int32_t format, int32_t raw_rate = 0)
{
    aacdec_info.mem_base = work_block();
    aacdec_setup();
    aacdec_info.format = format;
    aacdec_info.raw_rate = raw_rate;
    aacdec_open();
}

// One decode call on [p, p + n) (the caller's window of at most 2048 bytes).
inline void decode_call(const uint8_t *p, int32_t n, uint32_t *out)
{
    aacdec_info.in_ptr = p;
    aacdec_info.in_bytes = n;
    aacdec_info.in_window = n < AACDEC_MAX_INPUT_WINDOW ? n : AACDEC_MAX_INPUT_WINDOW;
    aacdec_info.out_pcm = out;
    aacdec_set_input();
    aacdec_decode();
}

inline void append_frame(decode_result_t &r, const uint32_t *out, int want_channels)
{
    int ch = want_channels ? want_channels : aacdec_info.channels;
    r.channels = ch;
    r.rate = aacdec_info.sample_rate;
    r.frames++;
    for (int i = 0; i < aacdec_info.frame_len; i++) {
        r.pcm.push_back(int16_t(out[i] & 0xffff));
        if (ch == 2)
            r.pcm.push_back(int16_t(out[i] >> 16));
    }
}

// Feeds a whole ADTS, LATM or ADIF stream as the audio decoder task does: at most 2048 bytes a call,
// advancing by `consumed`.
inline decode_result_t decode_stream(const std::vector<uint8_t> &data, int32_t format, int want_channels = 0)
{
    decode_result_t r;
    open_decoder(format);
    static uint32_t out[AACDEC_MAX_FRAME_WORDS * 2];
    size_t pos = 0;
    while (pos < data.size() && r.calls < 100000) {
        int32_t n = int32_t(std::min<size_t>(data.size() - pos, AACDEC_MAX_INPUT_WINDOW));
        decode_call(data.data() + pos, n, out);
        r.calls++;
        r.errors.push_back(aacdec_info.error);
        if (aacdec_info.out_ready)
            append_frame(r, out, want_channels);
        if (aacdec_info.consumed <= 0)
            break;
        pos += size_t(aacdec_info.consumed);
    }
    return r;
}

// Raw access units, one call each.
inline decode_result_t decode_units(const std::vector<std::vector<uint8_t>> &units, int32_t rate,
                                    int want_channels = 0)
{
    decode_result_t r;
    open_decoder(AACDEC_FORMAT_RAW, rate);
    static uint32_t out[AACDEC_MAX_FRAME_WORDS * 2];
    for (const auto &u : units) {
        decode_call(u.data(), int32_t(u.size()), out);
        r.calls++;
        r.errors.push_back(aacdec_info.error);
        if (aacdec_info.out_ready)
            append_frame(r, out, want_channels);
    }
    return r;
}

inline double snr_db(const std::vector<int16_t> &ref, const std::vector<int16_t> &got)
{
    double s = 0, n = 0;
    size_t len = std::min(ref.size(), got.size());
    for (size_t i = 0; i < len; i++) {
        double d = double(ref[i]) - got[i];
        s += double(ref[i]) * ref[i];
        n += d * d;
    }
    if (n == 0)
        return 200;
    return 10 * std::log10(s / n);
}

// Splits an ADTS stream into its frames (header included).
inline std::vector<std::vector<uint8_t>> adts_frames(const std::vector<uint8_t> &d)
{
    std::vector<std::vector<uint8_t>> f;
    size_t p = 0;
    while (p + 7 <= d.size() && d[p] == 0xff && (d[p + 1] & 0xf0) == 0xf0) {
        size_t len = ((d[p + 3] & 3u) << 11) | (d[p + 4] << 3) | (d[p + 5] >> 5);
        if (len < 7 || p + len > d.size())
            break;
        f.emplace_back(d.begin() + long(p), d.begin() + long(p + len));
        p += len;
    }
    return f;
}

} // namespace aacdec_test
