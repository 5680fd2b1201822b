// The external data module on the DSP interface's IAV objects: the commands' rules, and the frames
// an encoding instance writes into an object's rings (stamps in 90 kHz from the start, frame
// numbers from 1, 32-byte steps, a frame that wraps the ring), read back as the muxer reads them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dsp_fixture.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/mw.h"
#include "src/mw/mw_extdata.h"
#include "src/mw/mw_neighbours.h"
#include "src/system/hmsg.h"

namespace {

struct frame {
  uint32_t number, pts, start, size;
  std::string text;
};

// The descriptors written since the object's start, with each frame's bytes out of the ring.
std::vector<frame> read_frames(int obj) {
  std::vector<frame> out;
  const iav_obj_t* o = iavobj_get(obj);
  while (o && o->avail_desc_count > 0) {
    int64_t d = iavobj_get_desc_rp(obj);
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
    iavobj_update_desc_rp(obj);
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

}   // namespace
