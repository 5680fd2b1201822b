// The boot loader's gzip driver on a bare board's DRAM, as the partition loads run it: the member in the
// staging area, the output's room ending where the staging area begins, the driver's message for each
// way a member can fail to fit or end.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "board_run.h"
#include "io.h"
#include "src/boot/bld/bld.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes pattern(size_t n, uint32_t seed) {
  bytes out(n);
  for (uint8_t& b : out) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
  return out;
}

void put_le(bytes& b, uint32_t v, int n) {
  for (int i = 0; i < n; i++) b.push_back(uint8_t(v >> (8 * i)));
}

// A gzip member whose data is one stored block of 'data', its trailer true to it.
bytes stored_member(const bytes& data) {
  bytes m = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 1};
  put_le(m, uint32_t(data.size()), 2);
  put_le(m, uint32_t(~data.size()) & 0xffff, 2);
  m.insert(m.end(), data.begin(), data.end());
  put_le(m, uint32_t(crc32(0, data.data(), uInt(data.size()))), 4);
  put_le(m, uint32_t(data.size()), 4);
  return m;
}

bytes deflated_member(const bytes& data) {
  bytes out(compressBound(uLong(data.size())) + 32);
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The driver's answer for the member's first 'cut' bytes inflated into 'room' bytes below the staging.
const char* inflate_staged(const bytes& member, size_t cut, uint32_t room, uint32_t* count) {
  memcpy(dram_ptr(boot::BLD_STAGING), member.data(), cut);
  return boot::bld_gunzip_into(boot::BLD_STAGING, boot::BLD_STAGING + uint32_t(cut), boot::BLD_STAGING - room,
                               boot::BLD_STAGING, boot::BLD_GUNZIP_WORK,
                               boot::BLD_GUNZIP_WORK + boot::BLD_GUNZIP_WORK_SIZE, count);
}

// A member that does not fit its room is malformed for it, also when its input ends just as the room
// is full; a member cut short with room left has run out of input.
TEST(BldGunzip, EachWayOfNotFittingOrEndingHasItsMessage) {
  board_config cfg;
  cfg.bare = true;
  board_create(cfg);
  bytes data = pattern(3000, 11);
  bytes stored = stored_member(data), deflated = deflated_member(data);
  const size_t header = 10 + 5;   // gzip header, stored block header
  static const struct {
    const char* name;
    bool stored;
    size_t cut;   // bytes of the member given (0: all)
    uint32_t room;
    const char* want;
  } cases[] = {
      {"fits", false, 0, 4096, nullptr},
      {"fits exactly", true, 0, 3000, nullptr},
      {"larger than its room, input left", false, 0, 1024, "invalid compressed format (err=2)"},
      {"larger than its room, input ending as the room fills", true, header + 2048, 2048,
       "invalid compressed format (err=2)"},
      {"cut short with room left", true, header + 2048, 4096, "out of input data"},
      {"trailer cut", false, SIZE_MAX, 4096, "ran out of input data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes& m = c.stored ? stored : deflated;
    size_t cut = c.cut == 0 ? m.size() : c.cut == SIZE_MAX ? m.size() - 1 : c.cut;
    uint32_t count = 1;
    const char* why = inflate_staged(m, cut, c.room, &count);
    if (c.want == nullptr) {
      EXPECT_EQ(why, nullptr) << why;
      EXPECT_EQ(count, data.size());
      EXPECT_EQ(memcmp(dram_ptr(boot::BLD_STAGING - c.room), data.data(), data.size()), 0);
    } else {
      ASSERT_NE(why, nullptr);
      EXPECT_STREQ(why, c.want);
      EXPECT_EQ(count, 0u);
    }
  }
}

}   // namespace
