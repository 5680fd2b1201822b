// A hand-held IR remote control pointed at the receiver: it sends frames in one of four formats as the
// pulse and gap widths a real remote's LED makes (after the receiver's demodulation), one frame after
// the other. NEC frames carry an address and a command, each followed by its complement, bits least
// significant first; a held button repeats with the NEC repeat frame every 108 ms.
#pragma once

#include <cstdint>
#include <vector>

#include "sim.h"

// Registers the event verb "ir".
void ir_remote_attach();
void ir_remote_register_verbs();

// Queue one frame (it starts now, or when the frame being sent ends).
void ir_remote_send_nec(uint8_t address, uint8_t command);
// A button held for hold_ms: the frame, then a repeat frame every 108 ms while held.
void ir_remote_hold_nec(uint8_t address, uint8_t command, uint32_t hold_ms);
void ir_remote_send_nec_repeat();
// The 48-bit household-appliance format: six bytes, each least significant bit first.
void ir_remote_send_aeha(const uint8_t bytes[6]);
// The 12-bit format: 7 command bits then 5 address bits, least significant first.
void ir_remote_send_sirc(uint8_t address, uint8_t command);
// The biphase format: two start bits, a toggle bit, 5 address bits and 6 command bits, most
// significant first, 889 us half-bits.
void ir_remote_send_rc5(uint8_t address, uint8_t command, bool toggle);
// Any signal: alternating pulse and gap durations in microseconds, starting with a pulse.
void ir_remote_send_raw(const std::vector<uint32_t>& us);

// When the remote will have finished what it was given.
sim_time_t ir_remote_busy_until();
