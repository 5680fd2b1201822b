// The storage monitor: while a recording runs, it compares the card's free space with the reserve
// the recorder asked for plus the data not yet written (the asynchronous stream's banks and the DSP's
// bitstream), warns the recorder with 0xBA000086 once per validation (or at every short check in
// report mode 0xFF), and estimates the seconds of recording left.
#include <cstring>

#include "mw_dsp_link.h"
#include "mw_monitor.h"
#include "mw_neighbours.h"
#include "mw_system.h"
#include "src/system/printk.h"

namespace {

// The state shared by the monitor's task, which runs check(), and the calls that configure and
// validate it. Validation resets the per-recording fields; the period, the extra reserve and the
// callbacks carry over from one recording to the next.
struct storagemon_t {
  alignas(16) uint8_t stack[1280];
  ID task, flag;
  uint8_t enabled;
  uint16_t report_mode;   // 0 not reported in this recording, 1 reported, 0xFF at every check
  int32_t period_ms;
  int32_t extra_reserve_kb;
  int32_t reserve_kb;
  int32_t count_dsp_unsaved;
  // Free space seen by the first check after validation. Later checks leave it alone, so it is the
  // baseline for the average consumption.
  int32_t last_free_kb;
  int32_t checks;
  int32_t estimate_s;
  int32_t stream_id;
  uint8_t cb_enabled[2];
  const mw_storagemon_cb_t* cb[2];
  int32_t reports;   // 0xBA000086 sent since start
};
storagemon_t g_sm;

void check() {
  int slot = QMP_system_cmd(0xB0000084, 0, 0);
  int32_t free_kb = slot < 0 ? -1 : QMP_system_cmd(0xB0000075, static_cast<uint32_t>('A' + slot), 0);
  // A negative slot, or a reading of zero or less, ends the check before any warning or estimate.
  if (free_kb <= 0) return;
  int64_t async_bytes = g_sm.stream_id < 0 ? 0 : mw_stream_func(0xB2060004, static_cast<uint32_t>(g_sm.stream_id), 0);
  if (async_bytes < 0) async_bytes = 0;
  int64_t dsp_bytes = g_sm.count_dsp_unsaved ? mw_dsp_unsaved_bytes() : 0;
  // Both counts are added as bytes in 64 bits, then cut to whole KB: 3 MB in the stream and 1 MB
  // in the DSP make 4096. With a reserve of 10240 and no extra, the warning starts below 14336 KB.
  int32_t pending_kb = static_cast<int32_t>((async_bytes + (dsp_bytes < 0 ? 0 : dsp_bytes)) >> 10);
  // A DSP count of -1 holds the warning back for this check, while the estimate below still runs
  // with that part taken as zero.
  if (free_kb < g_sm.reserve_kb + g_sm.extra_reserve_kb + pending_kb && dsp_bytes != -1) {
    printk("STORAGE_MON: The memory space is running out!");
    printk("Freespace: %d, Reservspace: %d, Asyncunsaved: %d, Unsaved: %d", free_kb, g_sm.reserve_kb,
           static_cast<int>(async_bytes / 1024), static_cast<int>(dsp_bytes / 1024));
    // Callbacks run in the monitor's task at each short check, whatever the report mode and before
    // the recorder is told, so a slow one delays the warning.
    for (int i = 0; i < 2; i++)
      if (g_sm.cb_enabled[i] && g_sm.cb[i] && g_sm.cb[i]->fn) g_sm.cb[i]->fn();
    if (g_sm.report_mode == 0 || g_sm.report_mode == 0xFF) {
      mw_recorder_func(0xBA000086, 0, 0);
      g_sm.reports++;
      if (g_sm.report_mode == 0) g_sm.report_mode = 1;
    }
  }
  if (g_sm.checks == 0) {
    g_sm.last_free_kb = free_kb;
  } else if (free_kb != g_sm.last_free_kb) {
    // The time left at the average consumption since validation.
    double left = static_cast<double>(free_kb - (g_sm.reserve_kb + pending_kb)) /
                  static_cast<double>(g_sm.last_free_kb - free_kb) * g_sm.period_ms / 1000.0 * g_sm.checks;
    // From 100000 KB at the baseline to 90000 after 10 periods of 1000 ms, with 10000 KB reserved
    // and nothing pending, 80000 / 10000 * 10 gives 80 seconds. The result is negative once free
    // space has dropped below reserve plus pending data.
    g_sm.estimate_s = static_cast<int32_t>(left);
  }
}

void storagemon_task(VP_INT) {
  for (;;) {
    if (!mw_mon::wait_active(g_sm.flag)) {
      printk("QUVO_STORAGEMON wait ENABLE flag error");
      // The pause keeps a wait that fails at once from turning the loop into a busy spin.
      dly_tsk(10);
      continue;
    }
    uint32_t t0 = mw_mon::now_ms();
    check();
    // Counted after check(), so the first pass sees 0 and takes the baseline, and later passes see
    // the periods elapsed since.
    g_sm.checks++;
    mw_mon::sleep_rest(t0, g_sm.period_ms);
  }
}

int sm_init() {
  // Clearing must come before the start, because the object holds the task's stack and receives
  // its IDs. It also drops callbacks registered earlier.
  memset(&g_sm, 0, sizeof g_sm);
  g_sm.period_ms = 1000;
  g_sm.stream_id = -1;
  return mw_mon::start(&g_sm.task, &g_sm.flag, storagemon_task, 83, sizeof g_sm.stack, g_sm.stack, "Storage monitor")
             ? 0
             : -1;
}

int sm_enable() {
  return mw_mon::set_enabled(g_sm.flag, &g_sm.enabled, true, "QUVO_STORAGEMON set ENABLE flag error",
                             "QUVO_STORAGEMON clear ENABLE flag error");
}
int sm_disable() {
  return mw_mon::set_enabled(g_sm.flag, &g_sm.enabled, false, "QUVO_STORAGEMON set ENABLE flag error",
                             "QUVO_STORAGEMON clear ENABLE flag error");
}

int sm_set(uint32_t id, uintptr_t value) {
  auto v = static_cast<int32_t>(static_cast<uint32_t>(value));
  switch (id) {
    case MW_MON_PARAM + 0x06: g_sm.period_ms = v; return 0;
    case MW_MON_PARAM + 0x0D: g_sm.extra_reserve_kb = v; return 0;
    // Any non-zero value selects 0xFF, which survives validation. Writing 0 also re-arms the
    // single warning if it was already sent.
    case MW_MON_PARAM + 0x16: g_sm.report_mode = v == 0 ? 0 : 0xFF; return 0;
    default: printk("QUVO_STORAGEMON didn't have parameter %d", static_cast<int>(id)); return -1;
  }
}

int sm_get(uint32_t id, uintptr_t* out) {
  if (!out) return -1;
  switch (id) {
    case MW_MON_PARAM + 0x06: *out = static_cast<uint32_t>(g_sm.period_ms); return 0;
    case MW_MON_PARAM + 0x0D: *out = static_cast<uint32_t>(g_sm.extra_reserve_kb); return 0;
    case MW_MON_PARAM + 0x0E: *out = static_cast<uint32_t>(g_sm.estimate_s); return 0;
    default: printk("QUVO_STORAGEMON didn't have parameter %d", static_cast<int>(id)); return -1;
  }
}

int sm_func(mw_cmd_t cmd, uintptr_t arg) {
  switch (cmd) {
    // The argument points to three words: the reserve in KB, the switch for counting DSP data, and
    // the stream's id, negative for none.
    case MW_MON_VALIDATE: {
      auto* w = reinterpret_cast<const int32_t*>(arg);
      if (!w) return -1;
      int r = mw_mon::flag(g_sm.flag, MW_MON_VALID, true) ? 0 : -1;
      if (r < 0) printk("QUVO_storagemon set VALID flag error");
      g_sm.reserve_kb = w[0];
      g_sm.count_dsp_unsaved = w[1];
      g_sm.stream_id = w[2];
      g_sm.last_free_kb = g_sm.checks = g_sm.estimate_s = 0;
      if (g_sm.report_mode != 0xFF) g_sm.report_mode = 0;
      printk("G_storagemon.reservspace %d", g_sm.reserve_kb);
      return r;
    }
    case MW_MON_INVALIDATE: {
      int r = mw_mon::flag(g_sm.flag, MW_MON_VALID, false) ? 0 : -1;
      if (r < 0) printk("QUVO_STORAGEMON clear VALID flag error");
      g_sm.reserve_kb = 0;
      g_sm.count_dsp_unsaved = 0;
      // A negative id makes check() count no asynchronous data. The estimate and the counters stay
      // readable until the next validation.
      g_sm.stream_id = -1;
      return r;
    }
    case MW_MON_STORAGE_ADD_CALLBACK:
      return quvo_preview_proc_register(reinterpret_cast<const mw_storagemon_cb_t*>(arg));
    case MW_MON_STORAGE_ENABLE_CALLBACK: {
      auto* w = reinterpret_cast<const uint32_t*>(arg);
      if (!w || w[0] > 1) return -1;
      g_sm.cb_enabled[w[0]] = static_cast<uint8_t>(w[1]);
      return 0;
    }
    default: printk("QUVO_STORAGEMON: unknown monitor command %X", cmd); return -1;
  }
}

}   // namespace

const mw_monitor_ops_t mw_storagemon_rec = {sm_init, sm_set, sm_get, sm_enable, sm_disable, sm_func};

// Returns the slot taken, 0 or 1, or -1 for a null record or full slots. Only the pointer is kept,
// so the record must outlive its use; switching a callback off does not free its slot.
int quvo_preview_proc_register(const mw_storagemon_cb_t* rec) {
  int r = -1;
  if (!rec) {
    printk("quvo_preview_proc_register: impl == NULL.");
  } else if (!g_sm.cb[0] || !g_sm.cb[1]) {
    // A registered callback is called until 0xB100000C switches it off.
    r = g_sm.cb[0] ? 1 : 0;
    g_sm.cb[r] = rec;
    g_sm.cb_enabled[r] = 1;
  } else {
    printk("quvo_preview_proc_register: too many postproc functions.");
  }
  printk("quvo_preview_proc_register %d %x", r, static_cast<unsigned>(reinterpret_cast<uintptr_t>(rec)));
  return r;
}

mw_storagemon_view mw_storagemon_state() {
  return {g_sm.report_mode, g_sm.reserve_kb, g_sm.extra_reserve_kb, g_sm.estimate_s,
          g_sm.checks,      g_sm.stream_id,  g_sm.reports};
}
