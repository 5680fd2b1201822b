// The grid of the current playlist's entries (application 0x20), reached from the playlist
// applications: its entries played, edited or taken out of the playlist.
#pragma once

// The record's handlers installed in the application table.
void app_thumb_playlist_install();
