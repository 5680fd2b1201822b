// The smaller drivers: the lens and flash stubs, the host port's configuration words, SPI dividers and
// transfers on the SPI model, ADC watchers, acquisitions and rates on the ADC model.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "io.h"
#include "periph_harness.h"
#include "soc/adc.h"
#include "soc/spi.h"
#include "src/drivers/periph/adc.h"
#include "src/drivers/periph/hport.h"
#include "src/drivers/periph/lens.h"
#include "src/drivers/periph/spi.h"

namespace {

// The boot bodies push what they see here in the order they run, and the test compares it once
// drv_run_ms returns. Nothing in these tests clears it, so comparing the whole vector holds only
// if a test starts with it empty.
std::vector<uint32_t> g_out;

TEST(Lens, InfoReportsTheStoredShutterDelayAndLeavesItsUntouchedFields) {
  lens_info info;
  // Filling the struct first makes a field the driver leaves alone recognisable: untouched[1] must
  // still read 0xaaaa afterwards.
  memset(&info, 0xaa, sizeof info);
  EXPECT_EQ(lens_set_mshutter_delay(1234), 0);
  lens_get_info(&info);
  EXPECT_EQ(info.mshutter_delay, 1234);
  EXPECT_EQ(info.caps, 2);
  EXPECT_EQ(info.kind, 0x80);
  EXPECT_EQ(info.untouched[1], 0xaaaa);
  EXPECT_EQ(info.zoom_speed, 1);
  lens_iris_status iris;
  EXPECT_EQ(lens_get_iris_status(&iris), 0);
  EXPECT_EQ(iris.values[3], 360);
  EXPECT_EQ(iris.values[4], 373);
  lens_zoom_status zoom;
  lens_get_zoom_status(&zoom);
  EXPECT_EQ(zoom.position, 500);
}

TEST(Lens, UnsupportedOperationsAndTheFlashAnswerMinusOneAndTouchNothing) {
  uint8_t out[16];
  // The fill byte shows whether flash_get_status wrote anything although it failed.
  memset(out, 0x5c, sizeof out);
  EXPECT_EQ(flash_get_status(out), -1);
  for (uint8_t b : out) EXPECT_EQ(b, 0x5c);
  for (int r : {lens_init(), lens_park(), lens_zoom_in(), lens_focus_near(), lens_set_iris(3), flash_trigger(1),
                flash_charge_start(), lens_get_aperture_info(out)})
    EXPECT_EQ(r, -1);
}

TEST(Hport, ConfigurationWordSixCarriesTheWidthByMode) {
  EXPECT_EQ(hport_make_config(0, 16).words[6], 0x3f0u);
  EXPECT_EQ(hport_make_config(1, 16).words[6], 0x30u);
  EXPECT_EQ(hport_make_config(0, 16).words[2], 0x28u);
  EXPECT_EQ(hport_make_config(2, 16).words[1], 0u);
  EXPECT_EQ(hport_make_config(0, 0).words[9], 2u);
}

TEST(Spi, DividersFromTheBitRate) {
  periph_boot([] {
    // The expected dividers fit a 108 MHz clock: 108000000 / 500000 = 216 and 108000000 / 3000000
    // = 36.
    spi_config(0, 1, 0, 15, 500000);
    g_out.push_back(spi_channel_config(1)->baud_div);
    spi_config(0, 3, 0, 15, 3000000);
    g_out.push_back(spi_channel_config(3)->baud_div);
    // A bit rate of -1 keeps the divider at the 36 set just before, while the format comes out as
    // 2 for a third argument of 6.
    spi_config(0, 3, 6, 15, -1);
    g_out.push_back(spi_channel_config(3)->baud_div);
    g_out.push_back(spi_channel_config(3)->format);
    // A first argument of 1 is refused; the -1 shows as 0xffffffff after the cast.
    g_out.push_back(static_cast<uint32_t>(spi_config(1, 0, 0, 15, 1000)));
  });
  drv_run_ms(100);
  EXPECT_EQ(g_out, (std::vector<uint32_t>{216, 36, 36, 2, 0xffffffffu}));
}

TEST(Spi, TwentyFrameWriteReachesTheDeviceAndOneFrameUsesThreshold0) {
  periph_boot([] {
    spi_config(0, 1, 0, 15, 500000);
    static uint16_t v[20];
    // Distinct values make a lost, repeated or swapped frame visible.
    for (int i = 0; i < 20; i++) v[i] = static_cast<uint16_t>(0x7000 + i);
    g_out.push_back(static_cast<uint32_t>(spi_write(0, 1, v, 20)));
    g_out.push_back(static_cast<uint32_t>(spi_write(0, 1, v, 1)));
    // Read after the one-frame write, so the 0 is the state that shorter transfer left, not the
    // twenty-frame one.
    g_out.push_back(readl(0x70002018));
  });
  drv_run_ms(100);
  EXPECT_EQ(g_out, (std::vector<uint32_t>{0, 0, 0}));
  const auto& f = spi_model_frames();
  ASSERT_EQ(f.size(), 21u);
  for (int i = 0; i < 20; i++) EXPECT_EQ(f[i].tx, 0x7000 + i);
  EXPECT_EQ(f[0].channel, 1);
  EXPECT_EQ(f[0].bits, 16);
  EXPECT_EQ(spi_model_selected(), 0u);
}

// The reply is the complement of the frame sent, so it also tells what went out: 1 comes back as
// 0xfffe and 0 as 0xffff.
uint16_t echo_frame(void*, uint16_t tx, int) { return static_cast<uint16_t>(tx ^ 0xffff); }
const spi_device_ops ECHO = {nullptr, echo_frame};

TEST(Spi, FullDuplexAndReadBringTheDeviceRepliesBack) {
  periph_boot([] {
    spi_add_device(2, &ECHO, nullptr);
    spi_config(0, 2, 0, 15, 1000000);
    static uint16_t tx[3] = {1, 2, 3}, rx[5];
    // Three frames are given but five received. The last two replies are 0xffff, so 0 is clocked
    // out once tx runs out; spi_read below gets the same reply.
    g_out.push_back(static_cast<uint32_t>(spi_transfer(0, 2, tx, rx, 3, 5)));
    for (uint16_t r : rx) g_out.push_back(r);
    g_out.push_back(static_cast<uint32_t>(spi_read(0, 2, rx, 2)));
    g_out.push_back(rx[0]);
    // With 5 as the third argument the transfer answers -1, the last entry expected; the transfers
    // above ran with 0.
    spi_config(0, 2, 5, 15, -1);
    g_out.push_back(static_cast<uint32_t>(spi_transfer(0, 2, tx, rx, 1, 1)));
  });
  drv_run_ms(100);
  EXPECT_EQ(g_out, (std::vector<uint32_t>{0, 0xfffe, 0xfffd, 0xfffc, 0xffff, 0xffff, 0, 0xffff, 0xffffffffu}));
}

// ---- ADC ----

std::vector<uint32_t> g_masks;
// One entry per call, so the length counts the triggers and the value tells the channel: a jump on
// channel 0 arrives as mask 1.
void watcher_cb(uintptr_t mask, uint32_t, uint32_t, uint32_t, uint32_t) {
  g_masks.push_back(static_cast<uint32_t>(mask));
}

TEST(Adc, WatcherTriggersOnAJumpButNotOnASlowDrift) {
  periph_boot([] {
    adc_enable();
    // Channel 0 has a threshold of 50; a threshold of 0 leaves a channel unwatched, which the drop
    // on channel 1 below relies on.
    static adc_watcher w{watcher_cb, {50, 0, 0, 0}};
    adc_watch_add(&w);
  });
  drv_run_ms(100);
  uint32_t v = 500;
  adc_model_set_input(0, v);
  drv_run_ms(60);
  size_t after_jump = g_masks.size();
  // The ten steps add up to 100, twice the threshold, yet each is only 10 from the sample before.
  // Silence therefore means the watcher does not measure from the level of its last trigger.
  for (int i = 0; i < 10; i++) {
    v += 10;
    adc_model_set_input(0, v);
    drv_run_ms(30);
  }
  adc_model_set_input(1, 0);
  drv_run_ms(100);
  EXPECT_EQ(after_jump, 1u);
  EXPECT_EQ(g_masks, (std::vector<uint32_t>{1})) << "a drift of 10 per sample and an unwatched channel say nothing";
}

TEST(Adc, NinthWatcherIsNotAdded) {
  periph_boot([] {
    static adc_watcher w[9];
    for (adc_watcher& x : w) x = adc_watcher{watcher_cb, {1, 1, 1, 1}};
    for (adc_watcher& x : w) adc_watch_add(&x);
    adc_status s;
    adc_get_status(&s);
    g_out.push_back(s.nwatchers);
  });
  drv_run_ms(100);
  EXPECT_EQ(g_out, (std::vector<uint32_t>{8}));
}

TEST(Adc, AcquisitionClientIsWokenEveryTenSamplesAndItsRingWraps) {
  periph_boot([] {
    adc_enable();
    static uint16_t ring[100];
    static adc_acq acq{};
    // Only channel 3 gets a ring; the entries of the other channels stay zeroed.
    acq.ch[3] = adc_acq_channel{ring, 100, 0, 0};
    adc_acq_add(&acq);
    SYSTIM a, b;
    get_tim(&a);
    // The run below must outlast these waits, about 3600 ms in all, or the body never reaches its
    // last push.
    for (int i = 0; i < 12; i++) adc_acq_wait(&acq, 10);
    get_tim(&b);
    g_out.push_back(static_cast<uint32_t>(b - a));
    g_out.push_back(acq.ch[3].windex);
    adc_status s;
    adc_get_status(&s);
    g_out.push_back(s.served);
    adc_acq_remove(&acq);
    g_out.push_back(static_cast<uint32_t>(adc_acq_wait(&acq, 10)));
    adc_get_status(&s);
    g_out.push_back(s.nacqs);
  });
  drv_run_ms(5000);
  ASSERT_EQ(g_out.size(), 5u);
  EXPECT_NEAR(g_out[0], 12 * 300, 40) << "every 10 samples at 30 ms";
  EXPECT_EQ(g_out[1], 20u) << "120 samples into a ring of 100";
  EXPECT_EQ(g_out[2], 12u);
  EXPECT_EQ(g_out[3], 0xffffffffu) << "an unregistered client waits for nothing";
  EXPECT_EQ(g_out[4], 0u);
}

TEST(Adc, RateZeroStopsSamplingAndPowersOffWhileTheSameRateChangesNothing) {
  periph_boot([] {
    adc_enable();
    dly_tsk(100);
    // 30 is already the rate after boot, so the sampler must still be enabled after this call.
    adc_set_rate(30);
    adc_status s;
    adc_get_status(&s);
    g_out.push_back(s.enabled);
    adc_set_rate(0);
    adc_get_status(&s);
    // Taken after the stop, so the difference covers just the next 200 ms, in which a sampler at
    // 30 ms would add about six.
    uint32_t sampled = s.sampled;
    dly_tsk(200);
    adc_get_status(&s);
    g_out.push_back(s.enabled);
    g_out.push_back(s.sampled - sampled);
  });
  drv_run_ms(500);
  EXPECT_EQ(g_out, (std::vector<uint32_t>{1, 0, 0}));
  EXPECT_FALSE(adc_model_powered());
}

TEST(Adc, StuckConverterDoesNotHoldTheSampler) {
  periph_boot([] {
    // Set before the sampler starts, so that its first conversion already hangs.
    adc_model_set_stuck(true);
    adc_enable();
    uint32_t v = 7;
    adc_read_ch(2, &v);
    // Getting here is the check: the read came back although the conversion never ends. The value
    // itself is not compared.
    g_out.push_back(v);
  });
  drv_run_ms(200);
  ASSERT_EQ(g_out.size(), 1u);
  // More than two timeouts mean that conversions were still being started after the first one gave
  // up.
  EXPECT_GT(adc_conversion_timeouts(), 2u);
}

}   // namespace
