// The built-in part table, row by row, for the console's listing.
#include "src/storage/nand/nand.h"
#include "src/storage/nand/nand_drv.h"

int nand_part_table_entry(int i, const char** name, uint32_t* a, uint32_t* b) {
  if (i < 0 || i > NAND_PART_ROWS || !nand_part_table[i].name) return -1;
  const nand_part_row& r = nand_part_table[i];
  if (name) *name = r.name;
  if (a) *a = r.one;
  if (b) *b = r.chips;
  return 0;
}
