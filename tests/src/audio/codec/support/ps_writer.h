// Test-side writer of parametric stereo data: codes PS parameters (modes, frame classes, borders, IID and ICC
// indices in 10, 20 or 34 bands, time- or frequency-differential, an extension) with the standard's Huffman
// books, and puts such data in place of the PS extension of our encoder's HE-AACv2 ADTS streams: the SBR
// payload's extended data gets its size fields and padding, the payload its CRC, the fill element its count,
// the raw data block its end and byte alignment and the ADTS header its frame length. Streams so made are
// judged by outside decoders.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "aacdec.h"
#include "aacdec_harness.h"
#include "aacdec_internal.h"
#include "ps_tables.h"
#include "sbr_tables.h"
#include "sbrdec.h"

namespace ps_writer {

using aacdec_test::bit_writer_t;

constexpr int MAX_BANDS = 34;

// Parameter bands of a coded IID or ICC mode (3-5 repeat 0-2: the fine IID grid, or the other ICC mixing).
inline int bands_of_mode(int mode) {
  static const int n[3] = {10, 20, 34};
  return n[mode % 3];
}

// Bits of a byte string, most significant first; a read past the end gives zeros and marks the reader.
struct bit_reader {
  const uint8_t* d;
  size_t bits;
  size_t pos = 0;
  bool over = false;
  uint32_t get(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos) {
      v <<= 1;
      if (pos < bits) {
        v |= (d[pos / 8] >> (7 - pos % 8)) & 1u;
      } else {
        over = true;
      }
    }
    return v;
  }
};

inline void copy_bits(bit_writer_t* w, const uint8_t* d, size_t from, size_t to) {
  bit_reader r{d, to};
  r.pos = from;
  while (r.pos < to) w->put(r.get(1), 1);
}

// One codeword of a book: the delta it stands for; false when no codeword matches.
inline bool read_code(bit_reader* r, const sbr::sbr_huff_book& b, int* delta) {
  uint32_t acc = 0;
  for (int len = 1; len <= 20 && !r->over; ++len) {
    acc = acc << 1 | r->get(1);
    for (int i = 0; i < 2 * b.lav + 1; ++i)
      if (b.len[i] == len && b.code[i] == acc) {
        *delta = i - b.lav;
        return true;
      }
  }
  return false;
}

// ---- the PS data ----

struct ps_envelope {
  int border = 0;   // frame class 1: the coded 5-bit border
  bool iid_dt = false, icc_dt = false;
  int iid[MAX_BANDS] = {}, icc[MAX_BANDS] = {};   // indices in the frame's resolution
};

struct ps_frame {
  bool header = true;   // the modes below are sent; otherwise the last ones sent hold
  bool enable_iid = true, enable_icc = true, enable_ext = false;
  int iid_mode = 1, icc_mode = 1;   // as coded
  int frame_class = 0;
  std::vector<ps_envelope> env;   // frame class 0: 0, 1, 2 or 4 envelopes; class 1: 1 to 4
  std::vector<uint8_t> ext;       // the extension's bytes, when the last header enabled it
};

// The reference of time-differential values in the first envelope of a frame whose band count differs
// from the previous frame's last envelope: ref[0..n) from prev[0..prev_n).
using dt_reference = std::function<void(const int* prev, int prev_n, int n, int* ref)>;

// Band b of n refers to band b * prev_n / n of the previous envelope.
inline void dt_scaled(const int* prev, int prev_n, int n, int* ref) {
  for (int b = 0; b < n; ++b) ref[b] = prev[b * prev_n / n];
}

// What the coder carries from frame to frame: the modes of the last header and the last envelope sent.
struct ps_coder {
  dt_reference reference = dt_scaled;
  bool enable_iid = false, enable_icc = false, enable_ext = false;
  int iid_mode = 0, icc_mode = 0;
  int last_iid[MAX_BANDS] = {}, last_icc[MAX_BANDS] = {};
  int last_iid_n = 0, last_icc_n = 0;
  std::string error;   // what could not be coded
};

namespace detail {

// One parameter type of every envelope: the dt flag and the deltas, each within its book.
inline bool put_values(ps_coder* c, bit_writer_t* w, const std::vector<ps_envelope>& env, bool iid, int n,
                       const sbr::sbr_huff_book& f_book, const sbr::sbr_huff_book& t_book) {
  int* last = iid ? c->last_iid : c->last_icc;
  int& last_n = iid ? c->last_iid_n : c->last_icc_n;
  for (size_t e = 0; e < env.size(); ++e) {
    const bool dt = iid ? env[e].iid_dt : env[e].icc_dt;
    const int* v = iid ? env[e].iid : env[e].icc;
    int ref[MAX_BANDS] = {};
    if (e > 0) {
      std::copy(iid ? env[e - 1].iid : env[e - 1].icc, (iid ? env[e - 1].iid : env[e - 1].icc) + n, ref);
    } else if (last_n == n) {
      std::copy(last, last + n, ref);
    } else if (last_n > 0) {
      c->reference(last, last_n, n, ref);
    }
    w->put(dt ? 1 : 0, 1);
    const sbr::sbr_huff_book& b = dt ? t_book : f_book;
    for (int k = 0; k < n; ++k) {
      int d = v[k] - (dt ? ref[k] : (k > 0 ? v[k - 1] : 0));
      if (d < -b.lav || d > b.lav) {
        c->error = std::string(iid ? "IID" : "ICC") + " delta " + std::to_string(d) + " in band " + std::to_string(k) +
                   " of envelope " + std::to_string(e);
        return false;
      }
      w->put(b.code[d + b.lav], b.len[d + b.lav]);
    }
  }
  if (!env.empty()) {
    std::copy(iid ? env.back().iid : env.back().icc, (iid ? env.back().iid : env.back().icc) + n, last);
    last_n = n;
  }
  return true;
}

}   // namespace detail

// Codes one frame's PS data (what follows the extension identifier) into w; false (with c->error) when the
// frame cannot be coded.
inline bool write_ps_data(ps_coder* c, const ps_frame& f, bit_writer_t* w) {
  w->put(f.header ? 1 : 0, 1);
  if (f.header) {
    w->put(f.enable_iid ? 1 : 0, 1);
    if (f.enable_iid) w->put(uint32_t(f.iid_mode), 3);
    w->put(f.enable_icc ? 1 : 0, 1);
    if (f.enable_icc) w->put(uint32_t(f.icc_mode), 3);
    w->put(f.enable_ext ? 1 : 0, 1);
    c->enable_iid = f.enable_iid;
    c->enable_icc = f.enable_icc;
    c->enable_ext = f.enable_ext;
    if (f.enable_iid) c->iid_mode = f.iid_mode;
    if (f.enable_icc) c->icc_mode = f.icc_mode;
  }
  const int n_env = int(f.env.size());
  w->put(uint32_t(f.frame_class), 1);
  if (f.frame_class == 0) {
    static const int code_of[5] = {0, 1, 2, -1, 3};
    if (n_env > 4 || code_of[n_env] < 0) {
      c->error = "frame class 0 with " + std::to_string(n_env) + " envelopes";
      return false;
    }
    w->put(uint32_t(code_of[n_env]), 2);
  } else {
    if (n_env < 1 || n_env > 4) {
      c->error = "frame class 1 with " + std::to_string(n_env) + " envelopes";
      return false;
    }
    w->put(uint32_t(n_env - 1), 2);
    for (const ps_envelope& e : f.env) w->put(uint32_t(e.border), 5);
  }
  // a parameter type off leaves zeros for the next frame to refer to
  if (!c->enable_iid) {
    std::fill(c->last_iid, c->last_iid + MAX_BANDS, 0);
    c->last_iid_n = 0;
  }
  if (!c->enable_icc) {
    std::fill(c->last_icc, c->last_icc + MAX_BANDS, 0);
    c->last_icc_n = 0;
  }
  if (c->enable_iid) {
    bool fine = c->iid_mode >= 3;
    if (!detail::put_values(c, w, f.env, true, bands_of_mode(c->iid_mode), fine ? ps::ps_f_iid_fine : ps::ps_f_iid_def,
                            fine ? ps::ps_t_iid_fine : ps::ps_t_iid_def))
      return false;
  }
  if (c->enable_icc && !detail::put_values(c, w, f.env, false, bands_of_mode(c->icc_mode), ps::ps_f_icc, ps::ps_t_icc))
    return false;
  if (c->enable_ext) {
    int cnt = int(f.ext.size());
    if (cnt > 15 + 255) {
      c->error = "extension of " + std::to_string(cnt) + " bytes";
      return false;
    }
    w->put(uint32_t(std::min(cnt, 15)), 4);
    if (cnt >= 15) w->put(uint32_t(cnt - 15), 8);
    for (uint8_t b : f.ext) w->put(b, 8);
  }
  return true;
}

// ---- our encoder's HE-AACv2 streams ----

// One ADTS frame of a mono core with SBR and PS, as found in the stream.
struct he_frame {
  std::vector<uint8_t> adts;      // the whole frame, header first
  size_t fil_bit = 0;             // where its SBR fill element starts (bit of the frame)
  std::vector<uint8_t> payload;   // the SBR extension payload, its type nibble first
  size_t ext_bit = 0;             // where the payload's extended data begins (its flag)
  bit_writer_t ps;                // the frame's PS data after the identifier (none: 0 bits)
};

namespace detail {

inline int bits_for(int n) {   // ceil(log2(n + 1))
  int b = 0;
  while ((1 << b) < n + 1) ++b;
  return b;
}

// Reads an SBR single channel element up to its extended data; false when it does not parse. `amp_res`
// holds the last header's amplitude resolution.
inline bool skip_sbr_sce(bit_reader* r, const sbrdec::freq_t& ft, int* amp_res) {
  if (r->get(1)) {   // bs_header_flag
    *amp_res = int(r->get(1));
    r->get(4 + 4 + 3 + 2);
    bool extra1 = r->get(1) != 0, extra2 = r->get(1) != 0;
    if (extra1) r->get(5);
    if (extra2) r->get(6);
  }
  if (r->get(1)) r->get(4);   // bs_data_extra, bs_reserved
  // the grid
  int fc = int(r->get(2)), n_env = 1, amp = *amp_res;
  int res[sbrdec::MAX_ENV] = {};
  if (fc == 0) {
    n_env = 1 << r->get(2);
    int all = int(r->get(1));
    if (n_env > sbrdec::MAX_ENV) return false;
    std::fill(res, res + n_env, all);
    if (n_env == 1) amp = 0;
  } else {
    int n_rel;
    if (fc == 3) {
      r->get(4);
      n_rel = int(r->get(2));
      n_rel += int(r->get(2));
    } else {
      r->get(2);
      n_rel = int(r->get(2));
    }
    n_env = n_rel + 1;
    if (n_env > sbrdec::MAX_ENV) return false;
    r->get(2 * n_rel);
    r->get(bits_for(n_env));
    for (int e = 0; e < n_env; ++e) res[fc == 1 ? n_env - 1 - e : e] = int(r->get(1));
  }
  const int n_noise_env = n_env > 1 ? 2 : 1;
  bool df_env[sbrdec::MAX_ENV], df_noise[2];
  for (int e = 0; e < n_env; ++e) df_env[e] = r->get(1) != 0;
  for (int e = 0; e < n_noise_env; ++e) df_noise[e] = r->get(1) != 0;
  r->get(2 * ft.n_noise);   // inverse filtering
  const sbr::sbr_huff_book& t_env = amp ? sbr::t_huffman_env_3_0dB : sbr::t_huffman_env_1_5dB;
  const sbr::sbr_huff_book& f_env = amp ? sbr::f_huffman_env_3_0dB : sbr::f_huffman_env_1_5dB;
  int d;
  for (int e = 0; e < n_env; ++e) {
    int n = res[e] ? ft.n_high : ft.n_low;
    if (!df_env[e]) r->get(amp ? 6 : 7);
    for (int k = df_env[e] ? 0 : 1; k < n; ++k)
      if (!read_code(r, df_env[e] ? t_env : f_env, &d)) return false;
  }
  for (int e = 0; e < n_noise_env; ++e) {
    if (!df_noise[e]) r->get(5);
    for (int k = df_noise[e] ? 0 : 1; k < ft.n_noise; ++k)
      if (!read_code(r, df_noise[e] ? sbr::t_huffman_noise_3_0dB : sbr::f_huffman_env_3_0dB, &d)) return false;
  }
  if (r->get(1)) r->get(ft.n_high);   // add harmonics
  return !r->over;
}

// Where a byte string lies in a frame as the payload of a fill element: the element's first bit, or 0 when
// it is not there exactly once.
inline size_t find_fill(const std::vector<uint8_t>& frame, size_t from, const std::vector<uint8_t>& payload) {
  size_t found = 0;
  int hits = 0;
  const size_t n = payload.size(), head = n >= 15 ? 15 : 7, total = 8 * frame.size();
  for (size_t q = from + head; q + 8 * n <= total; ++q) {
    bit_reader r{frame.data(), total};
    r.pos = q;
    size_t i = 0;
    while (i < n && r.get(8) == payload[i]) ++i;
    if (i < n) continue;
    r.pos = q - head;
    if (r.get(3) != 6) continue;
    uint32_t cnt = r.get(4);
    if (head == 15 ? cnt != 15 || r.get(8) + 14 != n : cnt != n) continue;
    found = q - head;
    ++hits;
  }
  return hits == 1 ? found : 0;
}

// Whether only fill elements and the end element follow bit `from` of the frame, as the writer, which
// drops them, assumes.
inline bool only_fill_after(const std::vector<uint8_t>& frame, size_t from) {
  bit_reader r{frame.data(), 8 * frame.size()};
  r.pos = from;
  while (!r.over) {
    uint32_t id = r.get(3);
    if (id == 7) return !r.over && 8 * frame.size() - r.pos < 8;
    if (id != 6) return false;
    uint32_t cnt = r.get(4);
    if (cnt == 15) cnt += r.get(8) - 1;
    r.pos += 8 * size_t(cnt);
  }
  return false;
}

}   // namespace detail

// The frames of one of our HE-AACv2 ADTS streams (no CRC, one raw data block a frame) with their SBR and PS
// data located; the decoder runs over the stream to give each frame's payload and frequency tables. Empty
// (with `error`) when the stream is not of that kind.
inline std::vector<he_frame> scan_adts(const std::vector<uint8_t>& stream, std::string* error) {
  std::vector<std::vector<uint8_t>> frames = aacdec_test::adts_frames(stream);
  std::vector<he_frame> out;
  aacdec_test::open_decoder(AACDEC_FORMAT_ADTS);
  static uint32_t pcm[AACDEC_MAX_FRAME_WORDS * 2];
  size_t pos = 0;
  int amp_res = 0;
  auto fail = [&](const std::string& what) {
    *error = "frame " + std::to_string(out.size()) + ": " + what;
    return std::vector<he_frame>{};
  };
  for (const std::vector<uint8_t>& f : frames) {
    if ((f[1] & 1) == 0) return fail("ADTS CRC");
    if ((f[6] & 3) != 0) return fail("more than one raw data block");
    aacdec_test::decode_call(stream.data() + pos, int32_t(std::min<size_t>(stream.size() - pos, 2048)), pcm);
    if (aacdec_info.error != 0 || size_t(aacdec_info.consumed) != f.size()) return fail("the decoder refused it");
    pos += f.size();
    const aacdec_sbr_list_t* list = aacdec_sbr_payloads();
    const sbrdec::instance_t* sbr = sbrdec::current_instance();
    if (list->count != 1 || list->entry[0].element_kind != 0 || sbr == nullptr)
      return fail("not one SBR payload of a single channel element");
    he_frame h;
    h.adts = f;
    h.payload.assign(list->entry[0].data, list->entry[0].data + list->entry[0].bytes);
    h.fil_bit = detail::find_fill(f, 56, h.payload);
    if (h.fil_bit == 0) return fail("its SBR fill element is not found once");
    const size_t fil_end = h.fil_bit + (h.payload.size() >= 15 ? 15 : 7) + 8 * h.payload.size();
    if (!detail::only_fill_after(f, fil_end)) return fail("elements other than fill follow its SBR fill element");
    bit_reader r{h.payload.data(), 8 * h.payload.size()};
    uint32_t type = r.get(4);
    if (type == AACDEC_EXT_SBR_DATA_CRC) r.get(10);
    if (!detail::skip_sbr_sce(&r, sbr->ft, &amp_res)) return fail("its SBR element does not parse");
    h.ext_bit = r.pos;
    if (r.get(1)) {
      int cnt = int(r.get(4));
      if (cnt == 15) cnt += int(r.get(8));
      size_t end = r.pos + 8 * size_t(cnt);
      if (end > 8 * h.payload.size() || r.get(2) != 2) return fail("its extended data is not PS data");
      copy_bits(&h.ps, h.payload.data(), r.pos, end);
    }
    out.push_back(std::move(h));
  }
  if (out.empty()) *error = "no frames";
  return out;
}

// CRC-10 of the SBR payload (generator 0x233, initial 0, most significant bit first) over bits [from, to).
inline uint32_t sbr_crc(const std::vector<uint8_t>& d, size_t from, size_t to) {
  bit_reader r{d.data(), to};
  r.pos = from;
  uint32_t crc = 0;
  while (r.pos < to) {
    uint32_t top = ((crc >> 9) ^ r.get(1)) & 1;
    crc = (crc << 1) & 0x3ff;
    if (top) crc ^= 0x233 & 0x3ff;
  }
  return crc;
}

// The frame with `ps` (the bits after the identifier) as its PS data: the SBR element before the extended
// data as it was, then the extension and the fill bits, the CRC when the payload has one, one fill element
// (the encoder's zero fill elements are left out), the end element and the new frame length.
inline std::vector<uint8_t> frame_with_ps(const he_frame& f, const bit_writer_t& ps) {
  bit_writer_t p;
  copy_bits(&p, f.payload.data(), 0, f.ext_bit);
  const int cnt = (2 + ps.bits + 7) / 8;
  if (cnt > 15 + 255) ADD_FAILURE() << "PS data of " << ps.bits << " bits: beyond the extension's size field";
  p.put(1, 1);
  p.put(uint32_t(std::min(cnt, 15)), 4);
  if (cnt >= 15) p.put(uint32_t(cnt - 15), 8);
  p.put(2, 2);
  copy_bits(&p, ps.bytes.data(), 0, size_t(ps.bits));
  for (int i = 2 + ps.bits; i < 8 * cnt; ++i) p.put(0, 1);
  p.align();
  if ((f.payload[0] >> 4) == AACDEC_EXT_SBR_DATA_CRC) {
    uint32_t crc = sbr_crc(p.bytes, 14, 8 * p.bytes.size());
    for (int i = 0; i < 10; ++i) {
      uint8_t m = uint8_t(0x80 >> ((4 + i) % 8));
      uint8_t& byte = p.bytes[size_t(4 + i) / 8];
      byte = uint8_t(((crc >> (9 - i)) & 1) ? byte | m : byte & ~m);
    }
  }
  bit_writer_t raw;
  copy_bits(&raw, f.adts.data(), 56, f.fil_bit);
  const size_t n = p.bytes.size();
  if (n > size_t(AACDEC_SBR_PAYLOAD_BYTES)) ADD_FAILURE() << "an SBR payload of " << n << " bytes";
  raw.put(6, 3);
  raw.put(uint32_t(std::min<size_t>(n, 15)), 4);
  if (n >= 15) raw.put(uint32_t(n - 14), 8);
  for (uint8_t b : p.bytes) raw.put(b, 8);
  raw.put(7, 3);   // ID_END
  raw.align();
  std::vector<uint8_t> out(f.adts.begin(), f.adts.begin() + 7);
  const size_t len = 7 + raw.bytes.size();
  out[3] = uint8_t((out[3] & 0xfc) | ((len >> 11) & 3));
  out[4] = uint8_t(len >> 3);
  out[5] = uint8_t((out[5] & 0x1f) | ((len & 7) << 5));
  out.insert(out.end(), raw.bytes.begin(), raw.bytes.end());
  return out;
}

// A stream of the frames with the PS data `ps_of(frame index, frame, writer)` writes (false: the frame's own).
inline std::vector<uint8_t> rewrite(const std::vector<he_frame>& frames,
                                    const std::function<bool(int, const he_frame&, bit_writer_t*)>& ps_of) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < frames.size(); ++i) {
    bit_writer_t w;
    std::vector<uint8_t> f = frame_with_ps(frames[i], ps_of(int(i), frames[i], &w) ? w : frames[i].ps);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

}   // namespace ps_writer
