// The boot loader's network layer over the Ethernet driver: ARP, IPv4 receive checks, ICMP echo,
// UDP with one open port, and the TFTP read client of the network boot. Addresses are held as the
// bytes of a dotted address, first part first (network order).
#pragma once

#include <cstdint>

namespace boot {

constexpr int NET_NO_INTERFACE = -999;

void net_init();
void net_init_from(const uint8_t* table);   // the main flow has the table read already
void net_stop();
int net_wait_link(uint32_t timeout_ms);
int udp_open(const uint8_t* server_ip, uint16_t port);
void udp_close();
int udp_send(uint16_t dest_port, const uint8_t* data, uint32_t length);
int udp_recv(uint16_t* src_port, uint8_t* buffer, uint32_t max, uint32_t timeout_ms);
int net_ping(const uint8_t* ip, uint32_t timeout_ms);
int net_parse_ip(const char* text, uint8_t* out);
int net_parse_mac(const char* text, uint8_t* out);
// cmdline null: the device record's command line, from the table the network boot reads.
int bld_netboot(const char* cmdline);

// The Internet checksum of n bytes (0 over a header whose checksum field is right), and UDP's over the
// pseudo-header of the two addresses, the header and payload of len bytes (0 is sent as all ones).
uint16_t ip_checksum(const uint8_t* p, uint32_t n);
uint16_t udp_checksum(const uint8_t* src, const uint8_t* dst, const uint8_t* udp, uint32_t len);

// The Ethernet controller's interrupt (line 27), served by the boot loader's interrupt vector.
constexpr uint32_t ETH_IRQ_LINE = 27;
void net_isr();

}   // namespace boot
