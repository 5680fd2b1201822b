// The DSP command queue: commands are queued in a ring on the ARM side and copied into the DSP
// command area as one block by the frame interrupt of the active path, so the DSP never reads a
// half-written command. Also the batch, the mode-switch lock, the temporary buffer used while the
// command watchdog holds the queue, direct writes, the default command list and the command log.
#pragma once

#include <cstdint>

#include "dsp_types.h"
#include "kernel.h"

constexpr uint32_t DSP_RING_SIZE = 4096;
constexpr uint32_t DSP_TMP_SIZE = 3968;
constexpr uint32_t IAV_LOG_SIZE = 15360;

struct dsp_cmd_ring_t {
  uint32_t wr;   // last byte written; size - 1 when empty
  uint32_t rd;   // last byte copied out
  uint8_t buf[DSP_RING_SIZE];
  uint32_t size;
  uint32_t count;
  dsp_cmd_area_t* area;
  uint32_t full;   // a writer waits for space
};

struct dsp_tmp_buf_t {
  uint32_t wr;
  uint32_t rd;
  uint8_t buf[DSP_TMP_SIZE];
  uint32_t size;
  uint32_t count;
};

struct dsp_cmd_lock_t {
  int16_t ring_flag;
  int16_t initialised;
  uint32_t switch_lock;
  uint8_t disabled;
  uint8_t pad[7];
};
static_assert(sizeof(dsp_cmd_lock_t) == 16);

struct dsp_cmd_batch_t {
  int16_t flag;
  int16_t owner;   // -18 at start, -1 when no batch is open
  uint32_t open;
  uint32_t hold;
};
static_assert(sizeof(dsp_cmd_batch_t) == 12);

struct dsp_cmd_queue_t {
  dsp_cmd_ring_t* rings;
  dsp_cmd_lock_t* lock;
  dsp_cmd_batch_t* batch;
  dsp_tmp_buf_t* tmp;
};
extern dsp_cmd_queue_t dsp_cmdq;

// The command log and its two switches (set by "t iavinfo").
struct iav_msg_log {
  uint8_t* base;
  uint8_t* wp;
  uint8_t* last;
  uint32_t count;
  uint8_t vdsp_on;      // frame-interrupt lines are also printed
  uint8_t cmd_dbg_on;   // the queue's lines are also printed
};
extern iav_msg_log iav_msg;

int dsp_cmd_queue_init(dsp_cmd_area_t* area);
int dsp_cmd_write(int stream, const void* cmd, uint32_t size, int switch_flag);
int dsp_cmd_write_direct(const void* cmd, uint32_t size);
void dsp_cmd_flush_to_area(int stream);
void dsp_cmd_disable();
void dsp_cmd_enable();
void dsp_cmd_copy_tmp_to_area();
int dsp_cmd_batch_begin();
int dsp_cmd_batch_end();
void dsp_default_cmd_init(void* area, uint32_t slots);
int dsp_default_cmd_append(const void* cmd, uint32_t size);
void dsp_cmd_dump_pending();
// The number of commands in the default list, and the code of command i.
uint32_t dsp_default_cmd_count();
uint32_t dsp_default_cmd_code(uint32_t i);

int iav_log(int newline, int print, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int iav_log_init();
