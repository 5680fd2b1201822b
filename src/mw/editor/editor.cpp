// The editor module's entry, its one implementation, the editor task and the edit list.
#include "editor.h"

#include <cstdio>
#include <cstring>

#include "src/mw/format/fmt.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/system/memmap.h"
#include "src/system/mqueue.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"

namespace {

// Carries an editor command from its caller to an editor format and reports the outcome.
// mw_editor_func sends each command through the registered record to the quvo functions; quvo_func
// answers the quick ones at once and queues the rest for editor_task, which runs the format's
// process and hands the result to edtmgr_post_result. Both sides share g_ctrl, which holds the
// queue, the flag and the instance table. Registration has to come first, because its init creates
// all of these, and an instance must exist before commands can name it by handle.
constexpr PRI TASK_PRIORITY = 80;
constexpr SIZE TASK_STACK = 0x4000;
constexpr uint32_t QUEUE_ENTRIES = 64;
constexpr FLGPTN DONE_BIT = 0x1;
constexpr uint32_t LIST_BYTES = EDT_LIST_ENTRIES * EDT_NAME_UNITS * sizeof(char16_t);

const mw_editor_ops_t* g_impl;   // the registered implementation
edt_task_ctrl_t g_ctrl;
alignas(16) uint8_t g_stack[TASK_STACK];
uintptr_t g_inst_block, g_mark_block;

// A null name gives an empty string and a long one is cut at 63 characters, so callers can print a
// name they have not checked yet. The result is cut again to fit room.
void narrow(const char16_t* s, char* out, size_t room) {
  char16_t tmp[EDT_NAME_UNITS] = {};
  if (s) mw_wstr_ncpy(tmp, s, EDT_NAME_UNITS - 1);
  tmp[EDT_NAME_UNITS - 1] = 0;
  char buf[EDT_NAME_UNITS * 3];
  mw_wstr_to_str(tmp, buf);
  snprintf(out, room, "%s", buf);
}

bool file_exists(const char16_t* name) {
  FF_STAT st;
  return name && name[0] && ff_fstat(name, &st) == 0;
}

// The format name of a listed file from its extension; the editor formats name new files with it.
void set_format(edt_instance_t* in, const char16_t* name) {
  // The comparison ignores case but the table's spelling is stored, so "mts" becomes "MTS" and
  // "M2TS" becomes "m2ts". An extension outside the table leaves the name empty.
  static constexpr const char16_t* NAMES[] = {u"MP4", u"MOV", u"m2ts", u"MTS", u"AVI"};
  in->format_name[0] = 0;
  const char16_t* ext = fmt_get_extension(name);
  if (!ext) return;
  for (const char16_t* n : NAMES)
    if (mw_wstr_casecmp(ext, n) == 0) {
      mw_wstr_cpy(in->format_name, n);
      return;
    }
}

int add_edit_list(edt_instance_t* in, const edt_list_add_t* req) {
  char text[EDT_NAME_UNITS * 3];
  narrow(req ? req->name : nullptr, text, sizeof text);
  // A list entry holds 63 characters and the terminator, so a name of 64 or more is refused here,
  // not cut to a name that could mean another file.
  if (!req || !file_exists(req->name) || mw_wstr_len(req->name) >= EDT_NAME_UNITS) {
    printk("edtmgr_add_edit_list: File %s doesn't exist! Skipping..", text);
    return -1;
  }
  if (in->list_count >= EDT_LIST_ENTRIES) {
    printk("edtmgr_add_edit_list: EDIT LIST FULL, ADD COMMAND IGNORED");
    mw_hmsg_send(EDT_MSG_LIST_FULL);
    return -1;
  }
  // Instances 1 and 2 have no editor format: nothing could handle the file.
  int accept = in->fmt ? in->fmt->func(MW_FMT_ACCEPT_URL, reinterpret_cast<uintptr_t>(req->name)) : -1;
  if (accept != 0 && accept != 1) {
    in->list_count = 0;
    printk("edtmgr_add_edit_list: Cannot support this format on this editor");
    mw_hmsg_send(EDT_MSG_NOT_SUPPORTED);
    return -1;
  }
  mw_wstr_ncpy(in->list[in->list_count], req->name, EDT_NAME_UNITS - 1);
  in->list[in->list_count][EDT_NAME_UNITS - 1] = 0;
  // These belong to the instance, not to the entry: each add replaces them, and check_edit_list
  // uses the latest pair for every file it compares.
  in->stream_id = req->stream_id;
  in->stream_id2 = req->stream_id2;
  // Tested before the count goes up, so the first file of a list decides the format name and later
  // ones leave it alone.
  if (in->list_count == 0) set_format(in, req->name);
  in->list_count++;
  return accept;
}

// Two files can be joined when their video parameters (the run of fields from pic_per_frame to
// scale) and their audio channels, rate and format are equal.
int check_merging_files(const char16_t* a, const char16_t* b, uint32_t stream_id, uint32_t stream_id2) {
  // The demuxer is chosen from the first name and used to read both files. Results: 0 when they
  // match, -1 when a file cannot be looked up or read, -5 for differing video and -6 for differing
  // audio.
  const mw_format_ops_t* demux = nullptr;
  if (!fmt_find(a, FMT_KIND_DEMUX, &demux)) return -1;
  mw_movie_info_t* ra = fmt_cache_lookup(a);
  mw_movie_info_t* rb = fmt_cache_lookup(b);
  // Equal pointers mean both names led to the same cache record, so there are no two files to
  // join.
  if (!ra || !rb || ra == rb) return -1;
  if (!ra->parsed &&
      fmt_get_media_info(demux, ra, static_cast<int32_t>(stream_id), static_cast<int32_t>(stream_id2)) < 0)
    return -1;
  if (!rb->parsed &&
      fmt_get_media_info(demux, rb, static_cast<int32_t>(stream_id), static_cast<int32_t>(stream_id2)) < 0)
    return -1;
  // Fields are compared one by one, not as ratios: rate 30000 with scale 1001 does not match 60000
  // with 2002, although the frame rate is equal.
  auto same = [](const mw_movie_info_t* x, const mw_movie_info_t* y) {
    return x->pic_per_frame == y->pic_per_frame && x->gop_struct == y->gop_struct && x->gop_m == y->gop_m &&
           x->gop_n == y->gop_n && x->idr_interval == y->idr_interval && x->aspect_x == y->aspect_x &&
           x->aspect_y == y->aspect_y && x->width == y->width && x->height == y->height && x->rate == y->rate &&
           x->scale == y->scale;
  };
  if (!same(ra, rb)) {
    printk("edtmgr_iso_merge_two_files(): Video context of 2 candidates are not the same!!");
    return -5;
  }
  if (ra->audio_channels != rb->audio_channels || ra->audio_rate != rb->audio_rate ||
      ra->audio_format != rb->audio_format) {
    printk("edtmgr_iso_merge_two_files(): Audio context of 2 candidates are not the same!!");
    return -6;
  }
  return 0;
}

int check_edit_list(edt_instance_t* in) {
  // Too short a list gives -5, the same value as differing video, so only the printed message
  // tells them apart. The index printed is -1 for an empty list.
  if (in->list_count < 2) {
    printk("edtmgr_check_merging_files():: Edit list index = %d", in->list_count - 1);
    return -5;
  }
  int r = 0;
  // Each later entry is compared with the first, and the loop stops at the first negative result
  // so that this result is the one returned.
  for (int i = 1; i < in->list_count && r >= 0; i++)
    r = check_merging_files(in->list[0], in->list[i], in->stream_id, in->stream_id2);
  return r;
}

// The sub-command of a queued command (bits 16-23 cleared), 0 for the unimplemented and unknown
// ones, which print their message.
uint32_t sub_command(uint32_t cmd) {
  switch (cmd) {
    case MW_EDITOR_DIVIDE: return EDT_OP_DIVIDE;
    case MW_EDITOR_CROP: return EDT_OP_CROP;
    case MW_EDITOR_MERGE: return EDT_OP_MERGE;
    case MW_EDITOR_RECOVER: return EDT_OP_RECOVER;
    case MW_EDITOR_DROP_FILE: return EDT_OP_DROP_FILE;
    case MW_EDITOR_PARTIAL_DELETE: return EDT_OP_PARTIAL_DELETE;
    case MW_EDITOR_SET_ORIENTATION: return EDT_OP_SET_ORIENTATION;
    case MW_EDITOR_DIVIDE_TO_TWO_NEW_FILES:
      printk("quvo_editor_task: MW_EDITOR_DIVIDE_TO_TWO_NEW_FILES has not been implemented");
      return 0;
    case MW_EDITOR_CROP_TO_NEW_FILE:
      printk("quvo_editor_task: MW_EDITOR_CROP_TO_NEW_FILE has not been implemented");
      return 0;
    case MW_EDITOR_MERGE_TO_NEW_FILE:
      printk("quvo_editor_task: MW_EDITOR_MERGE_TO_NEW_FILE has not been implemented");
      return 0;
    case MW_EDITOR_PARTIAL_DELETE_TO_NEW_FILE:
      printk("quvo_editor_task: MW_EDITOR_PARTIAL_DELETE_TO_NEW_FILE has not been implemented");
      return 0;
    default: printk("quvo_editor_task: unknown command %X", cmd); return 0;
  }
}

void editor_task(VP_INT) {
  printk("quvo_editor_task is ready");
  g_ctrl.running = 1;
  while (g_ctrl.running) {
    uint32_t word = 0, handle = 0, arg = 0;
    if (rcv_mqueue(g_ctrl.mq, &word, &handle, &arg) != 0) continue;
    // The mask removes the sync bit before the lookup: 0xBB010022 becomes 0xBB000022, the divide
    // command. word itself stays whole because the bit is tested again below.
    uint32_t op = sub_command(word & ~0x00ff0000u);
    // The queue carries only the handle, so the instance is looked up when the command runs. It
    // must not be released while a command for it is still waiting.
    edt_instance_t* in = edtmgr_instance(static_cast<int32_t>(handle));
    if (op && in && in->fmt) {
      in->fmt->open(nullptr);
      int r = in->fmt->process(nullptr, op, reinterpret_cast<uintptr_t>(in), arg);
      in->fmt->close(nullptr);
      edtmgr_post_result(r, in);
    } else if (op) {
      // Instances 1 and 2 carry no editor format: the operation cannot run.
      printk("quvo_editor_task: instance %u has no editor", handle);
      mw_hmsg_send(EDT_MSG_FAILED);
    }
    // Outside the branches on purpose: a command that was unknown or could not run must still wake
    // its waiting caller. The result message has already been posted by then.
    if (word & MW_EDITOR_SYNC) set_flg(g_ctrl.flag, DONE_BIT);
  }
  ext_tsk();
}

// ---- the implementation ----

int quvo_init() {
  memset(g_stack, 0, sizeof g_stack);
  memset(&g_ctrl, 0, sizeof g_ctrl);
  g_ctrl.max_instances = EDT_INSTANCES;
  g_ctrl.mark_slots = EDT_MARK_SLOTS;
  g_ctrl.list_capacity = EDT_LIST_ENTRIES;
  int mq = cre_mqueue(QUEUE_ENTRIES);
  if (mq <= 0) return -1;
  // Must be stored before the task is created: TA_ACT starts the task at once, and its first
  // receive reads the queue from g_ctrl.
  g_ctrl.mq = mq;
  T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(editor_task), TASK_PRIORITY, TASK_STACK, g_stack};
  ER_ID t = acre_tsk(&ct);
  if (t <= 0) return -1;
  g_ctrl.task = static_cast<ID>(t);
  task_set_name(g_ctrl.task, "quvo Movie Editor");
  ff_set_unicode(g_ctrl.task, 1);
  uintptr_t addr = 0;
  if (mw_mpl_get(MEM_POOL_CACHED, &addr, &g_inst_block, sizeof(edt_instance_t) * EDT_INSTANCES) != 0 || !addr) {
    printk("QUVO editor init: allocating context failed");
    return -1;
  }
  g_ctrl.instances = reinterpret_cast<edt_instance_t*>(addr);
  // Zeroed because used == 0 marks a free slot. The mark table below follows the same rule.
  memset(g_ctrl.instances, 0, sizeof(edt_instance_t) * EDT_INSTANCES);
  if (mw_mpl_get(MEM_POOL_CACHED, &addr, &g_mark_block, sizeof(edt_mark_info_t) * EDT_MARK_SLOTS) != 0 || !addr) {
    printk("QUVO editor init: allocating context failed");
    return -1;
  }
  g_ctrl.marks = reinterpret_cast<edt_mark_info_t*>(addr);
  memset(g_ctrl.marks, 0, sizeof(edt_mark_info_t) * EDT_MARK_SLOTS);
  T_CFLG cf{TA_TFIFO | TA_WMUL, 0};
  ER_ID f = acre_flg(&cf);
  if (f <= 0) {
    printk("QUVO editor init: can't create event flag");
    return -1;
  }
  g_ctrl.flag = static_cast<ID>(f);
  edt_tcmd_init();
  return 0;
}

// Takes the lowest free slot and returns its index as the handle, or -1 when the tables are not
// set up, all slots are in use or the list block cannot be allocated.
int quvo_create(const mw_format_ops_t* fmt, uint32_t with_marks) {
  if (!g_ctrl.instances) return -1;
  edt_instance_t* in = nullptr;
  for (int i = 0; i < g_ctrl.max_instances && !in; i++)
    if (!g_ctrl.instances[i].used) in = &g_ctrl.instances[i];
  if (!in) {
    printk("QUVO editor has too many instances");
    return -1;
  }
  uintptr_t addr = 0, block = 0;
  // The list block is allocated before the slot is touched, so a failure here leaves the slot
  // free.
  if (mw_mpl_get(MEM_POOL_CACHED, &addr, &block, 256) != 0 || !addr) {
    printk("QUVO editor create: allocating context for edtlist failed");
    return -1;
  }
  uint8_t index = static_cast<uint8_t>(in - g_ctrl.instances);
  memset(in, 0, sizeof *in);
  in->index = index;
  in->used = 1;
  memset(reinterpret_cast<void*>(addr), 0, 256);
  static_assert(LIST_BYTES == 256, "two names of 64 units fill the edit list's block");
  in->list = reinterpret_cast<char16_t(*)[EDT_NAME_UNITS]>(addr);
  in->list_block = block;
  in->fmt = fmt;
  // There are two mark slots for five instances. When both are taken the create still succeeds
  // with mark_info null, and MW_EDITOR_SET_MARK_INFO then fails for that instance.
  if (with_marks) {
    for (int i = 0; i < g_ctrl.mark_slots; i++)
      if (!g_ctrl.marks[i].used) {
        g_ctrl.marks[i].used = 1;
        in->mark_slot = static_cast<uint8_t>(i);
        in->mark_info = &g_ctrl.marks[i];
        break;
      }
  }
  return in->index;
}

int quvo_release(int32_t handle) {
  edt_instance_t* in = edtmgr_instance(handle);
  if (!in) return 0;
  // The mark slot and the list block must be given back before the memset, which wipes the
  // pointers to them and, by clearing used, frees the instance. Releasing a handle that is not in
  // use does nothing and returns 0.
  if (in->mark_info) in->mark_info->used = 0;
  mw_mpl_rel(MEM_POOL_CACHED, in->list_block);
  memset(in, 0, sizeof *in);
  return 0;
}

// The record needs these entries, but this implementation keeps no settings: the handle is not
// checked and 0 is returned.
int quvo_set(int32_t, uintptr_t) { return 0; }
int quvo_get(int32_t, uintptr_t) { return 0; }
int quvo_reserved() { return 0; }

int quvo_func(int32_t handle, uint32_t cmd, uintptr_t arg) {
  edt_instance_t* in = edtmgr_instance(handle);
  if (!in) {
    printk("quvo_editor_func: the context is not in use");
    return -1;
  }
  switch (cmd) {
    // Milliseconds become 90 kHz ticks: 1500 gives 135000. The product is 32 bits wide, so it
    // wraps above 47721858 ms, about 13 hours.
    case MW_EDITOR_SET_MARK_A: in->mark_a = static_cast<uint32_t>(arg) * 90; return 0;
    case MW_EDITOR_SET_MARK_B: in->mark_b = static_cast<uint32_t>(arg) * 90; return 0;
    case MW_EDITOR_ADD_EDIT_LIST: return add_edit_list(in, reinterpret_cast<const edt_list_add_t*>(arg));
    case MW_EDITOR_CLEAN_EDIT_LIST:
      in->list_count = 0;
      printk("quvo_editor_func: EDIT LIST CLEANED");
      return 0;
    case MW_EDITOR_ADD_MAKER_DATA:
      if (!in->fmt) return -1;
      // Runs in the caller's task without open, close or a message; the format's result is
      // returned directly.
      return in->fmt->process(nullptr, EDT_OP_ADD_MAKER_DATA, reinterpret_cast<uintptr_t>(in), arg);
    case MW_EDITOR_SET_MARK_INFO: {
      auto* src = reinterpret_cast<const edt_mark_info_t*>(arg);
      if (!in->mark_info) {
        printk("quvo_editor_func: the context of mark info is NULL");
        return -1;
      }
      if (!src) return -1;
      // Copied field by field so that used, which marks the slot as taken, keeps its value
      // whatever the caller's record holds.
      in->mark_info->v8 = src->v8;
      in->mark_info->v16 = src->v16;
      memcpy(in->mark_info->v32, src->v32, sizeof src->v32);
      return 0;
    }
    case MW_EDITOR_CHECK_EDIT_LIST: return check_edit_list(in);
    case MW_EDITOR_SET_INDEX_ID: in->index_id = static_cast<uint8_t>(arg); return 0;
    default:
      // A queued argument is a 32-bit value: the long operations take a mode or nothing.
      snd_mqueue(g_ctrl.mq, cmd, static_cast<uint32_t>(handle), static_cast<uint32_t>(arg));
      // Without the sync bit the caller returns at once, and 0 says nothing about the outcome,
      // which arrives as a message. The editor task itself must not send a sync command: it would
      // wait for a bit that it has to set.
      if (cmd & MW_EDITOR_SYNC) {
        FLGPTN got = 0;
        wai_flg(g_ctrl.flag, DONE_BIT, TWF_ORW, &got);
        // clr_flg takes the bits to keep, hence the inverted mask.
        clr_flg(g_ctrl.flag, static_cast<FLGPTN>(~DONE_BIT));
      }
      return 0;
  }
}

// The direct functions and the entry share one check.
const mw_editor_ops_t* impl_or_say(const char* text) {
  if (!g_impl) printk("%s", text);
  return g_impl;
}

}   // namespace

// Filled by position, so the order must follow mw_editor_ops_t. quvo_set and quvo_get have the
// same signature, and swapping them would still compile.
const mw_editor_ops_t mw_editor_core_rec = {quvo_init, quvo_create, quvo_release, quvo_set,
                                            quvo_get,  quvo_func,   quvo_reserved};

edt_instance_t* edtmgr_instance(int32_t handle) {
  if (!g_ctrl.instances || handle < 0 || handle >= g_ctrl.max_instances) return nullptr;
  edt_instance_t* in = &g_ctrl.instances[handle];
  return in->used ? in : nullptr;
}

const edt_task_ctrl_t* edtmgr_ctrl() { return &g_ctrl; }

// Results without a case of their own, 0 and positive values among them, post EDT_MSG_DONE. A null
// inst still posts the message but has no list to empty.
void edtmgr_post_result(int result, edt_instance_t* inst) {
  hmsg_code_t code = EDT_MSG_DONE;
  switch (result) {
    case -1: code = EDT_MSG_FAILED; break;
    case -2: code = EDT_MSG_NO_SPACE; break;
    case -3: code = EDT_MSG_BAD_MARKS; break;
    case -5: code = EDT_MSG_VIDEO_DIFFERS; break;
    case -6: code = EDT_MSG_AUDIO_DIFFERS; break;
    default: break;
  }
  // The list is emptied before the result goes out: the application may build its next list on the
  // result at once (its task runs before this one), and that list must not be wiped after it.
  if (inst) {
    inst->list_count = 0;
    inst->last_result = result;
  }
  mw_hmsg_send(code);
}

// Like the other direct functions below, returns -1 when nothing is registered; otherwise the
// result is the implementation's own.
int mw_editor_create(const mw_format_ops_t* fmt, uint32_t with_marks) {
  const mw_editor_ops_t* e = impl_or_say("No editor was registered.");
  return e ? e->create(fmt, with_marks) : -1;
}
int mw_editor_release(int32_t handle) {
  const mw_editor_ops_t* e = impl_or_say("No editor was registered.");
  return e ? e->release(handle) : -1;
}
int mw_editor_set(int32_t handle, uintptr_t arg) {
  const mw_editor_ops_t* e = impl_or_say("No editor was registered");
  return e ? e->set(handle, arg) : -1;
}
int mw_editor_get(int32_t handle, uintptr_t arg) {
  const mw_editor_ops_t* e = impl_or_say("No editor was registered");
  return e ? e->get(handle, arg) : -1;
}
int mw_editor_command(int32_t handle, uint32_t cmd, uintptr_t arg) {
  const mw_editor_ops_t* e = impl_or_say("No editor was registered");
  return e ? e->func(handle, cmd, arg) : -1;
}
int mw_editor_reserved() {
  const mw_editor_ops_t* e = impl_or_say("No editor was registered.");
  return e ? e->reserved() : -1;
}

int32_t mw_editor_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  switch (cmd) {
    case MW_EDITOR_REGISTER: {
      auto* rec = reinterpret_cast<const mw_editor_ops_t*>(a);
      int r = rec && rec->init ? rec->init() : -1;
      // The record is published only after its init succeeds, so the direct functions keep
      // refusing calls after a failed first registration.
      if (r != -1) {
        g_impl = rec;
        mw_registry.editors.recs[0] = rec;
        mw_registry.editors.count = 1;
      }
      return r;
    }
    case MW_EDITOR_CREATE:
      return mw_editor_create(reinterpret_cast<const mw_format_ops_t*>(a), static_cast<uint32_t>(b));
    case MW_EDITOR_RELEASE: return mw_editor_release(static_cast<int32_t>(a));
    case MW_EDITOR_SET: return mw_editor_set(static_cast<int32_t>(a), b);
    case MW_EDITOR_GET: return mw_editor_get(static_cast<int32_t>(a), b);
    case MW_EDITOR_RESERVED: return mw_editor_reserved();
    // Here a is the handle and b the argument. cmd is passed on unchanged so that the sync bit
    // reaches quvo_func.
    default: return mw_editor_command(static_cast<int32_t>(a), cmd, b);
  }
}
