// What the system core calls of the other subsystems: their start entries and the few services the
// start-up glue and the utilities use. Each subsystem declares these in its own header once it is
// built; until then the definitions are placeholders in stage_stubs.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "src/storage/storage_start.h"

// Device drivers: interrupt controller and entry, clocks and timers, start order, exceptions,
// system monitor, keys, UART, ADC, HDMI output.
void vic_reset();
int irq_decode();
void timer_init();
void drivers_init();
void sysmon_init();
void sysmon_tcmd_init();
void fp_traps_init();
void exc_handlers_init();
uint32_t rct_get_apb_freq();
int timer_set(int id, uint32_t count, uint32_t reload);
int timer_enable(int id);
void rct_usb_phy_power_off();
void key_hook_init();
void button_task_start();
void key_input_start();
int uart_write(int port, uint32_t count, const uint8_t* bytes);
void adc_read_all(uint32_t* ch0, uint32_t* ch1, uint32_t* ch2, uint32_t* ch3);
int hdmi_output_state(int chan);

// Console shell.
void quvsh_init();
void quvsh_t_cmd_link_static();
void quvsh_start(int run_script);
// Loads the program image in a file and starts it in place of the running program; returns only when
// that fails.
int morph(const char* path, uint32_t load_address);

// Storage.
void storage_tcmds_init();

// DSP interface.
void dsp_ctrl_init();
void ucld_init();
void iav_init(uint32_t dsp_base, uint32_t dsp_size, uint32_t bits_size);

// USB device functions.
using usb_event_callback = void (*)();
void usb_set_event_callbacks(const usb_event_callback* table);
void usb_hmi_start();
void udc_soft_disconnect();
// The USB stack's class stop: waits while a mass-storage transfer is in progress, then releases the
// controller's interrupt line and clears the class state.
void usb_class_stop();
int usb_class_initialize(int usb_class);   // 1 mass storage, 3 bitstream; 0 when the class started

// Audio, middleware, application.
void audio_start();
void mw_init();
int mw_usb_get_class();
void app_main();
void app_fallback();
void app_button_task_init();
