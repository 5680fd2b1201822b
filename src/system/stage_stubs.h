// The entries of subsystems that are not built yet, as their callers use them. Each is a placeholder
// in stage_stubs.cpp that does nothing (or reports "absent"). The developer who builds a subsystem
// declares its entries in the subsystem's own header, deletes them here and in stage_stubs.cpp in the
// same change, and makes the callers link the new library.
#pragma once

#include <cstdint>

// HDMI output: the state of an output channel (1 when a sink is connected).
int hdmi_output_state(int chan);

// Loads the program image in a file and starts it in place of the running program; returns only when
// that fails.
int morph(const char* path, uint32_t load_address);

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
void app_main();
void app_fallback();
void app_button_task_init();
