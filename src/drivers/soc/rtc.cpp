// RTC driver and the cached clock. Every clock function runs under one priority-inheritance mutex, so
// readers in several tasks see one consistent record; none may run in an interrupt handler.
#include "rtc.h"

#include <cstring>

#include "drv_print.h"
#include "io.h"

namespace {

// Power-controller registers (page 0x7000d000, shared with the ADC).
constexpr uint32_t PWC_BASE = 0x7000d000u;
constexpr uint32_t PWC_KEY0 = PWC_BASE + 0x20;
constexpr uint32_t PWC_KEY1 = PWC_BASE + 0x24;
constexpr uint32_t PWC_KEY2 = PWC_BASE + 0x28;
constexpr uint32_t PWC_ALARM_LOAD = PWC_BASE + 0x2c;
constexpr uint32_t PWC_COUNT_LOAD = PWC_BASE + 0x30;
constexpr uint32_t PWC_COUNT = PWC_BASE + 0x34;
constexpr uint32_t PWC_ALARM = PWC_BASE + 0x38;
constexpr uint32_t PWC_STATUS = PWC_BASE + 0x3c;
constexpr uint32_t PWC_STROBE = PWC_BASE + 0x40;

constexpr uint32_t PWC_WRITE_KEY = 0x50;
// The count register holds seconds in its low 31 bits and the alarm's armed flag in bit 31, so a
// raw read has to be masked before it is used as a time.
constexpr uint32_t PWC_SECONDS = 0x7fffffffu;
constexpr uint32_t PWC_ALARM_ARMED = 1u << 31;
constexpr uint32_t PWC_STATUS_KEPT = 1u << 1;

// One hour. The limit also keeps advance() simple: at most 3600 s are added, so minutes reach at
// most 119 and one carry into the hour is enough.
constexpr uint64_t CACHE_LIFE_MS = 3600000;

struct rtc_cache {
  ID mutex;
  calendar_time time;
  uint32_t stamp_high, stamp_low;   // system time in ms when filled
  uint32_t valid;
};

// offset is the clock time minus the hardware counter, modulo 2^32. It means something only while
// offset_valid is set, and only flash mode uses it.
struct rtc_flash_state {
  uint32_t flash_mode;
  uint32_t offset;
  uint32_t offset_valid;
};

rtc_cache g_cache;
rtc_flash_state g_flash;
rtc_ptb_access g_ptb;

void keys() {
  writel(PWC_KEY0, PWC_WRITE_KEY);
  writel(PWC_KEY1, PWC_WRITE_KEY);
  writel(PWC_KEY2, PWC_WRITE_KEY);
}

// Pulses the strobe that follows each round of load-register writes. Both delays block the calling
// task, so setting the time or the alarm takes several milliseconds with the mutex held.
void strobe() {
  writel(PWC_STROBE, 1);
  dly_tsk(1);
  writel(PWC_STROBE, 0);
  dly_tsk(1);
}

uint32_t counter() { return readl(PWC_COUNT) & PWC_SECONDS; }

// With no getter installed this fails with -1. Only negative results count as errors.
int ptb_read(uint8_t* block) {
  int er = g_ptb.get ? g_ptb.get(block) : -1;
  if (er < 0) printk("rtc: ptb read failed (%d)!", er);
  return er;
}

SYSTIM now_ms() {
  SYSTIM t = 0;
  get_tim(&t);
  return t;
}

void stamp_cache(SYSTIM t) {
  g_cache.stamp_high = static_cast<uint32_t>(t >> 32);
  g_cache.stamp_low = static_cast<uint32_t>(t);
}

// Fills the cache from the hardware; on failure the cache is left invalid and unstamped.
bool refill() {
  // The driver fails before it writes its output, so the previous reading survives in the cache
  // and get_time_locked() can still hand it out.
  int er = rtc_drv_get_time(&g_cache.time);
  if (er != 0) {
    g_cache.valid = 0;
    printk("__rtc_get_time failed (%d)", er);
    return false;
  }
  stamp_cache(now_ms());
  g_cache.valid = 1;
  return true;
}

// Adds whole seconds to a cached reading without crossing a day; false when the hour reaches 24.
bool advance(calendar_time* t, uint64_t s) {
  // For example, 10:59:50 plus 25 s gives 75 s, which becomes 15 s and minute 60, which becomes
  // minute 0 of hour 11: 11:00:15.
  t->sec += static_cast<int32_t>(s % 60);
  t->min += static_cast<int32_t>(s / 60);
  bool hour_carry = false;
  if (t->sec >= 60) {
    t->sec -= 60;
    t->min++;
  }
  if (t->min >= 60) {
    t->min -= 60;
    t->hour++;
    hour_carry = true;
  }
  if (t->hour >= 24) return false;
  if (hour_carry) t->wday = calendar_weekday(t->year, t->mon, t->mday);
  return true;
}

// The driver's result goes to the log, not to the caller. After a successful set the cache is
// refilled from the hardware, so readers see the new time at once.
ER set_time_locked(const calendar_time* t) {
  int er = rtc_drv_set_time(t);
  if (er != 0) {
    printk("rtc_set_time failed (%d)", er);
    return E_OK;
  }
  refill();
  return E_OK;
}

void get_time_locked(calendar_time* out) {
  SYSTIM now = now_ms();
  *out = g_cache.time;
  SYSTIM stamp = (static_cast<SYSTIM>(g_cache.stamp_high) << 32) | g_cache.stamp_low;
  // A stamp in the future (the system time was set back) counts as an old cache.
  bool stale = !g_cache.valid || now < stamp || now - stamp > CACHE_LIFE_MS;
  // Only the caller's copy is advanced. The cache keeps its original reading and stamp, so dropped
  // fractions of a second do not add up over repeated reads. A reading that would cross midnight
  // goes to the hardware instead, which supplies the new date.
  if (!stale && advance(out, (now - stamp) / 1000)) return;
  if (refill()) {
    *out = g_cache.time;
    out->wday = calendar_weekday(out->year, out->mon, out->mday);
  } else if (stale) {
    *out = g_cache.time;
  }
}

}   // namespace

// The callbacks are copied, and null removes them. In flash mode they must be installed before
// rtc_init(), which already reads the offset through them.
void rtc_set_ptb_access(const rtc_ptb_access* access) { g_ptb = access ? *access : rtc_ptb_access{}; }

ER rtc_init() {
  memset(&g_cache, 0, sizeof g_cache);
  memset(&g_flash, 0, sizeof g_flash);
  T_CMTX cmtx{TA_INHERIT, 0};
  ER_ID id = acre_mtx(&cmtx);
  g_cache.mutex = id > 0 ? id : 0;
  rtc_drv_init();
  calendar_time t;
  __rtc_get_time(&t);
  return rtc_set_time(&t);
}

ER __rtc_get_time(calendar_time* out) {
  if (!out) return E_PAR;
  loc_mtx(g_cache.mutex);
  get_time_locked(out);
  return unl_mtx(g_cache.mutex);
}

ER rtc_set_time(const calendar_time* t) {
  loc_mtx(g_cache.mutex);
  set_time_locked(t);
  return unl_mtx(g_cache.mutex);
}

// Reads and rewrites the time under one lock, so no other task can set the clock in between. It
// uses the _locked helpers because the mutex is already held.
ER rtc_resync() {
  loc_mtx(g_cache.mutex);
  calendar_time t;
  get_time_locked(&t);
  set_time_locked(&t);
  return unl_mtx(g_cache.mutex);
}

ER rtc_set_alarm(const calendar_time* t) {
  loc_mtx(g_cache.mutex);
  int er = rtc_drv_set_alarm(t);
  if (er != 0) printk("rtc_set_alarm failed (%d)", er);
  return unl_mtx(g_cache.mutex);
}

ER rtc_get_alarm(calendar_time* out) {
  loc_mtx(g_cache.mutex);
  int er = rtc_drv_get_alarm(out);
  if (er != 0) printk("rtc_get_alarm failed (%d)", er);
  return unl_mtx(g_cache.mutex);
}

int rtc_is_time_valid() { return (readl(PWC_STATUS) & PWC_STATUS_KEPT) ? 1 : 0; }

void rtc_drv_init() { rtc_drv_select_mode(bp_exists("rtc", "flash")); }

// Clearing the state drops the known offset, so the next flash-mode read fetches it from the block
// again.
void rtc_drv_select_mode(int flash) {
  g_flash = rtc_flash_state{};
  g_flash.flash_mode = flash ? 1 : 0;
  printk(flash ? "rtc in flash mode" : "rtc in pwc mode");
}

int rtc_in_flash_mode() { return static_cast<int>(g_flash.flash_mode); }

int rtc_drv_set_time(const calendar_time* t) {
  if (!t) return -1;
  uint32_t seconds = calendar_mktime(t);
  keys();
  writel(PWC_COUNT_LOAD, 0);
  strobe();
  writel(PWC_COUNT_LOAD, seconds);
  strobe();
  if (!g_flash.flash_mode) return 0;
  // Static, so it takes no stack, but calls share it: callers must hold the clock mutex, as this
  // function takes no lock itself.
  static uint8_t block[PTB_BLOCK_SIZE];
  int er = ptb_read(block);
  // The whole block is written back later, so it is read first to preserve the bytes that do not
  // belong to the clock.
  if (er < 0) return er;
  // Unsigned wrap is intended: time 1000 with counter 1002 gives 0xfffffffe, and adding that to
  // 1002 yields 1000 again.
  uint32_t offset = seconds - counter();
  block[PTB_RTC_OFFSET_LOW] = static_cast<uint8_t>(offset);
  block[PTB_RTC_OFFSET_LOW + 1] = static_cast<uint8_t>(offset >> 8);
  block[PTB_RTC_OFFSET_HIGH] = static_cast<uint8_t>(offset >> 16);
  block[PTB_RTC_OFFSET_HIGH + 1] = static_cast<uint8_t>(offset >> 24);
  er = g_ptb.set ? g_ptb.set(block) : -1;
  if (er < 0) {
    printk("rtc: ptb write failed (%d)!", er);
    return er;
  }
  // Updated only once the block is stored, so the offset in memory never runs ahead of the saved
  // one.
  g_flash.offset = offset;
  g_flash.offset_valid = 1;
  return 0;
}

int rtc_drv_get_time(calendar_time* out) {
  if (!out) return -1;
  (void)counter();
  uint32_t seconds = counter();
  if (g_flash.flash_mode) {
    if (!g_flash.offset_valid) {
      static uint8_t block[PTB_BLOCK_SIZE];
      int er = ptb_read(block);
      if (er < 0) return er;
      // Low half first, low byte first, matching rtc_drv_set_time(): bytes 0x10, 0x0e, 0, 0 give
      // 0xe10, or 3600 s.
      g_flash.offset = static_cast<uint32_t>(block[PTB_RTC_OFFSET_LOW]) |
                       static_cast<uint32_t>(block[PTB_RTC_OFFSET_LOW + 1]) << 8 |
                       static_cast<uint32_t>(block[PTB_RTC_OFFSET_HIGH]) << 16 |
                       static_cast<uint32_t>(block[PTB_RTC_OFFSET_HIGH + 1]) << 24;
      g_flash.offset_valid = 1;
    }
    seconds += g_flash.offset;
  }
  calendar_from_secs(&seconds, 0, out);
  return 0;
}

int rtc_drv_set_alarm(const calendar_time* t) {
  if (!t) return -1;
  uint32_t alarm = calendar_mktime(t);
  uint32_t now = counter();
  // An alarm equal to the current count is accepted; only an earlier one is refused, before any
  // register is written.
  if (alarm < now) {
    printk("SET ALARM TIME FAILED!!");
    return -1;
  }
  keys();
  writel(PWC_ALARM_LOAD, 0);
  writel(PWC_COUNT_LOAD, 0);
  strobe();
  writel(PWC_ALARM_LOAD, alarm);
  // The armed flag shares this register with the seconds, so arming has to reload the count saved
  // above: 0x100 is written as 0x80000100.
  writel(PWC_COUNT_LOAD, now | PWC_ALARM_ARMED);
  strobe();
  return 0;
}

int rtc_drv_get_alarm(calendar_time* out) {
  if (!out) return -1;
  uint32_t v = readl(PWC_COUNT);
  uint32_t alarm = readl(PWC_ALARM);
  // Flag and seconds come from the same read. An alarm whose second has passed counts as not set,
  // and out is then left untouched.
  if ((v & PWC_SECONDS) > alarm || !(v & PWC_ALARM_ARMED)) {
    printk("NOT SET ALARM TIME!!");
    return -1;
  }
  calendar_from_secs(&alarm, 0, out);
  return 0;
}
