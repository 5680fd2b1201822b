// The thumbnail pipe's requests as the media interface sends them: a cell of a page (0xC000042D), and
// the multi-scene view's clips (0xC0000227) and layouts (0xC0000228).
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

constexpr int PLYR_THUMB_CELLS = 25;   // the cells a page holds

// The rectangle (x, y, w, h on the display) cell i of the page on show was decoded into, and whether
// its picture is a frame decoded from a movie; false when it has none.
bool plyr_thumb_cell_rect(int i, uint16_t rect[4], bool* frame);

// ---- the multi-scene view: a strip of clips that slides by one clip at a time ----

constexpr int PLYR_CLIP_NAMES = 8, PLYR_CLIP_SLOTS = 9, PLYR_CLIP_STEPS = 5, PLYR_CLIP_NAME_UNITS = 64;
constexpr int32_t PLYR_CLIP_FULL = 10000;   // a layout's coordinates: 1/10000 of the display
constexpr uint8_t PLYR_CLIP_HIDDEN = 15;    // a slot's layer when it is not drawn

// Where a display slot's clip lies at one step of a motion, and its layer (the lower drawn first).
struct plyr_clip_frame_t {
  uint8_t flag;
  int32_t x, y, w, h;
  uint8_t flag2;   // set on the selected clip of a still layout
  uint8_t layer;
};

// A layout of the view (sent whole with 0xC0000228): display slot k shows clip name k.
struct plyr_clip_layout_t {
  uint8_t count;
  uint8_t reserved;
  char16_t names[PLYR_CLIP_NAMES][PLYR_CLIP_NAME_UNITS];
  uint8_t reserved_area[2];
  uint8_t steps;   // 3 for a move, 1 for a still layout
  plyr_clip_frame_t frames[PLYR_CLIP_SLOTS][PLYR_CLIP_STEPS];
  uint8_t selected[PLYR_CLIP_SLOTS];
  int32_t values[PLYR_CLIP_NAMES];
};

// A clip for the view's cache (0xC0000227): flag 0xFF finds a free entry (and keeps one that holds the
// same file, size and value), another flag names the entry. The mode's bits 12-15 are the clip's
// rotation code.
struct plyr_clip_entry_t {
  uint8_t flag;
  uint32_t mode;
  char16_t path[PLYR_CLIP_NAME_UNITS];
  uint32_t open_flag;
  int32_t value;
  const mw_stream_ops_t* stream[2];
  int32_t stream_id;
  uint32_t zero[2];
  uint32_t aspect;   // the picture's width / height x 1000
};

// What the view's last motion drew: for each step, the time it was sent (ms) and the rectangles
// (x, y, w, h on the display) in the order they were drawn, with each one's clip name index.
struct plyr_thumb_step_log_t {
  uint32_t ms;
  int scenes;
  uint16_t rect[PLYR_CLIP_SLOTS][4];
  uint8_t clip[PLYR_CLIP_SLOTS];
};
// The steps the view drew since the count was last cleared (at most 16 kept); clear empties it.
int plyr_thumb_step_log(plyr_thumb_step_log_t* out, int most, bool clear);
