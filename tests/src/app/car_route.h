// A GPS route for the car recorder's camsim tests and benchmarks: 'seconds' $GPRMC sentences with their
// checksums, one a second from 22:30:00 on 28 Feb 2023, heading north from 48 deg 7.038 min N, 11 deg
// 31 min E, each ended by CR LF.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline std::string car_route_nmea(int seconds) {
  std::string route;
  for (int s = 0; s < seconds; s++) {
    char body[96];
    snprintf(body, sizeof body, "GPRMC,22%02d%02d.000,A,4807.%03d,N,01131.000,E,022.4,084.4,280223,,", 30 + s / 60,
             s % 60, 38 + s);
    unsigned sum = 0;
    for (const char* c = body; *c; c++) sum ^= static_cast<uint8_t>(*c);
    char line[112];
    snprintf(line, sizeof line, "$%s*%02X\r\n", body, sum);
    route += line;
  }
  return route;
}
