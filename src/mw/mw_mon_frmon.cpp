// The frame-rate monitors: the VDSP monitor watches the encoder's stamps for dropped, late and early
// frames; the A/V sync monitor drops or repeats audio samples when the encoded video drifts from its
// expected time; the VOUT monitor trims the video-output clock during playback; the second VOUT
// monitor resets the video output when its interrupts stop. Stamps count in the 90 kHz clock of the
// DSP's status messages.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "mw_monitor.h"
#include "mw_neighbours.h"
#include "src/drivers/vout/vout.h"
#include "src/system/printk.h"

namespace {

// Callback slots of the VDSP monitor and of the A/V sync monitor; the two VOUT monitors take no
// callbacks.
constexpr int CALLBACKS = 3;

// Extends a 32-bit stamp past the previous 64-bit one: it wrapped when it fell below the previous
// low word and that word's top four bits were all set.
uint64_t extend(uint64_t prev, uint32_t pts) {
  // Example: after 0xFFFFFF00 the stamp 0x00000A00 gives 0x100000A00. A smaller stamp without the
  // top bits set before it, such as 0x4000 after 0x5000, keeps the high word, so the caller sees a
  // negative step.
  uint32_t low = static_cast<uint32_t>(prev);
  uint64_t high = prev >> 32;
  if (pts < low && (low >> 28) == 0xF) high++;
  return high << 32 | pts;
}

// The frame period in seconds of a rate code (bit 31 halves it), with an optional fine ratio.
double frame_period(int32_t code_word, uint32_t num, uint32_t den, bool av) {
  // Only the low seven bits pick the rate: 0 is 30000/1001 frames a second, 1 is 60000/1001, and a
  // code such as 25 or 30 is the rate itself.
  uint32_t code = static_cast<uint32_t>(code_word) & 0x7F;
  int32_t special = 0;
  // This period wins over the code, the fine ratio and bit 31 alike; a failed query counts as not
  // set.
  if (mw_recorder_func(0xBA00207E, 0, reinterpret_cast<uintptr_t>(&special)) >= 0 && special) return 1.0 / 27.5;
  double p;
  // The fine ratio stretches the nominal period by (num + den) / num, as when num of every num +
  // den frames are kept: code 30 with num 1 and den 1 gives 2/30 s. If either word is zero the
  // plain period is used.
  if (av && num && den) {
    double ratio = static_cast<double>(num) + den;
    p = code == 0   ? 6006.0 * ratio / (180000.0 * num)
        : code == 1 ? 3003.0 * ratio / (180000.0 * num)
        : code == 2 ? 3003.0 * ratio / (360000.0 * num)
                    : ratio / (static_cast<double>(code) * num);
  } else {
    p = code == 0           ? 1001.0 / 30000.0
        : code == 1         ? 1001.0 / 60000.0
        : (av && code == 2) ? 1001.0 / 120000.0
        : code              ? 1.0 / code
                            : 1001.0 / 30000.0;
  }
  // Example: 0x8000001E is code 30 with bit 31 set, so 1/30 s becomes 1/60 s.
  if (static_cast<uint32_t>(code_word) & 0x80000000u) p /= 2;
  return p;
}

// The events raised here are 2 for dropped frames, 3 for early ones, 4 for a lost VDSP and 5 for
// audio and video out of sync. The functions run in the calling task, so a slow one holds up the
// monitor's next wait.
void call_back(mw_frmon_cb_t* const* cbs, int event) {
  for (int i = 0; i < CALLBACKS; i++)
    if (cbs[i] && cbs[i]->enabled && cbs[i]->fn) cbs[i]->fn(event);
}

// Answers the slot taken, 0 to 2, or -1 for a null record or a full table. A record added twice
// takes two slots, is called twice per event and needs two removals.
int add_callback(mw_frmon_cb_t** cbs, uintptr_t arg) {
  auto* rec = reinterpret_cast<mw_frmon_cb_t*>(arg);
  if (!rec) return -1;
  for (int i = 0; i < CALLBACKS; i++)
    if (!cbs[i]) {
      // The record is kept by address, so it must outlive its registration; its owner can switch
      // it off in place through enabled.
      cbs[i] = rec;
      return i;
    }
  return -1;
}

int remove_callback(mw_frmon_cb_t** cbs, uintptr_t arg) {
  for (int i = 0; i < CALLBACKS; i++)
    if (cbs[i] == reinterpret_cast<mw_frmon_cb_t*>(arg)) {
      cbs[i] = nullptr;
      return 0;
    }
  return -1;
}

uint32_t value(uintptr_t v) { return static_cast<uint32_t>(v); }

// ---- VDSP frame-rate monitor ----

struct vdsp_t {
  // The monitor's task runs on this array, so vdsp_init, which clears the whole struct, must not
  // run again once the task has been started.
  alignas(16) uint8_t stack[2048];
  ID task, flag;
  // dual_rate is set while the old and the new period are both accepted after a change of
  // frames_per_vdsp; recompute leaves the new period to the next check.
  uint8_t enabled, dual_rate, recompute, frames_per_vdsp;
  int32_t rate_code;
  uint32_t clock;
  // Clock ticks between two VDSPs: frame period x frames_per_vdsp x clock. At 30 frames a second,
  // one frame per VDSP and 90000 ticks a second that is 3000.
  double period_ticks, old_period_ticks;
  // Percentages of period_ticks, turned into ticks by vdsp_recompute. With a period of 3000 the
  // defaults 200 and 101 give a tolerance of 6000 and a bias limit of 3030.
  uint16_t tol_pct, bias_pct;
  int32_t tolerance, old_tolerance, bias_limit;
  uint64_t prev_pts;
  uint32_t last_resync_ms;
  // The ideal time of the last checked frame, not of the coming one: in steady running the next
  // stamp lies one period beyond it.
  double expected_pts;
  int32_t wait_ms;
  uint16_t warn_ms;
  uint8_t warned, check_in_state_11;
  mw_frmon_cb_t* cb[CALLBACKS];
};
vdsp_t g_vdsp;

void vdsp_recompute() {
  double p = frame_period(g_vdsp.rate_code, 0, 0, false);
  g_vdsp.period_ticks = p * g_vdsp.frames_per_vdsp * g_vdsp.clock;
  g_vdsp.tolerance = static_cast<int32_t>(g_vdsp.period_ticks * g_vdsp.tol_pct / 100);
  g_vdsp.bias_limit = static_cast<int32_t>(g_vdsp.period_ticks * g_vdsp.bias_pct / 100);
}

void vdsp_check() {
  vdsp_t& m = g_vdsp;
  uint32_t raw = mw_mon_source.enc_pts();
  uint32_t now = mw_mon::now_ms();
  // The first stamp after validation, or a zero stamp, only sets the starting point. A zero is
  // stored too, so the check after it starts afresh as well.
  if (m.prev_pts == 0 || raw == 0) {
    m.expected_pts = raw;
    m.prev_pts = raw;
    m.last_resync_ms = now;
    // Setting warn_ms to 0xFFFF keeps the notice below from being armed again.
    if (m.warn_ms != 0xFFFF) m.warned = 0;
    return;
  }
  // Printed once per starting point, when warn_ms have gone by since the last resync. The unsigned
  // difference stays right when the millisecond count wraps.
  if (!m.warned && now - m.last_resync_ms > m.warn_ms) {
    printk("FRMON_VDSP: %dms past validating Vdsp monitor.", static_cast<int>(m.warn_ms));
    m.warned = 1;
  }
  uint64_t pts = extend(m.prev_pts, raw);
  double diff = static_cast<double>(pts) - m.expected_pts;
  // Done on the monitor's own task, after vdsp_set has saved the old period and tolerance, so both
  // rates are at hand for the choice below.
  if (m.recompute) {
    vdsp_recompute();
    m.recompute = 0;
  }
  double period = m.period_ticks;
  int32_t tolerance = m.tolerance;
  // The period nearer to the measured gap is used, and the first gap at least as near to the new
  // one ends the transition. Going from 3000 to 6000, a gap of 3100 is still judged by the old
  // period, while 5900 drops it.
  if (m.dual_rate) {
    if (std::fabs(diff - m.old_period_ticks) < std::fabs(diff - m.period_ticks)) {
      period = m.old_period_ticks;
      tolerance = m.old_tolerance;
    } else {
      m.dual_rate = 0;
    }
  }
  // step is the distance from the previous real stamp and diff the distance from the ideal one:
  // diff decides whether to report, step describes the latest VDSP in the messages.
  auto step = static_cast<int64_t>(pts - m.prev_pts);
  // Small lags add up: with period 3000 and tolerance 6000 a single lost frame gives diff 6000 and
  // passes, and expected_pts then stays 3000 behind. The next lost frame makes diff 9000, which is
  // reported as round(9000 / 3000) - 1 = 2 dropped frames.
  if (std::fabs(diff) > tolerance) {
    double ms_per_tick = 1000.0 / m.clock;
    if (diff < 0) {
      call_back(m.cb, 3);
      printk("QUVO_FRMON_VDSP: Frames arrived earlier than expected, theoretic frate: %ffrm/sec.", m.clock / period);
      auto early = static_cast<long long>(period) - step;
      printk("QUVO_FRMON_VDSP: Latest VDSP was %lldticks early, which is %fms.", early, early * ms_per_tick);
    } else {
      call_back(m.cb, 2);
      printk("QUVO_FRMON_VDSP: Dropped %d frame(s) in %dms, theoretic frate: %ffrm/sec.",
             static_cast<int>(std::lround(diff / period) - 1), static_cast<int>(now - m.last_resync_ms),
             m.clock / period);
      auto beyond = static_cast<long long>(step - static_cast<int64_t>(period));
      if (step > m.bias_limit)
        printk("QUVO_FRMON_VDSP: Latest VDSP was BIASED for %lldticks , which is %fms.", beyond, beyond * ms_per_tick);
      else
        printk("QUVO_FRMON_VDSP: Latest VDSP was %lldticks late, which is %fms.", beyond, beyond * ms_per_tick);
    }
    // The ideal time restarts from this stamp; otherwise the same gap would be reported again at
    // each following VDSP.
    m.expected_pts = static_cast<double>(pts);
    m.last_resync_ms = now;
  } else {
    m.expected_pts += period;
    double dev = static_cast<double>(pts) - m.expected_pts;
    // Deviations of up to 5 ticks are taken as rounding and absorbed, so they cannot build up into
    // a false report. Larger ones are left in expected_pts to be counted.
    if (dev >= -5 && dev <= 5) m.expected_pts += dev;
  }
  m.prev_pts = pts;
}

void vdsp_task(VP_INT) {
  for (;;) {
    if (!mw_mon::wait_active(g_vdsp.flag)) {
      printk("QUVO_FRMON_VDSP wait ENABLE flag error");
      // The pause keeps the task from spinning when the flag wait itself fails; the other monitor
      // tasks do the same.
      dly_tsk(10);
      continue;
    }
    if (!mw_mon::wait_vdsp(1, g_vdsp.wait_ms)) {
      // The event is raised again after each further wait_ms without a VDSP, for as long as the
      // monitor stays active.
      call_back(g_vdsp.cb, 4);
      printk("QUVO_FRMON_VDSP: lost VDSP more than %d", static_cast<int>(g_vdsp.wait_ms));
      continue;
    }
    // In recorder state 11 the VDSPs are passed over unless parameter 0x15 asks for them. Neither
    // stamp is moved, so the next check measures from the last frame that was checked.
    if (mw_recorder_func(0xBA00203C, static_cast<uint32_t>(mw_cur_recorder), 0) == 11 && !g_vdsp.check_in_state_11)
      continue;
    vdsp_check();
  }
}

// Zeroing prev_pts makes the next check take its stamp as a new starting point, so the time spent
// invalid, as in a pause, is not counted as dropped frames. The reset takes place even when the
// flag call fails and the answer is -1.
int vdsp_validate() {
  g_vdsp.clock = MW_MON_PTS_CLOCK;
  vdsp_recompute();
  int r = 0;
  if (!mw_mon::flag(g_vdsp.flag, MW_MON_VALID, true)) {
    printk("QUVO_FRMON_VDSP set VALID flag error");
    r = -1;
  }
  g_vdsp.prev_pts = 0;
  g_vdsp.expected_pts = 0;
  return r;
}

int vdsp_invalidate() {
  if (mw_mon::flag(g_vdsp.flag, MW_MON_VALID, false)) return 0;
  printk("QUVO_FRMON_VDSP clear VALID flag error");
  return -1;
}

int vdsp_init() {
  memset(&g_vdsp, 0, sizeof g_vdsp);
  g_vdsp.frames_per_vdsp = 1;
  g_vdsp.rate_code = -1;
  g_vdsp.clock = MW_MON_PTS_CLOCK;
  g_vdsp.period_ticks = g_vdsp.old_period_ticks = 4294967295.0;
  g_vdsp.tol_pct = 200;
  g_vdsp.bias_pct = 101;
  // Together with the huge periods, these limits are so wide that ordinary gaps pass until the
  // first vdsp_recompute puts real values in place.
  g_vdsp.tolerance = g_vdsp.old_tolerance = g_vdsp.bias_limit = 0x7FFFFFFF;
  g_vdsp.wait_ms = 1000;
  g_vdsp.warn_ms = 3000;
  // Starts as already warned, so the "past validating" notice stays quiet until a first stamp has
  // set last_resync_ms.
  g_vdsp.warned = 1;
  return mw_mon::start(&g_vdsp.task, &g_vdsp.flag, vdsp_task, 35, sizeof g_vdsp.stack, g_vdsp.stack,
                       "Framerate monitor (VDSP)")
             ? 0
             : -1;
}

int vdsp_set(uint32_t id, uintptr_t v) {
  switch (id) {
    case MW_MON_PARAM + 0x01:
      g_vdsp.rate_code = static_cast<int32_t>(value(v));
      vdsp_recompute();
      return 0;
    case MW_MON_PARAM + 0x02:
      if (value(v) != g_vdsp.frames_per_vdsp) {
        // Both periods stand until a frame matches the new one.
        g_vdsp.old_period_ticks = g_vdsp.period_ticks;
        // The old values are saved while period_ticks still holds the old rate; vdsp_check works
        // out the new one later. A second change before that check therefore still saves the
        // period really in use.
        g_vdsp.old_tolerance = g_vdsp.tolerance;
        g_vdsp.frames_per_vdsp = static_cast<uint8_t>(value(v));
        g_vdsp.dual_rate = g_vdsp.recompute = 1;
      }
      return 0;
    case MW_MON_PARAM + 0x03:
      g_vdsp.tol_pct = static_cast<uint16_t>(value(v));
      vdsp_recompute();
      return 0;
    case MW_MON_PARAM + 0x04: g_vdsp.wait_ms = static_cast<int32_t>(value(v)); return 0;
    case MW_MON_PARAM + 0x0A:
      g_vdsp.bias_pct = static_cast<uint16_t>(value(v));
      vdsp_recompute();
      return 0;
    case MW_MON_PARAM + 0x14: g_vdsp.warn_ms = static_cast<uint16_t>(value(v)); return 0;
    case MW_MON_PARAM + 0x15: g_vdsp.check_in_state_11 = static_cast<uint8_t>(value(v)); return 0;
    default: printk("QUVO_FRMON_VDSP didn't have parameter %d", static_cast<int>(id)); return -1;
  }
}

// The notice time (0x14) and the state 11 switch (0x15) can be set but not read back. The rate
// code passes through uint32_t, so -1 reads as 0xFFFFFFFF even in a wider word.
int vdsp_get(uint32_t id, uintptr_t* out) {
  if (!out) return -1;
  switch (id) {
    case MW_MON_PARAM + 0x01: *out = static_cast<uint32_t>(g_vdsp.rate_code); return 0;
    case MW_MON_PARAM + 0x02: *out = g_vdsp.frames_per_vdsp; return 0;
    case MW_MON_PARAM + 0x03: *out = g_vdsp.tol_pct; return 0;
    case MW_MON_PARAM + 0x04: *out = static_cast<uint32_t>(g_vdsp.wait_ms); return 0;
    case MW_MON_PARAM + 0x0A: *out = g_vdsp.bias_pct; return 0;
    default: printk("QUVO_FRMON_VDSP didn't have parameter %d", static_cast<int>(id)); return -1;
  }
}

int vdsp_enable() {
  return mw_mon::set_enabled(g_vdsp.flag, &g_vdsp.enabled, true, "QUVO_FRMON_VDSP set ENABLE flag error",
                             "QUVO_FRMON_VDSP clear ENABLE flag error");
}
int vdsp_disable() {
  return mw_mon::set_enabled(g_vdsp.flag, &g_vdsp.enabled, false, "QUVO_FRMON_VDSP set ENABLE flag error",
                             "QUVO_FRMON_VDSP clear ENABLE flag error");
}

int vdsp_func(mw_cmd_t cmd, uintptr_t arg) {
  switch (cmd) {
    case MW_MON_VALIDATE: return vdsp_validate();
    case MW_MON_INVALIDATE: return vdsp_invalidate();
    case MW_MON_ADD_CALLBACK: return add_callback(g_vdsp.cb, arg);
    case MW_MON_REMOVE_CALLBACK: return remove_callback(g_vdsp.cb, arg);
    default: printk("QUVO_FRMON_VDSP: unknown monitor command %X", cmd); return -1;
  }
}

// ---- A/V sync monitor ----

struct avsync_t {
  alignas(16) uint8_t stack[2048];
  ID task, flag;
  uint8_t enabled;
  int32_t rate_code, frames_per_vdsp;
  uint32_t clock;
  double vdsp_ticks;
  int32_t wait_ms;
  uint64_t prev_pts;
  double expected_pts;
  int32_t offsync_pct;
  // Ticks per encoded picture as enc_pics counts them, doubled in field mode; vdsp_ticks above is
  // per VDSP and is not doubled.
  double frame_ticks;
  // base_pts moves with each audio correction, while start_pts stays at the start of the recording
  // for the closing summary.
  int64_t base_pts, start_pts;
  uint8_t state;   // 0 off, 1 checking, 2 stopping, 3 armed
  uint32_t start_pics;
  uint16_t field_mode;
  // base_pics pairs with base_pts: picture n is due at base_pts + (n - base_pics) x frame_ticks. A
  // correction must move both together, or the next expected time is wrong.
  uint32_t base_pics, last_check_pics, check_frames, audio_rate;
  int32_t dropped_samples, added_samples;
  uint32_t fine_num, fine_den;
  mw_frmon_cb_t* cb[CALLBACKS];
};
avsync_t g_av;

void av_recompute() {
  double p = frame_period(g_av.rate_code, g_av.fine_num, g_av.fine_den, true);
  // Example: code 30 with a clock of 90000 gives 3000 ticks, or 6000 in field mode.
  g_av.frame_ticks = g_av.clock * p * (g_av.field_mode ? 2 : 1);
  g_av.vdsp_ticks = g_av.frames_per_vdsp * p * g_av.clock;
  printk("QUVO_FRMON_AVSYNC: frame period %f sec", p);
}

void av_check() {
  avsync_t& m = g_av;
  uint32_t raw = mw_mon_source.enc_pts();
  uint32_t pics = mw_mon_source.enc_pics();
  if (m.prev_pts == 0) {
    m.prev_pts = raw;
    m.expected_pts = raw;
    return;
  }
  auto pts = static_cast<int64_t>(extend(m.prev_pts, raw));
  double dev = static_cast<double>(pts) - m.expected_pts;
  bool small_dev = dev >= -5 && dev <= 5;
  if (m.state == 1) {
    // While the picture count is below 11 each check anchors the bases again and clears the
    // totals, so irregular stamps at the start of a recording are not taken for drift.
    if (pics < 11) {
      m.base_pts = m.start_pts = pts;
      m.base_pics = m.last_check_pics = m.start_pics = pics;
      // With 120 check frames at 30 pictures a second, the drift is judged about every four
      // seconds.
      m.dropped_samples = m.added_samples = 0;
    } else if (pics - m.last_check_pics >= m.check_frames) {
      double expected = static_cast<double>(m.base_pts) + (pics - m.base_pics) * m.frame_ticks;
      double offset = static_cast<double>(pts) - expected;
      // Example: 150 percent of 3000 ticks is 4500, which is 50 ms; a smaller offset in either
      // direction is left alone.
      if (std::fabs(offset) > m.frame_ticks * m.offsync_pct / 100) {
        call_back(m.cb, 5);
        printk("QUVO_FRMON_AVSYNC: Audio / Video OFFSYNC in REC mode,");
        // Converts ticks to audio samples: 4500 ticks at 48000 samples a second and a clock of
        // 90000 are 2400 samples.
        auto n = static_cast<int32_t>(std::fabs(offset) * m.audio_rate / m.clock);
        // A positive offset means more time has passed than the pictures account for, so the audio
        // is shortened to match the video; a negative one means too many pictures, and the audio
        // is lengthened.
        if (offset > 0) {
          mw_audio_in.drop(n);
          printk("QUVO_FRMON_AVSYNC: Audio drops %d samples.", n);
          m.dropped_samples += n;
        } else {
          mw_audio_in.insert(n);
          printk("QUVO_FRMON_AVSYNC: Audio upsamples %d samples.", n);
          m.added_samples += n;
        }
        // The correction has settled the drift so far, so counting restarts here. Without a
        // correction the bases stay, which lets a slow drift grow until it crosses the limit.
        m.base_pts = pts;
        m.base_pics = pics;
      }
      m.last_check_pics = pics;
    }
    if (small_dev) m.base_pts += static_cast<int64_t>(dev);
  } else if (m.state == 2) {
    // Reached through the INVALIDATE command. The expected count is the elapsed ticks divided by
    // frame_ticks: 90000 ticks at 3000 each are 30 pictures.
    printk("QUVO_FRMON_AVSYNC: Stop recording. encoding frate: %ffrm/sec", m.clock / m.frame_ticks);
    printk("total encoded frm: %dfrm, expected encoded frm: %ffrm", static_cast<int>(pics - m.start_pics),
           static_cast<double>(pts - m.start_pts) / m.frame_ticks);
    printk("dropped audio smp: %d, upsampled audio smp: %d, audio smp freq: %dsmp/sec", m.dropped_samples,
           m.added_samples, static_cast<int>(m.audio_rate));
    m.state = 0;
  } else if (m.state == 3 && pics == 0) {
    m.state = 1;   // the DSP has reset its picture count for the new recording
  }
  m.prev_pts = static_cast<uint64_t>(pts);
  m.expected_pts += m.vdsp_ticks;
  if (small_dev) m.expected_pts += dev;
}

void av_task(VP_INT) {
  for (;;) {
    if (!mw_mon::wait_active(g_av.flag)) {
      printk("QUVO_FRMON_AVSYNC wait ENABLE flag error");
      dly_tsk(10);
      continue;
    }
    if (!mw_mon::wait_vdsp(1, g_av.wait_ms)) {
      // Unlike the VDSP monitor, this one only prints the loss and raises no callback event.
      printk("QUVO_FRMON_AVSYNC: lost VDSP more than %d", static_cast<int>(g_av.wait_ms));
      continue;
    }
    av_check();
  }
}

// frame_ticks and vdsp_ticks stay 0 until av_set runs av_recompute. VALIDATE does not compute
// them, so the rate has to be set before a recording is checked.
int av_init() {
  memset(&g_av, 0, sizeof g_av);
  g_av.rate_code = -1;
  g_av.frames_per_vdsp = 1;
  g_av.clock = MW_MON_PTS_CLOCK;
  g_av.wait_ms = 1000;
  g_av.offsync_pct = 150;
  g_av.check_frames = 120;
  g_av.audio_rate = 48000;
  return mw_mon::start(&g_av.task, &g_av.flag, av_task, 34, sizeof g_av.stack, g_av.stack, "Framerate monitor (AVSYNC)")
             ? 0
             : -1;
}

int av_set(uint32_t id, uintptr_t v) {
  switch (id) {
    case MW_MON_PARAM + 0x01:
      g_av.rate_code = static_cast<int32_t>(value(v));
      // A new rate code throws away the fine ratio, so the ratio has to be set after the rate.
      g_av.fine_num = g_av.fine_den = 0;
      av_recompute();
      return 0;
    case MW_MON_PARAM + 0x02:
      g_av.frames_per_vdsp = static_cast<int32_t>(value(v));
      av_recompute();
      return 0;
    case MW_MON_PARAM + 0x03: g_av.offsync_pct = static_cast<int32_t>(value(v)); return 0;
    case MW_MON_PARAM + 0x04: g_av.wait_ms = static_cast<int32_t>(value(v)); return 0;
    case MW_MON_PARAM + 0x06: g_av.check_frames = value(v); return 0;
    case MW_MON_PARAM + 0x0C: g_av.audio_rate = value(v); return 0;
    case MW_MON_PARAM + 0x10:
      g_av.field_mode = static_cast<uint16_t>(value(v));
      av_recompute();
      return 0;
    case MW_MON_PARAM + 0x17:
      // The recorder gives the kept frames of its rate adjustment as a value; an address is the
      // pair {num, den}.
      if (v < 0x10000) {
        g_av.fine_num = value(v);
      } else {
        // The pair is read at once and its address is not kept, so it need only live through the
        // call.
        auto* r = reinterpret_cast<const uint32_t*>(v);
        g_av.fine_num = r[0];
        g_av.fine_den = r[1];
      }
      av_recompute();
      return 0;
    default: printk("QUVO_FRMON_AVSYNC didn't have parameter %d", static_cast<int>(id)); return -1;
  }
}

int av_get(uint32_t id, uintptr_t* out) {
  if (!out) return -1;
  switch (id) {
    case MW_MON_PARAM + 0x01: *out = static_cast<uint32_t>(g_av.rate_code); return 0;
    case MW_MON_PARAM + 0x02: *out = static_cast<uint32_t>(g_av.frames_per_vdsp); return 0;
    case MW_MON_PARAM + 0x03: *out = static_cast<uint32_t>(g_av.offsync_pct); return 0;
    case MW_MON_PARAM + 0x04: *out = static_cast<uint32_t>(g_av.wait_ms); return 0;
    case MW_MON_PARAM + 0x06: *out = g_av.check_frames; return 0;
    default: printk("QUVO_FRMON_AVSYNC didn't have parameter %d", static_cast<int>(id)); return -1;
  }
}

int av_enable() {
  return mw_mon::set_enabled(g_av.flag, &g_av.enabled, true, "QUVO_FRMON_AVSYNC set ENABLE flag error",
                             "QUVO_FRMON_AVSYNC clear ENABLE flag error");
}
int av_disable() {
  return mw_mon::set_enabled(g_av.flag, &g_av.enabled, false, "QUVO_FRMON_AVSYNC set ENABLE flag error",
                             "QUVO_FRMON_AVSYNC clear ENABLE flag error");
}

int av_func(mw_cmd_t cmd, uintptr_t arg) {
  switch (cmd) {
    case MW_MON_VALIDATE: {
      g_av.clock = MW_MON_PTS_CLOCK;
      // Armed only: checking starts once av_check sees a picture count of 0, so a count left from
      // the previous recording is not used as a base.
      g_av.state = 3;
      int r = 0;
      if (!mw_mon::flag(g_av.flag, MW_MON_VALID, true)) {
        printk("QUVO_FRMON_AVSYNC set VALID flag error");
        r = -1;
      }
      g_av.prev_pts = 0;
      g_av.expected_pts = 0;
      return r;
    }
    case MW_MON_INVALIDATE:
      g_av.state = 2;
      // Runs in the caller's task, not in the monitor's.
      av_check();   // the summary of the recording
      // av_check returns before the summary when no stamp has come since VALIDATE; the state is
      // then cleared here without one.
      if (g_av.state == 2) g_av.state = 0;
      if (!mw_mon::flag(g_av.flag, MW_MON_VALID, false)) {
        printk("QUVO_FRMON_AVSYNC clear VALID flag error");
        return -1;
      }
      return 0;
    case MW_MON_ADD_CALLBACK: return add_callback(g_av.cb, arg);
    case MW_MON_REMOVE_CALLBACK: return remove_callback(g_av.cb, arg);
    default: printk("QUVO_FRMON_AVSYNC: unknown monitor command %X", cmd); return -1;
  }
}

// ---- VOUT frame-rate monitor (playback) ----

struct vout_t {
  alignas(16) uint8_t stack[2048];
  ID task, flag;
  uint8_t enabled;
  uint64_t prev_video_pts, prev_audio_clock;
  // avdelta sums audio step minus video step since VALIDATE: above zero the audio is ahead, below
  // zero the video.
  int32_t avdelta, last_abs_avdelta;
  // A check runs once per count VOUT interrupts; pct sets the threshold as a share of one
  // interrupt's time.
  int32_t wait_ms, count, pct;
  // scale is the current clock trim as sign and magnitude, saved_pll the word found at VALIDATE
  // and put back at INVALIDATE.
  uint32_t threshold, scale, saved_pll;
  int32_t off;
  uint32_t step;
  // warmup counts the first checks: below 3 they only store stamps, at 3 the threshold is
  // measured, and 4 means it is in place.
  uint8_t warmup, print_scale, print_delta, running;
  uint32_t ahead_ms;
};
vout_t g_vout;

// Sign and magnitude, bit 31 the sign: one step toward minus or toward plus.
uint32_t move_scale(uint32_t scale, uint32_t step, bool toward_plus) {
  // The word is made a true signed number first, as a plain addition would move a negative trim
  // the wrong way. Example: 0x80100000 with step 0x200000 toward plus is -0x100000 + 0x200000,
  // giving 0x00100000.
  int64_t v = (scale & 0x80000000u) ? -static_cast<int64_t>(scale & 0x7FFFFFFFu) : static_cast<int64_t>(scale);
  v += toward_plus ? static_cast<int64_t>(step) : -static_cast<int64_t>(step);
  return v < 0 ? 0x80000000u | static_cast<uint32_t>(-v) : static_cast<uint32_t>(v);
}

void vout_check() {
  vout_t& m = g_vout;
  uint32_t video = 0, audio = 0;
  mw_mon_source.dec_pts_clock(&video, &audio);
  if (m.warmup < 3) {
    m.warmup++;
    m.prev_video_pts = video;
    m.prev_audio_clock = audio;
    return;
  }
  uint64_t v = video;
  if (video < static_cast<uint32_t>(m.prev_video_pts) && ((m.prev_video_pts >> 28) & 7) == 7)
    v = (m.prev_video_pts & ~uint64_t{0x7FFFFFFF}) + (uint64_t{1} << 31) + video;
  else
    v = (m.prev_video_pts & ~uint64_t{0x7FFFFFFF}) + video;
  uint64_t a = extend(m.prev_audio_clock, audio);
  auto video_step = static_cast<int64_t>(v - m.prev_video_pts);
  auto audio_step = static_cast<int64_t>(a - m.prev_audio_clock);
  if (m.warmup == 3) {
    // Measured once per VALIDATE. If 120 interrupts span 180000 ticks, one interrupt is 1500
    // ticks, and 50 percent of that makes the threshold 750.
    m.threshold = static_cast<uint32_t>(static_cast<double>(video_step) * m.pct / 100 / m.count);
    m.warmup = 4;
  }
  m.avdelta += static_cast<int32_t>(audio_step - video_step);
  if (m.print_delta) printk("QUVO_FRMON_VOUT: AVDELTA = %dticks (1sec = 90000ticks)", m.avdelta);
  int32_t mag = std::abs(m.avdelta);
  // The clock is trimmed only while the difference is past the threshold and still growing. Once
  // it shrinks, the trim already set is left to work, which keeps the steps from overshooting.
  if (static_cast<uint32_t>(mag) > m.threshold && mag > m.last_abs_avdelta) {
    bool audio_ahead = m.avdelta > 0;
    m.scale = move_scale(m.scale, m.step, audio_ahead);
    // 90 ticks make a millisecond, so 1000 ms are 90000 ticks. This limit governs only the
    // message; the trim is written either way.
    if (static_cast<uint32_t>(mag) > m.ahead_ms * 90)
      printk(audio_ahead ? "QUVO_FRMON_VOUT: Audio ahead for more than %u, AVDELTA = %dticks (1sec = 90000ticks)"
                         : "QUVO_FRMON_VOUT: Video ahead for more than %u, AVDELTA = %dticks (1sec = 90000ticks)",
             m.ahead_ms, m.avdelta);
    mw_mon_source.vout_pll_set(m.scale);
    if (m.print_scale) printk("QUVO_FRMON_VOUT: SCALE: 0x%x", m.scale);
  }
  // Stored after each check, trimmed or not, so that "growing" compares with the check just
  // before.
  m.last_abs_avdelta = mag;
  m.prev_video_pts = v;
  m.prev_audio_clock = a;
}

void vout_task(VP_INT) {
  for (;;) {
    if (!mw_mon::wait_active(g_vout.flag)) {
      printk("QUVO_FRMON_VOUT wait ENABLE flag error");
      dly_tsk(10);
      continue;
    }
    // Both channels follow the line-1 pace of the video output here: the second channel's own
    // interrupts are not waited for.
    if (!mw_mon::wait_vout(static_cast<uint32_t>(g_vout.count), g_vout.wait_ms)) {
      printk("QUVO_FRMON_VOUT: lost VOUT more than %d", static_cast<int>(g_vout.wait_ms));
      continue;
    }
    // Looked at again after the wait, since an INVALIDATE may have come while the task was
    // waiting.
    if (g_vout.off == 0 && g_vout.running) vout_check();
  }
}

int voutmon_init() {
  memset(&g_vout, 0, sizeof g_vout);
  g_vout.wait_ms = 1000;
  g_vout.count = 120;
  g_vout.pct = 50;
  // Any nonzero value keeps the monitor off, so parameter 0x0F must be set to 0 before VALIDATE
  // has an effect.
  g_vout.off = 255;
  g_vout.step = 0x100000;
  g_vout.ahead_ms = 1000;
  return mw_mon::start(&g_vout.task, &g_vout.flag, vout_task, 35, sizeof g_vout.stack, g_vout.stack,
                       "Framerate monitor (VOUT)")
             ? 0
             : -1;
}

int voutmon_set(uint32_t id, uintptr_t v) {
  switch (id) {
    case MW_MON_PARAM + 0x00: g_vout.step = value(v); return 0;
    case MW_MON_PARAM + 0x03: g_vout.pct = static_cast<int32_t>(value(v)); return 0;
    case MW_MON_PARAM + 0x04: g_vout.wait_ms = static_cast<int32_t>(value(v)); return 0;
    // Zero becomes 1 because the threshold is divided by count. A new count changes the pace at
    // once, but the threshold only at the next VALIDATE.
    case MW_MON_PARAM + 0x07: g_vout.count = value(v) ? static_cast<int32_t>(value(v)) : 1; return 0;
    case MW_MON_PARAM + 0x0F: g_vout.off = static_cast<int32_t>(value(v)); return 0;
    case MW_MON_PARAM + 0x12: g_vout.print_scale = static_cast<uint8_t>(value(v)); return 0;
    case MW_MON_PARAM + 0x13: g_vout.print_delta = static_cast<uint8_t>(value(v)); return 0;
    default: printk("QUVO_FRMON_VOUT didn't have parameter %d", static_cast<int>(id)); return -1;
  }
}

int voutmon_get(uint32_t id, uintptr_t* out) {
  if (!out) return -1;
  switch (id) {
    case MW_MON_PARAM + 0x00: *out = g_vout.step; return 0;
    case MW_MON_PARAM + 0x03: *out = static_cast<uint32_t>(g_vout.pct); return 0;
    case MW_MON_PARAM + 0x04: *out = static_cast<uint32_t>(g_vout.wait_ms); return 0;
    case MW_MON_PARAM + 0x07: *out = static_cast<uint32_t>(g_vout.count); return 0;
    case MW_MON_PARAM + 0x0F: *out = static_cast<uint32_t>(g_vout.off); return 0;
    default: printk("QUVO_FRMON_VOUT didn't have parameter %d", static_cast<int>(id)); return -1;
  }
}

int voutmon_enable() {
  return mw_mon::set_enabled(g_vout.flag, &g_vout.enabled, true, "QUVO_FRMON_VOUT set ENABLE flag error",
                             "QUVO_FRMON_VOUT clear ENABLE flag error");
}
int voutmon_disable() {
  return mw_mon::set_enabled(g_vout.flag, &g_vout.enabled, false, "QUVO_FRMON_VOUT set ENABLE flag error",
                             "QUVO_FRMON_VOUT clear ENABLE flag error");
}

int voutmon_func(mw_cmd_t cmd, uintptr_t) {
  switch (cmd) {
    case MW_MON_VALIDATE:
      // A monitor that is switched off answers 0, as if validated, so callers need not treat it as
      // a failure.
      if (g_vout.off != 0) return 0;
      if (!mw_mon::flag(g_vout.flag, MW_MON_VALID, true)) {
        printk("QUVO_FRMON_VOUT set VALID flag error");
        return -1;
      }
      g_vout.prev_video_pts = g_vout.prev_audio_clock = 0;
      g_vout.avdelta = g_vout.last_abs_avdelta = 0;
      // Makes the next three checks store stamps only, so the zeroed previous stamps never enter a
      // difference.
      g_vout.warmup = 0;
      g_vout.running = 1;
      g_vout.saved_pll = g_vout.scale = mw_mon_source.vout_pll_get();
      return 0;
    case MW_MON_INVALIDATE:
      if (g_vout.off != 0) return 0;
      // Cleared before the saved word goes back, so that no new check starts and trims the clock
      // again afterwards.
      g_vout.running = 0;
      mw_mon_source.vout_pll_set(g_vout.saved_pll);
      if (!mw_mon::flag(g_vout.flag, MW_MON_VALID, false)) {
        printk("QUVO_FRMON_VOUT clear VALID flag error");
        return -1;
      }
      return 0;
    default: printk("QUVO_FRMON_VOUT: unknown monitor command %X", cmd); return -1;
  }
}

// ---- second VOUT monitor ----

struct vout2_t {
  alignas(16) uint8_t stack[2048];
  ID task, flag;
  uint16_t wait_ms;
  uint8_t enabled;
  // losses counts timeouts in a row, and loss_limit is how many of them bring on a reset.
  uint8_t off, rate_code, losses, loss_limit;
};
vout2_t g_vout2;

void vout2_task(VP_INT) {
  for (;;) {
    if (!mw_mon::wait_active(g_vout2.flag)) {
      dly_tsk(10);
      continue;
    }
    if (mw_mon::wait_vout(1, g_vout2.wait_ms)) {
      // One interrupt in time starts the count again, so scattered losses do not add up to a
      // reset.
      g_vout2.losses = 0;
      continue;
    }
    // With the default limit of 2 the first timeout is let pass and the second resets the output;
    // limits 0 and 1 both reset at the first.
    if (++g_vout2.losses < g_vout2.loss_limit) continue;
    printk("QUVO_FRMON_VOUT2: lost VOUT more than %dms, reset VOUT", g_vout2.loss_limit * g_vout2.wait_ms);
    // The video-output controller is stopped for a tick through its driver, then given back the
    // control word it was configured with (a bare 1 would throw the configuration away).
    const uint32_t* shadow = vout_get_ctrl_shadow(0);
    // Copied out before the stop is written, so the restore does not depend on what the shadow
    // holds afterwards.
    uint32_t keep = shadow ? *shadow : 0;
    vout_write_ctrl(0, 0);
    dly_tsk(1);
    vout_write_ctrl(0, keep);
    // Gives the restarted output time to deliver interrupts before the waits and the loss count
    // begin again.
    dly_tsk(100);
    g_vout2.losses = 0;
  }
}

int vout2_init() {
  memset(&g_vout2, 0, sizeof g_vout2);
  g_vout2.wait_ms = 1000;
  g_vout2.off = 255;
  g_vout2.loss_limit = 2;
  return mw_mon::start(&g_vout2.task, &g_vout2.flag, vout2_task, 36, sizeof g_vout2.stack, g_vout2.stack,
                       "Framerate monitor (VOUT2)")
             ? 0
             : -1;
}

// The rate code is only stored here and takes effect at the next VALIDATE, while a new loss limit
// counts from the next timeout. An unknown parameter answers -1 without a message.
int vout2_set(uint32_t id, uintptr_t v) {
  switch (id) {
    case MW_MON_PARAM + 0x01: g_vout2.rate_code = static_cast<uint8_t>(value(v)); return 0;
    case MW_MON_PARAM + 0x07: g_vout2.loss_limit = static_cast<uint8_t>(value(v)); return 0;
    case MW_MON_PARAM + 0x0F: g_vout2.off = static_cast<uint8_t>(value(v)); return 0;
    default: return -1;
  }
}

// Only the loss limit can be read back.
int vout2_get(uint32_t id, uintptr_t* out) {
  if (!out || id != MW_MON_PARAM + 0x07) return -1;
  *out = g_vout2.loss_limit;
  return 0;
}

int vout2_enable() {
  return mw_mon::set_enabled(g_vout2.flag, &g_vout2.enabled, true, "QUVO_FRMON_VOUT2 set ENABLE flag error",
                             "QUVO_FRMON_VOUT2 clear ENABLE flag error");
}
int vout2_disable() {
  return mw_mon::set_enabled(g_vout2.flag, &g_vout2.enabled, false, "QUVO_FRMON_VOUT2 set ENABLE flag error",
                             "QUVO_FRMON_VOUT2 clear ENABLE flag error");
}

int vout2_func(mw_cmd_t cmd, uintptr_t) {
  switch (cmd) {
    case MW_MON_VALIDATE:
      if (g_vout2.off != 0) return 0;
      if (!mw_mon::flag(g_vout2.flag, MW_MON_VALID, true)) {
        printk("QUVO_FRMON_VOUT2 set VALID flag error");
        return -1;
      }
      // One frame period plus about 5 ms of slack, in whole milliseconds: code 0 is 33.4 ms and
      // gets 38, code 1 is 16.7 ms and gets 21, and code 25 gets 1000 / 25 + 5 = 45.
      g_vout2.wait_ms = g_vout2.rate_code == 0   ? 38
                        : g_vout2.rate_code == 1 ? 21
                                                 : static_cast<uint16_t>(1000 / g_vout2.rate_code + 5);
      g_vout2.losses = 0;
      return 0;
    case MW_MON_INVALIDATE:
      // Done whatever off says, so a monitor switched off after VALIDATE can still be stopped.
      mw_mon::flag(g_vout2.flag, MW_MON_VALID, false);
      g_vout2.wait_ms = 1000;
      return 0;
    default: printk("QUVO_FRMON_VOUT2: unknown monitor command %X", cmd); return -1;
  }
}

}   // namespace

// The entries are matched by position, in the order init, set, get, enable, disable, func.
const mw_monitor_ops_t mw_vdspmon_rec = {vdsp_init, vdsp_set, vdsp_get, vdsp_enable, vdsp_disable, vdsp_func};
const mw_monitor_ops_t mw_avsyncmon_rec = {av_init, av_set, av_get, av_enable, av_disable, av_func};
const mw_monitor_ops_t mw_voutmon_rec = {voutmon_init,   voutmon_set,     voutmon_get,
                                         voutmon_enable, voutmon_disable, voutmon_func};
const mw_monitor_ops_t mw_vout2mon_rec = {vout2_init, vout2_set, vout2_get, vout2_enable, vout2_disable, vout2_func};

// The hook record the recorder calls to invalidate and revalidate the VDSP monitor around a pause.
const mw_frmon_hook_t mw_vdspmon_hooks[2] = {{vdsp_invalidate, 1}, {vdsp_validate, 1}};
