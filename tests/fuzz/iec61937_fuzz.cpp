// The external audio codec task reading IEC 61937 bursts from an S/PDIF stream as the camera receives
// it: the input's 16-bit words sent by the source on the host port (the board's model, one pair of
// words a 48 kHz period, zeros after them), taken by the DMA ring into the task's slots, each burst
// written as one coded frame into an IAV object that the target drains as the recorder does. Each input
// runs a whole capture: set-up, ring, streaming, stop, release.
//
// The first byte: bit 0 the mode, bits 1-2 the ring (slots and slot length).
// - words (bit 0 clear): the rest is the stream, two bytes a word (low byte first).
// - bursts (bit 0 set): records, each a byte whose bits 0-1 say what comes: 0 and 1 a burst (Pc and Pd
//   from the next four bytes, then its payload: Pd >> 3 bytes, the word holding an odd last byte padded),
//   2 junk (bits 2-7 + 1 words from the input, with no 0xF872 among them: a word of it alone opens no
//   burst, so it is dropped), 3 stuffing (bits 2-7 times 8 zero words).
// Every frame must be the payload of a burst the stream holds, its size Pd >> 3 and its bytes the words
// after the preamble, high byte first, each burst after the one before; in bursts mode the frames must
// be the bursts sent, in order, every one (the task finds each preamble after junk and stuffing).
// FUZZ_TRACE=1 prints the bursts expected and the frames taken.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_drv.h"
#include "fuzz_input.h"
#include "io.h"
#include "kernel.h"
#include "soc/hport.h"
#include "src/audio/audio.h"
#include "src/dsp/dsp_core.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_obj.h"
#include "src/system/mqueue.h"
#include "src/system/tskstat.h"

namespace {

constexpr uint16_t PA = 0xF872, PB = 0x4E1F;
constexpr uint32_t RATE = 48000;
constexpr uint8_t STATE_IDLE = 0, STATE_READY = 2, STATE_STREAM = 3;
const char* const NO_ROOM = "!!! Get descriptor From IAV Error !!!";

struct ring_shape {
  uint8_t ndesc;
  uint32_t slot_len;   // in 8 bytes: a slot holds 2 x slot_len words
};
// Each holds 2048 pairs or more (43 ms): the ring poller looks every 10 ms and the task holds a quarter
// of the ring back, and a ring much smaller is overwritten before its slots are parsed.
constexpr ring_shape RINGS[4] = {{16, 256}, {8, 256}, {32, 64}, {16, 128}};

using fuzz_input::input_t;

struct frame {
  uint32_t number;
  std::vector<uint8_t> bytes;
};

int g_obj = 0;

void start() {
  mem_map_init();
  tskstat_init(rct_get_apb_freq(), nullptr);
  mem_pools_init();
  mqueue_init();
  drivers_init();
  dsp_ctrl_init();
  iav_init(0xc3500000u, 0x4b00000u, 0x1000000u);
  audio_init();
  g_obj = iavobj_create(0x80000, 64 * 16);
  if (g_obj <= 0) __builtin_trap();
}

[[noreturn]] void fail(const char* why) {
  if (fuzz_drv::tracing())
    for (const std::string& l : drv_prints()) fprintf(stderr, "  | %s\n", l.c_str());
  fprintf(stderr, "iec61937_fuzz: %s\n", why);
  __builtin_trap();
}

// Takes every frame the object holds, as the recorder does; true when the end-of-stream one came.
bool drain(std::vector<frame>* out) {
  const iav_obj_t* o = iavobj_get(g_obj);
  bool end = false;
  for (int64_t d; (d = iavobj_get_desc_rp(g_obj)) >= 0;) {
    const auto* b = static_cast<const bits_info_t*>(dram_ptr(static_cast<uint32_t>(d)));
    if (b->frame == BITS_INFO_EOS_FRAME) {
      end = true;
    } else {
      uint32_t size = bits_info_size(b);
      if (size > 8191) fail("a frame longer than a burst can be");
      if (size && (b->start < o->bits_base || uint64_t{b->start} + size - 1 > o->bits_limit))
        fail("a frame outside the bitstream buffer");
      const uint8_t* p = static_cast<const uint8_t*>(dram_ptr(b->start));
      out->push_back({b->frame, std::vector<uint8_t>(p, p + size)});
    }
    iavobj_update_desc_rp(g_obj);
  }
  return end;
}

uint8_t wait_state(uint8_t want) {
  uint8_t s = 0xff;
  for (int i = 0; i < 100; i++) {
    extaud_get_state(&s);
    if (s == want) break;
    dly_tsk(2);
  }
  return s;
}

// The stream word at i: the input's, then the zeros the source sends after them.
uint16_t word_at(const std::vector<uint16_t>& w, size_t i) { return i < w.size() ? w[i] : 0; }

// Each frame is a burst's payload in the stream, after the burst of the frame before.
void judge_frames(const std::vector<uint16_t>& words, const std::vector<frame>& frames) {
  size_t from = 0;
  for (size_t k = 0; k < frames.size(); k++) {
    const frame& f = frames[k];
    if (f.number != k + 1) fail("frames not numbered one after the other from 1");
    size_t at = from;
    bool found = false;
    for (; at < words.size() && !found; at++) {
      if (words[at] != PA || word_at(words, at + 1) != PB || word_at(words, at + 3) >> 3 != f.bytes.size()) continue;
      found = true;
      for (size_t i = 0; i < f.bytes.size() && found; i++) {
        uint16_t w = word_at(words, at + 4 + i / 2);
        found = f.bytes[i] == static_cast<uint8_t>(i % 2 ? w : w >> 8);
      }
    }
    if (!found) fail("a frame that is no burst's payload in the stream, in its place");
    from = at - 1 + 4 + (f.bytes.size() + 1) / 2;
  }
}

void capture(const void* arg) {
  const auto* inp = static_cast<const input_t*>(arg);
  fuzz_input::reader in{inp->data, inp->size};
  uint8_t mode = in.u8();
  bool bursts = mode & 1;
  const ring_shape& ring = RINGS[mode >> 1 & 3];

  std::vector<uint16_t> words;
  std::vector<std::vector<uint8_t>> want;
  while (in.more()) {
    if (!bursts) {
      words.push_back(in.u16());
      continue;
    }
    uint8_t r = in.u8();
    if ((r & 3) < 2) {
      uint16_t pc = in.u16(), pd = in.u16();
      std::vector<uint8_t> payload(pd >> 3);
      in.bytes(payload.data(), payload.size());
      words.insert(words.end(), {PA, PB, pc, pd});
      for (size_t i = 0; i < payload.size(); i += 2)
        words.push_back(static_cast<uint16_t>(payload[i] << 8 | (i + 1 < payload.size() ? payload[i + 1] : 0)));
      want.push_back(std::move(payload));
    } else if ((r & 3) == 2) {
      for (int i = 0; i <= r >> 2; i++) {
        uint16_t w = in.u16();
        words.push_back(w == PA ? 0 : w);
      }
    } else {
      words.insert(words.end(), size_t(r >> 2) * 8, 0);
    }
  }

  hport_model_set_words(words, RATE);
  extaud_cfg c{};
  c.ndesc = ring.ndesc;
  c.src_i2s = 0;
  c.rate = RATE;
  c.slot_len = ring.slot_len;
  c.iav_obj = static_cast<uint32_t>(g_obj);
  extaud_spdif_watch_on();   // the receiver's status every 10 ms: the ring is built only on a valid input
  extaud_setup(&c);
  uint8_t valid = 0;
  for (int i = 0; i < 50 && !valid; i++) {
    dly_tsk(2);
    extaud_get_spdif_valid(&valid);
  }
  extaud_start();
  if (uint8_t st = wait_state(STATE_READY); st != STATE_READY) {
    fprintf(stderr, "iec61937_fuzz: state %u, S/PDIF valid %u\n", st, valid);
    fail("the ring was not built");
  }
  extaud_run();
  if (wait_state(STATE_STREAM) != STATE_STREAM) fail("the stream did not start");
  // The words, then the slots the task holds back before it parses (a quarter of the ring) and two
  // more, so that the last burst is followed by a word.
  uint64_t pairs = (words.size() + 1) / 2 + (ring.ndesc / 4 + 2) * uint64_t{ring.slot_len} + 64;
  uint64_t ms = pairs * 1000 / RATE + 2;
  // The task waits 10 ms each time the object has no room for a burst (it loses nothing: the ring holds
  // the words meanwhile), so each such wait moves the end on.
  std::vector<frame> frames;
  for (uint64_t t = 0; t < ms; t++) {
    dly_tsk(1);
    if (drain(&frames)) fail("an end of stream while streaming");
    if (t % 5 == 4) ms = pairs * 1000 / RATE + 2 + 12 * uint64_t(drv_count_printed(NO_ROOM));
  }
  extaud_stop();
  bool end = false;
  for (int i = 0; i < 200 && !end; i++) {
    dly_tsk(1);
    end = drain(&frames);
  }
  if (!end) fail("no end-of-stream frame after the stop");
  if (wait_state(STATE_READY) != STATE_READY) fail("not ready again after the ring ended");
  extaud_release();
  if (wait_state(STATE_IDLE) != STATE_IDLE) fail("not idle after the release");

  if (fuzz_drv::tracing()) {
    fprintf(stderr, "iec61937_fuzz: %zu words, %zu bursts sent, %zu frames:", words.size(), want.size(), frames.size());
    for (const frame& f : frames) fprintf(stderr, " %zu", f.bytes.size());
    fprintf(stderr, "\n");
  }
  judge_frames(words, frames);
  if (bursts) {
    if (frames.size() != want.size()) fail("not every burst came out as one frame");
    for (size_t k = 0; k < want.size(); k++)
      if (frames[k].bytes != want[k]) fail("a frame differs from its burst's payload");
  }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_t in{data, size};
  fuzz_drv::run_input(start, capture, &in);
  return 0;
}
