// The USB 2.0 device stack: enumeration and the standard requests, the class manager (one class
// driver at a time, with its descriptor set and request hooks), the transfer calls the classes use,
// and the mass-storage class (usbd_msc.h). It sits above the firmware's device-controller driver,
// which registers its operations here at start-up; the stack runs the driver's task and takes the
// events its interrupt handler posts.
#pragma once

#include <cstdint>

#include "kernel.h"

// ---- The controller driver's side ----

// Event codes the driver's interrupt handler posts (queue 1).
enum : uint32_t {
  USBD_EV_SET_CONFIG = 0x0c,
  USBD_EV_SET_INTERFACE = 0x0d,
  USBD_EV_IDLE = 0x0e,
  USBD_EV_BUS_RESET = 0x0f,
  USBD_EV_SUSPEND = 0x10,
  USBD_EV_SOF = 0x11,
  USBD_EV_ENUM_DONE = 0x12,
  USBD_EV_SETUP = 0x13,
  USBD_EV_EP0_OUT = 0x15,
  USBD_EV_EP0_IN = 0x16,
  USBD_EV_BULK_OUT = 0x17,
  USBD_EV_BULK_IN = 0x18,
  USBD_EV_INTR_OUT = 0x19,
  USBD_EV_INTR_IN = 0x1a,
  USBD_EV_ISO_OUT = 0x1b,
  USBD_EV_ISO_IN = 0x1c,
  USBD_EV_NONE = 0x1d,
};

// Endpoint indexes (the driver's physical indexes) the stack names.
enum : int {
  USBD_EP0_OUT = 0,
  USBD_EP0_IN = 1,
  USBD_BULK_OUT = 2,
  USBD_BULK_IN = 3,
  USBD_ISO_OUT = 6,
  USBD_ISO_IN = 7,
};

// Operations of the endpoint control call.
enum : int {
  USBD_EPC_FLUSH = 2,
  USBD_EPC_STALL = 3,
  USBD_EPC_CLEAR_STALL = 4,
  USBD_EPC_ZLP_TX = 5,
  USBD_EPC_ZLP_RX = 6,
  USBD_EPC_NAK = 8   // the endpoint NAKs until its next transfer is armed
};

struct usbd_dcd_ops {
  void (*drv_task)(VP_INT);   // the driver task's body, which the stack runs
  void (*start)();
  void (*connect)(int mode);   // 0 disconnect, 1 connect
  void (*bus_reset)();
  void (*speed_setup)();
  void (*config_changed)();
  void (*empty_fifo)();
  uint32_t (*ep_ctrl)(int entry, int op);             // entry of the endpoint table
  int (*ep_tx)(int index, void* buf, uint32_t len);   // 0 when the start was deferred
  void (*ep_rx)(int index, void* buf, uint32_t len);
  void (*ep0_setup_rx)();
  uint32_t (*get_last_desc)(int index);
  void (*get_last_setup)(uint32_t words[2]);
  // 0 cable, 1 speed (2 high, 1 full, 0xff neither), 2 the configuration (bits 0-3), interface (4-7)
  // and alternate setting (8-11) the host last set; 0xff for a kind the driver does not know.
  uint32_t (*get_status)(int kind);
  void (*ep_get_info)(int entry, uint32_t* max_packet, uint32_t* transfer_size);
  uint32_t (*ep_is_stalled)(int index);
  // The bytes one transmit call of the endpoint can take (its descriptor chain); 0 when the chain
  // takes the stack's 32 packets. A driver without the operation takes 32 packets everywhere.
  uint32_t (*ep_tx_limit)(int index);
  // The bytes the endpoint's last receive of more than one packet took (a host transfer may end short
  // anywhere in it); more than asked when the driver cannot count it. Without the operation the stack
  // takes such a receive as filled.
  uint32_t (*rx_count)(int index);
};

// The driver registers itself; the stack creates the driver task and its event flag. Buffers the
// stack hands to the controller come from the kernel's variable-size memory pool 'dma_pool'.
void usbd_register_dcd(const usbd_dcd_ops* ops, ID dma_pool);
// The system's event-callback record (eleven entries); the stack calls entries 8, 9 and 10.
using usbd_callback = void (*)();
void usbd_set_event_callbacks(const usbd_callback* record);

// From the driver's interrupt handler: queue an event (queues 1-3) and wake the driver task.
void usbd_post_event(uint32_t code, int queue);
// From the driver task.
ID usbd_driver_flag();
uint32_t usbd_next_event(int queue);   // USBD_EV_NONE when the queue is empty
void usbd_handle_event(uint32_t code);

// ---- The classes' side ----

// A class's descriptor set: the device descriptor, the configuration descriptors for high and full
// speed, the device qualifier and string descriptors 0-3 (null: absent).
struct usbd_desc_set {
  uint8_t* device;
  uint8_t* config_hs;
  uint8_t* config_fs;
  uint8_t* qualifier;
  uint8_t* strings[4];
};
// Stores the set, resets the stack's state and starts the controller. 0, or -1 without a driver.
int usbd_register_descriptors(const usbd_desc_set* set);

// The class-driver record {1, 0, task start, task stop, 0, 0, 0, 1}.
struct usbd_class_driver {
  uint32_t version;
  uint32_t reserved1;
  int (*task_start)();
  int (*task_stop)();
  uint32_t reserved2, reserved3, reserved4;
  uint32_t enabled;
};
constexpr int USBD_CLASS_ERROR = -10437;
int usbd_register_class(const usbd_class_driver* driver);
// Starts the registered class (its task start, then the soft connect); stops it.
int usbd_class_start();
int usbd_class_stop();
bool usbd_class_running();

// Request hooks. Slot 1: class and vendor requests, given the setup packet; the hook fills up to
// 'max' bytes of 'data' for an IN request and returns their count, 0 for none, or -1 to stall.
// Slot 12: SET_INTERFACE. Standard-request hooks by request number (0-12) replace the stack's own.
// Slot 2 instead of 1: class and vendor requests whose stages the class's own task moves (the
// host's data with USBRecvWait on USBD_EP0_OUT, the answer or the status with USBSendWait on
// USBD_EP0_IN, or usbd_ep0_stall), ending each with usbd_ep0_done(); the hook only takes the setup
// packet. Only such a class receives a data stage from the host.
using usbd_request_hook = int (*)(const uint8_t setup[8], uint8_t* data, uint32_t max);
constexpr int USBD_HOOK_CLASS_TASK = 2;
void usbd_ep0_done();
constexpr int USBD_HOOK_CLASS = 1;
constexpr int USBD_HOOK_SET_INTERFACE = 12;
void usbd_set_class_hook(int slot, usbd_request_hook hook);
void usbd_set_standard_hook(int request, usbd_request_hook hook);
// Called when the host clears an endpoint halt (the endpoint address).
void usbd_set_clear_halt_hook(void (*fn)(uint8_t ep_address));

// Transfers. Completion status: 1 done, 0x20 short (receive), 0x40 time-out (send), 0x80 cancelled.
struct usbd_xfer {
  int ep;   // endpoint index
  uint8_t* buf;
  uint32_t len;
  int zlp;        // send a zero-length packet after a transfer of whole packets
  int wait_tmo;   // wait at most tmo milliseconds
  TMO tmo;
  uint32_t status;
  uint32_t actual;
};
constexpr uint32_t USBD_XFER_DONE = 1;
constexpr uint32_t USBD_XFER_SHORT = 0x20;
constexpr uint32_t USBD_XFER_TIMEOUT = 0x40;
constexpr uint32_t USBD_XFER_CANCELLED = 0x80;
void USBSendWait(usbd_xfer* x);
void USBRecvWait(usbd_xfer* x);
// Ends the transfer waiting on the endpoint, which then moves nothing until the next one is armed.
void usbd_cancel(int ep);
void usbd_ep_reset(int ep);   // flushes the endpoint's FIFO
void usbd_ep_stall(int ep);
void usbd_ep_clear_stall(int ep);
void usbd_ep0_stall();
bool usbd_configured();
uint32_t usbd_max_packet(int ep);
// A buffer the controller can reach (DRAM), from the stack's pool; null when it is exhausted.
uint8_t* usbd_alloc(uint32_t size);
void usbd_free(uint8_t* buf);
void usbd_invoke_callback(int entry);
// The stack's further settings and queries by number (1-13), for callers that pass them through
// unchanged: this stack keeps no settings beyond those above, so every number answers -1.
int usbd_stack_service(int n, const uint32_t* words, int count);
