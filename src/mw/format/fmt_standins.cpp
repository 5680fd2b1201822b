// The format records other pieces of the middleware build (the ISO/MP4 and AVI writers and readers,
// the custom muxer, the EXIF formats, the audio demuxers, the editors). Until a format is built its
// record stands here: it registers at its place in the order, so every id stays where callers expect
// it, and it answers what the registry asks while searching (its kind and the names it accepts);
// every other operation answers -1. Whoever builds a format deletes its record here.
#include "fmt.h"
#include "src/mw/mw_neighbours.h"

namespace {

struct standin_desc {
  int kind;
  const char16_t* const* exts;   // ANY: any name with an extension
};

constexpr const char16_t* ANY[] = {nullptr};
constexpr const char16_t* MP4[] = {u"MP4", nullptr};
constexpr const char16_t* MOV[] = {u"MOV", nullptr};
constexpr const char16_t* JPG[] = {u"JPG", nullptr};
constexpr const char16_t* AVI[] = {u"AVI", nullptr};
constexpr const char16_t* ISO[] = {u"MP4", u"MOV", nullptr};
constexpr const char16_t* EXIF[] = {u"THM", u"JPG", u"JPEG", nullptr};
constexpr const char16_t* AC3[] = {u"AC3", nullptr};
constexpr const char16_t* AAC[] = {u"AAC", nullptr};
constexpr const char16_t* MP3[] = {u"MP3", nullptr};
constexpr const char16_t* WAV[] = {u"WAV", nullptr};

enum {
  S_MP4,
  S_MOV,
  S_CUSTOM,
  S_EXIFMUX,
  S_AVIMUX,
  S_ISODEMUX,
  S_EXIFDEMUX,
  S_AC3,
  S_AAC,
  S_MP3,
  S_WAV,
  S_AVIDEMUX,
  S_ISOEDIT,
  S_EXIFEDIT,
  S_AVIEDIT
};
constexpr standin_desc STANDINS[] = {
    {FMT_KIND_MUX, MP4},   {FMT_KIND_MUX, MOV},    {FMT_KIND_MUX, ANY},   {FMT_KIND_MUX, JPG},   {FMT_KIND_MUX, AVI},
    {FMT_KIND_DEMUX, ISO}, {FMT_KIND_DEMUX, EXIF}, {FMT_KIND_DEMUX, AC3}, {FMT_KIND_DEMUX, AAC}, {FMT_KIND_DEMUX, MP3},
    {FMT_KIND_DEMUX, WAV}, {FMT_KIND_DEMUX, AVI},  {FMT_KIND_EDIT, ISO},  {FMT_KIND_EDIT, EXIF}, {FMT_KIND_EDIT, AVI},
};

int init() { return 0; }
int param(uintptr_t, uint32_t, uintptr_t) { return -1; }
int ctx_op(mw_format_ctx_t*) { return -1; }
int process(mw_format_ctx_t*, uint32_t, uintptr_t, uintptr_t) { return -1; }

template <int I>
int func(uint32_t cmd, uintptr_t arg) {
  const standin_desc& d = STANDINS[I];
  auto* name = reinterpret_cast<const char16_t*>(arg);
  switch (cmd) {
    case MW_FMT_GET_KIND: return d.kind;
    case MW_FMT_ACCEPT_URL:
      if (d.exts == ANY) return name && name[0] && fmt_get_extension(name) && fmt_get_extension(name)[0] ? 0 : -1;
      return fmt_accept_ext(name, d.exts);
    default: return -1;
  }
}

template <int I>
constexpr mw_format_ops_t rec() {
  return {init, param, param, ctx_op, ctx_op, process, func<I>};
}

}   // namespace

const mw_format_ops_t fmt_custommux_rec = rec<S_CUSTOM>(), fmt_ac3demux_rec = rec<S_AC3>(),
                      fmt_aacdemux_rec = rec<S_AAC>(), fmt_mp3demux_rec = rec<S_MP3>(), fmt_wavdemux_rec = rec<S_WAV>();
