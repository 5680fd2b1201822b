// The GUI tests' camera: the chip models with an SD card as drive d: and the ROM programmed from the
// build's firmware file (so that the build's packs are on z:), and the build's packs as bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Boots the camera and runs body in its first task once the ROM is ready (false when it never is);
// with display, the display fixture's output device of 320 x 240 and other sizes is on channel 0.
bool gui_run_camera(const std::function<void()>& body, bool display = false);
const std::vector<uint8_t>& gui_pack(const std::string& name);
// In such a body, with the display: the build's palette on the 320 x 240 output, the ROM's packs,
// the layouts installed and channel 0 on the given one (1 the panel's).
void gui_start_graphics(int layout);
