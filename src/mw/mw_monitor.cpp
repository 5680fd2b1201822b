// What the monitors share: their task and flag, the waits, and the DSP and video-output readings.
#include "mw_monitor.h"

#include "mw_dsp_link.h"
#include "src/drivers/soc/rct.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"

namespace {

void dec_pts_clock(uint32_t* video, uint32_t* audio) { mw_dsp_dec_pts_clock(video, audio); }
void pll_set(uint32_t scale) { rct_adjust_vout_pll(scale); }

// The start time is taken before the command, so a failed wait sleeps only the rest of the
// time-out: with 100 ms, a failure after 30 ms sleeps 70 more.
bool wait_line(mw_cmd_t cmd, uint32_t n, int32_t timeout_ms) {
  uint32_t t0 = mw_mon::now_ms();
  if (QMP_system_cmd(cmd, n, static_cast<uint32_t>(timeout_ms)) == 0) return true;
  mw_mon::sleep_rest(t0, timeout_ms);
  return false;
}

// The PCBR monitor goes on with its next check whether or not the encoder took the scale.
void bitrate_scale(uint32_t scale) { mw_dsp_set_bitrate_scale(scale); }

}   // namespace

mw_mon_source_t mw_mon_source = {mw_dsp_enc_pts,          mw_dsp_enc_pics, dec_pts_clock,
                                 rct_get_vout_pll_adjust, pll_set,         bitrate_scale};

namespace mw_mon {

bool start(ID* task, ID* flg, void (*entry)(VP_INT), PRI priority, uint32_t stack_size, void* stack, const char* name) {
  // The flag starts with no bit set, so a task that calls wait_active stays blocked until both
  // bits have been set.
  T_CFLG cf{TA_TFIFO | TA_WMUL, 0};
  ER_ID f = acre_flg(&cf);
  if (f <= 0) return false;
  *flg = static_cast<ID>(f);
  // TA_ACT makes the task ready at creation, and it may run before acre_tsk returns; the flag's id
  // must therefore be stored first.
  T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(entry), priority, stack_size, stack};
  ER_ID t = acre_tsk(&ct);
  if (t <= 0) return false;
  *task = static_cast<ID>(t);
  task_set_name(*task, name);
  return true;
}

bool flag(ID flg, FLGPTN bits, bool on) {
  if (flg <= 0) return false;
  // clr_flg ANDs the pattern with its argument, so the complement clears the given bits and keeps
  // the others.
  return (on ? set_flg(flg, bits) : clr_flg(flg, ~bits)) == E_OK;
}

int set_enabled(ID flg, uint8_t* enabled, bool on, const char* set_text, const char* clear_text) {
  // An unchanged mark gives 0 without touching the flag, even when the flag does not exist yet.
  if ((*enabled != 0) == on) return 0;
  if (!flag(flg, MW_MON_ENABLE, on)) {
    const char* text = on ? set_text : clear_text;
    if (text && *text) printk("%s", text);
    return -1;
  }
  *enabled = on ? 1 : 0;
  return 0;
}

bool wait_active(ID flg) {
  FLGPTN got = 0;
  return flg > 0 && wai_flg(flg, MW_MON_ENABLE | MW_MON_VALID, TWF_ANDW, &got) == E_OK;
}

uint32_t now_ms() {
  SYSTIM t = 0;
  get_tim(&t);
  return static_cast<uint32_t>(t);
}

void sleep_rest(uint32_t t0_ms, int32_t period_ms) {
  // The unsigned difference stays right when the clock wraps: from 0xFFFFFFF0 to 0x10 is 32 ms. A
  // period already overrun gives zero or less, and no sleep.
  int32_t left = period_ms - static_cast<int32_t>(now_ms() - t0_ms);
  if (left > 0) dly_tsk(static_cast<RELTIM>(left));
}

bool wait_vdsp(uint32_t n, int32_t timeout_ms) { return wait_line(0xB0000024, n, timeout_ms); }
bool wait_vout(uint32_t n, int32_t timeout_ms) { return wait_line(0xB0000022, n, timeout_ms); }

}   // namespace mw_mon
