// What the short applications that ask one question over another application (the firmware update,
// the movie recovery) share: the way back, the card pulled during their work, their display events.
#pragma once

#include <cstdint>

// Back to the application 'self' was asked over, or to the one the pending switches choose.
void app_short_leave(int self);
// A card pulled while the application worked: said, and the slot's insertion or the card status
// looked at again.
void app_short_card_lost();
// The display events the short applications pass to the display-event routine (or defer while they
// are not ready); 'more' adds the words an application takes beyond the common range.
bool app_short_display_event(uint32_t word, uint32_t more = 0x120000u);
// The display event of 'self' handled while it is ready, deferred into sys_status otherwise.
void app_short_display(int self, uint32_t word);
