// The I2C master (IDC): register transfers to the board's I2C devices on bus instance 0 or 1, whose
// protocol number gives the widths of the slave address, the register index and the data.
#pragma once

#include <cstdint>

// Protocols 0-11: bit 0 of (protocol % 6) odd = 16-bit data; (protocol % 6) / 2 = index bytes; above 5
// a two-byte slave address.
constexpr int IDC_PROTOCOLS = 12;
constexpr int IDC_SPEED_400K = 0, IDC_SPEED_100K = 1, IDC_SPEED_10K = 2;
constexpr int IDC_STEP_TIMEOUT_MS = 1000;

struct idc_master {
  uint16_t sem;
  uint16_t flg;
  uint8_t speed;
};
extern idc_master idc;

void idc_init();
// Slave addresses in the 8-bit form; values are 16-bit words whatever the data width (8-bit data uses
// the low byte). Return 0, or -1 for an instance or protocol outside 0-1 / 0-11 (nothing is sent).
int idc_read(int instance, int protocol, uint32_t slave, uint32_t index, uint16_t* values, int count);
int idc_write(int instance, int protocol, uint32_t slave, uint32_t index, const uint16_t* values, int count);
int idc_read_current(int instance, int protocol, uint32_t slave, uint16_t* values, int count);
int idc_write_fifo(int instance, int protocol, uint32_t slave, uint32_t index, const uint16_t* values, int count);
// E-DDC segment read: segment pointer 0x60, then the EDID at 0xa0/0xa1, at 100 kHz.
int idc_read_edid(int instance, uint32_t segment, uint32_t offset, uint8_t* values, int count);
void idc_set_speed(int instance, int mode);
// The controller's enable, for the speed change of the test command.
void idc_enable(int on);
