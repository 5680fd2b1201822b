// Application 15, the car-video recorder of the car-recorder device type ("Recorder" in its
// messages): it records all the time (after every return to preview it starts again by itself, after a
// five-second countdown), deletes the oldest unlocked clip when the card fills, and on the emergency
// key either builds an emergency clip of the minute before and the minute after (the boot parameter
// "interval" with "5min") or locks the clips around the key. The machine itself is car_emergency's.
#pragma once

#include <cstdint>

// Its private word beside the recorder applications' (REC_PRIV_*): the index-recovery wait runs.
constexpr uint32_t REC_CAR_PRIV_INDEX_WAIT = 0x1000;

int rec_car_video_on_message(uint32_t word);
int rec_car_video_start();
int rec_car_video_stop();
// The OSD set-up by mode 0-4 (the preview layout, the recording's, the record time, the full preview
// OSD, the capture's object).
void rec_car_osd(int mode);
// The delayed start's countdown on timer 1.
void rec_car_countdown_tick(int why);
// The index-recovery wait on timer 1.
void rec_car_index_wait(int why);
// The audio level meter on timer 4: the meter channel's input levels as bars while pref 0x0b is on; its
// removal draws them fallen back.
void rec_audio_meter_tick(int why);
// Back to the state of a start (tests).
void rec_car_video_reset_all();
