// Parsing a text into a tree of command nodes, and freeing trees. Every parse has its own scanner and
// parser state, so the interactive shell and a background script can parse at the same time.
#include <cstdio>
#include <cstring>

#include "kernel.h"
#include "quvsh_parse.hpp"
#include "quvsh_parse_state.h"
#include "quvsh_file.h"
#include "src/storage/romfs.h"

int quvsh_yylex_init_extra(void* extra, void** scanner);
int quvsh_yylex_destroy(void* scanner);

namespace {

constexpr ID QUVSH_POOL = 1;        // the cached heap
constexpr size_t MEM_HEADER = 16;   // keeps the asked size in front of the block, alignment kept

// The error text of each task's last parse (index 0 for a caller outside any task).
char g_errors[TNUM_TSKID + 1][QUVSH_ERROR_LEN];
quvsh_parse_counts g_counts;

ID task_slot() {
  ID tid = 0;
  if (get_tid(&tid) != E_OK || tid < 0 || tid > TNUM_TSKID) tid = 0;
  return tid;
}

char* error_slot() { return g_errors[task_slot()]; }

// What a load or parse under way holds, per task, so that a task stopped in the middle (a script
// stopped with Ctrl-C while its file is read) gives it all back: the file's text, the parse state
// (which keeps the source copy and every node made so far) and the scanner's and parser's blocks.
// Each pointer is set as soon as its block is had and cleared before the block goes back.
constexpr int LOAD_BLOCKS = 8;
struct parse_load {
  char* text;
  quvsh_parse_state* st;
  void* blocks[LOAD_BLOCKS];
};
parse_load g_loads[TNUM_TSKID + 1];

parse_load& my_load() { return g_loads[task_slot()]; }

void copy_cut(char* dst, const char* src) {
  size_t n = strnlen(src, QUVSH_NAME_LEN - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

}   // namespace

void* quvsh_mem_get(size_t size) {
  VP p = nullptr;
  if (pget_mpl(QUVSH_POOL, static_cast<UINT>(size + MEM_HEADER), &p) != E_OK) return nullptr;
  memcpy(p, &size, sizeof size);
  return static_cast<char*>(p) + MEM_HEADER;
}

void quvsh_mem_rel(void* p) {
  if (p) rel_mpl(QUVSH_POOL, static_cast<char*>(p) - MEM_HEADER);
}

void* quvsh_parse_mem_get(size_t size) {
  void* p = quvsh_mem_get(size);
  if (!p) return nullptr;
  for (void*& b : my_load().blocks) {
    if (!b) {
      b = p;
      break;
    }
  }
  return p;
}

void quvsh_parse_mem_rel(void* p) {
  if (!p) return;
  for (void*& b : my_load().blocks)
    if (b == p) b = nullptr;
  quvsh_mem_rel(p);
}

void quvsh_parse_abandon(int task) {
  if (task <= 0 || task > TNUM_TSKID) return;
  parse_load& l = g_loads[task];
  if (quvsh_parse_state* st = l.st) {
    for (int i = 0; i < st->node_count; i++) {
      if (!st->nodes[i]) continue;
      quvsh_mem_rel(st->nodes[i]);
      g_counts.frees++;
    }
    quvsh_mem_rel(const_cast<char*>(st->src));
    quvsh_mem_rel(st);
  }
  for (void* b : l.blocks) quvsh_mem_rel(b);
  quvsh_mem_rel(l.text);
  l = parse_load{};
}

size_t quvsh_mem_size(const void* p) {
  size_t size;
  memcpy(&size, static_cast<const char*>(p) - MEM_HEADER, sizeof size);
  return size;
}

const char* quvsh_keep_word(quvsh_parse_state* st, const char* text) {
  char* w = st->words[st->word_slot];
  st->word_slot ^= 1;
  copy_cut(w, text);
  if (w[0] == '\'') {
    memmove(w, w + 1, strlen(w));
    if (char* q = strchr(w, '\'')) *q = 0;
  }
  return w;
}

quvsh_cmd_node* quvsh_node_new(quvsh_parse_state* st, int kind) {
  if (st->node_count >= QUVSH_PARSE_NODES_MAX) {
    quvsh_parse_fail(st, "too many commands");
    return nullptr;
  }
  auto* n = static_cast<quvsh_cmd_node*>(quvsh_mem_get(sizeof(quvsh_cmd_node)));
  if (!n) {
    quvsh_parse_fail(st, "out of memory");
    return nullptr;
  }
  memset(n, 0, sizeof *n);
  n->kind = kind;
  if (kind == QUVSH_NODE_COMMAND)
    for (int i = 0; i < QUVSH_ARG_SLOTS; i++) n->argv[i] = n->payload.args[i];
  st->nodes[st->node_count++] = n;
  g_counts.mallocs++;
  return n;
}

void quvsh_node_add_word(quvsh_cmd_node* node, const char* word) {
  if (node->argc >= QUVSH_ARG_MAX_WORDS) return;
  copy_cut(node->payload.args[node->argc++], word);
}

void quvsh_node_redirect(quvsh_cmd_node* node, int which, const char* word) {
  if (!node) return;
  char* name = which == '<' ? node->input_name : which == '>' ? node->output_name : node->append_name;
  if (name[0] == 0) copy_cut(name, word);
}

quvsh_cmd_node* quvsh_chain_pipe(quvsh_cmd_node* first, quvsh_cmd_node* more) {
  quvsh_cmd_node* n = first;
  while (n->pipe) n = n->pipe;
  n->pipe = more;
  return first;
}

quvsh_cmd_node* quvsh_pipe_side(quvsh_parse_state* st, quvsh_cmd_node* n) {
  if (n->kind == QUVSH_NODE_COMMAND || n->pipe) return n;
  quvsh_cmd_node* side = quvsh_node_new(st, QUVSH_NODE_COMMAND);
  if (side) side->body = n;
  return side;
}

quvsh_cmd_node* quvsh_chain_next(quvsh_cmd_node* first, quvsh_cmd_node* more) {
  quvsh_cmd_node* n = first;
  while (n->next) n = n->next;
  n->next = more;
  return first;
}

// The first message of a parse stands: a syntax error after an unterminated string reports the string.
void quvsh_parse_fail(quvsh_parse_state* st, const char* what) {
  st->failed = true;
  if (st->error[0]) return;
  const char* token = st->token_text ? st->token_text : "";
  snprintf(st->error, sizeof st->error, "line %d: %s '%s'", st->line, what, token);
}

void quvsh_yyerror(void*, quvsh_parse_state* st, const char* msg) {
  // The generated parser says "memory exhausted" when its stack cannot grow further.
  quvsh_parse_fail(st, strcmp(msg, "memory exhausted") == 0 ? "parser stack overflow" : msg);
}

size_t quvsh_read_source(quvsh_parse_state* st, char* buf, size_t max) {
  size_t left = st->src_size - st->src_pos;
  size_t n = left < max ? left : max;
  memcpy(buf, st->src + st->src_pos, n);
  st->src_pos += n;
  return n;
}

namespace {

bool in_tree(const quvsh_cmd_node* tree, const quvsh_cmd_node* n) {
  for (; tree; tree = tree->next) {
    if (tree == n) return true;
    if (tree->kind == QUVSH_NODE_COMMAND
            ? in_tree(tree->body, n) || in_tree(tree->pipe, n)
            : in_tree(tree->payload.ctl.cond, n) || in_tree(tree->payload.ctl.then_list, n) ||
                  (tree->kind == QUVSH_NODE_IF && in_tree(tree->payload.ctl.else_list, n)))
      return true;
  }
  return false;
}

void release_node(quvsh_parse_state* st, int i) {
  quvsh_cmd_node* n = st->nodes[i];
  st->nodes[i] = nullptr;
  quvsh_mem_rel(n);
  g_counts.frees++;
}

}   // namespace

quvsh_cmd_node* quvsh_parse_text(const char* text, size_t length) {
  char* err = error_slot();
  parse_load& load = my_load();
  auto* st = static_cast<quvsh_parse_state*>(quvsh_mem_get(sizeof(quvsh_parse_state)));
  if (st) {
    memset(st, 0, sizeof *st);
    load.st = st;
  }
  char* src = st ? static_cast<char*>(quvsh_mem_get(length ? length : 1)) : nullptr;
  if (!st || !src) {
    load.st = nullptr;
    quvsh_mem_rel(st);
    snprintf(err, QUVSH_ERROR_LEN, "cannot load text!");
    return nullptr;
  }
  memcpy(src, text, length);
  st->src = src;
  st->src_size = length;
  st->line = 1;
  quvsh_cmd_node* root = nullptr;
  if (quvsh_yylex_init_extra(st, &st->scanner) != 0) {
    snprintf(st->error, sizeof st->error, "cannot load text!");
    st->failed = true;
  } else {
    int rc = quvsh_yyparse(st->scanner, st);
    quvsh_yylex_destroy(st->scanner);
    if (rc == 0 && !st->failed) root = st->root;
  }
  if (root) {
    // A node an action made that the finished tree does not hold would never go back to the pool.
    for (int i = 0; i < st->node_count; i++) {
      if (in_tree(root, st->nodes[i])) continue;
      release_node(st, i);
    }
    snprintf(err, QUVSH_ERROR_LEN, "ok");
  } else {
    // The partial tree is discarded whole: every node this parse made goes back.
    for (int i = 0; i < st->node_count; i++) release_node(st, i);
    quvsh_parse_fail(st, "syntax error");
    snprintf(err, QUVSH_ERROR_LEN, "%s", st->error);
  }
  // From here the tree is the caller's.
  load.st = nullptr;
  quvsh_mem_rel(src);
  quvsh_mem_rel(st);
  return root;
}

quvsh_cmd_node* quvsh_parse_file(const char* path) {
  char* err = error_slot();
  parse_load& load = my_load();
  long size = quvsh_file_size(path);
  FF_FILE* f = size > 0 ? quvsh_file_open(path, "r") : nullptr;
  char* text = f ? static_cast<char*>(quvsh_mem_get(static_cast<size_t>(size))) : nullptr;
  load.text = text;
  long got = 0;
  while (text && got < size) {
    int r = quvsh_file_read(f, text + got, static_cast<int>(size - got));
    if (r <= 0) break;
    got += r;
  }
  if (f) quvsh_file_close(f);
  if (!text || got < size) {
    load.text = nullptr;
    quvsh_mem_rel(text);
    snprintf(err, QUVSH_ERROR_LEN, "cannot load file '%s'!", path);
    return nullptr;
  }
  quvsh_cmd_node* root = quvsh_parse_text(text, static_cast<size_t>(size));
  load.text = nullptr;
  quvsh_mem_rel(text);
  return root;
}

quvsh_cmd_node* quvsh_parse_romfs_file(const char* path) {
  int size = romfs_get_file_size(path);
  char* text = size > 0 ? static_cast<char*>(quvsh_mem_get(static_cast<size_t>(size))) : nullptr;
  if (!text || romfs_read_file(path, text, uint32_t(size), 0) != size) {
    quvsh_mem_rel(text);
    snprintf(error_slot(), QUVSH_ERROR_LEN, "cannot load file '%s'!", path);
    return nullptr;
  }
  quvsh_cmd_node* root = quvsh_parse_text(text, static_cast<size_t>(size));
  quvsh_mem_rel(text);
  return root;
}

const char* quvsh_parse_error() { return error_slot(); }

int quvsh_tree_free(quvsh_cmd_node* node) {
  if (!node) return -1;
  if (node->kind == QUVSH_NODE_COMMAND) {
    quvsh_tree_free(node->body);
    quvsh_tree_free(node->pipe);
  } else {
    quvsh_tree_free(node->payload.ctl.cond);
    quvsh_tree_free(node->payload.ctl.then_list);
    if (node->kind == QUVSH_NODE_IF) quvsh_tree_free(node->payload.ctl.else_list);
  }
  quvsh_tree_free(node->next);
  quvsh_mem_rel(node);
  g_counts.frees++;
  return 0;
}

quvsh_parse_counts quvsh_parse_stats() { return g_counts; }
