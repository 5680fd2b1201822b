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
