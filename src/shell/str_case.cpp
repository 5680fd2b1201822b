#include "str_case.h"

namespace {

unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

// Compares one byte pair; 0 when they match, else the sign of a's lower-cased byte against b's.
int compare(unsigned char a, unsigned char b) {
  if (a == b || lower(a) == lower(b)) return 0;
  return lower(a) > lower(b) ? 1 : -1;
}

}   // namespace

int str_casecmp(const char* a, const char* b) {
  for (;; a++, b++) {
    int r = compare(static_cast<unsigned char>(*a), static_cast<unsigned char>(*b));
    if (r || !*a) return r;
  }
}

int str_ncasecmp(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n && a[i]; i++) {
    int r = compare(static_cast<unsigned char>(a[i]), static_cast<unsigned char>(b[i]));
    if (r) return r;
  }
  return 0;
}
