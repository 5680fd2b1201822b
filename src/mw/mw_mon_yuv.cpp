// The YUV signal monitor, which tells the recorder when an external video input loses its lock, and
// the PCBR monitor, which keeps a recording's size on target by scaling the encoder's bit rate.
#include <cstring>

#include "mw_dsp_link.h"
#include "mw_monitor.h"
#include "mw_neighbours.h"
#include "src/drivers/vout/vdev.h"
#include "src/system/printk.h"

namespace {

uint32_t value(uintptr_t v) { return static_cast<uint32_t>(v); }

// ---- YUV signal monitor ----

struct yuvmon_t {
  alignas(16) uint8_t stack[1280];
  ID task, flag;
  uint8_t enabled;
  int32_t spare, input_kind, locked;
  uint32_t period_ms;
};
yuvmon_t g_yuv;
// Kept outside g_yuv so that the memset in yuv_init() does not reset the count.
int32_t g_yuv_reports;

// Maps an input kind to its bit in the decoder's lock status; kinds 2 and 3 share one. The kind
// must be set before validation, which uses this mask to read the starting lock.
uint32_t lock_bit(int32_t kind) {
  switch (kind) {
    case 1: return 0x01;
    case 2:
    case 3: return 0x02;
    case 4: return 0x08;
    case 5: return 0x10;
    default: return 0;   // never locked
  }
}

void yuv_task(VP_INT) {
  for (;;) {
    if (!mw_mon::wait_active(g_yuv.flag)) {
      printk("QUVO_YUVMON wait ENABLE flag error");
      dly_tsk(10);
      continue;
    }
    uint32_t t0 = mw_mon::now_ms();
    auto status = static_cast<uint32_t>(vin_dec_get_lock_status());
    // The public detection adds 100 to the record's first byte when the decoder filled it: 0xFF
    // there means the decoder found no standard, and the lock counts as lost.
    uint8_t rec[4] = {};
    if (vin_dec_detect_standard(rec) >= 0 && static_cast<uint8_t>(rec[0] + 100) == 0xFF) status = 0;
    bool locked_now = (status & lock_bit(g_yuv.input_kind)) != 0;
    // Only the change from locked to unlocked is reported. The sequence locked, lost, lost,
    // locked, lost sends two reports, because a regained lock arms the next one.
    if (!locked_now && g_yuv.locked) {
      mw_recorder_func(0xBA00008A, 0, 0);
      g_yuv_reports++;
      g_yuv.locked = 0;
      printk("YUV signal is unlocked");
    } else if (locked_now) {
      g_yuv.locked = 1;
    }
    mw_mon::sleep_rest(t0, static_cast<int32_t>(g_yuv.period_ms));
  }
}

int yuv_init() {
  memset(&g_yuv, 0, sizeof g_yuv);
  g_yuv.period_ms = 500;
  return mw_mon::start(&g_yuv.task, &g_yuv.flag, yuv_task, 85, sizeof g_yuv.stack, g_yuv.stack,
                       "Quvo YUV signal monitor")
             ? 0
             : -1;
}

int yuv_set(uint32_t id, uintptr_t v) {
  switch (id) {
    case MW_MON_PARAM + 0x06: g_yuv.period_ms = value(v); return 0;
    case MW_MON_PARAM + 0x08: g_yuv.spare = static_cast<int32_t>(value(v)); return 0;
    case MW_MON_PARAM + 0x09: g_yuv.input_kind = static_cast<int32_t>(value(v)); return 0;
    default: printk("QUVO_YUVMON didn't have parameter %d", static_cast<int>(id)); return -1;
  }
}

int yuv_get(uint32_t id, uintptr_t* out) {
  if (!out) return -1;
  switch (id) {
    case MW_MON_PARAM + 0x06: *out = g_yuv.period_ms; return 0;
    case MW_MON_PARAM + 0x08: *out = static_cast<uint32_t>(g_yuv.spare); return 0;
    case MW_MON_PARAM + 0x09: *out = static_cast<uint32_t>(g_yuv.input_kind); return 0;
    default: printk("QUVO_YUVMON didn't have parameter %d", static_cast<int>(id)); return -1;
  }
}

int yuv_enable() {
  // A lock is assumed before the flag is set, since the task may run as soon as it is. A call
  // while already enabled keeps the state the task has found, and a failed call clears it.
  if (!g_yuv.enabled) g_yuv.locked = 1;
  int r = mw_mon::set_enabled(g_yuv.flag, &g_yuv.enabled, true, "QUVO_YUVMON set ENABLE flag error", "");
  if (r < 0) g_yuv.locked = 0;
  return r;
}

int yuv_disable() { return mw_mon::set_enabled(g_yuv.flag, &g_yuv.enabled, false, "", ""); }

int yuv_func(mw_cmd_t cmd, uintptr_t) {
  switch (cmd) {
    case MW_MON_VALIDATE: return mw_yuvmon_validate();
    case MW_MON_INVALIDATE: return mw_yuvmon_invalidate();
    default: printk("QUVO_YUVMON: unknown monitor command %X", cmd); return -1;
  }
}

// ---- PCBR monitor ----

struct pcbrmon_t {
  alignas(16) uint8_t stack[1024];
  ID task, flag;
  uint8_t enabled;
  // error_kb is positive when the recording is larger than its target and negative when it is
  // smaller.
  int32_t period_ms, target_bps, error_kb;
  // The size in KB of 64 seconds at the target rate. An error this large moves the scale by a full
  // 0x100.
  uint32_t scale_base;
  int32_t checks;
  const mw_stream_ops_t* stream;
  mw_stream_ctx_t* stream_ctx;
  uint64_t last_pos;
};
pcbrmon_t g_pcbr;

void pcbr_check() {
  pcbrmon_t& m = g_pcbr;
  if (!m.stream || !m.stream->getpos) return;
  auto pos = static_cast<uint64_t>(m.stream->getpos(m.stream_ctx));
  // The first two checks after validation only record the position. At the first one last_pos may
  // still belong to an earlier stream, so a difference from it would mean nothing.
  if (m.checks > 1) {
    // Bytes become KB by the shift of 10; below, bits become KB by a shift of 13. At 8000000 bit/s
    // and 10 s, (8000000 + 128000) * 10 >> 13 expects 9921 KB. The period counts in whole seconds,
    // so one under 1000 ms expects nothing.
    auto written_kb = static_cast<uint32_t>((pos - m.last_pos) >> 10);
    uint32_t expected_kb =
        (static_cast<uint32_t>(m.period_ms / 1000) * static_cast<uint32_t>(m.target_bps + 128000)) >> 13;
    // The unsigned difference wraps when too little was written, and the cast turns it back into a
    // negative number: 9000 written against 9921 expected adds -921.
    m.error_kb += static_cast<int32_t>(written_kb - expected_kb);
    // A target below 8 kbit/s gives no scale base: the encoder is then left as it is.
    if (m.scale_base != 0) {
      // 0x100 means an unchanged rate. At 8000000 bit/s the base is 62464, so an excess of 6246 KB
      // gives 256 - 25 = 231, about 90 percent, and a shortfall of the same size gives 281.
      uint32_t scale = m.error_kb <= 0 ? 0x100 + static_cast<uint32_t>(-m.error_kb) * 256u / m.scale_base
                                       : 0x100 - static_cast<uint32_t>(m.error_kb) * 256u / m.scale_base;
      // An excess above the base would wrap the subtraction to a huge number, which the upper
      // limit would turn into double rate. Setting 0 first lets the lower limit of 100, about 39
      // percent, apply instead.
      if (m.error_kb > 0 && static_cast<uint32_t>(m.error_kb) * 256u / m.scale_base > 0x100) scale = 0;
      if (scale > 0x200) scale = 0x200;
      if (scale < 100) scale = 100;
      if (scale != 0x100) mw_mon_source.set_bitrate_scale(scale);
    }
  }
  // Stored on the skipped checks too, so the first interval counted starts at the check just
  // before it.
  m.last_pos = pos;
}

void pcbr_task(VP_INT) {
  for (;;) {
    if (!mw_mon::wait_active(g_pcbr.flag)) {
      printk("QUVO_PCBRMON wait ENABLE flag error");
      dly_tsk(10);
      continue;
    }
    uint32_t t0 = mw_mon::now_ms();
    pcbr_check();
    g_pcbr.checks++;
    mw_mon::sleep_rest(t0, g_pcbr.period_ms);
  }
}

int pcbr_init() {
  // This wipes the task's stack and IDs, so it has to come before the task is started.
  memset(&g_pcbr, 0, sizeof g_pcbr);
  g_pcbr.period_ms = 10000;
  return mw_mon::start(&g_pcbr.task, &g_pcbr.flag, pcbr_task, 84, sizeof g_pcbr.stack, g_pcbr.stack, "PCBR monitor")
             ? 0
             : -1;
}

int pcbr_set(uint32_t id, uintptr_t v) {
  switch (id) {
    case MW_MON_PARAM + 0x06: g_pcbr.period_ms = static_cast<int32_t>(value(v)); return 0;
    // The target belongs before validation, where the scale base is derived from it. A later
    // change alters the expected size at once but leaves the old base in use.
    case MW_MON_PARAM + 0x11: g_pcbr.target_bps = static_cast<int32_t>(value(v)); return 0;
    default: printk("QUVO_PCBRMON didn't have parameter %d", static_cast<int>(id)); return -1;
  }
}

int pcbr_get(uint32_t id, uintptr_t* out) {
  if (!out) return -1;
  switch (id) {
    case MW_MON_PARAM + 0x06: *out = static_cast<uint32_t>(g_pcbr.period_ms); return 0;
    case MW_MON_PARAM + 0x11: *out = static_cast<uint32_t>(g_pcbr.target_bps); return 0;
    default: printk("QUVO_PCBRMON didn't have parameter %d", static_cast<int>(id)); return -1;
  }
}

int pcbr_enable() {
  return mw_mon::set_enabled(g_pcbr.flag, &g_pcbr.enabled, true, "QUVO_PCBRMON set ENABLE flag error",
                             "QUVO_PCBRMON clear ENABLE flag error");
}
int pcbr_disable() {
  return mw_mon::set_enabled(g_pcbr.flag, &g_pcbr.enabled, false, "QUVO_PCBRMON set ENABLE flag error",
                             "QUVO_PCBRMON clear ENABLE flag error");
}

int pcbr_func(mw_cmd_t cmd, uintptr_t arg) {
  switch (cmd) {
    case MW_MON_VALIDATE: {
      // The argument points to two words, the stream's operation table and its context; a null
      // argument is refused.
      auto* w = reinterpret_cast<const uintptr_t*>(arg);
      return w ? mw_pcbrmon_validate(reinterpret_cast<const mw_stream_ops_t*>(w[0]),
                                     reinterpret_cast<mw_stream_ctx_t*>(w[1]))
               : -1;
    }
    case MW_MON_INVALIDATE: return mw_pcbrmon_invalidate();
    default: return -1;
  }
}

}   // namespace

const mw_monitor_ops_t mw_yuvmon_rec = {yuv_init, yuv_set, yuv_get, yuv_enable, yuv_disable, yuv_func};
const mw_monitor_ops_t mw_pcbrmon_rec = {pcbr_init, pcbr_set, pcbr_get, pcbr_enable, pcbr_disable, pcbr_func};

int mw_yuvmon_validate() {
  auto status = static_cast<uint32_t>(vin_dec_get_lock_status());
  // Without lock detection the VALID flag is left untouched and the call fails, so the caller has
  // to handle an input that cannot be monitored.
  if (status == 0x80) {
    printk("QUVO_YUVMON: the YUV device didn't support auto detect");
    return -1;
  }
  // The lock as the decoder reads it now: an input's set-up resets the decoder and validates at
  // once, and a first check before the decoder has locked again would report a loss that never
  // was. A signal missing at the preview's start is the preview's own check.
  g_yuv.locked = (status & lock_bit(g_yuv.input_kind)) != 0;
  // The flag is set after locked, so a task woken by it compares against the fresh state.
  if (!mw_mon::flag(g_yuv.flag, MW_MON_VALID, true)) {
    printk("QUVO_YUVMON set VALID flag error");
    g_yuv.locked = 0;
    return -1;
  }
  return 0;
}

int32_t mw_yuvmon_reports() { return g_yuv_reports; }

int mw_yuvmon_invalidate() { return mw_mon::flag(g_yuv.flag, MW_MON_VALID, false) ? 0 : -1; }

// Starts the accounting for a new stream. Both pointers are kept, not copied, and the task calls
// through them, so they must stay valid while the monitor is active. A flag failure is returned,
// but the new stream is stored all the same.
int mw_pcbrmon_validate(const mw_stream_ops_t* stream, mw_stream_ctx_t* ctx) {
  int r = 0;
  if (!mw_mon::flag(g_pcbr.flag, MW_MON_VALID, true)) {
    printk("QUVO_PCBRMON set VALID flag error");
    r = -1;
  }
  g_pcbr.stream = stream;
  g_pcbr.stream_ctx = ctx;
  g_pcbr.error_kb = 0;
  g_pcbr.checks = 0;
  // The target in KB per second times 64: 8000000 >> 13 is 976, and 976 << 6 is 62464.
  g_pcbr.scale_base = (static_cast<uint32_t>(g_pcbr.target_bps) >> 13) << 6;
  return r;
}

// Clears only the VALID flag; the stream, the error and the last position stay until the next
// validation or check replaces them.
int mw_pcbrmon_invalidate() {
  if (mw_mon::flag(g_pcbr.flag, MW_MON_VALID, false)) return 0;
  printk("QUVO_PCBRMON clear VALID flag error");
  return -1;
}
