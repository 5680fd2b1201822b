// The MOV, MP4 and 3GP front ends: the format records the registry sees, each passing its flavour
// to the one muxer core and answering the format commands with its own extension and name.
#include "isomux.h"
#include "src/system/printk.h"

namespace {

template <uint32_t T>
int init() {
  return fmt_isomux_init(T);
}
template <uint32_t T>
int open(mw_format_ctx_t* ctx) {
  return fmt_isomux_open(ctx, T);
}
template <uint32_t T>
int close(mw_format_ctx_t* ctx) {
  return fmt_isomux_close(ctx, T);
}

int func(uint32_t cmd, uintptr_t arg, const char16_t* ext, const char* who, const char* fn) {
  switch (cmd) {
    case MW_FMT_ACCEPT_URL: {
      const char16_t* exts[] = {ext, nullptr};
      return fmt_accept_ext(reinterpret_cast<const char16_t*>(arg), exts);
    }
    case MW_FMT_MUX_QUERY1: return 0;
    case MW_FMT_MUX_QUERY2: return -1;
    case MW_FMT_GET_KIND: return FMT_KIND_MUX;
    case MW_FMT_QUERY: return fmt_isomux_estimate_space(reinterpret_cast<const uint32_t*>(arg));
    default: printk("%s %s() no such command 0x%x", who, fn, cmd); return -1;
  }
}
int mov_func(uint32_t cmd, uintptr_t arg) { return func(cmd, arg, u"MOV", "MOVMUX", "fmt_movmux_func"); }
int mp4_func(uint32_t cmd, uintptr_t arg) { return func(cmd, arg, u"MP4", "MP4MUX", "fmt_mp4mux_func"); }
int tgp_func(uint32_t cmd, uintptr_t arg) { return func(cmd, arg, u"3GP", "3GPMUX", "fmt_3gpmux_func"); }

}   // namespace

const mw_format_ops_t fmt_movmux_rec = {init<ISOMUX_MOV>,  fmt_isomux_set,     fmt_isomux_get, open<ISOMUX_MOV>,
                                        close<ISOMUX_MOV>, fmt_isomux_process, mov_func};
const mw_format_ops_t fmt_mp4mux_rec = {init<ISOMUX_MP4>,  fmt_isomux_set,     fmt_isomux_get, open<ISOMUX_MP4>,
                                        close<ISOMUX_MP4>, fmt_isomux_process, mp4_func};
// A caller that registers the 3GP record records through the same process as the others.
const mw_format_ops_t fmt_3gpmux_rec = {init<ISOMUX_3GP>,  fmt_isomux_set,     fmt_isomux_get, open<ISOMUX_3GP>,
                                        close<ISOMUX_3GP>, fmt_isomux_process, tgp_func};
