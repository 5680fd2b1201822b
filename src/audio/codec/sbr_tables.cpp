// Tables of the spectral band replication tool: the Huffman codebooks of the envelope and noise-floor
// deltas (codeword and length per delta, delta = index - lav) and the 640-tap QMF prototype in Q15.
#include "sbr_tables.h"

namespace sbr {

namespace {

// Holds constant data only: pairs of parallel arrays with the codeword and bit length of each
// delta, book records that tie each pair to its lav, and the QMF prototype. To code a delta, add
// the book's lav, use the sum as index into both arrays and write that many low bits of the
// codeword. A book covers -lav to +lav, so its arrays have 2 * lav + 1 entries and a delta outside
// that range would index past them. The two arrays of a pair must stay in step, since one shifted
// entry changes the meaning of the whole stream.
const uint32_t t_huffman_env_1_5dB_code[121] = {
    0x3ffd6, 0x3ffd7, 0x3ffd8, 0x3ffd9, 0x3ffda, 0x3ffdb, 0x7ffb8, 0x7ffb9, 0x7ffba, 0x7ffbb, 0x7ffbc, 0x7ffbd, 0x7ffbe,
    0x7ffbf, 0x7ffc0, 0x7ffc1, 0x7ffc2, 0x7ffc3, 0x7ffc4, 0x7ffc5, 0x7ffc6, 0x7ffc7, 0x7ffc8, 0x7ffc9, 0x7ffca, 0x7ffcb,
    0x7ffcc, 0x7ffcd, 0x7ffce, 0x7ffcf, 0x7ffd0, 0x7ffd1, 0x7ffd2, 0x7ffd3, 0x1ffe6, 0x3ffd4, 0xfff0,  0x1ffe9, 0x3ffd5,
    0x1ffe7, 0xfff1,  0xffec,  0xffed,  0xffee,  0x7ff4,  0x3ff9,  0x3ff7,  0x1ffa,  0x1ff9,  0xffb,   0x7fc,   0x3fc,
    0x1fd,   0xfd,    0x7d,    0x3d,    0x1d,    0xd,     0x5,     0x1,     0x0,     0x4,     0xc,     0x1c,    0x3c,
    0x7c,    0xfc,    0x1fc,   0x3fd,   0xffa,   0x1ff8,  0x3ff6,  0x3ff8,  0x7ff5,  0xffef,  0x1ffe8, 0xfff2,  0x7ffd4,
    0x7ffd5, 0x7ffd6, 0x7ffd7, 0x7ffd8, 0x7ffd9, 0x7ffda, 0x7ffdb, 0x7ffdc, 0x7ffdd, 0x7ffde, 0x7ffdf, 0x7ffe0, 0x7ffe1,
    0x7ffe2, 0x7ffe3, 0x7ffe4, 0x7ffe5, 0x7ffe6, 0x7ffe7, 0x7ffe8, 0x7ffe9, 0x7ffea, 0x7ffeb, 0x7ffec, 0x7ffed, 0x7ffee,
    0x7ffef, 0x7fff0, 0x7fff1, 0x7fff2, 0x7fff3, 0x7fff4, 0x7fff5, 0x7fff6, 0x7fff7, 0x7fff8, 0x7fff9, 0x7fffa, 0x7fffb,
    0x7fffc, 0x7fffd, 0x7fffe, 0x7ffff,
};
// Lengths cannot be worked out from the codewords, because leading zeros count. At index 60 (delta
// 0) codeword 0x0 has length 2 and is sent as 00; index 59 (delta -1) is 01 and index 61 (delta
// +1) is 100, so the deltas 0, -1, +1 become 0001100.
const uint8_t t_huffman_env_1_5dB_len[121] = {
    18, 18, 18, 18, 18, 18, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19,
    19, 19, 19, 19, 19, 19, 19, 19, 19, 17, 18, 16, 17, 18, 17, 16, 16, 16, 16, 15, 14, 14, 13, 13, 12,
    11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  2,  3,  4,  5,  6,  7,  8,  9,  10, 12, 13, 14, 14, 15, 16,
    17, 16, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19,
    19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19,
};

// Has the same 121 deltas as the t_ table but different codes, so both ends must pick the same
// book. The bits 1100 mean delta -3 here and delta +2 in the t_ table; reading with the wrong one
// gives a plausible value and no error.
const uint32_t f_huffman_env_1_5dB_code[121] = {
    0x7ffe7, 0x7ffe8, 0xfffd2, 0xfffd3, 0xfffd4, 0xfffd5, 0xfffd6, 0xfffd7, 0xfffd8, 0x7ffda, 0xfffd9, 0xfffda, 0xfffdb,
    0xfffdc, 0x7ffdb, 0xfffdd, 0x7ffdc, 0x7ffdd, 0xfffde, 0x3ffe4, 0xfffdf, 0xfffe0, 0xfffe1, 0x7ffde, 0xfffe2, 0xfffe3,
    0xfffe4, 0x7ffdf, 0xfffe5, 0x7ffe0, 0x3ffe8, 0x7ffe1, 0x3ffe0, 0x3ffe9, 0x1ffef, 0x3ffe5, 0x1ffec, 0x1ffed, 0x1ffee,
    0xfff4,  0xfff3,  0xfff0,  0x7ff7,  0x7ff6,  0x3ffa,  0x1ffa,  0x1ff9,  0xffa,   0xff8,   0x7f9,   0x3fb,   0x1fc,
    0x1fa,   0xfb,    0x7c,    0x3c,    0x1c,    0xc,     0x5,     0x1,     0x0,     0x4,     0xd,     0x1d,    0x3d,
    0xfa,    0xfc,    0x1fb,   0x3fa,   0x7f8,   0x7fa,   0x7fb,   0xff9,   0xffb,   0x1ff8,  0x1ffb,  0x3ff8,  0x3ff9,
    0xfff1,  0xfff2,  0x1ffea, 0x1ffeb, 0x3ffe1, 0x3ffe2, 0x3ffea, 0x3ffe3, 0x3ffe6, 0x3ffe7, 0x3ffeb, 0xfffe6, 0x7ffe2,
    0xfffe7, 0xfffe8, 0xfffe9, 0xfffea, 0xfffeb, 0xfffec, 0x7ffe3, 0xfffed, 0xfffee, 0xfffef, 0xffff0, 0x7ffe4, 0xffff1,
    0x3ffec, 0xffff2, 0xffff3, 0x7ffe5, 0x7ffe6, 0xffff4, 0xffff5, 0xffff6, 0xffff7, 0xffff8, 0xffff9, 0xffffa, 0xffffb,
    0xffffc, 0xffffd, 0xffffe, 0xfffff,
};
// Lengths reach 20 bits here, against 19 in the t_ table, so a bit writer or reader must take at
// least 20 bits for one symbol. This is also why the codewords are stored as 32-bit values.
const uint8_t f_huffman_env_1_5dB_len[121] = {
    19, 19, 20, 20, 20, 20, 20, 20, 20, 19, 20, 20, 20, 20, 19, 20, 19, 19, 20, 18, 20, 20, 20, 19, 20,
    20, 20, 19, 20, 19, 18, 19, 18, 18, 17, 18, 17, 17, 17, 16, 16, 16, 15, 15, 14, 13, 13, 12, 12, 11,
    10, 9,  9,  8,  7,  6,  5,  4,  3,  2,  2,  3,  4,  5,  6,  8,  8,  9,  10, 11, 11, 11, 12, 12, 13,
    13, 14, 14, 16, 16, 17, 17, 18, 18, 18, 18, 18, 18, 18, 20, 19, 20, 20, 20, 20, 20, 20, 19, 20, 20,
    20, 20, 19, 20, 18, 20, 20, 19, 19, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20,
};

// Index 24 is delta 0, coded as the single bit 0. Delta +1 is 10 and delta -1 is 110, so this
// table favours the positive step.
const uint32_t t_huffman_env_bal_1_5dB_code[49] = {
    0xffe4,  0xffe5,  0xffe6,  0xffe7,  0xffe8,  0xffe9,  0xffea,  0xffeb,  0xffec,  0xffed,  0xffee, 0xffef, 0xfff0,
    0xfff1,  0xfff2,  0xfff3,  0xfff4,  0xffe2,  0xffc,   0x7fc,   0x1fe,   0x7e,    0x1e,    0x6,    0x0,    0x2,
    0xe,     0x3e,    0xfe,    0x7fd,   0xffd,   0x7ff0,  0xffe3,  0xfff5,  0xfff6,  0xfff7,  0xfff8, 0xfff9, 0xfffa,
    0x1fff6, 0x1fff7, 0x1fff8, 0x1fff9, 0x1fffa, 0x1fffb, 0x1fffc, 0x1fffd, 0x1fffe, 0x1ffff,
};
// The lengths climb quickly away from the centre: 1 bit at index 24, 5 bits at index 22, 12 bits
// at index 18 and 16 bits at index 17. Large deltas therefore cost far more than a run of small
// ones.
const uint8_t t_huffman_env_bal_1_5dB_len[49] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 12, 11, 9,  7,  5,  3,  1,
    2,  4,  6,  8,  11, 12, 15, 16, 16, 16, 16, 16, 16, 16, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17,
};

// Mirrors the t_ table for the smallest steps: here 10 is delta -1 and 110 is delta +1. Mixing up
// the two books would flip the sign of these deltas.
const uint32_t f_huffman_env_bal_1_5dB_code[49] = {
    0x3ffe2, 0x3ffe3, 0x3ffe4, 0x3ffe5, 0x3ffe6, 0x3ffe7, 0x3ffe8, 0x3ffe9, 0x3ffea, 0x3ffeb, 0x3ffec, 0x3ffed, 0x3ffee,
    0x3ffef, 0x3fff0, 0xfff7,  0x1fff0, 0x3ffc,  0x7fe,   0x7fc,   0xfe,    0x7e,    0xe,     0x2,     0x0,     0x6,
    0x1e,    0x3e,    0x1fe,   0x7fd,   0xffe,   0x7ffa,  0xfff6,  0x3fff1, 0x3fff2, 0x3fff3, 0x3fff4, 0x3fff5, 0x3fff6,
    0x3fff7, 0x3fff8, 0x3fff9, 0x3fffa, 0x3fffb, 0x3fffc, 0x3fffd, 0x3fffe, 0x7fffe, 0x7ffff,
};
// The last two entries are the only 19-bit ones, and their codewords 0x7fffe and 0x7ffff differ in
// the final bit alone, so the full length must be read before they can be told apart.
const uint8_t f_huffman_env_bal_1_5dB_len[49] = {
    18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 16, 17, 14, 11, 11, 8,  7,  4,  2,  1,
    3,  5,  6,  9,  11, 12, 15, 16, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 19, 19,
};

// Index 31 is delta 0. Around it the codes are 0, then 10 for -1, 110 for +1, 1110 for -2 and
// 11110 for +2: a run of ones closed by a zero, which no other code can start with.
const uint32_t t_huffman_env_3_0dB_code[63] = {
    0x3ffed, 0x3ffee, 0x7ffde, 0x7ffdf, 0x7ffe0, 0x7ffe1, 0x7ffe2, 0x7ffe3, 0x7ffe4, 0x7ffe5, 0x7ffe6, 0x7ffe7, 0x7ffe8,
    0x7ffe9, 0x7ffea, 0x7ffeb, 0x7ffec, 0x1fff4, 0xfff7,  0xfff9,  0xfff8,  0x3ffb,  0x3ffa,  0x3ff8,  0x1ffa,  0xffc,
    0x7fc,   0xfe,    0x3e,    0xe,     0x2,     0x0,     0x6,     0x1e,    0x7e,    0x1fe,   0x7fd,   0x1ffb,  0x3ff9,
    0x3ffc,  0x7ffa,  0xfff6,  0x1fff5, 0x3ffec, 0x7ffed, 0x7ffee, 0x7ffef, 0x7fff0, 0x7fff1, 0x7fff2, 0x7fff3, 0x7fff4,
    0x7fff5, 0x7fff6, 0x7fff7, 0x7fff8, 0x7fff9, 0x7fffa, 0x7fffb, 0x7fffc, 0x7fffd, 0x7fffe, 0x7ffff,
};
// The centre entry, 1 at index 31, makes an unchanged value cost one bit, where the 121-entry
// tables spend two.
const uint8_t t_huffman_env_3_0dB_len[63] = {
    18, 18, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 17, 16, 16, 16,
    14, 14, 14, 13, 12, 11, 8,  6,  4,  2,  1,  3,  5,  7,  9,  11, 13, 14, 14, 15, 16,
    17, 18, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19,
};

// From delta -3 to +2 the codes equal those of the t_ table, so a mix-up of the two books shows
// only on larger steps. The first difference upwards is delta +3: 0xfc in 8 bits here, 0x7e in 7
// bits there.
const uint32_t f_huffman_env_3_0dB_code[63] = {
    0xffff0, 0xffff1, 0xffff2, 0xffff3, 0xffff4, 0xffff5, 0xffff6, 0x3fff3, 0x7fff5, 0x7ffee, 0x7ffef, 0x7fff6, 0x3fff4,
    0x3fff2, 0xffff7, 0x7fff0, 0x1fff5, 0x3fff0, 0x1fff4, 0xfff7,  0xfff6,  0x7ff8,  0x3ffb,  0xffd,   0x7fd,   0x3fd,
    0x1fd,   0xfd,    0x3e,    0xe,     0x2,     0x0,     0x6,     0x1e,    0xfc,    0x1fc,   0x3fc,   0x7fc,   0xffc,
    0x1ffc,  0x3ffa,  0x7ff9,  0x7ffa,  0xfff8,  0xfff9,  0x1fff6, 0x1fff7, 0x3fff5, 0x3fff6, 0x3fff1, 0xffff8, 0x7fff1,
    0x7fff2, 0x7fff3, 0xffff9, 0x7fff7, 0x7fff4, 0xffffa, 0xffffb, 0xffffc, 0xffffd, 0xffffe, 0xfffff,
};
// The lengths are not symmetric about index 31: delta -3 takes 6 bits and delta +3 takes 8. A cost
// estimate must look up the signed delta, not its magnitude.
const uint8_t f_huffman_env_3_0dB_len[63] = {
    20, 20, 20, 20, 20, 20, 20, 18, 19, 19, 19, 19, 18, 18, 20, 19, 17, 18, 17, 16, 16,
    15, 14, 12, 11, 10, 9,  8,  6,  4,  2,  1,  3,  5,  8,  9,  10, 11, 12, 13, 14, 15,
    15, 16, 16, 17, 17, 18, 18, 18, 20, 19, 19, 19, 20, 19, 19, 20, 20, 20, 20, 20, 20,
};

// Covers deltas -12 to +12 with delta 0 at index 12. Delta +1 is the two-bit code 10, and delta -1
// the three-bit code 110.
const uint32_t t_huffman_env_bal_3_0dB_code[25] = {
    0x1ff2, 0x1ff3, 0x1ff4, 0x1ff5, 0x1ff6, 0x1ff7, 0x1ff8, 0xff8,  0xfe,   0x7e,   0xe,    0x6,    0x0,
    0x2,    0x1e,   0x3e,   0x1fe,  0x1ff9, 0x1ffa, 0x1ffb, 0x1ffc, 0x1ffd, 0x1ffe, 0x3ffe, 0x3fff,
};
// The two highest deltas, +11 and +12, need 14 bits, while the seven lowest, -12 to -6, need 13.
const uint8_t t_huffman_env_bal_3_0dB_len[25] = {
    13, 13, 13, 13, 13, 13, 13, 12, 8, 7, 4, 3, 1, 2, 5, 6, 9, 13, 13, 13, 13, 13, 13, 14, 14,
};

// Swaps the codes of the smallest steps against the t_ table: 10 is delta -1 here, and 110 is
// delta +1. Deltas -2, -3 and -4 have the same codes in both.
const uint32_t f_huffman_env_bal_3_0dB_code[25] = {
    0x1ff7, 0x1ff8, 0x1ff9, 0x1ffa, 0x1ffb, 0x3ff8, 0x3ff9, 0x7fc,  0xfe,   0x7e,   0xe,    0x2,    0x0,
    0x6,    0x1e,   0x3e,   0x1fe,  0xffa,  0x1ff6, 0x3ffa, 0x3ffb, 0x3ffc, 0x3ffd, 0x3ffe, 0x3fff,
};
// Delta -5 at index 7 takes 11 bits here and 12 in the t_ table, so lengths must come from the
// same book as the codewords even where the values look alike.
const uint8_t f_huffman_env_bal_3_0dB_len[25] = {
    13, 13, 13, 13, 13, 14, 14, 11, 8, 7, 4, 2, 1, 3, 5, 6, 9, 12, 13, 14, 14, 14, 14, 14, 14,
};

// Has the range of the 63-entry envelope tables but its own codes: delta +1 is 10 and delta -1 is
// 110, the other way round from those tables.
const uint32_t t_huffman_noise_3_0dB_code[63] = {
    0x1fce, 0x1fcf, 0x1fd0, 0x1fd1, 0x1fd2, 0x1fd3, 0x1fd4, 0x1fd5, 0x1fd6, 0x1fd7, 0x1fd8, 0x1fd9, 0x1fda,
    0x1fdb, 0x1fdc, 0x1fdd, 0x1fde, 0x1fdf, 0x1fe0, 0x1fe1, 0x1fe2, 0x1fe3, 0x1fe4, 0x1fe5, 0x1fe6, 0x1fe7,
    0x7f2,  0xfd,   0x3e,   0xe,    0x6,    0x0,    0x2,    0x1e,   0xfc,   0x3f8,  0x1fcc, 0x1fe8, 0x1fe9,
    0x1fea, 0x1feb, 0x1fec, 0x1fcd, 0x1fed, 0x1fee, 0x1fef, 0x1ff0, 0x1ff1, 0x1ff2, 0x1ff3, 0x1ff4, 0x1ff5,
    0x1ff6, 0x1ff7, 0x1ff8, 0x1ff9, 0x1ffa, 0x1ffb, 0x1ffc, 0x1ffd, 0x1ffe, 0x3ffe, 0x3fff,
};
// Only deltas -5 to +4 have codes shorter than 13 bits. Outside that span the cost is flat, 13
// bits, except for +30 and +31 with 14, so a big jump costs about the same whatever its size.
const uint8_t t_huffman_noise_3_0dB_len[63] = {
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
    13, 13, 13, 13, 13, 11, 8,  6,  4,  3,  1,  2,  5,  8,  10, 13, 13, 13, 13, 13, 13,
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 14, 14,
};

// Delta 0 is 0, delta -1 is 10 and delta +1 is 110. The remaining codes begin with 111, for
// example 11100 for delta -2 and 111010 for delta +2.
const uint32_t t_huffman_noise_bal_3_0dB_code[25] = {
    0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0x1c, 0x2,  0x0,
    0x6,  0x3a, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff,
};
// No code is longer than 8 bits, which makes this the only table here whose symbols fit in one
// byte.
const uint8_t t_huffman_noise_bal_3_0dB_len[25] = {
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 5, 2, 1, 3, 6, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
};

}   // namespace

// The first member is the lav, half the entry count rounded down: 60 for 121 entries, 24 for 49,
// 31 for 63 and 12 for 25. It must change together with the arrays, as it sets both the index of
// delta 0 and the accepted range. A const object at namespace scope is local to its source file
// unless declared extern before, so the header's declarations must be visible here for other files
// to link to these books.
const sbr_huff_book t_huffman_env_1_5dB = {60, t_huffman_env_1_5dB_code, t_huffman_env_1_5dB_len};
const sbr_huff_book f_huffman_env_1_5dB = {60, f_huffman_env_1_5dB_code, f_huffman_env_1_5dB_len};
const sbr_huff_book t_huffman_env_bal_1_5dB = {24, t_huffman_env_bal_1_5dB_code, t_huffman_env_bal_1_5dB_len};
const sbr_huff_book f_huffman_env_bal_1_5dB = {24, f_huffman_env_bal_1_5dB_code, f_huffman_env_bal_1_5dB_len};
const sbr_huff_book t_huffman_env_3_0dB = {31, t_huffman_env_3_0dB_code, t_huffman_env_3_0dB_len};
const sbr_huff_book f_huffman_env_3_0dB = {31, f_huffman_env_3_0dB_code, f_huffman_env_3_0dB_len};
const sbr_huff_book t_huffman_env_bal_3_0dB = {12, t_huffman_env_bal_3_0dB_code, t_huffman_env_bal_3_0dB_len};
const sbr_huff_book f_huffman_env_bal_3_0dB = {12, f_huffman_env_bal_3_0dB_code, f_huffman_env_bal_3_0dB_len};
// The noise books share the lav values 31 and 12 with the 3.0 dB envelope books, so the same delta
// gives the same index in either kind and only the codes differ.
const sbr_huff_book t_huffman_noise_3_0dB = {31, t_huffman_noise_3_0dB_code, t_huffman_noise_3_0dB_len};
const sbr_huff_book t_huffman_noise_bal_3_0dB = {12, t_huffman_noise_bal_3_0dB_code, t_huffman_noise_bal_3_0dB_len};

// Q15 values, so 32768 stands for 1.0 and the peak of 27975 at entry 320 is about 0.854; a sample
// of 1000 times the peak, shifted right by 15, gives 853. The magnitudes mirror around entry 320,
// but the signs do not fully: they flip on entering entries 128, 256, 384 and 512, so entry 256 is
// 11834 while its mirror, entry 384, is -11834. Rebuilding one half from the other must restore
// these signs. A product of a 16-bit sample and an entry needs 32 bits, and sums of several need
// headroom beyond that.
const int16_t sbr_qmf_window[640] = {
    0,      -18,   -18,   -16,   -16,   -16,   -17,   -17,   -18,   -19,    -19,    -20,    -21,    -21,    -22,
    -23,    -23,   -24,   -24,   -25,   -25,   -25,   -26,   -25,   -26,    -26,    -25,    -25,    -25,    -24,
    -24,    -23,   -22,   -21,   -19,   -18,   -17,   -15,   -13,   -11,    -9,     -7,     -5,     -2,     0,
    4,      7,     10,    13,    17,    20,    24,    28,    32,    37,     41,     46,     51,     55,     60,
    65,     70,    75,    81,    86,    91,    97,    102,   107,   113,    118,    123,    128,    134,    138,
    143,    148,   153,   157,   161,   165,   168,   172,   175,   178,    180,    182,    183,    184,    185,
    185,    184,   183,   182,   179,   176,   173,   168,   163,   158,    151,    144,    135,    126,    116,
    105,    93,    80,    66,    52,    36,    19,    1,     -18,   -38,    -59,    -81,    -105,   -129,   -155,
    -181,   -209,  -238,  -268,  -299,  -331,  -365,  -399,  435,   472,    509,    548,    588,    629,    670,
    713,    756,   800,   845,   891,   937,   985,   1032,  1081,  1129,   1179,   1228,   1278,   1328,   1378,
    1429,   1479,  1530,  1580,  1630,  1680,  1729,  1778,  1826,  1873,   1920,   1966,   2010,   2054,   2096,
    2137,   2177,  2215,  2251,  2286,  2319,  2349,  2378,  2404,  2428,   2449,   2468,   2484,   2497,   2507,
    2514,   2517,  2517,  2514,  2507,  2496,  2482,  2463,  2440,  2413,   2381,   2346,   2305,   2260,   2210,
    2155,   2095,  2030,  1960,  1885,  1804,  1717,  1625,  1528,  1425,   1315,   1201,   1080,   953,    820,
    682,    536,   385,   228,   65,    -105,  -281,  -463,  -652,  -846,   -1047,  -1254,  -1467,  -1687,  -1913,
    -2144,  -2382, -2626, -2876, -3131, -3393, -3660, -3932, -4211, -4494,  -4783,  -5078,  -5377,  -5681,  -5991,
    -6304,  -6623, -6946, -7273, -7604, -7940, -8279, -8621, -8967, -9317,  -9669,  -10024, -10382, -10742, -11104,
    -11469, 11834, 12202, 12571, 12941, 13311, 13683, 14055, 14426, 14798,  15169,  15540,  15910,  16278,  16646,
    17011,  17374, 17736, 18095, 18451, 18804, 19154, 19501, 19844, 20182,  20517,  20847,  21172,  21493,  21808,
    22117,  22421, 22719, 23011, 23296, 23575, 23847, 24111, 24369, 24619,  24861,  25096,  25322,  25540,  25750,
    25951,  26144, 26327, 26502, 26667, 26823, 26969, 27107, 27234, 27351,  27459,  27556,  27644,  27721,  27788,
    27846,  27892, 27928, 27954, 27970, 27975, 27970, 27954, 27928, 27892,  27846,  27788,  27721,  27644,  27556,
    27459,  27351, 27234, 27107, 26969, 26823, 26667, 26502, 26327, 26144,  25951,  25750,  25540,  25322,  25096,
    24861,  24619, 24369, 24111, 23847, 23575, 23296, 23011, 22719, 22421,  22117,  21808,  21493,  21172,  20847,
    20517,  20182, 19844, 19501, 19154, 18804, 18451, 18095, 17736, 17374,  17011,  16646,  16278,  15910,  15540,
    15169,  14798, 14426, 14055, 13683, 13311, 12941, 12571, 12202, -11834, -11469, -11104, -10742, -10382, -10024,
    -9669,  -9317, -8967, -8621, -8279, -7940, -7604, -7273, -6946, -6623,  -6304,  -5991,  -5681,  -5377,  -5078,
    -4783,  -4494, -4211, -3932, -3660, -3393, -3131, -2876, -2626, -2382,  -2144,  -1913,  -1687,  -1467,  -1254,
    -1047,  -846,  -652,  -463,  -281,  -105,  65,    228,   385,   536,    682,    820,    953,    1080,   1201,
    1315,   1425,  1528,  1625,  1717,  1804,  1885,  1960,  2030,  2095,   2155,   2210,   2260,   2305,   2346,
    2381,   2413,  2440,  2463,  2482,  2496,  2507,  2514,  2517,  2517,   2514,   2507,   2497,   2484,   2468,
    2449,   2428,  2404,  2378,  2349,  2319,  2286,  2251,  2215,  2177,   2137,   2096,   2054,   2010,   1966,
    1920,   1873,  1826,  1778,  1729,  1680,  1630,  1580,  1530,  1479,   1429,   1378,   1328,   1278,   1228,
    1179,   1129,  1081,  1032,  985,   937,   891,   845,   800,   756,    713,    670,    629,    588,    548,
    509,    472,   -435,  -399,  -365,  -331,  -299,  -268,  -238,  -209,   -181,   -155,   -129,   -105,   -81,
    -59,    -38,   -18,   1,     19,    36,    52,    66,    80,    93,     105,    116,    126,    135,    144,
    151,    158,   163,   168,   173,   176,   179,   182,   183,   184,    185,    185,    184,    183,    182,
    180,    178,   175,   172,   168,   165,   161,   157,   153,   148,    143,    138,    134,    128,    123,
    118,    113,   107,   102,   97,    91,    86,    81,    75,    70,     65,     60,     55,     51,     46,
    41,     37,    32,    28,    24,    20,    17,    13,    10,    7,      4,      0,      -2,     -5,     -7,
    -9,     -11,   -13,   -15,   -17,   -18,   -19,   -21,   -22,   -23,    -24,    -24,    -25,    -25,    -25,
    -26,    -26,   -25,   -26,   -25,   -25,   -25,   -24,   -24,   -23,    -23,    -22,    -21,    -21,    -20,
    -19,    -19,   -18,   -17,   -17,   -16,   -16,   -16,   -18,   -18,
};

}   // namespace sbr
