// What the movie contexts take from the muxers: the index stream that keeps a recording's tables
// on the card while it records, and the space the muxer keeps in reserve for a file (what the storage
// monitor is validated with). Until the ISO muxer is in the tree, a movie is written without an index
// stream (the dummy muxer needs none) and the reserve is five seconds of video.
#include "src/mw/format/fmt.h"

const mw_stream_ops_t* rec_movie_index_stream() { return nullptr; }

uint32_t rec_movie_reserve_kb(const mw_format_ctx_t*, uint32_t bitrate) { return 5 * (bitrate / 8192); }
