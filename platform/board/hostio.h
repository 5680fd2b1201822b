// Byte channels between the board and the host: the console UART's terminal, pseudo-terminal or
// script, the GPS receiver's NMEA source. Host threads push input at any time; the board hands it to
// the model that listens on the channel at the next instruction boundary (stamped with simulated
// time). Output goes to a sink the runner chooses and is kept for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The Ethernet wire carries each frame as a 2-byte little-endian length and its bytes.
enum hostio_channel { HOSTIO_CONSOLE = 0, HOSTIO_GPS = 1, HOSTIO_ETH = 2, HOSTIO_CHANNELS = 4 };

// Host side, any thread.
void hostio_push(int chan, const void* data, size_t len);
void hostio_close_input(int chan);   // end of input (a script ran out)
// Ends the run at the next instruction boundary as BOARD_STOP_HOST, however the board waits (paced to
// the wall clock, or idle): a signal's watcher calls it, since a signal may come on any thread.
void hostio_request_stop();

// Model side, holding the CPU.
using hostio_notify_fn = void (*)(void* ctx);
void hostio_set_rx_notify(int chan, hostio_notify_fn fn, void* ctx);
size_t hostio_rx_available(int chan);
int hostio_rx_pop(int chan);   // the next byte, or -1 when none is waiting
bool hostio_input_closed(int chan);
void hostio_tx(int chan, const void* data, size_t len);

// Runner side: where output goes (nullptr: nowhere but the capture).
using hostio_sink_fn = void (*)(void* ctx, const uint8_t* data, size_t len);
void hostio_set_tx_sink(int chan, hostio_sink_fn fn, void* ctx);
std::string hostio_tx_captured(int chan);   // all of it: a copy of the whole run's output
// What was captured after *pos, moving *pos past it: a reader that keeps its position copies each byte
// once, however long the run.
std::string hostio_tx_since(int chan, size_t* pos);
