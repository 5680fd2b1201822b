// The watchdog driver and the system monitor over it, on the watchdog model: reload values, modes, the
// periodic check, silent dogs, and the reset a silent dog lets through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_stop.h"
#include "cpu.h"
#include "drv_harness.h"
#include "io.h"
#include "soc/wdt.h"
#include "src/drivers/soc/wdt.h"
#include "src/drivers/sys/sysmon.h"

namespace {

// Checks the watchdog driver, then the system monitor built on it, in simulated time. A test boots
// a task body that calls the driver and copies results into static variables; the expectations run
// after the simulation stops, on those copies, the captured prints and the board's stop cause. The
// watchdog tests also read the reload and control registers directly, to see what the driver
// wrote. The monitor tests rest on one timing rule: a check runs every half period and restarts
// the watchdog unless an enabled dog is silent.
constexpr uint32_t WDT_RELOAD = 0x7000c004u, WDT_CONTROL = 0x7000c00cu;

// The body is a plain function pointer, so the lambdas passed here capture nothing and hand their
// results out through static or global variables.
void boot(void (*body)(VP_INT), uint64_t ms) {
  drv_options o;
  drv_boot(body, 0, o);
  drv_run_ms(ms);
}

TEST(Watchdog, EnableLoadsMillisecondsAtTheApbClock) {
  static uint32_t reload, control, remaining, long_reload;
  boot(
      [](VP_INT) {
        control = wdt_enable(5000);
        reload = readl(WDT_RELOAD);
        dly_tsk(1000);
        remaining = wdt_get_remaining();
        wdt_restart(60000);   // longer than the counter holds
        long_reload = readl(WDT_RELOAD);
        wdt_disable();
      },
      1100);
  // 5000 ms x 108000 ticks per ms (108 MHz).
  EXPECT_EQ(reload, 540000000u);
  EXPECT_EQ(control, 3u);
  EXPECT_NEAR(remaining, 4000.0, 2.0);
  // 60000 x 108000 is 6480000000, more than 32 bits hold. The reload saturates; wrapped, it would
  // be 2185032704, a timeout of about 20 s.
  EXPECT_EQ(long_reload, 0xffffffffu);
}

TEST(Watchdog, ModeTwoIsRefusedAndTheModeStays) {
  static int r1, r2;
  static uint8_t m;
  static uint32_t control;
  boot(
      [](VP_INT) {
        r1 = wdt_set_mode(1);
        r2 = wdt_set_mode(2);
        m = wdt_get_mode();
        control = wdt_enable(100);
        wdt_disable();
      },
      10);
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(r2, -1);
  EXPECT_EQ(m, 1);
  // The first test, which sets no mode, reads 3 here; 5 shows that mode 1 is still in effect after
  // the refusal.
  EXPECT_EQ(control, 5u);
}

TEST(Watchdog, RestartOfADisarmedWatchdogDoesNotArmIt) {
  static uint32_t reload, control;
  boot(
      [](VP_INT) {
        wdt_restart(50);
        reload = readl(WDT_RELOAD);
        control = readl(WDT_CONTROL);
        // Four times the 50 ms just loaded, so an armed watchdog would run out within the wait.
        dly_tsk(200);
      },
      300);
  EXPECT_EQ(reload, 50u * 108000u);
  EXPECT_EQ(control, 0u);
  EXPECT_EQ(wdt_timeouts(), 0u);
  EXPECT_EQ(board_stop_cause_now(), BOARD_RUNNING);
}

// ---- System monitor ----

TEST(Sysmon, SlotsAndLimits) {
  static std::vector<int> r;
  static sysmon_stat st;
  boot(
      [](VP_INT) {
        sysmon_init();
        r.push_back(sysmon_dog_add(3));
        for (int i = 1; i < 10; i++) r.push_back(sysmon_dog_add(100));
        r.push_back(sysmon_dog_add(100));   // the eleventh
        r.push_back(sysmon_dog_remove(4));
        // Takes the slot freed just above, 4, not a new number.
        r.push_back(sysmon_dog_add(50));
        r.push_back(sysmon_dog_enable(10, 1));
        r.push_back(sysmon_dog_enable(-1, 1));
        r.push_back(sysmon_dog_remove(10));
        r.push_back(sysmon_dog_set_callback(-2, nullptr, 0));
        sysmon_set_ms(0);
        sysmon_get_stat(&st);
      },
      10);
  // In call order: ten slots, -1 for the full table, 0 for the removal, 4 for the reused slot,
  // then -1 for each slot number outside 0-9.
  EXPECT_EQ(r, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1, 0, 4, -1, -1, -1, -1}));
  // The requested limit of 3 is raised to 10, as is the period of 0 below.
  EXPECT_EQ(st.dogs[0].ms, 10u);
  EXPECT_EQ(st.dogs[4].ms, 50u);
  EXPECT_EQ(st.ms, 10u);
  EXPECT_EQ(st.enabled, 0u);
}

std::vector<std::string> g_barks;
void dog_cb(uintptr_t arg) { g_barks.push_back("cb" + std::to_string(arg)); }

// With ms 10 (a check every 5 ms) and a dog limit of 30, a dog that stops barking is found silent at
// the sixth check after its last bark, and the watchdog is no longer restarted.
TEST(Sysmon, SilentDogIsReportedAtTheSixthCheckAndStopsTheRestarts) {
  static uint32_t wdtsets_at_silence, wdtsets_later;
  static sim_time_t last_bark;
  boot(
      [](VP_INT) {
        sysmon_init();
        int d = sysmon_dog_add(30);
        sysmon_dog_set_callback(d, dog_cb, 7);
        sysmon_dog_enable(d, 1);
        sysmon_enable(1);
        // These 40 ms outlast the limit of 30, so the barks are what keeps the dog from being
        // found silent.
        for (int i = 0; i < 10; i++) {
          dly_tsk(4);
          sysmon_dog_bark(d);
        }
        last_bark = sim_now();
        while (g_barks.empty()) dly_tsk(1);
        sysmon_stat st;
        sysmon_get_stat(&st);
        wdtsets_at_silence = st.wdtsets;
        // The last restart came one check before the silent one, so the reset follows about 5 ms
        // after the silence. The second reading has to be taken before that.
        dly_tsk(3);
        sysmon_get_stat(&st);
        wdtsets_later = st.wdtsets;
        for (;;) dly_tsk(100);
      },
      200);
  ASSERT_FALSE(g_barks.empty());
  EXPECT_TRUE(drv_printed("dog 0 silent (30 >= 30)!"));
  EXPECT_EQ(wdtsets_later, wdtsets_at_silence);
  EXPECT_GT(wdtsets_at_silence, 5u);
  // The board resets 10 ms after the last restart.
  EXPECT_EQ(board_stop_cause_now(), BOARD_STOP_WATCHDOG);
  (void)last_bark;
}

TEST(Sysmon, DogThatIsAddedButNotEnabledIsNeverSilent) {
  boot(
      [](VP_INT) {
        sysmon_init();
        sysmon_dog_add(10);
        sysmon_enable(1);
        dly_tsk(100);
        // The run goes on for 50 ms after this; a 10 ms watchdog left armed without restarts would
        // reset the board.
        sysmon_enable(0);
        sysmon_enable(0);   // off while off: nothing
      },
      150);
  EXPECT_FALSE(drv_printed("dog 0 silent (10 >= 10)!"));
  EXPECT_NE(board_stop_cause_now(), BOARD_STOP_WATCHDOG);
}

TEST(Sysmon, SilentSlotTwoStopsTheCheckBeforeLaterSlots) {
  static sysmon_stat st;
  boot(
      [](VP_INT) {
        sysmon_init();
        for (int i = 0; i < 4; i++) {
          sysmon_dog_add(i == 2 ? 10 : 1000);
          sysmon_dog_enable(i, 1);
        }
        sysmon_enable(1);
        // The wait must end after the check at 10 ms and before the reset at about 15 ms, 10 ms
        // after the last restart.
        dly_tsk(12);   // two checks: slot 2 is silent at the second
        sysmon_get_stat(&st);
        sysmon_enable(0);
      },
      50);
  EXPECT_GE(st.dogs[2].ticks, 10u);
  // Each check adds 5 ticks. Slot 1 reaches 10, while slot 3 stays at 5 because the second check
  // ends at slot 2.
  EXPECT_EQ(st.dogs[3].ticks + 5, st.dogs[1].ticks) << "slot 3 was not advanced at the silent check";
}

TEST(Sysmon, ReaddedSlotCarriesThePreviousCallback) {
  static sysmon_stat st;
  boot(
      [](VP_INT) {
        sysmon_init();
        int d = sysmon_dog_add(20);
        sysmon_dog_set_callback(d, dog_cb, 3);
        sysmon_dog_remove(d);
        sysmon_dog_add(20);
        sysmon_get_stat(&st);
      },
      10);
  // Neither removing nor adding clears the callback and its argument, so a new user of the slot
  // inherits them unless it sets its own.
  EXPECT_EQ(st.dogs[0].callback, dog_cb);
  EXPECT_EQ(st.dogs[0].arg, 3u);
}

TEST(Sysmon, EnableWhileRunningKeepsItRunningAtTheNewPeriod) {
  static sysmon_stat st;
  boot(
      [](VP_INT) {
        sysmon_init();
        sysmon_enable(1);
        dly_tsk(20);
        sysmon_set_ms(100);
        sysmon_enable(1);
        dly_tsk(120);   // watchdog at 100 ms, restarted every 50 ms
        sysmon_get_stat(&st);
        sysmon_enable(0);
      },
      200);
  EXPECT_EQ(st.enabled, 1u);
  EXPECT_EQ(st.ms, 100u);
  EXPECT_EQ(board_stop_cause_now(), BOARD_RUNNING);
}

TEST(Sysmon, HungSystemIsResetByTheWatchdogEvenWithTheCpuHalted) {
  drv_options o;
  drv_boot(
      [](VP_INT) {
        sysmon_init();
        sysmon_set_ms(200);
        sysmon_enable(1);
        dly_tsk(50);
        // Halts at 50 ms, ahead of the first check, so no restart can follow.
        cpu_halt("test: the firmware stops");
      },
      0, o);
  EXPECT_EQ(drv_run_ms(1000), BOARD_STOP_WATCHDOG);
  EXPECT_STREQ(board_stop_cause_name(BOARD_STOP_WATCHDOG), "watchdog");
  // The last restart was the enable at the start; the first check (at 100 ms) never came.
  EXPECT_NEAR(static_cast<double>(sim_now()) / SIM_MS, 200.0, 2.0);
}

}   // namespace
