// "t play FILE [speed N|back N] [from S] [thumb S] [pause S]": a movie played at the console.
#pragma once

void play_tcmd_init();
// Ends a play left standing (a paused picture, a thumbnail): its decode and objects go and the DSP
// goes back to the encode mode the recorder needs. Nothing when no play stands.
void play_console_stop();
