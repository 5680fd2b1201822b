// Test support for the application's frame: an in-memory "pref" store, device calls that record what
// the frame asked of them, and a kernel to run a test body on with the application queue in place.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kernel.h"
#include "src/app/app.h"
#include "src/drivers/soc/calendar.h"
#include "src/storage/scardmgr.h"

struct fake_store {
  std::vector<uint8_t> object[2];   // (0, 0) and (0, 1); empty = absent
  int saves[2] = {0, 0};
};
extern fake_store g_store;

struct fake_device {
  std::vector<uint32_t> beeps;
  uint16_t level[96] = {};   // GPIO lines as the frame drives or the test sets them
  uint32_t bus_power = 0;
  std::vector<std::pair<int32_t, uint32_t>> transits;
  int power_offs = 0;
  int reboots = 0;
  uint32_t adc[4] = {1023, 1023, 1023, 1023};
  int32_t rec_state = 1;                     // the movie recorder's state: preview
  std::vector<std::u16string> open_movies;   // the recorder's open files
  std::vector<uint8_t> ae_tiles;             // the latest AE statistics; empty: none
  int32_t free_kb = 0;                       // free space of any drive
  // When set, the camera's own free space (a test on a card).
  bool real_free_space = false;
  int usb_class = 0;
  int host_configured = 0;   // a USB host configured the device
  struct call {
    uint32_t cmd;
    uintptr_t a, b;
    bool operator==(const call&) const = default;
  };
  std::vector<call> graphics, image;   // the command words sent
  uint16_t wb_sent[3] = {};            // the white-balance gains last sent (0xB6000866)
  uint16_t wb_measured[2] = {};        // the red and blue gains the measurement answers (0xB6000868)
  uint8_t ae_control[24] = {};         // the AE control record: read (0xB6000859), written (0xB6000858)
  uint8_t aaa_enable[8] = {};          // the 3A enable record: read (0xB6000885), written (0xB6000857)
  // A position or size as sent, every layout's pair (first layout TV, second the panel).
  struct geometry {
    uint32_t cmd, object;
    uint16_t first[2], second[2];   // x and y, or width and height, by layout
    bool operator==(const geometry&) const = default;
  };
  std::vector<geometry> geometries;
  int audio_meter = -1;   // the input's level meter as last switched (-1 never)
  int32_t brightness = -1;
  int dzoom_busy_polls = 0;               // the zoom status answers busy this many times (-1: always)
  uint16_t dzoom_step = 0;                // the digital zoom's step in its status
  uint16_t dzoom_words[2] = {60, 4000};   // the zoom words (0xB60008A2): the table's steps, its last ratio
  int continuous = -1;                    // the continuous zoom's position; -1: no zoom lens (its status refused)
  std::vector<uint32_t> volumes;
  std::vector<uint32_t> audio_routes;   // the audio output routes set
  std::u16string strings[1024];         // the string slots' texts as the OSD functions set them
  uint32_t string_language = 99;        // the language of the last one
  bool card_d = false;                  // the SD slot (3) answers its status with 'card'
  scardmgr_status card{};
  std::vector<int> card_status_slots;   // the slots whose status was asked, in order
  struct setting {
    uint32_t what;
    std::vector<uint32_t> v;
    bool operator==(const setting&) const = default;
  };
  std::vector<setting> recorder;              // the recorder settings sent (APP_REC_ words)
  uint32_t recorder_refuses = 0;              // a recorder setting or query answered -1
  uint32_t recorder_yes = 0;                  // a recorder query answered 1
  int32_t yuv_lock = 0;                       // the video decoder's lock flags
  uint8_t yuv_standard = 0xff;                // the YUV mode of the standard it detects (0xff none)
  std::vector<std::vector<uint32_t>> vouts;   // the outputs programmed: device, mode, variant, extra
  int32_t vout_answer = 0;
  std::vector<call> display;   // the display service's commands
  int32_t hdmi_sink = -1;      // the HDMI sink query's answer: -1 none, 0 or 1 its kind
  uint32_t hdmi_modes = 0;     // and the modes it reports
  calendar_time clock{};       // the camera's clock
  int clock_sets = 0;
  int console_holds = 0;                  // the console has taken the movie recorder (t rec)
  int console_output = 0;                 // the console has set an output up (t gui start)
  int32_t audio_levels[2] = {-59, -59};   // the audio input's meter levels
  // The player's opens (path, mode); an open answers play_answer and, when that is 0, posts
  // play_word as the player reports the picture (0x40040008 shown, 0x40040009 not shown).
  std::vector<std::pair<std::u16string, int32_t>> plays;
  int32_t play_answer = 0;
  uint32_t play_word = 0x40040008u;
  std::vector<std::pair<int32_t, uint32_t>> controls;   // the player's operations (op, argument)
  int32_t play_ms = 0;                                  // the player's time
};
extern fake_device g_dev;

// Fresh fakes, records, table and timers; the fakes installed.
void app_fixture_reset();
// Fresh fakes, the timers and the default preferences, with the car recorder (16) current on the card
// in D: (active slot 4).
void app_fixture_in_recorder();
// Switches to the car recorder (16) and reports preview to it, as the recorder does: it is ready.
void app_fixture_switch_to_recorder();
// Runs 'body' as a task on a kernel with the memory pools and the application queue; runs the board
// for 'ms' of simulated time.
void app_run(void (*body)(), uint64_t ms = 100);
// Words in the application queue now, taken out.
std::vector<uint32_t> app_drain();
// Runs every queued word through the loop's steps, as the loop does, until the queue is empty.
void app_pump(int limit = 64);
// The notice line bound to a code's string and shown (in g_dev.graphics).
bool notice_shown(int code);
// Whether 'cb' is on the timer (left as it was).
bool timer_has(int timer, app_timer_cb cb);
// Whether the recorder setting 'what' was sent with the values 'v' (in g_dev.recorder).
bool recorder_sent(uint32_t what, const std::vector<uint32_t>& v);
// Whether the graphics command was sent (in g_dev.graphics).
bool graphics_sent(const fake_device::call& c);
// The transits, recorder settings and graphics commands seen so far forgotten.
void app_fixture_clear_calls();
// A recorder application 'id' (17, 18) switched to from the splash, given the recorder's preview on a
// card with room (active slot 4), the storage ready; the calls so far and the queue cleared.
void app_fixture_recorder_ready(int id);
