// Auto exposure: one integer, the exposure index, moved through the exposure programs so that the
// weighted mean luma of the frame stays on a target. The speed depends on how far the luma is from
// the target (eleven zones, a speed and an increment each); far off, the index jumps.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "aaa.h"
#include "src/system/printk.h"

// Turns each frame's tile luma into the shutter, gain and iris setting for the next one. ae_init
// picks a program id from the frame rate and mains class and has ae_build_program fill the tables;
// until a first build has succeeded, ae_run leaves the exposure alone. ae_run then measures, finds
// how far the luma is from the target, and hands a new index to ae_apply_ev, which looks the
// setting up and stores it in aaa_kernel.current, where the next frame starts. A higher index
// means less exposure throughout. State kept between frames is in ae_state, the index limits in
// ae_program_built.
aaa_kernel_view aaa_kernel;

namespace {

constexpr uint32_t RATES[] = {25, 30, 50, 60, 120, 240};
constexpr uint8_t JUMP_START = 1, JUMP_BRIGHT = 2, JUMP_DARK = 3;
// Loaded into two counters that ae_run takes down by one a frame: reapply after a rebuild, forced
// after a change of program near the lowest index.
constexpr int REAPPLY_FRAMES = 6;
// The order of the values matters: ae_run tests for states above 19 to decide whether a settled
// exposure may skip frames.
constexpr uint8_t AUTO_IDLE = 20, AUTO_WAITING = 10, AUTO_DETECTING = 11, AUTO_APPLIED = 22;

// The AE's records at power-on (the control record's initial values).
ae_state_t power_on_state() {
  // The 0xff and 0x14 marks stand for "nothing saved yet", and built stays 0, so the first ae_init
  // after this builds a program.
  ae_state_t s{};
  s.jump = JUMP_START;
  s.reapply = 1;
  s.speed_preset = 0xff;
  s.band_r = 3;
  s.saved_anti_flicker = s.saved_fps = s.saved_class = 0xff;
  s.saved_video_mode = 0x14;
  s.mode_seen = 0x14;
  s.saved_bias = 255;
  s.target_scale = 1024;
  s.flicker_auto = AUTO_IDLE;
  s.dark_mode = 1;
  s.region_restart = 1;
  s.region_limit = 14;
  s.lum_limit = -1;
  s.still_average = 1;
  return s;
}

// The three weight curves over 64 luma steps of 268: A weights dark tiles up, B is flat, C weights
// bright tiles up.
struct curves {
  uint8_t a[64], b[64], c[64];
};
const curves& weight_curves() {
  static const curves k = [] {
    curves w{};
    const uint8_t a0[8] = {255, 202, 162, 132, 106, 82, 62, 46};
    const uint8_t a1[15] = {31, 30, 29, 28, 26, 24, 22, 20, 18, 16, 13, 10, 7, 4, 1};
    const uint8_t c0[6] = {1, 10, 18, 24, 28, 30};
    const uint8_t c1[23] = {33, 34,  36,  38,  42,  46,  51,  56,  63,  70,  78, 87,
                            97, 108, 120, 133, 147, 162, 178, 195, 213, 232, 255};
    for (int i = 0; i < 64; i++) {
      // The pieces must fill 64 entries exactly: 8 + 41 + 15 for A here, and 6 + 35 + 23 for C
      // below.
      w.a[i] = i < 8 ? a0[i] : i <= 48 ? 32 : a1[i - 49];
      w.b[i] = 32;
      w.c[i] = i < 6 ? c0[i] : i <= 40 ? 32 : c1[i - 41];
    }
    return w;
  }();
  return k;
}

// One row of the speed table: bright zones 1 .. 5, then dark zones 1 .. 6.
struct speed_row {
  // Speeds are index steps a frame, positive for bright zones (less exposure) and negative for
  // dark ones. inc is how much the actual step may change from one frame to the next on its way to
  // that speed.
  int8_t speed[11];
  uint8_t inc[11];
};
// By preset (0 .. 6) and frame-rate class: 6-7, 13-15, 25-30, other.
const speed_row SPEEDS[7][4] = {
    {{{1, 4, 12, 24, 4, -1, -3, -6, -12, -24, -24}, {1, 2, 3, 4, 4, 1, 2, 3, 4, 4, 4}},
     {{1, 4, 12, 24, 24, -1, -3, -6, -12, -24, -24}, {1, 2, 3, 4, 4, 1, 2, 3, 4, 4, 4}},
     {{1, 4, 10, 20, 24, -1, -3, -6, -12, -24, -24}, {1, 2, 3, 4, 4, 1, 2, 3, 4, 4, 4}},
     {{1, 3, 8, 16, 20, -1, -3, -8, -16, -32, -32}, {1, 2, 3, 3, 3, 1, 2, 3, 3, 3, 3}}},
    {{{1, 4, 12, 24, 24, -1, -3, -6, -12, -24, -24}, {1, 2, 3, 3, 4, 1, 2, 3, 3, 3, 4}},
     {{1, 4, 10, 20, 24, -1, -3, -6, -12, -24, -24}, {1, 2, 3, 4, 4, 1, 2, 3, 4, 4, 4}},
     {{1, 3, 8, 16, 20, -1, -3, -6, -12, -24, -24}, {1, 2, 3, 3, 4, 1, 2, 3, 3, 3, 4}},
     {{1, 3, 6, 12, 16, -1, -3, -6, -12, -24, -24}, {1, 1, 2, 3, 3, 1, 1, 2, 3, 3, 3}}},
    {{{1, 4, 10, 20, 24, -1, -3, -6, -12, -24, -24}, {1, 2, 2, 3, 3, 1, 2, 2, 3, 3, 3}},
     {{1, 3, 8, 16, 20, -1, -3, -6, -12, -24, -24}, {1, 2, 3, 3, 4, 1, 2, 3, 3, 3, 4}},
     {{1, 3, 6, 12, 16, -1, -3, -6, -12, -24, -24}, {1, 2, 2, 3, 3, 1, 2, 2, 3, 3, 3}},
     {{1, 2, 4, 8, 12, -1, -2, -4, -8, -16, -20}, {1, 1, 1, 2, 2, 1, 1, 1, 2, 2, 2}}},
    {{{1, 3, 8, 16, 20, -1, -3, -6, -12, -24, -24}, {1, 1, 2, 2, 2, 1, 1, 2, 2, 2, 2}},
     {{1, 3, 6, 12, 12, -1, -3, -6, -12, -24, -24}, {1, 2, 2, 3, 3, 1, 2, 2, 3, 3, 3}},
     {{1, 2, 4, 8, 12, -1, -2, -4, -8, -16, -20}, {1, 1, 2, 2, 2, 1, 1, 2, 2, 2, 2}},
     {{1, 2, 3, 4, 16, -1, -2, -3, -4, -8, -16}, {1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 2}}},
    {{{1, 3, 6, 12, 16, -1, -3, -6, -12, -24, -24}, {1, 1, 1, 1, 2, 1, 1, 1, 1, 2, 2}},
     {{1, 2, 4, 8, 12, -1, -2, -4, -8, -16, -20}, {1, 1, 2, 2, 2, 1, 1, 2, 2, 2, 2}},
     {{1, 2, 3, 5, 14, -1, -2, -3, -5, -10, -14}, {1, 1, 1, 1, 2, 1, 1, 1, 1, 2, 2}},
     {{1, 1, 2, 3, 20, -1, -1, -2, -3, -6, -20}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}},
    {{{1, 2, 4, 8, 12, -1, -2, -4, -8, -16, -16}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
     {{1, 2, 3, 5, 14, -1, -2, -3, -5, -10, -14}, {1, 1, 1, 1, 2, 1, 1, 1, 1, 2, 2}},
     {{1, 1, 2, 3, 16, -1, -1, -2, -3, -6, -16}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
     {{1, 1, 1, 2, 24, -1, -1, -1, -2, -3, -24}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}},
    {{{1, 2, 3, 5, 14, -1, -2, -3, -5, -10, -14}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
     {{1, 1, 2, 3, 16, -1, -1, -2, -3, -6, -16}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
     {{1, 1, 1, 2, 20, -1, -1, -1, -2, -3, -20}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
     {{1, 1, 1, 1, 32, -1, -1, -1, -1, -1, -32}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}},
};

int rate_class(uint32_t fps) {
  if (fps == 6 || fps == 7) return 0;
  if (fps == 13 || fps == 15) return 1;
  if (fps == 25 || fps == 30) return 2;
  return 3;
}

const aaa_kernel_view& K() { return aaa_kernel; }

// With the slow shutter the program's longest times (past the mode's frame time) are the AE's too.
uint16_t min_index() { return aaa_kernel.slow_shutter ? ae_program_built.min_a : ae_program_built.min_b; }

// target x 2^(b/16): whole doublings by shifting, the rest through the 16-step tables.
uint32_t compensate(uint32_t target, int16_t b) {
  // Division truncates towards zero, so whole and rest have the same sign. With b = -24 they are
  // -1 and -8: a target of 400 is halved to 200, then taken down half a doubling to about 141.
  int whole = b / 16, rest = b % 16;
  uint64_t t = target;
  if (whole > 0) t <<= whole;
  if (whole < 0) t >>= -whole;
  if (rest > 0) t = t * ae_step_up(16, static_cast<uint32_t>(rest)) / 1024;
  if (rest < 0) t = t * ae_step_down(16, static_cast<uint32_t>(-rest)) / 1024;
  return static_cast<uint32_t>(t);
}

// The program id of a frame rate and mains class.
uint32_t program_id(uint32_t f, uint8_t cls) {
  // Class 1 is 60 Hz mains and class 2 is 50 Hz. A rate whose frame time does not suit the mains
  // gets the program of the other family: 30 frames on 50 Hz mains use program 50, and 60 frames
  // use program 100.
  if (cls == 1) return f == 50 ? 60 : f == 25 ? 30 : f;
  if (cls == 2) return f == 60 ? 100 : f == 30 ? 50 : f;
  return f;
}

// The sensor models the AE knows: those with a correction of their own, and 6 and 14 without one.
bool known_model(uint8_t model) { return ae_correction_of_model(model).count || model == 6 || model == 14; }

// Gain index e at position e and unity digital gain, over the sensor's gain count (at most what a band
// can copy).
uint16_t g_identity_analog[AE_BAND_POSITIONS], g_identity_dgain[AE_BAND_POSITIONS];
// The map returned points into the two arrays above, so it outlives the call, but a later call
// rewrites the same storage.
ae_gain_map identity_gain_map(uint32_t count) {
  if (count > AE_BAND_POSITIONS) count = AE_BAND_POSITIONS;
  for (uint32_t e = 0; e < count; e++) {
    g_identity_analog[e] = static_cast<uint16_t>(e);
    g_identity_dgain[e] = 1024;
  }
  return {g_identity_analog, g_identity_dgain, count};
}

}   // namespace

ae_state_t ae_state = power_on_state();

// The ISO of a gain index by the tuning record's break points (ISO 50 at p0 and above, 6400 at p7;
// below p7 the last one's ISO holds).
uint16_t ae_iso_value(uint16_t gain) {
  // The break points must fall from p[0] to p[7], since a larger gain index means less gain.
  // Between two of them the ISO is linear: with p[0] = 130 and p[1] = 100, a gain of 115 gives 100
  // - 15 * 50 / 30 = 75. Two equal points match no gain, so the divisor is never zero.
  static const uint16_t ISO[8] = {50, 100, 200, 400, 800, 1600, 3200, 6400};
  const uint16_t* p = K().tuning->iso_points;
  if (gain >= p[0]) return ISO[0];
  for (int k = 0; k < 7; k++) {
    if (gain >= p[k + 1] && gain < p[k])
      return static_cast<uint16_t>(ISO[k + 1] - (gain - p[k + 1]) * (ISO[k + 1] - ISO[k]) / (p[k] - p[k + 1]));
  }
  return ISO[7];
}

// Clears built as well, so ae_run does nothing until ae_init has run again.
void ae_reset() { ae_state = power_on_state(); }

// A negative limit makes dark_scene_ramp use a tenth of the target instead; otherwise the limit is
// in the units of ae_state.peak, tile luma / 16.
void ae_set_lum_limit(int16_t limit) { ae_state.lum_limit = limit; }

// One call for both directions: with set the value is stored as 0 or 1, without it the stored one
// is written back through the pointer. A stored 0 is what lets dark_scene_ramp run; the power-on
// value of 1 keeps it off.
void ae_set_boost_off(bool set, uint8_t* value) {
  if (!value) return;
  if (set)
    ae_state.dark_mode = *value != 0;
  else
    *value = ae_state.dark_mode;
}

// Returns -1 before touching any state when the frame rate is not in RATES or there is no tuning
// record. The tables are rebuilt only when an input differs from the saved copy, a rebuild is
// forced, or no frame has yet cleared JUMP_START, so repeated calls with the same settings are
// cheap.
int ae_init() {
  aaa_kernel_view& k = aaa_kernel;
  uint32_t f = k.frame_rate & 0xff;
  if (f == 15) f = 30;
  bool known = false;
  for (uint32_t r : RATES) known |= r == f;
  if (!known || !k.tuning) {
    printk("------------------- ae algorithm initial error !! -------------------");
    return -1;
  }
  ae_state.fps = static_cast<uint8_t>(f);
  uint8_t cls = k.flicker_class;
  // While detection runs the class comes from the frame rate, not from the kernel's stored one: 25
  // and 50 give class 2, the others class 1.
  if (k.anti_flicker == 0 && ae_state.flicker_auto == AUTO_DETECTING) cls = (f == 50 || f == 25) ? 2 : 1;
  bool changed = !ae_state.built || k.anti_flicker != ae_state.saved_anti_flicker || f != ae_state.saved_fps ||
                 k.video_mode != ae_state.saved_video_mode || cls != ae_state.saved_class ||
                 memcmp(k.tuning->index_limits, ae_state.saved_limits, sizeof ae_state.saved_limits) != 0;
  if (changed || k.force_reinit == 1 || ae_state.jump == JUMP_START) {
    // Read before the new class is stored below, because the index shift needs to know which way
    // the mains class changed.
    uint8_t old_class = ae_state.flicker_class;
    ae_state.saved_anti_flicker = k.anti_flicker;
    ae_state.saved_fps = static_cast<uint8_t>(f);
    ae_state.saved_video_mode = k.video_mode;
    memcpy(ae_state.saved_limits, k.tuning->index_limits, sizeof ae_state.saved_limits);
    uint32_t id;
    if (k.anti_flicker == 1) cls = 1;
    if (k.anti_flicker == 2) cls = 2;
    // With no class known, the rate's natural one is taken and the id is the rate itself, without
    // the remapping of program_id.
    if (cls == 0) {
      cls = (f == 50 || f == 25) ? 2 : 1;
      printk(cls == 2 ? "\n----------- Flicker rate : 50Hz.-----------"
                      : "\n----------- Flicker rate : 60Hz.-----------");
      id = f;
    } else {
      printk(cls == 2 ? "\n-----------Flicker rate : 50Hz.-----------"
                      : "\n-----------Flicker rate : 60Hz.-----------");
      id = program_id(f, cls);
    }
    k.flicker_class = cls;
    printk("-------------Frame rate : %3d.------------\n", static_cast<int>(id));
    // The sensor model's shutter correction; a model without one keeps the previous.
    const ae_correction_range cr = ae_correction_of_model(k.sensor_model);
    // Only the pointer to the correction table is kept, so the table must stay valid for as long
    // as ae_apply_ev reads it.
    if (cr.count && k.shutter_correction) {
      ae_state.correction_first = cr.first;
      ae_state.correction_count = cr.count;
      ae_state.correction = k.shutter_correction;
    }
    // Models 13 and 14, and a model the AE does not know, are built on the driver's gain indices as
    // they stand (each a position, unity digital gain); an unknown one says it.
    ae_gain_map map = k.gains;
    if (ae_model_resets_gain_map(k.sensor_model)) map = identity_gain_map(k.gain_count);
    if (!known_model(k.sensor_model)) printk("----- Use deafult AE parameters ----");
    uint32_t previous_fps = ae_state.built_fps;
    bool first = ae_state.jump == JUMP_START;
    if (ae_build_program(id, map, k.tuning->bands, k.shutter_steps, k.times, k.frame_rate, 0) < 0) {
      printk("------------------- ae algorithm initial error !! -------------------");
      return -1;
    }
    ae_state.built = 1;
    // The first build, and a change away from 120 or 240 frames, start at the last index before
    // the extension: the shortest flicker-safe time at unity gain.
    if (f != previous_fps && (first || previous_fps == 120 || previous_fps == 240))
      k.current.index = static_cast<uint16_t>(ae_program_built.count - 1);
    ae_state.built_fps = static_cast<uint8_t>(f);
    // A change of mains class keeps the exposure: the index moves by the 1/50-1/60 s distance.
    if (old_class == 1 && cls == 2)
      k.current.index = static_cast<uint16_t>(k.current.index + (k.times.s50 - k.times.s60));
    if (old_class == 2 && cls == 1)
      k.current.index = static_cast<uint16_t>(k.current.index - (k.times.s50 - k.times.s60));
    ae_state.active = 0;
    // The shift above can leave the index under the start of the new program, and min_index
    // already refers to the tables just built.
    if (k.current.index < min_index()) k.current.index = min_index();
    ae_apply_ev(1, k.current.index, &k.current);
    ae_state.flicker_class = cls;
    ae_state.saved_class = cls;
    ae_state.reapply = REAPPLY_FRAMES;
  }
  ae_state.target_scale = 1024;
  // Makes the next settled frame report a change, even if the index has not moved.
  ae_state.first_settle = 1;
  return 0;
}

namespace {

// In a scene too dark for the longest exposure and the most gain (the brightest tile at most the luma
// limit), the gain comes down a step a frame towards a ceiling between the program's gain and unity:
// the picture stays dark either way, and less gain is less noise. It goes back as the scene brightens.
void dark_scene_ramp(ae_setting* s) {
  // Gain indices grow towards unity, so raising dark_adjust lowers the gain. It relies on
  // at_minimum, which ae_apply_ev has just set, and on the peak from the last ae_measure_luma.
  ae_state_t& st = ae_state;
  const aaa_kernel_view& k = aaa_kernel;
  const int32_t limit = st.lum_limit < 0 ? static_cast<int32_t>(st.target_raw / 10) : st.lum_limit;
  const int32_t p = static_cast<int32_t>(st.peak), gain = s->gain, top = k.gain_unity;
  const int32_t step = std::max<int32_t>(1, static_cast<int32_t>(k.gain_steps) / 8);
  if (st.at_minimum && p <= limit) {
    // The darker the brightest tile, the nearer the ceiling is to unity. With gain 100, unity 200
    // and limit 30, a peak of 25 gives 125, a peak of 15 gives 133 and a peak of 5 gives 150.
    int32_t ceiling = p > 2 * limit / 3 ? (top + 3 * gain) / 4
                      : p > limit / 3   ? (top + 2 * gain) / 3
                                        : (top + gain) / 2;
    // The test is made before adding, so the last step may pass the ceiling: with gain 100,
    // ceiling 125 and step 16 the sum goes 116, 132 and stays there. The final min still keeps the
    // gain index at or below unity.
    if (gain + st.dark_adjust < ceiling) st.dark_adjust += step;
  } else if (st.dark_adjust > 0) {
    st.dark_adjust = std::max<int32_t>(0, st.dark_adjust - step);
  }
  s->gain = static_cast<uint16_t>(std::min(gain + st.dark_adjust, top));
}

}   // namespace

// Clamps the index to the range from min_index to max_video, chooses one of the two programs, and
// fills *out. Mode 1 chooses afresh; the other modes stay on the active program while it can
// realise the index. at_minimum is also set when the index asked for is exactly the lowest.
void ae_apply_ev(int mode, int index, ae_setting* out) {
  aaa_kernel_view& k = aaa_kernel;
  const ae_program_info& info = ae_program_built;
  int lo = min_index(), hi = info.max_video;
  ae_state.at_minimum = 0;
  if (index > hi) index = hi;
  if (index <= lo) {
    index = lo;
    ae_state.at_minimum = 1;
  }
  const ae_program* p = ae_programs;
  if (mode == 1) {
    // A shutter index of 0 marks a program that does not cover this exposure index, so the larger
    // value is a program that does and, where both do, the one with the shorter time.
    ae_state.active = p[0].shutter[index] > p[1].shutter[index] ? 0 : 1;
  } else {
    // Staying on the same program where the two overlap keeps the shutter from flipping back and
    // forth when the index moves by a few steps around a change of shutter.
    uint8_t& a = ae_state.active;
    if (p[a].shutter[index] == 0) {
      if (p[0].shutter[index] != 0)
        a = 0;
      else if (p[1].shutter[index] != 0)
        a = 1;
      ae_state.skip = 0;
      // Within a doubling of the lowest index, the change of program is followed by six frames in
      // which ae_run applies the setting again.
      if (index < lo + static_cast<int>(info.resolution)) ae_state.forced = REAPPLY_FRAMES;
      ae_state.first_settle = 1;
    } else {
      // The active program may still be on a time longer than the mode allows. In program 30
      // without the slow shutter, program 2 holds 1/15 s for half a doubling past min_b while
      // program 1 is already at 1/30 s; this moves the AE to program 1.
      uint16_t at_min = p[0].shutter[lo] > p[1].shutter[lo] ? p[0].shutter[lo] : p[1].shutter[lo];
      if (p[a].shutter[index] < at_min) a = p[0].shutter[index] > p[1].shutter[index] ? 0 : 1;
    }
  }
  const ae_program& prog = p[ae_state.active];
  ae_setting s{};
  s.index = static_cast<uint16_t>(index);
  s.shutter = prog.shutter[index];
  s.gain = prog.gain[index];
  s.iris = static_cast<int16_t>(ae_program_iris[index]);
  s.dgain = static_cast<int16_t>(prog.dgain[index]);
  s.iso = k.tuning ? ae_iso_value(s.gain) : 0;
  s.flash = 0;
  // Comes after the ISO is taken, so iso describes the program's gain and not the ramped one.
  if (mode != 1 && ae_state.dark_mode == 0) dark_scene_ramp(&s);
  if (ae_state.debug_video)
    printk("ae_luma_stat=%5d,ae_target=%5d,agc=%5d,shutter=%5d,iris=%5d,dgain=%5d", static_cast<int>(ae_state.measured),
           static_cast<int>(ae_state.target), s.gain, s.shutter, s.iris, s.dgain);
  k.ae_luma_chk = 0;
  // -1 tells that the exposure is shorter than the reference index with the user's bias added.
  if (index > k.bias_index) k.ae_luma_chk = -1;
  const ae_state_t& st = ae_state;
  // Inside the corrected range the table's value replaces the program's digital gain; it is not
  // multiplied with it.
  if (st.correction && st.correction_count && s.shutter >= st.correction_first &&
      s.shutter < st.correction_first + st.correction_count)
    s.dgain = static_cast<int16_t>(st.correction[s.shutter - st.correction_first]);
  // Can be 1 only with the slow shutter, since otherwise the clamp above starts at min_b.
  ae_state.below_b = index < info.min_b ? 1 : 0;
  *out = s;
}

// Weighs each tile twice, by its place (the metering table) and by its own luma (the blended
// curve), and returns the mean in raw tile units. It also leaves the brightest tile / 16 in
// ae_state.peak. The result is 0 when there are no tiles or their metering weights are all zero.
uint32_t ae_measure_luma(uint8_t metering_mode) {
  const aaa_kernel_view& k = aaa_kernel;
  const curves& c = weight_curves();
  uint8_t b = k.luma_blend;
  uint32_t curve[64];
  for (int i = 0; i < 64; i++) {
    // The blend runs from curve A at 0 through B at 128 to C at 255. At 64 it is half A and half
    // B: the first entry becomes (64 * 32 + 64 * 255) / 128 = 143.
    if (b == 0)
      curve[i] = c.a[i];
    else if (b == 128)
      curve[i] = c.b[i];
    else if (b == 255)
      curve[i] = c.c[i];
    else if (b < 128)
      curve[i] = (b * c.b[i] + (128 - b) * c.a[i]) / 128;
    else
      curve[i] = ((b - 128) * c.c[i] + (256 - b) * c.b[i]) / 128;
  }
  const uint8_t* w = k.tuning->metering[metering_mode < 3 ? metering_mode : 0];
  uint64_t s1 = 0, s2 = 0;
  uint32_t peak = 0;
  uint32_t n = uint32_t{k.rows} * k.columns;
  if (n > 96) n = 96;
  for (uint32_t t = 0; t < n; t++) {
    uint32_t l = k.tile_luma[t];
    uint32_t kk = l / 268, cw;
    // The last step has no right-hand neighbour, so it is not interpolated. Elsewhere the
    // difference is taken signed because a curve may fall: on curve A a luma of 402 is halfway
    // from 202 to 162 and gets 182.
    if (kk >= 63)
      cw = curve[63];
    else if (l == 0)
      cw = curve[0];
    else
      cw = curve[kk] + (static_cast<int32_t>(curve[kk + 1]) - static_cast<int32_t>(curve[kk])) *
                           static_cast<int32_t>(l - kk * 268) / 268;
    s1 += uint64_t{w[t]} * cw;
    s2 += uint64_t{w[t]} * cw * l;
    if (l / 16 > peak) peak = l / 16;
  }
  ae_state.peak = peak;
  return s1 ? static_cast<uint32_t>(s2 / s1) : 0;
}

// Moves the smoothed target one step a call towards t, by 8, 4, 2 or 1 downwards and 6, 4, 2 or 1
// upwards. From 500 towards 300 the first call gives 492. Each step is smaller than the distance
// that selects it, or equal to it at 1, so the target is not overshot.
uint16_t ae_smooth_target(uint32_t t) {
  int64_t s = ae_state.smoothed_target;
  int64_t d = s - static_cast<int64_t>(t);
  if (d > 120)
    s -= 8;
  else if (d > 60)
    s -= 4;
  else if (d > 30)
    s -= 2;
  else if (d > 0)
    s -= 1;
  else if (d < -120)
    s += 6;
  else if (d < -60)
    s += 4;
  else if (d < -30)
    s += 2;
  else if (d < 0)
    s += 1;
  if (s < 0) s = 0;
  ae_state.smoothed_target = static_cast<uint32_t>(s);
  return static_cast<uint16_t>(s);
}

// A preset of 0xff defers to the tuning record. For two calls after a change of video mode preset
// 0 is used whatever was chosen, and a number above 6 falls back to preset 3.
void ae_set_speed_table() {
  const aaa_kernel_view& k = aaa_kernel;
  uint32_t p = ae_state.speed_preset != 0xff ? ae_state.speed_preset : k.tuning->speed_preset;
  if (k.video_mode != ae_state.mode_seen) {
    ae_state.mode_seen = k.video_mode;
    ae_state.mode_countdown = 2;
  }
  if (ae_state.mode_countdown) {
    p = 0;
    ae_state.mode_countdown--;
  }
  if (p > 6) p = 3;
  int rc = rate_class(k.current_fps);
  const speed_row& row = SPEEDS[p][rc];
  for (int z = 0; z < 11; z++) {
    ae_state.speed[z] = row.speed[z];
    ae_state.increment[z] = row.inc[z];
  }
  // These replace the band widths ae_build_program stored, so a later rebuild puts its own back
  // until the next call here.
  ae_program_built.band_moving = 2;
  ae_program_built.band_settled = 8;
}

ae_setting ae_still_settings[5];

// s is in shutter steps, so it and the shutter's distance from 1/30 s are divided by r to get gain
// steps: with 128 shutter and 16 gain steps, r is 8. A low sum means a dark scene.
uint8_t ae_flash_decision(int s) {
  const aaa_kernel_view& k = aaa_kernel;
  if (k.flash_mode == 0 || !k.tuning) return 0;
  const int g = k.gain_steps ? static_cast<int>(k.gain_steps) : 16;
  const int r = static_cast<int>(k.shutter_steps) / g ? static_cast<int>(k.shutter_steps) / g : 1;
  if (s / r + (k.current.shutter - k.times.s30) / r + k.current.gain <= k.tuning->flash_max_index) return 1;
  // ae_run takes the preflash measurement only for values under 200, so 250 leaves it out while 0
  // and 1 let it through.
  return k.flash_mode == 2 ? 250 : 0;
}

namespace {

// Still metering: each frame's steps to the target kept (up to eight) and the still setting made for
// the index they give; with the averaging count reached, for their mean, and the metering is done.
void still_metering(uint32_t target, uint32_t M, int i, ae_result* result) {
  aaa_kernel_view& k = aaa_kernel;
  ae_state_t& st = ae_state;
  // Decided from the whole frame's luma, before a region's reading can replace M and the target.
  aaa_kernel.still_flash = ae_flash_decision(ae_ev_steps(target, M));
  if (k.region_ae) {
    // A reading of 0 keeps the whole-frame values. A region_factor of 128 leaves the target as it
    // is, and 64 halves it.
    const uint32_t v = ae_measure_still_region_luma();
    if (v) {
      M = v / 16;
      target = static_cast<uint32_t>(uint64_t{target} * k.region_factor / 128);
    }
  }
  result->changed = 0;
  st.skip = 0;
  if (!st.still_done) {
    const int s = ae_ev_steps(target, M);
    if (st.still_count < 8) st.still_history[st.still_count++] = static_cast<int16_t>(s);
    int at = s;
    if (st.still_count >= st.still_average) {
      int sum = 0;
      for (int h = 0; h < st.still_count; h++) sum += st.still_history[h];
      // The mean includes this frame: steps of 10, 12 and 17 give 13, and the still is made for i
      // + 13.
      at = sum / st.still_count;
      st.still_done = 1;
    }
    ae_still_exposure(k.capture_phase, i + at, ae_still_settings);
    result->still = ae_still_settings[0];
    if (st.still_done) {
      const ae_setting& v = result->still;
      printk("-----------ae_luma_stat=%3d, ev_idx=%3d, agc=%3d, shutter=%3d, iris=%3d, dgain=%3d", static_cast<int>(M),
             static_cast<int>(v.index), v.gain, v.shutter, v.iris, v.dgain);
    }
  }
  result->done = st.still_done;
}

}   // namespace

// The order of the early exits matters: pending re-applications come first, then paused pipeline
// modes and skipped frames, then test scans, and only then is the luma measured. The still phases
// leave before the video step, so metering a still does not run the zone logic.
void ae_run(ae_result* result) {
  aaa_kernel_view& k = aaa_kernel;
  ae_state_t& st = ae_state;
  const ae_program_info& info = ae_program_built;
  result->changed = 0;
  result->done = st.still_done;
  int i = k.current.index;
  if (!st.built) return;
  // Unlike the re-application below, this one goes on to meter the same frame.
  if (st.forced > 0) {
    ae_apply_ev(0, i, &k.current);
    result->changed = 1;
    st.forced--;
  }
  if (k.video_mode != st.saved_video_mode || st.reapply != 0) {
    st.saved_video_mode = k.video_mode;
    // At power-on one such frame is enough; after a later rebuild the counter runs down, and
    // metering waits until it is 0.
    st.reapply = st.jump == JUMP_START ? 0 : static_cast<uint8_t>(st.reapply ? st.reapply - 1 : 0);
    if (i < min_index()) i = min_index();
    ae_apply_ev(1, i, &k.current);
    st.last_speed = 0;
    st.step = 0;
    k.still_flash = 0;
    result->video = k.current;
    result->changed = 1;
    return;
  }
  if (k.pipeline_mode == 2 || k.pipeline_mode == 4) return;
  // The still phases cannot wait for a skip count left over from video, so it is dropped.
  if (k.capture_phase == 2 || k.capture_phase == 4 || (k.pipeline_mode == 3 && k.capture_phase == 3)) {
    st.skip = 0;
  } else if (st.skip) {
    st.skip--;
    return;
  }
  if (st.test_mode > 1) {
    int frames = st.test_mode <= 11 ? ae_test_scan(result, st.test_mode - 2, st.test_length)
                                    : ae_test_shutter_scan(result, st.test_mode, st.test_length);
    // The scan returns how many frames to wait, held to what the 8-bit counter can take.
    st.skip = static_cast<uint8_t>(frames < 0 ? 0 : frames > 255 ? 255 : frames);
    return;
  }
  const bool held = st.test_mode == 1;   // a calibration's fixed target, metered centre-weighted
  // A target_scale of 1024 uses ae_target unchanged. The held target also bypasses the smoothing,
  // so it applies at once.
  uint32_t target = held ? st.test_length : uint32_t{st.target_scale} * k.ae_target / 1024;
  if (!held) target = ae_smooth_target(target);
  st.measured = ae_measure_luma(held ? 2 : k.metering_mode) / 16;
  uint32_t M = st.measured;
  // Kept without the user's bias; dark_scene_ramp takes its default luma limit from it.
  st.target_raw = target;
  target = compensate(target, k.ev_bias);
  st.target = target;
  // ev_bias counts sixteenths of a doubling: with 128 shutter steps, a bias of 8 moves the
  // reference by 64.
  int bias = k.tuning->reference_index + k.ev_bias * static_cast<int>(k.shutter_steps & 0xff) / 16;
  k.bias_index = static_cast<uint16_t>(bias < 0 ? 0 : bias > info.max_video ? info.max_video : bias);
  if (k.ev_bias != st.saved_bias) {
    // The narrower moving band lets even a small change of bias pull the AE out of its settled
    // state.
    st.band_r = info.band_moving;
    st.saved_bias = k.ev_bias;
  }
  if (k.anti_flicker == 0) {
    st.flicker_auto = ae_flicker_auto_step(st.flicker_auto);
    // The exposure is held here, so the detector's frames are not disturbed by the AE.
    if (st.flicker_auto == AUTO_DETECTING || st.flicker_auto == AUTO_APPLIED) return;
  }
  if (k.capture_phase == 2 || k.capture_phase == 4) {
    still_metering(target, M, i, result);
    return;
  }
  if (k.pipeline_mode == 3) {
    // The still measurement of the preflash.
    if (k.capture_phase == 3 && k.still_flash < 200) {
      ae_still_exposure(3, i + ae_ev_steps(target, M), ae_still_settings);
      result->still = ae_still_settings[0];
      st.still_done = 1;
    }
    result->done = st.still_done;
    return;
  }
  // Back in video, the next still starts its averaging from nothing.
  st.still_done = 0;
  st.still_count = 0;
  if (k.region_ae == 1) {
    // Passed by address so that the regions can put their own luma and target in place of the
    // frame's. region_restart is 1 only on the first frame after the region metering was off.
    const int r = ae_region_step(&M, &target, st.region_restart);
    st.region_restart = 0;
    if (r > 1) return;   // the regions' exposure held: the frame ends unchanged (the jump mode kept)
  } else {
    st.region_restart = 1;
  }
  const int s = ae_ev_steps(target, M);
  k.still_flash = ae_flash_decision(s);
  const uint32_t n = info.resolution;
  // The dead band is band_r steps either way, and the far limits are half a doubling: for a target
  // of 400 they are about 565 and 282.
  uint32_t upper = static_cast<uint32_t>(uint64_t{target} * ae_step_up(n, st.band_r) / 1024);
  uint32_t lower = static_cast<uint32_t>(uint64_t{target} * ae_step_down(n, st.band_r) / 1024);
  uint32_t far_upper = static_cast<uint32_t>(uint64_t{target} * ae_step_up(n, n / 2) / 1024);
  uint32_t far_lower = static_cast<uint32_t>(uint64_t{target} * ae_step_down(n, n / 2) / 1024);
  if (held) {
    upper = target * 105 / 100;
    lower = target * 95 / 100;
    far_upper = target * 150 / 100;
    far_lower = target * 75 / 100;
  }
  // info refers to ae_program_built, so the band widths this call writes are the ones read further
  // down.
  ae_set_speed_table();
  int zone = -1;   // 0 .. 4 bright zones 1 .. 5, 5 .. 10 dark zones 1 .. 6
  // Tested from the farthest limit inwards, so the first match is the right zone. With a target of
  // 400, a luma of 2500 is over 2400 and jumps, 900 is over 800 and gives zone 2, and 90 is under
  // 100 and gives zone 9.
  if (M > 6 * target) {
    st.jump = JUMP_BRIGHT;
    zone = 4;
  } else if (M > 4 * target) {
    zone = 4;
  } else if (M > 3 * target) {
    zone = 3;
  } else if (M > 2 * target) {
    zone = 2;
  } else if (M > far_upper) {
    zone = 1;
  } else if (M > upper) {
    zone = 0;
  } else if (M < target / 6) {
    st.jump = JUMP_DARK;
    zone = 10;
  } else if (M < target / 5) {
    zone = 10;
  } else if (M < target / 4) {
    zone = 9;
  } else if (M < target / 3) {
    zone = 8;
  } else if (M < target / 2) {
    zone = 7;
  } else if (M < far_lower) {
    zone = 6;
  } else if (M < lower) {
    zone = 5;
  }
  if (zone < 0) {
    st.step = 0;
    st.jump = 0;
    // A settled exposure gets the wider band, so small changes of luma do not start it moving
    // again; the narrower one applies while it moves, to bring it close to the target.
    st.band_r = info.band_settled;
    // Settled frames are then metered less often: at 30 frames a second, ten are skipped.
    if (st.flicker_auto > 19) st.skip = static_cast<uint8_t>(k.current_fps / 3);
    result->changed = st.first_settle;
    // Applied even though the index stands, because the dark ramp and the choice of program can
    // still change the setting.
    ae_apply_ev(0, i, &k.current);
    result->video = k.current;
    // Detection starts only from a settled exposure, and its frame count starts from 0.
    if (k.anti_flicker == 0 && st.flicker_auto == AUTO_WAITING) {
      printk("\n-----------Enable anti flicker detection -----------\n");
      flicker_detect_enable(1);
      st.flicker_frames = 0;
    }
    st.first_settle = 0;
    return;
  }
  st.band_r = info.band_moving;
  st.first_settle = 0;
  // The step closes in on the zone's speed by inc a frame and may pass it: with speed 10 and inc 3
  // it goes 3, 6, 9, 12, 9. When the direction reverses, the step is 0 for one frame before it
  // builds up the other way.
  if (st.jump == 0) {
    int speed = st.speed[zone], inc = st.increment[zone];
    if ((st.last_speed > 0 && speed < 0) || (st.last_speed < 0 && speed > 0))
      st.step = 0;
    else if (st.step < speed)
      st.step += inc;
    else if (st.step > speed)
      st.step -= inc;
    st.last_speed = static_cast<int16_t>(speed);
  } else if (st.jump == JUMP_DARK) {
    st.step = s / 24;
  } else {
    // Also taken on the first metered frame after power-on, in whichever direction s points,
    // unless the luma is so far off that a zone has set its own jump.
    st.step = s / 16;
  }
  ae_apply_ev(0, i + st.step, &k.current);
  result->video = k.current;
  result->changed = 1;
  st.jump = 0;
}

namespace {

constexpr int32_t INDEX_SCALE = 1024;   // per doubling
constexpr int32_t EV_OFFSET = 7168;     // 1/30 s at unity gain: 7 doublings

// The doublings of gain of a setting, in INDEX_SCALE units: the analog gain above unity, and the digital
// gain once the analog gain is at its most.
int32_t gain_part(const ae_setting& s) {
  // Gain indices count down from unity, so with 16 steps a doubling a gain 24 below unity gives
  // 1024 * 24 / 16 = 1536, one and a half doublings. An index above unity counts as unity.
  const aaa_kernel_view& k = aaa_kernel;
  const int32_t unity = k.gain_unity, steps = k.gain_steps ? static_cast<int32_t>(k.gain_steps) : 16;
  int32_t v = INDEX_SCALE * (unity - std::min<int32_t>(s.gain, unity)) / steps;
  if (s.gain <= k.gain_max && s.dgain > 1024) {
    int32_t n = 0;
    // Counts the table entries up to the digital gain, so n - 1 is the gain in 128ths of a
    // doubling.
    for (uint32_t i = 0; i < ae_step_count(128) && ae_step_up(128, i) <= static_cast<uint32_t>(s.dgain); i++) n++;
    v += INDEX_SCALE * (n - 1) / 128;
  }
  return v;
}

// While the exposure is at its longest and the scene still darker than the target: how far, in 128ths
// of a doubling (at most three doublings), in INDEX_SCALE units.
int32_t luma_part() {
  // Finds the largest n for which the luma raised by n / 128 doublings does not pass the target.
  // The floor of 8 keeps an almost black frame from counting as darker than that.
  const ae_state_t& st = ae_state;
  uint32_t luma = std::max<uint32_t>(st.measured, 8);
  if (!st.at_minimum || st.target <= luma) return 0;
  int32_t n = 0;
  while (n < 384 && uint64_t{luma} * ae_step_up(128, static_cast<uint32_t>(n + 1)) <= uint64_t{st.target} * 1024) n++;
  // Beyond two doublings the result is rounded to quarter doublings: 300 becomes 288.
  if (n > 256) n = (n + 16) / 32 * 32;
  return std::min(n, 384) * INDEX_SCALE / 128;
}

int32_t shutter_steps() { return aaa_kernel.shutter_steps ? static_cast<int32_t>(aaa_kernel.shutter_steps) : 128; }

}   // namespace

// Grows as the scene gets darker. At unity gain 1/30 s gives 7168 and 1/60 s gives 6144. The sum
// is held at 0 before the luma part is added, so a very short time cannot cancel it.
uint16_t ae_get_ev_idx(const ae_setting& s) {
  int32_t v = gain_part(s) + INDEX_SCALE * (int32_t{aaa_kernel.times.s30} - s.shutter) / shutter_steps() + EV_OFFSET;
  v = std::max(v, 0) + luma_part();
  return static_cast<uint16_t>(std::min(v, 0xffff));
}

uint16_t ae_get_nf_idx(const ae_setting& s) {
  const ae_shutter_times& t = aaa_kernel.times;
  int32_t rate;
  switch (ae_state.fps) {
    case 120: rate = t.s120; break;
    case 100: rate = t.s100; break;
    case 50: rate = t.s50; break;
    case 30: rate = t.s30; break;
    case 25: rate = t.s25; break;
    case 15: rate = t.s15; break;
    default: rate = t.s60; break;
  }
  int32_t v = gain_part(s);
  // Only a time longer than the rate's own adds to the index; a shorter one is not taken off.
  if (s.shutter < rate) v += INDEX_SCALE * (rate - s.shutter) / shutter_steps();
  v += luma_part();
  return static_cast<uint16_t>(std::min(std::max(v, 0), 0xffff));
}

// argv[3] is the word and argv[4] the preset for "speed". "video" and "still" switch their debug
// flag over at each use. A preset set here overrides the tuning record's until ae_reset.
int ae_dump_cmd(quvsh_env*, int argc, char** argv) {
  if (argc < 4) return -1;
  const char* w = argv[3];
  if (strcmp(w, "video") == 0) {
    ae_state.debug_video = !ae_state.debug_video;
    return 0;
  }
  if (strcmp(w, "still") == 0) {
    ae_state.debug_still = !ae_state.debug_still;
    return 0;
  }
  if (strcmp(w, "speed") == 0) {
    // Only a preset the speed table has: another word would index past the presets' rows.
    char* end = nullptr;
    const long v = argc >= 5 ? strtol(argv[4], &end, 10) : -1;
    if (argc < 5 || end == argv[4] || *end != '\0' || v < 0 || v > 6) return -1;
    ae_state.speed_preset = static_cast<uint8_t>(v);
    return 0;
  }
  if (strcmp(w, "index") == 0) {
    const ae_setting& s = aaa_kernel.current;
    printk("---- ev_idx : %5d, nf_idx : %5d ----", ae_get_ev_idx(s), ae_get_nf_idx(s));
  }
  return -1;
}

bool ae_model_resets_gain_map(uint8_t model) { return model == 13 || model == 14 || !known_model(model); }

// The first shutter index a model's correction covers and how many follow: model 13 covers 800 to
// 1023. A count of 0 means the model has none.
ae_correction_range ae_correction_of_model(uint8_t model) {
  switch (model) {
    case 4:
    case 7:
    case 23:
    case 27: return {1600, 448};
    case 13: return {800, 224};
    case 17: return {1600, 576};
    case 28: return {1728, 320};
    default: return {0, 0};
  }
}

// A sensor exposes whole lines, so the time asked for is cut down to a multiple of the line time,
// and the digital gain makes up the loss: a time of 2500 with lines of 1000 gets two lines and
// 2500 * 1024 / 2000 = 1280. Less than one line, or a line time of 0, gives unity, 1024. times
// must reach first + count entries and out must hold count.
void ae_shutter_correction(const uint32_t* times, uint32_t line_us512, uint16_t first, uint16_t count, uint32_t* out) {
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t t = times[first + i], lines = line_us512 ? t / line_us512 : 0;
    out[i] = lines ? static_cast<uint32_t>(uint64_t{t} * 1024 / (uint64_t{lines} * line_us512)) : 1024;
  }
}
