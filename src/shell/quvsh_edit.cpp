// The line editor of the interactive shell, speaking VT100 to a serial terminal, and the history ring
// kept in "a:\.history" on the internal flash drive.
#include <cstdio>
#include <cstring>

#include "kernel.h"
#include "quvsh.h"
#include "quvsh_history.h"
#include "quvsh_file.h"

constexpr int HISTORY_SLOTS = QUVSH_HISTORY_SLOTS;
constexpr int HISTORY_LINE = QUVSH_HISTORY_LINE;

namespace {

const char* const HISTORY_FILE = "a:\\.history";
constexpr uint8_t ESC = 0x1b;
// The file takes new lines at its end; once it holds this many it is written again from the ring.
constexpr int HISTORY_FILE_LINES_MAX = 2 * (HISTORY_SLOTS - 1);
// The file is read in blocks of this size.
constexpr long HISTORY_BLOCK = 4096;

// What the history file holds beside the ring: it ends with the ring's entries up to saved_head (-1:
// not known, the file is written again from the ring), and has file_lines lines.
struct history_file_state {
  int saved_head = -1;
  int file_lines = 0;
};
history_file_state g_file;

struct escape_key {
  const char* text;
  int length;
  int code;
};
const escape_key ESCAPE_KEYS[] = {
    {"\x1b[A", 3, 1},  {"\x1b[B", 3, 2},  {"\x1b[C", 3, 3},  {"\x1b[D", 3, 4},   {"\x1b[1~", 4, 5}, {"\x1b[2~", 4, 6},
    {"\x1b[3~", 4, 7}, {"\x1b[4~", 4, 8}, {"\x1b[5~", 4, 9}, {"\x1b[6~", 4, 10}, {nullptr, -1, -1},
};

void send(quvsh_env* env, const char* s) { quvsh_write(env, s, static_cast<int>(strlen(s))); }

void sendf_count(quvsh_env* env, int count, char dir) {
  char seq[16];
  snprintf(seq, sizeof seq, "\x1b[%d%c", count, dir);
  send(env, seq);
}

int next_index(int i) { return i == HISTORY_SLOTS - 1 ? 0 : i + 1; }
int prev_index(int i) { return i == 0 ? HISTORY_SLOTS - 1 : i - 1; }

void history_add(quvsh_history* h, const char* line, size_t len) {
  if (len >= HISTORY_LINE) len = HISTORY_LINE - 1;
  memcpy(h->slots[h->head], line, len);
  h->slots[h->head][len] = 0;
  h->head = next_index(h->head);
  memset(h->slots[h->head], 0, HISTORY_LINE);
  if (h->head == h->oldest) h->oldest = next_index(h->oldest);
  h->browse = h->head;
}

int ring_distance(int from, int to) { return (to - from + HISTORY_SLOTS) % HISTORY_SLOTS; }

// Writes the ring's entries from 'from' up to head with one write of the file opened in 'mode' (entry
// by entry when no buffer is free); false at a short write or a failed open or close.
bool write_entries(quvsh_history* h, int from, const char* mode) {
  FF_FILE* f = quvsh_file_open(HISTORY_FILE, mode);
  if (!f) return false;
  size_t total = 0;
  for (int i = from; i != h->head; i = next_index(i)) total += strnlen(h->slots[i], HISTORY_LINE);
  bool ok = true;
  VP block = nullptr;
  if (total > 0 && pget_mpl(1, static_cast<UINT>(total), &block) == E_OK) {
    auto* text = static_cast<char*>(block);
    size_t at = 0;
    for (int i = from; i != h->head; i = next_index(i)) {
      size_t len = strnlen(h->slots[i], HISTORY_LINE);
      memcpy(text + at, h->slots[i], len);
      at += len;
    }
    ok = quvsh_file_write(f, text, static_cast<int>(total)) == static_cast<int>(total);
    rel_mpl(1, block);
  } else {
    for (int i = from; ok && i != h->head; i = next_index(i)) {
      int len = static_cast<int>(strnlen(h->slots[i], HISTORY_LINE));
      ok = quvsh_file_write(f, h->slots[i], len) == len;
    }
  }
  return quvsh_file_close(f) == 0 && ok;
}

void history_ensure_loaded(quvsh_env* env) {
  if (quvsh_stats.history_loaded) return;
  if (quvsh_history_load(env) >= 0) quvsh_stats.history_loaded = 1;
}

int lookup_escape(const char* seq, int count) {
  bool longer = false;
  for (const escape_key* k = ESCAPE_KEYS; k->text; k++) {
    if (k->length == count && memcmp(k->text, seq, count) == 0) return k->code;
    if (k->length > count) longer = true;
  }
  return longer ? 0 : -1;
}

// Shows history entry 'slot' in place of the line being edited.
void show_entry(quvsh_env* env, quvsh_history* h, char* buffer, int* length, int size) {
  for (int i = 0; i < *length; i++) send(env, "\x1b[D\x1b[P");
  int n = 0;
  const char* e = h->slots[h->browse];
  while (n < size - 1 && n < HISTORY_LINE && e[n] && e[n] != '\n' && e[n] != '\r') {
    buffer[n] = e[n];
    n++;
  }
  if (n) quvsh_write(env, buffer, n);
  *length = n;
  quvsh_flush(env);
}

// The buffer is full. A line of exactly that length ends with the next byte; a longer one is refused
// whole: the rest of it, up to its end, is read and dropped, so that no part of it runs and none of it
// is taken for the start of the next line.
bool line_fits(quvsh_env* env, int size, int echo) {
  uint8_t c = 0;
  if (quvsh_read(env, &c, 1, 0) != 1) return true;
  if (c == '\r' || c == '\n') {
    if (echo) send(env, "\r\n"), quvsh_flush(env);
    return true;
  }
  while (c != '\r' && c != '\n' && c != 0x03)
    if (quvsh_read(env, &c, 1, 0) != 1) break;
  char msg[80];
  snprintf(msg, sizeof msg, "\r\n-quvsh: line longer than %d characters: not run!\r\n", size - 1);
  send(env, msg);
  quvsh_flush(env);
  return false;
}

}   // namespace

quvsh_history* quvsh_history_create() {
  VP block = nullptr;
  if (pget_mpl(1, sizeof(quvsh_history), &block) != E_OK) return nullptr;
  auto* h = static_cast<quvsh_history*>(block);
  memset(h, 0, sizeof *h);
  h->enabled = 1;
  return h;
}

namespace {

// What a sentence of the GPS receiver starts with.
constexpr char NMEA_TALKER[] = "$GP";
constexpr int NMEA_TALKER_LEN = 3;

// The line so far is held back unechoed: it could be the start of a sentence.
bool held(const char* buffer, int length, int cursor) {
  return length > 0 && length < NMEA_TALKER_LEN && cursor == length && memcmp(buffer, NMEA_TALKER, length) == 0;
}

// The rest of a sentence, up to its line end: the character that ended it, or -1 when the input ends
// first.
int drop_sentence(quvsh_env* env) {
  uint8_t c;
  do {
    if (quvsh_read(env, &c, 1, 0) != 1) return -1;
  } while (c != '\r' && c != '\n');
  return c;
}

}   // namespace

int quvsh_line_edit(quvsh_env* env, char* buffer, int size, int echo) {
  int length = 0, cursor = 0, seq_count = 0;
  bool sentence_cr = false;
  char seq[10];
  quvsh_history* h = env->history;
  while (length < size - 1) {
    uint8_t c;
    if (quvsh_read(env, &c, 1, 0) != 1) return -1;
    if (c >= 0x80) return -2;
    bool after_sentence_cr = sentence_cr;
    sentence_cr = false;
    if (after_sentence_cr && c == '\n') continue;   // the sentence's CR LF ends no typed line
    if (seq_count > 0) {
      seq[seq_count] = static_cast<char>(c);
      seq_count = seq_count + 1 == 10 ? 0 : seq_count + 1;
      int code = lookup_escape(seq, seq_count);
      if (code == 0) continue;
      seq_count = 0;
      if (code < 0) return -3;
      switch (code) {
        case 1:
        case 2: {
          if (code == 1 && h && h->enabled && !quvsh_stats.history_loaded) {
            history_ensure_loaded(env);
            h->browse = h->head;
          }
          if (cursor < length && echo) {
            sendf_count(env, length - cursor, 'C');
            quvsh_flush(env);
          }
          if (h && h->enabled) {
            if (code == 1 && h->browse != h->oldest) {
              h->browse = prev_index(h->browse);
              show_entry(env, h, buffer, &length, size);
            } else if (code == 2 && h->browse != h->head) {
              h->browse = next_index(h->browse);
              show_entry(env, h, buffer, &length, size);
            }
          }
          cursor = length;
          break;
        }
        case 3:
          if (cursor < length) {
            if (echo) send(env, "\x1b[C"), quvsh_flush(env);
            cursor++;
          }
          break;
        case 4:
          if (cursor > 0) {
            if (echo) send(env, "\x1b[D"), quvsh_flush(env);
            cursor--;
          }
          break;
        case 5: send(env, "\x1b[4h"); break;
        case 6:
          if (cursor > 0) {
            if (echo) sendf_count(env, cursor, 'D'), quvsh_flush(env);
            cursor = 0;
          }
          break;
        case 9:
          if (cursor < length) {
            if (echo) sendf_count(env, length - cursor, 'C'), quvsh_flush(env);
            cursor = length;
          }
          break;
        default:   // 7, 8, 10
          return -3;
      }
      continue;
    }
    if (c == '\r' || c == '\n') {
      if (echo && held(buffer, length, cursor)) quvsh_write(env, buffer, length);
      if (echo) send(env, "\r\n"), quvsh_flush(env);
      break;
    }
    if (c == 0x08) {
      if (length > 0 && cursor > 0) {
        if (echo && !held(buffer, length, cursor)) send(env, "\x1b[D\x1b[P"), quvsh_flush(env);
        memmove(buffer + cursor - 1, buffer + cursor, length - cursor);
        cursor--;
        length--;
      }
      continue;
    }
    if (c == 0x03) {
      if (echo) send(env, "\r\n"), quvsh_flush(env);
      length = 0;
      break;
    }
    if (c == ESC) {
      seq[0] = static_cast<char>(c);
      seq_count = 1;
      continue;
    }
    if (c >= 0x20) {
      // The GPS receiver shares the console's receive line: while what was typed could still be the
      // start of one of its sentences it is held back unechoed; a sentence is read to its end and
      // dropped (not run, nothing in the history).
      bool nmea_prefix = cursor == length && length < NMEA_TALKER_LEN && c == NMEA_TALKER[length] &&
                         memcmp(buffer, NMEA_TALKER, length) == 0;
      if (nmea_prefix && length + 1 == NMEA_TALKER_LEN) {
        int end = drop_sentence(env);
        if (end < 0) return -1;
        sentence_cr = end == '\r';
        length = cursor = 0;
        continue;
      }
      if (echo && !nmea_prefix) {
        if (held(buffer, length, cursor)) quvsh_write(env, buffer, length);   // the held ones first
        quvsh_write(env, &c, 1);
        quvsh_flush(env);
      }
      memmove(buffer + cursor + 1, buffer + cursor, length - cursor);
      buffer[cursor] = static_cast<char>(c);
      cursor++;
      length++;
    }
  }
  if (length >= size - 1 && !line_fits(env, size, echo)) return 0;
  if (length > 0) {
    buffer[length++] = '\n';
    buffer[length] = 0;
  } else {
    buffer[0] = 0;
  }
  if (h && h->enabled && length > 0) {
    history_ensure_loaded(env);
    history_add(h, buffer, static_cast<size_t>(length));
  }
  return length;
}

int quvsh_history_load(quvsh_env* env) {
  if (!quvsh_drive_a_ready()) return -1;
  long size = quvsh_file_size(HISTORY_FILE);
  quvsh_history* h = env->history;
  // The file and the ring hold the same lines after the load only when the ring was empty before it
  // and every line of the file, each ended by its LF, went in.
  bool in_step = h && h->oldest == h->head;
  g_file = history_file_state{};
  if (size < 0) {
    if (in_step) g_file.saved_head = h->head;
    return 0;
  }
  FF_FILE* f = quvsh_file_open(HISTORY_FILE, "r");
  if (!f) return -3;
  // The file is read a block at a time, whatever its size, so that a file larger than the free heap
  // still gives its last lines; a line not yet ended at a block's end is carried to the front of the
  // buffer (never more than a slot's worth: a longer line is only counted).
  VP block = nullptr;
  if (size > 0 && h && pget_mpl(1, static_cast<UINT>(HISTORY_BLOCK + HISTORY_LINE), &block) == E_OK) {
    auto* text = static_cast<char*>(block);
    size_t carry = 0;
    bool too_long = false;   // the line being read is already too long to load
    long done = 0;
    while (done < size) {
      int want = static_cast<int>(size - done < HISTORY_BLOCK ? size - done : HISTORY_BLOCK);
      int got = quvsh_file_read(f, text + carry, want);
      if (got <= 0) break;
      done += got;
      size_t end = carry + static_cast<size_t>(got), start = 0;
      for (size_t i = carry; i < end; i++) {
        if (text[i] != '\n') continue;
        g_file.file_lines++;
        // A line of 256 bytes or more before its LF is not loaded, nor one holding a NUL (the editor
        // never takes one): its entry would end at the NUL without its LF, and the next rewrite of
        // the file would join it to the line after it.
        size_t len = i + 1 - start;
        if (!too_long && len < HISTORY_LINE && memchr(text + start, 0, len) == nullptr)
          history_add(h, text + start, len);
        else
          in_step = false;
        too_long = false;
        start = i + 1;
      }
      size_t rest = end - start;
      too_long = too_long || rest >= HISTORY_LINE;
      carry = too_long ? 0 : rest;
      memmove(text, text + start, carry);
      if (got < want) break;
    }
    // A last line without its LF (a power cut during an append) is kept with one: it was typed
    // whole. The file then no longer ends as the ring does, and the next save writes it again.
    if (done >= size && carry > 0 && carry + 1 < HISTORY_LINE && memchr(text, 0, carry) == nullptr) {
      text[carry] = '\n';
      history_add(h, text, carry + 1);
      g_file.file_lines++;
    }
    // Not all of the file read, or its last line without its LF.
    if (done < size || carry > 0 || too_long) in_step = false;
    rel_mpl(1, block);
  } else if (size > 0) {
    in_step = false;
  }
  if (in_step) g_file.saved_head = h->head;
  return quvsh_file_close(f) != 0 ? -6 : 0;
}

// A command line costs one short write whatever the ring holds: the lines new since the last save go
// at the end of the file, which is written again from the ring (in one write) when its state is not
// known or it has grown to twice the ring.
void quvsh_history_save(quvsh_env* env) {
  quvsh_history* h = env->history;
  if (!h) return;
  if (!quvsh_stats.history_loaded) {
    if (!write_entries(h, h->oldest, "a")) return;
  } else {
    int fresh = g_file.saved_head < 0 ? -1 : ring_distance(g_file.saved_head, h->head);
    bool append =
        fresh >= 0 && g_file.file_lines + fresh <= HISTORY_FILE_LINES_MAX && fresh <= ring_distance(h->oldest, h->head);
    bool ok = append ? write_entries(h, g_file.saved_head, "a") : write_entries(h, h->oldest, "w");
    if (ok) {
      g_file.file_lines = append ? g_file.file_lines + fresh : ring_distance(h->oldest, h->head);
      g_file.saved_head = h->head;
    } else {
      g_file.saved_head = -1;
    }
  }
  if (!quvsh_stats.history_loaded) {
    history_ensure_loaded(env);
    h->browse = h->head;
  }
}
