// The IR remote receiver: pulse widths from the receiver's FIFO into a ring of 512, decoded by the
// selected protocol's decoder into 32-bit codes handed to up to eight callbacks in "peri_task".
#pragma once

#include <cstdint>

constexpr int IR_RING_SIZE = 512;
constexpr int IR_CALLBACKS = 8;
constexpr int IR_PROTO_NEC = 0x10, IR_PROTO_AEHA = 0x20, IR_PROTO_SIRC = 0x30, IR_PROTO_RC5 = 0x40;

using ir_callback = void (*)(uint32_t code);
// A decoder decodes one frame at the read index: 0 for a frame, 1 for a repeat frame, negative for none.
using ir_decoder = int (*)(uint32_t* code);

void ir_init();
void ir_enable();
void ir_disable();
void ir_add_callback(ir_callback cb);
void ir_remove_callback(ir_callback cb);
void ir_set_protocol(int protocol);

// Ring operations for the decoders.
uint16_t ir_ring_peek(int index);
int ir_ring_skip(int n);
int ir_ring_skip1();
int ir_ring_read_index();

// The interrupt handler's work (also run by the 250 ms cyclic handler); exposed for tests.
void ir_service();
// Feeds widths into the ring as the handler would (tests of the decoders).
void ir_ring_push(uint16_t width);
// Runs the decoding pass over the ring.
void ir_decode_pass();
