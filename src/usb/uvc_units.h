// The webcam's standard unit controls: the camera input terminal, the processing unit's image
// settings, the UVC extension unit's vendor controls, the UAC feature unit's mute and volume, and
// the video-control interface's own two controls. Each handler answers as the probe's do
// (uvc_probe.h): a count of reply bytes, the status stage alone, no answer, or a stall.
#pragma once

#include <cstdint>

#include "uvc_probe.h"

constexpr int UVC_STALL = -3;

// By entity: 0x01 the input terminal, 0x05 the processing unit, 0x0A-0x0C the UVC extension unit,
// 0x09 the UAC feature unit; data holds a SET's OUT data stage (len bytes).
int uvc_it_request(const uint8_t setup[8]);
int uvc_pu_request(const uint8_t setup[8], const uint8_t* data, uint32_t len, uint8_t* reply);
int uvc_xu_request(const uint8_t setup[8], const uint8_t* data, uint32_t len, uint8_t* reply);
int uac_fu_request(const uint8_t setup[8], const uint8_t* data, uint32_t len, uint8_t* reply);
// The video-control interface (wIndex low byte 0): power mode and request error code.
int process_video_control_request(const uint8_t setup[8], uint8_t* reply);

// The class state's unit fields, reset at each class start (the feature unit's record is kept).
void uvc_units_reset();
struct uvc_image_settings {
  uint32_t brightness, contrast, hue, saturation, sharpness;   // the 16-bit values as sent
  uint8_t ae, awb, af, fourth;
  uint8_t video_system, app_control;
};
const uvc_image_settings& uavc_image_settings();
// The extension unit writes the same fields in its own forms.
uvc_image_settings& uavc_image_settings_for_update();
uint8_t uavc_get_audio_volume();   // 0..64
void uavc_set_audio_volume(uint8_t volume);
