#include "fmt_test_util.h"

#include <cstdio>

#include "drv_harness.h"
#include "fat_image.h"
#include "src/drivers/soc/rct.h"
#include "src/mw/mw.h"
#include "src/system/hmsg.h"
#include "src/system/memmap.h"
#include "src/system/stage_stubs.h"

namespace {
std::function<void()> g_body;
bool g_done;

void first_task(VP_INT) {
  mem_map_init();
  mem_pools_init();
  hmsg_init();
  drivers_init();
  mw_init();
  g_body();
  g_done = true;
}
}   // namespace

bool fmt_run(const std::function<void()>& body, uint64_t limit_ms) {
  g_body = body;
  g_done = false;
  drv_boot(first_task);
  for (uint64_t t = 0; t < limit_ms && !g_done; t += 10) drv_run_ms(10);
  return g_done;
}

int fmt_count_printed(const std::string& text) {
  int n = 0;
  for (const std::string& l : drv_prints()) n += l == text;
  return n;
}

std::string fmt_write_temp(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::string path = scratch_dir() + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return "";
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  return path;
}

std::vector<uint8_t> fmt_x264_stream(int width, int height, int frames, const std::string& args) {
  std::string path = scratch_dir() + "/x264_" + std::to_string(width) + "x" + std::to_string(height) + ".264";
  std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
                    std::to_string(height) + ":rate=30 -frames:v " + std::to_string(frames) +
                    " -c:v libx264 -bsf:v h264_metadata=aud=insert " + args + " -f h264 '" + path + "' 2>&1";
  if (run_cmd(cmd) != 0) return {};
  std::vector<uint8_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return {};
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

std::vector<std::vector<uint8_t>> fmt_access_units(const std::vector<uint8_t>& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < s.size(); i++)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1f) == 9) starts.push_back(i);
  std::vector<std::vector<uint8_t>> units;
  for (size_t k = 0; k < starts.size(); k++) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    units.emplace_back(s.begin() + static_cast<long>(starts[k]), s.begin() + static_cast<long>(end));
  }
  return units;
}

std::string fmt_ffprobe(const std::string& path, const std::string& args) {
  std::string out;
  run_cmd("ffprobe -v error " + args + " '" + path + "'", &out);
  return out;
}
