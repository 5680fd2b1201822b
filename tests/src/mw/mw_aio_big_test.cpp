// A 100 MB recording through the asynchronous banked file stream onto a class-10 SD card model: the
// file lands md5-equal (mtools), the volume stays clean (fsck.fat), the close hands the last bank over
// at once and the next file opens on the same context. About 10 s of simulated time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mw_card.h"
#include "sim.h"
#include "src/mw/mw_streams.h"

namespace {

TEST(AsyncStreamBig, HundredMegabytesLandMd5EqualAndTheNextOpenFollows) {
  std::string card = mw_make_card("card.img", 1024);
  ASSERT_FALSE(card.empty());
  ASSERT_EQ(mw_insert_card(card), 0);
  constexpr uint32_t TOTAL = 100u << 20;
  std::vector<uint8_t> data = mw_pattern(TOTAL, 11), next = mw_pattern(1 << 20, 12);
  int open1 = -1, open2 = -1, close1 = -1, close2 = -1, errors = -1;
  int64_t wrote = 0;
  uint64_t close_ms = 99, sim_ms = 0;
  int held = 0;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        const mw_stream_ops_t* ops = mw_stream(mw_ids.str_aio);
        mw_stream_ctx_t* ctx = mw_stream_get_context();
        open1 = ops->open(ctx, u"d:\\Drive0001.mov", u"w");
        uint64_t t0 = sim_now();
        // The mux writes frames of varying size.
        for (size_t at = 0, i = 0; at < data.size(); i++) {
          auto n = static_cast<int32_t>(std::min<size_t>(40000 + (i * 7919) % 90000, data.size() - at));
          if (ops->write(ctx, n, data.data() + at) != n) break;
          at += static_cast<size_t>(n);
          wrote += n;
        }
        uint64_t c0 = sim_now();
        close1 = ops->close(ctx);
        close_ms = (sim_now() - c0) / SIM_MS;
        held = ops->func(MW_STREAM_SPECIAL + 0x04, reinterpret_cast<uintptr_t>(ctx));
        open2 = ops->open(ctx, u"d:\\Drive0002.mov", u"w");
        ops->write(ctx, static_cast<int32_t>(next.size()), next.data());
        errors = ops->func(MW_STREAM_SPECIAL + 0x03, reinterpret_cast<uintptr_t>(ctx));
        close2 = ops->close(ctx);
        ops->func(MW_STREAM_SPECIAL + 0x01, 0);
        sim_ms = (sim_now() - t0) / SIM_MS;
        mw_stream_rel_context(ctx);
      },
      300000));
  EXPECT_EQ(open1, 0);
  EXPECT_EQ(wrote, static_cast<int64_t>(TOTAL));
  EXPECT_EQ(close1, 0);
  // A close waits at most for the producer's bank to come free (one 128 KiB card write, 13 ms at
  // 10 MB/s), never for the banks still held to reach the card.
  EXPECT_LE(close_ms, 20u);
  EXPECT_GT(held, 0);
  EXPECT_EQ(open2, 0);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(close2, 0);
  RecordProperty("simulated_ms", std::to_string(sim_ms));
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
  EXPECT_EQ(mw_card_md5(card, "Drive0001.mov"), mw_md5(data));
  EXPECT_EQ(mw_card_md5(card, "Drive0002.mov"), mw_md5(next));
}

}   // namespace
