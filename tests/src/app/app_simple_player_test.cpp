// The simple video player's short names by a table of paths and both naming schemes (no '.', paths
// too short for the scheme's characters), and the name lines bound to their slots or to the blank.
#include <gtest/gtest.h>

#include <string>

#include "app_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/screens/app_simple_player.h"

namespace {

std::string narrow(const char16_t* s) {
  std::string out;
  for (; *s; s++) out += char(*s);
  return out;
}

struct name_case {
  const char16_t* path;
  int scheme;
  const char* playlist;   // "" for -1
  const char* entry;
};
const name_case CASES[] = {
    {u"D:\\DCIM\\100MEDIA\\FILE0001.MOV", 0, "0001", "100-0001"},
    {u"D:\\DCIM\\123MEDIA\\FILE9999.MP4", 0, "9999", "123-9999"},
    {u"D:\\MISC\\pList0001.pls", 0, "0001", "D:\\-0001"},
    {u"D:\\MISC\\pList0001.pls", 1, "0001", "t0001"},
    {u"D:\\DCIM\\100MEDIA\\20130131_102000.MOV", 1, "2000", "02000"},
    // The last '.' counts; none gives a blank.
    {u"D:\\DCIM\\100MEDIA\\FILE.0001.MOV", 0, "0001", "00M-0001"},
    {u"D:\\DCIM\\100MEDIA\\FILE0001", 0, "", ""},
    // Characters before the path's start or past its end are not read: a blank.
    {u"FILE0001.MOV", 0, "0001", ""},
    {u"A.MOV", 0, "", ""},
    {u"A.MOV", 1, "", ""},
    {u"", 0, "", ""},
};

TEST(SimplePlayerNames, ShortNamesByTheNamingScheme) {
  for (const name_case& c : CASES) {
    char16_t out[SIMPLE_PLAYER_SHORT_NAME];
    int r = simple_player_playlist_short_name(c.path, c.scheme, out);
    EXPECT_EQ(narrow(out), c.playlist) << narrow(c.path) << " scheme " << c.scheme;
    EXPECT_EQ(r, c.playlist[0] ? 0 : -1) << narrow(c.path);
    r = simple_player_entry_short_name(c.path, c.scheme, out);
    EXPECT_EQ(narrow(out), c.entry) << narrow(c.path) << " scheme " << c.scheme;
    EXPECT_EQ(r, c.entry[0] ? 0 : -1) << narrow(c.path);
  }
}

// The entry's line: object 69 bound to slot 32 with the name; without one to the blank (30).
void lines_body() {
  using call = fake_device::call;
  app_fixture_reset();
  status_set(S_FILE_SYSTEM, 0);
  EXPECT_EQ(simple_player_show_entry_name(u"D:\\DCIM\\100MEDIA\\FILE0001.MOV"), 0);
  EXPECT_EQ(g_dev.graphics.at(g_dev.graphics.size() - 2), (call{0xB5000010u, 69, 32}));
  EXPECT_EQ(g_dev.graphics.back(), (call{0xB500000Cu, 0, 69}));
  EXPECT_EQ(simple_player_show_playlist_name(u"D:\\MISC\\pList"), -1);
  EXPECT_EQ(g_dev.graphics.at(g_dev.graphics.size() - 2), (call{0xB5000010u, 68, 30}));
}
TEST(SimplePlayerNames, TheLinesShowTheNameOrTheBlank) { app_run(lines_body); }

}   // namespace
