// The Ethernet wire on the host: a TAP device whose frames cross to the board's Ethernet controller
// over the host channel HOSTIO_ETH and back. The TAP belongs to whatever network namespace the runner
// lives in, so a test keeps every frame inside a namespace of its own.
#pragma once

#include <string>

// Opens (creating it when it does not exist) the TAP device 'name' and connects it to the board's
// Ethernet controller, whose PHY then reports its link up. Call after board_create. False with a reason
// when the device cannot be had (no /dev/net/tun, no permission).
bool hostnet_open_tap(const std::string& name, std::string* error);
