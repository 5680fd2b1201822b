// Test support for the DCF: cards made by mkfs.fat and filled by mtools, a camera run over such a
// card with the DCF configured in one of the application's folder-naming schemes, and the judges
// read back from the image (mdir, mattrib, md5 of a file).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dcf_scheme.h"
#include "mw_card.h"
#include "src/drivers/soc/calendar.h"
#include "src/mw/dmf/dcf_v2/dcf.h"
#include "src/mw/dmf/dmf.h"

// A 64 MB FAT32 card with these folders and 1 KB files (a path ending in "@0" makes an empty file),
// and bulk files FILE0001.JPG ... of 64 bytes in bulk_dir (written into the FAT straight, not by mcopy).
std::string dcf_make_card(const std::string& name, const std::vector<std::string>& dirs,
                          const std::vector<std::string>& files, const std::string& bulk_dir, int bulk);
std::string dcf_copy_card(const std::string& card, const std::string& name);
bool dcf_run(const std::string& card, const std::function<void()>& body);

// In the camera.
// Flags to set and clear, policy, maximum files per folder and prefix mode (-1: keep).
void dcf_tune(uint32_t set, uint32_t clear, int policy, int max_file, int pfix_mode = -1);
int dcf_activate();   // the root drive D:, waiting for the full refresh
void dcf_write_file(const char16_t* name, uint32_t size);
calendar_time dcf_clock();
std::string dcf_utf8(const char16_t* s);
std::u16string dcf_u16(const std::string& s);

// On the image after the run. Paths are '/'-separated under the card's root, or the DCF's
// "D:\\DCIM\\..." names.
bool dcf_card_has(const std::string& card, const std::string& path);
std::string dcf_mdir(const std::string& card, const std::string& dir);
std::string dcf_mdir_names(const std::string& card, const std::string& dir);   // mdir -b: one path a line
int dcf_count_files(const std::string& card, const std::string& dir);
std::string dcf_card_md5(const std::string& card, const std::string& path);
// A file's bytes copied out with mcopy (none when absent).
std::vector<uint8_t> dcf_card_bytes(const std::string& card, const std::string& path);
std::string dcf_attrib(const std::string& card, const std::string& path);   // mattrib's flags
