// The GPS data log on a card made by mkfs.fat: the writer's ticks and the clip starts of a recording
// split into two clips, read back by tools/gpslog (key line, G values, the sentences as NMEA), mdir and
// fsck.fat; a clip whose GPS folder cannot be made writes nothing and costs the kernel no semaphore.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "car_card.h"
#include "dcf_card.h"
#include "fat_image.h"
#include "kernel.h"
#include "mw_card.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/car/car_clip.h"
#include "src/app/car/car_datalog.h"
#include "src/app/car/car_gps.h"
#include "src/app/car/car_gsensor.h"
#include "src/storage/ff.h"
#include "src/system/hmsg.h"
#include "tests/harness/host_shell.h"

namespace {

const std::string DIR = "DCIM/100MEDIA/";
const char* const SENTENCES[] = {
    "$GPRMC,223050.000,A,4807.038,N,01131.000,E,22.35,84.40,280223,,*00",
    "$GPRMC,223051.000,A,4807.044,N,01131.008,E,22.55,84.40,280223,,*04",
    "$GPRMC,223052.000,A,4807.050,N,01131.016,E,22.75,84.40,280223,,*03",
};

void recording_on_card() { ASSERT_TRUE(car_card_recording()); }
std::vector<uint32_t> drain() { return car_card_drain(); }

uint64_t size_of(const char* path) {
  int was = app_narrow_names_begin();
  FF_STAT st{};
  int r = ff_fstat(path, &st);
  app_narrow_names_end(was);
  return r == 0 ? st.size : UINT64_MAX;
}

// What the writer's first tick of a clip and the car recorder's answer to it leave.
struct clip_start {
  std::vector<uint32_t> words;
  uint64_t size_before = 0, size_after = 0;
};
clip_start start_clip(const char16_t* movie) {
  clip_start c;
  QMP_dmf_set_cur_file(2, movie);
  car_clip.gps_clip_seen = 0;
  gps_log_tick(APP_TIMER_TICK);
  c.words = drain();
  char path[GPS_LOG_PATH_UNITS * 3] = {};
  gps_log_path(movie, path, sizeof path);
  c.size_before = size_of(path);
  if (c.words == std::vector<uint32_t>{GPS_LOG_NEW_CLIP}) gps_log_start_clip();
  car_clip.gps_clip_seen = 1;
  c.size_after = size_of(gps_log.data_path);
  return c;
}

// tools/gpslog on a data file copied off the card: its G-value lines; the sentences into *nmea.
std::string read_back(const std::string& card, const std::string& name, std::string* nmea) {
  std::string dir = scratch_dir();
  std::vector<uint8_t> bytes = dcf_card_bytes(card, DIR + "GPS/" + name);
  std::string dat = dir + "/" + name, out = dir + "/" + name + ".nmea";
  FILE* f = fopen(dat.c_str(), "wb");
  if (!f) return "";
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  std::string lines = host_output(std::string(GPSLOG) + " '" + dat + "' '" + out + "' 2>/dev/null");
  *nmea = host_output("cat '" + out + "'");
  return lines;
}

TEST(GpsDataLog, EachClipGetsItsKeyLineThenALineASecond) {
  std::string card = dcf_make_card("datalog.img", {}, {DIR + "FILE0001.MP4", DIR + "FILE0002.MP4"}, "", 0);
  ASSERT_FALSE(card.empty());
  clip_start first, second;
  int timer_callbacks = -1, closed = -1, closed_again = 0, printed = 0;
  ASSERT_TRUE(dcf_run(card, [&] {
    recording_on_card();
    int before = app_timer_count(1);
    first = start_clip(u"D:\\DCIM\\100MEDIA\\FILE0001.MP4");
    for (const char* s : SENTENCES) {
      strcpy(gps_rx.rmc, s);
      gps_log_tick(APP_TIMER_TICK);
    }
    // The automatic split: the recorder's next clip becomes current and the flag is cleared.
    second = start_clip(u"D:\\DCIM\\100MEDIA\\FILE0002.MP4");
    gsensor.sample[0] = -16;
    gps_log_tick(APP_TIMER_TICK);
    gps_rx.rmc[0] = 0;   // cleared: no USB power
    gps_log_tick(APP_TIMER_TICK);
    timer_callbacks = app_timer_count(1) - before;
    closed = gps_log_close();
    closed_again = gps_log_close();
    gps_log_tick(APP_TIMER_TICK);   // nothing open: nothing written
    printed = mw_count_printed_prefix("-----FileNameDat:D:\\DCIM\\100MEDIA\\GPS\\FILE0002.dat");
  }));
  for (const clip_start* c : {&first, &second}) {
    EXPECT_EQ(c->words, std::vector<uint32_t>{GPS_LOG_NEW_CLIP}) << "the first tick of a clip only asks";
    EXPECT_EQ(c->size_before, UINT64_MAX) << "no data file before the clip's start";
    EXPECT_EQ(c->size_after, GPS_LOG_KEY_LINE) << "the key line alone until the next tick";
  }
  EXPECT_EQ(timer_callbacks, 1) << "the writer once on timer 1";
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(closed_again, -1);
  EXPECT_EQ(printed, 1);

  std::vector<uint8_t> bytes = dcf_card_bytes(card, DIR + "GPS/FILE0001.dat");
  ASSERT_GE(bytes.size(), GPS_LOG_KEY_LINE);
  for (size_t i = 0; i < GPS_LOG_KEY_DIGITS; i++) EXPECT_TRUE(bytes[i] >= '1' && bytes[i] <= '9') << i;
  EXPECT_EQ(bytes[GPS_LOG_KEY_DIGITS], '\n');
  std::string nmea;
  EXPECT_EQ(read_back(card, "FILE0001.dat", &nmea), "0 0 1000\n0 0 1000\n0 0 1000\n");
  EXPECT_EQ(nmea, std::string(SENTENCES[0]) + "\r\n" + SENTENCES[1] + "\r\n" + SENTENCES[2] + "\r\n");
  EXPECT_EQ(read_back(card, "FILE0002.dat", &nmea), "-16 0 1000\n-16 0 1000\n");
  EXPECT_EQ(nmea, std::string(SENTENCES[2]) + "\r\n") << "the last line's sentence was cleared";
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

// A file where the GPS folder belongs: no clip's data file opens, nothing is written, and the writer's
// semaphore stays the one it made (one per clip would leave the kernel none after its 96).
TEST(GpsDataLog, AClipWhoseFileCannotOpenWritesNothingAndKeepsTheKernelsSemaphores) {
  std::string card = dcf_make_card("datalog_blocked.img", {}, {DIR + "FILE0001.MP4", DIR + "GPS"}, "", 0);
  ASSERT_FALSE(card.empty());
  int opened = 0, fresh = -1, opened_after = -1;
  uint64_t size_after = 0;
  ASSERT_TRUE(dcf_run(card, [&] {
    recording_on_card();
    QMP_dmf_set_cur_file(2, u"D:\\DCIM\\100MEDIA\\FILE0001.MP4");
    for (int i = 0; i < TNUM_SEMID + 4; i++) {
      gps_log_start_clip();
      gps_log_tick(APP_TIMER_TICK);
      opened += gps_log.open;
    }
    T_CSEM c{TA_TFIFO, 1, 1};
    fresh = acre_sem(&c);
    int was = app_narrow_names_begin();
    ff_remove("D:\\DCIM\\100MEDIA\\GPS");
    app_narrow_names_end(was);
    gps_log_start_clip();
    opened_after = gps_log.open;
    size_after = size_of(gps_log.data_path);
    gps_log_close();
  }));
  EXPECT_EQ(opened, 0);
  EXPECT_GT(fresh, 0) << "the kernel still has a semaphore to give";
  EXPECT_EQ(opened_after, 1);
  EXPECT_EQ(size_after, GPS_LOG_KEY_LINE);
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

// With gps_log_off set a clip's start and its ticks leave no data file and no GPS folder: loop
// recording deletes the movie alone then, so a log would outlive its movie.
TEST(GpsDataLog, GpsLogOffWritesNoFile) {
  std::string card = dcf_make_card("datalog_off.img", {}, {DIR + "FILE0001.MP4"}, "", 0);
  ASSERT_FALSE(card.empty());
  std::vector<uint32_t> words;
  int opened = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    recording_on_card();
    pref_set(P_GPS_LOG_OFF, 1);
    words = start_clip(u"D:\\DCIM\\100MEDIA\\FILE0001.MP4").words;
    for (int i = 0; i < 3; i++) gps_log_tick(APP_TIMER_TICK);
    opened = gps_log.open;
    EXPECT_EQ(gps_log_close(), -1);
  }));
  EXPECT_EQ(words, std::vector<uint32_t>{GPS_LOG_NEW_CLIP});
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(host_shell("mdir -b -i '" + card + "' ::/" + DIR + " | grep -c GPS"), "0\n");
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

}   // namespace
