// The AVI editor's cuts of one file: divide in two at the IDR frame at or before a mark, crop to the
// IDR frames at or before two marks. In place on the card (the media data never moves); a failure
// after the first split puts the pieces back.
#pragma once

#include <cstdint>

#include "src/mw/editor/edt_cuts.h"
#include "src/mw/mw.h"

// Results: 0; -1 failure (the card as it was, but for what the failure report names); -3 marks
// that leave a piece without a frame.
int avi_divide(uint64_t mark, const char16_t* source, const char16_t* left, const char16_t* right,
               const mw_stream_ops_t* ops);
int avi_crop(uint64_t mark_a, uint64_t mark_b, const char16_t* source, const char16_t* temp,
             const mw_stream_ops_t* ops);

// Deletes the IDR frames' interval [A's, B's) of file into result (the "edtA" name): the head before
// A's IDR frame and the tail from B's joined behind it; the middle and the old header go.
int avi_partial_delete(uint64_t mark_a, uint64_t mark_b, const char16_t* file, const char16_t* result,
                       const mw_stream_ops_t* ops);

// Joins second onto first as result (first's "edtA" name): second's data behind first's, first's
// sound gap filled with the audio module's silent frames, one header area over both; both old
// headers go. 0; -1 failure (both files as they were, but for what the failure report names); -7 the
// temporary index file cannot take the joined tables (nothing changed on the card).
int avi_merge(const char16_t* first, const char16_t* second, const char16_t* result, const mw_stream_ops_t* ops);

// The editor's RIFF limit in megabytes (all ones, the default: never): an output that keeps no split
// of its source and whose data passes it gets an AVIX part from its first key frame past the limit.
void avi_cut_set_riff_limit(uint32_t mb);

// What the edit manager's mark checks read of a file.
int avi_cut_timeline(const char16_t* name, const mw_stream_ops_t* ops, edt_timeline* t);

// A test's write fault: the n-th card change of the next cut (1: its first split) fails; 0 none.
void avi_cut_fail_at(int step);
// A test's index file: the cuts' temporary index files take at most this many bytes (0: as many as
// the card takes).
void avi_cut_index_room(uint32_t bytes);
