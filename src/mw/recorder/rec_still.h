// The movie recorder's still capture (rec_av_still.cpp): what its state machine and its parameter
// handler call.
#pragma once

#include <cstdint>

struct rec_av_ctx_t;
struct rec_enc_cfg;

// The file kind whose format, stream and extension the photos take.
constexpr uint32_t REC_KIND_STILL = 4;
// The file kind of the pictures taken while recording.
constexpr uint32_t REC_KIND_PIV = 9;
// The file kind of the record thumbnail ("THM" beside the movie).
constexpr uint32_t REC_KIND_THM = 8;
// The DSP's capture stages, as the state-transition manager receives them.
enum : uint32_t { REC_DSP_RAW_READY = 0x50000002, REC_DSP_YUV_READY = 0x50000003, REC_DSP_JPEG_DONE = 0x50000011 };

// Free space for the still's pictures (1 enough); sets the core's capture-space flag.
int rec_check_capture_space(rec_av_ctx_t* c);
// Request 4 from preview (from_still: the image pipeline is in still mode already): -1 refused or
// failed (back in video preview).
int rec_av_preview_capture(rec_av_ctx_t* c, uint32_t flags, bool from_still);
int rec_av_still_capture(rec_av_ctx_t* c);
// Back to video preview after a capture; report: the state is told (the event path, not a request).
int rec_av_capture_end(rec_av_ctx_t* c, uint32_t flags, bool report);
// The DSP's raw, YUV and JPEG messages of a capture.
int rec_av_capture_event(rec_av_ctx_t* c, uint32_t code, uint32_t flags);
// 0xBA00202C: the picture coded into a capture object with a photo context waiting for it; p {type,
// count}.
int32_t rec_av_capture_cmd(rec_av_ctx_t* c, const uint32_t* p);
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
void rec_thumb_take(rec_av_ctx_t* c, const char* text);
void rec_thumb_copy(rec_av_ctx_t* c);
void rec_thumb_at_stop(rec_av_ctx_t* c);
void rec_thumb_release(rec_av_ctx_t* c);
// Encoder configuration action 2: the still's size.
int rec_capture_setup(rec_av_ctx_t* c, const rec_enc_cfg* cfg);
