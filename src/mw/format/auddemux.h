// The audio demuxers (AC-3, AAC, MP3, WAV): one frame for the four (module record, open, close,
// process modes, func), a parse of each. They feed the file's data from its data start to the
// audio decoder in chunks of the record's frame size; the decoder finds the codec frames itself.
#pragma once

#include <cstdint>

#include "fmt.h"
#include "fmt_bytes.h"

// The parses: 0, or -1 when the file is not of the format's kind (some outcomes answer 0 with
// `valid` 0; the caller looks at `valid`).
int fmt_aacdemux_parse(mw_sound_info_t* r, fmt_stream_t s, fmt_handle_t h);
int fmt_wavdemux_parse(mw_sound_info_t* r, fmt_stream_t s, fmt_handle_t h);
int fmt_ac3demux_parse(mw_sound_info_t* r, fmt_stream_t s, fmt_handle_t h);
int fmt_mp3demux_parse(mw_sound_info_t* r, fmt_stream_t s, fmt_handle_t h);

// The stream query 0xB2060003 after a parse: a file found not of its kind while the stream answers
// non-zero (it may still grow) is parsed again at the next request.
void fmt_auddemux_requery(mw_sound_info_t* r, fmt_stream_t s, fmt_handle_t h);

// The process mode the sound player sends on resume: m chunks back, then n chunks fed.
constexpr uint32_t FMT_OP_AUDIO_REFEED = 0xC000080Du;
