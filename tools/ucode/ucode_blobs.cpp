// Writes the DSP microcode images our DSP model accepts (code.bin, memd.bin, default_binary.1Gbit.bin)
// into a directory, as the files of "u_code_release" that the loader reads from a card.
#include <cstdio>
#include <string>

#include "platform/dsp/ucode_blob.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 1;
  }
  const char* const names[3] = {"code.bin", "memd.bin", "default_binary.1Gbit.bin"};
  for (int id = 0; id < 3; id++) {
    std::vector<uint8_t> img = ucode_blob_build(id);
    std::string path = std::string(argv[1]) + "/" + names[id];
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(img.data(), 1, img.size(), f) != img.size() || fclose(f) != 0) {
      fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
      return 1;
    }
  }
  return 0;
}
