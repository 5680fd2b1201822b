// What the movie contexts take from the muxers: the index stream that keeps a recording's tables
// on the card while it records. Until the ISO muxer's index stream is in the tree, a movie is written
// without one (the dummy muxer needs none).
#include "src/mw/mw.h"

const mw_stream_ops_t* rec_movie_index_stream() { return nullptr; }
