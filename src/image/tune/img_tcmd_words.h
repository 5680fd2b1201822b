// The words of the console's "t img" options: number words as the options read them.
#pragma once

#include <cstdint>
#include <cstdlib>

// An optional '-' and digits only; an empty word or a lone '-' counts as 0.
inline bool img_number_word(const char* w) {
  if (*w == '-') w++;
  for (; *w; w++)
    if (*w < '0' || *w > '9') return false;
  return true;
}

// A number word's value; one too long for a long saturates (strtol), where atoi's would be undefined.
inline long img_word_value(const char* w) { return strtol(w, nullptr, 10); }

// The key file "D:\cat.txt": 0 and the value when its first words are "key" and the key name of the index
// (0 "novalid", 1 "shmsg", 2 "check"), else -1.
int img_cat_key(uint32_t index, uint16_t* value);
