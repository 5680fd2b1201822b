// The CEC stack of the HDMI block: the controller (frames sent and received on the block's CEC
// engine, checked against the table of message descriptors, its interrupt turned into events), the
// "CEC Message Handler" task that makes the camera a recording device on the link, and one function
// per CEC message with the device commands built on them.
#pragma once

#include <cstdint>

#include "kernel.h"

struct vout_hdmi_dev;

constexpr int CEC_MSG_BYTES = 22;
constexpr int CEC_RECORD_BYTES = 20;   // a message record: the frame from its byte 2 on
constexpr int CEC_DESCRIPTORS = 41;
constexpr int CEC_LISTENERS = 4;
constexpr uint8_t CEC_UNREGISTERED = 0xf, CEC_BROADCAST = 0xf, CEC_TV = 0x0;
constexpr uint16_t CEC_NO_PHYS_ADDR = 0xffff;

// A frame as built for transmission and as unpacked on reception.
struct cec_msg {
  uint8_t b[CEC_MSG_BYTES];   // 0 header, 1-3 not sent, 4 opcode, 5-18 operands 1-14, 19-21 not sent
};
constexpr int CEC_HEADER = 0, CEC_OPCODE = 4, CEC_OPERAND1 = 5;
// In a message record the opcode is at 2 and operand n at 2 + n.
constexpr int CEC_REC_OPCODE = 2;

struct cec_msg_desc {
  uint8_t opcode;
  uint8_t operands;
  char name[25];        // 24 bytes NUL-padded, then the record's zero byte
  uint8_t addressing;   // 1 directed, 2 broadcast, 3 either
  uint8_t reply_kind;   // 0; 1 a request answered by 'reply'; 2 routing, vendor and OSD strings
  uint8_t reply;
};
static_assert(sizeof(cec_msg_desc) == 30);
extern const cec_msg_desc cec_msg_desc_table[CEC_DESCRIPTORS];
const cec_msg_desc* cec_find_desc(uint8_t opcode);

using hdmi_cec_listener_fn = void (*)(const uint8_t* record);
struct hdmi_cec_dev {
  char name[80];
  int (*init)();
  void (*exit)();
  int (*send)(hdmi_cec_dev* dev, const uint8_t* record);
  int (*receive)(hdmi_cec_dev* dev, uint8_t* record);
  int (*add_listener)(hdmi_cec_dev* dev, hdmi_cec_listener_fn fn);
  int (*remove_listener)(hdmi_cec_dev* dev, hdmi_cec_listener_fn fn);
  int (*spare)();
};
extern hdmi_cec_dev g_hdmi_cec_dev;

constexpr int CEC_CONFIG_WORDS = 9;

// Device status bits.
constexpr uint8_t CEC_POWER_MASK = 0x03, CEC_POWER_OFF = 0, CEC_POWER_STANDBY = 1, CEC_POWER_ON = 2;
constexpr uint8_t CEC_ST_RECORDING = 1u << 2, CEC_ST_DECK_ACTIVE = 1u << 3, CEC_ST_MENU = 1u << 4;

struct hdmi_cec_state {
  hdmi_cec_listener_fn listeners[CEC_LISTENERS];
  uint8_t task_stack[1024];
  uint32_t task_created;
  uint16_t task_id, flag_id;
  uint32_t config[CEC_CONFIG_WORDS];
  cec_msg tx;
  uint8_t rx[CEC_RECORD_BYTES];
  uint8_t status;
  uint8_t candidate;
  uint8_t own_addr;
  uint8_t peer_addr;
  uint16_t phys_addr;
  uint8_t tx_len;
  char menu_lang[3];
  uint8_t deck_request;
  uint8_t deck_info;
  uint8_t hotplug;
  uint8_t rec_initiator;
};
extern hdmi_cec_state g_hdmi_cec;

// Event flag bits.
constexpr uint32_t CEC_EV_RX = 0x002, CEC_EV_HPD_LOW = 0x010, CEC_EV_HPD_HIGH = 0x020, CEC_EV_EDID = 0x200;

// ---- Controller ----
void hdmi_cec_attach(vout_hdmi_dev* dev);
int hdmi_cec_init();
void hdmi_cec_exit();
int hdmi_cec_send(hdmi_cec_dev* dev, const uint8_t* record);
int hdmi_cec_receive(hdmi_cec_dev* dev, uint8_t* record);
int hdmi_cec_add_listener(hdmi_cec_dev* dev, hdmi_cec_listener_fn fn);
int hdmi_cec_remove_listener(hdmi_cec_dev* dev, hdmi_cec_listener_fn fn);
int hdmi_cec_tx_msg(cec_msg* msg, int length);
int hdmi_cec_tx_frame(const uint32_t words[4], int length);
void hdmi_cec_rx_frame(uint32_t words[4], uint8_t* length);
void hdmi_cec_set_timing(uint32_t prescaler, uint32_t start, uint32_t bit0, uint32_t bit1, uint32_t word1);
void hdmi_cec_set_logical_address(uint8_t addr);
uint8_t hdmi_cec_get_logical_address();
void hdmi_cec_set_peer_address(uint8_t addr);
uint8_t hdmi_cec_get_peer_address();
int hdmi_cec_send_frame(const cec_msg* msg);
void hdmi_cec_isr(uintptr_t arg);
int hdmi_cec_irq_attach();
void hdmi_cec_hotplug(int connected);
void hdmi_cec_edid_done();
void hdmi_cec_wait_edid();

// ---- Message handler ----
void hdmi_cec_task(VP_INT arg);
void hdmi_cec_print_status();

// ---- Message functions: direction 1 sends, 0 handles a received message ----
constexpr int CEC_SEND = 1, CEC_HANDLE = 0;
int hdmi_cec_msg_feature_abort(int dir, hdmi_cec_state* s);
int hdmi_cec_msg_active_source(int dir, hdmi_cec_state* s);
int hdmi_cec_msg_image_view_on(int dir, hdmi_cec_state* s);
int hdmi_cec_msg_standby(int dir, hdmi_cec_state* s);
int hdmi_cec_msg_record_off(int dir, hdmi_cec_state* s);
int hdmi_cec_msg_record_on(int dir, hdmi_cec_state* s);
int hdmi_cec_msg_record_status(int dir, hdmi_cec_state* s, uint8_t status);
int hdmi_cec_msg_record_tv_screen(int dir, hdmi_cec_state* s);
int hdmi_cec_msg_poll(int dir, hdmi_cec_state* s, uint8_t addr);
int hdmi_cec_msg_report_phys_addr(int dir, hdmi_cec_state* s, uint16_t phys, uint8_t type);
int hdmi_cec_msg_set_menu_language(int dir, hdmi_cec_state* s);
int hdmi_cec_msg_set_osd_string(int dir, hdmi_cec_state* s, const char* text);
int hdmi_cec_msg_give_osd_name(int dir, hdmi_cec_state* s);
int hdmi_cec_msg_set_osd_name(int dir, hdmi_cec_state* s, const char* name);
int hdmi_cec_msg_accept(int dir, hdmi_cec_state* s);
int hdmi_cec_msg_report_power_status(int dir, hdmi_cec_state* s);
int hdmi_cec_msg_play(int dir, hdmi_cec_state* s);
int hdmi_cec_msg_deck(int dir, hdmi_cec_state* s, uint8_t deck_info);
int hdmi_cec_msg_give_deck_status(int dir, hdmi_cec_state* s, uint8_t* out);
int hdmi_cec_msg_deck_status(int dir, hdmi_cec_state* s, uint8_t request_mode);
int hdmi_cec_msg_accept_foreign(int dir, hdmi_cec_state* s);
int hdmi_cec_msg_device_vendor_id(int dir, hdmi_cec_state* s);
int hdmi_cec_msg_menu_request(int dir, hdmi_cec_state* s, uint8_t* out);
int hdmi_cec_msg_menu_status(int dir, hdmi_cec_state* s, int which);

// ---- Commands ----
int hdmi_cec_one_touch_play(hdmi_cec_state* s);
int hdmi_cec_standby(hdmi_cec_state* s);
int hdmi_cec_record_tv_screen(hdmi_cec_state* s);
int hdmi_cec_self_poll(hdmi_cec_state* s);
int hdmi_cec_deck_control(int mode);
int hdmi_cec_play(int play_mode);
int hdmi_cec_menu(int deactivate);
int hdmi_cec_osd_string(hdmi_cec_state* s, const char* text);
int hdmi_cec_osd_test();
int hdmi_cec_reset_status();
void hdmi_cec_menu_title(int which);
