// Memory cards and the SDIO card behind the SD host controller: SD standard capacity (CSD version 1),
// high capacity (CSD version 2, up to 32 GB) and extended capacity, MMC 4.x with its EXT_CSD, and an
// SDIO card that answers identification only. A memory card is a raw disk image file (sparse; read
// and written block by block with pread/pwrite), which mtools and fsck.fat read as it lies.
//
// The card runs the card-side protocol: its state machine (idle, ready, ident, stby, tran, data, rcv,
// prg, dis, btst, ina), the status bits with their clear rules, the responses framed as on the CMD line
// with their CRC7, and the time each block takes by its speed class. The host controller model moves
// frames and blocks; it never looks inside the card.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim.h"

enum sdcard_kind {
  SDCARD_SDSC = 0,   // standard capacity, up to 2 GB, byte addressed
  SDCARD_SDHC = 1,   // high capacity, above 2 GB and up to 32 GB, block addressed
  SDCARD_SDXC = 2,   // extended capacity, above 32 GB
  SDCARD_MMC = 3,    // MMC 4.x; sector addressed above 2 GB
  SDCARD_SDIO = 4,   // SDIO card, I/O only
};

struct sdcard_options {
  uint64_t size = 0;                     // bytes; 0: the image's own size. A larger size extends the image (sparse)
  bool create = true;                    // create the image when it does not exist (needs a size)
  bool sd_v1 = false;                    // SDSC of the 1.x physical layer: no CMD8, no CMD6
  bool write_protect = false;            // the socket's mechanical switch: the host reads it, the card ignores it
  int speed_class = 10;                  // sustained write rate in MB/s (0: a card without class, 1 MB/s)
  uint32_t write_bps = 0;                // overrides the rate the speed class gives
  uint32_t read_bps = 0;                 // 0: twice the write rate, at least 10 MB/s
  bool high_speed = true;                // SD: CMD6 offers high speed (50 MHz); MMC: CARD_TYPE 52 MHz
  int mmc_bus_width = 8;                 // MMC: data lines the card drives (1, 4 or 8)
  sim_time_t ready_after = 5 * SIM_MS;   // power-up initialisation time before ACMD41/CMD1/CMD5 report ready
  uint32_t serial = 0x20261216u;
  uint8_t sdio_functions = 1;   // SDIO: I/O functions besides function 0 (1-7)
};

struct sdcard;

// Opens (and creates or extends) the image; nullptr with a reason on failure.
// The kind of memory card an image of this many bytes makes: standard capacity up to 2 GB, high
// capacity up to 32 GB, extended capacity above.
sdcard_kind sdcard_kind_for_size(uint64_t bytes);
sdcard* sdcard_open(const std::string& path, sdcard_kind kind, const sdcard_options& opt, std::string* error);
void sdcard_close(sdcard* card);

// --- The bus side, used by the host controller model ---

// What the card sees of the bus when a command or a block goes out.
struct sdcard_bus {
  uint32_t clock_hz;
  int width;   // data lines the host uses: 1, 4 or 8
  int lines;   // data lines the socket carries between host and card
};

// A response frame as on the CMD line, first bit first: 48 bits in bytes 0-5, or 136 bits in 0-16.
struct sdcard_response {
  bool answered = false;
  bool long_frame = false;
  uint8_t frame[17] = {};
  sim_time_t busy = 0;   // R1b: how long the card holds DAT0 low after the response
};

// One command frame. The card answers or stays silent (illegal command, wrong state, no power...).
void sdcard_command(sdcard* card, uint8_t index, uint32_t arg, const sdcard_bus& bus, sdcard_response* out);

// The data phase of the last command. Blocks move one at a time; each call returns the card's own
// time for the block (access, programming), which the host sets against the bus time.
enum sdcard_data_result { SDCARD_DATA_OK = 0, SDCARD_DATA_TIMEOUT, SDCARD_DATA_CRC };
enum sdcard_data_dir { SDCARD_NO_DATA = 0, SDCARD_DATA_TO_HOST, SDCARD_DATA_FROM_HOST };
sdcard_data_dir sdcard_data_pending(const sdcard* card);
sdcard_data_result sdcard_read_block(sdcard* card, uint8_t* buf, uint32_t len, const sdcard_bus& bus,
                                     sim_time_t* card_time);
// Writes take two steps, as on the bus: the block goes in (CRC status back), then the card programs
// it. A block is on the medium only once sdcard_program_block returns OK.
sdcard_data_result sdcard_write_block(sdcard* card, const uint8_t* buf, uint32_t len, const sdcard_bus& bus,
                                      sim_time_t* card_time);
sdcard_data_result sdcard_program_block(sdcard* card);

void sdcard_power(sdcard* card, bool on);   // off loses every state; on starts from idle
bool sdcard_powered(const sdcard* card);
bool sdcard_write_protect_switch(const sdcard* card);
sdcard_kind sdcard_kind_of(const sdcard* card);

// --- Test interface ---

// Frames the card answers with carry the CRC7 and end bit of the SD bus, over bytes [0, n).
uint8_t sdcard_crc7(const uint8_t* bytes, size_t n);

void sdcard_set_write_protect_switch(sdcard* card, bool on);
// The card's own temporary write protection (CSD TMP_WRITE_PROTECT): writes answer WP_VIOLATION and
// program nothing.
void sdcard_set_temporary_write_protect(sdcard* card, bool on);
void sdcard_set_speed(sdcard* card, uint32_t write_bps, uint32_t read_bps);

enum sdcard_fault_kind {
  SDCARD_FAULT_NO_RESPONSE = 1,   // the card stays silent: the host sees a response time-out
  SDCARD_FAULT_RESPONSE_CRC,      // the response's CRC7 is wrong
  SDCARD_FAULT_DATA_CRC,          // a block read goes out with a bad CRC; a block written is refused
  SDCARD_FAULT_DATA_TIMEOUT,      // a block never comes (read) or the card never leaves busy (write)
};
// The next 'count' commands with 'index' (-1: any; ACMDs are 64 + n) or data blocks get the fault.
void sdcard_inject(sdcard* card, sdcard_fault_kind kind, int index, int count);
// Power is lost once 'n' more blocks are programmed: exactly those reach the image, then the card is
// dead (answers nothing) until it is powered off and on. With stop_board the board run ends there too.
void sdcard_cut_power_after_writes(sdcard* card, uint64_t n, bool stop_board);

// Every command the card took, in order (ACMDs with app set), with the blocks of its data phase.
struct sdcard_trace_entry {
  sim_time_t time;
  bool app;
  uint8_t index;
  uint32_t arg;
  uint32_t blocks;   // blocks read or programmed by this command's data phase
};
const std::vector<sdcard_trace_entry>& sdcard_trace(const sdcard* card);
void sdcard_trace_clear(sdcard* card);

// The card's registers as it sends them (most significant byte first), for tests to check a driver's
// decoding against.
struct sdcard_registers {
  uint8_t cid[16];
  uint8_t csd[16];
  uint8_t scr[8];
  uint32_t ocr;
  uint16_t rca;
  uint8_t ext_csd[512];
  int state;   // CURRENT_STATE code (0 idle ... 8 dis, 9 btst, 15 inactive)
  int bus_width;
  bool high_speed;
};
void sdcard_get_registers(const sdcard* card, sdcard_registers* out);
// A card whose registers say what its maker wrote into them rather than what its kind and size make:
// from now on it sends these CID, CSD, SCR and (an MMC card) EXT_CSD, the CRC7 byte of CID and CSD put
// right as its controller would, and answers ACMD41 or CMD1 with this high-capacity bit (ccs 0 or 1;
// -1 keeps its kind's). Its medium and the addressing it applies itself stay its own. An SDIO card
// keeps its answers.
void sdcard_set_registers(sdcard* card, const uint8_t cid[16], const uint8_t csd[16], const uint8_t scr[8],
                          const uint8_t* ext_csd512, int ccs);
uint64_t sdcard_capacity(const sdcard* card);   // bytes the host can address
uint64_t sdcard_blocks_programmed(const sdcard* card);
// The chip's boot ROM reading the card it boots from (its own identification and transfers are not
// modelled): 'count' blocks from block 'first' into out, with the simulated time they take on the
// bus. False for a powered-off or dead card, or blocks past its end.
bool sdcard_boot_read(sdcard* card, uint64_t first, uint32_t count, uint8_t* out, sim_time_t* took);

// The board's sockets: slot 0 the card socket, slot 1 the SDIO socket. Insertion opens the image and
// puts the card in the slot of the SD host controller (replacing one already there); ejection takes it
// out and closes it. Return 0, or -1 with a reason on stderr.
int sdcard_insert(int slot, const std::string& path, sdcard_kind kind, const sdcard_options& opt);
int sdcard_eject(int slot);
sdcard* sdcard_in_slot(int slot);
// The event script's card verbs: card_insert, card_eject, card_wp (the host controller registers them).
void sdcard_register_verbs();
