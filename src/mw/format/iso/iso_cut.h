// The ISO movie editor's cuts of one file: divide in two at the key frame at or before a mark, crop
// to the key frames between two marks. In place on the card (the media data never moves); a failure
// after the first split puts the pieces back.
#pragma once

#include <cstdint>

#include "src/mw/editor/edt_cuts.h"
#include "src/mw/mw.h"

// Results: 0; -1 failure (the card as it was, but for what the failure report names); -3 marks
// that leave a piece without a key frame or a single frame.
int iso_divide(uint64_t mark, const char16_t* source, const char16_t* left, const char16_t* right,
               const mw_stream_ops_t* ops);
int iso_crop(uint64_t mark_a, uint64_t mark_b, const char16_t* source, const char16_t* temp,
             const mw_stream_ops_t* ops);

// Joins movie b onto movie a as result (a's name with "edtA"): b's data after a's, a's sound gap
// filled with silent frames and its shorter data tracks with their last sample; the old headers
// go. 0; -1 failure (both movies as they were, but for what the failure report names); -7 movies
// this join cannot take (other data tracks, another layout, an index that cannot hold the joined
// tables): they join as segments in the database instead.
int iso_merge(const char16_t* a, const char16_t* b, const char16_t* result, const mw_stream_ops_t* ops);

// Deletes the key frames' interval [A's, B's) of file into result (the "edtA" name): the head
// before A's key frame and the tail from B's joined, one movie box over both; the middle and the
// old header go. 0; -1 failure (the file as it was, but for what the failure report names); -3
// marks on one key frame, or A's before the first one after it.
int iso_partial_delete(uint64_t mark_a, uint64_t mark_b, const char16_t* file, const char16_t* result,
                       const mw_stream_ops_t* ops);

// The temporary names: the four characters before the first "." replaced by tag ("edtA", "edtB");
// the tail of a crop: the extension "edt" and the name's first character "U". false when the name
// has no room for them.
bool iso_edit_temp_name(const char16_t* source, const char16_t* tag, char16_t* out);
bool iso_edit_tail_name(const char16_t* temp, char16_t* out);

// A test's write fault: the n-th card change of the next cut (1: its first split) fails; 0 none.
void iso_cut_fail_at(int step);

using iso_timeline = edt_timeline;
int iso_cut_timeline(const char16_t* name, const mw_stream_ops_t* ops, iso_timeline* t);
