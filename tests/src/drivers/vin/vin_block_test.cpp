// The video-input block driver on the block's model: the register packing of its operations, the reset
// handshake, the enable bit after a control write, the channel values' sign extension.
#include <gtest/gtest.h>

#include "soc/vin.h"
#include "src/drivers/vin/vin.h"
#include "vin_harness.h"

namespace {

TEST(VinBlock, CaptureWindowPacksXAboveY) {
  static uint16_t x0, y0, x1, y1;
  vin_run(
      [] {
        vin_set_capture_window(0, 4, 1919, 1083);
        vin_get_capture_window(&x0, &y0, &x1, &y1);
      },
      10);
  EXPECT_EQ(vin_model_reg(0x2c), 0x00000004u);
  EXPECT_EQ(vin_model_reg(0x30), 0x077f043bu);
  EXPECT_EQ(x1, 1919);
  EXPECT_EQ(y1, 1083);
}

// Bit 14 is the sign and comes back copied into bit 15: 0x4000 reads as 0xc000 and 0x7fff as
// 0xffff, while 0x3fff stays positive.
TEST(VinBlock, ChannelValuesAreFifteenBitSigned) {
  static uint16_t out[4];
  vin_run(
      [] {
        const uint16_t in[4] = {0x4000, 0x3fff, 0x7fff, 0};
        vin_set_channel_values(in);
        vin_get_channel_values(out);
      },
      10);
  EXPECT_EQ(out[0], 0xc000);
  EXPECT_EQ(out[1], 0x3fff);
  EXPECT_EQ(out[2], 0xffff);
  EXPECT_EQ(out[3], 0);
}

TEST(VinBlock, ResetWaitsForDoneAndAControlWriteAfterEnableDisablesTheBlock) {
  static uint32_t after_reset, after_enable, after_control;
  vin_run(
      [] {
        vin_reset();
        after_reset = vin_model_reg(0);
        vin_set_control(vin_control_config{{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}});
        vin_enable();
        after_enable = vin_model_reg(0);
        // A control write rebuilds the whole word, so the enable bit, 0x80, is lost: 0x10082 goes
        // back to 0x10002. Code that changes the control must enable the block afterwards.
        vin_set_control(vin_control_config{{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}});
        after_control = vin_model_reg(0);
      },
      10);
  EXPECT_EQ(after_reset, 0x40000000u) << "reset done, seen within the poll bound";
  EXPECT_EQ(after_enable, 0x00010082u);
  EXPECT_EQ(after_control, 0x00010002u);
}

// Sizes are not stored alike: size A keeps the width and stores the height less one (1080 as
// 1079), size B stores both as given, size C and the second window store both less one.
TEST(VinBlock, RegisterPackingOfTheOtherOperations) {
  vin_run(
      [] {
        vin_set_size_a(1920, 1080);
        vin_set_size_b(7, 8);
        vin_set_size_c(1920, 1080);
        vin_set_second_window(1900, 1064);
        vin_set_trigger0(vin_trigger{1, 0, 0x1234, 0xabc});
        vin_set_trigger1(vin_trigger{0, 1, 0x0001, 0x002});
        // The six fields land in three registers: the third alone in 0x24, the second and fourth
        // in 0x38, the others in 0x34.
        vin_set_timing(vin_timing{0x3, 0x1111, 0x2222, 0x3333, 0x4444, 0x5});
        vin_set_input_config(0, 0x1abc);
        vin_control_config yuv{{0, 0xd, 0, 0, 0, 1, 0, 0, 1, 0, 1, 1}};
        vin_set_control(yuv);
      },
      10);
  EXPECT_EQ(vin_model_reg(0x0c), (1920u << 16) | 1079u);
  EXPECT_EQ(vin_model_reg(0x10), (7u << 16) | 8u);
  EXPECT_EQ(vin_model_reg(0x14), (1919u << 16) | 1079u);
  EXPECT_EQ(vin_model_reg(0x18), (1899u << 16) | 1063u);
  EXPECT_EQ(vin_model_reg(0x1c), (1u << 29) | (0xabcu << 16) | 0x1234u);
  EXPECT_EQ(vin_model_reg(0x20), (1u << 28) | (0x2u << 16) | 0x0001u);
  EXPECT_EQ(vin_model_reg(0x24), 0x2222u);
  EXPECT_EQ(vin_model_reg(0x38), 0x1111u | (0x3333u << 16));
  EXPECT_EQ(vin_model_reg(0x34), (0x3u << 20) | (0x5u << 16) | 0x4444u);
  EXPECT_EQ(vin_model_reg(0x28), 0x1abcu);
  EXPECT_EQ(vin_model_reg(0x00), 0xd10bu) << "the decoder's YUV mode with the polarity bit";
}

TEST(VinBlock, RestartPulsesResyncAndLeavesTheBlockEnabled) {
  vin_run(
      [] {
        vin_set_control(vin_control_config{{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}});
        vin_restart();
      },
      10);
  // This is the control word 0x10002 plus the enable bit. The test never calls vin_enable, so the
  // restart sets that bit itself, and no resync bit stays behind.
  EXPECT_EQ(vin_model_reg(0), 0x00010082u);
}

}   // namespace
