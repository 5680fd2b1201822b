// Placeholders for the entries of subsystems that are not built yet. Each does nothing (or reports
// "absent"); the developer who builds the real one deletes its line here in the same change.
#include "neighbours.h"
#include "src/drivers/vout/vdev.h"
#include "src/storage/fat_format.h"

// Device drivers.
int hdmi_output_state(int) { return 0; }
int vin_dec_init() { return 0; }
int hdmi_init() { return 0; }

// Console shell.
int morph(const char*, uint32_t) { return -1; }

// DSP interface.
void dsp_ctrl_init() {}
void ucld_init() {}
void iav_init(uint32_t, uint32_t, uint32_t) {}

// USB device functions.
void usb_set_event_callbacks(const usb_event_callback*) {}
void usb_hmi_start() {}
void udc_soft_disconnect() {}
void usb_class_stop() {}
int usb_class_initialize(int) { return -1; }

// Audio, middleware, application.
void audio_start() {}
void mw_init() {}
int mw_usb_get_class() { return 0; }
void app_main() {}
void app_fallback() {}
void app_button_task_init() {}
