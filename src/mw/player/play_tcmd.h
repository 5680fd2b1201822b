// "t play FILE [speed N|back N] [from S] [thumb S] [pause S]": a movie played at the console.
#pragma once

void play_tcmd_init();
