// The external codec input: IEC 61937 bursts of an AC-3 stream (made by ffmpeg's spdif muxer) arrive
// as a digital source through the I2S receiver or through the host port; the task writes one frame per
// burst into an IAV object, and the frames are the AC-3 file's frames, byte for byte.
#include <gtest/gtest.h>

#include "audio_fixture.h"
#include "src/audio/audio.h"
#include "soc/hport.h"
#include "board_prints.h"
#include "src/dsp/iav_obj.h"

namespace {

std::vector<audio_frame> g_frames;
uint8_t g_src_i2s = 1;
bool g_end = false;
uint8_t g_ready = 0xff, g_streaming = 0xff, g_after = 0xff, g_valid = 0xff;

void ext_body() {
  int obj = iavobj_create(0x80000, 64 * 16);
  extaud_cfg c{};
  c.ndesc = 16;
  c.src_i2s = g_src_i2s;
  c.hport_mode = 0;
  c.rate = 48000;
  c.slot_len = 256;
  c.iav_obj = static_cast<uint32_t>(obj);
  extaud_spdif_watch_on();
  extaud_setup(&c);
  dly_tsk(50);
  extaud_get_spdif_valid(&g_valid);
  extaud_start();
  extaud_wait_ready();
  extaud_get_state(&g_ready);
  extaud_run();
  extaud_wait_stream();
  extaud_get_state(&g_streaming);
  for (int i = 0; i < 90; i++) {
    dly_tsk(20);
    for (audio_frame& f : audio_drain_obj(obj)) g_frames.push_back(std::move(f));
  }
  extaud_stop();
  for (int i = 0; i < 50 && !g_end; i++) {
    dly_tsk(20);
    for (audio_frame& f : audio_drain_obj(obj)) {
      if (f.end)
        g_end = true;
      else
        g_frames.push_back(std::move(f));
    }
  }
  dly_tsk(100);
  extaud_get_state(&g_after);
  extaud_release();
}

struct ext_source {
  const char* name;
  uint8_t src_i2s;
};

class AudioExt : public ::testing::TestWithParam<ext_source> {};

TEST_P(AudioExt, Iec61937BurstsComeOutOneFramePerBurstEqualToTheAc3Frames) {
  std::string dir = audio_temp_dir(), ac3 = dir + "/in.ac3", spdif = dir + "/in.spdif", wav = dir + "/in.wav";
  audio_run("ffmpeg -v error -f lavfi -i sine=f=1000:r=48000 -ac 2 -t 1 -c:a ac3 -b:a 192k -f ac3 -y " + ac3);
  audio_run("ffmpeg -v error -i " + ac3 + " -c copy -f spdif -y " + spdif);
  audio_run("ffmpeg -v error -f s16le -ar 48000 -ac 2 -i " + spdif + " -c:a pcm_s16le -y " + wav);
  std::vector<uint8_t> want = audio_read_file(ac3);
  ASSERT_EQ(want.size() % 768, 0u) << "192 kbit/s AC-3 at 48 kHz: 768-byte frames";
  audio_fixture_options o;
  g_src_i2s = GetParam().src_i2s;
  g_frames.clear();
  g_end = false;
  // The source is on one input only: the other hears nothing.
  if (g_src_i2s)
    o.mic = "digital:" + wav;
  else
    o.hport = wav;
  audio_fixture_boot(ext_body, o);
  drv_run_ms(4000);
  EXPECT_EQ(g_valid, 1);
  // The status watch polls from a cyclic handler every 10 ms: it must not take the codec's lock there.
  int lock_lines = 0;
  for (const board_print_line& l : board_debug_lines()) lock_lines += l.text.find("aud adda Flag") != std::string::npos;
  EXPECT_EQ(lock_lines, 0) << "codec lock messages";
  EXPECT_EQ(g_ready, 2);
  EXPECT_EQ(g_streaming, 3);
  EXPECT_TRUE(g_end) << "the stop writes the end-of-stream descriptor";
  EXPECT_EQ(g_after, 2) << "the ring ended: ready again";
  ASSERT_EQ(g_frames.size(), want.size() / 768) << "one frame per burst";
  for (size_t i = 0; i < g_frames.size(); i++) {
    EXPECT_EQ(g_frames[i].number, i + 1);
    ASSERT_EQ(g_frames[i].bytes.size(), 768u) << "frame " << i;
  }
  std::vector<uint8_t> got;
  for (const audio_frame& f : g_frames) got.insert(got.end(), f.bytes.begin(), f.bytes.end());
  audio_write_file(dir + "/got.ac3", got);
  std::string a = audio_run("md5sum < " + ac3), b = audio_run("md5sum < " + dir + "/got.ac3");
  EXPECT_EQ(a, b);
  EXPECT_EQ(audio_run("ffmpeg -v error -xerror -i " + dir + "/got.ac3 -f null -"), "");
  audio_run("rm -rf " + dir);
  if (!g_src_i2s) {
    EXPECT_GT(hport_model_pairs_sent(), 48000u) << "the words came through the host port";
  }
}

// Bursts made here, sent by the host port's source from memory: their payloads are known byte for byte.
constexpr uint16_t PA = 0xF872, PB = 0x4E1F;
std::vector<uint16_t> burst_words(const std::vector<std::vector<uint8_t>>& payloads) {
  std::vector<uint16_t> w;
  for (const std::vector<uint8_t>& p : payloads) {
    w.insert(w.end(), {PA, PB, 0x0007, static_cast<uint16_t>(p.size() * 8)});
    for (size_t i = 0; i < p.size(); i += 2)
      w.push_back(static_cast<uint16_t>(p[i] << 8 | (i + 1 < p.size() ? p[i + 1] : 0xee)));   // 0xee: padding
    w.insert(w.end(), 32, 0);
  }
  w.insert(w.end(), 4096, 0);   // the last burst ends at a word after it; the slots held back pass
  return w;
}
std::vector<uint8_t> payload(size_t n, uint8_t seed) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(seed + i * 7);
  return p;
}
const std::vector<std::vector<uint8_t>>* g_payloads;
std::vector<std::vector<audio_frame>> g_captures;
std::vector<uint8_t> g_stream_states;
int g_capture_count = 1;
// The ring's shape and the source's pace: 16 slots of 128 x 8 bytes at 48000 pairs a second hold 43 ms,
// four of the ring poller's looks.
struct ring_shape {
  uint8_t ndesc;
  uint32_t slot_len, rate;
};
void PrintTo(const ring_shape& r, std::ostream* os) {
  *os << int{r.ndesc} << " slots of " << r.slot_len * 8 << " bytes at " << r.rate << " pairs/s";
}
ring_shape g_shape{16, 128, 48000};
uint64_t g_pairs_after_release = 0;

// One capture of the bursts on the host port: set-up, ring, stream, stop, release.
void capture_bursts(int obj) {
  hport_model_set_words(burst_words(*g_payloads), g_shape.rate);
  extaud_cfg c{};
  c.ndesc = g_shape.ndesc;
  c.src_i2s = 0;
  c.rate = 48000;
  c.slot_len = g_shape.slot_len;
  c.iav_obj = static_cast<uint32_t>(obj);
  extaud_setup(&c);
  dly_tsk(30);
  extaud_start();
  extaud_wait_ready();
  dly_tsk(30);   // ready a while before the stream starts, as a recorder may be
  extaud_run();
  extaud_wait_stream();
  uint8_t state = 0xff;
  extaud_get_state(&state);
  g_stream_states.push_back(state);
  std::vector<audio_frame> frames;
  audio_take_frames(obj, &frames, g_payloads->size(), 25);
  extaud_stop();
  audio_take_frames(obj, &frames, 0, 25);
  extaud_wait_ready();
  extaud_release();
  dly_tsk(20);
  g_captures.push_back(std::move(frames));
}

void bursts_body() {
  int obj = iavobj_create(0x80000, 64 * 16);
  extaud_spdif_watch_on();
  for (int i = 0; i < g_capture_count; i++) capture_bursts(obj);
  // Pairs taken or dropped at a full FIFO: the source's clock runs only while the receiver is on.
  uint64_t seen = hport_model_pairs_sent() + hport_model_dropped();
  dly_tsk(50);
  g_pairs_after_release = hport_model_pairs_sent() + hport_model_dropped() - seen;
}

void run_captures(const std::vector<std::vector<uint8_t>>& payloads, int count,
                  const ring_shape& shape = ring_shape{16, 128, 48000}) {
  g_shape = shape;
  g_payloads = &payloads;
  g_capture_count = count;
  g_captures.clear();
  g_stream_states.clear();
  audio_fixture_options o;
  o.debug_print = getenv("AEXT_DEBUG") != nullptr;
  audio_fixture_boot(bursts_body, o);
  drv_run_ms(1500 * count);
}

// A burst of an odd number of bytes (AAC frames often are) carries its last byte in the high half of a
// padded word: the frame keeps it and takes nothing of the padding; the longest burst, 8191 bytes, fits
// its room in the bitstream buffer.
TEST(AudioExtBursts, EveryPayloadComesOutWholeWhateverItsLength) {
  std::vector<std::vector<uint8_t>> payloads = {payload(5, 1),    payload(768, 2), payload(1, 3),
                                                payload(8191, 4), payload(0, 5),   payload(233, 6)};
  run_captures(payloads, 1);
  ASSERT_EQ(g_captures.size(), 1u);
  ASSERT_EQ(g_captures[0].size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); i++) {
    EXPECT_EQ(g_captures[0][i].number, i + 1);
    EXPECT_EQ(g_captures[0][i].bytes, payloads[i]) << "burst " << i << " of " << payloads[i].size() << " bytes";
  }
}

// Empty bursts (a length code below 8) in a row: each took the task 10 ms waiting for room that the
// empty frame seemed to hold, and six of them let the ring overrun the slots still to parse, so the
// bursts after them were lost or made of overwritten words.
TEST(AudioExtBursts, EmptyBurstsInARowHoldNothingUp) {
  std::vector<std::vector<uint8_t>> payloads(6);
  payloads.push_back(payload(3000, 7));
  payloads.push_back(payload(5, 8));
  run_captures(payloads, 1);
  ASSERT_EQ(g_captures.size(), 1u);
  ASSERT_EQ(g_captures[0].size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); i++) EXPECT_EQ(g_captures[0][i].bytes, payloads[i]) << "burst " << i;
  EXPECT_FALSE(audio_printed("!!! Get descriptor From IAV Error !!!"));
}

// A capture after another on the same source gets its own bursts, numbered from 1 again.
TEST(AudioExtBursts, ASecondCaptureGetsItsOwnBursts) {
  std::vector<std::vector<uint8_t>> payloads = {payload(100, 1), payload(101, 2), payload(384, 3)};
  run_captures(payloads, 2);
  EXPECT_EQ(g_stream_states, (std::vector<uint8_t>{3, 3}));
  ASSERT_EQ(g_captures.size(), 2u);
  for (const std::vector<audio_frame>& frames : g_captures) {
    ASSERT_EQ(frames.size(), payloads.size());
    for (size_t i = 0; i < payloads.size(); i++) {
      EXPECT_EQ(frames[i].number, i + 1);
      EXPECT_EQ(frames[i].bytes, payloads[i]);
    }
  }
}

// A ring that goes round in less than the poller's period (16 slots of 32 words hold 5.3 ms of the
// source, of 8 words 1.3 ms) has written over slots before their messages come: those slots are lost,
// and said to be, and the bursts they cut never come out. Parsed as they came, they gave the same
// bursts again and bursts made of words of different rounds, with no word of the loss; and a message
// for every completion of the shorter ring filled the task's queue, so the ring's end was lost and the
// capture never came back from its stop.
class AudioExtShortRing : public ::testing::TestWithParam<ring_shape> {};

TEST_P(AudioExtShortRing, LosesTheSlotsOverwrittenBeforeTheirTurnWhole) {
  std::vector<std::vector<uint8_t>> payloads;
  for (int i = 0; i < 60; i++) payloads.push_back(payload(20 + i, static_cast<uint8_t>(i)));
  run_captures(payloads, 1, GetParam());
  EXPECT_TRUE(audio_printed("!!! External Audio Codec Stream : Data Lost !!!"));
  ASSERT_EQ(g_captures.size(), 1u) << "the capture ends";
  const std::vector<audio_frame>& frames = g_captures[0];
  EXPECT_FALSE(frames.empty()) << "the slots still whole are parsed";
  // Each frame is a burst of the stream, after the one before: the lengths tell them apart.
  size_t next = 0;
  for (size_t k = 0; k < frames.size(); k++) {
    size_t i = frames[k].bytes.size() >= 20 ? frames[k].bytes.size() - 20 : payloads.size();
    ASSERT_LT(i, payloads.size()) << "frame " << k << " of " << frames[k].bytes.size() << " bytes";
    EXPECT_GE(i, next) << "frame " << k << " comes again or out of order";
    EXPECT_EQ(frames[k].bytes, payloads[i]) << "frame " << k;
    next = i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Rings, AudioExtShortRing,
                         ::testing::Values(ring_shape{16, 16, 48000}, ring_shape{16, 4, 48000}),
                         [](const ::testing::TestParamInfo<ring_shape>& i) {
                           return "SlotsOf" + std::to_string(i.param.slot_len * 2) + "Words";
                         });

// The receiver is switched off once a capture has ended: what the source sends between two captures
// never reaches the next one. Left on, its FIFO's last 64 words came into the next ring as soon as it
// was built, before the stream started: with slots of 32 words or fewer a whole slot was reported in the
// ready state, which took the task out of the capture, and the second capture never streamed.
class AudioExtSecondCapture : public ::testing::TestWithParam<ring_shape> {};

TEST_P(AudioExtSecondCapture, StreamsItsOwnBurstsWhateverTheSlotLength) {
  std::vector<std::vector<uint8_t>> payloads = {payload(100, 1), payload(101, 2), payload(384, 3)};
  run_captures(payloads, 2, GetParam());
  EXPECT_EQ(g_stream_states, (std::vector<uint8_t>{3, 3}));
  EXPECT_EQ(g_pairs_after_release, 0u) << "the receiver is off between captures";
  ASSERT_EQ(g_captures.size(), 2u);
  for (const std::vector<audio_frame>& frames : g_captures) {
    ASSERT_EQ(frames.size(), payloads.size());
    for (size_t i = 0; i < payloads.size(); i++) EXPECT_EQ(frames[i].bytes, payloads[i]) << "burst " << i;
  }
}

// Each ring holds 64 ms of the source or more, six of the poller's looks.
INSTANTIATE_TEST_SUITE_P(Rings, AudioExtSecondCapture,
                         ::testing::Values(ring_shape{16, 16, 4000}, ring_shape{64, 4, 4000},
                                           ring_shape{16, 128, 48000}),
                         [](const ::testing::TestParamInfo<ring_shape>& i) {
                           return "SlotsOf" + std::to_string(i.param.slot_len * 2) + "Words";
                         });

INSTANTIATE_TEST_SUITE_P(Sources, AudioExt, ::testing::Values(ext_source{"I2sReceiver", 1}, ext_source{"HostPort", 0}),
                         [](const ::testing::TestParamInfo<ext_source>& i) { return std::string(i.param.name); });

}   // namespace
