// Recordings through the whole stack on the chip models: the movie recorder set up as the console's
// "t rec" sets it up, the DSP model encoding the sensor's pictures, the mux manager writing the
// files through the media-file manager and the asynchronous stream onto an SD card image; the files
// judged by ffprobe, mdir and fsck.fat.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fat_image.h"
#include "mw_card.h"
#include "rec_fixture.h"
#include "src/mw/mw.h"
#include "src/mw/recorder/rec.h"
#include "src/mw/recorder/rec_mmgr.h"
#include "src/mw/recorder/rec_tcmd.h"
#include "src/storage/ff.h"

namespace {

uint32_t signalled(uint32_t word) { return word | REC_TRANSIT_SIGNAL; }

struct outcome {
  int32_t preview = -9, record = -9, stop = -9;
  int32_t state_after = -1;
  std::vector<uint32_t> words;
  uint32_t files = 0, frames = 0;
};

// Preview, then record for ms of simulated time, then back to preview.
outcome record(const rec_console_opts& o, uint64_t ms, const std::function<void()>& during = nullptr) {
  outcome out;
  rec_console_media_setup();
  rec_console_configure(o);
  out.preview = rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
  out.record = rec_console_exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
  if (during) during();
  dly_tsk(static_cast<RELTIM>(ms));
  out.stop = rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
  out.state_after = rec_console_state();
  out.words = rec_words();
  out.files = mmgr_movie_report.files;
  out.frames = mmgr_movie_report.frames;
  (void)signalled;
  return out;
}

TEST(RecRecord, ThreeSecondsIntoOneFileThatFfprobeReads) {
  std::string card = mw_make_card("rec3.img", 64);
  ASSERT_FALSE(card.empty());
  outcome r;
  rec_console_opts o;
  o.size = "240";
  o.format = 0;   // the dummy muxer: the elementary stream as it is
  ASSERT_TRUE(rec_run(card, [&] { r = record(o, 3000); }));
  EXPECT_EQ(r.preview, 0);
  EXPECT_EQ(r.record, 0);
  EXPECT_EQ(r.stop, 0);
  EXPECT_EQ(r.state_after, REC_STATE_PREVIEW);
  EXPECT_TRUE(rec_word_seen(r.words, REC_STATE_MRECORD));
  EXPECT_EQ(r.files, 1u);
  std::vector<std::string> movies = rec_card_movies(card);
  ASSERT_EQ(movies.size(), 1u);
  std::string f = rec_card_copy(card, "DCIM/100MEDIA/" + movies[0], "rec3.264");
  ASSERT_FALSE(f.empty());
  std::string probe = rec_tool(
      "ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
      f + "'");
  EXPECT_EQ(probe.substr(0, 13), "h264,320,240,");
  EXPECT_GE(std::stoi(probe.substr(13)), 300) << probe;
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

}   // namespace
