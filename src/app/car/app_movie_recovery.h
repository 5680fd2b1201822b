// Application 14 "mvrecover": asks whether to repair the movie a power loss left unfinished (the card
// check found its index) and runs the repair through the movie editor; the result stays on screen
// until the user's SET.
#pragma once

#include <cstdint>

int movie_recovery_start();
int movie_recovery_on_message(uint32_t word);
int movie_recovery_stop();
