// The script language: what trees texts parse to, and the error lines of texts that do not parse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io.h"
#include "kernel.h"
#include "quvsh_tree.h"
#include "harness.h"

namespace {

// Pool 1, the cached heap the shell takes its nodes and buffers from.
constexpr uint32_t POOL1_BASE = 0xc1000000;
constexpr SIZE POOL1_SIZE = 4 * 1024 * 1024;

// Creates the heap under the fixed id 1, so it has to run before the first parse of a boot. A
// failed ASSERT_EQ returns only from this function; the calling task goes on.
void make_pool1() {
  T_CMPL pk{};
  pk.mplatr = TA_TFIFO;
  pk.mplsz = POOL1_SIZE;
  pk.mpl = dram_ptr(POOL1_BASE);
  ASSERT_EQ(cre_mpl(1, &pk), E_OK);
}

// Free bytes left in pool 1. Taken before and after a batch of parses, equal values show that no
// node or buffer stayed allocated.
SIZE pool1_free() {
  T_RMPL r{};
  ref_mpl(1, &r);
  return r.fmplsz;
}

// A tree as text: command words in brackets, "|" pipes, ";" lists, (...) bodies, if/while/until with
// their lists in braces, redirections and "&" after the words.
std::string show(const quvsh_cmd_node* n);
// Walks the next links and joins the commands with " ; ". A null list gives an empty string, so an
// empty condition or branch would show as empty braces.
std::string show_list(const quvsh_cmd_node* n) {
  std::string s;
  for (; n; n = n->next) {
    if (!s.empty()) s += " ; ";
    s += show(n);
  }
  return s;
}
std::string show(const quvsh_cmd_node* n) {
  std::string s;
  // Only a command node is asked for its pipe link; an if, while or until node ends the walk and
  // is shown as the last stage.
  for (const quvsh_cmd_node* c = n; c; c = c->kind == QUVSH_NODE_COMMAND ? c->pipe : nullptr) {
    if (c != n) s += " | ";
    switch (c->kind) {
      case QUVSH_NODE_COMMAND:
        if (c->body) s += "(" + show_list(c->body) + ")";
        // The brackets make word boundaries visible: echo 'a b' c gives [echo] [a b] [c], which
        // differs from four separate words.
        for (int i = 0; i < c->argc; i++) s += std::string(i ? " " : "") + "[" + c->argv[i] + "]";
        break;
      case QUVSH_NODE_IF:
        s += "if{" + show_list(c->payload.ctl.cond) + "}then{" + show_list(c->payload.ctl.then_list) + "}";
        if (c->payload.ctl.else_list) s += "else{" + show_list(c->payload.ctl.else_list) + "}";
        break;
      case QUVSH_NODE_WHILE:
      case QUVSH_NODE_UNTIL:
        s += std::string(c->kind == QUVSH_NODE_WHILE ? "while{" : "until{") + show_list(c->payload.ctl.cond) + "}do{" +
             show_list(c->payload.ctl.then_list) + "}";
        break;
    }
    // An empty name means no such redirection. The order is fixed here as <, >, >>, whatever order
    // the text used, so expected trees must follow it.
    if (c->input_name[0]) s += std::string(" <") + c->input_name;
    if (c->output_name[0]) s += std::string(" >") + c->output_name;
    if (c->append_name[0]) s += std::string(" >>") + c->append_name;
    if (c->background) s += " &";
  }
  return s;
}

// The text is a std::string because one case holds a NUL inside it. A null error leaves the
// message unchecked, while a null tree requires the parse to fail.
struct parse_case {
  const char* name;
  std::string text;
  const char* tree;    // nullptr: the parse fails
  const char* error;   // the error text afterwards
};

// Twenty words, w0 to w19, on one line. The case using it expects w0 to w14, so the last five are
// dropped without an error.
std::string many_words() {
  std::string s = "w0";
  for (int i = 1; i < 20; i++) s += " w" + std::to_string(i);
  return s + "\n";
}

// The position in this table is the test parameter and also the index into g_outcomes, so both
// sides must walk it in the same order.
const std::vector<parse_case>& cases() {
  static const std::vector<parse_case> c = {
      {"one_word", "ls\n", "[ls]", "ok"},
      {"quoted_word", "echo 'a b' c\n", "[echo] [a b] [c]", "ok"},
      {"adjacent_quotes_keep_the_first", "echo 'a''b'\n", "[echo] [a]", "ok"},
      {"fifteen_words_kept", many_words(),
       "[w0] [w1] [w2] [w3] [w4] [w5] [w6] [w7] [w8] [w9] [w10] [w11] [w12] [w13] [w14]", "ok"},
      {"if_then_else", "if true ; then echo y ; else echo n ; fi\n", "if{[true]}then{[echo] [y]}else{[echo] [n]}",
       "ok"},
      {"if_without_separators", "if true then echo y fi\n", nullptr, "line 1: syntax error 'then'"},
      {"while_loop", "while true ; do echo x ; done\n", "while{[true]}do{[echo] [x]}", "ok"},
      {"until_loop_over_lines", "until false\ndo\n echo x\ndone\n", "until{[false]}do{[echo] [x]}", "ok"},
      {"separator_then_newline", "a ;\n", nullptr, nullptr},
      {"pipeline_of_three", "a | b | c\n", "[a] | [b] | [c]", "ok"},
      {"parenthesised_list_redirected", "( a ; b ) > out\n", "([a] ; [b]) >out", "ok"},
      {"redirections_first_wins", "cat < in > o1 > o2 >> ap\n", "[cat] <in >o1 >>ap", "ok"},
      {"word_before_redirection_only", "cmd < in arg\n", nullptr, "line 1: syntax error 'arg'"},
      {"background_job", "sleep 1 &\necho a\n", "[sleep] [1] & ; [echo] [a]", "ok"},
      {"ampersand_needs_separator", "a & b\n", nullptr, "line 1: syntax error 'b'"},
      {"hash_inside_word_and_comment", "x#y # a comment\n", "[x#y]", "ok"},
      {"keywords_exact", "IF iff fi2\n", "[IF] [iff] [fi2]", "ok"},
      {"leading_newlines", "\n\nls\n", "[ls]", "ok"},
      {"carriage_return_line_ends", "a\r\nb\r\n", nullptr, "line 1: syntax error '\r'"},
      {"empty_text", "", nullptr, nullptr},
      {"newlines_only", "\n\n", nullptr, nullptr},
      {"double_quote_unknown", "echo \"a\"\n", nullptr, "line 1: syntax error '\"'"},
      {"unterminated_quote_dropped", "echo 'abc\nls\n", "[echo] ; [ls]", "ok"},
      {"unterminated_quote_then_error", "echo 'abc\n;\n", nullptr, "line 1: unterminated string ''abc'"},
      {"nul_ends_input", std::string("ls\n\0rm x\n", 9), "[ls]", "ok"},
  };
  return c;
}

// Holds copies, since the tree is freed and the next parse runs before the test looks at the
// result.
struct outcome {
  std::string tree;
  bool parsed = false;
  std::string error;
};
std::vector<outcome> g_outcomes;
SIZE g_free_before = 0, g_free_after = 0;
quvsh_parse_counts g_counts_after{};

// Parses every text in one boot, inside a kernel task, and leaves the results in globals for the
// test body to judge.
void run_all_cases(VP_INT) {
  make_pool1();
  // Measured after the pool exists and before the first parse, so the difference at the end comes
  // from the parses alone.
  g_free_before = pool1_free();
  for (const parse_case& c : cases()) {
    outcome o;
    quvsh_cmd_node* root = quvsh_parse_text(c.text.data(), c.text.size());
    o.parsed = root != nullptr;
    // The tree has to be turned into text before quvsh_tree_free below; a failed parse leaves the
    // text empty.
    if (root) o.tree = show_list(root);
    o.error = quvsh_parse_error();
    quvsh_tree_free(root);
    g_outcomes.push_back(o);
  }
  g_free_after = pool1_free();
  g_counts_after = quvsh_parse_stats();
  harness_first_task_done();
  slp_tsk();
}

class ScriptParse : public ::testing::TestWithParam<size_t> {};

// Each parameter boots the kernel and runs the whole table, then judges its own entry. Results are
// appended and never cleared, so the size check holds only if g_outcomes was empty at the start;
// it also guards the indexing below.
TEST_P(ScriptParse, GivesTheTreeOrTheErrorLine) {
  harness_boot(run_all_cases);
  harness_run_ms(100);
  ASSERT_EQ(g_outcomes.size(), cases().size());
  const parse_case& c = cases()[GetParam()];
  const outcome& o = g_outcomes[GetParam()];
  if (c.tree) {
    EXPECT_TRUE(o.parsed) << o.error;
    EXPECT_EQ(o.tree, c.tree);
  } else {
    EXPECT_FALSE(o.parsed) << o.tree;
  }
  if (c.error) {
    EXPECT_EQ(o.error, c.error);
  }
  // Every node and buffer of every parse went back, failed parses included.
  EXPECT_EQ(g_free_after, g_free_before);
  EXPECT_EQ(g_counts_after.mallocs, g_counts_after.frees);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Texts, ScriptParse, ::testing::Range<size_t>(0, cases().size()),
                         [](const auto& info) { return std::string(cases()[info.param].name); });

// Limits: words cut to 63 characters, the node table of one parse, and the parser's stack.
std::string g_long_word;
std::string g_many_error, g_deep_error;
// Both start as true so that a task that never got as far as parsing fails the test instead of
// passing it.
bool g_many_parsed = true, g_deep_parsed = true;
void run_limits(VP_INT) {
  make_pool1();
  std::string t = "echo " + std::string(100, 'x') + "\n";
  quvsh_cmd_node* n = quvsh_parse_text(t.data(), t.size());
  // Copied before the tree is freed. The 100 typed x's are expected back as 63.
  if (n) g_long_word = n->argv[1];
  quvsh_tree_free(n);
  std::string many;
  // One command per line, 1100 in all: a long flat list that fills the node table without nesting.
  for (int i = 0; i < 1100; i++) many += "a\n";
  g_many_parsed = quvsh_parse_text(many.data(), many.size()) != nullptr;
  g_many_error = quvsh_parse_error();
  // 12000 parentheses opened and none closed: nesting alone must exhaust the parser's stack, and
  // the test expects that message rather than a syntax error.
  std::string deep(12000, '(');
  deep += "a\n";
  g_deep_parsed = quvsh_parse_text(deep.data(), deep.size()) != nullptr;
  g_deep_error = quvsh_parse_error();
  g_free_after = pool1_free();
  harness_first_task_done();
  slp_tsk();
}

TEST(ScriptParseLimits, WordsCutNodeTableAndStackBounded) {
  harness_boot(run_limits);
  harness_run_ms(1000);
  EXPECT_EQ(g_long_word, std::string(63, 'x'));
  EXPECT_FALSE(g_many_parsed);
  EXPECT_NE(g_many_error.find("too many commands"), std::string::npos) << g_many_error;
  EXPECT_FALSE(g_deep_parsed);
  EXPECT_NE(g_deep_error.find("parser stack overflow"), std::string::npos) << g_deep_error;
}

}   // namespace
