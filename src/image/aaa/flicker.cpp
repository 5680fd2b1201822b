// Anti-flicker detection: the mean luma of the top row of tiles, frame by frame, through two
// band-pass filters placed where 100 Hz and 120 Hz light pulses alias at the frame rate; after about
// 100 frames the energies of their outputs say whether the mains is 50 or 60 Hz. A small state
// machine stepped by the AE decides when a detection may start and applies its result by rebuilding
// the exposure programs for the mains class.
#include <cmath>
#include <cstring>

#include "aaa.h"
#include "src/system/printk.h"

// Turns one brightness sample a frame into a mains class for the exposure code. flicker_detect_run
// shifts the sample and both filter outputs through histories in flicker_state, and at its fourth
// evaluation stores a result and clears running while enabled stays set. ae_flicker_auto_step
// reads that pair, enabled without running, as finished, copies the result to flicker_class and
// switches the detector off. Switching off or flicker_detect_init empties the histories, so one of
// them has to come before each new detection.
flicker_state_t flicker_state;

namespace {

// Coefficients are scaled by 65536, and column 0 here is that scale itself, so the recursion skips
// it.
constexpr double FILTER_A[2][7] = {{65536, 305404, 654963, 806950, 602279, 258246, 50963},
                                   {65536, 190009, 366630, 413202, 341903, 165231, 53147}};
// Each row sums to zero, so a steady luma adds nothing to the output: 14 - 43 + 43 - 14 = 0.
constexpr double FILTER_B[2][7] = {{14, 0, -43, 0, 43, 0, -14}, {8, 0, -25, 0, 25, 0, -8}};
constexpr uint32_t PRIMING = 6, EVALUATION_PERIOD = 25, DECIDING_EVALUATION = 4;
constexpr double ENERGY = 70;

uint8_t decide(double e1, double e2, uint32_t f) {
  uint8_t fallback = (f == 30 || f == 60) ? 60 : 50;
  // At 25 fps the energies are compared with each other instead of with ENERGY: 12 against 10 is a
  // ratio of 1.2 and gives 60. A zero energy leaves before the divisions.
  if (f == 25) {
    if (e1 == 0 || e2 == 0) return fallback;
    if (e1 / e2 >= 1.1) return 60;
    if (e2 / e1 >= 1.1) return 50;
    return fallback;
  }
  if (e1 > ENERGY && e2 < ENERGY) return 60;
  if (e1 < ENERGY && e2 > ENERGY) return 50;
  return fallback;
}

}   // namespace

void flicker_detect_init() {
  flicker_state.status = {};
  flicker_detect_run(0, 1);
}

void flicker_detect_enable(uint8_t on) {
  flicker_status& st = flicker_state.status;
  st.enabled = on;
  if (on == 0) {
    st.running = 0;
    st.result = 0;
    flicker_detect_run(0, 1);
  }
  st.running = st.enabled == 1 ? 1 : 0;
}

void flicker_detect_get_status(flicker_status* out) { *out = flicker_state.status; }
uint8_t flicker_detect_get_hz() { return flicker_state.result; }

void flicker_detect_run(uint8_t run, uint8_t reset) {
  flicker_state_t& s = flicker_state;
  if (reset == 1) {
    memset(s.x, 0, sizeof s.x);
    memset(s.y, 0, sizeof s.y);
    memset(s.e, 0, sizeof s.e);
    s.frames = 0;
    s.evaluations = 0;
    s.result = 0;
  }
  // The reset above must also work on a stopped detector, so this check comes after it.
  if (run == 0 || s.status.running != 1) return;
  const aaa_kernel_view& k = aaa_kernel;
  double x = 0;
  for (int t = 0; t < 12; t++) x += k.tile_luma ? k.tile_luma[t] : 0;
  x /= 12.0;
  const uint32_t n = s.frames;
  // The first six frames just fill the input history, as each filter output needs six older
  // samples.
  if (n < PRIMING) {
    s.x[n] = x;
    s.y[0][n] = s.y[1][n] = 0;
  } else {
    s.x[6] = x;
    for (int f = 0; f < 2; f++) {
      double acc = 0;
      for (int i = 0; i <= 6; i++) acc += FILTER_B[f][i] * s.x[6 - i];
      for (int i = 1; i <= 6; i++) acc -= FILTER_A[f][i] * s.y[f][6 - i];
      s.y[f][6] = acc * std::ldexp(1.0, -16);
    }
    for (int i = 0; i < 6; i++) {
      s.x[i] = s.x[i + 1];
      s.y[0][i] = s.y[0][i + 1];
      s.y[1][i] = s.y[1][i + 1];
    }
    for (int f = 0; f < 2; f++) {
      for (int i = 0; i < 8; i++) s.e[f][i] = s.e[f][i + 1];
      s.e[f][8] = s.y[f][6];
    }
  }
  // True at n = 25, 50, 75 and 100, so the deciding evaluation falls on the 101st frame; e then
  // holds the last nine outputs of each filter.
  if (n + 1 >= EVALUATION_PERIOD + 1 && (n + 1) % EVALUATION_PERIOD == 1) {
    s.evaluations++;
    double e1 = 0, e2 = 0;
    for (int i = 0; i < 9; i++) {
      e1 += std::fabs(s.e[0][i]);
      e2 += std::fabs(s.e[1][i]);
    }
    if (s.evaluations >= DECIDING_EVALUATION) {
      s.result = decide(e1, e2, k.frame_rate);
      s.status.result = s.result;
      s.status.running = 0;
    }
  }
  s.frames++;
}

// The AE's step of the automatic detection (state 10 waiting, 11 running, 20 nothing to do, 22 done).
uint8_t ae_flicker_auto_step(uint8_t state) {
  aaa_kernel_view& k = aaa_kernel;
  ae_state_t& ae = ae_state;
  flicker_status& st = flicker_state.status;
  if (k.capture_phase == 2 || k.capture_phase == 4 || k.pipeline_mode == 3) {
    if (st.enabled || state < 20) {
      k.flicker_redetect = 1;
      flicker_detect_enable(0);
      printk("\n-----------Disable anti flicker detection -----------\n");
    }
    return 20;
  }
  // Tested ahead of the state >= 20 exit, because an interrupted detection is left in state 20.
  if (k.flicker_redetect == 1) {
    k.flicker_redetect = 0;
    if (ae.fps == 120 || ae.fps == 240) return 20;
    ae.flicker_auto = 11;
    ae_init();
    return 11;
  }
  if (state >= 20) return 20;
  ae.flicker_frames++;
  if (st.enabled && st.running) {
    if (ae.flicker_frames > 10u * ae.fps) {
      flicker_detect_enable(0);
      printk("\n-----------Anti flicker detection error!-----------\n");
      return 20;
    }
    return 11;
  }
  if (st.enabled) {
    printk("\n-----------Anti flicker : %dHz.-----------\n", st.result);
    // The result has to be read before the disable below zeroes it; one that is neither 60 nor 50
    // leaves the class as it was.
    if (st.result == 60) k.flicker_class = 1;
    if (st.result == 50) k.flicker_class = 2;
    flicker_detect_enable(0);
    ae.flicker_auto = 22;
    ae_init();
    return 22;
  }
  // Detection starts only with the exposure roughly settled: for a target of 120, measured must
  // lie between 40 and 360, both excluded.
  if (ae.measured * 3 > ae.target && ae.measured < 3 * ae.target) {
    printk("\n-----------Enable anti flicker detection -----------");
    flicker_detect_enable(1);
    ae.flicker_frames = 0;
    return 11;
  }
  if (ae.flicker_frames <= 5u * ae.fps) return 10;
  printk("\n-----------Can't do anti flicker detection !-----------\n");
  return 20;
}
