// Audio clock objects on the kernel's cyclic handlers.
#include "audio_clk.h"

#include "dsp_msg.h"
#include "dsp_neighbours.h"

#include "src/system/printk.h"

namespace {

// Stands in for a missing callback, so the stored handler is never null.
void empty_handler(audio_clk_obj_t*) {}

// The kernel passes back the record's address given at creation, so a record must stay in place
// while its cyclic handler exists.
void cyclic_entry(VP_INT exinf) {
  audio_clk_obj_t* o = reinterpret_cast<audio_clk_obj_t*>(exinf);
  if (o && o->handler) o->handler(o);
}

// Creates the cyclic handler (stopped, phase 0); the kernel's error or the handler's id.
ER_ID make_cyclic(audio_clk_obj_t* o, uint32_t period_ms) {
  T_CCYC c{TA_HLNG, reinterpret_cast<VP_INT>(o), reinterpret_cast<FP>(cyclic_entry), period_ms, 0};
  return acre_cyc(&c);
}

}   // namespace

int audio_clk_init(audio_clk_obj_t* o, uint32_t period_ms, void (*handler)(audio_clk_obj_t*)) {
  if (!o) return -1;
  *o = audio_clk_obj_t{};
  // Marks the record as the caller's own: delete_audio_clk_obj then closes it without returning it
  // to a pool.
  o->pool = -1;
  o->period = period_ms;
  o->handler = handler ? handler : empty_handler;
  ER_ID id = make_cyclic(o, period_ms);
  if (id <= 0) return id;
  // Must be stored before the start call, which ignores records without a positive id.
  o->cyc = static_cast<int16_t>(id);
  audio_clk_start(o);
  return 0;
}

int create_audio_clk_obj(ID pool, uint32_t period_ms, void (*handler)(audio_clk_obj_t*), audio_clk_obj_t** out) {
  VP blk = nullptr;
  // The polling call does not wait, so an empty pool fails at once.
  if (pget_mpl(pool, sizeof(audio_clk_obj_t), &blk) != E_OK || !blk) {
    printk("create_audio_clk_obj:: Can not allocate memory");
    if (out) *out = nullptr;
    return -1;
  }
  audio_clk_obj_t* o = static_cast<audio_clk_obj_t*>(blk);
  *o = audio_clk_obj_t{};
  o->pool = static_cast<int16_t>(pool);
  o->period = period_ms;
  o->handler = handler ? handler : empty_handler;
  ER_ID id = make_cyclic(o, period_ms);
  if (id <= 0) {
    // Without a cyclic handler the record is useless, so its block goes back to the pool before
    // the error is returned.
    rel_mpl(pool, blk);
    if (out) *out = nullptr;
    return id;
  }
  o->cyc = static_cast<int16_t>(id);
  // Published before the start, so the caller's pointer is already set when the callback first
  // runs.
  if (out) *out = o;
  audio_clk_start(o);
  return 0;
}

int delete_audio_clk_obj(audio_clk_obj_t* o) {
  if (!o) return -1;
  // The handler must be gone before the block is released, or it would fire on freed memory.
  audio_clk_close(o);
  if (o->pool > 0 && rel_mpl(o->pool, o) != E_OK) {
    printk("delete_audio_clk_obj:: Can not free memory");
    return -1;
  }
  return 0;
}

void audio_clk_start(audio_clk_obj_t* o) {
  // The flag changes only when the kernel accepts the call.
  if (o && o->cyc > 0 && sta_cyc(o->cyc) == E_OK) o->running = 1;
}
void audio_clk_stop(audio_clk_obj_t* o) {
  if (o && o->cyc > 0 && stp_cyc(o->cyc) == E_OK) o->running = 0;
}
void audio_clk_close(audio_clk_obj_t* o) {
  // Makes a second close harmless, since closing sets the id to 0.
  if (!o || o->cyc <= 0) return;
  stp_cyc(o->cyc);
  del_cyc(o->cyc);
  o->cyc = 0;
  o->running = 0;
}

// ---- The audio tasks' start hooks ----

namespace {
void (*g_input_start)() = nullptr;
void (*g_output_start)(uint32_t) = nullptr;
}   // namespace

void dsp_set_audio_hooks(void (*input_start)(), void (*output_start)(uint32_t)) {
  g_input_start = input_start;
  g_output_start = output_start;
}
void audio_input_start() {
  if (g_input_start) g_input_start();
}
// The time stamp is read at the moment of the call, and only when a hook is registered.
void audio_output_start() {
  if (g_output_start) g_output_start(dsp_get_dec_latest_pts_nolock());
}
