// The car's GPS receiver on UART 0's receive line: NMEA 0183 at 9600 baud 8N1, one burst of sentences
// a second. The sentences come from a route file: NMEA text (one epoch per $GPRMC), or a GPX track that
// gpsbabel turns into RMC, GGA and VTG, to which the receiver adds its own GSA and three GSV. At the
// end of the route it starts again. A port set to another rate receives the bytes garbled.
//
// Event verb "gps on|off|nofix|noise|long N": sentences again, silence, status V (no fix), line noise
// and broken sentences instead of the route, one over-long line of N characters before the next epoch.
#pragma once

#include <string>
#include <vector>

// Host side, before the board: the route (camsim --gps FILE); "" takes it away. False with a reason for
// a file that cannot be read or gives no sentence.
bool nmea_gps_set_source(const std::string& path, std::string* why);
// The route as text (tests): NMEA lines, or a GPX document (it starts with "<?xml" or "<gpx").
bool nmea_gps_set_source_text(const std::string& text, std::string* why);

// Needs the UART attached first. Without a route the receiver stays silent.
void nmea_gps_attach();
void nmea_gps_register_verbs();

// Test interface: every byte the receiver has put on the line since power-on, as sent (before any
// garbling at the port).
std::string nmea_gps_model_sent();
// The route's epochs, each its sentences with CR LF.
std::vector<std::string> nmea_gps_model_epochs();
