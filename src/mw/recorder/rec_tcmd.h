// The console's recording steps ("t rec"), which stand in for the application's recorder until it
// exists: the media files on the card, the sensor and the recorder's configuration, and the requests.
#pragma once

#include <cstdint>

struct rec_console_opts {
  const char* size = "720";   // "720", "1080" or "240"
  uint32_t split_mode = 0, split_s = 0, limit_mb = 0, pre_ms = 0;
  int32_t format = -1;   // a format id; -1 the MP4 muxer
  uint32_t gop_n = 15, gop_m = 3, idr = 30;
  bool sound = false;   // the microphone's track beside the video
  // Its coding (the audio encoder's type: 0x20 AAC, 0x60 IMA-ADPCM, 0x00 PCM), rate and channels.
  uint32_t sound_type = 0x20, sound_rate = 48000, sound_channels = 2;
  // The video's fade in from black and out to black, in milliseconds (0 none).
  uint32_t fade_in_ms = 0, fade_out_ms = 0;
  // The motion-compensated noise filter (at 30 pictures a second or fewer).
  bool mctf = false;
  bool vbr = false;     // the variable rate (ceiling 1.5 times the size's rate) instead of the constant
  bool track = false;   // an extension track (the position-record owner's, a sample each half second)
  // The second stream beside the main one (its file FILE0001_SMALL.MP4 beside FILE0001.MP4): its
  // size (0 none) and rate; it keeps the main stream's frame rate and groups of pictures.
  uint16_t second_w = 0, second_h = 0;
  uint32_t second_kbits = 500;
  // The date and time burnt into the main stream's pictures (the GUI started by "t gui start").
  bool stamp = false;
  // The record thumbnail (0 none; 1 and 2 a THM picture beside the movie when it stops).
  uint32_t thm = 0;
  // The video decoder's composite input in place of the sensor: its NTSC (115) or PAL (131) device,
  // 0 the sensor.
  uint8_t yuv_source = 0;
};

// The sound recorder's WAV file of the seconds (PCM or IMA-ADPCM; 0 channels: 2 for PCM, 1 for
// IMA-ADPCM) on the card, DCF-named (rec_sound_report.last); the movie recorder goes idle first. 0,
// or -2 the movie recorder would not go idle, -3 no card, -4 the recorder refused, -5 no file was
// made, -1 the stop failed.
int rec_console_sound(uint32_t seconds, bool pcm, uint32_t channels);
// The PC-camera recorder's H.264 stream of the size ("240", "720", "1080") for the seconds, into a file
// on the card (the bare stream, DCIM\100MEDIA\FILE0001.H264) or into the external stream (ext); the
// movie recorder goes idle first. With mjpeg its motion JPEG instead (the pictures one after the
// other, FILE0001.MJPG), started as the image pipeline starts it once the transition has the
// pipeline encoding; with sound the microphone's track is asked for (for motion JPEG: PCM beside the
// pictures through the custom muxer, each frame behind its record, the stream's consumer parts them;
// into a file refused). 0 with the frames written and
// encoded; -2 the movie recorder would not go idle, -3 no card for a file, -1 the recorder refused.
// With still (H.264 only, the card in D:) a still is taken in the stream half-way (0xBA002051, then
// 0xBA002052) and written as a JPG of the still's kind (the last photo's name); *still tells whether it came.
int rec_console_pccam(const char* size, uint32_t seconds, bool ext, uint32_t* frames, uint32_t* encoded,
                      bool mjpeg = false, bool sound = false, bool* still = nullptr);
// A motion-JPEG capture from preview of n pictures, each a JPEG file of the still's kind through the
// format (0: the EXIF muxer); the files written and the pictures the muxer dropped. 0 when all n came
// and the capture ended in preview; -2 while the recorder records or captures, -1 otherwise.
int rec_console_mjpeg(uint32_t n, int32_t format, uint32_t* files, uint32_t* dropped);
// The thumbnail box of a movie on the card given the preview's picture, coded by the DSP's picture
// encoder at w x h and written by the movie's editor (the recorder goes to preview first). 0 when the
// box has it; -1 when the editor refused it (no box, a JPEG larger than the box, no such file) or
// nothing could be coded; -2 while the recorder records or captures.
int rec_console_movie_thumb(const char16_t* movie, uint16_t w, uint16_t h);
// DCF folders on D:, the temporary index and the root; -1 without a card.
int rec_console_media_setup();
// The application configures the media files and the movie container at its start (from its boot
// options): once it says so, `t rec` leaves both as they stand, and sets a container only when told
// (`fmt`).
void rec_console_leave_media_to_app();
// The sensor in the size's mode and the movie recorder's configuration.
void rec_console_configure(const rec_console_opts& o);
// Asks the movie recorder for a state (an execute word) and waits until it is there; -1 if refused.
int32_t rec_console_exec(uint32_t word, int32_t want);
int32_t rec_console_state();
// True once the console has asked the movie recorder for a state or set up the media files (t rec,
// t play, t editor, t dmf): the recorder and the files are the console's for the rest of the run; the
// application neither answers the recorder's reports nor asks it for anything, and its loop recording
// deletes nothing.
bool rec_console_holds_recorder();
// The application's requests of the recorder and the image pipeline go between these: enter answers
// false (ask nothing) once the console holds the recorder; the console's take waits for the requests
// under way.
bool rec_console_app_enter();
void rec_console_app_leave();
// Seconds as the console types them ("12", "12.5") up to max_s, in milliseconds; -1 for anything else.
int64_t rec_console_seconds_ms(const char* text, int64_t max_s);
