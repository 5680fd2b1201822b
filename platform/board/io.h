// What the firmware sees of the chip: register accessors, DRAM address conversion, the processor's
// status word, cache maintenance and the debug-print capture. Firmware code includes this and kernel.h,
// never the board's internals.
#pragma once

#include <cstddef>
#include <cstdint>

// Register accessors. Each is one bus access: it costs simulated time and is an instruction boundary
// (a pending interrupt is taken before it). An address where nothing is mapped gives a data abort.
uint32_t readl(uint32_t addr);
uint16_t readw(uint32_t addr);
uint8_t readb(uint32_t addr);
void writel(uint32_t addr, uint32_t value);
void writew(uint32_t addr, uint16_t value);
void writeb(uint32_t addr, uint8_t value);

// A bounded register poll, exactly as the loop
//   for (n = 0; n < max_reads; n++) if (done(v = readl(addr), arg)) break;
// makes it: the same reads, at the same simulated times, give the same values and the same
// interrupts are taken between them. Where the register's model says its value cannot change before
// something happens (an event, an interrupt, host input), the board lets the time of those reads
// pass in one step instead of making each one, so a poll costs the host next to nothing. Returns the
// last value read (0 when max_reads is 0); *reads, when given, gets the number of reads made.
using io_poll_done = bool (*)(uint32_t value, uintptr_t arg);
uint32_t readl_poll(uint32_t addr, io_poll_done done, uintptr_t arg, uint64_t max_reads, uint64_t* reads = nullptr);
// The common case: polls until (value & mask) == want; false when max_reads ran out first.
bool readl_poll_bits(uint32_t addr, uint32_t mask, uint32_t want, uint64_t max_reads, uint64_t* reads = nullptr);
// The same polls with 16- and 8-bit reads (done gets the value read, widened).
uint16_t readw_poll(uint32_t addr, io_poll_done done, uintptr_t arg, uint64_t max_reads, uint64_t* reads = nullptr);
uint8_t readb_poll(uint32_t addr, io_poll_done done, uintptr_t arg, uint64_t max_reads, uint64_t* reads = nullptr);

// DRAM is 128 MB at physical 0xc0000000. Anything that crosses to hardware carries a physical address.
constexpr uint32_t DRAM_BASE = 0xc0000000u;
constexpr uint32_t DRAM_SIZE = 0x08000000u;
void* dram_ptr(uint32_t phys);         // faults when phys is outside DRAM
uint32_t dram_phys(const void* ptr);   // faults when ptr is not inside DRAM
bool dram_contains(const void* ptr, size_t len);

// The CPSR mask bits as on the ARM core.
constexpr uint32_t PSR_I_BIT = 0x80u;
constexpr uint32_t PSR_F_BIT = 0x40u;
uint32_t cpu_psr_read();
void cpu_psr_write(uint32_t psr);

// Every busy-wait on memory calls this: it is an instruction boundary and lets a little time pass.
void cpu_relax();

// Cache maintenance by range. Lines are 32 bytes; the board checks the range lies in DRAM and counts.
constexpr uint32_t CACHE_LINE = 32;
void cpu_dcache_clean(const void* start, size_t len);
void cpu_dcache_invalidate(const void* start, size_t len);
void cpu_dcache_flush(const void* start, size_t len);   // clean then invalidate
void cpu_icache_invalidate_all();
void cpu_dcache_invalidate_all();

// The system control coprocessor's control register (CP15 c1). The board keeps what the firmware
// writes; with no cache to switch, the bits only tell what the firmware asked for.
constexpr uint32_t CP15_CTRL_MMU = 1u << 0;
constexpr uint32_t CP15_CTRL_DCACHE = 1u << 2;
constexpr uint32_t CP15_CTRL_ICACHE = 1u << 12;
uint32_t cpu_cp15_ctrl_read();
void cpu_cp15_ctrl_write(uint32_t value);

// Where the firmware's debug print ends up. It prints nothing; the board may capture the line with
// its simulated time (tests, camsim --debug-print). Capturing never changes what the firmware does.
void board_debug_print(const char* text, size_t len);

// Entering another program: the CPU looks at the program stub at addr in DRAM and enters that program
// with the ARM argument registers. A missing, corrupt or unknown stub is an undefined-instruction fault.
[[noreturn]] void cpu_jump(uint32_t addr, uint32_t r0, uint32_t r1, uint32_t r2);

// The programs linked into the runner, each entered by name with the ARM argument registers. A
// program registers itself at static-initialisation time: BOARD_PROGRAM(main, main_reset_entry);
using board_program_entry = void (*)(uint32_t r0, uint32_t r1, uint32_t r2);
void board_register_program(const char* name, board_program_entry entry);
struct board_program_registrar {
  board_program_registrar(const char* name, board_program_entry entry) { board_register_program(name, entry); }
};
#define BOARD_PROGRAM(name, entry) static board_program_registrar board_program_##name(#name, entry)

// Host traps mapped to the chip's: integer division by zero and floating-point traps reach the handler
// the firmware's C library installs for SIGFPE (kind: 0 integer divide by zero, 1 floating-point trap).
using cpu_trap_fn = void (*)(int kind);
void cpu_set_trap_handler(cpu_trap_fn fn);

// The CPU stops running firmware for good: the current context parks, time goes on. The reason is said
// on the runner's channel (stderr) and kept for the run's result.
[[noreturn]] void cpu_halt(const char* reason);
