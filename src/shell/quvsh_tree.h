// The shell's script language: the parse tree of command nodes and the entry that builds it from a text.
#pragma once

#include <cstddef>

constexpr int QUVSH_ARG_SLOTS = 16;
constexpr int QUVSH_ARG_MAX_WORDS = 15;   // words past this are dropped
constexpr int QUVSH_NAME_LEN = 64;        // a word or file name keeps at most 63 characters
constexpr int QUVSH_PARSE_NODES_MAX = 1024;
constexpr int QUVSH_ERROR_LEN = 256;

enum quvsh_node_kind { QUVSH_NODE_COMMAND = 0, QUVSH_NODE_IF = 1, QUVSH_NODE_WHILE = 2, QUVSH_NODE_UNTIL = 3 };

struct quvsh_cmd_node;

struct quvsh_ctl_lists {
  quvsh_cmd_node* cond;
  quvsh_cmd_node* then_list;   // the loop body for while and until
  quvsh_cmd_node* else_list;
};

struct quvsh_cmd_node {
  int kind;
  union {
    char args[QUVSH_ARG_SLOTS][QUVSH_NAME_LEN];
    quvsh_ctl_lists ctl;
  } payload;
  int argc;
  char* argv[QUVSH_ARG_SLOTS];
  int background;
  char input_name[QUVSH_NAME_LEN];
  char output_name[QUVSH_NAME_LEN];
  char append_name[QUVSH_NAME_LEN];
  quvsh_cmd_node* body;   // the list inside parentheses
  quvsh_cmd_node* pipe;   // the next command of a pipeline
  quvsh_cmd_node* next;   // the next pipeline of a list
};

// Each entry parses one text; the root of the tree, or nullptr with the reason in quvsh_parse_error().
// Parses in different tasks do not share any state: every parse has its own scanner and parser.
quvsh_cmd_node* quvsh_parse_text(const char* text, size_t length);
quvsh_cmd_node* quvsh_parse_file(const char* path);
quvsh_cmd_node* quvsh_parse_romfs_file(const char* path);
// The error text of the calling task's last parse; "ok" after a successful one.
const char* quvsh_parse_error();
// Gives back what a load or parse of the task holds, when the task was stopped in the middle of one.
void quvsh_parse_abandon(int task);
int quvsh_tree_free(quvsh_cmd_node* node);

// Nodes made and freed since start-up, for yyinfo.
struct quvsh_parse_counts {
  unsigned long mallocs;
  unsigned long frees;
};
quvsh_parse_counts quvsh_parse_stats();
