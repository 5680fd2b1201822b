// fwpkg: the firmware-package builder the build runs.
//
//   fwpkg ucode DIR                  writes the three DSP microcode blobs into DIR
//   fwpkg dspimg OUT UCODE_DIR       the DSP partition's data: the 80-byte table, then the three blobs
//   fwpkg stub OUT NAME [BUILD_ID [SIZE]]
//                                    a program image's data: the program stub naming NAME, padded with
//                                    zeros to SIZE bytes (the size the real program would have)
//   fwpkg bst OUT                    the bootstrap's image: its two halves, each behind its stub, and
//                                    the words the first half copies the second by
//   fwpkg file OUT [PART=DATA]...    a firmware file for the card (header, then the images)
//   fwpkg package OUT PROG [PART=DATA]...
//                                    the flash programmer's package: PROG's data, the images, the index
//   fwpkg card OUT SIZE_MB [PART=DATA]...
//                                    a bootable card image of SIZE_MB megabytes (64 to 2048): the
//                                    partition table in sector 0 with one FAT16 partition over the
//                                    storage range, the boot-parameter record in sector 1 pointing at
//                                    the boot loader, the firmware partition table in sectors 8-11 and
//                                    each image's data at its partition's first sector, as the flash
//                                    programmer leaves a card (a bootstrap image is left out: the boot
//                                    ROM starts the boot loader itself, and sector 0 is the card's)
//
// PART is one of bst, bld, pba, pri, rmd, rom, dsp; DATA is the raw data of that partition. Each image gets
// its 256-byte header from the shared layout description (version, date, load address, flags), with
// PART:gz=DATA storing the data gzip-compressed (flag bit 1). Every output is written whole or not at all.
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/board/board_program.h"
#include "platform/dsp/ucode_blob.h"
#include "src/boot/bst/bst_layout.h"
#include "src/boot/fwprog/fwlib.h"
#include "src/boot/fwprog/fwprog_layout.h"
#include "src/storage/fw_format.h"

namespace {

using bytes = std::vector<uint8_t>;

[[noreturn]] void die(const std::string& msg) {
  fprintf(stderr, "fwpkg: %s\n", msg.c_str());
  exit(1);
}

bytes read_file(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) die("cannot open " + path + ": " + strerror(errno));
  bytes b;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  bool bad = ferror(f);
  fclose(f);
  if (bad) die("cannot read " + path);
  return b;
}

// Written to a temporary beside the target and renamed, so a failed build leaves no half file.
void write_file(const std::string& path, const bytes& b) {
  std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f) die("cannot create " + tmp + ": " + strerror(errno));
  bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
  ok = (fclose(f) == 0) && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    remove(tmp.c_str());
    die("cannot write " + path);
  }
}

void put32(bytes& b, size_t off, uint32_t v) { ucode::put_le32(&b[off], v); }

uint32_t crc_of(const uint8_t* p, size_t n) { return uint32_t(crc32(crc32(0L, Z_NULL, 0), p, uInt(n))); }

bytes gzip(const bytes& in) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2 failed");
  bytes out(deflateBound(&z, uLong(in.size())) + 64);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) die("deflate failed");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void pad_to(bytes& b, uint32_t align) {
  if (b.size() % align) b.resize(b.size() + align - b.size() % align, 0);
}

// One image: header from the layout description, then the data.
bytes make_image(int slot, const bytes& data, bool gz) {
  const fwfmt::image_slot& s = fwfmt::SLOTS[slot];
  bytes payload = gz ? gzip(data) : data;
  bytes img(fwfmt::IMG_HDR_SIZE, 0);
  put32(img, fwfmt::IMG_OFF_CRC32, crc_of(payload.data(), payload.size()));
  put32(img, fwfmt::IMG_OFF_VER_NUM, s.ver_num);
  put32(img, fwfmt::IMG_OFF_VER_DATE, s.ver_date);
  put32(img, fwfmt::IMG_OFF_IMG_LEN, uint32_t(payload.size()));
  put32(img, fwfmt::IMG_OFF_MEM_ADDR, s.mem_addr);
  put32(img, fwfmt::IMG_OFF_FLAG, s.flag | (gz ? fwfmt::IMG_FLAG_GZIP : 0));
  put32(img, fwfmt::IMG_OFF_MAGIC, fwfmt::IMG_MAGIC);
  img.insert(img.end(), payload.begin(), payload.end());
  return img;
}

struct image_arg {
  bytes image;   // header + data; empty when absent
};

// PART[:gz]=DATA arguments into the seven slots.
void parse_images(int argc, char** argv, int first, image_arg (&imgs)[fwfmt::SLOT_COUNT]) {
  for (int i = first; i < argc; i++) {
    std::string a = argv[i];
    size_t eq = a.find('=');
    if (eq == std::string::npos) die("expected PART=DATA, got " + a);
    std::string part = a.substr(0, eq);
    bool gz = false;
    if (part.size() > 3 && part.compare(part.size() - 3, 3, ":gz") == 0) {
      gz = true;
      part.resize(part.size() - 3);
    }
    int slot = -1;
    for (int s = 0; s < fwfmt::SLOT_COUNT; s++)
      if (part == fwfmt::PART_NAMES[fwfmt::SLOTS[s].part]) slot = s;
    if (slot < 0) die("unknown partition " + part);
    bytes data = read_file(a.substr(eq + 1));
    uint32_t room = fwfmt::PART_BUILD_SIZES[fwfmt::SLOTS[slot].part];
    imgs[slot].image = make_image(slot, data, gz);
    if (fwfmt::SLOTS[slot].part == fwfmt::BST && imgs[slot].image.size() - fwfmt::IMG_HDR_SIZE > fwfmt::BST_MAX_IMAGE)
      die("bst image over 2048 bytes");
    if (imgs[slot].image.size() > room) die(part + " image does not fit its partition");
  }
}

// Appends the present images on ALIGN boundaries and notes their bounds.
void place_images(bytes& out, image_arg (&imgs)[fwfmt::SLOT_COUNT], uint32_t (&bounds)[fwfmt::SLOT_COUNT][2]) {
  for (int s = 0; s < fwfmt::SLOT_COUNT; s++) {
    bounds[s][0] = bounds[s][1] = 0;
    if (imgs[s].image.empty()) continue;
    pad_to(out, fwfmt::ALIGN);
    bounds[s][0] = uint32_t(out.size());
    out.insert(out.end(), imgs[s].image.begin(), imgs[s].image.end());
    bounds[s][1] = uint32_t(out.size());
  }
}

int cmd_ucode(const std::string& dir) {
  for (const ucode::ucode_file& f : ucode::UCODE_FILES)
    write_file(dir + "/" + f.name, ucode::make_blob(f.kind, f.size, ucode::UCODE_VERSION, ucode::UCODE_DATE));
  return 0;
}

int cmd_dspimg(const std::string& out, const std::string& dir) {
  bytes img(ucode::DSPIMG_TABLE_SIZE, 0xff);
  uint32_t off = ucode::DSPIMG_FIRST_OFFSET;
  for (uint32_t k = 0; k < ucode::UCODE_KIND_COUNT; k++) {
    const ucode::ucode_file& f = ucode::UCODE_FILES[k];
    bytes blob = read_file(dir + "/" + f.name);
    if (ucode::check_blob(blob, f.kind) != ucode::BLOB_OK) die(std::string(f.name) + " is not a microcode blob");
    if (blob.size() > f.max) die(std::string(f.name) + " is larger than its room");
    uint8_t* rec = &img[k * ucode::DSPIMG_RECORD_SIZE];
    ucode::put_le32(rec + 0, off);
    ucode::put_le32(rec + 4, uint32_t(blob.size()));
    ucode::put_le32(rec + 8, crc_of(blob.data(), blob.size()));
    ucode::put_le32(rec + 12, 0xffffffff);
    img.insert(img.end(), blob.begin(), blob.end());
    off += uint32_t(blob.size());
  }
  write_file(out, img);
  return 0;
}

void put_stub(bytes& b, size_t at, const char* name, uint32_t build_id) {
  program_stub stub;
  program_stub_make(&stub, name, build_id);
  if (b.size() < at + sizeof stub) b.resize(at + sizeof stub, 0);
  memcpy(&b[at], &stub, sizeof stub);
}

int cmd_stub(const std::string& out, const char* name, uint32_t build_id, uint32_t size) {
  bytes b;
  put_stub(b, 0, name, build_id);
  // The flash programmer's image also carries the word naming its index, which the package fills.
  if (b.size() < boot::FWPROG_HEADER_SIZE) b.resize(boot::FWPROG_HEADER_SIZE, 0);
  if (size > b.size()) b.resize(size, 0);
  write_file(out, b);
  return 0;
}

int cmd_bst(const std::string& out) {
  bytes b;
  put_stub(b, 0, bst_layout::FIRST_PROGRAM, 1);
  b.resize(bst_layout::SECOND_END, 0);
  put32(b, bst_layout::OFF_SECOND_START, bst_layout::SECOND_START);
  put32(b, bst_layout::OFF_SECOND_END, bst_layout::SECOND_END);
  put32(b, bst_layout::OFF_SECOND_ADDR, bst_layout::SECOND_ADDR);
  put32(b, bst_layout::OFF_HOOK, 0);
  put_stub(b, bst_layout::SECOND_START, bst_layout::SECOND_PROGRAM, 1);
  write_file(out, b);
  return 0;
}

void put_partition_info(bytes& hdr) {
  put32(hdr, fwfmt::FILE_OFF_PI_MAGIC, fwfmt::FILE_PI_MAGIC);
  for (int id = 0; id < fwfmt::PART_COUNT; id++)
    put32(hdr, fwfmt::FILE_OFF_PART_SIZES + 4 * id, fwfmt::PART_BUILD_SIZES[id]);
  for (int i = 0; i < 4; i++) put32(hdr, fwfmt::FILE_OFF_NFTL_SIZES + 4 * i, fwfmt::NFTL_BUILD_SIZES[i]);
  for (int p = 0; p < fwfmt::NFTL_COUNT; p++)
    for (int w = 0; w < 4; w++)
      put32(hdr, fwfmt::FILE_OFF_NFTL_PARAMS + 16 * p + 4 * w, fwfmt::NFTL_BUILD_PARAMS[p][w]);
}

int cmd_file(const std::string& out, int argc, char** argv, int first) {
  image_arg imgs[fwfmt::SLOT_COUNT];
  parse_images(argc, argv, first, imgs);
  bytes f(fwfmt::FILE_HDR_SIZE, 0);
  uint32_t bounds[fwfmt::SLOT_COUNT][2];
  place_images(f, imgs, bounds);
  pad_to(f, fwfmt::ALIGN);
  for (int s = 0; s < fwfmt::SLOT_COUNT; s++) {
    put32(f, fwfmt::FILE_OFF_BOUNDS + 8 * s, bounds[s][0]);
    put32(f, fwfmt::FILE_OFF_BOUNDS + 8 * s + 4, bounds[s][1]);
  }
  put_partition_info(f);
  write_file(out, f);
  return 0;
}

int cmd_package(const std::string& out, const std::string& prog, int argc, char** argv, int first) {
  image_arg imgs[fwfmt::SLOT_COUNT];
  parse_images(argc, argv, first, imgs);
  bytes p = read_file(prog);
  uint32_t bounds[fwfmt::SLOT_COUNT][2];
  place_images(p, imgs, bounds);
  pad_to(p, fwfmt::ALIGN);
  size_t index = p.size();
  p.resize(index + fwfmt::INDEX_SIZE, 0);
  if (p.size() >= boot::FWPROG_HEADER_SIZE) put32(p, boot::FWPROG_OFF_INDEX, uint32_t(index));
  for (int s = 0; s < fwfmt::SLOT_COUNT; s++) {
    put32(p, index + 8 * s, bounds[s][0]);
    put32(p, index + 8 * s + 4, bounds[s][1]);
  }
  write_file(out, p);
  return 0;
}

// ---- A bootable card ----

constexpr uint32_t SECTOR = 512;
constexpr int SM_STG = 10;

// FAT16 over 'sectors' sectors starting at card sector 'hidden': the boot sector, two FATs and a root
// directory of 512 entries, the cluster size the smallest that keeps the count within FAT16's range.
bytes fat16_head(uint32_t hidden, uint32_t sectors, uint32_t* head_sectors) {
  constexpr uint32_t RESERVED = 1, FATS = 2, ROOT_ENTRIES = 512, ROOT_SECTORS = ROOT_ENTRIES * 32 / SECTOR;
  uint32_t spc = 1, fat_sectors = 0;
  for (;; spc *= 2) {
    if (spc > 64) die("the storage partition is too large for FAT16");
    fat_sectors = ((sectors / spc + 2) * 2 + SECTOR - 1) / SECTOR;
    uint32_t clusters = (sectors - RESERVED - FATS * fat_sectors - ROOT_SECTORS) / spc;
    if (clusters < 4085) die("the storage partition is too small for FAT16");
    if (clusters <= 65524) break;
  }
  *head_sectors = RESERVED + FATS * fat_sectors + ROOT_SECTORS;
  bytes h(size_t{*head_sectors} * SECTOR, 0);
  uint8_t* b = h.data();
  const uint8_t jump[3] = {0xeb, 0x3c, 0x90};
  memcpy(b, jump, 3);
  memcpy(b + 3, "CAMFW1.0", 8);
  auto put16 = [&](size_t off, uint32_t v) {
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
  };
  put16(11, SECTOR);
  b[13] = uint8_t(spc);
  put16(14, RESERVED);
  b[16] = FATS;
  put16(17, ROOT_ENTRIES);
  put16(19, sectors < 65536 ? sectors : 0);
  b[21] = 0xf8;
  put16(22, fat_sectors);
  put16(24, 63);
  put16(26, 255);
  put32(h, 28, hidden);
  put32(h, 32, sectors < 65536 ? 0 : sectors);
  b[36] = 0x80;
  b[38] = 0x29;
  put32(h, 39, 0x20261217u);
  memcpy(b + 43, "NO NAME    ", 11);
  memcpy(b + 54, "FAT16   ", 8);
  b[510] = 0x55;
  b[511] = 0xaa;
  for (uint32_t f = 0; f < FATS; f++) {
    uint8_t* fat = b + (RESERVED + f * fat_sectors) * SECTOR;
    put16(size_t(fat - b), 0xfff8);
    put16(size_t(fat - b) + 2, 0xffff);
  }
  return h;
}

// The firmware partition table as the programmer leaves it: each image's first 24 header bytes with
// the entry magic, empty entries zero with the magic, the device record's defaults.
bytes card_ptb(image_arg (&imgs)[fwfmt::SLOT_COUNT]) {
  bytes t(fwfmt::PTB_SIZE, 0);
  for (int e = 0; e < 8; e++) put32(t, e * fwfmt::PTB_ENTRY_SIZE + 0x18, fwfmt::PTB_MAGIC);
  for (int s = 0; s < fwfmt::SLOT_COUNT; s++) {
    int part = fwfmt::SLOTS[s].part;
    if (imgs[s].image.empty() || part == fwfmt::BST) continue;
    memcpy(&t[fwfmt::PTB_ENTRY_OF_PART[part] * fwfmt::PTB_ENTRY_SIZE], imgs[s].image.data(), 0x18);
  }
  t[boot::PTB_DEV_USBDL_MODE] = 0;
  t[boot::PTB_DEV_AUTO_BOOT] = 1;
  memcpy(&t[boot::PTB_DEV_CMDLINE], boot::PTB_DEFAULT_CMDLINE, strlen(boot::PTB_DEFAULT_CMDLINE));
  put32(t, boot::PTB_DEV_MAGIC, fwfmt::PTB_MAGIC);
  return t;
}

int cmd_card(const std::string& out, uint32_t size_mb, int argc, char** argv, int first) {
  if (size_mb < 64 || size_mb > 2048) die("a card of 64 to 2048 MB");
  image_arg imgs[fwfmt::SLOT_COUNT];
  parse_images(argc, argv, first, imgs);
  uint32_t total = size_mb * (1048576 / SECTOR);
  uint32_t layout[fwfmt::SM_PART_COUNT][2];
  if (!fwfmt::sm_layout(total, layout)) die("the card is too small for the sector layout");
  // Pieces at their sectors; the rest of the card stays zero (a sparse file).
  std::vector<std::pair<uint32_t, bytes>> pieces;
  uint32_t stg_first = layout[SM_STG][0], stg_sectors = layout[SM_STG][1];
  bytes mbr(SECTOR, 0);
  const uint8_t chs_max[3] = {0xfe, 0xff, 0xff};
  memcpy(&mbr[446 + 1], chs_max, 3);
  mbr[446 + 4] = 0x06;   // FAT16 of 32 MB or more
  memcpy(&mbr[446 + 5], chs_max, 3);
  put32(mbr, 446 + 8, stg_first);
  put32(mbr, 446 + 12, stg_sectors);
  mbr[510] = 0x55;
  mbr[511] = 0xaa;
  pieces.push_back({0, mbr});
  bytes param(SECTOR, 0);
  put32(param, 0x00, fwfmt::SM_BOOT_PARAM_MAGIC);
  put32(param, 0x08, 256);
  put32(param, 0x70, layout[fwfmt::BLD][0]);
  put32(param, 0x74, layout[fwfmt::BLD][1]);
  put32(param, 0x78, fwfmt::SLOTS[fwfmt::slot_of_part(fwfmt::BLD)].mem_addr);
  pieces.push_back({1, param});
  pieces.push_back({layout[fwfmt::PTB][0], card_ptb(imgs)});
  for (int s = 0; s < fwfmt::SLOT_COUNT; s++) {
    int part = fwfmt::SLOTS[s].part;
    if (imgs[s].image.empty() || part == fwfmt::BST) continue;
    bytes data(imgs[s].image.begin() + fwfmt::IMG_HDR_SIZE, imgs[s].image.end());
    if (data.size() > uint64_t{layout[part][1]} * SECTOR) die(std::string(fwfmt::PART_NAMES[part]) + " does not fit");
    pieces.push_back({layout[part][0], data});
  }
  uint32_t head = 0;
  pieces.push_back({stg_first, fat16_head(stg_first, stg_sectors, &head)});

  std::string tmp = out + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die("cannot create " + tmp + ": " + strerror(errno));
  bool ok = ftruncate(fd, off_t(uint64_t{total} * SECTOR)) == 0;
  for (const auto& [sector, b] : pieces)
    ok = ok && pwrite(fd, b.data(), b.size(), off_t(uint64_t{sector} * SECTOR)) == ssize_t(b.size());
  ok = (close(fd) == 0) && ok;
  if (!ok || rename(tmp.c_str(), out.c_str()) != 0) {
    remove(tmp.c_str());
    die("cannot write " + out);
  }
  return 0;
}

void usage() {
  fprintf(stderr,
          "usage: fwpkg ucode DIR\n"
          "       fwpkg dspimg OUT UCODE_DIR\n"
          "       fwpkg stub OUT NAME [BUILD_ID [SIZE]]\n"
          "       fwpkg bst OUT\n"
          "       fwpkg file OUT [PART[:gz]=DATA]...\n"
          "       fwpkg package OUT PROG [PART[:gz]=DATA]...\n"
          "       fwpkg card OUT SIZE_MB [PART[:gz]=DATA]...\n");
  exit(2);
}

}   // namespace

int main(int argc, char** argv) {
  if (argc < 3) usage();
  std::string cmd = argv[1];
  if (cmd == "ucode" && argc == 3) return cmd_ucode(argv[2]);
  if (cmd == "dspimg" && argc == 4) return cmd_dspimg(argv[2], argv[3]);
  if (cmd == "stub" && argc >= 4 && argc <= 6)
    return cmd_stub(argv[2], argv[3], argc >= 5 ? uint32_t(strtoul(argv[4], nullptr, 0)) : 1,
                    argc == 6 ? uint32_t(strtoul(argv[5], nullptr, 0)) : 0);
  if (cmd == "bst" && argc == 3) return cmd_bst(argv[2]);
  if (cmd == "file") return cmd_file(argv[2], argc, argv, 3);
  if (cmd == "package" && argc >= 4) return cmd_package(argv[2], argv[3], argc, argv, 4);
  if (cmd == "card" && argc >= 4) return cmd_card(argv[2], uint32_t(strtoul(argv[3], nullptr, 0)), argc, argv, 4);
  usage();
}
