// What the movie contexts take from the muxers: the index stream that keeps a recording's tables
// on the card while it records (the ISO muxer's; a muxer that keeps no index never opens it), and
// the space the muxer keeps in reserve for a file, which the storage monitor is validated with.
#include "src/mw/format/iso/isomux.h"

const mw_stream_ops_t* rec_movie_index_stream() { return &fmt_isomux_idx_stream; }

// The ISO muxer reserves the index it was granted and five seconds of video (its open computes the
// figure); a file another muxer writes, or one not open yet, keeps five seconds of video.
uint32_t rec_movie_reserve_kb(const mw_format_ctx_t* fctx, uint32_t bitrate) {
  const fmt_isomux_settings_t& s = fmt_isomux_settings;
  if (fctx && fctx->instance && s.instances) {
    auto at = reinterpret_cast<uintptr_t>(fctx->instance), first = reinterpret_cast<uintptr_t>(s.instances);
    if (at >= first && at < first + s.max_instances * sizeof(ctx_fmt_isomux_t)) {
      auto* x = static_cast<const ctx_fmt_isomux_t*>(fctx->instance);
      if (x->in_use && x->reserved_kb) return x->reserved_kb;
    }
  }
  return 5 * (bitrate / 8192);
}
