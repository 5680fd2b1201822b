// Placeholders for the entries of subsystems that are not built yet. Each does nothing (or reports
// "absent"); the developer who builds the real one deletes its line here in the same change.
#include "neighbours.h"
#include "src/drivers/vout/vdev.h"
#include "src/dsp/dsp_neighbours.h"
#include "src/mw/mw_system.h"
#include "src/storage/fat_format.h"

// Device drivers.
int hdmi_output_state(int) { return 0; }
int hdmi_init() { return 0; }

// Console shell.
int morph(const char*, uint32_t) { return -1; }

// What the DSP interface takes from blocks not built yet: the video output driver, the partition
// table, the audio tasks.
void vout_apply_deferred_regs() {}
uint32_t vout_get_status(int) { return 0; }
int ptb_get_dsp_entry(uint32_t*, uint32_t*) { return -1; }
int fwpart_read_dsp(uint32_t, void*, uint32_t) { return -1; }
void audio_input_start() {}
void audio_output_start() {}

// USB device functions.
void usb_set_event_callbacks(const usb_event_callback*) {}
void usb_hmi_start() {}
void udc_soft_disconnect() {}
void usb_class_stop() {}
int usb_class_initialize(int) { return -1; }
void usb_class_finalize(int) {}
int usb_class_set_device_strings(int, const void*) { return -1; }
int udc_is_started() { return 0; }
int udc_is_connected() { return 0; }
int udc_get_cable_state() { return -1; }
void udc_set_mode(int) {}
int udc_get_mode() { return 0; }
int usb_msc_mount_drive(uint8_t) { return -1; }
int usb_msc_is_mounted(uint8_t) { return 0; }
int usb_msc_unmount_drive(uint8_t) { return -1; }
int usb_msc_unmount_all() { return -1; }
int usb_msc_set_inquiry(uint8_t, const void*) { return -1; }
uint32_t usb_msc_get_unit_word(uint32_t) { return 0; }
void usb_msc_get_unit_pair(uint32_t out[2], uint32_t) { out[0] = out[1] = 0; }
int usb_msc_set_unit_flag(uint8_t, uint8_t, uint8_t) { return -1; }
int usb_msc_set_media(uint8_t, int) { return -1; }
int uavc_tx(int, const void*, uint32_t, uint32_t*, int) { return -1; }
int uavc_tx_bulk(const void*, uint32_t) { return -1; }
void uavc_stop_endpoints() {}
int uavc_get_function() { return 0; }
int uavc_get_video_format() { return 0; }
uint32_t uavc_get_host_state() { return 0; }
int uavc_video_ready() { return 1; }
int uavc_audio_ready() { return 1; }
void uavc_set_device_status(uint32_t) {}
void uavc_clr_device_status(uint32_t) {}
int uavc_device_status_clear(uint32_t) { return 1; }

// Audio, application.
void audio_start() {}
// The application boots the DSP in encode mode through the middleware's system call; until it is
// built, its placeholder does that one duty.
void app_main() { mw_dsp_boot_mode(0); }
void app_fallback() {}
void app_button_task_init() {}
