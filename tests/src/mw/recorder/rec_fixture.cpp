/*
 * Boots a simulated camera board, runs a test body in its first task, and gives tests the means to
 * examine what the run left behind. rec_run passes the body and the card choice to first_task
 * through file-level globals, then advances simulated time until first_task reports its end. The
 * words the application receives gather in one shared list, which grows over a run and is emptied
 * at the start of the next. The other helpers run host commands to list, copy, decode and probe
 * files of the card image, or compare speaker samples with a reference.
 */
#include "rec_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "chips/audio_io.h"
#include "drv_harness.h"
#include "fat_image.h"
#include "io.h"
#include "mw_card.h"
#include "src/drivers/soc/rct.h"
#include "src/dsp/dsp_core.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/ucld.h"
#include "src/image/img_sensor.h"
#include "src/audio/audio.h"
#include "src/mw/mw.h"
#include "src/mw/mw_system.h"
#include "src/storage/scardmgr.h"
#include "src/storage/storage_start.h"
#include "src/system/hmsg.h"
#include "src/system/memmap.h"
#include "src/system/mqueue.h"
#include "src/system/stage_stubs.h"
#include "src/system/tskstat.h"
#include "tests/harness/host_shell.h"

namespace {

constexpr int SLOT_A = 0, SLOT_D = 3;

std::function<void()> g_body;
bool g_done, g_ready, g_card;
std::vector<uint32_t> g_words;

// g_done is set even when the camera did not start, so rec_run stops polling at once; g_ready then
// tells the two endings apart.
void first_task(VP_INT) {
  g_ready = rec_start_camera(g_card);
  if (g_ready) g_body();
  g_done = true;
}

}   // namespace

bool rec_start_camera(bool card) {
  tskstat_init(rct_get_apb_freq(), nullptr);
  drv_start_camera();
  audio_init();
  drv_wait_card(SLOT_A, SCARDMGR_EV_READY, 30000);
  if (card && !drv_wait_card(SLOT_D, SCARDMGR_EV_READY, 30000)) return false;
  dsp_ctrl_init();
  dsp_fixture_place_images();
  ucld.status = UCLD_STATUS_LOADED;
  iav_init(0xc3500000u, 0x4b00000u, 0x1000000u);
  img_link_middleware();   // as start-up does: the recorder selects its source through the pipeline
  mw_init();
  mw_dsp_boot_mode(0);
  return true;
}

bool rec_run(const std::string& card, const std::function<void()>& body, uint64_t limit_ms) {
  g_body = body;
  g_done = g_ready = false;
  g_card = !card.empty();
  g_words.clear();
  if (g_card && mw_insert_card(card) != 0) return false;
  std::string why;
  audio_io_set_mic("tone:1000", &why);   // what a recording with sound hears
  drv_options opt;
  opt.debug_print = getenv("REC_DEBUG_PRINT") != nullptr;
  drv_boot(first_task, 0, opt);
  // Time advances in whole steps of 100 ms, so a limit of 250 runs three steps, 300 ms, before
  // giving up.
  for (uint64_t t = 0; t < limit_ms && !g_done; t += 100) drv_run_ms(100);
  return g_done && g_ready;
}

// The result is the whole run's list, not just the new words; a caller wanting only later ones
// notes the size beforehand.
std::vector<uint32_t> rec_words() {
  hmsg_code_t got = 0;
  while (hmsg_trcv(&got, TMO_POL) == E_OK) g_words.push_back(got);
  return g_words;
}

bool rec_word_seen(const std::vector<uint32_t>& words, uint32_t code) {
  for (uint32_t w : words)
    if (w == code) return true;
  return false;
}

int rec_count_printed_prefix(const std::string& prefix) {
  int n = 0;
  for (const std::string& l : drv_prints()) n += l.rfind(prefix, 0) == 0;
  return n;
}

std::string rec_tool(const std::string& cmd) { return host_output(cmd); }

std::vector<std::string> rec_card_movies(const std::string& card, const std::string& ext) {
  std::vector<std::string> out;
  std::istringstream in(rec_tool("mdir -b -i '" + card + "' ::/DCIM/100MEDIA 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole line is kept.
    std::string base = line.substr(line.rfind('/') + 1);
    // An empty ext matches every non-empty name. The comparison is case-sensitive.
    if (base.size() > ext.size() && base.substr(base.size() - ext.size()) == ext) out.push_back(base);
  }
  return out;
}

std::string rec_card_copy(const std::string& card, const std::string& path, const std::string& to) {
  std::string dst = scratch_dir() + "/" + to;
  remove(dst.c_str());
  if (run_cmd("mcopy -n -o -i '" + card + "' '::/" + path + "' '" + dst + "' >/dev/null 2>&1") != 0) return "";
  // REC_KEEP=DIR keeps a copy of every file a test looks at.
  if (const char* keep = getenv("REC_KEEP")) run_cmd("cp '" + dst + "' '" + keep + "/'");
  return dst;
}

std::vector<std::string> rec_decoded_pictures(const std::string& file, uint32_t w, uint32_t h) {
  std::string raw = rec_tool("ffmpeg -v error -threads 1 -i '" + file + "' -f rawvideo -pix_fmt gray -");
  std::vector<std::string> out;
  // Bytes short of a whole picture at the end are dropped: at 320 x 240 a picture is 76800 bytes,
  // so 200000 bytes give two. Neither w nor h may be 0, or the loop would not advance.
  for (size_t at = 0; at + size_t{w} * h <= raw.size(); at += size_t{w} * h)
    out.push_back(raw.substr(at, size_t{w} * h));
  return out;
}

uint32_t rec_clock_of(const std::string& picture, uint32_t w, const dsp_clock_place& c) {
  uint32_t ms = 0;
  return dsp_read_clock(reinterpret_cast<const uint8_t*>(picture.data()), w, c, &ms) ? ms : ~0u;
}

// Both sounds are taken from their first loud sample, then compared by normalised correlation at
// 97 lags; the best lag supplies both correlation and level.
sound_match rec_match_sound(const std::vector<int16_t>& spk, size_t from, const std::vector<int16_t>& ref) {
  sound_match m;
  auto loud = [](int16_t v) { return std::abs(int(v)) > 500; };
  while (from < spk.size() && !loud(spk[from])) from++;
  size_t r0 = 0;
  while (r0 < ref.size() && !loud(ref[r0])) r0++;
  // With nothing loud on either side the defaults are returned: correlation 0 and level -99.
  if (from >= spk.size() || r0 >= ref.size()) return m;
  // The sound as heard, a run of more than 50 ms of silence inside it left out.
  std::vector<double> x;
  // The 48 samples beyond the reference's remaining length give the lag of -48 a partner for its
  // last samples.
  for (size_t i = from, quiet = 0; i < spk.size() && x.size() < ref.size() - r0 + 48; i++) {
    quiet = std::abs(int(spk[i])) < 30 ? quiet + 1 : 0;
    x.push_back(spk[i]);
    if (quiet == 2400) {
      size_t j = i;
      while (j < spk.size() && std::abs(int(spk[j])) < 30) j++;
      // The run's 2400 samples are already in x, so they are taken out again; shorter pauses stay.
      x.resize(x.size() - quiet);
      m.gap = j - i + quiet;
      // The loop's own increment then lands on j, the first sample after the silence.
      i = j - 1;
      quiet = 0;
    }
  }
  // At each lag the samples of x that have a partner in ref, in order.
  for (long lag = -48; lag <= 48; lag++) {
    const long shift = long(r0) + lag;
    // These bounds keep both indexes inside their arrays: with r0 = 10 and lag = -48, shift is
    // -38, so k starts at 38 and reads rs[0].
    const long k0 = std::max(0L, -shift), k1 = std::min(long(x.size()), long(ref.size()) - shift);
    const double* xs = x.data();
    const int16_t* rs = ref.data();
    double xy = 0, xx = 0, yy = 0;
    for (long k = k0; k < k1; k++) {
      const double r = rs[k + shift];
      xy += xs[k] * r, xx += xs[k] * xs[k], yy += r * r;
    }
    // A lag without overlap or energy is skipped, which also avoids dividing by zero. As
    // correlation starts at 0, an inverted sound never counts as a match.
    if (xx > 0 && yy > 0 && xy / std::sqrt(xx * yy) > m.correlation) {
      m.correlation = xy / std::sqrt(xx * yy);
      // The ratio is of energies, hence 10 and not 20: half the amplitude gives 0.25, about -6 dB.
      m.level_db = 10 * log10(xx / yy);
    }
  }
  return m;
}

const std::map<std::string, std::string>& rec_streams::of(const std::string& type) const {
  // Static, so the reference returned for an absent type stays valid after the call.
  static const std::map<std::string, std::string> none;
  auto it = first.find(type);
  return it == first.end() ? none : it->second;
}

double rec_streams::at(const std::string& type, const std::string& key) const {
  const auto& m = of(type);
  auto it = m.find(key);
  return it == m.end() ? 0 : atof(it->second.c_str());
}

std::vector<std::map<std::string, std::string>> rec_compact_lines(const std::string& text) {
  std::vector<std::map<std::string, std::string>> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::map<std::string, std::string> kv;
    std::istringstream fields(l);
    for (std::string f; std::getline(fields, f, '|');)
      if (size_t eq = f.find('='); eq != std::string::npos) kv[f.substr(0, eq)] = f.substr(eq + 1);
    // Set on every line, so callers may use at("section") without a check.
    kv["section"] = l.substr(0, l.find('|'));
    lines.push_back(kv);
  }
  return lines;
}

rec_streams rec_probe_streams(const std::string& file, const std::string& entries, bool first_packets) {
  const auto lines = rec_compact_lines(rec_tool("ffprobe -v error -show_entries stream=index,codec_type," + entries +
                                                (first_packets ? ":packet=stream_index,dts_time" : "") +
                                                " -of compact '" + file + "'"));
  rec_streams r;
  std::map<std::string, std::string> type_of;   // the first streams' indexes
  // All streams are gathered before any packet is looked at, so the result does not depend on
  // which section ffprobe prints first.
  for (const auto& kv : lines) {
    if (kv.at("section") != "stream" || !kv.count("codec_type") || !kv.count("index")) continue;
    r.streams.push_back(kv);
    // emplace fails for a second stream of the same type, so type_of knows only each type's first
    // stream, and packets of the others are passed over below.
    if (r.first.emplace(kv.at("codec_type"), kv).second) type_of[kv.at("index")] = kv.at("codec_type");
  }
  for (const auto& kv : lines) {
    if (kv.at("section") != "packet" || !kv.count("stream_index") || !kv.count("dts_time")) continue;
    auto t = type_of.find(kv.at("stream_index"));
    if (t != type_of.end()) r.first[t->second].emplace("first_dts", kv.at("dts_time"));   // the first stays
  }
  return r;
}
