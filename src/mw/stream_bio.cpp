// The buffered file stream: writes gathered in a RAM buffer from pool 1 and written to the file in
// large pieces, with periodic sync and the slow-card watch. Buffers are kept between files and reused
// by the next open of the same capacity; they go back to pool 1 on request (0xB2060002), or at a close
// that finds no entry free to keep its buffer in.
#include <cstring>

#include "kernel.h"
#include "mw_streams.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

namespace {

// An entry is free when buffer is 0. It owns pool memory that no open stream uses, and block is
// kept beside the address because mw_stream_free takes the block.
struct kept_t {
  int32_t capacity;
  uintptr_t block, buffer;
};

// The first fill bytes of buffer are accepted from the caller but not yet in the file, with fill
// running from 0 to capacity. The io settings are this stream's own copy, and length is measured
// once, at open.
struct bio_inst_t {
  uint8_t index, used;
  FF_FILE* file;
  uint64_t length;
  uintptr_t block;
  uint8_t* buffer;
  int32_t capacity, fill;
  mw_sync_counts sync;
  mw_io_settings io;
  mw_speed_acc acc;
  uint8_t reported;
  uint16_t slow_limit, slow_count;
};

// instance_count sizes both the instance array and the kept array, so it may change only before
// init. The capacity, 0x80000 or 524288 bytes by default, is copied into each instance at open and
// so affects later opens only.
struct bio_cfg_t {
  uint8_t initialized = 0, instance_count = 2;
  ID mutex = 0;
  bio_inst_t* instances = nullptr;
  mw_io_settings io = MW_IO_DEFAULTS;
  mw_io_rates rates{250000, 1500000, 2000};
  uint8_t window = 1;
  int32_t capacity = 0x80000;
  kept_t* kept = nullptr;
};
bio_cfg_t g_bio;

// The threshold is set as itself; the rates and the skip are not the buffered stream's to set.
constexpr mw_io_params BIO_PARAMS{MW_IO_SYNC_SWITCH | MW_IO_SYNC | MW_IO_WATCH,
                                  MW_IO_SYNC_SWITCH | MW_IO_SYNC | MW_IO_WATCH, false};

// The mutex exists only after bio_init, so callers check initialized, or hold an instance that an
// open gave out, before they construct this.
struct module_lock : mw_stream_lock {
  module_lock() : mw_stream_lock(g_bio.mutex) {}
};

bio_inst_t* bio_inst(mw_stream_ctx_t* ctx, const char* null_ctx_text) {
  if (!ctx) {
    printk("%s", null_ctx_text);
    return nullptr;
  }
  auto* in = static_cast<bio_inst_t*>(ctx->priv);
  if (!in) printk("QUVO buffile io private_context of stream has NULL");
  return in;
}

// Threshold, limit and counters come from the instance, while skip and window are read from the
// module settings. A module change to those two therefore reaches files that are already open.
void bio_after_call(bio_inst_t* in, int32_t n, uint32_t t0) {
  uint32_t speed = 0;
  mw_speed_verdict v =
      mw_watch_after(&in->io, &in->acc, g_bio.io.skip, g_bio.window, static_cast<uint32_t>(n), t0, &speed);
  mw_speed_count(v, speed, in->io.speed_threshold, in->slow_limit, &in->slow_count, &in->reported, "QUVO bufIO");
}

// An empty buffer counts as success without a file call, so seek and close can flush
// unconditionally. A partial write counts as failure.
bool write_out(bio_inst_t* in, const void* data, int32_t n) {
  return n <= 0 || ff_fwrite(data, 1, static_cast<size_t>(n), in->file) == n;
}

// The initialized flag is set last. Until then open, get and func refuse to run, and set accepts
// only the instance count, so nothing uses arrays that are not there yet.
int bio_init() {
  if (mw_stream_init_begin(g_bio.initialized, &g_bio.mutex, "QUVO BUFFER IO stream was inited before",
                           "QUVO BUFFER IO stream can't create mutex") != 0)
    return -1;
  void* instances = mw_stream_alloc_zeroed(static_cast<uint32_t>(sizeof(bio_inst_t)) * g_bio.instance_count);
  void* kept =
      instances ? mw_stream_alloc_zeroed(static_cast<uint32_t>(sizeof(kept_t)) * g_bio.instance_count) : nullptr;
  if (!kept) {
    printk("QUVO BUFFER IO stream allocate context fail");
    return -1;
  }
  g_bio.instances = static_cast<bio_inst_t*>(instances);
  g_bio.kept = static_cast<kept_t*>(kept);
  for (int i = 0; i < g_bio.instance_count; i++) g_bio.instances[i].index = static_cast<uint8_t>(i);
  g_bio.initialized = 1;
  return 0;
}

// The instance is claimed first, then the file is opened, then a buffer is found. The context is
// filled in only at the end, so a failed open leaves the caller's context as it was.
int bio_open(mw_stream_ctx_t* ctx, const char16_t* name, const char16_t* mode) {
  if (!ctx) {
    printk("QUVO BUFFER IO stream context of stream has NULL in open");
    return -1;
  }
  if (!g_bio.initialized || !name || !mode) return -1;
  module_lock lock;
  bio_inst_t* in =
      mw_stream_first_free(g_bio.instances, g_bio.instance_count, "QUVO BUFFER IO stream has too many instances");
  if (!in) return -1;
  mw_stream_clear_inst(in);
  in->used = 1;
  in->file = ff_fopen(name, mode);
  if (!in->file) {
    printk("QUVO BUFFER IO stream can't open file");
    in->used = 0;
    return -1;
  }
  in->capacity = g_bio.capacity;
  bool ok = true;
  if (in->capacity <= 0) {
    printk("QUVO BUFFER IO stream capacity is 0, pls set value");
    ok = false;
  } else {
    for (int i = 0; i < g_bio.instance_count; i++) {
      kept_t& k = g_bio.kept[i];
      // Only an exact capacity match is reused. With a kept buffer of 0x80000 and a capacity now
      // set to 0x40000, a new block is allocated and the old one stays in its entry.
      if (k.capacity == in->capacity && k.buffer) {
        in->block = k.block;
        in->buffer = reinterpret_cast<uint8_t*>(k.buffer);
        // Emptying the entry moves ownership to the instance. Otherwise a second open could take
        // the same buffer, or a release request could free it while in use.
        k = kept_t{};
        break;
      }
    }
    uintptr_t addr = 0, block = 0;
    if (!in->buffer) {
      if (mw_stream_alloc(static_cast<uint32_t>(in->capacity), &addr, &block) != 0) {
        printk("QUVO BUFFER IO stream mem allocate fail");
        ok = false;
      } else {
        in->block = block;
        in->buffer = reinterpret_cast<uint8_t*>(addr);
      }
    }
  }
  // Both failures leave the instance without a buffer, so only the file has to be closed and the
  // slot given back.
  if (!ok) {
    ff_fclose(in->file);
    mw_stream_clear_inst(in);
    return -1;
  }
  in->io = g_bio.io;
  in->slow_limit = static_cast<uint16_t>(mw_io_slow_limit(g_bio.rates, static_cast<uint32_t>(in->capacity)));
  in->length = static_cast<uint32_t>(QMP_system_cmd(0xB0000087, reinterpret_cast<uintptr_t>(name), 0));
  ctx->kind = MW_STREAM_KIND_BIO;
  ctx->priv = in;
  return 0;
}

// Small writes collect in the buffer, which goes to the file only when the next write would not
// fit. With capacity 524288 and fill 500000, a write of 30000 first puts out the 500000 bytes,
// then leaves 30000 in the buffer. A write that fits exactly stays in RAM until a later write, a
// seek or a close.
int bio_write(mw_stream_ctx_t* ctx, int32_t size, const void* buf) {
  bio_inst_t* in = bio_inst(ctx, "QUVO BUFFER IO stream context is NULL in write");
  if (!in || !in->file || size < 0) return -1;
  bool timed = mw_watch_times(in->io, size);
  uint32_t t0 = timed ? mw_stream_now_ms() : 0;
  if (in->fill + size > in->capacity) {
    if (!write_out(in, in->buffer, in->fill)) {
      printk("QUVO BUFFER IO stream str_bio_write write size not match");
      return -1;
    }
    // The flush is counted only when the sync unit is smaller than the buffer. A unit of 0x80000
    // with the default capacity adds nothing here.
    if (in->io.sync_unit < in->capacity && in->io.sync_enable) in->sync.count++;
    in->fill = 0;
  }
  // A write larger than the whole buffer goes straight to the file. The test above has already
  // emptied the buffer in that case, so the bytes keep their order. A write of exactly the
  // capacity still goes through the buffer.
  if (size > in->capacity) {
    if (!write_out(in, buf, size)) {
      printk("QUVO BUFFER IO stream str_bio_write write size not match");
      return -1;
    }
  } else {
    memcpy(in->buffer + in->fill, buf, static_cast<size_t>(size));
    in->fill += size;
  }
  if (in->io.sync_enable) mw_sync_rule(in->file, &in->sync, in->io, size);
  // The measured time starts before the flush and ends after the sync rule, so a slow sync weighs
  // on the speed too. Failed writes return earlier and are not measured.
  if (timed) bio_after_call(in, size, t0);
  return size;
}

// Reads go to the file directly and do not use the write buffer. A short count is an error unless
// the file is at its end: asking for 4096 with 1000 bytes left returns 1000.
int bio_read(mw_stream_ctx_t* ctx, int32_t size, void* buf) {
  bio_inst_t* in = bio_inst(ctx, "QUVO BUFFER IO stream context is NULL in read");
  if (!in || !in->file || size < 0) return -1;
  bool timed = mw_watch_times(in->io, size);
  uint32_t t0 = timed ? mw_stream_now_ms() : 0;
  int64_t n = ff_fread(buf, 1, static_cast<size_t>(size), in->file);
  if (n < size && !ff_feof(in->file)) return -1;
  if (timed) bio_after_call(in, static_cast<int32_t>(n), t0);
  return static_cast<int>(n);
}

// The buffered bytes belong at the old position, so they must reach the file before it moves. If
// that write fails the seek is not tried. Success is 0, not the new position.
int bio_seek(mw_stream_ctx_t* ctx, int64_t offset, int whence) {
  bio_inst_t* in = bio_inst(ctx, "QUVO BUFFER IO stream context is NULL in seek");
  if (!in || !in->file) return -1;
  if (!write_out(in, in->buffer, in->fill)) {
    printk("QUVO BUFFER IO stream str_bio_seek write size not match");
    return -1;
  }
  in->fill = 0;
  int r = ff_fseek(in->file, offset, whence);
  if (r != 0) printk("QUVO BUFFER IO stream str_bio_seek fail");
  return r;
}

// A failed flush or file close is remembered in r but does not stop the rest, so the buffer and
// the slot are still released. Afterwards priv is null, and a second close on the context returns
// -1.
int bio_close(mw_stream_ctx_t* ctx) {
  bio_inst_t* in = bio_inst(ctx, "QUVO BUFFER IO stream context is NULL in close");
  if (!in || !in->file) return -1;
  module_lock lock;
  int r = 0;
  if (!write_out(in, in->buffer, in->fill)) {
    printk("QUVO BUFFER IO stream write size not match in close");
    r = -1;
  }
  if (ff_fclose(in->file) != 0) {
    printk("QUVO BUFFER IO stream file close fail");
    r = -1;
  }
  // The buffer is kept for the next open, once; with every entry taken (by buffers of another size)
  // it goes back to pool 1, else nothing would ever free it.
  bool stored = false;
  // If an entry already holds this address it must not be stored twice, or a release request would
  // free the same block twice.
  for (int i = 0; i < g_bio.instance_count && !stored; i++)
    if (g_bio.kept[i].buffer == reinterpret_cast<uintptr_t>(in->buffer)) stored = true;
  for (int i = 0; i < g_bio.instance_count && !stored; i++)
    if (!g_bio.kept[i].buffer) {
      g_bio.kept[i] = kept_t{in->capacity, in->block, reinterpret_cast<uintptr_t>(in->buffer)};
      stored = true;
    }
  if (!stored && mw_stream_free(in->block) != 0) {
    printk("QUVO BUFFER IO stream release mem fail ");
    r = -1;
  }
  // By now the buffer belongs to a kept entry or has been handed to the pool, so the instance can
  // drop its pointers.
  mw_stream_clear_inst(in);
  ctx->priv = nullptr;
  return r;
}

int bio_geteos(mw_stream_ctx_t* ctx) {
  bio_inst_t* in = bio_inst(ctx, "QUVO BUFFER IO stream context is NULL in geteos");
  if (!in || !in->file) {
    // With no instance, bio_inst has already printed a message, so this one covers only the
    // missing file.
    if (in) printk("QUVO BUFFER IO stream get eos fail");
    return -1;
  }
  return ff_feof(in->file);
}

int64_t bio_getpos(mw_stream_ctx_t* ctx) {
  bio_inst_t* in = bio_inst(ctx, "QUVO BUFFER IO stream context is NULL in getpos");
  if (!in) return -1;
  int64_t p = in->file ? ff_ftell(in->file) : -1;
  if (p < 0) printk("QUVO BUFFER IO stream getpos fail");
  return p;
}

int64_t bio_getlength(mw_stream_ctx_t* ctx) {
  bio_inst_t* in = bio_inst(ctx, "QUVO BUFFER IO stream context is NULL in getlength");
  if (!in) return -1;
  if (!in->file) {
    printk("QUVO BUFFER IO stream getlength: no file");
    return -1;
  }
  return static_cast<int64_t>(in->length);
}

int bio_set(mw_stream_ctx_t* ctx, uint32_t id, uintptr_t value) {
  auto v = static_cast<uint32_t>(value);
  // The count is taken without the lock because the mutex does not exist before init. After init
  // it is refused, since both arrays have their size.
  if (id == MW_STREAM_PARAM + 0x0E && !ctx) {
    if (g_bio.initialized) {
      printk("QUVO BUFFER IO stream set MW_STREAM_INSTANCE_NUM must before register");
      return -1;
    }
    g_bio.instance_count = static_cast<uint8_t>(v);
    return 0;
  }
  if (!g_bio.initialized) return -1;
  module_lock lock;
  if (!ctx) {
    if (id == MW_STREAM_PARAM + 0x00) {
      // The value is not checked here; bio_open refuses a capacity of zero or less.
      g_bio.capacity = static_cast<int32_t>(v);
      return 0;
    }
    if (mw_io_set_module(&g_bio.io, &g_bio.rates, BIO_PARAMS, id, v)) return 0;
    printk("QUVO BUFFER IO stream PARAM_SET ID unknown");
    return -1;
  }
  auto* in = static_cast<bio_inst_t*>(mw_stream_config_inst(ctx, "QUVO BUFFER IO stream no instance"));
  if (!in) return -1;
  if (mw_io_set(&in->io, BIO_PARAMS, id, v, 0)) return 0;
  printk("QUVO BUFFER IO stream PARAM_SET ID unknown");
  return -1;
}

// Without a context the module defaults are read, with one the values of that open file, which may
// differ from them. The buffer, file and block handed out still belong to the stream.
int bio_get(mw_stream_ctx_t* ctx, uint32_t id, uintptr_t* out) {
  if (!out || !g_bio.initialized) return -1;
  module_lock lock;
  if (!ctx) {
    switch (id) {
      case MW_STREAM_PARAM + 0x00: *out = static_cast<uint32_t>(g_bio.capacity); return 0;
      case MW_STREAM_PARAM + 0x0E: *out = g_bio.instance_count; return 0;
      default:
        if (mw_io_get(g_bio.io, BIO_PARAMS, id, out)) return 0;
        printk("QUVO BUFFER IO stream PARAM_GET ID unknown");
        return -1;
    }
  }
  auto* in = static_cast<bio_inst_t*>(mw_stream_config_inst(ctx, "QUVO BUFFER IO stream no instance"));
  if (!in) return -1;
  switch (id) {
    case MW_STREAM_PARAM + 0x00: *out = static_cast<uint32_t>(in->capacity); return 0;
    case MW_STREAM_PARAM + 0x01: *out = reinterpret_cast<uintptr_t>(in->buffer); return 0;
    case MW_STREAM_PARAM + 0x03: *out = reinterpret_cast<uintptr_t>(in->file); return 0;
    case MW_STREAM_PARAM + 0x05: *out = in->block; return 0;
    default:
      if (mw_io_get(in->io, BIO_PARAMS, id, out)) return 0;
      printk("QUVO BUFFER IO stream PARAM_GET ID unknown");
      return -1;
  }
}

int bio_func(uint32_t cmd, uintptr_t arg) {
  if (!g_bio.initialized) return -1;
  module_lock lock;
  switch (cmd) {
    case MW_STREAM_SPECIAL + 0x01: return 0;
    // Only buffers in the kept table are freed. Those of open files are not in it, because
    // bio_open empties the entry it takes from.
    case MW_STREAM_SPECIAL + 0x02: {
      int r = 0;
      printk("QUVO BUFFER IO stream release mem");
      for (int i = 0; i < g_bio.instance_count; i++) {
        kept_t& k = g_bio.kept[i];
        if (!k.buffer) continue;
        // A block that can't be freed keeps its entry for a later request, and the loop goes on to
        // the others.
        if (mw_stream_free(k.block) != 0) {
          printk("QUVO BUFFER IO stream release mem fail ");
          r = -1;
          continue;
        }
        k = kept_t{};
      }
      return r;
    }
    // The argument is a stream context, and the answer is the room left before the next flush:
    // capacity 0x80000 with fill 0x1000 gives 0x7F000.
    case MW_STREAM_SPECIAL + 0x04: {
      auto* ctx = reinterpret_cast<mw_stream_ctx_t*>(arg);
      auto* in = ctx ? static_cast<bio_inst_t*>(ctx->priv) : nullptr;
      return in ? in->capacity - in->fill : -1;
    }
    case MW_STREAM_SPECIAL + 0x08: return 1;
    default: printk("QUVO BUFFER IO stream special function ID unknown"); return -1;
  }
}

}   // namespace

// The entries are matched by position. Close and geteos have the same signature, as do getpos and
// getlength, so swapping such a pair would still compile.
const mw_stream_ops_t mw_stream_bio = {bio_init,  bio_set,  bio_get,    bio_open,   bio_close,     bio_read,
                                       bio_write, bio_seek, bio_geteos, bio_getpos, bio_getlength, bio_func};
