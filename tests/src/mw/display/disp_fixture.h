// The middleware started on the chip models with every driver (no DSP interface: the display's DSP
// calls only fill the DSP's master VOUT record), and an output device of the fourth class whose
// modes have the sizes a test needs: it programs the controller's frame and active area and the
// channel's mode information as a real device driver does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "src/mw/mw_display.h"

// Fake device modes (the key's mode word): output width, height and lines of a field.
struct disp_fake_mode {
  uint32_t mode;
  uint16_t width, height, field_lines;
};
constexpr disp_fake_mode DISP_FAKE_MODES[] = {
    {1, 1920, 1080, 1080}, {2, 1280, 720, 720}, {3, 320, 240, 240}, {4, 640, 480, 480},
    {5, 720, 480, 240},    {6, 720, 540, 540},  {7, 318, 200, 200}, {8, 101, 61, 61},
};
// Where the fake device's active area begins in the frame.
constexpr uint32_t DISP_ACT_COL = 20, DISP_ACT_ROW = 10;

// The fake device as the fourth output class of channel 0 (the runs below register it themselves).
void disp_register_fake_device();
// Runs body in the first task after mw_init, with the fake device registered on channel 0.
bool disp_run(const std::function<void()>& body, uint64_t limit_ms = 30000);
// The same with an SD card model as drive d: (see mw_card.h).
bool disp_run_camera(const std::function<void()>& body, uint64_t limit_ms = 120000);

int32_t disp_cmd(mw_cmd_t cmd, uintptr_t a = 0, uintptr_t b = 0);
template <typename T>
int32_t disp_cmd_p(mw_cmd_t cmd, uintptr_t a, const T* p) {
  return disp_cmd(cmd, a, reinterpret_cast<uintptr_t>(p));
}
