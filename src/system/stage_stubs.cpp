// Placeholders for the entries of subsystems that are not built yet. Each does nothing (or reports
// "absent"); the developer who builds the real one deletes its line here in the same change.
#include "neighbours.h"
#include "src/dsp/dsp_core.h"
#include "src/dsp/dsp_neighbours.h"
#include "src/storage/fat_format.h"

// Device drivers.
int hdmi_output_state(int) { return 0; }

// Console shell.
int morph(const char*, uint32_t) { return -1; }

// What the DSP interface takes from blocks not built yet: the video input and output drivers, the
// partition table, the audio tasks.
uint32_t vin_get_status() { return 0; }
void vin_reset() {}
int vin_restart() { return 0; }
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

// Audio, middleware, application.
void audio_start() {}
// The middleware's system module boots the DSP in encode mode from a task of its own; until it is
// built, its placeholder does that one duty, so that the start-up does not wait for the DSP.
namespace {
void dsp_boot_task(VP_INT) { dsp_boot(0); }
}  // namespace
void mw_init() {
  T_CTSK ctsk = {TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(dsp_boot_task), 55, 4096, nullptr};
  acre_tsk(&ctsk);
}
int mw_usb_get_class() { return 0; }
void app_main() {}
void app_fallback() {}
void app_button_task_init() {}
