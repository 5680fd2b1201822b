// What the SD card layer takes from its neighbours: the shared flash-I/O unit (storage start-up), the
// interrupt, GPIO and clock drivers, the system core's utilities, and the storage task, debouncer and
// card manager. Each is defined by the subsystem that owns it.
#pragma once

#include <cstdint>

// Flash-I/O sharing: device 3 is SD slot 0, device 4 SD slot 1; lock takes the shared mutex.
int fio_select(int device, int lock);
void fio_release(int lock);

// Device drivers.
int irq_request(int line, int flags, void (*handler)(void*), void* arg);
int irq_enable(int line, void (*handler)(void*));
void irq_clear(int line, void (*handler)(void*));
void vic_set_type(int line, int type);
constexpr int VIC_BOTH_EDGES = 2;
constexpr int VIC_HIGH_LEVEL = 4;
uint32_t rct_get_sd_freq();
void rct_set_sd_divider();
constexpr int GPIO_FUNC_IN = 0, GPIO_FUNC_OUT = 1, GPIO_FUNC_HW = 2;
void gpio_set_func(int pin, int func);
void gpio_set(int pin);
void gpio_clr(int pin);
void gpio_get(int pin, uint16_t* level);

// System core.
int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int bp_exists(const char* key, const char* value);
int bp_get_count(const char* key);
const char* bp_get_value(const char* key, int index);
int get_align_buf(void** aligned, void** raw, uint32_t size, uint32_t align, int cached);
int rel_align_buf(void* raw, int cached);

// Storage task, debouncer and card manager. The words are (slot << 16) | event, 1 insert, 2 eject.
int stk_post(uint32_t word, int from_interrupt);
int debou_post(uint32_t word, int from_interrupt);
int scardmgr_log_ioerr(int slot, int code, const char* text);
// Flash-I/O sharing: whether a slot is kept by the sector-media boot (0: the card layer brings it up).
int fio_slot_reserved(int slot, int flag);
// The card slot the sector-media boot keeps for itself, or -1.
int fio_boot_slot();
// The sector medium's storage partition (first sector, sectors) on the card the system started from,
// when it is set up: the part of that card the file system and the card manager see.
bool sm_boot_storage(uint32_t* first, uint32_t* sectors);
// The flusher's idle clock of a card-manager slot: 1 clears the last-write time, 0 sets it to now.
void flusher_mark(int slot, int clear);
