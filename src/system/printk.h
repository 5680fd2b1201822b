// The print layer: printk, the system's debug print, is disabled (it reaches only the board's capture
// of debug prints, which the firmware cannot see); the print ring with its daemon, the DSP log
// translation, the message switches and the dmesg readers start with the first ring print.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "kernel.h"

int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int printk_raw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

int ring_vprintf(const char* fmt, va_list ap);
int ring_vprintf_raw(const char* fmt, va_list ap);
int ring_printf_level(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void printk_flush();
// Where the print daemon and printk_flush write the ring: the console UART's writer (port, count,
// bytes), registered at start-up. Until then ring prints stay in the ring.
using printk_console_writer = int (*)(int port, uint32_t count, const uint8_t* bytes);
void printk_set_console(printk_console_writer writer);

void printk_rtos_mesg_on();
void printk_rtos_mesg_off();
void printk_dsp_mesg_on();
void printk_dsp_mesg_off();
void printk_get_mesg_state(int* rtos, int* dsp);
void printk_set_dsp_ucode_addr(uint32_t code, uint32_t memd, uint32_t mdxf);
void printk_get_dsp_ucode_addr(uint32_t* code, uint32_t* memd, uint32_t* mdxf);
int printk_set_level(int level);

// Readers: the print layer's pointers for dmesg; -1 before the layer is initialised.
int printk_get_rtos_lmsg(int n, const char* out[4]);
int printk_get_dsp_lmsg(int n, uintptr_t out[7]);

// DSP log record, as the DSP microcode writes it.
struct dsp_log_record {
  uint32_t seq;
  uint8_t segment;   // 0 code, 1 memd, 2 mdxf
  uint8_t thread;    // thread + 1; 0: none
  uint8_t unused[2];
  uint32_t format;   // DSP address of the format text; 0: empty record
  uint32_t args[5];
};
static_assert(sizeof(dsp_log_record) == 32);

using printk_dsp_hook = void (*)(uintptr_t arg, const dsp_log_record* rec, uint32_t size);
int printk_dsp_hook_set(printk_dsp_hook fn, uintptr_t arg);
int printk_dsp_hook_remove(printk_dsp_hook fn, uintptr_t* arg);
int printk_format_dsp_lmsg(char* buf, const dsp_log_record* rec, uint32_t code, uint32_t memd, uint32_t mdxf);
// The text part alone: the format text at ARM address text_addr with the record's five arguments, a
// string argument being a DSP address that xlate(base, argument) turns into an ARM address. The text
// comes from the DSP: it is read only inside DRAM and cut to the buffer. Returns its length.
using printk_dsp_xlate = uint32_t (*)(uint32_t base, uint32_t dsp_addr);
int printk_format_dsp_text(char* buf, size_t size, uint32_t text_addr, const uint32_t args[5], uint32_t base,
                           printk_dsp_xlate xlate);
