// mkedid NAME FILE: writes the E-EDID fixture NAME (tv, dvi, broken, multi) to FILE.
#include <cstdio>

#include "edid_fixtures.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: mkedid NAME FILE (NAME:");
    for (const std::string& n : edid_fixture_names()) fprintf(stderr, " %s", n.c_str());
    fprintf(stderr, ")\n");
    return 2;
  }
  std::vector<uint8_t> e = edid_fixture(argv[1]);
  if (e.empty()) {
    fprintf(stderr, "mkedid: no fixture '%s'\n", argv[1]);
    return 2;
  }
  FILE* f = fopen(argv[2], "wb");
  if (!f || fwrite(e.data(), 1, e.size(), f) != e.size() || fclose(f) != 0) {
    fprintf(stderr, "mkedid: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
