// The codec control layer on this board's TLV320AIC3101.
#include "aud_adda.h"

#include <type_traits>

#include "audio_hw.h"
#include "kernel.h"
#include "src/drivers/soc/drv_print.h"
#include "src/drivers/soc/gpio.h"
#include "tlv320aic3101.h"

namespace {

constexpr FLGPTN LOCK_FREE = 1;
constexpr uint32_t DEFAULT_RATE = 48000;
constexpr int OVERSAMPLING[] = {128, 256, 384, 512, 768, 1024, 1152, 1536, 2304};
constexpr int OVERSAMPLING_ROWS = sizeof OVERSAMPLING / sizeof OVERSAMPLING[0];
// The audio serial pins of the third GPIO bank (its bits 13-16 and 18-21) go to the I2S block.
constexpr uint32_t AUDIO_PINS[] = {77, 78, 79, 80, 82, 83, 84, 85};

ID g_flag = 0;

// The flag clears itself when a wait is satisfied, so one caller at a time is inside; one that waited
// in vain goes on beside the holder rather than stall the audio.
void lock() {
  FLGPTN got = 0;
  if (twai_flg(g_flag, LOCK_FREE, TWF_ANDW, &got, AUD_ADDA_LOCK_TIMEOUT_MS) == E_TMOUT)
    printk("Wait aud adda Flag TimeOut");
}

void unlock() {
  if (set_flg(g_flag, LOCK_FREE) != E_OK) printk("Set aud adda Flag Fail");
}

// Runs an action inside the lock.
template <typename F>
auto locked(F action) {
  lock();
  if constexpr (std::is_void_v<decltype(action())>) {
    action();
    unlock();
  } else {
    auto r = action();
    unlock();
    return r;
  }
}

}   // namespace

void aud_adda_init() {
  T_CFLG c = {TA_TFIFO | TA_WMUL | TA_CLR, LOCK_FREE};
  ER_ID id = acre_flg(&c);
  g_flag = id > 0 ? id : 0;
}

ID aud_adda_flag_id() { return g_flag; }

void aud_adda_start() {
  locked([] {
    for (uint32_t pin : AUDIO_PINS) gpio_set_func(pin, GPIO_FUNC_HW);
    i2s_set_clk_bit10();
    tlv320aic3101_init();
  });
}

void aud_adda_activate() {
  locked([] {});
}
void aud_adda_set_sfreq() {
  locked([] { tlv320aic3101_sfreq_conf(); });
}

uint32_t aud_adda_get_supported_sfreq(uint32_t rate, uint8_t* flag) {
  return locked([&] {
    if (flag) *flag = 0;
    for (uint32_t r : aud_adda_rates)
      if (r == rate) return rate;
    return DEFAULT_RATE;
  });
}

void aud_adda_get_sfreq_cfg(uint32_t rate, uint8_t cfg[2]) {
  locked([&] {
    cfg[0] = cfg[1] = 0xff;
    tlv320aic3101_rate_cfg(rate, cfg);
  });
}

int aud_adda_get_oversampling(uint32_t rate) {
  return locked([&] {
    uint8_t cfg[2] = {0xff, 0xff};
    tlv320aic3101_rate_cfg(rate, cfg);
    return cfg[1] < OVERSAMPLING_ROWS ? OVERSAMPLING[cfg[1]] : -1;
  });
}

void aud_adda_mute() {
  locked([] { tlv320aic3101_mute(); });
}
void aud_adda_unmute() {
  locked([] { tlv320aic3101_unmute(); });
}
void aud_adda_bypass_on() {
  locked([] { tlv320aic3101_set_bypass(1); });
}
void aud_adda_bypass_off() {
  locked([] { tlv320aic3101_set_bypass(0); });
}
void aud_adda_set_output(uint32_t mask) {
  locked([&] { tlv320aic3101_set_output(mask); });
}
void aud_adda_set_input(uint32_t) {
  locked([] {});
}
// This codec has no S/PDIF receiver that could lose lock: a digital stream reaches the I2S receiver
// clocked as it is, so its status reads valid (bit 0) and nothing more. The external audio poller reads
// both from its cyclic handler, which may neither wait on the lock nor set it: there the answer, which
// touches no codec register, is given without it.
uint32_t aud_adda_get_spdif_rx_status() {
  if (sns_ctx()) return 1u;
  return locked([] { return 1u; });
}
uint32_t aud_adda_get_spdif_rx_format() {
  if (sns_ctx()) return 0u;
  return locked([] { return 0u; });
}
void aud_adda_get_config(uint8_t*) {
  locked([] {});
}
void aud_adda_clock_changed() {
  locked([] {});
}
void aud_adda_path_setup() {
  locked([] {});
}
void aud_adda_rate_update() {
  locked([] {});
}
void aud_adda_format_update() {
  locked([] {});
}
void aud_adda_ext_setup() {
  locked([] {});
}
int codec_set_input_gain(uint8_t) {
  return locked([] { return 0; });
}
