// OV5653 driver: register access, start-up, modes and readouts, the status and mode records.
#include "ov5653.h"

#include <cstring>

#include "kernel.h"
#include "src/drivers/periph/idc.h"
#include "src/drivers/soc/drv_print.h"
#include "src/drivers/soc/gpio.h"
#include "src/drivers/soc/irq.h"
#include "src/drivers/soc/rct.h"
#include "vin.h"

// Runs the image sensor over I2C and mirrors its settings in records other code can read. A mode
// picks a readout table, the zoom step picks a row of it, and the row names the register column
// that program_readout sends. sensor_init powers the sensor and loads its registers on the first
// call, then applies the mode and opens the capture window; set_sensor_mode changes just the clock
// and the readout. frame_start_isr counts frames, and apply_readout waits on that count. So
// sensor_init, which installs the interrupt, has to come first.
sensor_state_t sensor_state;
sensor_mode_info_t sensor_mode_info;

namespace {

constexpr int SENSOR_I2C_INSTANCE = 0;
constexpr int SENSOR_I2C_PROTOCOL = 4;   // 16-bit register index, 8-bit values
constexpr uint32_t SENSOR_PWDN_GPIO = 23;
constexpr uint32_t SENSOR_RESET_GPIO = 10;
constexpr uint32_t GPIO_IRQ_BASE = 32;
constexpr uint32_t ALT_REF_HZ = 95904096;
constexpr int FRAME_START_WAITS = 500;
constexpr int STATUS_STILL_SLOT = 16;

// Registers the driver names.
constexpr uint16_t R_CHIP_ID = 0x300b;
constexpr uint16_t R_SYSTEM_CTRL = 0x3008;
constexpr uint16_t R_GROUP_ACCESS = 0x3212;
constexpr uint16_t R_EXTRA_H = 0x350c, R_EXTRA_L = 0x350d;
constexpr uint16_t R_TIMING_CTRL = 0x3818;
constexpr uint8_t TIMING_FLIP = 0x20;

// Board configuration: trigger line GPIO 9, frame start wired on GPIO 70, falling edge.
constexpr uint8_t BOARD_CONFIG[15] = {1, 9, 0xff, 1, 0xff, 0xff, 0, 0xff, 0xff, 0, 0xff, 0xff, 1, 70, 1};
constexpr int BC_TRIGGER = 1, BC_VSYNC_WIRED = 12, BC_VSYNC_GPIO = 13, BC_VSYNC_TYPE = 14;

// The still slots the driver fills itself.
constexpr sensor_mode_slot STILL_SLOTS[4] = {{15, 1, 2592, 1948, 0, 4, 2592, 1944, 9},
                                             {16, 2, 2560, 1442, 0, 2, 2560, 1440, 7},
                                             {10, 1, 2752, 2004, 0, 0, 2752, 2004, 5},
                                             {10, 1, 2752, 1994, 0, 0, 2752, 1994, 5}};

sensor_status_t g_status;
sensor_param_block_t g_params;
bool g_params_ready = false;

// The block is filled from the defaults on first use. Code must reach it through this function,
// because g_params itself is empty until then.
sensor_param_block_t& params() {
  if (!g_params_ready) {
    g_params = sensor_default_param_block();
    g_params_ready = true;
  }
  return g_params;
}

// The range is tested before the table is indexed. program_clock and the code after it index
// sensor_modes without a check of their own and rely on this.
bool mode_present(int mode) { return mode >= 0 && mode < SENSOR_MODES && sensor_modes[mode].valid; }

// The count is all that apply_readout looks at to see a new frame.
void frame_start_isr(uintptr_t) {
  sensor_state.vsync_count = sensor_state.vsync_count + 1;
  irq_clear(GPIO_IRQ_BASE + BOARD_CONFIG[BC_VSYNC_GPIO], frame_start_isr);
}

void build_status() {
  std::memset(&g_status, 0, sizeof g_status);
  // Bytes 6 and 7 are starting values: ov5653_update_flip_pattern rewrites byte 6, and
  // sensor_select_still_slot sets byte 7, the chosen still slot.
  static constexpr uint8_t HEADER[8] = {0, 28, 0, 8, 1, 10, 1, 0};
  std::memcpy(g_status.header, HEADER, sizeof HEADER);
  g_status.decimation_code = 1;
  g_status.full_width = 2592;
  g_status.full_height = 1944;
  // Modes 0-11 keep their number as slot, while 18, 12 and 16 go to slots 12, 20 and 21.
  // capture_slot and output_slot encode the same mapping, so change all three together.
  for (int m = 0; m <= 11; m++) g_status.slots[m] = sensor_modes[m].slot;
  g_status.slots[12] = sensor_modes[18].slot;
  g_status.slots[20] = sensor_modes[12].slot;
  g_status.slots[21] = sensor_modes[16].slot;
  for (int i = 0; i < 4; i++) g_status.slots[STATUS_STILL_SLOT + i] = STILL_SLOTS[i];
  sensor_init_agc_info();
  sensor_mode_info.binning = 1;
  sensor_state.status_built = 1;
}

// The status slot whose window a mode captures (-1: the mode record's own).
int capture_slot(int mode) {
  if (mode >= 0 && mode <= 11) return mode;
  if (mode == 12) return 20;
  if (mode == 14) return STATUS_STILL_SLOT + g_status.header[7];
  if (mode == 16) return 21;
  if (mode == 18) return 12;
  return -1;
}

// The status slot whose output size sensor_set_output_size changes (-1: none).
int output_slot(int mode) {
  if (mode >= 0 && mode <= 11) return mode;
  if (mode == 16) return 21;
  if (mode == 18) return 12;
  return -1;
}

// A -1 keeps the table already selected. A -2 (modes 13, 14 and 15) lets the setting choose, 1 for
// table 12 and 3 for table 13. Numbers do not match in general: mode 4 reads table 6 and mode 10
// table 4.
void select_readout_table(int mode, int setting) {
  static constexpr int TABLE_OF_MODE[SENSOR_MODES] = {0,  1,  2,  3,  6, 7,  8,  9,  5,  11, 4, 10,
                                                      -1, -2, -2, -2, 3, -1, 14, -1, -1, -1, -1};
  if (mode < 0 || mode >= SENSOR_MODES) return;
  int t = TABLE_OF_MODE[mode];
  if (t == -2) t = setting == 1 ? 12 : setting == 3 ? 13 : -1;
  if (t >= 0) sensor_mode_info.table = params().tables[t];
}

void initial_load() {
  sensor_write_reg(R_SYSTEM_CTRL, 0x82);
  sensor_write_reg(R_SYSTEM_CTRL, 0x42);
  dly_tsk(2);
  for (size_t i = 0; i < sensor_init_reg_count; i++)
    sensor_write_reg(sensor_init_regs[i].reg, sensor_init_regs[i].value);
  dly_tsk(100);
  // Going through sensor_write_reg also clears the copy of these two registers in sensor_state.
  sensor_write_reg(R_EXTRA_H, 0);
  sensor_write_reg(R_EXTRA_L, 0);
  sensor_write_reg(R_SYSTEM_CTRL, 0x02);
  sensor_write_reg(0x3016, 0x02);
  sensor_write_reg(0x3b07, 0x0a);
}

// Power-down is released before reset is pulsed low, and each step is given time to settle, about
// 160 ms in all.
void power_up() {
  gpio_set_func(SENSOR_PWDN_GPIO, GPIO_FUNC_SW_OUTPUT);
  gpio_set(SENSOR_PWDN_GPIO);
  dly_tsk(100);
  gpio_clr(SENSOR_PWDN_GPIO);
  dly_tsk(20);
  gpio_set_func(SENSOR_RESET_GPIO, GPIO_FUNC_SW_OUTPUT);
  gpio_clr(SENSOR_RESET_GPIO);
  dly_tsk(20);
  gpio_set(SENSOR_RESET_GPIO);
  dly_tsk(20);
}

void program_clock(int mode) {
  rct_set_sensor_freq(sensor_modes[mode].input_clock);
  rct_set_alt_ref_freq(ALT_REF_HZ);
  rct_set_sensor_clk_ctrl(0);
}

// Steps 1-5 of a readout change: the matrix column in register group 0, launched at a frame start.
void program_readout(int column) {
  sensor_write_reg(0x3200, 0x00);
  sensor_write_reg(0x3201, 0xff);
  sensor_write_reg(0x3202, 0xff);
  sensor_write_reg(0x3203, 0xff);
  sensor_write_reg(R_GROUP_ACCESS, 0x00);
  for (const sensor_matrix_row& r : sensor_matrix) sensor_write_reg(r.reg, static_cast<uint8_t>(r.values[column - 1]));
  sensor_write_reg(R_EXTRA_H, 0);
  sensor_write_reg(R_EXTRA_L, 0);
  // Needed only when a rate other than the mode's own was asked for. It stays inside the group, so
  // that its register writes land with the matrix.
  if (sensor_mode_info.frame_rate != sensor_mode_info.target_frame_rate)
    sensor_apply_frame_stretch(sensor_state.mode, sensor_mode_info.target_frame_rate);
  sensor_write_reg(R_GROUP_ACCESS, 0x10);
  sensor_write_reg(R_GROUP_ACCESS, 0xa0);
}

void store_binning(const sensor_readout_entry* e) {
  if (!e) return;
  sensor_mode_info.binning = e->binning;
  printk("###Binning mode:%d", e->binning);
}

// Without a selected table nothing is sent. Otherwise the readout is launched and the task sleeps
// until a frame start shows that it can have taken effect.
void apply_readout() {
  const sensor_readout_entry* e = sensor_current_entry();
  if (!e) return;
  program_readout(e->column);
  dly_tsk(1);
  uint32_t count = sensor_state.vsync_count;
  printk("count_when_change_mode = %d", count);
  // Gives up after 500 one-millisecond sleeps and carries on, so a silent sensor delays the caller
  // but does not hang it.
  for (sensor_state.vsync_wait = 0; sensor_state.vsync_wait < FRAME_START_WAITS;) {
    dly_tsk(1);
    sensor_state.vsync_wait++;
    printk("==== G_vsync_count = %d ====", sensor_state.vsync_count);
    // The subtraction is unsigned, so the count wrapping to 0 still reads as a new frame.
    if (sensor_state.vsync_count - count >= 1) break;
  }
  sensor_state.vsync_wait = 0;
  store_binning(e);
  // The readout's matrix rewrites the analog gain's range bits (0x3613, 0x3621), whose meaning
  // follows the binning: the gain index stored goes back to the sensor for the new readout, so that
  // the sensor's gain stays the one it was given (a binned readout doubled it otherwise, unknown to
  // the exposure that set it).
  if (sensor_state.gain_index) sensor_set_agc_index(sensor_state.gain_index);
}

// A mode with a status slot takes its window from there, so zoom and output-size changes show up
// in the capture. Other modes use their fixed record. The status must have been built before.
void setup_video_input(int mode) {
  vin_reset();
  vin_set_control(vin_control_config{{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}});
  int slot = capture_slot(mode);
  const sensor_mode_slot& s = slot >= 0 ? g_status.slots[slot] : sensor_modes[mode].slot;
  uint32_t x = s.win_x, y = s.win_y, w = s.win_width, h = s.win_height;
  vin_start_window(x, y, w, h);
}

}   // namespace

// ---- Register access ----

void sensor_write_reg(uint16_t reg, uint8_t value) {
  uint16_t v = value;
  idc_write(SENSOR_I2C_INSTANCE, SENSOR_I2C_PROTOCOL, SENSOR_I2C_WRITE, reg, &v, 1);
  switch (reg) {
    case 0x380c: sensor_state.hts[0] = value; break;
    case 0x380d: sensor_state.hts[1] = value; break;
    case 0x380e: sensor_state.vts[0] = value; break;
    case 0x380f: sensor_state.vts[1] = value; break;
    case 0x3621: sensor_state.r3621 = value; break;
    case 0x370d: sensor_state.r370d = value; break;
    case 0x350c: sensor_state.extra[0] = value; break;
    case 0x350d: sensor_state.extra[1] = value; break;
    default: break;
  }
}

// The output is written even when the bus reports an error, so check the result before using it.
int sensor_read_reg(uint16_t reg, uint8_t* value) {
  uint16_t v = 0;
  int r = idc_read(SENSOR_I2C_INSTANCE, SENSOR_I2C_PROTOCOL, SENSOR_I2C_READ, reg, &v, 1);
  *value = static_cast<uint8_t>(v);
  return r;
}

// A single byte is read, so the id is never above 0xff.
int sensor_read_chip_id(uint16_t* id) {
  uint8_t v = 0;
  int r = sensor_read_reg(R_CHIP_ID, &v);
  *id = v;
  return r;
}

// ---- Modes ----

int sensor_init(int mode) {
  if (!mode_present(mode)) {
    printk("display mode %d not ready yet !!", mode);
    return -1;
  }
  bool first = !sensor_state.regs_loaded;
  if (first) {
    // The interrupt is in place before the first apply_readout, which would otherwise sit out its
    // full wait.
    if (BOARD_CONFIG[BC_VSYNC_WIRED]) {
      uint32_t line = GPIO_IRQ_BASE + BOARD_CONFIG[BC_VSYNC_GPIO];
      gpio_set_func(BOARD_CONFIG[BC_VSYNC_GPIO], GPIO_FUNC_SW_INPUT);
      vic_set_type(line, BOARD_CONFIG[BC_VSYNC_TYPE]);
      request_irq(line, IRQF_MASK_WHILE_RUNNING | IRQF_SHARED, frame_start_isr, 0);
      irq_enable(line, frame_start_isr);
    }
    if (!sensor_state.status_built) build_status();
    power_up();
  }
  program_clock(mode);
  dly_tsk(10);
  if (first) {
    initial_load();
    sensor_state.regs_loaded = 1;
  }
  dly_tsk(10);
  // Stored before apply_readout, because program_readout reads the mode from here. Target and
  // current rate are made equal below, so no frame stretch is applied.
  sensor_state.mode = static_cast<uint8_t>(mode);
  sensor_mode_info.mode = static_cast<uint8_t>(mode);
  sensor_mode_info.frame_rate = static_cast<uint16_t>(sensor_modes[mode].frame_rate);
  sensor_mode_info.target_frame_rate = sensor_mode_info.frame_rate;
  select_readout_table(mode, 1);
  apply_readout();
  printk("sensor_init(), mode=%d", mode);
  setup_video_input(mode);
  uint16_t id = 0;
  sensor_read_chip_id(&id);
  printk("chip_id = 0x%x", id);
  // The id is compared last, so on -1 the sensor and the capture window are already programmed and
  // regs_loaded is set.
  if (id == SENSOR_CHIP_ID) return 0;
  printk(" WRONG SENSOR CHIP VERSION!! Please use Versin R1B sensor!!");
  return -1;
}

// Success is 1 here, not the 0 of sensor_init.
int set_sensor_mode(int mode) {
  if (!mode_present(mode)) {
    printk("display mode %d not ready yet !!", mode);
    return -1;
  }
  printk("set_sensor_mode = %d", mode);
  program_clock(mode);
  select_readout_table(mode, 1);
  apply_readout();
  return 1;
}

// Null until a table is selected. A zoom step past the end gives the last row.
const sensor_readout_entry* sensor_current_entry() {
  if (!sensor_mode_info.table) return nullptr;
  uint16_t step = sensor_state.zoom_step < SENSOR_ZOOM_STEPS ? sensor_state.zoom_step : SENSOR_ZOOM_STEPS - 1;
  return &sensor_mode_info.table[step];
}

// For callers that cannot sleep until a frame start. The step is used once and not stored in
// zoom_step, and the gain is not sent again. A step out of range sends nothing and still returns
// 0.
int sensor_apply_readout_nowait(uint16_t step) {
  if (!sensor_mode_info.table || step >= SENSOR_ZOOM_STEPS) return 0;
  const sensor_readout_entry* e = &sensor_mode_info.table[step];
  program_readout(e->column);
  store_binning(e);
  return 0;
}

// Changes records only; the sensor keeps its readout until the next apply_readout.
int sensor_set_zoom_index(uint16_t step, uint8_t arg) {
  if (step >= SENSOR_ZOOM_STEPS) step = SENSOR_ZOOM_STEPS - 1;
  sensor_state.zoom_step = step;
  sensor_state.zoom_arg = arg;
  if (!sensor_state.status_built) build_status();
  ov5653_update_flip_pattern();
  // Pairs of readout table and status slot. They agree with select_readout_table and capture_slot:
  // mode 10 reads table 4 and has slot 10, mode 8 reads table 5 and has slot 8.
  static constexpr int TABLE_SLOT[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 10}, {5, 8}, {12, 16}};
  for (const auto& ts : TABLE_SLOT) {
    const sensor_readout_entry& e = params().tables[ts[0]][step];
    sensor_mode_slot& s = g_status.slots[ts[1]];
    s.win_width = e.width;
    s.win_height = e.height;
    s.win_x = e.x;
    s.win_y = e.y;
  }
  return 0;
}

void ov5653_update_flip_pattern() {
  uint8_t v = 0;
  sensor_read_reg(R_TIMING_CTRL, &v);
  // The flip bit is read from the sensor, not from a copy: set gives 2, clear gives 1. The code
  // goes to the status header and to the current zoom row of each table present.
  uint8_t code = v & TIMING_FLIP ? 2 : 1;
  g_status.header[6] = code;
  uint16_t step = sensor_state.zoom_step < SENSOR_ZOOM_STEPS ? sensor_state.zoom_step : SENSOR_ZOOM_STEPS - 1;
  for (sensor_readout_entry* t : params().tables)
    if (t) t[step].pipeline[0] = code;
}

// ---- Records ----

int sensor_get_status(sensor_status_t* out) {
  if (!sensor_state.status_copied) {
    if (!sensor_state.status_built) build_status();
    sensor_state.status_copied = 1;
  }
  uint8_t b = sensor_mode_info.binning;
  // Computed anew on each call: binning 2 or 3 gives 4, binning 1 gives 1, anything else 0. This
  // replaces a value left by sensor_set_pattern.
  g_status.decimation_code = b == 2 || b == 3 ? 4 : b == 1 ? 1 : 0;
  ov5653_update_flip_pattern();
  *out = g_status;
  return 0;
}

int sensor_set_status(const sensor_status_t* in) {
  g_status = *in;
  return 0;
}

const sensor_status_t& sensor_status_record() { return g_status; }

int sensor_get_mode_info(sensor_mode_info_t* out) {
  *out = sensor_mode_info;
  return 0;
}

int sensor_get_mode_desc(int raw_mode, uint32_t out[11]) {
  // An unknown raw mode is answered with mode 0 and not refused.
  if (raw_mode < 0 || raw_mode > 2) raw_mode = 0;
  const sensor_raw_mode_t& r = sensor_raw_modes[raw_mode];
  out[0] = r.x_offset;
  out[1] = r.y_offset;
  // The step through int32_t keeps a negative value's sign: -1 arrives as 0xffffffff.
  out[2] = static_cast<uint32_t>(static_cast<int32_t>(r.s0));
  out[3] = static_cast<uint32_t>(static_cast<int32_t>(r.s1));
  out[4] = r.slot.readout_width;
  out[5] = r.slot.readout_lines;
  out[6] = r.slot.win_width;
  out[7] = r.slot.win_height;
  out[8] = r.decimation;
  out[9] = r.valid;
  out[10] = r.value;
  return 0;
}

// The raw offsets are made relative to the window of mode 13, so the result locates raw mode 0
// within that window.
int sensor_get_capture_window(uint8_t* flag, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h) {
  const sensor_raw_mode_t& r = sensor_raw_modes[0];
  const sensor_mode_t& full = sensor_modes[13];
  *flag = 0;
  *x = static_cast<uint16_t>(r.x_offset - full.slot.win_x);
  *y = static_cast<uint16_t>(r.y_offset - full.slot.win_y);
  *w = r.slot.readout_width;
  *h = r.slot.readout_lines;
  return 0;
}

int sensor_get_param_block(sensor_param_block_t* out) {
  *out = params();
  return 0;
}

// The flip code is refreshed in the outgoing tables, then the block is replaced. The table already
// chosen in sensor_mode_info stays until a mode is set again.
int sensor_set_param_block(const sensor_param_block_t* in) {
  ov5653_update_flip_pattern();
  params() = *in;
  return 0;
}

int sensor_set_output_size(uint16_t width, uint16_t height) {
  int slot = output_slot(sensor_state.mode);
  if (slot < 0) {
    printk("Sensor is set at wrong mode");
    return 0;
  }
  g_status.slots[slot].win_width = width;
  g_status.slots[slot].win_height = height;
  return 0;
}

// Only still slots 0 and 1 can be chosen. No match keeps the earlier choice, and if both match the
// second wins.
int sensor_select_still_slot(const uint8_t* record) {
  for (int i = 0; i < 2; i++)
    if (g_status.slots[STATUS_STILL_SLOT + i].aspect == record[4]) g_status.header[7] = static_cast<uint8_t>(i);
  return 0;
}

// With flag 1 the binning comes from the still table of the chosen slot, 13 for slot 1 and 12
// otherwise. Just the record changes; nothing is sent to the sensor.
int sensor_update_binning(int flag) {
  const sensor_readout_entry* e = sensor_current_entry();
  if (flag == 1) {
    const sensor_readout_entry* t = params().tables[g_status.header[7] == 1 ? 13 : 12];
    e = &t[sensor_state.zoom_step < SENSOR_ZOOM_STEPS ? sensor_state.zoom_step : 0];
  }
  if (e) sensor_mode_info.binning = e->binning;
  return 0;
}

int sensor_get_mode_binning(uint8_t* mode, uint8_t* binning) {
  *mode = sensor_mode_info.mode;
  *binning = sensor_mode_info.binning;
  return 0;
}

int sensor_set_pattern(uint32_t value) {
  g_status.decimation_code = value;
  return 0;
}

int sensor_get_board_config(uint8_t out[15]) {
  std::memcpy(out, BOARD_CONFIG, sizeof BOARD_CONFIG);
  return 0;
}

// No command is supported. Two codes are refused without a message, and codes from 0xffff0000 up
// print both lines.
int sensor_command(uint32_t code, void*, uint32_t) {
  if (code == 0x10001 || code == 0x10002) return -1;
  if ((code >> 16) == 0xffff) printk("[OV5653] WARNING: Command code 0x%08X is obsolete", code);
  printk("[OV5653] Unsupported command code 0x%08X", code);
  return -1;
}

int set_ov5653_skip_bin() {
  printk("set_ov5653_skip_bin===Function not supported====");
  printk("set_ov5653_skip_bin===Function not supported====");
  return 0;
}

// Operations this sensor has no work for. Those returning 0 let a common caller carry on, and -1
// tells it that the feature is absent.
int sensor_still_begin() { return 0; }
void sensor_still_end() {}
int sensor_low_power_on() { return 0; }
int sensor_low_power_off() { return 0; }
int sensor_get_aux_info(uint32_t*, uint32_t*) { return 0; }
int sensor_get_cal_param(void*) { return -1; }
void sensor_frame_hook() {}
int sensor_query() { return 0; }
int sensor_optional_op(int) { return -1; }

uint8_t sensor_board_trigger_gpio() { return BOARD_CONFIG[BC_TRIGGER]; }
// Gives 102 with this board table; 0 would mean that no frame-start line is wired.
uint32_t sensor_frame_start_line() {
  return BOARD_CONFIG[BC_VSYNC_WIRED] ? GPIO_IRQ_BASE + BOARD_CONFIG[BC_VSYNC_GPIO] : 0;
}
