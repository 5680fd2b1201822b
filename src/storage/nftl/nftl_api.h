// The flash translation layer's partition API: the rest of the system reaches the five translation-
// layer partitions (0 nftl_prf, 1 nftl_cal, 2 nftl_raw, 3 nftl_stg, 4 nftl_stg2) only through these
// calls, each under its partition's mutex. Sectors are 512 bytes.
#pragma once

#include <cstdint>

constexpr int NFTL_PARTS = 5;
enum : int { NFTL_PRF = 0, NFTL_CAL = 1, NFTL_RAW = 2, NFTL_STG = 3, NFTL_STG2 = 4 };
constexpr uint32_t NFTL_MODE_TABLE_AREA = 1u << 0;   // keep the tables in the table area

// Translation-layer codes besides the driver's -1 .. -7.
constexpr int NFTL_ERR_FATAL = -11;
constexpr int NFTL_ERR_NO_BLOCK = -12;

struct nftl_info {
  uint32_t table_first_block, table_blocks, data_first_block, data_blocks;
  uint16_t lblocks_per_zone, blocks_per_zone;
  uint32_t bad_blocks, logical_sectors, zones;
};

struct nftl_stats {
  uint32_t bad_blocks, bad_list_addr, handler_calls, prog_errors, read_errors, failed_erases;
};

struct nftl_health_rec {
  uint16_t pba, page, sector;
};

struct nftl_ctx;
nftl_ctx* nftl_api_get_part(int id);
int nftl_api_init_lock(int id);
int nftl_api_deinit_lock(int id);
int nftl_api_is_init(int id);
int nftl_api_init(int id, uint32_t mode);
int nftl_api_deinit(int id);
int nftl_api_erase_partition(int id, int mode);
int nftl_api_save_tables(int id);
int nftl_api_read(int id, uint8_t* buf, uint32_t sector, uint32_t count);
int nftl_api_write(int id, const uint8_t* buf, uint32_t sector, uint32_t count);
uint32_t nftl_api_get_total_sectors(int id);
int nftl_api_get_info(int id, nftl_info* info);
int nftl_api_reclaim_bad_blocks(int id, uint32_t class_mask);
int nftl_api_health(int id, nftl_health_rec* records, uint32_t capacity);
int nftl_api_get_stats(int id, nftl_stats* stats);
extern const char* const nftl_part_names[NFTL_PARTS];   // "nftl_prf" .. "nftl_stg2"
