// The offsets live in the preferences (pref 0xb8-0xbd, little-endian s16 milli-g) and are copied at
// every sample, so a calibration takes effect at the next one.
#include "car_gsensor.h"

#include <cstdio>
#include <cstdlib>

#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/drivers/periph/idc.h"
#include "src/mw/mw_api.h"
#include "src/system/printk.h"

// Turns raw accelerometer registers into milli-g and watches them for jolts. Each timer turn
// reloads the stored offsets, samples the three axes through the replaceable bus and compares them
// with the turn before; a large enough change marks the running clip as locked. Calibration writes
// the offsets that the next turn picks up, and the text display prints whatever sample was stored
// last.
gsensor_state gsensor;
car_clip_state car_clip;

namespace {

constexpr int CAR_RECORDER_APP = 16;
constexpr int IDC_INSTANCE = 0, IDC_PROTOCOL = 2;   // one index byte, 8-bit data
constexpr app_field P_GSENSOR_CALIB[3] = {{0xb8, 2}, {0xba, 2}, {0xbc, 2}};
constexpr int MILLI_G_PER_G = 1000, COUNTS_PER_G = 64;
// The active slot of the internal memory and below: no automatic lock there.
constexpr int8_t LAST_INTERNAL_SLOT = 1;

int idc_reg(uint32_t reg, uint16_t* value) {
  return idc_read(IDC_INSTANCE, IDC_PROTOCOL, GSENSOR_READ_ADDR, reg, value, 1);
}
const gsensor_bus_ops IDC_BUS = {idc_reg};
const gsensor_bus_ops* g_bus = &IDC_BUS;

int read_axis(int axis) {
  uint16_t raw = 0;
  g_bus->read(GSENSOR_REG_X + axis, &raw);
  return gsensor_milli_g(raw);
}

void obj_show(int id) { app_device().graphics(0xB500000Cu, 0, static_cast<uintptr_t>(id)); }
void obj_hide(int id) { app_device().graphics(0xB500000Du, 0, static_cast<uintptr_t>(id)); }

}   // namespace

void gsensor_set_bus_ops(const gsensor_bus_ops* ops) { g_bus = ops ? ops : &IDC_BUS; }

// Only the low byte counts, so results run from -2000 to 1984: 0x40 gives 1000, 0xc0 is -64 and
// gives -1000, 0xff is -1 and gives -15.
int gsensor_milli_g(uint16_t raw) {
  int r = raw & 0xff;
  if (r & 0x80) r -= 256;
  return r * MILLI_G_PER_G / COUNTS_PER_G;
}

void gsensor_monitor(int why) {
  if (why == APP_TIMER_REMOVED) return;
  gsensor_state& g = gsensor;
  for (int a = 0; a < 3; a++) {
    // The cast restores the sign of a stored offset: 0xffe1 becomes -31.
    g.offset[a] = static_cast<int16_t>(pref_get(P_GSENSOR_CALIB[a]));
    g.sample[a] = static_cast<int16_t>(read_axis(a) + g.offset[a]);
    g.current[a] = g.sample[a];
  }
  uint32_t sensitivity = pref_get(P_GSENSOR_TRIGGER);
  app_record* rec = app_table[CAR_RECORDER_APP];
  if (sensitivity != 0 && app_current_id() == CAR_RECORDER_APP && rec && (rec->flags & APP_BUSY)) {
    // A sensitivity of 2 needs a change above 300 milli-g on one axis; exactly 300 does not
    // trigger.
    int threshold = GSENSOR_THRESHOLD_STEP * static_cast<int>(sensitivity);
    bool jolt = false;
    for (int a = 0; a < 3; a++) jolt = jolt || abs(g.current[a] - g.previous[a]) > threshold;
    // The quota check comes last: it shows its own notice when it refuses.
    if (jolt && car_clip.clip_locked == 0 && static_cast<int8_t>(status_get(S_ACTIVE_SLOT)) > LAST_INTERNAL_SLOT &&
        car_clip.elapsed_clip >= GSENSOR_MIN_CLIP_SECONDS && app_check_locked_quota() != 0) {
      car_clip.clip_locked = 1;
      obj_show(GSENSOR_LOCK_ICON);
      printk("\nTrigger auto lock \n");
    }
  }
  // Kept on every turn, even with the trigger off or no recording, so the next comparison spans
  // one interval and not an older position.
  for (int a = 0; a < 3; a++) g.previous[a] = g.current[a];
}

// The axes are read without the old offsets, so calibrating twice does not add up. With z reading
// 937 the offset becomes 63, and the next sample gives 1000.
void gsensor_calibrate() {
  uint16_t id = 0;
  g_bus->read(GSENSOR_REG_ID, &id);
  int x = read_axis(0), y = read_axis(1);
  int z = static_cast<int16_t>(read_axis(2));
  gsensor.sample[0] = static_cast<int16_t>(x);
  gsensor.sample[1] = static_cast<int16_t>(y);
  gsensor.sample[2] = static_cast<int16_t>(z);
  // At rest in its mounting position the calibrated sample reads (0, 0, 1000).
  int16_t offset[3] = {static_cast<int16_t>(-x), static_cast<int16_t>(-y), static_cast<int16_t>(MILLI_G_PER_G - z)};
  for (int a = 0; a < 3; a++) {
    gsensor.offset[a] = offset[a];
    pref_set(P_GSENSOR_CALIB[a], static_cast<uint16_t>(offset[a]));
  }
  app_pref_save_default();
}

void gsensor_show_xyz() {
  obj_hide(GSENSOR_XYZ_OBJECT);
  snprintf(gsensor.text, sizeof gsensor.text, "X: %4d   Y: %4d   Z: %4d", gsensor.sample[0], gsensor.sample[1],
           gsensor.sample[2]);
  char16_t wide[sizeof gsensor.text] = {};
  // Stopping one short of the size keeps the last element zero, which ends the string.
  for (size_t i = 0; i < sizeof gsensor.text - 1 && gsensor.text[i]; i++)
    wide[i] = static_cast<uint8_t>(gsensor.text[i]);
  QMP_gobj_set_string(pref_get(P_LANGUAGE), GSENSOR_XYZ_SLOT, reinterpret_cast<uintptr_t>(wide));
  obj_show(GSENSOR_XYZ_OBJECT);
  app_device().reset_layout();
}
