// The recorder registry and core: the module entry for every 0xBA command, the registry of up to 15
// implementations, the core's table of active recorders and its event flag, and the routing of
// parameter, execute, state-manager and event commands to the recorders.
#include <cstring>

#include "rec.h"
#include "rec_support.h"
#include "src/dsp/dsp_msg.h"
#include "src/mw/mw_display.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_util.h"
#include "src/mw/player/play_tcmd.h"
#include "src/system/printk.h"

rec_core_t rec_core;
// Counts the registered implementations and is also the next free index in rec_impls. Nothing here
// lowers it, so an implementation id stays valid once it is handed out.
int32_t rec_impl_count;
const mw_recorder_ops_t* rec_impls[REC_MAX_IMPLS];

namespace {

// Null until a core's init succeeds. The entry points that forward to the core test it first and
// return -1 while it is null.
const mw_recorder_core_ops_t* g_core;

constexpr uint32_t CACHED_POOL = 1;
constexpr uint32_t DISPLAY_SET_CALLBACKS = 0xB700001B;
constexpr uint32_t MONITOR_RESUME = 0xB1000006, MONITOR_PAUSE = 0xB1000007;

// Parameter commands that every active recorder gets, whatever id was given.
constexpr uint32_t BROADCAST_ALWAYS[] = {0xBA00200A, 0xBA00200B, 0xBA002013, 0xBA002016, 0xBA00201E, 0xBA00202D,
                                         0xBA00202E, 0xBA002033, 0xBA002038, 0xBA002039, 0xBA00203E, 0xBA00205B};
// Parameter commands the core takes and ignores.
constexpr uint32_t CORE_NOTHING[] = {0xBA00203D, 0xBA002044, 0xBA002062, 0xBA00206E, 0xBA002076};

struct exec_entry {
  uint32_t code;
  uint8_t state;
};
// Execute codes as they read once the flag byte, bits 16-23, is masked off. A code that is not
// listed leaves execute_path at its default, the idle state.
constexpr exec_entry EXEC_STATES[] = {{MW_REC_EXEC_IDLE, REC_STATE_IDLE},
                                      {MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW},
                                      {MW_REC_EXEC_RECORD, REC_STATE_MRECORD},
                                      {MW_REC_EXEC_STILL_PREVIEW, REC_STATE_STILL_PREVIEW},
                                      {MW_REC_EXEC_CAPTURE, REC_STATE_STILL_CAPTURE},
                                      {MW_REC_EXEC_MJPEG, REC_STATE_MJPEG},
                                      {MW_REC_EXEC_SOUND, REC_STATE_SOUND_RECORD},
                                      {MW_REC_EXEC_PRERECORD, REC_STATE_PRERECORD}};

struct event_bit {
  uint32_t event, bit;
};
// The bits do not follow the order of the events: 0xBA000044 sets 0x20 while 0xBA000045 sets 0x8.
// The mapping therefore has to be looked up and cannot be worked out from the event number.
constexpr event_bit EVENT_BITS[] = {
    {0xBA000041, 0x1},    {0xBA000042, 0x2},    {0xBA000043, 0x4},     {0xBA000044, 0x20},    {0xBA000045, 0x8},
    {0xBA000046, 0x10},   {0xBA000047, 0x100},  {0xBA000048, 0x200},   {0xBA000049, 0x1000},  {0xBA00004A, 0x2000},
    {0xBA00004B, 0x4000}, {0xBA00004C, 0x8000}, {0xBA00004D, 0x10000}, {0xBA00004E, 0x20000}, {0xBA00004F, 0x1000000}};

template <size_t N>
bool listed(const uint32_t (&list)[N], uint32_t cmd) {
  for (uint32_t c : list)
    if (c == cmd) return true;
  return false;
}

// True when every bit of the pattern is set in the word, whatever else is set, so one word can
// match several patterns. core_func depends on the order of its tests because of this.
bool all_bits(uint32_t word, uint32_t bits) { return (word & bits) == bits; }

// ---- display notifications ----
// The display service reads the whole listener record: the recorders hear that an output is being
// changed (event 2) and that it has been changed, once the DSP's output runs again (event 3, stage 1).
void display_changing(int channel) { rec_broadcast(0xBA00206E, static_cast<uintptr_t>(channel)); }
void display_changed(int) { rec_broadcast(0xBA00205B, 0); }
d1_listener_t DISPLAY_CB = {display_changing, 1, 0, display_changed, 1, 0, nullptr, 0, 0, nullptr, 0, 0, 1};

// Runs at init and again on command 0xBA002030. The record has static storage, so the pointer kept
// in rec_core stays good.
void register_display() {
  rec_core.display_cb = &DISPLAY_CB;
  mw_display_func(DISPLAY_SET_CALLBACKS, reinterpret_cast<uintptr_t>(&DISPLAY_CB), 0);
}

// ---- core operations ----

int core_init() {
  // Refuses a second init before anything is created, so a running core keeps its mutex, flag and
  // tables.
  if (rec_init_mutex(rec_core.initialised, &rec_core.mutex) != 0) return -1;
  // TA_WMUL lets several tasks wait on the core flag at once; without it a second waiter would get
  // an error instead of waiting.
  T_CFLG cf{TA_TFIFO | TA_WMUL, REC_CORE_FLAG_INIT};
  ER_ID flg = acre_flg(&cf);
  if (flg <= 0) {
    printk("mw_recorder_init: can't create event flags");
    return -1;
  }
  rec_core.flag = flg;
  rec_stm_init();
  mw_mmgr_init();
  quvo_preview_proc_init();
  // Cleared memory means each slot starts inactive. Slot 0 is never given out: recorder ids start
  // at 1, and the parameter and event paths read id 0 as no particular recorder.
  rec_core.pipes = static_cast<rec_pipe_t*>(rec_take_cleared(sizeof(rec_pipe_t) * REC_MAX_PIPES));
  rec_core.counters = static_cast<uint8_t*>(rec_take_cleared(3));
  if (!rec_core.pipes || !rec_core.counters) {
    printk("mw_recorder_init: allocate context fail");
    return -1;
  }
  rec_core.rawpic_par = static_cast<uint8_t*>(rec_take_cleared(12));
  if (!rec_core.rawpic_par) {
    printk("mw_recorder_init: allocate rawpic_par fail");
    return -1;
  }
  rec_core.vin_config = static_cast<uint8_t*>(rec_take_cleared(20));
  if (!rec_core.vin_config) {
    printk("mw_recorder_init: allocate temp_vin_config fail");
    return -1;
  }
  register_display();
  rec_core.counters[0] = rec_core.counters[1] = 1;
  rec_core.input_kind = 2;
  rec_core.options[0] = 1;
  rec_core.options[1] = 1;
  rec_core.options[2] = 0;
  rec_core.res_rate_min = 50;
  rec_core.extra_limit = 16;
  rec_core.display_aspect = 1;
  rec_core.encode_aspect = 1;
  rec_core.capture_space = 1;
  // Set only after the flag and all the tables exist, so an init that failed earlier does not
  // count as done.
  rec_core.initialised = 1;
  rec_tcmd_init();
  play_tcmd_init();   // the console's player plays what the console recorded
  printk("Recoder module init OK");
  return 0;
}

// Takes the first free slot from 1 up. Two different numbers come back: *out gets the slot, which
// is the recorder id for later commands, and the return value is the implementation's own instance
// number. With slot 1 taken and create returning 0, *out is 2 and the result is 0.
int core_create(const mw_recorder_ops_t* impl, int32_t* out) {
  for (int i = 1; i < REC_MAX_PIPES; i++) {
    rec_pipe_t& p = rec_core.pipes[i];
    if (p.active) continue;
    // The slot is marked, *out written and ops set before create runs, so rec_pipe already finds
    // this recorder from inside create. Its instance reads 0 until create has returned.
    p.active = 1;
    if (out) *out = i;
    p.ops = impl;
    int inst = impl && impl->create ? impl->create(i) : -1;
    if (inst < 0) {
      // A refused create, or an implementation without one, gives the slot back for the next
      // caller.
      p = rec_pipe_t{};
      if (out) *out = -1;
      return -1;
    }
    p.instance = static_cast<uint16_t>(inst);
    return inst;
  }
  printk("Too many instances RECORDER_CONTEXT");
  if (out) *out = -1;
  return -1;
}

// Only empties the table entry; the recorder's own operations are not called. The range test comes
// first because the id indexes the table.
int core_release(int32_t id) {
  if (id < 1 || id >= REC_MAX_PIPES || !rec_core.pipes[id].active) {
    printk("ID=%d recorder context not used", static_cast<int>(id));
    return -1;
  }
  rec_core.pipes[id] = rec_pipe_t{};
  return 0;
}

// Changes one core setting under the core mutex. Codes that are not listed are ignored, and the
// result is 0 in every case.
int core_set(uint32_t code, uintptr_t value) {
  loc_mtx(rec_core.mutex);
  auto v = static_cast<uint32_t>(value);
  switch (code) {
    case 0xBA008001: rec_core.setting_8001 = static_cast<uint8_t>(v); break;
    case 0xBA008004: rec_core.still_options = v; break;
    case 0xBA008006: rec_core.burst_count = v; break;
    case 0xBA008007: rec_set_extra_limit(v); break;
    // This code and the next are an off and on pair: the code itself carries the setting and the
    // value is not used.
    case 0xBA00800B: rec_core.setting_800b = 0; break;
    case 0xBA00800C: rec_core.setting_800b = 1; break;
    case 0xBA00800D: rec_core.counters[2] = static_cast<uint8_t>(v); break;
    case 0xBA00800E: rec_core.input_kind = static_cast<uint8_t>(v); break;
    // The four codes are consecutive and index options directly: 0xBA008011 - 0xBA00800F = 2, the
    // option that the blending check of kind 1 tests before it looks at the regions.
    case 0xBA00800F:
    case 0xBA008010:
    case 0xBA008011:
    case 0xBA008012: rec_core.options[code - 0xBA00800F] = static_cast<uint8_t>(v); break;
    case 0xBA008013:
      // The value is unsigned, so a negative argument arrives as a huge number and is refused as
      // well. A refused value leaves the old rate in place.
      if (v <= 100)
        rec_core.res_rate_min = static_cast<uint8_t>(v);
      else
        printk("RES_RATE_MIN Valid value is between 0 and 100");
      break;
    default: break;
  }
  unl_mtx(rec_core.mutex);
  return 0;
}

int core_get(uint32_t code, uintptr_t out) {
  auto* o = reinterpret_cast<int32_t*>(out);
  loc_mtx(rec_core.mutex);
  // Codes 0xBA008008 to 0xBA00800A read raw results 0 to 2. For any other code *out is left
  // untouched, though the result is still 0.
  if (o && code >= 0xBA008008 && code <= 0xBA00800A) *o = static_cast<int32_t>(rec_core.raw_result[code - 0xBA008008]);
  unl_mtx(rec_core.mutex);
  return 0;
}

// Asks the recorder itself for its state, as the core keeps no copy. An inactive id gives 0, so
// callers can loop over all the slots.
int32_t recorder_state(int id) {
  rec_pipe_t* p = rec_pipe(id);
  if (!p || !p->ops->func) return 0;
  return p->ops->func(MW_REC_GET_STATE, p->instance, 0);
}

uint32_t framerate_monitor(rec_pipe_t* p) {
  return static_cast<uint32_t>(p->ops->func(MW_REC_GET_FRAMERATE_MONITOR, p->instance, 0));
}

void monitor_cmd(uint32_t cmd, uint32_t monitor) {
  // Monitor number 255 means there is none to pause or resume.
  if (monitor != 255) mw_monitor_func(cmd, monitor, 0);
}

bool dsp_encoding() { return dsp_get_op_mode() == ENCODE_MODE; }

int32_t video_mode_change(rec_pipe_t* p, uintptr_t arg) {
  auto* mode = reinterpret_cast<const uint16_t*>(arg);
  if (!p || !mode) return -1;
  uint32_t mon = framerate_monitor(p);
  monitor_cmd(MONITOR_PAUSE, mon);
  // Read before the mode check and the broadcast, so whether the monitor resumes depends on what
  // the DSP was doing when the command came.
  bool enc = dsp_encoding();
  rec_vin_mode_req req{static_cast<uint16_t>(*mode), 0};
  rec_vin_check_mode(&req);
  // Recorders are told only of a real change: repeating the current mode sends nothing. Mode 0 is
  // stored but not broadcast.
  if (rec_core.video_mode != static_cast<uint8_t>(*mode)) {
    rec_core.video_mode = static_cast<uint8_t>(*mode);
    if (*mode != 0) rec_broadcast(MW_REC_APPLY_VIDEO_MODE, arg);
  }
  uint8_t m = rec_core.video_mode;
  // The monitor paused above stays paused for modes 0, 11 and 12, and also when the DSP was not
  // encoding on entry.
  if (m != 0 && m != 11 && m != 12 && enc) monitor_cmd(MONITOR_RESUME, mon);
  return 0;
}

// Unlike video_mode_change, this stores the mode and hands it to the recorders even when it equals
// the current one. The caller's record is input and output: bytes 0 and 1 go to the mode check,
// and byte 2 returns the source mode.
int32_t video_mode_setup(rec_pipe_t* p, uintptr_t arg) {
  auto* rec = reinterpret_cast<uint8_t*>(arg);
  if (!p || !rec) return -1;
  uint32_t mon = framerate_monitor(p);
  monitor_cmd(MONITOR_PAUSE, mon);
  bool enc = dsp_encoding();
  rec_vin_mode_req req{rec[0], rec[1]};
  rec_vin_check_mode(&req);
  rec_source_info src{};
  rec_read_source_info(&src);
  // Filled in before the loop below, because the recorders are given this same record.
  rec[2] = src.mode;
  rec_core.video_mode = rec[0];
  int32_t states = 0;
  if (rec[0] != 0) {
    for (int i = 1; i < REC_MAX_PIPES; i++) {
      rec_pipe_t* q = rec_pipe(i);
      if (q) q->ops->func(MW_REC_SET_VIDEO_MODE, q->instance, arg);
    }
    // The states are only ORed together to learn whether any recorder reports a nonzero one; with
    // none, the monitor is not resumed.
    for (int i = 1; i < REC_MAX_PIPES; i++) states |= recorder_state(i);
  }
  uint8_t m = rec_core.video_mode;
  if (m != 0 && m != 11 && m != 12 && enc && states) monitor_cmd(MONITOR_RESUME, mon);
  return 0;
}

// Id 0 leaves p null, meaning no particular recorder. Any other id must be active, even for
// commands that are then broadcast or ignored. The two lists are tried first, then the commands
// the core answers itself, and what is left goes to the given recorder or, with id 0, to all of
// them.
int32_t parameter_path(uint32_t cmd, int32_t id, uintptr_t arg) {
  rec_pipe_t* p = nullptr;
  if (id != 0) {
    p = rec_pipe(id);
    if (!p) {
      printk("Pipeline %d is not active", static_cast<int>(id));
      return -1;
    }
  }
  if (listed(BROADCAST_ALWAYS, cmd)) {
    rec_broadcast(cmd, arg);
    return 0;
  }
  // 0xBA00206E stops here when it comes as a command, yet recorders do receive that code:
  // display_changing broadcasts it directly, without passing through this function.
  if (listed(CORE_NOTHING, cmd)) return 0;
  switch (cmd) {
    // Goes to the recorder's set operation, not to func like the other forwarded commands.
    case 0xBA002047:
      if (!p) return -1;
      return p->ops->set(p->instance, cmd, arg);
    case 0xBA002005:
      if (!p) return -1;
      return p->ops->func(cmd, p->instance, 0);
    case 0xBA002030: register_display(); return 0;
    case 0xBA00203B: return video_mode_change(p, arg);
    // The result is the mode itself and not a status, as it is for 0xBA00204C below.
    case 0xBA00203C: return rec_core.video_mode;
    case MW_REC_SET_VIDEO_MODE: return video_mode_setup(p, arg);
    case 0xBA00204C: {
      rec_source_info src{};
      rec_read_source_info(&src);
      return src.mode;
    }
    case 0xBA00204E: rec_broadcast(0xBA00205B, 0); return 0;
    case 0xBA00206C: return quvo_preview_proc_register(arg);
    case 0xBA00206D: {
      auto* w = reinterpret_cast<const uint32_t*>(arg);
      if (!w) return -1;
      if (w[0] >= 4) {
        printk("MW_REC_ENABLE_PREVIEW_PROC_FUNC: Unknown postproc ID %x", w[0]);
        return -1;
      }
      if (w[1] >= 2) {
        printk("MW_REC_ENABLE_PREVIEW_PROC_FUNC: Unknown mode %x", w[1]);
        return -1;
      }
      return quvo_preview_proc_enable(w[0], w[1]);
    }
    default: break;
  }
  // A command the core does not know goes to every active recorder when no id was given. The
  // recorders' own results are then dropped and 0 is returned.
  if (!p) {
    rec_broadcast(cmd, arg);
    return 0;
  }
  return p->ops->func(cmd, p->instance, arg);
}

int32_t execute_path(uint32_t word, int32_t id) {
  // Bits 16-23 carry transition flags and the rest is the code: 0xBA010101 splits into flags
  // 0x00010000 and code 0xBA000101.
  uint32_t flags = word & 0x00FF0000u, code = word & ~0x00FF0000u;
  rec_pipe_t* p = rec_pipe(id);
  if (!p) {
    printk("ID unknow pipe");
    return -1;
  }
  // Only one recorder may be out of idle at a time, so the request is refused before anything is
  // posted if another one is busy.
  for (int i = 1; i < REC_MAX_PIPES; i++) {
    if (i == id || !rec_pipe(i)) continue;
    if (recorder_state(i) != REC_STATE_IDLE) {
      printk("other recorder pipe is action");
      return -1;
    }
  }
  uint32_t state = REC_STATE_IDLE;
  for (const exec_entry& e : EXEC_STATES)
    if (e.code == code) state = e.state;
  // A state fits in the low byte, so it shares one message word with the flags in bits 16-23.
  rec_stm_post(REC_MSG_TRANSIT, state | flags, static_cast<uint32_t>(id));
  // With the signal flag the caller blocks until the recorder reports the message handled. The
  // state is then read back, since the wait's own result does not tell whether the transition was
  // made. Without the flag, 0 does not mean the state has changed yet.
  if (flags & REC_TRANSIT_SIGNAL) {
    p->ops->wait(p->instance, REC_IFLG_HANDLED);
    if (static_cast<uint32_t>(recorder_state(id)) != state) return -1;
  }
  return 0;
}

int32_t event_path(uint32_t event, int32_t id) {
  uint32_t bit = 0;
  for (const event_bit& e : EVENT_BITS)
    if (e.event == event) bit = e.bit;
  // No table entry has a zero bit, so zero here means the event was not found.
  if (!bit) return -1;
  if (id == 0) {
    for (int i = 1; i < REC_MAX_PIPES; i++) {
      rec_pipe_t* p = rec_pipe(i);
      if (p) p->ops->setflags(p->instance, bit);
    }
    return 0;
  }
  rec_pipe_t* p = rec_pipe(id);
  if (!p) return -1;
  p->ops->setflags(p->instance, bit);
  return 0;
}

// Routes by bit pattern, and the order matters because the patterns overlap. 0xBA00204C also
// contains all the bits of 0xBA000040, so it would be taken for an event if the parameter test did
// not come first.
int32_t core_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  auto id = static_cast<int32_t>(a);
  if (all_bits(cmd, 0xBA002000)) return parameter_path(cmd, id, b);
  if (all_bits(cmd, 0xBA000100)) return execute_path(cmd, id);
  if (all_bits(cmd, 0xBA000080)) return rec_stm_post(cmd, static_cast<uint32_t>(a), static_cast<uint32_t>(b));
  if (all_bits(cmd, 0xBA000040)) return event_path(cmd, id);
  return -1;
}

}   // namespace

const mw_recorder_core_ops_t mw_recorder_core_rec = {core_init, core_create, core_release,
                                                     core_set,  core_get,    core_func};

// ---- registry ----

int rec_init_mutex(bool initialised, ID* mutex) {
  if (initialised) {
    printk("mw_recorder_init: Already initialized");
    return -1;
  }
  T_CMTX cm{TA_TFIFO, 0};
  ER_ID mtx = acre_mtx(&cm);
  // acre_mtx returns a positive id or a negative error code. The caller's mutex is written only on
  // success.
  if (mtx <= 0) {
    printk("mw_recorder_init: can't create mutex");
    return -1;
  }
  *mutex = mtx;
  return 0;
}

// The core becomes current only if its init did not return -1; otherwise the one already in place
// stays. Registering the recorder core twice therefore fails without disturbing it.
int mw_recorder_register_core(const mw_recorder_core_ops_t* core) {
  int r = core && core->init ? core->init() : -1;
  if (r != -1) g_core = core;
  return r;
}

// A failed init takes no slot and shows only as *id = -1, since the result is still 0. A result of
// -1 means the table was full, and *id is then not written.
int mw_recorder_register(const mw_recorder_ops_t* impl, int32_t* id) {
  if (rec_impl_count >= REC_MAX_IMPLS) {
    printk("Too many MW stream implementation were registered.");
    return -1;
  }
  int r = impl && impl->init ? impl->init() : -1;
  if (r >= 0) {
    rec_impls[rec_impl_count] = impl;
    if (id) *id = rec_impl_count;
    rec_impl_count++;
  } else if (id) {
    *id = -1;
  }
  return 0;
}

// impl_id is the index given at registration, while *rec_id receives the core's slot id, which
// later commands use. The return value is the implementation's instance number, or -1.
int mw_recorder_create_by_impl(int32_t impl_id, int32_t* rec_id) {
  if (impl_id < 0 || impl_id >= rec_impl_count) {
    printk("recorder id not yet register");
    if (rec_id) *rec_id = -1;
    return -1;
  }
  if (!g_core) {
    printk("No recorder registered");
    return -1;
  }
  return g_core->create(rec_impls[impl_id], rec_id);
}

int mw_recorder_release_pipe(int32_t rec_id) {
  if (!g_core) {
    printk("No recorder registered");
    return -1;
  }
  return g_core->release(rec_id);
}

int mw_recorder_core_set(uint32_t code, uintptr_t value) {
  if (!g_core) {
    printk("No recorder registered");
    return -1;
  }
  return g_core->set(code, value);
}

int mw_recorder_core_get(uint32_t code, uintptr_t out) {
  if (!g_core) {
    printk("No recorder registered");
    return -1;
  }
  return g_core->get(code, out);
}

int32_t mw_recorder_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  // The two register commands work without a core. The meaning of a and b depends on the command:
  // either may be a pointer, an id or a plain value.
  switch (cmd) {
    case MW_REC_REGISTER_CORE: return mw_recorder_register_core(reinterpret_cast<const mw_recorder_core_ops_t*>(a));
    case MW_REC_REGISTER:
      return mw_recorder_register(reinterpret_cast<const mw_recorder_ops_t*>(a), reinterpret_cast<int32_t*>(b));
    case MW_REC_CREATE: return mw_recorder_create_by_impl(static_cast<int32_t>(a), reinterpret_cast<int32_t*>(b));
    case MW_REC_RELEASE: return mw_recorder_release_pipe(static_cast<int32_t>(a));
    case MW_REC_CORE_SET: return mw_recorder_core_set(static_cast<uint32_t>(a), b);
    case MW_REC_CORE_GET: return mw_recorder_core_get(static_cast<uint32_t>(a), b);
    default:
      if (!g_core) {
        printk("No recorder registered");
        return -1;
      }
      return g_core->func(cmd, a, b);
  }
}

// An id that is not active returns at once. The result is 0 in every case, so it does not tell
// whether the flags came.
int mw_recorder_wait_pipe(uint32_t mask, int32_t rec_id) {
  rec_pipe_t* p = rec_pipe(rec_id);
  if (p) p->ops->wait(p->instance, mask);
  return 0;
}

// ---- helpers shared by the recorder's files ----

rec_pipe_t* rec_pipe(int32_t rec_id) {
  // The table is null until core_init allocates it, so lookups and broadcasts made before then
  // simply find no recorder.
  if (!rec_core.pipes || rec_id < 1 || rec_id >= REC_MAX_PIPES) return nullptr;
  rec_pipe_t* p = &rec_core.pipes[rec_id];
  // A non-null result guarantees that ops is set, but not that ops->func is; recorder_state and
  // rec_broadcast test that themselves.
  return p->active == 1 && p->ops ? p : nullptr;
}

// Calls the active recorders one after another in slot order, in the caller's own task, so a slow
// handler delays the ones after it.
void rec_broadcast(uint32_t cmd, uintptr_t arg) {
  for (int i = 1; i < REC_MAX_PIPES; i++) {
    rec_pipe_t* p = rec_pipe(i);
    if (p && p->ops->func) p->ops->func(cmd, p->instance, arg);
  }
}

void rec_hmsg(uint32_t code) {
  printk("recorder: host message 0x%08x", code);
  mw_hmsg_send(code);
}

void* rec_take_cleared(uint32_t size) {
  uintptr_t addr = 0, block = MW_MPL_PLAIN;
  if (mw_mpl_get(CACHED_POOL, &addr, &block, size) != 0 || !addr) return nullptr;
  memset(reinterpret_cast<void*>(addr), 0, size);
  return reinterpret_cast<void*>(addr);
}

int rec_inst_wait(ID flag, uint32_t mask) {
  FLGPTN got = 0;
  // Waits for all the bits of the mask together, for at most 10 seconds.
  ER er = twai_flg(flag, mask, TWF_ANDW, &got, 10000);
  if (er != E_OK) {
    printk("STM wait flag failed ErrorCode: %d %x", static_cast<int>(er), mask);
    return -1;
  }
  // clr_flg keeps the bits set in its argument, so the complement clears just the mask: pattern 7
  // with mask 2 becomes 5. After a timeout this is not reached and the bits stay as they are.
  clr_flg(flag, ~mask);
  return 0;
}

// ---- core flag ----

int recorder_wait_flags(uint32_t mask, int32_t tmo_ms) {
  if (rec_core.flag <= 0) return 0;
  FLGPTN got = 0;
  // A negative timeout waits for ever. The mask is cleared below even after a timeout, and the
  // result is 0 either way; a caller that must know whether the flags came uses
  // recorder_take_flags.
  ER er = twai_flg(rec_core.flag, mask, TWF_ANDW, &got, tmo_ms < 0 ? TMO_FEVR : static_cast<TMO>(tmo_ms));
  if (er != E_OK) printk("recorder_wait_flags: timeout waiting %x", mask);
  clr_flg(rec_core.flag, ~mask);
  return 0;
}

int recorder_take_flags(uint32_t mask, int32_t tmo_ms) {
  if (rec_core.flag <= 0) return 0;
  FLGPTN got = 0;
  // On a timeout the flags are left alone and -1 is returned, so bits that arrived in part are
  // still there for the next try.
  if (twai_flg(rec_core.flag, mask, TWF_ANDW, &got, tmo_ms < 0 ? TMO_FEVR : static_cast<TMO>(tmo_ms)) != E_OK)
    return -1;
  clr_flg(rec_core.flag, ~mask);
  return 0;
}

int recorder_ref_flags(uint32_t mask) {
  T_RFLG r{};
  if (rec_core.flag <= 0 || ref_flg(rec_core.flag, &r) != E_OK) {
    printk("recorder_ref_flags: can't reference flag.");
    return 0;
  }
  // Only looks: the bits stay set. 0 means all of them are set and -1 that at least one is
  // missing.
  return (r.flgptn & mask) == mask ? 0 : -1;
}

int recorder_set_flags(uint32_t mask) {
  if (rec_core.flag > 0) set_flg(rec_core.flag, mask);
  return 0;
}

int recorder_clear_flags(uint32_t mask) {
  if (rec_core.flag > 0) clr_flg(rec_core.flag, ~mask);
  return 0;
}

// Returns only when all the bits are set, with no time limit, and leaves them set. The short delay
// on each round lets other tasks run, including the one that will set the flags.
int recorder_poll_flags(uint32_t mask) {
  for (;;) {
    T_RFLG r{};
    if (rec_core.flag <= 0 || ref_flg(rec_core.flag, &r) != E_OK)
      printk("mw_resource_set_status: can't reference flag.");
    else if ((r.flgptn & mask) == mask)
      return 0;
    dly_tsk(1);
  }
}

void recorder_pass_flags(uint32_t mask, int32_t tmo_ms) {
  // The wait consumes the bits, so they are set again for other tasks waiting on the same ones. As
  // the wait also returns after a timeout, the bits are set from here on in that case too.
  recorder_wait_flags(mask, tmo_ms);
  recorder_set_flags(mask);
}
