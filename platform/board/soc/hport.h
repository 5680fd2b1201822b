// The host port's receive side (registers in the page at 0x6000b000, beside the HDMI transmitter): an
// external source pushes audio data words into the port's receive FIFO at its own rate, and a DMA
// channel drains the FIFO at 0x6000b080 as a device port.
//
// The source is a host file: a 16-bit PCM WAV whose words arrive unchanged, one pair (left word, then
// right) per sample period of the file's rate, each sample in the low 16 bits of a 32-bit word, as an
// S/PDIF receiver in front of the port delivers them. The source sends while the receiver is enabled
// (control 0x24 bit 1), starting at the file's first pair when it is first enabled and going on from
// where it stopped; after the file's end it sends zero words, as a transmitter with nothing to say does.
// The port takes the words while it also runs (bit 0 of the system word at 0x6000b04c, which the flash
// controller's model holds): pairs sent to a stopped port are lost. A full FIFO (64 words) drops the
// new pair; switching the receiver off empties the FIFO.
//
// Offsets 0x18-0x27 (configuration words 7, 8, 6 and the control word) and the FIFO at 0x80 are this
// model's. Configuration words 0-5 sit at 0x00-0x14, which the HDMI transmitter decodes as its own first
// six registers (interrupt enable and status, operating mode, clock, core reset, status): the model leaves
// those offsets to the transmitter, so a host-port configuration reaches it (the port's frame format
// itself is not modelled).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t HPORT_MODEL_BASE = 0x6000b000u;
constexpr uint32_t HPORT_MODEL_FIRST = 0x18;   // first offset of the port's own registers
constexpr uint32_t HPORT_MODEL_SIZE = 0x10;    // 0x18-0x27
constexpr uint32_t HPORT_MODEL_RX_FIFO = 0x80;
constexpr uint32_t HPORT_MODEL_FIFO_WORDS = 64;

// Needs the DMA controller and the flash controller attached first.
void hport_attach();

// What the external source sends: a WAV file's path, or "" for nothing connected (the default). Kept
// across board creations; the stream starts again at its beginning with each. Returns false with the
// reason for a file that cannot be read or is no 16-bit PCM WAV.
bool hport_model_set_source(const std::string& path, std::string* why);

// Test interface. The source's pairs from memory instead of a file: words 0, 2, 4... left, 1, 3, 5...
// right (an odd last word pairs with 0), at `rate` pairs a second; the stream starts again at its
// first pair.
void hport_model_set_words(const std::vector<uint16_t>& words, uint32_t rate);
uint64_t hport_model_pairs_sent();   // pairs that entered the FIFO
uint64_t hport_model_dropped();      // pairs dropped at a full FIFO
uint32_t hport_model_fifo_fill();
