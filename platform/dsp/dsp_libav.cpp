/*
 * Resolves the decoder functions by name at run time and hands them out as one table. The first
 * dsp_libav_get call runs load, which opens both libraries and fills the table through bind; later
 * calls return the stored result.
 */
#include "dsp_libav.h"

#include <dlfcn.h>

#include <cstdio>

namespace {

// Two levels are needed because # does not expand its operand: the outer macro turns the version
// macro into its number first, so a major of 60 gives "60" and not the macro's name.
#define DSP_LIBAV_STR2(x) #x
#define DSP_LIBAV_STR(x) DSP_LIBAV_STR2(x)
// The versions the headers describe: another major version has another layout.
constexpr const char* AVCODEC_SONAME = "libavcodec.so." DSP_LIBAV_STR(LIBAVCODEC_VERSION_MAJOR);
constexpr const char* AVUTIL_SONAME = "libavutil.so." DSP_LIBAV_STR(LIBAVUTIL_VERSION_MAJOR);

template <typename F>
bool bind(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(lib, name));
  return *out != nullptr;
}

bool load(dsp_libav* a, const char** why) {
  // RTLD_NOW makes an unresolved symbol fail here instead of at a first call during decoding.
  void* codec = dlopen(AVCODEC_SONAME, RTLD_NOW | RTLD_LOCAL);
  void* util = dlopen(AVUTIL_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!codec || !util) {
    *why = dlerror();
    return false;
  }
  // The chain stops at the first missing name and leaves later pointers null, so the table is
  // usable only when load returns true.
  bool ok = bind(codec, "avcodec_find_decoder", &a->find_decoder) &&
            bind(codec, "avcodec_alloc_context3", &a->alloc_context3) && bind(codec, "avcodec_open2", &a->open2) &&
            bind(codec, "avcodec_free_context", &a->free_context) &&
            bind(codec, "avcodec_send_packet", &a->send_packet) &&
            bind(codec, "avcodec_receive_frame", &a->receive_frame) &&
            bind(codec, "avcodec_flush_buffers", &a->flush_buffers) && bind(codec, "av_parser_init", &a->parser_init) &&
            bind(codec, "av_parser_parse2", &a->parser_parse2) && bind(codec, "av_parser_close", &a->parser_close) &&
            bind(codec, "av_packet_alloc", &a->packet_alloc) && bind(codec, "av_packet_free", &a->packet_free) &&
            bind(util, "av_frame_alloc", &a->frame_alloc) && bind(util, "av_frame_free", &a->frame_free) &&
            bind(util, "av_frame_unref", &a->frame_unref);
  if (!ok) *why = "a function is missing";
  return ok;
}

}   // namespace

const dsp_libav* dsp_libav_get() {
  // Loaded once for the process; a board made again keeps using it.
  static dsp_libav api;
  // The static initialiser runs once, even with concurrent first callers, so a failure is kept as
  // nullptr and not retried.
  static const dsp_libav* loaded = [] {
    const char* why = "";
    if (load(&api, &why)) return static_cast<const dsp_libav*>(&api);
    fprintf(stderr, "camsim: the DSP model cannot decode: %s or %s: %s\n", AVCODEC_SONAME, AVUTIL_SONAME, why);
    return static_cast<const dsp_libav*>(nullptr);
  }();
  return loaded;
}
