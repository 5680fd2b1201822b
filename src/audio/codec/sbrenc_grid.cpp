// SBR encoder time/frequency grid: transient detection on the slot energies, the frame-split
// decision for frames without a transient, and the frame-info generator that turns both into the
// frame class, the envelope borders and their frequency resolutions.
//
// The coded frame lags the analysis by half a frame: its slots 0-15 are the second half of the
// previous analysis frame and the first half of this one, so that a transient found in the newest
// slots (16-19 of the coded frame) can still shape the envelopes that lead up to it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sbrenc.h"

namespace aacenc {

namespace {

constexpr int TRAN_OFFSET = 4;   // L: first examined row of the band means
// Border index meaning that no border lies at or after the transient; pointer_of turns it into
// pointer 0.
constexpr int NO_INDEX = -99;
// Any value below 1 works here: sbr_fill_between then skips its cut to follow_fill, and a negative
// follow_tran gives pointer 0 in a VARFIX grid.
constexpr int FOLLOW_CLEARED = -4711;

// Transient tuning: segment lengths around the transient and their frequency resolutions.
constexpr int TRAN_SEG[3] = {0, 2, 4};
// Segment 0 lies before the transient and has length 0, so it adds no border. A transient at slot
// 10 therefore gives the borders 10, 12 and 16.
constexpr int TRAN_RES[3] = {0, 0, 0};

struct fixfix_row {
  s32 slots;
  s32 borders[3][5];   // 1, 2 and 4 envelopes
  s32 noise[3][3];
};

// Odd distances are split unevenly by hand, such as 18 slots into 5, 4, 5 and 4. The 4-envelope
// column still has just two noise floors, which meet at the middle border.
const fixfix_row FIXFIX_TABLE[4] = {
    {16, {{0, 16}, {0, 8, 16}, {0, 4, 8, 12, 16}}, {{0, 16}, {0, 8, 16}, {0, 8, 16}}},
    {18, {{0, 18}, {0, 9, 18}, {0, 5, 9, 14, 18}}, {{0, 18}, {0, 9, 18}, {0, 9, 18}}},
    {15, {{0, 15}, {0, 8, 15}, {0, 4, 8, 12, 15}}, {{0, 15}, {0, 8, 15}, {0, 8, 15}}},
    {9, {{0, 9}, {0, 5, 9}, {0, 2, 5, 7, 9}}, {{0, 9}, {0, 5, 9}, {0, 5, 9}}},
};

// ---- border lists --------------------------------------------------------------------------------

void border_append(s32* v, s32* n, s32 value) {
  // A list stops at 16 entries and further values are dropped without a sign, so the arrays passed
  // in need room for 16.
  if (*n < 16) v[(*n)++] = value;
}

void border_prepend(s32* v, s32* n, s32 value) {
  if (*n >= 16) return;
  std::memmove(v + 1, v, sizeof(s32) * static_cast<size_t>(*n));
  v[0] = value;
  ++*n;
}

void border_drop_front(s32* v, s32* n) {
  if (*n <= 0) return;
  std::memmove(v, v + 1, sizeof(s32) * static_cast<size_t>(*n - 1));
  --*n;
}

// Segment length for splitting a distance into `parts`.
s32 part_length(s32 r, s32 parts, s32 limit) {
  // The length is rounded down to an even number, because grid_codable accepts even relative
  // distances alone. With r = 13 and 2 parts the segment is 6 and the length stays 6; a segment of
  // 7 also gives 6, and a segment of 1 is raised to 2. What the rounding loses stays in the part
  // that the callers leave over.
  s32 segment = r / parts;
  s32 s = 2 * ((segment - 2) / 2) + 2;
  return s < limit ? s : limit;
}

// Restarts both lists with the borders around the transient. From here on res[i] is the resolution
// of the envelope that starts at borders[i], so the two lists must be extended and trimmed
// together.
void fill_transient(sbr_frame_gen_state* g, s32 tran, s32* bmin, s32* bmax) {
  g->n_borders = 0;
  g->n_res = 0;
  if (TRAN_SEG[0] != 0) {
    border_append(g->borders, &g->n_borders, tran - TRAN_SEG[0]);
    border_append(g->res, &g->n_res, TRAN_RES[0]);
  }
  border_append(g->borders, &g->n_borders, tran);
  if (TRAN_SEG[1] != 0) {
    border_append(g->borders, &g->n_borders, tran + TRAN_SEG[1]);
    border_append(g->res, &g->n_res, TRAN_RES[1]);
  }
  if (TRAN_SEG[2] != 0) {
    border_append(g->borders, &g->n_borders, tran + TRAN_SEG[1] + TRAN_SEG[2]);
    border_append(g->res, &g->n_res, TRAN_RES[2]);
  }
  // The envelope that starts at the last border has no segment of its own yet, so it gets
  // resolution 1 to keep the lists equally long.
  border_append(g->res, &g->n_res, 1);
  *bmin = g->borders[0];
  *bmax = g->borders[g->n_borders - 1];
}

}   // namespace

// Splits the r slots in front of bmin until the piece left at the far end is no longer than dmax.
// For r = 19 and dmax = 12, two parts give s = 8 and leave 11, so one border is put at bmin - 8.
// The far end itself is not added: it is the frame start or a border that the caller prepends.
void sbr_fill_before(sbr_frame_gen_state* g, s32 dmax, s32 bmin, s32 r) {
  s32 parts = 1, s = 0, remaining = r;
  while (remaining > dmax) {
    ++parts;
    s = part_length(r, parts, 8);
    remaining = r - (parts - 1) * s;
  }
  for (s32 i = 1; i < parts; ++i) {
    border_prepend(g->borders, &g->n_borders, bmin - i * s);
    border_prepend(g->res, &g->n_res, 1);
  }
}

// Fills the space from bmax to the end of the next frame, since the borders past this frame's end
// are what the next frame starts from. With 16 slots and bmax = 10, r is 22; with fmax = 6 it
// takes three parts, giving borders 16 and 22 and 10 slots left over.
void sbr_fill_after(sbr_frame_gen_state* g, s32 dmax, s32 bmax, s32 fmax, s32* remaining_out, s32* parts_out) {
  s32 r = g->frame_start + 2 * g->n_slots - bmax;
  s32 parts = 1, s = 0, remaining = r;
  if (r <= 0) {
    // The last border already reaches the end of the next frame, so it is taken off with its
    // resolution. The parts count stays 1 and the remainder is zero or negative, which sends the
    // caller on to sbr_spread_or_trim.
    --g->n_borders;
    --g->n_res;
  } else {
    while (remaining > dmax) {
      ++parts;
      s = part_length(r, parts, fmax);
      remaining = r - (parts - 1) * s;
    }
    for (s32 i = 1; i < parts; ++i) {
      border_append(g->borders, &g->n_borders, bmax + i * s);
      border_append(g->res, &g->n_res, 1);
    }
  }
  *remaining_out = remaining;
  *parts_out = parts;
}

// Handles a tail shorter than dmin that no extra part has filled. With spreading allowed, a border
// 8 slots on is added and the next frame, if it has no transient, becomes VARVAR. Otherwise the
// last segment gives way: one slot is removed, more than two are shortened by 2 at low resolution,
// and exactly two stay.
void sbr_spread_or_trim(sbr_frame_gen_state* g, s32* parts) {
  if (g->spread_allowed) {
    g->spread = 1;
    border_append(g->borders, &g->n_borders, g->borders[g->n_borders - 1] + 8);
    border_append(g->res, &g->n_res, 1);
    // The added border counts as a fill border, so that common_border_and_keep leaves it out of
    // follow_fill.
    ++*parts;
  } else if (g->n_borders >= 2) {
    s32 last = g->borders[g->n_borders - 1] - g->borders[g->n_borders - 2];
    if (last == 1) {
      --g->n_borders;
      --g->n_res;
    } else if (last > 2) {
      g->borders[g->n_borders - 1] -= 2;
      g->res[g->n_res - 1] = 0;
    }
  }
}

// Joins the borders kept from the previous frame to those around the new transient. The kept list
// comes first in the result, and n_lead becomes the number of relative distances between the kept
// borders that remain.
void sbr_fill_between(sbr_frame_gen_state* g, s32 bmin, s32 dmin, s32 dmax, s32* n_lead) {
  // Borders that sbr_fill_after added beyond the old transient were only placeholders; the new
  // transient decides the spacing there, so they are cut off first.
  if (g->follow_fill >= 1) {
    if (g->n_follow > g->follow_fill) g->n_follow = g->follow_fill;
    if (g->n_follow_res > g->follow_fill) g->n_follow_res = g->follow_fill;
  }
  // Kept borders behind the new transient's first border would break the rising order of the list.
  while (g->n_follow > 0 && g->follow[g->n_follow - 1] > bmin) {
    --g->n_follow;
    --g->n_follow_res;
  }
  if (g->n_follow <= 0) {
    *n_lead = 0;
    return;
  }
  s32 nl = g->n_follow - 1;
  s32 middle = bmin - g->follow[g->n_follow - 1];
  s32 take = g->n_follow;
  if (middle > dmax) {
    // The borders added here lie between the kept list and the transient. They are not counted in
    // n_lead, so they end up among the trailing distances.
    sbr_fill_before(g, dmax, bmin, middle);
  } else if (middle < dmin) {
    if (TRAN_SEG[0] != 0) {
      border_drop_front(g->borders, &g->n_borders);
      border_drop_front(g->res, &g->n_res);
    } else if (g->n_follow > 1) {
      // The gap is too short, so the last kept border goes. With kept borders 0 and 6 and a
      // transient at 6, the 6 is dropped and the list starts 0, 6, 8, 12 without a zero-length
      // envelope.
      take = g->n_follow - 1;
      --nl;
    } else {
      // The only kept border is where the previous frame ended and cannot go, so the transient's
      // first border is dropped instead.
      border_drop_front(g->borders, &g->n_borders);
      border_drop_front(g->res, &g->n_res);
    }
  }
  // Prepending from the back to the front keeps the kept borders in order.
  for (s32 i = take - 1; i >= 0; --i) {
    border_prepend(g->borders, &g->n_borders, g->follow[i]);
    border_prepend(g->res, &g->n_res, g->follow_res[i]);
  }
  *n_lead = nl;
}

namespace {

// Finds the common border, the first one at or past the frame end, where this frame stops and the
// next begins. The borders from there on are stored in the follow lists, counted from the next
// frame's start. The old follow lists are overwritten, so sbr_fill_between has to run before this.
void common_border_and_keep(sbr_frame_gen_state* g, s32 tran, s32 parts, s32* i_cmon, s32* i_tran) {
  s32 end = g->frame_start + g->n_slots;
  *i_cmon = 0;
  for (s32 i = 0; i < g->n_borders; ++i)
    if (g->borders[i] >= end) {
      *i_cmon = i;
      break;
    }
  if (g->n_borders == 0) {
    *i_tran = 0;
  } else {
    *i_tran = NO_INDEX;
    for (s32 i = 0; i < g->n_borders; ++i)
      if (g->borders[i] >= tran) {
        *i_tran = i;
        break;
      }
  }
  g->n_follow = 0;
  g->n_follow_res = 0;
  for (s32 i = *i_cmon; i < g->n_borders; ++i) border_append(g->follow, &g->n_follow, g->borders[i] - g->n_slots);
  for (s32 i = *i_cmon; i < g->n_res; ++i) border_append(g->follow_res, &g->n_follow_res, g->res[i]);
  // Negative when the transient lies before the common border and so belongs to this frame alone.
  g->follow_tran = *i_tran == NO_INDEX ? NO_INDEX : *i_tran - *i_cmon;
  // Counts the kept borders that were not added as fill. It can be 0, as for borders 4, 6, 10, 16,
  // 22 with common border 16, and then the next frame does not cut the list by it.
  g->follow_fill = g->n_borders - (parts - 1) - *i_cmon;
}

// The pointer counts borders back from the common one, which itself is 1. A transient past the
// common border gives 0 and is left to the next frame.
s32 pointer_of(s32 i_cmon, s32 i_tran) { return i_tran == NO_INDEX || i_cmon < i_tran ? 0 : i_cmon - i_tran + 1; }

}   // namespace

// Writes the lists as the distances that the bitstream carries. VARFIX reads the follow lists of
// the previous frame and ignores the index arguments; the other two classes read the current
// lists.
void sbr_grid_from_borders(sbr_frame_gen_state* g, uint8_t frame_class, s32 i_cmon, s32 i_tran, s32 n_lead) {
  sbr_grid_ctrl& gr = g->grid;
  std::memset(&gr, 0, sizeof(gr));
  gr.frame_class = frame_class;
  gr.frame_start = g->frame_start;
  gr.slots = g->n_slots;
  switch (frame_class) {
    case FIXVAR:
      gr.var_border = g->borders[i_cmon];
      gr.n_rel = i_cmon;
      // FIXVAR distances run backwards from the variable border: borders 4, 6, 10, 16 give 6, 4,
      // 2. The resolutions below follow the same backward order.
      for (s32 i = i_cmon, j = 0; i >= 1 && j < 4; --i, ++j) gr.rel[j] = g->borders[i] - g->borders[i - 1];
      gr.pointer = pointer_of(i_cmon, i_tran);
      for (s32 i = i_cmon - 1, j = 0; i >= 0 && j < SBR_MAX_ENV - 1; --i, ++j)
        gr.freq_res[j] = static_cast<uint8_t>(g->res[i]);
      // The first envelope runs from the fixed frame start to borders[0] and has no entry in the
      // res list, so it gets 1. In backward order it comes last.
      if (i_cmon < SBR_MAX_ENV) gr.freq_res[i_cmon] = 1;
      break;
    case VARFIX:
      gr.var_border = g->follow[0];
      gr.n_rel = g->n_follow - 1;
      for (s32 i = 1; i < g->n_follow && i <= 4; ++i) gr.rel[i - 1] = g->follow[i] - g->follow[i - 1];
      for (s32 i = 0; i < g->n_follow_res && i < SBR_MAX_ENV; ++i)
        gr.freq_res[i] = static_cast<uint8_t>(g->follow_res[i]);
      gr.pointer = g->follow_tran < 0 ? 0 : g->follow_tran + 1;
      break;
    default:   // VARVAR
      gr.var_border_lead = g->borders[0];
      gr.var_border_trail = g->borders[i_cmon];
      gr.n_rel_lead = n_lead;
      // One envelope, between the last leading and the first trailing border, has no coded
      // distance, hence the -1. Its length follows from the rest and may be odd.
      gr.n_rel_trail = i_cmon - n_lead - 1;
      for (s32 i = 0; i < gr.n_rel_lead && i < 4; ++i) gr.rel_lead[i] = g->borders[i + 1] - g->borders[i];
      for (s32 i = 0; i < gr.n_rel_trail && i < 4; ++i)
        gr.rel_trail[i] = g->borders[i_cmon - i] - g->borders[i_cmon - i - 1];
      for (s32 i = 0; i < i_cmon && i < SBR_MAX_ENV; ++i) gr.freq_res[i] = static_cast<uint8_t>(g->res[i]);
      gr.pointer = pointer_of(i_cmon, i_tran);
      break;
  }
}

namespace {

// The VARVAR grid of a spread frame, from the follow-up lists.
void grid_spread(sbr_frame_gen_state* g) {
  sbr_grid_ctrl& gr = g->grid;
  std::memset(&gr, 0, sizeof(gr));
  s32 c = g->n_follow;
  gr.frame_class = VARVAR;
  gr.frame_start = g->frame_start;
  gr.slots = g->n_slots;
  gr.var_border_lead = g->follow[0];
  gr.var_border_trail = g->follow[c - 1];
  // The first two distances are coded from the front and the others from the back. Five borders
  // give 2 leading and 1 trailing distance, and with the uncoded gap 4 envelopes.
  gr.n_rel_lead = c - 2 < 2 ? c - 2 : 2;
  gr.n_rel_trail = c - 2 > 2 ? c - 4 : 0;
  for (s32 i = 0; i < gr.n_rel_lead; ++i) gr.rel_lead[i] = g->follow[i + 1] - g->follow[i];
  for (s32 i = 0; i < gr.n_rel_trail; ++i) gr.rel_trail[i] = g->follow[c - 1 - i] - g->follow[c - 2 - i];
  for (s32 i = 0; i <= c - 2 && i < SBR_MAX_ENV; ++i) gr.freq_res[i] = static_cast<uint8_t>(g->follow_res[i]);
  // The same count as pointer_of, with c - 1 as the common border. It needs no check against
  // NO_INDEX because every follow_tran below 1 gives 0.
  gr.pointer = g->follow_tran < 1 ? 0 : c - g->follow_tran;
}

// Tells whether the grid fits the bitstream fields: variable borders 0 to 3 slots past their frame
// edge, and at most three distances per side, each 2, 4, 6 or 8.
bool grid_codable(const sbr_grid_ctrl& gr) {
  auto rel_ok = [](const s32* r, s32 n) {
    for (s32 i = 0; i < n; ++i)
      if (r[i] < 2 || r[i] > 8 || (r[i] & 1) != 0) return false;
    return n >= 0 && n <= 3;
  };
  switch (gr.frame_class) {
    case FIXFIX: return true;
    case FIXVAR: return gr.var_border - gr.slots >= 0 && gr.var_border - gr.slots <= 3 && rel_ok(gr.rel, gr.n_rel);
    case VARFIX: return gr.var_border >= 0 && gr.var_border <= 3 && rel_ok(gr.rel, gr.n_rel);
    default:
      return gr.var_border_lead >= 0 && gr.var_border_lead <= 3 && gr.var_border_trail - gr.slots >= 0 &&
             gr.var_border_trail - gr.slots <= 3 && rel_ok(gr.rel_lead, gr.n_rel_lead) &&
             rel_ok(gr.rel_trail, gr.n_rel_trail) && gr.n_rel_lead + gr.n_rel_trail + 1 <= SBR_MAX_ENV;
  }
}

void fixfix_grid(sbr_frame_gen_state* g, s32 n_env) {
  sbr_grid_ctrl& gr = g->grid;
  std::memset(&gr, 0, sizeof(gr));
  gr.frame_class = FIXFIX;
  gr.n_env = n_env;
  // One resolution is stored for the whole frame; sbr_grid_to_frame_info copies it to each
  // envelope.
  gr.freq_res[0] = static_cast<uint8_t>(g->fixfix_res);
  gr.frame_start = g->frame_start;
  gr.slots = g->n_slots;
}

}   // namespace

// Rebuilds absolute borders from the coded grid alone, so the encoder works with the same
// envelopes that a decoder derives from the bitstream.
void sbr_grid_to_frame_info(const sbr_grid_ctrl* gr, sbr_frame_info* fi) {
  std::memset(fi, 0, sizeof(*fi));
  const s32 n = gr->slots;
  if (gr->frame_class == FIXFIX) {
    // A slot count that is not in the table falls back to row 0, the one for 16 slots.
    int row = 0;
    for (int r = 0; r < 4; ++r)
      if (FIXFIX_TABLE[r].slots == n) row = r;
    int col = gr->n_env == 1 ? 0 : (gr->n_env == 2 ? 1 : 2);
    fi->n_env = gr->n_env;
    for (s32 i = 0; i <= gr->n_env; ++i) fi->borders[i] = FIXFIX_TABLE[row].borders[col][i];
    for (s32 e = 0; e < gr->n_env; ++e) fi->freq_res[e] = gr->freq_res[0];
    fi->n_noise = gr->n_env > 1 ? 2 : 1;
    for (s32 i = 0; i <= fi->n_noise; ++i) fi->noise_borders[i] = FIXFIX_TABLE[row].noise[col][i];
    return;
  }
  s32 n_env;
  if (gr->frame_class == FIXVAR) {
    n_env = gr->n_rel + 1;
    fi->borders[0] = gr->frame_start;
    fi->borders[n_env] = gr->var_border;
    // Works back from the variable border: 16 with distances 6, 4, 2 gives 10, 6, 4, and the
    // borders are 0, 4, 6, 10, 16. Pointer 4 then makes tran_env 4 - 4 + 1 = 1, the envelope
    // starting at slot 4.
    for (s32 i = 0; i < gr->n_rel; ++i) fi->borders[n_env - 1 - i] = fi->borders[n_env - i] - gr->rel[i];
    for (s32 e = 0; e < n_env; ++e) fi->freq_res[n_env - 1 - e] = gr->freq_res[e];
    fi->tran_env = gr->pointer == 0 ? 0 : n_env - gr->pointer + 1;
  } else if (gr->frame_class == VARFIX) {
    n_env = gr->n_rel + 1;
    fi->borders[0] = gr->var_border;
    for (s32 i = 0; i < gr->n_rel; ++i) fi->borders[i + 1] = fi->borders[i] + gr->rel[i];
    // The last envelope takes whatever is left up to the fixed frame end.
    fi->borders[n_env] = gr->frame_start + n;
    for (s32 e = 0; e < n_env; ++e) fi->freq_res[e] = gr->freq_res[e];
    fi->tran_env = gr->pointer <= 1 ? 0 : gr->pointer - 1;
  } else {
    n_env = gr->n_rel_lead + gr->n_rel_trail + 1;
    fi->borders[0] = gr->var_border_lead;
    for (s32 i = 0; i < gr->n_rel_lead; ++i) fi->borders[i + 1] = fi->borders[i] + gr->rel_lead[i];
    fi->borders[n_env] = gr->var_border_trail;
    for (s32 i = 0; i < gr->n_rel_trail; ++i) fi->borders[n_env - 1 - i] = fi->borders[n_env - i] - gr->rel_trail[i];
    for (s32 e = 0; e < n_env; ++e) fi->freq_res[e] = gr->freq_res[e];
    fi->tran_env = gr->pointer == 0 ? 0 : n_env - gr->pointer + 1;
  }
  fi->n_env = n_env;
  fi->n_noise = n_env > 1 ? 2 : 1;
  fi->noise_borders[0] = fi->borders[0];
  fi->noise_borders[fi->n_noise] = fi->borders[n_env];
  // The two noise floors meet at an envelope border: the start of the transient's envelope when
  // the pointer names one inside the frame, otherwise a default next to one of the frame's edges.
  // For FIXVAR with 4 envelopes and pointer 4 the index is 1.
  if (fi->n_noise == 2) {
    s32 idx;
    if (gr->frame_class == VARFIX)
      idx = gr->pointer == 0 ? 1 : (gr->pointer == 1 ? n_env - 1 : gr->pointer - 1);
    else
      idx = gr->pointer > 1 ? n_env + 1 - gr->pointer : n_env - 1;
    fi->noise_borders[1] = fi->borders[idx];
  }
}

// ---- transient detector ----------------------------------------------------------------------------

void sbr_transient_reset_split(sbr_transient_detector* t, s32 frame_length, s32 sbr_rate, s32 channels, s32 bitrate) {
  s32 d = static_cast<s32>(10000LL * frame_length / sbr_rate);
  s32 m = d - 100 > 1 ? d - 100 : 1;
  s64 thr = 7500000LL / (static_cast<s64>(m) * m);
  thr = thr * (channels * 24000LL) / (bitrate > 0 ? bitrate : 1);
  t->split_thr = static_cast<s32>(thr);
}

void sbr_transient_open(sbr_transient_detector* t, s32 frame_length, s32 sbr_rate, s32 channels, s32 bitrate) {
  std::memset(t, 0, sizeof(*t));
  sbr_transient_reset_split(t, frame_length, sbr_rate, channels, bitrate);
  t->n_rows = SBR_SLOTS;
  t->offset = TRAN_OFFSET;
  // Two more than the rows examined, because the decision for a row also looks at the difference
  // values of the next two.
  t->n_diff = SBR_SLOTS + 2;
  s32 x = sbr_rate / 12000;
  // The window is 2 to 4 rows: 4 at 48000 Hz, 3 at 44100 and 2 at 32000. It may not exceed the
  // offset, or the first window would start before row 0, and it needs 2 rows because the detector
  // divides by X - 1.
  t->stat_window = x < t->offset ? x : t->offset;
  if (t->stat_window < 2) t->stat_window = 2;
}

namespace {

// sqrt(v) of a non-negative 64-bit value, by fx_sqrt on the value brought into its range by an odd
// shift (fx_sqrt(y) = sqrt(y 2^31)).
s64 sqrt64(s64 v) {
  if (v <= 0) return 0;
  int s = (sbr_bits64(v) - 29) / 2;   // y = v 2^(1 - 2s) below 2^31
  if (sbr_bits64(v) + 1 - 2 * s > 31) ++s;
  s32 y = static_cast<s32>(sbr_shift64(v, 1 - 2 * s));
  // y is v 2^(1 - 2s), so the root comes out as sqrt(v) 2^(16 - s) and this shift removes the
  // factor.
  return sbr_shift64(fx_sqrt(y), s - 16);
}

// a / b in Q31 for 0 <= a <= b (64-bit operands brought to 31 bits together).
s32 ratio_q31(s64 a, s64 b) {
  if (b <= 0) return 0;
  if (a >= b) return MAX_32;
  int sh = 31 - sbr_bits64(b);
  return fx_div(static_cast<s32>(sbr_shift64(a, sh)), static_cast<s32>(sbr_shift64(b, sh)));
}

}   // namespace

// Looks for a sharp rise in the mean band energy followed by a fall. The last 8 rows, the
// difference values, the candidate flag and the maximum are carried between calls, so a peak at
// the end of one frame can be confirmed in the next. result receives the row, counted from 0, and
// a found flag.
void sbr_transient_detect(sbr_transient_detector* t, const s32 slot_nrg[][SBR_QMF_BANDS], const s32 exps[2],
                          int first_band, int end_band, s32 result[2]) {
  const int bands = end_band - first_band > 0 ? end_band - first_band : 1;
  const int n = t->n_rows;
  // the new rows' band means at the second exponent, and the carried ones at theirs, both to the
  // common scale that keeps every mean below 2^30
  s64 mean[SBR_SLOTS];
  int top = 0;
  for (int k = 0; k < n; ++k) {
    s64 sum = 0;
    for (int b = first_band; b < end_band; ++b) sum += slot_nrg[8 + k][b];
    mean[k] = sum / bands;
    top = std::max(top, sbr_bits64(mean[k]));
  }
  int carried_top = 0;
  for (int k = 0; k < 8; ++k) carried_top = std::max(carried_top, sbr_bits64(t->e[n + k]));
  s32 exp = exps[1] + 30 - top;
  // All-zero carried rows fit any scale, so they do not limit the exponent.
  if (carried_top > 0) exp = std::min(exp, t->e_exp + 30 - carried_top);
  // The carried rows must be moved before the next loop overwrites them, and e_exp must still be
  // the old exponent here.
  for (int k = 0; k < 8; ++k) t->e[k] = static_cast<s32>(sbr_shift64(t->e[n + k], exp - t->e_exp));
  for (int k = 0; k < n; ++k) t->e[8 + k] = static_cast<s32>(sbr_shift64(mean[k], exp - exps[1]));
  t->e_exp = exp;
  // the absolute floor, SBR_TRANSIENT_FLOOR of the slot energies' units per band, at the same scale
  const s64 floor = std::max<s64>(1, sbr_shift64(SBR_TRANSIENT_FLOOR, exp) / bands);
  const int L = t->offset, X = t->stat_window;
  // d[i] holds the difference value of row i; row L - 1 carries the last one of the previous call
  t->d[L - 1] = t->d[L + n - 1];
  for (int r = L; r < L + t->n_diff; ++r) {
    s64 sum = 0, sq = 0;
    for (int i = r - X + 1; i <= r; ++i) {
      sum += t->e[i];
      // The rows are below 2^30, so even four squares add up to less than 2^62 and fit.
      sq += static_cast<s64>(t->e[i]) * t->e[i];
    }
    const s64 m = sum / X;
    const s64 v = sq / (X - 1) - m * m;
    s64 u = m + sqrt64(v);
    if (u < floor) u = floor;
    // The slope is taken across the row and set against the local mean plus spread, which makes d
    // a relative, signed Q31 value that does not depend on loudness.
    s64 s = r + 1 < 24 ? (static_cast<s64>(t->e[r + 1]) - t->e[r - 1]) / 64 : 0;
    s32 d;
    if ((s < 0 ? -s : s) < u)
      d = s < 0 ? -ratio_q31(-s, u) : ratio_q31(s, u);
    else
      d = s > 0 ? MAX_32 : (s < 0 ? -MAX_32 : 0);
    t->d[r] = d;
  }
  // Both thresholds are on the scale of d and shrink as the band count grows: 32 bands give about
  // 0.125 and 0.171.
  const s32 t1 = fx_div_sat(255, 64 * bands), t2 = fx_div_sat(350, 64 * bands);
  result[0] = 0;
  result[1] = 0;
  for (int r = L; r < L + n; ++r) {
    // A candidate starts when d has been above t1 and begins to fall. It is confirmed once d is
    // below t2 and the next two rows stay under the maximum seen.
    if (t->d[r - 1] > t1 && t->d[r] < t->d[r - 1]) t->candidate = 1;
    if (t->d[r] > t->maximum) t->maximum = t->d[r];
    if (t->candidate && t->d[r] < t2 && t->d[r + 1] < t->maximum && t->d[r + 2] < t->maximum) {
      t->candidate = 0;
      t->maximum = 0;
      result[0] = r - L;
      result[1] = 1;
      return;
    }
  }
}

// Decides whether a frame without a transient gets one envelope or two, by how much the energy in
// each high band changes between its two halves. With a transient, result[0] holds its position
// and must not be touched, and the stored low-band energy also stays as it was.
void sbr_frame_split(sbr_transient_detector* t, const s32 slot_nrg[][SBR_QMF_BANDS], const s32 exps[2],
                     const uint8_t* high, int n_high, int first_band, s32 result[2]) {
  if (result[1] != 0) return;
  const int slots = SBR_SLOTS;
  const int len1 = (slots + 1) / 2, len2 = slots - len1;
  // everything at the coarser of the two exponents
  const s32 ec = std::min(exps[0], exps[1]);
  // The shift is capped at 31 so that exponents far apart cannot shift by more than the width of
  // the value.
  auto at = [&](int row, int band) -> s64 { return slot_nrg[row][band] >> std::min(31, exps[row < 8 ? 0 : 1] - ec); };
  s64 low = 0;
  for (int s = 0; s < slots; ++s)
    for (int k = 0; k < first_band; ++k) low += at(8 + s, k);
  low /= slots;
  s64 em[SBR_SLOTS][SBR_MAX_BANDS];
  s64 total = 0;
  for (int s = 0; s < slots; ++s)
    for (int j = 0; j < n_high && j < SBR_MAX_BANDS; ++j) {
      s64 sum = 0;
      for (int k = high[j]; k < high[j + 1]; ++k) sum += at(s, k);
      em[s][j] = sum / slots;
      total += em[s][j];
    }
  const s64 prev_low = sbr_shift64(t->prev_low_nrg, ec - t->prev_low_exp);
  const s64 a = (low + prev_low) / 2 + total;
  // position weight 1 - (1 - 2 len1 / S)^2, Q31
  const s64 dev = (static_cast<s64>(slots - 2 * len1) << 31) / slots;
  // Equal halves give exactly 2^31, which does not fit 32 bits, hence the 64-bit type.
  const s64 p = (s64{1} << 31) - ((dev * dev) >> 31);
  s64 sum = 0;
  for (int j = 0; j < n_high && j < SBR_MAX_BANDS; ++j) {
    // Starting from one unit per slot keeps both sums above zero, so a silent band compares as
    // equal and adds nothing.
    s64 m = len1, nn = len2;
    for (int s = 0; s < len1; ++s) m += em[s][j];
    for (int s = len1; s < slots; ++s) nn += em[s][j];
    // the integer log2 of the ratio of the two parts' mean energies
    const int delta = std::abs(sbr_bits64(nn * len1) - sbr_bits64(m * len2));
    // The weight is the root of the band's share of the energy; the + 1 keeps the divisor above
    // zero.
    const s32 w = fx_sqrt(ratio_q31(m + nn, a + 1));
    sum += static_cast<s64>(w) * delta;
  }
  // thousandths of natural-log units: 709783 / 1024 is 1000 ln 2
  const s64 weighted = (sum >> 16) * (p >> 15);   // sum p / 2^31, kept inside 64 bits
  // A single band holding nearly all the energy with delta 3 gives about 2079 for equal halves.
  const s64 d = (weighted * 709783 / 1024) >> 31;
  result[0] = d > t->split_thr ? 1 : 0;
  t->prev_low_nrg = low;
  t->prev_low_exp = ec;
}

// ---- frame-info generator ---------------------------------------------------------------------------

void sbr_frame_gen_open(sbr_frame_gen_state* g, s32 spread, s32 n_static_env, s32 static_framing, s32 slots,
                        s32 fixfix_res) {
  std::memset(g, 0, sizeof(*g));
  g->spread_allowed = spread;
  g->n_static_env = n_static_env;
  g->static_framing = static_framing;
  g->n_slots = slots;
  g->fixfix_res = fixfix_res;
  g->prev_class = FIXFIX;
  // middle moves a detector row to its slot in the coded frame, while dmin and dmax bound the gaps
  // that are left unsplit. With 16 slots, transients fall on slots 4 to 19.
  switch (slots) {
    case 15: g->middle = 8, g->dmin = 4, g->dmax = 11; break;
    case 18: g->middle = 8, g->dmin = 4, g->dmax = 15; break;
    case 9: g->middle = 4, g->dmin = 2, g->dmax = 8; break;
    default: g->middle = 4, g->dmin = 4, g->dmax = 12; break;
  }
}

// After FIXVAR or VARVAR the previous frame ended on a variable border, so this one has to begin
// with a variable one. After FIXFIX or VARFIX it begins at the fixed edge.
uint8_t sbr_frame_class_next(uint8_t prev, s32 transient, s32 spread) {
  if (prev == FIXFIX || prev == VARFIX) return transient ? FIXVAR : FIXFIX;
  if (transient) return VARVAR;
  return spread ? VARVAR : VARFIX;
}

const sbr_frame_info* sbr_frame_gen(sbr_frame_gen_state* g, const s32 result[2]) {
  const s32 transient = result[1];
  uint8_t cls;
  if (g->static_framing) {
    cls = FIXFIX;
  } else {
    cls = sbr_frame_class_next(g->prev_class, transient, g->spread);
    // Cleared here because sbr_spread_or_trim may set it again later in this same call for the
    // next frame.
    if (cls == VARVAR && transient) g->spread = 0;
  }
  s32 tran = 0, bmin = 0, bmax = 0;
  s32 fmax = 8;
  if (transient && !g->static_framing) {
    // Chosen so that a border lands 0 to 3 slots past the frame end. With 16 slots, row 0 has bmax
    // = 10 and 10 + 6 = 16; row 4 has bmax = 14 and 14 + 4 = 18; from row 6 on, bmax is at least
    // 16 itself.
    fmax = result[0] < 4 ? 6 : (result[0] < 6 ? 4 : 8);
    tran = result[0] + g->middle + g->frame_start;
    fill_transient(g, tran, &bmin, &bmax);
  }
  s32 remaining = 0, parts = 1, i_cmon = 0, i_tran = 0, n_lead = 0;
  switch (cls) {
    // Without a transient result[0] is the split decision of sbr_frame_split, not a position.
    case FIXFIX: fixfix_grid(g, g->static_framing ? g->n_static_env : (result[0] == 1 ? 2 : 1)); break;
    case FIXVAR:
      sbr_fill_before(g, g->dmax, bmin, bmin - g->frame_start);
      sbr_fill_after(g, g->dmax, bmax, fmax, &remaining, &parts);
      if (parts == 1 && remaining < g->dmin) sbr_spread_or_trim(g, &parts);
      common_border_and_keep(g, tran, parts, &i_cmon, &i_tran);
      sbr_grid_from_borders(g, FIXVAR, i_cmon, i_tran, 0);
      break;
    case VARFIX: sbr_grid_from_borders(g, VARFIX, 0, 0, 0); break;
    default:
      if (g->spread && !transient) {
        grid_spread(g);
        g->spread = 0;
        // The spread frame uses up the whole follow list. Its trailing border alone is kept as the
        // start of the next frame, with no transient and nothing to cut.
        s32 last = g->grid.var_border_trail - g->n_slots;
        g->n_follow = 1;
        g->follow[0] = last;
        g->n_follow_res = 1;
        g->follow_res[0] = 1;
        g->follow_tran = FOLLOW_CLEARED;
        g->follow_fill = FOLLOW_CLEARED;
      } else {
        sbr_fill_between(g, bmin, g->dmin, g->dmax, &n_lead);
        sbr_fill_after(g, g->dmax, bmax, fmax, &remaining, &parts);
        if (parts == 1 && remaining < g->dmin) sbr_spread_or_trim(g, &parts);
        common_border_and_keep(g, tran, parts, &i_cmon, &i_tran);
        sbr_grid_from_borders(g, VARVAR, i_cmon, i_tran, n_lead);
      }
      break;
  }
  if (!grid_codable(g->grid)) {
    // a grid the bitstream cannot carry: code the frame with fixed borders instead
    fixfix_grid(g, 1);
    // Recorded as the previous class as well, so the next frame starts at the fixed edge and does
    // not read the follow lists of the rejected grid.
    cls = FIXFIX;
  }
  g->prev_class = cls;
  sbr_grid_to_frame_info(&g->grid, &g->info);
  // Points into the state, so the contents last until the next call for the same channel.
  return &g->info;
}

}   // namespace aacenc
