// Command builders: the bytes each puts in its slot, read back from the default command list (where
// the default-capable builders append while its mode is on) or from the DSP's view of the area.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dsp_fixture.h"
#include "platform/dsp/dsp_model.h"
#include "src/dsp/dsp_cmd.h"
#include "src/dsp/dsp_cmdq.h"
#include "src/dsp/dsp_core.h"
#include "src/dsp/iav_obj.h"
#include "src/system/printk.h"

namespace {

uint32_t word_at(const uint8_t* slot, uint32_t off) {
  uint32_t v;
  memcpy(&v, slot + off, 4);
  return v;
}

std::vector<std::vector<uint8_t>> g_slots;
uint32_t g_bits_base, g_bits_limit, g_desc_base, g_desc_limit;

TEST(DspCmd, DefaultListBuildersPackTheirFields) {
  dsp_fixture_boot([](VP_INT) {
    dsp_default_cmd_create(1);   // appends the chip select first
    int id = iavobj_create(0x10000, 0x400);
    g_bits_base = static_cast<uint32_t>(iavobj_get_bits_base(id));
    g_bits_limit = static_cast<uint32_t>(iavobj_get_bits_limit(id));
    g_desc_base = static_cast<uint32_t>(iavobj_get_desc_base(id));
    g_desc_limit = static_cast<uint32_t>(iavobj_get_desc_limit(id));
    h264_encode_setup_req s{};
    s.obj_id = id;
    s.mode = 2;
    s.vin_frame_rate = 0x81;    // only the low 7 bits go out
    s.vout_frame_rate = 0x05;   // mode 2 with a rate other than 0, 1, 3 sets bit 7
    dsp_cmd_h264_encode_setup(&s);
    s.stream = 1;
    dsp_cmd_h264_encode_setup(&s);   // another stream: no FIFO words
    video_preproc_req p{};
    p.vin_frame_rate = 120;
    dsp_cmd_video_preproc(&p);
    dsp_default_cmd_create(0);
    const uint8_t* area = static_cast<const uint8_t*>(dsp_get_default_config_addr());
    uint32_t n = dsp_default_cmd_count();
    for (uint32_t i = 0; i < n; i++) g_slots.emplace_back(area + 8 + i * 128, area + 8 + (i + 1) * 128);
  });
  drv_run_ms(200);
  ASSERT_EQ(g_slots.size(), 4u);
  const uint8_t* cs = g_slots[0].data();
  EXPECT_EQ(word_at(cs, 0), 0x1009u);
  EXPECT_EQ(cs[4], 1);
  const uint8_t* e0 = g_slots[1].data();
  EXPECT_EQ(word_at(e0, 0), 0x1002u);
  EXPECT_EQ(e0[4], 2);
  EXPECT_EQ(word_at(e0, 24), g_bits_base & 0x0fffffffu);
  EXPECT_EQ(word_at(e0, 28), g_bits_limit & 0x0fffffffu);
  EXPECT_EQ(word_at(e0, 32), g_desc_base & 0x0fffffffu);
  EXPECT_EQ(word_at(e0, 36), g_desc_limit & 0x0fffffffu);
  EXPECT_EQ(e0[41], 0x01);
  EXPECT_EQ(e0[42], 0x85);
  for (uint32_t i = 76; i < 128; i++) EXPECT_EQ(e0[i], 0) << i;   // past the command's 76 bytes
  const uint8_t* e1 = g_slots[2].data();
  EXPECT_EQ(word_at(e1, 0), 0x1002u + (1u << 24));
  for (uint32_t off : {24u, 28u, 32u, 36u}) EXPECT_EQ(word_at(e1, off), 0u);
  const uint8_t* pp = g_slots[3].data();
  EXPECT_EQ(word_at(pp, 0), 0x3001u);
  EXPECT_EQ(pp[7], 120 & 0x7f);   // vin_frame_rate in bits 24-31 of the input word
  EXPECT_EQ(pp[59], 0);           // 120 >> 7
  EXPECT_EQ(pp[60], 4);           // 120 / 30
  EXPECT_TRUE(dsp_printed("ON : dsp default configuration"));
  EXPECT_TRUE(dsp_printed("OFF : dsp default configuration"));
}

// With the DSP-command log on, a builder prints its title and every field.
TEST(DspCmd, TheCommandLogPrintsTitleAndFields) {
  dsp_fixture_boot([](VP_INT) {
    dsp_cmd_log_enable(1);
    h264_encode_stop_req r = {0, 1, 2};
    dsp_cmd_h264_encode_stop(&r);
    dsp_cmd_log_enable(0);
    dsp_cmd_chip_select(1);
  });
  drv_run_ms(100);
  EXPECT_TRUE(dsp_printed("h264 encode_stop command"));
  EXPECT_TRUE(dsp_printed("DSP_LOG: cmd_code = 0x40003007"));
  EXPECT_TRUE(dsp_printed("DSP_LOG: stop_method = 0x2"));
  EXPECT_EQ(dsp_prints_with("chip select command").size(), 0u);
}

// The encode command logs its video usability information only when the caller enables it.
TEST(DspCmd, TheEncodeCommandLogsItsVuiFieldsOnlyWhenEnabled) {
  dsp_fixture_boot([](VP_INT) {
    dsp_cmd_log_enable(1);
    h264_encode_req e{};
    e.SAR_width = 4;
    e.num_reorder_frames = 2;
    e.frame_crop_left_offset = 8;
    dsp_cmd_h264_encode(&e);
    printk("-- vui --");
    e.vui_enable = 1;
    dsp_cmd_h264_encode(&e);
    dsp_cmd_log_enable(0);
  });
  drv_run_ms(200);
  std::vector<std::string> all = dsp_prints_with("");
  size_t mark = 0;
  while (mark < all.size() && all[mark] != "-- vui --") mark++;
  ASSERT_LT(mark, all.size());
  auto count = [&](const std::string& line, size_t from, size_t to) {
    int n = 0;
    for (size_t i = from; i < to; i++) n += all[i] == line;
    return n;
  };
  EXPECT_EQ(count("DSP_LOG: frame_crop_left_offset = 8", 0, mark), 1);
  EXPECT_EQ(count("DSP_LOG: SAR_width = 4", 0, mark), 0);
  EXPECT_EQ(count("DSP_LOG: num_reorder_frames = 2", 0, mark), 0);
  EXPECT_EQ(count("DSP_LOG: piv_mode_sel = 0x0", 0, mark), 1);   // after the VUI block, always
  EXPECT_EQ(count("DSP_LOG: SAR_width = 4", mark, all.size()), 1);
  EXPECT_EQ(count("DSP_LOG: num_reorder_frames = 2", mark, all.size()), 1);
  EXPECT_EQ(count("DSP_LOG: vui_flags = 0x0", mark, all.size()), 1);
}

}   // namespace
