#include "usb_redir.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <usbredirparser.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <vector>

#include "chips/usb_host.h"
#include "sim.h"

namespace {

// A bulk or interrupt transfer the peer waits on; the head of each endpoint's queue moves.
struct pending {
  uint64_t id = 0;
  uint8_t ep = 0;
  bool interrupt = false;
  std::vector<uint8_t> data;   // IN: the room asked for; OUT: the bytes to send
  uint32_t done = 0;
};

// A stream the device feeds the peer unasked: isochronous or interrupt IN, one transaction every
// 'every' (micro)frames.
struct stream {
  uint8_t ep = 0;
  bool iso = true;
  uint32_t every = 1;
  uint16_t room = 0;   // the most one transaction may bring
};

struct redir {
  int fd = -1;
  usbredirparser* parser = nullptr;
  bool closed = false;      // the peer's end of the socket is gone
  bool hello = false;       // the peer has said hello
  bool connected = false;   // the peer was told of the device
  usb_host_device dev;
  uint8_t configuration = 0;
  std::map<uint8_t, uint8_t> alt;   // interface -> alternate setting
  std::map<uint8_t, std::deque<pending>> queues;
  std::map<uint8_t, stream> streams;
  uint64_t stream_id = 0;
  bool refuse = false;    // every control request is stalled
  bool refused = false;   // one has been
};
redir g;

void say(const char* what) { fprintf(stderr, "usb-redir: %s at %.6f s\n", what, sim_now() / 1e9); }

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint8_t status_of(int r) {
  if (r == USB_HOST_STALL) return usb_redir_stall;
  if (r == USB_HOST_TIMEOUT) return usb_redir_timeout;
  return r < 0 ? usb_redir_ioerror : usb_redir_success;
}

// The endpoint table's index of an address: OUT 0-15, IN 16-31.
int ep_index(uint8_t ep) { return ((ep & 0x80) >> 3) | (ep & 0x0f); }

// The interfaces and endpoints of the configuration as the alternates now chosen make them.
void send_infos() {
  usb_redir_interface_info_header ifs = {};
  usb_redir_ep_info_header eps = {};
  memset(eps.type, usb_redir_type_invalid, sizeof eps.type);
  eps.type[0] = eps.type[16] = usb_redir_type_control;
  eps.max_packet_size[0] = eps.max_packet_size[16] = g.dev.device.size() > 7 ? g.dev.device[7] : 64;
  const std::vector<uint8_t>& c = g.dev.config;
  bool in_alt = false;
  uint8_t number = 0;
  for (size_t i = 0; g.configuration && i + 2 <= c.size() && c[i] >= 2; i += c[i]) {
    if (c[i + 1] == 4 && i + 9 <= c.size()) {
      number = c[i + 2];
      in_alt = c[i + 3] == g.alt[number];
      if (in_alt && ifs.interface_count < 32) {
        uint32_t n = ifs.interface_count++;
        ifs.interface[n] = number;
        ifs.interface_class[n] = c[i + 5];
        ifs.interface_subclass[n] = c[i + 6];
        ifs.interface_protocol[n] = c[i + 7];
      }
    } else if (c[i + 1] == 5 && i + 7 <= c.size() && in_alt) {
      int x = ep_index(c[i + 2]);
      eps.type[x] = c[i + 3] & 3;
      eps.interval[x] = c[i + 6];
      eps.interface[x] = number;
      eps.max_packet_size[x] = get16(&c[i + 4]);
    }
  }
  usbredirparser_send_interface_info(g.parser, &ifs);
  usbredirparser_send_ep_info(g.parser, &eps);
}

// The endpoint's descriptor in the alternates now chosen (null when there is none).
const uint8_t* endpoint(uint8_t ep) {
  const std::vector<uint8_t>& c = g.dev.config;
  bool in_alt = false;
  for (size_t i = 0; i + 2 <= c.size() && c[i] >= 2; i += c[i]) {
    if (c[i + 1] == 4 && i + 9 <= c.size()) in_alt = c[i + 3] == g.alt[c[i + 2]];
    if (c[i + 1] == 5 && i + 7 <= c.size() && in_alt && c[i + 2] == ep) return &c[i];
  }
  return nullptr;
}

// The peer is told of the device once it has been enumerated, as a host's kernel has done with a
// device before it is handed over.
void connect_device() {
  std::string error;
  if (!usb_host_enumerate(&g.dev, &error)) {
    fprintf(stderr, "usb-redir: the enumeration failed (%s) at %.6f s\n", error.c_str(), sim_now() / 1e9);
    return;
  }
  g.configuration = g.dev.config.size() > 5 ? g.dev.config[5] : 1;
  g.alt.clear();
  send_infos();
  usb_redir_device_connect_header h = {};
  h.speed = g.dev.speed == UDC_BUS_FULL ? usb_redir_speed_full : usb_redir_speed_high;
  h.device_class = g.dev.device[4];
  h.device_subclass = g.dev.device[5];
  h.device_protocol = g.dev.device[6];
  h.vendor_id = get16(&g.dev.device[8]);
  h.product_id = get16(&g.dev.device[10]);
  h.device_version_bcd = get16(&g.dev.device[12]);
  usbredirparser_send_device_connect(g.parser, &h);
  g.connected = true;
  char text[160];
  snprintf(text, sizeof text, "device %04x:%04x \"%s\" connected at %s speed", h.vendor_id, h.product_id,
           g.dev.product.c_str(), h.speed == usb_redir_speed_high ? "high" : "full");
  say(text);
}

// What the peer waits on is answered as cancelled when the device goes.
void drop_transfers(uint8_t status) {
  for (auto& [ep, q] : g.queues)
    for (pending& p : q) {
      if (p.interrupt) {
        usb_redir_interrupt_packet_header h = {ep, status, 0};
        usbredirparser_send_interrupt_packet(g.parser, p.id, &h, nullptr, 0);
      } else {
        usb_redir_bulk_packet_header h = {ep, status, 0, 0, 0};
        usbredirparser_send_bulk_packet(g.parser, p.id, &h, nullptr, 0);
      }
    }
  g.queues.clear();
  g.streams.clear();
}

void disconnect_device() {
  drop_transfers(usb_redir_ioerror);
  usbredirparser_send_device_disconnect(g.parser);
  g.connected = false;
  say("device disconnected");
}

// The steps of the head transfer of each endpoint; a finished one is answered.
void step_transfers() {
  for (auto& [ep, q] : g.queues) {
    if (q.empty()) continue;
    pending& p = q.front();
    bool in = (ep & 0x80) != 0;
    uint32_t len = static_cast<uint32_t>(p.data.size());
    int r = in ? usb_host_in_step(ep, p.data.data(), len, &p.done) : usb_host_out_step(ep, p.data.data(), len, &p.done);
    if (r == USB_HOST_AGAIN) continue;
    uint32_t moved = r > 0 ? static_cast<uint32_t>(r) : 0;
    uint8_t* data = in ? p.data.data() : nullptr;
    int data_len = in ? static_cast<int>(moved) : 0;
    if (p.interrupt) {
      usb_redir_interrupt_packet_header h = {ep, status_of(r), static_cast<uint16_t>(moved)};
      usbredirparser_send_interrupt_packet(g.parser, p.id, &h, data, data_len);
    } else {
      usb_redir_bulk_packet_header h = {ep, status_of(r), static_cast<uint16_t>(moved), 0,
                                        static_cast<uint16_t>(moved >> 16)};
      usbredirparser_send_bulk_packet(g.parser, p.id, &h, data, data_len);
    }
    q.pop_front();
  }
}

// Each stream due in this (micro)frame makes its transaction; what it brings goes to the peer.
void serve_streams(uint32_t frame) {
  std::vector<uint8_t> buf;
  for (auto& [ep, s] : g.streams) {
    if (frame % s.every) continue;
    buf.resize(s.room);
    uint32_t got = 0;
    int r;
    if (s.iso) {
      r = usb_host_iso_in_now(frame, ep, buf.data(), s.room);
    } else {
      r = usb_host_in_step(ep, buf.data(), s.room, &got);
      if (r == USB_HOST_AGAIN) continue;
    }
    uint16_t n = r > 0 ? static_cast<uint16_t>(r) : 0;
    if (s.iso) {
      usb_redir_iso_packet_header h = {ep, status_of(r), n};
      usbredirparser_send_iso_packet(g.parser, g.stream_id++, &h, buf.data(), n);
    } else {
      usb_redir_interrupt_packet_header h = {ep, status_of(r), n};
      usbredirparser_send_interrupt_packet(g.parser, g.stream_id++, &h, buf.data(), n);
    }
  }
}

void start_stream(uint8_t ep, bool iso) {
  const uint8_t* d = endpoint(ep);
  if (!d) return;
  stream s;
  s.ep = ep;
  s.iso = iso;
  uint16_t mp = get16(d + 4);
  s.room = static_cast<uint16_t>((mp & 0x7ff) * (((mp >> 11) & 3) + 1));
  // The service interval in (micro)frames: 2^(bInterval-1) for isochronous and high-speed interrupt
  // endpoints, bInterval frames for full-speed interrupt ones.
  uint8_t interval = d[6] ? d[6] : 1;
  if (iso || g.dev.speed != UDC_BUS_FULL)
    s.every = 1u << (interval > 16 ? 15 : interval - 1);
  else
    s.every = interval;
  g.streams[ep] = s;
}

// The parser's callbacks.
int on_read(void*, uint8_t* data, int count) {
  ssize_t n = recv(g.fd, data, static_cast<size_t>(count), MSG_DONTWAIT);
  if (n > 0) return static_cast<int>(n);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  g.closed = true;
  return -1;
}

int on_write(void*, uint8_t* data, int count) {
  ssize_t n = send(g.fd, data, static_cast<size_t>(count), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EINTR) return 0;
  g.closed = true;
  return -1;
}

void on_log(void*, int level, const char* msg) {
  if (level <= usbredirparser_warning) fprintf(stderr, "usb-redir: %s\n", msg);
}

void on_hello(void*, usb_redir_hello_header* h) {
  g.hello = true;
  char text[96];
  snprintf(text, sizeof text, "peer \"%.64s\"", h->version);
  say(text);
}

void on_reset(void*) {
  drop_transfers(usb_redir_cancelled);
  if (!g.connected) return;
  std::string error;
  if (!usb_host_enumerate(&g.dev, &error)) fprintf(stderr, "usb-redir: reset: %s\n", error.c_str());
  g.configuration = g.dev.config.size() > 5 ? g.dev.config[5] : 1;
  g.alt.clear();
}

void on_set_configuration(void*, uint64_t id, usb_redir_set_configuration_header* h) {
  g.streams.clear();
  int r = usb_host_control(0x00, 9, h->configuration, 0, nullptr, 0);
  if (r >= 0) g.configuration = h->configuration, g.alt.clear();
  // The new interfaces and endpoints before the status: the peer takes the endpoints' types from them
  // for the transfers it starts once the status has come.
  send_infos();
  usb_redir_configuration_status_header st = {status_of(r), g.configuration};
  usbredirparser_send_configuration_status(g.parser, id, &st);
}

void on_get_configuration(void*, uint64_t id) {
  usb_redir_configuration_status_header st = {usb_redir_success, g.configuration};
  usbredirparser_send_configuration_status(g.parser, id, &st);
}

void on_set_alt_setting(void*, uint64_t id, usb_redir_set_alt_setting_header* h) {
  // The interface's streams end with its alternate.
  for (auto it = g.streams.begin(); it != g.streams.end();) {
    const std::vector<uint8_t>& c = g.dev.config;
    bool of_interface = false, in_alt = false;
    for (size_t i = 0; i + 2 <= c.size() && c[i] >= 2; i += c[i]) {
      if (c[i + 1] == 4 && i + 9 <= c.size()) in_alt = c[i + 2] == h->interface && c[i + 3] == g.alt[h->interface];
      if (c[i + 1] == 5 && in_alt && c[i + 2] == it->first) of_interface = true;
    }
    it = of_interface ? g.streams.erase(it) : std::next(it);
  }
  int r = usb_host_control(0x01, 11, h->alt, h->interface, nullptr, 0);
  if (r >= 0) g.alt[h->interface] = h->alt;
  send_infos();
  usb_redir_alt_setting_status_header st = {status_of(r), h->interface, g.alt[h->interface]};
  usbredirparser_send_alt_setting_status(g.parser, id, &st);
}

void on_get_alt_setting(void*, uint64_t id, usb_redir_get_alt_setting_header* h) {
  usb_redir_alt_setting_status_header st = {usb_redir_success, h->interface, g.alt[h->interface]};
  usbredirparser_send_alt_setting_status(g.parser, id, &st);
}

void on_start_iso_stream(void*, uint64_t id, usb_redir_start_iso_stream_header* h) {
  start_stream(h->endpoint, true);
  usb_redir_iso_stream_status_header st = {
      static_cast<uint8_t>(g.streams.count(h->endpoint) ? usb_redir_success : usb_redir_inval), h->endpoint};
  usbredirparser_send_iso_stream_status(g.parser, id, &st);
}

void on_stop_iso_stream(void*, uint64_t id, usb_redir_stop_iso_stream_header* h) {
  g.streams.erase(h->endpoint);
  usb_redir_iso_stream_status_header st = {usb_redir_success, h->endpoint};
  usbredirparser_send_iso_stream_status(g.parser, id, &st);
}

void on_start_interrupt_receiving(void*, uint64_t id, usb_redir_start_interrupt_receiving_header* h) {
  start_stream(h->endpoint, false);
  usb_redir_interrupt_receiving_status_header st = {
      static_cast<uint8_t>(g.streams.count(h->endpoint) ? usb_redir_success : usb_redir_inval), h->endpoint};
  usbredirparser_send_interrupt_receiving_status(g.parser, id, &st);
}

void on_stop_interrupt_receiving(void*, uint64_t id, usb_redir_stop_interrupt_receiving_header* h) {
  g.streams.erase(h->endpoint);
  usb_redir_interrupt_receiving_status_header st = {usb_redir_success, h->endpoint};
  usbredirparser_send_interrupt_receiving_status(g.parser, id, &st);
}

// The device has no bulk streams (a USB 3 feature).
void on_alloc_bulk_streams(void*, uint64_t id, usb_redir_alloc_bulk_streams_header* h) {
  usb_redir_bulk_streams_status_header st = {h->endpoints, 0, usb_redir_inval};
  usbredirparser_send_bulk_streams_status(g.parser, id, &st);
}

void on_free_bulk_streams(void*, uint64_t id, usb_redir_free_bulk_streams_header* h) {
  usb_redir_bulk_streams_status_header st = {h->endpoints, 0, usb_redir_success};
  usbredirparser_send_bulk_streams_status(g.parser, id, &st);
}

void on_cancel(void*, uint64_t id) {
  for (auto& [ep, q] : g.queues)
    for (auto it = q.begin(); it != q.end(); ++it) {
      if (it->id != id) continue;
      if (it->interrupt) {
        usb_redir_interrupt_packet_header h = {ep, usb_redir_cancelled, 0};
        usbredirparser_send_interrupt_packet(g.parser, id, &h, nullptr, 0);
      } else {
        usb_redir_bulk_packet_header h = {ep, usb_redir_cancelled, 0, 0, 0};
        usbredirparser_send_bulk_packet(g.parser, id, &h, nullptr, 0);
      }
      q.erase(it);
      return;
    }
}

void on_control(void*, uint64_t id, usb_redir_control_packet_header* h, uint8_t* data, int data_len) {
  bool in = (h->endpoint & 0x80) != 0;
  std::vector<uint8_t> buf(h->length);
  if (!in && data) memcpy(buf.data(), data, std::min<size_t>(buf.size(), static_cast<size_t>(data_len)));
  if (data) usbredirparser_free_packet_data(g.parser, data);
  if (g.refuse && !g.refused) say("the peer's control requests refused");
  g.refused |= g.refuse;
  int r = g.refuse ? USB_HOST_STALL
                   : usb_host_control(h->requesttype, h->request, h->value, h->index, buf.data(), h->length);
  usb_redir_control_packet_header reply = *h;
  reply.status = status_of(r);
  reply.length = static_cast<uint16_t>(r > 0 ? r : 0);
  usbredirparser_send_control_packet(g.parser, id, &reply, in ? buf.data() : nullptr, in ? reply.length : 0);
}

void queue_transfer(uint64_t id, uint8_t ep, bool interrupt, uint32_t length, uint8_t* data, int data_len) {
  pending p;
  p.id = id;
  p.ep = ep;
  p.interrupt = interrupt;
  if (ep & 0x80)
    p.data.resize(length);
  else if (data)
    p.data.assign(data, data + data_len);
  if (data) usbredirparser_free_packet_data(g.parser, data);
  g.queues[ep].push_back(std::move(p));
}

void on_bulk(void*, uint64_t id, usb_redir_bulk_packet_header* h, uint8_t* data, int data_len) {
  queue_transfer(id, h->endpoint, false, h->length | static_cast<uint32_t>(h->length_high) << 16, data, data_len);
}

void on_interrupt(void*, uint64_t id, usb_redir_interrupt_packet_header* h, uint8_t* data, int data_len) {
  queue_transfer(id, h->endpoint, true, h->length, data, data_len);
}

void on_iso(void*, uint64_t id, usb_redir_iso_packet_header* h, uint8_t* data, int data_len) {
  // An isochronous OUT packet goes in the next (micro)frame; its answer only says it went.
  int r = usb_host_iso_out(h->endpoint, data, static_cast<uint32_t>(data_len));
  if (data) usbredirparser_free_packet_data(g.parser, data);
  usb_redir_iso_packet_header reply = {h->endpoint, status_of(r), static_cast<uint16_t>(r > 0 ? r : 0)};
  usbredirparser_send_iso_packet(g.parser, id, &reply, nullptr, 0);
}

bool open_socket(const std::string& path, std::string* error) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return *error = "usbredir socket path too long: " + path, false;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  g.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (g.fd < 0 || connect(g.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = "usbredir socket " + path + ": " + strerror(errno);
    if (g.fd >= 0) close(g.fd);
    g.fd = -1;
    return false;
  }
  return true;
}

void make_parser() {
  usbredirparser* p = g.parser = usbredirparser_create();
  p->log_func = on_log;
  p->read_func = on_read;
  p->write_func = on_write;
  p->hello_func = on_hello;
  p->reset_func = on_reset;
  p->set_configuration_func = on_set_configuration;
  p->get_configuration_func = on_get_configuration;
  p->set_alt_setting_func = on_set_alt_setting;
  p->get_alt_setting_func = on_get_alt_setting;
  p->start_iso_stream_func = on_start_iso_stream;
  p->stop_iso_stream_func = on_stop_iso_stream;
  p->start_interrupt_receiving_func = on_start_interrupt_receiving;
  p->stop_interrupt_receiving_func = on_stop_interrupt_receiving;
  p->alloc_bulk_streams_func = on_alloc_bulk_streams;
  p->free_bulk_streams_func = on_free_bulk_streams;
  p->cancel_data_packet_func = on_cancel;
  p->control_packet_func = on_control;
  p->bulk_packet_func = on_bulk;
  p->iso_packet_func = on_iso;
  p->interrupt_packet_func = on_interrupt;
  uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
  for (int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_ep_info_max_packet_size, usb_redir_cap_64bits_ids,
                  usb_redir_cap_32bits_bulk_length})
    usbredirparser_caps_set_cap(caps, cap);
  char version[] = "camsim";
  usbredirparser_init(p, version, caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
}

}   // namespace

bool usb_redir_serve(const std::string& path, unsigned long long until, bool refuse, std::string* error) {
  if (!open_socket(path, error)) return false;
  g.refuse = refuse;
  make_parser();
  usb_host_open(usb_host_options{});
  say("serving");
  // Once the peer has the device, the board keeps to the wall clock, as the peer does: while it is
  // ahead, the server waits on the socket. Before, nothing on the far end waits on it: the board runs
  // as fast as it can. (The board's own real-time mode paces each run from its start: a run a
  // microframe long would lose the loop's own time at each one.)
  bool paced = false;
  auto wall_start = std::chrono::steady_clock::now();
  sim_time_t sim_start = sim_now();
  while (sim_now() < until && !g.closed) {
    bool attached = udc_bus_attached();
    if (g.hello && !g.connected && attached) connect_device();
    if (g.connected && !attached) disconnect_device();
    if (g.connected && !paced) paced = true, wall_start = std::chrono::steady_clock::now(), sim_start = sim_now();
    int64_t wall =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wall_start).count();
    int64_t ahead = paced ? static_cast<int64_t>(sim_now() - sim_start) - wall : 0;
    timespec wait = {0, 0};
    if (ahead > static_cast<int64_t>(SIM_MS / 2)) wait = {ahead / 1000000000, ahead % 1000000000};
    pollfd pf = {g.fd, POLLIN, 0};
    if (ppoll(&pf, 1, &wait, nullptr) > 0 && usbredirparser_do_read(g.parser) != 0) g.closed = true;
    if (g.connected) step_transfers();
    bool busy = !g.streams.empty();
    for (auto& [ep, q] : g.queues) busy |= !q.empty();
    // A host with work polls every (micro)frame; an idle one looks at the socket once a millisecond.
    uint32_t before = static_cast<uint32_t>(sim_now() / (125 * SIM_US));
    if (busy) {
      uint32_t frame = usb_host_next_frame();
      if (g.connected) serve_streams(frame);
    } else {
      usb_host_run_for(SIM_MS);
    }
    if (usbredirparser_has_data_to_write(g.parser) && usbredirparser_do_write(g.parser) < 0) g.closed = true;
    // The board ran no further: its run has ended for good.
    if (static_cast<uint32_t>(sim_now() / (125 * SIM_US)) == before && sim_now() < until) break;
  }
  if (g.closed) say("the peer closed the socket");
  if (!g.closed && usbredirparser_has_data_to_write(g.parser)) usbredirparser_do_write(g.parser);
  usbredirparser_destroy(g.parser);
  close(g.fd);
  usb_host_close();
  return true;
}
