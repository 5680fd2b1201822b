// Shared by the EXIF tests: host files and the outside judges' answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

std::string exif_tool(const std::string& cmd);   // the command's standard output
std::vector<uint8_t> exif_read_host(const std::string& path);
void exif_write_host(const std::string& path, const std::vector<uint8_t>& bytes);
// The md5 of djpeg's PPM of a JPEG file (that of nothing when it does not decode).
std::string exif_ppm_md5(const std::string& jpeg);
