// The preflash of image-kernel mode 3: before a flash still the flash fires once briefly while the
// statistics of that frame are kept for the 3A. One step a frame: the trigger line made a software
// output and low, the pulse through the trigger line (a core clock above 180 MHz) or, slower, with the
// CPU locked through the data bit of the flash line, the frame's statistics fetched and its 96 AE tiles
// kept as the statistics block holds them (the 3A of the preflash's last frame measures them). The
// statistics of a frame come IMG_AAA_STATS_DELAY frames after the block the 3A would read of it
// without the DSP's pipeline (the one before the newest): each measurement waits that long after its
// frame, so the lit frame's is the one kept, not the frame's two before the flash.
#include <cstring>

#include "img_frame.h"
#include "img_kernel.h"
#include "img_still_seq.h"
#include "src/drivers/soc/gpio.h"
#include "src/drivers/soc/rct.h"
#include "src/drivers/vin/ov5653.h"
#include "src/mw/mw.h"
#include "src/system/printk.h"
#include "io.h"

uint16_t img_preflash_length = 100;
uint8_t img_preflash_buffer[IMG_PREFLASH_BYTES];

namespace {

constexpr uint32_t FAST_CORE_HZ = 180000000;
// From the frame's start to the pulse: the board 0x303 times it by the flash level (its flash's
// charge differs), every other board waits 31 ticks.
constexpr uint32_t FLASH_WAIT_TICKS = 31;
constexpr uint32_t BOARD_303_WAIT_TICKS[2] = {30, 35};   // flash levels 1 and 2
constexpr int32_t BOARD_303 = 0x303;
constexpr mw_cmd_t SYS_BOARD_ID = 0xB0000002;
constexpr uint32_t LOW_WAIT_TICKS = 5;

// The frame's statistics and the mean luma of its tiles (the measurement the prints show).
uint32_t fetch_luma() {
  if (img_aaa_stat_fetch(&img_aaa_stats) != 0 || img_tile_stats() != 0) return 0;
  uint32_t sum = 0;
  for (uint32_t t = 0; t < IMG_TILES; t++) sum += img_aaa.tile_luma[t];
  return sum / IMG_TILES;
}

uint32_t flash_wait_ticks() {
  int32_t board = 0;
  if (QMP_system_cmd(SYS_BOARD_ID, reinterpret_cast<uintptr_t>(&board), 0) != 0 || board != BOARD_303)
    return FLASH_WAIT_TICKS;
  const uint8_t level = img_aaa_result.still_exposure.flash;
  return level == 1 || level == 2 ? BOARD_303_WAIT_TICKS[level - 1] : FLASH_WAIT_TICKS;
}

// The flash's length: preflash length x 100 turns of a busy-wait.
void busy_wait() {
  for (uint32_t i = 0; i < uint32_t{img_preflash_length} * 100; i++) cpu_relax();
}

}   // namespace

void img_preflash_step() {
  uint8_t& step = img_kernel_state.preflash_step;
  const bool fast = rct_get_core_freq() > FAST_CORE_HZ;
  // The frame of the preflash, 1 at its first: the pulse at 3 (fast) or 4; the measurements of frames
  // 3, 4 and 5, each once its statistics have come.
  const uint32_t f = img_kernel_state.frame_in_mode, late = IMG_AAA_STATS_DELAY;
  if (step == 1) {
    sensor_config_trigger_gpio(1);
    sensor_set_trigger_gpio(0);
    step = 2;
    return;
  }
  if (step != 2) return;
  if (f == 3 && fast) {
    dly_tsk(flash_wait_ticks());
    sensor_set_trigger_gpio(1);
    busy_wait();
    sensor_set_trigger_gpio(0);
  }
  if (f == 4 && !fast) {
    // The flash line's data bit itself, with nothing to come between its edges.
    const uint32_t pin = sensor_board_trigger_gpio() == 10 ? 10 : 9;
    loc_cpu();
    gpio_set(pin);
    busy_wait();
    gpio_clr(pin);
    unl_cpu();
  }
  if (f == 5) {
    sensor_config_trigger_gpio(1);
    sensor_set_trigger_gpio(0);
  }
  if (f == 3 + late || f == 4 + late) {
    printk("------------------------------------------------------------------%d Y value before preflash %d",
           static_cast<int>(f - late - 2), static_cast<int>(fetch_luma()));
  } else if (f == 5 + late) {
    dly_tsk(LOW_WAIT_TICKS);
    uint32_t y = fetch_luma();
    memcpy(img_preflash_buffer, img_aaa_stats.bytes, IMG_PREFLASH_BYTES);
    printk("------------------------------------------------------------------3 Y value of preflash %d",
           static_cast<int>(y));
    step = 6;
  }
}
