/*
 * Makes encoded pictures and sound, feeds them to the container muxers, and examines the files
 * that come out. Frames come from ffmpeg, the system's AAC encoder or a fixed byte pattern, and
 * pass through producer rings that stand in for the encoders. A recording is set up first, then
 * given sound and any changes to its movie description, then opened, fed until all tracks end, and
 * closed. Costly streams are cached in a folder per build under a file lock, so that test
 * processes can share them. Outside tools judge the results, or the demuxers parse them back
 * inside objects that release their streams and memory when destroyed.
 */
#include "iso_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "fat_image.h"
#include "fmt_test_util.h"
#include "io.h"
#include "kernel.h"
#include "src/audio/codec/aacenc.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/dmf/idx_store.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_wstr.h"
#include "tests/harness/file_bytes.h"

// The second size is in bytes: a descriptor is four 32-bit words, so 128 descriptors take 2048. An
// id of zero or less means the object was not created, and base, ring and wp are then left unset.
bool iso_producer::make(uint32_t ring_bytes, uint32_t descs) {
  id = iavobj_create(ring_bytes, descs * 16);
  if (id <= 0) return false;
  base = static_cast<uint32_t>(iavobj_get_bits_base(id));
  ring = ring_bytes;
  wp = base;
  return true;
}

// An object that cannot be found counts as full, so put and put_eos refuse rather than write.
int iso_producer::free_descs() const {
  const iav_obj_t* o = iavobj_get(id);
  return o ? static_cast<int>(o->total_desc) - iavobj_check_avail_desc(id) : 0;
}

// The bytes between the write position and the oldest frame still held.
uint32_t iso_producer::free_bytes() const {
  // With no descriptor held there is no oldest frame to measure from, so the whole ring is free.
  if (iavobj_check_avail_desc(id) == 0) return ring;
  auto* d = static_cast<uint32_t*>(dram_ptr(static_cast<uint32_t>(iavobj_peek_next_frame(id, 1))));
  uint32_t oldest = d[2];
  // With a ring of 1000 bytes at offset 0, wp 300 and oldest 700 leave 400 free; wp 700 and oldest
  // 300 leave 1000 - 400 = 600. Equal positions read as an empty ring, so a write must never catch
  // up with the oldest frame; the margin in put sees to that.
  return oldest > wp ? oldest - wp : ring - (wp - oldest);
}

// Copies one frame into the ring and queues its descriptor. False means nothing was written, so
// the caller can offer the same frame again once release has made room.
bool iso_producer::put(const uint8_t* p, uint32_t n, uint32_t type, uint32_t pts) {
  // Two free descriptors are asked for though one is used, which leaves one for put_eos. The
  // strict comparison with 64 spare bytes keeps wp short of the oldest frame. A frame within 64
  // bytes of the ring's size can never fit.
  if (free_descs() < 2 || free_bytes() <= n + 64) return false;
  uint32_t start = wp;
  // A frame that runs past the end goes on at the base. With 100 bytes left and n = 250, 100 go at
  // the end, 150 at the base, and wp becomes base + 150.
  uint32_t first = base + ring - wp < n ? base + ring - wp : n;
  memcpy(dram_ptr(wp), p, first);
  if (n > first) memcpy(dram_ptr(base), p + first, n - first);
  // A frame that ends exactly at the ring's end puts wp back at base, so wp never points one past
  // the last byte.
  wp = n > first ? base + (n - first) : (wp + n == base + ring ? base : wp + n);
  // Read before the descriptor is written, because the two direct stores below must land in this
  // descriptor and not in the one after it.
  int64_t at = iavobj_get_desc_wp(id);
  // The type takes the low 8 bits of the last word and the byte count the 24 above: type 1 with
  // 1000 bytes gives 0x3E801.
  bits_info_t d{0, pts, start, type | n << 8};
  iavobj_write_desc(id, &d);
  // The encoder writes the whole descriptor; the ARM-side writer leaves the time word and bits 3-7
  // of the type word (bit 7: a first field) as they were.
  *static_cast<uint32_t*>(dram_ptr(static_cast<uint32_t>(at) + 4)) = pts;
  *static_cast<uint32_t*>(dram_ptr(static_cast<uint32_t>(at) + 12)) = type | n << 8;
  return true;
}

// Needs one descriptor and no ring bytes, so wp stays where it is. Call it once, after the last
// frame; on false, try again after release.
bool iso_producer::put_eos() {
  if (free_descs() < 1) return false;
  bits_info_t d{BITS_INFO_EOS_FRAME, 0, wp, BITS_INFO_EOS_SIZE << 8 | 1};
  iavobj_write_desc(id, &d);
  return true;
}

// Frees space strictly in order: it stops at the first descriptor not yet marked consumed, even if
// later ones are. free_bytes relies on this, as it measures from the oldest descriptor alone.
void iso_producer::release() {
  while (iavobj_check_avail_desc(id) > 0) {
    auto* d = static_cast<uint32_t*>(dram_ptr(static_cast<uint32_t>(iavobj_peek_next_frame(id, 1))));
    if (d[0] != BITS_INFO_CONSUMED) break;
    iavobj_remove_next_frame(id);
  }
}

// Clears the whole movie description first, so sound and any direct change to rec must come after
// this call and before open.
void iso_recording::setup(const char16_t* name, const mw_format_ops_t* f, uint32_t w, uint32_t h, uint32_t rate,
                          uint32_t scale, uint16_t m, uint16_t n, uint32_t idr) {
  fmt = f;
  rec = mw_movie_info_t{};
  rec.media_type = MW_MEDIA_MOVIE;
  mw_wstr_cpy(rec.url, name);
  rec.video_fourcc = 0x34363248;
  rec.pic_per_frame = 1;
  rec.gop_m = m;
  rec.gop_n = n;
  rec.idr_interval = idr;
  rec.width = w;
  rec.height = h;
  rec.aspect_x = rec.aspect_y = 1;
  rec.rate = rate;
  rec.scale = scale;
  rec.video_bitrate = 4000000;
  rec.clock_ratio = 1.0;
  // True when gop_m is 0 or 1, false from 2 up.
  rec.no_time_origin = m <= 1;
  out = mw_stream_get_context();
  idx = mw_stream_get_context();
  mw_stream_lookup(mw_ids.str_fio, &rec.p_source.ops);
  // The description holds the addresses of this object's own members, here and for the index and
  // ctx->info, so the recording must not be copied or moved between setup and close.
  rec.p_source.handle = &out;
  rec.p_idx.ops = &fmt_isomux_idx_stream;
  rec.p_idx.handle = &idx;
  ctx = mw_format_get_context();
  ctx->media_type = MW_MEDIA_MOVIE;
  ctx->info = &rec;
}

// Gives the values for 1024-sample AAC frames. iso_record overwrites the format and the frame size
// afterwards for other kinds of sound.
void iso_recording::sound(uint32_t rate, uint32_t channels) {
  rec.audio_format = 0xFF;
  rec.audio_rate = rate;
  rec.audio_channels = channels;
  rec.audio_bits = 16;
  rec.frmsz_a = 1024;
}

int iso_recording::open() {
  // The index is set up once per process. A failed setup leaves the flag false, so the next open
  // tries again; the result returned here is the muxer's alone.
  static bool index_ready = false;
  if (!index_ready) index_ready = mw_index_setup(0) == 0;
  fmt->init();
  return fmt->open(ctx);
}

// The contexts go back whatever the muxer's close returns, so the recording needs a new setup
// before it can be used again.
int iso_recording::close() {
  int r = fmt->close(ctx);
  mw_format_rel_context(ctx);
  mw_stream_rel_context(out);
  mw_stream_rel_context(idx);
  return r;
}

// Each pass fills the rings, runs the muxer once and takes back what it consumed. A frame's index
// moves on only when put accepts it, so a refused frame is offered again in the next pass. When a
// is given, audio must be too. The return value is the muxer's last result, and results, if given,
// collects one per pass.
int iso_feed_all(iso_recording& m, iso_producer& v, const std::vector<iso_frame>& video, iso_producer* a,
                 const std::vector<iso_frame>* audio, std::vector<int>* results) {
  size_t nv = 0, na = 0;
  bool v_end = false, a_end = a == nullptr;
  int last = 0;
  // Bounds the loop, so a muxer that never finishes fails the test with its last result and does
  // not hang it.
  for (int guard = 0; guard < 1000000; guard++) {
    // The encoders run ahead while their rings have room; audio follows the video's time.
    while (nv < video.size() &&
           v.put(video[nv].bytes.data(), static_cast<uint32_t>(video[nv].bytes.size()), video[nv].type, video[nv].pts))
      nv++;
    // The end mark goes in only after the last frame, and v_end stays false until a descriptor was
    // free for it.
    if (nv == video.size() && !v_end) v_end = v.put_eos();
    while (a && na < audio->size() &&
           a->put((*audio)[na].bytes.data(), static_cast<uint32_t>((*audio)[na].bytes.size()), 0, (*audio)[na].pts))
      na++;
    if (a && na == audio->size() && !a_end) a_end = a->put_eos();
    last = m.process(8);
    if (results) results->push_back(last);
    // Without this the rings would stay full after the first passes and no further frame would be
    // accepted.
    v.release();
    if (a) a->release();
    if (last == ISOMUX_ALL_ENDED) break;
    // Not ready only means that another pass is needed; any other negative result ends the
    // feeding.
    if (last < 0 && last != ISOMUX_NOT_READY) break;
  }
  return last;
}

namespace {

// A file that cannot be opened gives the same empty result as an empty one; iso_aac_frames takes
// either as a reason to encode.
std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return bytes;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  fclose(f);
  return bytes;
}

bool exists(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f) fclose(f);
  return f != nullptr;
}

}   // namespace

// The streams are made once per build and kept beside the test binary (each test case runs in its
// own process); a file appears under its name only when it is whole.
// One directory per build of the test program, in a folder of the program's own: what is cached there
// (streams the DSP model encoded, the power-cut campaign's base card) was made by the firmware linked
// into it, so a rebuilt program must not find what an older build made. Its processes remove the
// folders the program's older builds left (and those of the layout that kept every program's builds
// side by side), so rebuilding does not pile them up.
std::string iso_cache_dir() {
  // Runs once per process, at the first call; later calls return the same path.
  static const std::string dir = [] {
    namespace fs = std::filesystem;
    std::error_code ec;
    struct stat st {};
    // The name is built from the executable's size and modification time, as in
    // 5242880_1700000000_123, so a relinked program gets a folder of its own. It stays as it is
    // here if the executable cannot be examined.
    std::string stamp = "unstamped";
    if (stat("/proc/self/exe", &st) == 0)
      stamp = std::to_string(st.st_size) + "_" + std::to_string(st.st_mtim.tv_sec) + "_" +
              std::to_string(st.st_mtim.tv_nsec);
    fs::path root = ISO_CACHE_DIR, program = root / fs::read_symlink("/proc/self/exe", ec).filename();
    fs::path mine = program / stamp;
    fs::create_directories(program, ec);
    // The lock file sits beside the build folders, not in one, and the clean-up removes
    // directories only, so it outlives the builds. Processes of one program that start together
    // wait here in turn.
    int fd = open((program / "lock").c_str(), O_CREAT | O_RDWR, 0644);
    if (fd >= 0) flock(fd, LOCK_EX);
    // Picks directories whose names hold only digits and underscores, or the fallback name.
    // Another program's folder in the root is kept as long as its name has some other character in
    // it.
    auto older_build = [&](const fs::directory_entry& e) {
      std::string n = e.path().filename().string();
      return e.is_directory() && e.path() != mine &&
             (n == "unstamped" || n.find_first_not_of("0123456789_") == std::string::npos);
    };
    // Paths are gathered first and removed afterwards, so no directory changes while it is being
    // walked.
    std::vector<fs::path> old;
    for (const fs::path& folder : {program, root})
      for (const fs::directory_entry& e : fs::directory_iterator(folder, ec))
        if (older_build(e)) old.push_back(e.path());
    for (const fs::path& p : old) fs::remove_all(p, ec);
    fs::create_directories(mine, ec);
    if (fd >= 0) close(fd);   // closing releases the lock
    return mine.string();
  }();
  return dir;
}

// Waits until no other holder of the same name is left. The lock belongs to this opening of the
// file, so taking the same name again in one process while it is held would wait for ever: code
// that holds it must not call a function that takes it.
iso_cache_lock::iso_cache_lock(const std::string& name)
    : fd(open((iso_cache_dir() + "/" + name + ".lock").c_str(), O_CREAT | O_RDWR, 0644)) {
  if (fd >= 0) flock(fd, LOCK_EX);
}
iso_cache_lock::~iso_cache_lock() {
  if (fd >= 0) close(fd);   // closing releases the lock
}

// Returns the frames in the order they are stored, with their times, or nothing if a tool fails or
// the counts disagree.
std::vector<iso_frame> iso_x264_frames(int w, int h, int frames, const std::string& x264_params,
                                       std::string* annexb_path) {
  std::string dir = iso_cache_dir();
  // Taken before looking for the files, so a second process waits for the first one's encoding and
  // then finds it.
  iso_cache_lock lock;
  // Size, frame count and a hash of the encoder parameters tell the cached streams apart; changing
  // the fixed part of the command below does not change the name.
  std::string tag = std::to_string(w) + "x" + std::to_string(h) + "_" + std::to_string(frames) + "_" +
                    std::to_string(std::hash<std::string>{}(x264_params));
  std::string mp4 = dir + "/x264_" + tag + ".mp4", raw = dir + "/x264_" + tag + ".264",
              pkt = dir + "/x264_" + tag + ".pkt";
  if (!exists(raw) || !exists(pkt)) {
    std::string tmp = scratch_dir() + "/x264_" + tag;
    // One encoding thread: the same stream on every machine (x264's frame threads shape it by their
    // number), and less processor time than frame threads on a machine the tests keep busy.
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) +
                      ":rate=30000/1001 -frames:v " + std::to_string(frames) +
                      " -c:v libx264 -threads 1 -profile:v main -pix_fmt yuv420p -x264-params " + x264_params +
                      " -bsf:v h264_metadata=aud=insert -video_track_timescale 90000 '" + tmp + ".mp4'";
    if (run_cmd(cmd) != 0) return {};
    if (run_cmd("ffmpeg -v error -y -i '" + tmp + ".mp4' -c copy -bsf:v h264_mp4toannexb -f h264 '" + tmp + ".264'") !=
        0)
      return {};
    // Writes one line per packet with its time and flags, such as 3003,K__ for a key frame.
    if (run_cmd("ffprobe -v error -select_streams v:0 -show_entries packet=pts,flags -of csv=p=0 '" + tmp +
                ".mp4' > '" + tmp + ".pkt'") != 0)
      return {};
    run_cmd("mv -f '" + tmp + ".mp4' '" + mp4 + "' && mv -f '" + tmp + ".264' '" + raw + "' && mv -f '" + tmp +
            ".pkt' '" + pkt + "'");
  }
  std::vector<uint8_t> bytes = read_file(raw), pk = read_file(pkt);
  std::vector<std::vector<uint8_t>> units = fmt_access_units(bytes);
  std::vector<iso_frame> out;
  std::istringstream lines(std::string(pk.begin(), pk.end()));
  std::string line;
  size_t k = 0;
  // Line k of the packet list belongs to access unit k of the raw stream, since both come from the
  // same MP4 in the same order.
  while (std::getline(lines, line) && k < units.size()) {
    long pts = std::stol(line.substr(0, line.find(',')));
    bool key = line.find('K') != std::string::npos;
    // Key frames get type 1 and others 3. Times keep their low 30 bits, so -3003 becomes
    // 1073738821.
    out.push_back({units[k], key ? 1u : 3u, static_cast<uint32_t>(pts) & 0x3FFFFFFFu});
    k++;
  }
  if (annexb_path) *annexb_path = raw;
  // A packet list shorter than the stream would leave pictures without a time, so the whole set is
  // dropped.
  return out.size() == units.size() ? out : std::vector<iso_frame>{};
}

// Probes the file, then decodes it. in_opt goes before the input, as with -f h264 for a raw
// stream. The quick form counts packets and takes CRCs, but still decodes the pictures.
iso_verdict iso_judge(const std::string& path, const std::string& in_opt, bool quick) {
  iso_verdict v;
  std::string err = scratch_dir() + "/judge.err", out = scratch_dir() + "/judge.out";
  auto text = [](const std::string& f) {
    std::vector<uint8_t> b = read_file(f);
    return std::string(b.begin(), b.end());
  };
  // The tools' own complaints go to a file of their own, apart from what they print (run_cmd sends the
  // standard error of the line's last command to its output: here a true's). Counting frames decodes
  // them; the count does not depend on the deblocking filter, which it skips (a fifth of the decode).
  run_cmd(std::string("true; ffprobe -v error ") + (quick ? "-count_packets" : "-count_frames -skip_loop_filter all") +
          " -show_entries stream=codec_name,width,height,nb_frames,nb_read_frames,nb_read_packets,r_frame_rate,"
          "sample_rate,channels,duration,start_time -of default=noprint_wrappers=1 " +
          in_opt + " '" + path + "' >'" + out + "' 2>'" + err + "'; true");
  v.probe = text(out);
  v.probe_errors = text(err);
  std::string status;
  // One decoding thread: a decoder's frame threads cost more processor time than they save when the
  // tests fill every processor.
  run_cmd("true; ffmpeg -v error -xerror -threads 1 " + in_opt + " -i '" + path + "' -map 0:v:0 -f " +
              (quick ? "framecrc" : "framemd5") + " - >'" + out + "' 2>'" + err + "'; echo $?",
          &status);
  // The shell prints ffmpeg's exit status as its last step; -1 means that nothing was printed.
  v.decode_status = status.empty() ? -1 : std::stoi(status);
  v.decode_errors = text(err);
  std::istringstream in(text(out));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Keeps only the checksum, the last field of the line. The times are dropped, so the same
    // pictures compare equal whatever container they came from.
    v.md5s += line.substr(line.rfind(',') + 1) + "\n";
  }
  return v;
}

iso_readers iso_read_elsewhere(const std::string& path, const std::string& mediainfo_fields, bool sound,
                               const std::string& duration_ns) {
  iso_readers r;
  run_cmd("mediainfo --Inform='Video;" + mediainfo_fields + "' '" + path + "'", &r.mediainfo);
  // Every sample of the video track as it leaves the demuxer; the sound goes to a sink of its own.
  std::string out;
  r.qt_status = run_cmd("timeout 120 gst-launch-1.0 -v filesrc location='" + path +
                            "' ! qtdemux name=d d.video_0 ! queue ! fakesink name=v silent=false" +
                            (sound ? " d.audio_0 ! queue ! fakesink" : "") + " 2>&1",
                        &out);
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    // Only the verbose lines for a buffer arriving at the sink named v count, one for each video
    // sample.
    if (l.find("chain") == std::string::npos || l.find("(v:sink)") == std::string::npos) continue;
    r.qt_buffers++;
    // Delta units are the samples that are not key frames, so key frames number qt_buffers -
    // qt_delta.
    r.qt_delta += l.find("delta-unit") != std::string::npos;
    // This is a text match, so duration_ns must be written as GStreamer prints it, and a leading
    // part of the figure matches too. An empty string leaves the count alone.
    r.qt_frame_long += !duration_ns.empty() && l.find("duration: " + duration_ns) != std::string::npos;
  }
  return r;
}

// The raw stream's pictures, kept beside it.
std::string iso_raw_md5s(const std::string& raw, bool quick) {
  // Quick and full checksums differ, so each kind has its own file.
  std::string cached = raw + (quick ? ".crc" : ".md5");
  iso_cache_lock lock;
  if (exists(cached)) {
    std::vector<uint8_t> b = read_file(cached);
    return std::string(b.begin(), b.end());
  }
  iso_verdict v = iso_judge(raw, "-f h264", quick);
  // A failed decode is not cached, so the next call decodes again.
  if (v.decode_status != 0) return "";
  std::string tmp = scratch_dir() + "/raw.md5";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f) return v.md5s;
  fwrite(v.md5s.data(), 1, v.md5s.size(), f);
  fclose(f);
  run_cmd("mv -f '" + tmp + "' '" + cached + "'");
  return v.md5s;
}

// Two fields in a row make one frame and share its number. The second comes 1501 of the frame's
// 3003 units later: with tick 1, field 2 is at 3003 and field 3 at 4504.
std::vector<iso_frame> iso_field_frames(const std::vector<fmt_field>& fields, uint32_t tick) {
  std::vector<iso_frame> out;
  for (size_t k = 0; k < fields.size(); k++) {
    auto frame = static_cast<uint32_t>(k / 2);
    out.push_back({fields[k].bytes, fields[k].type | (fields[k].first ? FMT_DESC_FIRST_FIELD : 0),
                   tick * (frame * 3003 + (fields[k].first ? 0 : 1501))});
  }
  return out;
}

// Copies a file from the root of the card image to the scratch folder, replacing an older copy,
// and returns its path there, or an empty string on failure.
std::string iso_copy_out(const std::string& card, const std::string& name) {
  std::string host = scratch_dir() + "/" + name;
  if (run_cmd("mcopy -n -o -i '" + card + "' ::/" + name + " '" + host + "'") != 0) return "";
  return host;
}

// Stereo music-like test sound through the system's own AAC encoder, framed as ADTS (as the audio
// encoder task may leave it), cached like the video streams.
std::vector<iso_frame> iso_aac_frames(uint32_t frames, uint32_t rate, uint32_t channels) {
  std::string path = iso_cache_dir() + "/aac_" + std::to_string(frames) + "_" + std::to_string(rate) + "_" +
                     std::to_string(channels) + ".adts";
  iso_cache_lock lock;
  std::vector<uint8_t> bytes = read_file(path);
  if (bytes.empty()) {
    // Static because the encoder's global configuration keeps this address after the function
    // returns.
    static std::vector<uint8_t> work(AU_AACENC_WORK_MEM_SIZE);
    au_aacenc_config_t& c = au_aacenc_config;
    memset(&c, 0, sizeof c);
    c.sample_rate = rate;
    c.channels_in = channels;
    c.bitrate = 128000;
    c.qc_mode = 1;
    c.tns_enable = 1;
    c.transport = 't';
    c.work_mem = work.data();
    if (au_aacenc_setup(&c) != 0 || au_aacenc_open() != 0) return {};
    std::vector<uint8_t> out(AU_AACENC_OUT_BUF_SIZE);
    std::vector<int16_t> pcm(2048);
    // The phase is summed sample by sample because the pitch sweeps, the left channel between 110
    // and 330 Hz; taking the sine of frequency times time would distort the sweep.
    double ph[2] = {0, 0};
    for (uint32_t f = 0; f < frames; f++) {
      for (int i = 0; i < 1024; i++) {
        double t = (f * 1024.0 + i) / rate;
        for (int ch = 0; ch < 2; ch++) {
          double hz = (ch ? 330.0 : 220.0) * (1.0 + 0.5 * std::sin(t * 0.7));
          ph[ch] += 2 * M_PI * hz / rate;
          pcm[2 * i + ch] = static_cast<int16_t>(8000 * std::sin(ph[ch]));
        }
      }
      c.in_pcm = pcm.data();
      c.out_buf = out.data();
      if (au_aacenc_frame() != 0) return {};
      // The size is in bits and is rounded up to whole bytes: 2001 bits take 251.
      bytes.insert(bytes.end(), out.begin(), out.begin() + (c.frame_bits + 7) / 8);
    }
    std::string tmp = scratch_dir() + "/aac.tmp";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) return {};
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    run_cmd("mv -f '" + tmp + "' '" + path + "'");
  }
  std::vector<iso_frame> out;
  // At 48000 Hz a frame lasts 1920 ticks, at 44100 Hz about 2089.8. Times are taken from the
  // frame's number, so the fraction does not build up: frame 100 is at 208979, not 208900.
  double ticks = 90000.0 * 1024 / rate;
  for (size_t at = 0; at + 7 <= bytes.size();) {
    // The 13-bit ADTS length is spread over three bytes and counts the header too: 0, 0x2E and
    // 0x7F give 0 + 368 + 3 = 371.
    uint32_t len = (bytes[at + 3] & 3u) << 11 | uint32_t{bytes[at + 4]} << 3 | bytes[at + 5] >> 5;
    // A length below the 7-byte header or past the end means broken data. Stopping leaves too few
    // frames, and the count check at the end then returns nothing.
    if (len < 7 || at + len > bytes.size()) break;
    out.push_back(
        {std::vector<uint8_t>(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + len)), 0,
         static_cast<uint32_t>(out.size() * ticks) & 0x3FFFFFFFu});
    at += len;
  }
  return out.size() == frames ? out : std::vector<iso_frame>{};
}

// Makes frames of equal size with a pattern that shifts by one from frame to frame and repeats
// after 64, so neighbouring frames differ.
std::vector<iso_frame> iso_fixed_sound(uint32_t frames, uint32_t bytes, uint32_t samples, uint32_t rate) {
  std::vector<iso_frame> out;
  double ticks = 90000.0 * samples / rate;
  for (uint32_t k = 0; k < frames; k++) {
    std::vector<uint8_t> b(bytes);
    for (uint32_t i = 0; i < bytes; i++) b[i] = static_cast<uint8_t>((i * 7 + k) & 0x3F);
    out.push_back({b, 0, static_cast<uint32_t>(k * ticks) & 0x3FFFFFFFu});
  }
  return out;
}

// Samples per channel in one frame. For format 0x11 a stereo block is 4 * 2 + 2 * 2040 / 2 = 2048
// bytes.
uint32_t iso_sound_samples(uint8_t format) { return format == 0x11 ? 2041 : 1024; }

std::vector<iso_frame> iso_sound_frames(uint8_t format, uint32_t frames, uint32_t rate, uint32_t channels) {
  if (format == 0xFF) return iso_aac_frames(frames, rate, channels);
  uint32_t samples = iso_sound_samples(format);
  // Two bytes a sample: 1024 stereo samples make 4096 bytes.
  if (format == 1) return iso_fixed_sound(frames, samples * channels * 2, samples, rate);
  // A block's headers (4 bytes a channel) hold the first sample and the step index, then its other
  // samples' nibbles.
  std::vector<iso_frame> out = iso_fixed_sound(frames, 4 * channels + channels * (samples - 1) / 2, samples, rate);
  // The pattern would otherwise be read as a first sample and step index; zeros start each block
  // from silence at the lowest step.
  for (iso_frame& f : out) std::fill(f.bytes.begin(), f.bytes.begin() + 4 * channels, 0);
  return out;
}

// User and system time of the child processes that have ended and been waited for. It is a running
// total, so one command's cost is the difference between two readings.
double iso_children_cpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Failed checks end this function only, so a caller that goes on to read the file must look for a
// fatal failure itself.
void iso_record(const iso_own_file& f, const std::vector<iso_frame>& frames, const std::vector<iso_frame>* aac) {
  iso_producer v, a, g;
  ASSERT_TRUE(v.make(512 * 1024, 128));
  iso_recording m;
  m.setup(f.url, f.fmt, f.w, f.h, f.video_rate, f.video_scale, f.m, f.n, f.idr);
  m.rec.video_obj = v.ref();
  if (f.sound) {
    ASSERT_TRUE(a.make(64 * 1024, 128));
    m.sound(f.rate, f.channels);
    m.rec.audio_format = f.audio_format;
    // Must follow sound, which sets 1024; a format 0x11 block needs 2041.
    m.rec.frmsz_a = static_cast<uint16_t>(iso_sound_samples(f.audio_format));
    m.rec.audio_obj = a.ref();
  }
  if (f.text) {
    ASSERT_TRUE(g.make(16 * 1024, 32));
    // The sentences, one second apart, all go in before the muxer opens, since iso_feed_all does
    // not feed this ring. With 32 descriptors, put accepts 31 and the last is left for the end
    // mark.
    for (uint32_t k = 0; k < f.sentences; k++) {
      std::string t = "$GPRMC," + std::to_string(100000 + k) + ".00,A";
      ASSERT_TRUE(g.put(reinterpret_cast<const uint8_t*>(t.data()), static_cast<uint32_t>(t.size()), 0, k * 90000));
    }
    ASSERT_TRUE(g.put_eos());
    m.rec.misc_count = 1;
    m.rec.misc[0].obj = g.ref();
    m.rec.misc[0].handler = 0x67707364;
    m.rec.misc[0].ticks = 90000;
  }
  m.rec.vdts_off = f.vdts_off;
  m.rec.audio_pts_base = f.audio_base;
  ASSERT_EQ(m.open(), 0);
  EXPECT_EQ(iso_feed_all(m, v, frames, f.sound ? &a : nullptr, f.sound ? aac : nullptr), ISOMUX_ALL_ENDED);
  ASSERT_EQ(m.close(), 0);
  // The rings go with the recording: a case may record several files in one camera.
  for (const iso_producer* p : {&v, &a, &g})
    if (p->id) iavobj_delete(p->id);
}

std::vector<iso_frame> iso_laid_end_to_end(const std::vector<iso_frame>& clip, size_t n, double step) {
  std::vector<iso_frame> out;
  for (size_t k = 0; k < n && !clip.empty(); k++) {
    const iso_frame& f = clip[k % clip.size()];
    // Moves each repeat on by the whole clips before it: with 30 frames and a step of 3003, frame
    // 65 is clip frame 5 moved by 60 * 3003 = 180180. The product must fit in 32 bits before the
    // sum is cut to 30.
    auto base = static_cast<uint32_t>(static_cast<double>(k / clip.size() * clip.size()) * step);
    out.push_back({f.bytes, f.type, (f.pts + base) & 0x3FFFFFFFu});
  }
  return out;
}

// Records video at 30000/1001 with 48 kHz stereo sound, so the frames passed in must match.
// Returns 0 when the muxer opened, reached the end of all tracks and closed, and -1 otherwise.
int iso_record_mp4(const char16_t* url, uint32_t w, uint32_t h, uint32_t bitrate, const std::vector<iso_frame>& video,
                   const std::vector<iso_frame>& audio, const mw_format_ops_t* mux) {
  iso_producer v, a;
  if (!v.make(4 * 1024 * 1024, 256) || !a.make(256 * 1024, 256)) return -1;
  iso_recording m;
  m.setup(url, mux, w, h, 30000, 1001, 1, 30, 1);
  m.rec.video_bitrate = bitrate;
  m.sound(48000, 2);
  m.rec.video_obj = v.ref();
  m.rec.audio_obj = a.ref();
  int rc = m.open() != 0 || iso_feed_all(m, v, video, &a, &audio) != ISOMUX_ALL_ENDED || m.close() != 0 ? -1 : 0;
  iavobj_delete(v.id);
  iavobj_delete(a.id);
  return rc;
}

bool iso_test_jpegs(const std::string& dir, std::vector<uint8_t>* thumb, std::vector<uint8_t>* big) {
  if (run_cmd("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120 -frames:v 1 -q:v 4 '" + dir +
              "/thm.jpg' && ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480 -frames:v 1 -q:v 1 '" + dir +
              "/big.jpg'") != 0)
    return false;
  for (auto [name, out] : {std::pair{"/thm.jpg", thumb}, std::pair{"/big.jpg", big}}) {
    *out = ::file_bytes(dir + name);
  }
  // iso_thumb_encoder takes the first 1000 bytes of the big picture, so a smaller one is of no
  // use.
  return !thumb->empty() && big->size() > 1000;
}

// Queues a cut main picture and a thumbnail so that the thumbnail wraps round the ring's end.
bool iso_thumb_encoder(iso_producer& enc, const std::vector<uint8_t>& main, const std::vector<uint8_t>& thumb) {
  if (!enc.make(64 * 1024, 8) || main.size() < 1000) return false;
  // The filler leaves wp 1500 bytes before the end. The main picture takes 1000 of them, so a
  // thumbnail over 500 bytes is split between the ring's end and its base.
  std::vector<uint8_t> filler(64 * 1024 - 1500, 0);
  if (!enc.put(filler.data(), static_cast<uint32_t>(filler.size()), 1, 0)) return false;
  // Comes before release, which gives back only descriptors already consumed.
  iavobj_update_desc_rp(enc.id);
  enc.release();
  return enc.put(main.data(), 1000, 1, 0) && enc.put(thumb.data(), static_cast<uint32_t>(thumb.size()), 1, 0);
}

std::string iso_jpeg_size(const std::string& dir, const std::vector<uint8_t>& jpeg) {
  // The unnamed stream closes at the end of this statement, so the file is complete before djpeg
  // reads it.
  std::ofstream(dir + "/cut.jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  std::string out;
  // The second line of a PNM header is the width and height, such as 160 120. The status is that
  // of sed, so a picture djpeg cannot read shows up as an empty string.
  if (run_cmd("djpeg -pnm '" + dir + "/cut.jpg' | head -c 20 | sed -n 2p", &out) != 0) return "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// An empty result means ffprobe succeeded and printed no errors.
std::string iso_probe_complaints(const std::string& path) {
  std::string out;
  int rc = run_cmd("ffprobe -v error '" + path + "' 2>&1", &out);
  return rc != 0 ? "failed: " + out : out;
}

iso_editor_words::iso_editor_words(const mw_format_ops_t* f, const char16_t* name, uint64_t a, uint64_t b) : fmt(f) {
  mw_wstr_cpy(list[0], name);
  inst.used = 1;
  // Points into this object, so it must stay in place while the instance is in use.
  inst.list = list;
  inst.list_count = 1;
  inst.stream_id = static_cast<uint32_t>(mw_ids.str_fio);
  inst.stream_id2 = inst.stream_id;
  inst.mark_a = static_cast<uint32_t>(a);
  // Both marks keep only their low 32 bits.
  inst.mark_b = static_cast<uint32_t>(b);
}

// Walks the sample's NAL units, each behind a 4-byte big-endian length, until one has type 5, an
// IDR slice. The type is the low 5 bits of the first byte: 0x65 gives 5. A unit of 2 bytes moves p
// on by 6.
bool iso_idr_sample(const std::vector<uint8_t>& file, size_t pos, size_t size) {
  for (size_t p = pos; p + 5 <= pos + size && p + 5 <= file.size();) {
    uint32_t len = uint32_t{file[p]} << 24 | uint32_t{file[p + 1]} << 16 | uint32_t{file[p + 2]} << 8 | file[p + 3];
    if ((file[p + 4] & 0x1F) == 5) return true;
    p += 4 + len;
  }
  return false;
}

// Only the source is opened; the index just gets a context. Both handles point at this object's
// members, so it must not move while a parser uses them.
bool demux_streams::bind(const char16_t* url) {
  r.media_type = MW_MEDIA_MOVIE;
  mw_wstr_cpy(r.url, url);
  src = mw_stream_get_context();
  idx = mw_stream_get_context();
  r.p_source = {&mw_stream_fio, &src};
  r.p_idx = {&mw_stream_fio, &idx};
  return mw_stream_fio.open(src, url, u"r") == 0;
}

demux_streams::~demux_streams() {
  if (src) {
    mw_stream_fio.close(src);
    mw_stream_rel_context(src);
  }
  // Released without a close, because bind never opens it.
  if (idx) mw_stream_rel_context(idx);
}

void iso_parsed::open(const char16_t* url) {
  mw_wstr_cpy(c.url, url);
  // With these fields at 0xFF beforehand, a zero written by the parser can be told from a field it
  // left alone.
  r.pic_per_frame = r.gop_struct = r.gop_m = r.gop_n = 0xFF;
  r.idr_interval = 0xFF;
  r.aspect_x = r.aspect_y = 0xFF;
  // A failed open leaves here before the parser runs, so rc then says nothing about the file.
  ASSERT_TRUE(bind(url));
  rc = fmt_isodemux_parse(&c, &r, &mw_stream_fio, src);
}

// Runs before the base class closes the source, so the parser's memory is released while its
// stream is still open. Without index memory there is nothing to release.
iso_parsed::~iso_parsed() {
  if (r.idx_mem) fmt_isodemux_release_mem(&c, &r);
}

// Works like iso_parsed::open, but the fields are not filled beforehand, so those the AVI parser
// leaves alone keep their initial values.
void avi_parsed::open(const char16_t* url) {
  mw_wstr_cpy(c.url, url);
  ASSERT_TRUE(bind(url));
  rc = fmt_avidemux_parse(&c, &r, &mw_stream_fio, src);
}

avi_parsed::~avi_parsed() {
  if (r.idx_mem) fmt_avidemux_release_mem(&c, &r);
}
