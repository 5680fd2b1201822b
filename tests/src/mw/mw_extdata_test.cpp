// The external data module on the DSP interface's IAV objects: the commands' rules, and the frames
// an encoding instance writes into an object's rings (stamps in 90 kHz from the start, frame
// numbers from 1, 32-byte steps, a frame that wraps the ring), read back as the muxer reads them;
// a reader that falls behind loses the new frames, never the ones it has not taken yet.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board_prints.h"
#include "dsp_fixture.h"
#include "io.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/mw.h"
#include "src/mw/mw_extdata.h"
#include "src/mw/mw_dsp_link.h"
#include "src/mw/mw_neighbours.h"
#include "src/system/hmsg.h"

namespace {

struct frame {
  uint32_t number, pts, start, size;
  std::string text;
};

// The frames written and not yet taken, each with its bytes out of the ring, taken as the muxer
// takes them (the read positions of both rings move on).
std::vector<frame> read_frames(int obj) {
  std::vector<frame> out;
  const iav_obj_t* o = iavobj_get(obj);
  while (o && o->avail_desc_count > 0) {
    int64_t d = iavobj_peek_next_frame(obj, 1);
    if (d < 0) break;
    uint32_t w[4];
    memcpy(w, dram_ptr(static_cast<uint32_t>(d)), sizeof w);
    frame f{w[0], w[1], w[2], w[3] >> 8, {}};
    for (uint32_t i = 0; i < f.size && i < 20; i++) {
      uint32_t at = f.start + i;
      if (at > o->bits_limit) at -= o->bits_len;
      char c = *static_cast<char*>(dram_ptr(at));
      if (c) f.text += c;
    }
    out.push_back(f);
    iavobj_remove_next_frame(obj);
  }
  return out;
}

bool g_done;
std::vector<frame> g_first, g_second;
int g_creates[3], g_bind;
uint32_t g_period_200, g_period_decode, g_bits_base;
mw_ext_view g_paused;

void body(VP_INT) {
  hmsg_init();
  mw_init();
  g_creates[0] = mw_ext_cmd(MW_EXT_CREATE, 0, 0);
  g_creates[1] = mw_ext_cmd(MW_EXT_CREATE, 0, 0);
  g_creates[2] = mw_ext_cmd(MW_EXT_CREATE, 0, 0);
  mw_ext_cmd(MW_EXT_SET_PERIOD, 200, 1);
  g_period_200 = mw_ext_state(1).period;
  mw_ext_cmd(MW_EXT_SET_PERIOD, 800, 1);
  mw_ext_cmd(MW_EXT_DECODE, 0, 1);
  g_period_decode = mw_ext_state(1).period;
  // A ring of 80 bytes: the third 20-byte frame (at 64) runs past its end.
  int obj = iavobj_create(80, 16 * 16);
  g_bits_base = static_cast<uint32_t>(iavobj_get_bits_base(obj));
  g_bind = mw_ext_cmd(MW_EXT_BIND, static_cast<uint32_t>(obj), 0);
  mw_ext_cmd(MW_EXT_ENCODE, 0, 0);
  mw_ext_cmd(MW_EXT_SET_PERIOD, 500, 0);
  mw_extdata_func(MW_EXT_START, 0, 0);
  mw_ext_cmd(MW_EXT_RUN, 0, 0);
  dly_tsk(750);   // frames at 0 and 500 ms, read as the muxer would before the ring comes round
  g_first = read_frames(obj);
  dly_tsk(500);   // the frame at 1000 ms
  for (const frame& f : read_frames(obj)) g_first.push_back(f);
  mw_ext_cmd(MW_EXT_PAUSE, 0, 0);
  g_paused = mw_ext_state(0);
  dly_tsk(2000);   // paused: nothing is written, no time counted
  mw_ext_cmd(MW_EXT_RUN, 0, 0);
  dly_tsk(300);
  mw_ext_cmd(MW_EXT_HALT, 0, 0);
  g_second = read_frames(obj);
  mw_ext_cmd(MW_EXT_DELETE, 0, 0);
  mw_ext_cmd(MW_EXT_DELETE, 0, 1);
  g_done = true;
}

TEST(MwExtData, EncodeFramesCarryTheirStampsAndWrapTheRing) {
  dsp_fixture_boot(body);
  for (int t = 0; t < 200 && !g_done; t++) drv_run_ms(50);
  ASSERT_TRUE(g_done);
  EXPECT_EQ(g_creates[0], 0);
  EXPECT_EQ(g_creates[1], 1);
  EXPECT_EQ(g_creates[2], -1);
  EXPECT_TRUE(dsp_printed("ext_task_create(): create task fail due to max task number."));
  EXPECT_EQ(g_period_200, 500u) << "a period is at least 500 ms";
  EXPECT_EQ(g_period_decode, 500u) << "the decode direction resets the period";
  EXPECT_EQ(g_bind, 0);
  ASSERT_EQ(g_first.size(), 3u);
  const char* texts[] = {"0:I am Dummy >_Ob ", "1:I am Dummy >_Ob ", "2:I am Dummy >_Ob "};
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(g_first[i].number, i + 1);
    if (i == 0) {
      EXPECT_EQ(g_first[i].pts, 0u) << "the first frame after a start carries stamp 0";
    }
    // 500 ms apart in 90 kHz; a task's sleep ends on the tick after its time, so within 2 ms.
    EXPECT_GE(g_first[i].pts, i * 45000) << i;
    EXPECT_LE(g_first[i].pts, i * 45000 + 180) << i;
    EXPECT_EQ(g_first[i].size, 20u);
    EXPECT_EQ(g_first[i].start, g_bits_base + i * 32) << "20 bytes advance the ring by 32";
    EXPECT_EQ(g_first[i].text, texts[i]) << "the third wraps: 16 bytes at the end, 4 at the start";
  }
  EXPECT_EQ(g_paused.state, 2);
  EXPECT_EQ(g_paused.counter, 4u);
  // After the pause: the frame number and the stamps go on from where they stood.
  ASSERT_GE(g_second.size(), 1u);
  EXPECT_EQ(g_second[0].number, 4u);
  EXPECT_GE(g_second[0].pts, 1250u * 90);
  EXPECT_LT(g_second[0].pts, 1300u * 90) << "the paused time is not counted";
  EXPECT_EQ(g_second[0].start, g_bits_base + 96 - 80) << "the ring continues after the wrapped frame";
  EXPECT_EQ(g_second[0].text, "3:I am Dummy >_Ob ");
}

// ---- a reader that falls behind ----

struct room_case {
  const char* name;
  uint32_t bits_len, desc_len;
  uint32_t frame_size;     // 0: the built-in producer's 20-byte frames
  uint32_t read_from_ms;   // the muxer takes what is there every 250 ms from this time on
  std::vector<uint32_t> numbers;
  std::vector<std::string> texts;   // the frames' first characters
  int drops;
};

// Polls at 0, 500, 1000, 1500 and 2000 ms; the built-in producer's frames start "0:" to "4:".
const room_case ROOM_CASES[] = {
    {"ReaderKeepingUpTakesEveryFrame", 80, 16 * 16, 0, 0, {1, 2, 3, 4, 5}, {"0", "1", "2", "3", "4"}, 0},
    // Two frames fill 64 of the 80 bytes: the third finds 16 and is dropped; the unread two stay whole.
    {"FullBitstreamRingDropsTheNewFrame", 80, 16 * 16, 0, 1250, {1, 2, 3, 4}, {"0", "1", "3", "4"}, 1},
    // Two descriptors: the third frame has none, whatever room the bitstream ring has.
    {"FullDescriptorRingDropsTheNewFrame", 1024, 2 * 16, 0, 1250, {1, 2, 3, 4}, {"0", "1", "3", "4"}, 1},
    {"FrameLargerThanTheRingIsNeverWritten", 80, 16 * 16, 100, 0, {}, {}, 5},
};

void PrintTo(const room_case& c, std::ostream* os) { *os << c.name; }

const room_case* g_case;
std::vector<frame>* g_taken = new std::vector<frame>;
uint8_t g_big[128];
void big_producer(uint32_t* size, uint8_t** data) {
  memset(g_big, 'B', sizeof g_big);
  *size = g_case->frame_size;
  *data = g_big;
}

void room_body(VP_INT) {
  hmsg_init();
  mw_init();
  int inst = mw_ext_cmd(MW_EXT_CREATE, 0, 0);
  int obj = iavobj_create(g_case->bits_len, g_case->desc_len);
  mw_ext_cmd(MW_EXT_BIND, static_cast<uint32_t>(obj), static_cast<uint32_t>(inst));
  mw_ext_cmd(MW_EXT_ENCODE, 0, static_cast<uint32_t>(inst));
  mw_ext_cmd(MW_EXT_SET_PERIOD, 500, static_cast<uint32_t>(inst));
  if (g_case->frame_size)
    mw_ext_cmd(MW_EXT_SET_PRODUCER, reinterpret_cast<uintptr_t>(big_producer), static_cast<uint32_t>(inst));
  mw_extdata_func(MW_EXT_START, 0, 0);
  mw_ext_cmd(MW_EXT_RUN, 0, static_cast<uint32_t>(inst));
  for (uint32_t t = 250; t <= 2250; t += 250) {
    dly_tsk(250);
    if (t >= g_case->read_from_ms)
      for (const frame& f : read_frames(obj)) g_taken->push_back(f);
  }
  mw_ext_cmd(MW_EXT_HALT, 0, static_cast<uint32_t>(inst));
  for (const frame& f : read_frames(obj)) g_taken->push_back(f);
  g_done = true;
}

class MwExtDataRoom : public ::testing::TestWithParam<room_case> {};

TEST_P(MwExtDataRoom, FramesGoInOnlyWhereTheReaderHasMadeRoom) {
  const room_case& c = GetParam();
  g_case = &c;
  dsp_fixture_boot(room_body);
  for (int t = 0; t < 200 && !g_done; t++) drv_run_ms(50);
  ASSERT_TRUE(g_done);
  std::vector<uint32_t> numbers;
  std::vector<std::string> texts;
  for (const frame& f : *g_taken) {
    numbers.push_back(f.number);
    texts.push_back(f.text.substr(0, 1));
    if (!c.frame_size) {
      EXPECT_EQ(f.text.substr(1), ":I am Dummy >_Ob ") << "frame " << f.number << " intact";
    }
  }
  EXPECT_EQ(numbers, c.numbers) << "numbered as written";
  EXPECT_EQ(texts, c.texts);
  int drops = 0;
  for (const board_print_line& l : board_debug_lines())
    drops += l.text.rfind("EXT frame of ", 0) == 0 &&
             l.text.find("dropped: the reader has left no room") != std::string::npos;
  EXPECT_EQ(drops, c.drops);
  // The frames after a drop keep the stamps of their own time.
  for (const frame& f : *g_taken) {
    if (f.text.substr(0, 1) == "3") {
      EXPECT_NEAR(f.pts, 1500.0 * 90, 180);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MwExtDataRoom, ::testing::ValuesIn(ROOM_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the decode direction ----

// Places a frame as the demuxer does: its bytes at the bitstream write position (continuing at the
// ring's start), then its descriptor with the stamp, the address and the size.
void place(int obj, uint32_t pts, const std::string& data) {
  const iav_obj_t* o = iavobj_get(obj);
  auto at = static_cast<uint32_t>(iavobj_get_bits_wp(obj));
  for (size_t i = 0; i < data.size(); i++) {
    uint32_t a = at + static_cast<uint32_t>(i);
    if (a > o->bits_limit) a -= o->bits_len;
    *static_cast<char*>(dram_ptr(a)) = data[i];
  }
  iavobj_write_bits(obj, static_cast<uint32_t>(data.size()));
  int64_t d = iavobj_get_desc_wp(obj);
  ASSERT_GE(d, 0);
  const uint32_t w[4] = {0, pts, at, static_cast<uint32_t>(data.size()) << 8};
  memcpy(dram_ptr(static_cast<uint32_t>(d)), w, sizeof w);
  iavobj_update_desc_wp(obj);
}

std::vector<std::string>* g_consumed = new std::vector<std::string>;
void consumer(uint32_t size, const uint8_t* data) {
  g_consumed->emplace_back(reinterpret_cast<const char*>(data), size);
}
mw_ext_view g_decoded;

void decode_body(VP_INT) {
  hmsg_init();
  mw_init();
  mw_ext_cmd(MW_EXT_SET_BUFFER_SIZE, 16, 0);   // the frame buffer is taken at creation with this size
  int inst = mw_ext_cmd(MW_EXT_CREATE, 0, 0);
  auto b = static_cast<uint32_t>(inst);
  int obj = iavobj_create(64, 16 * 16);
  mw_ext_cmd(MW_EXT_BIND, static_cast<uint32_t>(obj), b);
  mw_ext_cmd(MW_EXT_DECODE, 0, b);   // every 500 ms
  mw_ext_cmd(MW_EXT_SET_CONSUMER, reinterpret_cast<uintptr_t>(consumer), b);
  // Stamps ahead of the decoder's clock by whole seconds are due later whatever its pace; a frame
  // stamped 0 is late.
  uint32_t ahead = mw_dsp_dec_latest_pts() + 900000;
  place(obj, 0, std::string(40, 'L'));
  place(obj, ahead, "first frame!");
  mw_extdata_func(MW_EXT_START, 0, 0);
  mw_ext_cmd(MW_EXT_RUN, 0, b);   // drops the late frame, takes the first
  dly_tsk(250);
  place(obj, ahead + 90000, "wraps the ring.");   // bytes 52-63, then 0-3
  dly_tsk(500);                                   // the run at 500 ms takes it
  place(obj, ahead + 2 * 90000, "twenty bytes: no fit");
  place(obj, ahead + 3 * 90000, "after");
  mw_ext_cmd(MW_EXT_SET_BUFFER_SIZE, 1024, b);   // the buffer keeps the size it was taken with
  dly_tsk(1000);                                 // runs at 1000 and 1500 ms: the big frame blocks
  mw_ext_cmd(MW_EXT_HALT, 0, b);
  g_decoded = mw_ext_state(inst);
  g_done = true;
}

TEST(MwExtData, DecodeFramesReachTheConsumerInTimeAndAFrameTooBigForTheBufferBlocks) {
  dsp_fixture_options opt;
  opt.mode = 1;   // the DSP decoding, as during playback
  dsp_fixture_boot(decode_body, opt);
  for (int t = 0; t < 200 && !g_done; t++) drv_run_ms(50);
  ASSERT_TRUE(g_done);
  EXPECT_EQ(*g_consumed, (std::vector<std::string>{"first frame!", "wraps the ring."}))
      << "one frame a run, the late one dropped, the wrapped one whole";
  EXPECT_EQ(g_decoded.last_size, 15u);
  int too_big = 0, mismatch = 0;
  for (const board_print_line& l : board_debug_lines()) {
    too_big += l.text == "ext frame size 20 exceeds buffer size 16!!!";
    mismatch += l.text == "EXT info parsing error. data length mis-match";
  }
  EXPECT_EQ(too_big, 2) << "the frame stays first in the queue at each run";
  EXPECT_EQ(mismatch, 0) << "each frame lay at the read position";
}

}   // namespace
