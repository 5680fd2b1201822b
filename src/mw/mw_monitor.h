// The monitors' common pattern: a task of their own and an event flag with ENABLE (0x1) and VALID
// (0x2); the task works only while both are set. The recorder or player validates a monitor with
// its parameters when a recording or playback starts (0xB1000006) and invalidates it when it stops
// (0xB1000007). The records registered by mw_init are declared in mw_neighbours.h.
#pragma once

#include <cstdint>

#include "kernel.h"
#include "mw.h"

constexpr FLGPTN MW_MON_ENABLE = 0x1;
constexpr FLGPTN MW_MON_VALID = 0x2;

enum : uint32_t {
  MW_MON_VALIDATE = 0xB1000006,
  MW_MON_INVALIDATE = 0xB1000007,
  MW_MON_ADD_CALLBACK = 0xB1000009,
  MW_MON_REMOVE_CALLBACK = 0xB100000A,
  MW_MON_STORAGE_ADD_CALLBACK = 0xB100000B,
  MW_MON_STORAGE_ENABLE_CALLBACK = 0xB100000C,
  MW_MON_PARAM = 0xB1008000,
};

// The time base of every stamp the monitors read: the DSP's status messages count in 90 kHz.
constexpr uint32_t MW_MON_PTS_CLOCK = 90000;

// What the monitors read of the DSP's status and of the video output. The DSP interface gives them;
// a test may put its own in place.
struct mw_mon_source_t {
  uint32_t (*enc_pts)();    // the encoder's latest stamp
  uint32_t (*enc_pics)();   // pictures encoded since the encoder started
  void (*dec_pts_clock)(uint32_t* video_pts, uint32_t* audio_clock);
  uint32_t (*vout_pll_get)();
  void (*vout_pll_set)(uint32_t scale);
  void (*set_bitrate_scale)(uint32_t scale);   // 0x100 unchanged
};
extern mw_mon_source_t mw_mon_source;

// The event callbacks of the frame-rate and A/V sync monitors (0xB1000009 / 0xB100000A).
struct mw_frmon_cb_t {
  void (*fn)(int event);
  int enabled;
};
// The VDSP monitor's hooks for the recorder: {invalidate, enabled}, {validate, enabled}.
struct mw_frmon_hook_t {
  int (*fn)();
  int enabled;
};
extern const mw_frmon_hook_t mw_vdspmon_hooks[2];
// The storage monitor's callback record: its first word is the function called on a short check.
struct mw_storagemon_cb_t {
  void (*fn)();
};
int quvo_preview_proc_register(const mw_storagemon_cb_t* rec);

// The storage monitor's estimate and state, for the public interface and tests.
struct mw_storagemon_view {
  int32_t report_mode, reserve_kb, extra_reserve_kb, estimate_s, checks, stream_id, reports;
};
// The YUV signal monitor's 0xBA00008A reports since start.
int32_t mw_yuvmon_reports();
mw_storagemon_view mw_storagemon_state();

// The validate and invalidate steps of the YUV signal and PCBR monitors as direct functions.
int mw_yuvmon_validate();
int mw_yuvmon_invalidate();
int mw_pcbrmon_validate(const mw_stream_ops_t* stream, mw_stream_ctx_t* ctx);
int mw_pcbrmon_invalidate();

// Shared helpers of the monitor files.
namespace mw_mon {
// Creates the flag and a started task on the given stack; false on failure.
bool start(ID* task, ID* flag, void (*entry)(VP_INT), PRI priority, uint32_t stack_size, void* stack, const char* name);
// Sets (on true) or clears bits of a monitor's flag; false when the kernel refuses.
bool flag(ID flg, FLGPTN bits, bool on);
// Enable and disable: the ENABLE bit follows the mark when it changes; a refused flag operation
// prints its text and gives -1, the mark unchanged.
int set_enabled(ID flg, uint8_t* enabled, bool on, const char* set_text, const char* clear_text);
// Waits for ENABLE and VALID together; false on a failed wait.
bool wait_active(ID flg);
uint32_t now_ms();
// Sleeps what is left of a period that began at t0_ms.
void sleep_rest(uint32_t t0_ms, int32_t period_ms);
// Waits for n interrupts of the DSP's line 3 (or of the video output, line 1); when the wait fails
// at once (no DSP running), the time-out still passes, so the task never spins.
bool wait_vdsp(uint32_t n, int32_t timeout_ms);
bool wait_vout(uint32_t n, int32_t timeout_ms);
}   // namespace mw_mon
