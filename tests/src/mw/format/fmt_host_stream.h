// A muxer's output stream over a host buffer, for the tests that run a muxer behind the DSP model
// without a card: what it writes is appended to fmt_host_file, its position is the buffer's size.
#pragma once

#include <cstdint>
#include <vector>

#include "src/mw/mw.h"

inline std::vector<uint8_t>* fmt_host_file = new std::vector<uint8_t>;

namespace fmt_host {
inline int open(mw_stream_ctx_t*, const char16_t*, const char16_t*) { return 0; }
inline int close(mw_stream_ctx_t*) { return 0; }
inline int write(mw_stream_ctx_t*, int32_t n, const void* b) {
  auto* p = static_cast<const uint8_t*>(b);
  fmt_host_file->insert(fmt_host_file->end(), p, p + n);
  return n;
}
inline int64_t pos(mw_stream_ctx_t*) { return static_cast<int64_t>(fmt_host_file->size()); }
}   // namespace fmt_host

inline const mw_stream_ops_t fmt_host_stream = {nullptr,         nullptr,       nullptr,         fmt_host::open,
                                                fmt_host::close, nullptr,       fmt_host::write, nullptr,
                                                nullptr,         fmt_host::pos, fmt_host::pos,   nullptr};
