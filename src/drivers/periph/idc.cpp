// I2C master driver. Every byte step starts the controller and sleeps on the event flag that the
// interrupt handler sets; a step whose interrupt does not come is reported and skipped, so a missing
// device costs a second per step but never hangs a caller. Slave acknowledges are not examined: callers
// that need to know whether a device is there compare what they read with what they expect.
#include "idc.h"

#include "io.h"
#include "kernel.h"
#include "src/drivers/soc/gpio.h"
#include "src/drivers/soc/irq.h"
#include "src/drivers/soc/rct.h"
#include "src/system/printk.h"

namespace {

// Register map (page 0x70003000).
constexpr uint32_t IDC_BASE = 0x70003000u;
constexpr uint32_t IDC_ENR = IDC_BASE + 0x00;
constexpr uint32_t IDC_CTRL = IDC_BASE + 0x04;
constexpr uint32_t IDC_DATA = IDC_BASE + 0x08;
constexpr uint32_t IDC_PSLL = IDC_BASE + 0x10;
constexpr uint32_t IDC_PSLH = IDC_BASE + 0x14;
constexpr uint32_t IDC_FMCTRL = IDC_BASE + 0x18;
constexpr uint32_t IDC_FMDATA = IDC_BASE + 0x1c;

constexpr uint32_t IDC_CTRL_XFER = 0x0;        // one byte out, or in with acknowledge
constexpr uint32_t IDC_CTRL_READ_LAST = 0x1;   // in without acknowledge; also ends a FIFO chunk
constexpr uint32_t IDC_CTRL_START = 0x4;
constexpr uint32_t IDC_CTRL_STOP = 0x8;
constexpr uint32_t IDC_FM_START = 0x4;
constexpr uint32_t IDC_FM_SEND = 0x2;
constexpr uint32_t IDC_FM_SEND_STOP = 0x0a;
constexpr int IDC_FIFO_BYTES = 63;   // the first chunk, header included
constexpr int IDC_FIFO_CHUNK = 62;   // the following chunks

constexpr uint32_t IDC_LINE = 19;
constexpr FLGPTN IDC_FLAG_DONE = 1u << 1;
constexpr uint32_t IDC_GPIO_INSTANCE = 87;
constexpr uint32_t IDC_SPEED_HZ[] = {400000, 100000, 10000};
constexpr uint32_t IDC_TWO_BYTE_ADDR = 0xf0;
constexpr uint32_t IDC_EDID_SEGMENT = 0x60;
constexpr uint32_t IDC_EDID_ADDR = 0xa0;

struct protocol_shape {
  bool addr16;
  int index_bytes;
  bool data16;
};
protocol_shape shape(int protocol) {
  int p = protocol % 6;
  return protocol_shape{protocol > 5, p / 2, (p & 1) != 0};
}

void idc_isr(uintptr_t) {
  iset_flg(idc.flg, IDC_FLAG_DONE);
  irq_clear(IDC_LINE, idc_isr);
}

void wait_done() {
  FLGPTN got;
  if (twai_flg(idc.flg, IDC_FLAG_DONE, TWF_ORW, &got, IDC_STEP_TIMEOUT_MS) != E_OK) printk("IDC bus failure");
}

// One byte step: byte (when any), control, then the interrupt. An interrupt that came too late for an
// earlier step must not stand in for this one's, so the flag is cleared first.
void step(uint32_t ctrl, int byte = -1) {
  clr_flg(idc.flg, ~IDC_FLAG_DONE);
  if (byte >= 0) writel(IDC_DATA, static_cast<uint32_t>(byte) & 0xffu);
  writel(IDC_CTRL, ctrl);
  wait_done();
}

// STOP is no byte step: nothing to wait for.
void stop() { writel(IDC_CTRL, IDC_CTRL_STOP); }

uint8_t received() { return static_cast<uint8_t>(readl(IDC_DATA)); }

// The address phase with START (repeated when a transfer is already open).
void address(uint32_t slave, bool addr16) {
  if (!addr16) {
    step(IDC_CTRL_START, static_cast<int>(slave & 0xffu));
    return;
  }
  // 0xf0 or bits 8-10 of the address, with the direction bit, then its low 8 bits.
  step(IDC_CTRL_START, static_cast<int>(IDC_TWO_BYTE_ADDR | ((slave >> 8) & 0x07u) | (slave & 1u)));
  step(IDC_CTRL_XFER, static_cast<int>(slave & 0xffu));
}

void index_phase(uint32_t index, int bytes) {
  if (bytes == 2) step(IDC_CTRL_XFER, static_cast<int>((index >> 8) & 0xffu));
  if (bytes >= 1) step(IDC_CTRL_XFER, static_cast<int>(index & 0xffu));
}

bool valid(int instance, int protocol) {
  return (instance == 0 || instance == 1) && protocol >= 0 && protocol < IDC_PROTOCOLS;
}

// Takes the bus for a transfer on an instance: the semaphore, then GPIO 87's function.
void take(int instance) {
  wai_sem(idc.sem);
  gpio_set_func(IDC_GPIO_INSTANCE, instance == 0 ? GPIO_FUNC_SW_OUTPUT : GPIO_FUNC_HW);
}
void give() { sig_sem(idc.sem); }

void read_data(bool data16, uint16_t* values, int count) {
  if (!data16) {
    // Even a count of 0 clocks one byte in (the slave is already sending); it is not stored.
    int n = count > 0 ? count : 1;
    for (int i = 0; i < n; i++) {
      step(i == n - 1 ? IDC_CTRL_READ_LAST : IDC_CTRL_XFER);
      if (i < count) values[i] = received();
    }
    return;
  }
  for (int i = 0; i < count; i++) {
    step(IDC_CTRL_XFER);
    uint16_t hi = received();
    step(i == count - 1 ? IDC_CTRL_READ_LAST : IDC_CTRL_XFER);
    values[i] = static_cast<uint16_t>(hi << 8 | received());
  }
}

}   // namespace

idc_master idc;

void idc_init() {
  T_CSEM csem{TA_TFIFO, 1, 1};
  ER_ID sem = acre_sem(&csem);
  T_CFLG cflg{TA_CLR, 0};
  ER_ID flg = acre_flg(&cflg);
  idc.sem = sem > 0 ? static_cast<uint16_t>(sem) : 0;
  idc.flg = flg > 0 ? static_cast<uint16_t>(flg) : 0;
  vic_set_type(IDC_LINE, VIC_RISING_EDGE);
  request_irq(IDC_LINE, IRQF_MASK_WHILE_RUNNING, idc_isr, 0);
  irq_enable(IDC_LINE, idc_isr);
  writel(IDC_ENR, 0);
  idc_set_speed(0, IDC_SPEED_100K);
  writel(IDC_ENR, 1);
}

void idc_enable(int on) { writel(IDC_ENR, on ? 1u : 0u); }

void idc_set_speed(int, int mode) {
  uint32_t hz = mode == IDC_SPEED_100K || mode == IDC_SPEED_10K ? IDC_SPEED_HZ[mode] : IDC_SPEED_HZ[0];
  uint32_t div = 4u * hz;
  uint32_t psl = (rct_get_apb_freq() + div / 2) / div - 1u;
  writel(IDC_PSLL, psl & 0xffu);
  writel(IDC_PSLH, (psl >> 8) & 0xffu);
  idc.speed = static_cast<uint8_t>(mode == IDC_SPEED_100K || mode == IDC_SPEED_10K ? mode : IDC_SPEED_400K);
}

int idc_read(int instance, int protocol, uint32_t slave, uint32_t index, uint16_t* values, int count) {
  if (!valid(instance, protocol) || count < 0) return -1;
  protocol_shape s = shape(protocol);
  take(instance);
  address(slave - 1u, s.addr16);
  index_phase(index, s.index_bytes);
  address(slave, s.addr16);
  read_data(s.data16, values, count);
  stop();
  give();
  return 0;
}

int idc_write(int instance, int protocol, uint32_t slave, uint32_t index, const uint16_t* values, int count) {
  if (!valid(instance, protocol) || count < 0) return -1;
  protocol_shape s = shape(protocol);
  take(instance);
  address(slave, s.addr16);
  index_phase(index, s.index_bytes);
  for (int i = 0; i < count; i++) {
    if (s.data16) step(IDC_CTRL_XFER, values[i] >> 8);
    step(IDC_CTRL_XFER, values[i] & 0xff);
  }
  stop();
  give();
  return 0;
}

int idc_read_current(int instance, int protocol, uint32_t slave, uint16_t* values, int count) {
  if (!valid(instance, protocol) || count < 0) return -1;
  protocol_shape s = shape(protocol);
  take(instance);
  address(slave, s.addr16);
  read_data(s.data16, values, count);
  stop();
  give();
  return 0;
}

int idc_read_edid(int instance, uint32_t segment, uint32_t offset, uint8_t* values, int count) {
  if ((instance != 0 && instance != 1) || count < 0) return -1;
  take(instance);
  int saved = idc.speed;
  idc_set_speed(instance, IDC_SPEED_100K);
  step(IDC_CTRL_START, IDC_EDID_SEGMENT);
  step(IDC_CTRL_XFER, static_cast<int>(segment & 0xffu));
  step(IDC_CTRL_START, IDC_EDID_ADDR);
  step(IDC_CTRL_XFER, static_cast<int>(offset & 0xffu));
  step(IDC_CTRL_START, IDC_EDID_ADDR | 1);
  for (int i = 0; i < count; i++) {
    step(i == count - 1 ? IDC_CTRL_READ_LAST : IDC_CTRL_XFER);
    values[i] = received();
  }
  stop();
  idc_set_speed(instance, saved);
  give();
  return 0;
}

int idc_write_fifo(int instance, int protocol, uint32_t slave, uint32_t index, const uint16_t* values, int count) {
  if (!valid(instance, protocol) || count < 0) return -1;
  protocol_shape s = shape(protocol);
  take(instance);
  writel(IDC_FMCTRL, IDC_FM_START);
  int loaded = 0;
  auto load = [&](uint32_t b) {
    writel(IDC_FMDATA, b & 0xffu);
    loaded++;
  };
  if (s.addr16) {
    load(IDC_TWO_BYTE_ADDR | ((slave >> 8) & 0x07u));
    load(slave);
  } else {
    load(slave);
  }
  if (s.index_bytes == 2) load(index >> 8);
  if (s.index_bytes >= 1) load(index);
  // The first chunk fills the FIFO with the header; whole 16-bit values only.
  int room = s.data16 ? IDC_FIFO_BYTES - loaded : IDC_FIFO_CHUNK - loaded;
  int next = 0;
  for (;;) {
    int per_value = s.data16 ? 2 : 1;
    int n = room / per_value;
    if (n > count - next) n = count - next;
    for (int i = 0; i < n; i++, next++) {
      if (s.data16) load(values[next] >> 8u);
      load(values[next]);
    }
    bool last = next >= count;
    clr_flg(idc.flg, ~IDC_FLAG_DONE);
    writel(IDC_CTRL, IDC_CTRL_XFER);
    writel(IDC_FMCTRL, last ? IDC_FM_SEND_STOP : IDC_FM_SEND);
    // The last chunk is waited for as well, so that the bus is free when the semaphore is given back.
    wait_done();
    writel(IDC_CTRL, IDC_CTRL_READ_LAST);
    if (last) break;
    room = IDC_FIFO_CHUNK;
  }
  give();
  return 0;
}
