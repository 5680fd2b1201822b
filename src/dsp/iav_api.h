// The IAV command API calls the DSP core uses and the video encode requests built so far: each checks
// the operation mode and the encoder state, then issues its commands through the builders.
#pragma once

#include <cstdint>

#include "dsp_cmd.h"

struct timer_mode_req {
  uint8_t timer_scaler;
  uint8_t no_wait;
};

int dsp_wait_ucode();
void dsp_get_chip_version(uint8_t out[2]);
uint32_t dsp_get_chip_id();
void dsp_boot_hook();
int dsp_chip_select();
int set_video_timer_mode(const timer_mode_req* req);
int stop_video_encode(const h264_encode_stop_req* recs, int n);
int stop_video_encode_main();
int set_video_preproc(const video_preproc_req* req);
int set_video_encode_info(const h264_encode_setup_req* recs, int n);
int start_video_encode(const h264_encode_req* recs, int n);
int set_jpeg_encode_setup(const jpeg_encode_setup_req* setup, int to_default);
int start_still_capture(const still_capture_req* req, int second_pass);
int start_mjpeg_capture(const mjpeg_capture_req* req);
int stop_jpeg();
// Whether an operation-mode word passes the encode (0 or 5) or decode (1 or 6) gate.
bool iav_gate_enc();
bool iav_gate_dec();
