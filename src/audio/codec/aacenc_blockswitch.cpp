// Block switching: an attack detector on the high-pass filtered energies of eight sub-blocks, with one
// frame of look-ahead, chooses long, start, eight-short or stop windows and the grouping of short windows.
#include <cstring>

#include "aacenc_internal.h"

namespace aacenc {

namespace {

// Works one frame ahead: aacenc_block_switch first picks up the peak energy and attack position
// left by the previous call, which describe the frame now being coded, then measures the newly
// supplied frame and decides whether that one needs short windows. Energies, smoothed level,
// attack state and pending window sequence stay in block_switch_ctrl between calls, so frames must
// arrive in order with one control block per channel. aacenc_block_switch_sync has to run
// afterwards, because it settles the shared sequence and the final grouping.
constexpr s32 HP_COEF_X = 24733;           // 0.7548 in Q15
constexpr s32 HP_COEF_Y = -16695;          // -0.5095 in Q15
constexpr s32 ACC_OLD = 0x59999980;        // 0.7
constexpr s32 ACC_NEW = 0x26666680;        // 0.3
constexpr s32 ATTACK_RATIO = 0x0cccccd0;   // 0.1
constexpr s32 MIN_ATTACK_NRG = 1953;

// Indexed by the sub-block of the attack. Every row adds up to 8 and gives that sub-block a group
// of its own: row 5 is 3+2+1+2, which leaves window 5 alone.
constexpr s32 GROUPING[TRANS_FAC][4] = {{1, 3, 3, 1}, {1, 1, 3, 3}, {2, 1, 3, 2}, {3, 1, 3, 1},
                                        {3, 1, 1, 3}, {3, 2, 1, 2}, {3, 3, 1, 1}, {3, 3, 1, 1}};

// Row is the left sequence, column the right; the table is symmetric. Start against stop becomes
// short, the one shape with short slopes on both sides.
constexpr s32 SYNC_TABLE[4][4] = {{LONG_WINDOW, START_WINDOW, SHORT_WINDOW, STOP_WINDOW},
                                  {START_WINDOW, START_WINDOW, SHORT_WINDOW, SHORT_WINDOW},
                                  {SHORT_WINDOW, SHORT_WINDOW, SHORT_WINDOW, SHORT_WINDOW},
                                  {STOP_WINDOW, SHORT_WINDOW, SHORT_WINDOW, STOP_WINDOW}};

// Q31 product taken on the normalised value (keeps precision for small energies).
s32 scaled_mul(s32 coef, s32 v) {
  if (v == 0) return 0;
  int n = norm_l(v);
  return qmul(coef, v << n) >> n;
}

void single_group(block_switch_ctrl* bs) {
  bs->no_of_groups = 1;
  bs->group_len[0] = 1;
  for (int i = 1; i < TRANS_FAC; ++i) bs->group_len[i] = 0;
}

}   // namespace

int aacenc_block_switch_init(block_switch_ctrl* bs) {
  // The zeroed history puts the smoothed level at 0, so the first frame with enough high-pass
  // energy registers as an attack.
  std::memset(bs, 0, sizeof(*bs));
  bs->last_window_sequence = LONG_WINDOW;
  bs->window_sequence = LONG_WINDOW;
  bs->next_window_sequence = LONG_WINDOW;
  single_group(bs);
  return 1;
}

void aacenc_calc_window_energy(block_switch_ctrl* bs, const s16* input, int stride, int frame_lines) {
  int sub_len = frame_lines / TRANS_FAC;
  s32 x1 = 0, y1 = 0;   // the filter starts from rest at every frame
  const s16* p = input;
  for (int w = 0; w < TRANS_FAC; ++w) {
    s64 nrg = 0, nrg_f = 0;
    for (int i = 0; i < sub_len; ++i) {
      s32 x = *p;
      p += stride;
      // y = 0.7548 * (x - x1) + 0.5095 * y1, summed in Q30 and doubled to Q31. Constant input
      // cancels in the difference, so its share of y dies away.
      s64 acc = static_cast<s64>(HP_COEF_X) * x - static_cast<s64>(HP_COEF_X) * x1 -
                ((static_cast<s64>(y1) * HP_COEF_Y) >> 16);
      s32 y = sat32(2 * acc);
      x1 = x;
      y1 = y;
      nrg += (x * x) >> 7;
      // y >> 16 returns to the 16-bit sample scale, and the shift by 23 matches the scale of nrg:
      // a full-scale sample adds about 2^23 to either sum.
      nrg_f += (static_cast<s64>(y) * (y >> 16)) >> 23;
    }
    bs->window_nrg[1][w] = sat32(nrg);
    bs->window_nrg_f[1][w] = sat32(nrg_f);
  }
  bs->iir_states[0] = x1;
  bs->iir_states[1] = y1;
}

int aacenc_block_switch(block_switch_ctrl* bs, const s16* input, int stride) {
  bs->last_window_sequence = bs->window_sequence;
  for (int i = 0; i < TRANS_FAC; ++i) bs->group_len[i] = 0;
  // Must come before row 1 is overwritten: this peak belongs to the frame being coded, and the
  // sync step compares it between channels.
  s32 mx = 0;
  for (int w = 0; w < TRANS_FAC; ++w) mx = bs->window_nrg[1][w] > mx ? bs->window_nrg[1][w] : mx;
  bs->max_window_nrg = mx;
  bs->last_attack_index = bs->attack_index;
  bs->no_of_groups = 4;
  for (int i = 0; i < 4; ++i) bs->group_len[i] = GROUPING[bs->last_attack_index][i];

  for (int w = 0; w < TRANS_FAC; ++w) {
    bs->window_nrg[0][w] = bs->window_nrg[1][w];
    bs->window_nrg_f[0][w] = bs->window_nrg_f[1][w];
  }
  aacenc_calc_window_energy(bs, input, stride, FRAME_LEN);

  bs->attack = 0;
  s32 acc = bs->acc_window_nrg;
  s32 prev = bs->window_nrg_f[0][TRANS_FAC - 1];
  s32 max_f = 0;
  for (int w = 0; w < TRANS_FAC; ++w) {
    acc = add_sat(scaled_mul(ACC_OLD, acc), scaled_mul(ACC_NEW, prev));
    s32 cur = bs->window_nrg_f[1][w];
    // An attack is a sub-block above ten times the smoothed level of those before it: acc 150
    // against cur 2000 tests 150 < 200. With several hits the last one sets the index.
    if (acc < scaled_mul(ATTACK_RATIO, cur)) {
      bs->attack = 1;
      bs->attack_index = w;
    }
    prev = cur;
    if (cur > max_f) max_f = cur;
  }
  bs->acc_window_nrg = acc;
  if (max_f < MIN_ATTACK_NRG) bs->attack = 0;

  if (!bs->attack && bs->last_attack) {
    // An attack in the last sub-block keeps short windows for one more frame; clearing last_attack
    // stops the extension from repeating.
    if (bs->last_attack_index == TRANS_FAC - 1) bs->attack = 1;
    bs->last_attack = 0;
  } else {
    bs->last_attack = bs->attack;
  }

  bs->window_sequence = bs->next_window_sequence;
  bs->next_window_sequence = bs->attack ? SHORT_WINDOW : LONG_WINDOW;
  // A lone attack gives start, short, stop, long. If another attack follows while stop is pending,
  // that frame turns short instead and takes the fixed grouping 3+3+2.
  if (bs->next_window_sequence == SHORT_WINDOW) {
    if (bs->window_sequence == LONG_WINDOW) bs->window_sequence = START_WINDOW;
    if (bs->window_sequence == STOP_WINDOW) {
      bs->window_sequence = SHORT_WINDOW;
      bs->no_of_groups = 3;
      bs->group_len[0] = 3;
      bs->group_len[1] = 3;
      bs->group_len[2] = 2;
      bs->group_len[3] = 0;
    }
  }
  if (bs->next_window_sequence == LONG_WINDOW && bs->window_sequence == SHORT_WINDOW)
    bs->next_window_sequence = STOP_WINDOW;
  return 1;
}

int aacenc_block_switch_sync(block_switch_ctrl* left, block_switch_ctrl* right, int channels, int common_window) {
  if (channels == 1 || !common_window) {
    if (left->window_sequence != SHORT_WINDOW) single_group(left);
    if (channels == 2 && right->window_sequence != SHORT_WINDOW) single_group(right);
    return 1;
  }
  // Only the current sequence is unified; next_window_sequence stays individual, and the table
  // reconciles the channels again on the next frame.
  s32 seq = SYNC_TABLE[left->window_sequence][right->window_sequence];
  left->window_sequence = seq;
  right->window_sequence = seq;
  if (seq == SHORT_WINDOW) {
    // Both channels need identical groups under a common window, so the louder one dictates them;
    // a tie goes to the right channel.
    block_switch_ctrl* from = left->max_window_nrg > right->max_window_nrg ? left : right;
    block_switch_ctrl* to = from == left ? right : left;
    to->no_of_groups = from->no_of_groups;
    for (int i = 0; i < TRANS_FAC; ++i) to->group_len[i] = from->group_len[i];
  } else {
    single_group(left);
    single_group(right);
  }
  return 1;
}

}   // namespace aacenc
