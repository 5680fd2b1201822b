// nvd: the operator's access to the non-volatile data objects of "pref" and "calib": objects moved
// between flash and files, erased one by one or whole, a save-and-check test, the meta-data summary,
// and de-initialisation. Every call goes through the store's locked interface, so the command may run
// while the camera saves its own preferences.
#include <cstring>

#include "quvsh.h"
#include "src/storage/ff.h"
#include "src/storage/nvd/nvd.h"
#include "src/system/sysutil.h"

namespace {

const char* const NVD_LIST = "pref|calib";

int usage(quvsh_env* env, const char* name) {
  quvsh_printf(env, "Usage: %s save [%s] [id] [filename]\n", name, NVD_LIST);
  quvsh_printf(env, "       %s load [%s] [id] [filename]\n", name, NVD_LIST);
  quvsh_printf(env, "       %s erase [%s|all] [id|all]\n", name, NVD_LIST);
  quvsh_printf(env, "       %s erase_entire [%s|all]\n", name, NVD_LIST);
  quvsh_printf(env, "       %s sf [%s|all] [size] [objects]\n", name, NVD_LIST);
  quvsh_printf(env, "       %s stat [%s|all]\n", name, NVD_LIST);
  quvsh_printf(env, "       %s deinit [%s|all]\n", name, NVD_LIST);
  return -1;
}

// The instances a word names: [first, last]; false for a word that names none.
bool instances(const char* word, bool all_ok, int* first, int* last) {
  if (!strcmp(word, "pref")) {
    *first = *last = NVD_PREF;
  } else if (!strcmp(word, "calib")) {
    *first = *last = NVD_CALIB;
  } else if (all_ok && !strcmp(word, "all")) {
    *first = NVD_PREF;
    *last = NVD_CALIB;
  } else {
    return false;
  }
  return true;
}

// A number word, wholly one: a mistyped object id must name no object rather than object 0.
bool number(const char* word, int* v) {
  uint32_t n = 0;
  if (str_to_u32_whole(word, &n) < 0 || n > INT32_MAX) return false;
  *v = int(n);
  return true;
}

// A working buffer of the cached heap, held with the command's shell environment so that a stop
// gives it back. Never waits: a file larger than the heap is refused instead of stopping the shell
// for good.
struct heap_buf : quvsh_buf {
  explicit heap_buf(uint32_t size) : quvsh_buf(size ? size : 1, 8) {}
};

int max_objects(int inst) {
  nvd_summary s;
  int r = nvd_obj_dump(inst, &s);
  return r < 0 ? r : int(s.max_objects);
}

int nvd_save_file(quvsh_env* env, int inst, int id, const char* path) {
  FF_FILE* f = ff_fopen(path, "r");
  if (!f) {
    quvsh_printf(env, "File is not exist!\n");
    return -1;
  }
  FF_STAT st{};
  int r = -1;
  if (ff_fstat(path, &st) < 0) {
    quvsh_printf(env, "ff_fstat error!\n");
  } else if (st.size > 0xffffffffu) {
    quvsh_printf(env, "out of memory!\n");
  } else {
    heap_buf buf(uint32_t(st.size));
    if (!buf.p)
      quvsh_printf(env, "out of memory!\n");
    else if (ff_fread(buf.p, 1, size_t(st.size), f) != int64_t(st.size))
      quvsh_printf(env, "ff_fread error!\n");
    else
      r = nvd_obj_save(inst, id, buf.p, uint32_t(st.size));
  }
  ff_fclose(f);
  return r;
}

int nvd_load_file(quvsh_env* env, int inst, int id, const char* path) {
  int size = nvd_obj_get_size(inst, id);
  if (size < 0) return size;
  heap_buf held{uint32_t(size)};
  uint8_t* buf = held.p;
  if (!buf) {
    quvsh_printf(env, "out of memory!\n");
    return -1;
  }
  int r = nvd_obj_load(inst, id, buf, uint32_t(size));
  if (r == 0) {
    FF_FILE* f = ff_fopen(path, "w");
    if (!f) {
      quvsh_printf(env, "File is not exist!\n");
      r = -1;
    } else {
      // A file cut short is a failed load, not a saved copy.
      if (ff_fwrite(buf, 1, size_t(size), f) != int64_t(size)) {
        quvsh_printf(env, "ff_fwrite error!\n");
        r = -1;
      }
      if (ff_fclose(f) < 0) r = -1;
    }
  }
  return r;
}

// The straightforward test: save, size, load and compare, objects times per instance.
int nvd_sf(quvsh_env* env, int first, int last, uint32_t size, uint32_t objects) {
  heap_buf pattern_buf(size), back_buf(size);
  uint8_t *pattern = pattern_buf.p, *back = back_buf.p;
  int r = 0;
  if (!pattern || !back) {
    quvsh_printf(env, "out of memory!\n");
    r = -1;
  } else {
    for (uint32_t i = 0; i < size; i++) pattern[i] = uint8_t(i);
    for (int inst = first; inst <= last; inst++) {
      int max = max_objects(inst);
      if (max <= 0) {
        r = max < 0 ? max : -1;
        continue;
      }
      for (uint32_t k = 0; k < objects; k++) {
        int id = int(k % uint32_t(max));
        memset(back, 0, size);
        r = nvd_obj_save(inst, id, pattern, size);
        if (r == 0 && nvd_obj_get_size(inst, id) != int(size)) r = -1;
        if (r == 0) r = nvd_obj_load(inst, id, back, size);
        for (uint32_t i = 0; r == 0 && i < size; i++)
          if (back[i] != uint8_t(i)) r = -1;
        quvsh_printf(env, "%s:\ttest object %d %s\n", nvd_name(inst), id, r == 0 ? "success" : "failure");
      }
    }
    if (r < 0) quvsh_printf(env, "nvd straightforward failure!\n");
  }
  return r;
}

// Object 'one' of each instance, or every object when which is "all".
int nvd_erase_ids(quvsh_env* env, int first, int last, const char* which, int one) {
  bool all = !strcmp(which, "all");
  int r = 0;
  for (int inst = first; inst <= last; inst++) {
    int from = 0, to = 0;
    if (all) {
      to = max_objects(inst) - 1;
      if (to < 0) {
        quvsh_printf(env, "%s: erase object %s fail\n", nvd_name(inst), which);
        r = -1;
        continue;
      }
    } else {
      from = to = one;
    }
    for (int id = from; id <= to; id++)
      if (nvd_obj_erase(inst, id) < 0) {
        quvsh_printf(env, "%s: erase object %d fail\n", nvd_name(inst), id);
        r = -1;
      }
  }
  return r;
}

int nvd_stat(quvsh_env* env, int first, int last) {
  int r = 0;
  for (int inst = first; inst <= last; inst++) {
    nvd_summary s;
    quvsh_printf(env, "%s\n", nvd_name(inst));
    quvsh_printf(env, "----------------------------------\n");
    // An instance that cannot be read is said to be so, not shown as an empty one.
    int dr = nvd_obj_dump(inst, &s);
    if (dr < 0) {
      r = dr;
      continue;
    }
    quvsh_printf(env, "sector number of meta: %d\n", int(s.meta_sectors));
    quvsh_printf(env, "number of max objects: %d\n", int(s.max_objects));
    quvsh_printf(env, "number of objects sotred: %d\n", int(s.objects));
    quvsh_printf(env, "number of free sectors: %d\n", int(s.free_sectors));
    quvsh_printf(env, "number of free size: %d KB\n\n", int(s.free_sectors / 2));
    for (uint32_t id = 0; id < s.max_objects && id < NVD_MAX_OBJECTS; id++) {
      const nvd_obj_rec& o = s.obj[id];
      quvsh_printf(env, "<object ID %d>\n", int(id));
      quvsh_printf(env, "object data size:        %d\n", int(o.size));
      quvsh_printf(env, "start sector of object:  %d\n", int(o.first));
      quvsh_printf(env, "sector number of object: %d\n", int(o.count));
      quvsh_printf(env, "crc check sum of object: 0x%x\n", o.crc);
      quvsh_printf(env, "\n");
    }
  }
  return r;
}

int nvd_each(quvsh_env* env, int first, int last, int (*op)(int), const char* fail) {
  int r = 0;
  for (int inst = first; inst <= last; inst++) {
    r = op(inst);
    if (r < 0) quvsh_printf(env, "%s: %s\n", nvd_name(inst), fail);
  }
  return r;
}

int nvd_run(quvsh_env* env, int argc, char** argv) {
  if (argc < 3) return usage(env, argv[0]);
  const char* op = argv[1];
  struct form {
    const char* name;
    int argc;
    bool all_ok;
  };
  static const form forms[] = {
      {"save", 5, false}, {"load", 5, false}, {"erase", 4, true},  {"erase_entire", 3, true},
      {"sf", 5, true},    {"stat", 3, true},  {"deinit", 3, true},
  };
  const form* f = nullptr;
  for (const form& x : forms)
    if (!strcmp(op, x.name) && argc == x.argc) f = &x;
  if (!f) return usage(env, argv[0]);
  int first, last;
  if (!instances(argv[2], f->all_ok, &first, &last)) {
    quvsh_printf(env, "wrong nvd, it should be pref or calib");
    return -1;
  }
  int id = 0;
  uint32_t size = 0, objects = 0;
  bool id_word = !strcmp(op, "save") || !strcmp(op, "load") || (!strcmp(op, "erase") && strcmp(argv[3], "all"));
  if ((id_word && !number(argv[3], &id)) ||
      (!strcmp(op, "sf") && (str_to_u32_whole(argv[3], &size) < 0 || str_to_u32_whole(argv[4], &objects) < 0)))
    return usage(env, argv[0]);
  if (!strcmp(op, "save")) return nvd_save_file(env, first, id, argv[4]);
  if (!strcmp(op, "load")) return nvd_load_file(env, first, id, argv[4]);
  if (!strcmp(op, "erase")) return nvd_erase_ids(env, first, last, argv[3], id);
  if (!strcmp(op, "erase_entire")) return nvd_each(env, first, last, nvd_obj_erase_entire, "erase_entire fail");
  if (!strcmp(op, "sf")) return nvd_sf(env, first, last, size, objects);
  if (!strcmp(op, "stat")) return nvd_stat(env, first, last);
  return nvd_each(env, first, last, nvd_obj_deinit, "nvd_deinit fail");
}

}   // namespace

int quvsh_cmd_nvd(quvsh_env* env, int argc, char** argv) {
  int r = nvd_run(env, argc, argv);
  if (r < 0) quvsh_printf(env, "failed (%d) ...\n", r);
  return r;
}
