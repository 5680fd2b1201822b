/*
 * Wraps each test body for the plain or the camera runner, registering the fake output just before
 * the body, so that it can configure channel 0 at once.
 */
#include "disp_fixture.h"

#include "format/fmt_test_util.h"
#include "mw_card.h"
#include "src/mw/mw_neighbours.h"

bool disp_run(const std::function<void()>& body, uint64_t limit_ms) {
  return fmt_run(
      [&] {
        disp_register_fake_device();
        body();
      },
      limit_ms);
}

bool disp_run_camera(const std::function<void()>& body, uint64_t limit_ms) {
  return mw_run_camera(
      [&] {
        disp_register_fake_device();
        body();
      },
      limit_ms);
}

int32_t disp_cmd(mw_cmd_t cmd, uintptr_t a, uintptr_t b) { return mw_display_func(cmd, a, b); }
