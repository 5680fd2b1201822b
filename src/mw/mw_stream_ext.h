// The external stream's outside module: a stream whose operations forward to hooks another module
// installs. A write hands over one shared request record: the four characters "QUVO" (first in the
// most significant byte), the seven-word descriptor the user set (parameter 0xB2070002), the size and
// the buffer. Without hooks every operation answers 0.
#pragma once

#include <cstdint>

struct mw_ext_request {
  uint32_t magic;
  uint32_t descriptor[7];
  uint32_t size;
  const void* buffer;
};

struct mw_ext_hooks {
  int (*open)(const char16_t* name, const char16_t* mode);
  int (*close)();
  int (*read)(int32_t size, void* buf);
  int (*write)(const mw_ext_request* request);
  int (*seek)(int64_t offset, int whence);
  int64_t (*getpos)();
  int64_t (*getlength)();
};

void mw_stream_ext_set_hooks(const mw_ext_hooks* hooks);
