// The USB device-controller driver: the controller's endpoints and DMA descriptor chains, the cable
// detection, soft connect and disconnect, and the translation of the controller's interrupts into
// events for the USB device stack's driver task. The stack calls it through the operations record the
// driver registers at udc_init; the class glue sets its options; the application hears of cable and
// bus events only through the event-callback record the system registers.
#pragma once

#include <cstdint>

#include "kernel.h"

using udc_hmi_callback = void (*)();
constexpr int UDC_HMI_CALLBACKS = 11;
void udc_set_event_callbacks(const udc_hmi_callback* record);
void udc_init();

int udc_cable_present();
void udc_soft_disconnect();
void udc_soft_connect();
void udc_connect(int mode);
int udc_is_started();
int udc_get_speed();   // 0 full, 1 high, 2 neither
uint32_t udc_get_frame_number();
int udc_bus_state();   // -1 before the first event, 0 reset, 1 active, 2 suspended

// Options (the class start sets them before the class runs).
int udc_set_op_mode(uint32_t mode);   // 0 normal, 1 transmit after IN token, 2 isochronous
int udc_set_chunk_mode(uint32_t on);
int udc_set_chunk_sizes(uint32_t a, uint32_t b);   // 0 leaves a value unchanged
void udc_get_chunk_sizes(uint32_t* a, uint32_t* b);
int udc_set_in_token_wait(uint32_t on);
int udc_set_rx_all4one(uint32_t on);
int udc_set_tx_all4one(uint32_t on);
int udc_set_full_speed_only(uint32_t on);
uint32_t udc_get_full_speed_only();
int udc_set_self_powered(uint32_t on);
int udc_set_chip_version(uint32_t major, uint32_t minor, uint32_t revision);
// The (micro)frames between isochronous IN descriptors (1 at start-up): an endpoint the host polls
// every N (micro)frames gets one descriptor in each N.
int udc_set_iso_interval(uint32_t frames);
uint32_t udc_get_op_mode();

int udc_ep_set_packet_size(int index, uint32_t size);
void udc_ep_get_info(int entry, uint32_t* max_packet, uint32_t* transfer_size);
int udc_ep_is_stalled(int index);
// The bytes one transmit call of an endpoint takes: the isochronous IN chain's 16 descriptors of its
// transfer size; 0 for the others (32 packets).
uint32_t udc_ep_tx_limit(int index);
int udc_ep_start_deferred(int index);
void udc_rx_dma_add(int index);
void usb_lib_version_info(const char** stamp, uint32_t* date, uint32_t* time);

// Towards the stack.
void udc_start();
void udc_setup_endpoints();
void udc_ep_setup(int index);
uint32_t udc_ep_ctrl(int entry, int op);
int udc_ep_tx(int index, void* buf, uint32_t len);
void udc_ep_rx(int index, void* buf, uint32_t len);
void udc_ep0_setup_rx();
uint32_t _get_last_desc(int index);
// The bytes the last receive of the bulk OUT chain took: in chunk mode its one descriptor's count,
// otherwise the completed descriptors' up to the short or last one. 0xffffffff for other endpoints.
uint32_t udc_rx_count(int index);
void udc_get_last_setup(uint32_t words[2]);
uint32_t udc_irq_ctrl(int32_t source, int op);
void udc_irq_mask_all(int op);
uint32_t udc_get_status(int kind);
void udc_get_device_status(uint16_t* half);
void udc_bus_reset();
void udc_speed_setup();
void udc_config_changed();
void udc_rx_dma_enable();
void udc_iso_sync_setup();
int udc_iso_sof_check();
void udc_iso_wait_frame();
// Ends the frame synchronisation when its class stops: the alarm stopped (it would go on adjusting
// the USB clock and unmasking start-of-frame interrupts under the next class), those interrupts masked.
void udc_iso_sync_stop();
void _empty_dma_fifo();
void udc_isr(uintptr_t arg);
void udc_drv_tsk(VP_INT arg);

// Names the middleware and shell call.
int udc_is_connected();
int udc_get_cable_state();   // 1 present, 0 absent
void udc_set_mode(int value);
int udc_get_mode();
