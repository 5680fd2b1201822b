// The index stores of a recording: the temporary index (a file beside the movie, deleted at close)
// and the raw index (a reserved partition of the internal flash split between the instances). Both
// are index implementations of the index registry; the middleware registers one of them by type.
#pragma once

#include <cstdint>

#include "src/mw/mw_index.h"

extern const mw_index_ops_t idx_temp_rec;
extern const mw_index_ops_t idx_raw_rec;

// The raw device: a partition of 512-byte sectors.
struct idx_raw_dev_t {
  uint32_t part, init_arg, erase_arg;
  int (*is_init)(uint32_t part);
  int (*init)(uint32_t part, uint32_t arg);
  uint32_t (*total)(uint32_t part);
  int (*read)(uint32_t part, uint8_t* buf, uint32_t first, uint32_t count);
  int (*write)(uint32_t part, const uint8_t* buf, uint32_t first, uint32_t count);
  int (*erase)(uint32_t part, uint32_t arg);
};
// The flash translation layer's partition 2 (on a system started from a card, the card's raw
// partition) unless another device is given (tests).
void idx_raw_set_device(const idx_raw_dev_t* dev);

// The index file name the temporary store derives from a movie's name: its first base character 'U'
// and ".IDX". A name already ending in ".IDX" (what the muxers hand it: the media-file manager's
// name for the movie's index) is kept.
void idx_temp_name(const char16_t* movie, char16_t* out);
// True when an open or left-over raw instance holds a movie record naming this file.
bool idx_raw_names(const char16_t* movie);

// Registers the temporary (type 0) or raw (3, 5) index, then gives the recorder and the five editor
// instances its id.
int mw_index_setup(int type);
// Only the store of that type registered (once: a store registered before answers its id), for the
// card check's question about an unfinished movie before any recorder exists; -1 for a type not
// supported or a store that would not start.
int mw_index_register(int type);
