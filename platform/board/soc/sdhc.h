// The SD host controller (register page 0x60002000): commands with their response checks, SDMA data
// transfers that pause at each buffer boundary, automatic CMD12, write-1-to-clear interrupt status
// with status and signal enables, the controller interrupt (line 18) and the slot-0 card-detect
// interrupt (line 24). Two slots share its pins: slot 0 the card socket, slot 1 the SDIO socket.
//
// The pins are also the NAND controller's: the flash-I/O DMA selection on the NAND controller's page
// (0x60001000, soc/nandc) routes them, so a bench of this host attaches that controller too.
#pragma once

#include <cstdint>

struct sdcard;

constexpr uint32_t SDHC_BASE = 0x60002000u;
constexpr uint32_t SDHC_PAGE_SIZE = 0x1000u;
constexpr uint32_t FIO_BASE = 0x60001000u;
constexpr int SDHC_IRQ_LINE = 18;      // controller interrupt, level
constexpr int SDHC_CD_IRQ_LINE = 24;   // slot-0 card-detect change: the line follows the detect pin
constexpr int SDHC_CD_GPIO = 67;       // slot-0 card detect: low with a card in
constexpr int SDHC_POWER_GPIO = 76;    // slot-0 supply switch: high powers the card
constexpr int SDHC_SLOTS = 2;
constexpr uint32_t SDHC_DEFAULT_BASE_HZ = 48000000u;
// The card of the board directory: a raw disk image (mtools and fsck.fat read it as it lies) that is in
// the card socket from power-on when the file exists.
constexpr const char* SDHC_BOARD_CARD_IMAGE = "sdcard.img";

// Maps the controller and registers the card verbs of the event
// script. Cards already in the sockets stay; an empty card socket takes the board directory's card.
void sdhc_attach();

// Sockets. Insertion and removal of slot 0 drive the card-detect pin, its interrupt line and the
// insertion/removal status. A card taken out is handed back to the caller.
void sdhc_socket_insert(int slot, sdcard* card);
sdcard* sdhc_socket_remove(int slot);
sdcard* sdhc_socket_card(int slot);

// What the GPIO block sees of the sockets: the card-detect pin level (slot 0 is GPIO 67: 0 with a card
// in, 1 with the socket empty) and the slot's supply switch (slot 0 is GPIO 76, driven high for
// power). The detect switch drives GPIO 67 of the GPIO model, and GPIO 76's level switches slot 0's
// supply (sdhc_set_slot_power, which a bench without the GPIO model may call itself). A socket is
// powered until its supply is first switched off.
int sdhc_card_detect_level(int slot);
void sdhc_set_slot_power(int slot, bool on);
bool sdhc_slot_power(int slot);

// Test interface.
void sdhc_set_base_clock(uint32_t hz);           // the SD clock from the clock generator
uint32_t sdhc_card_clock_hz();                   // what the card sees now (0 when gated off)
void sdhc_set_data_lines(int slot, int lines);   // data lines the socket carries (default 4)
bool sdhc_irq_level();                           // what the controller drives on line 18
// Called whenever line 18 changes, for test benches that deliver the interrupt without the interrupt
// controller model.
void sdhc_set_irq_observer(void (*fn)(bool level));
uint64_t sdhc_boundary_pauses();   // SDMA boundary stops so far
