// The HDMI sink model.
#include "chips/hdmi_sink.h"

#include <cstdio>
#include <cstdlib>

#include "events.h"
#include "soc/hdmi.h"
#include "soc/i2c.h"
#include "sim.h"

namespace {

// Acts as a pluggable display: connect() drives its hot-plug and receiver sense lines, two I2C
// slaves serve its EDID, and a CEC device plays the television. All of it works on the single
// g_sink, which a plug fills and the bus callbacks read and change. A source writes a segment and
// an offset, then reads bytes that count on from there; a chosen fault can strike at one of those
// reads. CEC frames heard update g_sink.tv or queue a delayed answer. The verbs check their
// arguments first and act only when the board is not merely checking a script.
constexpr uint8_t TV = 0x0, BROADCAST = 0xf;
constexpr sim_time_t TV_ANSWER_NS = 20'000'000;   // a television takes a while to answer
constexpr size_t SEGMENT_BYTES = 256;

struct sink {
  std::vector<uint8_t> edid;
  bool plugged = false, cec = false, standby = false;
  // E-DDC: the segment pointer holds until the STOP; the word offset counts on.
  uint32_t segment = 0, offset = 0;
  // Set by a write start: the next byte written is the word offset, not data.
  bool offset_next = false;
  hdmi_sink_tv_state tv;
  hdmi_sink_ddc_faults faults;
  uint32_t sent = 0;     // EDID bytes sent since the plug
  bool gone = false;     // off the DDC bus (a fault)
  bool pulled = false;   // the cable pulled by a fault: no hot-plug, no receiver sense
};
sink g_sink;
// Kept apart from g_sink.faults, so a change takes effect at the next plug and leaves the sink now
// plugged in as it is.
hdmi_sink_ddc_faults g_next_faults;

// Derives both lines from the flags, so whatever changes plugged, pulled or standby calls it
// afterwards. Standby drops receiver sense alone; hot-plug stays up.
void connect() {
  bool on = g_sink.plugged && !g_sink.pulled;
  hdmi_model_set_hpd(on);
  hdmi_model_set_rx_sense(on && !g_sink.standby);
}

// ---- E-DDC ----
void seg_start(void*, bool) {}
bool seg_write(void*, uint8_t b) {
  if (g_sink.gone) return false;
  g_sink.segment = b;
  return true;
}
uint8_t seg_read(void*, bool) { return 0xff; }
// Both slaves clear the segment on STOP, so a later read that sends no segment pointer begins in
// segment 0. The offset is left alone.
void seg_stop(void*) { g_sink.segment = 0; }
const i2c_slave_ops g_seg_ops = {seg_start, seg_write, seg_read, seg_stop};

void edid_start(void*, bool read) { g_sink.offset_next = !read; }
bool edid_write(void*, uint8_t b) {
  if (g_sink.gone) return false;
  // Only the first byte after a write start moves the offset; further bytes are acknowledged and
  // dropped, so the EDID cannot be written.
  if (g_sink.offset_next) {
    g_sink.offset = b;
    g_sink.offset_next = false;
  }
  return true;
}
// The fault due at this byte, if any.
void byte_fault() {
  const hdmi_sink_ddc_faults& f = g_sink.faults;
  // The count is compared before it is raised: `at` 0 strikes the first byte read, `at` 128 the
  // first byte of the second block. Having passed `at`, the count no longer matches, which makes a
  // stretch happen once.
  if (f.kind == HDMI_DDC_OK || g_sink.sent++ != f.at) return;
  if (f.kind == HDMI_DDC_STRETCH) {
    i2c_model_stretch_step(f.stretch);
    return;
  }
  // From here both slaves refuse writes and edid_read gives 0xff; the next plug clears the flag.
  g_sink.gone = true;
  if (f.kind == HDMI_DDC_PULLED) {
    g_sink.pulled = true;
    connect();
  }
}

uint8_t edid_read(void*, bool) {
  // Runs before the gone test, so the byte at which the sink leaves the bus already reads 0xff.
  byte_fault();
  if (g_sink.gone) return 0xff;
  // Segment 1 with offset 0x80 gives 1 * 256 + 128 = 384, the start of the fourth 128-byte block.
  // The offset wraps inside its segment, so a read past 0xff returns to the segment's start and
  // does not enter the next. Beyond the image the bus reads 0xff.
  size_t at = g_sink.segment * SEGMENT_BYTES + (g_sink.offset & 0xff);
  g_sink.offset = (g_sink.offset + 1) & 0xff;
  return at < g_sink.edid.size() ? g_sink.edid[at] : 0xff;
}
void edid_stop(void*) { g_sink.segment = 0; }
const i2c_slave_ops g_edid_ops = {edid_start, edid_write, edid_read, edid_stop};

// ---- The television on the CEC bus ----
void tv_send(uint8_t dest, std::vector<uint8_t> body) {
  // The header holds the sender in the high four bits and the receiver in the low: from 0 to 4 is
  // 0x04.
  body.insert(body.begin(), static_cast<uint8_t>(TV << 4 | dest));
  // The event outlives this call, so it gets its own heap copy, which the callback deletes whether
  // or not the frame is sent.
  auto* copy = new std::vector<uint8_t>(std::move(body));
  sim_schedule_in(
      TV_ANSWER_NS,
      [](void* ctx, uint64_t) {
        auto* b = static_cast<std::vector<uint8_t>*>(ctx);
        // Checked again when the event falls due, since the sink may have been unplugged during
        // the delay.
        if (g_sink.plugged && g_sink.cec) hdmi_model_cec_send(*b);
        delete b;
      },
      copy);
}

std::string text_of(const std::vector<uint8_t>& b, size_t from) {
  std::string s;
  for (size_t i = from; i < b.size(); i++) s += static_cast<char>(b[i]);
  return s;
}

void tv_hears(void*, const hdmi_cec_frame& f) {
  if (f.bytes.size() < 2) return;   // a poll
  uint8_t from = f.bytes[0] >> 4, dest = f.bytes[0] & 0xf, op = f.bytes[1];
  // Frames from the television's own address and those meant for another device change nothing and
  // get no answer.
  if (from == TV || (dest != TV && dest != BROADCAST)) return;
  hdmi_sink_tv_state& tv = g_sink.tv;
  // Operand 1 is the first byte after the opcode; an operand the frame lacks reads as 0. Active
  // Source with operands 10 00 gives 0x1000, physical address 1.0.0.0.
  auto operand = [&](size_t i) { return f.bytes.size() > 1 + i ? f.bytes[1 + i] : 0; };
  switch (op) {
    case 0x04:   // Image View On
    case 0x0d:   // Text View On
      tv.on = true;
      break;
    // Only the television's CEC power state changes; receiver sense follows hdmi_sink_standby
    // instead.
    case 0x36: tv.on = false; break;   // Standby
    case 0x82: tv.active_source = static_cast<uint16_t>(operand(1) << 8 | operand(2)); break;
    case 0x84:   // Report Physical Address: a new device; the television asks its name
      tv_send(from, {0x46});
      break;
    case 0x47: tv.osd_name = text_of(f.bytes, 2); break;
    // The text starts one byte later than in the OSD name, after the display control operand.
    case 0x64: tv.osd_string = text_of(f.bytes, 3); break;
    case 0x0a: tv.record_status = operand(1); break;
    case 0x1b: tv.deck_status = operand(1); break;
    case 0x90: tv.power_status = operand(1); break;
    case 0x8e: tv.menu_status = operand(1); break;
    case 0x8f: tv_send(from, {0x90, static_cast<uint8_t>(tv.on ? 0 : 1)}); break;
    case 0x83: tv_send(BROADCAST, {0x84, 0x00, 0x00, 0x00}); break;
    case 0x46: tv_send(from, {0x47, 'T', 'V'}); break;
    case 0x91: tv_send(BROADCAST, {0x32, 'e', 'n', 'g'}); break;
    case 0x8c: tv_send(BROADCAST, {0x87, 0x00, 0x00, 0x01}); break;
    case 0x00:   // Feature Abort
    case 0x32:
    case 0x87:
    case 0x0f:   // Record TV Screen: the television has nothing to record from
      break;
    default:
      // A broadcast is never refused. Feature Abort itself is taken silently above, as answering
      // one could start an endless exchange.
      if (dest == TV) tv_send(from, {0x00, op, 0x00});   // <Feature Abort> "unrecognized opcode"
      break;
  }
}

// ---- Verbs ----
bool plug_verb(const std::string& args, std::string* error) {
  char path[512] = {}, extra[2] = {};
  // The second field is there to catch a further word: exactly one conversion means one path and
  // nothing after it.
  if (sscanf(args.c_str(), "%511s %1s", path, extra) != 1) {
    *error = "hdmi_plug wants FILE (an E-EDID image)";
    return false;
  }
  FILE* f = fopen(path, "rb");
  if (!f) {
    *error = std::string("cannot open ") + path;
    return false;
  }
  std::vector<uint8_t> edid;
  int c;
  while ((c = fgetc(f)) != EOF && edid.size() <= 256 * SEGMENT_BYTES) edid.push_back(static_cast<uint8_t>(c));
  fclose(f);
  // The loop above stops one byte past the limit of 256 segments (65536 bytes), enough to tell an
  // oversized file from a full one.
  if (edid.empty() || edid.size() % 128 != 0 || edid.size() > 256 * SEGMENT_BYTES) {
    *error = std::string(path) + " is no E-EDID image (128 bytes a block)";
    return false;
  }
  if (!board_verb_checking()) hdmi_sink_plug(edid);
  return true;
}
bool unplug_verb(const std::string& args, std::string* error) {
  if (!args.empty()) {
    *error = "takes no arguments";
    return false;
  }
  if (!board_verb_checking()) hdmi_sink_unplug();
  return true;
}
bool standby_verb(const std::string& args, std::string* error) {
  if (args != "on" && args != "off") {
    *error = "hdmi_standby wants on|off";
    return false;
  }
  if (!board_verb_checking()) hdmi_sink_standby(args == "on");
  return true;
}
bool cec_tv_verb(const std::string& args, std::string* error) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < args.size()) {
    size_t j = args.find(' ', i);
    if (j == std::string::npos) j = args.size();
    if (j > i) words.push_back(args.substr(i, j - i));
    i = j + 1;
  }
  // At most 16 words: the destination and 15 bytes. With the header put in front, that makes 16
  // bytes, the longest CEC frame.
  if (words.size() < 2 || words.size() > 16) {
    *error = "cec_tv wants DEST OPCODE [OPERAND...] (hex; DEST cam for the camera)";
    return false;
  }
  std::vector<uint8_t> body;
  for (size_t k = 1; k < words.size(); k++) {
    char* end = nullptr;
    unsigned long v = strtoul(words[k].c_str(), &end, 16);
    if (*end || v > 0xff) {
      *error = "'" + words[k] + "' is no hex byte";
      return false;
    }
    body.push_back(static_cast<uint8_t>(v));
  }
  bool cam = words[0] == "cam";
  unsigned long dest = 0;
  if (!cam) {
    char* end = nullptr;
    dest = strtoul(words[0].c_str(), &end, 16);
    if (*end || dest > 0xf) {
      *error = "'" + words[0] + "' is no logical address (0-f or cam)";
      return false;
    }
  }
  if (board_verb_checking()) return true;
  // The camera's address is looked up only when the verb runs, as the camera claims it during the
  // run. If that is 4, "cec_tv cam 44 41" sends 04 44 41.
  uint8_t d = cam ? hdmi_model_cec_own_address() : static_cast<uint8_t>(dest);
  body.insert(body.begin(), static_cast<uint8_t>(TV << 4 | d));
  // Without a plugged CEC sink the frame is dropped and the verb still succeeds.
  if (g_sink.plugged && g_sink.cec) hdmi_model_cec_send(body);
  return true;
}

}   // namespace

void hdmi_sink_attach() {
  g_sink = sink{};
  g_next_faults = hdmi_sink_ddc_faults{};
  hdmi_sink_register_verbs();
}

void hdmi_sink_register_verbs() {
  board_register_verb("hdmi_plug", plug_verb, "FILE: an HDMI sink with this E-EDID image is plugged in");
  board_register_verb("hdmi_unplug", unplug_verb, "   the HDMI sink is unplugged");
  board_register_verb("hdmi_standby", standby_verb, "on|off: the HDMI sink's receiver powers down or up");
  board_register_verb("cec_tv", cec_tv_verb, "DEST OPCODE [OPERAND...]: the television sends a CEC frame (hex)");
}

// Unplugs an earlier sink first, so the slaves are not added twice, and starts the television's
// state and the fault count afresh. The standby flag carries over: a sink plugged in while in
// standby raises hot-plug without receiver sense.
void hdmi_sink_plug(const std::vector<uint8_t>& edid, bool cec) {
  if (g_sink.plugged) hdmi_sink_unplug();
  g_sink.edid = edid;
  g_sink.plugged = true;
  g_sink.cec = cec;
  g_sink.tv = hdmi_sink_tv_state{};
  g_sink.faults = g_next_faults;
  g_sink.sent = 0;
  g_sink.gone = g_sink.pulled = false;
  if (!g_sink.faults.no_segment_pointer)
    i2c_bus_add_slave(HDMI_SINK_DDC_BUS, HDMI_SINK_SEGMENT_ADDR7, &g_seg_ops, nullptr);
  i2c_bus_add_slave(HDMI_SINK_DDC_BUS, HDMI_SINK_EDID_ADDR7, &g_edid_ops, nullptr);
  if (cec) hdmi_model_cec_add_device(TV, tv_hears, nullptr);
  // Last, so that the EDID and CEC devices are already on their buses when the source sees
  // hot-plug.
  connect();
}

// Does nothing when no sink is plugged in. What the television learned stays readable until the
// next plug.
void hdmi_sink_unplug() {
  if (!g_sink.plugged) return;
  g_sink.plugged = false;
  i2c_bus_remove_slave(HDMI_SINK_DDC_BUS, HDMI_SINK_SEGMENT_ADDR7);
  i2c_bus_remove_slave(HDMI_SINK_DDC_BUS, HDMI_SINK_EDID_ADDR7);
  if (g_sink.cec) hdmi_model_cec_remove_device(TV);
  connect();
}

bool hdmi_sink_plugged() { return g_sink.plugged; }
void hdmi_sink_set_ddc_faults(const hdmi_sink_ddc_faults& faults) { g_next_faults = faults; }
void hdmi_sink_standby(bool standby) {
  g_sink.standby = standby;
  connect();
}
// A reference to the live state: later frames and the next plug change what it shows.
const hdmi_sink_tv_state& hdmi_sink_tv() { return g_sink.tv; }
