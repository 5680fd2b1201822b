// The shell's scanner and parser on an untrusted script (a script file on the card, a console line):
// the text parses to a tree or to an error line, the tree is freed, and every byte of pool 1 the parse
// took is back.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_task.h"
#include "quvsh_tree.h"

namespace {

struct text_t {
  const uint8_t* data;
  size_t size;
};

void parse(const void* arg) {
  const auto* t = static_cast<const text_t*>(arg);
  SIZE before = fuzz_task::pool1_free();
  quvsh_cmd_node* root = quvsh_parse_text(reinterpret_cast<const char*>(t->data), t->size);
  if (!root && strlen(quvsh_parse_error()) >= QUVSH_ERROR_LEN) __builtin_trap();
  quvsh_tree_free(root);
  if (fuzz_task::pool1_free() != before) __builtin_trap();   // the parse kept memory of pool 1
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  text_t t{data, size};
  fuzz_task::run(fuzz_task::make_pool1, parse, &t);
  return 0;
}
