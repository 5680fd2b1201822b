// The state of one parse, shared by the generated scanner and parser and by the loader around them.
#pragma once

#include <cstddef>

#include "quvsh_tree.h"

struct quvsh_parse_state {
  void* scanner;     // the reentrant scanner of this parse
  const char* src;   // the source buffer (pool 1)
  size_t src_size;
  size_t src_pos;
  int line;
  quvsh_cmd_node* cur;   // the node redirections apply to
  quvsh_cmd_node* nodes[QUVSH_PARSE_NODES_MAX];
  int node_count;
  quvsh_cmd_node* root;
  const char* token_text;   // text of the last token read, for error lines
  char error[QUVSH_ERROR_LEN];
  bool failed;   // an action could not make a node
  // Words as the grammar stores them (cut and unquoted), kept apart from the scanner's buffer so that a
  // look-ahead token never overwrites a word still to be stored.
  char words[2][QUVSH_NAME_LEN];
  int word_slot;
};

// Cuts a word to 63 characters and strips a leading quote and everything from the next quote on.
const char* quvsh_keep_word(quvsh_parse_state* st, const char* text);

// Memory for the parse comes from the cached heap (pool 1), as every shell buffer does.
void* quvsh_mem_get(size_t size);
void quvsh_mem_rel(void* p);
size_t quvsh_mem_size(const void* p);   // the size asked for p
// The same for the scanner's and the parser's own blocks: kept in the calling task's record of the
// parse under way, so that a parse cut short by a stop gives them back (quvsh_parse_abandon).
void* quvsh_parse_mem_get(size_t size);
void quvsh_parse_mem_rel(void* p);

// Actions of the grammar.
quvsh_cmd_node* quvsh_node_new(quvsh_parse_state* st, int kind);
void quvsh_node_add_word(quvsh_cmd_node* node, const char* word);
void quvsh_node_redirect(quvsh_cmd_node* node, int which, const char* word);   // '<', '>', or 'a' for ">>"
quvsh_cmd_node* quvsh_chain_pipe(quvsh_cmd_node* first, quvsh_cmd_node* more);
// A side of a pipeline as a command of its own: an if, while or until statement is run by a command
// whose body it is, as a parenthesised list is, so that it has the task and the pipe end a side needs.
// Null when no node is left.
quvsh_cmd_node* quvsh_pipe_side(quvsh_parse_state* st, quvsh_cmd_node* n);
quvsh_cmd_node* quvsh_chain_next(quvsh_cmd_node* first, quvsh_cmd_node* more);
void quvsh_parse_fail(quvsh_parse_state* st, const char* what);

// The scanner's source: copies at most max bytes from the source buffer; 0 at its end.
size_t quvsh_read_source(quvsh_parse_state* st, char* buf, size_t max);
