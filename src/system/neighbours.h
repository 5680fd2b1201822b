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
void usb_class_finalize(int usb_class);
int usb_class_set_device_strings(int usb_class, const void* strings);
int udc_is_started();
int udc_is_connected();
int udc_get_cable_state();   // 0, 1, or -1
void udc_set_mode(int value);
int udc_get_mode();
// The mass-storage class's table of 14 units.
int usb_msc_mount_drive(uint8_t unit);
int usb_msc_is_mounted(uint8_t unit);
int usb_msc_unmount_drive(uint8_t unit);
int usb_msc_unmount_all();
int usb_msc_set_inquiry(uint8_t unit, const void* strings);
uint32_t usb_msc_get_unit_word(uint32_t unit);
void usb_msc_get_unit_pair(uint32_t out[2], uint32_t unit);
int usb_msc_set_unit_flag(uint8_t unit, uint8_t bit, uint8_t value);
int usb_msc_set_media(uint8_t unit, int present);
// The video and audio class (webcam) transfers and state.
int uavc_tx(int endpoint, const void* buf, uint32_t len, uint32_t* sent, int timeout);
int uavc_tx_bulk(const void* buf, uint32_t len);
void uavc_stop_endpoints();
int uavc_get_function();       // 2 video, 3 audio
int uavc_get_video_format();   // 2 or 8: MJPEG
uint32_t uavc_get_host_state();
int uavc_video_ready();   // 0 when the host takes data on the pipe
int uavc_audio_ready();
void uavc_set_device_status(uint32_t bits);
void uavc_clr_device_status(uint32_t bits);
int uavc_device_status_clear(uint32_t bits);   // 1 when none of the bits is set

// Audio, application.
void audio_start();
// The middleware's start and its USB class query (built in src/mw; declared here for the start-up
// stages until start-up moves to the top library).
void mw_init();
int mw_usb_get_class();
void app_main();
void app_fallback();
void app_button_task_init();
