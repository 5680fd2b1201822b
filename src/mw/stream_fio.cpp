// Three stream implementations: the plain file stream (synchronous reads and writes through the file
// API with periodic sync and a slow-card watch), the memory stream (a stream over a buffer from pool
// 1, to build or parse a file image in memory) and the external stream (operations forwarded to an
// outside module's hooks). Each takes its module mutex around open, close, configuration and special
// functions, and allocates its instance array at init from pool 1.
#include <cstring>

#include "kernel.h"
#include "mw_stream_ext.h"
#include "mw_streams.h"
#include "mw_wstr.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

namespace {

using mutex_lock = mw_stream_lock;

// ==================================== file stream ====================================

struct fio_cfg_t {
  // No parameter of this stream changes the instance count, so at most five files can be open
  // through it at once.
  uint8_t initialized = 0, instance_count = 5;
  ID mutex = 0;
  // The struct keyword declares the instance type in the enclosing namespace, so the pointer can
  // stand before the definition that follows.
  struct fio_inst_t* instances = nullptr;
  mw_io_settings io = MW_IO_DEFAULTS;
  mw_io_rates rates{250000, 1500000, 1000};
  uint8_t window = 1;
};

// The error field gathers bits: 0x02 for a failed seek, 0x04 for a failed write, 0x08 for a failed
// read. They stay until the instance is cleared at close. Slow transfers are added up in bytes,
// and length is the size found at open.
struct fio_inst_t {
  uint8_t index, used, error;
  FF_FILE* file;
  uint64_t length;
  mw_sync_counts sync;
  mw_io_settings io;
  mw_speed_acc acc;
  uint32_t slow_limit_bytes, slow_bytes;
  uint8_t reported;
};

fio_cfg_t g_fio;

// Unlike the buffered stream, this one also lists the skip among its parameters.
constexpr mw_io_params FIO_PARAMS{MW_IO_SYNC_SWITCH | MW_IO_SYNC | MW_IO_WATCH | MW_IO_SKIP,
                                  MW_IO_SYNC_SWITCH | MW_IO_SYNC | MW_IO_WATCH | MW_IO_SKIP, true};

fio_inst_t* fio_inst(mw_stream_ctx_t* ctx, const char* null_ctx_text) {
  if (!ctx) {
    printk("%s", null_ctx_text);
    return nullptr;
  }
  auto* in = static_cast<fio_inst_t*>(ctx->priv);
  if (!in) printk("QUVO file io private_context of stream has NULL");
  return in;
}

// After a transfer error the open file stays for the caller to close; the rest is cleared.
void fio_clear_but_file(fio_inst_t* in, uint8_t error) {
  // The copy has to be taken first because the assignment below wipes the whole instance. The sync
  // counts, the io settings and the slow byte total are not carried over.
  fio_inst_t keep = *in;
  *in = fio_inst_t{};
  in->index = keep.index;
  in->used = keep.used;
  in->file = keep.file;
  in->length = keep.length;
  // Bits are added to the earlier ones, so a failed seek followed by a failed write leaves 0x02 |
  // 0x04 = 0x06.
  in->error = static_cast<uint8_t>(keep.error | error);
}

// The plain stream counts the bytes of slow measurements, not the measurements.
void fio_after_transfer(fio_inst_t* in, int64_t moved, uint32_t t0) {
  // The caller decided on timing from the requested size. A read cut short by the end of the file
  // may have moved too little to measure, so the moved count is tested again.
  if (moved < in->io.watch_min_bytes) return;
  auto n = static_cast<uint32_t>(moved);
  uint32_t speed = 0;
  mw_speed_verdict v = mw_watch_after(&in->io, &in->acc, g_fio.io.skip, g_fio.window, n, t0, &speed);
  if (v == MW_SPEED_SLOW) {
    // With a limit of 1500000, slow measurements of 600000 bytes each bring the total to 600000,
    // 1200000 and 1800000, and the third one sends the message. The reported flag then holds back
    // repeats, even if the card becomes fast and slow again.
    in->slow_bytes += n;
    if (in->slow_bytes > in->slow_limit_bytes && !in->reported) {
      printk("QUVO fileIO: IO speed %d lower than %d (in byte/sec), writtensz %d", static_cast<int>(speed),
             static_cast<int>(in->io.speed_threshold), static_cast<int>(in->slow_bytes));
      printk("QUVO fileIO: sent interrupt message");
      mw_hmsg_send(MW_HMSG_CARD_SLOW);
      in->reported = 1;
    }
  } else if (v == MW_SPEED_FAST) {
    // One fast measurement starts the total anew, so slow spells must follow each other without a
    // fast one between them. The other verdicts leave the total alone.
    in->slow_bytes = 0;
  }
}

// As in the buffered stream, the initialized flag goes up only once the array exists, because the
// other entry points rely on it before they take the mutex.
int fio_init() {
  if (mw_stream_init_begin(g_fio.initialized, &g_fio.mutex, "QUVO fio stream was inited before",
                           "QUVO fio stream can't create mutex") != 0)
    return -1;
  g_fio.instances = static_cast<fio_inst_t*>(mw_stream_alloc_zeroed(sizeof(fio_inst_t) * g_fio.instance_count));
  if (!g_fio.instances) {
    printk("STREAM_FIO: allocate context fail");
    return -1;
  }
  for (int i = 0; i < g_fio.instance_count; i++) g_fio.instances[i].index = static_cast<uint8_t>(i);
  g_fio.initialized = 1;
  return 0;
}

// The context is written only after the file is open, so a failed open leaves it unchanged and the
// slot free.
int fio_open(mw_stream_ctx_t* ctx, const char16_t* name, const char16_t* mode) {
  if (!ctx) {
    printk("QUVO file io context of stream has NULL");
    return -1;
  }
  if (!g_fio.initialized || !name || !mode) return -1;
  mutex_lock lock(g_fio.mutex);
  fio_inst_t* in =
      mw_stream_first_free(g_fio.instances, g_fio.instance_count, "QUVO fio stream has too many instances");
  if (!in) return -1;
  mw_stream_clear_inst(in);
  in->used = 1;
  in->file = ff_fopen(name, mode);
  if (!in->file) {
    printk("QUVO fio stream can't open file");
    in->used = 0;
    return -1;
  }
  in->length = static_cast<uint32_t>(QMP_system_cmd(0xB0000087, reinterpret_cast<uintptr_t>(name), 0));
  // The settings are copied, so later module changes reach only files opened afterwards, while a
  // change made through a context stays with that file.
  in->io = g_fio.io;
  // The buffered stream passes its capacity here. This one passes 1 because the limit is compared
  // with a total of bytes.
  in->slow_limit_bytes = mw_io_slow_limit(g_fio.rates, 1);
  ctx->kind = MW_STREAM_KIND_FILE;
  ctx->priv = in;
  return 0;
}

// The instance is given back even when the file close fails, so the close can't be repeated
// through this context. An instance without a file also returns -1.
int fio_close(mw_stream_ctx_t* ctx) {
  fio_inst_t* in = fio_inst(ctx, "QUVO file io context of stream has NULL");
  if (!in) return -1;
  mutex_lock lock(g_fio.mutex);
  int r = in->file ? ff_fclose(in->file) : -1;
  if (r != 0) printk("file io close fail");
  mw_stream_clear_inst(in);
  ctx->priv = nullptr;
  return r;
}

// Fewer bytes than asked are normal at the end of the file and are returned as the count. A short
// read anywhere else marks the instance with 0x08 and returns -1, with the file left open for
// fio_close.
int fio_read(mw_stream_ctx_t* ctx, int32_t size, void* buf) {
  fio_inst_t* in = fio_inst(ctx, "QUVO file io context of stream has NULL");
  if (!in || !in->file || size < 0) return -1;
  bool timed = mw_watch_times(in->io, size);
  uint32_t t0 = timed ? mw_stream_now_ms() : 0;
  int64_t n = ff_fread(buf, 1, static_cast<size_t>(size), in->file);
  if (n < size && !ff_feof(in->file)) {
    fio_clear_but_file(in, 0x08);
    printk("QUVO file stream can't read enough data pf_errnum= %d", pf_errnum());
    return -1;
  }
  if (timed) fio_after_transfer(in, n, t0);
  return static_cast<int>(n);
}

int fio_write(mw_stream_ctx_t* ctx, int32_t size, const void* buf) {
  fio_inst_t* in = fio_inst(ctx, "QUVO file io context of stream has NULL");
  if (!in || !in->file || size < 0) return -1;
  bool timed = mw_watch_times(in->io, size);
  uint32_t t0 = timed ? mw_stream_now_ms() : 0;
  // A write of zero bytes skips the file call and succeeds, though it still passes through the
  // sync rule when syncing is on.
  int64_t n = size ? ff_fwrite(buf, 1, static_cast<size_t>(size), in->file) : 0;
  if (n != size) {
    fio_clear_but_file(in, 0x04);
    printk("QUVO file stream can't write enough data pf_errnum= %d", pf_errnum());
    // A failed write returns the bytes that did go out, with a negative result turned into 0.
    // Callers must compare the result with size; testing for -1 is not enough.
    return static_cast<int>(n < 0 ? 0 : n);
  }
  // The speed is measured before the sync, so unlike in the buffered stream the time of a sync is
  // not part of it.
  if (timed) fio_after_transfer(in, n, t0);
  if (in->io.sync_enable) {
    // The comparison is strict: with a sync unit of 65536, a write of 65536 is not counted here
    // and one of 65537 is.
    if (size > in->io.sync_unit) in->sync.count++;
    mw_sync_rule(in->file, &in->sync, in->io, size);
  }
  return size;
}

// Nothing is buffered in this layer, so there is nothing to write out first. A failure sets 0x02
// and keeps the file open.
int fio_seek(mw_stream_ctx_t* ctx, int64_t offset, int whence) {
  fio_inst_t* in = fio_inst(ctx, "QUVO file io context of stream has NULL");
  if (!in || !in->file) return -1;
  int r = ff_fseek(in->file, offset, whence);
  if (r != 0) {
    printk("QUVO file io seek fail");
    fio_clear_but_file(in, 0x02);
  }
  return r;
}

// The result has three meanings: -1 for no stream or file, 0 for more to come, and otherwise the
// end of the file.
int fio_geteos(mw_stream_ctx_t* ctx) {
  fio_inst_t* in = fio_inst(ctx, "QUVO file io context of stream has NULL");
  return in && in->file ? ff_feof(in->file) : -1;
}

int64_t fio_getpos(mw_stream_ctx_t* ctx) {
  fio_inst_t* in = fio_inst(ctx, "QUVO file io context of stream has NULL");
  return in && in->file ? ff_ftell(in->file) : -1;
}

int64_t fio_getlength(mw_stream_ctx_t* ctx) {
  fio_inst_t* in = fio_inst(ctx, "QUVO file io context of stream has NULL");
  if (!in) return -1;
  if (!in->file) {
    printk("FIO getlength: no file");
    return -1;
  }
  return static_cast<int64_t>(in->length);
}

// A null context changes the defaults for later opens, any other only its own file. Both kinds
// need init first, since the mutex comes from there.
int fio_set(mw_stream_ctx_t* ctx, uint32_t id, uintptr_t value) {
  auto v = static_cast<uint32_t>(value);
  if (!g_fio.initialized) return -1;
  mutex_lock lock(g_fio.mutex);
  if (!ctx) {
    if (mw_io_set_module(&g_fio.io, &g_fio.rates, FIO_PARAMS, id, v)) return 0;
    printk("QUVO FILE IO stream PARAM_SET ID unknown");
    return -1;
  }
  auto* in = static_cast<fio_inst_t*>(mw_stream_config_inst(ctx, "QUVO file io stream no instance"));
  if (!in) return -1;
  // The base rate comes from the module settings even for a single file, because instances hold no
  // rates of their own.
  if (mw_io_set(&in->io, FIO_PARAMS, id, v, g_fio.rates.base_rate)) return 0;
  printk("QUVO FILE IO stream PARAM_SET ID unknown");
  return -1;
}

int fio_get(mw_stream_ctx_t* ctx, uint32_t id, uintptr_t* out) {
  if (!out || !g_fio.initialized) return -1;
  mutex_lock lock(g_fio.mutex);
  // Module and instance requests share the lookup at the end; only the settings it reads from
  // differ. The file handle exists per instance, so its id is handled inside the context branch.
  const mw_io_settings* io = &g_fio.io;
  if (ctx) {
    auto* in = static_cast<fio_inst_t*>(mw_stream_config_inst(ctx, "QUVO file io stream no instance"));
    if (!in) return -1;
    if (id == MW_STREAM_PARAM + 0x03) {
      *out = reinterpret_cast<uintptr_t>(in->file);
      return 0;
    }
    io = &in->io;
  }
  if (mw_io_get(*io, FIO_PARAMS, id, out)) return 0;
  printk("QUVO FILE IO stream PARAM_GET ID unknown");
  return -1;
}

int fio_func(uint32_t cmd, uintptr_t arg) {
  if (!g_fio.initialized) return -1;
  mutex_lock lock(g_fio.mutex);
  switch (cmd) {
    case MW_STREAM_SPECIAL + 0x01: return 0;
    // This is how a caller tells failures apart after a read, write or seek: the gathered error
    // bits, 0 if there were none, or -1 without a stream.
    case MW_STREAM_SPECIAL + 0x03: {
      auto* ctx = reinterpret_cast<mw_stream_ctx_t*>(arg);
      auto* in = ctx ? static_cast<fio_inst_t*>(ctx->priv) : nullptr;
      return in ? in->error : -1;
    }
    case MW_STREAM_SPECIAL + 0x08: return 1;
    // The argument is not used: the sync covers the open files of all instances. Holding the mutex
    // keeps open and close from changing the slots during the walk.
    case MW_STREAM_SPECIAL + 0x0A:
      for (int i = 0; i < g_fio.instance_count; i++)
        if (g_fio.instances[i].used && g_fio.instances[i].file) ff_fsync(g_fio.instances[i].file);
      return 0;
    default: printk("QUVO FILE IO stream special function ID unknown"); return -1;
  }
}

// ==================================== memory stream ====================================

struct mem_inst_t {
  uint16_t index, used;
  uint8_t* data;
  uintptr_t block;
  uint32_t capacity, length, pos;
};

// The capacity is the size of the buffer allocated by an open, and buffers do not grow afterwards.
struct mem_cfg_t {
  uint8_t initialized = 0, instance_count = 4;
  ID mutex = 0;
  mem_inst_t* instances = nullptr;
  uint32_t capacity = 0x80000;
};
mem_cfg_t g_mem;

// A null text means the case is passed over silently. mem_seek uses that for a missing instance
// and mem_getpos for a missing context.
mem_inst_t* mem_inst(mw_stream_ctx_t* ctx, const char* null_ctx, const char* null_priv) {
  if (!ctx) {
    if (null_ctx) printk("%s", null_ctx);
    return nullptr;
  }
  auto* in = static_cast<mem_inst_t*>(ctx->priv);
  if (!in && null_priv) printk("%s", null_priv);
  return in;
}

int mem_init() {
  if (mw_stream_init_begin(g_mem.initialized, &g_mem.mutex, "QUVO MEM IO stream was inited before",
                           "QUVO MEM IO stream can't create mutex") != 0)
    return -1;
  g_mem.instances = static_cast<mem_inst_t*>(mw_stream_alloc_zeroed(sizeof(mem_inst_t) * g_mem.instance_count));
  if (!g_mem.instances) {
    printk("QUVO MEM IO stream allocate context fail");
    return -1;
  }
  for (int i = 0; i < g_mem.instance_count; i++) g_mem.instances[i].index = static_cast<uint16_t>(i);
  g_mem.initialized = 1;
  return 0;
}

// The file name is ignored, and of the mode only the presence of the letter w matters.
int mem_open(mw_stream_ctx_t* ctx, const char16_t*, const char16_t* mode) {
  if (!ctx) {
    printk("QUVO MEM IO stream context of stream has NULL in open");
    return -1;
  }
  if (!g_mem.initialized) return -1;
  mutex_lock lock(g_mem.mutex);
  mem_inst_t* in =
      mw_stream_first_free(g_mem.instances, g_mem.instance_count, "QUVO MEM IO stream has too many instances");
  if (!in) return -1;
  if (in->capacity == 0) in->capacity = g_mem.capacity;
  uintptr_t addr = 0, block = 0;
  if (mw_stream_alloc(in->capacity, &addr, &block) != 0) {
    printk("QUVO MEM IO stream allocate fail");
    return -1;
  }
  // The slot is marked used only after the allocation has succeeded, so a failure needs no
  // undoing.
  in->used = 1;
  in->data = reinterpret_cast<uint8_t*>(addr);
  in->block = block;
  in->pos = 0;
  // A stream opened for writing starts empty and grows with the writes. Otherwise, also with a
  // null mode, the whole buffer counts as content: 0x80000 bytes are readable at once, and a
  // caller can fill them through the address from mem_get.
  in->length = mode && mw_wstr_chr(mode, u'w') ? 0 : in->capacity;
  ctx->kind = MW_STREAM_KIND_MEM;
  ctx->priv = in;
  return 0;
}

// The block goes back to the pool at each close, with no keeping for reuse as in the buffered
// stream. Addresses obtained through mem_get must not be used after this.
int mem_close(mw_stream_ctx_t* ctx) {
  mem_inst_t* in = mem_inst(ctx, "QUVO MEM IO stream context of stream has NULL in close",
                            "QUVO MEM IO stream peivate_context of stream has NULL in close");
  if (!in) return -1;
  mutex_lock lock(g_mem.mutex);
  int r = mw_stream_free(in->block);
  mw_stream_clear_inst(in);
  ctx->priv = nullptr;
  return r;
}

int mem_read(mw_stream_ctx_t* ctx, int32_t size, void* buf) {
  mem_inst_t* in = mem_inst(ctx, "QUVO MEM IO stream context of stream has NULL in read",
                            "QUVO MEM IO stream peivate_context of stream has NULL in read");
  if (!in || size < 0) return -1;
  // What is left up to length limits the copy. With length 100 and pos 90, a read of 20 returns 10
  // and the next one returns 0, which is the end and not an error.
  uint32_t n = in->length - in->pos;
  if (static_cast<uint32_t>(size) < n) n = static_cast<uint32_t>(size);
  memcpy(buf, in->data + in->pos, n);
  in->pos += n;
  return static_cast<int>(n);
}

int mem_write(mw_stream_ctx_t* ctx, int32_t size, const void* buf) {
  mem_inst_t* in = mem_inst(ctx, "QUVO MEM IO stream context of stream has NULL in write",
                            "QUVO MEM IO stream peivate_context of stream has NULL in write");
  if (!in || size < 0) return -1;
  // The limit is the capacity, not the length, so writes can extend the content but not the
  // buffer. With capacity 524288 and pos 524280, a write of 16 stores 8 bytes and returns 8.
  uint32_t n = in->capacity - in->pos;
  if (static_cast<uint32_t>(size) < n) n = static_cast<uint32_t>(size);
  memcpy(in->data + in->pos, buf, n);
  in->pos += n;
  // Overwriting inside the content leaves the length alone: ten bytes written at 40 in a stream of
  // 100 move pos to 50 and keep the length at 100.
  if (in->pos > in->length) in->length = in->pos;
  return static_cast<int>(n);
}

// The whence values 0, 1 and 2 count from the start, the current position and the end. Any other
// value returns -1 and leaves the position unchanged.
int mem_seek(mw_stream_ctx_t* ctx, int64_t offset, int whence) {
  mem_inst_t* in = mem_inst(ctx, "QUVO MEM IO stream context of stream has NULL in seek", nullptr);
  if (!in) return -1;
  // The target is signed and 64 bits wide so that a position before the start can be seen: pos 10
  // with offset -20 gives -10, which is then raised to 0.
  int64_t target;
  switch (whence) {
    case 0: target = offset; break;
    case 1: target = int64_t{in->pos} + offset; break;
    case 2: target = int64_t{in->length} + offset; break;
    default: return -1;
  }
  // Seeking past the end stops at length, which keeps the rule on pos and means a later write
  // can't leave a gap of unwritten bytes.
  if (target > in->length) target = in->length;
  if (target < 0) target = 0;
  in->pos = static_cast<uint32_t>(target);
  // The new position is returned, where the file streams return 0 for success.
  return static_cast<int>(in->pos);
}

int mem_geteos(mw_stream_ctx_t* ctx) {
  mem_inst_t* in = mem_inst(ctx, "QUVO MEM IO stream context of stream has NULL in eos",
                            "QUVO MEM IO stream peivate_context of stream has NULL in eos");
  // The end is reached as soon as pos equals length, without a read that fails first. A stream
  // just opened for writing is therefore at its end already.
  return in ? (in->pos == in->length ? 1 : 0) : -1;
}

int64_t mem_getpos(mw_stream_ctx_t* ctx) {
  mem_inst_t* in = mem_inst(ctx, nullptr, "QUVO MEM IO stream peivate_context of stream has NULL in getpos");
  return in ? int64_t{in->pos} : -1;
}

int64_t mem_getlength(mw_stream_ctx_t* ctx) {
  mem_inst_t* in = mem_inst(ctx, "QUVO MEM IO stream context of stream has NULL in getlength",
                            "QUVO MEM IO stream peivate_context of stream has NULL in getlength");
  return in ? int64_t{in->length} : -1;
}

// Both parameters belong to the module, so the context makes no difference. The instance count
// must come before init, which sizes the array by it, while a new capacity leaves buffers already
// allocated as they are.
int mem_set(mw_stream_ctx_t* ctx, uint32_t id, uintptr_t value) {
  (void)ctx;
  if (id == MW_STREAM_PARAM + 0x0E) {
    if (g_mem.initialized) {
      printk("QUVO MEM IO stream set MW_STREAM_INSTANCE_NUM must before register");
      return -1;
    }
    g_mem.instance_count = static_cast<uint8_t>(value);
    return 0;
  }
  if (!g_mem.initialized) return -1;
  mutex_lock lock(g_mem.mutex);
  if (id == MW_STREAM_PARAM + 0x00) {
    g_mem.capacity = static_cast<uint32_t>(value);
    return 0;
  }
  printk("QUVO MEM IO stream PARAM_SET ID unknown");
  return -1;
}

// The module values can be read before init, as this path needs neither the mutex nor the
// instances.
int mem_get(mw_stream_ctx_t* ctx, uint32_t id, uintptr_t* out) {
  if (!out) return -1;
  if (!ctx) {
    if (id == MW_STREAM_PARAM + 0x00) {
      *out = g_mem.capacity;
      return 0;
    }
    if (id == MW_STREAM_PARAM + 0x0E) {
      *out = g_mem.instance_count;
      return 0;
    }
    printk("QUVO MEM IO stream PARAM_GET ID unknown");
    return -1;
  }
  auto* in = static_cast<mem_inst_t*>(mw_stream_config_inst(ctx, "QUVO MEM IO stream no instance"));
  if (!in) return -1;
  switch (id) {
    case MW_STREAM_PARAM + 0x01: *out = reinterpret_cast<uintptr_t>(in->data); return 0;
    case MW_STREAM_PARAM + 0x05: *out = in->block; return 0;
    default: printk("QUVO MEM IO stream PARAM_GET ID unknown"); return -1;
  }
}

int mem_func(uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case MW_STREAM_SPECIAL + 0x01:
    case MW_STREAM_SPECIAL + 0x02: return 0;
    // The room is counted from the end of the content, not from the position. It is 0 for a stream
    // opened without w, whose length equals its capacity.
    case MW_STREAM_SPECIAL + 0x04: {
      auto* ctx = reinterpret_cast<mw_stream_ctx_t*>(arg);
      auto* in = ctx ? static_cast<mem_inst_t*>(ctx->priv) : nullptr;
      return in ? static_cast<int>(in->capacity - in->length) : -1;
    }
    case MW_STREAM_SPECIAL + 0x08: return 2;
    default: printk("No support command in special function"); return -1;
  }
}

// ==================================== external stream ====================================

struct ext_inst_t {
  uint16_t index, used;
  uint32_t descriptor[7];
};

struct ext_cfg_t {
  uint8_t initialized = 0, instance_count = 4;
  ID mutex = 0;
  ext_inst_t* instances = nullptr;
};
ext_cfg_t g_ext;
// One request serves all external streams and is filled again by each write, so a write hook must
// take what it needs before it returns.
mw_ext_request g_ext_request;
// Only the pointer is held, so the hook table must outlive its use here. The table is shared by
// all external streams, and among the hooks only write gets anything that belongs to one stream,
// its descriptor.
const mw_ext_hooks* g_ext_hooks = nullptr;

ext_inst_t* ext_inst(mw_stream_ctx_t* ctx) {
  if (!ctx) {
    printk("QUVO custom io context of stream has NULL");
    return nullptr;
  }
  auto* in = static_cast<ext_inst_t*>(ctx->priv);
  if (!in) printk("QUVO custom io private_context of stream has NULL");
  return in;
}

int ext_init() {
  if (mw_stream_init_begin(g_ext.initialized, &g_ext.mutex, "STREAM_EXTERNAL: Already initialized",
                           "STREAM_EXTERNAL: can't create mutex") != 0)
    return -1;
  g_ext.instances = static_cast<ext_inst_t*>(mw_stream_alloc_zeroed(sizeof(ext_inst_t) * g_ext.instance_count));
  if (!g_ext.instances) {
    printk("STREAM_EXTERNAL: allocate context fail");
    return -1;
  }
  for (int i = 0; i < g_ext.instance_count; i++) g_ext.instances[i].index = static_cast<uint16_t>(i);
  g_ext.initialized = 1;
  return 0;
}

// Without an open hook the call succeeds with 0, so a stream can be opened before an outside
// module has set its hooks.
int ext_open(mw_stream_ctx_t* ctx, const char16_t* name, const char16_t* mode) {
  if (!ctx) {
    printk("QUVO custom io context of stream has NULL");
    return -1;
  }
  if (!g_ext.initialized) return -1;
  mutex_lock lock(g_ext.mutex);
  ext_inst_t* in = mw_stream_first_free(g_ext.instances, g_ext.instance_count, "STREAM_EXTERNAL: too many instances");
  if (!in) return -1;
  in->used = 1;
  ctx->priv = in;
  // The four letters are packed with the first in the highest byte, giving 0x5155564F. The magic
  // is set here, so an open must come before the first write for the hook to find it.
  g_ext_request.magic = (uint32_t{'Q'} << 24) | (uint32_t{'U'} << 16) | (uint32_t{'V'} << 8) | uint32_t{'O'};
  return g_ext_hooks && g_ext_hooks->open ? g_ext_hooks->open(name, mode) : 0;
}

// The hook runs before the instance is cleared. Its result is returned, but whatever it is the
// slot becomes free and the context loses its instance.
int ext_close(mw_stream_ctx_t* ctx) {
  ext_inst_t* in = ext_inst(ctx);
  if (!in) return -1;
  mutex_lock lock(g_ext.mutex);
  int r = g_ext_hooks && g_ext_hooks->close ? g_ext_hooks->close() : 0;
  mw_stream_clear_inst(in);
  ctx->priv = nullptr;
  return r;
}

// The instance serves only as proof that the stream is open; the hook gets just the size and the
// buffer. With no hook the result is 0, the same as no data.
int ext_read(mw_stream_ctx_t* ctx, int32_t size, void* buf) {
  if (!ext_inst(ctx)) return -1;
  return g_ext_hooks && g_ext_hooks->read ? g_ext_hooks->read(size, buf) : 0;
}

// The descriptor is copied for each write, so one set through ext_set between two writes applies
// from the next. The request carries the caller's buffer pointer, not a copy of the data.
int ext_write(mw_stream_ctx_t* ctx, int32_t size, const void* buf) {
  ext_inst_t* in = ext_inst(ctx);
  if (!in) return -1;
  memcpy(g_ext_request.descriptor, in->descriptor, sizeof in->descriptor);
  g_ext_request.size = static_cast<uint32_t>(size);
  g_ext_request.buffer = buf;
  return g_ext_hooks && g_ext_hooks->write ? g_ext_hooks->write(&g_ext_request) : 0;
}

int ext_seek(mw_stream_ctx_t* ctx, int64_t offset, int whence) {
  if (!ext_inst(ctx)) return -1;
  return g_ext_hooks && g_ext_hooks->seek ? g_ext_hooks->seek(offset, whence) : 0;
}

// The end is not asked of the hooks. An open stream gives 0 each time, so a reader has to find the
// end from the results of ext_read.
int ext_geteos(mw_stream_ctx_t* ctx) {
  if (!ext_inst(ctx)) return -1;
  printk("str_custom_eos");
  return 0;
}

int64_t ext_getpos(mw_stream_ctx_t* ctx) {
  if (!ext_inst(ctx)) return -1;
  return g_ext_hooks && g_ext_hooks->getpos ? g_ext_hooks->getpos() : 0;
}

int64_t ext_getlength(mw_stream_ctx_t* ctx) {
  if (!ext_inst(ctx)) return -1;
  return g_ext_hooks && g_ext_hooks->getlength ? g_ext_hooks->getlength() : 0;
}

// The only parameter is the descriptor, and it needs an open stream. The seven words are copied,
// so the caller's array may go away afterwards. A missing instance or a null value ends in the
// same message and -1 as an unknown id.
int ext_set(mw_stream_ctx_t* ctx, uint32_t id, uintptr_t value) {
  if (!g_ext.initialized) return -1;
  mutex_lock lock(g_ext.mutex);
  auto* in = ctx ? static_cast<ext_inst_t*>(ctx->priv) : nullptr;
  if (id == MW_STREAM_PARAM + 0x02 && in && value) {
    memcpy(in->descriptor, reinterpret_cast<const uint32_t*>(value), sizeof in->descriptor);
    return 0;
  }
  printk("STREAM_EXTERNAL: PARAM_SET ID unknown");
  return -1;
}

int ext_get(mw_stream_ctx_t*, uint32_t, uintptr_t*) {
  printk("STREAM_EXTERNAL: PARAM_GET ID unknown");
  return -1;
}

// Commands are not told apart: after init each one returns 0 and does nothing.
int ext_func(uint32_t, uintptr_t) { return g_ext.initialized ? 0 : -1; }

}   // namespace

// The hooks are looked up at each call, so a new table also takes effect for streams already open.
// Passing null brings back the plain 0 results.
void mw_stream_ext_set_hooks(const mw_ext_hooks* hooks) { g_ext_hooks = hooks; }

// A context must be used with the table that opened it. Each implementation casts priv to its own
// instance type without checking kind, so mixing tables would misread the instance.
const mw_stream_ops_t mw_stream_fio = {fio_init,  fio_set,  fio_get,    fio_open,   fio_close,     fio_read,
                                       fio_write, fio_seek, fio_geteos, fio_getpos, fio_getlength, fio_func};
const mw_stream_ops_t mw_stream_mem = {mem_init,  mem_set,  mem_get,    mem_open,   mem_close,     mem_read,
                                       mem_write, mem_seek, mem_geteos, mem_getpos, mem_getlength, mem_func};
const mw_stream_ops_t mw_stream_ext = {ext_init,  ext_set,  ext_get,    ext_open,   ext_close,     ext_read,
                                       ext_write, ext_seek, ext_geteos, ext_getpos, ext_getlength, ext_func};
