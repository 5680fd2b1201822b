// The board USB host's programs for the camera's vendor channels, on the bulk pair the host found.
//
// The bitstream channel's far end is a file server: it polls the camera and carries out the file
// operation each reply hands it on files of one host directory (open by a plain name, read, write,
// size, seek to the start, close). The camera forwards handles and open modes without reading them:
// here the handles count from 1, a file that cannot be opened answers 0xffffffff, mode 'r' reads an
// existing file and 'w' writes a new one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "chips/usb_host.h"

// One bitstream command (32 bytes: the signature, the code, six parameters) and its 16-byte reply.
// Returns the reply's bytes read (16), or a negative transfer result (a time-out: no reply came).
// 'length' other than 32 sends that many bytes of the block (a malformed command).
int usb_host_bitstream_command(const usb_host_device& dev, uint32_t code, uint8_t reply[16],
                               const uint32_t params[6] = nullptr, uint32_t length = 32);

struct usb_host_file_server {
  std::string root;                  // the directory the files live in
  std::vector<std::string> served;   // one line per operation carried out ("open NAME r 1", "read 1 32768" ...)
  std::map<uint32_t, FILE*> files;
  uint32_t next_handle = 1;
  sim_time_t poll_gap = 2 * SIM_MS;   // board time between two polls that found nothing
  ~usb_host_file_server();
};
// Polls and serves until 'done' answers true (asked after every poll) or 'limit' of board time has
// passed: 0, or the first negative transfer result.
int usb_host_file_serve(const usb_host_device& dev, usb_host_file_server* server, const std::function<bool()>& done,
                        sim_time_t limit);

// The tuning channel's far end: one command block (the signature, the command word, two arguments, the
// phase sizes), then, unless the command word is the version word 0x53, the acknowledgement; for an
// accepted command the data phases in order (each written from or read into its buffer), then the reply.
struct usb_host_aaa_phase {
  bool to_device;   // the host writes 'data'; else it reads data.size() bytes into it
  std::vector<uint8_t> data;
};
struct usb_host_aaa_result {
  int ack = -1;          // the acknowledgement's status, or a negative transfer result (-1: none read)
  int phases_done = 0;   // the data phases moved whole
  uint32_t reply[4] = {};
  int reply_bytes = 0;   // 16, or a negative transfer result
};
constexpr uint32_t USB_HOST_AAA_SIGNATURE = 0x55434d44;
usb_host_aaa_result usb_host_aaa_command(const usb_host_device& dev, uint32_t word, uint32_t arg1, uint32_t arg2,
                                         const std::vector<uint32_t>& sizes, std::vector<usb_host_aaa_phase>* phases,
                                         uint32_t signature = USB_HOST_AAA_SIGNATURE);
