// A camera with the drivers, storage and the middleware started on the chip models, and an SD card
// model in the socket holding a FAT32 volume made by mkfs.fat (a sparse image without a partition
// table, so that fsck.fat and mtools read it as it lies). Bodies run in the first task, after the
// card is ready as drive d: and mw_init has run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chips/sdcard.h"
#include "src/mw/mw.h"

std::string mw_make_card(const std::string& name, uint64_t mb);
int mw_insert_card(const std::string& path, uint32_t write_bps = 0);
// False when the card never became ready or the body did not end within limit_ms of simulated time.
bool mw_run_camera(const std::function<void()>& body, uint64_t limit_ms = 120000);
uint64_t mw_now_ms();
// Waits in the calling task for the card manager's event on d: after the given index of events seen.
bool mw_wait_card(int event, uint64_t timeout_ms, size_t from);
size_t mw_card_events();

const mw_stream_ops_t* mw_stream(int32_t id);
std::vector<uint8_t> mw_pattern(uint32_t n, uint32_t seed);
// Drains the application queue and counts the codes equal to code.
int mw_count_hmsg(hmsg_code_t code);
int mw_count_printed_prefix(const std::string& prefix);
int mw_count_trace(mw_cmd_t cmd);

// Judged on the image after the run.
// The bytes of a file as the camera reads them (empty when it cannot be opened).
std::vector<uint8_t> mw_camera_file(const char16_t* name);
std::string mw_card_md5(const std::string& card, const std::string& name);   // "" when absent
std::string mw_md5(const std::vector<uint8_t>& bytes);
bool mw_fsck_clean(const std::string& card, std::string* output, bool lost_ok = false);
