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
//
// PART is one of bst, bld, pba, pri, rmd, rom, dsp; DATA is the raw data of that partition. Each image gets
// its 256-byte header from the shared layout description (version, date, load address, flags), with
// PART:gz=DATA storing the data gzip-compressed (flag bit 1). Every output is written whole or not at all.
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/board/board.h"
#include "platform/dsp/ucode_blob.h"
#include "src/boot/bst/bst_layout.h"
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

void usage() {
  fprintf(stderr,
          "usage: fwpkg ucode DIR\n"
          "       fwpkg dspimg OUT UCODE_DIR\n"
          "       fwpkg stub OUT NAME [BUILD_ID [SIZE]]\n"
          "       fwpkg bst OUT\n"
          "       fwpkg file OUT [PART[:gz]=DATA]...\n"
          "       fwpkg package OUT PROG [PART[:gz]=DATA]...\n");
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
  usage();
}
