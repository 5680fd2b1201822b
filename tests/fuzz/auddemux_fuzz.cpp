// A sound file on the card read as the sound player reads it: written as "d:\SOUND.<ext>" onto a
// small FAT volume for each of the four audio demuxers (AC-3, AAC, MP3, WAV), its header parsed
// through the demuxer's format record (open, the information mode), then a valid file fed to its
// end into a ring of the decoder's size, drained after every call, with one resume (0xC000080D)
// on the way. A data start past the file, a chunk larger than the frame size, bytes fed that do not
// add up to the file from its data start, or anything fed after the end mark is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_prints.h"
#include "io.h"
#include "fuzz_card.h"
#include "fuzz_input.h"
#include "fuzz_task.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/auddemux.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_util.h"
#include "src/storage/ff.h"

namespace {

struct demuxer {
  const mw_format_ops_t* rec;
  const char16_t* url;
};
const demuxer DEMUXERS[] = {{&fmt_ac3demux_rec, u"d:\\SOUND.AC3"},
                            {&fmt_aacdemux_rec, u"d:\\SOUND.AAC"},
                            {&fmt_mp3demux_rec, u"d:\\SOUND.MP3"},
                            {&fmt_wavdemux_rec, u"d:\\SOUND.WAV"}};

int g_ring = 0;
constexpr uint32_t RING = 64 * 1024;

void setup() {
  fuzz_task::firmware_pools();
  scardmgr_init();
  ff_init();
  fuzz_card::make('d', 1024);
  ff_unicode_init(1);
  const int32_t d = 'd' - 'a';
  mw_set_active_slot(&d);
  if (iav_pool_init(0x800000) != 0 || mw_stream_fio.init() != 0) __builtin_trap();
  for (const demuxer& m : DEMUXERS)
    if (m.rec->init() != 0) __builtin_trap();
  g_ring = iavobj_create(RING, 16 * 16);
  if (g_ring <= 0) __builtin_trap();
}

using fuzz_input::input_t;

// Takes what the demuxer fed from the ring, adding its bytes; ended once the end flag came.
void drain(uint64_t* bytes, uint32_t frame_size, bool* ended) {
  int64_t rp = iavobj_get_bits_rp(g_ring), wp = iavobj_get_bits_wp(g_ring), len = iavobj_get_bits_buf_len(g_ring);
  if (rp < 0 || wp < 0 || len <= 0) __builtin_trap();
  if (wp != rp) iavobj_dsp_update_bits_rp(g_ring, static_cast<uint32_t>((wp - rp + len) % len));
  while (iavobj_check_avail_desc(g_ring) > 0) {
    int64_t at = iavobj_peek_next_frame(g_ring, 1);
    if (at <= 0) __builtin_trap();
    uint32_t w3 = 0;
    memcpy(&w3, static_cast<const uint8_t*>(dram_ptr(static_cast<uint32_t>(at))) + 12, 4);
    uint32_t size = w3 >> 8;
    if (size > frame_size || *ended) __builtin_trap();   // nothing after the end mark
    *bytes += size;
    if (w3 & 1) *ended = true;
    iavobj_remove_next_frame(g_ring);
  }
}

void read_sound(const void* arg) {
  const auto* in = static_cast<const input_t*>(arg);
  for (const demuxer& m : DEMUXERS) {
    fuzz_card::restore();
    FF_FILE* w = ff_fopen(m.url, u"w");
    if (!w || (in->size && ff_fwrite(in->data, 1, in->size, w) != int64_t(in->size)) || ff_fclose(w) != 0)
      __builtin_trap();
    static mw_sound_info_t r;
    r = mw_sound_info_t{};
    r.media_type = MW_MEDIA_SOUND;
    memcpy(r.url, m.url, (std::char_traits<char16_t>::length(m.url) + 1) * 2);
    mw_stream_ctx_t src{};
    mw_stream_ctx_t* hs = &src;
    r.p_source = {&mw_stream_fio, &hs};
    auto base = static_cast<uint32_t>(iavobj_get_bits_base(g_ring));
    r.audio_obj = {g_ring, base, base + RING};
    mw_format_ctx_t ctx{MW_MEDIA_SOUND, &r, nullptr};
    if (m.rec->open(&ctx) != 0) __builtin_trap();
    m.rec->process(&ctx, FMT_OP_GET_INFO, 0, 0);
    if (getenv("FUZZ_TRACE")) {
      for (const board_print_line& l : board_debug_lines()) fprintf(stderr, "%s\n", l.text.c_str());
      fprintf(stderr, "valid %u error %u rate %u channels %u start %u duration %u\n", r.valid, r.error, r.sample_rate,
              r.channels, r.data_start, r.duration_ms);
    }
    if (r.valid && !r.error) {
      if (r.fsize != in->size || r.data_start > r.fsize || r.frame_size == 0) __builtin_trap();
      uint64_t fed = 0;
      bool ended = false, refed = false;
      for (uint32_t calls = 0; calls < in->size / r.frame_size + 16 && !ended; calls++) {
        m.rec->process(&ctx, FMT_OP_FORWARD, 4, 0);
        drain(&fed, r.frame_size, &ended);
        if (calls == 1 && !ended) {
          // The last chunk (a whole one: the end is not reached) again.
          m.rec->process(&ctx, FMT_OP_AUDIO_REFEED, 1, 1);
          drain(&fed, r.frame_size, &ended);
          refed = true;
        }
      }
      if (!ended || (!r.error && fed != r.fsize - r.data_start + (refed ? r.frame_size : 0))) __builtin_trap();
      m.rec->process(&ctx, FMT_OP_FORWARD, 4, 0);
      drain(&fed, r.frame_size, &ended);
    }
    m.rec->close(&ctx);
  }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (512u << 10)) return 0;   // the volume holds 1 MB
  input_t in{data, size};
  fuzz_task::run(setup, read_sound, &in);
  return 0;
}
