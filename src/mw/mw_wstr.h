// Zero-terminated strings of 16-bit units (UTF-16 without surrogate handling: every unit is a
// character), the form of every file name, path and resource text in the media layers. No function
// checks a buffer size: the caller gives room. Their edge behaviour differs from the narrow C
// functions on purpose: callers depend on it.
#pragma once

#include <cstdint>

int32_t mw_wstr_len(const char16_t* s);
char16_t* mw_wstr_cpy(char16_t* dst, const char16_t* src);
char16_t* mw_wstr_ncpy(char16_t* dst, const char16_t* src, int32_t n);
char16_t* mw_wstr_cat(char16_t* dst, const char16_t* src);
void mw_wstr_ncat(char16_t* dst, const char16_t* src, int32_t n);
char16_t* mw_wstr_chr(const char16_t* s, uint32_t c);
char16_t* mw_wstr_rchr(const char16_t* s, uint32_t c);
char16_t* mw_wstr_str(const char16_t* hay, const char16_t* needle);
// The delimiter is a whole string, not a set; the text after the last delimiter is never a token.
// One continuation pointer is shared by every caller.
char16_t* mw_wstr_tok(char16_t* s, const char16_t* delimiter);
int mw_wstr_cmp(const char16_t* a, const char16_t* b);
int mw_wstr_ncmp(const char16_t* a, const char16_t* b, int32_t n);
// Case folding: every unit above 'Z' (0x5A) is reduced by 0x20.
int mw_wstr_casecmp(const char16_t* a, const char16_t* b);
int mw_wstr_ncasecmp(const char16_t* a, const char16_t* b, int32_t n);
int mw_wstr_prefix_casecmp(const char16_t* a, const char16_t* b);
int32_t mw_wstr_to_int(const char16_t* s);
int mw_int_to_wstr(char16_t* dst, int32_t value, int32_t width);
int mw_str_to_wstr(const char* src, char16_t* dst);
int mw_wstr_to_str(const char16_t* src, char* dst);
void mw_wstr_print(const char16_t* s);
double mw_pow10(int n);
