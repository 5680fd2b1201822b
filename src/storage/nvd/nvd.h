// Non-volatile data objects: two small object stores, instance 0 "pref" (user preferences) and
// instance 1 "calib" (calibration data), each on a translation-layer partition of its own. An
// instance keeps, at the start of its partition, a meta-data area - the `nvd_meta` record followed by
// an allocation table of one word per 512-byte sector - under a CRC-32; objects 0-4 live in chains of
// sectors, each with its own CRC-32.
//
// On flash (little-endian, T sectors, M = ceil((108 + 4T) / 512) meta-data sectors):
//   0x00 magic 0x3044564e + (instance << 24) ("NVD0", "NVD1")   0x04 zero   0x08 size 108 + 4T
//   0x0c five object records {size (0: absent), first sector, sector count, CRC-32 of the bytes}
//   0x5c first meta-data sector (0)   0x60 M   0x64 free sectors   0x68 CRC-32 of the 108 + 4T bytes
//   with this field taken as 0; then the table: 0 free, 0xfffffffe meta-data, 0xfffffff8 the last
//   sector of an object, else the next sector of the object. The rest of sector M-1 is zero.
//
// Callers use the locked interface (nvd_obj_*); the core operations (nvd_init ...) are for a single
// task that owns both instances (the firmware update).
#pragma once

#include <cstdint>

struct FF_FILE;

constexpr int NVD_INSTANCES = 2;
enum : int { NVD_PREF = 0, NVD_CALIB = 1 };
constexpr int NVD_MAX_OBJECTS = 5;
constexpr uint32_t NVD_SECTOR = 512;
constexpr uint32_t NVD_META_BYTES = 108;
constexpr uint32_t NVD_MAGIC = 0x3044564eu;

// Allocation-table entries.
constexpr uint32_t NVD_OAT_FREE = 0;
constexpr uint32_t NVD_OAT_META = 0xfffffffeu;
constexpr uint32_t NVD_OAT_LAST = 0xfffffff8u;

// Results.
constexpr int NVD_ERR_READ = -21;
constexpr int NVD_ERR_WRITE = -22;
constexpr int NVD_ERR_META_WRITE = -23;
constexpr int NVD_ERR_NO_MEMORY = -24;
constexpr int NVD_ERR_NO_SPACE = -25;
constexpr int NVD_ERR_META_INVALID = -27;
constexpr int NVD_ERR_INSTANCE = -28;
constexpr int NVD_ERR_BACKEND = -29;
constexpr int NVD_ERR_META_SIZE = -30;
constexpr int NVD_ERR_ID = -31;
constexpr int NVD_ERR_ABSENT = -32;
constexpr int NVD_ERR_POOL = -33;
constexpr int NVD_ERR_LIST = -34;
constexpr int NVD_ERR_CRC = -60;
constexpr int NVD_ERR_ERASE = -100;

struct nvd_obj_rec {
  uint32_t size;    // bytes; 0: no object
  uint32_t first;   // first sector
  uint32_t count;   // sectors
  uint32_t crc;
};

// The RAM copy of the meta-data record (its flash form is the byte layout above).
struct nvd_meta {
  uint32_t magic;
  uint32_t zero;
  uint32_t size;
  nvd_obj_rec obj[NVD_MAX_OBJECTS];
  uint32_t meta_first;
  uint32_t meta_sectors;
  uint32_t free_sectors;
  uint32_t crc;
};

// What nvd_obj_dump gives (96 bytes).
struct nvd_summary {
  uint32_t meta_sectors;
  uint32_t max_objects;
  uint32_t objects;   // present (non-zero size)
  uint32_t free_sectors;
  nvd_obj_rec obj[NVD_MAX_OBJECTS];
};
static_assert(sizeof(nvd_summary) == 96);

// The partition under an instance: six operations on a partition number.
struct nvd_backend_ops {
  int (*is_init)(int part);
  int (*init)(int part);
  uint32_t (*total_sectors)(int part);
  int (*read)(int part, uint8_t* buf, uint32_t sector, uint32_t count);
  int (*write)(int part, const uint8_t* buf, uint32_t sector, uint32_t count);
  int (*erase)(int part, int arg);
};

// "nvd-pref", "nvd-calib"; "?" for other numbers.
const char* nvd_name(int instance);

// ---- Locked interface ----
int nvd_init_lock(int instance);
int nvd_deinit_lock(int instance);
int nvd_obj_init(int instance);
int nvd_obj_deinit(int instance);
int nvd_obj_reinit(int instance);
int nvd_obj_load(int instance, int id, void* buf, uint32_t size);
int nvd_obj_load_to_file(int instance, int id, FF_FILE* file, uint32_t size);
int nvd_obj_save(int instance, int id, const void* buf, uint32_t size);
int nvd_obj_erase(int instance, int id);
int nvd_obj_erase_entire(int instance);
int nvd_obj_get_size(int instance, int id);   // size, 0 when absent, or negative
int nvd_obj_dump(int instance, nvd_summary* out);

// ---- Core operations (no lock) ----
int nvd_init(int instance);
int nvd_deinit(int instance);
int nvd_is_init(int instance);
int nvd_load(int instance, int id, void* buf, uint32_t size);
int nvd_load_to_file(int instance, int id, FF_FILE* file, uint32_t size);
int nvd_save(int instance, int id, const void* buf, uint32_t size);
int nvd_erase(int instance, int id);
// Erases the partition whole and starts the instance empty.
int nvd_erase_entire(int instance);
int nvd_get_size(int instance, int id);
int nvd_dump(int instance, nvd_summary* out);

// The sector count M of the meta-data area of a partition of `sectors` sectors.
inline uint32_t nvd_meta_sectors(uint32_t sectors) {
  return uint32_t((uint64_t(NVD_META_BYTES) + 4ull * sectors + NVD_SECTOR - 1) / NVD_SECTOR);
}

// Test interface: puts an instance on another partition (takes effect at its next initialisation).
void nvd_set_backend(int instance, const nvd_backend_ops* ops, int part, int erase_arg);
