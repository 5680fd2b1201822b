// The UVC 1.0 probe and commit controls of the webcam's video-streaming interface: the four answer
// records, what a probe or commit takes from the host, and what a commit hands the webcam
// application (the class state's video fields and the messages 0xF1000003 and 0xF100001F).
#pragma once

#include <cstdint>

// The 26-byte probe and commit control, unpacked field by field (little-endian on the wire).
struct uvc_probe_t {
  uint16_t bmHint;
  uint8_t bFormatIndex, bFrameIndex;
  uint32_t dwFrameInterval;
  uint16_t wKeyFrameRate, wPFrameRate, wCompQuality, wCompWindowSize, wDelay;
  uint32_t dwMaxVideoFrameSize, dwMaxPayloadTransferSize;
};
constexpr uint32_t UVC_PROBE_BYTES = 26;
void uvc_probe_unpack(const uint8_t* b, uvc_probe_t* p);
void uvc_probe_pack(const uvc_probe_t& p, uint8_t* b);

// The other-control task's reply buffer: answers are taken from it, wLength bytes at most this many.
constexpr uint32_t UVC_REPLY_BYTES = 64;
// Answers of the handlers: a count of reply bytes to send, the status stage alone (a SET taken), or
// nothing at all (a request this interface does not know).
constexpr int UVC_STATUS_ONLY = -1, UVC_NO_ANSWER = -2;

// A request to the video-streaming interface, by its control selector (wValue >> 8): 1 probe, 2
// commit; data holds the OUT data stage (len bytes) of a SET.
int process_video_streaming_request(const uint8_t setup[8], const uint8_t* data, uint32_t len, uint8_t* reply);
int process_probe_control(const uint8_t setup[8], const uint8_t* data, uint32_t len, uint8_t* reply);
int uvc_commit_control(const uint8_t setup[8], const uint8_t* data, uint32_t len, uint8_t* reply);
// Applies a received probe or commit to the current record; the fields of a short data stage that
// the host did not send keep their values. A null data pointer does nothing.
void config_uvc_probe_control(const uint8_t* data, uint32_t len);
const uvc_probe_t& uvc_probe_current();

// The class state's video fields a commit writes (reset at each class start; the current record is
// not).
void uvc_video_state_reset();
// The preview the extension unit's trigger asks for: MJPEG at 320 x 240, H.264 size index 2.
void uvc_video_state_preview();
uint32_t uavc_get_frame_rate();
int uavc_get_encode_size();   // the application's picture-size index: 0 640 x 480, 7 320 x 240
int uavc_get_h264_mode();
int uavc_get_h264_size();
uint32_t uavc_get_mjpeg_quality();
int uvc_committed_format();   // 1 the MJPEG format, 0x0C any other
// The extension unit's settings of the same fields.
void uavc_set_frame_rate(uint32_t rate);
void uavc_set_video_format(int format);
void uavc_set_encode_size(int index);
void uavc_set_h264_size(int index);
void uavc_set_mjpeg_quality(uint32_t quality);
