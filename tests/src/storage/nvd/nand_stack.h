// Test support: the storage stack under the data objects and the translation-layer commands, for real -
// a board with its NAND controller and chip models, the NAND driver started on them, the translation
// layer's and the data instances' locks created as the storage task creates them - with the card
// image of storage_bench as drive d: when asked. The body runs as the first task.
#pragma once

#include <string>

struct nand_stack_opts {
  std::string dir;     // board directory: the NAND lives there across runs (empty: none)
  bool card = false;   // g_card.disk as drive d:
};

// Boots the board and runs body; whether body returned within the bound.
bool nand_stack_run(void (*body)(), const nand_stack_opts& opts = nand_stack_opts());

// Runs body on a board of `dir` in a child process, as one power-on of the camera, and gives whether
// it returned and left its exit code 0 (body calls nand_stack_fail to make it non-zero).
bool nand_stack_run_child(void (*body)(), const nand_stack_opts& opts);
void nand_stack_fail();
