// Class 2 "AAA": a tuning tool on the USB host sends 32-byte command blocks ("DMCU", the command word,
// two arguments, the sizes of up to four data phases). The camera checks each against the command
// table, acknowledges it (8 bytes), runs the command's handler, which moves the data phases, and ends
// with a 16-byte reply. The handlers sit above the image pipeline and register their table at start-up;
// the descriptor set is the one the bitstream class shares (usb_vendor_set.cpp).
#include <cstring>
#include <initializer_list>

#include "io.h"
#include "kernel.h"
#include "platform/usb/usbd.h"
#include "src/storage/storage_util.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"
#include "usb.h"

namespace {

constexpr uint32_t SIGNATURE = 0x55434d44, ACK_MAGIC = 0x5552aaaa, REPLY_MAGIC = 0x55525350;
constexpr uint32_t VERSION_WORD = 0x53, FAIL_STATUS = 0xffffffffu;
constexpr uint32_t COMMAND_BYTES = 32, ACK_BYTES = 8, REPLY_BYTES = 16, BOUNCE_BYTES = 4096;
constexpr int GROUPS = 4, MAX_PHASES = 4;
enum ack : uint32_t { ACK_OK = 0, ACK_SIGNATURE = 2, ACK_GROUP = 3, ACK_INDEX = 4, ACK_PHASES = 5, ACK_SIZE = 6 };

struct aaa_state {
  const usb_aaa_group* groups = nullptr;
  ID task = 0;
  uint8_t* command = nullptr;   // controller-reachable: the block, the acknowledgement, the reply
  uint8_t* ack = nullptr;
  uint8_t* reply = nullptr;
  uint8_t* bounce = nullptr;   // for a handler's record that lies outside DRAM
  usb_aaa_reply_t header{};
  bool started = false;
};
aaa_state g_aaa;

uint32_t le32(const uint8_t* p) { return storage_util::get_le32(p); }
void put32(uint8_t* p, uint32_t v) { storage_util::put_le32(p, v); }
uint32_t transfer(int ep, uint8_t* buf, uint32_t len, uint32_t* moved) {
  return usb_bulk_transfer(ep, buf, len, moved);
}

bool send_reply() {
  aaa_state& s = g_aaa;
  const usb_aaa_reply_t& h = s.header;
  put32(s.reply, h.magic);
  put32(s.reply + 4, h.status);
  put32(s.reply + 8, h.length);
  put32(s.reply + 12, h.reserved);
  return transfer(USBD_BULK_IN, s.reply, REPLY_BYTES, nullptr) == USBD_XFER_DONE;
}

const usb_aaa_cmd_entry* entry_of(uint32_t word) {
  uint32_t group = word >> 8 & 0xf, index = word & 0xff;
  if (!g_aaa.groups || group >= GROUPS || index > g_aaa.groups[group].highest) return nullptr;
  return &g_aaa.groups[group].cmds[index];
}

// Step 3 of the loop: the acknowledgement's status, first failure first.
uint32_t check(const uint8_t* block) {
  uint32_t word = le32(block + 4);
  if (le32(block) != SIGNATURE) return ACK_SIGNATURE;
  if ((word >> 8 & 0xf) >= GROUPS) return ACK_GROUP;
  const usb_aaa_cmd_entry* e = entry_of(word);
  if (!e) return ACK_INDEX;
  uint32_t phases = word >> 16;
  if (phases > MAX_PHASES || phases != e->phases) return ACK_PHASES;
  uint32_t status = ACK_OK;
  for (int i = 0; i < e->phases; i++) {
    uint32_t host = le32(block + 16 + 4 * i);
    if (e->sizes[i] != -1 && host != static_cast<uint32_t>(e->sizes[i])) {
      printk("[STS_DATA_WRONG_SIZE]id:0x%x ARM:%d HOST:%d", word, e->sizes[i], static_cast<int>(host));
      status = ACK_SIZE;
    }
    // A phase of any size still ends where the picture or the area it moves ends.
    uint32_t most = e->largest ? e->largest(i) : 0;
    if (e->sizes[i] == -1 && e->largest && host > most) {
      printk("[STS_DATA_WRONG_SIZE]id:0x%x ARM:%d HOST:%d", word, static_cast<int>(most), static_cast<int>(host));
      status = ACK_SIZE;
    }
  }
  return status;
}

void take_command() {
  aaa_state& s = g_aaa;
  uint32_t got = 0;
  uint32_t st = transfer(USBD_BULK_OUT, s.command, COMMAND_BYTES, &got);
  if ((st != USBD_XFER_DONE && st != USBD_XFER_SHORT) || got != COMMAND_BYTES) {
    if (st == USBD_XFER_CANCELLED) dly_tsk(10);
    return;
  }
  uint32_t word = le32(s.command + 4);
  if (word == VERSION_WORD) {
    if (s.groups && s.groups[1].cmds[1].handler) s.groups[1].cmds[1].handler(s.command, &s.header);
    dly_tsk(10);
    send_reply();
    dly_tsk(10);
    return;
  }
  uint32_t status = check(s.command);
  put32(s.ack, ACK_MAGIC);
  put32(s.ack + 4, status);
  transfer(USBD_BULK_IN, s.ack, ACK_BYTES, nullptr);
  dly_tsk(10);
  if (status != ACK_OK) {
    printk("USB Ack failure, ignore command:0x%X", word);
    return;
  }
  const usb_aaa_cmd_entry* e = entry_of(word);
  if (e->handler) e->handler(s.command, &s.header);
  dly_tsk(10);
  send_reply();
  dly_tsk(10);
}

void aaa_task(VP_INT) {
  while (true) {
    // The host's configuration sets the endpoints up: a receive armed before it would be lost.
    while (!usbd_configured()) dly_tsk(10);
    take_command();
  }
}

void undo() {
  aaa_state& s = g_aaa;
  if (s.task) ter_tsk(s.task), del_tsk(s.task);
  usbd_cancel(USBD_BULK_IN);
  usbd_cancel(USBD_BULK_OUT);
  for (uint8_t** b : {&s.command, &s.ack, &s.reply, &s.bounce}) usbd_free(*b), *b = nullptr;
  s.task = 0;
}

const usbd_class_driver AAA_DRIVER = {1, 0, usb_aaa_task, usb_aaa_task_stop, 0, 0, 0, 1};

// A handler's buffer as the controller reaches it: its own when in DRAM, else the bounce buffer.
uint8_t* reachable(const void* buf, uint32_t len) {
  if (dram_contains(buf, len)) return static_cast<uint8_t*>(const_cast<void*>(buf));
  return len <= BOUNCE_BYTES ? g_aaa.bounce : nullptr;
}

}   // namespace

void usb_aaa_set_groups(const usb_aaa_group* groups) { g_aaa.groups = groups; }

int usb_aaa_start() { return usb_vendor_set_start(&AAA_DRIVER); }

int usb_aaa_task() {
  aaa_state& s = g_aaa;
  s.command = usbd_alloc(COMMAND_BYTES);
  s.ack = usbd_alloc(ACK_BYTES);
  s.reply = usbd_alloc(REPLY_BYTES);
  s.bounce = usbd_alloc(BOUNCE_BYTES);
  T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(aaa_task), 37, 2048, nullptr};
  ER_ID t = s.command && s.ack && s.reply && s.bounce ? acre_tsk(&ct) : -1;
  s.task = t > 0 ? static_cast<ID>(t) : 0;
  if (!s.task) {
    undo();
    return USBD_CLASS_ERROR;
  }
  task_set_name(s.task, "usb_aaa_task");
  s.header = usb_aaa_reply_t{REPLY_MAGIC, 0, 0, 0};
  s.started = true;
  return 0;
}

int usb_aaa_task_stop() {
  aaa_state& s = g_aaa;
  if (!s.started) return 0;
  dly_tsk(100);
  undo();
  s.started = false;
  return 0;
}

int usb_aaa_send(int ep, const void* buf, uint32_t len, uint32_t* moved) {
  uint8_t* b = reachable(buf, len);
  if (!b) return -1;
  if (b != buf) memcpy(b, buf, len);
  uint32_t n = 0;
  if (transfer(ep, b, len, &n) != USBD_XFER_DONE) return -1;
  if (moved) *moved = n;
  return 0;
}

int usb_aaa_recv(int ep, void* buf, uint32_t len, uint32_t* moved) {
  uint8_t* b = reachable(buf, len);
  if (!b) return -1;
  uint32_t n = 0;
  uint32_t st = transfer(ep, b, len, &n);
  if (b != buf) memcpy(buf, b, n);
  if (st != USBD_XFER_DONE) return -1;
  if (moved) *moved = n;
  return 0;
}

int usb_aaa_reply_ok(usb_aaa_reply_t* reply) {
  *reply = usb_aaa_reply_t{REPLY_MAGIC, 0, 0, 0};
  return 0;
}
int usb_aaa_reply_fail(usb_aaa_reply_t* reply) {
  *reply = usb_aaa_reply_t{REPLY_MAGIC, FAIL_STATUS, 16, 0};
  return 0;
}
int usb_aaa_reply_echo(const uint8_t* block, usb_aaa_reply_t* reply) {
  *reply = usb_aaa_reply_t{REPLY_MAGIC, le32(block + 4), le32(block + 8), le32(block + 12)};
  return 0;
}
