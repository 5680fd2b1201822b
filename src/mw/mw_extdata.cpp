// The external data module: its registry entry, the implementation record and the two instances
// with their tasks. The instance's task is the only one that moves the bound IAV object's pointers.
#include "mw_extdata.h"

#include <cstring>

#include "io.h"
#include "kernel.h"
#include "mw_dsp_link.h"
#include "mw_neighbours.h"
#include "mw_util.h"
#include "src/dsp/iav_obj.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"

namespace {

constexpr uint32_t STACK = 8192;
constexpr uint32_t POOL = 1;

// One slot per instance. A slot outlives its task: task_create resets the period, the callbacks
// and the buffer, while direction, bound object, start delay and buffer size keep what earlier
// commands gave them, so these can be set before the task exists.
struct ext_inst_t {
  alignas(16) uint8_t stack[STACK];
  uint32_t in_use;
  ID task;
  uint32_t period;
  uint8_t direction;   // 1 encode, 0 decode
  uint8_t state;       // 0 stopped, 1 running, 2 paused
  // Milliseconds: elapsed counts from start_tick and feeds the stamps, while next_tick is the
  // deadline of the coming step.
  uint32_t elapsed, start_tick, next_tick;
  int obj;
  // Both ends are inclusive, so the ring's length is bits_end - bits_start + 1.
  uint32_t bits_start, bits_end;
  uint32_t last_size;
  // Number of the next encoded frame: 1 after a start from stopped, carried on after a pause.
  uint32_t counter;
  uint8_t* buffer;
  uintptr_t buffer_block;
  uint32_t buffer_alloc;   // the size the buffer was taken with
  uint32_t buffer_size;
  mw_ext_producer producer;
  mw_ext_consumer consumer;
  uint32_t start_delay;
};

struct ext_module_t {
  ID lock;
  uint8_t active;
  uint8_t initialized;
  ext_inst_t inst[MW_EXT_INSTANCES];
};
ext_module_t g_ext;

uint32_t now_ms() {
  SYSTIM t = 0;
  get_tim(&t);
  return static_cast<uint32_t>(t);
}
uint32_t since(uint32_t now, uint32_t from) { return now >= from ? now - from : now - from - 1; }

// The built-in producer: "0:I am Dummy >_Ob " with its first character running through the digits.
uint8_t g_dummy[20];
// The text is 18 characters, so each 20-byte frame ends in two zero bytes; after 9 the digit
// returns to 0.
void test_producer(uint32_t* size, uint8_t** data) {
  static const char text[] = "0:I am Dummy >_Ob ";
  static int digit = 0;
  memset(g_dummy, 0, sizeof g_dummy);
  memcpy(g_dummy, text, sizeof text - 1);
  g_dummy[0] = static_cast<uint8_t>('0' + digit);
  digit = (digit + 1) % 10;
  *size = sizeof g_dummy;
  *data = g_dummy;
}

ext_inst_t* inst_of(uintptr_t b) { return b < MW_EXT_INSTANCES ? &g_ext.inst[b] : nullptr; }

// Copies between a linear buffer and the ring [start, end], continuing at start past end.
void ring_put(const ext_inst_t& in, uint32_t at, const uint8_t* data, uint32_t size) {
  // Bytes from at up to and including the ring's last one. With bits_end 0x10FF and at 0x10F0 that
  // is 16, so a 40-byte frame leaves 16 bytes at the end and 24 at the start. The size must not
  // exceed the ring, since the copy wraps only once.
  uint32_t first = in.bits_end - at + 1;
  if (size <= first) {
    memcpy(dram_ptr(at), data, size);
    return;
  }
  memcpy(dram_ptr(at), data, first);
  memcpy(dram_ptr(in.bits_start), data + first, size - first);
}
void ring_get(const ext_inst_t& in, uint32_t at, uint8_t* out, uint32_t size) {
  uint32_t first = in.bits_end - at + 1;
  if (size <= first) {
    memcpy(out, dram_ptr(at), size);
    return;
  }
  memcpy(out, dram_ptr(at), first);
  memcpy(out + first, dram_ptr(in.bits_start), size - first);
}

// The bytes the reader has left free at the bitstream write position: the whole ring once it has
// taken every frame, else up to the last byte it took (both positions name the byte after).
uint32_t bits_room(int obj, uint32_t len) {
  // Equal positions are ambiguous, and the descriptor count settles it: with nothing waiting the
  // ring is empty, otherwise the formula below gives 0, a full ring.
  if (iavobj_check_avail_desc(obj) <= 0) return len;
  auto wp = static_cast<uint32_t>(iavobj_get_bits_wp(obj)), rp = static_cast<uint32_t>(iavobj_get_bits_rp(obj));
  // Adding len first keeps the difference from going negative: with len 1000, write offset 900 and
  // read offset 100, 200 bytes are free. The 64-bit sum cannot overflow.
  return static_cast<uint32_t>((uint64_t{rp} + len - wp) % len);
}

void encode_step(ext_inst_t& in) {
  if (!in.producer || in.obj <= 0) return;
  uint32_t size = 0;
  uint8_t* data = nullptr;
  in.producer(&size, &data);
  const iav_obj_t* o = iavobj_get(in.obj);
  if (!o || !data || size == 0) return;
  // A frame goes in only where the reader has made room: writing on would overwrite frames the
  // muxer has not stored yet and run the descriptor count past the ring. The new frame is lost.
  uint32_t len = in.bits_end - in.bits_start + 1;
  int64_t desc = iavobj_get_desc_wp(in.obj);
  // The write position moves in 32-byte steps, so a 20-byte frame needs 32 bytes of room although
  // its descriptor records 20. Rounding in 64 bits keeps a size near the 32-bit limit from
  // wrapping to a small step.
  uint64_t step = (uint64_t{size} + 31) & ~uint64_t{31};
  if (desc < 0 || step > bits_room(in.obj, len)) {
    printk("EXT frame of %u bytes dropped: the reader has left no room", size);
    return;
  }
  auto wp = static_cast<uint32_t>(iavobj_get_bits_wp(in.obj));
  auto* w = static_cast<uint8_t*>(dram_ptr(static_cast<uint32_t>(desc)));
  auto put = [&](int word, uint32_t v) { memcpy(w + word * 4, &v, 4); };
  uint32_t w3 = 0;
  memcpy(&w3, w + 12, 4);
  // Milliseconds times 90 gives a 90 kHz stamp: 500 ms becomes 45000.
  put(1, in.elapsed * 90);
  // The size sits above the low byte, which keeps the value already in the descriptor: 20 bytes
  // gives 0x1400 plus that byte. decode_step shifts it back down by 8.
  put(3, (size << 8) | (w3 & 0xff));
  put(2, wp);
  put(0, in.counter++);
  ring_put(in, wp, data, size);
  // The pointers move only after the payload and descriptor are in place, so a reader that follows
  // them does not meet a half-written frame.
  iavobj_write_bits(in.obj, static_cast<uint32_t>(step));
  iavobj_update_desc_wp(in.obj);
}

// Hands over at most one frame per call, the first whose stamp lies beyond the decoder's latest.
// Frames at or behind that stamp are consumed without reaching the consumer, which lets a late
// task catch up in one step.
void decode_step(ext_inst_t& in) {
  if (in.obj <= 0) return;
  uint32_t dec_pts = mw_dsp_dec_latest_pts();
  for (;;) {
    int64_t d = iavobj_get_desc_rp(in.obj);
    const iav_obj_t* o = iavobj_get(in.obj);
    if (d < 0 || !o) return;
    uint32_t words[4];
    memcpy(words, dram_ptr(static_cast<uint32_t>(d)), sizeof words);
    uint32_t size = words[3] >> 8, pts = words[1], addr = words[2];
    // The object's bits_rp names the last byte taken, so the next frame should begin one byte
    // further, or at the base once the limit is reached. A mismatch is only logged; the copy goes
    // by the descriptor's address.
    uint32_t rp = o->bits_rp >= o->bits_limit ? o->bits_base : o->bits_rp + 1;
    if (rp != addr) printk("EXT info parsing error. data length mis-match");
    if (pts > dec_pts) {
      // The buffer keeps the size it was taken with, whatever buffer_size says since.
      uint32_t room = in.buffer_size < in.buffer_alloc ? in.buffer_size : in.buffer_alloc;
      // A refused frame stays at the read position and is met again each step until the decoder's
      // stamp reaches it and the loop skips it. Without a buffer buffer_alloc is 0, so every
      // non-empty frame stops here before the copy.
      if (size > room) {
        printk("ext frame size %u exceeds buffer size %u!!!", size, room);
        return;
      }
      if (addr >= in.bits_start && addr <= in.bits_end) ring_get(in, addr, in.buffer, size);
      if (size) iavobj_dsp_update_bits_rp(in.obj, size);
      iavobj_update_desc_rp(in.obj);
      in.last_size = size;
      if (in.consumer) in.consumer(size, in.buffer);
      return;
    }
    if (size) iavobj_dsp_update_bits_rp(in.obj, size);
    iavobj_update_desc_rp(in.obj);
  }
}

void ext_task(VP_INT arg) {
  ext_inst_t& in = g_ext.inst[static_cast<uintptr_t>(arg)];
  for (;;) {
    uint32_t now = now_ms();
    in.elapsed = since(now, in.start_tick);
    if (in.direction == 0)
      decode_step(in);
    else
      encode_step(in);
    // Adding the period to the old deadline, not to the current time, keeps step durations from
    // accumulating as drift. After an overrun the steps follow without delay until the schedule is
    // met.
    in.next_tick += in.period;
    // The signed difference survives the tick counter's wrap: a deadline of 0x10 seen at
    // 0xFFFFFFF0 is still 32 ms ahead.
    int32_t left = static_cast<int32_t>(in.next_tick - now_ms());
    if (left > 0) dly_tsk(static_cast<RELTIM>(left));
  }
}

int task_create() {
  for (int i = 0; i < MW_EXT_INSTANCES; i++) {
    ext_inst_t& in = g_ext.inst[i];
    if (in.in_use) continue;
    // TA_ACT readies the task at once; the suspend below then holds it until run() raises its
    // priority and resumes it.
    T_CTSK ct{TA_HLNG | TA_ACT, static_cast<VP_INT>(i), reinterpret_cast<FP>(ext_task), 100, STACK, in.stack};
    ER_ID t = acre_tsk(&ct);
    if (t <= 0) {
      printk("ext_task_create: can't get task id");
      return -1;
    }
    in.task = static_cast<ID>(t);
    sus_tsk(in.task);
    task_set_name(in.task, "EXT encode/decode tsk");
    in.period = 100;
    in.producer = test_producer;
    in.consumer = nullptr;
    uintptr_t addr = 0, block = MW_MPL_PLAIN;
    in.buffer = nullptr;
    in.buffer_alloc = 0;
    // The size is read only here, so a larger buffer must be requested before creation. A failed
    // request does not fail the creation, as encoding never uses this buffer.
    if (mw_mpl_get(POOL, &addr, &block, in.buffer_size) == 0) {
      in.buffer = reinterpret_cast<uint8_t*>(addr);
      in.buffer_block = addr;
      in.buffer_alloc = in.buffer_size;
    }
    in.in_use = 1;
    return i;
  }
  printk("ext_task_create(): create task fail due to max task number.");
  return -1;
}

void task_delete(ext_inst_t& in) {
  if (!in.in_use) return;
  // del_tsk accepts only a dormant task, hence the termination first. The buffer is released last,
  // when the task can no longer write to it.
  ter_tsk(in.task);
  del_tsk(in.task);
  if (in.buffer) mw_mpl_rel(POOL, in.buffer_block);
  in.buffer = nullptr;
  in.in_use = 0;
  in.state = 0;
}

void run(ext_inst_t& in) {
  if (in.state == 0) {
    in.elapsed = in.last_size = 0;
    in.counter = 1;
  }
  // The delay blocks the caller, not the instance's task, and comes before the clock is read, so
  // it does not count in the stamps.
  if (in.start_delay) dly_tsk(in.start_delay);
  // Restarting the deadline here keeps a long pause from causing a burst of catch-up steps. After
  // a pause at 3000 ms elapsed, a resume at tick 10000 ends with start_tick 7000.
  in.start_tick = in.next_tick = now_ms();
  // A start from pause continues the stamps from the time already elapsed.
  if (in.state == 2) in.start_tick -= in.elapsed;
  in.state = 1;
  chg_pri(in.task, 68);
  rsm_tsk(in.task);
}

// For most commands a is the value and b the instance index; creation ignores both and returns the
// new index.
int ext_command(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  if (cmd == MW_EXT_CREATE) return task_create();
  // For the last-frame query b has two meanings: a small value is an index, anything else is the
  // address that receives the buffer pointer, and instance 0 is then used.
  ext_inst_t* in = inst_of(cmd == MW_EXT_LAST_FRAME ? (b < MW_EXT_INSTANCES ? b : 0) : b);
  if (!in) return -1;
  auto v = static_cast<uint32_t>(a);
  switch (cmd) {
    // A request for 200 becomes 500; the 100 set at creation lasts only until this command or a
    // switch to decoding.
    case MW_EXT_SET_PERIOD: in->period = v < 500 ? 500 : v; return 0;
    case MW_EXT_DECODE: in->direction = 0, in->period = 500; return 0;
    case MW_EXT_ENCODE: in->direction = 1; return 0;
    case MW_EXT_RESET_STATE: in->state = 0; return 0;
    case MW_EXT_RUN:
      // A running instance is left alone, so its clock does not restart.
      if (!in->in_use || in->state == 1) return in->in_use ? 0 : -1;
      run(*in);
      return 0;
    case MW_EXT_PAUSE:
    case MW_EXT_HALT:
      if (in->state == 1 && in->in_use) {
        sus_tsk(in->task);
        // The task's own value dates from its last step; taking it again after the suspend lets a
        // resume continue from the moment of the pause.
        in->elapsed = since(now_ms(), in->start_tick);
      }
      in->state = cmd == MW_EXT_PAUSE ? 2 : 0;
      return 0;
    case MW_EXT_BIND: {
      int id = static_cast<int>(v);
      if (iavobj_set_ext_use_mode(id) != 0) return -1;
      int64_t base = iavobj_get_bits_base(id), limit = iavobj_get_bits_limit(id);
      // As base is not negative here, the second test also catches a negative limit. The slot is
      // written only after these checks, so a failed bind keeps its previous object and ring.
      if (base < 0 || limit < base) return -1;
      in->obj = id;
      in->bits_start = static_cast<uint32_t>(base);
      in->bits_end = static_cast<uint32_t>(limit);
      return 0;
    }
    case MW_EXT_SET_PRODUCER: in->producer = reinterpret_cast<mw_ext_producer>(a); return 0;
    case MW_EXT_LAST_FRAME:
      if (a) *reinterpret_cast<uint32_t*>(a) = in->last_size;
      if (b >= MW_EXT_INSTANCES) *reinterpret_cast<uint8_t**>(b) = in->buffer;
      return 0;
    case MW_EXT_SET_CONSUMER: in->consumer = reinterpret_cast<mw_ext_consumer>(a); return 0;
    case MW_EXT_DELETE: task_delete(*in); return 0;
    case MW_EXT_SET_BUFFER_SIZE: in->buffer_size = v; return 0;
    case MW_EXT_GET_BUFFER_SIZE:
      if (!a) return -1;
      *reinterpret_cast<uint32_t*>(a) = in->buffer_size;
      return 0;
    case MW_EXT_SET_START_DELAY: in->start_delay = v; return 0;
    default: return -1;
  }
}

// Works once. If the mutex cannot be created, initialized stays 0 and a later registration can try
// again.
int ext_init() {
  if (g_ext.initialized) {
    printk("EXT ext_init: Already initialized");
    return -1;
  }
  memset(g_ext.inst, 0, sizeof g_ext.inst);
  T_CMTX cm{TA_INHERIT, 0};
  ER_ID m = acre_mtx(&cm);
  if (m <= 0) {
    printk("GSP ext_init: cannot create mutex");
    return -1;
  }
  g_ext.lock = static_cast<ID>(m);
  for (ext_inst_t& in : g_ext.inst) in.buffer_size = 512;
  g_ext.initialized = 1;
  return 0;
}

int ext_start(uintptr_t, uintptr_t) {
  loc_mtx(g_ext.lock);
  g_ext.active = 1;
  unl_mtx(g_ext.lock);
  return 0;
}
int ext_stop(uintptr_t, uintptr_t) {
  g_ext.active = 0;
  return 0;
}
int ext_fourth(uintptr_t, uintptr_t) {
  loc_mtx(g_ext.lock);
  unl_mtx(g_ext.lock);
  return -1;
}
int ext_fifth(uintptr_t, uintptr_t) { return -1; }
int ext_status() { return 0; }

}   // namespace

const mw_impl_ops_t mw_extdata_rec = {ext_init, {ext_start, ext_stop, ext_fourth, ext_fifth}, ext_command, ext_status};

int32_t mw_extdata_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  const mw_impl_ops_t*& rec = mw_registry.extdata;
  switch (cmd) {
    case MW_EXT_REGISTER: {
      auto* r = reinterpret_cast<const mw_impl_ops_t*>(a);
      if (!r || !r->init) return -1;
      int res = r->init();
      // Only -1 counts as failure. Registering mw_extdata_rec a second time returns -1 and leaves
      // the earlier record in place.
      if (res != -1) rec = r;
      return res;
    }
    case MW_EXT_START: return rec && rec->service[0] ? rec->service[0](a, b) : -1;
    case MW_EXT_STOP: return rec && rec->service[1] ? rec->service[1](a, b) : -1;
    // These two codes are answered here and never reach the record's last two services.
    case 0xC1000004:
    case 0xC1000005: return 0;
    default: return mw_ext_cmd(cmd, a, b);
  }
}

// Forwards to the registered record's command function without handling registration, start or
// stop, which mw_extdata_func takes first.
int32_t mw_ext_cmd(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  const mw_impl_ops_t* rec = mw_registry.extdata;
  if (!rec || !rec->func) {
    printk("No EXT was registered.");
    return -1;
  }
  return rec->func(cmd, a, b);
}

// Returns a copy read straight from the slot, whichever record is registered; the task may be
// running meanwhile, so the fields can stem from different steps. An index out of range gives an
// all-zero view.
mw_ext_view mw_ext_state(int i) {
  if (i < 0 || i >= MW_EXT_INSTANCES) return {};
  const ext_inst_t& in = g_ext.inst[i];
  return {in.in_use != 0, in.direction, in.state,       in.period,      in.elapsed,
          in.counter,     in.last_size, in.buffer_size, in.start_delay, in.obj};
}
