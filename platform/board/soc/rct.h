// The chip's clock, reset and power controller (register page 0x70170000): the core, video-output and
// sensor PLLs on the 27 MHz crystal, the peripheral dividers, the power and software-reset controls.
// The other block models take their clocks from here.
#pragma once

#include <cstdint>

constexpr uint32_t RCT_BASE = 0x70170000u;
constexpr uint32_t RCT_REF_HZ = 27000000u;   // the crystal

void rct_attach();

// Clocks as the chip runs them now (a fractional PLL included), in Hz; 0 for a stopped clock.
uint32_t rct_core_hz();
uint32_t rct_apb_hz();      // the peripheral bus: half the core clock; timers and watchdog count on it
uint32_t rct_sensor_hz();   // sensor PLL after its pre- and post-dividers
uint32_t rct_vout_hz();     // video-output PLL after its pre- and post-dividers
uint32_t rct_uart_hz();     // the UART's reference: the crystal through the UART divider
// The audio PLL's reference (the crystal, or the sensor clock on the alternative input) and the audio
// master clock: the PLL as last loaded, on the reference it has now, through its pre- and post-dividers.
uint32_t rct_audio_ref_hz();
uint32_t rct_audio_hz();

// Called after any PLL takes new settings, so that the blocks clocked by it can retime what they count.
// At most 8 listeners.
using rct_clock_listener = void (*)(void* ctx);
void rct_on_clock_change(rct_clock_listener fn, void* ctx);

// Controls other blocks look at.
bool rct_usb_phy_powered();     // both PHY power bits set
bool rct_wdt_reset_enabled();   // a watchdog time-out may reset the chip

// Test interface: the boot-source straps the system-configuration register reads (0 = NAND boot).
void rct_set_sys_config(uint32_t value);
uint32_t rct_sys_config_now();
// Test interface: the audio PLL never locks again (its lock bit stays clear after each load).
void rct_model_audio_pll_never_locks(bool on);
