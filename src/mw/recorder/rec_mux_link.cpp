// What the movie contexts take from the muxers: the index stream that keeps a recording's tables
// on the card while it records (the ISO muxer's, which the AVI muxer uses too; a muxer that keeps no
// index never opens it), and the space the muxer keeps in reserve for a file, which the storage
// monitor is validated with.
#include "src/mw/format/avimux.h"
#include "src/mw/format/iso/isomux.h"

const mw_stream_ops_t* rec_movie_index_stream() { return &fmt_isomux_idx_stream; }

namespace {

// The reserve of the instance a format context holds when it is one of a muxer's instances.
template <typename T>
uint32_t reserve_of(const mw_format_ctx_t* fctx, const T* first, uint32_t count) {
  if (!fctx || !fctx->instance || !first) return 0;
  auto at = reinterpret_cast<uintptr_t>(fctx->instance), base = reinterpret_cast<uintptr_t>(first);
  if (at < base || at >= base + count * sizeof(T)) return 0;
  auto* x = static_cast<const T*>(fctx->instance);
  return x->in_use ? x->reserved_kb : 0;
}

}   // namespace

// The ISO and AVI muxers reserve the index they were granted and five seconds of video (their opens
// compute the figure); a file another muxer writes, or one not open yet, keeps five seconds of video.
uint32_t rec_movie_reserve_kb(const mw_format_ctx_t* fctx, uint32_t bitrate) {
  const fmt_isomux_settings_t& s = fmt_isomux_settings;
  uint32_t kb = reserve_of(fctx, s.instances, s.max_instances);
  if (!kb) kb = reserve_of(fctx, avimux_module.instances, avimux_module.max_instances);
  return kb ? kb : 5 * (bitrate / 8192);
}
