// The asynchronous banked file stream: the stream through which recordings reach the card. A writer's
// data are copied into equal banks of a per-file buffer; the instance's own task ("Async File IO
// Manager") writes full banks with the file API while the writer fills the next. Seeks and the close
// ride through the same bank ring, so their order against the data is kept without blocking the
// writer. The two sides meet only through the bank bits of the instance's event flag: for bank k,
// bit 2k+1 (wp) says the producer may fill it and bit 2k (rp) that it is ready for the consumer. For
// a file opened for reading the task is the producer and reads ahead.
//
// A speed watch times the card transfers and reports a card that stays too slow, once per open,
// through the host-message callback; a write failure is reported to the recorders once per open.
#include <cstring>

#include "kernel.h"
#include "mw_neighbours.h"
#include "mw_streams.h"
#include "mw_wstr.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"

namespace {

constexpr int MAX_BANKS = 8;
constexpr uint32_t TASK_STACK = 8192;
constexpr TMO WP_WAIT_MS = 5000;
constexpr FLGPTN ACT_DONE = 0x01000000;
constexpr FLGPTN ACT_NONSTOP = 0x02000000;
constexpr FLGPTN BANK_BITS = 0xFFFF;
constexpr int32_t RESERVE_SYSTEM = 0x80000;   // pool-1 memory the buffers leave to the system

enum : uint32_t {
  ACTION_WRITE = 0x20000000,
  ACTION_READ = 0x10000000,
  ACTION_READ_CLOSING = 0x40000000,
  ACTION_READ_STOPPED = 0xDEAF,
};
enum : uint8_t { ERR_FLAG = 0x01, ERR_SEEK = 0x02, ERR_WRITE = 0x04, ERR_READ = 0x08, ERR_SYNC = 0x10 };

constexpr mw_cmd_t REC_ASYNC_WRITE_FAILED = 0xBA000087;

struct pool_entry {
  uint32_t size;   // 0: free entry
  uintptr_t block, start;
  int32_t banks;
};

struct bank_t {
  uint16_t wp_bit, rp_bit;
  uint16_t close_mark, seek_mark;
  uint8_t* data;
  uint8_t* cursor;
  int32_t fill;
  int32_t eof;
  int32_t seek_whence;
  uint32_t seek_offset;
  int32_t error;
  FF_FILE* file;
  uint8_t ready;   // read mode: the reader has taken the bank's rp bit
};

struct inst_t {
  uint8_t stack[TASK_STACK];
  int16_t task, flag;
  uint8_t task_started, prod_bank, cons_bank, watch, index, used, pending, error;
  uintptr_t block;
  uint8_t* start;
  int32_t bank_count, bank_size, buf_size;
  bank_t banks[MAX_BANKS];
  FF_FILE* file;
  char16_t name[66];
  uint64_t pos, length;
  uint64_t high_pos;   // the highest position written since open
  uint32_t action;
  int32_t count_acc;   // bytes written since the last counted write
  mw_sync_counts sync;
  mw_io_settings io;   // its sync_enable unused: the banked stream always syncs
  mw_speed_acc acc;
  uint16_t slow_limit, slow_count;
  uint8_t reported_slow, reported_fail;
  uint8_t eof_seen;   // read mode: the reader took the bank that ended the file
  // The producer gave up while the task was in a card transfer: the task closes the file and gives the
  // buffer back once the transfer returns, so that neither goes while still in use.
  uint8_t drop_pending;
  // The context that opened the instance's last file: a context's private word still names the
  // instance after its file drained, when another context may have taken it.
  mw_stream_ctx_t* owner;
};

struct cfg_t {
  uint8_t initialized = 0, instance_count = 2;
  ID mutex = 0;
  inst_t* instances = nullptr;
  inst_t* last_task_inst = nullptr;
  mw_io_settings io = MW_IO_DEFAULTS;
  mw_io_rates rates{250000, 1500000, 1000};
  uint8_t task_priority = 56, buffers_allocated = 0;
  uint8_t window = 1, watch_global = 0;
  uint32_t align = 1024;
  pool_entry* temp_pool = nullptr;
};
cfg_t g_cfg;

struct module_lock : mw_stream_lock {
  module_lock() : mw_stream_lock(g_cfg.mutex) {}
};

// No sync switch; the skip is set but not read back.
constexpr mw_io_params AIO_PARAMS{MW_IO_SYNC | MW_IO_WATCH | MW_IO_SKIP, MW_IO_SYNC | MW_IO_WATCH, true};

inst_t* inst_of(mw_stream_ctx_t* ctx) { return ctx ? static_cast<inst_t*>(ctx->priv) : nullptr; }

// ---- bank bits ----

void set_wp(inst_t* in, int k) {
  if (!in->used) return;
  if (set_flg(in->flag, in->banks[k].wp_bit) != E_OK) printk("QUVO asyncIO: set_flg wp func failed, bank=%d", k);
}

void set_rp(inst_t* in, int k) {
  if (set_flg(in->flag, in->banks[k].rp_bit) != E_OK) printk("QUVO asyncIO: set_flg rp func failed, bank=%d", k);
}

void wait_rp(inst_t* in, int k) {
  if (!in->used) return;
  FLGPTN got = 0;
  if (wai_flg(in->flag, in->banks[k].rp_bit, TWF_ORW, &got) != E_OK)
    printk("QUVO ASYNC IO stream wat_flg rp func fail, bank=%d", k);
  clr_flg(in->flag, static_cast<FLGPTN>(~in->banks[k].rp_bit));
}

// 0 when the bank came to the producer within the bound.
int wait_wp(inst_t* in, int k) {
  if (!in->used) return -1;
  FLGPTN got = 0;
  ER er = twai_flg(in->flag, in->banks[k].wp_bit, TWF_ORW, &got, WP_WAIT_MS);
  if (er != E_OK) return er;
  clr_flg(in->flag, static_cast<FLGPTN>(~in->banks[k].wp_bit));
  return 0;
}

void set_all_wp(inst_t* in) {
  for (int k = 0; k < in->bank_count; k++) set_wp(in, k);
}

int next_bank(const inst_t* in, int k) { return (k + 1) % in->bank_count; }

// ---- the temporary pool: buffers kept for the next open ----

void to_temp_pool(inst_t* in) {
  if (!in->block) return;
  for (int i = 0; i < g_cfg.instance_count; i++) {
    pool_entry& e = g_cfg.temp_pool[i];
    if (e.size && e.start == reinterpret_cast<uintptr_t>(in->start)) {
      printk("QUVO asyncIO: The memory had been put in the temporary pool before.");
      return;
    }
    if (!e.size) {
      e = pool_entry{static_cast<uint32_t>(in->buf_size), in->block, reinterpret_cast<uintptr_t>(in->start),
                     in->bank_count};
      in->block = 0;
      in->start = nullptr;
      return;
    }
  }
  printk("QUVO asyncIO: No more temporary pool support, Pls check it");
}

// ---- speed watch ----

bool watch_applies(const inst_t* in, int64_t bytes) {
  return in->io.watch && g_cfg.watch_global && bytes > in->io.watch_min_bytes;
}

// A timed transfer: the speed check runs on one of every skip + 1.
void after_timed(inst_t* in, uint32_t n, uint32_t t0) {
  uint32_t ms = mw_stream_now_ms() - t0;
  if (in->io.skip) {
    in->io.skip--;
    return;
  }
  uint32_t speed = 0;
  mw_speed_verdict v = mw_watch_measure(&in->io, &in->acc, g_cfg.io.skip, g_cfg.window, n, ms, &speed);
  mw_speed_count(v, speed, in->io.speed_threshold, in->slow_limit, &in->slow_count, &in->reported_slow, "QUVO asyncIO");
}

// ---- the writer task ----

// A failed card write, sync or seek: the producer is let go, the instance leaves use, and the file is
// closed here so that its open-file record is not lost with the instance.
void task_write_failed(inst_t* in, bank_t& b, uint8_t bit, bool tell_recorder) {
  set_all_wp(in);
  in->error |= bit;
  in->used = 0;
  in->drop_pending = 0;
  to_temp_pool(in);
  clr_flg(in->flag, ~ACT_NONSTOP);
  if (tell_recorder && !in->reported_fail) {
    in->reported_fail = 1;
    mw_recorder_func(REC_ASYNC_WRITE_FAILED, 0, 0);
  }
  FF_FILE* f = b.file;
  for (int k = 0; k < MAX_BANKS; k++) {
    if (in->banks[k].file == f) in->banks[k].file = nullptr;
    in->banks[k].fill = 0;
    in->banks[k].close_mark = in->banks[k].seek_mark = 0;
  }
  if (f) ff_fclose(f);
  if (in->file == f) in->file = nullptr;
}

// Writes the bank's data; false after a failure (already handled).
bool task_write_bank(inst_t* in, bank_t& b, const char* fail_text) {
  int32_t want = b.fill;
  if (want <= 0) return true;
  bool timed = watch_applies(in, want);
  uint32_t t0 = timed ? mw_stream_now_ms() : 0;
  int64_t n = b.file ? ff_fwrite(b.data, 1, static_cast<size_t>(want), b.file) : -1;
  if (timed) after_timed(in, static_cast<uint32_t>(want), t0);
  if (n != want) {
    printk(fail_text, pf_errnum());
    task_write_failed(in, b, ERR_WRITE, true);
    return false;
  }
  if (!in->used) return false;   // the producer gave up meanwhile
  int synced = mw_sync_rule(b.file, &in->sync, in->io, static_cast<int32_t>(n));
  if (synced < 0) {
    printk("QUVO asyncIO: ff_fsync failed. pf_errnum= %d", pf_errnum());
    task_write_failed(in, b, ERR_SYNC, false);
    return false;
  }
  if (synced) in->count_acc = 0;
  b.fill = 0;
  return true;
}

// Closes the file the producer gave up on and lets the buffer go.
void finish_drop(inst_t* in) {
  in->drop_pending = 0;
  FF_FILE* f = in->file;
  in->file = nullptr;
  for (bank_t& b : in->banks) {
    if (b.file == f) b.file = nullptr;
    b.fill = 0;
    b.close_mark = b.seek_mark = 0;
  }
  if (f) ff_fclose(f);
  to_temp_pool(in);
}

void task_write_step(inst_t* in) {
  if (!in->used) {
    printk("str_async_io_task_write unused");
    dly_tsk(1);
    return;
  }
  int k = in->cons_bank;
  wait_rp(in, k);
  clr_flg(in->flag, ~ACT_DONE);
  bank_t& b = in->banks[k];
  if (b.seek_mark && in->used) {
    if (!b.file || ff_fseek(b.file, static_cast<int64_t>(b.seek_offset), b.seek_whence) != 0) {
      // Ended as a failed write is (without the recorders' report), the file closed with it.
      printk("QUVO asyncIO: ff_fseek failed. pf_errnum= %d", pf_errnum());
      task_write_failed(in, b, ERR_SEEK, false);
    } else {
      b.seek_mark = 0;
    }
  }
  if (!in->used) {
    // The producer gave up (an error or a time-out): nothing of this bank is written.
  } else if (!b.close_mark) {
    if (b.fill == 0) {
      set_wp(in, k);
    } else if (task_write_bank(in, b, "QUVO asyncIO: ff_fwrite failed. pf_errnum= %d")) {
      in->cons_bank = static_cast<uint8_t>(next_bank(in, k));
      set_wp(in, k);
      in->pending--;
    }
  } else if (task_write_bank(in, b, "QUVO asyncIO: ff_fwrite failed. data pf_errnum= %d")) {
    b.close_mark = b.seek_mark = 0;
    FF_FILE* f = b.file;
    b.file = nullptr;
    if (f && ff_fclose(f) != 0) printk("QUVO asyncIO: ff_fclose failed in writing task");
    module_lock lock;
    if (in->file == f) in->file = nullptr;
    in->cons_bank = static_cast<uint8_t>(next_bank(in, k));
    set_wp(in, k);
    in->pending--;
    if (in->used < 2) {
      clr_flg(in->flag, ~ACT_NONSTOP);
      to_temp_pool(in);
      in->used = 0;
    } else {
      in->used--;
    }
  }
  if (in->drop_pending) finish_drop(in);
  if (set_flg(in->flag, ACT_DONE) != E_OK) {
    printk("QUVO asyncIO: set_flg  AFILE_ACT_DONE failed");
    in->error |= ERR_FLAG;
  }
}

void task_read_step(inst_t* in) {
  int k = in->prod_bank;
  FLGPTN got = 0;
  if (!in->used || pol_flg(in->flag, in->banks[k].wp_bit, TWF_ORW, &got) != E_OK) {
    dly_tsk(10);
    return;
  }
  clr_flg(in->flag, static_cast<FLGPTN>(~in->banks[k].wp_bit));
  clr_flg(in->flag, ~ACT_DONE);
  bank_t& b = in->banks[k];
  if (in->action != ACTION_READ) {
    if (set_flg(in->flag, b.wp_bit) != E_OK) {
      printk("QUVO asyncIO: set_flg wp failed in reading task");
      in->error |= ERR_FLAG;
    }
  } else {
    bool timed = watch_applies(in, in->bank_size);
    uint32_t t0 = timed ? mw_stream_now_ms() : 0;
    int64_t n = ff_fread(b.data, 1, static_cast<size_t>(in->bank_size), in->file);
    if (timed && n > 0) after_timed(in, static_cast<uint32_t>(n), t0);
    b.fill = n > 0 ? static_cast<int32_t>(n) : 0;
    b.cursor = b.data;
    b.eof = ff_feof(in->file) ? 1 : 0;
    b.error = 0;
    if (b.fill < in->bank_size) {
      clr_flg(in->flag, ~ACT_NONSTOP);
      if (!b.eof) {
        printk("QUVO asyncIO: emergency stop in reading task");
        in->error |= ERR_READ;
        in->action = ACTION_READ_STOPPED;
        b.eof = 1;
      }
    }
    in->prod_bank = static_cast<uint8_t>(next_bank(in, k));
    set_rp(in, k);
  }
  if (set_flg(in->flag, ACT_DONE) != E_OK) printk("QUVO asyncIO: set_flg AFILE_ACT_DONE failed in reading task");
}

void io_task(VP_INT arg) {
  auto* in = reinterpret_cast<inst_t*>(arg);
  if (set_flg(in->flag, ACT_DONE) != E_OK) {
    printk("QUVO asyncIO: set_flg AFILE_ACT_DONE failed in the beginning of the task");
    to_temp_pool(in);
    in->task = 0;
    in->flag = 0;
    return;
  }
  in->task_started = 1;
  for (;;) {
    FLGPTN got = 0;
    wai_flg(in->flag, ACT_NONSTOP, TWF_ORW, &got);
    if (in->action == ACTION_WRITE)
      task_write_step(in);
    else
      task_read_step(in);
  }
}

// ---- open ----

// Step 4: a buffer for the instance, reused from the temporary pool or newly taken.
int take_buffer(inst_t* in, pool_entry** reused) {
  pool_entry* largest = nullptr;
  for (int i = 0; i < g_cfg.instance_count; i++) {
    pool_entry& e = g_cfg.temp_pool[i];
    if (!e.size) continue;
    if (static_cast<int32_t>(e.size) == in->buf_size) {
      in->block = e.block;
      in->start = reinterpret_cast<uint8_t*>(e.start);
      *reused = &e;
      return 0;
    }
    if (!largest || e.size > largest->size) largest = &e;
  }
  int32_t room = mw_stream_largest_free() - RESERVE_SYSTEM;
  bool allocate = !largest || (in->buf_size != 0 && g_cfg.buffers_allocated < g_cfg.instance_count &&
                               room > 2 * static_cast<int32_t>(largest->size));
  if (!allocate) {
    in->buf_size = static_cast<int32_t>(largest->size);
    in->bank_count = largest->banks;
    in->block = largest->block;
    in->start = reinterpret_cast<uint8_t*>(largest->start);
    *reused = largest;
    return 0;
  }
  uint32_t align = g_cfg.align;
  if (in->buf_size <= 0 || in->buf_size % static_cast<int32_t>(align) != 0) {
    printk("QUVO asyncIO: open: buf_size is not %ubytes aligned", align);
    return -1;
  }
  if (room < 0) {
    printk("QUVO ASYNC IO stream buffer not enought mem size =%d and reserve_system_size =%d size_check=%d",
           room + RESERVE_SYSTEM, RESERVE_SYSTEM, room);
    return -1;
  }
  printk("QUVO ASYNC IO stream buffer mem size =%d and need_size =%d size_check=%d", room + RESERVE_SYSTEM,
         in->buf_size + static_cast<int32_t>(align), room);
  while (in->buf_size + static_cast<int32_t>(align) > room) {
    in->buf_size /= 2;
    if (in->buf_size <= 0 || in->buf_size % static_cast<int32_t>(align) != 0) {
      printk("QUVO asyncIO: open: buf_size is not %ubytes aligned", align);
      return -1;
    }
  }
  uintptr_t addr = 0;
  if (mw_stream_alloc_plain(static_cast<uint32_t>(in->buf_size) + align, &addr) != 0) {
    printk("QUVO asyncIO open: allocating buffer memory failed");
    return -1;
  }
  printk("QUVO ASYNC IO stream buffer mem allocate size = %d", in->buf_size + static_cast<int32_t>(align));
  in->block = addr;
  in->start = reinterpret_cast<uint8_t*>(addr + align - addr % align);
  g_cfg.buffers_allocated++;
  return 0;
}

int create_task(inst_t* in) {
  while (g_cfg.last_task_inst && !g_cfg.last_task_inst->task_started) dly_tsk(1);
  T_CFLG cf{TA_TFIFO | TA_WMUL, 0};
  ER_ID flag = acre_flg(&cf);
  if (flag <= 0) {
    printk("QUVO asyncIO open: creating flag failed");
    return -1;
  }
  in->flag = static_cast<int16_t>(flag);
  T_CTSK ct{
      TA_HLNG | TA_ACT, reinterpret_cast<VP_INT>(in), reinterpret_cast<FP>(io_task), g_cfg.task_priority, TASK_STACK,
      in->stack};
  ER_ID task = acre_tsk(&ct);
  if (task <= 0) {
    printk("QUVO asyncIO open: creating task failed");
    del_flg(in->flag);
    in->flag = 0;
    return -1;
  }
  in->task = static_cast<int16_t>(task);
  task_set_name(task, "Async File IO Manager");
  ff_set_unicode(task, 1);
  g_cfg.last_task_inst = in;
  return 0;
}

bool mode_is(const char16_t* mode, const char16_t* want) { return mode && mw_wstr_cmp(mode, want) == 0; }

int aio_open(mw_stream_ctx_t* ctx, const char16_t* name, const char16_t* mode) {
  if (!ctx) {
    printk("QUVO asyncIO open: context of stream is NULL");
    return -1;
  }
  if (!g_cfg.initialized || !name) return -1;
  module_lock lock;
  inst_t* in = inst_of(ctx);
  if (in && in->owner != ctx) in = nullptr;
  bool reuse = false;
  bool read = !(mode_is(mode, u"w") || mode_is(mode, u"a+") || mode_is(mode, u"r+"));
  if (in && in->used && in->pos != 0) {
    printk("QUVO asyncIO open: Last file has not been closed yet.");
    return -1;
  }
  // A file for writing follows the one still draining in the same bank ring; a file for reading
  // cannot (the task would stop writing the last bank), so it takes an instance of its own.
  if (in && in->used && !read && in->action == ACTION_WRITE) {
    in->used++;
    reuse = true;
  } else {
    in = nullptr;
    for (int i = 0; i < g_cfg.instance_count && !in; i++)
      if (!g_cfg.instances[i].used && !g_cfg.instances[i].drop_pending) in = &g_cfg.instances[i];
    if (!in) {
      printk("QUVO asyncIO open: too many instances");
      return -1;
    }
    in->used = 1;
  }
  pool_entry* reused = nullptr;
  bool fresh_buffer = false;
  if (!reuse) {
    if (in->bank_count > MAX_BANKS) {
      printk("QUVO asyncIO open: too many banks of each instance");
      in->used = 0;
      return -1;
    }
    if (in->bank_count <= 0 || take_buffer(in, &reused) != 0) {
      in->used = 0;
      return -1;
    }
    fresh_buffer = !reused;
    // Banks: equal parts of the buffer, each starting on the alignment.
    while (in->bank_count > 1 && (in->buf_size / in->bank_count) % static_cast<int32_t>(g_cfg.align) != 0)
      in->bank_count /= 2;
    in->bank_size = in->buf_size / in->bank_count;
    for (int k = 0; k < MAX_BANKS; k++) {
      bank_t& b = in->banks[k];
      b = bank_t{};
      b.wp_bit = static_cast<uint16_t>(1u << (2 * k + 1));
      b.rp_bit = static_cast<uint16_t>(1u << (2 * k));
      b.data = in->start + static_cast<size_t>(k) * static_cast<size_t>(in->bank_size);
      b.cursor = b.data;
    }
    if (!in->task && create_task(in) != 0) {
      if (fresh_buffer) to_temp_pool(in);
      in->used = 0;
      return -1;
    }
    if (clr_flg(in->flag, ~BANK_BITS) != E_OK) {
      printk("QUVO asyncIO open: clearing flags failed");
      if (fresh_buffer) to_temp_pool(in);
      in->used = 0;
      return -1;
    }
    set_all_wp(in);
    in->prod_bank = in->cons_bank;
    in->pending = 0;
    in->io = g_cfg.io;
    in->slow_limit = static_cast<uint16_t>(mw_io_slow_limit(g_cfg.rates, static_cast<uint32_t>(in->bank_size)));
    in->acc = mw_speed_acc{};
    in->count_acc = 0;
    in->sync = mw_sync_counts{};
    ctx->kind = MW_STREAM_KIND_AIO;
    ctx->priv = in;
    if (reused) *reused = pool_entry{};
  }
  in->owner = ctx;
  // A new file starts at 0: a file given up after a failed write keeps its position (its close is
  // refused once the instance has left use), and the next file's muxer, told it started there, put
  // every sample's offset that far past its place.
  in->pos = 0;
  in->error = 0;
  in->io.skip = g_cfg.io.skip;
  in->slow_count = 0;
  in->reported_slow = in->reported_fail = 0;
  in->eof_seen = 0;
  in->high_pos = 0;
  mw_wstr_ncpy(in->name, name, 65);
  in->name[65] = 0;
  FF_FILE* f = nullptr;
  if (!read) {
    in->action = ACTION_WRITE;
    set_flg(in->flag, ACT_NONSTOP);
    f = ff_fopen(name, mode);
    in->length = mode_is(mode, u"w")
                     ? 0
                     : static_cast<uint32_t>(QMP_system_cmd(0xB0000087, reinterpret_cast<uintptr_t>(name), 0));
  } else {
    in->action = ACTION_READ;
    f = ff_fopen(name, u"r");
    in->pos = 0;
    in->length = static_cast<uint32_t>(QMP_system_cmd(0xB0000087, reinterpret_cast<uintptr_t>(name), 0));
    if (f) {
      in->file = f;
      set_flg(in->flag, ACT_NONSTOP);
    }
  }
  if (!f) {
    printk(mode_is(mode, u"r+") ? "QUVO asyncIO open: ff_fopen failedl" : "QUVO asyncIO open: ff_fopen failed");
    clr_flg(in->flag, ~ACT_NONSTOP);
    if (in->used > 1) {
      in->used--;   // the file being closed keeps the instance
    } else {
      in->used = 0;
      to_temp_pool(in);
    }
    return -1;
  }
  // The instance's task writes and closes the file: it is that task's, whoever opened it.
  ff_fgive(f, in->task);
  in->file = f;
  return 0;
}

// ---- the caller's side ----

void drop_after_error(inst_t* in, ER rval) {
  printk("QUVO ASYNC IO stream detected error, rval %d", rval);
  // The task may be inside a card transfer of this file: then the file and the buffer are its to let
  // go when the transfer returns; between steps they go now.
  FLGPTN got = 0;
  bool task_busy = in->task && pol_flg(in->flag, ACT_DONE, TWF_ORW, &got) != E_OK;
  in->used = 0;
  clr_flg(in->flag, ~ACT_NONSTOP);
  if (task_busy) {
    in->drop_pending = 1;
  } else {
    for (int k = 0; k < MAX_BANKS; k++) in->banks[k].fill = 0;
    FF_FILE* f = in->file;
    in->file = nullptr;
    for (bank_t& b : in->banks)
      if (b.file == f) b.file = nullptr;
    if (f) ff_fclose(f);
    to_temp_pool(in);
  }
  for (int k = 0; k < MAX_BANKS; k++) set_rp(in, k);
}

int aio_write(mw_stream_ctx_t* ctx, int32_t size, const void* buf) {
  if (!ctx) {
    printk("QUVO asyncIO write: context is NULL");
    return -1;
  }
  inst_t* in = inst_of(ctx);
  if (!in) {
    printk("QUVO async io private_context of stream has NULL");
    return -1;
  }
  if (in->error) {
    printk("QUVO asyncIO write: error detected");
    in->used = 0;
    return -1;
  }
  if (!in->used) {
    printk("QUVO asyncIO write: used is 0, check open");
    return -1;
  }
  if (size < 0 || (size > 0 && !buf)) return -1;
  auto* src = static_cast<const uint8_t*>(buf);
  int32_t left = size;
  while (left > 0) {
    int k = in->prod_bank;
    int er = wait_wp(in, k);
    if (er != 0 || !in->used || in->error) {
      drop_after_error(in, er);
      return -1;
    }
    bank_t& b = in->banks[k];
    int32_t n = in->bank_size - b.fill;
    if (n > left) n = left;
    memcpy(b.data + b.fill, src, static_cast<size_t>(n));
    b.fill += n;
    b.file = in->file;
    src += n;
    left -= n;
    if (b.fill == in->bank_size) {
      in->prod_bank = static_cast<uint8_t>(next_bank(in, k));
      in->pending++;
      set_rp(in, k);
    } else {
      set_wp(in, k);
    }
  }
  in->pos += static_cast<uint64_t>(size);
  if (in->pos > in->high_pos) in->high_pos = in->pos;
  in->count_acc += size;
  if (in->sync.count < in->io.sync_count && in->count_acc >= in->io.sync_unit) {
    in->count_acc = 0;
    in->sync.count++;
  }
  return size;
}

int aio_read(mw_stream_ctx_t* ctx, int32_t size, void* buf) {
  if (!ctx) {
    printk("QUVO asyncIO read: context is NULL");
    return -1;
  }
  inst_t* in = inst_of(ctx);
  if (!in) {
    printk("QUVO async io private_context of stream has NULL");
    return -1;
  }
  if (in->error) {
    printk("QUVO asyncIO read: error detected");
    in->used = 0;
    to_temp_pool(in);
    return -1;
  }
  if (!in->used) {
    printk("QUVO asyncIO read: used is 0, check open ");
    return -1;
  }
  auto* dst = static_cast<uint8_t*>(buf);
  int32_t copied = 0;
  while (copied < size && !in->eof_seen) {
    int k = in->cons_bank;
    bank_t& b = in->banks[k];
    if (!b.ready) {
      wait_rp(in, k);
      b.ready = 1;
    }
    if (!in->used || (in->error & ~ERR_READ)) {
      printk("QUVO ASYNC IO stream detector error");
      return -1;
    }
    if (b.error == 1) {
      printk("QUVO asyncIO read: bank error detected");
      b.error = 0;
      return 0;
    }
    int32_t want = size - copied;
    if (want >= b.fill) {
      memcpy(dst + copied, b.cursor, static_cast<size_t>(b.fill));
      copied += b.fill;
      b.fill = 0;
      b.ready = 0;
      bool eof = b.eof;
      in->cons_bank = static_cast<uint8_t>(next_bank(in, k));
      set_wp(in, k);
      if (eof) in->eof_seen = 1;
    } else {
      memcpy(dst + copied, b.cursor, static_cast<size_t>(want));
      b.cursor += want;
      b.fill -= want;
      copied += want;
    }
  }
  in->pos += static_cast<uint64_t>(copied);
  return copied;
}

// Waits until the task is between steps with the producer's flow stopped.
void stop_task(inst_t* in) {
  clr_flg(in->flag, ~ACT_NONSTOP);
  FLGPTN got = 0;
  wai_flg(in->flag, ACT_DONE, TWF_ORW, &got);
}

void resume_task(inst_t* in, const char* fail_text) {
  if (set_flg(in->flag, ACT_NONSTOP) != E_OK) printk("%s", fail_text);
}

void read_banks_reset(inst_t* in) {
  clr_flg(in->flag, ~BANK_BITS);
  for (int k = 0; k < in->bank_count; k++) {
    bank_t& b = in->banks[k];
    b.fill = 0;
    b.cursor = b.data;
    b.ready = 0;
    b.eof = 0;
    if (set_flg(in->flag, b.wp_bit) != E_OK) printk("QUVO asyncIO seek: set_flg wflag of bank #%d failed", k);
  }
  in->cons_bank = in->prod_bank;
}

int aio_seek(mw_stream_ctx_t* ctx, int64_t offset, int whence) {
  if (!ctx) {
    printk("QUVO asyncIO seek: context is NULL");
    return -1;
  }
  inst_t* in = inst_of(ctx);
  if (!in) {
    printk("QUVO async io private_context of stream has NULL");
    return -1;
  }
  if (in->error) {
    printk("QUVO asyncIO seek: error detected");
    in->used = 0;
    if (in->action != ACTION_WRITE) to_temp_pool(in);
    return -1;
  }
  if (!in->used) {
    printk("QUVO asyncIO seek: used is 0, check open ");
    return -1;
  }
  if (whence < 0 || whence > 2) return -1;
  if (in->action == ACTION_WRITE) {
    stop_task(in);
    int k = in->prod_bank;
    if (wait_wp(in, k) != 0) {
      printk("QUVO asyncIO: waiting_wp failed.");
      in->error |= ERR_FLAG;
      in->used = 0;
      return -1;
    }
    // From the end means from the end of what the file holds: the larger of its length at open and
    // the highest position written since.
    uint64_t end = in->length > in->high_pos ? in->length : in->high_pos;
    int64_t target = whence == 0   ? offset
                     : whence == 1 ? static_cast<int64_t>(in->pos) + offset
                                   : static_cast<int64_t>(end) + offset;
    // The task seeks to the target's low 32 bits: a FAT file ends below 4 GiB, so a target at or
    // past it is refused here, as the file layer would, not wrapped onto data already written.
    if (target < 0 || target > int64_t{UINT32_MAX}) {
      set_wp(in, k);
      resume_task(in, "QUVO asyncIO seek: wai_flg AFILE_ACT_NONSTOP failed");
      return -1;
    }
    if (in->banks[k].fill != 0) {
      // The partial bank goes to the task first; the seek rides on the next bank, once it is free.
      in->banks[k].file = in->file;
      in->prod_bank = static_cast<uint8_t>(next_bank(in, k));
      in->pending++;
      set_rp(in, k);
      resume_task(in, "QUVO asyncIO seek: wai_flg AFILE_ACT_NONSTOP failed");
      k = in->prod_bank;
      if (wait_wp(in, k) != 0) {
        printk("QUVO asyncIO: waiting_wp failed.");
        in->error |= ERR_FLAG;
        in->used = 0;
        return -1;
      }
      stop_task(in);
    }
    bank_t& b = in->banks[k];
    b.seek_mark = 1;
    b.seek_whence = 0;
    b.seek_offset = static_cast<uint32_t>(target);
    b.file = in->file;
    set_wp(in, k);
    in->pos = static_cast<uint64_t>(target);
    resume_task(in, "QUVO asyncIO seek: wai_flg AFILE_ACT_NONSTOP failed");
    return 0;
  }
  // Read mode.
  stop_task(in);
  for (int k = 0; k < in->bank_count; k++)
    if (in->banks[k].error == 1) {
      printk("QUVO asyncIO seek: bank error detected");
      return -1;
    }
  int64_t size = static_cast<int64_t>(in->length);
  int64_t target = whence == 0 ? offset : whence == 1 ? static_cast<int64_t>(in->pos) + offset : size + offset;
  if (target < 0) target = 0;
  bank_t& cur = in->banks[in->cons_bank];
  int64_t ahead = target - static_cast<int64_t>(in->pos);
  if (cur.ready && ahead >= 0 && ahead < cur.fill) {
    cur.cursor += ahead;
    cur.fill -= static_cast<int32_t>(ahead);
    in->pos = static_cast<uint64_t>(target);
  } else {
    // Anything else starts the read-ahead over at the target.
    if (ff_fseek(in->file, target, 0) != 0) {
      resume_task(in, "QUVO asyncIO seek: set_flg AFILE_ACT_NONSTOP failed");
      return -1;
    }
    int64_t at = ff_ftell(in->file);
    in->pos = at < 0 ? static_cast<uint64_t>(target) : static_cast<uint64_t>(at);
    read_banks_reset(in);
    in->eof_seen = 0;
    if (in->action == ACTION_READ_STOPPED) return 0;
  }
  if (!in->eof_seen) resume_task(in, "QUVO asyncIO seek: set_flg AFILE_ACT_NONSTOP failed");
  return 0;
}

int aio_close(mw_stream_ctx_t* ctx) {
  if (!ctx) {
    printk("QUVO asyncIO close: context of stream is NULL");
    return -1;
  }
  inst_t* in = inst_of(ctx);
  if (!in) {
    printk("QUVO async io private_context of stream has NULL");
    return -1;
  }
  module_lock lock;
  if (!in->used) {
    printk("QUVO asyncIO close: used is 0, check open ");
    return -1;
  }
  if (in->action == ACTION_WRITE) {
    int k = in->prod_bank;
    if (int er = wait_wp(in, k); er != 0) {
      printk("QUVO asyncIO: waiting_wp failed.");
      in->error |= ERR_FLAG;
      // No close mark will reach the task: the file goes as a write that gives up lets it go.
      drop_after_error(in, er);
      return -1;
    }
    bank_t& b = in->banks[k];
    b.close_mark = 1;
    b.file = in->file;
    in->pos = 0;
    in->prod_bank = static_cast<uint8_t>(next_bank(in, k));
    in->pending++;
    set_rp(in, k);
    return 0;
  }
  if (in->action == ACTION_READ) in->action = ACTION_READ_CLOSING;
  stop_task(in);
  int r = 0;
  if (in->file && ff_fclose(in->file) != 0) {
    printk("QUVO asyncIO close: ff_fclose failed");
    r = -1;
  }
  in->file = nullptr;
  read_banks_reset(in);
  in->pos = 0;
  to_temp_pool(in);
  in->used = 0;
  return r;
}

// The queries share one guard; each names itself in the texts it prints.
static inst_t* query_inst(mw_stream_ctx_t* ctx, const char* op, bool need_open) {
  if (!ctx) {
    printk("QUVO asyncIO %s: context is NULL", op);
    return nullptr;
  }
  inst_t* in = inst_of(ctx);
  if (!in) {
    printk("QUVO async io private_context of stream has NULL");
    return nullptr;
  }
  if (need_open && !in->used) {
    printk("QUVO asyncIO %s: used is 0, check open ", op);
    return nullptr;
  }
  if (!in->file) {
    printk("QUVO asyncIO %s: no file", op);
    return nullptr;
  }
  return in;
}

int aio_geteos(mw_stream_ctx_t* ctx) {
  inst_t* in = query_inst(ctx, "eos", true);
  return in ? ff_feof(in->file) : -1;
}

int64_t aio_getpos(mw_stream_ctx_t* ctx) {
  inst_t* in = query_inst(ctx, "getpos", false);
  return in ? static_cast<int64_t>(in->pos) : -1;
}

int64_t aio_getlength(mw_stream_ctx_t* ctx) {
  inst_t* in = query_inst(ctx, "getlength", true);
  return in ? static_cast<int64_t>(in->length) : -1;
}

// ---- configuration ----

int aio_init() {
  if (mw_stream_init_begin(g_cfg.initialized, &g_cfg.mutex, "QUVO asyncIO init: initialized before",
                           "QUVO asyncIO init: creating mutex failed") != 0)
    return -1;
  g_cfg.instances =
      static_cast<inst_t*>(mw_stream_alloc_zeroed(static_cast<uint32_t>(sizeof(inst_t)) * g_cfg.instance_count));
  if (!g_cfg.instances) {
    printk("QUVO asyncIO init: allocating context failed");
    return -1;
  }
  g_cfg.temp_pool = static_cast<pool_entry*>(
      mw_stream_alloc_zeroed(static_cast<uint32_t>(sizeof(pool_entry)) * g_cfg.instance_count));
  if (!g_cfg.temp_pool) {
    printk("QUVO asyncIO init: allocating temp pool failed");
    return -1;
  }
  for (int i = 0; i < g_cfg.instance_count; i++) g_cfg.instances[i].index = static_cast<uint8_t>(i);
  g_cfg.initialized = 1;
  return 0;
}

int aio_set(mw_stream_ctx_t* ctx, uint32_t id, uintptr_t value) {
  auto v = static_cast<uint32_t>(value);
  if (!ctx) {
    if (id == MW_STREAM_PARAM + 0x0E) {
      if (g_cfg.initialized) {
        printk("QUVO asyncIO set: MW_STREAM_INSTANCE_NUM is registered before");
        return -1;
      }
      g_cfg.instance_count = static_cast<uint8_t>(v);
      return 0;
    }
    if (!g_cfg.initialized) return -1;
    module_lock lock;
    if (id == MW_STREAM_PARAM + 0x14) {
      if (v % 32 != 0 || v == 0) {
        printk("QUVO asyncIO set: %u is not 32-byte aligned", v);
        return -1;
      }
      g_cfg.align = v;
      return 0;
    }
    if (mw_io_set_module(&g_cfg.io, &g_cfg.rates, AIO_PARAMS, id, v)) return 0;
    printk("QUVO asyncIO set: unknown parameter");
    return -1;
  }
  auto* in = static_cast<inst_t*>(mw_stream_config_inst(ctx, "QUVO asyncIO set: no instance"));
  if (!in) return -1;
  if (mw_io_set(&in->io, AIO_PARAMS, id, v, g_cfg.rates.base_rate)) return 0;
  printk("QUVO asyncIO set: unknown parameter");
  return -1;
}

int aio_get(mw_stream_ctx_t* ctx, uint32_t id, uintptr_t* out) {
  if (!out) return -1;
  if (!ctx) {
    module_lock lock;
    if (id == MW_STREAM_PARAM + 0x0E) {
      *out = g_cfg.instance_count;
      return 0;
    }
    if (mw_io_get(g_cfg.io, AIO_PARAMS, id, out)) return 0;
    printk("MQUVO asyncIO get: unknown parameter");
    return -1;
  }
  auto* in = static_cast<inst_t*>(mw_stream_config_inst(ctx, "QUVO asyncIO get: no instance"));
  if (!in) return -1;
  switch (id) {
    case MW_STREAM_PARAM + 0x00: *out = static_cast<uint32_t>(in->buf_size); return 0;
    case MW_STREAM_PARAM + 0x01: *out = reinterpret_cast<uintptr_t>(in->start); return 0;
    case MW_STREAM_PARAM + 0x03: *out = reinterpret_cast<uintptr_t>(in->file); return 0;
    case MW_STREAM_PARAM + 0x04: *out = static_cast<uint32_t>(in->bank_count); return 0;
    case MW_STREAM_PARAM + 0x0E: *out = g_cfg.instance_count; return 0;
    default:
      if (mw_io_get(in->io, AIO_PARAMS, id, out)) return 0;
      printk("MQUVO asyncIO get: unknown parameter");
      return -1;
  }
}

int32_t held_bytes(const inst_t* in) {
  int32_t sum = 0;
  for (int k = 0; k < in->bank_count && k < MAX_BANKS; k++) sum += in->banks[k].fill;
  return sum;
}

int aio_func(uint32_t cmd, uintptr_t arg) {
  if (!g_cfg.initialized) return -1;
  switch (cmd) {
    case MW_STREAM_SPECIAL + 0x01: {
      auto* name = reinterpret_cast<const char16_t*>(arg);
      for (;;) {
        bool busy = false;
        for (int i = 0; i < g_cfg.instance_count; i++) {
          const inst_t& in = g_cfg.instances[i];
          if ((in.used || in.drop_pending) && (!name || mw_wstr_cmp(in.name, name) == 0)) busy = true;
        }
        if (!busy) return 0;
        dly_tsk(1);
      }
    }
    case MW_STREAM_SPECIAL + 0x02: {
      module_lock lock;
      int r = 0;
      for (int i = 0; i < g_cfg.instance_count; i++) {
        pool_entry& e = g_cfg.temp_pool[i];
        if (!e.size) continue;
        printk("QUVO async io release mem");
        if (mw_stream_free(e.block) != 0) {
          printk("release mem fail in str_aio_close");
          r = -1;
          continue;
        }
        if (g_cfg.buffers_allocated) g_cfg.buffers_allocated--;
        e = pool_entry{};
      }
      return r;
    }
    case MW_STREAM_SPECIAL + 0x03: {
      inst_t* in = inst_of(reinterpret_cast<mw_stream_ctx_t*>(arg));
      return in ? in->error : -1;
    }
    case MW_STREAM_SPECIAL + 0x04: {
      inst_t* in = inst_of(reinterpret_cast<mw_stream_ctx_t*>(arg));
      if (in) return held_bytes(in);
      int32_t sum = 0;
      for (int i = 0; i < g_cfg.instance_count; i++)
        if (g_cfg.instances[i].used) sum += held_bytes(&g_cfg.instances[i]);
      return sum;
    }
    case MW_STREAM_SPECIAL + 0x05:
    case MW_STREAM_SPECIAL + 0x06: {
      module_lock lock;
      for (int i = 0; i < g_cfg.instance_count; i++) {
        inst_t& in = g_cfg.instances[i];
        if (in.block || in.used) continue;
        if (cmd == MW_STREAM_SPECIAL + 0x05)
          in.bank_count = static_cast<int32_t>(arg);
        else
          in.buf_size = static_cast<int32_t>(arg);
      }
      return 0;
    }
    case MW_STREAM_SPECIAL + 0x07: g_cfg.task_priority = static_cast<uint8_t>(arg); return 0;
    case MW_STREAM_SPECIAL + 0x08: return 1;
    case MW_STREAM_SPECIAL + 0x0A: {
      for (int i = 0; i < g_cfg.instance_count; i++) {
        inst_t& in = g_cfg.instances[i];
        if (in.used && in.file) ff_fsync(in.file);
      }
      return 0;
    }
    case MW_STREAM_WATCH_ON: {
      g_cfg.watch_global = 1;
      if (inst_t* in = inst_of(reinterpret_cast<mw_stream_ctx_t*>(arg))) in->slow_count = 0;
      return 0;
    }
    case MW_STREAM_WATCH_OFF: g_cfg.watch_global = 0; return 0;
    default: printk("No support command in special function in async IO"); return -1;
  }
}

}   // namespace

const mw_stream_ops_t mw_stream_aio = {aio_init,  aio_set,  aio_get,    aio_open,   aio_close,     aio_read,
                                       aio_write, aio_seek, aio_geteos, aio_getpos, aio_getlength, aio_func};
