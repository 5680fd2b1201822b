#pragma once
// A PNG file (a screenshot the board wrote) as 8-bit RGB, through libpng's simplified reader, for tests
// that judge a picture pixel by pixel.
#include <png.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct png_rgb {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;   // three bytes a pixel, rows top first
};

// False when the file cannot be read as a PNG.
inline bool png_read_rgb(const std::string& path, png_rgb* out) {
  png_image img;
  memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
  img.format = PNG_FORMAT_RGB;
  out->width = static_cast<int>(img.width);
  out->height = static_cast<int>(img.height);
  out->rgb.resize(PNG_IMAGE_SIZE(img));
  bool ok = png_image_finish_read(&img, nullptr, out->rgb.data(), 0, nullptr);
  png_image_free(&img);
  return ok;
}
