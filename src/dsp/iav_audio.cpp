// The audio encoder's bitstream positions in an IAV object.
#include "iav_audio.h"

#include <cstring>

#include "io.h"
#include "iav_obj.h"
#include "kernel.h"
#include "src/system/printk.h"

namespace {

uint32_t word_at(uint32_t addr) {
  uint32_t v;
  memcpy(&v, dram_ptr(addr), 4);
  return v;
}

// Bytes from 'from' on to 'to' going round the bitstream buffer.
uint32_t offset_from(const iav_obj_t* o, uint32_t from, uint32_t to) {
  return static_cast<uint32_t>((uint64_t{to} + o->bits_len - from) % o->bits_len);
}

// The start of the oldest unread frame that holds bytes, or -1 when none does. An empty frame and an
// end-of-stream mark are placed at the write position and hold none: taking one for the oldest frame
// made a buffer with nothing unread in it look full.
int64_t oldest_unread_bytes(const iav_obj_t* o) {
  uint32_t pos = o->desc_rp;
  for (int32_t k = 0; k < o->avail_desc_count; k++) {
    uint32_t d = pos >= o->desc_limit ? o->desc_base : pos + 1;
    pos = d + 15;
    uint32_t size = word_at(d + 12) >> 8, at = word_at(d + 8);
    if (size == 0 || size == BITS_INFO_EOS_SIZE) continue;
    // A start outside the buffer is no position of its bytes: it bounds nothing.
    return at >= o->bits_base && at <= o->bits_limit ? int64_t{at} : -1;
  }
  return -1;
}

}   // namespace

int64_t iavobj_get_desc_bitsbuf(int id, uint32_t need) {
  const iav_obj_t* o = iavobj_get(id);
  if (!o || !o->bits_len || !o->desc_len || need > o->bits_len) return -1;
  loc_cpu();
  uint32_t next = o->bits_wp >= o->bits_limit ? o->bits_base : o->bits_wp + 1;
  uint32_t start = next;
  if (need && uint64_t{start} + need - 1 > o->bits_limit) start = o->bits_base;
  int64_t result = start;
  if (need) {
    // The bytes not yet read run from the oldest unread frame holding any up to the write position,
    // and those from the write position round to that frame are free. A frame must lie whole in them,
    // counting the end of the buffer it skips when it starts again at the base.
    int64_t oldest = oldest_unread_bytes(o);
    if (oldest >= 0) {
      uint32_t free = offset_from(o, next, static_cast<uint32_t>(oldest));
      if (uint64_t{offset_from(o, next, start)} + need > free) result = -1;
    }
  }
  unl_cpu();
  return result;
}

int iavobj_commit_bits(int id, uint32_t start, uint32_t size) {
  const iav_obj_t* o = iavobj_get(id);
  if (!o || !o->bits_len || start < o->bits_base || start > o->bits_limit) return -1;
  if (size == 0) return 0;
  loc_cpu();
  iav_obj_t* w = const_cast<iav_obj_t*>(o);
  uint64_t last = uint64_t{start} + size - 1;
  w->bits_wp = last > o->bits_limit ? static_cast<uint32_t>(o->bits_base + (last - o->bits_limit) - 1)
                                    : static_cast<uint32_t>(last);
  unl_cpu();
  return 0;
}

namespace {
uint32_t g_audio_enc_step, g_audio_dec_step;
}   // namespace

int iav_set_audio_frame_step(int kind, uint32_t step) {
  switch (kind) {
    case 0:
    case 5: g_audio_enc_step = step; return 0;
    case 1:
    case 6: g_audio_dec_step = step; return 0;
    default: printk("ERR: UNKNOWN DSP MODE"); return -1;
  }
}

int64_t iavobj_get_audio_slot(int id) {
  const iav_obj_t* o = iavobj_get(id);
  if (!o || !o->bits_len) return -1;
  uint32_t step;
  if (id == iav_bound_obj(IAV_AUDIO_ENC))
    step = g_audio_enc_step;
  else if (id == iav_bound_obj(IAV_AUDIO_DEC))
    step = g_audio_dec_step;
  else
    return -1;
  if (step == 0 || step > o->bits_len) return -1;
  loc_cpu();
  uint32_t start = o->bits_wp >= o->bits_limit ? o->bits_base : o->bits_wp + 1;
  if (uint64_t{start} + step - 1 > o->bits_limit) start = o->bits_base;
  const_cast<iav_obj_t*>(o)->bits_wp = start + step - 1;
  unl_cpu();
  return start;
}

// ---- The IAV audio requests ----
namespace {
const iav_audio_ops* g_ops;
uint8_t g_dec_type;
constexpr RELTIM EXT_SETTLE = 10;
constexpr int AUDIO_ENCODE = 0, AUDIO_DECODE = 1;   // the frame steps' modes

// Runs an operation of the audio layer; -1 when it has none.
int call(void (*op)()) {
  if (!op) return -1;
  op();
  return 0;
}

int bind_encode_object(int id, uint32_t frame_size) {
  int64_t len = iavobj_get_bits_buf_len(id);
  if (frame_size == 0 || len <= 0 || len % frame_size) return -1;
  iav_set_audio_frame_step(AUDIO_ENCODE, frame_size);
  iav_bind_obj(IAV_AUDIO_ENC, id);
  return 0;
}
}   // namespace

void iav_set_audio_ops(const iav_audio_ops* ops) { g_ops = ops; }

int setup_audio_encode(const audio_encode_setup_req* req) {
  if (!g_ops || !g_ops->enc_frame_size || !g_ops->enc_setup_open) return -1;
  if (bind_encode_object(req->obj_id, g_ops->enc_frame_size(req->coding)) != 0) return -1;
  g_ops->enc_setup_open(req->cfg);
  return 0;
}

int setup_audio_encode_ext(const audio_encode_ext_setup_req* req) {
  if (!g_ops || !g_ops->ext_setup || !g_ops->ext_start) return -1;
  if (bind_encode_object(req->obj_id, req->frame_size) != 0) return -1;
  g_ops->ext_setup(req->cfg);
  dly_tsk(EXT_SETTLE);
  g_ops->ext_start();
  return 0;
}

int start_audio_encode() {
  if (!g_ops || !g_ops->enc_run) return -1;
  iavobj_flush_buffer(iav_bound_obj(IAV_AUDIO_ENC));
  g_ops->enc_run();
  return 0;
}

int start_audio_encode_ext() {
  if (!g_ops || !g_ops->ext_run) return -1;
  iavobj_flush_buffer(iav_bound_obj(IAV_AUDIO_ENC));
  g_ops->ext_run();
  return 0;
}

int stop_audio_encode() { return call(g_ops ? g_ops->enc_stop : nullptr); }
int stop_audio_encode_sync() { return call(g_ops ? g_ops->enc_stop_sync : nullptr); }
int stop_audio_encode_ext() { return call(g_ops ? g_ops->ext_stop : nullptr); }

int setup_audio_decode(const audio_decode_setup_req* req) {
  if (!g_ops || !g_ops->dec_frame_size || !g_ops->dec_setup) return -1;
  uint32_t step = g_ops->dec_frame_size(req->coding);
  if (step == 0) return -1;
  iav_set_audio_frame_step(AUDIO_DECODE, step);
  g_dec_type = req->type;
  iav_bind_obj(IAV_AUDIO_DEC, req->obj_id);
  g_ops->dec_setup(req->cfg);
  return 0;
}

uint8_t iav_audio_decode_type() { return g_dec_type; }
int start_audio_decode() { return call(g_ops ? g_ops->dec_start : nullptr); }
int stop_audio_output() { return call(g_ops ? g_ops->out_stop : nullptr); }
int audio_decode_hook() { return g_ops && g_ops->dec_hook ? call(g_ops->dec_hook) : 0; }   // none: nothing to do

int audio_out_rate(uint32_t* out) {
  if (!g_ops || !g_ops->out_get_rate_param) return -1;
  g_ops->out_get_rate_param(out);
  return 0;
}
