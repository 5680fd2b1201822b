// A camera on the chip models with its drivers, storage and the USB controller driver started (as the
// start-up does), an SD card model as drive d:, and the board's USB host on the far end of the cable.
// The first task serves requests (start or stop mass storage, read a file's md5) while the calling
// thread drives the host and the board.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chips/usb_host.h"

enum class usb_camera_cmd { none, start_msc, stop_msc, md5_file, table_checks, console };

// A FAT16 image of 'mb' megabytes made by mkfs.fat ("" on failure).
std::string usb_make_card(const std::string& name, uint64_t mb);
// Boots with the card in the socket (none for ""): true once the card is ready.
bool usb_boot(const std::string& card);
void usb_run_ms(uint64_t ms);
// Asks the first task; true when it was done within the limit.
bool usb_ask(usb_camera_cmd c, uint64_t limit_ms = 20000);
// The same without waiting, for a test whose host program runs the board meanwhile; then whether it is done.
void usb_ask_begin(usb_camera_cmd c);
bool usb_ask_done();
// Plugs the cable, starts mass storage and enumerates at the speed given. A host_timeout other than 0 is how
// long the host waits on a NAKed transfer before it gives up (its own default otherwise).
bool usb_connect(usb_host_device* dev, udc_bus_speed speed, const std::string& pcap, std::string* error = nullptr,
                 sim_time_t host_timeout = 0);
usb_host_bot_result usb_rw10(const usb_host_device& dev, uint8_t lun, bool read, uint32_t lba, uint16_t count,
                             uint8_t* data);
// Application message words posted so far.
const std::vector<uint32_t>& usb_words();
int usb_count_word(uint32_t w);

// What the first task's requests take and give. console: usb_camera_line (words split at spaces) runs
// as a console command; its status and printed text.
extern std::string usb_camera_file, usb_camera_md5, usb_camera_table, usb_camera_line, usb_camera_printed;
extern int usb_camera_status;
// The same in the calling task (a camera task, e.g. a table_checks function): the status.
int usb_camera_run_line(const std::string& line);
// Set by the test before table_checks: what it runs in the first task.
extern void (*usb_camera_table_fn)(std::string* out);

// A bare class standing in for one this build does not have: started from the first task with the
// descriptor set given, beside a task of the test's own (priority 30) that serves the class's
// streams. Set before table_checks through usb_camera_table_fn; the result goes to usb_camera_table.
struct usbd_desc_set;
extern usbd_desc_set* usb_bare_class_set;
extern void (*usb_bare_class_task)(intptr_t);
extern uint32_t usb_bare_class_mode;    // the controller driver's operating mode for it (0 unless set)
extern uint32_t usb_bare_class_chunk;   // 1: the driver's chunk mode for it (0 unless set)
void usb_start_bare_class(std::string* out);
// Boots without a card, plugs the cable, starts the bare class and its task, and enumerates it.
bool usb_enumerate_bare_class(usb_host_device* dev, udc_bus_speed speed, uint64_t host_timeout_ms);
// Boots without a card, opens the host with its options, plugs the cable, runs 'start' in the first
// task (it answers "started" in *out once its class runs) and enumerates; false, with the reason in
// *why, when a step fails.
bool usb_enumerate_class(void (*start)(std::string* out), const usb_host_options& host, usb_host_device* dev,
                         std::string* why);
// The UVC personality started from the first task beside a writer task (priority 30) that plays the
// PC-camera recorder's part: once the host has chosen alternate 1 it opens the PC-camera stream, writes
// the pictures (as MJPEG frames, 'rounds' times over, 'pace_ms' apart; 0 as fast as the stream takes
// them) and closes the stream when the host has gone back to alternate 0.
struct usb_uvc_job {
  std::vector<std::vector<uint8_t>> pictures;
  int rounds = 1;
  uint32_t pace_ms = 33;
  std::vector<int> results;   // each write's
  int open_result = -2;
  uint32_t status_while_streaming = 0;   // the device status after the first picture
  volatile bool done = false;
};
extern usb_uvc_job usb_uvc_writer_job;
void usb_start_uvc_with_writer(std::string* out);

// A reproducible byte pattern.
std::string usb_pattern(size_t n, uint32_t seed);
