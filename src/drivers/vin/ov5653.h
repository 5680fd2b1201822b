// The OV5653 image sensor driver: power-up and reset, the chip identity, the initial register load,
// the sensor modes, the readout tables by zoom step and the register matrix that programs a readout,
// the frame-start counter, the records the image pipeline reads, and (ov5653_exp.cpp) exposure, gain
// and frame-rate control. A fixed set of plain functions the image pipeline calls directly; the
// sensor has one instance and the driver no lock (the image manager task is its only caller).
//
// Records the pipeline only passes around (the mode information, the parameter block) use natural
// host types; the mode records, readout entries and the status record keep their byte layouts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// ---- Records ----

#pragma pack(push, 1)
// Bytes 16-31 of a mode record, also the 16-byte slots of the status record.
struct sensor_mode_slot {
  uint8_t rate_code;   // 0 = 29.97, 1 = 59.94, else the frame rate
  uint8_t aspect;      // 1 = 4:3, 2 = 16:9
  uint16_t readout_width;
  uint16_t readout_lines;
  uint16_t win_x, win_y, win_width, win_height;
  uint16_t spare_code;
};
struct sensor_mode_t {
  uint8_t valid;
  uint8_t column;
  uint8_t decimation;
  uint8_t spare3;
  uint32_t input_clock;
  uint32_t pixel_clock;
  uint32_t frame_rate;
  sensor_mode_slot slot;
};
// One zoom step of a readout table (26 bytes, packed).
struct sensor_readout_entry {
  uint16_t zoom;
  uint16_t width, height, x, y;
  uint8_t pipeline[12];   // byte 0: Bayer pattern code (1 normal, 2 flipped)
  uint8_t spare0;
  uint8_t binning;   // 0 none, 1 two-by-two, 2 binning with subsampling
  uint8_t spare1;
  uint8_t column;
};
struct sensor_status_t {
  uint8_t header[8];   // {0, 28, 0, 8, 1, 10, Bayer pattern code, still-slot selector}
  uint32_t decimation_code;
  uint16_t full_width, full_height;
  uint16_t spare16[2];
  uint8_t spare8[2];
  uint8_t pad[2];
  sensor_mode_slot slots[22];
};
// The raw-capture descriptions of sensor_get_mode_desc (32 bytes each).
struct sensor_raw_mode_t {
  uint8_t valid, column, decimation, zero;
  uint16_t x_offset, y_offset;
  int16_t s0, s1;
  uint32_t value;
  sensor_mode_slot slot;
};
#pragma pack(pop)
static_assert(sizeof(sensor_mode_t) == 32 && sizeof(sensor_readout_entry) == 26 && sizeof(sensor_status_t) == 376 &&
              sizeof(sensor_raw_mode_t) == 32);

constexpr int SENSOR_MODES = 23;
constexpr int SENSOR_ZOOM_STEPS = 61;
constexpr int SENSOR_MATRIX_ROWS = 34;
constexpr int SENSOR_MATRIX_COLUMNS = 23;
constexpr int SENSOR_READOUT_TABLES = 15;

struct sensor_param_block_t {
  uint32_t last_step[2];   // both 60
  sensor_readout_entry* tables[SENSOR_READOUT_TABLES];
};

struct sensor_mode_info_t {
  uint32_t exposure_num, exposure_den;
  int32_t exposure_value;   // APEX time value x 1000
  uint32_t scale;           // 1000
  uint32_t gain_db_q10;     // gain in dB x 1024
  uint32_t spare[2];
  uint8_t mode;
  uint8_t binning;
  uint16_t frame_rate;
  uint16_t target_frame_rate;
  uint16_t shutter_index;
  sensor_readout_entry* table;
};

struct sensor_agc_info_t {
  uint16_t zero, entries, per_doubling, unity_index, highest_index, highest_db, highest_gain, lowest_index, lowest_db,
      lowest_gain;
};

struct sensor_properties_t {
  uint16_t v[13];
};

struct sensor_eshutter_entry {
  uint8_t a, b;
  uint32_t c, d;
};

struct sensor_trigger_pulse {
  uint8_t flag_a, flag_b;
  uint16_t value1, value2;
};

// The driver's state, shared by both halves of the driver.
struct sensor_state_t {
  uint8_t status_built;
  uint8_t regs_loaded;
  uint8_t still_capture;   // the value for 0x3b00
  uint8_t mode;
  uint8_t vts[2], hts[2], r3621, r370d, extra[2];   // shadows: 0x380e-f, 0x380c-d, 0x3621, 0x370d, 0x350c-d
  uint8_t zoom_arg;
  uint16_t zoom_step;
  uint16_t gain_index;
  int16_t gain_log;   // log2 x 1000
  uint16_t gain_db;
  uint16_t shutter_index;
  volatile uint32_t vsync_count;
  uint8_t status_copied;
  uint32_t line_time_ns;
  uint32_t vsync_wait;
  sensor_eshutter_entry eshutter[3];
};

// ---- Tables (ov5653_tables.cpp) ----
extern const sensor_mode_t sensor_modes[SENSOR_MODES];
extern const sensor_raw_mode_t sensor_raw_modes[3];
struct sensor_matrix_row {
  uint16_t reg;
  uint16_t values[SENSOR_MATRIX_COLUMNS];
};
extern const sensor_matrix_row sensor_matrix[SENSOR_MATRIX_ROWS];
uint8_t sensor_matrix_value(uint16_t reg, int column);   // the row's value for column 1-23 (0 for no row)
struct sensor_reg_value {
  uint16_t reg;
  uint8_t value;
};
extern const sensor_reg_value sensor_init_regs[];
extern const size_t sensor_init_reg_count;
// The readout tables the parameter block points at (writable: the flip update rewrites the pattern).
sensor_param_block_t sensor_default_param_block();

// ---- Register access ----
constexpr uint32_t SENSOR_I2C_WRITE = 0x6c, SENSOR_I2C_READ = 0x6d;
constexpr uint16_t SENSOR_CHIP_ID = 0x51;
void sensor_write_reg(uint16_t reg, uint8_t value);
int sensor_read_reg(uint16_t reg, uint8_t* value);
int sensor_read_chip_id(uint16_t* id);

// ---- The pipeline's operations ----
int sensor_init(int mode);
int set_sensor_mode(int mode);
int sensor_get_status(sensor_status_t* out);
int sensor_set_status(const sensor_status_t* in);
int sensor_get_mode_info(sensor_mode_info_t* out);
int sensor_get_mode_desc(int raw_mode, uint32_t out[11]);
int sensor_get_capture_window(uint8_t* flag, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h);
int sensor_get_param_block(sensor_param_block_t* out);
int sensor_set_param_block(const sensor_param_block_t* in);
int sensor_set_zoom_index(uint16_t step, uint8_t arg);
int sensor_apply_readout_nowait(uint16_t step);
int sensor_set_output_size(uint16_t width, uint16_t height);
int sensor_select_still_slot(const uint8_t* record);
int sensor_update_binning(int flag);
int sensor_get_mode_binning(uint8_t* mode, uint8_t* binning);
int sensor_set_pattern(uint32_t value);
void ov5653_update_flip_pattern();
int sensor_get_board_config(uint8_t out[15]);
void sensor_calc_line_time(int setting);
int sensor_command(uint32_t code, void* arg, uint32_t value);
int set_ov5653_skip_bin();
// Stubs the pipeline calls unconditionally.
int sensor_still_begin();
void sensor_still_end();
int sensor_low_power_on();
int sensor_low_power_off();
int sensor_get_aux_info(uint32_t* a, uint32_t* b);
int sensor_get_cal_param(void* out);
void sensor_frame_hook();
int sensor_query();
int sensor_optional_op(int which);

// ---- Exposure, gain, frame rate (ov5653_exp.cpp) ----
constexpr int SENSOR_SHUTTER_INDICES = 2048;
constexpr int SENSOR_GAIN_ENTRIES = 97;
struct sensor_gain_entry {
  uint16_t linear;   // gain x 256
  int16_t log;       // log2 x 1000
  uint16_t r350a, r350b;
};
struct sensor_fraction_entry {
  uint16_t code;
  int16_t log;   // log2 of the time in seconds x 1000
};
extern const std::array<uint32_t, SENSOR_SHUTTER_INDICES> sensor_exposure_time;   // microseconds x 512
extern const std::array<sensor_fraction_entry, SENSOR_SHUTTER_INDICES> sensor_exposure_fraction;
extern const std::array<sensor_gain_entry, SENSOR_GAIN_ENTRIES> sensor_gain_table;

int sensor_set_shutter(int setting, int index);
int sensor_set_shutter_time(int setting, uint32_t time);
int sensor_get_shutter_index(uint16_t* out);
int sensor_get_shutter_time(int index, uint32_t* out);
int sensor_get_shutter_fraction(int index, uint32_t* num, uint32_t* den);
int sensor_get_properties(sensor_properties_t* out);
int sensor_set_agc_index(int index);
int sensor_get_agc_index(uint16_t* out);
int sensor_set_agc_db(int db);
int sensor_get_agc_db(uint16_t* out);
int sensor_set_agc_gain(int gain);
int sensor_get_agc_gain(uint16_t* out);
int sensor_get_agc_info(sensor_agc_info_t* out);
int sensor_get_ev_of_agc_index(int index, int16_t* out);
int sensor_restore_exposure();
int sensor_set_frame_rate(int mode, uint32_t fps);
int sensor_get_frame_rate_lines(int mode, uint32_t fps, uint16_t* hts, uint16_t* extra);
int sensor_set_capture_mode(uint32_t first, uint32_t setting);
int sensor_write_capture_regs(int a, int b);
void sensor_config_trigger_gpio(int value);
void sensor_set_trigger_gpio(int value);
int sensor_set_trigger_pulse(const sensor_trigger_pulse* pulse);
int sensor_get_eshutter_entry(int index, sensor_eshutter_entry* out);

// ---- Shared between the two halves ----
extern sensor_state_t sensor_state;
extern sensor_mode_info_t sensor_mode_info;
extern sensor_agc_info_t sensor_agc_info;
void sensor_init_agc_info();
// The frame-rate stretch that every readout change re-applies while the current and target rates differ.
void sensor_apply_frame_stretch(int mode, uint32_t fps);
// The readout entry at the current zoom step of the current table (null before a table is chosen).
const sensor_readout_entry* sensor_current_entry();
// Where pixel (0, 0) of a readout column (1-23) lies in the full readout's pixels, and how many array
// pixels one of its pixels spans (2 for the binned columns); -1 for no such column.
int sensor_column_geometry(uint8_t column, int16_t* x, int16_t* y, uint16_t* step_x, uint16_t* step_y);
uint8_t sensor_board_trigger_gpio();
// The interrupt line of the sensor's frame start (a GPIO line; shared), 0 when the board has none.
uint32_t sensor_frame_start_line();
// Test access.
const sensor_status_t& sensor_status_record();
