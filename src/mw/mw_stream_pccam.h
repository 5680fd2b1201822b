// The PC-camera stream's MJPEG packetiser, on its own so that its payload layout can be checked.
#pragma once

#include <cstdint>

// Lays out an MJPEG frame (kind 2) of a ring [base, limit) as USB video class payloads into out;
// toggles the frame-ID bit of *header_info. Returns the bytes laid out, or -1 when the frame is
// dropped (another kind, too large for out, or a start outside the ring).
int32_t mw_pccam_packetize(const uint8_t* start, uint32_t size, const uint8_t* base, const uint8_t* limit,
                           uint32_t pts90k, uint8_t* header_info, uint8_t* out, uint32_t out_size, uint32_t kind);
