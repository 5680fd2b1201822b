// The movie recorder's still capture (rec_av_still.cpp): what its state machine and its parameter
// handler call.
#pragma once

#include <cstdint>

struct rec_av_ctx_t;
struct rec_enc_cfg;
struct rec_still_t;
struct mmgr_image_req_t;

// The file kind of the stills taken while recording and of the motion-JPEG pictures from preview.
constexpr uint32_t REC_KIND_STILL = 4;
// The file kind of the pictures taken while recording.
constexpr uint32_t REC_KIND_PIV = 9;
// The file kind of the record thumbnail ("THM" beside the movie).
constexpr uint32_t REC_KIND_THM = 8;
// The DSP's capture stages, as the state-transition manager receives them.
enum : uint32_t { REC_DSP_RAW_READY = 0x50000002, REC_DSP_YUV_READY = 0x50000003, REC_DSP_JPEG_DONE = 0x50000011 };

// The file kind of the photos: the photo recorder's pictures and the movie recorder's captures from
// its still preview (the EXIF muxer, with its thumbnail, where the applications set it).
constexpr uint32_t REC_KIND_PICTURE = 2;

// Free space for the still's pictures (1 enough) in the file kind's output; sets the core's
// capture-space flag.
int rec_check_capture_space(rec_av_ctx_t* c, uint32_t kind = REC_KIND_STILL);
// The still record as a capture uses it: its size, else the main stream's; the thumbnail within it.
rec_still_t rec_capture_still(const rec_av_ctx_t* c, uint16_t* tw, uint16_t* th);
// The picture request of a photo of a capture into the file kind's output.
mmgr_image_req_t rec_photo_request(const rec_av_ctx_t* c, int obj, const rec_still_t& s, uint16_t tw, uint16_t th,
                                   uint32_t pictures, uint32_t kind);
// The picture encoder's JPEG set-up: its pictures into the object, at the instance's picture table;
// the DSP's answer.
int rec_jpeg_encode_into(const rec_av_ctx_t* c, int obj);
// A capture object (bits bytes of bitstream) made the picture encoder's output, its memory run-out
// leaving room for a picture of estimate_kb and its pictures posted to the mux manager two at a time.
void rec_capture_bind(rec_av_ctx_t* c, int obj, uint32_t bits, uint32_t estimate_kb);
// With the still request enabled, the picture table rebuilt for the quality its function picks.
void rec_still_request_quality(rec_av_ctx_t* c);
// The DSP's still capture of count pictures at the still's sizes; its answer (0 issued).
int rec_capture_issue(rec_av_ctx_t* c, const rec_still_t& s, uint16_t tw, uint16_t th, uint32_t count);
// The end of a motion-JPEG capture (its context has written its pictures): back to video preview,
// state 1, reported unless quiet; -1 outside such a capture.
int rec_av_mjpeg_capture_end(rec_av_ctx_t* c, uint32_t flags);
// Request 4 from preview (from_still: the image pipeline is in still mode already): -1 refused or
// failed (back in video preview).
int rec_av_preview_capture(rec_av_ctx_t* c, uint32_t flags, bool from_still);
int rec_av_still_capture(rec_av_ctx_t* c);
// Back to video preview after a capture; report: the state is told (the event path, not a request).
int rec_av_capture_end(rec_av_ctx_t* c, uint32_t flags, bool report);
// The DSP's raw, YUV and JPEG messages of a capture (the movie recorder's or the photo recorder's).
int rec_av_capture_event(rec_av_ctx_t* c, uint32_t code, uint32_t flags);
// The photo recorder's request under its instance lock, reported; its capture's return to preview
// (quiet: the state is not told).
int rec_photo_stm_transit(rec_av_ctx_t* c, uint32_t req, uint32_t flags);
int rec_photo_capture_end(rec_av_ctx_t* c, uint32_t flags);
// 0xBA00202C: the picture coded into a capture object with a photo context waiting for it; p {type,
// count}.
int32_t rec_av_capture_cmd(rec_av_ctx_t* c, const uint32_t* p);
// Capture during video (0xBA002032): the raw picture the raw-capture parameters' record p describes
// (bytes 0-2 its input format, Bayer pattern and sample resolution; u32 at 4 and 8 its addresses;
// u16 at 12 and 14 its pitches; u16 at 16 and 18 its height and width) coded from memory into a
// photo of its size. Without room for it the capture is told that nothing comes.
int32_t rec_av_capture_in_video_cmd(rec_av_ctx_t* c, const uint8_t* p);
// 0xBA002009: a picture taken while recording, into a JPEG file of its own; -1 refused.
int32_t rec_av_piv_cmd(rec_av_ctx_t* c);
// 0xBA00201C: a raw picture from preview, p {flags, out raw address, out Y address, out UV address};
// -1 outside preview or when no picture came (10 s). 0xBA00201D ends it (the capture goes back to
// preview, its object is deleted, the settings it changed are put back).
int32_t rec_av_raw_picture(rec_av_ctx_t* c, uint32_t* p);
int32_t rec_av_raw_picture_end(rec_av_ctx_t* c);
// The record thumbnail (flag 0xBA002040): its buffer is taken when a recording starts (text: the
// set-up's words), the preview picture is copied into it once the encoder runs, and at the stop its
// picture is coded from memory into a THM file beside the movie (or "No produce thumbnail picture ").
// The buffer goes when the recorder goes idle.
// The thumbnail box an ISO movie keeps for the record thumbnail at flag 2: its header, the JPEG's
// length word and room for a 160 x 120 JPEG.
constexpr uint32_t REC_THM_BOX_BYTES = 8 + 4 + 16384;
void rec_thumb_take(rec_av_ctx_t* c, const char* text);
void rec_thumb_copy(rec_av_ctx_t* c);
void rec_thumb_at_stop(rec_av_ctx_t* c);
void rec_thumb_release(rec_av_ctx_t* c);
// A movie's thumbnail box given the preview's picture now, coded at tw x th (the console's update of
// a movie on the card, which no edit screen asks for): the picture context of the record thumbnail's
// kind hands the JPEG to the movie's editor. -1 outside preview or when nothing could be coded; the
// context's end tells the result (the photo report's files, or its flushed count).
int rec_thumb_for_movie(rec_av_ctx_t* c, const char16_t* movie, uint16_t tw, uint16_t th);
// The second picture of a file the still options share (three-picture mode): the file's own
// 160 x 120 thumbnail, coded from the capture's thumbnail picture in memory (its information read
// into the core before the pipeline left still mode), into a context that reopens the file.
void rec_capture_shared_picture(rec_av_ctx_t* c);
// The capture object a three-picture photo's thumbnail was coded into outlives the capture: it
// goes (once its picture context has ended, or after the lock's wait) when the preview stops or a
// recording starts, which need the IAV pool it holds.
void rec_capture_object_drop(rec_av_ctx_t* c);
// The picture context that coded into the instance's spare capture object obj has ended: the object
// goes once the DSP's session has ended, so that preview holds the IAV pool free again.
void rec_capture_spare_done(rec_av_ctx_t* c, int32_t obj);
// Encoder configuration action 2: the still's size.
int rec_capture_setup(rec_av_ctx_t* c, const rec_enc_cfg* cfg);
// Stills in the PC camera's stream: the picture object bound and the DSP's MJPEG-with-H.264 capture
// on (-1 unless the encoder runs); one still coded from the live frame into it and written as a
// file of the still's kind (-1 while the last one is being written); at the stream's end the object
// goes once a still being written is on the card (bounded).
int32_t rec_still_in_video(rec_av_ctx_t* c);
int32_t rec_still_in_video_start(rec_av_ctx_t* c);
void rec_still_in_video_end(rec_av_ctx_t* c);
// Encoder configuration action 4: the capture size of raw pictures, which a raw picture's capture
// takes in place of the still's size (a size of 0 x 0 gives the still's back).
int rec_raw_setup(rec_av_ctx_t* c, const rec_enc_cfg* cfg);
