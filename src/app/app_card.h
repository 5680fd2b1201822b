// Storage cards: the slots the application knows, the card check after an insertion, the write test,
// removals, readiness for recording, formats and the card icon.
#pragma once

#include <cstdint>

// The maker's marker file in a card's root: a card that carries it (with bytes in it) names its drive
// in sys_status.marker_drive and posts 0x40050003, which asks for the firmware update (application 13):
// the marker is the firmware file itself, as `firmfl prog` reads it.
constexpr const char* APP_MARKER_FILE = "firmware.bin";

void app_card_listener(int slot, int event);
int app_probe_card_slot(int slot);
int app_card_event_priority(uint32_t word);
// The slot's flags in sys_status (null for a slot outside the table) and its identifier (slot + 1, 0
// outside the table).
uint8_t app_get_card_slot_flags(int slot, uint8_t** inserted, uint8_t** pending);
int app_get_pending_card_slot(uint8_t* id);
// -6 slot outside the table, -7 no card, -8 status error, -9 invalid card, -10 unsupported format,
// -12 put off, -2 not formatted, -3 internal drive too small; the write test's -1 and -2; 0 ready.
int app_check_card(int slot);
int app_card_write_test(char letter);
int app_check_internal_drive();
int app_card_removed(int slot);
int app_refresh_card_state();
// 0, or -1 no drive, -2 not formatted, -9 invalid, -10 unsupported, -4 under 12,288 KB free, -5 no room
// for the pre-recording.
int app_check_record_ready();
int app_format_active_drive();
int app_format_internal_drive();
void app_post_card_messages();
uint32_t app_card_post_flags();
void app_show_card_icon(int force);
void app_card_slot_setup();
// Probes every slot by priority (3, 8, 4, 11, 2, 0): each present card is posted as an insertion.
void app_probe_all_slots();
// At start: the card manager's events reach the application, and the cards already in are probed.
void app_card_start();
// Back to the state of a start (tests).
void app_card_reset();
