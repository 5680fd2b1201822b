// The SD/MMC/SDIO card layer: the host controller driver's records and operations, the card record,
// the command layer with its error codes, and card initialisation.
#pragma once

#include <cstdint>

#include "kernel.h"

// ---- Error codes (negative results of the host and the command layer) ----
constexpr int SDMMC_ERR_NONE = 0;
constexpr int SDMMC_ERR_TIMEOUT = -1;
constexpr int SDMMC_ERR_BADCRC = -2;
constexpr int SDMMC_ERR_FAILED = -3;
constexpr int SDMMC_ERR_INVALID = -4;
constexpr int SDMMC_ERR_UNUSABLE = -5;
constexpr int SDMMC_ERR_ISR_TIMEOUT = -10;
constexpr int SDMMC_ERR_DATA_LINE_BUSY = -11;
constexpr int SDMMC_ERR_CMD_LINE_BUSY = -12;
constexpr int SDMMC_ERR_NO_CARD = -13;
constexpr int SDMMC_ERR_CARD_STATUS = -200;   // -200 .. -218: card status bits 31 .. 13
constexpr int SDMMC_ERR_STATUS_UPDATE = -300;
constexpr int SDMMC_ERR_NO_BUFFER = -301;

const char* sdmmc_strerror(int code);

// ---- Request records ----
enum sdmmc_resp_type : uint32_t {
  SDMMC_RSP_NONE = 0,
  SDMMC_RSP_R1 = 1,
  SDMMC_RSP_R1B = 2,
  SDMMC_RSP_R2 = 3,
  SDMMC_RSP_R3 = 4,
  SDMMC_RSP_R4 = 5,
  SDMMC_RSP_R5 = 6,
  SDMMC_RSP_R5B = 7,
  SDMMC_RSP_R6 = 8,
  SDMMC_RSP_R7 = 9,
};

struct sdmmc_cmd_t {
  uint32_t opcode;
  uint32_t arg;
  uint32_t resp[4];   // most significant word first
  uint32_t resp_type;
  uint32_t retries;
  uint32_t timeout;   // ms
  int32_t error;
};

constexpr uint32_t SDMMC_DATA_WRITE = 1u << 1;
constexpr uint32_t SDMMC_DATA_4BIT = 1u << 3;
constexpr uint32_t SDMMC_DATA_8BIT = 1u << 4;
constexpr uint32_t SDMMC_DATA_HIGHSPEED = 1u << 5;

struct sdmmc_data_t {
  void* buf;
  uint32_t timeout_ns;
  uint32_t timeout_clks;
  uint32_t blksz;
  uint32_t blocks;
  int32_t error;
  uint32_t flags;
  uint32_t bytes_xfered;
};

struct sdmmc_req_t {
  sdmmc_cmd_t* cmd;
  sdmmc_cmd_t* stop;
  sdmmc_data_t* data;
};

struct sdmmc_ios_t {
  uint32_t clock;          // kHz; 0 = card clock off
  uint32_t actual_clock;   // Hz
  uint16_t vdd;            // OCR bit index; 0 = supply off
  uint8_t bus_width;
  uint8_t power_mode;   // 0 off, non-zero on
};

// ---- Card record ----
struct sdmmc_cid_t {
  uint8_t mid;
  uint16_t oid;
  uint8_t pnm[6];
  uint32_t psn;
  uint8_t year;
  uint8_t month;
};

struct sdmmc_csd_t {
  uint8_t csd_structure, spec_vers, taac, nsac, tran_speed;
  uint16_t ccc;
  uint8_t read_bl_len, read_bl_partial, write_blk_misalign, read_blk_misalign, dsr_imp;
  uint32_t c_size;
  uint8_t vdd_r_curr_min, vdd_r_curr_max, vdd_w_curr_min, vdd_w_curr_max, c_size_mult;
  uint8_t erase_blk_en, sector_size, wp_grp_size, wp_grp_enable, r2w_factor, write_bl_len, write_bl_partial;
  uint8_t file_format_grp, copy, perm_write_protect, tmp_write_protect, file_format;
};

struct sdmmc_slot_t {
  uint8_t slot;
  uint32_t ocr;
  sdmmc_cid_t cid;
  sdmmc_csd_t csd;
  uint8_t ext_csd[512];
  uint16_t rca;
  uint8_t sdio_funcs;
  uint8_t sdio_mem_present;
  uint32_t cis_ptr[8];
  uint32_t taac_ns;
  uint32_t nsac_clks;
  uint32_t max_rate;
  uint64_t capacity;
  uint32_t bustest_failed;   // bit 0 the 4-bit test failed, bit 1 the 8-bit test
  int32_t desired_clock;     // kHz
  int32_t fixed_clock;       // kHz
  uint32_t bus_width;
  uint32_t high_speed;
  int32_t partition_type;
  uint32_t version2;
  uint32_t ccs;
  uint32_t block_addressed;
  uint32_t mmc_sector_mode;
  uint32_t attempts;
  uint8_t present, write_protected, suspended, initialised, is_mmc, is_sd, is_sdio;
  uint32_t last_status;
  uint8_t in_flight;
  uint8_t recovering;   // a failed transfer's re-identification runs: its own failures end it
  uint8_t lost;         // a re-identification failed: the card answers no transfer command until one succeeds
};

// ---- Host ----
struct sdmmc_host_t;
struct sdmmc_host_ops {
  int (*card_present)(sdmmc_host_t* host, int slot);
  int (*write_protect)(sdmmc_host_t* host, int slot);
  void (*request)(sdmmc_host_t* host, int slot, sdmmc_req_t* req);
  void (*reset_lines)(sdmmc_host_t* host);
  void (*set_ios)(sdmmc_host_t* host, sdmmc_ios_t* ios, int slot);
  int (*power_off)(sdmmc_host_t* host, int slot);
  int (*reset_all)(sdmmc_host_t* host, int slot);
};

struct sdmmc_host_t {
  int32_t index;
  sdmmc_ios_t ios;
  sdmmc_slot_t slots[2];
  uint32_t nslots;
  uint16_t selected_rca;
  sdmmc_req_t* cur_req;
  ID cur_task;   // whose request cur_req is (0: none, or not a task's)
  ID flag;
  sdmmc_host_ops ops;
};

// Event-flag bits of a host.
constexpr FLGPTN SDQUV_EV_CMD = 1u << 0;
constexpr FLGPTN SDQUV_EV_DATA = 1u << 1;

// ---- Host controller driver ----
void sdquv_host_init(int index);
int sdquv_card_present(sdmmc_host_t* host, int slot);
int sdquv_write_protect(sdmmc_host_t* host, int slot);
void sdquv_request(sdmmc_host_t* host, int slot, sdmmc_req_t* req);
void sdquv_reset_lines(sdmmc_host_t* host);
void sdquv_set_ios(sdmmc_host_t* host, sdmmc_ios_t* ios, int slot);
int sdquv_power_off(sdmmc_host_t* host, int slot);
int sdquv_reset_all(sdmmc_host_t* host, int slot);
void sdquv_wait_reg(uint32_t addr, uint32_t mask, int width, int cond, uint32_t value);
void sdquv_isr(void* arg);
void sdquv_cd_isr(void* arg);

// ---- Command layer ----
int sdmmc_do_request(sdmmc_host_t* host, sdmmc_slot_t* card, sdmmc_req_t* req);
// Time-out kinds of a slot key: identification commands, and transfers.
constexpr int SDMMC_TIMEOUT_INIT = 1, SDMMC_TIMEOUT_TRAN = 2;
int sdmmc_set_timeout(int key, int kind, uint32_t ms);
int sdmmc_get_timeout(int key, int kind, uint32_t* ms);
uint32_t sdmmc_get_bits(const uint32_t* resp, int start, int len);
uint32_t sdmmc_get_data_bits(const uint8_t* block, int block_bytes, int start, int len);
int sdmmc_slot_key(const sdmmc_host_t* host, const sdmmc_slot_t* card);
int sdmmc_slot_number(int key);

int sdmmc_go_idle_state(sdmmc_host_t* host, sdmmc_slot_t* card);
int mmc_send_op_cond(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t ocr, uint32_t* out);
int sdmmc_all_send_cid(sdmmc_host_t* host, sdmmc_slot_t* card, sdmmc_cid_t* cid);
int sdmmc_send_relative_addr(sdmmc_host_t* host, sdmmc_slot_t* card, uint16_t* rca);
int sdio_send_op_cond(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t ocr, uint32_t* ready, uint32_t* nfuncs,
                      uint32_t* mem, uint32_t* ocr_out);
int sd_switch_func(sdmmc_host_t* host, sdmmc_slot_t* card, int mode, int group2, int group1, uint8_t* buf64);
int mmc_switch(sdmmc_host_t* host, sdmmc_slot_t* card, int access, int index, int value, int cmdset);
int sdmmc_select_card(sdmmc_host_t* host, sdmmc_slot_t* card);
int sd_send_if_cond(sdmmc_host_t* host, sdmmc_slot_t* card);
int mmc_send_ext_csd(sdmmc_host_t* host, sdmmc_slot_t* card, uint8_t* buf512);
int sdmmc_send_csd(sdmmc_host_t* host, sdmmc_slot_t* card, sdmmc_csd_t* csd);
int sdmmc_stop_transmission(sdmmc_host_t* host, sdmmc_slot_t* card);
int sdmmc_send_status(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t* status);
int mmc_bustest_r(sdmmc_host_t* host, sdmmc_slot_t* card, uint8_t* buf, uint32_t len);
int mmc_bustest_w(sdmmc_host_t* host, sdmmc_slot_t* card, uint8_t* buf, uint32_t len);
int sdmmc_set_blocklen(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t len);
int sdmmc_read_single_block(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t addr, uint8_t* buf);
int sdmmc_read_multiple_block(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t addr, uint32_t count, uint8_t* buf);
int sdmmc_write_block(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t addr, const uint8_t* buf);
int sdmmc_write_multiple_block(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t addr, uint32_t count,
                               const uint8_t* buf);
int sdio_rw_direct(sdmmc_host_t* host, sdmmc_slot_t* card, int mode, int func, uint32_t reg, uint8_t* data);
int sd_app_set_bus_width(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t width);
int sd_app_set_wr_blk_erase_count(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t count);
int sd_app_send_op_cond(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t arg, uint32_t* ocr);
int sd_app_set_clr_card_detect(sdmmc_host_t* host, sdmmc_slot_t* card, uint32_t value);

// ---- Card initialisation ----
void sdmmc_register_host(sdmmc_host_t* host);
sdmmc_host_t* sdmmc_get_host(int index);
// Brings up the card of card-manager slot 3 or 11 for the sector medium, which keeps it for itself: a
// host reset, then identification with 20 retries at the default clock. 0 and the card's capacity in
// bytes, or the identification's error.
int sdmmc_slot_init_card(int slot, uint64_t* capacity);
int sdmmc_init_card(sdmmc_host_t* host, sdmmc_slot_t* card, int repetitions, int clock_khz);
void sdmmc_reset_card(sdmmc_host_t* host, sdmmc_slot_t* card);
struct scardmgr_status;
int sdmmc_get_status(int host_index, int slot_index, scardmgr_status* out);
void sdmmc_decode_cid(const uint32_t* resp, sdmmc_cid_t* cid);
// ccs selects the high-capacity layout; C_SIZE is kept whole, so cards above 32 GB get their size.
void sdmmc_decode_csd(const uint32_t* resp, bool ccs, sdmmc_csd_t* csd);
void sdmmc_derive_card(sdmmc_slot_t* card);
