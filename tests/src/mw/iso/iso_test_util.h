// Shared by the ISO muxer tests: IAV objects filled the way the encoders fill them (frames in the
// bit-stream ring with one descriptor each, wrapping at the ring's end), and a recording through the
// MP4 or MOV front end onto the card, with the temporary index as the index file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fmt_test_util.h"
#include "src/mw/editor/editor.h"
#include "src/mw/format/avidemux.h"
#include "src/mw/format/fmt.h"
#include "src/mw/format/iso/isodemux.h"
#include "src/mw/format/iso/isomux.h"
#include "src/mw/mw_streams.h"

struct iso_producer {
  int32_t id = 0;
  uint32_t base = 0, ring = 0, wp = 0;
  bool make(uint32_t ring_bytes, uint32_t descs);
  fmt_iav_ref ref() const { return {id, base, base + ring}; }
  // False when the ring or the descriptors are full.
  bool put(const uint8_t* p, uint32_t n, uint32_t type, uint32_t pts);
  bool put_eos();
  int free_descs() const;
  uint32_t free_bytes() const;
  void release();   // the mux manager's part: give back what the muxer marked
};

// One coded frame to feed: its bytes, descriptor type (1 IDR, 2 I, 3 P, 4 B) and 30-bit time word.
struct iso_frame {
  std::vector<uint8_t> bytes;
  uint32_t type, pts;
};

struct iso_recording {
  mw_movie_info_t rec{};
  mw_stream_ctx_t* out = nullptr;
  mw_stream_ctx_t* idx = nullptr;
  mw_format_ctx_t* ctx = nullptr;
  const mw_format_ops_t* fmt = nullptr;
  // Fills the record for video of w x h at rate/scale (time base, frame duration), GOP m/n/idr, and
  // optionally AAC sound; binds the file stream and the index stream.
  void setup(const char16_t* name, const mw_format_ops_t* f, uint32_t w, uint32_t h, uint32_t rate, uint32_t scale,
             uint16_t m, uint16_t n, uint32_t idr);
  void sound(uint32_t rate, uint32_t channels);
  int open();
  int process(uint32_t n) { return fmt->process(ctx, FMT_OP_FORWARD, n, 0); }
  int close();
};

// Feeds frames (and audio frames, when given) through the producers into the muxer until every
// frame is written and both streams ended; answers the last process result. Results of every call
// are appended to results when given.
int iso_feed_all(iso_recording& m, iso_producer& v, const std::vector<iso_frame>& video, iso_producer* a,
                 const std::vector<iso_frame>* audio, std::vector<int>* results = nullptr);

// x264 frames of the test source with their descriptor types and time words (display order times,
// 3003 ticks a frame), decode order; from an MP4 that ffmpeg makes, so B frames carry their times.
std::vector<iso_frame> iso_x264_frames(int w, int h, int frames, const std::string& x264_params,
                                       std::string* annexb_path);
// The fields of a field-coded stream as the encoder leaves them: bit 7 of the type on each first
// field, frame k's time word k x 3003 and its second field's half a frame later, all times tick
// (2 for an encoder that counts fields).
std::vector<iso_frame> iso_field_frames(const std::vector<fmt_field>& fields, uint32_t tick = 1);
std::string iso_copy_out(const std::string& card, const std::string& name);
std::string iso_cache_dir();
// Held while a cached file is looked for and made: test processes of one program that start together
// (ctest -j) make each file once, the others wait and read it (flock on a file of the cache).
struct iso_cache_lock {
  explicit iso_cache_lock(const std::string& name = "make");
  ~iso_cache_lock();
  iso_cache_lock(const iso_cache_lock&) = delete;
  iso_cache_lock& operator=(const iso_cache_lock&) = delete;
  int fd;
};

// What the outside tools say of a file: ffprobe's entries of every stream and its complaints, and
// ffmpeg's decode of the first video stream (exit status, complaints, the md5 of every picture).
// quick: packets counted instead of decoded frames, and a CRC of every picture instead of its md5
// (for the minute-long files, where hashing the pictures costs more than decoding them).
struct iso_verdict {
  std::string probe, probe_errors;
  int decode_status = -1;
  std::string decode_errors, md5s;
};
iso_verdict iso_judge(const std::string& path, const std::string& in_opt = "", bool quick = false);
// What two other readers make of a movie: mediainfo's line for the video track (the fields asked
// for in its own %Name% form), and the video samples GStreamer's qtdemux hands on: how many, how
// many of them delta units, how many a frame long (duration_ns, 0: not counted), and its exit status.
struct iso_readers {
  std::string mediainfo;
  int qt_status = -1, qt_buffers = 0, qt_delta = 0, qt_frame_long = 0;
};
iso_readers iso_read_elsewhere(const std::string& path, const std::string& mediainfo_fields, bool sound,
                               const std::string& duration_ns = "");
std::string iso_raw_md5s(const std::string& raw, bool quick = false);
// frames AAC frames (ADTS) of stereo test sound at rate, with their time words.
std::vector<iso_frame> iso_aac_frames(uint32_t frames, uint32_t rate, uint32_t channels);
// frames sound frames of a fixed size (bytes, holding samples each at rate) with their time words: a
// byte pattern that changes from frame to frame, loud when played as PCM words.
std::vector<iso_frame> iso_fixed_sound(uint32_t frames, uint32_t bytes, uint32_t samples, uint32_t rate);
// The samples a sound frame of the recorder's holds in a format (0xFF AAC, 1 PCM, 0x11 IMA-ADPCM).
uint32_t iso_sound_samples(uint8_t format);
// frames sound frames as the audio encoder leaves them in a format at rate: AAC (iso_aac_frames), PCM
// of 16-bit words, IMA-ADPCM blocks (each channel's header predictor 0 at step index 0, then nibbles
// of a pattern: loud when decoded).
std::vector<iso_frame> iso_sound_frames(uint8_t format, uint32_t frames, uint32_t rate, uint32_t channels);
// The CPU seconds (user and system) the process's ended children have used so far.
double iso_children_cpu();

// One of the camera's own recordings: its name, front end, x264 options, GOP, sound and text track.
struct iso_own_file {
  const char* file;
  const char16_t* url;
  const mw_format_ops_t* fmt;
  const char* x264;
  uint16_t m, n;
  uint32_t idr;
  bool sound, text;
  uint32_t w = 320, h = 240;
  uint32_t sentences = 10;
  uint32_t rate = 48000, channels = 2;   // of the sound
  uint8_t audio_format = 0xFF;           // 0xFF AAC, 1 PCM (16-bit), 0x11 IMA-ADPCM
  // Where the file begins on its recording's time line (90 kHz): its pictures, its sound.
  uint64_t vdts_off = 0, audio_base = 0;
  uint32_t video_rate = 30000, video_scale = 1001;   // the frame rate the file gives its pictures
};
// Records the file onto the card (in the running camera): the frames, the sound frames (of the file's
// format: iso_sound_frames) when it has sound, GPS sentences a second apart (ten unless the file says)
// when it has a text track.
void iso_record(const iso_own_file& f, const std::vector<iso_frame>& frames, const std::vector<iso_frame>* aac);
// The first n frames of copies of a clip laid end to end, each copy's times after the one before
// (step ticks a frame). Copies of a clip whose groups are closed (no B pictures) make a stream as
// valid as the clip.
std::vector<iso_frame> iso_laid_end_to_end(const std::vector<iso_frame>& clip, size_t n, double step);
// Records an MP4 (or the file of another muxer, mux) of w x h at 29.97 fps with 48 kHz stereo sound
// at the given video bit rate (the muxer sizes its frame limit by the free space at that rate); 0
// when every frame was written.
int iso_record_mp4(const char16_t* url, uint32_t w, uint32_t h, uint32_t bitrate, const std::vector<iso_frame>& video,
                   const std::vector<iso_frame>& audio, const mw_format_ops_t* mux = &fmt_mp4mux_rec);
// Two JPEGs made by ffmpeg into dir: a 160 x 120 thumbnail and a 640 x 480 picture of best quality
// (larger than 12 KB); false when ffmpeg fails.
bool iso_test_jpegs(const std::string& dir, std::vector<uint8_t>* thumb, std::vector<uint8_t>* big);
// The picture encoder's object as it leaves a main picture (the first 1000 bytes of main) and then
// the thumbnail, the second frame after its read position, placed so that the thumbnail's bytes
// wrap at the ring's end (a 64 KB ring); false when it cannot be made.
bool iso_thumb_encoder(iso_producer& enc, const std::vector<uint8_t>& main, const std::vector<uint8_t>& thumb);
// The picture size djpeg decodes a JPEG to ("W H"; "" when it does not), the JPEG written to
// dir/cut.jpg first.
std::string iso_jpeg_size(const std::string& dir, const std::vector<uint8_t>& jpeg);
// What ffprobe -v error says of a file ("" for a file it reads without a complaint; "failed" when it
// exits with an error).
std::string iso_probe_complaints(const std::string& path);

// An editor instance as the edit screens leave it: the file in its list, the marks set; run gives
// a sub-command to the editor format's record.
struct iso_editor_words {
  const mw_format_ops_t* fmt;
  edt_instance_t inst{};
  char16_t list[2][EDT_NAME_UNITS] = {};
  iso_editor_words(const mw_format_ops_t* f, const char16_t* name, uint64_t a, uint64_t b);
  int run(uint32_t op, uint32_t mode = 0) {
    return fmt->process(nullptr, op, reinterpret_cast<uintptr_t>(&inst), mode);
  }
};

// Whether the length-prefixed sample at pos of a file's bytes holds an IDR slice.
bool iso_idr_sample(const std::vector<uint8_t>& file, size_t pos, size_t size);

// A record of the test's own bound to a file's source and index streams, which it closes at the end.
struct demux_streams {
  mw_movie_info_t r{};
  mw_stream_ctx_t* src = nullptr;
  mw_stream_ctx_t* idx = nullptr;
  int rc = -2;
  // The record's url, kind and streams; false when the file does not open.
  bool bind(const char16_t* url);
  demux_streams() = default;
  demux_streams(const demux_streams&) = delete;
  demux_streams& operator=(const demux_streams&) = delete;
  ~demux_streams();
};

// With a per-file context of the ISO demuxer, parsed as the movie editor parses (in the running camera);
// released with the index memory it took.
struct iso_parsed : demux_streams {
  isodemux_file_ctx c{};
  void open(const char16_t* url);
  ~iso_parsed();
};

// The same for the AVI demuxer, parsed as the player parses.
struct avi_parsed : demux_streams {
  avidemux_file_ctx c{};
  void open(const char16_t* url);
  ~avi_parsed();
};
