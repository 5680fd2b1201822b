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
