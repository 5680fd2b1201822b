// ADV7403 video decoder driver.
#include "adv7403.h"

#include <cstring>

#include "kernel.h"
#include "src/drivers/periph/idc.h"
#include "src/drivers/soc/drv_print.h"
#include "src/drivers/soc/rct.h"
#include "vin.h"
#include "src/drivers/vout/vdev.h"

// Runs the video decoder over I2C and keeps what is known about it in one shared record.
// adv7403_set_mode programs the clocks, resets the chip, writes one column of a register table and
// starts the capture window from the mode's record. adv7403_detect_standard measures the input and
// looks it up in STD_TABLE, while adv7403_get_lock_status follows the interrupt flags; both update
// the same status bits. A mode has to be set first, because until set_up_once has run these two
// return ADV7403_NOT_SET_UP.
adv7403_state_t adv7403_state;

// One register with its value for up to four columns. Tables with two columns leave the other
// values 0, so a column number must suit its table.
struct adv7403_reg_row {
  uint16_t reg;
  uint16_t values[4];
};

namespace {

constexpr int ADV_I2C_INSTANCE = 0;
constexpr int ADV_I2C_PROTOCOL = 2;   // 8-bit register, 8-bit value

// Registers.
constexpr uint8_t R_INPUT = 0x00;
constexpr uint8_t R_AUTODETECT = 0x07;
constexpr uint8_t R_MAP_SELECT = 0x0e;
constexpr uint8_t MAP_SECOND = 0x20;
constexpr uint8_t R_POWER = 0x0f;
constexpr uint8_t POWER_RESET = 0x80;
constexpr uint8_t R_STATUS1 = 0x10;
constexpr uint8_t R_CVBS_POLARITY = 0x37;   // bit 3
constexpr uint8_t R_COMP_POLARITY = 0x7c;   // bit 5
constexpr uint8_t R_STD_DONE = 0x86;
constexpr uint8_t R_MEASURE = 0xb1;   // 0xb1-0xb4
constexpr uint8_t MEASURE_VALID = 0x80;
constexpr uint8_t MEASURE_ABSENT = 0x43;
constexpr uint8_t R_RATE = 0xca;   // 0xca-0xcb
// Second map.
constexpr uint8_t R2_INT_CONFIG = 0x40;
constexpr uint8_t R2_INT_STATUS1 = 0x42, R2_INT_CLEAR1 = 0x43, R2_INT_MASK1 = 0x44;
constexpr uint8_t R2_INT_CLEAR2 = 0x47, R2_INT_MASK2 = 0x48, R2_RAW_STATUS = 0x49;
constexpr uint8_t R2_INT_STATUS3 = 0x4a, R2_INT_CLEAR3 = 0x4b, R2_INT_MASK3 = 0x4c;

// Together with the 16 ms gap this bounds a wait for a measurement at about 320 ms.
constexpr int MEASURE_TRIES = 20;
constexpr int MEASURE_GAP_MS = 16;
constexpr int LOCK_TRIES = 20;

// ---- Register tables: columns as the modes use them ----

// 1 = 480p, 2 = 576p, 3 = 720p 59.94, 4 = 1080i 59.94.
constexpr adv7403_reg_row COMPONENT_A[] = {
    {0x00, {0x09, 0x09, 0x00, 0x00}}, {0x03, {0x0c, 0x0c, 0x0c, 0x0c}}, {0x05, {0x01, 0x01, 0x01, 0x01}},
    {0x06, {0x06, 0x07, 0x0a, 0x0c}}, {0x1d, {0x47, 0x47, 0x47, 0x47}}, {0x3a, {0x11, 0x11, 0x11, 0x11}},
    {0x3b, {0x81, 0x81, 0x81, 0x81}}, {0x3c, {0x5d, 0x5d, 0x5b, 0x5b}}, {0x6b, {0x82, 0x82, 0x82, 0x82}},
    {0x7b, {0x05, 0x05, 0x05, 0x05}}, {0xc9, {0x04, 0x04, 0x04, 0x04}}, {0xf4, {0x3f, 0x3f, 0x3f, 0x3f}},
    {0x86, {0x06, 0x06, 0x06, 0x06}}, {0x10, {0xff, 0xff, 0xff, 0xff}}};
// 1 = 720p 50, 2 = 1080i 50.
constexpr adv7403_reg_row COMPONENT_B[] = {
    {0x00, {0x00, 0x00}}, {0x03, {0x0c, 0x0c}}, {0x05, {0x01, 0x01}}, {0x06, {0x0a, 0x0c}}, {0x1d, {0x47, 0x47}},
    {0x3a, {0x11, 0x11}}, {0x3b, {0x81, 0x81}}, {0x3c, {0x5b, 0x5b}}, {0x6b, {0x82, 0x82}}, {0x7b, {0x05, 0x05}},
    {0x87, {0xe7, 0xe8}}, {0x88, {0xbc, 0xa5}}, {0x8f, {0x02, 0x02}}, {0x90, {0x1f, 0x1f}}, {0xc9, {0x04, 0x04}},
    {0xf4, {0x3f, 0x3f}}, {0x86, {0x06, 0x06}}, {0x10, {0xff, 0xff}}};
// 1 = 480i, 2 = 576i.
constexpr adv7403_reg_row COMPONENT_C[] = {
    {0x00, {0x09, 0x09}}, {0x03, {0x0c, 0x0c}}, {0x05, {0x00, 0x00}}, {0x06, {0x02, 0x02}}, {0x1d, {0x47, 0x47}},
    {0x3a, {0x11, 0x11}}, {0x3b, {0x81, 0x81}}, {0x3c, {0x5d, 0x5d}}, {0x6b, {0x82, 0x82}}, {0x7b, {0x05, 0x05}},
    {0xc3, {0x46, 0x46}}, {0xc9, {0x04, 0x04}}, {0xf4, {0x3f, 0x3f}}, {0x86, {0x06, 0x06}}, {0x10, {0xff, 0xff}}};
// 1 = NTSC, 2 = PAL; set A reads the first composite input, set B the fourth.
#define ADV_CVBS_ROWS(INPUT)                                                                                        \
  {0x00, {INPUT, INPUT}}, {0x03, {0x0c, 0x0c}}, {0x04, {0x77, 0x77}}, {0x05, {0x00, 0x00}}, {0x06, {0x02, 0x02}},   \
      {0x0e, {0x80, 0x80}}, {0x9c, {0x00, 0x00}}, {0x9c, {0xff, 0xff}}, {0x0e, {0x00, 0x00}}, {0x17, {0x41, 0x41}}, \
      {0x1d, {0x47, 0x47}}, {0x31, {0x02, 0x12}}, {0x3a, {0x17, 0x17}}, {0x3b, {0x81, 0x81}}, {0x3d, {0xa2, 0xa2}}, \
      {0x3e, {0x6a, 0x6a}}, {0x3f, {0xa0, 0xa0}}, {0x52, {0xcd, 0xcd}}, {0x6b, {0xc2, 0xc2}}, {0x7b, {0x06, 0x06}}, \
      {0x86, {0x0b, 0x0b}}, {0x8f, {0x77, 0x77}}, {0x90, {0x1c, 0x1c}}, {0xb5, {0x8b, 0x8b}}, {0xc3, {0x56, 0x56}}, \
      {0xc4, {0xb4, 0xb4}}, {0xd4, {0xfb, 0xfb}}, {0xd6, {0x6d, 0x6d}}, {0xe2, {0xaf, 0xaf}}, {0xe3, {0x00, 0x00}}, \
      {0xe4, {0xb5, 0xb5}}, {0xe8, {0xf3, 0xf3}}, {                                                                 \
    0xe9, { 0x14, 0x07 }                                                                                            \
  }
// The shared rows are a sequence, not a set: 0x0e goes to 0x80 and back to 0 around two writes of
// 0x9c, and 0x86 gets 0x0b and later 0x06. Sorting them or dropping repeats would change what the
// chip is told.
constexpr adv7403_reg_row CVBS_A[] = {ADV_CVBS_ROWS(0x00), {0x86, {0x06, 0x06}}, {0x10, {0xff, 0xff}}};
constexpr adv7403_reg_row CVBS_B[] = {
    ADV_CVBS_ROWS(0x03), {0xea, {0x3c, 0x3c}}, {0x86, {0x06, 0x06}}, {0x10, {0xff, 0xff}}};
#undef ADV_CVBS_ROWS
// write_table takes its length from the array, so a lost row would go unnoticed without this
// check. The composite sets share 33 rows; set A adds 2 and set B adds 3.
static_assert(sizeof COMPONENT_A / sizeof COMPONENT_A[0] == 14 && sizeof COMPONENT_B / sizeof COMPONENT_B[0] == 18 &&
              sizeof COMPONENT_C / sizeof COMPONENT_C[0] == 15 && sizeof CVBS_A / sizeof CVBS_A[0] == 35 &&
              sizeof CVBS_B / sizeof CVBS_B[0] == 36);

constexpr adv7403_mode_t mode(uint8_t input, uint8_t scan, uint8_t rate, uint8_t format, uint16_t lt, uint16_t ft,
                              uint16_t x, uint16_t y, uint16_t w, uint16_t h, uint16_t code) {
  // The bt656 flag is derived: it is 1 just for composite input (2).
  return adv7403_mode_t{input, static_cast<uint8_t>(input == 2), scan, rate, format, 0, lt, ft, x, y, w, h, code};
}
struct mode_def {
  uint8_t number;
  adv7403_mode_t record;
  uint32_t clock;
};
// Each clock is line total times frame total times frame rate: mode 1 gives 2200 x 1125 x 29.97 =
// 74175824, mode 19 gives 864 x 625 x 50 = 27000000. Heights of interlaced modes are per field, so
// mode 1 has 540 lines, while the frame total counts the whole frame. Keep the three in step when
// adding a mode.
constexpr mode_def MODES[] = {
    {1, mode(1, 1, 0, 2, 2200, 1125, 188, 20, 1920, 540, 15), 74175824},
    {2, mode(1, 2, 1, 2, 1650, 750, 220, 22, 1280, 720, 11), 74175824},
    {3, mode(1, 2, 1, 2, 858, 525, 52, 32, 720, 480, 37), 27000000},
    {4, mode(1, 1, 0, 1, 858, 525, 122, 18, 720, 240, 23), 13500000},
    {15, mode(2, 1, 0, 1, 1716, 525, 0, 12, 1440, 240, 17), 27000000},
    {17, mode(1, 1, 25, 2, 2640, 1125, 188, 20, 1920, 540, 15), 74250000},
    {18, mode(1, 2, 50, 2, 1980, 750, 220, 22, 1280, 720, 11), 74250000},
    {19, mode(1, 2, 50, 2, 864, 625, 62, 38, 720, 576, 43), 27000000},
    {20, mode(1, 1, 25, 1, 864, 625, 126, 20, 720, 288, 25), 13500000},
    {31, mode(2, 1, 25, 1, 1728, 625, 0, 12, 1440, 288, 17), 27000000},
};
constexpr uint32_t DEFAULT_CLOCK = 74175824;

// Standard identification: {mode, block length, lines per field, vertical-sync length} ranges.
struct std_entry {
  uint16_t mode, block_min, block_max, lines_min, lines_max, sync_min, sync_max;
};
// The first matching row wins, and some ranges overlap, so the order counts. Rows 15 and 4 share
// block and sync ranges and differ by line count alone: 268 lines give 4, 269 give 15. The 0xffff
// row ends the search and must stay last.
constexpr std_entry STD_TABLE[] = {
    {0, 3183, 3223, 1080, 1180, 8, 12}, {0, 3183, 3223, 1080, 1180, 3, 7},  {0, 3200, 3240, 1080, 1180, 8, 12},
    {0, 3200, 3240, 1080, 1180, 3, 7},  {1, 6360, 6440, 553, 605, 18, 22},  {1, 6360, 6440, 536, 588, 2, 8},
    {2, 4750, 4830, 730, 780, 4, 8},    {2, 4750, 4830, 730, 780, 9, 13},   {16, 3820, 3860, 1080, 1180, 8, 12},
    {16, 3820, 3860, 1080, 1180, 3, 7}, {17, 7640, 7720, 553, 605, 18, 22}, {17, 7640, 7720, 536, 588, 2, 8},
    {18, 5700, 5780, 730, 780, 4, 8},   {18, 5700, 5780, 730, 780, 9, 13},  {3, 6800, 6880, 524, 580, 4, 8},
    {19, 6870, 6950, 624, 680, 4, 8},   {15, 13640, 13800, 269, 319, 4, 8}, {4, 13640, 13800, 255, 268, 4, 8},
    {31, 13744, 13904, 318, 392, 3, 7}, {20, 13744, 13904, 305, 317, 3, 7}, {0xffff, 0, 0, 0, 0, 0, 0},
};

// v starts at 0, so a read that stores nothing gives 0; the bus status is not passed on.
uint8_t rd(uint8_t reg) {
  uint16_t v = 0;
  idc_read(ADV_I2C_INSTANCE, ADV_I2C_PROTOCOL, ADV7403_I2C_READ, reg, &v, 1);
  return static_cast<uint8_t>(v);
}

void wr(uint8_t reg, uint8_t value) {
  uint16_t v = value;
  idc_write(ADV_I2C_INSTANCE, ADV_I2C_PROTOCOL, ADV7403_I2C_WRITE, reg, &v, 1);
}

// An id of 0 means there is no mutex, and both helpers then do nothing. That is the state in which
// adv7403_init runs if it is called before set_up_once.
void lock() {
  if (adv7403_state.lock > 0) loc_mtx(adv7403_state.lock);
}
void unlock() {
  if (adv7403_state.lock > 0) unl_mtx(adv7403_state.lock);
}

// While the second map is on, the same addresses reach other registers, so a caller holds the lock
// and switches back before releasing it.
void second_map(bool on) {
  wr(R_MAP_SELECT, on ? MAP_SECOND : 0);
  dly_tsk(1);
}

// Takes the lock itself, so the caller must not hold it: an ITRON mutex cannot be locked twice by
// one task. Columns count from 1.
template <size_t N>
void write_table(int column, const adv7403_reg_row (&table)[N]) {
  lock();
  for (const adv7403_reg_row& r : table) wr(static_cast<uint8_t>(r.reg), static_cast<uint8_t>(r.values[column - 1]));
  unlock();
}

void set_up_once() {
  // Running once does more than save time: adv7403_detect_standard corrects rates in the mode
  // table, and a second copy from MODES would undo them.
  if (adv7403_state.set_up) return;
  T_CMTX cmtx{TA_INHERIT, 0};
  ER_ID id = acre_mtx(&cmtx);
  adv7403_state.lock = static_cast<int16_t>(id > 0 ? id : 0);
  std::memset(adv7403_state.modes, 0, sizeof adv7403_state.modes);
  for (const mode_def& m : MODES) adv7403_state.modes[m.number] = m.record;
  adv7403_read_reg0();
  adv7403_state.set_up = 1;
}

// Waits for a valid measurement; false after the tries or when the chip reads absent.
bool wait_measurement() {
  for (int i = 0; i < MEASURE_TRIES; i++) {
    uint8_t v = rd(R_MEASURE);
    // The absent code 0x43 has the valid bit clear, so without this test a missing input would use
    // up all the tries.
    if (v == MEASURE_ABSENT) return false;
    if (v & MEASURE_VALID) return true;
    dly_tsk(MEASURE_GAP_MS);
  }
  return false;
}

// Interlaced component modes (1, 4, 17, 20) and progressive ones (2, 3, 18, 19) differ in the two
// lowest bits. Composite modes 15 and 31 take the default word.
uint32_t control_word_class(uint32_t mode) {
  switch (mode) {
    case 1:
    case 4:
    case 17:
    case 20: return 0xd00b;
    case 2:
    case 3:
    case 18:
    case 19: return 0xd008;
    case 7:
    case 23: return 0x9000;
    case 9:
    case 10:
    case 11:
    case 12:
    case 25:
    case 26:
    case 27:
    case 28: return 0xd018;
    default: return 0x9010;
  }
}

// The packed class word as the 12-byte configuration (bit 8 from the decoder's polarity).
vin_control_config config_of(uint32_t word, bool polarity) {
  vin_control_config c{};
  c.bytes[0] = static_cast<uint8_t>(word >> 16);
  c.bytes[1] = static_cast<uint8_t>((word >> 12) & 0xf);
  static constexpr int BITS[10] = {11, 10, 9, 8, 5, 4, 3, 2, 1, 0};
  for (int i = 0; i < 10; i++) c.bytes[i + 2] = (word >> BITS[i]) & 1u;
  c.bytes[5] = polarity ? 1 : 0;
  return c;
}

}   // namespace

// Searches MODES, not the state's copy, so it works before set-up. A number without an entry gets
// the 74175824 Hz default.
uint32_t adv7403_mode_clock(uint32_t mode) {
  for (const mode_def& m : MODES)
    if (m.number == mode) return m.clock;
  return DEFAULT_CLOCK;
}

namespace {
// The registry's set-mode slot carries the mode number in its first word.
int set_mode_op(const void* mode, uint32_t arg) {
  return adv7403_set_mode(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mode)), arg);
}
}   // namespace

int vin_dec_init() {
  adv7403_register();
  return 0;
}

void adv7403_register() {
  vin_dec_dev dev{};
  // The record starts zeroed and the copy stops one byte short, so the name is terminated whatever
  // its length.
  std::strncpy(dev.name, "ADV7403", sizeof dev.name - 1);
  dev.init = adv7403_init;
  dev.set_mode = set_mode_op;
  dev.get_mode_table = adv7403_get_mode_table;
  dev.detect_standard = adv7403_detect_standard;
  dev.query = nullptr;
  dev.get_lock_status = adv7403_get_lock_status;
  vin_dec_register(&dev);
}

int adv7403_read_reg0() { return rd(R_INPUT); }

int adv7403_init() {
  // The old power value is kept so that the reset pulse changes bit 7 and leaves the other bits as
  // they were.
  uint8_t v = rd(R_POWER);
  wr(R_POWER, v | POWER_RESET);
  dly_tsk(2);
  wr(R_POWER, v & ~POWER_RESET);
  dly_tsk(5);
  lock();
  second_map(true);
  wr(R2_INT_MASK1, 0xff);
  wr(R2_INT_CLEAR1, 0x00);
  adv7403_state.int_status = rd(R2_INT_STATUS1);
  wr(R2_INT_MASK2, 0xff);
  wr(R2_INT_CLEAR2, 0x00);
  wr(R2_INT_MASK3, 0xff);
  // Neither 6 nor 7, the two values adv7403_get_lock_status compares, so the first such reading
  // after a reset counts as locked and not as a change of standard.
  adv7403_state.last_cvbs = 0x17;
  wr(R2_INT_CLEAR3, 0x00);
  rd(R2_INT_STATUS3);
  second_map(false);
  unlock();
  return 0;
}

int adv7403_set_mode(uint32_t mode, uint32_t arg) {
  set_up_once();
  uint32_t hz = adv7403_mode_clock(mode);
  rct_set_sensor_freq(hz);
  rct_set_alt_ref_freq(hz);
  // The reset comes before the table, since it would wipe registers written earlier.
  adv7403_init();
  adv7403_state.cvbs_set = 1;
  // Columns do not follow mode numbers: mode 1 takes column 4 of COMPONENT_A and mode 3 takes
  // column 1.
  switch (mode) {
    case 1: write_table(4, COMPONENT_A); break;
    case 2: write_table(3, COMPONENT_A); break;
    case 3: write_table(1, COMPONENT_A); break;
    case 19: write_table(2, COMPONENT_A); break;
    case 17: write_table(2, COMPONENT_B); break;
    case 18: write_table(1, COMPONENT_B); break;
    case 4: write_table(1, COMPONENT_C); break;
    case 20: write_table(2, COMPONENT_C); break;
    case ADV7403_MODE_NTSC:
    case ADV7403_MODE_PAL: {
      int col = mode == ADV7403_MODE_NTSC ? 1 : 2;
      if (arg == 2)
        write_table(col, CVBS_A);
      else if (arg == 3)
        write_table(col, CVBS_B);
      // cvbs_set remembers the composite set for later: it picks the polarity register below and
      // decides whether detection reports the composite or the component result. Another argument
      // writes no table and leaves it at 1.
      if (arg == 2 || arg == 3) adv7403_state.cvbs_set = static_cast<uint8_t>(arg);
      break;
    }
    default: break;
  }
  vin_reset();
  lock();
  bool polarity = adv7403_state.cvbs_set == 1 ? (rd(R_COMP_POLARITY) >> 5) & 1u : (rd(R_CVBS_POLARITY) >> 3) & 1u;
  unlock();
  vin_set_control(config_of(control_word_class(mode), polarity));
  // A number beyond the table falls back to record 0, which MODES does not fill, so its window is
  // 0 by 0.
  const adv7403_mode_t& m = adv7403_state.modes[mode < ADV7403_MODES ? mode : 0];
  uint32_t x = m.x, y = m.y, w = m.width, h = m.height;
  vin_start_window(x, y, w, h);
  return 0;
}

// The buffer must hold the whole table, 32 records of 20 bytes or 640 bytes. Before the first
// adv7403_set_mode they are zeros.
int adv7403_get_mode_table(void* buffer) {
  std::memcpy(buffer, adv7403_state.modes, sizeof adv7403_state.modes);
  return 0;
}

// Measures the component and the composite side on each call, and cvbs_set chooses the one
// returned. Both update the status bits and last_mode, with composite written last. Returns 0 with
// the mode in the output byte, or -2 with 0xff there when the chosen side found nothing. It can
// sleep for several hundred milliseconds while holding the lock.
int adv7403_detect_standard(void* out_ptr) {
  if (!adv7403_state.set_up) return ADV7403_NOT_SET_UP;
  auto* out = static_cast<uint8_t*>(out_ptr);
  lock();
  *out = 0xff;
  uint8_t component = 0xff;
  if (wait_measurement()) {
    uint8_t b1 = rd(R_MEASURE), b2 = rd(R_MEASURE + 1), b3 = rd(R_MEASURE + 2), b4 = rd(R_MEASURE + 3);
    // Scales the 14-bit count by 27000/28636 to the units of STD_TABLE. Bytes 0x9c and 0x70 hold
    // 7280, which becomes 6864 and fits mode 3 (6800-6880).
    uint32_t block = ((b1 & 0x3fu) << 8 | b2) * 27000u / 28636u;
    // The third byte is shared: its upper five bits are the sync length and its lower three head
    // the line count. So 0x32 followed by 0x0d gives sync 6 and 525 lines.
    uint32_t sync = b3 >> 3;
    uint32_t lines = (b3 & 0x7u) << 8 | b4;
    for (const std_entry* e = STD_TABLE; e->mode != 0xffff; e++) {
      if (block >= e->block_min && block <= e->block_max && lines >= e->lines_min && lines <= e->lines_max &&
          sync >= e->sync_min && sync <= e->sync_max) {
        component = static_cast<uint8_t>(e->mode);
        wr(R_STD_DONE, 0x02);
        break;
      }
    }
    // Modes 15 and 31 are the composite numbers for the same line standards, so a component match
    // is folded into its component mode, 4 or 20.
    if (component == 15) component = 4;
    if (component == 31) component = 20;
    if (component != 0xff) {
      adv7403_state.status |= ADV7403_STATUS_SYNC_LOCKED;
      adv7403_state.last_mode = component;
    } else {
      adv7403_state.status &= ~ADV7403_STATUS_SYNC_LOCKED;
    }
    if (wait_measurement()) {
      uint8_t ca = rd(R_RATE), cb = rd(R_RATE + 1);
      // Truncation matters, as just two exact results are used. A raw 1863 gives 1756.5, so 1756
      // and the 29.97 or 59.94 code; 1861 gives 1754, so 30 or 60. Other counts leave the stored
      // rate alone.
      auto count = static_cast<uint32_t>((((ca & 0x1fu) << 8) | cb) * 27 / 28.63636);
      if (component == 1 && (count == 1756 || count == 1754))
        adv7403_state.modes[1].rate = count == 1756 ? 0 : 30;
      else if ((component == 2 || component == 3) && (count == 1756 || count == 1754))
        adv7403_state.modes[component].rate = count == 1756 ? 1 : 60;
    }
  } else {
    adv7403_state.status &= ~ADV7403_STATUS_SYNC_LOCKED;
  }
  // Composite: every standard allowed, then wait for input and colour subcarrier lock.
  wr(R_AUTODETECT, 0xff);
  dly_tsk(1);
  uint8_t s = 0;
  for (int i = 0; i < LOCK_TRIES; i++) {
    s = rd(R_STATUS1);
    // Leaves early only when bits 2 and 0 are set and bit 1 is clear. The test after the loop
    // ignores bit 1, so a reading of 7 is still accepted, but after the full wait.
    if ((s & 0x7u) == 5) break;
    dly_tsk(MEASURE_GAP_MS);
  }
  adv7403_state.status &= ~ADV7403_STATUS_CVBS_LOCKED;
  uint8_t composite = 0xff;
  if ((s & 0x5u) == 5) {
    // Bits 6-4 name the standard: 0 and 1 are taken as NTSC, 2, 3, 4 and 6 as PAL, 5 and 7 as
    // neither. A status of 0x45 gives 4, so PAL.
    uint8_t std = (s >> 4) & 0x7u;
    if (std <= 1) {
      composite = ADV7403_MODE_NTSC;
      printk("NTSC signal detected!");
    } else if (std != 5 && std != 7) {
      composite = ADV7403_MODE_PAL;
      printk("PAL signal detected!");
    }
    if (composite != 0xff) {
      adv7403_state.status |= ADV7403_STATUS_CVBS_LOCKED;
      adv7403_state.last_mode = composite;
    }
  }
  uint8_t result = adv7403_state.cvbs_set != 1 ? composite : component;
  unlock();
  if (result == 0xff) return -2;
  *out = result;
  return 0;
}

int adv7403_get_lock_status() {
  if (!adv7403_state.set_up) return ADV7403_NOT_SET_UP;
  lock();
  second_map(true);
  wr(R2_INT_CONFIG, 0xf2);
  wr(R_AUTODETECT, 0xff);
  uint8_t irq = rd(R2_INT_STATUS1);
  uint8_t raw = rd(R2_RAW_STATUS);
  uint32_t st = adv7403_state.status;
  // An unlock flag wins over a lock flag raised with it. One flag of this group is cleared per
  // call, so a second one is left for the next call.
  if (irq & 0x08) {
    wr(R2_INT_CLEAR1, 0x08);
    st &= ~ADV7403_STATUS_SYNC_LOCKED;
    printk("Input is unlocked");
  } else if (irq & 0x10) {
    wr(R2_INT_CLEAR1, 0x10);
    st |= ADV7403_STATUS_SYNC_LOCKED;
  } else if (irq & 0x04) {
    wr(R2_INT_CLEAR1, 0x04);
    st |= ADV7403_STATUS_SYNC_LOCKED;
  }
  if (irq & 0x02) {
    wr(R2_INT_CLEAR1, 0x02);
    st &= ~ADV7403_STATUS_CVBS_LOCKED;
    printk("Composite Input is unlocked");
  } else if (irq & 0x01) {
    wr(R2_INT_CLEAR1, 0x01);
    st |= ADV7403_STATUS_CVBS_LOCKED;
    printk("Composite input is locked");
  }
  uint8_t s = raw & 0x17u;
  // A step between 6 and 7 since the last reading drops the composite lock for this call; the same
  // value read again restores it. Thus 6, 7, 7 reads as locked, unlocked, locked.
  if (s == 6 || s == 7) {
    uint8_t other = s == 6 ? 7 : 6;
    if (adv7403_state.last_cvbs == other)
      st &= ~ADV7403_STATUS_CVBS_LOCKED;
    else
      st |= ADV7403_STATUS_CVBS_LOCKED;
    adv7403_state.last_cvbs = s;
  }
  second_map(false);
  adv7403_state.status = st;
  unlock();
  // Just two status bits are in use, so the result is 0 to 3 and cannot be mistaken for
  // ADV7403_NOT_SET_UP (0x80).
  return static_cast<int>(st & 0xffu);
}
