// The main program's start: the reset entry the boot loader jumps to, the kernel's configuration
// (two static tasks, kernel_init_hook first), the initialisation task and main_task with its stage
// table, and the small start-up glue main_task calls directly.
#pragma once

#include <cstdint>

#include "kernel.h"
#include "stage_stubs.h"

// The reset entry, as the boot loader enters it: r0 = 0, r1 = machine number, r2 = tag list address.
extern "C" [[noreturn]] void main_reset_entry(uint32_t r0, uint32_t r1, uint32_t r2);

constexpr ID INIT_TASK_ID = 1;
constexpr ID MAIN_TASK_ID = 2;
constexpr PRI MAIN_TASK_START_PRI = 32;
constexpr PRI MAIN_TASK_RUN_PRI = 5;

void kernel_init_hook(VP_INT exinf);
void init_task(VP_INT exinf);
void main_task(VP_INT exinf);
void core_services_init();

void storage_start();
void ui_start();
void usb_sys_start();
void drive_resync();
int app_host_task_init();
void app_host_task(VP_INT exinf);

// The stages of main_task, in their order.
enum startup_stage {
  STAGE_SELF = 1,   // name, floating-point traps, exception handlers, own priority
  STAGE_CORE,       // build information, audio clock divider, core services, start-up reports
  STAGE_TEST,       // linking of the static test sub-commands
  STAGE_DRIVERS,    // peripheral drivers, then the system monitor
  STAGE_UI,         // user-interface start and key input
  STAGE_STORAGE,
  STAGE_UCODE,   // DSP microcode loader
  STAGE_USB,     // USB start, then USB PHY power-down
  STAGE_AUDIO,
  STAGE_IAV,     // DSP interface
  STAGE_MW,      // middleware
  STAGE_APP,     // application task
  STAGE_SHELL,   // console shell with its start-up script
  STAGE_COUNT = STAGE_SHELL
};
const char* startup_stage_name(int stage);
// The stages main_task has run so far, in order; the boot trace of the start-up.
int startup_stages_run(int* stages, int capacity);
// True once main_task has run its last stage and is about to exit.
bool startup_done();

// The USB device-event callbacks, each posting one application message word.
constexpr int USB_EVENT_CALLBACKS = 11;
extern const usb_event_callback usb_event_callbacks[USB_EVENT_CALLBACKS];

struct app_host_record {
  uint32_t app_host_ready;
  ID tid;
};
extern app_host_record app_host;
