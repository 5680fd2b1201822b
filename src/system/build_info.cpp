// Build information and the start-up reports. Everything printed here goes through the disabled
// debug print.
#include "build_info.h"

#include <cstring>

#include "kernel.h"
#include "memmap.h"
#include "printk.h"

#ifndef CAM_BUILD_TEXT
// A build may define its own text; it must be a string literal, because build_info_init joins it
// to the compiler's date and time by literal concatenation.
#define CAM_BUILD_TEXT "camera"
#endif

cpu_id_t cpu_id;

namespace {

// Zero until build_info_init runs, so before that the count is 0 and each lookup by name finds
// nothing.
build_info_t build_info;

// The processor core of this chip reports these in its identification and cache-type registers.
constexpr uint32_t CPU_ID_REGISTER = 0x41069265u;
constexpr uint32_t CPU_CACHE_TYPE = 0x1d152192u;

// build_info_init fills entries 0 and 1 by position, so those two names must keep their places.
const char* const record_names[BUILD_INFO_RECORDS] = {"ruzoro", "prkv4",  "prfile", "prfile2", "prcp",
                                                      "prusb",  "veviva", "iozone", "lwip",    "tcldsp"};

// "Mmm dd yyyy" and "hh:mm:ss" of the compiler, as a date number and seconds since 1970.
uint32_t month_of(const char* d) {
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // Each name takes three characters of the table, so "Mar" matches at offset 6 with m = 2 and
  // gives 3. Text that matches no month counts as January.
  for (uint32_t m = 0; m < 12; m++)
    if (strncmp(d, months + 3 * m, 3) == 0) return m + 1;
  return 1;
}
uint32_t num(const char* p, int n) {
  uint32_t v = 0;
  // A space counts as a zero digit because the compiler pads a one-digit day with a space: " 5"
  // gives 5.
  for (int i = 0; i < n; i++) v = v * 10 + (p[i] == ' ' ? 0 : static_cast<uint32_t>(p[i] - '0'));
  return v;
}
uint32_t days_from_civil(uint32_t y, uint32_t m, uint32_t d) {
  // The year is counted from March, so that a leap day falls at its end; January and February
  // belong to the year before. 1970-01-01 thus becomes year 1969, with era 4 and year of era 369.
  int64_t yy = static_cast<int64_t>(y) - (m <= 2);
  int64_t era = yy / 400;
  int64_t yoe = yy - era * 400;
  // The month index runs from 0 for March to 11 for February; adding -3 to the unsigned month
  // wraps round to the right value. For 1 January the index is 10 and the day of the year (1530 +
  // 2) / 5 + 0 = 306.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day 0 to 1970-01-01. For that date 4 *
  // 146097 + 135080 - 719468 = 0.
  return static_cast<uint32_t>(era * 146097 + doe - 719468);
}

const build_info_record* find(const char* name) {
  if (!name) return nullptr;
  for (uint32_t i = 0; i < build_info.count; i++)
    if (strcmp(build_info.rec[i].name, name) == 0) return &build_info.rec[i];
  return nullptr;
}

uint16_t cache_size_kb(uint32_t field) {
  // The index is the size code of the cache-type register: 5 gives 16 KB and 6 gives 32 KB. Codes
  // below 3 or above 8 give 0.
  static const uint16_t kb[] = {0, 0, 0, 4, 8, 16, 32, 64, 128};
  return field < 9 ? kb[field] : 0;
}

}   // namespace

void build_info_init() {
  static const char date[] = __DATE__;
  static const char time[] = __TIME__;
  static char text[64];
  uint32_t y = num(date + 7, 4), m = month_of(date), d = num(date + 4, 2);
  memset(&build_info, 0, sizeof build_info);
  // At most 63 characters are copied, so the last byte of the static buffer stays zero and ends
  // the text even when it is cut.
  strncpy(text, CAM_BUILD_TEXT " " __DATE__ " " __TIME__, sizeof text - 1);
  build_info.text = text;
  build_info.count = BUILD_INFO_RECORDS;
  for (int i = 0; i < BUILD_INFO_RECORDS; i++) build_info.rec[i].name = record_names[i];
  build_info_record& prog = build_info.rec[0];
  prog.text = text;
  // The decimal digits read as the date: 5 March 2024 gives 20240305.
  prog.date = y * 10000 + m * 100 + d;
  prog.stamp = days_from_civil(y, m, d) * 86400u + num(time, 2) * 3600u + num(time + 3, 2) * 60u + num(time + 6, 2);
  // The kernel answers its own version query; its build is the program's.
  T_RVER ver{};
  // Record 1 gets the program's text, date and stamp if the kernel answers; otherwise it keeps its
  // name with null text and zeros, as records 2 to 9 do.
  if (ref_ver(&ver) == E_OK) {
    build_info.rec[1].text = text;
    build_info.rec[1].date = prog.date;
    build_info.rec[1].stamp = prog.stamp;
  }
}

const char* build_info_text(const char* name) {
  const build_info_record* r = find(name);
  return r ? r->text : nullptr;
}
// 0 means either an unknown name or a record that has no date.
uint32_t build_info_date(const char* name) {
  const build_info_record* r = find(name);
  return r ? r->date : 0;
}
uint32_t build_info_stamp(const char* name) {
  const build_info_record* r = find(name);
  return r ? r->stamp : 0;
}
uint32_t build_info_count() { return build_info.count; }
const char* build_info_name(uint32_t index) { return index < build_info.count ? build_info.rec[index].name : nullptr; }

// Fields with a code not handled here come out as 0. With the two register constants above, the
// result is implementer 0x41, architecture 6, part 0x926, revision 5, separate write-back caches,
// 16 KB of data and 32 KB of instructions, both 4-way with 32-byte lines.
void cpu_id_decode(uint32_t id, uint32_t ct, cpu_id_t* out) {
  memset(out, 0, sizeof *out);
  out->implementer = static_cast<uint16_t>(id >> 24);
  out->architecture = static_cast<uint16_t>((id >> 16) & 0xf);
  out->part = static_cast<uint16_t>((id >> 4) & 0xfff);
  out->revision = static_cast<uint16_t>(id & 0xf);
  out->write_back = ((ct >> 25) & 0xf) == 0xe;
  out->separate = (ct >> 24) & 1;
  out->d_size_kb = cache_size_kb((ct >> 18) & 0xf);
  out->d_assoc = ((ct >> 15) & 7) == 2 ? 4 : 0;
  out->d_mult = (ct >> 14) & 1;
  out->d_line = ((ct >> 12) & 3) == 2 ? 32 : 0;
  out->i_size_kb = cache_size_kb((ct >> 6) & 0xf);
  out->i_assoc = ((ct >> 3) & 7) == 2 ? 4 : 0;
  out->i_mult = (ct >> 2) & 1;
  out->i_line = (ct & 3) == 2 ? 32 : 0;
}

void cpu_id_read() { cpu_id_decode(CPU_ID_REGISTER, CPU_CACHE_TYPE, &cpu_id); }

// Prints the global record, so cpu_id_read must have filled it first.
void cpu_id_report() {
  printk("cache id trademark: 0x%x", cpu_id.implementer);
  printk("cache id architecture: 0x%x", cpu_id.architecture);
  if (cpu_id.architecture == 6) printk("Architecture (ARMv5TEJ)");
  printk("cache id part number: 0x%x", cpu_id.part);
  printk("cache id revision: 0x%x", cpu_id.revision);
  printk(cpu_id.write_back ? "cache type: write back" : "cache type: write through");
  printk(cpu_id.separate ? "separate i-cache and d-cache" : "unified cache");
  printk("cache type d-cache size: %d KB", cpu_id.d_size_kb);
  printk("cache type d-cache associativities: 0x%x", cpu_id.d_assoc);
  printk("cache type d-cache multiplier: 0x%x", cpu_id.d_mult);
  printk("cache type d-cache line size: %d byte", cpu_id.d_line);
  printk("cache type i-cache size: %d KB", cpu_id.i_size_kb);
  printk("cache type i-cache associativities: 0x%x", cpu_id.i_assoc);
  printk("cache type i-cache multiplier: 0x%x", cpu_id.i_mult);
  printk("cache type i-cache line size: %d byte", cpu_id.i_line);
}

// The kernel's pool information gives the free space and the largest free block, not the free list
// itself: the listing shows the largest block as one hole and the total free space.
void mem_pool_dump() {
  printk(" ID      ADDR       SIZE");
  printk("==========================");
  for (ID id = 1; id <= TNUM_MPLID; id++) {
    T_RMPL r{};
    if (ref_mpl(id, &r) != E_OK) continue;
    uint32_t base = 0, size = 0;
    if (id == MEM_POOL_CACHED) base = mem_map.cached_heap.start, size = mem_map.cached_heap.size;
    if (id == MEM_POOL_NONCACHED) base = mem_map.noncached_heap.start, size = mem_map.noncached_heap.size;
    // Pools other than the two heaps have no base here and are left out.
    if (!base || !size) continue;
    printk("\n%08d 0x%08x 0x%08x", id, base, size);
    printk("         0x%08x 0x%08x", base, static_cast<uint32_t>(r.fblksz));
    printk(" HOLES              %08d", r.fblksz ? 1 : 0);
    printk(" SUM                0x%08x", static_cast<uint32_t>(r.fmplsz));
  }
}

// Needs build_info_init, mem_map_init and cpu_id_read to have run, since it prints what they leave
// behind.
void startup_report() {
  printk("camera main program");
  printk("Branch: %s", "HEAD");
  printk("Built: %s\n", build_info_text("ruzoro"));
  mem_map_report(&mem_map);
  cpu_id_report();
}
