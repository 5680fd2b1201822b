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
