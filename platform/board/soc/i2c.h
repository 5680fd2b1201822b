// The chip's I2C master (register page 0x70003000) and the two bus segments behind it. GPIO 87 picks
// the segment: as a software output it connects bus 0, in its hardware function bus 1. Every byte step
// (START with an address, one byte out or in, STOP) takes its time on the bus at the clock the
// prescaler gives and ends with a pulse on interrupt line 19. Slave models answer at their 7-bit
// address; nobody answers elsewhere, and a byte read from nobody is the pulled-up 0xff.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim.h"

constexpr uint32_t I2C_BASE = 0x70003000u;
constexpr int I2C_INTC_LINE = 19;
constexpr int I2C_BUSES = 2;
constexpr int I2C_SELECT_GPIO = 87;

// Needs the clock controller, the interrupt controller and the GPIO banks attached first.
void i2c_attach();

// A slave on a bus. start: addressed after a START (read = the address's bit 0); write: a byte from the
// master, returns the acknowledge; read: the next byte for the master (ack: the master acknowledges it
// and so wants more); stop: the STOP condition.
struct i2c_slave_ops {
  void (*start)(void* ctx, bool read);
  bool (*write)(void* ctx, uint8_t byte);
  uint8_t (*read)(void* ctx, bool ack);
  void (*stop)(void* ctx);
};
// addr7 is the 7-bit address (0x18 answers the 8-bit forms 0x30 and 0x31). A second slave at the same
// address replaces the first.
void i2c_bus_add_slave(int bus, uint8_t addr7, const i2c_slave_ops* ops, void* ctx);
void i2c_bus_remove_slave(int bus, uint8_t addr7);

// A register-file slave as most small chips are: a write sets the register index (one or two bytes, high
// first) and then writes registers with auto-increment; a read returns registers from the index on.
struct i2c_mem_slave {
  int index_bytes = 1;   // 1 or 2
  std::vector<uint8_t> mem = std::vector<uint8_t>(256, 0);
  uint32_t index = 0;
  int index_got = 0;   // index bytes taken since the START
  bool read_mode = false;
};
void i2c_bus_add_mem_slave(int bus, uint8_t addr7, i2c_mem_slave* slave);

// Test interface: what happened on the wires, one entry per bus condition or byte.
enum i2c_trace_kind { I2C_T_START, I2C_T_RESTART, I2C_T_ADDR, I2C_T_WRITE, I2C_T_READ, I2C_T_STOP };
struct i2c_trace_entry {
  i2c_trace_kind kind;
  int bus;
  uint8_t byte;   // ADDR, WRITE, READ
  bool ack;       // ADDR/WRITE: the slave acknowledged; READ: the master acknowledged
};
const std::vector<i2c_trace_entry>& i2c_model_trace();
void i2c_model_clear_trace();
// The trace as text: "S 30 0a Sr 31 r12 r34n P" (S start, Sr repeated start, address and written bytes
// in hex with "n" after a byte nobody acknowledged, rXX a byte read, "n" after it when not acknowledged
// by the master, P stop).
std::string i2c_model_trace_text();
uint32_t i2c_model_scl_hz();   // the bus clock the prescaler gives now
// A slave holds the clock low through the step now on the wires (called from its read or write): the
// step, and its interrupt, end `extra` later. A master that stops waiting and starts the next step
// cuts the held one short, and its interrupt never comes.
void i2c_model_stretch_step(sim_time_t extra);
