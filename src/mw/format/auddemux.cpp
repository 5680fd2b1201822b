// The audio demuxers' shared frame (one module record each, one instance, the process modes) and
// the AAC and WAV parses. The AC-3 and MP3 parses scan for a sync word (auddemux_scan.cpp).
#include "auddemux.h"

#include <cstring>

#include "fmt_bytes.h"
#include "fmt_timing.h"
#include "io.h"
#include "src/audio/audio.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t POOL = 1;
constexpr uint32_t MAX_INSTANCES = 1;

struct instance_t {
  uint32_t index;
  uint16_t in_use;
};
struct module_t {
  uint32_t initialised, max;
  instance_t* inst;
  uintptr_t block;
  ID mutex;
};

// One demuxer of the four: its names in the messages, the extension it takes and its parse.
struct auddemux_desc {
  const char* low;    // "aacdemux"
  const char* high;   // "AACDEMUX"
  const char16_t* ext;
  int (*parse)(mw_sound_info_t*, fmt_stream_t, fmt_handle_t);
  bool open_clears_start;   // the MP3 and WAV parses set the data start themselves
};

enum { D_AC3, D_AAC, D_MP3, D_WAV, DEMUXERS };
constexpr auddemux_desc DESCS[DEMUXERS] = {
    {"ac3demux", "AC3DEMUX", u"AC3", fmt_ac3demux_parse, true},
    {"aacdemux", "AACDEMUX", u"AAC", fmt_aacdemux_parse, true},
    {"mp3demux", "MP3DEMUX", u"MP3", fmt_mp3demux_parse, false},
    {"wavdemux", "WAVDEMUX", u"WAV", fmt_wavdemux_parse, false},
};
module_t g_mods[DEMUXERS];

template <int I>
int init() {
  module_t& m = g_mods[I];
  if (m.initialised) {
    printk("QUVO %s fmt was inited before", DESCS[I].low);
    return -1;
  }
  T_CMTX cm{TA_INHERIT, 0};
  ER_ID id = acre_mtx(&cm);
  if (id <= 0) {
    printk("QUVO %s fmt can't create mutex", DESCS[I].low);
    return -1;
  }
  uintptr_t addr = 0;
  if (mw_mpl_get(POOL, &addr, &m.block, MAX_INSTANCES * sizeof(instance_t)) != 0 || !addr) {
    printk("FMT: allocate %s fmt contex fail", DESCS[I].low);
    return -1;
  }
  m.mutex = static_cast<ID>(id);
  m.inst = reinterpret_cast<instance_t*>(addr);
  memset(static_cast<void*>(m.inst), 0, MAX_INSTANCES * sizeof(instance_t));
  m.max = MAX_INSTANCES;
  m.initialised = 1;
  return 0;
}

template <int I>
int param(uintptr_t, uint32_t, uintptr_t) {
  if (g_mods[I].initialised) {
    loc_mtx(g_mods[I].mutex);
    unl_mtx(g_mods[I].mutex);
  }
  return -1;
}

bool has_stream(const mw_sound_info_t* r) { return r->p_source.ops && r->p_source.handle && *r->p_source.handle; }

template <int I>
int open(mw_format_ctx_t* ctx) {
  module_t& m = g_mods[I];
  if (!m.initialised || !ctx || !ctx->info) return -1;
  auto* r = static_cast<mw_sound_info_t*>(ctx->info);
  loc_mtx(m.mutex);
  instance_t* in = nullptr;
  for (uint32_t i = 0; i < m.max && !in; i++)
    if (!m.inst[i].in_use) {
      in = &m.inst[i];
      in->in_use = 1;
      in->index = i;
    }
  unl_mtx(m.mutex);
  if (!in) {
    printk("QUVO %s fmt has too many instances", DESCS[I].low);
    return -1;
  }
  ctx->instance = in;
  r->frames_fed = 0;
  r->end_mark = 0;
  if (DESCS[I].open_clears_start) r->data_start = 0;
  if (!has_stream(r) || r->p_source.ops->open(*r->p_source.handle, r->url, u"r") != 0) {
    char name[FMT_URL_UNITS * 3] = {};
    mw_wstr_to_str(r->url, name);
    printk("fmt_%s_open(): p_source->open(%s) fail.", DESCS[I].low, name);
    return -1;
  }
  return 0;
}

template <int I>
int close(mw_format_ctx_t* ctx) {
  module_t& m = g_mods[I];
  if (!ctx || !ctx->instance) return -1;
  auto* r = static_cast<mw_sound_info_t*>(ctx->info);
  int result = 0;
  loc_mtx(m.mutex);
  if (has_stream(r) && r->p_source.ops->close(*r->p_source.handle) != 0) {
    printk("fmt_%s_close(): p_source->close() fail.", DESCS[I].low);
    result = -1;
  }
  auto* in = static_cast<instance_t*>(ctx->instance);
  in->index = 0;
  in->in_use = 0;
  ctx->instance = nullptr;
  unl_mtx(m.mutex);
  return result;
}

template <int I>
int process(mw_format_ctx_t* ctx, uint32_t mode, uintptr_t n, uintptr_t m) {
  if (!ctx || !ctx->info || !ctx->instance) return -1;
  auto* r = static_cast<mw_sound_info_t*>(ctx->info);
  if (!has_stream(r)) return -1;
  fmt_stream_t s = r->p_source.ops;
  fmt_handle_t h = *r->p_source.handle;
  loc_mtx(g_mods[I].mutex);
  unl_mtx(g_mods[I].mutex);
  int result = 0;
  if (!r->parsed) result = DESCS[I].parse(r, s, h);
  if (!r->valid) return result;
  bool ended = r->end_mark == ~uint64_t{0};
  auto count = static_cast<uint32_t>(n);
  switch (mode) {
    case FMT_OP_FORWARD:
      if (!ended) fmt_auddemux_forward(r, s, h, count);
      break;
    case FMT_OP_FEED_EOS:
      if (!ended) fmt_auddemux_feed_end(r, s, h);
      break;
    case FMT_OP_AUDIO_REFEED:
      if (!ended) {
        // Back m chunks from the data start (not the file's start: a header in front would shift
        // every chunk after it, and an IMA-ADPCM file would stay off its blocks).
        auto back = static_cast<uint32_t>(m);
        r->frames_fed = back < r->frames_fed ? r->frames_fed - back : 0;
        if (s->seek(h, uint64_t{r->data_start} + uint64_t{r->frame_size} * r->frames_fed, 0) < 0) {
          printk("fmt_%s_process(): p_source->seek() fail.", DESCS[I].low);
          r->error = 1;
        }
        fmt_auddemux_forward(r, s, h, count);
      }
      break;
    default: break;
  }
  return result;
}

template <int I>
int func(uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case MW_FMT_ACCEPT_URL: {
      auto* name = reinterpret_cast<const char16_t*>(arg);
      const char16_t* exts[] = {DESCS[I].ext, nullptr};
      return name && fmt_get_extension(name) ? fmt_accept_ext(name, exts) : -1;
    }
    case MW_FMT_GET_KIND: return FMT_KIND_DEMUX;
    default: printk("%s fmt_%s_func() no such command 0x%x", DESCS[I].high, DESCS[I].low, cmd); return -1;
  }
}

template <int I>
constexpr mw_format_ops_t rec() {
  return {init<I>, param<I>, param<I>, open<I>, close<I>, process<I>, func<I>};
}

// The stream's answer to 0xB2060003 (the source may still grow): a file found not of its kind is
// parsed again at the next request.
void requery(mw_sound_info_t* r, fmt_stream_t s, fmt_handle_t h) {
  if (s->func && s->func(0xB2060003, reinterpret_cast<uintptr_t>(h)) != 0 && r->parsed && !r->valid) r->parsed = 0;
}

constexpr uint32_t MPEG4_RATES[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                      24000, 22050, 16000, 12000, 11025, 8000};

uint32_t fourcc(const char* c) {
  return uint32_t{uint8_t(c[0])} << 24 | uint32_t{uint8_t(c[1])} << 16 | uint32_t{uint8_t(c[2])} << 8 | uint8_t(c[3]);
}

uint32_t bits(uint32_t w, int hi, int lo) { return (w >> lo) & ((1u << (hi - lo + 1)) - 1); }

}   // namespace

const mw_format_ops_t fmt_ac3demux_rec = rec<D_AC3>(), fmt_aacdemux_rec = rec<D_AAC>(), fmt_mp3demux_rec = rec<D_MP3>(),
                      fmt_wavdemux_rec = rec<D_WAV>();

void fmt_auddemux_requery(mw_sound_info_t* r, fmt_stream_t s, fmt_handle_t h) { requery(r, s, h); }

int fmt_aacdemux_parse(mw_sound_info_t* r, fmt_stream_t s, fmt_handle_t h) {
  uint32_t w[6];
  for (uint32_t& v : w) v = get_be32(s, h);
  int result = 0;
  if ((w[0] & 0xFFF60000u) == 0xFFF00000u) {
    r->parsed = r->valid = 1;
    r->stream_format = 2;
    r->codec_type = 0x20;
    r->frame_size = audio_get_dec_frame_size(0x20, 1);
    r->fsize = static_cast<uint64_t>(s->getlength(h));
    uint32_t sfi = bits(w[0], 13, 10);
    if (sfi < 12)
      r->sample_rate = MPEG4_RATES[sfi];
    else
      printk("Unknown sampling_frequency_index = %x", sfi);
    r->channels = bits(w[0], 8, 6);
    uint32_t len = bits(w[0], 1, 0) << 11 | bits(w[1], 31, 21);
    if (bits(w[1], 20, 10) == 0x7FF) r->vbr = 1;
    // Frames of the first one's length, 1024 samples each; a length or rate of 0 gives no time.
    uint64_t per = (uint64_t{len} * r->sample_rate) >> 10;
    r->duration_ms = per ? static_cast<uint32_t>(r->fsize * 1000 / per) : 0xFFFFFFFFu;
  } else if (w[0] == fourcc("ADIF")) {
    uint32_t type, rate, sfi;
    if (bits(w[1], 31, 31)) {
      type = bits(w[3], 20, 20);
      rate = bits(w[3], 19, 0) << 3 | bits(w[4], 31, 29);
      sfi = type == 0 ? bits(w[5], 30, 27) : bits(w[4], 18, 15);
    } else {
      type = bits(w[1], 28, 28);
      rate = bits(w[1], 27, 5);
      sfi = type == 0 ? bits(w[2], 6, 3) : bits(w[2], 26, 23);
    }
    r->parsed = r->valid = 1;
    r->stream_format = 1;
    r->codec_type = 0x20;
    r->frame_size = audio_get_dec_frame_size(0x20, 1);
    r->fsize = static_cast<uint64_t>(s->getlength(h));
    r->bitrate = rate;
    if (sfi < 12) {
      r->sample_rate = MPEG4_RATES[sfi];
    } else {
      printk("Unsupported sampling_frequency_index in AAC ADIF. mark sampling rate as 48000");
      r->sample_rate = 48000;
    }
    printk("ADIF sampling rate %d", static_cast<int>(r->sample_rate));
    r->duration_ms = type == 0 && rate ? static_cast<uint32_t>(r->fsize * 8000 / rate) : 0xFFFFFFFFu;
  } else {
    r->parsed = 1;
    r->valid = 0;
    result = -1;
  }
  if (s->seek(h, 0, 0) < 0) {
    printk("fmt_aacdemux_parse(): p_source->seek() fail.");
    r->error = 1;
  }
  requery(r, s, h);
  return result;
}

namespace {
constexpr uint32_t WAVE_EXTENSIBLE = 0xFFFE;

// Behind the valid bits (read as the samples per block): the channel mask, then the GUID whose first
// word is the format tag and whose rest is the same for every tag. Answers that tag, or 0 for another
// GUID.
uint32_t extensible_sub_format(fmt_stream_t s, fmt_handle_t h) {
  static const uint8_t REST[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  get_le32(s, h);
  uint32_t sub = get_le32(s, h);
  for (uint8_t b : REST)
    if (get_byte(s, h) != b) return 0;
  return sub == 1 ? 1 : 0;
}
}   // namespace

int fmt_wavdemux_parse(mw_sound_info_t* r, fmt_stream_t s, fmt_handle_t h) {
  if (s->seek(h, 0, 0) < 0) {
    printk("fmt_wavdemux_parse(): p_source->seek() fail.");
    r->error = 1;
  }
  int64_t length = s->getlength(h);
  uint32_t riff = get_be32(s, h);
  get_le32(s, h);
  uint32_t form = get_be32(s, h);
  uint32_t last = 0, data_size = 0;
  uint32_t tag = 0, channels = 0, rate = 0, byte_rate = 0, align = 0, bps = 0, cb = 0, spb = 0;
  r->data_start = 0;
  // Every chunk is skipped to its start + size + its pad byte: a long "fmt " chunk's rest and an
  // odd chunk's pad are not taken for the next chunk's header.
  for (;;) {
    int64_t at = s->getpos(h);
    if (at < 0 || at + 8 > length) break;
    uint32_t id = get_be32(s, h), size = get_le32(s, h);
    last = id;
    if (id == fourcc("data")) {
      r->data_start = static_cast<uint32_t>(at + 8);
      data_size = size;
      break;
    }
    if (id == fourcc("fmt ")) {
      tag = get_le16(s, h);
      channels = get_le16(s, h);
      rate = get_le32(s, h);
      byte_rate = get_le32(s, h);
      align = get_le16(s, h);
      bps = get_le16(s, h);
      if (size > 16) {
        cb = get_le16(s, h);
        if (cb) spb = get_le16(s, h);
      }
      // The extensible form (which tools write above 48 kHz or two channels) names its coding by a
      // sub-format GUID after the valid bits and the channel mask: plain PCM's is read as format 1.
      if (tag == WAVE_EXTENSIBLE) tag = size >= 40 && cb >= 22 ? extensible_sub_format(s, h) : 0;
    }
    if (s->seek(h, at + 8 + int64_t{size} + (size & 1), 0) < 0) {
      printk("fmt_wavdemux_parse(): p_source->seek() fail.");
      r->error = 1;
      break;
    }
    if (s->geteos && s->geteos(h)) break;
  }
  bool wave = riff == fourcc("RIFF") && form == fourcc("WAVE");
  // The durations and chunk counts divide by these.
  bool sane = byte_rate && align && rate && channels;
  bool ima = tag == 0x11 && last == fourcc("data");
  int result = 0;
  if (wave && sane && (ima || tag == 1)) {
    uint32_t codec = ima ? 0x60 : 0;
    r->parsed = r->valid = 1;
    r->fsize = static_cast<uint64_t>(length);
    r->codec_type = codec;
    r->frame_size = audio_get_dec_frame_size(static_cast<uint8_t>(codec), 1);
    r->channels = channels;
    r->sample_rate = rate;
    r->bitrate = byte_rate * 8;
    if (!ima) {
      r->duration_ms = static_cast<uint32_t>(r->fsize * 1000 / byte_rate);   // the header counts in
    } else {
      r->samples_per_block = spb;
      // The header's data size and block fields can ask for more milliseconds than the field holds.
      r->duration_ms = fmt_sat_u32(double(spb) * data_size / align * 1000 / rate);
      if (align != 4 * channels + (channels * (spb - 1) * 4) / 8 || bps != 4 || cb != 2 || spb == 0) {
        r->valid = 0;
        result = -1;
      }
    }
  } else {
    r->parsed = 1;
    r->valid = 0;
    result = -1;
  }
  requery(r, s, h);
  return result;
}
