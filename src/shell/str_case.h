// Case-insensitive comparison of 8-bit texts, as the shell's commands compare their keywords.
#pragma once

#include <cstddef>

// 0 when equal; otherwise 1 or -1 as the first differing byte of a, lower-cased, is greater or smaller.
int str_casecmp(const char* a, const char* b);
// The same over at most n bytes, stopping with 0 at the end of a.
int str_ncasecmp(const char* a, const char* b, size_t n);
