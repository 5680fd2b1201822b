// The edit-manager layer of the movie editors' cuts, the same for every container: divide, crop,
// partial delete and merge of a recording as the media-file database sees it (a movie that may be
// several segment files), the marks checked and mapped onto one segment; the container's editor
// cuts one file (its edt_cut_format's operations).
#pragma once

#include <cstdint>

#include "editor.h"
#include "src/mw/mw.h"

enum : uint32_t { EDT_DIVIDE_KEEP_BOTH = 0, EDT_DIVIDE_DELETE_LEFT = 1, EDT_DIVIDE_DELETE_RIGHT = 2 };

// What the mark checks read of a movie: the frame duration F (90 kHz ticks), the key-frame period
// G in frames, N x idr_interval, and the times of its first key-frame period's end (F x G), its last
// key frame and its last frame.
struct edt_timeline {
  double F;
  uint32_t G, group;
  uint64_t first_key, last_key, last_frame;
  uint32_t audio_format, frames;
};

// The timeline of a movie its container's demuxer has parsed (a container's timeline operation).
struct mw_movie_info_t;
void edt_timeline_of(const mw_movie_info_t& r, edt_timeline* t);

// A container's cuts of one file. Results: 0; -1 failure; -3 marks the cut cannot use; a merge's
// -7: movies that join as segments in the database instead. A null operation is not built.
struct edt_cut_format {
  const char* tag;   // the messages' "edtmgr_<tag>_divide()"
  int (*timeline)(const char16_t* name, const mw_stream_ops_t* ops, edt_timeline* t);
  int (*divide)(uint64_t mark, const char16_t* source, const char16_t* left, const char16_t* right,
                const mw_stream_ops_t* ops);
  int (*crop)(uint64_t mark_a, uint64_t mark_b, const char16_t* source, const char16_t* temp,
              const mw_stream_ops_t* ops);
  int (*partial_delete)(uint64_t mark_a, uint64_t mark_b, const char16_t* file, const char16_t* result,
                        const mw_stream_ops_t* ops);
  int (*merge)(const char16_t* a, const char16_t* b, const char16_t* result, const mw_stream_ops_t* ops);
  // The temporary names: the four characters before the first "." replaced by tag ("edtA").
  bool (*temp_name)(const char16_t* source, const char16_t* tag, char16_t* out);
  int one_file_merge;   // what a merge of an edit list with one file answers (it does nothing)
};

// The sub-commands on the instance's edit list and marks, with the stream operations of the edit
// (ops). 0; -1; -2 too little free space; -3 unusable marks.
int edt_cut_divide(const edt_cut_format* f, edt_instance_t* inst, const mw_stream_ops_t* ops, uint32_t mode);
int edt_cut_crop(const edt_cut_format* f, edt_instance_t* inst, const mw_stream_ops_t* ops);
int edt_cut_partial_delete(const edt_cut_format* f, edt_instance_t* inst, const mw_stream_ops_t* ops);
int edt_cut_merge(const edt_cut_format* f, edt_instance_t* inst, const mw_stream_ops_t* ops);
