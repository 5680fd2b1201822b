// From the reset vector to a running system: the reset entry, the kernel's configuration, the
// initialisation task and main_task, which brings every subsystem up in a fixed order under the boot
// command line and exits.
#include "startup.h"

#include "bootparam.h"
#include "build_info.h"
#include "hmsg.h"
#include "io.h"
#include "memmap.h"
#include "mqueue.h"
#include "printk.h"
#include "quvsh.h"
#include "src/app/app.h"
#include "src/app/app_tcmd.h"
#include "src/app/cal/cal.h"
#include "src/audio/audio.h"
#include "src/drivers/periph/key_input.h"
#include "src/drivers/periph/periph_cmds.h"
#include "src/drivers/soc/cpu_irq.h"
#include "src/drivers/soc/irq.h"
#include "src/drivers/soc/rct.h"
#include "src/drivers/soc/uart.h"
#include "src/drivers/sys/exceptions.h"
#include "src/drivers/hdmi/hdmi_tcmd.h"
#include "src/drivers/sys/sysmon.h"
#include "src/image/img_mgr.h"
#include "src/image/img_sensor.h"
#include "src/dsp/dsp_core.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/ucld.h"
#include "src/mw/mw.h"
#include "src/mw/mw_system.h"
#include "src/storage/fio_tcmds.h"
#include "src/storage/scardmgr.h"
#include "src/storage/storage_start.h"
#include "src/usb/usb.h"
#include "src/usb/tuning/usb_aaa_cmds.h"
#include "tskstat.h"

namespace {

constexpr RELTIM INIT_TASK_POLL_MS = 50;
constexpr PRI APP_HOST_PRI = 55;
constexpr SIZE APP_HOST_STACK = 0x4000;
constexpr SIZE INIT_TASK_STACK = 512;
constexpr SIZE MAIN_TASK_STACK = 0x2000;

constexpr uint32_t IAV_DSP_BASE = 0xc3500000u;
constexpr uint32_t IAV_DSP_SIZE = 0x4b00000u;
constexpr uint32_t IAV_BITS_SIZE = 0x1000000u;

constexpr int USB_CLASS_MASS_STORAGE = 1;
constexpr RELTIM DRIVE_RESYNC_WAIT_MS = 100;

// The kernel's configuration: kernel_init_hook first, then exactly two static tasks.
const T_KINI main_kini[] = {{kernel_init_hook, 0}};
const T_KTSK main_ktsk[] = {
    {INIT_TASK_ID,
     {TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(init_task), MAIN_TASK_START_PRI, INIT_TASK_STACK, nullptr}},
    {MAIN_TASK_ID,
     {TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(main_task), MAIN_TASK_START_PRI, MAIN_TASK_STACK, nullptr}},
};
const T_KCFG main_kcfg = {main_kini, 1, main_ktsk, 2};

uint8_t app_host_stack[APP_HOST_STACK];

int stages_run[STAGE_COUNT];
int stages_run_count;
bool stages_done;

const char* const stage_names[STAGE_COUNT + 1] = {"?",     "self", "core",  "test", "drivers", "ui",  "storage",
                                                  "ucode", "usb",  "audio", "iav",  "mw",      "app", "quvsh"};

void stage_begin(int stage) {
  if (stages_run_count < STAGE_COUNT) stages_run[stages_run_count++] = stage;
  printk("main_task: stage %s", stage_names[stage]);
}

// The statistics time interrupts on hardware timer 2 (timer id 1 of the clock driver), running free.
constexpr int TSKSTAT_TIMER_ID = 1;
constexpr uint32_t TIMER_FREE_RUN = 0xffffffffu;
uint32_t tskstat_counter() { return timer_read(TSKSTAT_TIMER_ID); }

void stage_drivers() {
  drivers_init();
  periph_test_cmds_register();
  sysmon_init();
  sysmon_tcmd_init();
  hdmi_tcmd_init();
}
void stage_ui() {
  ui_start();
  key_input_start();
}
void stage_usb() {
  usb_sys_start();
  usb_aaa_cmds_init();
  usb_tcmd_init();
  rct_usb_phy_power_off();
}
void stage_iav() { iav_init(IAV_DSP_BASE, IAV_DSP_SIZE, IAV_BITS_SIZE); }
// The board's variant straps (16-17) name its id: 1 the board 0x302, 2 the board 0x303. The middleware
// keeps it as its start-up mode, which must be set before it starts; the image pipeline asks for it
// (the board's signal lines, the preflash's timing). Open straps leave the mode unset.
constexpr uint32_t BOARD_STRAP_SHIFT = 16, BOARD_STRAP_MASK = 3;
constexpr int32_t BOARD_IDS[] = {0, 0x302, 0x303, 0};
constexpr mw_cmd_t SYS_SET_STARTUP_MODE = 0xB0000001;
void set_board_id() {
  uint32_t straps = 0;
  if (!rct_straps_known(&straps)) return;
  const int32_t id = BOARD_IDS[(straps >> BOARD_STRAP_SHIFT) & BOARD_STRAP_MASK];
  if (id) QMP_system_cmd(SYS_SET_STARTUP_MODE, static_cast<uintptr_t>(id), 0);
}
// The middleware registers the image pipeline's managers at its start.
void stage_mw() {
  set_board_id();
  img_link_middleware();
  mw_init();
}
// The application's calibration store keeps what the tuning command's white-balance calibration
// measured.
void stage_app() {
  img_tcmd_set_wb_store(cal_store_wb);
  app_host_task_init();
}
void stage_shell() { quvsh_start(1); }

// The stages after the core services; a stage whose key (or second key) has the value "disable" on the
// boot command line is skipped.
struct stage_entry {
  int stage;
  const char* key;
  const char* key2;
  void (*run)();
};
const stage_entry stage_table[] = {
    {STAGE_TEST, "test", nullptr, quvsh_t_cmd_link_static},
    {STAGE_DRIVERS, nullptr, nullptr, stage_drivers},
    {STAGE_UI, "ui", nullptr, stage_ui},
    {STAGE_STORAGE, nullptr, nullptr, storage_start},
    {STAGE_UCODE, nullptr, nullptr, ucld_init},   // the loader tests "ucode" itself
    {STAGE_USB, "usb", nullptr, stage_usb},
    {STAGE_AUDIO, "audio", nullptr, audio_init},
    {STAGE_IAV, "iav", nullptr, stage_iav},
    {STAGE_MW, "mw", "iav", stage_mw},
    {STAGE_APP, "app", "iav", stage_app},
    {STAGE_SHELL, "quvsh", nullptr, stage_shell},
};

bool disabled(const char* key) { return key && bp_exists(key, "disable"); }

// Waits until the initialisation task is dormant. A reference that fails means there is no such task
// to wait for: the loop ends instead of spinning without a wait.
void wait_for_init_task() {
  for (;;) {
    T_RTST rtst{};
    if (ref_tst(INIT_TASK_ID, &rtst) != E_OK) return;
    dly_tsk(INIT_TASK_POLL_MS);
    if (rtst.tskstat == TTS_DMT) return;
  }
}

void post(hmsg_code_t code) { hmsg_post(code); }
void usb_ev0() { post(0x00030003u); }
void usb_ev1() { post(0x00030004u); }
void usb_ev2() { post(0x00092005u); }
void usb_ev3() { post(0x00092004u); }
void usb_cable_inserted() { post(0x00030001u); }
void usb_cable_removed() { post(0x00030000u); }
void usb_ev6() { post(0x00092000u); }
void usb_ev7() { post(0x00092001u); }
void usb_class_started() { post(0x00092002u); }
void usb_class_terminated() { post(0x00092003u); }
void usb_msc_event() { post(0x00030002u); }

// Flushes, unmounts and mounts again the drive of a card-manager slot whose card is present and idle.
void resync_slot(int slot, const char* what) {
  scardmgr_status st{};
  if (scardmgr_get_status(slot, &st) != 0 || !st.present || !(st.flags & 1) || st.busy != 0) return;
  printk("Sync %s drive", what);
  if (scardmgr_fsi_flush(slot) < 0 || scardmgr_umount(slot) < 0 || scardmgr_mount(slot) < 0)
    printk("Sync %s drive failed", what);
}

}   // namespace

const usb_event_callback usb_event_callbacks[USB_EVENT_CALLBACKS] = {
    usb_ev0,           usb_ev1, usb_ev2, usb_ev3,           usb_cable_inserted,
    usb_cable_removed, usb_ev6, usb_ev7, usb_class_started, usb_class_terminated,
    usb_msc_event};

app_host_record app_host;

extern "C" void main_reset_entry(uint32_t, uint32_t r1, uint32_t r2) {
  // The caches are invalidated and the MMU is off; the control-register and domain steps and the mode
  // stacks have nothing to act on on the board.
  cpu_icache_invalidate_all();
  cpu_dcache_invalidate_all();
  boot_machine_number = r1;
  boot_tag_list = r2;
  // Supervisor mode with IRQ masked and FIQ enabled. The zero-initialised data is zero already: each
  // run of the program is a fresh process.
  cpu_psr_write((cpu_psr_read() | PSR_I_BIT) & ~PSR_F_BIT);
  printk_set_console(uart_write);
  vic_reset();
  kernel_set_irq_decoder(irq_decode);
  kernel_set_isr_hooks(tskstat_isr_enter, tskstat_isr_exit);
  kernel_set_dispatch_hook(tskstat_task_switch);
  kernel_start(&main_kcfg);
}
BOARD_PROGRAM(main, main_reset_entry);

void kernel_init_hook(VP_INT) {
  bp_copy_cmdline();
  mem_map_init();
  dsp_ctrl_init();
  task_name_table_clear();
}

// The kernel vendor's development runtime (debugger agent, its service tasks, the /dev layer) is not
// provided: the product uses none of it. What remains is the system tick.
void init_task(VP_INT) {
  cpu_psr_write(cpu_psr_read() | PSR_I_BIT);
  timer_init();
  ext_tsk();
}

void core_services_init() {
  cpu_id_read();
  tskstat_init(rct_get_apb_freq(), tskstat_counter);
  timer_set(TSKSTAT_TIMER_ID, TIMER_FREE_RUN, TIMER_FREE_RUN);
  timer_enable(TSKSTAT_TIMER_ID);
  mem_pools_init();
  if (bp_exists("prksys_assert", "on")) kernel_set_ctx_assert(TRUE);
  hmsg_init();
  key_hook_init();
  mqueue_init();
}

void main_task(VP_INT) {
  wait_for_init_task();
  stage_begin(STAGE_SELF);
  task_set_name(0, "main_task");
  fp_traps_init();
  exc_handlers_init();
  chg_pri(TSK_SELF, MAIN_TASK_RUN_PRI);

  stage_begin(STAGE_CORE);
  build_info_init();
  rct_set_audio_ref_div();
  core_services_init();
  startup_report();

  for (const stage_entry& s : stage_table) {
    if (disabled(s.key) || disabled(s.key2)) {
      printk("main_task: stage %s skipped", stage_names[s.stage]);
      continue;
    }
    stage_begin(s.stage);
    s.run();
  }
  stages_done = true;
  printk("main_task: done");
  ext_tsk();
}

const char* startup_stage_name(int stage) {
  return stage >= 1 && stage <= STAGE_COUNT ? stage_names[stage] : stage_names[0];
}

int startup_stages_run(int* stages, int capacity) {
  int n = stages_run_count < capacity ? stages_run_count : capacity;
  for (int i = 0; i < n; i++) stages[i] = stages_run[i];
  return n;
}

bool startup_done() { return stages_done; }

void storage_start() {
  storage_start_drives();
  storage_tcmds_init();
}

void ui_start() {
  quvsh_init();
  button_task_start();
}

void usb_sys_start() {
  udc_set_event_callbacks(usb_event_callbacks);
  udc_init();
}

void drive_resync() {
  if (mw_usb_get_class() != USB_CLASS_MASS_STORAGE) return;
  resync_slot(2, "CF");
  resync_slot(3, "SD");
  dly_tsk(DRIVE_RESYNC_WAIT_MS);
}

int app_host_task_init() {
  T_CTSK ctsk = {TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(app_host_task), APP_HOST_PRI, APP_HOST_STACK,
                 app_host_stack};
  ER_ID id = acre_tsk(&ctsk);
  app_host.tid = id > 0 ? static_cast<ID>(id) : 0;
  if (id > 0) task_set_name(app_host.tid, "Host Control Manager");
  // The constant "app" record answers from the shell's first prompt, before the application's start
  // registers the same handler.
  quvsh_t_cmd_bind("app", app_tcmd);
  app_button_task_init();
  return 0;
}

void app_host_task(VP_INT) {
  printk("Host control manager ready");
  app_host.app_host_ready = 1;
  app_main();
}
