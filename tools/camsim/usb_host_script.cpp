/*
 * Turns a text script into USB host actions against the simulated board, and reports each outcome
 * on stderr. Loading splits the file into steps and checks them against a table of verbs, so that
 * a mistyped verb or a wrong argument count is refused before the board has moved. Running then
 * walks the stored steps in order and calls the host driver, which advances board time while it
 * works. The steps share one device record, filled by enumeration, so the steps that read it
 * belong after that one. Waits and timed reads are cut to what is left before the run's end.
 */
#include "usb_host_script.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "chips/usb_host.h"
#include "chips/usb_host_vendor.h"
#include "sim.h"

namespace {

// One script line with its comment removed: words[0] is the verb and its arguments follow from
// words[1].
struct step {
  int line;
  std::vector<std::string> words;
};
std::vector<step> g_steps;
bool g_loaded;

// The argument count leaves out the verb itself; it is exact, or the minimum when 'more' is set.
struct verb {
  const char* name;
  size_t args;
  bool more;   // further arguments allowed
};
constexpr verb VERBS[] = {{"speed", 1, false},      {"pcap", 1, false},        {"attach", 1, false},
                          {"enumerate", 0, false},  {"uvc_commit", 4, false},  {"set_interface", 2, false},
                          {"uvc_read", 4, false},   {"run", 1, false},         {"control_out", 4, true},
                          {"aaa_command", 3, true}, {"aaa_preview", 1, false}, {"bulk_read", 3, false},
                          {"iso_read", 4, false}};

// The whole text must parse and not be negative: "1.5" passes, while "1.5s", "-1" and an empty
// string fail. *out is written even on failure, so look at the result first.
bool number(const std::string& s, double* out) {
  char* end = nullptr;
  *out = strtod(s.c_str(), &end);
  return !s.empty() && *end == 0 && *out >= 0;
}
// Base 0 lets a script write 0x81 or 129 for the same value; a leading 0 means octal.
unsigned long word(const std::string& s) { return strtoul(s.c_str(), nullptr, 0); }
// Board time counts nanoseconds, so "0.5" becomes 500000000.
sim_time_t seconds(const std::string& s) { return static_cast<sim_time_t>(strtod(s.c_str(), nullptr) * 1e9); }

// One line of what a step found, with the board time.
__attribute__((format(printf, 1, 2))) void say(const char* fmt, ...) {
  // Longer messages are cut at 255 characters, which can happen with long file names or product
  // strings.
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  fprintf(stderr, "usb-host: %s at %.6f s\n", text, sim_now() / 1e9);
}

// The webcam's bulk pair read by turns, a packet at a time, for 'limit' of board time: what the first
// bulk IN endpoint sends into 'first', the next IN endpoint's into 'second'.
void bulk_read(const usb_host_device& dev, sim_time_t limit, const std::string& first, const std::string& second) {
  // The second endpoint is taken to be the next address up: 0x81 is paired with 0x82.
  uint8_t eps[2] = {dev.bulk_in, static_cast<uint8_t>(dev.bulk_in + 1)};
  std::ofstream out[2] = {std::ofstream(first, std::ios::binary), std::ofstream(second, std::ios::binary)};
  uint64_t bytes[2] = {0, 0};
  // One packet of room per read, or 64 bytes when the device record holds no packet size.
  std::vector<uint8_t> buf(dev.bulk_in_max ? dev.bulk_in_max : 64);
  // A short timeout keeps a silent endpoint from using up the other one's turn.
  usb_host_set_timeout(SIM_MS);
  for (sim_time_t end = sim_now() + limit; sim_now() < end;) {
    for (int i = 0; i < 2; i++) {
      int n = usb_host_bulk_in(eps[i], buf.data(), static_cast<uint32_t>(buf.size()));
      if (n == USB_HOST_GONE || n == USB_HOST_STALL) {
        say("bulk endpoint 0x%02x: %s", eps[i], n == USB_HOST_GONE ? "device gone" : "stalled");
        // The break leaves only the inner loop; a zero end time stops the outer one as well.
        end = 0;
        break;
      }
      // Empty packets and the remaining negative results, such as a timeout, write nothing and
      // pass the turn on.
      if (n <= 0) continue;
      out[i].write(reinterpret_cast<const char*>(buf.data()), n);
      bytes[i] += static_cast<uint64_t>(n);
    }
  }
  // The host is shared with the steps that follow, so the default timeout is put back.
  usb_host_set_timeout(usb_host_options{}.timeout);
  say("bulk: %llu bytes from 0x%02x, %llu from 0x%02x", static_cast<unsigned long long>(bytes[0]), eps[0],
      static_cast<unsigned long long>(bytes[1]), eps[1]);
}

// The isochronous IN endpoint read once every 'interval' (micro)frames (those whose number is a
// multiple of it) for 'limit' of board time, the payloads joined into 'file': 0, or the transfer's
// negative result.
int iso_read(uint8_t ep, uint32_t interval, sim_time_t limit, const std::string& file) {
  std::ofstream out(file, std::ios::binary);
  std::vector<uint8_t> buf(3072);
  uint64_t bytes = 0, packets = 0;
  // Frames last 1 ms at full speed; otherwise the count is in microframes of 125 us.
  sim_time_t period = udc_bus_speed_now() == UDC_BUS_FULL ? SIM_MS : 125 * SIM_US;
  int r = 0;
  for (sim_time_t end = sim_now() + limit; sim_now() < end;) {
    // As a host's schedule serves it: in the (micro)frames whose number is a multiple of the interval.
    sim_time_t now = sim_now();
    // Rounds the next frame number up to a multiple of the interval. At 1 ms with 125 us periods,
    // now / period is 8 and next is 9; an interval of 4 gives due = (9 + 3) / 4 * 4 = 12.
    uint64_t next = now / period + 1, due = (next + interval - 1) / interval * interval;
    // Runs to the start of the frame before the due one, so that the due frame is the next to
    // begin. In the example that is 11 * 125 us - 1000 us = 375 us.
    if (due > next) usb_host_run_for(static_cast<sim_time_t>(due - 1) * period - now);
    r = usb_host_iso_in(ep, buf.data(), static_cast<uint32_t>(buf.size()));
    // A failure ends the reading, but the totals so far are still printed below.
    if (r < 0) break;
    if (r > 0) packets++;
    out.write(reinterpret_cast<const char*>(buf.data()), r);
    bytes += static_cast<uint64_t>(r);
  }
  say("isochronous: %llu bytes in %llu packets from 0x%02x%s", static_cast<unsigned long long>(bytes),
      static_cast<unsigned long long>(packets), ep, r < 0 ? " (the transfer failed)" : "");
  return r < 0 ? r : 0;
}

// The tuning tool's preview grab: the picture geometry (group 1 index 3: the pitch, then the rows),
// then the preview's two planes (group 0 index 4) sized by it, into FILE as one NV12 frame whose lines
// are the pitch wide.
bool aaa_preview(const usb_host_device& dev, const std::string& file) {
  std::vector<usb_host_aaa_phase> geometry = {{false, std::vector<uint8_t>(32)}};
  usb_host_aaa_result got = usb_host_aaa_command(dev, 0x10103, 0, 0, {32}, &geometry);
  const std::vector<uint8_t>& g = geometry[0].data;
  // Both values are 16-bit little-endian: bytes 80 02 make a pitch of 0x280, or 640.
  uint32_t pitch = g[0] | g[1] << 8, rows = g[2] | g[3] << 8;
  if (got.ack != 0 || got.phases_done != 1 || got.reply[1] != 0 || !pitch || !rows) {
    say("no picture geometry (acknowledgement %d, reply %08x)", got.ack, got.reply[1]);
    return false;
  }
  // NV12 has a full-size luma plane and a half-size chroma plane: 640 by 480 takes 307200 and
  // 153600 bytes.
  std::vector<usb_host_aaa_phase> planes = {{false, std::vector<uint8_t>(pitch * rows)},
                                            {false, std::vector<uint8_t>(pitch * rows / 2)}};
  got = usb_host_aaa_command(dev, 0x20004, 0, 0, {pitch * rows, pitch * rows / 2}, &planes);
  if (got.ack != 0 || got.phases_done != 2 || got.reply[1] != 0) {
    say("no preview (acknowledgement %d, %d planes, reply %08x)", got.ack, got.phases_done, got.reply[1]);
    return false;
  }
  // Opened only after both planes have come, so a failed grab leaves an existing file as it was.
  std::ofstream out(file, std::ios::binary);
  for (const usb_host_aaa_phase& p : planes)
    out.write(reinterpret_cast<const char*>(p.data.data()), static_cast<std::streamsize>(p.data.size()));
  say("preview %ux%u into %s", pitch, rows, file.c_str());
  return true;
}

}   // namespace

// Stops at the first bad line with its number in *error. g_loaded is set only after every line has
// passed.
bool usb_host_script_load(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the USB host script " + path;
    return false;
  }
  g_steps.clear();
  std::string text;
  for (int n = 1; std::getline(in, text); n++) {
    // The cut is made wherever '#' stands, so a file name in a script cannot contain one.
    size_t hash = text.find('#');
    if (hash != std::string::npos) text.resize(hash);
    std::istringstream words(text);
    step s{n, {}};
    for (std::string w; words >> w;) s.words.push_back(w);
    // Skipped lines still advance n, which keeps the numbers in error messages equal to those in
    // the file.
    if (s.words.empty()) continue;
    const verb* v = nullptr;
    for (const verb& c : VERBS)
      if (s.words[0] == c.name) v = &c;
    double x = 0;
    // The verb counts as a word: uvc_commit with its 4 arguments needs exactly 5, control_out at
    // least 5.
    bool ok = v && (s.words.size() == v->args + 1 || (v->more && s.words.size() > v->args + 1));
    // The limit matches the 64-byte data array that the run fills from word 5 on; raise both
    // together.
    if (ok && s.words[0] == "control_out") ok = s.words.size() <= 5 + 64;
    if (ok && s.words[0] == "aaa_command") ok = s.words.size() <= 4 + 4;
    if (ok && (s.words[0] == "attach" || s.words[0] == "run")) ok = number(s.words[1], &x);
    if (ok && s.words[0] == "uvc_read") ok = number(s.words[3], &x);
    if (ok && s.words[0] == "bulk_read") ok = number(s.words[1], &x);
    // iso_read divides by the interval, so zero is refused here. x is then reused to check the
    // seconds.
    if (ok && s.words[0] == "iso_read") ok = number(s.words[2], &x) && x >= 1 && number(s.words[3], &x);
    if (ok && s.words[0] == "speed") ok = s.words[1] == "high" || s.words[1] == "full";
    if (!ok) {
      *error = path + ":" + std::to_string(n) + ": not a host step: " + text;
      return false;
    }
    g_steps.push_back(s);
  }
  g_loaded = true;
  return true;
}

bool usb_host_script_loaded() { return g_loaded; }

void usb_host_script_run(unsigned long long until) {
  usb_host_options opt;
  bool opened = false;
  usb_host_device dev;
  // Opens the host once, at the first attach or enumerate, with the options gathered by then. This
  // is why speed and pcap lines go before it.
  auto open = [&] {
    if (!opened) usb_host_open(opt);
    opened = true;
  };
  for (const step& s : g_steps) {
    const std::vector<std::string>& w = s.words;
    // Checked before the subtraction, so that 'left' is above zero for the step.
    if (sim_now() >= until) break;
    sim_time_t left = until - sim_now();
    int r = 0;
    if (w[0] == "speed") {
      opt.speed = w[1] == "full" ? UDC_BUS_FULL : UDC_BUS_HIGH;
    } else if (w[0] == "pcap") {
      opt.pcap = w[1];
    } else if (w[0] == "attach") {
      open();
      sim_time_t t = seconds(w[1]);
      if (!usb_host_wait_attach(t < left ? t : left)) {
        say("no device pulled up");
        break;
      }
      say("attached");
    } else if (w[0] == "enumerate") {
      open();
      std::string why;
      if (!usb_host_enumerate(&dev, &why)) {
        say("enumeration failed: %s", why.c_str());
        break;
      }
      say("product \"%s\", configuration of %zu bytes, interface class %d", dev.product.c_str(), dev.config.size(),
          dev.interface_class);
    } else if (w[0] == "uvc_commit") {
      // Receives the settings as committed; in the UVC layout byte 2 is the format index and byte
      // 3 the frame index.
      uint8_t kept[26] = {};
      r = usb_host_uvc_commit(static_cast<uint8_t>(word(w[1])), static_cast<uint8_t>(word(w[2])),
                              static_cast<uint8_t>(word(w[3])), static_cast<uint32_t>(word(w[4])), kept);
      if (r < 0) {
        say("commit failed (%d)", r);
        break;
      }
      say("committed format %d frame %d", kept[2], kept[3]);
    } else if (w[0] == "set_interface") {
      // A standard request to an interface: the value field carries the alternate and the index
      // field the interface, hence w[2] before w[1].
      r = usb_host_control(0x01, 0x0B, static_cast<uint16_t>(word(w[2])), static_cast<uint16_t>(word(w[1])), nullptr,
                           0);
      if (r < 0) {
        say("SET_INTERFACE failed (%d)", r);
        break;
      }
      say("interface %lu alternate %lu", word(w[1]), word(w[2]));
    } else if (w[0] == "uvc_read") {
      sim_time_t t = seconds(w[3]);
      usb_host_uvc_stream got;
      r = usb_host_uvc_read(static_cast<uint8_t>(word(w[1])), word(w[2]), t < left ? t : left, &got);
      // Frames are saved before the result is checked, so a read that fails midway keeps what it
      // collected. PREFIX "cap" gives cap0.jpg, cap1.jpg and so on.
      for (size_t i = 0; i < got.frames.size(); i++) {
        std::ofstream(w[4] + std::to_string(i) + ".jpg", std::ios::binary)
            .write(reinterpret_cast<const char*>(got.frames[i].data()),
                   static_cast<std::streamsize>(got.frames[i].size()));
      }
      // The rate between the first frame's end and the last's.
      size_t n = got.ends.size();
      // n frame ends span n - 1 periods: 31 ends over one second give 30.00. Fewer than two ends,
      // or no time between them, give 0.
      double rate = n >= 2 && got.ends[n - 1] > got.ends[0] ? (n - 1) * 1e9 / double(got.ends[n - 1] - got.ends[0]) : 0;
      say("%zu frames, %u unended, %u with a bad header, %.2f a second", got.frames.size(), got.unended,
          got.bad_headers, rate);
      if (r < 0) break;
    } else if (w[0] == "control_out") {
      uint8_t data[64] = {};
      // Data bytes start at word 5, after the verb and the four request fields; with none given,
      // the request goes out with a null pointer and length 0.
      for (size_t i = 5; i < w.size(); i++) data[i - 5] = static_cast<uint8_t>(word(w[i]));
      uint16_t n = static_cast<uint16_t>(w.size() - 5);
      r = usb_host_control(static_cast<uint8_t>(word(w[1])), static_cast<uint8_t>(word(w[2])),
                           static_cast<uint16_t>(word(w[3])), static_cast<uint16_t>(word(w[4])), n ? data : nullptr, n);
      if (r < 0) {
        say("control request failed (%d)", r);
        break;
      }
      say("control request %s %s %s %s: %d bytes", w[1].c_str(), w[2].c_str(), w[3].c_str(), w[4].c_str(), r);
    } else if (w[0] == "aaa_command") {
      std::vector<uint32_t> sizes;
      for (size_t i = 4; i < w.size(); i++) sizes.push_back(static_cast<uint32_t>(word(w[i])));
      usb_host_aaa_result got =
          usb_host_aaa_command(dev, static_cast<uint32_t>(word(w[1])), static_cast<uint32_t>(word(w[2])),
                               static_cast<uint32_t>(word(w[3])), sizes, nullptr);
      say("tuning command %s: acknowledgement %d, reply %08x %08x %08x %08x", w[1].c_str(), got.ack, got.reply[0],
          got.reply[1], got.reply[2], got.reply[3]);
      // A full reply is the four 32-bit words printed above; any other length ends the script.
      if (got.reply_bytes != 16) break;
    } else if (w[0] == "bulk_read") {
      sim_time_t t = seconds(w[1]);
      bulk_read(dev, t < left ? t : left, w[2], w[3]);
    } else if (w[0] == "iso_read") {
      sim_time_t t = seconds(w[3]);
      if (iso_read(static_cast<uint8_t>(word(w[1])), static_cast<uint32_t>(word(w[2])), t < left ? t : left, w[4]) < 0)
        break;
    } else if (w[0] == "aaa_preview") {
      if (!aaa_preview(dev, w[1])) break;
    } else if (w[0] == "run") {
      sim_time_t t = seconds(w[1]);
      usb_host_run_for(t < left ? t : left);
    }
  }
  // A script that never reached attach or enumerate has no host to close.
  if (opened) usb_host_close();
}
