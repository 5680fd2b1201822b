// The USB device functions as the start-up, the middleware and the shell call them: the class table
// with class start and stop (usb_class.cpp), the mass-storage drive table (usb_msc.cpp) and the
// controller driver's calls they use (udc.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "udc.h"

using usb_event_callback = udc_hmi_callback;

// ---- Class table ----
int usb_class_initialize(int usb_class);   // the class's init result; -1 without a row or init
int usb_class_finalize(int usb_class);     // the finalize result; -1 without a row or finalize
// The stack's class stop: ends the running class driver (its task) and clears the class state.
void usb_class_stop();
int usb_class_video_iso();
int usb_class_video_bulk();

// The build's vendor id, which every class presents.
constexpr uint16_t USB_VENDOR_ID = 0x4255;

// Device identity of classes 1 and 7.
struct usb_dev_info {
  uint16_t vendor_id, product_id, release, language;
  const char* manufacturer;
  uint32_t manufacturer_len;
  const char* product;
  uint32_t product_len;
  const char* serial;
  uint32_t serial_len;
  uint8_t max_power, attributes;
};
int usb_class_set_device_strings(int usb_class, const void* record);   // a usb_dev_info
struct usbd_desc_set;
int usb_class_fill_descriptors(int usb_class, usbd_desc_set* set);
int usb_class_fill_msc_descriptors(usbd_desc_set* set);
const usb_dev_info* usb_class_device_info(int usb_class);

// ---- Mass-storage drive table ----
constexpr int USB_MSC_DRIVES = 14;
int usb_msc_mount_drive(uint8_t drive);
int usb_msc_unmount_drive(uint8_t drive);
int usb_msc_is_mounted(uint8_t drive);
int usb_msc_clear_mount_table();
int usb_msc_unmount_all();   // the middleware's name of the clear
int usb_msc_set_attr_bit0(uint32_t drive, uint32_t value);
int usb_msc_set_attr_bit1(uint32_t drive, uint32_t value);
int usb_msc_set_attr_bit2(uint32_t drive, uint32_t value);
int usb_msc_set_unit_flag(uint8_t drive, uint8_t bit, uint8_t value);
int usb_msc_set_media(uint8_t drive, int hold);
// The inquiry texts: vendor, product, revision and a fourth text.
struct usb_msc_inquiry {
  const char* vendor;
  const char* product;
  const char* revision;
  const char* extra;
};
int usb_msc_set_inquiry4(uint32_t drive, const char* vendor, const char* product, const char* revision,
                         const char* extra);
// The middleware's form: 'texts' points at three text pointers (vendor, product, revision); the fourth
// text is kept.
int usb_msc_set_inquiry(uint8_t drive, const void* texts);
int usb_msc_get_inquiry(uint32_t drive, usb_msc_inquiry* out);
const usb_msc_inquiry* usb_msc_inquiry_table();
uint32_t usb_msc_get_lun_state(uint32_t drive);
void usb_msc_get_lun_info(uint32_t words[2], uint32_t drive);
uint32_t usb_msc_get_unit_word(uint32_t drive);
void usb_msc_get_unit_pair(uint32_t out[2], uint32_t drive);
int usb_msc_start();
int usb_msc_stop();

// ---- The video and audio class's transfers, for the middleware's streams ----
// A send on the stack's endpoint index, waiting at most 'timeout' ms (0: 200): 0, or -1 on a time-out
// or failure; 'sent' (when given) gets the bytes that went.
int uavc_tx(int endpoint, const void* buf, uint32_t len, uint32_t* sent, int timeout);
int uavc_tx_bulk(const void* buf, uint32_t len);   // on the bulk IN endpoint (index 3)
void uavc_stop_endpoints();                        // resets endpoints 3, 5 and 2

// ---- The video and audio class's streaming state, which the PC-camera stream reads per frame ----
// The class's request handling records what the host chose; until the class runs, nothing streams
// (function 0, no pipe ready).
// The stream's video format word for a committed MJPEG format (the class's format 1).
constexpr int UAVC_STREAM_MJPEG = 2;
struct uavc_stream_state {
  int function;         // 2 video (MJPEG payloads), 3 audio (replicated), else plain bulk frames
  int video_format;     // 2 or 8: MJPEG, whose frames are dropped down to the host's rate
  uint32_t host_rate;   // frames per second the host asked for (0: none)
};
void uavc_set_stream_state(const uavc_stream_state& state);
int uavc_get_function();
int uavc_get_video_format();
uint32_t uavc_get_host_state();
// 0 while the host takes data on the video (audio) pipe: the class's video (audio) control word has
// its off bit clear (a streaming alternate, or the host's own word through the extension unit).
int uavc_video_ready();
int uavc_audio_ready();
// The device status word's bits: a preview the application holds (the extension unit's preview
// trigger waits while it is set), the encoding running, video frames flowing to the host.
constexpr uint32_t UAVC_STATUS_PREVIEW_HELD = 0x1, UAVC_STATUS_ENCODING = 0x4, UAVC_STATUS_VIDEO_FLOWING = 0x8;
void uavc_set_device_status(uint32_t bits);
void uavc_clr_device_status(uint32_t bits);
int uavc_device_status_clear(uint32_t bits);   // 1 when none of the bits is set
uint32_t uavc_get_device_status();

// ---- The video and audio class (class 7): personalities, descriptor lengths, start and stop ----
// A selection, made while the class is stopped, sets the identity, the descriptor set, the transport
// (bulk for the WebCam, isochronous for UVC and UAC) and the mode flags.
void uavc_select_ipcam();
void uavc_select_pccam();
void uavc_select_webcam();
void uavc_select_uvc();
void uavc_select_uac();
int uavc_is_ipcam();
int uavc_is_uvc_mode();
int uavc_is_uac_mode();
int uavc_get_stream_mode();   // 0 idle, 2 a UVC video interface streams, 3 a UAC audio interface
void uavc_set_stream_mode(uint8_t mode);
// Walks a webcam configuration by bLength and, when it ends exactly at 'length', writes the total
// into wTotalLength and the video-control and video-streaming sums into their headers: 0, or -1
// (a zero bLength or another total: nothing written).
int usb_uvc_fix_lengths(uint8_t* config, uint32_t length);
void usb_uvc_check_descriptors();   // both UVC configurations (266 bytes each)
void usb_uac_check_descriptors();   // both UAC configurations (116 bytes)
// Class-table row 7: registers the selected set and the class with the stack and starts it.
int uavc_class_start();
int uavc_class_stop();

// ---- The vendor classes' strings: language 0x0409, "QUVO", the product named, "123456789ABC" ----
constexpr size_t USB_VENDOR_STRING_CHARS = 20;
using usb_vendor_strings = uint8_t[4][2 + 2 * USB_VENDOR_STRING_CHARS];
void usb_vendor_fill_strings(usb_vendor_strings& strings, const char* product);
// Classes 2 and 3's shared set ("PrUSB Sample Class", a bulk pair OUT 0x01 / IN 0x81) registered with
// the driver given, and the class started: 0 or -1.
struct usbd_class_driver;
int usb_vendor_set_start(const usbd_class_driver* driver);
// One transfer on the vendor classes' bulk pair (index 2 receives, the others send): the stack's
// completion status; the bytes moved in *moved (a receive may end short).
uint32_t usb_bulk_transfer(int ep, uint8_t* buf, uint32_t len, uint32_t* moved);

// ---- Class 3 "BITSTREAM": file operations on the USB host's files, asked by camera-side callers ----
int usb_bitstream_start();   // class-table row 3's init
// Each waits until the host program has carried the operation out (callers take turns). The handle is
// the host's; an open that fails in transfer answers USBFILE_NO_HANDLE (the host program answers the
// same for a file it cannot open). The others answer 0, or -1 when the channel does not run or the
// operation's data did not go through; the size answers the low word the host reported, or -1.
constexpr uint32_t USBFILE_NO_HANDLE = 0xffffffffu;
uint32_t usbfile_open(const char* name, const char* mode);   // 16 bytes of the name travel
int usbfile_write(const void* buf, uint32_t len, uint32_t handle);
int usbfile_read(void* buf, uint32_t len, uint32_t handle);
int usbfile_read2(void* buf, uint32_t len, uint32_t handle);
int64_t usbfile_size(uint32_t handle);
int usbfile_seek(uint32_t handle);
int usbfile_close(uint32_t handle);
// The six parameters the host's command 0x1000 left.
const uint32_t* usb_bitstream_params();

// ---- Class 2 "AAA": a tuning tool's 32-byte command blocks, their acknowledgement, data phases and reply ----
struct usb_aaa_reply_t {
  uint32_t magic, status, length, reserved;
};
constexpr int USB_AAA_FAIL = 254;
// A handler runs its data phases in order and fills the reply: 0, or USB_AAA_FAIL.
using usb_aaa_handler = int (*)(const uint8_t* block, usb_aaa_reply_t* reply);
struct usb_aaa_cmd_entry {
  uint32_t id;
  usb_aaa_handler handler;
  uint8_t phases;
  int32_t sizes[4];   // -1: any size
  // The most a phase of any size can move (a picture's or an area's size; null: no bound): a host size
  // above it is refused as a wrong size.
  uint32_t (*largest)(int phase);
};
struct usb_aaa_group {
  uint8_t group, highest;
  const usb_aaa_cmd_entry* cmds;
};
// The handlers' table (four groups), which the layer above the channel registers at start-up.
void usb_aaa_set_groups(const usb_aaa_group* groups);
int usb_aaa_start();   // class-table row 2's init
int usb_aaa_task();    // the class driver's task start and stop
int usb_aaa_task_stop();
// One bulk transfer (endpoint index 3 to the host, 2 from it): 0 when the stack reports it complete.
// A buffer the controller cannot reach goes through the channel's own (at most 4 KB).
int usb_aaa_send(int ep, const void* buf, uint32_t len, uint32_t* moved);
int usb_aaa_recv(int ep, void* buf, uint32_t len, uint32_t* moved);
int usb_aaa_reply_ok(usb_aaa_reply_t* reply);
int usb_aaa_reply_fail(usb_aaa_reply_t* reply);
int usb_aaa_reply_echo(const uint8_t* block, usb_aaa_reply_t* reply);

// ---- Class 5 "SIMPLE": vendor control requests and 16-KB blocks over bulk ----
int usb_simple_start();   // class-table row 5's init
int usb_simple_stop();
// The class's configuration descriptor (high or full speed), which the IP Camera personality presents.
constexpr uint32_t USB_SIMPLE_CONFIG_BYTES = 46;
void usb_simple_config(uint8_t* out, bool high);

// ---- Class 8 "ISO": the pattern words 0 to 76799 over isochronous IN, again and again ----
constexpr uint32_t USB_ISO_CONFIG_BYTES = 78;
int usb_iso_start();   // class-table row 8's init
int usb_iso_stop();

// "t usb class uvc|uac|webcam|ipcam|pccam|iso|simple|bitstream|aaa|stop" and "t usbfile ..." on the console.
void usb_tcmd_init();
