// Build information of the program and its libraries, the processor's identification, and the
// start-up reports.
#pragma once

#include <cstdint>

struct build_info_record {
  const char* name;
  const char* text;
  uint32_t date;    // YYYYMMDD
  uint32_t stamp;   // seconds since 1970-01-01 00:00:00 UTC
};
constexpr int BUILD_INFO_RECORDS = 10;
struct build_info_t {
  const char* text;
  uint32_t count;
  build_info_record rec[BUILD_INFO_RECORDS];
};

void build_info_init();
const char* build_info_text(const char* name);
uint32_t build_info_date(const char* name);
uint32_t build_info_stamp(const char* name);
uint32_t build_info_count();
const char* build_info_name(uint32_t index);

struct cpu_id_t {
  uint16_t implementer, architecture, part, revision;
  uint16_t write_back, separate;
  uint16_t d_size_kb, d_assoc, d_mult, d_line;
  uint16_t i_size_kb, i_assoc, i_mult, i_line;
};
extern cpu_id_t cpu_id;
// Decodes the identification and cache-type register values into the record.
void cpu_id_decode(uint32_t id_reg, uint32_t cache_type, cpu_id_t* out);
void cpu_id_read();
void cpu_id_report();
void mem_pool_dump();
// The start-up report of the main task: banner, branch, build, memory map, cache identification.
void startup_report();
