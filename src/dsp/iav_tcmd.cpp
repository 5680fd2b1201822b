/*
 * Serves a console command that shows DSP interface state, switches message tracing and saves the
 * message log to a file. One handler compares the first argument with its known words and either
 * calls a printing function or sets a switch. Object words become a table index, which leads
 * through the stream kind to the object bound to it. The log is copied out under a CPU lock before
 * any file work, so the file is written from a snapshot. Registration has to run before the shell
 * can reach the handler.
 */
#include "iav_tcmd.h"

#include <cstring>

#include "dsp_cmd.h"
#include "dsp_cmdq.h"
#include "dsp_core.h"
#include "dsp_msg.h"
#include "iav_obj.h"
#include "src/shell/quvsh.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

namespace {

void usage(quvsh_env* env, const char* name) {
  static const char* const LINES[] = {
      "\tvid_enc - information of video encode object\n",
      "\tvid_dec - information of video decode object\n",
      "\taud_enc - information of audio encode object\n",
      "\taud_dec - information of audio decode object\n",
      "\tpic_enc - information of picture encode object\n",
      "\tpic_dec - information of picture decode object\n",
      "\traw_enc - information of raw encode object\n",
      "\tdsp_info- dsp init data\n",
      "\tdsp_ver- dsp ucode version\n",
      "\tdsp_msg - dsp message\n",
      "\tvout_info - vout dsp data\n",
      "\tdsp_cmd [on/off]  - enable/disable dsp command message\n",
      "\tidsp_cmd [on/off] - enable/disable idsp command message\n",
      "\tvdsp [on/off] - enable/disable vdsp message\n",
      "\tcmd_dbg [on/off] - enable/disable command debug message\n",
      "\tiavmsginit - init iav dump message\n",
      "\tiav_dump [path_file_name] - dump iav debug message to file\n",
  };
  quvsh_printf(env, "Usage: %s [info] op\n", name);
  quvsh_printf(env, "\tvalid ops:\n");
  for (const char* l : LINES) quvsh_printf(env, "%s", l);
}

// Runs parallel to OBJ_KINDS, and the index is the op given to iav_print_obj_info: "aud_enc" is op
// 2, which selects IAV_AUDIO_ENC (1). The order matters because that function treats even ops as
// encoders and op 6 as the raw one.
const char* const OBJ_OPS[] = {"vid_enc", "vid_dec", "aud_enc", "aud_dec", "pic_enc", "pic_dec", "raw_enc"};
const int OBJ_KINDS[] = {IAV_VIDEO_ENC,   IAV_VIDEO_DEC,   IAV_AUDIO_ENC, IAV_AUDIO_DEC,
                         IAV_PICTURE_ENC, IAV_PICTURE_DEC, IAV_RAW_ENC};

// 1 on, 0 off, -1 neither.
int on_off(const char* word) {
  // The word is null when the user left the argument out.
  if (!word) return -1;
  if (strcmp(word, "on") == 0) return 1;
  if (strcmp(word, "off") == 0) return 0;
  return -1;
}

}   // namespace

// Takes an index into OBJ_KINDS, not a stream kind; other values are ignored.
void iav_print_obj_info(int op) {
  if (op < 0 || op > 6) return;
  int kind = OBJ_KINDS[op];
  // A kind with nothing bound yields id 0, which ends in the error below.
  const iav_obj_t* o = iavobj_get(iav_bound_obj(kind));
  if (!o) {
    printk("ERR: iavobj not exist");
    return;
  }
  // Stays all zero when the kind has no slot.
  iav_sync_param_t sync{};
  if (op <= 5 && iav_sync_slot(kind)) {
    // The slot is copied with the CPU locked so its fields belong together, and the printing
    // happens after the lock is released.
    loc_cpu();
    sync = *iav_sync_slot(kind);
    unl_cpu();
  }
  printk("Iavobj: ");
  printk("id \t\t= 0x%X", static_cast<unsigned>(o->id));
  printk("Bit buf len   \t= 0x%X", static_cast<unsigned>(o->bits_len));
  printk("Bit buf base  \t= 0x%X", static_cast<unsigned>(o->bits_base));
  printk("Bit buf lim   \t= 0x%X", static_cast<unsigned>(o->bits_limit));
  printk("Bit buf wp    \t= 0x%X", static_cast<unsigned>(o->bits_wp));
  printk("Bit buf rp    \t= 0x%X", static_cast<unsigned>(o->bits_rp));
  // Unsaved data is asked for on encoders only. The result is 64 bits wide so that a negative
  // error stays distinct from a large size.
  if (op == 0 || op == 2 || op == 4 || op == 6) {
    int64_t unsaved = iavobj_check_unsaved_size(static_cast<int>(o->id));
    if (unsaved < 0)
      printk("ERR: check unsaved encoded data size API");
    else
      printk("Unsaved_encoded_data_size = 0x%x", static_cast<unsigned>(unsaved));
  }
  printk("Desc buf len  \t= 0x%X", static_cast<unsigned>(o->desc_len));
  printk("Desc buf base \t= 0x%X", static_cast<unsigned>(o->desc_base));
  printk("Desc buf lim \t= 0x%X", static_cast<unsigned>(o->desc_limit));
  printk("Desc buf wp   \t= 0x%X", static_cast<unsigned>(o->desc_wp));
  printk("Desc buf rp   \t= 0x%X", static_cast<unsigned>(o->desc_rp));
  printk("total_desc_count= 0x%X", static_cast<unsigned>(o->total_desc));
  printk("avail_desc_count= 0x%X", static_cast<unsigned>(o->avail_desc_count));
  // Raw encode stops here, as its slot was not copied above.
  if (op > 5) return;
  printk("Sync parameters: ");
  printk("frame_thres's mail box ID  = 0x%X", static_cast<unsigned>(sync.frame_queue));
  printk("frame_thres's frames  = %d", static_cast<int>(sync.frame_thres));
  printk("mem_runout's  mail box ID  = 0x%X", static_cast<unsigned>(sync.mem_queue));
  // Any type other than IAV_MEM_DESC, including the zero of an unset slot, prints as the bitstream
  // type.
  printk("mem_runout's  type: %s", sync.mem_type == IAV_MEM_DESC ? "TYPE_DESC_BUF_NUM" : "TYPE_BITS_BUF_SIZE");
  printk("mem_runout's  param: 0x%x", static_cast<unsigned>(sync.mem_thres));
}

int iav_dump(const char* path) {
  if (!path) {
    printk("no path_file_name");
    return -1;
  }
  if (!iav_msg.base) {
    printk("iav_dump not enabled");
    return -1;
  }
  if (iav_msg.count == 0) {
    printk("no iav msg to dump");
    return -1;
  }
  // Static, to keep a log-sized buffer off the calling task's stack.
  static uint8_t copy[IAV_LOG_SIZE];
  uint32_t n;
  loc_cpu();
  n = iav_msg.count;
  // At this count the ring is full and its oldest byte is at wp. The tail goes first, then the
  // part from base, giving oldest-to-newest order. In a ring of 100 bytes with wp at 30 and last
  // at 99, the tail is 70 bytes and 30 follow from base.
  if (n >= IAV_LOG_SIZE) {
    uint32_t tail = static_cast<uint32_t>(iav_msg.last - iav_msg.wp + 1);
    memcpy(copy, iav_msg.wp, tail);
    memcpy(copy + tail, iav_msg.base, IAV_LOG_SIZE - tail);
    n = IAV_LOG_SIZE;
  } else {
    memcpy(copy, iav_msg.base, n);
  }
  unl_cpu();
  FF_FILE* f = ff_fopen(path, "w");
  if (!f) {
    printk("%s file open failed", path);
    return -1;
  }
  // A card that fills up or goes away leaves a short file: it must not pass for the whole log.
  bool written = ff_fwrite(copy, 1, n, f) == static_cast<int64_t>(n);
  // Closed even after a short write, and a failed close also counts as a failed dump.
  bool closed = ff_fclose(f) == 0;
  if (!written || !closed) {
    printk("%s file write failed", path);
    return -1;
  }
  printk("iav msg %s dump ok", path);
  return 0;
}

// Returning 0 means the word was recognised, not that the operation succeeded; iav_dump reports
// its own errors through printk.
int t_iavinfo_main(quvsh_env* env, int argc, char** argv) {
  if (argc < 2) {
    usage(env, argv[0]);
    return -1;
  }
  const char* op = argv[1];
  const char* arg = argc > 2 ? argv[2] : nullptr;
  for (int i = 0; i < 7; i++)
    if (strcmp(op, OBJ_OPS[i]) == 0) {
      iav_print_obj_info(i);
      return 0;
    }
  if (strcmp(op, "dsp_info") == 0)
    dsp_print_init_data();
  else if (strcmp(op, "dsp_ver") == 0)
    dsp_get_ucode_version(nullptr);
  else if (strcmp(op, "dsp_msg") == 0)
    iav_print_status();
  else if (strcmp(op, "vout0_info") == 0 || strcmp(op, "vout_info") == 0)
    dsp_vout_print(0);
  else if (strcmp(op, "vout1_info") == 0)
    dsp_vout_print(1);
  else if (strcmp(op, "def_cmd") == 0)
    dsp_print_default_cmds();
  else if (strcmp(op, "iavmsginit") == 0)
    iav_log_init();
  else if (strcmp(op, "iav_dump") == 0)
    iav_dump(arg);
  else {
    // Every word not matched above lands here and needs on or off, so an operation without a
    // switch must be tested before this branch.
    int sw = on_off(arg);
    if (sw < 0) {
      usage(env, argv[0]);
      return -1;
    }
    if (strcmp(op, "dsp_cmd") == 0)
      dsp_cmd_log_enable(sw);
    else if (strcmp(op, "idsp_cmd") == 0)
      dsp_cmd_trace_enable(sw);
    else if (strcmp(op, "vdsp") == 0)
      iav_msg.vdsp_on = static_cast<uint8_t>(sw);
    else if (strcmp(op, "cmd_dbg") == 0)
      iav_msg.cmd_dbg_on = static_cast<uint8_t>(sw);
    else {
      usage(env, argv[0]);
      return -1;
    }
  }
  return 0;
}

void iav_tcmd_init() { quvsh_t_cmd_bind("iavinfo", t_iavinfo_main); }
