// The motorised lens module through its driver: found only by its chip's answer, a move seen busy
// while the motor runs and standing at its target after, a target beyond the travel held at its end,
// both motors, and the lens's blur by its focus against the scene's distance ("lens focus best" puts it
// at none).
#include <gtest/gtest.h>

#include <string>

#include "chips/lens_motor.h"
#include "events.h"
#include "periph_harness.h"
#include "src/drivers/periph/lens_motor.h"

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

}   // namespace
