// The camera's panel keys as wired on the board: two keys pull GPIO inputs low (key 10 on pin 71,
// key 14 on pin 50), four more sit on the resistor ladder of ADC channel 0 (keys 17, 15, 3 and 2, each
// giving the ladder a voltage of its own; 1023 with none pressed). Driven by tests, by the event verb
// "key <id> <ms>" and by the runner's control commands ("key 14 200": press key 14 for 200 ms).
#pragma once

#include <cstdint>

// Needs the GPIO banks and the ADC attached first. Registers the event verb "key".
void panel_keys_attach();
void panel_keys_register_verbs();

// Whether the board has a key with this id.
bool panel_key_exists(int id);
// Press (down) or release a key now.
void panel_key_set(int id, bool down);
// Press a key now and release it ms milliseconds later.
void panel_key_press(int id, uint32_t ms);
// The ladder value a key gives on ADC channel 0, or -1 for a key not on the ladder.
int panel_key_ladder_value(int id);
