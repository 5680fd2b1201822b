// Two services of the recorder on the live picture: the "Preview YUV Processor", a task that hands
// each new preview picture to the processing functions registered with it while the DSP encodes video
// (they may draw into it or look at it) and writes the cache back over the picture; and the still
// quality selection, the default still-request function, which picks a capture's JPEG quality from
// the scene's statistics and a size budget.
#include "rec_preview.h"

#include <cstring>

#include "io.h"
#include "rec.h"
#include "src/dsp/dsp_msg.h"
#include "src/mw/mw_display.h"
#include "src/mw/mw_neighbours.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"

rec_preview_proc_t rec_preview_proc;

namespace {

constexpr PRI PREVIEW_PRI = 103;
constexpr SIZE PREVIEW_STACK = 16 * 1024;
constexpr uint32_t SYS_WAIT_FRAMES = 0xB0000024, DISPLAY_VOUT_CONFIG = 0xB700001D;
constexpr RELTIM IDLE_MS = 1000;

alignas(16) uint8_t g_stack[PREVIEW_STACK];

void preview_task(VP_INT) {
  rec_preview_proc_t& P = rec_preview_proc;
  for (;;) {
    int r = 1;
    loc_mtx(P.mutex);
    bool any = P.any_enabled != 0;
    unl_mtx(P.mutex);
    // The wait for a frame is made outside the mutex, so that an enable never waits a frame for it.
    if (any)
      r = QMP_system_cmd(SYS_WAIT_FRAMES, 1, 1000);
    else
      dly_tsk(IDLE_MS);
    P.wakes++;
    if (r != 0 || dsp_get_op_mode() != 0 || dsp_get_enc_op_mode() != 1) continue;
    rec_preview_picture_t& pic = P.picture;
    dsp_get_preview_pic_info(&pic.y, &pic.uv, &pic.pitch);
    d1_vout_t v{};
    if (mw_display_func(DISPLAY_VOUT_CONFIG, 0, reinterpret_cast<uintptr_t>(&v)) == 0) {
      pic.width = v.width;
      pic.height = v.height;
    }
    if (!pic.y || pic.y == DSP_NO_ADDR || !pic.uv || pic.uv == DSP_NO_ADDR) continue;
    // The DSP names its planes by its own addresses: the functions and the cache take the ARM's.
    pic.y = arm_addr(pic.y);
    pic.uv = arm_addr(pic.uv);
    loc_mtx(P.mutex);
    for (int s = 0; s < REC_PREVIEW_SLOTS; s++)
      if (P.enabled[s] && P.procs[s] && P.procs[s]->fn) {
        P.procs[s]->fn(&pic);
        P.calls++;
      }
    cache_clean_range(dram_ptr(pic.y), pic.pitch * pic.height * 2);
    unl_mtx(P.mutex);
  }
}

// The still quality tables: qualities and the key thresholds they begin at.
constexpr uint8_t QUALITY[12] = {50, 55, 60, 65, 70, 75, 80, 85, 90, 95, 97, 100};
constexpr uint16_t THRESHOLD[12] = {444, 481, 517, 562, 623, 704, 817, 1024, 1340, 1951, 2662, 3372};
uint8_t g_quality[12];
uint16_t g_threshold[12];

constexpr uint32_t SENSOR_AF_TILES = 0xB600087D, SENSOR_VIN_INFO = 0xB6000812;
constexpr int STATS_POLLS = 60;
constexpr RELTIM STATS_POLL_MS = 10;

}   // namespace

int quvo_preview_proc_init() {
  rec_preview_proc_t& P = rec_preview_proc;
  P = rec_preview_proc_t{};
  memset(g_stack, 0, sizeof g_stack);
  T_CMTX cm{TA_TFIFO, 0};
  ER_ID m = acre_mtx(&cm);
  if (m <= 0)
    printk("G_preview_proc can't create mutex");
  else
    P.mutex = static_cast<ID>(m);
  T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(preview_task), PREVIEW_PRI, PREVIEW_STACK, g_stack};
  ER_ID t = acre_tsk(&ct);
  if (t > 0) {
    P.task = static_cast<ID>(t);
    task_set_name(t, "Preview YUV Processor");
  }
  return 0;
}

int quvo_preview_proc_register(uintptr_t record) {
  rec_preview_proc_t& P = rec_preview_proc;
  auto* r = reinterpret_cast<const rec_preview_reg_t*>(record);
  int answer = -1;
  if (!r) {
    printk("quvo_preview_proc_register: impl == NULL.");
  } else {
    for (int s = 0; s < REC_PREVIEW_SLOTS && answer < 0; s++)
      if (!P.procs[s]) {
        P.procs[s] = r;
        answer = s;
      }
    if (answer < 0) printk("quvo_preview_proc_register: too many postproc functions.");
  }
  printk("quvo_preview_proc_register %d %x", answer, static_cast<unsigned>(record));
  return answer;
}

int quvo_preview_proc_enable(uint32_t slot, uint32_t on) {
  rec_preview_proc_t& P = rec_preview_proc;
  if (slot >= REC_PREVIEW_SLOTS) return -1;
  loc_mtx(P.mutex);
  P.enabled[slot] = static_cast<uint8_t>(on);
  P.any_enabled = 0;
  for (uint8_t e : P.enabled)
    if (e == 1) P.any_enabled = 1;
  unl_mtx(P.mutex);
  return 0;
}

uint32_t rec_still_activity_map(uint32_t activity) {
  if (activity > 28) return 5578 + ((activity - 28) * 3424 + 44) / 88;
  return 5578 - ((28 - activity) * 3424 + 44) / 88;
}

uint8_t rec_still_quality_of_key(uint16_t key) {
  for (int i = 0; i < 12; i++) {
    if (THRESHOLD[i] < key) continue;
    if (i == 0) return QUALITY[0];
    uint32_t t1 = THRESHOLD[i], t0 = THRESHOLD[i - 1], q1 = QUALITY[i], q0 = QUALITY[i - 1];
    return static_cast<uint8_t>(q1 - ((t1 - key) * (q1 - q0) + (t1 - t0) / 2) / (t1 - t0));
  }
  return 100;
}

uint8_t rec_still_quality_pick(uint32_t budget, const uint16_t* values, uint32_t count, uint32_t width, uint32_t height,
                               uint8_t table_quality) {
  // Without statistics or a picture size there is nothing to divide by: the picture keeps its
  // table's quality.
  if (!values || count == 0 || width == 0 || height == 0) return table_quality;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < count; i++) sum += values[i];
  uint32_t activity = static_cast<uint32_t>(uint64_t{sum / count} * 1024 / width * 1024 / height);
  uint32_t mapped = rec_still_activity_map(activity);
  if (mapped == 0) return table_quality;
  auto key = static_cast<uint16_t>(uint64_t{budget} * 1024 / mapped);
  return rec_still_quality_of_key(key);
}

int rec_still_quality_default(uint32_t budget, uint8_t* quality, uint8_t* count, uint8_t** table) {
  memcpy(g_quality, QUALITY, sizeof g_quality);
  memcpy(g_threshold, THRESHOLD, sizeof g_threshold);
  rec_af_tiles_t tiles{};
  bool have = false;
  for (int i = 0; i < STATS_POLLS; i++) {
    have = mw_sensorimg_func(SENSOR_AF_TILES, reinterpret_cast<uintptr_t>(&tiles), 0) == 0;
    if (!have || tiles.values[0] != 0) break;
    dly_tsk(STATS_POLL_MS);
  }
  uint8_t vin[32] = {};
  uint16_t w = 0, h = 0;
  if (mw_sensorimg_func(SENSOR_VIN_INFO, reinterpret_cast<uintptr_t>(vin), 0) == 0) {
    memcpy(&w, vin + 8, 2);
    memcpy(&h, vin + 10, 2);
  }
  uint32_t n = have ? (tiles.count > 40 ? 40u : tiles.count) : 0;
  uint8_t q = rec_still_quality_pick(budget, tiles.values, n, w, h, quality ? *quality : 85);
  if (quality) *quality = q;
  if (count) *count = 12;
  if (table) *table = g_quality;
  return 0;
}
