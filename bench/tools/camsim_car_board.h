// The car recorder's benches under camsim: the board prepared as the car recorder starts on it.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include "camsim_runner.h"

// The car recorder's board in DIR/b (the boot line's app16=enable): its card remade at 'card_size'
// when one is given, the preferences 'prefs' (pref_reader.py --make arguments) saved by a first start,
// which also programs the flash. False when a step failed.
inline bool camsim_car_board(const std::string& dir, const std::string& prefs, const std::string& card_size = "") {
  std::string board = dir + "/b", card = board + "/sdcard.img";
  std::string make = card_size.empty() ? ""
                                       : "rm -f " + card + " && truncate -s " + card_size + " " + card +
                                             " && mkfs.fat -F 32 " + card + " >/dev/null && ";
  make += "python3 " SOURCE_DIR "/tests/src/app/pref_reader.py --make " + dir + "/in.bin " + prefs +
          " >/dev/null 2>&1 && mcopy -o -i " + card + " " + dir + "/in.bin ::in.bin";
  std::ofstream(dir + "/first.txt") << "sleep 8\nnvd save pref 0 d:\\in.bin\n";
  std::string first = "'" + camsim_runner() + "' --direct --cmdline app16=enable --board " + board + " --console " +
                      dir + "/first.txt >/dev/null 2>&1 </dev/null";
  return system(make.c_str()) == 0 && system(first.c_str()) == 0;
}

// The card image's file 'file' (mtools' form: "::/DCIM/100MEDIA/FILE0001.MP4", or a pattern matching one
// file) copied to 'local' and read by ffprobe with 'args' (before the file's name): its output into *out.
// False when either step failed.
inline bool camsim_card_probe(const std::string& card, const std::string& file, const std::string& local,
                              const std::string& args, std::string* out) {
  std::string probe = local + ".probe";
  bool ok = system(("mcopy -o -i '" + card + "' '" + file + "' '" + local + "' 2>/dev/null").c_str()) == 0 &&
            system(("ffprobe -v error " + args + " '" + local + "' >'" + probe + "'").c_str()) == 0;
  if (ok) *out = read_whole_file(probe);
  return ok;
}
