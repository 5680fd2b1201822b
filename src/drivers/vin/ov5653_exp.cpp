// OV5653 exposure, gain and frame-rate control: the logarithmic shutter and gain indices and their
// tables, the frame-rate stretch for slow shutter, and the still-capture and trigger hooks.
//
// Shutter index i stands for 8 s x 2^(-i/128). The exposure-time table holds that time in
// microseconds x 512, but the indices nearest the standard times of flicker-free and video exposures
// hold those times exactly, and the shortest indices grow longer by up to 9 % (the sensor's shortest
// exposures cannot go below a few lines). Gain index g stands for 2^((96 - g)/16) (index 0 keeps the
// sensor's maximum, x62).
#include <cmath>
#include <cstring>

#include "ov5653.h"
#include "src/drivers/soc/drv_print.h"
#include "src/drivers/soc/gpio.h"
#include "vin.h"

// Starts out zeroed. Until sensor_init_agc_info copies AGC_INFO in, highest_index is 0, so
// apply_agc_index refuses every index.
sensor_agc_info_t sensor_agc_info;

namespace {

constexpr double INDEX0_US512 = 4096000000.0;   // 8 s
constexpr double STILL_PIXEL_CLOCK = 95904096.0;
// Exposure times held exactly: {index, microseconds x 512}.
struct snapped_time {
  int index;
  uint32_t us512;
};
// Each entry lies between the rule's values for the neighbouring indices, so the table keeps
// falling: 8533333 at index 1140 is 16666.7 microseconds, 1/60 s. sensor_set_shutter_time's search
// needs that order, so an added entry must keep it.
constexpr snapped_time SNAPPED[] = {{850, 40960000},  {884, 34133333}, {978, 20480000}, {1012, 17066667},
                                    {1106, 10240000}, {1140, 8533333}, {1234, 5120000}, {1268, 4266667}};
constexpr int TAIL_FIRST = 1920;         // the tail's first index, still on the rule
constexpr uint32_t LAST_US512 = 68526;   // index 2047

std::array<uint32_t, SENSOR_SHUTTER_INDICES> build_times() {
  std::array<uint32_t, SENSOR_SHUTTER_INDICES> t{};
  for (int i = 0; i < SENSOR_SHUTTER_INDICES; i++)
    t[i] = static_cast<uint32_t>(std::lround(INDEX0_US512 * std::exp2(-i / 128.0)));
  for (const snapped_time& s : SNAPPED) t[s.index] = s.us512;
  double rule_last = INDEX0_US512 * std::exp2(-2047 / 128.0);
  // About 1.09: the rule gives some 62839 at index 2047, against the 68526 wanted.
  double stretch = LAST_US512 / rule_last;
  for (int i = TAIL_FIRST; i < SENSOR_SHUTTER_INDICES; i++) {
    // k runs from 0 at index 1920 to 1 at 2047, so the stretch fades in with no jump. It grows by
    // less per index than the rule falls, so the times still decrease strictly.
    double k = static_cast<double>(i - TAIL_FIRST) / (SENSOR_SHUTTER_INDICES - 1 - TAIL_FIRST);
    t[i] = static_cast<uint32_t>(std::lround(INDEX0_US512 * std::exp2(-i / 128.0) * std::pow(stretch, k)));
  }
  return t;
}

// Nominal time codes: seconds as m/10 from 1 s up, 10/m below 1 s down to 1/100 s, 1/m below.
constexpr uint16_t CODE_TENTHS = 0x4000, CODE_RECIPROCAL = 0x8000, CODE_TEN_OVER = 0xc000;
constexpr uint16_t CODE_VALUE = 0x3fff;

// Codes come from the unsnapped rule: index 1012 gives 10 / t = 299.87, floored to 299, which
// decode_fraction rounds to 300. The 1e-9 terms keep rounding error from pushing an exact value,
// such as 1 s at index 384, into the wrong class or down by one. The largest number stored, 8147
// at index 2047, fits the 14 bits below the class tag.
std::array<sensor_fraction_entry, SENSOR_SHUTTER_INDICES> build_fractions() {
  std::array<sensor_fraction_entry, SENSOR_SHUTTER_INDICES> f{};
  for (int i = 0; i < SENSOR_SHUTTER_INDICES; i++) {
    double t = 8.0 * std::exp2(-i / 128.0);
    uint16_t code;
    if (t >= 1.0 - 1e-9)
      code = static_cast<uint16_t>(CODE_TENTHS | std::lround(t * 10));
    else if (t >= 0.01)
      code = static_cast<uint16_t>(CODE_TEN_OVER | static_cast<uint16_t>(std::floor(10 / t + 1e-9)));
    else
      code = static_cast<uint16_t>(CODE_RECIPROCAL | static_cast<uint16_t>(std::floor(1 / t + 1e-9)));
    f[i] = sensor_fraction_entry{code, static_cast<int16_t>(std::lround(3000 - i * 1000.0 / 128))};
  }
  return f;
}

std::array<sensor_gain_entry, SENSOR_GAIN_ENTRIES> build_gains() {
  std::array<sensor_gain_entry, SENSOR_GAIN_ENTRIES> g{};
  for (int i = 0; i < SENSOR_GAIN_ENTRIES; i++) {
    // n counts sixteenths of a doubling above unity; c is the whole doublings and f the rest.
    // Inside a doubling the gain grows linearly, by (16 + f) / 16. Index 70 gives n = 26, c = 1, f
    // = 10: register value 0x1a, linear 832 (x3.25), log 1700.
    int n = 96 - i, c = n / 16, f = n % 16;
    uint32_t reg = static_cast<uint32_t>(((1 << c) - 1) << 4 | f);
    double linear = 256.0 * (1 << c) * (16 + f) / 16;
    g[i] = sensor_gain_entry{static_cast<uint16_t>(linear),
                             static_cast<int16_t>(std::lround(1000 * std::log2(linear / 256))),
                             static_cast<uint16_t>(reg >> 8), static_cast<uint16_t>(reg & 0xff)};
  }
  // The rule would give x64 here. The entry instead repeats index 1's values, x62 with register
  // value 0x1ff.
  g[0] = sensor_gain_entry{15872, 5954, 0x01, 0xff};
  return g;
}

// The index rises as the gain falls: highest_index 96 is unity gain, while highest_db and
// highest_gain belong to the low end of the table. The gain limits are log2 x 1000, not linear
// factors.
constexpr sensor_agc_info_t AGC_INFO = {0, 97, 16, 96, 96, 35, 5954, 0, 0, 0};
// 0x4050 and 0x9fd3 are the fraction codes of the first and last shutter index (8 s and 1/8147 s),
// so they must follow any change to build_fractions. 1268 down to 884 are indices from SNAPPED.
constexpr uint16_t PROPERTIES[13] = {2048, 128, 0x4050, 0x9fd3, 8, 1268, 1234, 1140, 1106, 1012, 978, 884, 512};

uint16_t shadow16(const uint8_t v[2]) { return static_cast<uint16_t>(v[0] << 8 | v[1]); }

void decode_fraction(uint16_t code, uint32_t* num, uint32_t* den) {
  uint32_t m = code & CODE_VALUE;
  // CODE_TEN_OVER has both tag bits set, so it also serves as the mask that isolates the class.
  switch (code & CODE_TEN_OVER) {
    case 0:
      *num = m;
      *den = 1;
      break;
    case CODE_TENTHS:
      if (m % 10 == 0) {
        *num = m / 10;
        *den = 1;
      } else {
        *num = m;
        *den = 10;
      }
      break;
    case CODE_RECIPROCAL:
      *num = 1;
      *den = m;
      break;
    default:
      if (m % 10 == 0) {
        *num = 1;
        *den = m / 10;
      } else {
        uint32_t d = m;
        // Near-misses of common times are pulled onto them, since the codes were floored from the
        // unsnapped rule: 599 at index 1140 becomes 10/600, that is 1/60 s. The fraction is left
        // unreduced.
        if (m >= 61 && m <= 99)
          d = 80;
        else if (m >= 131 && m <= 169)
          d = 150;
        else if (m >= 181 && m <= 219)
          d = 200;
        else if (m >= 281 && m <= 319)
          d = 300;
        else if (m >= 581 && m <= 619)
          d = 600;
        *num = 10;
        *den = d;
      }
      break;
  }
}

// Line time in microseconds x 512 for the setting.
uint32_t line_us512(int setting) {
  sensor_calc_line_time(setting);
  return static_cast<uint32_t>(static_cast<uint64_t>(sensor_state.line_time_ns) * 512 / 1000);
}

// Touches the two gain registers alone. apply_agc_index surrounds it with 0x3613, 0x3621 and
// 0x3212; the dB and log-gain setters call it by itself.
void write_gain_regs(const sensor_gain_entry& e) {
  sensor_write_reg(0x350a, static_cast<uint8_t>(e.r350a));
  sensor_write_reg(0x350b, static_cast<uint8_t>(e.r350b));
}

// Steps 1-4 of the gain index, shared with the restore.
int apply_agc_index(int index) {
  // Index 0 is refused here although the table has an entry for it.
  if (index == 0 || index < sensor_agc_info.lowest_index || index > sensor_agc_info.highest_index) return -1;
  int entry = index;
  uint8_t r3613 = 0x44, r3621;
  if (sensor_mode_info.binning == 0) {
    const sensor_readout_entry* e = sensor_current_entry();
    r3621 = sensor_matrix_value(0x3621, e ? e->column : 1);
  } else if (index >= 81) {
    r3621 = sensor_state.r3621 | 0x40;
  } else if (index >= 65) {
    entry = index + 16;
    r3621 = sensor_state.r3621 & ~0x40;
  } else {
    entry = index + 32;
    r3621 = sensor_state.r3621 & ~0x40;
    r3613 = 0xc4;
  }
  // The gain writes sit between this write to 0x3212 and the two that follow them; a register that
  // belongs to the same change goes inside that span.
  sensor_write_reg(0x3212, 0x00);
  sensor_write_reg(0x3613, r3613);
  sensor_write_reg(0x3621, r3621);
  write_gain_regs(sensor_gain_table[entry]);
  sensor_write_reg(0x3212, 0x10);
  sensor_write_reg(0x3212, 0xa0);
  // The records take the requested index, not the shifted entry, so callers see the total gain. At
  // 6 dB per doubling, index 70 has log 1700, giving 10 dB and 10444 in dB x 1024.
  int log = sensor_gain_table[index].log;
  sensor_state.gain_index = static_cast<uint16_t>(index);
  sensor_state.gain_log = static_cast<int16_t>(log);
  sensor_state.gain_db = static_cast<uint16_t>(log * 6 / 1000);
  sensor_mode_info.gain_db_q10 = static_cast<uint32_t>(log * 6144 / 1000);
  return 0;
}

void store_gain(int index, int log, int db) {
  sensor_state.gain_index = static_cast<uint16_t>(index);
  sensor_state.gain_log = static_cast<int16_t>(log);
  sensor_state.gain_db = static_cast<uint16_t>(db);
}

}   // namespace

// These three tables are filled at static initialisation, so another file's static initialiser
// must not rely on them.
const std::array<uint32_t, SENSOR_SHUTTER_INDICES> sensor_exposure_time = build_times();
const std::array<sensor_fraction_entry, SENSOR_SHUTTER_INDICES> sensor_exposure_fraction = build_fractions();
const std::array<sensor_gain_entry, SENSOR_GAIN_ENTRIES> sensor_gain_table = build_gains();

void sensor_init_agc_info() { sensor_agc_info = AGC_INFO; }

// Setting 0 uses the current mode's pixel clock, any other the still clock. With hts 2000 the
// still clock gives 20854 ns. A zero clock leaves the previous line time in place.
void sensor_calc_line_time(int setting) {
  double pixel_clock =
      setting == 0 ? static_cast<double>(sensor_modes[sensor_state.mode].pixel_clock) : STILL_PIXEL_CLOCK;
  if (pixel_clock <= 0) return;
  sensor_state.line_time_ns = static_cast<uint32_t>(shadow16(sensor_state.hts) * (1000000000.0 / pixel_clock));
}

// Turns the table time into whole lines, fits them to the frame, then writes them. With a 20854 ns
// line (10677 in table units), index 1140 gives 8533333 / 10677 = 799 lines. Index 0 is rejected.
int sensor_set_shutter(int setting, int index) {
  if (index <= 0 || index >= SENSOR_SHUTTER_INDICES) return -1;
  uint32_t line = line_us512(setting);
  if (line == 0) return -1;
  uint32_t lines = sensor_exposure_time[index] / line;
  uint32_t vts = shadow16(sensor_state.vts);
  if (setting == 0) {
    uint32_t frame = vts;
    // Differing rates mean the frame has been stretched, so the extra lines count towards the
    // limit; the exposure must end 4 lines before the frame does.
    if (sensor_mode_info.frame_rate != sensor_mode_info.target_frame_rate) frame += shadow16(sensor_state.extra);
    if (lines > frame - 4) lines = frame - 4;
  } else if (lines > vts) {
    // A still exposure longer than the frame lengthens the frame instead of being cut. With vts
    // 1000 and 1500 lines, 500 extra lines are added and 1496 exposed, keeping the 4-line margin.
    uint32_t extra = lines - vts;
    sensor_write_reg(0x350c, static_cast<uint8_t>(extra >> 8));
    sensor_write_reg(0x350d, static_cast<uint8_t>(extra));
    lines -= 4;
  } else if (lines > vts - 4) {
    lines = vts - 4;
  }
  // The registers hold lines x 16 across three bytes: 799 (0x31f) is written as 0x00, 0x31, 0xf0.
  sensor_write_reg(0x3500, static_cast<uint8_t>(lines >> 12));
  sensor_write_reg(0x3501, static_cast<uint8_t>(lines >> 4));
  sensor_write_reg(0x3502, static_cast<uint8_t>((lines & 0xf) << 4));
  // The records describe the requested index even when the line count was cut to fit the frame.
  decode_fraction(sensor_exposure_fraction[index].code, &sensor_mode_info.exposure_num, &sensor_mode_info.exposure_den);
  sensor_mode_info.exposure_value = -sensor_exposure_fraction[index].log;
  sensor_mode_info.scale = 1000;
  sensor_mode_info.shutter_index = static_cast<uint16_t>(index);
  sensor_state.shutter_index = static_cast<uint16_t>(index);
  return 0;
}

// Binary search for the nearest entry, with time in microseconds x 512. The table decreases, so a
// shorter time moves the search to higher indices.
int sensor_set_shutter_time(int setting, uint32_t time) {
  int low = 0, mid = 1024, high = SENSOR_SHUTTER_INDICES - 1;
  int index = -1;
  while (high - low > 1) {
    uint32_t t = sensor_exposure_time[mid];
    if (t == time) {
      index = mid;
      break;
    }
    if (t < time) {
      high = mid;
      mid = (low + mid) / 2;
    } else {
      low = mid;
      mid = (high + mid) / 2;
    }
  }
  if (index < 0) {
    // Signed 64-bit differences let a time beyond either end come out negative and pick that end.
    // A tie takes the longer exposure. Times nearest 8 s resolve to index 0, which
    // sensor_set_shutter refuses.
    int64_t to_high = static_cast<int64_t>(time) - sensor_exposure_time[high];
    int64_t to_low = static_cast<int64_t>(sensor_exposure_time[low]) - time;
    index = to_high < to_low ? high : low;
  }
  return sensor_set_shutter(setting, index);
}

int sensor_get_shutter_index(uint16_t* out) {
  *out = sensor_state.shutter_index;
  return 0;
}

int sensor_get_shutter_time(int index, uint32_t* out) {
  // Any index out of range, negative ones included, reads the shortest time rather than failing,
  // unlike sensor_get_shutter_fraction.
  if (index < 0 || index >= SENSOR_SHUTTER_INDICES) index = SENSOR_SHUTTER_INDICES - 1;
  *out = sensor_exposure_time[index];
  return 0;
}

int sensor_get_shutter_fraction(int index, uint32_t* num, uint32_t* den) {
  if (index < 0 || index >= SENSOR_SHUTTER_INDICES) return -1;
  decode_fraction(sensor_exposure_fraction[index].code, num, den);
  return 0;
}

int sensor_get_properties(sensor_properties_t* out) {
  std::memcpy(out->v, PROPERTIES, sizeof PROPERTIES);
  return 0;
}

int sensor_set_agc_index(int index) { return apply_agc_index(index); }

int sensor_get_agc_index(uint16_t* out) {
  *out = sensor_state.gain_index;
  return 0;
}

int sensor_set_agc_db(int db) {
  if (db < sensor_agc_info.lowest_db || db > sensor_agc_info.highest_db || db % 3 != 0) return -1;
  // Each 3 dB is exactly 8 indices, hence the multiple-of-3 check: 12 dB gives 96 - 32 = 64, which
  // is x4.
  int index = 96 - (16 * db) / 6;
  write_gain_regs(sensor_gain_table[index]);
  store_gain(index, sensor_gain_table[index].log, db);
  sensor_mode_info.gain_db_q10 = static_cast<uint32_t>(db * 1024);
  return 0;
}

int sensor_get_agc_db(uint16_t* out) {
  *out = sensor_state.gain_db;
  return 0;
}

// The gain argument is log2 x 1000. The loop stops at the first entry not above it, so the request
// is rounded down: 1500 selects index 74, whose log is 1459.
int sensor_set_agc_gain(int gain) {
  if (gain < sensor_agc_info.lowest_gain || gain > sensor_agc_info.highest_gain) return -1;
  int index = 0;
  while (index < SENSOR_GAIN_ENTRIES - 1 && sensor_gain_table[index].log > gain) index++;
  write_gain_regs(sensor_gain_table[index]);
  int log = sensor_gain_table[index].log;
  store_gain(index, log, log * 6 / 1000);
  sensor_mode_info.gain_db_q10 = static_cast<uint32_t>(log * 6144 / 1000);
  return 0;
}

int sensor_get_agc_gain(uint16_t* out) {
  *out = static_cast<uint16_t>(sensor_state.gain_log);
  return 0;
}

int sensor_get_agc_info(sensor_agc_info_t* out) {
  *out = sensor_agc_info;
  return 0;
}

int sensor_get_ev_of_agc_index(int index, int16_t* out) {
  if (index < 0 || index >= SENSOR_GAIN_ENTRIES) {
    *out = static_cast<int16_t>(0xffff);
    printk("Non-valid ev index.");
    return -1;
  }
  *out = sensor_gain_table[index].log;
  return 0;
}

// Replays the recorded indices through the usual paths, so the line count follows the present line
// time and frame length, and the gain split the present binning. The result is that of the gain
// step.
int sensor_restore_exposure() {
  sensor_set_shutter(0, sensor_mode_info.shutter_index);
  return apply_agc_index(sensor_state.gain_index);
}

namespace {
// The stretch factor for a target rate from the mode's nominal rate, and whether it is one.
int stretch_factor(int mode, uint32_t fps, bool* known) {
  uint32_t nominal = mode >= 0 && mode < SENSOR_MODES ? sensor_modes[mode].frame_rate : 0;
  struct pair {
    uint32_t fps;
    int k;
  };
  // Rates 8 and 4 stand for 7.5 and 3.75, the nominal 30 divided by 4 and 8. Both lists need the
  // same length, because the conditional expression in the loop below picks between two arrays of
  // one type.
  static constexpr pair FROM_30[] = {{30, 1}, {15, 2}, {8, 4}, {4, 8}};
  static constexpr pair FROM_60[] = {{60, 1}, {30, 2}, {15, 4}, {8, 8}};
  *known = true;
  // Modes with another nominal rate are never stretched and count as known, so no message is
  // printed.
  if (nominal != 30 && nominal != 60) return 1;
  for (const pair& p : nominal == 30 ? FROM_30 : FROM_60)
    if (p.fps == fps) return p.k;
  *known = false;
  return 1;
}
}   // namespace

void sensor_apply_frame_stretch(int mode, uint32_t fps) {
  bool known;
  int k = stretch_factor(mode, fps, &known);
  if (!known) printk("====This frame rate not supported====");
  // The frame becomes k times vts: from 30 to 15 fps, k is 2 and a vts of 1000 gets 1000 extra
  // lines. An unsupported rate gives k = 1, which clears the stretch. The product has to fit 16
  // bits, so at k = 8 vts may be at most 9362.
  auto extra = static_cast<uint16_t>((k - 1) * shadow16(sensor_state.vts));
  sensor_write_reg(0x350c, static_cast<uint8_t>(extra >> 8));
  sensor_write_reg(0x350d, static_cast<uint8_t>(extra));
}

int sensor_set_frame_rate(int mode, uint32_t fps) {
  sensor_apply_frame_stretch(mode, fps);
  // sensor_set_shutter compares this with frame_rate to decide whether the extra lines count.
  sensor_mode_info.target_frame_rate = static_cast<uint16_t>(fps);
  printk("*~ OV5653 slow shutter ~*");
  return 0;
}

// Works out the same extra lines as sensor_apply_frame_stretch but writes no register; an
// unsupported rate yields 0 extra lines and still returns 0.
int sensor_get_frame_rate_lines(int mode, uint32_t fps, uint16_t* hts, uint16_t* extra) {
  bool known;
  int k = stretch_factor(mode, fps, &known);
  *hts = shadow16(sensor_state.hts);
  *extra = static_cast<uint16_t>((k - 1) * shadow16(sensor_state.vts));
  return 0;
}

int sensor_set_capture_mode(uint32_t, uint32_t setting) {
  // Settings 1, 2 and 3 give 0, 4 and 8. Only the state changes here; sensor_write_capture_regs
  // sends it, so setting 2 reaches 0x3b00 as 0x84.
  sensor_state.still_capture = static_cast<uint8_t>((setting - 1) * 4);
  return 0;
}

int sensor_write_capture_regs(int a, int b) {
  sensor_write_reg(0x3b00, a == 1 && b == 1 ? static_cast<uint8_t>(sensor_state.still_capture | 0x80) : 0);
  return 0;
}

// 0 hands the line to its hardware function and 1 makes it a software output, which
// sensor_set_trigger_gpio needs to drive the level. Other values change nothing.
void sensor_config_trigger_gpio(int value) {
  if (value == 0)
    gpio_set_func(sensor_board_trigger_gpio(), GPIO_FUNC_HW);
  else if (value == 1)
    gpio_set_func(sensor_board_trigger_gpio(), GPIO_FUNC_SW_OUTPUT);
}

void sensor_set_trigger_gpio(int value) {
  if (value == 0)
    gpio_clr(sensor_board_trigger_gpio());
  else if (value == 1)
    gpio_set(sensor_board_trigger_gpio());
  else
    printk("== enable is not correct");
}

int sensor_set_trigger_pulse(const sensor_trigger_pulse* p) {
  vin_trigger t{p->flag_a, p->flag_b, p->value1, p->value2};
  // The board's GPIO line selects the trigger unit: 9 goes to trigger 0 and 10 to trigger 1. On
  // any other line a message is printed and the result is still 0.
  uint8_t line = sensor_board_trigger_gpio();
  if (line == 9)
    vin_set_trigger0(t);
  else if (line == 10)
    vin_set_trigger1(t);
  else
    printk("== trigger is not correct");
  return 0;
}

int sensor_get_eshutter_entry(int index, sensor_eshutter_entry* out) {
  // An index outside 0 to 2 reads entry 0 instead of failing.
  if (index < 0 || index > 2) index = 0;
  *out = sensor_state.eshutter[index];
  return 0;
}
