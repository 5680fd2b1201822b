// The audio task framework: the message and its pools and queues, the loop every task runs over its
// transition tables, the start-up of the subsystem, the flow memory, the audio heaps, the six pollers
// and the DMA glue.
#include <cstring>
#include <initializer_list>

#include "audio_internal.h"
#include "audio_play.h"
#include "io.h"
#include "src/drivers/audio/aud_adda.h"
#include "src/drivers/audio/audio_hw.h"
#include "src/drivers/periph/dma_ring.h"
#include "src/dsp/audio_clk.h"
#include "src/dsp/iav_audio.h"
#include "src/dsp/dsp_msg.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"

// Runs the audio tasks as table-driven state machines fed by queues of message pointers. A sender
// takes a block from the receiving task's pool, fills it and queues its address; the task loop
// receives it, dispatch finds the next state and the handler for that change, and the block goes
// back to the pool. Pollers turn DMA progress and clock ticks into messages in static slots, which
// dispatch must not free. audio_init builds queues, heaps, locks and cleared state before the
// tasks. The encode flow's buffers and the frame records passed from input to encoder are managed
// here too.
uint16_t audio_obj_ids[AOBJ_ENTRIES] = {0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff,
                                        0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff,
                                        0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff};
audio_task_rec audio_tasks[ATASKS];
audio_ctrl_t audio_ctrl;
audio_heap_ids_t audio_heap_ids;
// Handlers take no arguments and find their message here. The pointer is good during dispatch;
// afterwards a pool block has been given back.
const audio_msg_t* audio_cur_msg[ATASKS];
audio_clk_obj* audio_pollers[APOLLS];

// Defined by the task files.
void adec_task(VP_INT);
void aout_task(VP_INT);
void aext_task(VP_INT);
void adec_reset_state();
void aout_reset_state();
void aext_reset_state();
void audio_beep_load_sounds();
void aout_set_last_selection(uint8_t v);

namespace {

constexpr uint32_t CMD_QUEUE_WORDS = 64;
constexpr uint32_t SMALL_QUEUE_WORDS = 16;
constexpr uint32_t MSG_POOL_BYTES = 2816;
constexpr uint32_t INFO_POOL_BYTES = 960;
constexpr uint32_t CACHED_HEAP_BYTES = 542808;
constexpr uint32_t DMA_AREA_BYTES[5] = {1024, 704, 1024, 704, 1024};
// 4512 bytes hold the five DMA areas with 8 bytes of bookkeeping each; this kernel keeps more per block,
// so the heap is the areas' sizes as the kernel counts them.
constexpr uint32_t NONCACHED_HEAP_BYTES = TSZ_MPL(1, 1024) * 3 + TSZ_MPL(1, 704) * 2;
static_assert(NONCACHED_HEAP_BYTES >= 4512);
constexpr uint32_t BIG_BUF_BYTES = 106000;
constexpr PRI AUDIO_PRIORITY = 64;
constexpr SIZE AUDIO_STACK = 8192;

VP_INT g_queue_area[ATASKS][CMD_QUEUE_WORDS];
VP_INT g_small_queue_area[4][SMALL_QUEUE_WORDS];
alignas(16) uint8_t g_pool_area[ATASKS][MSG_POOL_BYTES];
alignas(16) uint8_t g_info_pool_area[2][INFO_POOL_BYTES];
alignas(16) uint8_t g_stacks[ATASKS][AUDIO_STACK];

// Static message slots of the pollers (a slot is reused by the next message of its kind).
audio_msg_t g_slot_ext_a, g_slot_ext_b, g_slot_out_a, g_slot_out_b, g_slot_in_a, g_slot_in_b, g_slot_8_a, g_slot_8_b;
audio_msg_t g_slot_tick_a[ATASKS], g_slot_tick_b, g_slot_tick_c;

// Entry, name, stack and task record share one index, so both arrays must keep the ATASK_ order.
void (*const TASK_ENTRY[ATASKS])(VP_INT) = {adec_task, aenc_task, ain_task, aout_task, aext_task};
const char* const TASK_NAME[ATASKS] = {"audio_decode_task", "audio_encode_task", "audio_input_process_task",
                                       "audio_output_process_task", "external_audio_codec_task"};

// acre_dtq returns a positive id or an error code. Failure becomes 0xffff, the mark audio_obj_ids
// starts with, and fill_task_rec turns it into -1.
ID make_dtq(uint32_t words, VP_INT* area) {
  T_CDTQ c{TA_TFIFO, words, area};
  ER_ID id = acre_dtq(&c);
  return id > 0 ? id : 0xffff;
}
ID make_mpl(uint32_t bytes, void* area) {
  T_CMPL c{TA_TFIFO, bytes, area};
  ER_ID id = acre_mpl(&c);
  return id > 0 ? id : 0xffff;
}
ID make_mtx() {
  T_CMTX c{TA_TFIFO, 0};
  ER_ID id = acre_mtx(&c);
  return id > 0 ? id : 0xffff;
}

// A block of a system pool, or null.
void* pool_get(ID pool, uint32_t bytes) {
  VP p = nullptr;
  return pget_mpl(pool, bytes, &p) == E_OK ? p : nullptr;
}

// The 8-byte boundary at or below an address, plus 8.
uint8_t* aligned8(void* p) {
  // An aligned address moves up too: 0x1000 and 0x1003 both become 0x1008. The address from the
  // pool is not kept, so the result cannot be handed to rel_mpl.
  return p ? reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) & ~uintptr_t{7}) + 8) : nullptr;
}

void make_objects() {
  uint16_t* o = audio_obj_ids;
  o[AOBJ_DTQ_DEC] = make_dtq(CMD_QUEUE_WORDS, g_queue_area[0]);
  o[AOBJ_DTQ_ENC] = make_dtq(CMD_QUEUE_WORDS, g_queue_area[1]);
  o[AOBJ_DTQ_IN] = make_dtq(CMD_QUEUE_WORDS, g_queue_area[2]);
  o[AOBJ_DTQ_OUT] = make_dtq(CMD_QUEUE_WORDS, g_queue_area[3]);
  o[AOBJ_DTQ_EXT] = make_dtq(CMD_QUEUE_WORDS, g_queue_area[4]);
  o[AOBJ_DTQ_DEC_SPARE] = make_dtq(SMALL_QUEUE_WORDS, g_small_queue_area[0]);
  o[AOBJ_DTQ_ENC_SPARE] = make_dtq(SMALL_QUEUE_WORDS, g_small_queue_area[1]);
  o[AOBJ_DTQ_DEC_INFO] = make_dtq(SMALL_QUEUE_WORDS, g_small_queue_area[2]);
  o[AOBJ_DTQ_ENC_INFO] = make_dtq(SMALL_QUEUE_WORDS, g_small_queue_area[3]);
  o[AOBJ_MPL_DEC] = make_mpl(MSG_POOL_BYTES, g_pool_area[0]);
  o[AOBJ_MPL_ENC] = make_mpl(MSG_POOL_BYTES, g_pool_area[1]);
  o[AOBJ_MPL_IN] = make_mpl(MSG_POOL_BYTES, g_pool_area[2]);
  o[AOBJ_MPL_OUT] = make_mpl(MSG_POOL_BYTES, g_pool_area[3]);
  o[AOBJ_MPL_EXT] = make_mpl(MSG_POOL_BYTES, g_pool_area[4]);
  o[AOBJ_MPL_DEC_INFO] = make_mpl(INFO_POOL_BYTES, g_info_pool_area[0]);
  o[AOBJ_MPL_ENC_INFO] = make_mpl(INFO_POOL_BYTES, g_info_pool_area[1]);
}

// Both heaps take two steps: a block from a system pool, then a private pool laid over it. A
// failure sets bit 0x200 in err_mem and the following steps still run, so start-up continues
// without that heap.
void make_heaps() {
  audio_ctrl_t& c = audio_ctrl;
  void* cached = pool_get(MEM_POOL_CACHED, CACHED_HEAP_BYTES);
  if (cached) {
    printk("Global audio cachable heap is created successfully......");
    ID id = make_mpl(CACHED_HEAP_BYTES, cached);
    // On failure cached_heap keeps its 0, which audio_heap_get and audio_heap_rel read as no heap.
    if (id != 0xffff) {
      audio_heap_ids.cached_heap = static_cast<uint16_t>(id);
      printk("Global audio cachable heap is created successfully(%d)......", id);
    } else {
      c.err_mem |= 0x200;
      printk("Global audio cachable heap creation fiailed ......");
    }
  } else {
    c.err_mem |= 0x200;
    printk("Global audio cachable heap creation fiailed ......");
  }
  void* noncached = pool_get(MEM_POOL_NONCACHED, NONCACHED_HEAP_BYTES);
  if (noncached) {
    printk("Global audio non-cache heap is allocated successfully......");
    ID id = make_mpl(NONCACHED_HEAP_BYTES, noncached);
    if (id != 0xffff) {
      audio_heap_ids.noncached_heap = static_cast<uint16_t>(id);
      printk("Global audio non-cache heap is created successfully (%d)......", id);
    } else {
      c.err_mem |= 0x200;
      printk("Global audio non-cache heap creation fiailed ......");
    }
  } else {
    c.err_mem |= 0x200;
    printk("Global audio non-cache heap allocation fiailed ......");
  }
  for (int i = 0; i < 5; i++) {
    void* a = audio_heap_ids.noncached_heap ? pool_get(audio_heap_ids.noncached_heap, DMA_AREA_BYTES[i]) : nullptr;
    if (!a) c.err_mem |= 0x200;
    if (i < 4)
      c.dma_area[i] = aligned8(a);
    else
      c.dma_area5 = aligned8(a);
  }
  c.big_buf = static_cast<uint8_t*>(pool_get(MEM_POOL_CACHED, BIG_BUF_BYTES));
  c.big_buf_ready = c.big_buf ? 1 : 0;
  if (!c.big_buf) c.err_mem |= 0x200;
  c.beep_report = static_cast<uint32_t*>(pool_get(MEM_POOL_NONCACHED, 8));
  if (!c.beep_report) {
    c.err_mem |= 0x200;
    printk("alloc beep report buffer for DMA transfer error");
    return;
  }
  c.beep_report[0] = c.beep_report[1] = 0;
}

void make_locks() {
  uint16_t* o = audio_obj_ids;
  for (int e : {AOBJ_MTX_DEC, AOBJ_MTX_ENC, AOBJ_MTX_IN, AOBJ_MTX_OUT, AOBJ_MTX_API, AOBJ_MTX_EXT})
    o[e] = static_cast<uint16_t>(make_mtx());
  // Both bits start set, so waiting before the first beep or command returns at once. TA_WSGL
  // admits a single waiting task; a second one gets an error, which wait_flag returns as -1.
  T_CFLG f{TA_TPRI | TA_WSGL, AUDIO_FLAG_BEEP_IDLE | AUDIO_FLAG_CMD_DONE};
  ER_ID flag = acre_flg(&f);
  if (flag <= 0) printk("BEEP FLAG Error");
  audio_ctrl.api_flag = flag > 0 ? static_cast<uint16_t>(flag) : 0;
  T_CSEM s{TA_TPRI, 1, 1};
  ER_ID sem = acre_sem(&s);
  if (sem <= 0) printk("AUDIO WAND Error");
  audio_ctrl.beep_sem = sem > 0 ? static_cast<uint16_t>(sem) : 0;
}

// Saves what make_heaps and make_locks stored in audio_ctrl, clears the structure and puts it
// back. It has to run after both, and a new field they fill must join the saved list or it is
// lost.
void reset_states() {
  audio_ctrl_t& c = audio_ctrl;
  uint16_t flag = c.api_flag, sem = c.beep_sem;
  uint8_t* keep[] = {c.dma_area[0], c.dma_area[1], c.dma_area[2], c.dma_area[3], c.dma_area5, c.big_buf};
  uint8_t big_ready = c.big_buf_ready;
  uint32_t* report = c.beep_report;
  uint32_t err_mem = c.err_mem;
  c = audio_ctrl_t{};
  c.api_flag = flag;
  c.beep_sem = sem;
  for (int i = 0; i < 4; i++) c.dma_area[i] = keep[i];
  c.dma_area5 = keep[4];
  c.big_buf = keep[5];
  c.big_buf_ready = big_ready;
  c.beep_report = report;
  c.err_mem = err_mem;
  c.enc_flow_type = 0xff;
  c.out_enabled = 1;
  audio_heap_ids.api_mutex = audio_obj_ids[AOBJ_MTX_API];
  adec_reset_state();
  aenc_reset_state();
  ain_reset_state();
  aout_reset_state();
  aext_reset_state();
}

void fill_task_rec(int t, ID tid) {
  const uint16_t* o = audio_obj_ids;
  audio_task_rec& r = audio_tasks[t];
  auto id = [](uint16_t v) { return static_cast<int16_t>(v == 0xffff ? -1 : v); };
  r.task = static_cast<int16_t>(tid);
  r.reserved = -1;
  switch (t) {
    case ATASK_DEC:
      r.cmd_queue = id(o[AOBJ_DTQ_DEC]), r.spare_queue = id(o[AOBJ_DTQ_DEC_SPARE]), r.mutex = id(o[AOBJ_MTX_DEC]);
      r.msg_pool = id(o[AOBJ_MPL_DEC]), r.info_queue = id(o[AOBJ_DTQ_DEC_INFO]), r.info_pool = id(o[AOBJ_MPL_DEC_INFO]);
      break;
    case ATASK_ENC:
      r.cmd_queue = id(o[AOBJ_DTQ_ENC]), r.spare_queue = id(o[AOBJ_DTQ_ENC_SPARE]), r.mutex = id(o[AOBJ_MTX_ENC]);
      r.msg_pool = id(o[AOBJ_MPL_ENC]), r.info_queue = id(o[AOBJ_DTQ_ENC_INFO]), r.info_pool = id(o[AOBJ_MPL_ENC_INFO]);
      break;
    case ATASK_IN:
      // The input task gets the encoder's information queue and pool: ain_post_frame_info sends a
      // record here and aenc_get_frame_info takes it from the same queue.
      r.cmd_queue = id(o[AOBJ_DTQ_IN]), r.spare_queue = id(o[AOBJ_DTQ_ENC_SPARE]), r.mutex = id(o[AOBJ_MTX_IN]);
      r.msg_pool = id(o[AOBJ_MPL_IN]), r.info_queue = id(o[AOBJ_DTQ_ENC_INFO]), r.info_pool = id(o[AOBJ_MPL_ENC_INFO]);
      break;
    case ATASK_OUT:
      r.cmd_queue = id(o[AOBJ_DTQ_OUT]), r.spare_queue = id(o[AOBJ_DTQ_DEC_SPARE]), r.mutex = id(o[AOBJ_MTX_OUT]);
      r.msg_pool = id(o[AOBJ_MPL_OUT]), r.info_queue = id(o[AOBJ_DTQ_DEC_INFO]), r.info_pool = id(o[AOBJ_MPL_DEC_INFO]);
      break;
    default:
      r.cmd_queue = id(o[AOBJ_DTQ_EXT]), r.spare_queue = -1, r.mutex = id(o[AOBJ_MTX_EXT]);
      r.msg_pool = id(o[AOBJ_MPL_EXT]), r.info_queue = -1, r.info_pool = -1;
      break;
  }
}

void make_tasks() {
  for (int t = 0; t < ATASKS; t++) {
    memset(g_stacks[t], 0, sizeof g_stacks[t]);
    // TA_ACT makes the task ready on creation, so its queues, pools, locks and reset state must
    // exist by now. One shared priority means these tasks take turns instead of preempting one
    // another.
    T_CTSK c{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(TASK_ENTRY[t]), AUDIO_PRIORITY, AUDIO_STACK, g_stacks[t]};
    ER_ID tid = acre_tsk(&c);
    fill_task_rec(t, tid > 0 ? tid : -1);
    if (tid > 0) task_set_name(tid, TASK_NAME[t]);
  }
}

// ---- The pollers (interrupt context) ----

void poll_dec(audio_clk_obj* o) {
  if (o->tick_enable) audio_isend_tick_c();
  if (!o->dma_enable) return;
  uint32_t completed = 0, index = 0, stopped = 0;
  i2s_tx_dma_get_state(&completed, &index, &stopped);
  // Unsigned subtraction stays right when the counter wraps. With index = 5 and fresh = 3, k runs
  // 3, 2, 1 and the slots passed are 2, 3, 4: index is the slot after the last one completed.
  uint32_t fresh = completed - o->last_count;
  // One message per descriptor completed since the last look, naming each completed slot in order.
  for (uint32_t k = fresh; k > 0; k--) audio_isend_out_msg(0x5400, (index + 16 - (k % 16)) % 16, 0);
  o->last_count = completed;
  if (stopped) {
    audio_isend_out_msg(0x5401, 0, 0);
    o->dma_enable = 0;
    // The poller has disarmed itself and counts from 0 when audio_clk_dma_on arms it again.
    o->last_count = 0;
    i2s_tx_dma_clear_stopped();
  }
}

void poll_enc(audio_clk_obj* o) {
  if (o->tick_enable) audio_isend_tick_b();
  if (!o->dma_enable) return;
  uint32_t completed = 0, index = 0, stopped = 0;
  i2s_rx_dma_get_state(&completed, &index, &stopped);
  for (uint32_t k = completed - o->last_count; k > 0; k--) audio_isend_in_msg(0x5300, 0, 0);
  o->last_count = completed;
  if (stopped) {
    audio_isend_in_msg(0x5301, 0, 0);
    o->dma_enable = 0;
    o->last_count = 0;
    i2s_rx_dma_clear_stopped();
  }
}

void tick_in(audio_clk_obj* o) {
  if (o->tick_enable) audio_isend_tick_a(ATASK_IN);
}
void tick_out(audio_clk_obj* o) {
  if (o->tick_enable) audio_isend_tick_a(ATASK_OUT);
}
// One-shot: tick_enable arms it, and the first stopped report posts 0x5402 and disarms it. While
// the transfer still runs it posts nothing.
void poll_spdif_stop(audio_clk_obj* o) {
  if (!o->tick_enable) return;
  uint32_t completed = 0, index = 0, stopped = 0;
  i2s_tx_dma_get_state(&completed, &index, &stopped);
  if (!stopped) return;
  audio_isend_out_msg(0x5402, 0, 0);
  o->tick_enable = 0;
  i2s_tx_dma_clear_stopped();
}

void poll_ext_handler(audio_clk_obj* o);

void make_pollers() {
  struct row {
    uint32_t period;
    void (*fn)(audio_clk_obj*);
  };
  // The position of a row is the index the audio_clk_ switches take, so the order here must match
  // the poller numbers their callers use.
  const row rows[APOLLS] = {{10, poll_dec},  {10, poll_enc},         {200, tick_in},
                            {200, tick_out}, {400, poll_spdif_stop}, {10, poll_ext_handler}};
  bool failed = false;
  for (int i = 0; i < APOLLS; i++) {
    audio_clk_obj* o = nullptr;
    if (create_audio_clk_obj(MEM_POOL_CACHED, rows[i].period, rows[i].fn, &o) != 0) failed = true;
    audio_pollers[i] = o;
  }
  if (failed) printk("create audio clock object failed");
}

}   // namespace

// Has to stand outside the unnamed namespace: declared inside, the name would have internal
// linkage and need its own definition here.
void aext_poll(audio_clk_obj* o);
namespace {
void poll_ext_handler(audio_clk_obj* o) { aext_poll(o); }
}   // namespace

// ---- Messages ----

int audio_send_msg(ID queue, ID pool, uint16_t code, uint32_t param1, uint32_t param2) {
  VP blk = nullptr;
  if (pget_mpl(pool, AUDIO_MSG_BLOCK, &blk) != E_OK || !blk) {
    printk("Send Audio message Error");
    return -1;
  }
  audio_msg_t* m = static_cast<audio_msg_t*>(blk);
  m->code = code;
  m->param1 = param1;
  m->param2 = param2;
  // From here the receiver owns the block and dispatch returns it to its own task's pool, so pool
  // has to be that of the task behind queue. snd_dtq waits while the queue is full, which rules
  // out interrupt context.
  snd_dtq(queue, reinterpret_cast<VP_INT>(m));
  return 0;
}

int audio_send_to(int task, uint16_t code, uint32_t param1, uint32_t param2) {
  const audio_task_rec& r = audio_tasks[task];
  return audio_send_msg(r.cmd_queue, r.msg_pool, code, param1, param2);
}

int audio_send_value(uint32_t value) {
  // The code's second nibble names the block it is for; the first, the sender (0: the control interface).
  if (value > 0x0FFF) return -1;
  int task = -1;
  // 0x0302 has 3 as its second nibble and goes to the input task. Nibbles without a task, such as
  // 5, are refused.
  switch ((value >> 8) & 0xF) {
    case 1: task = ATASK_DEC; break;
    case 2: task = ATASK_ENC; break;
    case 3: task = ATASK_IN; break;
    case 4: task = ATASK_OUT; break;
    case 7: task = ATASK_EXT; break;
    default: return -1;
  }
  if (audio_tasks[task].cmd_queue <= 0) return -1;
  return audio_send_to(task, static_cast<uint16_t>(value), 0, 0);
}

int audio_try_send_to(int task, uint16_t code, uint32_t param1, uint32_t param2) {
  const audio_task_rec& r = audio_tasks[task];
  VP blk = nullptr;
  if (pget_mpl(r.msg_pool, AUDIO_MSG_BLOCK, &blk) != E_OK || !blk) return -1;
  audio_msg_t* m = static_cast<audio_msg_t*>(blk);
  m->code = code;
  m->param1 = param1;
  m->param2 = param2;
  if (psnd_dtq(r.cmd_queue, reinterpret_cast<VP_INT>(m)) != E_OK) {
    // psnd_dtq does not wait for room, so on a full queue the block still belongs to this function
    // and has to go back, or the pool would shrink with each refusal.
    rel_mpl(r.msg_pool, blk);
    return -1;
  }
  return 0;
}

int audio_rcv_msg(ID queue, audio_msg_t** out) {
  VP_INT w = 0;
  if (rcv_dtq(queue, &w) != E_OK) return -1;
  *out = reinterpret_cast<audio_msg_t*>(w);
  return 0;
}

namespace {
// Queues the address of a static slot, so no pool is needed in interrupt context. The code must be
// in the receiving task's static_codes, or dispatch would free a block that never came from a
// pool. A full queue drops the message.
int isend(audio_msg_t& slot, int task, uint16_t code, uint32_t param1, uint32_t param2) {
  slot.code = code;
  slot.param1 = param1;
  slot.param2 = param2;
  ID q = audio_tasks[task].cmd_queue;
  if (q > 0) {
    if (sns_ctx())
      ipsnd_dtq(q, reinterpret_cast<VP_INT>(&slot));
    else
      psnd_dtq(q, reinterpret_cast<VP_INT>(&slot));
  }
  return 0;
}
}   // namespace

int audio_isend_ext_msg(uint16_t code, uint32_t p1, uint32_t p2) {
  bool a = code == 0x5401 || code == 0x5301 || code == 0x5701;
  return isend(a ? g_slot_ext_a : g_slot_ext_b, ATASK_EXT, code, p1, p2);
}
int audio_isend_out_msg(uint16_t code, uint32_t p1, uint32_t p2) {
  return isend(code == 0x5401 ? g_slot_out_a : g_slot_out_b, ATASK_OUT, code, p1, p2);
}
int audio_isend_in_msg(uint16_t code, uint32_t p1, uint32_t p2) {
  return isend(code == 0x5301 ? g_slot_in_a : g_slot_in_b, ATASK_IN, code, p1, p2);
}
int audio_isend_msg_8(uint16_t code, uint32_t p1, uint32_t p2) {
  (void)(code == 0x5801 ? g_slot_8_a : g_slot_8_b);
  (void)p1, (void)p2;
  return 0;
}
int audio_isend_tick_a(int task) {
  uint16_t code = task == ATASK_EXT ? 0x6700 : 0x6000;
  return isend(g_slot_tick_a[task], task, code, 0, 0);
}
int audio_isend_tick_b() { return isend(g_slot_tick_b, ATASK_ENC, 0x6000, 0, 0); }
int audio_isend_tick_c() { return isend(g_slot_tick_c, ATASK_DEC, 0x6000, 0, 0); }

// ---- The task loop ----

void audio_fsm_nop() {}

// Moves the state machine by one message. Handlers are chosen by the pair of old and new state, so
// messages that cause the same change run the same code.
void audio_fsm_dispatch(const audio_fsm_desc& d, const audio_msg_t* m) {
  audio_fsm& f = *d.fsm;
  audio_cur_msg[d.task] = m;
  if (d.pre) d.pre(m);
  // A closed gate skips the transition and the handler, but pre has run and the block is still
  // released below.
  if (!d.gate || d.gate(m)) {
    uint8_t cls = msg_class(m->code), ev = msg_event(m->code);
    // The default is to stay: a class without a table leaves the state alone, runs no handler and
    // raises no error.
    f.next_state = f.state;
    const audio_fsm_class* table = nullptr;
    for (int i = 0; i < d.class_count; i++)
      if (d.classes[i].cls == cls) table = &d.classes[i];
    bool refused = false;
    if (table) {
      uint8_t next = 0xff;
      // A one-event table holds one entry per state and accepts event 0. Otherwise rows are
      // states: with 3 events, state 2 and event 1 read entry 2 * 3 + 1 = 7. An entry of 0xff
      // marks a refused event.
      if (table->events == 1)
        next = ev == 0 && f.state < d.states ? table->next[f.state] : 0xff;
      else if (ev < table->events && f.state < d.states)
        next = table->next[f.state * table->events + ev];
      if (next == 0xff || next >= d.states) {
        refused = true;
        *d.err |= AERR_REFUSED;
      } else {
        f.next_state = next;
      }
    }
    if (table && !refused) {
      // With 8 states, going from 2 to 3 picks entry 2 * 8 + 3 = 19. A null entry is a change
      // without action. state still holds the old value while the handler runs, and next_state is
      // read after it, so a handler may redirect the change.
      audio_handler h = d.handlers[f.state * d.states + f.next_state];
      if (h) h();
    }
    f.state = f.next_state;
  }
  bool is_static = false;
  for (int i = 0; i < d.static_count; i++) is_static |= d.static_codes[i] == m->code;
  if (!is_static) rel_mpl(audio_tasks[d.task].msg_pool, const_cast<audio_msg_t*>(m));
}

void audio_task_loop(const audio_fsm_desc& d) {
  for (;;) {
    audio_msg_t* m = nullptr;
    if (audio_rcv_msg(audio_tasks[d.task].cmd_queue, &m) != 0 || !m) {
      *d.err |= AERR_RECEIVE;
    } else {
      audio_fsm_dispatch(d, m);
      // Without yield the loop goes straight to its next receive, which blocks when the queue is
      // empty. A receive error does reach the rotation, so a failing queue does not keep the other
      // tasks of this priority from running.
      if (!d.yield) continue;
    }
    rot_rdq(AUDIO_PRIORITY);
  }
}

// ---- State getters ----

namespace {
void get_state(int task, const audio_fsm& f, uint8_t* out) {
  ID mtx = audio_tasks[task].mutex;
  if (mtx > 0) loc_mtx(mtx);
  *out = f.state;
  if (mtx > 0) unl_mtx(mtx);
}
}   // namespace

void audio_enc_get_state(uint8_t* out) { get_state(ATASK_ENC, aenc.fsm, out); }
void audio_in_get_state(uint8_t* out) { get_state(ATASK_IN, ain.fsm, out); }

// ---- The API event flag ----

void audio_beep_flag_set() { set_flg(audio_ctrl.api_flag, AUDIO_FLAG_BEEP_IDLE); }
// clr_flg keeps the bits set in its argument, so the complement clears this one bit and leaves the
// other.
void audio_beep_flag_clear() { clr_flg(audio_ctrl.api_flag, ~AUDIO_FLAG_BEEP_IDLE); }
void audio_set_cmd_done() { set_flg(audio_ctrl.api_flag, AUDIO_FLAG_CMD_DONE); }
void audio_clr_cmd_done() { clr_flg(audio_ctrl.api_flag, ~AUDIO_FLAG_CMD_DONE); }

namespace {
// Waits until all the given bits are set together. The flag was made without TA_CLR, so the bits
// stay set and later waits pass too until they are cleared.
int wait_flag(FLGPTN bits, TMO ms) {
  FLGPTN got = 0;
  ER r = ms == TMO_FEVR ? wai_flg(audio_ctrl.api_flag, bits, TWF_ANDW, &got)
                        : twai_flg(audio_ctrl.api_flag, bits, TWF_ANDW, &got, ms);
  return r == E_OK ? 0 : -1;
}
}   // namespace

int audio_wait_cmd_done() { return wait_flag(AUDIO_FLAG_CMD_DONE, 1); }
// An ms of 0 polls once, and 0xffffffff becomes -1, which is TMO_FEVR and waits forever.
int audio_wait_beep_idle(uint32_t ms) { return wait_flag(AUDIO_FLAG_BEEP_IDLE, static_cast<TMO>(ms)); }
int audio_wait_both(uint32_t ms) { return wait_flag(AUDIO_FLAG_BEEP_IDLE | AUDIO_FLAG_CMD_DONE, static_cast<TMO>(ms)); }
int audio_wait_both_forever() { return wait_flag(AUDIO_FLAG_BEEP_IDLE | AUDIO_FLAG_CMD_DONE, TMO_FEVR); }
int audio_beep_sem_take(uint32_t ms) { return twai_sem(audio_ctrl.beep_sem, static_cast<TMO>(ms)) == E_OK ? 0 : -1; }

// ---- Start-up ----

void audio_init_hw() {
  aud_adda_init();
  audio_set_clk_mode(2);
  audio_set_sfreq(48000);
  audio_hw_init();
}

void audio_init_codec_types() {
  for (uint32_t i : {0u, 1u, 2u, 5u, 6u}) audio_register_enc_ctx(i);
  for (uint32_t i = 0; i <= 6; i++) audio_register_dec_ctx(i);
}

void audio_init_misc() {
  audio_out_set_volume(64);
  au_preproc_init();
  audio_beep_set_param(8);
  uint8_t cfg = 0;
  aud_adda_get_config(&cfg);
  aout_set_last_selection(0xff);
}

namespace {
// What the DSP interface's audio requests call of this layer (it has no external codec path).
const iav_audio_ops IAV_OPS = {
    audio_get_enc_frame_size,
    [](uint8_t coding) { return audio_get_dec_frame_size(coding, 0); },
    [](const void* cfg) { audio_enc_setup(static_cast<const audio_enc_cfg*>(cfg)); },
    audio_enc_start,
    audio_enc_stop,
    [] {
      // The stop is posted after the encoder has reached state 0, 1 or 5, or after 100 polls of 30
      // ms, so this call can hold its caller for about three seconds.
      audio_enc_wait_settled();
      audio_enc_stop();
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [](const void* cfg) { audio_dec_setup(static_cast<const audio_dec_cfg*>(cfg)); },
    audio_dec_start,
    audio_out_stop,
    nullptr,
    audio_out_get_rate_param,
};
}   // namespace

void audio_init() {
  audio_init_hw();
  make_objects();
  make_heaps();
  make_locks();
  // Runs between the locks and the tasks: it carries over the ids stored above, and the tasks must
  // not start on uncleared state.
  reset_states();
  audio_init_codec_types();
  make_tasks();
  audio_init_misc();
  make_pollers();
  audio_dma_init();
  dsp_set_audio_hooks(audio_in_dsp_ready, audio_out_dsp_ready);
  iav_set_audio_ops(&IAV_OPS);
  // Each played buffer of the transmit ring is stamped with the video's latest decode time: the
  // output task's audio/video check compares the sound's time stamps against it.
  i2s_dma_set_pts_source(dsp_get_dec_latest_pts_nolock);
  audio_beep_load_sounds();
  aud_adda_set_output(0xf);
  aud_adda_set_input(2);
  aud_adda_path_setup();
  aud_adda_unmute();
}

uint32_t audio_get_err(int which) {
  const audio_ctrl_t& c = audio_ctrl;
  const uint32_t words[] = {c.err_dec, c.err_enc, c.err_in, c.err_out, c.err_mem, c.err_ext};
  // Index 4 is the memory word and 5 the external codec. An index out of range returns 0, the same
  // as no error.
  return which >= 0 && which < 6 ? words[which] : 0;
}

// ---- Pollers' switches ----

void audio_clk_tick_on(int p) {
  if (audio_pollers[p]) audio_pollers[p]->tick_enable = 1;
}
void audio_clk_tick_off(int p) {
  if (audio_pollers[p]) audio_pollers[p]->tick_enable = 0;
}
void audio_clk_dma_on(int p) {
  if (audio_pollers[p]) audio_pollers[p]->dma_enable = 1;
}
void audio_clk_dma_off(int p) {
  if (!audio_pollers[p]) return;
  audio_pollers[p]->dma_enable = 0;
  // Left at an old value such as 40, a restarted count of 1 would give 1 - 40, which wraps to over
  // four billion messages to post.
  audio_pollers[p]->last_count = 0;
}

// ---- Audio heap ----

void* audio_heap_get(uint32_t bytes) {
  if (!audio_heap_ids.cached_heap) return nullptr;
  return pool_get(audio_heap_ids.cached_heap, bytes);
}
void audio_heap_rel(void* p) {
  if (p && audio_heap_ids.cached_heap) rel_mpl(audio_heap_ids.cached_heap, p);
}

// ---- Flow memory: the encode flow (the others are with their tasks) ----

void audio_enc_flow_mem_release();

void audio_enc_flow_mem_alloc() {
  audio_ctrl_t& c = audio_ctrl;
  // Buffers made for another format are dropped first. With the type unchanged and the flow ready,
  // the existing blocks and slots are kept.
  if (c.enc_type != c.enc_flow_type) {
    if (c.enc_flow_ready)
      audio_enc_flow_mem_release();
    else
      printk("audio encode flow mem had been released");
    c.enc_flow_type = c.enc_type;
  }
  if (c.enc_flow_ready) {
    printk("audio encode flow mem had been allocated");
    return;
  }
  uint32_t k = c.enc_type == AUDIO_FMT_AC3 ? 4 : 2;
  // Bytes in one slot: with ring_chan 2 and frame_len 1024, 2 * 2 * 1024 = 4096, so the 16 slots
  // and the extra 512 bytes need 66048. AC3 doubles the slot for the same length.
  uint32_t s = k * aenc.ring_chan * aenc.frame_len;
  uint32_t in_bytes = (ain.ring_chan * (ain.frame_samples + ain.extra_len) * 4 + 40) * 16;
  // Takes both buffers or neither: if one is missing the other is returned, so the heap never
  // keeps half a flow.
  auto take = [&] {
    c.enc_pcm_buf = static_cast<uint8_t*>(audio_heap_get(16 * s + 512));
    c.enc_in_buf = static_cast<uint8_t*>(audio_heap_get(in_bytes));
    if (c.enc_pcm_buf && c.enc_in_buf) return true;
    audio_heap_rel(c.enc_pcm_buf);
    audio_heap_rel(c.enc_in_buf);
    c.enc_pcm_buf = c.enc_in_buf = nullptr;
    return false;
  };
  // The beep keeps its last clip's buffer for the next beep; between the blocks of an earlier flow it
  // can leave no room for a larger one (IMA-ADPCM's 2041-sample frames): an idle beep gives it back.
  T_RFLG f{};
  // ref_flg looks without waiting. The idle bit matters because taking the buffer back during a
  // beep would pull it from under the sound being played.
  bool beep_idle = ref_flg(c.api_flag, &f) == E_OK && (f.flgptn & AUDIO_FLAG_BEEP_IDLE);
  if (!take() && c.beep_flow_ready && beep_idle) {
    audio_beep_flow_mem_release();
    take();
  }
  // Without its memory the flow stays unready: the input task would run on no buffers and hand the
  // encoder one stale slot for every frame.
  if (!c.enc_pcm_buf) {
    c.err_mem |= 0x300;
    printk("audio encode flow mem: no room for %u + %u bytes", 16 * s + 512, in_bytes);
  }
  for (int i = 0; i < 16; i++) {
    // Encoder and input task get the same addresses: with 4096-byte slots, slot 3 starts at 3 *
    // 4096 = 12288. Without memory the 16 slots are null.
    uint8_t* slot = c.enc_pcm_buf ? c.enc_pcm_buf + i * s : nullptr;
    aenc.pcm_slot[i] = ain.pcm_slot[i] = slot;
  }
  c.enc_flow_ready = c.enc_pcm_buf ? 1 : 0;
  audio_tasks[ATASK_ENC].reserved = audio_tasks[ATASK_IN].reserved = -1;
}

bool audio_enc_flow_ok() { return audio_ctrl.enc_flow_ready && audio_ctrl.enc_pcm_buf && audio_ctrl.enc_in_buf; }

void audio_enc_flow_mem_release() {
  audio_ctrl_t& c = audio_ctrl;
  if (!c.enc_flow_ready) {
    printk("audio encode flow mem had been released");
    return;
  }
  audio_heap_rel(c.enc_pcm_buf);
  audio_heap_rel(c.enc_in_buf);
  c.enc_pcm_buf = c.enc_in_buf = nullptr;
  // Freed memory must not stay reachable through either task's slots. enc_flow_type is kept, so
  // the same format can be allocated again without the type-change branch.
  for (int i = 0; i < 16; i++) aenc.pcm_slot[i] = ain.pcm_slot[i] = nullptr;
  c.enc_flow_ready = 0;
  audio_tasks[ATASK_ENC].reserved = audio_tasks[ATASK_IN].reserved = -1;
}

// ---- Frame information of the encode flow ----

int ain_post_frame_info() {
  const audio_task_rec& r = audio_tasks[ATASK_IN];
  VP blk = nullptr;
  // An exhausted information pool loses this frame's record and sets AERR_INFO_FULL; the input
  // task does not wait here for the encoder to free a block.
  if (pget_mpl(r.info_pool, AUDIO_FRAME_INFO_BLOCK, &blk) != E_OK || !blk) {
    audio_ctrl.err_in |= AERR_INFO_FULL;
    return -1;
  }
  audio_frame_info* f = static_cast<audio_frame_info*>(blk);
  *f = audio_frame_info{};
  // The second word, which the decode flow's record gives as the frame's time stamp, carries the
  // frame's capture time here too: the encoder writes it into the frame's descriptor.
  f->w[0] = ain.captured;
  f->w[1] = ain.frame_time;
  f->w[3] = ain.cur_out ? dram_phys(ain.cur_out) : 0;
  f->w[4] = ain.frame_samples;
  snd_dtq(r.info_queue, reinterpret_cast<VP_INT>(f));
  return 0;
}

int aenc_get_frame_info() {
  const audio_task_rec& r = audio_tasks[ATASK_ENC];
  VP_INT w = 0;
  if (prcv_dtq(r.info_queue, &w) != E_OK || !w) {
    // With no record queued the bytes are all set to 0xff, so values of the previous frame are not
    // taken for new ones.
    memset(&aenc.info, 0xff, sizeof aenc.info);
    audio_ctrl.err_enc |= AERR_INFO_EMPTY;
    return -1;
  }
  audio_frame_info* f = reinterpret_cast<audio_frame_info*>(w);
  // The record carries the input's frame length, which can differ from the encoder's, as with
  // resampled PCM at 1536 against 1024. The encoder's own w[4] is saved and put back.
  uint32_t own_len = aenc.info.w[4];
  aenc.info = *f;
  aenc.info.w[4] = own_len;
  rel_mpl(r.info_pool, f);
  return 0;
}

// ---- DMA glue ----

void audio_out_dma_start(dma_desc* descriptors, int channel, uint32_t count, uint32_t* stamps, uint32_t first) {
  i2s_dma_start(I2S_DMA_TX, descriptors, channel, count, stamps, first);
}
void audio_out_dma_stop() { i2s_dma_stop(I2S_DMA_TX); }
void audio_in_dma_start(dma_desc* descriptors, int channel, uint32_t count, uint32_t first) {
  // Receive buffers get no stamps, so null goes where the output side passes its array.
  i2s_dma_start(I2S_DMA_RX, descriptors, channel, count, nullptr, first);
}
void audio_in_dma_stop() { i2s_dma_stop(I2S_DMA_RX); }
void audio_dma_init() { i2s_dma_init(); }
