// The audio side of the IAV objects: where the audio encoder puts its next coded frame in an object's
// bitstream buffer, and the mark of what it wrote, so that the object's positions stay those a reader
// (the recorder's muxer) expects.
#pragma once

#include <cstdint>

// The current write address in the object's bitstream buffer, with room for a frame of up to 'need'
// bytes in one piece: the buffer's start when the rest before its end is shorter, -1 for an invalid
// object or when the frames not yet read leave no room.
int64_t iavobj_get_desc_bitsbuf(int id, uint32_t need);
// A frame of 'size' bytes was written at 'start': the bitstream write position moves to its last byte.
int iavobj_commit_bits(int id, uint32_t start, uint32_t size);

// Fixed-size audio frames: the frame step of the audio encoder (kinds 0 and 5) or decoder (1 and 6),
// and the next slot of that size in the bound audio-encode or audio-decode object (its start; the
// write position moves to the slot's last byte, and back to the base when the slot would pass the
// limit). -1 for another kind, another object, or no step.
int iav_set_audio_frame_step(int kind, uint32_t step);
int64_t iavobj_get_audio_slot(int id);

// ---- The IAV audio requests ----
// The audio layer lies above the DSP interface: its tasks register the operations these requests
// call at start-up. An operation left null is one the audio layer does not have (the request answers
// -1). Each configuration record is the audio layer's own, passed through untouched.
struct iav_audio_ops {
  uint32_t (*enc_frame_size)(uint8_t coding);   // bytes of one encoded frame
  uint32_t (*dec_frame_size)(uint8_t coding);
  void (*enc_setup_open)(const void* cfg);   // configures and opens the encoder
  void (*enc_run)();
  void (*enc_stop)();
  void (*enc_stop_sync)();              // after the encoder's own synchronisation
  void (*ext_setup)(const void* cfg);   // the external codec path
  void (*ext_start)();
  void (*ext_run)();
  void (*ext_stop)();
  void (*dec_setup)(const void* cfg);
  void (*dec_start)();
  void (*out_stop)();
  void (*dec_hook)();
  void (*out_get_rate_param)(uint32_t* out);
};
void iav_set_audio_ops(const iav_audio_ops* ops);

struct audio_encode_setup_req {
  uint8_t type;
  uint8_t coding;   // the audio layer's coding (its frame size)
  int obj_id;       // the audio-encode object
  const void* cfg;
};
struct audio_encode_ext_setup_req {
  uint32_t frame_size;
  int obj_id;
  const void* cfg;
};
struct audio_decode_setup_req {
  uint8_t coding, type;
  int obj_id;   // the audio-decode object
  const void* cfg;
};
// Set-up: the frame size sets the audio-encode frame step, the object's bitstream must hold whole
// frames (else -1), the object is bound as audio encode and the encoder configured and opened.
int setup_audio_encode(const audio_encode_setup_req* req);
int setup_audio_encode_ext(const audio_encode_ext_setup_req* req);   // configures, waits 10 ticks, starts
int start_audio_encode();   // flushes the audio-encode object, runs the encoder
int start_audio_encode_ext();
int stop_audio_encode();   // 0
int stop_audio_encode_sync();
int stop_audio_encode_ext();   // 0
// The audio-decode frame step from the coding, the type kept, the audio-decode object bound and the
// decoder configured.
int setup_audio_decode(const audio_decode_setup_req* req);
uint8_t iav_audio_decode_type();
int start_audio_decode();
int stop_audio_output();   // 0
int audio_decode_hook();
int audio_out_rate(uint32_t* out);   // a word of the audio output configuration
