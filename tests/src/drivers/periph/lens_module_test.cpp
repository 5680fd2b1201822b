// The motorised lens module through its driver: found only by its chip's answer, a move seen busy
// while the motor runs and standing at its target after, a target beyond the travel held at its end,
// both motors, and the lens's blur by its focus against the scene's distance ("lens focus best" puts it
// at none).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chips/lens_motor.h"
#include "events.h"
#include "periph_harness.h"
#include "src/drivers/periph/lens_motor.h"
#include "src/image/tune/lens_cal.h"
#include "src/image/tune/lens_focus_cal.h"

namespace {

struct motor_now {
  uint32_t focus, zoom;
  bool focus_busy, zoom_busy;
};
motor_now status(const lens_ops* ops) {
  lens_focus_status fs{};
  lens_zoom_status zs{};
  EXPECT_EQ(ops->get_focus_status(&fs), 0);
  EXPECT_EQ(ops->get_zoom_status(&zs), 0);
  return {fs.words[0], zs.position_steps, fs.h[0] != 0, zs.busy != 0};
}

TEST(LensModule, TheDriverMovesBothMotorsWithinTheirTravelAndTheBlurFollowsTheFocus) {
  periph_boot([] {
    EXPECT_EQ(lens_module_probe(), nullptr) << "no module answers on a board without one";
    lens_motor_attach(9);
    const lens_ops* ops = lens_module_probe();
    ASSERT_NE(ops, nullptr);
    lens_info li{};
    ops->get_info(&li);
    EXPECT_EQ(li.kind, 9);
    EXPECT_EQ(li.caps, LENS_CAP_IRIS);
    EXPECT_EQ(li.step_unit, LENS_MODULE_UNIT);
    // Its tuning of the stepping-lens auto focus's fine search: a quarter unit a step, at the search's
    // own speed.
    const uint16_t *fine_speed = nullptr, *fine_step = nullptr;
    ASSERT_NE(ops->af_fine_tables, nullptr);
    ASSERT_EQ(ops->af_fine_tables(&fine_speed, &fine_step), 0);
    for (uint32_t i = 0; i < LENS_AF_FINE_ENTRIES; i++) {
      EXPECT_EQ(fine_step[i], LENS_MODULE_UNIT / 4) << i;
      EXPECT_EQ(fine_speed[i], 0) << i;
    }
    lens_focus_status fs{};
    ops->get_focus_status(&fs);
    EXPECT_EQ(fs.words[1], LENS_MODULE_NEAR_LIMIT);
    EXPECT_EQ(fs.words[2], LENS_MODULE_FAR_LIMIT);

    EXPECT_EQ(ops->focus_move(1, 1000, 300), 0);   // 0.3 s at 1000 steps a second
    motor_now m = status(ops);
    EXPECT_TRUE(m.focus_busy);
    EXPECT_LT(m.focus, 300u);
    dly_tsk(350);
    m = status(ops);
    EXPECT_FALSE(m.focus_busy);
    EXPECT_EQ(m.focus, 300u);
    EXPECT_EQ(lens_motor_focus(), 300u);

    struct travel_case {
      int dir;
      uint32_t steps, focus;
    };
    for (travel_case c : {travel_case{1, 5000, LENS_MODULE_FOCUS_STEPS}, travel_case{-1, 5000, 0}}) {
      ops->focus_move(c.dir, 0, c.steps);   // at the motor's own speed
      dly_tsk(150);
      EXPECT_EQ(status(ops).focus, c.focus) << c.dir;
    }
    EXPECT_EQ(ops->zoom_move(1, 500, 100), 0);
    m = status(ops);
    EXPECT_TRUE(m.zoom_busy);
    EXPECT_FALSE(m.focus_busy);
    dly_tsk(250);
    m = status(ops);
    EXPECT_EQ(m.zoom, 100u);
    EXPECT_FALSE(m.zoom_busy);
    ops->zoom_move(1, 0, 5000);
    dly_tsk(150);
    EXPECT_EQ(status(ops).zoom, LENS_MODULE_ZOOM_STEPS);

    std::string error;
    EXPECT_TRUE(board_run_verb("scene distance 0.8", &error)) << error;
    EXPECT_TRUE(board_run_verb("lens focus best", &error)) << error;
    EXPECT_EQ(status(ops).focus, 700u) << "1700 - 800 / 0.8";
    EXPECT_EQ(lens_motor_blur(), 0);
    ops->focus_move(-1, 0, 100);
    dly_tsk(50);
    EXPECT_NEAR(lens_motor_blur(), 100 * LENS_MOTOR_BLUR_PER_STEP, 1e-6);
    EXPECT_TRUE(board_run_verb("lens focus 0", &error)) << error;
    EXPECT_NEAR(lens_motor_blur(), 700 * LENS_MOTOR_BLUR_PER_STEP, 1e-6) << "by hand: at once";
    EXPECT_FALSE(board_run_verb("lens focus 2001", &error));
    EXPECT_FALSE(board_run_verb("lens zoom 3", &error));
  });
  drv_run_ms(3000);
}

// A calibration record of the module's layout: n points, each its focus and zoom position.
std::vector<uint8_t> cal_record(uint8_t n, const std::vector<uint32_t>& focus, const std::vector<uint32_t>& zoom) {
  std::vector<uint8_t> r(LENS_MODULE_CAL_BYTES, 0);
  r[0] = n;
  for (size_t i = 0; i < focus.size(); i++) memcpy(r.data() + LENS_MODULE_CAL_FOCUS_AT + 4 * i, &focus[i], 4);
  for (size_t i = 0; i < zoom.size(); i++) memcpy(r.data() + LENS_MODULE_CAL_ZOOM_AT + 4 * i, &zoom[i], 4);
  return r;
}

// The motors' homes, parking, the position read-out and a zoom to a position under its limit; the
// focus calibration the module is handed: refused until a sound record comes, then its lookups, a
// record that does not make sense refused and the last good one kept; the fixed lens has none of it.
TEST(LensModule, TheMotorsGoHomeAndTheStoredCalibrationIsLookedUp) {
  periph_boot([] {
    lens_motor_attach(9);
    const lens_ops* ops = lens_module_probe();
    ASSERT_NE(ops, nullptr);
    uint32_t zoom = 1, focus = 1;
    ops->focus_move(1, 0, 500);
    ops->zoom_move(1, 0, 300);
    dly_tsk(100);
    EXPECT_EQ(ops->get_position(&zoom, &focus), 0);
    EXPECT_EQ(zoom, 300u);
    EXPECT_EQ(focus, 500u);
    EXPECT_EQ(ops->zoom_home(), 0);
    dly_tsk(100);
    EXPECT_EQ(status(ops).zoom, 0u);
    EXPECT_EQ(status(ops).focus, 500u) << "the zoom's home leaves the focus";
    EXPECT_EQ(ops->focus_home(), 0);
    dly_tsk(100);
    EXPECT_EQ(status(ops).focus, 0u);
    EXPECT_EQ(ops->zoom_to(900, 700), 0);
    dly_tsk(100);
    EXPECT_EQ(status(ops).zoom, 700u) << "held at the upper position given";
    EXPECT_EQ(ops->zoom_to(200, 700), 0);
    dly_tsk(100);
    EXPECT_EQ(status(ops).zoom, 200u);
    ops->focus_move(1, 0, 800);
    dly_tsk(100);
    EXPECT_EQ(ops->park(), 0);
    dly_tsk(100);
    EXPECT_EQ(status(ops).zoom + status(ops).focus, 0u);
    ops->focus_move(1, 0, 800);
    dly_tsk(100);
    EXPECT_EQ(ops->init(nullptr), 0);
    dly_tsk(100);
    EXPECT_EQ(status(ops).focus, 0u);

    uint8_t data[LENS_CALIB_BYTES] = {};
    uint32_t out = 0;
    EXPECT_EQ(ops->get_calib_data(data), -1) << "nothing stored yet";
    EXPECT_EQ(ops->calib_lookup(0, 0, &out), -1);
    const std::vector<uint8_t> good = cal_record(3, {1600, 1500, 1300}, {0, 500, 1000});
    EXPECT_EQ(ops->set_cal_data(LENS_CAL_DATA_AF, LENS_MODULE_CAL_BYTES, good.data()), 0);
    EXPECT_EQ(ops->get_calib_data(data), 0);
    EXPECT_EQ(0, memcmp(data, good.data(), LENS_MODULE_CAL_BYTES));
    EXPECT_EQ(ops->calib_lookup(1, 400, &out), 1) << "point 1 lies beyond zoom 400";
    EXPECT_EQ(out, 1500u);
    EXPECT_EQ(ops->calib_lookup(1, 600, &out), 0);
    EXPECT_EQ(ops->calib_lookup(3, 600, &out), -1) << "past the points";

    struct bad_case {
      const char* name;
      std::vector<uint8_t> rec;
      uint16_t length;
    };
    const bad_case bad[] = {
        {"no points", cal_record(0, {}, {}), LENS_MODULE_CAL_BYTES},
        {"thirteen points", cal_record(13, {}, {}), LENS_MODULE_CAL_BYTES},
        {"zoom positions not rising", cal_record(2, {100, 100}, {500, 500}), LENS_MODULE_CAL_BYTES},
        {"a zoom past the travel", cal_record(1, {100}, {LENS_MODULE_ZOOM_STEPS + 1}), LENS_MODULE_CAL_BYTES},
        {"a focus past the travel", cal_record(1, {LENS_MODULE_FOCUS_STEPS + 1}, {0}), LENS_MODULE_CAL_BYTES},
        {"too short", cal_record(1, {100}, {0}), LENS_MODULE_CAL_BYTES - 1},
    };
    for (const bad_case& c : bad) EXPECT_EQ(ops->set_cal_data(LENS_CAL_DATA_AF, c.length, c.rec.data()), -1) << c.name;
    EXPECT_EQ(ops->set_cal_data(LENS_CAL_DATA_AF, LENS_MODULE_CAL_BYTES, nullptr), -1);
    EXPECT_EQ(ops->set_cal_data(LENS_CAL_DATA_MSHUTTER, 4, nullptr), 0) << "no shutter: nothing to take";
    EXPECT_EQ(ops->calib_lookup(2, 0, &out), 1);
    EXPECT_EQ(out, 1300u) << "the good record stays";

    // Through the lens class: the module registered, then the fixed lens again.
    lens_register(ops);
    EXPECT_EQ(lens_get_position(&zoom, &focus), 0);
    EXPECT_EQ(lens_zoom_to(400, 1100), 0);
    lens_register(nullptr);
    EXPECT_EQ(lens_set_cal_data(LENS_CAL_DATA_AF, LENS_MODULE_CAL_BYTES, good.data()), 0)
        << "the fixed lens takes the data and keeps nothing";
    EXPECT_EQ(lens_get_calib_data(data), -1);
    for (int r : {lens_init(), lens_park(), lens_zoom_pi(), lens_focus_pi(), lens_get_position(&zoom, &focus),
                  lens_zoom_to(400, 1100), lens_set_iris(3)})
      EXPECT_EQ(r, -1);
  });
  drv_run_ms(3000);
}

// The module's focus calibration and a restart: the lens calibration entry (the calibration site's
// request, its 2048-byte area) finds the sharpest focus at twelve zoom positions over the zoom's travel
// and writes the module's own record; the module of a new start knows none until start-up hands it the
// stored area as it hands every lens site's (kind, the u16 at +2, the data from +4); then its lookups
// give the sharpest focus at every point. The focus value is the frame's sharpness at the lens's blur.
uint32_t blur_value() { return static_cast<uint32_t>(4000 / (1 + 400 * lens_motor_blur())); }
int gain_index() { return 50; }
void no_gain(int) {}
bool g_calibrated_and_restarted;

TEST(LensModule, ItsFocusCalibrationMakesTheRecordStartUpHandsItBack) {
  periph_boot([] {
    lens_motor_attach(8);
    std::string error;
    EXPECT_TRUE(board_run_verb("scene distance 0.8", &error)) << error;
    lens_register(lens_module_probe());
    const img_lens_cal_io_t saved = img_lens_cal_io;
    img_lens_cal_io = {blur_value, saved.sleep_ms, gain_index, no_gain};
    std::vector<uint8_t> area(2048, 0xcc);
    img_cal_request r{static_cast<uint16_t>(area.size()), area.data(), 0, 0};
    EXPECT_EQ(img_lens_calibrate(LENS_CAL_FOCUS, &r), 0);
    img_lens_cal_io = saved;
    EXPECT_EQ(area[0] | area[1] << 8, IMG_CAL_OK);
    EXPECT_EQ(area[2] | area[3] << 8, static_cast<int>(LENS_MODULE_CAL_BYTES));
    EXPECT_EQ(r.status, 2);

    lens_register(lens_module_probe());   // a new start: nothing until start-up's hand-over
    uint8_t data[LENS_CALIB_BYTES] = {};
    EXPECT_EQ(lens_get_calib_data(data), -1);
    EXPECT_EQ(lens_set_cal_data(LENS_CAL_DATA_AF, static_cast<uint16_t>(area[2] | area[3] << 8), area.data() + 4), 0);
    ASSERT_EQ(lens_get_calib_data(data), 0);
    EXPECT_EQ(data[0], 12);
    const uint32_t best = lens_motor_best(0.8);
    for (uint32_t i = 0; i < 12; i++) {
      uint32_t zoom = 0, focus = 0;
      memcpy(&zoom, data + LENS_MODULE_CAL_ZOOM_AT + 4 * i, 4);
      EXPECT_EQ(zoom, LENS_MODULE_ZOOM_STEPS * i / 11) << "point " << i;
      EXPECT_EQ(lens_calib_lookup(i, zoom, &focus), 0);
      EXPECT_LE(std::abs(static_cast<int>(focus) - static_cast<int>(best)), LENS_MODULE_UNIT) << "point " << i;
    }
    lens_register(nullptr);
    g_calibrated_and_restarted = true;
  });
  drv_run_ms(200000);
  EXPECT_TRUE(g_calibrated_and_restarted) << "the calibration ends within its board time";
}

}   // namespace
