// The TAP connection: a host thread reads frames from the device and pushes each, with its length,
// on the board's Ethernet channel; the controller's frames are written back to the device one by one.
#include "hostnet.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "hostio.h"
#include "soc/eth.h"

namespace {

constexpr size_t FRAME_MAX = 1514;

void to_tap(void* ctx, const uint8_t* data, size_t len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(ctx));
  if (len < 2) return;
  size_t n = size_t(data[0]) | size_t(data[1]) << 8;
  if (n + 2 > len) return;
  (void)!write(fd, data + 2, n);
}

void from_tap(int fd) {
  uint8_t buf[2 + 65536];
  for (;;) {
    ssize_t n = read(fd, buf + 2, sizeof buf - 2);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (size_t(n) > FRAME_MAX) continue;   // the controller takes no jumbo frames
    buf[0] = uint8_t(n);
    buf[1] = uint8_t(n >> 8);
    hostio_push(HOSTIO_ETH, buf, size_t(n) + 2);
  }
}

}   // namespace

bool hostnet_open_tap(const std::string& name, std::string* error) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot open /dev/net/tun: ") + strerror(errno);
    return false;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    *error = "cannot attach to TAP device " + name + ": " + strerror(errno);
    close(fd);
    return false;
  }
  hostio_set_tx_sink(HOSTIO_ETH, to_tap, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  eth_model_set_link(true);
  std::thread(from_tap, fd).detach();
  return true;
}
