// The video and audio class's transfers that the middleware's streams use: a send on an endpoint
// with a time-out, the USB stream's bulk send, the reset of the streams' endpoints when the USB
// stream closes, and the streaming state the PC-camera stream reads (the class fills it at its start
// and at each SET_INTERFACE).
#include <initializer_list>

#include "platform/usb/usbd.h"
#include "src/system/printk.h"
#include "uavc_xu.h"
#include "usb.h"

namespace {

constexpr int EP_BULK_OUT = 2, EP_BULK_IN = 3, EP_AUDIO_IN = 5;   // the stack's endpoint indexes
constexpr TMO DEFAULT_TIMEOUT = 200;

uint32_t g_tx_timeouts;   // sends that timed out, for the messages

uavc_stream_state g_stream = {0, 0, 0};
uint32_t g_device_status;

}   // namespace

void uavc_set_stream_state(const uavc_stream_state& state) { g_stream = state; }
int uavc_get_function() { return g_stream.function; }
int uavc_get_video_format() { return g_stream.video_format; }
uint32_t uavc_get_host_state() { return g_stream.host_rate; }
int uavc_video_ready() { return uavc_video_enabled() ? 0 : 1; }
int uavc_audio_ready() { return uavc_audio_enabled() ? 0 : 1; }
void uavc_set_device_status(uint32_t bits) { g_device_status |= bits; }
void uavc_clr_device_status(uint32_t bits) { g_device_status &= ~bits; }
int uavc_device_status_clear(uint32_t bits) { return (g_device_status & bits) == 0; }
uint32_t uavc_get_device_status() { return g_device_status; }

int uavc_tx(int endpoint, const void* buf, uint32_t len, uint32_t* sent, int timeout) {
  usbd_xfer x{};
  x.ep = endpoint;
  x.buf = static_cast<uint8_t*>(const_cast<void*>(buf));
  x.len = len;
  x.zlp = len == 0;
  x.wait_tmo = 1;
  x.tmo = timeout ? timeout : DEFAULT_TIMEOUT;
  USBSendWait(&x);
  if (sent) *sent = x.actual;
  if (x.status == USBD_XFER_DONE) return 0;
  if (x.status == USBD_XFER_TIMEOUT) {
    printk("uavc_tx : timeout(%u).", ++g_tx_timeouts);
    return -1;
  }
  printk("USBSendWait() return status = 0x%X", x.status);
  return -1;
}

int uavc_tx_bulk(const void* buf, uint32_t len) { return uavc_tx(EP_BULK_IN, buf, len, nullptr, 0); }

void uavc_stop_endpoints() {
  for (int ep : {EP_BULK_IN, EP_AUDIO_IN, EP_BULK_OUT}) usbd_ep_reset(ep);
}
