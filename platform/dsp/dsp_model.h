// The video DSP running its microcode. It talks to the firmware only as the chip's DSP does: its
// clock-control, reset and wake registers and the DRAM-base register, the init data at 0xc00f0000,
// the command area, the result queue, the IAV rings in DRAM and interrupt line 3 (the encode frame).
// Lines 1 and 2 belong to the video output and the video input.
//
// At every frame it reads the command area, runs the commands of a new block (and those appended to
// the current one), does the frame's work for its operation mode, writes the next status message and
// raises its line. The frame's work is a table of operations per mode that the media models fill in.
#pragma once

#include <cstdint>

#include "sim.h"
#include "soc/vin.h"

// Interrupt lines of the DSP's neighbourhood, as wired to the interrupt controller.
constexpr int DSP_LINE_VOUT0 = 1;
constexpr int DSP_LINE_VIN = 2;
constexpr int DSP_LINE_VDSP = 3;

// Register pages.
constexpr uint32_t DSP_CLK0_BASE = 0x70150000u;   // word 0: 0xf runs, 0xf0 stops
constexpr uint32_t DSP_CLK1_BASE = 0x70160000u;
constexpr uint32_t DSP_RESET_BASE = 0x70104000u;   // 16 reset words; word 2 is also the wake register
constexpr uint32_t DSP_CTRL_BASE = 0x6000402cu;    // DRAM-base register, then the DSP control word at +8

void dsp_model_attach();

// ---- What the frame's work sees: the model's state, for the per-mode operations ----
struct dsp_model_stream {
  uint32_t bits_base, bits_limit;   // ARM addresses, from the encode set-up command; 0 none
  uint32_t info_base, info_limit;
  uint32_t bits_next, info_next;   // where the next frame and descriptor go
};

// The commands the media work reads its parameters from, kept as they came (little-endian records).
constexpr uint32_t DSP_MODEL_CMD_BYTES = 128;
struct dsp_model_media_cmds {
  bool preproc_set;
  uint8_t preproc[DSP_MODEL_CMD_BYTES];   // video pre-processing: sizes and the input rate
  // Per encode stream (0 main, 1 second): its set-up, the encode command that started it.
  bool setup_set[2], start_set[2];
  uint8_t setup[2][DSP_MODEL_CMD_BYTES];
  uint8_t start[2][DSP_MODEL_CMD_BYTES];
  bool second_set;
  uint8_t second[DSP_MODEL_CMD_BYTES];   // enable second stream: its size
  // OSD blend per encode stream (the command's byte 5 names it): up to three areas mixed into that
  // stream's encoded pictures; the main stream's also into the stills.
  bool blend_set[2];
  uint8_t blend[2][DSP_MODEL_CMD_BYTES];
};

// The video fade of the encoded pictures: the gain in force (256 the picture as it is, 0 black) and
// its ramp toward the target, one step a frame; the lengths (frames) from the fade set-up.
struct dsp_model_fade {
  uint32_t gain = 256, from = 256, to = 256, len = 0, pos = 0;
  uint32_t in_frames = 0, out_frames = 0;
};

struct dsp_model_ctx {
  int mode;         // 0 encode, 1 decode, 2 reset
  uint64_t frame;   // frames since the DSP started
  uint32_t pts;     // 90 kHz
  uint32_t pts_step;
  // Encoder.
  uint8_t enc_op_mode, enc_state, cap_state;
  uint32_t h264_total, jpeg_total, thumb_total;
  bool stop_pending;        // an encode stop arrived; the work writes the end of stream
  bool media_encoding;      // the H.264 encoder runs (else the model writes test frames)
  bool interval;            // interval capture: pictures are coded only when requested
  uint32_t interval_left;   // pictures of the current interval request still to code
  dsp_model_stream stream[2];
  // Decoder.
  uint8_t dec_state;
  uint32_t dec_pic_number, dec_bits_rp, dec_clock;
  uint32_t num_cmds;             // commands taken at this frame
  uint32_t input_rate_code;      // from the pre-processing command
  uint32_t rate_num, rate_den;   // the frame rate in force
  uint32_t aaa_addr, aaa_size;   // the frame's statistics block (DSP address), for the message
  uint8_t no_delay_mask;         // the parameters read from the no-delay block at each frame
  uint32_t no_delay_addr;        // its DSP address
  // The still pipeline's white-balance gains, the RGB gain adjustment's (red, green, green, blue; all
  // 0 before one came): a raw picture processed into a still takes them, while the video's frames
  // take those of the no-delay block.
  uint32_t still_wb[4];
  // The picture of this frame: the video input's latest frame start (have_input false until one came).
  bool have_input;
  vin_frame input;
  // New input frames still to pass over, the picture held at the last one (the sensor repeat-frame
  // command: the frames of a sensor readout change are not shown).
  uint32_t repeat_left;
  // The slow-shutter upsampling rate (above 1: the sensor runs that many times slower and the frames
  // keep the encoder's own rate, each input picture coded until the next one comes).
  uint8_t upsampling;
  dsp_model_media_cmds media;
  dsp_model_fade fade;
};

// One operation mode's behaviour. 'command' sees every command the mode does not handle itself and
// returns true when it took it; 'frame' does the frame's work before the status message is written.
struct dsp_mode_ops {
  const char* name;
  bool (*command)(dsp_model_ctx* ctx, const uint8_t* cmd);
  void (*frame)(dsp_model_ctx* ctx);
};
// Replaces the operations of mode 0 (encode) or 1 (decode); nullptr puts the model's own back.
void dsp_model_set_mode_ops(int mode, const dsp_mode_ops* ops);
// Writes one descriptor (and 'size' bytes of 'data', or filler when null) into an encode stream's
// rings, as the microcode does for a coded frame. type 1 IDR. Returns false without rings.
bool dsp_model_put_frame(dsp_model_ctx* ctx, int stream, const uint8_t* data, uint32_t size, uint32_t type);
// The same with the picture's own time word and frame number (a coded picture leaves the encoder
// after those that follow it in display order); 'type' may carry DSP flags in bits 3-7.
bool dsp_model_put_picture(dsp_model_ctx* ctx, int stream, const uint8_t* data, uint32_t size, uint32_t type,
                           uint32_t pts, uint32_t frame_no);
// The end-of-stream descriptor of an encode stream: size 0xffffff, the frame word 0xffffffff (the
// main encode stream's end) unless given.
bool dsp_model_put_eos(dsp_model_ctx* ctx, int stream, uint32_t frame_word = 0xffffffffu, uint32_t flags = 0);
// Descriptor word 3's DSP flag that marks a frame of the second encode stream (both streams share one
// ring pair, because their stream ids are forced to 0 and only the main stream's set-up names rings).
constexpr uint32_t DSP_DESC_SECOND_STREAM = 0x08;
// The second encode stream's frame words: its frame number with bit 31 set, and its end of stream.
constexpr uint32_t DSP_SECOND_STREAM_FRAME = 0x80000000u, DSP_SECOND_STREAM_EOS = 0x7fffffffu;

// ---- Test interface ----
struct dsp_model_state {
  bool running;
  bool refused;   // the microcode images failed the model's check
  const char* refused_reason;
  bool stalled;
  int mode;
  uint64_t frames;
  uint64_t messages;
  uint64_t commands;
  uint32_t last_seq;
  uint32_t default_cmds;   // commands of the default list run at start
  uint32_t frame_rate_num, frame_rate_den;
  uint32_t last_cmd_codes[32];   // the codes run at the latest frame that ran any
  uint32_t last_cmd_count;
};
dsp_model_state dsp_model_get_state();
// A stalled DSP stops producing messages and interrupts until the wake register is written.
void dsp_model_stall();
void dsp_model_register_verbs();
// The next n frames pass without a message or an interrupt while the stamps run on, as when the
// microcode misses frames: the following message's stamp jumps by n + 1 frame periods.
void dsp_model_drop_frames(uint32_t n);
// While held, an interval capture takes no picture: it stays busy (the capture state says so) and
// further captures are refused, the messages going on.
void dsp_model_hold_captures(bool on);
// Called with each new block of the command area as the DSP reads it (sequence number, count, the
// 4096 bytes of the area).
using dsp_model_block_tap = void (*)(uint32_t seq, uint32_t count, const uint8_t* area);
void dsp_model_set_block_tap(dsp_model_block_tap tap);
// Whether the encoder writes a test frame at every frame while encoding (the media work replaces it).
void dsp_model_set_test_frames(bool on);
