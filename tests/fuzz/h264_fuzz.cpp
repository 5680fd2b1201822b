// The H.264 readers of the format framework on untrusted bytes, as a movie file or the DSP's ring
// hands them over: the unit scanner, the parameter-set and slice parser (with and without the SPS
// patch, which writes into the frame), the SEI skip over a ring, the muxers' parameter-set
// extraction and the Exp-Golomb bit reader. The first byte picks the reader (low three bits) and its
// options; the rest is the frame.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_task.h"
#include "src/mw/format/fmt_h264.h"

namespace {

constexpr uint32_t MAP_UNITS = 64;   // the slice-group map a caller hands the parser
constexpr uint32_t PS_CAP = 256;     // the buffers a muxer keeps its parameter sets in

struct input_t {
  uint8_t mode;
  std::vector<uint8_t> frame;   // a copy the parser may write, exactly as long as the input
};

void scan_units(const std::vector<uint8_t>& f) {
  uint32_t len = static_cast<uint32_t>(f.size()), at = 0;
  bool first = true;
  while (at < len) {
    fmt_nal_t nal{};
    int32_t next = fmt_h264_next_unit(f.data() + at, len - at, &nal, first);
    if (next < 0) break;
    // The next start code lies inside what was handed over, and the walk always moves on.
    if (static_cast<uint32_t>(next) >= len - at || nal.length > len - at) __builtin_trap();
    if (next == 0) break;
    at += static_cast<uint32_t>(next);
    first = false;
  }
}

void parse(input_t& in) {
  uint8_t map[MAP_UNITS];
  fmt_sps_t sps{};
  fmt_pps_t pps{};
  fmt_slice_t slice{};
  pps.slice_group_id = map;
  pps.slice_group_id_units = MAP_UNITS;
  uint32_t aud = 0;
  fmt_h264_set_sps_patch((in.mode >> 3) & 1, 1001, 60000);
  fmt_h264_parse_header(in.frame.data(), static_cast<uint32_t>(in.frame.size()), &sps, &pps, &slice, &aud);
  fmt_h264_set_sps_patch(0, 0, 0);
  if (pps.parsed && pps.num_slice_groups_minus1 >= FMT_PPS_SLICE_GROUPS) __builtin_trap();
  if (aud > in.frame.size()) __builtin_trap();
}

void skip_sei(const input_t& in) {
  // The frame as a ring: it starts anywhere in it and wraps at its end.
  const uint8_t* base = in.frame.data();
  uint32_t len = static_cast<uint32_t>(in.frame.size());
  if (len == 0) return;
  uint32_t start = (in.mode >> 3) % len, avail = len;
  uint32_t n = fmt_h264_skip_sei(base + start, base, base + len, avail);
  if (n > avail) __builtin_trap();
}

void extract(const input_t& in) {
  uint8_t sps_buf[PS_CAP], pps_buf[PS_CAP];
  uint32_t sps_size = 0, pps_size = 0, sps_pad = 0, pps_pad = 0;
  uint32_t len = static_cast<uint32_t>(in.frame.size());
  uint32_t n = fmt_h264_extract_sps_pps(&sps_size, &pps_size, sps_buf, pps_buf, PS_CAP, in.frame.data(), len, &sps_pad,
                                        &pps_pad);
  // The sizes count their zero padding (at most 3 bytes, to a multiple of 4).
  if (n > len || sps_size > PS_CAP || pps_size > PS_CAP || sps_pad > 3 || pps_pad > 3) __builtin_trap();
  if (n && (sps_size % 4 || pps_size % 4)) __builtin_trap();
}

void bits(const input_t& in) {
  fmt_bs_t b;
  bs_init(&b, in.frame.data(), static_cast<uint32_t>(in.frame.size()));
  // At most as many codes as there are bits: each takes at least one.
  for (size_t i = 0; i <= in.frame.size() * 8 && !b.overrun; i++) {
    if (in.mode & 8)
      bs_read_se(&b);
    else
      bs_read_ue(&b);
  }
  if (static_cast<uint32_t>(b.cur - b.start) > b.len) __builtin_trap();
}

void run_one(const void* arg) {
  auto* in = const_cast<input_t*>(static_cast<const input_t*>(arg));
  switch (in->mode & 7) {
    case 0:
    case 1: parse(*in); break;
    case 2: scan_units(in->frame); break;
    case 3: skip_sei(*in); break;
    case 4: extract(*in); break;
    default: bits(*in); break;
  }
}

void no_setup() {}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  input_t in{data[0], std::vector<uint8_t>(data + 1, data + size)};
  fuzz_task::run(no_setup, run_one, &in);
  return 0;
}
