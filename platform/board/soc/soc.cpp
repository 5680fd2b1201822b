#include "soc.h"

#include "adc.h"
#include "board_config.h"
#include "bootrom.h"
#include "chips/accelerometer.h"
#include "chips/flash_unit.h"
#include "chips/gyro.h"
#include "chips/lens_motor.h"
#include "chips/adv7403.h"
#include "chips/hdmi_sink.h"
#include "chips/tlv320aic3101.h"
#include "chips/ir_remote.h"
#include "chips/lcd_panel.h"
#include "chips/nand_chip.h"
#include "chips/nmea_gps.h"
#include "chips/ov5653.h"
#include "chips/panel_keys.h"
#include "chips/scene.h"
#include "chips/sdcard.h"
#include "dma.h"
#include "dramc.h"
#include "eth.h"
#include "platform/dsp/dsp_model.h"
#include "gpio.h"
#include "hdmi.h"
#include "hport.h"
#include "i2c.h"
#include "i2s.h"
#include "intc.h"
#include "ir.h"
#include "nandc.h"
#include "pwm.h"
#include "rct.h"
#include "rtc.h"
#include "sdhc.h"
#include "spi.h"
#include "timer.h"
#include "uart.h"
#include "udc.h"
#include "vin.h"
#include "vout.h"
#include "wdt.h"

// The clock controller first: the timers and the watchdog take their clock from it; the interrupt
// controller before anything that raises lines.
void soc_attach_all() {
  rct_attach();
  dramc_attach();
  intc_attach();
  timer_attach();
  wdt_attach();
  gpio_attach();
  uart_attach();
  rtc_attach();
  sdhc_attach();
  i2c_attach();
  spi_attach();
  adc_attach();
  ir_attach();
  dma_attach();
  nandc_attach();     // after the DMA: its data port is one of the DMA's device ports
  bootrom_attach();   // after the NAND: the straps tell its page size
  i2s_attach();       // after the DMA too, for its FIFOs' ports
  hport_attach();     // after the DMA and the NAND: its FIFO's port, its run bit in the NAND's word
  pwm_attach();
  udc_attach();
  eth_attach();
  vin_attach();
  // The attached chips that feed those blocks from the event script.
  panel_keys_attach();
  nmea_gps_attach();   // after the UART whose receive line it drives
  ir_remote_attach();
  vout_attach();
  lcd_panel_attach();       // after the SPI master and the video output it takes its pixels from
  hdmi_attach();            // after the video output it sends
  hdmi_sink_attach();       // after the transmitter and the I2C bus it hangs on
  accelerometer_attach();   // on the I2C bus too
  // The video sources after the video-input block they feed.
  scene_attach();
  flash_unit_attach();                              // on the trigger line
  gyro_attach();                                    // on the ADC, turning with the scene's shake and pan
  lens_motor_attach(board_cfg().lens_motor_kind);   // on the I2C bus, in front of the sensor
  ov5653_attach();
  adv7403_attach();
  // The audio codec after the I2C, GPIO and I2S blocks it hangs on.
  tlv320aic3101_attach();
  // The DSP after the video input whose frames it takes.
  dsp_model_attach();
}

void soc_register_verbs() {
  gpio_register_verbs();
  sdcard_register_verbs();
  nand_chip_register_verbs();
  adc_register_verbs();
  udc_register_verbs();
  panel_keys_register_verbs();
  nmea_gps_register_verbs();
  accelerometer_register_verbs();
  ir_remote_register_verbs();
  vout_register_verbs();
  hdmi_sink_register_verbs();
  scene_register_verbs();
  lens_motor_register_verbs();
  adv7403_register_verbs();
  dsp_model_register_verbs();
}
