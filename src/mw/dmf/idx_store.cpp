// The temporary and raw index stores.
#include "idx_store.h"

#include <cstring>

#include "dmf.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/storage/nftl/nftl_api.h"
#include "src/storage/scardmgr.h"
#include "src/storage/sm.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t SECTOR = 512;
constexpr uint32_t MOVIE_RECORD = 0x20001;
constexpr uint32_t RAW_MAGIC = 0x12345678;
constexpr int INSTANCES = 2;
constexpr uint32_t URL_OFFSET = 40;   // media type, file type, 32 recorder bytes, then the name

ID make_mutex() {
  T_CMTX cm{TA_INHERIT, 0};
  ER_ID m = acre_mtx(&cm);
  return m > 0 ? static_cast<ID>(m) : 0;
}

const char k_bad_ctx[] = "pls check ctx_index_t(if null) and offset(multiple  of 512)";

// ---- temporary index ----

struct temp_inst {
  uint32_t index;
  FF_FILE* file;
  uint32_t used;
  char16_t name[64];
  uint32_t keep;   // the next close leaves the file on the card
};
struct temp_module {
  uint32_t inited;
  uint32_t max;
  temp_inst inst[INSTANCES];
  ID mtx;
  uint32_t limit;
} g_temp = {0, INSTANCES, {}, 0, 0x03000000};

int temp_init() {
  if (g_temp.inited) {
    printk("QUVO temp index was inited before");
    return -1;
  }
  g_temp.mtx = make_mutex();
  if (!g_temp.mtx) {
    printk("QUVO temp index can't create mutex");
    return -1;
  }
  memset(g_temp.inst, 0, sizeof g_temp.inst);
  g_temp.inited = 1;
  return 0;
}

int temp_set(void* ctx, uint32_t cmd, uintptr_t value) {
  if (!ctx) {
    printk("ctx_index_t is NULL");
    return -1;
  }
  if (cmd == MW_INDEX_KEEP_STORE) {
    auto* in = static_cast<temp_inst*>(static_cast<ctx_index_t*>(ctx)->instance);
    if (!in) return -1;
    in->keep = value != 0;
    return 0;
  }
  if (cmd != 0x3000000) return -1;
  loc_mtx(g_temp.mtx);
  g_temp.limit = static_cast<uint32_t>(value);
  unl_mtx(g_temp.mtx);
  return 0;
}

// get: command 1 the whole store, 2 one instance's share, in bytes.
int store_get(void* ctx, uint32_t cmd, uintptr_t answer, const char* error, uint32_t whole, uint32_t share) {
  if (!ctx) {
    printk("ctx_index_t is NULL");
    return -1;
  }
  auto* out = reinterpret_cast<uint32_t*>(answer);
  if (!out || (cmd != 1 && cmd != 2)) {
    printk("%s", error);
    return -1;
  }
  *out = cmd == 1 ? whole : share;
  return 0;
}

int temp_get(void* ctx, uint32_t cmd, uintptr_t answer) {
  return store_get(ctx, cmd, answer, "idx_temp_get parameter error", g_temp.limit, g_temp.limit / g_temp.max);
}

int temp_open(void* vctx, const char16_t* name, uint32_t size) {
  auto* ctx = static_cast<ctx_index_t*>(vctx);
  if (!ctx) {
    printk("%s", k_bad_ctx);
    return -1;
  }
  if (!name || !name[0]) {
    printk("No asign index temp file");
    return 0;
  }
  if (size == 0 || mw_wstr_len(name) >= 64) return 0;
  loc_mtx(g_temp.mtx);
  temp_inst* in = nullptr;
  for (uint32_t i = 0; i < g_temp.max && !in; i++)
    if (!g_temp.inst[i].used) {
      in = &g_temp.inst[i];
      in->index = i;
    }
  if (!in) {
    unl_mtx(g_temp.mtx);
    printk("QUVO temp index has too many instances");
    return 0;
  }
  idx_temp_name(name, in->name);
  FF_STAT st;
  if (ff_fstat(in->name, &st) == 0) {
    // An index left by an interrupted recording: kept for its recovery.
    in->file = ff_fopen(in->name, u"r+");
    if (in->file) {
      in->used = 1;
      ctx->instance = in;
      unl_mtx(g_temp.mtx);
      return 0;
    }
  }
  uint32_t want = (size + 1023) / 1024 * 1024;
  if (want > g_temp.limit) want = g_temp.limit;
  int free_kb = QMP_system_cmd(0xB0000075, name[0], 0);
  if (free_kb < 0) {
    unl_mtx(g_temp.mtx);
    return 0;
  }
  uint32_t n = want / 1024 < static_cast<uint32_t>(free_kb) ? want : static_cast<uint32_t>(free_kb) * 1024;
  in->file = ff_fopen(in->name, u"w+");
  if (!in->file) {
    printk("QUVO temp index can't open real file");
    unl_mtx(g_temp.mtx);
    return 0;
  }
  // The index writes every byte before it reads it back: the file takes its clusters without their
  // bytes being written (writing them cost seconds at every open of a long recording's index), and
  // only its head, where the recovery check looks for a stored movie record, is cleared.
  static uint8_t zeros[4096];
  if (ff_freserve(in->file, n) == 0 && ff_fseek(in->file, 0, 0) == 0) {
    uint32_t head = n < sizeof zeros ? n : static_cast<uint32_t>(sizeof zeros);
    ff_fwrite(zeros, 1, head, in->file);
  }
  in->used = 1;
  ctx->instance = in;
  unl_mtx(g_temp.mtx);
  return static_cast<int>(n);
}

temp_inst* temp_of(void* vctx) {
  auto* ctx = static_cast<ctx_index_t*>(vctx);
  return ctx ? static_cast<temp_inst*>(ctx->instance) : nullptr;
}

int temp_read(void* ctx, uint32_t pos, uint32_t size, void* buf) {
  if (!ctx) {
    printk("%s", k_bad_ctx);
    return -1;
  }
  if (size == 0) return 0;
  temp_inst* in = temp_of(ctx);
  if (!in || !in->file || ff_fseek(in->file, pos, 0) != 0) return -1;
  return ff_fread(buf, 1, size, in->file) == size ? static_cast<int>(size) : -1;
}

int temp_write(void* ctx, uint32_t pos, uint32_t size, const void* buf) {
  if (!ctx) {
    printk("%s", k_bad_ctx);
    return -1;
  }
  if (size == 0) return 0;
  temp_inst* in = temp_of(ctx);
  if (!in || !in->file || ff_fseek(in->file, pos, 0) != 0) return -1;
  return ff_fwrite(buf, 1, size, in->file) == size ? static_cast<int>(size) : -1;
}

int temp_sync(void* ctx) {
  temp_inst* in = temp_of(ctx);
  if (!in || !in->file) return -1;
  return ff_fsync(in->file) == 0 ? 0 : -1;
}

int temp_close(void* vctx) {
  auto* ctx = static_cast<ctx_index_t*>(vctx);
  if (!ctx) {
    printk("%s", k_bad_ctx);
    return -1;
  }
  temp_inst* in = temp_of(ctx);
  if (!in) return 0;
  loc_mtx(g_temp.mtx);
  // The file handle is gone whatever the close answers, so the instance is free either way: kept
  // with a failed close, it would hold a dead handle and one of the two instances for good.
  int r = ff_fclose(in->file);
  if (r == 0 && !in->keep) r = ff_remove(in->name);
  memset(in, 0, sizeof *in);
  ctx->instance = nullptr;
  unl_mtx(g_temp.mtx);
  return r;
}

// The index file of the last movie on the active drive, when the card is in and one exists.
bool temp_last_index(char16_t* idx, uint32_t units) {
  int slot = QMP_system_cmd(0xB0000084, 0, 0);
  if (slot < 0) return false;
  scardmgr_status st{};
  if (scardmgr_get_status(slot, &st) != 0 || !st.present) return false;
  char16_t drive[3] = {static_cast<char16_t>(u'A' + slot), u':', 0};
  int32_t id = mw_dmf_cmd(MW_DMF_GET_IMPL, reinterpret_cast<uintptr_t>(drive), 2);
  if (id < 0) return false;
  char16_t movie[64] = {0};
  idx[0] = 0;
  uintptr_t last[3] = {2, reinterpret_cast<uintptr_t>(movie), 64};
  if (mw_dmf_cmd(MW_DMF_GET_LAST_FILE, static_cast<uintptr_t>(id), reinterpret_cast<uintptr_t>(last)) < 0) return false;
  uintptr_t chk[3] = {reinterpret_cast<uintptr_t>(idx), units, reinterpret_cast<uintptr_t>(movie)};
  return mw_dmf_cmd(MW_DMF_CHECK_TMP_FILE, static_cast<uintptr_t>(id), reinterpret_cast<uintptr_t>(chk)) >= 0 && idx[0];
}

// The last movie and its index: a stored movie record tells the slot it was recorded on; an index
// that holds no movie record is not an interrupted recording this store can vouch for, and then
// nothing is deleted: the movie and whatever the index holds stay for the user.
int temp_check() {
  char16_t idx[64] = {0};
  if (!temp_last_index(idx, 64)) return -1;
  FF_FILE* f = ff_fopen(idx, u"r");
  if (!f) return -1;
  uint8_t head[20] = {};
  int64_t got = ff_fread(head, 1, sizeof head, f);
  ff_fclose(f);
  if (got != static_cast<int64_t>(sizeof head)) return -1;
  uint32_t word = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
  if (word != MOVIE_RECORD) return -1;
  printk("slot=%d", head[16]);
  return head[16];
}

// A pending recovery dropped (the user declined it): the last movie's index file goes, so the next
// check finds nothing to ask about; the movie itself stays as it was. Only an index the check would
// offer goes (one without a movie record stays, as above), and not one a recording has open.
int temp_drop() {
  char16_t idx[64] = {0};
  if (temp_check() < 0 || !temp_last_index(idx, 64)) return -1;
  for (const temp_inst& in : g_temp.inst)
    if (in.used && mw_wstr_casecmp(in.name, idx) == 0) return -1;
  return ff_remove(idx) == 0 ? 0 : -1;
}

int temp_func(uint32_t cmd, uintptr_t) {
  if (cmd == 0xB4000006) return temp_check();
  if (cmd == 0xB4000007) return temp_drop();
  return -1;
}

// ---- raw index ----

int nftl_is_init_op(uint32_t part) { return nftl_api_is_init(static_cast<int>(part)); }
int nftl_init_op(uint32_t part, uint32_t arg) { return nftl_api_init(static_cast<int>(part), arg); }
uint32_t nftl_total_op(uint32_t part) { return nftl_api_get_total_sectors(static_cast<int>(part)); }
int nftl_read_op(uint32_t part, uint8_t* buf, uint32_t first, uint32_t count) {
  return nftl_api_read(static_cast<int>(part), buf, first, count);
}
int nftl_write_op(uint32_t part, const uint8_t* buf, uint32_t first, uint32_t count) {
  return nftl_api_write(static_cast<int>(part), buf, first, count);
}
int nftl_erase_op(uint32_t part, uint32_t arg) { return nftl_api_erase_partition(static_cast<int>(part), arg); }

const idx_raw_dev_t k_nftl_dev = {
    2, 0, 1, nftl_is_init_op, nftl_init_op, nftl_total_op, nftl_read_op, nftl_write_op, nftl_erase_op};
const idx_raw_dev_t* g_dev = &k_nftl_dev;

// A system started from a card keeps the raw index on the card's raw partition: the medium is set up
// at start-up, before any index, and its erase fills the partition with zeros.
int sm_is_init_op(uint32_t) { return sm_is_init() ? 1 : 0; }
int sm_init_op(uint32_t, uint32_t) { return sm_is_init() ? 0 : -1; }
uint32_t sm_total_op(uint32_t part) { return sm_get_part_sectors(static_cast<int>(part)); }
int sm_read_op(uint32_t part, uint8_t* buf, uint32_t first, uint32_t count) {
  return sm_part_read(static_cast<int>(part), buf, first, count);
}
int sm_write_op(uint32_t part, const uint8_t* buf, uint32_t first, uint32_t count) {
  return sm_part_write(static_cast<int>(part), buf, first, count);
}
int sm_erase_op(uint32_t part, uint32_t arg) { return sm_part_erase(static_cast<int>(part), static_cast<int>(arg)); }

const idx_raw_dev_t k_sm_dev = {SM_PART_RAW, 0,          0,           sm_is_init_op, sm_init_op,
                                sm_total_op, sm_read_op, sm_write_op, sm_erase_op};

struct raw_inst {
  uint32_t index, first, sectors, used;
};
struct raw_module {
  uint32_t inited;
  uint32_t max;
  raw_inst inst[INSTANCES];
  ID mtx;
  uint32_t total;
} g_raw = {0, INSTANCES, {}, 0, 0};

int write_ident(uint32_t sector) {
  uintptr_t addr = 0, block = 0;
  if (mw_mpl_get(MEM_POOL_CACHED, &addr, &block, SECTOR) != 0) {
    printk("mem allocate 512 byte fail");
    return -1;
  }
  auto* b = reinterpret_cast<uint8_t*>(addr);
  int r = g_dev->read(g_dev->part, b, sector, 1);
  uint32_t words[2] = {0, RAW_MAGIC};
  memcpy(b, words, sizeof words);
  if (r >= 0) r = g_dev->write(g_dev->part, b, sector, 1);
  if (r < 0) printk("QUVO raw index write identification fail");
  if (mw_mpl_rel(MEM_POOL_CACHED, block) != 0) {
    printk("mem release 512 byte fail");
    return -1;
  }
  return r < 0 ? -1 : 0;
}

int raw_init() {
  if (g_raw.inited) {
    printk("QUVO temp index was inited before");
    return -1;
  }
  g_raw.mtx = make_mutex();
  if (!g_raw.mtx) {
    printk("QUVO temp index can't create mutex");
    return -1;
  }
  if (g_dev == &k_nftl_dev && sm_is_boot_medium()) g_dev = &k_sm_dev;
  if (!g_dev->is_init(g_dev->part) && g_dev->init(g_dev->part, g_dev->init_arg) < 0) {
    printk("IDXFILE: RAW init fail");
    return -1;
  }
  uintptr_t addr = 0, block = 0;
  if (mw_mpl_get(MEM_POOL_CACHED, &addr, &block, SECTOR) != 0) {
    printk("mem allocate 512 byte fail");
    return -1;
  }
  auto* b = reinterpret_cast<uint8_t*>(addr);
  int r = g_dev->read(g_dev->part, b, 0, 1);
  uint32_t words[2];
  memcpy(words, b, sizeof words);
  // A movie record in sector 0 is the first instance's interrupted recording, written over the
  // stamp: the partition is ours, and erasing it would lose the one index its recovery needs.
  if (r < 0 || (words[1] != RAW_MAGIC && words[0] != MOVIE_RECORD)) {
    g_dev->erase(g_dev->part, g_dev->erase_arg);
    memset(b, 0, SECTOR);
    words[0] = 0;
    words[1] = RAW_MAGIC;
    memcpy(b, words, sizeof words);
    if (g_dev->write(g_dev->part, b, 0, 1) < 0) {
      printk("raw_write died");
      mw_mpl_rel(MEM_POOL_CACHED, block);
      return -1;
    }
  }
  if (mw_mpl_rel(MEM_POOL_CACHED, block) != 0) {
    printk("mem release 512 byte fail");
    return -1;
  }
  memset(g_raw.inst, 0, sizeof g_raw.inst);
  g_raw.total = g_dev->total(g_dev->part);
  uint32_t q = g_raw.total / g_raw.max;
  for (uint32_t i = 0; i < g_raw.max; i++) g_raw.inst[i] = {i, i * q, q, 0};
  g_raw.inited = 1;
  return 0;
}

int raw_set(void*, uint32_t, uintptr_t) {
  printk("RAW no support set");
  return 0;
}

int raw_get(void* ctx, uint32_t cmd, uintptr_t answer) {
  return store_get(ctx, cmd, answer, "idx_raw_get parameter error", g_raw.total * SECTOR,
                   g_raw.total / g_raw.max * SECTOR);
}

int raw_open(void* vctx, const char16_t*, uint32_t size) {
  auto* ctx = static_cast<ctx_index_t*>(vctx);
  if (!ctx) {
    printk("ctx_index_t not asign");
    return 0;
  }
  if (size == 0) return 0;
  loc_mtx(g_raw.mtx);
  for (raw_inst& in : g_raw.inst)
    if (!in.used) {
      in.used = 1;
      ctx->instance = &in;
      unl_mtx(g_raw.mtx);
      return static_cast<int>(in.sectors * SECTOR);
    }
  unl_mtx(g_raw.mtx);
  printk("QUVO raw index has too many instances");
  return 0;
}

// Whole sectors cover the caller's bytes; a partial last sector goes through a bounce block, so the
// caller's buffer is never read or written past its size.
int raw_io(void* vctx, uint32_t pos, uint32_t size, uint8_t* rbuf, const uint8_t* wbuf) {
  auto* ctx = static_cast<ctx_index_t*>(vctx);
  if (!ctx || pos % SECTOR) {
    printk("%s", k_bad_ctx);
    return -1;
  }
  if (size == 0) return 0;
  auto* in = static_cast<raw_inst*>(ctx->instance);
  if (!in) return -1;
  uint32_t first = in->first + pos / SECTOR, whole = size / SECTOR, rest = size % SECTOR;
  if (pos / SECTOR + (size + SECTOR - 1) / SECTOR > in->sectors) return -1;
  const char* what = rbuf ? "idx_raw_read fail from reading NAND_flash" : "idx_raw_write fail from writing NAND_flash";
  int r = 0;
  if (whole) r = rbuf ? g_dev->read(g_dev->part, rbuf, first, whole) : g_dev->write(g_dev->part, wbuf, first, whole);
  if (r >= 0 && rest) {
    uint8_t bounce[SECTOR];
    r = g_dev->read(g_dev->part, bounce, first + whole, 1);
    if (r >= 0 && rbuf) memcpy(rbuf + whole * SECTOR, bounce, rest);
    if (r >= 0 && wbuf) {
      memcpy(bounce, wbuf + whole * SECTOR, rest);
      r = g_dev->write(g_dev->part, bounce, first + whole, 1);
    }
  }
  if (r < 0) {
    printk("%s", what);
    return -1;
  }
  return 0;
}
int raw_read(void* ctx, uint32_t pos, uint32_t size, void* buf) {
  return raw_io(ctx, pos, size, static_cast<uint8_t*>(buf), nullptr);
}
int raw_write(void* ctx, uint32_t pos, uint32_t size, const void* buf) {
  return raw_io(ctx, pos, size, nullptr, static_cast<const uint8_t*>(buf));
}
int raw_sync(void*) { return 0; }

int raw_close(void* vctx) {
  auto* ctx = static_cast<ctx_index_t*>(vctx);
  if (!ctx) {
    printk("ctx_index_t not asign");
    return 0;
  }
  auto* in = static_cast<raw_inst*>(ctx->instance);
  if (!in) {
    printk("QUVO raw index no need close");
    return -1;
  }
  if (write_ident(in->first) != 0) return -1;
  loc_mtx(g_raw.mtx);
  in->used = 0;
  ctx->instance = nullptr;
  unl_mtx(g_raw.mtx);
  return 0;
}

// The movie record of one sector, when it holds one; its name into out.
bool sector_movie(uint32_t sector, char16_t* out) {
  uint8_t b[SECTOR];
  if (g_dev->read(g_dev->part, b, sector, 1) < 0) return false;
  uint32_t word;
  memcpy(&word, b, 4);
  if (word != MOVIE_RECORD) return false;
  memcpy(out, b + URL_OFFSET, 128);
  out[63] = 0;
  return true;
}

int raw_check() {
  char16_t url[64];
  if (!sector_movie(0, url)) return -1;
  FF_STAT st;
  return ff_fstat(url, &st) == 0 ? 0 : -1;
}

int raw_func(uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case 0xB4000006: return g_raw.inited ? raw_check() : -1;
    case 0xB4000007: {
      if (!g_raw.inited) return -1;
      for (raw_inst& in : g_raw.inst) {
        if (write_ident(in.first) != 0) return -1;
        in.used = 0;
      }
      return 0;
    }
    case 0xB4000008: {
      uint32_t n = static_cast<uint32_t>(arg);
      if (n >= g_raw.max) {
        printk("idx_raw_refresh: No such context");
        return -1;
      }
      g_raw.inst[n].used = 0;
      return 0;
    }
    default: return -1;
  }
}

}   // namespace

const mw_index_ops_t idx_temp_rec = {temp_init, temp_set,   temp_get,  temp_open, temp_close,
                                     temp_read, temp_write, temp_sync, temp_func};
const mw_index_ops_t idx_raw_rec = {raw_init, raw_set,   raw_get,  raw_open, raw_close,
                                    raw_read, raw_write, raw_sync, raw_func};

void idx_raw_set_device(const idx_raw_dev_t* dev) { g_dev = dev ? dev : &k_nftl_dev; }

void idx_temp_name(const char16_t* movie, char16_t* out) {
  mw_wstr_cpy(out, movie);
  const char16_t* base = out;
  for (const char16_t* s = out; *s; s++)
    if (*s == u'\\' || *s == u'/') base = s + 1;
  char16_t* dot = mw_wstr_rchr(base, u'.');
  if (!dot) return;
  if (mw_wstr_casecmp(dot + 1, u"IDX") == 0 && mw_wstr_len(dot + 1) == 3) return;
  if (dot - base >= 8) dot[-8] = u'U';
  mw_wstr_cpy(dot + 1, u"IDX");
}

bool idx_raw_names(const char16_t* movie) {
  if (!g_raw.inited) return false;
  for (const raw_inst& in : g_raw.inst) {
    char16_t url[64];
    if (sector_movie(in.first, url) && mw_wstr_casecmp(url, movie) == 0 && mw_wstr_len(url) == mw_wstr_len(movie))
      return true;
  }
  return false;
}

int mw_index_register(int type) {
  const mw_index_ops_t* rec = type == 0 ? &idx_temp_rec : (type == 3 || type == 5) ? &idx_raw_rec : nullptr;
  if (!rec) return -1;
  // A store registered before (at start, before the recorder could take it) keeps its id.
  for (int32_t i = 0; i < mw_index_count(); i++) {
    const mw_index_ops_t* known = nullptr;
    if (mw_index_func(0xB4000002, static_cast<uintptr_t>(i), reinterpret_cast<uintptr_t>(&known)) == 0 && known == rec)
      return i;
  }
  int32_t id = -1;
  mw_index_func(0xB4000001, reinterpret_cast<uintptr_t>(rec), reinterpret_cast<uintptr_t>(&id));
  return id;
}

int mw_index_setup(int type) {
  if (type != 0 && type != 3 && type != 5) {
    printk("index type not supported");
    return 0;
  }
  int32_t id = mw_index_register(type);
  // The recorder reads the pair through a pointer, on the movie recorder (id 0 would reach every pipe).
  uint32_t pair[2] = {static_cast<uint32_t>(id), static_cast<uint32_t>(type)};
  mw_recorder_func(0xBA00207F, static_cast<uintptr_t>(static_cast<uint32_t>(mw_rec_movie())),
                   reinterpret_cast<uintptr_t>(pair));
  for (int i = 0; i < 5; i++)
    mw_editor_func(0xBB000016, static_cast<uintptr_t>(static_cast<uint32_t>(mw_ids.editors[i])),
                   static_cast<uintptr_t>(static_cast<uint32_t>(id)));
  return 0;
}
