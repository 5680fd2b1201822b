// Where each instance lives: instance 0 on the translation-layer partition of the preferences
// (nftl_prf), 1 on that of the calibration data (nftl_cal). The partitions are opened without a table
// area; an erase is the translation layer's plain erase of every good block (mode 1). A system started
// from a card keeps both on the card's prf and cal partitions instead, as it keeps its programs there.
#include "src/storage/nftl/nftl_api.h"
#include "src/storage/nvd/nvd.h"
#include "src/storage/sm.h"

namespace {

constexpr int NVD_NFTL_ERASE = 1;

int nftl_is_init(int part) { return nftl_api_is_init(part); }
int nftl_start(int part) { return nftl_api_init(part, 0); }
uint32_t nftl_sectors(int part) { return nftl_api_get_total_sectors(part); }
int nftl_read(int part, uint8_t* buf, uint32_t sector, uint32_t count) {
  return nftl_api_read(part, buf, sector, count);
}
int nftl_write(int part, const uint8_t* buf, uint32_t sector, uint32_t count) {
  return nftl_api_write(part, buf, sector, count);
}
int nftl_erase(int part, int mode) { return nftl_api_erase_partition(part, mode); }

const nvd_backend_ops nvd_nftl_ops = {nftl_is_init, nftl_start, nftl_sectors, nftl_read, nftl_write, nftl_erase};

// The sector medium is set up once at start-up, before any instance: nothing to start here.
int sm_ready(int) { return sm_is_init() ? 1 : 0; }
int sm_start(int) { return sm_is_init() ? 0 : -1; }
uint32_t sm_sectors(int part) { return sm_get_part_sectors(part); }
int sm_read(int part, uint8_t* buf, uint32_t sector, uint32_t count) { return sm_part_read(part, buf, sector, count); }
int sm_write(int part, const uint8_t* buf, uint32_t sector, uint32_t count) {
  return sm_part_write(part, buf, sector, count);
}
int sm_erase(int part, int arg) { return sm_part_erase(part, arg); }

const nvd_backend_ops nvd_sm_ops = {sm_ready, sm_start, sm_sectors, sm_read, sm_write, sm_erase};

}   // namespace

const nvd_backend_ops* nvd_default_backend(int instance, int* part, int* erase_arg) {
  if (sm_is_boot_medium()) {
    *part = instance == NVD_PREF ? SM_PART_PRF : SM_PART_CAL;
    *erase_arg = 0;
    return &nvd_sm_ops;
  }
  *part = instance == NVD_PREF ? NFTL_PRF : NFTL_CAL;
  *erase_arg = NVD_NFTL_ERASE;
  return &nvd_nftl_ops;
}
