// The storage task, the card debouncer and the flusher: the three small tasks that keep the drives
// in step with the hardware. Messages are (slot << 16) | event, event 1 insert or 2 eject.
#pragma once

#include <cstdint>

constexpr int STK_SLOTS = 13;
constexpr int DEBOU_RECORDS = 8;
constexpr uint32_t DEBOU_THRESHOLD_MS = 1500;
constexpr uint32_t DEBOU_EJECT_ALARM_MS = 1500;
constexpr uint32_t STK_SD_HOLD_MS = 550;
constexpr uint32_t FLUSHER_PERIOD_MS = 1000;
constexpr uint32_t FLUSHER_IDLE_MS = 1000;

enum : uint32_t { STK_INSERT = 1, STK_EJECT = 2 };

inline uint32_t stk_word(int slot, uint32_t event) { return (uint32_t(slot) << 16) | event; }

// What the storage task does to bring a slot's medium up or down, filled by the slot's driver. up
// runs when the medium appeared (its result is not an event: a failed bring-up still reports the
// medium as ready, with a drive that has no usable file system); down when it went away.
struct stk_medium_ops {
  int (*up)(int slot);
  void (*down)(int slot);
};

void stk_init();
int stk_post(uint32_t word, int from_interrupt);
int stk_post_insert(int slot);
void stk_set_hold(int slot, uint32_t ms);
void stk_set_medium_ops(int slot, const stk_medium_ops* ops);

struct debou_slot {
  char name[16];
  uint32_t index;
  uint16_t insert_alarm, eject_alarm;
  uint32_t threshold;
  uint32_t eject_time;
  uint32_t last_insert;
  uint8_t mesg;
  uint8_t enable;
};

void debou_init();
int debou_post(uint32_t word, int from_interrupt);
void debou_set_enable(int slot, int flag);
void debou_set_mesg(int slot, int flag);
void debou_set_thresh(int slot, uint32_t ms);
void debou_set_ejalm(int slot, uint32_t ms);

struct flusher_request {
  int slot;
  const uint8_t* buffer;
  uint32_t first;
  uint32_t count;
};
typedef void (*flusher_callback)(uint32_t flag);

void flusher_init();
// The idle clock of a drive: clear 0 records now as its last write, non-zero forgets it.
void flusher_mark(int slot, int clear);
int flusher_post(flusher_request* request, int from_interrupt);
void flusher_set_callback(int drive, flusher_callback fn);
