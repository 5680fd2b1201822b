// Audio clock objects: a record from a memory pool carrying a cyclic handler that calls its owner's
// callback with the record every period. The audio pollers keep their switches in the record's last
// three words, which start at 0.
#pragma once

#include <cstdint>

#include "kernel.h"

struct audio_clk_obj_t {
  int16_t pool;
  int16_t cyc;
  uint32_t period;
  void (*handler)(audio_clk_obj_t*);
  uint32_t running;
  volatile uint32_t tick_enable;
  volatile uint32_t dma_enable;
  volatile uint32_t last_count;
};

// Takes the record from the pool, creates and starts the cyclic handler; 0, -1 when the pool has no
// block ("create_audio_clk_obj:: Can not allocate memory"), or the kernel's error (the output none).
int create_audio_clk_obj(ID pool, uint32_t period_ms, void (*handler)(audio_clk_obj_t*), audio_clk_obj_t** out);
int delete_audio_clk_obj(audio_clk_obj_t* obj);
// The same on a record the caller owns.
int audio_clk_init(audio_clk_obj_t* obj, uint32_t period_ms, void (*handler)(audio_clk_obj_t*));
void audio_clk_start(audio_clk_obj_t* obj);
void audio_clk_stop(audio_clk_obj_t* obj);
void audio_clk_close(audio_clk_obj_t* obj);

// What the DSP interface's message handlers call when the audio input may start in step with the
// encoder and the audio output with the decoder (the time stamp of the decode message that matched);
// the audio tasks register them at start-up.
void dsp_set_audio_hooks(void (*input_start)(), void (*output_start)(uint32_t pts));
