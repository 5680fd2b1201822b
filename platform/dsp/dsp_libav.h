// libavcodec and libavutil, the DSP model's decoders, loaded when the model first decodes. Linked in,
// they pull some eighty more libraries (other codecs, graphics, GPU interfaces) into every process
// holding the board: every test program and every camsim run paid about a quarter of a second of host
// time at start for them, while only decode mode uses them.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

struct dsp_libav {
  decltype(&avcodec_find_decoder) find_decoder;
  decltype(&avcodec_alloc_context3) alloc_context3;
  decltype(&avcodec_open2) open2;
  decltype(&avcodec_free_context) free_context;
  decltype(&avcodec_send_packet) send_packet;
  decltype(&avcodec_receive_frame) receive_frame;
  decltype(&avcodec_flush_buffers) flush_buffers;
  decltype(&av_parser_init) parser_init;
  decltype(&av_parser_parse2) parser_parse2;
  decltype(&av_parser_close) parser_close;
  decltype(&av_packet_alloc) packet_alloc;
  decltype(&av_packet_free) packet_free;
  decltype(&av_frame_alloc) frame_alloc;
  decltype(&av_frame_free) frame_free;
  decltype(&av_frame_unref) frame_unref;
};

// The loaded operations, or nullptr when the libraries cannot be loaded (said once on stderr).
const dsp_libav* dsp_libav_get();
