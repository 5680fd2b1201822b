// Two device queries of the start-up and the application: whether an output jack is in use, and
// whether the key that asks for a special boot is held on the ADC ladder.
#pragma once

// 1 when the jack of 'id' is in use: 4 HDMI (a sink connected), 5 YUV (the "yuv" boot parameter),
// 6 always; 0 for the others.
int jack_detect(int id);
// 1 when ADC channel 1 reads the held key twice, half a second apart.
int adc_update_key_held();
