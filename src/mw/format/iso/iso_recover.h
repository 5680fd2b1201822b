// Rebuilding an MP4 or MOV file whose recording was interrupted (a power loss left media data but
// no movie box), from the index the muxer kept on the card while it recorded, and the ISO movie
// editor's format record, through whose recover command the rebuild runs.
//
// What a rebuild keeps: every group of pictures up to the last sync sample s whose first gop_m
// frames and the frame after them lie whole in the file and in the index, and of that last group
// its first gop_m frames; sound and extra tracks are cut at the same time. A rebuild that is cut
// short (by a power loss during the cluster insertion, the movie box or the trim) can run again:
// the index stays until the rebuilt file is complete, and the clusters already inserted in front
// of the media data are found where the media data now begins, so none are inserted twice.
#pragma once

#include <cstdint>

#include "isomux.h"

// The instance and movie records restored from the index's snapshot, the movie's output stream,
// index stream and name bound to the damaged file and its index. 0 when the file was rebuilt (the
// index is then closed); ISO_RECOVER_REFUSED when the recording cannot be rebuilt (the file was not
// changed); ISO_RECOVER_UNFINISHED when a step after the first change failed (the caller keeps the
// index on the card, so a later run can finish the file).
int fmt_isomux_recover(ctx_fmt_isomux_t* x, mw_movie_info_t* r);
constexpr int ISO_RECOVER_REFUSED = -1, ISO_RECOVER_UNFINISHED = -2;

// The walk over the sync samples, on entries the caller reads: region (ISO_R_...) and zero-based
// entry number give the entry as a host value (chunk offsets as the index holds them, before the
// bytes inserted in front of the media data are added). -1 when the entry cannot be read.
using iso_entry_reader = int (*)(void* ctx, int region, uint32_t k, uint32_t* v);
struct iso_recover_walk_in {
  uint32_t video, audio, sync, misc[ISOMUX_MISC_MAX];   // entries the index holds
  uint32_t misc_count;
  bool sound;
  uint32_t audio_bytes;   // what every sound frame holds where the format fixes it (PCM, ADPCM), else 0
  bool audio_padded;      // such a frame may be padded to a multiple of 4 bytes
  uint16_t gop_m, gop_n;
  uint32_t idr_interval, no_dts_offset;
  double video_ticks, audio_ticks, misc_ticks[ISOMUX_MISC_MAX];
  uint64_t file_size;     // the damaged file's size
  uint64_t shift;         // bytes already inserted in front of the media data
  uint32_t media_start;   // where the first sample lies (index positions): no frame lies before it
};
struct iso_recover_walk_out {
  uint32_t video, audio, sync, misc[ISOMUX_MISC_MAX];   // entries kept
  uint64_t end;   // end of the media data kept (in the index's positions, without the shift)
};
// 0, or ISO_RECOVER_REFUSED with its message when too few frames can be kept.
int iso_recover_walk(const iso_recover_walk_in& in, iso_entry_reader read, void* ctx, iso_recover_walk_out* out);
