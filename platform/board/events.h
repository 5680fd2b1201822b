// The timed event script: one event a line, "<simulated seconds> <verb> <arguments>". Models register
// the verbs they understand (keys, cards, the G-sensor, GPS, power cuts...); the runner loads a script
// and every event runs at its time on the board clock.
#pragma once

#include <string>

// A verb's handler gets the rest of the line; it returns false (with a reason) for arguments it cannot
// take. Handlers run as board events: they change model state only. While the script is loaded each
// line's handler is called once with board_verb_checking() true: it checks its arguments, as fully as
// it can before the run, and changes nothing.
using board_verb_fn = bool (*)(const std::string& args, std::string* error);
void board_register_verb(const char* verb, board_verb_fn fn, const char* usage);
bool board_verb_checking();

// A line "after TEXT" (no time) makes the lines below it wait for the first debug print or console
// output line holding TEXT (once the "after" group before it has heard its own): their times are
// seconds from that line. So a script can start counting at a line of the boot, or at a typed
// command's echo, rather than at power-on.
// Checks every line first (unknown verb, bad time, arguments the verb refuses) and schedules nothing
// when any is wrong. Returns false with "file:line: reason".
bool board_load_events(const std::string& path, std::string* error);
bool board_load_events_text(const std::string& text, const std::string& name, std::string* error);
// Runs one event line now (the runner's control commands use this).
bool board_run_verb(const std::string& line, std::string* error);
// The board's debug prints and the console's output, a whole line each: runs the waiting "after"
// group whose text the line holds.
void board_events_heard_print(const std::string& line);
// "verb usage" lines of every registered verb, for --help.
std::string board_verbs_usage();
