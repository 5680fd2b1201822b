// Small routines shared by many subsystems: CRC-32, number parsing, buffer comparison, elapsed time,
// drive letters, 32-byte burst copies and the whole-cache invalidation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel.h"

// The reflected CRC-32 of IEEE 802.3 (polynomial 0xedb88320).
uint32_t crc32(const void* buf, size_t len);
uint32_t crc32_init();
uint32_t crc32_update(const void* buf, size_t len, uint32_t crc);
uint32_t crc32_final(uint32_t crc);

// The number text begins with, in C notation (0 when it begins with none); never fails. Not for
// words typed at the console, which str_to_u32_whole reads.
int str_to_u32(const char* text, uint32_t* value);
// The whole word as a number: 0, or -1 with nothing stored for a word that is not wholly one (empty,
// signed, with other characters, a leading space) or does not fit. Base 0 is C notation (decimal, 0x
// hexadecimal, 0 octal), 10 decimal alone, where a leading 0 is no octal prefix. Every number typed at
// the console goes through these: a mistyped word must name nothing rather than 0 or its first digits.
int str_to_u32_whole(const char* text, uint32_t* value, int base = 0);
// The same with an optional sign, for the words where a negative number means something.
int str_to_long_whole(const char* text, long* value, int base = 0);
int count_diff_bytes(const void* a, const void* b, size_t len);
int compare_dump(const void* src, const void* dst, size_t len);
int count_zero_bits(const uint32_t* words, uint32_t bits);

void get_time_start(SYSTIM* start);
uint32_t get_time_end(const SYSTIM* start, SYSTIM* end);

int get_drive_id(char letter);
uint8_t get_drive_char(int drive);

void memcpy_burst32(void* dst, const void* src, size_t len);
void memcpy_burst32_from_half(void* dst, const void* src, size_t len);
void memcpy_burst32_to_half(const void* src, void* dst, size_t len);
void memcpy_burst32_from_byte(void* dst, const void* src, size_t len);
void memcpy_burst32_to_byte(const void* src, void* dst, size_t len);

void cache_invalidate_all();
