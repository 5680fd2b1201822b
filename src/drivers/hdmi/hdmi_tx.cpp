// HDMI transmitter driver.
#include "hdmi_tx.h"

#include <cstring>

#include "hdmi_regs.h"
#include "io.h"
#include "kernel.h"
#include "src/drivers/periph/idc.h"
#include "src/drivers/soc/rct.h"
#include "src/drivers/vout/vdev.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

// Drives the transmitter through its registers: power and clocks, video timing, audio clock and
// input, infoframes, hot-plug detection and DDC reads of the EDID. A format is an index into one
// constant table, whose row is packed into 37 bytes, unpacked into hdmi_timing and then written
// out. Infoframes take two steps: they are stored in g_packets and later copied to the hardware
// together. Hot-plug state lives in g_hpd, updated by a cyclic handler that calls the device's
// callbacks. Power-on comes before a format is set, because it resets the core and loads row 0
// through hdmi_tx_start.
constexpr RELTIM HPD_PERIOD_MS = 30;
// Values for hpd_state::reported alone; the callbacks receive 1 or 0 instead.
constexpr int HPD_CONNECTED = 2, HPD_DISCONNECTED = 4;
// Counted in ticks that repeat the previous sample: a connection must hold for 30 x 30 ms = 900
// ms, which rides out contact bounce, while a disconnection needs one repeat, about 30 ms.
constexpr int HPD_COUNT_TO_CONNECT = 30, HPD_COUNT_TO_DISCONNECT = 1;
constexpr RELTIM POWER_ON_WAIT_MS = 100, CORE_RESET_MS = 10, AUDIO_RESET_MS = 10;
constexpr int DDC_INSTANCE = 1;

// ---- The timing table: CEA-861 formats by VIC (rows 0-27), then the VESA display modes (rows 28-77: DMT ids
// 0x01-0x32 under the codes 35-84, the code being 34 + the DMT id), rows 78-82 empty ----
struct timing_src {
  // A format with a single code keeps it in vic43 even when it is 16:9, as VIC 4 does, and leaves
  // vic169 at 0. The variant tells apart rows that share their VICs but differ in line count, such
  // as 262 and 263 lines for VIC 8.
  uint8_t vic43, vic169, variant;
  // In units of 10 kHz: 14850 is 148.5 MHz.
  uint16_t clock;
  uint8_t flags;
  // The rate is in hundredths of a hertz. Totals include blanking: for VIC 4, 1280 + 110 + 40 +
  // 220 = 1650 pixels and 720 + 5 + 5 + 20 = 750 lines.
  uint16_t rate, h_total, v_total, h_active, v_active, aspect;
  uint16_t h_sync, v_sync, v_back, h_back, h_front, v_front, v2;
  // Extra copies of each pixel: 1 goes with the 1440-pixel rows and 3 with the 2880-pixel ones,
  // which carry 720 pixels two and four times over.
  uint8_t rep;
};
constexpr uint8_t HP = HDMI_TF_HSYNC_HIGH, VPOS = HDMI_TF_VSYNC_HIGH, IL = HDMI_TF_INTERLACED;
// ABOTH marks the rows that hold a code for each aspect ratio.
constexpr uint16_t A43 = 0, ABOTH = 1, A169 = 2;
// Vertical values of interlaced formats are those of one field; active lines are of the frame.
constexpr timing_src TIMINGS[] = {
    {1, 0, 0, 2517, 0, 6000, 800, 525, 640, 480, A43, 96, 2, 33, 48, 16, 10, 0, 0},
    {2, 3, 0, 2700, 0, 6000, 858, 525, 720, 480, ABOTH, 62, 6, 30, 60, 16, 9, 0, 0},
    {4, 0, 0, 7417, HP | VPOS, 6000, 1650, 750, 1280, 720, A169, 40, 5, 20, 220, 110, 5, 0, 0},
    {5, 0, 0, 7417, HP | VPOS | IL, 6000, 2200, 1125, 1920, 1080, A169, 44, 5, 15, 148, 88, 2, 1100, 0},
    {6, 7, 0, 2700, IL, 6000, 1716, 525, 1440, 480, ABOTH, 124, 3, 15, 114, 38, 4, 858, 1},
    {8, 9, 1, 2700, 0, 6000, 1716, 262, 1440, 240, ABOTH, 124, 3, 15, 114, 38, 4, 0, 1},
    {8, 9, 2, 2700, 0, 6000, 1716, 263, 1440, 240, ABOTH, 124, 3, 15, 114, 38, 5, 0, 1},
    {10, 11, 0, 5400, IL, 6000, 3432, 525, 2880, 480, ABOTH, 248, 3, 15, 228, 76, 4, 1716, 3},
    {12, 13, 1, 5400, 0, 6000, 3432, 262, 2880, 240, ABOTH, 248, 3, 15, 228, 76, 4, 0, 3},
    {12, 13, 2, 5400, 0, 6000, 3432, 263, 2880, 240, ABOTH, 248, 3, 15, 228, 76, 5, 0, 3},
    {14, 15, 0, 5400, 0, 6000, 1716, 525, 1440, 480, ABOTH, 124, 6, 30, 120, 32, 9, 0, 1},
    {16, 0, 0, 14835, HP | VPOS, 6000, 2200, 1125, 1920, 1080, A169, 44, 5, 36, 148, 88, 4, 0, 0},
    {17, 18, 0, 2700, 0, 5000, 864, 625, 720, 576, ABOTH, 64, 5, 39, 68, 12, 5, 0, 0},
    {19, 0, 0, 7425, HP | VPOS, 5000, 1980, 750, 1280, 720, A169, 40, 5, 20, 220, 440, 5, 0, 0},
    {20, 0, 0, 7425, HP | VPOS | IL, 5000, 2640, 1125, 1920, 1080, A169, 44, 5, 15, 148, 528, 2, 1320, 0},
    {21, 22, 0, 2700, IL, 5000, 1728, 625, 1440, 576, ABOTH, 126, 3, 19, 138, 24, 2, 864, 1},
    {23, 24, 1, 2700, 0, 5000, 1728, 312, 1440, 288, ABOTH, 126, 3, 19, 138, 24, 2, 0, 1},
    {23, 24, 2, 2700, 0, 5000, 1728, 313, 1440, 288, ABOTH, 126, 3, 19, 138, 24, 3, 0, 1},
    {23, 24, 3, 2700, 0, 5000, 1728, 314, 1440, 288, ABOTH, 126, 3, 19, 138, 24, 4, 0, 1},
    {25, 26, 0, 5400, IL, 5000, 3456, 625, 2880, 576, ABOTH, 252, 3, 19, 276, 48, 2, 1728, 3},
    {27, 28, 1, 5400, 0, 5000, 3456, 312, 2880, 288, ABOTH, 252, 3, 19, 276, 48, 2, 0, 3},
    {27, 28, 2, 5400, 0, 5000, 3456, 313, 2880, 288, ABOTH, 252, 3, 19, 276, 48, 3, 0, 3},
    {27, 28, 3, 5400, 0, 5000, 3456, 314, 2880, 288, ABOTH, 252, 3, 19, 276, 48, 4, 0, 3},
    {29, 30, 0, 5400, 0, 5000, 1728, 625, 1440, 576, ABOTH, 128, 5, 39, 136, 24, 5, 0, 1},
    {31, 0, 0, 14850, HP | VPOS, 5000, 2640, 1125, 1920, 1080, A169, 44, 5, 36, 148, 528, 4, 0, 0},
    {32, 0, 0, 7425, HP | VPOS, 2400, 2750, 1125, 1920, 1080, A169, 44, 5, 36, 148, 638, 4, 0, 0},
    {33, 0, 0, 7425, HP | VPOS, 2500, 2640, 1125, 1920, 1080, A169, 44, 5, 36, 148, 528, 4, 0, 0},
    {34, 0, 0, 7425, HP | VPOS, 3000, 2200, 1125, 1920, 1080, A169, 44, 5, 36, 148, 88, 4, 0, 0},
    // Display modes as the VESA DMT gives them. A mode's border pixels and lines are counted in its porches (the row
    // has no border field); an aspect wider than 4:3 is marked 16:9 only.
    {35, 0, 0, 3150, HP, 8508, 832, 445, 640, 350, A169, 64, 3, 60, 96, 32, 32, 0, 0},                 // DMT 0x01
    {36, 0, 0, 3150, VPOS, 8508, 832, 445, 640, 400, A169, 64, 3, 41, 96, 32, 1, 0, 0},                // DMT 0x02
    {37, 0, 0, 3550, VPOS, 8504, 936, 446, 720, 400, A169, 72, 3, 42, 108, 36, 1, 0, 0},               // DMT 0x03
    {38, 0, 0, 2518, 0, 5994, 800, 525, 640, 480, A43, 96, 2, 33, 48, 16, 10, 0, 0},                   // DMT 0x04
    {39, 0, 0, 3150, 0, 7281, 832, 520, 640, 480, A43, 40, 3, 28, 128, 24, 9, 0, 0},                   // DMT 0x05
    {40, 0, 0, 3150, 0, 7500, 840, 500, 640, 480, A43, 64, 3, 16, 120, 16, 1, 0, 0},                   // DMT 0x06
    {41, 0, 0, 3600, 0, 8501, 832, 509, 640, 480, A43, 56, 3, 25, 80, 56, 1, 0, 0},                    // DMT 0x07
    {42, 0, 0, 3600, HP | VPOS, 5625, 1024, 625, 800, 600, A43, 72, 2, 22, 128, 24, 1, 0, 0},          // DMT 0x08
    {43, 0, 0, 4000, HP | VPOS, 6032, 1056, 628, 800, 600, A43, 128, 4, 23, 88, 40, 1, 0, 0},          // DMT 0x09
    {44, 0, 0, 5000, HP | VPOS, 7219, 1040, 666, 800, 600, A43, 120, 6, 23, 64, 56, 37, 0, 0},         // DMT 0x0a
    {45, 0, 0, 4950, HP | VPOS, 7500, 1056, 625, 800, 600, A43, 80, 3, 21, 160, 16, 1, 0, 0},          // DMT 0x0b
    {46, 0, 0, 5625, HP | VPOS, 8506, 1048, 631, 800, 600, A43, 64, 3, 27, 152, 32, 1, 0, 0},          // DMT 0x0c
    {47, 0, 0, 7325, HP, 11997, 960, 636, 800, 600, A43, 32, 4, 29, 80, 48, 3, 0, 0},                  // DMT 0x0d
    {48, 0, 0, 3375, HP | VPOS, 6000, 1088, 517, 848, 480, A169, 112, 8, 23, 112, 16, 6, 0, 0},        // DMT 0x0e
    {49, 0, 0, 4490, HP | VPOS | IL, 8696, 1264, 817, 1024, 768, A43, 176, 4, 20, 56, 8, 0, 632, 0},   // DMT 0x0f
    {50, 0, 0, 6500, 0, 6000, 1344, 806, 1024, 768, A43, 136, 6, 29, 160, 24, 3, 0, 0},                // DMT 0x10
    {51, 0, 0, 7500, 0, 7007, 1328, 806, 1024, 768, A43, 136, 6, 29, 144, 24, 3, 0, 0},                // DMT 0x11
    {52, 0, 0, 7875, HP | VPOS, 7503, 1312, 800, 1024, 768, A43, 96, 3, 28, 176, 16, 1, 0, 0},         // DMT 0x12
    {53, 0, 0, 9450, HP | VPOS, 8500, 1376, 808, 1024, 768, A43, 96, 3, 36, 208, 48, 1, 0, 0},         // DMT 0x13
    {54, 0, 0, 11550, HP, 11999, 1184, 813, 1024, 768, A43, 32, 4, 38, 80, 48, 3, 0, 0},               // DMT 0x14
    {55, 0, 0, 10800, HP | VPOS, 7500, 1600, 900, 1152, 864, A43, 128, 3, 32, 256, 64, 1, 0, 0},       // DMT 0x15
    {56, 0, 0, 6825, HP, 5999, 1440, 790, 1280, 768, A169, 32, 7, 12, 80, 48, 3, 0, 0},                // DMT 0x16
    {57, 0, 0, 7950, VPOS, 5987, 1664, 798, 1280, 768, A169, 128, 7, 20, 192, 64, 3, 0, 0},            // DMT 0x17
    {58, 0, 0, 10225, VPOS, 7489, 1696, 805, 1280, 768, A169, 128, 7, 27, 208, 80, 3, 0, 0},           // DMT 0x18
    {59, 0, 0, 11750, VPOS, 8484, 1712, 809, 1280, 768, A169, 136, 7, 31, 216, 80, 3, 0, 0},           // DMT 0x19
    {60, 0, 0, 14025, HP, 11980, 1440, 813, 1280, 768, A169, 32, 7, 35, 80, 48, 3, 0, 0},              // DMT 0x1a
    {61, 0, 0, 7100, HP, 5991, 1440, 823, 1280, 800, A169, 32, 6, 14, 80, 48, 3, 0, 0},                // DMT 0x1b
    {62, 0, 0, 8350, VPOS, 5981, 1680, 831, 1280, 800, A169, 128, 6, 22, 200, 72, 3, 0, 0},            // DMT 0x1c
    {63, 0, 0, 10650, VPOS, 7493, 1696, 838, 1280, 800, A169, 128, 6, 29, 208, 80, 3, 0, 0},           // DMT 0x1d
    {64, 0, 0, 12250, VPOS, 8488, 1712, 843, 1280, 800, A169, 136, 6, 34, 216, 80, 3, 0, 0},           // DMT 0x1e
    {65, 0, 0, 14625, HP, 11991, 1440, 847, 1280, 800, A169, 32, 6, 38, 80, 48, 3, 0, 0},              // DMT 0x1f
    {66, 0, 0, 10800, HP | VPOS, 6000, 1800, 1000, 1280, 960, A43, 112, 3, 36, 312, 96, 1, 0, 0},      // DMT 0x20
    {67, 0, 0, 14850, HP | VPOS, 8500, 1728, 1011, 1280, 960, A43, 160, 3, 47, 224, 64, 1, 0, 0},      // DMT 0x21
    {68, 0, 0, 17550, HP, 11984, 1440, 1017, 1280, 960, A43, 32, 4, 50, 80, 48, 3, 0, 0},              // DMT 0x22
    {69, 0, 0, 10800, HP | VPOS, 6002, 1688, 1066, 1280, 1024, A43, 112, 3, 38, 248, 48, 1, 0, 0},     // DMT 0x23
    {70, 0, 0, 13500, HP | VPOS, 7502, 1688, 1066, 1280, 1024, A43, 144, 3, 38, 248, 16, 1, 0, 0},     // DMT 0x24
    {71, 0, 0, 15750, HP | VPOS, 8502, 1728, 1072, 1280, 1024, A43, 160, 3, 44, 224, 64, 1, 0, 0},     // DMT 0x25
    {72, 0, 0, 18725, HP, 11996, 1440, 1084, 1280, 1024, A43, 32, 7, 50, 80, 48, 3, 0, 0},             // DMT 0x26
    {73, 0, 0, 8550, HP | VPOS, 6002, 1792, 795, 1360, 768, A169, 112, 6, 18, 256, 64, 3, 0, 0},       // DMT 0x27
    {74, 0, 0, 14825, HP, 11997, 1520, 813, 1360, 768, A169, 32, 5, 37, 80, 48, 3, 0, 0},              // DMT 0x28
    {75, 0, 0, 10100, HP, 5995, 1560, 1080, 1400, 1050, A43, 32, 4, 23, 80, 48, 3, 0, 0},              // DMT 0x29
    {76, 0, 0, 12175, VPOS, 5998, 1864, 1089, 1400, 1050, A43, 144, 4, 32, 232, 88, 3, 0, 0},          // DMT 0x2a
    {77, 0, 0, 15600, VPOS, 7487, 1896, 1099, 1400, 1050, A43, 144, 4, 42, 248, 104, 3, 0, 0},         // DMT 0x2b
    {78, 0, 0, 17950, VPOS, 8496, 1912, 1105, 1400, 1050, A43, 152, 4, 48, 256, 104, 3, 0, 0},         // DMT 0x2c
    {79, 0, 0, 20800, HP, 11990, 1560, 1112, 1400, 1050, A43, 32, 4, 55, 80, 48, 3, 0, 0},             // DMT 0x2d
    {80, 0, 0, 8875, HP, 5990, 1600, 926, 1440, 900, A169, 32, 6, 17, 80, 48, 3, 0, 0},                // DMT 0x2e
    {81, 0, 0, 10650, VPOS, 5989, 1904, 934, 1440, 900, A169, 152, 6, 25, 232, 80, 3, 0, 0},           // DMT 0x2f
    {82, 0, 0, 13675, VPOS, 7498, 1936, 942, 1440, 900, A169, 152, 6, 33, 248, 96, 3, 0, 0},           // DMT 0x30
    {83, 0, 0, 15700, VPOS, 8484, 1952, 948, 1440, 900, A169, 152, 6, 39, 256, 104, 3, 0, 0},          // DMT 0x31
    {84, 0, 0, 18275, HP, 11985, 1600, 953, 1440, 900, A169, 32, 6, 44, 80, 48, 3, 0, 0},              // DMT 0x32
};
constexpr int TIMING_SRC_ROWS = sizeof TIMINGS / sizeof TIMINGS[0];
// A row's position is the index callers pass (VIC 5 is index 3, code 35 is index 28), so a row
// inserted in the middle would shift the formats after it. The assertion catches a changed count,
// not a changed order.
static_assert(TIMING_SRC_ROWS == 78, "rows 0-77 carry formats, 78-82 are empty");

// Low byte first, one byte at a time, because the packed row puts 16-bit fields at odd offsets
// such as 3. A clock of 2517 (0x09d5) is stored as d5 09.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The 37-byte row of an index (all zero for the rows this system carries no format in).
void build_row(uint32_t index, uint8_t row[HDMI_TIMING_ROW_BYTES]) {
  // Clearing before the range check is what gives an index past the table an all-zero row instead
  // of stale stack bytes.
  memset(row, 0, HDMI_TIMING_ROW_BYTES);
  if (index >= static_cast<uint32_t>(TIMING_SRC_ROWS)) return;
  const timing_src& t = TIMINGS[index];
  bool il = t.flags & IL;
  row[0] = t.vic43;
  row[1] = t.vic169;
  row[2] = t.variant;
  put16(row + 3, t.clock);
  row[5] = t.flags;
  put16(row + 6, t.rate);
  put16(row + 8, t.h_total);
  put16(row + 10, t.v_total);
  // The active area starts after sync and back porch. For VIC 4 that is 40 + 220 = 260 pixels here
  // and 5 + 20 = 25 lines in the next field.
  put16(row + 12, static_cast<uint16_t>(t.h_sync + t.h_back));
  put16(row + 14, static_cast<uint16_t>(t.v_sync + t.v_back));
  put16(row + 16, t.h_active);
  put16(row + 18, t.v_active);
  put16(row + 20, t.aspect);
  put16(row + 22, t.h_sync);
  put16(row + 24, t.v_sync);
  put16(row + 26, t.v_back);
  put16(row + 28, t.h_back);
  put16(row + 30, t.h_front);
  put16(row + 32, t.v_front);
  // In the interlaced rows v2 is half of h_total, the half-line offset of the second field's sync:
  // 2200 / 2 = 1100 for VIC 5. Progressive rows get 0.
  put16(row + 34, il ? t.v2 : 0);
  row[36] = t.rep;
}

// ---- Audio clock regeneration (recommended N and CTS by pixel clock and rate) ----
constexpr uint32_t ACR_RATES[HDMI_ACR_RATES] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};
constexpr int ACR_COL_48K = 2;
// N and CTS satisfy 128 x rate = TMDS clock x N / CTS. At 27 MHz and 48 kHz, 27000000 x 6144 /
// 27000 = 6144000 = 128 x 48000.
struct acr_base {
  uint32_t n32, cts32, n44, cts44, n48, cts48;
};
// Rows: 25.2/1.001, 25.2, 27, 27.027, 54, 54.054, 74.25/1.001, 74.25, 148.5/1.001, 148.5 MHz.
constexpr acr_base ACR[HDMI_ACR_ROWS] = {
    {4576, 28125, 7007, 31250, 6864, 28125},       {4096, 25200, 6272, 28000, 6144, 25200},
    {4096, 27000, 6272, 30000, 6144, 27000},       {4096, 27027, 6272, 30030, 6144, 27027},
    {4096, 54000, 6272, 60000, 6144, 54000},       {4096, 54054, 6272, 60060, 6144, 54054},
    {11648, 210937, 17836, 234375, 11648, 140625}, {4096, 74250, 6272, 82500, 6144, 74250},
    {11648, 421875, 8918, 234375, 5824, 140625},   {4096, 148500, 6272, 165000, 6144, 148500},
};

int acr_col(uint32_t rate) {
  for (int i = 0; i < HDMI_ACR_RATES; i++)
    if (ACR_RATES[i] == rate) return i;
  // A rate outside the list is treated as 48 kHz, so the lookup always yields a usable column.
  return ACR_COL_48K;
}
// The higher rates are the 44.1 and 48 kHz families at two and four times N, CTS unchanged.
void acr_values(uint32_t rate, int row, uint32_t* n, uint32_t* cts) {
  // A row out of range falls back to row 2, the 27 MHz clock.
  if (row < 0 || row >= HDMI_ACR_ROWS) row = 2;
  const acr_base& b = ACR[row];
  switch (acr_col(rate)) {
    case 0: *n = b.n32, *cts = b.cts32; break;
    case 1: *n = b.n44, *cts = b.cts44; break;
    case 3: *n = 2 * b.n44, *cts = b.cts44; break;
    // Doubling the rate doubles 128 x rate, and doubling N alone keeps the equation true. For 96
    // kHz at 74.25 MHz, N is 2 x 6144 = 12288 and CTS stays 74250.
    case 4: *n = 2 * b.n48, *cts = b.cts48; break;
    case 5: *n = 4 * b.n44, *cts = b.cts44; break;
    case 6: *n = 4 * b.n48, *cts = b.cts48; break;
    // Covers column 2, which is 48 kHz itself as well as the fallback for unlisted rates.
    default: *n = b.n48, *cts = b.cts48; break;
  }
}

// ---- Hot-plug detector ----
struct hpd_state {
  // The previous tick's samples, against which the next tick measures stability.
  uint32_t last_hpd = 0, last_rx = 0;
  // Consecutive ticks without a change in either signal. It returns to 0 on a change and whenever
  // it reaches the required count, so it never runs past that count and the equality test in
  // hpd_tick is enough.
  int stable = 0;
  // The last state told to the callbacks; comparing with it keeps a steady line from being
  // reported again and again.
  int reported = HPD_DISCONNECTED;
  // Depends on the state being waited for: 30 while disconnected, 1 while connected.
  int required = HPD_COUNT_TO_CONNECT;
  // ID of the cyclic handler; above 0 once it has been created.
  ID cyc = 0;
};
hpd_state g_hpd;

// Packet slots: AVI, Audio, Vendor-Specific, Source Product Description.
struct packet_slots {
  hdmi_packet avi, audio, vs, spd;
};
// Filled by hdmi_store_infoframe and read by hdmi_write_infoframes; storing a packet does not
// touch the hardware.
packet_slots g_packets;

// The read and the write are separate accesses with no lock around them, so two contexts must not
// change the same register at the same time.
void set_bits(uint32_t addr, uint32_t bits) { writel(addr, readl(addr) | bits); }
void clear_bits(uint32_t addr, uint32_t bits) { writel(addr, readl(addr) & ~bits); }

// Runs inside the cyclic handler, which in µITRON is not task context, so the registered callbacks
// must not wait or sleep.
void report(int connected) {
  vout_hdmi_dev* dev = hdmi_get_dev(0);
  if (!dev) return;
  for (hdmi_hotplug_fn cb : dev->hotplug_cb)
    if (cb) cb(connected);
}

// Debounces the hot-plug line and receiver sense as a pair. With a sink attached from the start,
// the first tick sees a change from 0 and sets the count to 0, thirty equal ticks follow, and the
// connection is then reported once.
void hpd_tick(VP_INT) {
  hpd_state& h = g_hpd;
  uint32_t st = readl(HDMI_STATUS);
  uint32_t hpd = (st & HDMI_STATUS_HPD) ? 1 : 0, rx = (st & HDMI_STATUS_RX_SENSE) ? 1 : 0;
  if (hpd == h.last_hpd && rx == h.last_rx)
    h.stable++;
  else
    h.stable = 0;
  if (h.stable == h.required) {
    // A connection needs both signals high, but a disconnection needs the hot-plug line low.
    // Losing receiver sense alone, with the line still high, is not reported.
    if (!hpd || !rx) {
      // The line is read afresh here, so one that has come back up since the sample above cancels
      // the report.
      if (!(readl(HDMI_STATUS) & HDMI_STATUS_HPD) && h.reported != HPD_DISCONNECTED) {
        report(0);
        h.reported = HPD_DISCONNECTED;
        h.required = HPD_COUNT_TO_CONNECT;
      }
    } else if (h.reported != HPD_CONNECTED) {
      report(1);
      h.reported = HPD_CONNECTED;
      h.required = HPD_COUNT_TO_DISCONNECT;
    }
    // Starts a new count after each decision, including those that had nothing to report.
    h.stable = 0;
  }
  h.last_hpd = hpd;
  h.last_rx = rx;
}

// Each packet goes out as a header word and four sub-packets of seven bytes.
void write_packet(uint32_t base, const hdmi_packet& p) {
  // The three header entries are merged without masking, so each must already fit in eight bits;
  // the payload entries below are cut to their low byte.
  writel(base, p.v[0] | p.v[1] << 8 | p.v[2] << 16);
  for (int i = 0; i < 4; i++) {
    // Sub-packet i starts at payload byte 7 * i and fills two words, four bytes and then three.
    // For i = 2 these are PB14-PB17 at base + 20 and PB18-PB20 at base + 24.
    const uint16_t* pb = &p.v[HDMI_PB0 + 7 * i];
    uint32_t w0 = (pb[0] & 0xffu) | (pb[1] & 0xffu) << 8 | (pb[2] & 0xffu) << 16 | (pb[3] & 0xffu) << 24;
    uint32_t w1 = (pb[4] & 0xffu) | (pb[5] & 0xffu) << 8 | (pb[6] & 0xffu) << 16;
    writel(base + 4 + 8 * i, w0);
    writel(base + 8 + 8 * i, w1);
  }
}

}   // namespace

int hdmi_hpd_start() {
  // A handler that already exists is kept along with its state, so a repeated call neither creates
  // a second one nor restarts the debounce.
  if (g_hpd.cyc > 0) return 0;
  // Must precede acre_cyc: TA_STA starts the handler on creation, and it works on this state.
  g_hpd = hpd_state{};
  printk("HDMI use cyclic timer mode(2) to detect HPD and RX Sense");
  T_CCYC ccyc{TA_HLNG | TA_STA, 0, reinterpret_cast<FP>(hpd_tick), HPD_PERIOD_MS, 0};
  ER_ID id = acre_cyc(&ccyc);
  // The ID is stored only on success, so after a failure a later call tries again.
  if (id > 0) g_hpd.cyc = id;
  return -1;
}

int hdmi_hpd_is_high() { return (readl(HDMI_STATUS) & HDMI_STATUS_HPD) ? 1 : 0; }
void hdmi_irq_enable(uint32_t bits) { set_bits(HDMI_INT_ENABLE, bits); }
int hdmi_reg_read(uint32_t addr, uint32_t* out) {
  *out = readl(addr);
  return 0;
}

// Sleeps for 100 ms and then 10 ms, so it must be called from a task. Transmission is switched off
// before the clock and the core are touched, and it stays off on return until hdmi_tx_enable.
int hdmi_tx_power_on() {
  rct_set_hdmi_clk_mode(0);
  clear_bits(HDMI_OP_MODE, HDMI_OP_TX_ENABLE);
  dly_tsk(POWER_ON_WAIT_MS);
  set_bits(HDMI_CLOCK, HDMI_CLOCK_TX);
  // Reads the gate back to see that it took effect; on failure the core reset and the default
  // setup are skipped.
  if (!(readl(HDMI_CLOCK) & HDMI_CLOCK_TX)) {
    printk("HDMI clock isn't ON after enable it.");
    return -1;
  }
  // Reset is active low: 0 holds the core in reset and 1 releases it.
  writel(HDMI_CORE_RESET, 0);
  dly_tsk(CORE_RESET_MS);
  writel(HDMI_CORE_RESET, 1);
  // Index 0 is 640x480 at 60 Hz, which gives the core a valid timing until a mode is chosen.
  hdmi_tx_start(0, 0, 0);
  return 0;
}

// Sets up audio first and video last, so a non-CEA request still leaves the audio side configured
// but keeps the previous video timing. It sleeps 10 ms during the audio reset and does not set the
// transmit enable bit.
void hdmi_tx_start(uint32_t timing, uint32_t non_cea, uint32_t hdmi) {
  set_bits(HDMI_OP_MODE, HDMI_OP_HDMI_MODE);
  // The N for 48 kHz, with CTS left to the hardware by the next call.
  hdmi_set_acr_n(6144);
  hdmi_set_acr_cts(0, 0);
  hdmi_acr_enable();
  hdmi_set_audio_oversample(1);
  clear_bits(HDMI_START_CTRL, 1);
  writel(HDMI_AUD_UNIT, HDMI_AUD_UNIT_RESET);
  dly_tsk(AUDIO_RESET_MS);
  // Leaves the audio unit released but not running; hdmi_audio_enable or hdmi_audio_unit_reset
  // sets it going.
  writel(HDMI_AUD_UNIT, HDMI_AUD_UNIT_RELEASE);
  writel(HDMI_AUD_IN_MODE, (readl(HDMI_AUD_IN_MODE) & ~7u) | 4u);
  writel(HDMI_AUD_IN_FIELD1, (readl(HDMI_AUD_IN_FIELD1) & ~0x1fu) | 15u);
  writel(HDMI_AUD_IN_FIELD2, readl(HDMI_AUD_IN_FIELD2) & ~0x1fu);
  clear_bits(HDMI_AUD_IN_BITS, 7);
  set_bits(HDMI_AUD_IN_OPTION, 1u << 5);
  if (non_cea) {
    printk("HDMI VUNIT receive the CEA861 format only!");
    return;
  }
  hdmi_set_video_timing(timing);
  if (hdmi == 1)
    set_bits(HDMI_VUNIT, 1);
  else
    clear_bits(HDMI_VUNIT, 1);
}

// Fills t by unpacking the bytes in the order build_row packs them, so the offsets in the two
// functions must change together. An index beyond the formats but below HDMI_TIMING_ROWS still
// returns true, with every field 0. On false, t is untouched.
bool hdmi_timing_row(uint32_t index, hdmi_timing* t) {
  if (index >= HDMI_TIMING_ROWS) return false;
  uint8_t r[HDMI_TIMING_ROW_BYTES];
  build_row(index, r);
  t->vic_4x3 = r[0];
  t->vic_16x9 = r[1];
  t->variant = r[2];
  t->pixel_clock = get16(r + 3);
  t->flags = r[5];
  t->field_rate = get16(r + 6);
  t->h_total = get16(r + 8);
  t->v_total = get16(r + 10);
  t->h_act_start = get16(r + 12);
  t->v_act_start = get16(r + 14);
  t->h_active = get16(r + 16);
  t->v_active = get16(r + 18);
  t->aspect = get16(r + 20);
  t->h_sync = get16(r + 22);
  t->v_sync = get16(r + 24);
  t->v_back = get16(r + 26);
  t->h_back = get16(r + 28);
  t->h_front = get16(r + 30);
  t->v_front = get16(r + 32);
  t->v_sync2_start = get16(r + 34);
  t->repetition = r[36];
  return true;
}

int hdmi_get_timing(uint32_t index, uint8_t out[HDMI_TIMING_ROW_BYTES]) {
  if (index >= HDMI_TIMING_ROWS) return -1;
  build_row(index, out);
  return 0;
}

// An index out of range leaves the registers as they were.
void hdmi_set_video_timing(uint32_t index) {
  hdmi_timing t;
  if (!hdmi_timing_row(index, &t)) return;
  // Each vertical field has six bits, and the largest value in the table is a back porch of 60.
  // VIC 4 packs as 5 << 12 | 5 << 6 | 20 = 0x5154.
  writel(HDMI_V_TIMING, (t.v_front & 0x3fu) << 12 | (t.v_sync & 0x3fu) << 6 | (t.v_back & 0x3fu));
  // Ten bits for each field; the widest value in the table is the 638-pixel front porch of VIC 32.
  writel(HDMI_H_TIMING, (t.h_front & 0x3ffu) << 20 | (t.h_sync & 0x3ffu) << 10 | (t.h_back & 0x3ffu));
  // Turns the frame's active lines into those of one field for the VICs tested: 1080 / 2 = 540 for
  // VIC 5. The row with VIC 21 matches through its 16:9 code, 22.
  bool halve =
      t.vic_4x3 == 5 || t.vic_4x3 == 6 || t.vic_4x3 == 7 || t.vic_4x3 == 20 || t.vic_16x9 == 21 || t.vic_16x9 == 22;
  writel(HDMI_ACT_LINES, halve ? t.v_active / 2u : t.v_active);
  writel(HDMI_ACT_PIXELS, t.h_active);
  uint32_t mode = 0;
  if (t.flags & HDMI_TF_INTERLACED) mode |= HDMI_SYNC_INTERLACED;
  // The table flags say active high and the register bits say active low, hence the negation. VIC
  // 1 has no flags and gives 3; VIC 5 has all three and gives 4.
  if (!(t.flags & HDMI_TF_VSYNC_HIGH)) mode |= HDMI_SYNC_V_LOW;
  if (!(t.flags & HDMI_TF_HSYNC_HIGH)) mode |= HDMI_SYNC_H_LOW;
  writel(HDMI_SYNC_MODE, mode);
}

// Switching off writes 0 to the whole register, which drops the transmit enable bit too;
// hdmi_tx_enable has to follow if output should go on.
void hdmi_set_hdmi_mode(int on) {
  if (on)
    set_bits(HDMI_OP_MODE, HDMI_OP_HDMI_MODE);
  else
    writel(HDMI_OP_MODE, 0);
}

void hdmi_tx_enable() {
  if (readl(HDMI_OP_MODE) & HDMI_OP_TX_ENABLE) {
    printk("TX is already enable");
    return;
  }
  set_bits(HDMI_OP_MODE, HDMI_OP_TX_ENABLE);
  printk("Enable TX");
}
void hdmi_tx_disable() { clear_bits(HDMI_OP_MODE, HDMI_OP_TX_ENABLE); }
void hdmi_clock_on() { set_bits(HDMI_CLOCK, HDMI_CLOCK_TX); }
// Touches the transmitter's gate alone, so the CEC clock in the same register keeps its state.
void hdmi_clock_off() { clear_bits(HDMI_CLOCK, HDMI_CLOCK_TX); }
void hdmi_output_stage_on() { set_bits(HDMI_OUTPUT_STAGE, HDMI_OUTPUT_STAGE_BITS); }
void hdmi_output_stage_off() { clear_bits(HDMI_OUTPUT_STAGE, HDMI_OUTPUT_STAGE_BITS); }
void hdmi_cec_clock(int on) {
  if (on)
    set_bits(HDMI_CLOCK, HDMI_CLOCK_CEC);
  else
    clear_bits(HDMI_CLOCK, HDMI_CLOCK_CEC);
}
int hdmi_cec_clock_is_on() { return (readl(HDMI_CLOCK) & HDMI_CLOCK_CEC) ? 1 : 0; }

// Rewriting the whole register keeps the set and clear flags from being on together. The packet
// then repeats in both cases, so the sink also keeps receiving the clear.
void hdmi_set_avmute(int on) {
  writel(HDMI_GCP, on ? HDMI_GCP_SET_AVMUTE : HDMI_GCP_CLEAR_AVMUTE);
  hdmi_packet_ctrl(HDMI_PKT_GCP, HDMI_PKT_REPEAT);
}

// Each packet type has a two-bit field: 0 is off, 1 is once and 3 is repeat. Some types share a
// field, as vendor-specific and MPEG do at bit 12, so turning one off turns the other off. An
// unknown type returns before any register access.
void hdmi_packet_ctrl(uint32_t type, uint32_t mode) {
  int shift;
  switch (type) {
    case HDMI_PKT_GCP: shift = 0; break;
    case 4: shift = 2; break;
    case 5:
    case 6: shift = 4; break;
    case HDMI_PKT_AVI: shift = 6; break;
    case HDMI_PKT_SPD: shift = 8; break;
    case HDMI_PKT_AUDIO: shift = 10; break;
    case HDMI_PKT_VS:
    case HDMI_PKT_MPEG: shift = 12; break;
    default: return;
  }
  uint32_t v = readl(HDMI_PACKET_CTRL);
  uint32_t pair = 3u << shift;
  if (mode == HDMI_PKT_OFF)
    v &= ~pair;
  else if (mode == HDMI_PKT_ONCE)
    v = (v & ~pair) | 1u << shift;
  else if (mode == HDMI_PKT_REPEAT)
    v |= pair;
  writel(HDMI_PACKET_CTRL, v);
}

// Copies the packet, so the caller's buffer may go once this returns. An unknown type gives -1 and
// leaves the slots alone.
int hdmi_store_infoframe(uint32_t type, const hdmi_packet* p) {
  hdmi_packet* slot;
  switch (type) {
    case HDMI_PKT_VS: slot = &g_packets.vs; break;
    case HDMI_PKT_AVI: slot = &g_packets.avi; break;
    case HDMI_PKT_SPD: slot = &g_packets.spd; break;
    case HDMI_PKT_AUDIO: slot = &g_packets.audio; break;
    default: printk("Unknow packet type"); return -1;
  }
  *slot = *p;
  return 0;
}

// Each packet is stopped while its words are rewritten, so that the sink does not get a mix of old
// and new bytes, and is then set to repeat. Fresh contents must be stored beforehand with
// hdmi_store_infoframe.
void hdmi_write_infoframes() {
  hdmi_packet_ctrl(HDMI_PKT_AUDIO, HDMI_PKT_OFF);
  write_packet(HDMI_AUDIO_PACKET, g_packets.audio);
  hdmi_packet_ctrl(HDMI_PKT_AUDIO, HDMI_PKT_REPEAT);
  hdmi_packet_ctrl(HDMI_PKT_AVI, HDMI_PKT_OFF);
  write_packet(HDMI_AVI_PACKET, g_packets.avi);
  hdmi_packet_ctrl(HDMI_PKT_AVI, HDMI_PKT_REPEAT);
  const hdmi_packet& spd = g_packets.spd;
  // PB1 begins the vendor name and PB9 the product description. If either is empty, the SPD packet
  // is skipped and its send field stays as it was.
  if (spd.v[HDMI_PB0 + 1] && spd.v[HDMI_PB0 + 9]) {
    hdmi_packet_ctrl(HDMI_PKT_SPD, HDMI_PKT_OFF);
    write_packet(HDMI_SPD_PACKET, spd);
    hdmi_packet_ctrl(HDMI_PKT_SPD, HDMI_PKT_REPEAT);
  }
  hdmi_packet_ctrl(HDMI_PKT_VS, HDMI_PKT_OFF);
  write_packet(HDMI_VS_PACKET, g_packets.vs);
  hdmi_packet_ctrl(HDMI_PKT_VS, HDMI_PKT_REPEAT);
}

void hdmi_packet_update() { set_bits(HDMI_PACKET_CTRL, HDMI_PACKET_UPDATE); }
// The argument reads inversely: nonzero ends the test picture and 0 shows the grey bar.
void hdmi_set_test_mode(int clear) {
  writel(HDMI_TEST_MODE, clear ? 0 : HDMI_TEST_GREY_BAR);
  printk("Test mode reg = %#x", readl(HDMI_TEST_MODE));
}
void hdmi_set_acr_n(uint32_t n) { writel(HDMI_ACR_N, n); }
uint32_t hdmi_get_acr_n() { return readl(HDMI_ACR_N); }
void hdmi_set_acr_cts(int software, uint32_t cts) {
  if (software)
    set_bits(HDMI_ACR_CTRL, HDMI_ACR_SW_CTS);
  else
    clear_bits(HDMI_ACR_CTRL, HDMI_ACR_SW_CTS);
  // CTS is a 20-bit field; the largest in the table, 421875, fits. The value is written even when
  // the hardware generates CTS.
  writel(HDMI_ACR_CTS, cts & 0xfffffu);
}
void hdmi_acr_enable() { set_bits(HDMI_ACR_CTRL, HDMI_ACR_ON); }
void hdmi_acr_disable() { clear_bits(HDMI_ACR_CTRL, HDMI_ACR_ON); }
void hdmi_set_audio_oversample(uint32_t code) { writel(HDMI_AUD_OVERSAMPLE, code); }
void hdmi_set_audio_layout(uint32_t layout) { writel(HDMI_AUD_LAYOUT, layout); }
// Replaces the low three bits of the mode and the low five of each field, keeping the rest of
// those registers; larger arguments are truncated.
void hdmi_set_i2s_format(uint32_t mode, uint32_t field1, uint32_t field2) {
  writel(HDMI_AUD_IN_MODE, (readl(HDMI_AUD_IN_MODE) & ~7u) | (mode & 7u));
  writel(HDMI_AUD_IN_FIELD1, (readl(HDMI_AUD_IN_FIELD1) & ~0x1fu) | (field1 & 0x1fu));
  writel(HDMI_AUD_IN_FIELD2, (readl(HDMI_AUD_IN_FIELD2) & ~0x1fu) | (field2 & 0x1fu));
}
void hdmi_set_i2s_bits(uint32_t bits, uint32_t option) {
  writel(HDMI_AUD_IN_BITS, (readl(HDMI_AUD_IN_BITS) & ~7u) | (bits & 7u));
  writel(HDMI_AUD_IN_OPTION, (readl(HDMI_AUD_IN_OPTION) & ~(1u << 5)) | (option ? 1u << 5 : 0));
}
void hdmi_i2s_channel_enable(int line) { set_bits(HDMI_I2S_LINES, 1u << (line == 0 ? 0 : line == 1 ? 1 : 2)); }
void hdmi_i2s_channel_disable(int line) { clear_bits(HDMI_I2S_LINES, 1u << (line == 0 ? 0 : line == 1 ? 1 : 2)); }
// Does nothing while the transmitter clock is off. Otherwise it pulses the reset and, unlike
// hdmi_tx_start, ends with the unit running. It sleeps, so it needs a task context.
void hdmi_audio_unit_reset() {
  if (!(readl(HDMI_CLOCK) & HDMI_CLOCK_TX)) return;
  writel(HDMI_AUD_UNIT, HDMI_AUD_UNIT_RESET);
  dly_tsk(1);
  writel(HDMI_AUD_UNIT, HDMI_AUD_UNIT_RELEASE);
  writel(HDMI_AUD_UNIT, HDMI_AUD_UNIT_RUN);
}
void hdmi_audio_enable() { writel(HDMI_AUD_UNIT, HDMI_AUD_UNIT_RUN); }
void hdmi_audio_disable() { writel(HDMI_AUD_UNIT, HDMI_AUD_UNIT_RELEASE); }

// Reads count bytes from the given segment and offset into buffer. A count of 0 or less returns
// with the buffer untouched.
void hdmi_ddc_read(uint32_t segment, uint32_t word_offset, uint8_t* buffer, int count) {
  VP blk = nullptr;
  if (count <= 0) return;
  // pget_mpl polls and does not wait for memory, so an exhausted pool has to be handled here. Two
  // bytes per value are requested because the block holds both the raw bytes and their 16-bit
  // form.
  if (pget_mpl(MEM_POOL_CACHED, static_cast<UINT>(2 * count), &blk) != E_OK) {
    // Nothing read: a buffer of 0xff sums to non-zero for a 128-byte block, so the caller sees a
    // failed checksum.
    memset(buffer, 0xff, static_cast<size_t>(count));
    // For a 128-byte block the sum is then 0xfe + 127 x 0xff = 0x7f7f, whose low byte is 0x7f,
    // whereas a valid EDID block sums to 0.
    buffer[0] = 0xfe;
    return;
  }
  auto* values = static_cast<uint16_t*>(blk);
  auto* bytes = static_cast<uint8_t*>(blk);
  idc_read_edid(DDC_INSTANCE, segment, word_offset, bytes + count, count);
  // Widens in place, and has to run upwards. Step i writes bytes 2i and 2i + 1, never beyond the
  // source byte count + i it has just read, so unread bytes survive: with 128 bytes, the last step
  // reads byte 255 and writes 254 and 255.
  for (int i = 0; i < count; i++) values[i] = bytes[count + i];
  for (int i = 0; i < count; i++) buffer[i] = static_cast<uint8_t>(values[i] & 0xff);
  if (rel_mpl(MEM_POOL_CACHED, blk) != E_OK) printk("rel_mpl() failed for EDID temp Array");
}

// N and CTS belong together: use the same rate and row here and in hdmi_acr_lookup_cts, or the
// sink regenerates a wrong audio clock.
uint32_t hdmi_acr_lookup_n(uint32_t rate, int row) {
  uint32_t n, cts;
  acr_values(rate, row, &n, &cts);
  return n;
}
uint32_t hdmi_acr_lookup_cts(uint32_t rate, int row) {
  uint32_t n, cts;
  acr_values(rate, row, &n, &cts);
  return cts;
}

// The speaker count of a channel allocation: front left and right always, bit 0 the LFE, bit 1 the
// front centre, bits 2-4 the rear or front-centre pairs.
int hdmi_ca_channel_count(uint32_t ca) {
  // Allocations from 32 up give 0, which no valid one does, as the smallest count is 2.
  if (ca >= 32) return 0;
  // Indexed by bits 2-4. Allocation 0x0b has LFE, centre and index 2, so 2 + 1 + 1 + 2 = 6
  // channels; 0x13 has index 4 and gives 2 + 1 + 1 + 4 = 8.
  static constexpr int REAR[8] = {0, 1, 2, 3, 4, 2, 3, 4};
  return 2 + static_cast<int>(ca & 1) + static_cast<int>((ca >> 1) & 1) + REAR[(ca >> 2) & 7];
}

void hdmi_set_reg300() { writel(HDMI_TX_PREP, HDMI_TX_PREP_VALUE); }
// Sets bit 0 and keeps the other bits, whereas hdmi_set_reg300 overwrites its whole register.
void hdmi_set_reg2b0_bit0() { set_bits(HDMI_MODE_PREP, 1); }
