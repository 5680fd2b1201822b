// The UTF-16 string functions.
#include "mw_wstr.h"

#include <cstdio>
#include <cstring>

#include "src/system/printk.h"

namespace {

// Points into the caller's buffer, one unit past the start of the last delimiter cut, so that
// buffer must live until the tokens are used up. Null means no scan is in progress.
char16_t* g_tok_next = nullptr;

// 'a' (0x61) becomes 'A' (0x41), but '_' (0x5F) also becomes '?' (0x3F). The lowest folded result
// is 0x3B, so a folded zero can only be the terminator.
uint32_t fold(char16_t u) { return u > 0x5A ? uint32_t{u} - 0x20 : u; }

// Callers pass unequal values only; equal ones would give 1.
int order(uint32_t a, uint32_t b) { return a < b ? -1 : 1; }

bool in_set(char16_t u, const char16_t* set) {
  for (; *set; set++)
    if (*set == u) return true;
  return false;
}

}   // namespace

int32_t mw_wstr_len(const char16_t* s) {
  int32_t n = 0;
  while (s[n]) n++;
  return n;
}

char16_t* mw_wstr_cpy(char16_t* dst, const char16_t* src) {
  int32_t i = 0;
  do dst[i] = src[i];
  while (src[i++]);
  return dst;
}

// Returns the address of the terminator, or dst + n with no terminator written when src has n
// units or more.
char16_t* mw_wstr_ncpy(char16_t* dst, const char16_t* src, int32_t n) {
  int32_t i = 0;
  for (; i < n; i++) {
    dst[i] = src[i];
    if (!src[i]) break;
  }
  return dst + i;
}

char16_t* mw_wstr_cat(char16_t* dst, const char16_t* src) {
  mw_wstr_cpy(dst + mw_wstr_len(dst), src);
  return dst;
}

void mw_wstr_ncat(char16_t* dst, const char16_t* src, int32_t n) {
  char16_t* p = dst + mw_wstr_len(dst);
  int32_t i = 0;
  // The body runs before n is tested, so n of 0 still appends one unit.
  do {
    if (!src[i]) break;
    p[i] = src[i];
    i++;
  } while (i < n);
  p[i] = 0;
}

char16_t* mw_wstr_chr(const char16_t* s, uint32_t c) {
  for (; *s; s++)
    if (uint32_t{*s} == c) return const_cast<char16_t*>(s);
  return nullptr;
}

char16_t* mw_wstr_rchr(const char16_t* s, uint32_t c) {
  // Only the low 16 bits of c count here, while mw_wstr_chr compares all 32.
  auto u = static_cast<char16_t>(c);
  if (!u) return nullptr;
  const char16_t* found = nullptr;
  for (; *s; s++)
    if (*s == u) found = s;
  return const_cast<char16_t*>(found);
}

char16_t* mw_wstr_str(const char16_t* hay, const char16_t* needle) {
  // An empty needle finds nothing, unlike strstr.
  if (!*needle || !*hay) return nullptr;
  for (const char16_t* start = hay; *start; start++) {
    int32_t i = 0;
    while (needle[i] && start[i] == needle[i]) i++;
    if (!needle[i]) return const_cast<char16_t*>(start);
  }
  return nullptr;
}

char16_t* mw_wstr_tok(char16_t* s, const char16_t* delimiter) {
  if (!s) s = g_tok_next;
  if (!s) return nullptr;
  char16_t* at = mw_wstr_str(s, delimiter);
  if (!at) {
    g_tok_next = nullptr;
    return nullptr;
  }
  *at = 0;
  // With delimiter "::", the next scan starts on the second ':'; the loop below skips such
  // leftover units.
  g_tok_next = at + 1;
  int32_t look = mw_wstr_len(delimiter) + 1;
  // Adjacent delimiters leave s[0] zero, which returns an empty token rather than null.
  for (int32_t i = 0; i < look; i++)
    if (!s[i] || !in_set(s[i], delimiter)) return s + i;
  g_tok_next = nullptr;
  return nullptr;
}

// A limit of 0 never equals i + 1, so the comparison runs to the terminator.
int mw_wstr_cmp(const char16_t* a, const char16_t* b) { return mw_wstr_ncmp(a, b, 0); }

int mw_wstr_ncmp(const char16_t* a, const char16_t* b, int32_t n) {
  for (int32_t i = 0;; i++) {
    if (a[i] != b[i]) return order(a[i], b[i]);
    if (!a[i]) return 0;
    if (i + 1 == n) return 0;
  }
}

int mw_wstr_casecmp(const char16_t* a, const char16_t* b) {
  for (int32_t i = 0;; i++) {
    uint32_t fa = fold(a[i]), fb = fold(b[i]);
    if (fa != fb) return order(fa, fb);
    if (!fa) return 0;
  }
}

int mw_wstr_ncasecmp(const char16_t* a, const char16_t* b, int32_t n) {
  for (int32_t i = 0;; i++) {
    uint32_t fa = fold(a[i]), fb = fold(b[i]);
    if (fa != fb) return order(fa, fb);
    // Unlike mw_wstr_ncmp, n of 0 compares one unit.
    if (!fa || i + 1 >= n) return 0;
  }
}

int mw_wstr_prefix_casecmp(const char16_t* a, const char16_t* b) {
  for (int32_t i = 0;; i++) {
    uint32_t fa = fold(a[i]), fb = fold(b[i]);
    // Whichever string ends first counts as a prefix: "DCIM" matches "dcim1", and an empty string
    // matches everything.
    if (fa != fb) return fa == 0 || fb == 0 ? 0 : order(fa, fb);
    if (!fa) return 0;
  }
}

int32_t mw_wstr_to_int(const char16_t* s) {
  // Unsigned, so overflow wraps; a sign or other leading non-digit yields 0.
  uint32_t v = 0;
  for (; *s >= u'0' && *s <= u'9'; s++) v = v * 10 + (*s - u'0');
  return static_cast<int32_t>(v);
}

// Appends to the terminated text in dst and returns its whole new length. Width 3 turns 7 into
// "007", width 2 cuts 1234 to "34", and 0 keeps every digit.
int mw_int_to_wstr(char16_t* dst, int32_t value, int32_t width) {
  char text[12];
  int n = snprintf(text, sizeof text, "%d", value);
  if (n <= 0) {
    printk("Error to convert Number(%d)\n", value);
    return -1;
  }
  char16_t* p = dst + mw_wstr_len(dst);
  const char* from = text;
  if (width > n) {
    for (int i = 0; i < width - n; i++) *p++ = u'0';
  } else if (width > 0) {
    from = text + (n - width);
  }
  for (; *from; from++) *p++ = static_cast<char16_t>(static_cast<unsigned char>(*from));
  *p = 0;
  return static_cast<int>(p - dst);
}

int mw_str_to_wstr(const char* src, char16_t* dst) {
  size_t i = 0;
  // The unsigned step keeps 0xE9 as 0x00E9 where char is signed.
  for (; src[i]; i++) dst[i] = static_cast<char16_t>(static_cast<unsigned char>(src[i]));
  dst[i] = 0;
  return 0;
}

int mw_wstr_to_str(const char16_t* src, char* dst) {
  size_t i = 0;
  for (; src[i]; i++) dst[i] = static_cast<char>(src[i] & 0xFF);
  dst[i] = 0;
  return 0;
}

void mw_wstr_print(const char16_t* s) {
  char buf[256];
  size_t i = 0;
  for (; s[i] && i < sizeof buf - 1; i++) buf[i] = static_cast<char>(s[i] & 0xFF);
  buf[i] = 0;
  printk("%s\n", buf);
}

double mw_pow10(int n) {
  static const double table[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
  // Exponents outside 0 to 7 give 0.
  return n >= 0 && n < 8 ? table[n] : 0;
}
