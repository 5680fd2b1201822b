%{
// The script language's grammar. A pure parser: all of a parse's state is in quvsh_parse_state.
#include <cstdio>
#include <cstring>

#include "quvsh_parse_state.h"
%}

%code requires {
struct quvsh_parse_state;
struct quvsh_cmd_node;
}

%code provides {
int quvsh_yylex(QUVSH_YYSTYPE* lval, void* scanner);
void quvsh_yyerror(void* scanner, quvsh_parse_state* st, const char* msg);
}

%define api.pure full
%define api.prefix {quvsh_yy}
%param {void* scanner}
%parse-param {quvsh_parse_state* st}
%code {
// The parser's stacks start with room for 200 states and double up to 10000, in the shell's heap.
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000
#define YYSTACK_USE_ALLOCA 0
#define YYMALLOC quvsh_parse_mem_get
#define YYFREE quvsh_parse_mem_rel
#define NEW_NODE(var, kind) do { (var) = quvsh_node_new(st, (kind)); if (!(var)) YYABORT; } while (0)
}

%union {
  const char* word;
  quvsh_cmd_node* node;
}

%token IF THEN ELSE FI WHILE UNTIL DO DONE APPEND NEWLINE
%token <word> WORD
%type <node> program list pipeline command simple words

%%

program
  : newlines_opt list separator       { $$ = $2; st->root = $$; }
  ;

newlines_opt
  : %empty
  | newlines_opt NEWLINE
  ;

separator
  : ';'
  | newlines
  ;

newlines
  : NEWLINE
  | newlines NEWLINE
  ;

list
  : pipeline amp_opt                          { $$ = $1; if ($<word>2) $1->background = 1; }
  | list separator pipeline amp_opt           { $$ = quvsh_chain_next($1, $3); if ($<word>4) $3->background = 1; }
  ;

amp_opt
  : %empty      { $<word>$ = nullptr; }
  | '&'         { $<word>$ = "&"; }
  ;

pipeline
  : command                       { $$ = $1; }
  | pipeline '|' command          {
      quvsh_cmd_node* left = quvsh_pipe_side(st, $1);
      quvsh_cmd_node* right = quvsh_pipe_side(st, $3);
      if (!left || !right) YYABORT;
      $$ = quvsh_chain_pipe(left, right);
    }
  ;

command
  : simple redirections                                  { $$ = $1; }
  | '(' list ')'                  { NEW_NODE(st->cur, QUVSH_NODE_COMMAND); st->cur->body = $2; }
    redirections                                         { $$ = st->cur; }
  | IF program THEN program FI                           {
      NEW_NODE($$, QUVSH_NODE_IF);
      $$->payload.ctl.cond = $2; $$->payload.ctl.then_list = $4;
    }
  | IF program THEN program ELSE program FI              {
      NEW_NODE($$, QUVSH_NODE_IF);
      $$->payload.ctl.cond = $2; $$->payload.ctl.then_list = $4; $$->payload.ctl.else_list = $6;
    }
  | WHILE program DO program DONE                        {
      NEW_NODE($$, QUVSH_NODE_WHILE);
      $$->payload.ctl.cond = $2; $$->payload.ctl.then_list = $4;
    }
  | UNTIL program DO program DONE                        {
      NEW_NODE($$, QUVSH_NODE_UNTIL);
      $$->payload.ctl.cond = $2; $$->payload.ctl.then_list = $4;
    }
  ;

simple
  : words                         { $$ = $1; st->cur = $1; }
  ;

words
  : WORD                          { NEW_NODE($$, QUVSH_NODE_COMMAND); quvsh_node_add_word($$, $1); }
  | words WORD                    { $$ = $1; quvsh_node_add_word($$, $2); }
  ;

redirections
  : %empty
  | redirections redirection
  ;

redirection
  : '<' WORD                      { quvsh_node_redirect(st->cur, '<', $2); }
  | '>' WORD                      { quvsh_node_redirect(st->cur, '>', $2); }
  | APPEND WORD                   { quvsh_node_redirect(st->cur, 'a', $2); }
  ;

%%
