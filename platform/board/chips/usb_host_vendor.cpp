/*
 * Plays the host's side of two request protocols that share one bulk pair. usb_host_file_serve
 * polls through usb_host_bitstream_command, splits each reply into an operation code and two
 * operands, and passes them to serve, which moves the data that operation calls for and logs it.
 * Open files live in the server's handle map between polls, so a handle given out by serve_open is
 * looked up again by later operations. usb_host_aaa_command is separate: it runs one whole
 * exchange per call and keeps nothing afterwards.
 */
#include "usb_host_vendor.h"

#include <cstring>

namespace {

constexpr uint32_t SIGNATURE = 0x55434d44, REPLY_MAGIC = 0x55525350, POLL = 0x1000f;
constexpr uint32_t NO_HANDLE = 0xffffffffu;

// Shifting fixes the wire order as least significant byte first whatever the host's own order:
// 0x55434d44 goes out as 44 4d 43 55.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The top byte is widened to unsigned before its shift, since 0x80 or more shifted by 24 would not
// fit an int.
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// A plain name inside the server's directory: no path, nothing hidden above it.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The open's steps after its reply: the name (16 bytes), an acknowledgement, the handle, another.
int serve_open(const usb_host_device& dev, usb_host_file_server* s, uint8_t mode) {
  uint8_t name[16] = {}, ack[32] = {'A', 'C', 'K'}, handle[4];
  int r = usb_host_bulk_in(dev.bulk_in, name, sizeof name);
  if (r < 0) return r;
  // A name that fills all 16 bytes has no terminator, so the length is bounded by the field.
  std::string n(reinterpret_cast<char*>(name), strnlen(reinterpret_cast<char*>(name), sizeof name));
  if ((r = usb_host_bulk_out(dev.bulk_out, ack, sizeof ack)) < 0) return r;
  FILE* f = nullptr;
  if (plain_name(n) && (mode == 'r' || mode == 'w')) f = fopen((s->root + "/" + n).c_str(), mode == 'r' ? "rb" : "wb");
  // A refused or failed open uses up no handle number, and the exchange still runs to its end with
  // NO_HANDLE as the answer.
  uint32_t h = f ? s->next_handle++ : NO_HANDLE;
  if (f) s->files[h] = f;
  s->served.push_back("open " + n + " " + std::string(1, static_cast<char>(mode)) + " " + std::to_string(h));
  put32(handle, h);
  if ((r = usb_host_bulk_out(dev.bulk_out, handle, sizeof handle)) < 0) return r;
  return usb_host_bulk_out(dev.bulk_out, ack, sizeof ack);
}

FILE* file_of(usb_host_file_server* s, uint32_t h) {
  auto it = s->files.find(h);
  return it == s->files.end() ? nullptr : it->second;
}

// One pending operation's data phase, from its reply.
int serve(const usb_host_device& dev, usb_host_file_server* s, uint32_t code, uint32_t a, uint32_t b) {
  std::string line;
  // For an open, 'a' is the mode and not a handle: 'r' is 114, which could match an open file.
  FILE* f = code == 1 ? nullptr : file_of(s, a);
  int r = 0;
  switch (code) {
    case 1: return serve_open(dev, s, static_cast<uint8_t>(a));
    case 2: {   // the camera writes
      std::vector<uint8_t> data(b);
      // The data is taken even when the handle is unknown, so the bulk pipe stays in step with the
      // camera.
      r = usb_host_bulk_in(dev.bulk_in, data.data(), b);
      if (r > 0 && f) fwrite(data.data(), 1, static_cast<size_t>(r), f);
      line = "write " + std::to_string(a) + " " + std::to_string(r);
      break;
    }
    case 3:
    case 7: {   // the camera reads: past the file's end it gets zeros
      std::vector<uint8_t> data(b, 0);
      // With b = 512 and 100 bytes left in the file, 512 bytes go out, the last 412 zero, and the
      // log line says 100.
      size_t got = f ? fread(data.data(), 1, b, f) : 0;
      r = usb_host_bulk_out(dev.bulk_out, data.data(), b);
      line = std::string(code == 3 ? "read " : "read2 ") + std::to_string(a) + " " + std::to_string(got);
      break;
    }
    case 4:
      if (f) fclose(f), s->files.erase(a);
      line = "close " + std::to_string(a);
      break;
    case 5: {
      uint8_t size[8] = {};
      if (f) {
        // The position is put back after measuring, so a size query between two reads does not
        // disturb them.
        long at = ftell(f);
        fseek(f, 0, SEEK_END);
        put32(size, static_cast<uint32_t>(ftell(f)));
        fseek(f, at, SEEK_SET);
      }
      r = usb_host_bulk_out(dev.bulk_out, size, sizeof size);
      line = "size " + std::to_string(a) + " " + std::to_string(get32(size));
      break;
    }
    case 6:   // the command carries no position: back to the start
      if (f) fseek(f, 0, SEEK_SET);
      line = "seek " + std::to_string(a);
      break;
    // An unknown code moves no data and leaves no log line; the caller simply polls again.
    default: return 0;
  }
  s->served.push_back(line);
  return r < 0 ? r : 0;
}

}   // namespace

usb_host_file_server::~usb_host_file_server() {
  for (auto& [h, f] : files) fclose(f);
}

int usb_host_bitstream_command(const usb_host_device& dev, uint32_t code, uint8_t reply[16], const uint32_t params[6],
                               uint32_t length) {
  // Six parameters end at byte 32; the rest stays zero, so a longer 'length' sends zeros, up to 64
  // bytes.
  uint8_t block[64] = {};
  put32(block, SIGNATURE);
  put32(block + 4, code);
  for (int i = 0; params && i < 6; i++) put32(block + 8 + 4 * i, params[i]);
  int r = usb_host_bulk_out(dev.bulk_out, block, length > sizeof block ? sizeof block : length);
  if (r < 0) return r;
  return usb_host_bulk_in(dev.bulk_in, reply, 16);
}

int usb_host_file_serve(const usb_host_device& dev, usb_host_file_server* server, const std::function<bool()>& done,
                        sim_time_t limit) {
  sim_time_t end = sim_now() + limit;
  while (sim_now() < end) {
    uint8_t reply[16];
    int r = usb_host_bitstream_command(dev, POLL, reply);
    if (r < 0) return r;
    // A short reply or one without the magic counts as nothing pending.
    uint32_t code = r == 16 && get32(reply) == REPLY_MAGIC ? get32(reply + 4) : 0;
    if (code) {
      if ((r = serve(dev, server, code, get32(reply + 8), get32(reply + 12))) < 0) return r;
    } else {
      // Asked only when a poll found no operation, so pending operations are served before the
      // loop can end this way.
      if (done()) return 0;
      usb_host_run_for(server->poll_gap);
    }
  }
  return USB_HOST_TIMEOUT;
}

usb_host_aaa_result usb_host_aaa_command(const usb_host_device& dev, uint32_t word, uint32_t arg1, uint32_t arg2,
                                         const std::vector<uint32_t>& sizes, std::vector<usb_host_aaa_phase>* phases,
                                         uint32_t signature) {
  constexpr uint32_t ACK_MAGIC = 0x5552aaaa, VERSION_WORD = 0x53;
  usb_host_aaa_result res;
  uint8_t block[32] = {};
  put32(block, signature);
  put32(block + 4, word);
  put32(block + 8, arg1);
  put32(block + 12, arg2);
  for (size_t i = 0; i < sizes.size() && i < 4; i++) put32(block + 16 + 4 * i, sizes[i]);
  int r = usb_host_bulk_out(dev.bulk_out, block, sizeof block);
  if (r < 0) return res.ack = r, res;
  // The version word gets no acknowledgement, so 'ack' keeps its initial -1 even when the exchange
  // succeeds.
  if (word != VERSION_WORD) {
    uint8_t ack[8] = {};
    r = usb_host_bulk_in(dev.bulk_in, ack, sizeof ack);
    if (r < 0) return res.ack = r, res;
    // A nonzero status, or -1 for a malformed acknowledgement, ends the command before any phase,
    // with reply_bytes still 0.
    res.ack = r == 8 && get32(ack) == ACK_MAGIC ? static_cast<int>(get32(ack + 4)) : -1;
    if (res.ack != 0) return res;
  }
  std::vector<usb_host_aaa_phase> none;
  for (usb_host_aaa_phase& p : phases ? *phases : none) {
    uint32_t n = static_cast<uint32_t>(p.data.size());
    r = p.to_device ? usb_host_bulk_out(dev.bulk_out, p.data.data(), n)
                    : usb_host_bulk_in(dev.bulk_in, p.data.data(), n);
    // A short or failed phase skips the remaining ones, but the reply is still read; phases_done
    // shows how far it got.
    if (r != static_cast<int>(n)) break;
    res.phases_done++;
  }
  uint8_t reply[16] = {};
  res.reply_bytes = usb_host_bulk_in(dev.bulk_in, reply, sizeof reply);
  for (int i = 0; i < 4; i++) res.reply[i] = get32(reply + 4 * i);
  return res;
}
