// The object store of one non-volatile data instance: its meta-data area, the allocation of sectors
// to objects, and the loads and saves with their CRC checks. The flash holds the only durable state;
// the RAM copy of the meta-data is written back after every change and reloaded after a failed one,
// so a change that fails part-way leaves the flash meta-data as it was. A flash read or write failure
// starts the instance again empty: its objects are lost rather than left inconsistent.
#include "src/storage/nvd/nvd.h"

#include <cstring>
#include <initializer_list>

#include "kernel.h"
#include "src/storage/ff.h"
#include "src/storage/storage_util.h"
#include "src/storage/task_stop.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"
#include "src/system/sysutil.h"

// Where an instance lives when no test put it elsewhere (nvd_backend.cpp).
const nvd_backend_ops* nvd_default_backend(int instance, int* part, int* erase_arg);

namespace {

using storage_util::get_le32;
using storage_util::put_le32;

constexpr uint32_t OFF_OBJ = 0x0c, OFF_META_FIRST = 0x5c, OFF_META_SECTORS = 0x60, OFF_FREE = 0x64, OFF_CRC = 0x68;
const char* const ID_TEXT = "the ID number shall be";
const char* const ERASE_TEXT = "erase nvd partition";
const char* const RESET_TEXT = "reset meta-data";
const char* const SPACE_TEXT = "out of flash memory!";

// One block of an operation's sector list, from the instance's fixed-size pool.
struct nvd_sect {
  nvd_sect* next;
  uint32_t sector;
};

struct nvd_instance {
  uint32_t initialised;
  uint32_t instance;
  uint32_t max_objects;
  nvd_meta meta;
  uint32_t part;
  uint32_t erase_arg;
  uint32_t sectors;     // T
  uint32_t part_size;   // T x 512
  uint32_t sector_size;
  const nvd_backend_ops* ops;
  ID mpf;
  void* mpf_mem;
  uint32_t* oat;   // T words
};

// The lock outlives the instance record, which is cleared at every (de)initialisation.
struct nvd_lock {
  ID mtx;
  uint32_t enabled;
};

struct nvd_binding {
  const nvd_backend_ops* ops;
  int part;
  int erase_arg;
};

nvd_instance g_nvd[NVD_INSTANCES];
nvd_lock g_lock[NVD_INSTANCES];
nvd_binding g_binding[NVD_INSTANCES];

bool valid_instance(int instance) { return instance == NVD_PREF || instance == NVD_CALIB; }

const char* name_of(const nvd_instance& n) { return nvd_name(int(n.instance)); }

uint8_t* pool_get(uint32_t size) {
  VP p = nullptr;
  if (size == 0 || pget_mpl(MEM_POOL_CACHED, size, &p) != E_OK) return nullptr;
  return static_cast<uint8_t*>(p);
}

void pool_put(const nvd_instance& n, void* p) {
  if (p && rel_mpl(MEM_POOL_CACHED, p) != E_OK) printk("%s: %s", name_of(n), "rel_mpl failed!");
}

uint32_t sectors_for(uint32_t size) { return uint32_t((uint64_t(size) + NVD_SECTOR - 1) / NVD_SECTOR); }

// ---- Meta-data ----

void build_empty_meta(nvd_instance& n) {
  uint32_t m = nvd_meta_sectors(n.sectors);
  n.meta = {};
  n.meta.magic = NVD_MAGIC + (n.instance << 24);
  n.meta.size = NVD_META_BYTES + 4 * n.sectors;
  n.meta.meta_first = 0;
  n.meta.meta_sectors = m;
  n.meta.free_sectors = n.sectors - m;
  for (uint32_t s = 0; s < n.sectors; s++) n.oat[s] = s < m ? NVD_OAT_META : NVD_OAT_FREE;
}

void put_meta(const nvd_meta& m, uint8_t* p) {
  put_le32(p + 0x00, m.magic);
  put_le32(p + 0x04, m.zero);
  put_le32(p + 0x08, m.size);
  for (int i = 0; i < NVD_MAX_OBJECTS; i++) {
    uint8_t* r = p + OFF_OBJ + 16 * i;
    put_le32(r, m.obj[i].size);
    put_le32(r + 4, m.obj[i].first);
    put_le32(r + 8, m.obj[i].count);
    put_le32(r + 12, m.obj[i].crc);
  }
  put_le32(p + OFF_META_FIRST, m.meta_first);
  put_le32(p + OFF_META_SECTORS, m.meta_sectors);
  put_le32(p + OFF_FREE, m.free_sectors);
  put_le32(p + OFF_CRC, m.crc);
}

void get_meta(const uint8_t* p, nvd_meta* m) {
  m->magic = get_le32(p + 0x00);
  m->zero = get_le32(p + 0x04);
  m->size = get_le32(p + 0x08);
  for (int i = 0; i < NVD_MAX_OBJECTS; i++) {
    const uint8_t* r = p + OFF_OBJ + 16 * i;
    m->obj[i] = {get_le32(r), get_le32(r + 4), get_le32(r + 8), get_le32(r + 12)};
  }
  m->meta_first = get_le32(p + OFF_META_FIRST);
  m->meta_sectors = get_le32(p + OFF_META_SECTORS);
  m->free_sectors = get_le32(p + OFF_FREE);
  m->crc = get_le32(p + OFF_CRC);
}

// The CRC of the meta-data bytes with the CRC field taken as zero.
uint32_t meta_crc(uint8_t* p, uint32_t size) {
  uint8_t saved[4];
  memcpy(saved, p + OFF_CRC, 4);
  memset(p + OFF_CRC, 0, 4);
  uint32_t crc = crc32(p, size);
  memcpy(p + OFF_CRC, saved, 4);
  return crc;
}

// A meta-data area whose CRC holds can still come from another build or a bad writer: every table
// entry and object record is checked before the store trusts it, so that no chain walk later leaves
// the partition, loops, or hands one sector to two objects.
bool table_consistent(const nvd_instance& n, const nvd_meta& m, const uint8_t* table) {
  uint32_t t = n.sectors, mcount = m.meta_sectors;
  auto entry = [&](uint32_t s) { return get_le32(table + 4 * s); };
  uint32_t free = 0;
  for (uint32_t s = 0; s < t; s++) {
    uint32_t e = entry(s);
    if ((s < mcount) != (e == NVD_OAT_META)) return false;
    if (e == NVD_OAT_FREE) free++;
  }
  if (free != m.free_sectors) return false;
  uint64_t used = 0;
  uint32_t last[NVD_MAX_OBJECTS];
  for (int i = 0; i < NVD_MAX_OBJECTS; i++) {
    const nvd_obj_rec& r = m.obj[i];
    last[i] = 0;
    if (r.size == 0) {
      if (r.count != 0) return false;
      continue;
    }
    if (r.count != sectors_for(r.size)) return false;
    uint32_t s = r.first;
    for (uint32_t k = 0;; k++) {
      if (s < mcount || s >= t) return false;
      uint32_t e = entry(s);
      if (k + 1 == r.count) {
        if (e != NVD_OAT_LAST) return false;
        break;
      }
      if (e == NVD_OAT_LAST || e == NVD_OAT_FREE || e == NVD_OAT_META) return false;
      s = e;
    }
    // Two chains that share a sector share their last one.
    for (int j = 0; j < i; j++)
      if (last[j] == s) return false;
    last[i] = s;
    used += r.count;
  }
  return used == uint64_t(t) - mcount - free;
}

bool meta_valid(const nvd_instance& n, uint8_t* buf) {
  nvd_meta m;
  get_meta(buf, &m);
  const nvd_meta& ram = n.meta;
  if (m.magic != ram.magic || m.zero != ram.zero || m.size != ram.size || m.meta_first != ram.meta_first ||
      m.meta_sectors != ram.meta_sectors)
    return false;
  if (m.crc != meta_crc(buf, m.size)) return false;
  return table_consistent(n, m, buf + NVD_META_BYTES);
}

int erase_partition(nvd_instance& n) { return n.ops->erase(int(n.part), int(n.erase_arg)) == 0 ? 0 : -1; }

int nvd_load_meta(nvd_instance& n) {
  uint32_t m = n.meta.meta_sectors;
  if (uint64_t(m) * NVD_SECTOR > n.part_size) return NVD_ERR_META_SIZE;
  uint8_t* buf = pool_get(m * NVD_SECTOR);
  if (!buf) return NVD_ERR_NO_MEMORY;
  int r = 0;
  if (n.ops->read(int(n.part), buf, 0, m) < 0) {
    printk("%s: can't read meta-data: %s!", name_of(n), ERASE_TEXT);
    r = erase_partition(n) < 0 ? NVD_ERR_ERASE : NVD_ERR_READ;
  } else if (!meta_valid(n, buf)) {
    printk("%s: nvd meta-data is invalid: %s!", name_of(n), ERASE_TEXT);
    r = erase_partition(n) < 0 ? NVD_ERR_ERASE : NVD_ERR_META_INVALID;
  } else {
    get_meta(buf, &n.meta);
    for (uint32_t s = 0; s < n.sectors; s++) n.oat[s] = get_le32(buf + NVD_META_BYTES + 4 * s);
  }
  pool_put(n, buf);
  return r;
}

int nvd_save_meta(nvd_instance& n) {
  uint32_t m = n.meta.meta_sectors;
  uint8_t* buf = pool_get(m * NVD_SECTOR);
  if (!buf) return NVD_ERR_NO_MEMORY;
  memset(buf, 0, m * NVD_SECTOR);
  n.meta.crc = 0;
  put_meta(n.meta, buf);
  for (uint32_t s = 0; s < n.sectors; s++) put_le32(buf + NVD_META_BYTES + 4 * s, n.oat[s]);
  n.meta.crc = crc32(buf, n.meta.size);
  put_le32(buf + OFF_CRC, n.meta.crc);
  int r = n.ops->write(int(n.part), buf, 0, m) < 0 ? NVD_ERR_META_WRITE : 0;
  pool_put(n, buf);
  return r;
}

// Empties the instance in RAM and on flash.
int reset_meta(nvd_instance& n) {
  build_empty_meta(n);
  return nvd_save_meta(n);
}

int nvd_error_handler(nvd_instance& n, int code) {
  if (code == NVD_ERR_READ || code == NVD_ERR_WRITE || code == NVD_ERR_META_WRITE) {
    printk("%s error(%d): %s and %s!", name_of(n), code, ERASE_TEXT, RESET_TEXT);
    bool ok = erase_partition(n) == 0;
    if (reset_meta(n) < 0) {
      printk("%s: nvd_error_handler: save_meta failed", name_of(n));
      ok = false;
    }
    if (!ok) printk("%s: fatal error!", name_of(n));
    return code;
  }
  // Undo what the failed change did to the RAM copy. When the flash copy itself is gone the load
  // erased the partition: the RAM copy follows it, empty.
  int r = nvd_load_meta(n);
  if (r == NVD_ERR_READ || r == NVD_ERR_META_INVALID) r = reset_meta(n);
  if (r < 0) printk("%s: fatal error!", name_of(n));
  return code;
}

// ---- Sector lists and chains ----

int free_list(nvd_instance& n, nvd_sect* head) {
  int r = 0;
  while (head) {
    nvd_sect* next = head->next;
    if (rel_mpf(n.mpf, head) != E_OK) {
      printk("%s: rel_mpf failed", name_of(n));
      r = NVD_ERR_LIST;
    }
    head = next;
  }
  return r;
}

// The sectors of an object's chain, in chain order.
int list_chain(nvd_instance& n, const nvd_obj_rec& rec, nvd_sect** out) {
  *out = nullptr;
  nvd_sect** tail = out;
  uint32_t s = rec.first;
  for (uint32_t k = 0; k < rec.count; k++) {
    VP blk = nullptr;
    if (pget_mpf(n.mpf, &blk) != E_OK) {
      printk("%s: pget_mpf failed", name_of(n));
      free_list(n, *out);
      *out = nullptr;
      return NVD_ERR_NO_MEMORY;
    }
    nvd_sect* e = static_cast<nvd_sect*>(blk);
    e->next = nullptr;
    e->sector = s;
    *tail = e;
    tail = &e->next;
    s = n.oat[s];
  }
  return 0;
}

void free_chain(nvd_instance& n, nvd_obj_rec* rec) {
  uint32_t s = rec->first;
  for (uint32_t k = 0; k < rec->count && s < n.sectors; k++) {
    uint32_t next = n.oat[s];
    n.oat[s] = NVD_OAT_FREE;
    n.meta.free_sectors++;
    s = next;
  }
  *rec = {};
}

// Runs fn on the sector list of an object's chain, and gives the list back.
template <typename F>
int with_chain(nvd_instance& n, const nvd_obj_rec& rec, F fn) {
  nvd_sect* list = nullptr;
  int r = list_chain(n, rec, &list);
  if (r == 0) r = fn(list);
  int lr = free_list(n, list);
  return r == 0 ? lr : r;
}

// Calls fn(first sector, sector count, index of the first within the object) for every run of
// consecutive sectors of the list but its last sector, then fn for the last sector alone.
template <typename F>
int for_each_run(nvd_sect* list, F fn) {
  uint32_t index = 0;
  for (nvd_sect* s = list; s;) {
    if (!s->next) return fn(s->sector, 1u, index, true);
    nvd_sect* e = s;
    uint32_t len = 1;
    while (e->next->next && e->next->sector == e->sector + 1) {
      e = e->next;
      len++;
    }
    int r = fn(s->sector, len, index, false);
    if (r < 0) return r;
    index += len;
    s = e->next;
  }
  return 0;
}

// The object's bytes onto its sectors; the last sector is written from a zero-padded copy, so the
// caller's buffer is never read past its size.
int write_data(nvd_instance& n, nvd_sect* list, const uint8_t* buf, uint32_t size) {
  uint8_t* pad = pool_get(NVD_SECTOR);
  if (!pad) return NVD_ERR_NO_MEMORY;
  int r = for_each_run(list, [&](uint32_t sector, uint32_t len, uint32_t index, bool last) {
    const uint8_t* src = buf + uint64_t(index) * NVD_SECTOR;
    if (last) {
      memset(pad, 0, NVD_SECTOR);
      memcpy(pad, src, size - index * NVD_SECTOR);
      src = pad;
    }
    return n.ops->write(int(n.part), src, sector, len) < 0 ? NVD_ERR_WRITE : 0;
  });
  pool_put(n, pad);
  return r;
}

int read_data(nvd_instance& n, nvd_sect* list, uint8_t* buf, uint32_t size) {
  uint8_t* one = pool_get(NVD_SECTOR);
  if (!one) return NVD_ERR_NO_MEMORY;
  int r = for_each_run(list, [&](uint32_t sector, uint32_t len, uint32_t index, bool last) {
    uint8_t* dst = last ? one : buf + uint64_t(index) * NVD_SECTOR;
    if (n.ops->read(int(n.part), dst, sector, len) < 0) return NVD_ERR_READ;
    if (last) memcpy(buf + uint64_t(index) * NVD_SECTOR, one, size - index * NVD_SECTOR);
    return 0;
  });
  pool_put(n, one);
  return r;
}

int nvd_add_object(nvd_instance& n, int id, const uint8_t* buf, uint32_t size) {
  uint32_t need = sectors_for(size);
  if (n.meta.free_sectors < need) {
    printk("%s: nvd_add_object: %s", name_of(n), SPACE_TEXT);
    return NVD_ERR_NO_SPACE;
  }
  // The lowest-numbered free sectors, chained in ascending order.
  nvd_obj_rec& rec = n.meta.obj[id];
  rec = {size, 0, 0, 0};
  uint32_t prev = 0;
  for (uint32_t s = n.meta.meta_sectors; s < n.sectors && rec.count < need; s++) {
    if (n.oat[s] != NVD_OAT_FREE) continue;
    if (rec.count == 0)
      rec.first = s;
    else
      n.oat[prev] = s;
    n.oat[s] = NVD_OAT_LAST;
    n.meta.free_sectors--;
    rec.count++;
    prev = s;
  }
  if (rec.count < need) {
    printk("%s: nvd_link_oat: %s", name_of(n), SPACE_TEXT);
    free_chain(n, &rec);
    return NVD_ERR_NO_MEMORY;
  }
  rec.crc = crc32(buf, size);
  int r = with_chain(n, rec, [&](nvd_sect* list) { return write_data(n, list, buf, size); });
  if (r < 0) free_chain(n, &rec);
  return r;
}

// ---- Instance set-up ----

void release(nvd_instance& n) {
  if (n.mpf > 0) del_mpf(n.mpf);
  pool_put(n, n.oat);
  pool_put(n, n.mpf_mem);
  uint32_t instance = n.instance;
  n = {};
  n.instance = instance;
}

int check_id(const nvd_instance& n, int id) {
  if (id >= 0 && id < int(n.max_objects)) return 0;
  printk("%s: %s 0~%d!", name_of(n), ID_TEXT, NVD_MAX_OBJECTS - 1);
  return NVD_ERR_ID;
}

// The instance, initialised, for a core operation; null with *r set when that fails.
nvd_instance* ready(int instance, int* r) {
  *r = nvd_init(instance);
  return *r < 0 ? nullptr : &g_nvd[instance];
}

// The same for an operation on object `id`.
nvd_instance* ready_id(int instance, int id, int* r) {
  nvd_instance* n = ready(instance, r);
  if (n && (*r = check_id(*n, id)) < 0) return nullptr;
  return n;
}

// A load names the object and its exact size.
bool stored_with_size(const nvd_instance& n, const nvd_obj_rec& rec, uint32_t size) {
  if (rec.size != 0 && rec.size == size) return true;
  printk("%s: nvd_load: %s", name_of(n), "object is not exist!");
  return false;
}

}   // namespace

const char* nvd_name(int instance) {
  switch (instance) {
    case NVD_PREF: return "nvd-pref";
    case NVD_CALIB: return "nvd-calib";
    default: return "?";
  }
}

void nvd_set_backend(int instance, const nvd_backend_ops* ops, int part, int erase_arg) {
  if (valid_instance(instance)) g_binding[instance] = {ops, part, erase_arg};
}

int nvd_is_init(int instance) { return valid_instance(instance) && g_nvd[instance].initialised; }

int nvd_init(int instance) {
  if (!valid_instance(instance)) return NVD_ERR_INSTANCE;
  nvd_instance& n = g_nvd[instance];
  if (n.initialised) return 0;
  n = {};
  n.instance = uint32_t(instance);
  int part = 0, erase_arg = 0;
  const nvd_binding& b = g_binding[instance];
  if (b.ops) {
    n.ops = b.ops;
    part = b.part;
    erase_arg = b.erase_arg;
  } else {
    n.ops = nvd_default_backend(instance, &part, &erase_arg);
  }
  n.part = uint32_t(part);
  n.erase_arg = uint32_t(erase_arg);
  int r = 0;
  if (!n.ops || (!n.ops->is_init(part) && n.ops->init(part) < 0) || !n.ops->is_init(part)) {
    r = NVD_ERR_BACKEND;
  } else {
    n.sector_size = NVD_SECTOR;
    n.max_objects = NVD_MAX_OBJECTS;
    n.sectors = n.ops->total_sectors(part);
    n.part_size = n.sectors * NVD_SECTOR;
    // The partition must hold the meta-data area and at least one sector of data.
    if (n.sectors == 0 || n.sectors > 0xffffffffu / NVD_SECTOR || nvd_meta_sectors(n.sectors) >= n.sectors)
      r = NVD_ERR_META_SIZE;
  }
  if (r == 0) {
    n.oat = reinterpret_cast<uint32_t*>(pool_get(n.sectors * 4));
    n.mpf_mem = pool_get(n.sectors * uint32_t(sizeof(nvd_sect)));
    if (!n.oat || !n.mpf_mem) {
      printk("%s: %s", name_of(n), "pget_mpl failed!");
      r = NVD_ERR_NO_MEMORY;
    }
  }
  if (r == 0) {
    T_CMPF cm{TA_TFIFO, n.sectors, UINT(sizeof(nvd_sect)), n.mpf_mem};
    ER_ID id = acre_mpf(&cm);
    if (id <= 0) {
      printk("%s: can't create mpf", name_of(n));
      r = NVD_ERR_POOL;
    } else {
      n.mpf = id;
    }
  }
  if (r == 0) {
    build_empty_meta(n);
    r = nvd_load_meta(n);
    if (r == NVD_ERR_READ || r == NVD_ERR_META_INVALID) {
      printk("%s: %s!", name_of(n), RESET_TEXT);
      r = reset_meta(n);
    }
  }
  if (r < 0) {
    release(n);
    printk("%s: nvd_init failed", nvd_name(instance));
    return r;
  }
  n.initialised = 1;
  return 0;
}

int nvd_deinit(int instance) {
  if (!valid_instance(instance)) return -1;
  nvd_instance& n = g_nvd[instance];
  if (!n.initialised) return 0;
  int r = 0;
  if (del_mpf(n.mpf) != E_OK) {
    printk("%s: del_mpf failed", name_of(n));
    r = -1;
  }
  n.mpf = 0;
  for (void* p : {static_cast<void*>(n.oat), n.mpf_mem})
    if (rel_mpl(MEM_POOL_CACHED, p) != E_OK) {
      printk("%s: %s", name_of(n), "rel_mpl failed!");
      r = -1;
    }
  n = {};
  n.instance = uint32_t(instance);
  return r;
}

int nvd_save(int instance, int id, const void* buf, uint32_t size) {
  int r;
  nvd_instance* n = ready_id(instance, id, &r);
  if (!n) return r;
  if (size == 0) return nvd_erase(instance, id);   // a size of 0 reads as "no object"
  const uint8_t* bytes = static_cast<const uint8_t*>(buf);
  nvd_obj_rec& rec = n->meta.obj[id];
  if (rec.size == size) {
    r = with_chain(*n, rec, [&](nvd_sect* list) { return write_data(*n, list, bytes, size); });
    if (r == 0) rec.crc = crc32(bytes, size);
  } else {
    if (rec.size) free_chain(*n, &rec);
    r = nvd_add_object(*n, id, bytes, size);
  }
  if (r == 0) r = nvd_save_meta(*n);
  if (r < 0) {
    r = nvd_error_handler(*n, r);
    printk("%s: nvd_save failed", name_of(*n));
  }
  return r;
}

int nvd_load(int instance, int id, void* buf, uint32_t size) {
  int r;
  nvd_instance* n = ready_id(instance, id, &r);
  if (!n) return r;
  const nvd_obj_rec rec = n->meta.obj[id];
  if (!stored_with_size(*n, rec, size)) {
    r = NVD_ERR_ABSENT;
  } else {
    r = with_chain(*n, rec, [&](nvd_sect* list) { return read_data(*n, list, static_cast<uint8_t*>(buf), size); });
    if (r == 0 && crc32(buf, size) != rec.crc) {
      printk("%s: object %d crc error!", name_of(*n), id);
      r = NVD_ERR_CRC;
    }
  }
  if (r < 0) {
    r = nvd_error_handler(*n, r);
    printk("%s: nvd_load failed", name_of(*n));
  }
  return r;
}

int nvd_load_to_file(int instance, int id, FF_FILE* file, uint32_t size) {
  int r;
  nvd_instance* n = ready_id(instance, id, &r);
  if (!n) return r;
  const nvd_obj_rec rec = n->meta.obj[id];
  if (!stored_with_size(*n, rec, size)) return nvd_error_handler(*n, NVD_ERR_ABSENT);
  uint32_t sectors = sectors_for(size);
  uint8_t* one = pool_get(NVD_SECTOR);
  uint32_t* sums = reinterpret_cast<uint32_t*>(pool_get(sectors * 4));
  if (!one || !sums) {
    pool_put(*n, one);
    pool_put(*n, sums);
    return NVD_ERR_NO_MEMORY;
  }
  // The object is read twice, its CRC checked before a byte goes to the file: a damaged object must
  // not leave its bad bytes in the caller's file, which cannot be cut back through its handle. The
  // first pass also keeps each sector's own CRC, and the second writes a sector only when it reads
  // back as it did then: a flash that reads differently the second time stops the copy at that sector
  // (with the CRC error) instead of putting its bytes into the file.
  r = with_chain(*n, rec, [&](nvd_sect* list) {
    for (int pass = 0; pass < 2; pass++) {
      uint32_t crc = crc32_init(), left = size, k = 0;
      for (nvd_sect* s = list; s && k < sectors; s = s->next, k++) {
        uint32_t part = left < NVD_SECTOR ? left : NVD_SECTOR;
        if (n->ops->read(int(n->part), one, s->sector, 1) < 0) return NVD_ERR_READ;
        uint32_t own = crc32_final(crc32_update(one, part, crc32_init()));
        if (pass == 0) sums[k] = own;
        if (pass == 1 && own != sums[k]) break;
        if (pass == 1 && ff_fwrite(one, 1, part, file) != int64_t(part)) return NVD_ERR_META_WRITE;
        crc = crc32_update(one, part, crc);
        left -= part;
      }
      if (left || crc32_final(crc) != rec.crc) {
        printk("%s: object %d crc error!", name_of(*n), id);
        return NVD_ERR_CRC;
      }
    }
    return 0;
  });
  pool_put(*n, sums);
  pool_put(*n, one);
  // A file that could not be written says nothing about the flash: only a flash read failure goes
  // to the handler that empties the instance.
  if (r < 0 && r != NVD_ERR_META_WRITE) r = nvd_error_handler(*n, r);
  if (r < 0) printk("%s: nvd_load failed", name_of(*n));
  return r;
}

int nvd_erase(int instance, int id) {
  int r;
  nvd_instance* n = ready_id(instance, id, &r);
  if (!n) return r;
  free_chain(*n, &n->meta.obj[id]);
  r = nvd_save_meta(*n);
  if (r < 0) {
    r = nvd_error_handler(*n, r);
    printk("%s: nvd_erase failed", name_of(*n));
  }
  return r;
}

int nvd_erase_entire(int instance) {
  int r;
  nvd_instance* n = ready(instance, &r);
  if (!n) return r;
  r = erase_partition(*n) < 0 ? NVD_ERR_ERASE : 0;
  int sr = reset_meta(*n);
  return r < 0 ? r : sr;
}

int nvd_get_size(int instance, int id) {
  int r;
  nvd_instance* n = ready_id(instance, id, &r);
  if (!n) return r;
  return int(n->meta.obj[id].size);
}

int nvd_dump(int instance, nvd_summary* out) {
  *out = {};
  int r;
  nvd_instance* n = ready(instance, &r);
  if (!n) return r;
  out->meta_sectors = n->meta.meta_sectors;
  out->max_objects = n->max_objects;
  out->free_sectors = n->meta.free_sectors;
  for (int i = 0; i < NVD_MAX_OBJECTS; i++) {
    out->obj[i] = n->meta.obj[i];
    if (out->obj[i].size) out->objects++;
  }
  return 0;
}

// ---- Locked interface ----

namespace {

template <typename F>
int locked(int instance, F fn) {
  if (!valid_instance(instance)) {
    printk("%s", "nvd can't get object");
    return NVD_ERR_INSTANCE;
  }
  // A stop never lands inside an operation: its buffers and sector list would stay taken, and a
  // change would stay half made in the RAM meta-data that the next change writes back.
  ff_stop_deferred whole;
  nvd_lock& l = g_lock[instance];
  bool held = false;
  if (l.enabled) {
    if (loc_mtx(l.mtx) != E_OK)
      printk("nvd_lock failure");
    else
      held = true;
  }
  int r = fn();
  if (held && unl_mtx(l.mtx) != E_OK) printk("nvd_unlock failure");
  return r;
}

}   // namespace

int nvd_init_lock(int instance) {
  if (!valid_instance(instance)) return NVD_ERR_POOL;
  nvd_lock& l = g_lock[instance];
  if (l.enabled) return 0;
  T_CMTX cm{0, 0};
  ER_ID id = acre_mtx(&cm);
  if (id <= 0) return NVD_ERR_POOL;
  l.mtx = id;
  l.enabled = 1;
  return 0;
}

int nvd_deinit_lock(int instance) {
  if (!valid_instance(instance)) return -1;
  nvd_lock& l = g_lock[instance];
  if (!l.enabled) return 0;
  l.enabled = 0;
  ER e = del_mtx(l.mtx);
  l.mtx = 0;
  return e == E_OK ? 0 : -1;
}

int nvd_obj_init(int instance) {
  return locked(instance, [&] { return nvd_init(instance); });
}
int nvd_obj_deinit(int instance) {
  return locked(instance, [&] { return nvd_deinit(instance); });
}
int nvd_obj_reinit(int instance) {
  return locked(instance, [&] {
    if (nvd_deinit(instance) < 0) printk("%s: nvd_deinit failed", nvd_name(instance));
    int r = nvd_init(instance);
    if (r < 0) printk("%s: nvd_init failed", nvd_name(instance));
    return r;
  });
}
int nvd_obj_load(int instance, int id, void* buf, uint32_t size) {
  return locked(instance, [&] { return nvd_load(instance, id, buf, size); });
}
int nvd_obj_load_to_file(int instance, int id, FF_FILE* file, uint32_t size) {
  return locked(instance, [&] { return nvd_load_to_file(instance, id, file, size); });
}
int nvd_obj_save(int instance, int id, const void* buf, uint32_t size) {
  return locked(instance, [&] { return nvd_save(instance, id, buf, size); });
}
int nvd_obj_erase(int instance, int id) {
  return locked(instance, [&] { return nvd_erase(instance, id); });
}
int nvd_obj_erase_entire(int instance) {
  return locked(instance, [&] { return nvd_erase_entire(instance); });
}
int nvd_obj_get_size(int instance, int id) {
  return locked(instance, [&] { return nvd_get_size(instance, id); });
}
int nvd_obj_dump(int instance, nvd_summary* out) {
  if (!valid_instance(instance)) *out = {};
  return locked(instance, [&] { return nvd_dump(instance, out); });
}
