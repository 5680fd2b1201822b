// A USB host on the far end of the cable for the runner: the board's own host (platform/board/chips/
// usb_host.h) working through a script of lines, one step each, from the runner's thread between runs of
// the board. What each step found is printed on stderr as "usb-host: ...", so that a test reads it beside
// the debug prints.
//
//   speed high|full                     the bus speed of the next attach (high by default)
//   pcap FILE                           the capture of the traffic (usbmon, link type 220) from the attach on
//   attach SECONDS                      waits for the device to pull up, at most SECONDS of board time
//   enumerate                           reset, descriptors, address, configuration: the identity
//   uvc_commit IF FORMAT FRAME INTERVAL probe and commit on the video-streaming interface IF
//   set_interface IF ALT                SET_INTERFACE
//   control_out TYPE REQ VALUE INDEX [BYTE...]  a control request with its OUT data (at most 64 bytes)
//   uvc_read EP FRAMES SECONDS PREFIX   the frames on the isochronous endpoint EP, each into PREFIXn.jpg
//   aaa_command WORD ARG1 ARG2 [SIZE...]  a 3A tuning command block without data phases (sizes declared
//                                       up to four): its acknowledgement and reply
//   aaa_preview FILE                    the tuning tool's preview grab: the picture geometry (group 1 index
//                                       3), then the preview's planes (group 0 index 4) into FILE (NV12,
//                                       lines the pitch wide)
//   bulk_read SECONDS FIRST SECOND      the bulk pair by turns (the first bulk IN endpoint and the next):
//                                       what each sends into the files FIRST and SECOND
//   iso_read EP INTERVAL SECONDS FILE   the isochronous IN endpoint EP once every INTERVAL (micro)frames,
//                                       its payloads joined into FILE
//   run SECONDS                         lets the board run
//
// Empty lines and lines from '#' are skipped. A step that fails ends the script (the board runs on).
#pragma once

#include <string>

// Reads and checks the script: false with the reason (its line) in *error.
bool usb_host_script_load(const std::string& path, std::string* error);
bool usb_host_script_loaded();
// Works through the script; the board runs meanwhile, never past 'until' (simulated time).
void usb_host_script_run(unsigned long long until);
