// Class 3 "BITSTREAM": a program on the USB host polls the camera with 32-byte commands and reads a
// 16-byte reply to each. A poll hands the host the file operation a camera-side caller asked for
// (open, read, write, seek, size or close of a file that lives on the host); the channel's task then
// moves that operation's data and wakes the caller. The descriptor set is the one the tuning class
// shares (usb_vendor_set.cpp).
#include <cstring>
#include <initializer_list>

#include "io.h"
#include "kernel.h"
#include "platform/usb/usbd.h"
#include "src/drivers/soc/rct.h"
#include "src/storage/storage_util.h"
#include "src/system/hmsg.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"
#include "usb.h"

namespace {

constexpr uint32_t SIGNATURE = 0x55434d44, REPLY_MAGIC = 0x55525350;
constexpr uint32_t CMD_POLL = 0x1000f, CMD_PARAMS = 0x1000, CMD_REBOOT = 0x2000, CMD_KEY = 0x3000, CMD_HELLO = 0xf000;
constexpr uint32_t COMMAND_BYTES = 32, REPLY_BYTES = 16, NAME_BYTES = 128, NAME_SENT = 16, ACK_BYTES = 32;
constexpr hmsg_code_t WORD_PARAMS = 0x00040001, WORD_KEY = 0x00040002;

// The pending operations, as the reply names them.
enum op : uint32_t { OP_NONE = 0, OP_OPEN = 1, OP_WRITE, OP_READ, OP_CLOSE, OP_SIZE, OP_SEEK, OP_READ2, OP_COUNT };
// What the task carries out after the reply: the reply's code, except the data-moving ones.
constexpr uint32_t DO_WRITE = 0x4002, DO_READ = 0x4003, DO_READ2 = 0x4004;

struct bitstream_state {
  volatile uint32_t requested = OP_NONE;   // the hand-over from the callers to the task
  uint32_t next = OP_NONE;                 // what the task carries out after its reply
  uint8_t* buf = nullptr;                  // the caller's buffer
  uint32_t len = 0, handle = 0, size = 0;
  uint8_t mode = 0;
  bool failed = false;   // the last data phase failed
  char name[NAME_BYTES] = {};
  uint32_t params[6] = {};
  ID flags[OP_COUNT] = {};   // one per operation, 1-7
  ID task = 0, callers = 0;
  uint8_t* command = nullptr;   // the command and reply blocks (controller-reachable)
  uint8_t* reply = nullptr;
  uint8_t* scratch = nullptr;   // the open's acknowledgements and the handle, the size
  bool started = false;
};
bitstream_state g_bs;

uint32_t le32(const uint8_t* p) { return storage_util::get_le32(p); }
void put32(uint8_t* p, uint32_t v) { storage_util::put_le32(p, v); }

// One transfer on the bulk pair; true when the stack reports it complete with 'len' bytes (a receive
// may end short: its count in *moved).
bool transfer(int ep, uint8_t* buf, uint32_t len, uint32_t* moved = nullptr) {
  uint32_t status = usb_bulk_transfer(ep, buf, len, moved);
  if (status == USBD_XFER_SHORT) return moved != nullptr;
  if (status != USBD_XFER_DONE) {
    if (ep == USBD_BULK_OUT) printk("error in receiving");
    return false;
  }
  return true;
}

void reboot() {
  printk("System rebooting");
  dly_tsk(1000);
  cpu_psr_write(cpu_psr_read() | PSR_I_BIT | PSR_F_BIT);
  mmu_disable();
  rct_reboot();
  for (;;) cpu_relax();
}

// Step 2 of the loop: one command, and its reply; false when none was sent.
bool take_command() {
  bitstream_state& s = g_bs;
  uint32_t got = 0;
  if (!transfer(USBD_BULK_OUT, s.command, COMMAND_BYTES, &got) || got != COMMAND_BYTES) return false;
  if (le32(s.command) != SIGNATURE) return false;
  uint32_t code = le32(s.command + 4);
  // The reply: the pending operation, or a command's own answer (which leaves a pending operation
  // for the next poll: its caller still waits for it).
  uint32_t answer[3] = {0, 0, 0};
  bool report_pending = true;
  switch (code) {
    case CMD_POLL: break;
    case CMD_PARAMS:
      for (int i = 0; i < 6; i++) s.params[i] = le32(s.command + 8 + 4 * i);
      answer[0] = 0x1001;
      report_pending = false;
      hmsg_post(WORD_PARAMS);
      break;
    case CMD_REBOOT: reboot(); return false;
    case CMD_KEY:
      printk("USB emulate set key");
      hmsg_post(WORD_KEY);
      break;
    case CMD_HELLO:
      answer[0] = 0xf001;
      report_pending = false;
      break;
    default: return false;
  }
  uint32_t pending = report_pending ? s.requested : OP_NONE;
  if (pending != OP_NONE) {
    answer[0] = pending;
    answer[1] = pending == OP_OPEN ? s.mode : s.handle;
    answer[2] = pending == OP_WRITE || pending == OP_READ || pending == OP_READ2 ? s.len : 0;
  }
  put32(s.reply, REPLY_MAGIC);
  for (int i = 0; i < 3; i++) put32(s.reply + 4 + 4 * i, answer[i]);
  if (!transfer(USBD_BULK_IN, s.reply, REPLY_BYTES)) {
    // The host never learnt of the operation: it stays pending for the next poll.
    printk("bitstream action failed");
    return false;
  }
  if (pending != OP_NONE) {
    s.next = pending == OP_WRITE ? DO_WRITE : pending == OP_READ ? DO_READ : pending == OP_READ2 ? DO_READ2 : pending;
    s.requested = OP_NONE;
  }
  dly_tsk(5);
  return true;
}

// The open's five steps: the name out, an acknowledgement in, the host's handle, an acknowledgement.
bool open_steps() {
  bitstream_state& s = g_bs;
  memcpy(s.scratch, s.name, NAME_SENT);
  if (!transfer(USBD_BULK_IN, s.scratch, NAME_SENT)) return printk("fopen send filename failed"), false;
  printk("[USB_TSK]send filename:%s %d", s.name, static_cast<int>(NAME_SENT));
  if (!transfer(USBD_BULK_OUT, s.scratch, ACK_BYTES)) return printk("fopen filename ack failed"), false;
  dly_tsk(3);
  if (!transfer(USBD_BULK_OUT, s.scratch, 4)) return printk("fopen fileid failed"), false;
  s.handle = le32(s.scratch);
  printk("[USB_TSK]fileid: %x %d", static_cast<unsigned>(s.handle), 4);
  dly_tsk(3);
  if (!transfer(USBD_BULK_OUT, s.scratch, ACK_BYTES)) return printk("fopen get file id ack failed"), false;
  return true;
}

// Step 3: the remembered operation's data, then its caller is woken (also after a failure).
void carry_out() {
  bitstream_state& s = g_bs;
  uint32_t op = s.next;
  bool ok = true;
  switch (op) {
    case OP_OPEN: ok = open_steps(); break;
    case DO_WRITE:
      if (!(ok = transfer(USBD_BULK_IN, s.buf, s.len))) printk("write failed");
      break;
    case DO_READ:
    case DO_READ2:
      if (!(ok = transfer(USBD_BULK_OUT, s.buf, s.len))) printk("fread failed");
      break;
    case OP_SIZE:
      if ((ok = transfer(USBD_BULK_OUT, s.scratch, 8))) {
        s.size = le32(s.scratch);
        printk("[USB_TSK]; %d", static_cast<int>(s.size));
      } else {
        printk("read file size failed");
      }
      break;
    case OP_CLOSE: dly_tsk(3); break;
    default: break;
  }
  s.failed = !ok;
  uint32_t flag = op == DO_WRITE ? OP_WRITE : op == DO_READ ? OP_READ : op == DO_READ2 ? OP_READ2 : op;
  s.next = OP_NONE;
  if (flag > OP_NONE && flag < OP_COUNT) set_flg(s.flags[flag], 1);
}

void bitstream_task(VP_INT) {
  while (true) {
    // The host's configuration sets the endpoints up: a receive armed before it would be lost.
    while (!usbd_configured()) dly_tsk(10);
    do dly_tsk(1);
    while (!take_command());
    carry_out();
  }
}

// The task ends, the flags go (which releases a waiting caller: E_DLT), the transfers are cancelled
// before the buffers under them are given back.
void undo() {
  bitstream_state& s = g_bs;
  if (s.task) ter_tsk(s.task), del_tsk(s.task);
  for (ID& f : s.flags)
    if (f) del_flg(f), f = 0;
  if (s.callers) del_sem(s.callers);
  usbd_cancel(USBD_BULK_IN);
  usbd_cancel(USBD_BULK_OUT);
  for (uint8_t** b : {&s.command, &s.reply, &s.scratch}) usbd_free(*b), *b = nullptr;
  s.task = s.callers = 0;
}

// The class driver's task start.
int usb_bitstream_tsk() {
  bitstream_state& s = g_bs;
  s.command = usbd_alloc(COMMAND_BYTES);
  s.reply = usbd_alloc(REPLY_BYTES);
  s.scratch = usbd_alloc(ACK_BYTES);
  bool ok = s.command && s.reply && s.scratch;
  for (uint32_t i = OP_OPEN; ok && i < OP_COUNT; i++) {
    T_CFLG f{TA_TFIFO | TA_WSGL, 0};
    ER_ID id = acre_flg(&f);
    ok = id > 0;
    s.flags[i] = ok ? static_cast<ID>(id) : 0;
  }
  T_CSEM cs{TA_TFIFO, 1, 1};
  ER_ID sem = ok ? acre_sem(&cs) : -1;
  s.callers = sem > 0 ? static_cast<ID>(sem) : 0;
  T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(bitstream_task), 7, 1024, nullptr};
  ER_ID t = s.callers ? acre_tsk(&ct) : -1;
  s.task = t > 0 ? static_cast<ID>(t) : 0;
  if (!s.task) {
    undo();
    return USBD_CLASS_ERROR;
  }
  printk("usb_bitstream_task is started");
  memset(s.params, 0, sizeof s.params);
  s.requested = s.next = OP_NONE;
  s.started = true;
  return 0;
}

// The class driver's stop.
int usb_bitstream_stop() {
  bitstream_state& s = g_bs;
  if (!s.started) return 0;
  printk("bitstream task terminated");
  undo();
  s.started = false;
  return 0;
}

const usbd_class_driver BITSTREAM_DRIVER = {1, 0, usb_bitstream_tsk, usb_bitstream_stop, 0, 0, 0, 1};

// One camera-side request: its arguments and operation stored, then the wait for the task. Callers
// take turns (a second request would overwrite the first, whose caller would then wait for ever).
// False when the channel does not run or the operation's data phase failed.
template <typename Store>
bool request(uint32_t op, Store store) {
  bitstream_state& s = g_bs;
  if (!s.started || wai_sem(s.callers) != E_OK) return false;
  store(s);
  s.failed = false;
  s.requested = op;
  FLGPTN got = 0;
  ER er = wai_flg(s.flags[op], 1, TWF_ORW, &got);
  if (er == E_OK) clr_flg(s.flags[op], 0);
  bool ok = er == E_OK && !s.failed;
  if (s.started) sig_sem(s.callers);
  return ok;
}

}   // namespace

int usb_bitstream_start() { return usb_vendor_set_start(&BITSTREAM_DRIVER); }

uint32_t usbfile_open(const char* name, const char* mode) {
  bool ok = request(OP_OPEN, [&](bitstream_state& s) {
    memset(s.name, 0, NAME_BYTES);
    strncpy(s.name, name ? name : "", NAME_BYTES - 1);
    s.mode = mode ? static_cast<uint8_t>(mode[0]) : 0;
  });
  return ok ? g_bs.handle : USBFILE_NO_HANDLE;
}

namespace {
int data_request(uint32_t op, uint8_t* buf, uint32_t len, uint32_t handle) {
  return request(op, [&](bitstream_state& s) { s.buf = buf, s.len = len, s.handle = handle; }) ? 0 : -1;
}
}   // namespace

int usbfile_write(const void* buf, uint32_t len, uint32_t handle) {
  return data_request(OP_WRITE, static_cast<uint8_t*>(const_cast<void*>(buf)), len, handle);
}
int usbfile_read(void* buf, uint32_t len, uint32_t handle) {
  return data_request(OP_READ, static_cast<uint8_t*>(buf), len, handle);
}
int usbfile_read2(void* buf, uint32_t len, uint32_t handle) {
  return data_request(OP_READ2, static_cast<uint8_t*>(buf), len, handle);
}

int64_t usbfile_size(uint32_t handle) {
  bool ok = request(OP_SIZE, [&](bitstream_state& s) { s.handle = handle; });
  return ok ? g_bs.size : -1;
}

int usbfile_seek(uint32_t handle) {
  printk("usbfile_seek");
  return request(OP_SEEK, [&](bitstream_state& s) { s.handle = handle; }) ? 0 : -1;
}

int usbfile_close(uint32_t handle) {
  printk("usbfile_close");
  return request(OP_CLOSE, [&](bitstream_state& s) { s.handle = handle; }) ? 0 : -1;
}

const uint32_t* usb_bitstream_params() { return g_bs.params; }
