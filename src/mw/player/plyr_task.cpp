// The player's two tasks, its event flag and display listener, and the decoder waits of every pipe.
// The flow-control task runs every transition and queued command, one message at a time; the demux
// manager runs every demux job and hands the DSP's and the audio decoder's notices to the players.
#include <cstring>

#include "plyr.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_api.h"
#include "src/mw/mw_display.h"
#include "src/storage/ff.h"
#include "src/system/mqueue.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"

int16_t plyr_stmgr_queue, plyr_dmgr_queue;
uint32_t plyr_active;

namespace {

struct plyr_task_rec {
  uint32_t running;
  int16_t task;
  int16_t queue;
};
plyr_task_rec g_stmgr, g_dmgr;

constexpr PRI STMGR_PRI = 72, DMGR_PRI = 73;
constexpr SIZE STMGR_STACK = 8 * 1024, DMGR_STACK = 12 * 1024;
constexpr uint32_t STMGR_QUEUE = 128, DMGR_QUEUE = 256;
constexpr int DEC_POLLS = 5000;
uint8_t g_stmgr_stack[STMGR_STACK], g_dmgr_stack[DMGR_STACK];

const mw_plyr_pipe_ops_t* pipe_of(int32_t id) {
  if (id < 0 || id >= PLYR_MAX || G_player.type[id] < 0) return nullptr;
  return G_player.mw_plyr_pipe[G_player.type[id]];
}

int32_t state_of(int32_t id) {
  const mw_plyr_pipe_ops_t* pipe = pipe_of(id);
  return pipe && pipe->func ? pipe->func(PLYR_GET_STATE, 0, G_player.handle[id]) : PLYR_IDLE;
}

void stmgr_task(VP_INT) {
  printk("Player state transition manager ready");
  g_stmgr.running = 1;
  for (;;) {
    uint32_t code = 0, id = 0, arg = 0;
    if (rcv_mqueue(g_stmgr.queue, &code, &id, &arg) != 0) continue;
    auto n = static_cast<int32_t>(id);
    const mw_plyr_pipe_ops_t* pipe = pipe_of(n);
    if (!pipe) {
      printk("plyr id %d pipe_type is -1", n);
      continue;
    }
    pipe->state(code, arg, G_player.handle[n]);
    if (code & PLYR_CLASS_TRANSIT) {
      if (static_cast<int32_t>(arg) < 0) plyr_set_event(PLYR_EV_TRANSITED);
      continue;
    }
    if (code & PLYR_FLAG_WAIT) plyr_set_event(PLYR_EV_HANDLED);
    if (code & PLYR_FLAG_HOLD) plyr_wait_event(PLYR_EV_RELEASE);
  }
}

void dmgr_task(VP_INT) {
  printk("Player DeMux manager ready");
  plyr_set_event(PLYR_EV_DEMUX_LOCK);
  g_dmgr.running = 1;
  for (;;) {
    uint32_t code = 0, a = 0, b = 0;
    if (rcv_mqueue(g_dmgr.queue, &code, &a, &b) != 0) continue;
    if (code == PLYR_AUDIO_DEC_NOTICE) {
      for (int32_t i = 0; i < PLYR_MAX; i++)
        if (const mw_plyr_pipe_ops_t* pipe = pipe_of(i)) pipe->demux(code, 0, G_player.handle[i]);
    } else if (code >= 0xC0000000u) {
      auto n = static_cast<int32_t>(a);
      if (n < 0 || n >= PLYR_MAX || G_player.type[n] < 0) {
        // Dropped, and not taken for the end of the task either.
        printk("plyr id %d pipe_type is -1", n);
        continue;
      }
      const mw_plyr_pipe_ops_t* pipe = pipe_of(n);
      if (!pipe)
        printk("plyr_dmgr(): target pipe type is NULL");
      else
        pipe->demux(code, b, G_player.handle[n]);
    } else {
      // The DSP interface's notices: to the players in id order, up to the first free id.
      for (int32_t i = 0; i < PLYR_MAX && G_player.type[i] >= 0; i++)
        if (const mw_plyr_pipe_ops_t* pipe = pipe_of(i)) pipe->demux(code, a, G_player.handle[i]);
    }
    if (code == PLYR_DMGR_END) break;
  }
  g_dmgr.running = 0;
  ext_tsk();
}

// The two tasks: each with its queue, made and started by its init.
struct task_def {
  plyr_task_rec* rec;
  int16_t* queue_var;
  uint32_t entries;
  FP entry;
  PRI pri;
  SIZE size;
  uint8_t* stack;
  const char* name;
  const char* no_queue;
  const char* no_task;
};

int start_task(const task_def& d) {
  memset(d.stack, 0, d.size);
  *d.rec = plyr_task_rec{};
  int q = cre_mqueue(d.entries);
  if (q <= 0) {
    printk("%s", d.no_queue);
    return -1;
  }
  d.rec->queue = static_cast<int16_t>(q);
  T_CTSK ct{TA_HLNG | TA_ACT, 0, d.entry, d.pri, d.size, d.stack};
  ER_ID id = acre_tsk(&ct);
  if (id <= 0) {
    printk("%s", d.no_task);
    return -1;
  }
  d.rec->task = static_cast<int16_t>(id);
  task_set_name(id, d.name);
  ff_set_unicode(id, 1);
  *d.queue_var = d.rec->queue;
  return 0;
}

// ---- the display listener ----
// Each pipe's state byte is read with the display lock given for the call (the pipe takes it).
bool busy(int32_t id) {
  plyr_set_event(PLYR_EV_DISPLAY_LOCK);
  bool b = state_of(id) != PLYR_IDLE;
  plyr_wait_event(PLYR_EV_DISPLAY_LOCK);
  return b;
}

void vout_pre_config(int) {
  plyr_wait_event(PLYR_EV_DISPLAY_LOCK);
  if (!plyr_active) return;
  for (int32_t i = 0; i < PLYR_MAX; i++)
    if (G_player.type[i] >= 0 && busy(i)) pipe_of(i)->func(PLYR_VOUT_RECONFIG, 0, G_player.handle[i]);
}

void vout_post_config(int channel) {
  if (plyr_active)
    for (int32_t i = 0; i < PLYR_MAX; i++)
      if (G_player.type[i] >= 0 && busy(i))
        plyr_stmgr_post(PLYR_VOUT_CONFIGURED, static_cast<uint32_t>(i), static_cast<uint32_t>(channel));
  plyr_set_event(PLYR_EV_DISPLAY_LOCK);
}

void vout_pre_layer(int) {
  if (!plyr_active) return;
  for (int32_t i = 0; i < PLYR_MAX; i++)
    if (G_player.type[i] >= 0 && state_of(i) != PLYR_IDLE)
      pipe_of(i)->func(PLYR_VOUT_LAYER_CHANGE, 0, G_player.handle[i]);
}

void vout_post_layer(int channel) {
  if (!plyr_active) return;
  for (int32_t i = 0; i < PLYR_MAX; i++)
    if (G_player.type[i] >= 0 && state_of(i) != PLYR_IDLE)
      plyr_stmgr_post(PLYR_VOUT_LAYER_DONE, static_cast<uint32_t>(i), static_cast<uint32_t>(channel));
}

int wait_dec(bool stopped_too, const char* complaint) {
  // A DSP that does not run in its decode mode decodes nothing: there is nothing to wait for.
  if (dsp_get_op_mode() != DECODE_MODE) return 0;
  for (int i = 0; i < DEC_POLLS; i++) {
    uint8_t s = dsp_get_dec_state();
    if (s == DEC_IDLE_STATE || (stopped_too && s == DEC_H264DEC_IDLE_STATE)) return 0;
    dly_tsk(1);
  }
  printk("%s", complaint);
  return 0;
}

}   // namespace

d1_listener_t plyr_vout_listener = {
    vout_pre_config, 1, 0, vout_post_config, 1, 0, vout_pre_layer, 1, 1, vout_post_layer, 1, 1, 1};

int plyr_stmgr_init() {
  return start_task({&g_stmgr, &plyr_stmgr_queue, STMGR_QUEUE, reinterpret_cast<FP>(stmgr_task), STMGR_PRI, STMGR_STACK,
                     g_stmgr_stack, "Player FLOW CTRL Manager", "plyr_stmgr_init: can't create mutex",
                     "plyr_stmgr_init: can't get task id"});
}

int plyr_dmgr_init() {
  return start_task({&g_dmgr, &plyr_dmgr_queue, DMGR_QUEUE, reinterpret_cast<FP>(dmgr_task), DMGR_PRI, DMGR_STACK,
                     g_dmgr_stack, "Player DeMux Manager", "plyr_dmgr_init: can't get mbx id",
                     "plyr_dmgr_init: can't get task id"});
}

int plyr_stmgr_post(uint32_t code, uint32_t a, uint32_t b) {
  if (g_stmgr.queue <= 0) return -1;
  snd_mqueue(g_stmgr.queue, code, a, b);
  return 0;
}

void plyr_vout_settle(int32_t player_id, int32_t* vout_busy) {
  dly_tsk(200);
  *vout_busy = 0;
  plyr_stmgr_post(0xC000040F, static_cast<uint32_t>(player_id), 0);
}

int plyr_dmgr_post(uint32_t code, uint32_t a, uint32_t b) {
  if (g_dmgr.queue <= 0) return -1;
  snd_mqueue(g_dmgr.queue, code, a, b);
  return 0;
}

// A set of the flag wakes every task waiting for its bits; only one of them may take a lock bit. The
// test and the clear run with dispatching off, so the first to run takes the bits and the others,
// finding them clear, wait again.
int plyr_wait_event(FLGPTN bits) {
  for (;;) {
    FLGPTN got = 0;
    if (wai_flg(G_player.flag, bits, TWF_ANDW, &got) != E_OK) return 0;
    dis_dsp();
    T_RFLG r{};
    bool mine = ref_flg(G_player.flag, &r) == E_OK && (r.flgptn & bits) == bits;
    if (mine) clr_flg(G_player.flag, ~bits);
    ena_dsp();
    if (mine) return 0;
  }
}

int plyr_clear_wait_event(FLGPTN bits) {
  clr_flg(G_player.flag, ~bits);
  return plyr_wait_event(bits);
}

int plyr_set_event(FLGPTN bits) {
  set_flg(G_player.flag, bits);
  return 0;
}

void plyr_signal_audio_out() {
  if (G_player.flag > 0) plyr_set_event(PLYR_EV_AUDIO_OUT);
}
void plyr_signal_audio_dec() {
  if (G_player.flag > 0) plyr_set_event(PLYR_EV_AUDIO_DEC);
}
void plyr_signal_movie_audio() {
  if (G_player.flag > 0) plyr_set_event(PLYR_EV_MOVIE_AUDIO);
}
void plyr_clear_movie_audio() {
  if (G_player.flag > 0) clr_flg(G_player.flag, ~PLYR_EV_MOVIE_AUDIO);
}
int plyr_wait_movie_audio(TMO bound_ms) {
  FLGPTN got = 0;
  if (G_player.flag <= 0 || twai_flg(G_player.flag, PLYR_EV_MOVIE_AUDIO, TWF_ORW, &got, bound_ms) != E_OK) return -1;
  clr_flg(G_player.flag, ~PLYR_EV_MOVIE_AUDIO);
  return 0;
}

int plyr_dmgr_request(int32_t player_id) {
  clr_flg(G_player.flag, ~PLYR_EV_DEMUX_DONE);
  plyr_dmgr_post(PLYR_DEMUX_STEP, static_cast<uint32_t>(player_id), 0);
  return plyr_wait_event(PLYR_EV_DEMUX_DONE);
}

int plyr_wait_dec_idle() { return wait_dec(false, "PLYR_API: Cannot wait dsp idle!!"); }
int plyr_wait_dec_stopped() { return wait_dec(true, "PLYR_API: Cannot wait dec idle!!"); }
int plyr_stop_dec_wait_idle() {
  stop_h264_decode(0);
  return plyr_wait_dec_idle();
}
int plyr_dec_claim() {
  if (plyr_active) return 0;
  plyr_wait_dec_idle();
  plyr_active = 1;
  return 0;
}
int plyr_dec_release() {
  plyr_active = 0;
  return 0;
}
