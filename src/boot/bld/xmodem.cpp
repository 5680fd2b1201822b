// XMODEM receiver over the console UART: 128-byte blocks with an 8-bit checksum, or XMODEM-CRC with
// 128- and 1024-byte blocks. A block is stored only once its check passed; a repeat of the last block
// (the sender missed our ACK) is acknowledged and not stored again. Whatever the sender still has on
// the line after a bad block or at the end is read and dropped until the line is quiet: none of it
// may start a block out of step, nor reach the command line once the transfer is over.
#include <cstring>

#include "src/boot/bld/cmd.h"
#include "src/boot/bld/hal.h"

namespace boot {
namespace {

constexpr int SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18, CRC_REQUEST = 'C';
constexpr int BACKSPACE = 0x08;
constexpr uint32_t BYTE_TIMEOUT_MS = 10000;
constexpr int MAX_ERRORS = 5;
constexpr uint32_t QUIET_MS = 1000;
constexpr uint32_t PURGE_MAX = 128 * 1024;   // a sender that never stops still lets the loader go on

uint8_t g_block[1024];

uint16_t crc16_xmodem(const uint8_t* p, uint32_t n) {
  uint16_t crc = 0;
  for (uint32_t i = 0; i < n; i++) {
    crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
    for (int k = 0; k < 8; k++) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// One block after its header: number, complement, data, check. -1 on a time-out or a failed check,
// else the block number.
int read_block(uint32_t size, bool crc_mode) {
  int num = uart_getc_timeout(BYTE_TIMEOUT_MS);
  if (num < 0) return -1;
  int comp = uart_getc_timeout(BYTE_TIMEOUT_MS);
  if (comp < 0) return -1;
  for (uint32_t i = 0; i < size; i++) {
    int c = uart_getc_timeout(BYTE_TIMEOUT_MS);
    if (c < 0) return -1;
    g_block[i] = static_cast<uint8_t>(c);
  }
  if (comp != 255 - num) return -1;
  if (crc_mode) {
    int hi = uart_getc_timeout(BYTE_TIMEOUT_MS);
    if (hi < 0) return -1;
    int lo = uart_getc_timeout(BYTE_TIMEOUT_MS);
    if (lo < 0) return -1;
    if (uint16_t(hi << 8 | lo) != crc16_xmodem(g_block, size)) return -1;
  } else {
    int sum = uart_getc_timeout(BYTE_TIMEOUT_MS);
    if (sum < 0) return -1;
    uint8_t s = 0;
    for (uint32_t i = 0; i < size; i++) s = static_cast<uint8_t>(s + g_block[i]);
    if (sum != s) return -1;
  }
  return num;
}

// Until a second passes without a byte.
void purge() {
  for (uint32_t n = 0; n < PURGE_MAX && uart_getc_timeout(QUIET_MS) >= 0; n++) {}
}

void cancel() {
  for (int i = 0; i < 5; i++) uart_putc(static_cast<char>(CAN));
  for (int i = 0; i < 5; i++) uart_putc(static_cast<char>(BACKSPACE));
  purge();
}

}   // namespace

int xmodem_receive(uint32_t dest, uint32_t max_len) {
  uart_flush_rx();
  uart_putc(static_cast<char>(CRC_REQUEST));
  uint32_t expected = 1, total = 0;
  bool crc_mode = true;
  int request = CRC_REQUEST, errors = 0;
  for (;;) {
    int c = uart_getc_timeout(BYTE_TIMEOUT_MS);
    if (c >= 0) request = NAK;
    if (c == EOT) {
      uart_putc(static_cast<char>(ACK));
      purge();
      return int(total);
    }
    bool error = true;
    if (c == SOH || c == STX) {
      uint32_t size = c == SOH ? 128 : 1024;
      int num = read_block(size, crc_mode);
      if (num >= 0 && uint32_t(num) == ((expected - 1) & 0xff)) {
        uart_putc(static_cast<char>(ACK));
        error = false;
      } else if (num >= 0 && uint32_t(num) == (expected & 0xff)) {
        // Nothing lands beyond the room the caller gave: such a transfer is cancelled whole.
        if (size > max_len - total) {
          cancel();
          return -1;
        }
        memcpy(phys(dest + total), g_block, size);
        total += size;
        expected++;
        uart_putc(static_cast<char>(ACK));
        errors = 0;
        error = false;
      }
    }
    if (!error) continue;
    if (++errors >= MAX_ERRORS) {
      crc_mode = false;
      if (request == CRC_REQUEST) {
        // Nothing came in CRC mode: ask for checksum blocks from now on.
        errors = 0;
        request = NAK;
      } else {
        cancel();
        return -1;
      }
    }
    purge();
    uart_putc(static_cast<char>(request));
  }
}

}   // namespace boot
