// OCR of the GUI's screens for the tests: the python script (PIL) writes each text line of a picture
// as a picture of its own, black text on white with a margin, enlarged three times, and lists them in
// DIR/list.txt; tesseract then reads every listed line in one run (a language's model is loaded once).
#pragma once

#include <fstream>
#include <string>

#include "tests/harness/host_shell.h"

// Runs the script in dir, then tesseract in language lang; the lines read, blanks left out, each
// ended by end. Tesseract runs on one thread: its OpenMP threads, one per core, only fight the other
// tests for the machine.
inline std::string gui_ocr_lines(const std::string& dir, const std::string& script, const std::string& lang, char end) {
  std::ofstream(dir + "/ocr.py") << script;
  host_output("/usr/bin/python3 " + dir + "/ocr.py");
  std::string read =
      host_output("OMP_THREAD_LIMIT=1 tesseract " + dir + "/list.txt - -l " + lang + " --psm 7 2>/dev/null");
  std::string out;
  for (char c : read)
    if (c != ' ' && c != '\n') out += c == '\f' ? end : c;
  return out;
}

// The script's tail: the lines (PIL images in b, named by k) saved and listed.
inline std::string gui_ocr_save_line(const std::string& dir) {
  return "  b=b.resize((b.width*3,b.height*3),Image.NEAREST); names.append('" + dir +
         "/l%d.png'%k); b.save(names[-1])\n";
}
inline std::string gui_ocr_list(const std::string& dir) {
  return "open('" + dir + "/list.txt','w').write('\\n'.join(names)+'\\n')\n";
}
