// The real-time clock: the power controller's seconds counter, trusted as it is (power-controller
// mode) or corrected by an offset kept in the partition-table block on flash (flash mode, boot
// parameter rtc=flash), and a cached clock above it that goes back to the hardware at most once an
// hour and at each day change.
#pragma once

#include <cstdint>

#include "calendar.h"
#include "kernel.h"

constexpr int PTB_BLOCK_SIZE = 2048;
// Where the flash-mode offset lives in the partition-table block: low and high 16 bits, little-endian.
constexpr int PTB_RTC_OFFSET_LOW = 0x302;
constexpr int PTB_RTC_OFFSET_HIGH = 0x38a;

// The partition-table block access of the storage layer (0 or a negative error).
struct rtc_ptb_access {
  int (*get)(uint8_t* block);
  int (*set)(const uint8_t* block);
};
void rtc_set_ptb_access(const rtc_ptb_access* access);

// Clock.
ER rtc_init();
ER __rtc_get_time(calendar_time* out);
ER rtc_set_time(const calendar_time* t);
ER rtc_resync();
ER rtc_set_alarm(const calendar_time* t);
ER rtc_get_alarm(calendar_time* out);
int rtc_is_time_valid();

// Driver.
void rtc_drv_init();
// The mode rtc_drv_init takes from the boot parameter, chosen directly; the offset is read again.
void rtc_drv_select_mode(int flash);
int rtc_drv_set_time(const calendar_time* t);
int rtc_drv_get_time(calendar_time* out);
int rtc_drv_set_alarm(const calendar_time* t);
int rtc_drv_get_alarm(calendar_time* out);
int rtc_in_flash_mode();
