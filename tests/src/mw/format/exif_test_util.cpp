/*
 * Runs shell commands and moves whole files between the host disk and byte vectors, for tests that
 * compare pictures through outside tools.
 */
#include "exif_test_util.h"

#include <cstdio>

#include "fat_image.h"

std::string exif_tool(const std::string& cmd) {
  std::string out;
  run_cmd(cmd, &out);
  return out;
}

std::vector<uint8_t> exif_read_host(const std::string& path) {
  std::vector<uint8_t> b;
  FILE* f = fopen(path.c_str(), "rb");
  // An unopenable file gives the same empty vector as an empty one.
  if (!f) return b;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  fclose(f);
  return b;
}

void exif_write_host(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

std::string exif_ppm_md5(const std::string& jpeg) {
  // cut keeps the 32 hex digits and drops the dash md5sum prints for piped input; the newline
  // stays.
  return exif_tool("djpeg -ppm '" + jpeg + "' 2>/dev/null | md5sum | cut -c1-32");
}
