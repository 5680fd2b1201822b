// Placeholders for the entries of subsystems that are not built yet. Each does nothing (or reports
// "absent"); the developer who builds the real one deletes its line here in the same change.
#include "stage_stubs.h"

// Console shell.
int morph(const char*, uint32_t) { return -1; }

// The video and audio class.
int uavc_get_function() { return 0; }
int uavc_get_video_format() { return 0; }
uint32_t uavc_get_host_state() { return 0; }
int uavc_video_ready() { return 1; }
int uavc_audio_ready() { return 1; }
void uavc_set_device_status(uint32_t) {}
void uavc_clr_device_status(uint32_t) {}
int uavc_device_status_clear(uint32_t) { return 1; }

// Application.
void app_fallback() {}
void app_button_task_init() {}
