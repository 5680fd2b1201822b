// Clocks, PLLs, timers and power: the clock controller (page 0x70170000) and the three hardware timers
// (page 0x7000b000). Every frequency derives from the 27 MHz crystal and is returned in Hz.
#pragma once

#include <cstdint>

#include "kernel.h"

// ---- Frequencies ----
uint32_t rct_get_core_freq();
// Steps the core PLL's multiplier one notch at a time towards hz and returns the core frequency
// reached: the first one at or beyond hz, or the nearest the 7-bit multiplier allows. The clock-change
// listeners hear of the result even when nothing changed.
uint32_t rct_set_core_freq(uint32_t hz);
// The core frequencies the multiplier reaches with the PLL's other fields as they are now.
void rct_core_freq_range(uint32_t* lowest, uint32_t* highest);
uint32_t rct_get_apb_freq();
uint32_t rct_get_flash_freq();
uint32_t rct_get_idsp_freq();
uint32_t rct_get_sd_freq();
uint32_t rct_get_uart_freq();
uint32_t rct_get_spi_freq();
uint32_t rct_get_aux_freq();
uint32_t rct_get_sensor_freq();
uint32_t rct_get_alt_ref_freq();
uint32_t rct_get_cec_ref_freq();
uint32_t rct_get_vout_pll_adjust();

// ---- Setters and actions ----
void rct_init();
void rct_set_uart_clk();
void rct_set_spi_clk();
void rct_set_ir_clk();
void rct_set_aux_freq(uint32_t hz);
void rct_set_pwm_freq(uint32_t hz);
void rct_set_sd_clk();
void rct_reset_flash_io();
void rct_set_audio_ref_div();
// The audio PLL, which the audio clock driver programs from its own table: one register at a time,
// the control word as it stands, the lock bit, its analog pair and its reference's select bytes
// (0xa4, 0xb4, 0xa8).
enum rct_audio_pll_reg { RCT_APLL_CTRL, RCT_APLL_FRAC, RCT_APLL_PREDIV, RCT_APLL_POSTDIV };
void rct_audio_pll_write(rct_audio_pll_reg which, uint32_t value);
uint32_t rct_audio_pll_ctrl();
bool rct_audio_pll_locked();
void rct_audio_pll_analog(uint32_t first, uint32_t second);
void rct_audio_pll_select(uint8_t alt, uint8_t route, uint8_t other);
void rct_set_sensor_freq(uint32_t hz);
void rct_set_sensor_clk_ctrl(uint8_t value);
void rct_set_alt_ref_freq(uint32_t hz);
void rct_set_vout_clk_src(uint32_t source);
void rct_set_vout_freq(uint32_t hz);
void rct_set_vout1_freq(uint32_t hz);   // this chip clocks only channel 0: does nothing
int rct_adjust_vout_pll(uint32_t delta);
void rct_set_hdmi_clk_mode(uint32_t mode);
void rct_get_chip_version(uint32_t* major, uint32_t* minor, uint32_t* revision);
// The controller's first words as the hardware holds them (the pad words the shell's vin dump shows).
void rct_read_first_words(uint32_t* words, int count);
uint32_t rct_get_boot_media();
// The board's straps as the last read of them gave them (the boot media's reads take them): false
// when nothing has read them yet. The straps never change while the chip runs.
bool rct_straps_known(uint32_t* straps);
// The memory interface's DLL settings that rct_set_dram_dll writes (the clock utility stores them here
// before it runs the routine).
extern uint32_t rct_dram_dll_words[4];
void rct_set_dram_dll();
// The first two delay-line settings as the memory interface holds them now.
void rct_get_dram_dll(uint32_t* dll0, uint32_t* dll1);
// The host port's clock divider.
void rct_set_host_port_div(uint32_t value);
// A watchdog time-out resets the chip (the watchdog's reset mode) from now on.
void rct_enable_wdt_reset();
bool rct_wdt_reset_is_on();
void rct_usb_phy_power_on();
void rct_usb_phy_power_off();
void rct_set_clock_adjust(int on);   // the USB clock-adjust bit
void rct_power_off();
void rct_reboot();

// The PLL register values of a table row.
struct rct_pll_setting {
  uint32_t hz;
  uint32_t ctrl;
  uint32_t frac;
  uint32_t prediv;
  uint32_t postdiv;
};
// The row rct_set_sensor_freq / rct_set_vout_freq would program for hz (the fallback row, hz 0, for
// an unlisted frequency).
rct_pll_setting rct_sensor_clk_row(uint32_t hz);
rct_pll_setting rct_vout_pll_row(uint32_t hz);
// The alternative-reference row for (ref, out); false when none matches.
bool rct_vout_altref_row(uint32_t ref, uint32_t out, rct_pll_setting* row);

// ---- Timers ----
void timer_init();
int timer_enable(int id);
int timer_disable(int id);
int timer_set(int id, uint32_t count, uint32_t reload);
// The counter of timer id 1 or 2 (hardware timers 2 and 3); 0 for any other id.
uint32_t timer_read(int id);
ID timer_flag_id(int n);       // the timer event flags: 1 (timer 2), 2 (timer 3)
uint32_t timer_tick_count();   // system ticks taken since timer_init

// ---- Clock-change list ----
constexpr uint32_t CLK_CHANGE_CORE = 0x1;   // the core clock changed; the value is the new core frequency
using clk_change_fn = void (*)(uintptr_t arg, uint32_t events, uint32_t value);
int clk_change_register(clk_change_fn callback, uintptr_t arg, uint32_t mask);
void clk_change_notify(uint32_t events, uint32_t value);

// ---- Start of every peripheral driver, in order ----
void drivers_init();
