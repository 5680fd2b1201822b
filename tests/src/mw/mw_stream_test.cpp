// The streams on a camera with an SD card model as drive d:: the asynchronous banked file stream
// (data, close in the background, seeks, read-ahead, the speed watch, write failures, a card pulled
// out), the buffered, plain and memory streams, the settings, periodic sync and slow-card watch the
// three file streams share, and the USB MJPEG ring and PC-camera payloads. What lands on the card is
// judged by mtools and fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mw_card.h"
#include "sim.h"
#include "drv_harness.h"
#include "src/mw/mw_stream_ext.h"
#include "src/mw/mw_stream_pccam.h"
#include "src/mw/mw_streams.h"
#include "src/mw/recorder/rec.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "src/drivers/soc/rtc.h"
#include "src/drivers/soc/calendar.h"

namespace {

constexpr hmsg_code_t CARD_SLOW = 0x40060004;
constexpr mw_cmd_t REC_WRITE_FAILED = 0xBA000087;
constexpr uint32_t WATCH_ON = MW_STREAM_WATCH_ON;

struct stream_user {
  const mw_stream_ops_t* ops;
  mw_stream_ctx_t* ctx;
};

stream_user take(int32_t id) { return {mw_stream(id), mw_stream_get_context()}; }

// Writes data in pieces; the number of bytes the stream accepted.
int64_t write_pieces(stream_user& s, const std::vector<uint8_t>& data, size_t piece) {
  int64_t total = 0;
  for (size_t at = 0; at < data.size(); at += piece) {
    auto n = static_cast<int32_t>(std::min(piece, data.size() - at));
    int r = s.ops->write(s.ctx, n, data.data() + at);
    if (r != n) return total;
    total += r;
  }
  return total;
}

void wait_all_closed() { mw_stream(mw_ids.str_aio)->func(MW_STREAM_SPECIAL + 0x01, 0); }

// ---- the asynchronous stream ----

TEST(AsyncStream, FileLandsOnTheCardCloseReturnsAtOnceAndTheNextOpenFollows) {
  std::string card = mw_make_card("card.img", 256);
  ASSERT_FALSE(card.empty());
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<uint8_t> first = mw_pattern(8 * 1000 * 1000 + 4321, 1), second = mw_pattern(300001, 2);
  int open1 = -1, open2 = -1, open_busy = 0, close1 = -1, close2 = -1, reports = -1;
  int64_t wrote1 = 0, wrote2 = 0;
  uint64_t close_ms = 99, held_after_close = 0;
  uintptr_t banks = 0, buf = 0;
  ASSERT_TRUE(mw_run_camera([&] {
    stream_user s = take(mw_ids.str_aio);
    open1 = s.ops->open(s.ctx, u"d:\\Clip0001.mov", u"w");
    s.ops->get(s.ctx, MW_STREAM_PARAM + 0x04, &banks);
    s.ops->get(s.ctx, MW_STREAM_PARAM + 0x00, &buf);
    s.ops->func(WATCH_ON, reinterpret_cast<uintptr_t>(s.ctx));
    wrote1 = write_pieces(s, first, 100000);
    uint64_t t0 = sim_now();
    close1 = s.ops->close(s.ctx);
    close_ms = (sim_now() - t0) / SIM_MS;
    held_after_close = static_cast<uint64_t>(s.ops->func(MW_STREAM_SPECIAL + 0x04, reinterpret_cast<uintptr_t>(s.ctx)));
    open2 = s.ops->open(s.ctx, u"d:\\Clip0002.mov", u"w");
    wrote2 = write_pieces(s, second, 7777);
    open_busy = s.ops->open(s.ctx, u"d:\\Clip0003.mov", u"w");
    close2 = s.ops->close(s.ctx);
    wait_all_closed();
    mw_stream_rel_context(s.ctx);
    reports = mw_count_hmsg(CARD_SLOW);
  }));
  EXPECT_EQ(open1, 0);
  EXPECT_EQ(banks, 4u) << "start-up gives four banks";
  EXPECT_EQ(buf, 0x80000u) << "of a 512 KiB buffer";
  EXPECT_EQ(wrote1, static_cast<int64_t>(first.size()));
  EXPECT_EQ(close1, 0);
  EXPECT_LE(close_ms, 20u) << "the close only hands the last bank over";
  EXPECT_GT(held_after_close, 0u) << "the last bank is still being written when close returns";
  EXPECT_EQ(open2, 0) << "the next file opens on the same context while the last one drains";
  EXPECT_EQ(wrote2, static_cast<int64_t>(second.size()));
  EXPECT_EQ(open_busy, -1);
  EXPECT_EQ(mw_count_printed_prefix("QUVO asyncIO open: Last file has not been closed yet."), 1);
  EXPECT_EQ(close2, 0);
  EXPECT_EQ(reports, 0) << "a class-10 card is never reported slow";
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
  EXPECT_EQ(mw_card_md5(card, "Clip0001.mov"), mw_md5(first));
  EXPECT_EQ(mw_card_md5(card, "Clip0002.mov"), mw_md5(second));
}

TEST(AsyncStream, ThirdOpenWithTwoInstancesIsRefused) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  int r[3] = {-1, -1, 0};
  ASSERT_TRUE(mw_run_camera([&] {
    stream_user s[3] = {take(mw_ids.str_aio), take(mw_ids.str_aio), take(mw_ids.str_aio)};
    r[0] = s[0].ops->open(s[0].ctx, u"d:\\A.bin", u"w");
    r[1] = s[1].ops->open(s[1].ctx, u"d:\\B.bin", u"w");
    r[2] = s[2].ops->open(s[2].ctx, u"d:\\C.bin", u"w");
    s[0].ops->close(s[0].ctx);
    s[1].ops->close(s[1].ctx);
    wait_all_closed();
  }));
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ(r[1], 0);
  EXPECT_EQ(r[2], -1);
  EXPECT_EQ(mw_count_printed_prefix("QUVO asyncIO open: too many instances"), 1);
}

// Seeks ride through the banks: data written before a seek reach the file before it, and a seek from
// the end goes from the end of what was written, not from the current position.
TEST(AsyncStream, SeeksKeepTheirOrderAgainstTheData) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<uint8_t> body = mw_pattern(300000, 3);
  const std::string mid = "XYZ", tail = "END";
  int seek0 = -1, seek2 = -1;
  int64_t pos_after = -1;
  ASSERT_TRUE(mw_run_camera([&] {
    stream_user s = take(mw_ids.str_aio);
    s.ops->open(s.ctx, u"d:\\Seek.bin", u"w");
    write_pieces(s, body, 65536);
    seek0 = s.ops->seek(s.ctx, 100, 0);
    s.ops->write(s.ctx, 3, mid.data());
    seek2 = s.ops->seek(s.ctx, 0, 2);
    s.ops->write(s.ctx, 3, tail.data());
    pos_after = s.ops->getpos(s.ctx);
    s.ops->close(s.ctx);
    wait_all_closed();
  }));
  EXPECT_EQ(seek0, 0);
  EXPECT_EQ(seek2, 0);
  EXPECT_EQ(pos_after, 300003);
  std::vector<uint8_t> want = body;
  memcpy(want.data() + 100, mid.data(), 3);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(mw_card_md5(card, "Seek.bin"), mw_md5(want));
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// A FAT file ends below 4 GiB: a seek to 4 GiB or beyond is refused at once, as a negative one is,
// instead of landing at the target's low 32 bits and writing the next data over what is there.
TEST(AsyncStream, ASeekPastFourGiBIsRefusedAndTheDataStayWhereTheyWere) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<uint8_t> body = mw_pattern(1000, 47);
  const std::string tail = "XYZ";
  const int64_t far[] = {int64_t{1} << 32, (int64_t{1} << 32) + 10, -1};
  std::vector<int> seeks;
  int64_t pos_after = -1;
  ASSERT_TRUE(mw_run_camera([&] {
    stream_user s = take(mw_ids.str_aio);
    s.ops->open(s.ctx, u"d:\\Far.bin", u"w");
    write_pieces(s, body, 1000);
    for (int64_t offset : far) seeks.push_back(s.ops->seek(s.ctx, offset, 0));
    seeks.push_back(s.ops->seek(s.ctx, (int64_t{1} << 32) - 1000, 1));
    s.ops->write(s.ctx, 3, tail.data());
    pos_after = s.ops->getpos(s.ctx);
    s.ops->close(s.ctx);
    wait_all_closed();
  }));
  EXPECT_EQ(seeks, (std::vector<int>{-1, -1, -1, -1}));
  EXPECT_EQ(pos_after, 1003);
  std::vector<uint8_t> want = body;
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(mw_card_md5(card, "Far.bin"), mw_md5(want));
}

TEST(AsyncStream, ReadAheadGivesTheFileBackInAnyPieces) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<uint8_t> data = mw_pattern(700001, 4), back, after_seek(1000);
  int64_t length = 0;
  int eof_read = -1, seek = -1;
  ASSERT_TRUE(mw_run_camera([&] {
    stream_user s = take(mw_ids.str_aio);
    s.ops->open(s.ctx, u"d:\\Read.bin", u"w");
    write_pieces(s, data, 200000);
    s.ops->close(s.ctx);
    wait_all_closed();
    if (s.ops->open(s.ctx, u"d:\\Read.bin", u"r") != 0) return;
    length = s.ops->getlength(s.ctx);
    std::vector<uint8_t> piece(33333);
    for (;;) {
      int n = s.ops->read(s.ctx, static_cast<int32_t>(piece.size()), piece.data());
      if (n <= 0) break;
      back.insert(back.end(), piece.begin(), piece.begin() + n);
    }
    eof_read = s.ops->read(s.ctx, 10, piece.data());
    seek = s.ops->seek(s.ctx, 123456, 0);
    s.ops->read(s.ctx, static_cast<int32_t>(after_seek.size()), after_seek.data());
    s.ops->close(s.ctx);
  }));
  EXPECT_EQ(length, static_cast<int64_t>(data.size()));
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
  EXPECT_EQ(eof_read, 0) << "a read after the end gives nothing and does not wait";
  EXPECT_EQ(seek, 0);
  EXPECT_TRUE(std::equal(after_seek.begin(), after_seek.end(), data.begin() + 123456));
}

// A file opened for reading on a context whose last written file is still draining takes the other
// instance: the drain finishes and the read gets its own read-ahead.
TEST(AsyncStream, AReadRightAfterACloseLeavesTheDrainAlone) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<uint8_t> old_data = mw_pattern(300000, 21), new_data = mw_pattern(1000000 + 3, 22), back(300000);
  int open_read = -1, got = -1;
  ASSERT_TRUE(mw_run_camera([&] {
    stream_user s = take(mw_ids.str_aio);
    s.ops->open(s.ctx, u"d:\\Old.bin", u"w");
    write_pieces(s, old_data, 65536);
    s.ops->close(s.ctx);
    wait_all_closed();
    s.ops->open(s.ctx, u"d:\\New.bin", u"w");
    write_pieces(s, new_data, 65536);
    s.ops->close(s.ctx);
    open_read = s.ops->open(s.ctx, u"d:\\Old.bin", u"r");
    got = s.ops->read(s.ctx, static_cast<int32_t>(back.size()), back.data());
    s.ops->close(s.ctx);
    wait_all_closed();
  }));
  EXPECT_EQ(open_read, 0);
  EXPECT_EQ(got, static_cast<int>(old_data.size()));
  EXPECT_TRUE(back == old_data);
  EXPECT_EQ(mw_card_md5(card, "New.bin"), mw_md5(new_data));
}

// A context's last instance is its own only while its written file drains there: once the drain has
// ended another context may take the instance, and the first context's next open takes a free
// instance of its own instead of following (or being refused by) the other context's file.
TEST(AsyncStream, AnOpenAfterTheDrainLeavesTheInstanceAnotherContextTook) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<uint8_t> first = mw_pattern(200000, 41), theirs = mw_pattern(300000, 42), mine = mw_pattern(250000, 43);
  std::vector<uint8_t> more = mw_pattern(100000, 44), late = mw_pattern(150000, 45);
  int open_b = -1, open_a = -1, open_a2 = -1, close_a = -1, close_b = -1;
  ASSERT_TRUE(mw_run_camera([&] {
    stream_user a = take(mw_ids.str_aio), b = take(mw_ids.str_aio);
    a.ops->open(a.ctx, u"d:\\First.bin", u"w");
    write_pieces(a, first, 65536);
    a.ops->close(a.ctx);
    wait_all_closed();
    // B takes the instance A's file drained from, and has written nothing yet.
    open_b = b.ops->open(b.ctx, u"d:\\Theirs.bin", u"w");
    open_a = a.ops->open(a.ctx, u"d:\\Mine.bin", u"w");
    write_pieces(b, theirs, 65536);
    write_pieces(a, mine, 65536);
    close_a = a.ops->close(a.ctx);
    dly_tsk(2000);   // Mine.bin drains (B's file stays open: no wait for every instance)
    // And once B has written: A's next open is not refused for B's open file.
    open_a2 = a.ops->open(a.ctx, u"d:\\Late.bin", u"w");
    write_pieces(a, late, 65536);
    a.ops->close(a.ctx);
    write_pieces(b, more, 65536);
    close_b = b.ops->close(b.ctx);
    dly_tsk(2000);
  }));
  EXPECT_EQ(open_b, 0);
  EXPECT_EQ(open_a, 0);
  EXPECT_EQ(open_a2, 0);
  EXPECT_EQ(close_a, 0);
  EXPECT_EQ(close_b, 0);
  EXPECT_EQ(mw_count_printed_prefix("QUVO asyncIO open: Last file has not been closed yet."), 0);
  std::vector<uint8_t> all_theirs = theirs;
  all_theirs.insert(all_theirs.end(), more.begin(), more.end());
  EXPECT_EQ(mw_card_md5(card, "First.bin"), mw_md5(first));
  EXPECT_EQ(mw_card_md5(card, "Theirs.bin"), mw_md5(all_theirs));
  EXPECT_EQ(mw_card_md5(card, "Mine.bin"), mw_md5(mine));
  EXPECT_EQ(mw_card_md5(card, "Late.bin"), mw_md5(late));
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// With the watch switched on, a card that stays below the threshold is reported once per open, after
// more than (1500000 / 128 KiB, rounded) x 2 s = 22 slow measurements.
TEST(AsyncStream, SlowCardIsReportedOncePerOpen) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card, 1000000), 0);
  std::vector<uint8_t> data = mw_pattern(13 * 1000 * 1000, 5);
  int reports_first = -1, reports_second = -1, before_watch = -1;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        stream_user s = take(mw_ids.str_aio);
        // Without the module-wide switch nothing is timed.
        s.ops->open(s.ctx, u"d:\\Quiet.bin", u"w");
        write_pieces(s, std::vector<uint8_t>(data.begin(), data.begin() + 4000000), 131072);
        s.ops->close(s.ctx);
        wait_all_closed();
        before_watch = mw_count_hmsg(CARD_SLOW);
        for (int file = 0; file < 2; file++) {
          s.ops->open(s.ctx, file ? u"d:\\Slow2.bin" : u"d:\\Slow1.bin", u"w");
          s.ops->func(WATCH_ON, reinterpret_cast<uintptr_t>(s.ctx));
          write_pieces(s, data, 131072);
          s.ops->close(s.ctx);
          wait_all_closed();
          (file ? reports_second : reports_first) = mw_count_hmsg(CARD_SLOW);
        }
      },
      200000));
  EXPECT_EQ(before_watch, 0);
  EXPECT_EQ(reports_first, 1);
  EXPECT_EQ(reports_second, 1);
  std::vector<std::string> texts;
  for (const std::string& l : drv_prints())
    if (l.rfind("QUVO asyncIO: IO speed ", 0) == 0) texts.push_back(l);
  ASSERT_EQ(texts.size(), 2u);
  for (const std::string& t : texts) {
    EXPECT_NE(t.find(" lower than 2621440 (in byte/sec), count 23"), std::string::npos) << t;
  }
  EXPECT_EQ(mw_count_printed_prefix("QUVO asyncIO: sent interrupt message"), 2);
  EXPECT_EQ(mw_card_md5(card, "Slow2.bin"), mw_md5(data));
}

void card_fast(void*, uint64_t) { sdcard_set_speed(sdcard_in_slot(0), 10000000, 0); }
void card_slow(void*, uint64_t) { sdcard_set_speed(sdcard_in_slot(0), 1000000, 0); }

// Twenty slow measurements, a few fast ones, twenty slow ones again: the count starts over at the
// first fast measurement, so the card is never reported (23 in a row are needed).
TEST(AsyncStream, OneFastMeasurementStartsTheSlowCountOver) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card, 1000000), 0);
  std::vector<uint8_t> data = mw_pattern(20 * 1000 * 1000, 23);
  int reports = -1;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        stream_user s = take(mw_ids.str_aio);
        s.ops->open(s.ctx, u"d:\\Burst.bin", u"w");
        s.ops->func(WATCH_ON, reinterpret_cast<uintptr_t>(s.ctx));
        sim_schedule_in(10000 * SIM_MS, card_fast, nullptr);
        sim_schedule_in(10400 * SIM_MS, card_slow, nullptr);
        write_pieces(s, data, 131072);
        s.ops->close(s.ctx);
        wait_all_closed();
        reports = mw_count_hmsg(CARD_SLOW);
      },
      200000));
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(mw_count_printed_prefix("QUVO asyncIO: IO speed "), 0);
  EXPECT_EQ(mw_card_md5(card, "Burst.bin"), mw_md5(data));
}

void fail_card_writes(void*, uint64_t) {
  sdcard_inject(sdcard_in_slot(0), SDCARD_FAULT_NO_RESPONSE, 25, 1000000);
  sdcard_inject(sdcard_in_slot(0), SDCARD_FAULT_NO_RESPONSE, 24, 1000000);
}

// A write failure after a slow-card report still reaches the recorders (the two reports have their
// own once-per-open marks), and the writer task closes the file so that its record is not lost.
TEST(AsyncStream, WriteFailureIsReportedOnceAndTheFileRecordFreed) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card, 1000000), 0);
  std::vector<uint8_t> data = mw_pattern(30 * 1000 * 1000, 6);
  int64_t wrote = 0;
  int slow = -1, failed = -1, close = 0, error_bits = 0;
  FF_FILE* file = nullptr;
  FF_FILE after{};
  ASSERT_TRUE(mw_run_camera(
      [&] {
        stream_user s = take(mw_ids.str_aio);
        s.ops->open(s.ctx, u"d:\\Fail.bin", u"w");
        uintptr_t f = 0;
        s.ops->get(s.ctx, MW_STREAM_PARAM + 0x03, &f);
        file = reinterpret_cast<FF_FILE*>(f);
        s.ops->func(WATCH_ON, reinterpret_cast<uintptr_t>(s.ctx));
        sim_schedule_in(20000 * SIM_MS, fail_card_writes, nullptr);
        wrote = write_pieces(s, data, 131072);
        // The card layer retries for a while before the write in the task fails.
        for (int i = 0; i < 600 && !(s.ops->func(MW_STREAM_SPECIAL + 0x03, reinterpret_cast<uintptr_t>(s.ctx)) & 0x04);
             i++)
          dly_tsk(500);
        error_bits = s.ops->func(MW_STREAM_SPECIAL + 0x03, reinterpret_cast<uintptr_t>(s.ctx));
        for (int i = 0; i < 5; i++) s.ops->write(s.ctx, 131072, data.data());
        close = s.ops->close(s.ctx);
        slow = mw_count_hmsg(CARD_SLOW);
        dly_tsk(10);   // the state transition manager takes the report
        failed = rec_stm_count(REC_WRITE_FAILED);
        // The task closes the file; its last flush meets the failing card too.
        for (int i = 0; i < 600 && file && file->kind != 0; i++) dly_tsk(500);
        if (file) after = *file;
      },
      500000));
  EXPECT_LT(wrote, static_cast<int64_t>(data.size()));
  EXPECT_GT(wrote, 15 * 1000 * 1000);
  EXPECT_EQ(slow, 1);
  EXPECT_EQ(failed, 1) << "the recorders hear of the failure once";
  EXPECT_EQ(mw_count_printed_prefix("QUVO asyncIO: ff_fwrite failed. pf_errnum= "), 1);
  EXPECT_TRUE(error_bits & 0x04);
  EXPECT_EQ(close, -1);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(after.kind, 0u) << "the open-file record went back";
  EXPECT_EQ(after.pf, nullptr);
}

void refuse_a_dozen_blocks(void*, uint64_t) { sdcard_inject(sdcard_in_slot(0), SDCARD_FAULT_DATA_CRC, -1, 12); }

// The next file after a failed write, as the car recorder's restart after the error stop opens it:
// the position starts at 0 and the file lands whole. The failed file's close is refused (the
// instance has already left use), which left its position in the instance: the next file's muxer was
// told it started at the old file's end, and its index pointed that far past every sample.
TEST(AsyncStream, AFileOpenedAfterAFailedWriteStartsAtZeroAndLandsWhole) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<uint8_t> first = mw_pattern(12 * 1000 * 1000, 7), next = mw_pattern(2 * 1000 * 1000 + 77, 8);
  int64_t wrote = 0, pos_at_open = -1, pos_after = -1, wrote_next = 0;
  int close = 0, open_next = -1, close_next = -1;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        stream_user s = take(mw_ids.str_aio);
        s.ops->open(s.ctx, u"d:\\Fail.bin", u"w");
        sim_schedule_in(500 * SIM_MS, refuse_a_dozen_blocks, nullptr);
        wrote = write_pieces(s, first, 131072);
        close = s.ops->close(s.ctx);
        mw_stream_rel_context(s.ctx);
        stream_user t = take(mw_ids.str_aio);
        open_next = t.ops->open(t.ctx, u"d:\\Next.bin", u"w");
        pos_at_open = t.ops->getpos(t.ctx);
        wrote_next = write_pieces(t, next, 100000);
        pos_after = t.ops->getpos(t.ctx);
        close_next = t.ops->close(t.ctx);
        wait_all_closed();
        mw_stream_rel_context(t.ctx);
      },
      200000));
  ASSERT_LT(wrote, static_cast<int64_t>(first.size())) << "the first file's write failed";
  EXPECT_EQ(close, -1);
  EXPECT_EQ(open_next, 0);
  EXPECT_EQ(pos_at_open, 0);
  EXPECT_EQ(wrote_next, static_cast<int64_t>(next.size()));
  EXPECT_EQ(pos_after, static_cast<int64_t>(next.size()));
  EXPECT_EQ(close_next, 0);
  EXPECT_EQ(mw_card_md5(card, "Next.bin"), mw_md5(next));
}

void pull_card(void*, uint64_t) { sdcard_eject(0); }

TEST(AsyncStream, CardPulledDuringTheWriteKeepsTheClosedFileAndDoesNotHang) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<uint8_t> kept = mw_pattern(3 * 1000 * 1000 + 5, 7), cut = mw_pattern(12 * 1000 * 1000, 8);
  int64_t wrote = 0;
  int close = 0, reopen = -1;
  bool back = false;
  ASSERT_TRUE(mw_run_camera([&] {
    stream_user s = take(mw_ids.str_aio);
    s.ops->open(s.ctx, u"d:\\Kept.mov", u"w");
    write_pieces(s, kept, 100000);
    s.ops->close(s.ctx);
    wait_all_closed();
    s.ops->open(s.ctx, u"d:\\Cut.mov", u"w");
    sim_schedule_in(300 * SIM_MS, pull_card, nullptr);
    wrote = write_pieces(s, cut, 100000);
    close = s.ops->close(s.ctx);
    size_t mark = mw_card_events();
    mw_wait_card(SCARDMGR_EV_REMOVED, 5000, 0);
    mw_insert_card(card);
    back = mw_wait_card(SCARDMGR_EV_READY, 10000, mark);
    if (!back) return;
    reopen = s.ops->open(s.ctx, u"d:\\After.mov", u"w");
    s.ops->write(s.ctx, 4, "done");
    s.ops->close(s.ctx);
    wait_all_closed();
  }));
  EXPECT_LT(wrote, static_cast<int64_t>(cut.size())) << "the stream reports the failure";
  EXPECT_EQ(close, -1);
  ASSERT_TRUE(back);
  EXPECT_EQ(reopen, 0) << "a new file opens on the card that came back";
  EXPECT_EQ(mw_card_md5(card, "Kept.mov"), mw_md5(kept)) << "nothing closed is lost";
  EXPECT_EQ(mw_card_md5(card, "After.mov"), mw_md5(std::vector<uint8_t>{'d', 'o', 'n', 'e'}));
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck, true)) << fsck;
}

// The writer task's seek that fails (the card went away) ends the file as a failed write does: the
// file is closed, so that its handle goes back with the instance instead of staying taken.
TEST(AsyncStream, ASeekThatFailsInTheTaskFreesTheFileRecord) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<uint8_t> data = mw_pattern(2 * 131072, 48);
  FF_FILE* file = nullptr;
  FF_FILE after{};
  int seek = -1, close = -1, error_bits = 0;
  bool removed = false;
  ASSERT_TRUE(mw_run_camera([&] {
    stream_user s = take(mw_ids.str_aio);
    if (s.ops->open(s.ctx, u"d:\\Gone.bin", u"w") != 0) return;
    uintptr_t f = 0;
    s.ops->get(s.ctx, MW_STREAM_PARAM + 0x03, &f);
    file = reinterpret_cast<FF_FILE*>(f);
    write_pieces(s, data, 65536);
    for (int i = 0; i < 500 && s.ops->func(MW_STREAM_SPECIAL + 0x04, reinterpret_cast<uintptr_t>(s.ctx)) != 0; i++)
      dly_tsk(10);
    size_t mark = mw_card_events();
    sdcard_eject(0);
    removed = mw_wait_card(SCARDMGR_EV_REMOVED, 5000, mark);
    // The producer's bank is empty: the seek rides on it, and the close hands it to the task.
    seek = s.ops->seek(s.ctx, 100, 0);
    s.ops->write(s.ctx, 3, "XYZ");
    close = s.ops->close(s.ctx);
    for (int i = 0; i < 100 && !(error_bits & 0x02); i++) {
      dly_tsk(100);
      error_bits = s.ops->func(MW_STREAM_SPECIAL + 0x03, reinterpret_cast<uintptr_t>(s.ctx));
    }
    dly_tsk(100);
    after = *file;
  }));
  ASSERT_TRUE(removed);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(seek, 0) << "the seek is the task's to do";
  EXPECT_EQ(close, 0);
  EXPECT_EQ(mw_count_printed_prefix("QUVO asyncIO: ff_fseek failed. pf_errnum= "), 1);
  EXPECT_TRUE(error_bits & 0x02);
  EXPECT_EQ(after.state, 0u) << "the handle left from the ejected card went back";
}

// A close that gives up waiting for its bank (the card still writes the bank before it) lets the
// file go as a write that gives up does: the task closes it and keeps the buffer once its transfer
// returns, so that neither the file's handle nor the buffer is lost.
TEST(AsyncStream, ACloseThatGivesUpWaitingStillHasTheFileClosed) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card, 1000000), 0);
  constexpr int32_t BANK = 6 << 20;   // 6.3 s of the card's time, past the 5 s a bank is waited for
  std::vector<uint8_t> data = mw_pattern(2 * BANK, 49);
  FF_FILE* file = nullptr;
  FF_FILE after{};
  int close = 0, reopen = -1;
  uintptr_t buf1 = 0, buf2 = 1;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        const mw_stream_ops_t* ops = mw_stream(mw_ids.str_aio);
        ops->func(MW_STREAM_SPECIAL + 0x05, 2);
        ops->func(MW_STREAM_SPECIAL + 0x06, 2 * BANK);
        stream_user s = take(mw_ids.str_aio);
        if (s.ops->open(s.ctx, u"d:\\Stall.bin", u"w") != 0) return;
        uintptr_t f = 0;
        s.ops->get(s.ctx, MW_STREAM_PARAM + 0x03, &f);
        s.ops->get(s.ctx, MW_STREAM_PARAM + 0x01, &buf1);
        file = reinterpret_cast<FF_FILE*>(f);
        write_pieces(s, data, static_cast<size_t>(BANK));
        close = s.ops->close(s.ctx);
        dly_tsk(30000);
        after = *file;
        reopen = s.ops->open(s.ctx, u"d:\\Next.bin", u"w");
        s.ops->get(s.ctx, MW_STREAM_PARAM + 0x01, &buf2);
        s.ops->close(s.ctx);
        wait_all_closed();
      },
      300000));
  EXPECT_EQ(close, -1) << "the close gave up";
  EXPECT_EQ(mw_count_printed_prefix("QUVO asyncIO: waiting_wp failed."), 1);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(after.state, 0u) << "the task closed the file";
  EXPECT_EQ(reopen, 0);
  EXPECT_EQ(buf2, buf1) << "the buffer was kept for the next open";
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// ---- the buffered, plain and memory streams ----

TEST(BufferedStream, FlushesBeforeAPieceThatDoesNotFitAndReusesItsBuffer) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  // 512 KiB buffer: small pieces, one that overflows it, one larger than the buffer, a tail.
  std::vector<uint8_t> data = mw_pattern(3000000, 9);
  const size_t pieces[] = {1000, 70000, 500000, 600000, 1};
  uintptr_t buf1 = 0, buf2 = 0;
  int64_t pos_before_close = -1;
  int room = -1;
  std::vector<uint8_t> written;
  ASSERT_TRUE(mw_run_camera([&] {
    stream_user s = take(mw_ids.str_bio);
    if (s.ops->open(s.ctx, u"d:\\Buf.bin", u"w") != 0) return;
    s.ops->get(s.ctx, MW_STREAM_PARAM + 0x01, &buf1);
    size_t at = 0;
    for (size_t p : pieces) {
      s.ops->write(s.ctx, static_cast<int32_t>(p), data.data() + at);
      at += p;
    }
    written.assign(data.begin(), data.begin() + static_cast<long>(at));
    room = s.ops->func(MW_STREAM_SPECIAL + 0x04, reinterpret_cast<uintptr_t>(s.ctx));
    pos_before_close = s.ops->getpos(s.ctx);
    s.ops->close(s.ctx);
    s.ops->open(s.ctx, u"d:\\Buf2.bin", u"w");
    s.ops->get(s.ctx, MW_STREAM_PARAM + 0x01, &buf2);
    s.ops->close(s.ctx);
  }));
  EXPECT_EQ(pos_before_close, 1000 + 70000 + 500000 + 600000) << "the file holds what was flushed";
  EXPECT_EQ(room, 0x80000 - 1);
  EXPECT_NE(buf1, 0u);
  EXPECT_EQ(buf1, buf2) << "the kept buffer serves the next open";
  EXPECT_EQ(mw_card_md5(card, "Buf.bin"), mw_md5(written));
}

int32_t pool1_free() {
  T_RMPL r{};
  return ref_mpl(1, &r) == E_OK ? static_cast<int32_t>(r.fmplsz) : -1;
}

// Both kept-buffer entries hold buffers of the first size; a file opened after the size changed gets a
// buffer of the new size, which its close cannot keep: it goes back to pool 1 instead of being lost.
TEST(BufferedStream, ABufferThatCannotBeKeptGoesBackToThePool) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<uint8_t> data = mw_pattern(1000, 46);
  int32_t before = -1, after = -1;
  int closes = 0, opens = 0;
  ASSERT_TRUE(mw_run_camera([&] {
    stream_user a = take(mw_ids.str_bio), b = take(mw_ids.str_bio);
    opens += a.ops->open(a.ctx, u"d:\\A.bin", u"w") == 0;
    opens += b.ops->open(b.ctx, u"d:\\B.bin", u"w") == 0;
    a.ops->close(a.ctx);
    b.ops->close(b.ctx);
    a.ops->set(nullptr, MW_STREAM_PARAM + 0x00, 0x40000);
    before = pool1_free();
    for (int i = 0; i < 3; i++) {
      opens += a.ops->open(a.ctx, u"d:\\C.bin", u"w") == 0;
      a.ops->write(a.ctx, static_cast<int32_t>(data.size()), data.data());
      closes += a.ops->close(a.ctx) == 0;
    }
    after = pool1_free();
  }));
  EXPECT_EQ(opens, 5);
  EXPECT_EQ(closes, 3);
  EXPECT_GT(before, 0);
  EXPECT_EQ(after, before) << "pool 1 lost " << before - after << " bytes";
  EXPECT_EQ(mw_card_md5(card, "C.bin"), mw_md5(data));
}

TEST(FileStream, WritesReadsAndRefusesASixthInstance) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<uint8_t> data = mw_pattern(200000, 10), back(data.size() + 100);
  int sixth = 0, eof = -1, got = -1;
  int64_t length = -1;
  ASSERT_TRUE(mw_run_camera([&] {
    stream_user s = take(mw_ids.str_fio);
    s.ops->open(s.ctx, u"d:\\Plain.bin", u"w");
    s.ops->write(s.ctx, static_cast<int32_t>(data.size()), data.data());
    s.ops->close(s.ctx);
    s.ops->open(s.ctx, u"d:\\Plain.bin", u"r");
    length = s.ops->getlength(s.ctx);
    got = s.ops->read(s.ctx, static_cast<int32_t>(back.size()), back.data());
    eof = s.ops->geteos(s.ctx);
    std::vector<mw_stream_ctx_t*> more;
    for (int i = 0; i < 4; i++) {
      mw_stream_ctx_t* c = mw_stream_get_context();
      s.ops->open(c, u"d:\\Plain.bin", u"r");
      more.push_back(c);
    }
    mw_stream_ctx_t sixth_ctx{};
    sixth = s.ops->open(&sixth_ctx, u"d:\\Plain.bin", u"r");
    for (mw_stream_ctx_t* c : more) s.ops->close(c);
    s.ops->close(s.ctx);
  }));
  EXPECT_EQ(length, static_cast<int64_t>(data.size()));
  EXPECT_EQ(got, static_cast<int>(data.size())) << "a short read at the end of the file is no error";
  EXPECT_EQ(eof, 1);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
  EXPECT_EQ(sixth, -1);
  EXPECT_EQ(mw_count_printed_prefix("QUVO fio stream has too many instances"), 1);
}

// Each stream refuses a second init and an open beyond its instances, with its own texts.
TEST(StreamInstances, ASecondInitAndOneOpenTooManyAreRefused) {
  struct refusal_case {
    int32_t mw_ids_t::*id;
    int instances;
    const char* again;
    const char* too_many;
  };
  const refusal_case cases[] = {
      {&mw_ids_t::str_fio, 5, "QUVO fio stream was inited before", "QUVO fio stream has too many instances"},
      {&mw_ids_t::str_mem, 4, "QUVO MEM IO stream was inited before", "QUVO MEM IO stream has too many instances"},
      {&mw_ids_t::str_ext, 4, "STREAM_EXTERNAL: Already initialized", "STREAM_EXTERNAL: too many instances"},
      {&mw_ids_t::str_bio, 2, "QUVO BUFFER IO stream was inited before",
       "QUVO BUFFER IO stream has too many instances"},
      {&mw_ids_t::str_aio, 2, "QUVO asyncIO init: initialized before", "QUVO asyncIO open: too many instances"},
  };
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<int> inits, opens, extra;
  ASSERT_TRUE(mw_run_camera([&] {
    for (const refusal_case& c : cases) {
      const mw_stream_ops_t* ops = mw_stream(mw_ids.*c.id);
      inits.push_back(ops->init());
      std::vector<mw_stream_ctx_t> ctx(static_cast<size_t>(c.instances) + 1);
      int ok = 0;
      for (int i = 0; i < c.instances; i++) {
        std::u16string name = u"d:\\I" + std::u16string(1, char16_t(u'0' + i)) + u".bin";
        ok += ops->open(&ctx[static_cast<size_t>(i)], name.c_str(), u"w") == 0;
      }
      opens.push_back(ok);
      extra.push_back(ops->open(&ctx.back(), u"d:\\Extra.bin", u"w"));
      for (int i = 0; i < c.instances; i++) ops->close(&ctx[static_cast<size_t>(i)]);
      wait_all_closed();
    }
  }));
  ASSERT_EQ(inits.size(), std::size(cases));
  for (size_t i = 0; i < inits.size(); i++) {
    SCOPED_TRACE(cases[i].too_many);
    EXPECT_EQ(inits[i], -1);
    EXPECT_EQ(drv_count_printed(cases[i].again), 1);
    EXPECT_EQ(opens[i], cases[i].instances);
    EXPECT_EQ(extra[i], -1);
    EXPECT_EQ(drv_count_printed(cases[i].too_many), 1);
  }
}

// The outside module's hooks of the external stream, recording what reaches them.
struct ext_seen {
  std::vector<std::string> calls;
  mw_ext_request request{};
  std::vector<uint8_t> written;
  int32_t read_size = 0;
  int64_t seek_offset = 0;
  int seek_whence = -1;
};
ext_seen g_ext_seen;
const mw_ext_hooks EXT_HOOKS = {
    [](const char16_t*, const char16_t*) { return g_ext_seen.calls.push_back("open"), 0; },
    [] { return g_ext_seen.calls.push_back("close"), 0; },
    [](int32_t size, void* buf) {
      g_ext_seen.calls.push_back("read");
      g_ext_seen.read_size = size;
      memset(buf, 0x5a, size_t(size));
      return int(size) - 1;
    },
    [](const mw_ext_request* r) {
      g_ext_seen.calls.push_back("write");
      g_ext_seen.request = *r;
      const auto* b = static_cast<const uint8_t*>(r->buffer);
      g_ext_seen.written.assign(b, b + r->size);
      return int(r->size);
    },
    [](int64_t offset, int whence) {
      g_ext_seen.calls.push_back("seek");
      g_ext_seen.seek_offset = offset;
      g_ext_seen.seek_whence = whence;
      return 7;
    },
    [] { return g_ext_seen.calls.push_back("getpos"), int64_t(123456789012); },
    [] { return g_ext_seen.calls.push_back("getlength"), int64_t(5000000000); },
};

// The external stream forwards to the outside module's hooks: a write hands over the instance's
// descriptor, the size and the buffer in the request record marked "QUVO"; reads, seeks, the position
// and the length come back as the hooks give them; the end of stream is "str_custom_eos" and 0;
// without hooks every forwarded operation answers 0, and a context without its instance -1.
TEST(ExternalStream, OperationsForwardToTheOutsideHooksWithTheDescriptor) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  g_ext_seen = ext_seen{};
  const uint32_t descriptor[7] = {1, 2, 3, 0xdeadbeef, 5, 6, 0x70000007};
  std::vector<uint8_t> data = mw_pattern(1000, 3);
  int opened = -1, set = -1, wrote = -1, got = -1, seeked = -1, eos = -1, closed = -1, func_r = -1;
  int64_t pos = -1, length = -1;
  std::vector<int64_t> bare, orphan;
  uint8_t back[64] = {};
  ASSERT_TRUE(mw_run_camera([&] {
    const mw_stream_ops_t* ops = mw_stream(mw_ids.str_ext);
    mw_stream_ext_set_hooks(&EXT_HOOKS);
    mw_stream_ctx_t* ctx = mw_stream_get_context();
    opened = ops->open(ctx, u"x", u"w");
    set = ops->set(ctx, MW_STREAM_PARAM + 0x02, reinterpret_cast<uintptr_t>(descriptor));
    wrote = ops->write(ctx, int32_t(data.size()), data.data());
    got = ops->read(ctx, sizeof back, back);
    seeked = ops->seek(ctx, -4096, 2);
    pos = ops->getpos(ctx);
    length = ops->getlength(ctx);
    eos = ops->geteos(ctx);
    func_r = ops->func(MW_STREAM_SPECIAL + 0x01, 0);
    closed = ops->close(ctx);
    mw_stream_ext_set_hooks(nullptr);
    ops->open(ctx, u"x", u"r");
    bare = {ops->read(ctx, sizeof back, back), ops->seek(ctx, 0, 0), ops->getpos(ctx), ops->getlength(ctx),
            ops->write(ctx, 4, back)};
    ops->close(ctx);
    mw_stream_ctx_t none{};
    orphan = {ops->read(&none, 4, back), ops->write(&none, 4, back), ops->getpos(&none), ops->geteos(nullptr)};
    mw_stream_rel_context(ctx);
  }));
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(set, 0);
  EXPECT_EQ((g_ext_seen.calls),
            (std::vector<std::string>{"open", "write", "read", "seek", "getpos", "getlength", "close"}));
  EXPECT_EQ(g_ext_seen.request.magic, 0x5155564fu) << "\"QUVO\", its first character in the top byte";
  EXPECT_TRUE(std::equal(std::begin(descriptor), std::end(descriptor), g_ext_seen.request.descriptor));
  EXPECT_EQ(wrote, int(data.size()));
  EXPECT_EQ(g_ext_seen.written, data);
  EXPECT_EQ(got, int(sizeof back) - 1);
  EXPECT_EQ(g_ext_seen.read_size, int32_t(sizeof back));
  EXPECT_EQ(back[0], 0x5a);
  EXPECT_EQ(seeked, 7);
  EXPECT_EQ(g_ext_seen.seek_offset, -4096);
  EXPECT_EQ(g_ext_seen.seek_whence, 2);
  EXPECT_EQ(pos, 123456789012);
  EXPECT_EQ(length, 5000000000);
  EXPECT_EQ(eos, 0);
  EXPECT_EQ(drv_count_printed("str_custom_eos"), 1);
  EXPECT_EQ(func_r, 0);
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(bare, (std::vector<int64_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(orphan, (std::vector<int64_t>{-1, -1, -1, -1}));
  EXPECT_GE(drv_count_printed("QUVO custom io private_context of stream has NULL"), 3);
  EXPECT_EQ(drv_count_printed("QUVO custom io context of stream has NULL"), 1);
}

TEST(MemoryStream, GrowsWithWritesAndClampsSeeks) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  int64_t len_read = -1, len_write = -1, len_full = -1;
  int seek_far = -1, seek_neg = -1, eos = -1, wrote_over = -1;
  ASSERT_TRUE(mw_run_camera([&] {
    stream_user r = take(mw_ids.str_mem), w = take(mw_ids.str_mem);
    r.ops->open(r.ctx, nullptr, u"r");
    len_read = r.ops->getlength(r.ctx);
    w.ops->open(w.ctx, nullptr, u"wb");
    w.ops->write(w.ctx, 10, "0123456789");
    len_write = w.ops->getlength(w.ctx);
    seek_far = w.ops->seek(w.ctx, 1000, 0);
    seek_neg = w.ops->seek(w.ctx, -50, 1);
    eos = w.ops->geteos(w.ctx);
    std::vector<uint8_t> big(0x80000 + 10, 1);
    wrote_over = w.ops->write(w.ctx, static_cast<int32_t>(big.size()), big.data());
    len_full = w.ops->getlength(w.ctx);
    r.ops->close(r.ctx);
    w.ops->close(w.ctx);
  }));
  EXPECT_EQ(len_read, 0x80000) << "a stream opened for reading holds its whole capacity";
  EXPECT_EQ(len_write, 10);
  EXPECT_EQ(seek_far, 10) << "a seek beyond the data stops at its end";
  EXPECT_EQ(seek_neg, 0);
  EXPECT_EQ(eos, 0);
  EXPECT_EQ(wrote_over, 0x80000) << "a full buffer truncates";
  EXPECT_EQ(len_full, 0x80000);
}

// Writes that the buffer or the file library's cache take in no simulated time are timed too: an
// elapsed time of 0 is a fast measurement, never a division by 0 (the buffered stream's unsigned
// division would trap) and never a slow-card report.
TEST(SpeedWatch, AnInstantTransferCountsAsFast) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  int written = 0, reports = -1;
  ASSERT_TRUE(mw_run_camera([&] {
    for (int32_t id : {mw_ids.str_bio, mw_ids.str_fio}) {
      stream_user s = take(id);
      if (s.ops->open(s.ctx, id == mw_ids.str_bio ? u"d:\\Tiny1.bin" : u"d:\\Tiny2.bin", u"w") != 0) return;
      s.ops->set(s.ctx, MW_STREAM_PARAM + 0x0B, 1);   // time every write
      std::vector<uint8_t> piece = mw_pattern(100, 3);
      for (int i = 0; i < 40; i++) written += s.ops->write(s.ctx, 100, piece.data());
      s.ops->close(s.ctx);
      mw_stream_rel_context(s.ctx);
    }
    reports = mw_count_hmsg(CARD_SLOW);
  }));
  EXPECT_EQ(written, 8000);
  EXPECT_EQ(reports, 0);
}

// ---- the settings, sync and watch of the plain, buffered and banked file streams ----

enum file_stream { PLAIN, BUFFERED, BANKED };

int32_t stream_id(file_stream w) {
  return w == PLAIN ? mw_ids.str_fio : w == BUFFERED ? mw_ids.str_bio : mw_ids.str_aio;
}

constexpr uintptr_t AN_ADDRESS = ~uintptr_t{0};   // get gives some address other than 0

// One set or get of a parameter, on the module (null context) or on the instance the stream opened.
struct param_step {
  file_stream stream;
  bool on_instance, is_set;
  uint32_t id;       // above MW_STREAM_PARAM
  uintptr_t value;   // set: the value; get: what it gives back
  int result;
  const char* printed;   // the line the call prints, if any
};

constexpr bool MOD = false, INST = true, SET = true, GET = false;

// The module's values are taken by each open; an instance's own values change only that instance;
// the plain and banked streams take a speed threshold as the rate above their base rate (set in bits
// per second), the buffered stream as the threshold itself; each stream knows only its own ids.
const param_step PARAM_STEPS[] = {
    {BUFFERED, MOD, SET, 0x00, 0x40000, 0, nullptr},
    {BUFFERED, MOD, GET, 0x00, 0x40000, 0, nullptr},
    {BUFFERED, MOD, SET, 0x06, 0x101, 0, nullptr},
    {BUFFERED, MOD, GET, 0x06, 1, 0, nullptr},
    {BUFFERED, MOD, SET, 0x07, 0xFFFFFFFF, 0, nullptr},
    {BUFFERED, MOD, GET, 0x07, 0xFFFFFFFF, 0, nullptr},
    {BUFFERED, MOD, SET, 0x07, 1111, 0, nullptr},
    {BUFFERED, MOD, SET, 0x08, 2222, 0, nullptr},
    {BUFFERED, MOD, SET, 0x09, 3333, 0, nullptr},
    {BUFFERED, MOD, SET, 0x0A, 0, 0, nullptr},
    {BUFFERED, MOD, SET, 0x0B, 4444, 0, nullptr},
    {BUFFERED, MOD, SET, 0x0C, 5555, 0, nullptr},
    {BUFFERED, MOD, GET, 0x07, 1111, 0, nullptr},
    {BUFFERED, MOD, GET, 0x08, 2222, 0, nullptr},
    {BUFFERED, MOD, GET, 0x09, 3333, 0, nullptr},
    {BUFFERED, MOD, GET, 0x0A, 0, 0, nullptr},
    {BUFFERED, MOD, GET, 0x0B, 4444, 0, nullptr},
    {BUFFERED, MOD, GET, 0x0C, 5555, 0, nullptr},
    {BUFFERED, MOD, GET, 0x0E, 2, 0, nullptr},
    {BUFFERED, MOD, SET, 0x0E, 3, -1, "QUVO BUFFER IO stream set MW_STREAM_INSTANCE_NUM must before register"},
    {BUFFERED, MOD, SET, 0x10, 7, -1, "QUVO BUFFER IO stream PARAM_SET ID unknown"},
    {BUFFERED, MOD, GET, 0x10, 0, -1, "QUVO BUFFER IO stream PARAM_GET ID unknown"},
    {BUFFERED, MOD, SET, 0x11, 8000, -1, "QUVO BUFFER IO stream PARAM_SET ID unknown"},
    {PLAIN, MOD, SET, 0x06, 0x101, 0, nullptr},
    {PLAIN, MOD, GET, 0x06, 1, 0, nullptr},
    {PLAIN, MOD, SET, 0x07, 1212, 0, nullptr},
    {PLAIN, MOD, SET, 0x08, 2323, 0, nullptr},
    {PLAIN, MOD, SET, 0x09, 3434, 0, nullptr},
    {PLAIN, MOD, SET, 0x0A, 0, 0, nullptr},
    {PLAIN, MOD, SET, 0x0B, 4545, 0, nullptr},
    {PLAIN, MOD, SET, 0x0C, 5000, 0, nullptr},
    {PLAIN, MOD, GET, 0x07, 1212, 0, nullptr},
    {PLAIN, MOD, GET, 0x08, 2323, 0, nullptr},
    {PLAIN, MOD, GET, 0x09, 3434, 0, nullptr},
    {PLAIN, MOD, GET, 0x0A, 0, 0, nullptr},
    {PLAIN, MOD, GET, 0x0B, 4545, 0, nullptr},
    {PLAIN, MOD, GET, 0x0C, 250000 + 5000, 0, nullptr},
    {PLAIN, MOD, SET, 0x11, 80000, 0, nullptr},
    {PLAIN, MOD, GET, 0x11, 0, -1, "QUVO FILE IO stream PARAM_GET ID unknown"},
    {PLAIN, MOD, SET, 0x0C, 5000, 0, nullptr},
    {PLAIN, MOD, GET, 0x0C, 10000 + 5000, 0, nullptr},
    {PLAIN, MOD, SET, 0x10, 0x105, 0, nullptr},
    {PLAIN, MOD, GET, 0x10, 5, 0, nullptr},
    {PLAIN, MOD, SET, 0x12, 12000000, 0, nullptr},
    {PLAIN, MOD, SET, 0x13, 1000, 0, nullptr},
    {PLAIN, MOD, SET, 0x00, 0x40000, -1, "QUVO FILE IO stream PARAM_SET ID unknown"},
    {PLAIN, MOD, GET, 0x00, 0, -1, "QUVO FILE IO stream PARAM_GET ID unknown"},
    {PLAIN, MOD, SET, 0x0E, 3, -1, "QUVO FILE IO stream PARAM_SET ID unknown"},
    {PLAIN, MOD, SET, 0x14, 64, -1, "QUVO FILE IO stream PARAM_SET ID unknown"},
    {BANKED, MOD, SET, 0x06, 0, -1, "QUVO asyncIO set: unknown parameter"},
    {BANKED, MOD, GET, 0x06, 0, -1, "MQUVO asyncIO get: unknown parameter"},
    {BANKED, MOD, SET, 0x07, 1313, 0, nullptr},
    {BANKED, MOD, SET, 0x08, 2424, 0, nullptr},
    {BANKED, MOD, SET, 0x09, 3535, 0, nullptr},
    {BANKED, MOD, SET, 0x0A, 0x100, 0, nullptr},
    {BANKED, MOD, SET, 0x0B, 4646, 0, nullptr},
    {BANKED, MOD, SET, 0x0C, 6000, 0, nullptr},
    {BANKED, MOD, GET, 0x07, 1313, 0, nullptr},
    {BANKED, MOD, GET, 0x08, 2424, 0, nullptr},
    {BANKED, MOD, GET, 0x09, 3535, 0, nullptr},
    {BANKED, MOD, GET, 0x0A, 0, 0, nullptr},
    {BANKED, MOD, GET, 0x0B, 4646, 0, nullptr},
    {BANKED, MOD, GET, 0x0C, 250000 + 6000, 0, nullptr},
    {BANKED, MOD, SET, 0x11, 16000, 0, nullptr},
    {BANKED, MOD, SET, 0x0C, 6000, 0, nullptr},
    {BANKED, MOD, GET, 0x0C, 2000 + 6000, 0, nullptr},
    {BANKED, MOD, SET, 0x10, 2, 0, nullptr},
    {BANKED, MOD, GET, 0x10, 0, -1, "MQUVO asyncIO get: unknown parameter"},
    {BANKED, MOD, GET, 0x0E, 2, 0, nullptr},
    {BANKED, MOD, SET, 0x0E, 3, -1, "QUVO asyncIO set: MW_STREAM_INSTANCE_NUM is registered before"},
    {BANKED, MOD, SET, 0x14, 33, -1, "QUVO asyncIO set: 33 is not 32-byte aligned"},
    {BANKED, MOD, SET, 0x14, 0, -1, "QUVO asyncIO set: 0 is not 32-byte aligned"},
    {BANKED, MOD, SET, 0x14, 1024, 0, nullptr},
    {BANKED, MOD, SET, 0x12, 12000000, 0, nullptr},
    {BANKED, MOD, SET, 0x13, 2000, 0, nullptr},
    {BANKED, MOD, SET, 0x00, 0x40000, -1, "QUVO asyncIO set: unknown parameter"},
    {BANKED, MOD, GET, 0x00, 0, -1, "MQUVO asyncIO get: unknown parameter"},
    // The instances, opened after the module steps above.
    {BUFFERED, INST, GET, 0x00, 0x40000, 0, nullptr},
    {BUFFERED, INST, GET, 0x01, AN_ADDRESS, 0, nullptr},
    {BUFFERED, INST, GET, 0x03, AN_ADDRESS, 0, nullptr},
    {BUFFERED, INST, GET, 0x05, AN_ADDRESS, 0, nullptr},
    {BUFFERED, INST, GET, 0x06, 1, 0, nullptr},
    {BUFFERED, INST, GET, 0x07, 1111, 0, nullptr},
    {BUFFERED, INST, GET, 0x08, 2222, 0, nullptr},
    {BUFFERED, INST, GET, 0x09, 3333, 0, nullptr},
    {BUFFERED, INST, GET, 0x0A, 0, 0, nullptr},
    {BUFFERED, INST, GET, 0x0B, 4444, 0, nullptr},
    {BUFFERED, INST, GET, 0x0C, 5555, 0, nullptr},
    {BUFFERED, INST, SET, 0x06, 0, 0, nullptr},
    {BUFFERED, INST, SET, 0x07, 9001, 0, nullptr},
    {BUFFERED, INST, SET, 0x08, 9002, 0, nullptr},
    {BUFFERED, INST, SET, 0x09, 9003, 0, nullptr},
    {BUFFERED, INST, SET, 0x0A, 1, 0, nullptr},
    {BUFFERED, INST, SET, 0x0B, 9004, 0, nullptr},
    {BUFFERED, INST, SET, 0x0C, 9005, 0, nullptr},
    {BUFFERED, INST, GET, 0x06, 0, 0, nullptr},
    {BUFFERED, INST, GET, 0x07, 9001, 0, nullptr},
    {BUFFERED, INST, GET, 0x08, 9002, 0, nullptr},
    {BUFFERED, INST, GET, 0x09, 9003, 0, nullptr},
    {BUFFERED, INST, GET, 0x0A, 1, 0, nullptr},
    {BUFFERED, INST, GET, 0x0B, 9004, 0, nullptr},
    {BUFFERED, INST, GET, 0x0C, 9005, 0, nullptr},
    {BUFFERED, MOD, GET, 0x07, 1111, 0, nullptr},
    {BUFFERED, INST, SET, 0x00, 0x1000, -1, "QUVO BUFFER IO stream PARAM_SET ID unknown"},
    {BUFFERED, INST, SET, 0x10, 1, -1, "QUVO BUFFER IO stream PARAM_SET ID unknown"},
    {BUFFERED, INST, GET, 0x10, 0, -1, "QUVO BUFFER IO stream PARAM_GET ID unknown"},
    {BUFFERED, INST, GET, 0x0E, 0, -1, "QUVO BUFFER IO stream PARAM_GET ID unknown"},
    {PLAIN, INST, GET, 0x03, AN_ADDRESS, 0, nullptr},
    {PLAIN, INST, GET, 0x06, 1, 0, nullptr},
    {PLAIN, INST, GET, 0x07, 1212, 0, nullptr},
    {PLAIN, INST, GET, 0x08, 2323, 0, nullptr},
    {PLAIN, INST, GET, 0x09, 3434, 0, nullptr},
    {PLAIN, INST, GET, 0x0A, 0, 0, nullptr},
    {PLAIN, INST, GET, 0x0B, 4545, 0, nullptr},
    {PLAIN, INST, GET, 0x0C, 15000, 0, nullptr},
    {PLAIN, INST, GET, 0x10, 5, 0, nullptr},
    {PLAIN, INST, SET, 0x06, 0, 0, nullptr},
    {PLAIN, INST, SET, 0x07, 8001, 0, nullptr},
    {PLAIN, INST, SET, 0x08, 8002, 0, nullptr},
    {PLAIN, INST, SET, 0x09, 8003, 0, nullptr},
    {PLAIN, INST, SET, 0x0A, 1, 0, nullptr},
    {PLAIN, INST, SET, 0x0B, 8004, 0, nullptr},
    {PLAIN, INST, SET, 0x0C, 100, 0, nullptr},
    {PLAIN, INST, SET, 0x10, 9, 0, nullptr},
    {PLAIN, INST, GET, 0x06, 0, 0, nullptr},
    {PLAIN, INST, GET, 0x07, 8001, 0, nullptr},
    {PLAIN, INST, GET, 0x08, 8002, 0, nullptr},
    {PLAIN, INST, GET, 0x09, 8003, 0, nullptr},
    {PLAIN, INST, GET, 0x0A, 1, 0, nullptr},
    {PLAIN, INST, GET, 0x0B, 8004, 0, nullptr},
    {PLAIN, INST, GET, 0x0C, 10000 + 100, 0, nullptr},
    {PLAIN, INST, GET, 0x10, 9, 0, nullptr},
    {PLAIN, MOD, GET, 0x10, 5, 0, nullptr},
    {PLAIN, INST, SET, 0x11, 8000, -1, "QUVO FILE IO stream PARAM_SET ID unknown"},
    {PLAIN, INST, GET, 0x00, 0, -1, "QUVO FILE IO stream PARAM_GET ID unknown"},
    {BANKED, INST, GET, 0x00, 0x80000, 0, nullptr},
    {BANKED, INST, GET, 0x01, AN_ADDRESS, 0, nullptr},
    {BANKED, INST, GET, 0x03, AN_ADDRESS, 0, nullptr},
    {BANKED, INST, GET, 0x04, 4, 0, nullptr},
    {BANKED, INST, GET, 0x07, 1313, 0, nullptr},
    {BANKED, INST, GET, 0x08, 2424, 0, nullptr},
    {BANKED, INST, GET, 0x09, 3535, 0, nullptr},
    {BANKED, INST, GET, 0x0A, 0, 0, nullptr},
    {BANKED, INST, GET, 0x0B, 4646, 0, nullptr},
    {BANKED, INST, GET, 0x0C, 8000, 0, nullptr},
    {BANKED, INST, GET, 0x0E, 2, 0, nullptr},
    {BANKED, INST, SET, 0x07, 7001, 0, nullptr},
    {BANKED, INST, SET, 0x08, 7002, 0, nullptr},
    {BANKED, INST, SET, 0x09, 7003, 0, nullptr},
    {BANKED, INST, SET, 0x0A, 1, 0, nullptr},
    {BANKED, INST, SET, 0x0B, 7004, 0, nullptr},
    {BANKED, INST, SET, 0x0C, 10, 0, nullptr},
    {BANKED, INST, SET, 0x10, 1, 0, nullptr},
    {BANKED, INST, GET, 0x07, 7001, 0, nullptr},
    {BANKED, INST, GET, 0x08, 7002, 0, nullptr},
    {BANKED, INST, GET, 0x09, 7003, 0, nullptr},
    {BANKED, INST, GET, 0x0A, 1, 0, nullptr},
    {BANKED, INST, GET, 0x0B, 7004, 0, nullptr},
    {BANKED, INST, GET, 0x0C, 2000 + 10, 0, nullptr},
    {BANKED, MOD, GET, 0x07, 1313, 0, nullptr},
    {BANKED, INST, GET, 0x10, 0, -1, "MQUVO asyncIO get: unknown parameter"},
    {BANKED, INST, SET, 0x06, 1, -1, "QUVO asyncIO set: unknown parameter"},
    {BANKED, INST, SET, 0x11, 8000, -1, "QUVO asyncIO set: unknown parameter"},
};

struct param_outcome {
  int result = -9;
  uintptr_t value = 0;
  std::string printed;
};

TEST(FileStreamSettings, EachStreamSetsAndGivesItsOwnParametersOnTheModuleAndTheInstance) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<param_outcome> got;
  ASSERT_TRUE(mw_run_camera([&] {
    stream_user s[3] = {take(mw_ids.str_fio), take(mw_ids.str_bio), take(mw_ids.str_aio)};
    const char16_t* names[3] = {u"d:\\P.bin", u"d:\\B.bin", u"d:\\A.bin"};
    bool opened = false;
    for (const param_step& step : PARAM_STEPS) {
      stream_user& u = s[step.stream];
      if (step.on_instance && !opened) {
        for (int i = 0; i < 3; i++)
          if (s[i].ops->open(s[i].ctx, names[i], u"w") != 0) return;
        opened = true;
      }
      mw_stream_ctx_t* ctx = step.on_instance ? u.ctx : nullptr;
      size_t lines = drv_prints().size();
      param_outcome o;
      if (step.is_set) {
        o.result = u.ops->set(ctx, MW_STREAM_PARAM + step.id, step.value);
      } else {
        o.result = u.ops->get(ctx, MW_STREAM_PARAM + step.id, &o.value);
        if (step.value == AN_ADDRESS && o.value != 0) {
          o.value = AN_ADDRESS;
        }
      }
      std::vector<std::string> printed = drv_prints();
      if (printed.size() > lines) o.printed = printed.back();
      got.push_back(o);
    }
    for (stream_user& u : s) u.ops->close(u.ctx);
    wait_all_closed();
  }));
  ASSERT_EQ(got.size(), std::size(PARAM_STEPS));
  for (size_t i = 0; i < got.size(); i++) {
    const param_step& step = PARAM_STEPS[i];
    std::string what = std::string(step.stream == PLAIN      ? "plain"
                                   : step.stream == BUFFERED ? "buffered"
                                                             : "banked") +
                       (step.on_instance ? " instance " : " module ") + (step.is_set ? "set 0x" : "get 0x") +
                       std::to_string(step.id >> 4) + std::to_string(step.id & 15);
    EXPECT_EQ(got[i].result, step.result) << what;
    if (!step.is_set && step.result == 0) {
      EXPECT_EQ(got[i].value, step.value) << what;
    }
    EXPECT_EQ(got[i].printed, step.printed ? step.printed : "") << what;
  }
}

// The modification stamp of a file in the card's root directory, in seconds of the day (two-second
// steps), read from its entry on the image; -1 when it is not there.
int card_mtime(const std::string& card, const std::string& short_name) {
  FILE* f = fopen(card.c_str(), "rb");
  if (!f) return -1;
  std::vector<uint8_t> head(4 << 20);
  size_t n = fread(head.data(), 1, head.size(), f);
  fclose(f);
  for (size_t at = 0; at + 32 <= n; at += 32)
    if (memcmp(head.data() + at, short_name.data(), 11) == 0) {
      unsigned t = head[at + 22] | head[at + 23] << 8;
      return static_cast<int>((t >> 11) * 3600 + ((t >> 5) & 63) * 60 + (t & 31) * 2);
    }
  return -1;
}

std::vector<int32_t> pieces(size_t n, int32_t size) { return std::vector<int32_t>(n, size); }

struct sync_case {
  const char* what;
  file_stream stream;
  uint8_t sync_enable;
  int32_t sync_unit, sync_count, sync_bytes;
  std::vector<int32_t> pieces;
  int last_sync;   // the piece after which the file was synced last (0: never)
};

// A stream syncs the file once the bytes since the last sync reach sync_bytes or its counted writes
// reach sync_count. The plain stream counts writes longer than sync_unit, the buffered one the flushes
// of its buffer when sync_unit is below the buffer's size, the banked one the writes that bring
// sync_unit bytes, checked by its task after each bank. Rewriting a file in place leaves its entry
// on the card as it was until a sync (or the close) stamps it.
const sync_case SYNC_CASES[] = {
    {"plain, by bytes", PLAIN, 1, 128, 7680, 90000, pieces(7, 30000), 6},
    {"plain, by counted writes", PLAIN, 1, 1000, 3, 1 << 30, pieces(7, 2000), 6},
    {"plain, writes of sync_unit bytes are not counted", PLAIN, 1, 1000, 3, 1 << 30, pieces(4, 1000), 0},
    {"plain, sync switched off", PLAIN, 0, 1, 1, 1, pieces(3, 1000), 0},
    {"buffered, by bytes", BUFFERED, 1, 128, 7680, 500000, pieces(5, 300000), 4},
    {"buffered, by counted flushes", BUFFERED, 1, 128, 2, 1 << 30, pieces(4, 300000), 3},
    {"buffered, flushes not counted when sync_unit is the buffer's size", BUFFERED, 1, 0x80000, 2, 1 << 30,
     pieces(4, 300000), 0},
    {"buffered, sync switched off", BUFFERED, 0, 128, 1, 1, pieces(3, 300000), 0},
    {"banked, by bytes", BANKED, 1, 128, 7680, 300000, pieces(5, 131072), 3},
    {"banked, by counted writes", BANKED, 1, 1000, 2, 1 << 30, pieces(3, 131072), 2},
};

TEST(FileStreamSync, EachStreamSyncsWhereItsCountsReachTheirSettings) {
  constexpr int STEP_MS = 4000;
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  const size_t n = std::size(SYNC_CASES);
  std::vector<std::vector<uint8_t>> data(n);
  std::vector<int> last(n, -1), wrote_all(n, -1);
  for (size_t i = 0; i < n; i++) {
    size_t total = 0;
    for (int32_t p : SYNC_CASES[i].pieces) total += static_cast<size_t>(p);
    data[i] = mw_pattern(static_cast<uint32_t>(total), static_cast<uint32_t>(31 + i));
  }
  ASSERT_TRUE(mw_run_camera(
      [&] {
        calendar_time now{0, 0, 10, 1, 0, 2026, 0, 0, 0};
        rtc_set_time(&now);
        for (size_t i = 0; i < n; i++) {
          const sync_case& c = SYNC_CASES[i];
          stream_user s = take(stream_id(c.stream));
          std::string name = "SYNC" + std::to_string(i) + ".BIN";
          std::u16string path = u"d:\\" + std::u16string(name.begin(), name.end());
          std::string short_name = "SYNC" + std::to_string(i);
          short_name += std::string(8 - short_name.size(), ' ') + "BIN";
          std::vector<uint8_t> zeros(data[i].size());
          if (s.ops->open(s.ctx, path.c_str(), u"w") != 0) return;
          s.ops->write(s.ctx, static_cast<int32_t>(zeros.size()), zeros.data());
          s.ops->close(s.ctx);
          wait_all_closed();
          int t0 = card_mtime(card, short_name);
          dly_tsk(STEP_MS);
          if (s.ops->open(s.ctx, path.c_str(), u"r+") != 0) return;
          if (c.stream != BANKED) s.ops->set(s.ctx, MW_STREAM_PARAM + 0x06, c.sync_enable);
          s.ops->set(s.ctx, MW_STREAM_PARAM + 0x07, static_cast<uint32_t>(c.sync_unit));
          s.ops->set(s.ctx, MW_STREAM_PARAM + 0x08, static_cast<uint32_t>(c.sync_count));
          s.ops->set(s.ctx, MW_STREAM_PARAM + 0x09, static_cast<uint32_t>(c.sync_bytes));
          size_t at = 0;
          wrote_all[i] = 1;
          for (int32_t p : c.pieces) {
            if (s.ops->write(s.ctx, p, data[i].data() + at) != p) wrote_all[i] = 0;
            at += static_cast<size_t>(p);
            // The banked stream's task writes every full bank before the next piece.
            for (int k = 0; c.stream == BANKED && k < 1000; k++) {
              if (s.ops->func(MW_STREAM_SPECIAL + 0x04, reinterpret_cast<uintptr_t>(s.ctx)) ==
                  static_cast<int>(at % 131072))
                break;
              dly_tsk(10);
            }
            dly_tsk(STEP_MS);
          }
          int t = card_mtime(card, short_name);
          // Piece k is written k steps after the first stamp.
          if (t0 >= 0 && t >= t0) last[i] = (t - t0 + STEP_MS / 2000) / (STEP_MS / 1000);
          s.ops->close(s.ctx);
          wait_all_closed();
          mw_stream_rel_context(s.ctx);
        }
      },
      1000000));
  for (size_t i = 0; i < n; i++) {
    SCOPED_TRACE(SYNC_CASES[i].what);
    EXPECT_EQ(wrote_all[i], 1);
    EXPECT_EQ(last[i], SYNC_CASES[i].last_sync) << "the piece after which the file was synced last";
    EXPECT_EQ(mw_card_md5(card, "SYNC" + std::to_string(i) + ".BIN"), mw_md5(data[i]));
  }
}

// The plain stream reports a card once more than limit_rate x tolerance bytes came in slow
// measurements (1500000 x 1 s), the buffered one once more than (limit_rate / buffer size) x
// tolerance slow measurements in a row came (3 x 2 s = 6): once per open. Each measurement is one of
// every four timed writes (at least watch_min_bytes), here a write larger than the buffer.
TEST(FileStreamWatch, PlainAndBufferedStreamsReportASlowCardOncePerOpen) {
  struct watch_case {
    file_stream stream;
    const char* who;
    const char* tail;
  };
  const watch_case cases[] = {{PLAIN, "QUVO fileIO", ", writtensz 1800000"}, {BUFFERED, "QUVO bufIO", ", count 7"}};
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card, 1000000), 0);
  const int32_t pieces[] = {65536, 65536, 65536, 600000};
  std::vector<uint8_t> data = mw_pattern(7 * (3 * 65536 + 600000), 32);
  int reports[2][2] = {{-1, -1}, {-1, -1}};
  ASSERT_TRUE(mw_run_camera(
      [&] {
        for (int i = 0; i < 2; i++) {
          stream_user s = take(stream_id(cases[i].stream));
          for (int file = 0; file < 2; file++) {
            const char16_t* names[2][2] = {{u"d:\\PSlow1.bin", u"d:\\PSlow2.bin"},
                                           {u"d:\\BSlow1.bin", u"d:\\BSlow2.bin"}};
            if (s.ops->open(s.ctx, names[i][file], u"w") != 0) return;
            size_t at = 0;
            for (int group = 0; group < 7; group++)
              for (int32_t p : pieces) {
                s.ops->write(s.ctx, p, data.data() + at);
                at += static_cast<size_t>(p);
              }
            s.ops->close(s.ctx);
            reports[i][file] = mw_count_hmsg(CARD_SLOW);
          }
          mw_stream_rel_context(s.ctx);
        }
      },
      200000));
  for (int i = 0; i < 2; i++) {
    const watch_case& c = cases[i];
    SCOPED_TRACE(c.who);
    EXPECT_EQ(reports[i][0], 1);
    EXPECT_EQ(reports[i][1], 1);
    std::vector<std::string> texts;
    for (const std::string& l : drv_prints())
      if (l.rfind(std::string(c.who) + ": IO speed ", 0) == 0) texts.push_back(l);
    ASSERT_EQ(texts.size(), 2u);
    for (const std::string& t : texts) {
      EXPECT_NE(t.find(" lower than 2621440 (in byte/sec)" + std::string(c.tail)), std::string::npos) << t;
    }
    EXPECT_EQ(mw_count_printed_prefix(std::string(c.who) + ": sent interrupt message"), 2);
  }
  EXPECT_EQ(mw_card_md5(card, "PSlow2.bin"), mw_md5(data));
  EXPECT_EQ(mw_card_md5(card, "BSlow2.bin"), mw_md5(data));
}

// ---- the USB streams ----

TEST(UsbMjpegStream, RingHoldsTwentyNineBlocks) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<int> writes;
  int read_one = -1, read_empty = -1;
  std::vector<uint8_t> block(4096), got(4096), zeros(4096, 0xaa);
  ASSERT_TRUE(mw_run_camera([&] {
    stream_user s = take(mw_ids.str_usbmjpeg);
    s.ops->open(s.ctx, nullptr, nullptr);
    for (int i = 0; i < 30; i++) {
      std::fill(block.begin(), block.end(), static_cast<uint8_t>(i));
      writes.push_back(s.ops->write(s.ctx, 4096, block.data()));
    }
    read_one = s.ops->read(s.ctx, 4096, got.data());
    for (int i = 1; i < 29; i++) s.ops->read(s.ctx, 4096, block.data());
    read_empty = s.ops->read(s.ctx, 4096, zeros.data());
    s.ops->close(s.ctx);
  }));
  for (int i = 0; i < 29; i++) EXPECT_EQ(writes[size_t(i)], 0) << i;
  EXPECT_EQ(writes[29], 4096) << "the thirtieth block is dropped";
  EXPECT_EQ(read_one, 4096);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(read_empty, 4096);
  EXPECT_EQ(zeros[100], 0) << "an empty ring gives zeros";
}

TEST(PcCamPayloads, EveryHeaderOfAFrameCarriesTheSameTimeAndTheLastEndsIt) {
  std::vector<uint8_t> ring(4000), out(0x19000);
  for (size_t i = 0; i < ring.size(); i++) ring[i] = static_cast<uint8_t>(i * 13);
  uint8_t info = 0x84;
  // A 1300-byte frame starting 3000 bytes into a 4000-byte ring: it wraps to the ring's start.
  int32_t n = mw_pccam_packetize(ring.data() + 3000, 1300, ring.data(), ring.data() + ring.size(), 9000, &info,
                                 out.data(), static_cast<uint32_t>(out.size()), 2);
  ASSERT_EQ(n, 1300 + 3 * 6);
  const uint32_t pts = 9000 * 1000 / 9;
  size_t at = 0;
  std::vector<uint8_t> joined;
  for (int piece = 0; piece < 3; piece++) {
    EXPECT_EQ(out[at], 6);
    EXPECT_EQ(out[at + 1] & 0x01, 0x01) << "frame id toggled from the initial 0x84";
    EXPECT_EQ((out[at + 1] & 0x02) != 0, piece == 2) << "end of frame on the last piece only";
    uint32_t t = out[at + 2] | out[at + 3] << 8 | out[at + 4] << 16 | uint32_t(out[at + 5]) << 24;
    EXPECT_EQ(t, pts);
    size_t len = piece < 2 ? 506 : 1300 - 2 * 506;
    joined.insert(joined.end(), out.begin() + long(at + 6), out.begin() + long(at + 6 + len));
    at += 6 + len;
  }
  std::vector<uint8_t> want(ring.begin() + 3000, ring.end());
  want.insert(want.end(), ring.begin(), ring.begin() + 300);
  EXPECT_EQ(joined, want);
  uint8_t before = info;
  mw_pccam_packetize(ring.data(), 10, ring.data(), ring.data() + ring.size(), 0, &info, out.data(),
                     static_cast<uint32_t>(out.size()), 2);
  EXPECT_EQ(info & 0x01, (before & 0x01) ^ 0x01) << "the next frame toggles the frame id again";
  // A frame whose payloads would not fit the sending buffer is dropped, not overrun.
  std::vector<uint8_t> big(0x19000);
  EXPECT_EQ(mw_pccam_packetize(big.data(), 0x19000, nullptr, nullptr, 0, &info, out.data(),
                               static_cast<uint32_t>(out.size()), 2),
            -1);
  EXPECT_EQ(mw_pccam_packetize(ring.data(), 10, nullptr, nullptr, 0, &info, out.data(), 100, 0), -1)
      << "only MJPEG frames";
}

}   // namespace
