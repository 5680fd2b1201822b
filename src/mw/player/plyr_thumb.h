// The thumbnail pipe's request as the media interface sends it (0xC000042D): one cell of a page.
#pragma once

#include <cstdint>

struct mw_stream_ops_t;

// The mode word: the page's cell count in bits 0-11, the cell's rotation code in bits 12-15, the
// caller's value above.
struct plyr_thumb_req_t {
  uint32_t mode;
  char16_t* path;   // a 128-byte block of the message pool, freed by the pipe; empty: a file the open refused
  uint32_t open_flag;
  const mw_stream_ops_t* stream;
  const mw_stream_ops_t* file_stream;
  int32_t file_stream_id;
};

// The rectangle (x, y, w, h on the display) cell i of the page on show was decoded into, and whether
// its picture is a frame decoded from a movie; false when it has none.
bool plyr_thumb_cell_rect(int i, uint16_t rect[4], bool* frame);
