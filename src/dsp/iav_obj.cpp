#include "iav_obj.h"

#include <cstring>
#include <initializer_list>

#include "dsp_cmd_dec.h"
#include "dsp_msg.h"
#include "dsp_util.h"
#include "io.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

iav_bind_t iav_bind;
iav_obj_t iav_objs[IAV_OBJ_MAX];
iav_sync_param_t iav_sync[6];

namespace {

bool g_first_done = false;

iav_obj_t* obj(int id) {
  if (id < 1 || id > IAV_OBJ_MAX) return nullptr;
  iav_obj_t* o = &iav_objs[id - 1];
  return o->id == static_cast<uint32_t>(id) ? o : nullptr;
}

iav_obj_t* obj_or_err(int id, const char* api) {
  iav_obj_t* o = obj(id);
  if (!o) {
    printk("ERR: Invalid IAV object");
    if (api) printk("%s", api);
  }
  return o;
}

// The kind an object is bound to (the first that names it), or -1.
int kind_of(int id) {
  for (int k = 0; k < 13; k++)
    if (iav_bind.obj[k] == id) return k;
  return -1;
}

bool is_kind(int id, int kind) { return id > 0 && iav_bind.obj[kind] == id; }

uint32_t get32(uint32_t addr) { return dram_get32(addr); }
void put32(uint32_t addr, uint32_t v) { dram_put32(addr, v); }

// The descriptor after a position: positions name the last byte of a descriptor.
uint32_t next_desc(const iav_obj_t* o, uint32_t pos) { return pos >= o->desc_limit ? o->desc_base : pos + 1; }
uint32_t advance_desc_pos(const iav_obj_t* o, uint32_t pos) {
  uint32_t start = next_desc(o, pos);
  return start + 15;
}

// Moves a bitstream position to the last byte of a frame of 'size' bytes starting at 'start'.
uint32_t frame_last_byte(const iav_obj_t* o, uint32_t start, uint32_t size) {
  uint64_t last = uint64_t{start} + size - 1;
  if (last > o->bits_limit) return static_cast<uint32_t>(o->bits_base + (last - o->bits_limit) - 1);
  return static_cast<uint32_t>(last);
}

void release(iav_obj_t* o) {
  if (o->bits_raw && iav_mem_free(reinterpret_cast<void*>(o->bits_raw)) != 0) printk("Free bits buffer error");
  if (o->desc_raw && rel_align_buf(reinterpret_cast<void*>(o->desc_raw), 0) != 0) printk("Free desc buffer error");
  memset(o, 0, sizeof *o);
}

const char* overlap_name(int id) {
  if (is_kind(id, IAV_VIDEO_ENC)) return "video";
  if (is_kind(id, IAV_AUDIO_ENC)) return "audio";
  return nullptr;
}

}   // namespace

// ---- Pool ----
int iav_pool_init(uint32_t size) {
  void* block = nullptr;
  if (get_mpl(MEM_POOL_CACHED, size, &block) != E_OK) {
    printk("ERR: get mpl from iav buffer");
    return -1;
  }
  T_CMPL cmpl = {1, size, block};
  ER_ID id = acre_mpl(&cmpl);
  if (id <= 0) {
    rel_mpl(MEM_POOL_CACHED, block);
    return -1;
  }
  iav_bind.pool = id;
  mem_tuning_pool_add(id);   // the DSP's buffers, which the tuning tools read and change
  return 0;
}

int iav_mem_alloc(void** aligned, void** raw, uint32_t size) {
  void* blk = nullptr;
  if (iav_bind.pool <= 0 || pget_mpl(iav_bind.pool, raw ? size + 32 : size, &blk) != E_OK) {
    printk("ERR: get mpl from iav buffer");
    return -1;
  }
  if (raw) {
    *raw = blk;
    *aligned = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(blk) + 31) & ~uintptr_t{31});
  } else {
    *aligned = blk;
  }
  return 0;
}

int iav_mem_free(void* raw) {
  if (iav_bind.pool <= 0 || rel_mpl(iav_bind.pool, raw) != E_OK) {
    printk("ERR: free align mpl from iav buffer");
    return -1;
  }
  return 0;
}

uint32_t iav_mem_max_free() {
  T_RMPL r{};
  if (iav_bind.pool <= 0 || ref_mpl(iav_bind.pool, &r) != E_OK) return 0;
  return static_cast<uint32_t>(r.fblksz);
}

// ---- Objects ----
int iavobj_create(uint32_t bits_len, uint32_t desc_len) {
  if (desc_len % 16 != 0) {
    printk("iavobj_create: desc_buf_len is not multiple of bits_info_t");
    return 0;
  }
  if (!g_first_done) {
    memset(iav_objs, 0, sizeof iav_objs);
    memset(iav_sync, 0, sizeof iav_sync);
    g_first_done = true;
  }
  int idx = -1;
  {
    dsp_cpu_lock lock;
    for (int i = 0; i < IAV_OBJ_MAX; i++)
      if (iav_objs[i].id == 0) {
        idx = i;
        iav_objs[i].id = static_cast<uint32_t>(i + 1);
        break;
      }
  }
  if (idx < 0) return 0;
  iav_obj_t* o = &iav_objs[idx];
  // A half-built object is released and refused: a caller must never receive an object whose rings
  // are missing.
  bool failed = false;
  if (bits_len == 0) {
    printk("bits buffer is zero or negative");
  } else {
    void* aligned = nullptr;
    void* raw = nullptr;
    if (iav_mem_alloc(&aligned, &raw, bits_len) != 0) {
      printk("ERR: iavobj_create allocate bits buffer fail");
      failed = true;
    } else {
      o->bits_raw = reinterpret_cast<uintptr_t>(raw);
      o->bits_len = bits_len;
      o->bits_base = o->bits_aligned = dram_phys(aligned);
      o->bits_limit = o->bits_base + bits_len - 1;
      o->bits_wp = o->bits_rp = o->bits_limit;
      printk("bits buffer addr = 0x%X", static_cast<unsigned>(o->bits_base));
    }
  }
  if (!failed && desc_len == 0) {
    printk("desc buffer is zero or negative");
  } else if (!failed) {
    void* aligned = nullptr;
    void* raw = nullptr;
    if (get_align_buf(&aligned, &raw, desc_len, 32, 0) != 0) {
      printk("ERR: iavobj_create allocate desc buffer fail");
      failed = true;
    } else {
      o->desc_raw = reinterpret_cast<uintptr_t>(raw);
      o->desc_len = desc_len;
      o->total_desc = desc_len / 16;
      o->desc_base = o->desc_aligned = dram_phys(aligned);
      o->desc_limit = o->desc_base + desc_len - 1;
      o->desc_wp = o->desc_rp = o->desc_limit;
      memset(aligned, 0, desc_len);
      printk("desc buffer addr = 0x%X", static_cast<unsigned>(o->desc_base));
    }
  }
  if (failed) {
    release(o);
    return 0;
  }
  return idx + 1;
}

int iavobj_delete(int id) {
  iav_obj_t* o = obj_or_err(id, "ERR: iavobj delete API");
  if (!o) return -1;
  for (int k = 0; k < 13; k++)
    if (iav_bind.obj[k] == id) {
      iav_bind.obj[k] = 0;
      if (k <= 10) iav_state.obj[k] = 0;
      if (k >= 11 && iav_bind.ext_count > 0) iav_bind.ext_count--;
    }
  release(o);
  return 0;
}

int iav_bind_obj(int kind, int id) {
  if (kind < 0 || kind > 12) {
    printk("ERR: error mode");
    return -1;
  }
  iav_bind.obj[kind] = id;
  if (kind <= 10) {
    iav_state.obj[kind] = id;
    iav_set_dsp_obj(kind, id);
  }
  return 0;
}

int iavobj_set_ext_use_mode(int id) {
  for (int k = IAV_EXT0; k <= IAV_EXT1; k++)
    if (iav_bind.obj[k] == 0) {
      iav_bind.obj[k] = id;
      iav_bind.ext_count++;
      return 0;
    }
  printk("ERR: iavobj_set_ext_use_mode API");
  return -1;
}

int iavobj_flush_buffer(int id) {
  iav_obj_t* o = obj_or_err(id, "ERR: iavobj flush buffer API");
  if (!o) return -1;
  {
    dsp_cpu_lock lock;
    o->bits_wp = o->bits_rp = o->bits_limit;
    o->desc_wp = o->desc_rp = o->desc_limit;
    o->avail_desc_count = 0;
    if (o->desc_len) memset(dram_ptr(o->desc_base), 0, o->desc_len);
  }
  for (int k : {IAV_VIDEO_DEC, IAV_PICTURE_DEC, IAV_VIDEO_DEC2})
    if (is_kind(id, k)) iav_set_dsp_obj(k, id);
  return 0;
}

const iav_obj_t* iavobj_get(int id) { return obj(id); }
int iav_bound_obj(int kind) { return kind >= 0 && kind <= 12 ? iav_bind.obj[kind] : 0; }

bool iavobj_is_bound(int id) {
  if (id <= 0) return false;
  for (int32_t bound : iav_bind.obj)
    if (bound == id) return true;
  return false;
}

iav_sync_param_t* iav_sync_slot(int kind) {
  if (kind >= 0 && kind <= 5) return &iav_sync[kind];
  if (kind == IAV_RAW_ENC) return &iav_sync[IAV_PICTURE_ENC];
  return nullptr;
}

int iavobj_get_bits_buf_info(int id, uint32_t out[6]) {
  iav_obj_t* o = obj_or_err(id, "ERR: iavobj get bits buf info API");
  if (!o) return -1;
  dsp_cpu_lock lock;
  out[0] = o->bits_len;
  out[1] = o->bits_base;
  out[2] = o->bits_limit;
  out[3] = o->desc_len;
  out[4] = o->desc_base;
  out[5] = o->desc_limit;
  return 0;
}

#define IAV_GETTER(name, field)                          \
  int64_t name(int id) {                                 \
    iav_obj_t* o = obj_or_err(id, "ERR: " #name " API"); \
    return o ? static_cast<int64_t>(o->field) : -1;      \
  }
IAV_GETTER(iavobj_get_bits_base, bits_base)
IAV_GETTER(iavobj_get_bits_limit, bits_limit)
IAV_GETTER(iavobj_get_bits_buf_len, bits_len)
IAV_GETTER(iavobj_get_desc_base, desc_base)
IAV_GETTER(iavobj_get_desc_limit, desc_limit)
IAV_GETTER(iavobj_get_desc_buf_len, desc_len)
#undef IAV_GETTER

// ---- Encoder side ----
int iavobj_dsp_frame_done(int id) {
  iav_obj_t* o = obj_or_err(id, "ERR: iavobj dsp frame done API");
  if (!o || !o->desc_len) return -1;
  const char* name = overlap_name(id);
  int32_t avail;
  {
    dsp_cpu_lock lock;
    uint32_t d = next_desc(o, o->desc_wp);
    o->desc_wp = d + 15;
    if (o->desc_wp == o->desc_rp) {
      if (name)
        printk("ERR: %s encode desc buffer overlap at 0x%x", name, static_cast<unsigned>(d));
      else
        printk("ERR: iav obj_id %d desc buffer overlap at 0x%x", id, static_cast<unsigned>(d));
    }
    uint32_t start = arm_addr(get32(d + 8));
    put32(d + 8, start);
    uint32_t size = get32(d + 12) >> 8;
    if (size != BITS_INFO_EOS_SIZE && o->bits_len && size) {
      uint32_t old = o->bits_wp;
      uint32_t last = frame_last_byte(o, start, size);
      o->bits_wp = last;
      // Overlap with the reader: the new region (old + 1 .. last, wrapping) covers the read position.
      uint32_t from = old >= o->bits_limit ? o->bits_base : old + 1;
      bool covers =
          from <= last ? (o->bits_rp >= from && o->bits_rp <= last) : (o->bits_rp >= from || o->bits_rp <= last);
      if (covers && o->avail_desc_count > 0) {
        if (name)
          printk("ERR: %s encode bits buffer overlap", name[0] == 'v' ? "video" : "audeo");
        else
          printk("ERR: iav obj_id %d bits buffer overlap", id);
      }
    }
    o->avail_desc_count++;
    avail = o->avail_desc_count;
    if (avail > static_cast<int32_t>(o->total_desc)) o->overruns++;
  }
  if (avail > static_cast<int32_t>(o->total_desc)) {
    if (name)
      printk("ERR: %s encode desc buffer overlap, avail_desc_count %d", name, avail);
    else
      printk("ERR: iav obj_id %d desc buffer overlap, avail_desc_count %d", id, avail);
  }
  return 0;
}

int iavobj_write_desc(int id, const bits_info_t* desc) {
  iav_obj_t* o = obj_or_err(id, "ERR: iavobj write desc API");
  if (!o || !o->desc_len) return -1;
  dsp_cpu_lock lock;
  uint32_t d = next_desc(o, o->desc_wp);
  put32(d, desc->frame);
  put32(d + 8, desc->start);
  uint32_t old = get32(d + 12);
  put32(d + 12, (desc->type_size & ~0xf8u) | (old & 0xf8u));
  o->desc_wp = d + 15;
  o->avail_desc_count++;
  return 0;
}

int64_t iavobj_peek_next_frame(int id, uint32_t n) {
  iav_obj_t* o = obj_or_err(id, "ERR: iavobj peek next frame API");
  if (!o || !o->desc_len || n == 0) return -1;
  uint32_t cand;
  {
    dsp_cpu_lock lock;
    if (n > o->total_desc) n = o->total_desc;
    // The n-th descriptor after the read position, and whether the writer has passed it.
    uint64_t off = (uint64_t{o->desc_rp} - o->desc_base + 1 + uint64_t{n - 1} * 16) % o->desc_len;
    cand = o->desc_base + static_cast<uint32_t>(off);
    bool ready = static_cast<uint32_t>(n) <= static_cast<uint32_t>(o->avail_desc_count);
    if (!ready) cand = o->desc_rp - 15;
  }
  bool raw = is_kind(id, IAV_RAW_ENC);
  uint32_t size = get32(cand + 12) >> 8;
  uint32_t start = get32(cand + 8);
  if (!raw && size != BITS_INFO_EOS_SIZE && start != 0xffffffffu && size && o->bits_len && start >= o->bits_base &&
      start <= o->bits_limit) {
    uint32_t last = frame_last_byte(o, start, size);
    auto round_up = [](uint32_t len) { return (len + 31) & ~31u; };
    if (last >= start) {
      cache_invalidate_range(dram_ptr(start & ~31u), round_up(last - (start & ~31u) + 1));
    } else {
      cache_invalidate_range(dram_ptr(start & ~31u), round_up(o->bits_limit - (start & ~31u) + 1));
      cache_invalidate_range(dram_ptr(o->bits_base), round_up(last - o->bits_base + 1));
    }
  }
  return cand;
}

int iavobj_remove_next_frame(int id) {
  iav_obj_t* o = obj_or_err(id, "ERR: iavobj remove next frame API");
  if (!o || !o->desc_len) return -1;
  dsp_cpu_lock lock;
  if (o->avail_desc_count <= 0) {
    printk("No frame to be removed");
    return 0;
  }
  o->avail_desc_count--;
  uint32_t d = next_desc(o, o->desc_rp);
  o->desc_rp = d + 15;
  uint32_t ts = get32(d + 12);
  uint32_t size = ts >> 8;
  uint32_t start = get32(d + 8);
  put32(d + 12, ts & 0xffu);
  if (!is_kind(id, IAV_RAW_ENC) && size != BITS_INFO_EOS_SIZE && size && start != 0xffffffffu && o->bits_len &&
      start >= o->bits_base && start <= o->bits_limit)
    o->bits_rp = frame_last_byte(o, start, size);
  return 0;
}

int64_t iavobj_check_unsaved_size(int id) {
  iav_obj_t* o = obj(id);
  if (!o || !o->bits_len) return -1;
  dsp_cpu_lock lock;
  return (uint64_t{o->bits_wp} + o->bits_len - o->bits_rp) % o->bits_len;
}

int iavobj_check_avail_desc(int id) {
  iav_obj_t* o = obj_or_err(id, "ERR: iavobj check avail desc API");
  if (!o) return -1;
  dsp_cpu_lock lock;
  return o->avail_desc_count;
}

int64_t iavobj_get_desc_wp(int id) {
  iav_obj_t* o = obj_or_err(id, "ERR: iavobj get desc wp API");
  if (!o || !o->desc_len) return -1;
  dsp_cpu_lock lock;
  if (o->avail_desc_count >= static_cast<int32_t>(o->total_desc)) return -1;
  return next_desc(o, o->desc_wp);
}

int iavobj_update_desc_wp(int id) {
  iav_obj_t* o = obj_or_err(id, "ERR: iavobj update desc wp API");
  if (!o || !o->desc_len) return -1;
  dsp_cpu_lock lock;
  o->desc_wp = advance_desc_pos(o, o->desc_wp);
  o->avail_desc_count++;
  return 0;
}

int64_t iavobj_get_desc_rp(int id) {
  iav_obj_t* o = obj_or_err(id, "ERR: iavobj get desc rp API");
  if (!o || !o->desc_len) return -1;
  dsp_cpu_lock lock;
  if (o->avail_desc_count <= 0) return -1;
  return next_desc(o, o->desc_rp);
}

int iavobj_update_desc_rp(int id) {
  iav_obj_t* o = obj_or_err(id, "ERR: iavobj update desc rp API");
  if (!o || !o->desc_len) return -1;
  dsp_cpu_lock lock;
  if (o->avail_desc_count <= 0) return 0;
  uint32_t d = next_desc(o, o->desc_rp);
  put32(d + 12, get32(d + 12) & 0xffu);
  o->desc_rp = d + 15;
  o->avail_desc_count--;
  return 0;
}

// ---- Decoder side ----
int64_t iavobj_get_bits_wp(int id) {
  iav_obj_t* o = obj_or_err(id, "ERR: iavobj get bits wp API");
  if (!o || !o->bits_len) return -1;
  return o->bits_wp >= o->bits_limit ? o->bits_base : o->bits_wp + 1;
}

int64_t iavobj_get_bits_rp(int id) {
  iav_obj_t* o = obj_or_err(id, "ERR: iavobj get bits rp API");
  if (!o || !o->bits_len) return -1;
  return o->bits_rp >= o->bits_limit ? o->bits_base : o->bits_rp + 1;
}

int iavobj_write_bits(int id, uint32_t size) {
  iav_obj_t* o = obj_or_err(id, "ERR: iavobj write bits API");
  if (!o || !o->bits_len) return -1;
  if (size == 0) {
    printk("copy bits size is zero");
    return -1;
  }
  uint32_t from = o->bits_wp >= o->bits_limit ? o->bits_base : o->bits_wp + 1;
  uint32_t to_end = o->bits_limit - from + 1;
  if (size <= to_end) {
    cache_clean_range(dram_ptr(from), size);
  } else {
    cache_clean_range(dram_ptr(from), to_end);
    cache_clean_range(dram_ptr(o->bits_base), size - to_end);
  }
  dsp_cpu_lock lock;
  o->bits_wp = static_cast<uint32_t>(o->bits_base + (uint64_t{o->bits_wp} - o->bits_base + size) % o->bits_len);
  return 0;
}

int64_t iavobj_query_bits_space(int id) {
  iav_obj_t* o = obj_or_err(id, "ERR: iavobj query bits space API");
  if (!o || !o->bits_len) return -1;
  dsp_cpu_lock lock;
  uint32_t free = static_cast<uint32_t>((uint64_t{o->bits_rp} + o->bits_len - o->bits_wp) % o->bits_len);
  if (free > 32) return free - 32;
  if (free >= 1) return 0;
  return o->bits_len - 4;
}

int64_t iavobj_check_undecoded_size(int id) {
  iav_obj_t* o = obj(id);
  if (!o || !o->bits_len) return -1;
  dsp_cpu_lock lock;
  return (uint64_t{o->bits_wp} + o->bits_len - o->bits_rp) % o->bits_len;
}

int iavobj_dsp_update_bits_rp(int id, uint32_t size) {
  iav_obj_t* o = obj_or_err(id, "ERR: iavobj dsp update bits rp API");
  if (!o || !o->bits_len) return -1;
  if (size == 0) {
    printk("dsp update bits size is zero");
    return -1;
  }
  dsp_cpu_lock lock;
  o->bits_rp = static_cast<uint32_t>(o->bits_base + (uint64_t{o->bits_rp} - o->bits_base + size) % o->bits_len);
  return 0;
}

bool is_decoder(int id) {
  return is_kind(id, IAV_VIDEO_DEC) || is_kind(id, IAV_AUDIO_DEC) || is_kind(id, IAV_PICTURE_DEC) ||
         is_kind(id, IAV_VIDEO_DEC2);
}

int iavobj_advance_desc_wp(int id, uint32_t bytes) {
  iav_obj_t* o = obj_or_err(id, "ERR: iavobj advance desc wp API");
  if (!o || !o->desc_len) return -1;
  if (!is_decoder(id)) {
    printk("ERR: iavobj advance desc wp API");
    return -1;
  }
  if (bytes == 0) {
    printk("copy desc size is zero");
    return -1;
  }
  dsp_cpu_lock lock;
  o->desc_wp = static_cast<uint32_t>(o->desc_base + (uint64_t{o->desc_wp} - o->desc_base + bytes) % o->desc_len);
  return 0;
}

int64_t iavobj_get_checker_addr(int id, uint32_t n) {
  iav_obj_t* o = obj_or_err(id, "ERR: iavobj get checker addr API");
  if (!o || !o->bits_len) return -1;
  dsp_cpu_lock lock;
  return o->bits_base + (uint64_t{o->bits_wp} - o->bits_base + n + 1) % o->bits_len;
}

int64_t iavobj_get_next_checker_addr(int id, uint32_t addr) {
  iav_obj_t* o = obj_or_err(id, "ERR: iavobj get next checker addr API");
  if (!o || !o->bits_len) return -1;
  return addr >= o->bits_limit ? o->bits_base : addr + 1;
}

// ---- Synchronisation ----
int iavobj_set_frame_thres_sync(int queue, int id, uint32_t frames) {
  iav_sync_param_t* s = iav_sync_slot(kind_of(id));
  if (!s) return 0;
  dsp_cpu_lock lock;
  s->frame_queue = static_cast<int16_t>(queue);
  s->frame_thres = frames;
  return 0;
}

int iavobj_clear_frame_thres_sync(int id) { return iavobj_set_frame_thres_sync(0, id, 0); }

int iavobj_set_mem_runout_sync(int queue, int id, uint32_t type, uint32_t threshold) {
  if (type != IAV_MEM_BITS && type != IAV_MEM_DESC) {
    printk("ERR: Invalid memory out type");
    return -1;
  }
  int kind = kind_of(id);
  if (kind == IAV_RAW_ENC) return 0;
  iav_sync_param_t* s = iav_sync_slot(kind);
  if (!s) return 0;
  dsp_cpu_lock lock;
  s->mem_queue = static_cast<int16_t>(queue);
  s->mem_type = type;
  s->mem_thres = threshold;
  return 0;
}

int iavobj_clear_mem_runout_sync(int id) {
  iav_sync_param_t* s = iav_sync_slot(kind_of(id));
  if (!s) return 0;
  dsp_cpu_lock lock;
  s->mem_queue = 0;
  s->mem_type = 0;
  s->mem_thres = 0;
  return 0;
}

int iavobj_feed_decoder(int id, uint32_t start, uint32_t num_pics) {
  iav_obj_t* o = obj_or_err(id, "ERR: iavobj feed decoder API");
  if (!o || !o->bits_len) return -1;
  if (!is_kind(id, IAV_VIDEO_DEC) && !is_kind(id, IAV_PICTURE_DEC) && !is_kind(id, IAV_VIDEO_DEC2)) {
    printk("ERR: iavobj feed decoder API: not a decoder object");
    return -1;
  }
  if (num_pics == 0) {
    printk("pic_num is zero");
    return -1;
  }
  if (start < o->bits_base || start > o->bits_limit) return -1;
  uint32_t end;
  {
    dsp_cpu_lock lock;
    end = o->bits_wp;
  }
  return dsp_cmd_decode_bits_fifo_update(start, end, num_pics) < 0 ? -1 : 0;
}
