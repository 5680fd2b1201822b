// The stamp burnt into a recording: three lines in the lower right corner of the picture (the vehicle
// number near the top, the speed with the position above the date line, the date and time), each a
// text object drawn into a blending buffer of the GUI and handed to the recorder as a region of its
// blending area. Called once a second while recording; a text that did not change is not drawn again.
#pragma once

#include <cstdint>

struct calendar_time;
struct rec_blend_region;
struct rec_blend_set;

enum stamp_line { STAMP_NUMBER = 0, STAMP_SPEED = 1, STAMP_DATE = 2, STAMP_LINES = 3 };
constexpr int STAMP_TEXT_SIZE = 64;
constexpr const char* STAMP_BRAND = "VIGIL";   // the product's word after the vehicle number
constexpr int STAMP_FONT = 16;
constexpr uint16_t STAMP_SLOT[STAMP_LINES] = {651, 652, 653};
constexpr uint16_t STAMP_OBJECT[STAMP_LINES] = {460, 59, 60};
constexpr uint8_t STAMP_BUFFER[STAMP_LINES] = {5, 0, 1};
constexpr uint8_t STAMP_SECOND_BUFFER[STAMP_LINES] = {2, 3, 4};   // the lines drawn for the second stream
constexpr uint32_t STAMP_OFF = 9;   // rec_stamp_update's mode that switches the blending off

struct rec_stamp_state {
  char text[STAMP_LINES][STAMP_TEXT_SIZE];
  char previous[STAMP_LINES][STAMP_TEXT_SIZE];
  uint32_t configured;   // the mode the blending was last sent in (0: off)
  uint32_t ready;        // the blending was made ready at the recording's start
};
extern rec_stamp_state rec_stamp;

// Where a stamp's text goes in the encoded picture: the text's box in the lower right corner.
struct app_stamp_layout_t {
  int32_t x, y;
  int32_t text_width;   // plus 6
  int32_t font_height;
  int32_t box_width, box_height;
  int32_t width, height;   // the picture's
  int32_t right_margin, bottom_margin;
  float scale;
  int32_t scaled;
};
// kind 1 and 9 movie, 2 photo (the still's size, app_still_size), 3 movie with the HDMI or TV width
// rule, 8 the secondary stream; other kinds keep the picture size already in the record. 'slot' names
// the text (its string slot). 0.
int app_stamp_layout(int kind, app_stamp_layout_t* layout, uint32_t slot, int small);

// The three texts from the preferences, the GPS records and the clock.
void rec_stamp_texts();
// Draws the texts that changed and sends the blending: 1 main stream, 2 main and secondary stream
// (the main stream's lines as the main's area of two streams, then the same lines laid out for the
// secondary stream, its area; as 1 while no second stream records), 3 still picture, 9 blending off. Nothing until
// rec_stamp_enable has made the blending ready. An area whose lines would pass the recorder's blending room
// (REC_BLEND_LIMIT) is fitted to it, the number line giving way (cut at its brand, or left out), and told once.
void rec_stamp_update(uint32_t mode);
// rec_stamp_update(mode) when the date stamp is on (pref 0x64).
void rec_stamp_refresh(uint32_t mode);
// Back to the start: the next update draws every text.
void rec_stamp_reset();
// At a recording's start: the recorder's blending on and the GUI's three blending buffers made (nothing
// while the GUI has not started: there are no text objects to draw), then rec_stamp_reset. 0, or -1.
int rec_stamp_enable();

// What the stamp draws with: the camera's clock, text width, blending buffers and recorder, or a test's
// (nullptr: the camera's).
struct stamp_ops {
  int (*clock)(calendar_time* out);                    // 0 when read
  int (*text_width)(uint32_t slot, int font_height);   // pixels
  void (*set_text)(uint32_t slot, uint32_t object, const char16_t* text, uint32_t colour);
  // 0 when drawn; resized to width x height when both are given (0: the text's own size).
  int (*draw)(uint32_t buffer, uint32_t object, int font_height, int width, int height, rec_blend_region* out);
  int (*send)(const rec_blend_set* set);
  int (*picture)(int kind, int32_t* width, int32_t* height);   // a movie's picture size; 0 when known
  int (*setup)();                                              // the blending made ready: 0
  int (*two_streams)();   // 1 when the recorder's second stream records beside the main one
};
void stamp_set_ops(const stamp_ops* ops);
