/*
 * Runs a test's body inside the booted camera and makes the H.264 input such tests feed it. The
 * body and its end flag pass through globals, so one fmt_run must finish before another starts.
 * Encoder streams come from an ffmpeg run into a scratch file and are then cut at their
 * delimiters. Field streams are written bit by bit: bit_writer collects a payload, put_unit
 * escapes it behind a start code, and fmt_paff_stream strings the units into one entry per field.
 */
#include "fmt_test_util.h"

#include <cstdio>

#include "drv_harness.h"
#include "fat_image.h"
#include "src/drivers/soc/rct.h"
#include "src/mw/format/fmt_h264.h"
#include "src/mw/mw.h"
#include "src/system/hmsg.h"
#include "src/system/memmap.h"
#include "src/system/stage_stubs.h"

namespace {
std::function<void()> g_body;
bool g_done;

// The boot call takes a plain function, so the body reaches this task through g_body. Drivers come
// up before the middleware, and g_done is set only once the body has returned.
void first_task(VP_INT) {
  drv_start_drivers();
  mw_init();
  g_body();
  g_done = true;
}
}   // namespace

// Time advances in 10 ms steps, so the limit rounds up: 25 allows three steps, 30 ms. Clearing
// g_done before the boot matters, since a true left by an earlier run would end the loop at once.
bool fmt_run(const std::function<void()>& body, uint64_t limit_ms) {
  g_body = body;
  g_done = false;
  drv_boot(first_task);
  for (uint64_t t = 0; t < limit_ms && !g_done; t += 10) drv_run_ms(10);
  return g_done;
}

// Replaces a file of the same name; an empty path means it could not be opened.
std::string fmt_write_temp(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::string path = scratch_dir() + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return "";
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  return path;
}

// The h264_metadata filter inserts the delimiters that fmt_access_units cuts at. The scratch name
// holds only the picture size, so a later call of the same size overwrites the file, whose bytes
// have been returned by then.
std::vector<uint8_t> fmt_x264_stream(int width, int height, int frames, const std::string& args) {
  std::string path = scratch_dir() + "/x264_" + std::to_string(width) + "x" + std::to_string(height) + ".264";
  std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
                    std::to_string(height) + ":rate=30 -frames:v " + std::to_string(frames) +
                    " -c:v libx264 -bsf:v h264_metadata=aud=insert " + args + " -f h264 '" + path + "' 2>&1";
  if (run_cmd(cmd) != 0) return {};
  std::vector<uint8_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return {};
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// Finds four-byte start codes followed by unit type 9. Bytes before the first delimiter are
// dropped, the last unit runs to the end, and a stream without delimiters gives an empty list.
std::vector<std::vector<uint8_t>> fmt_access_units(const std::vector<uint8_t>& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < s.size(); i++)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1f) == 9) starts.push_back(i);
  std::vector<std::vector<uint8_t>> units;
  for (size_t k = 0; k < starts.size(); k++) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    units.emplace_back(s.begin() + static_cast<long>(starts[k]), s.begin() + static_cast<long>(end));
  }
  return units;
}

std::string fmt_ffprobe(const std::string& path, const std::string& args) {
  std::string out;
  run_cmd("ffprobe -v error " + args + " '" + path + "'", &out);
  return out;
}

namespace {

struct bit_writer {
  std::vector<uint8_t> b;
  uint32_t bits = 0;
  // Appends the low n bits of v, highest first, opening a zeroed byte at each byte boundary; n may
  // be 0 (nothing written) up to 32.
  void u(uint32_t n, uint32_t v) {
    for (int i = static_cast<int>(n) - 1; i >= 0; i--) {
      if (bits % 8 == 0) b.push_back(0);
      if ((v >> i) & 1u) b.back() |= static_cast<uint8_t>(0x80 >> (bits % 8));
      bits++;
    }
  }
  // Exp-Golomb code: v + 1 in binary behind one zero fewer than its digits. For v = 4, x is 101
  // and n is 2, giving 00101.
  void ue(uint32_t v) {
    uint32_t x = v + 1, n = 0;
    while ((x >> n) > 1) n++;
    u(n, 0);
    u(n + 1, x);
  }
  // Maps signed to unsigned in the order 0, 1, -1, 2, -2, so 4 is coded as 7 and -1 as 2.
  void se(int32_t v) { ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * v)); }
  void align() {
    while (bits % 8) u(1, 0);
  }
  void trailing() {
    u(1, 1);
    align();
  }
};

// A unit with its start code: the header byte, then the payload with emulation prevention.
void put_unit(std::vector<uint8_t>& out, uint8_t header, const std::vector<uint8_t>& rbsp) {
  out.insert(out.end(), {0, 0, 0, 1, header});
  // At most one escape byte for every two payload bytes.
  size_t at = out.size();
  uint32_t cap = static_cast<uint32_t>(rbsp.size() + rbsp.size() / 2 + 1);
  out.resize(at + cap);
  // A negative result leaves the unit with its start code and header alone.
  int32_t n = fmt_h264_escape(rbsp.data(), static_cast<uint32_t>(rbsp.size()), out.data() + at, cap);
  out.resize(at + static_cast<size_t>(n < 0 ? 0 : n));
}

}   // namespace

// gop and idr_every are divisors and must not be 0. idr_every must also be a multiple of gop: the
// IDR header follows idr_every, while the I_PCM content follows gop.
std::vector<fmt_field> fmt_paff_stream(int width, int height, int frames, int gop, int idr_every) {
  const uint32_t mbs_w = static_cast<uint32_t>(width + 15) / 16;
  // A height of 240 gives 8 pairs, 256 coded lines, and so a crop of 4; 480 gives exactly 15 pairs
  // and no crop.
  const uint32_t pairs = static_cast<uint32_t>(height + 31) / 32;   // macroblock pairs down the frame
  const uint32_t field_mbs = mbs_w * pairs;
  const uint32_t crop = (pairs * 32 - static_cast<uint32_t>(height)) / 4;   // in 4-line units (4:2:0 fields)
  bit_writer sps;
  sps.u(8, 77);   // Main: the lowest profile that allows field pictures
  sps.u(8, 0x40);
  sps.u(8, 30);
  sps.ue(0);   // seq_parameter_set_id
  sps.ue(0);   // log2_max_frame_num_minus4
  sps.ue(0);   // pic_order_cnt_type
  sps.ue(4);   // log2_max_pic_order_cnt_lsb_minus4
  sps.ue(1);   // max_num_ref_frames
  sps.u(1, 0);
  sps.ue(mbs_w - 1);
  sps.ue(pairs - 1);   // map units are field macroblock rows
  sps.u(1, 0);         // frame_mbs_only_flag
  sps.u(1, 0);         // mb_adaptive_frame_field_flag: field pictures, no MBAFF
  sps.u(1, 1);         // direct_8x8_inference_flag
  sps.u(1, crop ? 1 : 0);
  if (crop) {
    sps.ue(0);
    sps.ue(0);
    sps.ue(0);
    sps.ue(crop);
  }
  sps.u(1, 1);   // VUI: timing only, a tick per field
  sps.u(4, 0);
  sps.u(1, 1);
  sps.u(32, 1001);
  sps.u(32, 60000);
  sps.u(1, 1);
  sps.u(4, 0);
  sps.trailing();
  bit_writer pps;
  pps.ue(0);
  pps.ue(0);
  pps.u(1, 0);   // CAVLC
  pps.u(1, 0);
  pps.ue(0);
  pps.ue(0);
  pps.ue(0);
  pps.u(3, 0);
  pps.se(0);
  pps.se(0);
  pps.se(0);
  pps.u(1, 1);   // deblocking control present: the slices turn it off
  pps.u(1, 0);
  pps.u(1, 0);
  pps.trailing();

  std::vector<fmt_field> out;
  uint32_t frame_num = 0, idr_id = 0, since_idr = 0;
  for (int f = 0; f < frames; f++) {
    bool idr = f % idr_every == 0, intra = f % gop == 0;
    if (idr) since_idr = 0;
    // The two fields of a frame share this number. It wraps at 16 because the SPS gives it 4 bits.
    frame_num = since_idr % 16;
    for (uint32_t bottom = 0; bottom < 2; bottom++) {
      bool i_field = intra && bottom == 0, idr_field = idr && bottom == 0;
      fmt_field fl{{}, idr_field ? 1u : i_field ? 2u : 3u, bottom == 0};
      put_unit(fl.bytes, 0x09, {static_cast<uint8_t>(i_field ? 0x10 : 0x30)});
      if (idr_field) {
        put_unit(fl.bytes, 0x67, sps.b);
        put_unit(fl.bytes, 0x68, pps.b);
      }
      bit_writer s;
      s.ue(0);
      s.ue(i_field ? 7 : 5);
      s.ue(0);
      s.u(4, frame_num);
      s.u(1, 1);   // field_pic_flag
      s.u(1, bottom);
      // Two IDR pictures in a row must carry different ids, so the id alternates between 0 and 1.
      if (idr_field) s.ue(idr_id++ % 2);
      // Counts two per field from the last IDR: frame 3 has 12 and 14. The SPS gives it 8 bits, so
      // it wraps after 64 frames.
      s.u(8, (4 * since_idr + 2 * bottom) % 256);   // pic_order_cnt_lsb
      if (!i_field) {
        s.u(1, 1);   // one reference field: the latest
        s.ue(0);
        s.u(1, 0);   // no list modification
      }
      if (idr_field) {
        s.u(1, 0);
        s.u(1, 0);
      } else {
        s.u(1, 0);   // sliding window
      }
      s.se(0);   // slice_qp_delta
      s.ue(1);   // deblocking off
      if (i_field) {
        for (uint32_t mb = 0; mb < field_mbs; mb++) {
          s.ue(25);   // I_PCM
          // I_PCM samples start on a byte boundary: 256 luma bytes, then 64 for each chroma plane.
          s.align();
          for (uint32_t k = 0; k < 384; k++) {
            uint32_t v = k < 256 ? 16 + ((k % 16) * 3 + (k / 16) * 5 + mb * 11 + static_cast<uint32_t>(f) * 29) % 200
                                 : 96 + (k * 7 + mb * 13 + static_cast<uint32_t>(f) * 3) % 64;
            s.u(8, v);
          }
        }
      } else {
        s.ue(0);   // no skipped macroblock before the first
        s.ue(0);   // P_L0_16x16
        s.se(4);   // one pixel to the right (the prediction is zero at the first macroblock)
        s.se(0);
        s.ue(0);   // no residual
        // One skip run covers the rest of the field, so the slice ends without another macroblock.
        s.ue(field_mbs - 1);
      }
      s.trailing();
      put_unit(fl.bytes, static_cast<uint8_t>(idr_field ? 0x65 : i_field ? 0x61 : 0x41), s.b);
      out.push_back(std::move(fl));
    }
    since_idr++;
  }
  return out;
}
