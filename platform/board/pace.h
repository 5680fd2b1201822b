// Real-time mode's pace: how many simulated seconds pass per wall-clock second (1 by default). A
// test whose real peer keeps wall-clock time-outs far longer than its own exchanges (sx over a
// pseudo-terminal) may run the board at a multiple of real time. Set before the run starts.
#pragma once

void board_set_realtime_speed(double speed);
