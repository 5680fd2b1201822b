// The OV5653 driver's fixed tables: the sensor modes, the raw-capture modes, the register matrix of the
// readouts, the initial register load and the readout tables by zoom step.
#include <array>
#include <cmath>

#include "ov5653.h"

namespace {

constexpr uint32_t CLK_1080P = 23971444, PIX_1080P = 95885776;
constexpr uint32_t CLK_720P = 23976024, PIX_720P = 95904096;
constexpr uint32_t CLK_QVGA = 24000000, PIX_QVGA = 96000000;

constexpr sensor_mode_t mode(uint8_t column, uint8_t decimation, uint8_t spare3, uint32_t in, uint32_t pix,
                             uint32_t fps, uint8_t rate_code, uint8_t aspect, uint16_t rw, uint16_t rl, uint16_t x,
                             uint16_t y, uint16_t w, uint16_t h) {
  return sensor_mode_t{1, column, decimation, spare3, in, pix, fps, {rate_code, aspect, rw, rl, x, y, w, h, 5}};
}

constexpr sensor_mode_t MODE_720P_30 = mode(15, 2, 1, CLK_720P, PIX_720P, 30, 0, 2, 1280, 724, 0, 4, 1280, 720);
constexpr sensor_mode_t MODE_720P_43 = mode(15, 2, 1, CLK_720P, PIX_720P, 30, 0, 1, 1280, 724, 160, 4, 960, 720);
constexpr sensor_mode_t MODE_FULL = mode(1, 1, 1, CLK_720P, PIX_720P, 10, 10, 1, 2592, 1948, 0, 4, 2592, 1944);

// Register matrix columns, described by what they read out; the matrix rows are generated from these.
struct column_desc {
  uint16_t hw, vh, ho, vo, hts, vts;
  uint8_t binning;   // 0 none, 1 two-by-two, 2 with subsampling and the scaler
  uint8_t fast;      // the 60 frames-per-second analog settings
};
constexpr column_desc COL_FULL = {2592, 1948, 2592, 1948, 0x1320, 0x07aa, 0, 0};
constexpr column_desc COL_1080 = {1920, 1084, 1920, 1084, 0x0b52, 0x0450, 0, 0};
constexpr column_desc COL_1080_Z1 = {1504, 850, 1504, 850, 0x0b52, 0x0450, 0, 0};
constexpr column_desc COL_1080_Z2 = {1168, 662, 1168, 662, 0x0b52, 0x0450, 0, 0};
constexpr column_desc COL_1296 = {2592, 1952, 1296, 976, 0x0c80, 0x03e8, 1, 0};
constexpr column_desc COL_720_60 = {2560, 1448, 1280, 724, 0x07d0, 0x0320, 1, 1};
constexpr column_desc COL_720_30 = {2560, 1448, 1280, 724, 0x0fa0, 0x0320, 1, 0};
constexpr column_desc COL_QVGA = {2560, 1952, 640, 244, 0x07d0, 0x0190, 2, 0};
// Columns 1-23; the ones no readout table uses repeat a neighbour.
constexpr column_desc COLUMNS[SENSOR_MATRIX_COLUMNS] = {
    COL_FULL,   COL_1080,   COL_1080_Z1, COL_1080_Z2, COL_1296,   COL_1296,   COL_720_60, COL_720_60,
    COL_720_60, COL_720_60, COL_720_30,  COL_720_30,  COL_720_30, COL_720_30, COL_720_30, COL_720_30,
    COL_QVGA,   COL_QVGA,   COL_FULL,    COL_FULL,    COL_FULL,   COL_FULL,   COL_FULL};

constexpr uint16_t row_value(uint16_t reg, const column_desc& c) {
  switch (reg) {
    case 0x3613: return 0x44;
    case 0x3621: return c.binning ? 0xaf : 0x2f;   // bit 7: horizontal binning
    case 0x3703: return c.binning ? 0x9a : 0xe6;
    case 0x3705: return c.binning ? 0xdb : 0xda;
    case 0x370a: return c.binning ? 0x81 : 0x80;
    case 0x370c: return c.binning ? 0x00 : 0xa0;
    case 0x370d: return c.fast ? 0x42 : c.binning ? 0x02 : 0x04;
    case 0x3713: return c.binning ? 0x9f : 0x22;
    case 0x3714: return c.binning ? 0x27 : 0x27;
    case 0x3803: return 0x00;   // the window stays centred on the array
    case 0x3804: return c.hw >> 8;
    case 0x3805: return c.hw & 0xff;
    case 0x3806: return c.vh >> 8;
    case 0x3807: return c.vh & 0xff;
    case 0x3808: return c.ho >> 8;
    case 0x3809: return c.ho & 0xff;
    case 0x380a: return c.vo >> 8;
    case 0x380b: return c.vo & 0xff;
    case 0x380c: return c.hts >> 8;
    case 0x380d: return c.hts & 0xff;
    case 0x380e: return c.vts >> 8;
    case 0x380f: return c.vts & 0xff;
    case 0x3818: return c.binning ? 0x81 : 0x80;   // vertical binning in bit 0; no flip, no mirror
    case 0x381a: return c.binning ? 0x42 : 0x1c;
    case 0x381c: return c.binning ? 0x20 : 0x20;
    case 0x381d: return c.binning ? 0x0a : 0x0a;
    case 0x381e: return c.binning ? 0x01 : 0x01;
    case 0x381f: return c.binning ? 0x20 : 0x20;
    case 0x3820: return c.binning ? 0x00 : 0x00;
    case 0x3821: return c.binning ? 0x00 : 0x00;
    case 0x3824: return c.binning ? 0x23 : 0x22;
    case 0x3825: return c.binning ? 0x20 : 0x00;
    case 0x5002: return c.binning == 2 ? 0x02 : 0x00;
    case 0x5901: return c.binning == 2 ? 0x04 : 0x00;
    default: return 0;
  }
}

constexpr uint16_t MATRIX_REGS[SENSOR_MATRIX_ROWS] = {
    0x3613, 0x3621, 0x3703, 0x3705, 0x370a, 0x370c, 0x370d, 0x3713, 0x3714, 0x3803, 0x3804, 0x3805,
    0x3806, 0x3807, 0x3808, 0x3809, 0x380a, 0x380b, 0x380c, 0x380d, 0x380e, 0x380f, 0x3818, 0x381a,
    0x381c, 0x381d, 0x381e, 0x381f, 0x3820, 0x3821, 0x3824, 0x3825, 0x5002, 0x5901};

constexpr std::array<sensor_matrix_row, SENSOR_MATRIX_ROWS> build_matrix() {
  std::array<sensor_matrix_row, SENSOR_MATRIX_ROWS> m{};
  for (int r = 0; r < SENSOR_MATRIX_ROWS; r++) {
    m[r].reg = MATRIX_REGS[r];
    for (int c = 0; c < SENSOR_MATRIX_COLUMNS; c++) m[r].values[c] = row_value(MATRIX_REGS[r], COLUMNS[c]);
  }
  return m;
}
constexpr auto MATRIX = build_matrix();

// ---- Readout tables ----

struct table_desc {
  uint16_t max_zoom;       // x 1000 at step 60
  uint16_t out_w, out_h;   // the picture the pipeline wants at step 0
  uint16_t x0, y0;         // the window at step 0 (the mode record's)
  uint8_t binning;
  uint8_t spare;
  // Readout columns from wide to narrow, with the output size of each: a step takes the narrowest
  // column whose readout still holds its window.
  uint8_t columns[3];
};

// Zoom factor of a step: geometric from 1 to max_zoom over the 60 steps.
uint16_t step_zoom(int step, uint16_t max_zoom) {
  return static_cast<uint16_t>(std::lround(1000.0 * std::pow(max_zoom / 1000.0, step / 60.0)));
}

void fill_table(sensor_readout_entry* t, const table_desc& d) {
  for (int s = 0; s < SENSOR_ZOOM_STEPS; s++) {
    sensor_readout_entry& e = t[s];
    e = sensor_readout_entry{};
    e.zoom = step_zoom(s, d.max_zoom);
    auto w = static_cast<uint16_t>(std::lround(d.out_w * 1000.0 / e.zoom)) & ~1u;
    auto h = static_cast<uint16_t>(std::lround(d.out_h * 1000.0 / e.zoom)) & ~1u;
    // Native-resolution crop columns keep the array's scale, so a narrower one holds the same window.
    uint8_t col = d.columns[0];
    for (uint8_t c : d.columns)
      if (c && COLUMNS[c - 1].ho >= w && COLUMNS[c - 1].vo >= h) col = c;
    const column_desc& cd = COLUMNS[col - 1];
    e.width = w;
    e.height = h;
    e.x = s == 0 ? d.x0 : static_cast<uint16_t>(((cd.ho - w) / 2) & ~1u);
    e.y = s == 0 ? d.y0 : static_cast<uint16_t>(((cd.vo - h) / 2) & ~1u);
    e.pipeline[0] = 1;
    e.binning = d.binning;
    e.spare1 = d.spare;
    e.column = col;
  }
}

constexpr table_desc T_1080 = {4000, 1920, 1080, 0, 4, 0, 0, {2, 3, 4}};
constexpr table_desc T_720_60 = {2000, 1280, 720, 0, 2, 1, 0, {7, 0, 0}};
constexpr table_desc T_720_10 = {2000, 1280, 720, 0, 4, 1, 0, {7, 0, 0}};
constexpr table_desc T_720_30 = {2000, 1280, 720, 0, 4, 1, 0, {15, 0, 0}};
constexpr table_desc T_720_43 = {2000, 960, 720, 160, 4, 1, 0, {15, 0, 0}};
constexpr table_desc T_1296 = {2000, 1296, 972, 0, 4, 1, 0, {5, 0, 0}};
constexpr table_desc T_FULL = {2000, 2592, 1944, 0, 4, 0, 0, {1, 0, 0}};

struct readout_tables {
  sensor_readout_entry t1080[SENSOR_ZOOM_STEPS];
  sensor_readout_entry t720_1[SENSOR_ZOOM_STEPS];
  sensor_readout_entry t720_2[SENSOR_ZOOM_STEPS];
  sensor_readout_entry t720_10[SENSOR_ZOOM_STEPS];
  sensor_readout_entry t720_43[SENSOR_ZOOM_STEPS];
  // The single 320 x 240 entry lies just before the binned table, so that the mode-18 table is it
  // followed by the binned table's steps.
  sensor_readout_entry qvga_then_1296[1 + SENSOR_ZOOM_STEPS];
  sensor_readout_entry full_a[SENSOR_ZOOM_STEPS];
  sensor_readout_entry full_b[SENSOR_ZOOM_STEPS];
};
readout_tables g_tables;
bool g_tables_built = false;

void build_tables() {
  fill_table(g_tables.t1080, T_1080);
  fill_table(g_tables.t720_1, T_720_60);
  fill_table(g_tables.t720_2, T_720_30);
  fill_table(g_tables.t720_10, T_720_10);
  fill_table(g_tables.t720_43, T_720_43);
  fill_table(g_tables.qvga_then_1296 + 1, T_1296);
  sensor_readout_entry& q = g_tables.qvga_then_1296[0];
  q = sensor_readout_entry{};
  q.zoom = 1000;
  q.width = 320;
  q.height = 240;
  q.x = 0;
  q.y = 2;
  q.pipeline[0] = 1;
  q.binning = 2;
  q.spare1 = 2;
  q.column = 17;
  fill_table(g_tables.full_a, T_FULL);
  fill_table(g_tables.full_b, T_FULL);
  g_tables_built = true;
}

}   // namespace

int sensor_column_geometry(uint8_t column, int16_t* x, int16_t* y, uint16_t* step_x, uint16_t* step_y) {
  if (column < 1 || column > SENSOR_MATRIX_COLUMNS) return -1;
  const column_desc& c = COLUMNS[column - 1];
  // Every column is read centred on the array (0x3803 stays 0), the full one widest.
  *x = static_cast<int16_t>((COL_FULL.hw - c.hw) / 2);
  *y = static_cast<int16_t>((COL_FULL.vh - c.vh) / 2);
  *step_x = static_cast<uint16_t>(c.ho ? c.hw / c.ho : 1);
  *step_y = static_cast<uint16_t>(c.vo ? c.vh / c.vo : 1);
  return 0;
}

const sensor_mode_t sensor_modes[SENSOR_MODES] = {
    /* 0 */ mode(2, 1, 1, CLK_1080P, PIX_1080P, 30, 0, 2, 1920, 1084, 0, 4, 1920, 1080),
    /* 1 */ mode(7, 2, 1, CLK_720P, PIX_720P, 60, 1, 2, 1280, 724, 0, 2, 1280, 720),
    /* 2 */ MODE_720P_30,
    /* 3 */ MODE_720P_43,
    {},
    {},
    {},
    {},
    /* 8 */ mode(5, 2, 1, CLK_720P, PIX_720P, 30, 0, 1, 1296, 976, 0, 4, 1296, 972),
    {},
    /* 10 */ mode(7, 2, 1, CLK_720P, PIX_720P, 60, 1, 2, 1280, 724, 0, 4, 1280, 720),
    {},
    {},
    /* 13 */ MODE_FULL,
    /* 14 */ MODE_FULL,
    /* 15 */ MODE_FULL,
    /* 16 */ MODE_720P_43,
    {},
    /* 18 */ mode(17, 4, 2, CLK_QVGA, PIX_QVGA, 120, 120, 1, 320, 244, 0, 4, 320, 240),
    {},
    {},
    {},
    /* 22 */ MODE_FULL,
};

const sensor_raw_mode_t sensor_raw_modes[3] = {
    {1, 1, 1, 0, 8, 4, 0, 0, 85, {10, 1, 2592, 1948, 0, 4, 2592, 1944, 5}},
    {1, 5, 2, 0, 4, 0, 0, 0, 85, {0, 1, 1296, 976, 0, 4, 1296, 972, 5}},
    {1, 17, 4, 0, 664, 488, 0, 0, 1, {120, 1, 320, 244, 0, 4, 320, 240, 5}},
};

const sensor_matrix_row sensor_matrix[SENSOR_MATRIX_ROWS] = {
    MATRIX[0],  MATRIX[1],  MATRIX[2],  MATRIX[3],  MATRIX[4],  MATRIX[5],  MATRIX[6],  MATRIX[7],  MATRIX[8],
    MATRIX[9],  MATRIX[10], MATRIX[11], MATRIX[12], MATRIX[13], MATRIX[14], MATRIX[15], MATRIX[16], MATRIX[17],
    MATRIX[18], MATRIX[19], MATRIX[20], MATRIX[21], MATRIX[22], MATRIX[23], MATRIX[24], MATRIX[25], MATRIX[26],
    MATRIX[27], MATRIX[28], MATRIX[29], MATRIX[30], MATRIX[31], MATRIX[32], MATRIX[33]};

uint8_t sensor_matrix_value(uint16_t reg, int column) {
  if (column < 1 || column > SENSOR_MATRIX_COLUMNS) return 0;
  for (const sensor_matrix_row& r : sensor_matrix)
    if (r.reg == reg) return static_cast<uint8_t>(r.values[column - 1]);
  return 0;
}

// The initial load after the software reset: clocks and PLL, analog and timing set-up, manual
// exposure, gain and white balance, the column-1 readout, the output interface.
const sensor_reg_value sensor_init_regs[] = {
    {0x300f, 0x8e}, {0x3010, 0x10}, {0x3011, 0x10}, {0x3012, 0x02}, {0x3815, 0x82}, {0x3017, 0xff}, {0x3018, 0xfc},
    {0x3706, 0x41}, {0x3630, 0x22}, {0x3605, 0x04}, {0x3606, 0x3f}, {0x3712, 0x13}, {0x370e, 0x00}, {0x370b, 0x40},
    {0x3600, 0x54}, {0x3601, 0x05}, {0x3631, 0x22}, {0x3612, 0x1a}, {0x3604, 0x40}, {0x3710, 0x28}, {0x3702, 0x3a},
    {0x3704, 0x18}, {0x3a18, 0x00}, {0x3a19, 0xf8}, {0x3a00, 0x38}, {0x3800, 0x00}, {0x3801, 0x00}, {0x3802, 0x00},
    {0x3503, 0x17}, {0x3500, 0x00}, {0x3501, 0x10}, {0x3502, 0x00}, {0x350a, 0x00}, {0x350b, 0x00}, {0x3406, 0x01},
    {0x3400, 0x04}, {0x3401, 0x00}, {0x3402, 0x04}, {0x3403, 0x00}, {0x3404, 0x04}, {0x3405, 0x00}, {0x4000, 0x05},
    {0x401c, 0x42}, {0x401d, 0x08}, {0x5000, 0x06}, {0x5001, 0x00}, {0x5003, 0x00}, {0x503d, 0x00}, {0x3613, 0x44},
    {0x3621, 0x2f}, {0x3703, 0xe6}, {0x3705, 0xda}, {0x370a, 0x80}, {0x370c, 0xa0}, {0x370d, 0x04}, {0x3713, 0x22},
    {0x3714, 0x27}, {0x3803, 0x00}, {0x3804, 0x0a}, {0x3805, 0x20}, {0x3806, 0x07}, {0x3807, 0x9c}, {0x3808, 0x0a},
    {0x3809, 0x20}, {0x380a, 0x07}, {0x380b, 0x9c}, {0x380c, 0x13}, {0x380d, 0x20}, {0x380e, 0x07}, {0x380f, 0xaa},
    {0x3818, 0x80}, {0x381a, 0x1c}, {0x381c, 0x20}, {0x381d, 0x0a}, {0x381e, 0x01}, {0x381f, 0x20}, {0x3820, 0x00},
    {0x3821, 0x00}, {0x3824, 0x22}, {0x3825, 0x00}, {0x5002, 0x00}, {0x5901, 0x00}, {0x3a08, 0x12}, {0x3a09, 0x70},
    {0x3a0a, 0x0f}, {0x3a0b, 0x60}, {0x3a0d, 0x06}, {0x3a0e, 0x06}, {0x3a0f, 0x78}, {0x3a10, 0x68}, {0x3a1b, 0x78},
    {0x3a1e, 0x68}, {0x3a11, 0xd0}, {0x3a1f, 0x40}, {0x4700, 0x04}, {0x4708, 0x07}, {0x4300, 0xf8}, {0x460b, 0x37},
    {0x3002, 0x00}, {0x3003, 0x00},
};
const size_t sensor_init_reg_count = sizeof sensor_init_regs / sizeof sensor_init_regs[0];

sensor_param_block_t sensor_default_param_block() {
  if (!g_tables_built) build_tables();
  // Order of use: modes 0, 1, 2, 3/16, 10, 8, 4, 5, 6, 7, 11, 9, still A, still B, 18. The modes
  // without a record share the tables of their neighbours.
  return sensor_param_block_t{
      {60, 60},
      {g_tables.t1080, g_tables.t720_1, g_tables.t720_2, g_tables.t720_43, g_tables.t720_10,
       g_tables.qvga_then_1296 + 1, g_tables.t720_2, g_tables.t720_2, g_tables.t720_2, g_tables.t720_2, g_tables.t720_2,
       g_tables.t720_2, g_tables.full_a, g_tables.full_b, g_tables.qvga_then_1296}};
}
