// The batch files of "t app" and the start-from-card check's image test, for the shell command and
// its tests.
#pragma once

#include <cstddef>
#include <cstdint>

struct quvsh_env;

enum app_batch_kind : uint32_t {
  APP_BATCH_NONE,
  APP_BATCH_SLEEP,
  APP_BATCH_KEY,
  APP_BATCH_HMI,
  APP_BATCH_LOOP,
  APP_BATCH_END
};
// One parsed line, 16 bytes.
struct app_batch_cmd {
  app_batch_kind kind;
  uint32_t a;
  uint32_t b;
  uint32_t spare;
};
static_assert(sizeof(app_batch_cmd) == 16);

// Lines that count: at least 3 characters and not starting with '#'.
int app_batch_lines(const char* text, size_t size);
// Parses at most 'capacity' counted lines of the text (never past 'size'); answers the commands made.
int app_batch_parse(const char* text, size_t size, app_batch_cmd* cmds, int capacity);
// Runs the commands with a 100-ms pause after each; answers the commands run. A sleep that answers
// false (the wait was broken off: Ctrl-C) ends the run.
int app_batch_exec(const app_batch_cmd* cmds, int count, void (*post)(uint32_t), void (*key)(uint32_t, uint32_t),
                   bool (*sleep)(uint32_t), void (*say)(const char*));
int app_batch_run(quvsh_env* env, const char* path);
// The handler of "t app" (argv[0] "app", argv[1] the sub-command).
int app_tcmd(quvsh_env* env, int argc, char** argv);

// The release image the start-from-card check looks for, in the root of the card.
constexpr const char* APP_RELEASE_IMAGE = "d:\\release.bin";
// 0 when the file is a program image of the build's main program as morph loads it: no larger than the
// program's partition, beginning with the program's stub (its magic, the name "main" and its check word).
int app_check_program_image(const char* path);
// 1 when the card manager's slot holds a usable card.
int app_card_usable(int slot);
// Starts the image in place of the running program.
void app_morph(const char* path);
