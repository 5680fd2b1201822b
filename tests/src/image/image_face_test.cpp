// Face detection as the console's "-face" drives it: the substitute engine's skin-coloured regions by
// a table of pictures, and "-face ldimg" on a card: a picture loaded, its regions outlined in the
// picture it writes back, a picture that does not fit the buffer or that its file does not hold whole
// refused with a line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_prints.h"
#include "kernel.h"
#include "mw_card.h"
#include "src/image/img_face.h"
#include "src/shell/quvsh.h"
#include "src/storage/ff.h"

int img_tcmd_face(quvsh_env* env, int argc, char** argv);

namespace {

constexpr uint16_t W = 320, H = 180;

// A grey 4:2:2 picture (luma plane, then Cb Cr pairs) with skin-coloured boxes.
struct box {
  int x, y, w, h;
};
std::vector<uint8_t> picture(const std::vector<box>& boxes) {
  std::vector<uint8_t> p(size_t{W} * H * 2, 128);
  for (const box& b : boxes)
    for (int r = b.y; r < b.y + b.h; r++)
      for (int c = b.x; c < b.x + b.w; c++) {
        p[size_t(r) * W + c] = 170;
        p[size_t(W) * H + size_t(r) * W + (c & ~1)] = 110;       // Cb
        p[size_t(W) * H + size_t(r) * W + (c & ~1) + 1] = 155;   // Cr
      }
  return p;
}

TEST(FaceSubstitute, SkinColouredRegionsOfFourCellsOrMoreByATable) {
  const struct {
    const char* name;
    std::vector<box> boxes;
    std::vector<img_face_rect> found;
  } cases[] = {
      {"grey: none", {}, {}},
      {"one box on the cells", {{40, 32, 64, 48}}, {{40, 32, 64, 48}}},
      {"two boxes apart", {{16, 16, 32, 32}, {200, 96, 48, 40}}, {{16, 16, 32, 32}, {200, 96, 48, 40}}},
      {"a box of two cells is too small", {{80, 80, 16, 8}}, {}},
      // Off the cells: the cells it covers mostly (a 4-pixel edge leaves a cell half skin).
      {"a box off the cells", {{44, 36, 64, 48}}, {{48, 40, 56, 40}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> p = picture(c.boxes);
    img_face_rect out[8] = {};
    const int n = img_face_engine().detect_faces(p.data(), p.data() + size_t{W} * H, W, H, out, 8);
    ASSERT_EQ(n, static_cast<int>(c.found.size()));
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(out[i].x, c.found[i].x);
      EXPECT_EQ(out[i].y, c.found[i].y);
      EXPECT_EQ(out[i].w, c.found[i].w);
      EXPECT_EQ(out[i].h, c.found[i].h);
    }
    EXPECT_EQ(img_face_engine().detect_smiles(p.data(), p.data() + size_t{W} * H, W, H, out, 8), 0);
  }
}

std::string g_shell;
int capture(void*, int c, int) {
  if (c != '\r' && c) g_shell += static_cast<char>(c);
  return 0;
}

int face(std::vector<std::string> words) {
  std::vector<char*> argv = {const_cast<char*>("img"), const_cast<char*>("-face")};
  for (std::string& w : words) argv.push_back(w.data());
  quvsh_env env{};
  env.out_flags = QUVSH_IO_CONSOLE;
  env.putc = capture;
  g_shell.clear();
  return img_tcmd_face(&env, static_cast<int>(argv.size()), argv.data());
}

bool printed(const std::string& text) {
  for (const board_print_line& l : board_debug_lines())
    if (l.text.find(text) != std::string::npos) return true;
  return false;
}

TEST(FaceConsole, ALoadedPictureIsWrittenBackWithItsFacesOutlinedAndPicturesThatDoNotFitAreRefused) {
  const std::string card = mw_make_card("face.img", 32);
  ASSERT_FALSE(card.empty());
  ASSERT_EQ(mw_insert_card(card), 0);
  const std::vector<uint8_t> p = picture({{40, 32, 64, 48}});
  struct result {
    int answer;
    std::string shell;
    bool line;
  };
  std::vector<result> r;
  std::vector<uint8_t> back;
  ASSERT_TRUE(mw_run_camera([&] {
    ID task = 0;
    get_tid(&task);
    ff_set_unicode(task, 0);
    FF_FILE* f = ff_fopen("D:\\face.yuv", "wb");
    ff_fwrite(p.data(), 1, p.size(), f);
    ff_fclose(f);
    auto run = [&](std::vector<std::string> words, const char* line) {
      board_debug_clear_lines();
      const int a = face(std::move(words));
      r.push_back({a, g_shell, printed(line)});
    };
    run({"ldimg", "D:\\face.yuv"}, "Detect   1 face");
    run({"ldimg", "D:\\face.yuv", "1280", "800"}, "");
    run({"ldimg", "D:\\face.yuv", "640", "360"}, "");
    run({"ldimg", "D:\\none.yuv"}, "");
    run({"ldimg", "D:\\face.yuv", "320", "180", "4"}, "");
    FF_FILE* o = ff_fopen("D:\\0.rYUV", "rb");
    if (o) {
      back.resize(p.size() + 1);
      back.resize(static_cast<size_t>(ff_fread(back.data(), 1, back.size(), o)));
      ff_fclose(o);
    }
    ff_set_unicode(task, 1);
  }));
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].answer, 0);
  EXPECT_TRUE(r[0].line) << "the substitute's one region";
  ASSERT_EQ(back.size(), p.size()) << "0.rYUV: the picture whole";
  // The region's outline in the luma, the rest as loaded.
  size_t changed = 0;
  for (size_t i = 0; i < p.size(); i++) changed += back[i] != p[i];
  EXPECT_EQ(changed, size_t{2 * 64 + 2 * 48 - 4});
  EXPECT_EQ(back[32 * W + 40], 255);
  EXPECT_EQ(back[(32 + 47) * W + 40 + 63], 255);
  EXPECT_EQ(r[1].answer, -1);
  EXPECT_NE(r[1].shell.find("face: 1280x800 needs 2048000 bytes, the picture buffer holds 1843200"), std::string::npos)
      << r[1].shell;
  EXPECT_EQ(r[2].answer, -1);
  EXPECT_NE(r[2].shell.find("face: the file holds 115200 bytes, a 640x360 picture 460800"), std::string::npos)
      << r[2].shell;
  EXPECT_EQ(r[3].answer, -1);
  EXPECT_EQ(r[3].shell, "Can't read the file D:\\none.yuv \n");
  EXPECT_EQ(r[4].answer, -1);
  EXPECT_EQ(r[4].shell.find("usage: t img -face"), 0u) << "action 4";
}

}   // namespace
