// The device stack's core: the driver task's event queues, enumeration and the standard requests on
// endpoint 0, the class manager and the transfer calls.
#include "usbd.h"

#include <cstdio>
#include <cstring>

#include "io.h"

namespace {

constexpr int QUEUES = 3;
constexpr int QUEUE_DEPTH = 64;
constexpr PRI DRIVER_TASK_PRIORITY = 4;
constexpr SIZE DRIVER_TASK_STACK = 4096;
constexpr uint32_t EP0_BUFFER = 512;
// Descriptors per transfer call: the driver's rings hold 32.
constexpr uint32_t DESCS_PER_CALL = 32;

// Bits of the transfer flag: done on endpoint index n at bit n, cancelled at bit 8 + n; the
// configured state at bit 16.
constexpr FLGPTN XF_CANCEL_SHIFT = 8;
constexpr FLGPTN XF_CONFIGURED = 1u << 16;

// Standard requests.
enum : uint8_t {
  REQ_GET_STATUS = 0,
  REQ_CLEAR_FEATURE = 1,
  REQ_SET_FEATURE = 3,
  REQ_SET_ADDRESS = 5,
  REQ_GET_DESCRIPTOR = 6,
  REQ_GET_CONFIGURATION = 8,
  REQ_SET_CONFIGURATION = 9,
  REQ_GET_INTERFACE = 10,
  REQ_SET_INTERFACE = 11,
};

struct event_queue {
  uint32_t code[QUEUE_DEPTH];
  uint32_t head, tail;
};

struct usbd_state {
  const usbd_dcd_ops* dcd = nullptr;
  ID pool = 0;
  ID drv_task = 0, drv_flag = 0, xfer_flag = 0;
  const usbd_callback* callbacks = nullptr;
  event_queue queues[QUEUES] = {};
  const usbd_desc_set* set = nullptr;
  const usbd_class_driver* driver = nullptr;
  bool running = false;
  bool configured = false;
  uint8_t config_value = 0;
  uint8_t* ep0_buf = nullptr;
  usbd_request_hook class_hooks[16] = {};
  usbd_request_hook std_hooks[13] = {};
  void (*clear_halt)(uint8_t) = nullptr;
};

usbd_state g_usbd;

void debug(const char* text) { board_debug_print(text, strlen(text)); }

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

int index_of_address(uint8_t addr) { return (addr & 0x0f) * 2 + ((addr & 0x80) ? 1 : 0); }

// Endpoint 0's data stage from the stack's buffer, then the status stage armed.
void ep0_reply(const uint8_t* data, uint32_t n, uint16_t wlength) {
  usbd_state& s = g_usbd;
  if (n > wlength) n = wlength;
  if (n > EP0_BUFFER) n = EP0_BUFFER;
  if (data != s.ep0_buf) memcpy(s.ep0_buf, data, n);
  s.dcd->ep_tx(USBD_EP0_IN, s.ep0_buf, n);
  s.dcd->ep0_setup_rx();
}
void ep0_status_in() { g_usbd.dcd->ep_ctrl(USBD_EP0_IN, USBD_EPC_ZLP_TX); }

const uint8_t* config_for_speed(bool other) {
  usbd_state& s = g_usbd;
  bool high = s.dcd->get_status(1) == 2;
  if (other) high = !high;
  return high ? s.set->config_hs : s.set->config_fs;
}

void get_descriptor(const uint8_t* setup) {
  usbd_state& s = g_usbd;
  uint8_t type = setup[3], index = setup[2];
  uint16_t wlength = get16(setup + 6);
  const uint8_t* d = nullptr;
  uint32_t n = 0;
  if (s.set) {
    switch (type) {
      case 1: d = s.set->device, n = d ? d[0] : 0; break;
      case 2:
      case 7: {
        d = config_for_speed(type == 7);
        if (d) {
          n = get16(d + 2);
          memcpy(s.ep0_buf, d, n > EP0_BUFFER ? EP0_BUFFER : n);
          s.ep0_buf[1] = type;
          d = s.ep0_buf;
        }
        break;
      }
      case 3:
        if (index < 4) d = s.set->strings[index], n = d ? d[0] : 0;
        break;
      case 6: d = s.set->qualifier, n = d ? d[0] : 0; break;
      default: break;
    }
  }
  if (!d || !n) {
    usbd_ep0_stall();
    return;
  }
  ep0_reply(d, n, wlength);
}

void standard_request(const uint8_t* setup) {
  usbd_state& s = g_usbd;
  uint8_t recipient = setup[0] & 0x1f, req = setup[1];
  uint16_t value = get16(setup + 2), index = get16(setup + 4), wlength = get16(setup + 6);
  uint8_t two[2] = {0, 0};
  switch (req) {
    case REQ_GET_DESCRIPTOR: get_descriptor(setup); return;
    case REQ_GET_STATUS:
      if (recipient == 0) two[0] = 1;   // self-powered
      if (recipient == 2) two[0] = s.dcd->ep_is_stalled(index_of_address(static_cast<uint8_t>(index))) ? 1 : 0;
      ep0_reply(two, 2, wlength);
      return;
    case REQ_CLEAR_FEATURE:
    case REQ_SET_FEATURE:
      if (recipient == 2 && value == 0) {   // ENDPOINT_HALT
        int ep = index_of_address(static_cast<uint8_t>(index));
        if (ep < 8) {
          s.dcd->ep_ctrl(ep, req == REQ_SET_FEATURE ? USBD_EPC_STALL : USBD_EPC_CLEAR_STALL);
          if (req == REQ_CLEAR_FEATURE && s.clear_halt) s.clear_halt(static_cast<uint8_t>(index));
          ep0_status_in();
          return;
        }
      }
      if (recipient == 0) {   // remote wake-up and test modes are not supported but accepted
        ep0_status_in();
        return;
      }
      break;
    case REQ_GET_CONFIGURATION:
      two[0] = s.config_value;
      ep0_reply(two, 1, wlength);
      return;
    case REQ_GET_INTERFACE: ep0_reply(two, 1, wlength); return;
    default: break;
  }
  usbd_ep0_stall();
}

void handle_setup() {
  usbd_state& s = g_usbd;
  uint32_t words[2];
  s.dcd->get_last_setup(words);
  uint8_t setup[8];
  memcpy(setup, words, 8);
  uint8_t kind = setup[0] & 0x60, req = setup[1];
  uint16_t wlength = get16(setup + 6);
  // A class that moves its requests' stages itself takes every class or vendor request.
  if (kind != 0 && s.class_hooks[USBD_HOOK_CLASS_TASK]) {
    s.class_hooks[USBD_HOOK_CLASS_TASK](setup, nullptr, 0);
    return;
  }
  // No request this stack serves takes a data stage from the host: refused at once, or the host's
  // data would be NAKed until it gave up. Endpoint 0 OUT is stalled last: the host goes on (and its
  // next SETUP clears both) only once it is, so no stall lands on the next request.
  if (!(setup[0] & 0x80) && wlength) {
    usbd_ep0_stall();
    s.dcd->ep_ctrl(USBD_EP0_OUT, USBD_EPC_STALL);
    return;
  }
  if (kind == 0 && req < 13 && s.std_hooks[req]) {
    int n = s.std_hooks[req](setup, s.ep0_buf, EP0_BUFFER);
    if (n < 0) {
      usbd_ep0_stall();
    } else if (setup[0] & 0x80) {
      ep0_reply(s.ep0_buf, static_cast<uint32_t>(n), wlength);
    } else {
      ep0_status_in();
    }
    return;
  }
  if (kind == 0) {
    standard_request(setup);
    return;
  }
  usbd_request_hook hook = s.class_hooks[USBD_HOOK_CLASS];
  int n = hook ? hook(setup, s.ep0_buf, EP0_BUFFER) : -1;
  if (n < 0) {
    usbd_ep0_stall();
  } else if (setup[0] & 0x80) {
    ep0_reply(s.ep0_buf, static_cast<uint32_t>(n), wlength);
  } else {
    ep0_status_in();
  }
}

// Every waiting transfer ends: the controller was started again and its descriptors are gone.
void cancel_all() {
  usbd_state& s = g_usbd;
  if (s.xfer_flag) set_flg(s.xfer_flag, 0xffu << XF_CANCEL_SHIFT);
}

// Waits for the done or cancel bit of an endpoint. Returns the completion status.
uint32_t wait_xfer(int ep, int wait_tmo, TMO tmo) {
  usbd_state& s = g_usbd;
  FLGPTN done = 1u << ep, cancel = 1u << (XF_CANCEL_SHIFT + ep), got = 0;
  ER er = wait_tmo ? twai_flg(s.xfer_flag, done | cancel, TWF_ORW, &got, tmo)
                   : wai_flg(s.xfer_flag, done | cancel, TWF_ORW, &got);
  clr_flg(s.xfer_flag, ~(done | cancel));
  if (er == E_TMOUT) return USBD_XFER_TIMEOUT;
  if (er != E_OK || (got & cancel)) return USBD_XFER_CANCELLED;
  return USBD_XFER_DONE;
}

}   // namespace

void usbd_register_dcd(const usbd_dcd_ops* ops, ID dma_pool) {
  usbd_state& s = g_usbd;
  s.dcd = ops;
  s.pool = dma_pool;
  if (!s.drv_flag) {
    T_CFLG f{TA_TFIFO | TA_WMUL, 0};
    s.drv_flag = acre_flg(&f);
    s.xfer_flag = acre_flg(&f);
  }
  if (!s.ep0_buf) s.ep0_buf = usbd_alloc(EP0_BUFFER);
  if (!s.drv_task && ops->drv_task) {
    T_CTSK t{TA_HLNG | TA_ACT,  0,      reinterpret_cast<FP>(ops->drv_task), DRIVER_TASK_PRIORITY,
             DRIVER_TASK_STACK, nullptr};
    s.drv_task = acre_tsk(&t);
  }
}

void usbd_set_event_callbacks(const usbd_callback* record) { g_usbd.callbacks = record; }
void usbd_invoke_callback(int entry) {
  if (g_usbd.callbacks && entry >= 0 && entry < 11 && g_usbd.callbacks[entry]) g_usbd.callbacks[entry]();
}

int usbd_stack_service(int, const uint32_t*, int) { return -1; }

void usbd_post_event(uint32_t code, int queue) {
  usbd_state& s = g_usbd;
  if (queue < 1 || queue > QUEUES || !s.drv_flag) return;
  event_queue& q = s.queues[queue - 1];
  if (q.tail - q.head >= QUEUE_DEPTH) {
    debug("[usbd] event queue full: event lost");
    return;
  }
  q.code[q.tail++ % QUEUE_DEPTH] = code;
  iset_flg(s.drv_flag, 1u << (queue - 1));
}

ID usbd_driver_flag() { return g_usbd.drv_flag; }

uint32_t usbd_next_event(int queue) {
  usbd_state& s = g_usbd;
  if (queue < 1 || queue > QUEUES) return USBD_EV_NONE;
  event_queue& q = s.queues[queue - 1];
  // The handler writes the tail in interrupt context; the driver task reads with interrupts masked.
  uint32_t psr = cpu_psr_read();
  cpu_psr_write(psr | PSR_I_BIT);
  uint32_t code = q.head != q.tail ? q.code[q.head++ % QUEUE_DEPTH] : USBD_EV_NONE;
  if (q.head == q.tail) clr_flg(s.drv_flag, ~(1u << (queue - 1)));
  cpu_psr_write(psr);
  return code;
}

void usbd_handle_event(uint32_t code) {
  usbd_state& s = g_usbd;
  if (!s.dcd) return;
  switch (code) {
    case USBD_EV_BUS_RESET:
      s.configured = false;
      s.config_value = 0;
      clr_flg(s.xfer_flag, ~XF_CONFIGURED);
      s.dcd->bus_reset();
      cancel_all();
      break;
    case USBD_EV_ENUM_DONE: s.dcd->speed_setup(); break;
    case USBD_EV_SET_CONFIG: {
      s.dcd->config_changed();
      s.configured = true;
      s.config_value = 1;
      set_flg(s.xfer_flag, XF_CONFIGURED);
      break;
    }
    case USBD_EV_SET_INTERFACE:
      s.dcd->config_changed();
      if (s.class_hooks[USBD_HOOK_SET_INTERFACE]) {
        // The controller answered the request itself; its status tells the interface and alternate.
        uint32_t st = s.dcd->get_status(2);
        uint8_t setup[8] = {0x01, REQ_SET_INTERFACE};
        if (st != 0xff) setup[2] = static_cast<uint8_t>(st >> 8 & 0xf), setup[4] = static_cast<uint8_t>(st >> 4 & 0xf);
        s.class_hooks[USBD_HOOK_SET_INTERFACE](setup, nullptr, 0);
      }
      break;
    case USBD_EV_SETUP: handle_setup(); break;
    case USBD_EV_EP0_OUT: set_flg(s.xfer_flag, 1u << USBD_EP0_OUT); break;
    case USBD_EV_EP0_IN: set_flg(s.xfer_flag, 1u << USBD_EP0_IN); break;
    case USBD_EV_BULK_OUT: set_flg(s.xfer_flag, 1u << USBD_BULK_OUT); break;
    case USBD_EV_BULK_IN: set_flg(s.xfer_flag, 1u << USBD_BULK_IN); break;
    case USBD_EV_INTR_OUT: set_flg(s.xfer_flag, 1u << 4); break;
    case USBD_EV_INTR_IN: set_flg(s.xfer_flag, 1u << 5); break;
    case USBD_EV_ISO_OUT: set_flg(s.xfer_flag, 1u << USBD_ISO_OUT); break;
    case USBD_EV_ISO_IN: set_flg(s.xfer_flag, 1u << USBD_ISO_IN); break;
    default: break;   // idle, suspend, start of frame and endpoint 0's own completions need nothing here
  }
}

int usbd_register_descriptors(const usbd_desc_set* set) {
  usbd_state& s = g_usbd;
  if (!s.dcd) return -1;
  s.set = set;
  s.configured = false;
  s.config_value = 0;
  for (event_queue& q : s.queues) q.head = q.tail = 0;
  clr_flg(s.xfer_flag, 0);
  s.dcd->start();
  return 0;
}

int usbd_register_class(const usbd_class_driver* driver) {
  if (!driver || !driver->task_start) return -1;
  g_usbd.driver = driver;
  return 0;
}

int usbd_class_start() {
  usbd_state& s = g_usbd;
  if (!s.driver || !s.dcd) return USBD_CLASS_ERROR;
  if (s.running) return 0;
  int r = s.driver->task_start();
  if (r != 0) return r;
  s.running = true;
  s.dcd->connect(1);
  usbd_invoke_callback(8);
  return 0;
}

int usbd_class_stop() {
  usbd_state& s = g_usbd;
  if (!s.running) return 0;
  cancel_all();
  int r = s.driver && s.driver->task_stop ? s.driver->task_stop() : 0;
  s.running = false;
  s.configured = false;
  for (usbd_request_hook& h : s.class_hooks) h = nullptr;
  for (usbd_request_hook& h : s.std_hooks) h = nullptr;
  s.clear_halt = nullptr;
  usbd_invoke_callback(9);
  return r;
}

bool usbd_class_running() { return g_usbd.running; }

void usbd_set_class_hook(int slot, usbd_request_hook hook) {
  if (slot >= 0 && slot < 16) g_usbd.class_hooks[slot] = hook;
}
void usbd_set_standard_hook(int request, usbd_request_hook hook) {
  if (request >= 0 && request < 13) g_usbd.std_hooks[request] = hook;
}
void usbd_set_clear_halt_hook(void (*fn)(uint8_t)) { g_usbd.clear_halt = fn; }

uint32_t usbd_max_packet(int ep) {
  uint32_t mp = 0;
  if (g_usbd.dcd) g_usbd.dcd->ep_get_info(ep, &mp, nullptr);
  return mp ? mp : 64;
}

void USBSendWait(usbd_xfer* x) {
  usbd_state& s = g_usbd;
  x->actual = 0;
  if (!s.dcd) {
    x->status = USBD_XFER_CANCELLED;
    return;
  }
  uint32_t mp = usbd_max_packet(x->ep);
  uint32_t per_call = mp * DESCS_PER_CALL;
  // An endpoint whose chain holds fewer descriptors (the isochronous IN endpoint's 16) is handed no
  // more than it takes: the driver drops what does not fit.
  uint32_t limit = s.dcd->ep_tx_limit ? s.dcd->ep_tx_limit(x->ep) : 0;
  if (limit && limit < per_call) per_call = limit;
  bool zlp = x->zlp && x->len && x->len % mp == 0;
  uint32_t sent = 0;
  bool first = true;
  while (true) {
    uint32_t n;
    if (sent < x->len) {
      n = x->len - sent < per_call ? x->len - sent : per_call;
    } else if (first || zlp) {
      n = 0;   // a zero-length transfer, or the zero-length packet after whole packets
    } else {
      break;
    }
    clr_flg(s.xfer_flag, ~((1u << x->ep) | (1u << (XF_CANCEL_SHIFT + x->ep))));
    int started = s.dcd->ep_tx(x->ep, x->buf + sent, n);
    uint32_t st = wait_xfer(x->ep, x->wait_tmo, x->tmo);
    if (st != USBD_XFER_DONE) {
      x->status = st;
      return;
    }
    if (!started) continue;   // the driver deferred the start to the host's next IN token
    if (n == 0 && !first) zlp = false;
    if (n == 0 && first && x->len == 0) zlp = false;
    first = false;
    sent += n;
    x->actual = sent;
  }
  x->status = USBD_XFER_DONE;
}

void USBRecvWait(usbd_xfer* x) {
  usbd_state& s = g_usbd;
  x->actual = 0;
  if (!s.dcd) {
    x->status = USBD_XFER_CANCELLED;
    return;
  }
  uint32_t mp = usbd_max_packet(x->ep);
  uint32_t per_call = mp * DESCS_PER_CALL;
  do {
    uint32_t n = x->len - x->actual < per_call ? x->len - x->actual : per_call;
    clr_flg(s.xfer_flag, ~((1u << x->ep) | (1u << (XF_CANCEL_SHIFT + x->ep))));
    s.dcd->ep_rx(x->ep, x->buf + x->actual, n);
    uint32_t st = wait_xfer(x->ep, x->wait_tmo, x->tmo);
    if (st != USBD_XFER_DONE) {
      x->status = st;
      return;
    }
    // A one-descriptor receive reports its own count; a longer one the driver counts, since the host
    // may end its transfer short anywhere in it.
    uint32_t k = n <= mp ? s.dcd->get_last_desc(x->ep) : s.dcd->rx_count ? s.dcd->rx_count(x->ep) : n;
    if (k > n) k = n;
    x->actual += k;
    if (k < n) {
      x->status = USBD_XFER_SHORT;
      return;
    }
  } while (x->actual < x->len);
  x->status = USBD_XFER_DONE;
}

void usbd_cancel(int ep) {
  if (!g_usbd.xfer_flag || ep < 0 || ep >= 8) return;
  // The cancelled transfer's descriptors stay armed in the controller. A packet the host sends before
  // the next receive would land in the old buffer and its completion be wiped when that receive
  // starts (the host's transfer succeeds and the device never sees it); the host would read what was
  // left to send before whatever comes next. NAKed, the host tries again.
  if (g_usbd.dcd) g_usbd.dcd->ep_ctrl(ep, USBD_EPC_NAK);
  set_flg(g_usbd.xfer_flag, 1u << (XF_CANCEL_SHIFT + ep));
}
void usbd_ep_reset(int ep) {
  if (g_usbd.dcd) g_usbd.dcd->ep_ctrl(ep, USBD_EPC_FLUSH);
}
void usbd_ep_stall(int ep) {
  if (g_usbd.dcd) g_usbd.dcd->ep_ctrl(ep, USBD_EPC_STALL);
}
void usbd_ep_clear_stall(int ep) {
  if (g_usbd.dcd) g_usbd.dcd->ep_ctrl(ep, USBD_EPC_CLEAR_STALL);
}
void usbd_ep0_done() {
  if (g_usbd.dcd) g_usbd.dcd->ep0_setup_rx();
}
void usbd_ep0_stall() {
  if (g_usbd.dcd) g_usbd.dcd->ep_ctrl(USBD_EP0_IN, USBD_EPC_STALL);
}
bool usbd_configured() { return g_usbd.configured; }

// Blocks are aligned to 32 bytes (the receive DMA's rule); the pool's own block address is kept in
// the word before the aligned one.
uint8_t* usbd_alloc(uint32_t size) {
  VP blk = nullptr;
  if (!g_usbd.pool || pget_mpl(g_usbd.pool, size + 32, &blk) != E_OK) return nullptr;
  uintptr_t raw = reinterpret_cast<uintptr_t>(blk);
  uintptr_t aligned = (raw + 32) & ~uintptr_t{31};
  memcpy(reinterpret_cast<void*>(aligned - sizeof(uintptr_t)), &raw, sizeof raw);
  return reinterpret_cast<uint8_t*>(aligned);
}
void usbd_free(uint8_t* buf) {
  if (!buf || !g_usbd.pool) return;
  uintptr_t raw;
  memcpy(&raw, buf - sizeof raw, sizeof raw);
  rel_mpl(g_usbd.pool, reinterpret_cast<VP>(raw));
}
