// The "Recorder Mux Manager": one task that offers every message (DSP frame messages, start and stop
// commands) to every registered mux context through its recorder's mux slot, then gives the DSP back
// the bitstream space all contexts have finished with. Beside it the contexts' pools and slots.
#include "io.h"
#include "rec_mmgr.h"

#include <cstring>

#include "src/dsp/dsp_types.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/mw_util.h"
#include "src/system/mqueue.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"
#include "src/storage/ff.h"

rec_mmgr_t rec_mmgr;
int16_t rec_mmgr_queue_id;

namespace {

constexpr PRI MMGR_PRI = 71;
constexpr SIZE MMGR_STACK = 16 * 1024;
constexpr uint32_t QUEUE_ENTRIES = 128;
// Starting value for the search of the smallest sound count in release_pass. If it is still there
// afterwards, no context had a count to give back.
constexpr uint32_t NO_COUNT = 0xffff;

uint8_t g_stack[MMGR_STACK];

// Callers rely on zeroed memory: the used flags of slots, contexts and records are read without
// having been set first.
void* take(uint32_t size) { return rec_take_cleared(size); }

const bits_info_t* desc_at(int obj, uint32_t n) {
  int64_t a = iavobj_peek_next_frame(obj, n);
  // The 64-bit answer keeps a DRAM address with its top bit set positive, so zero and below can
  // mean that there is no frame.
  if (a <= 0) return nullptr;
  return static_cast<const bits_info_t*>(dram_ptr(static_cast<uint32_t>(a)));
}

// Removes from the head of an object every frame a context marked consumed; answers how many.
uint32_t release_marked(int obj) {
  // Lets callers pass an id that is not set yet, such as the 0 in a freshly cleared sound record.
  if (obj <= 0) return 0;
  uint32_t n = 0;
  while (iavobj_check_avail_desc(obj) > 0) {
    auto* d = const_cast<bits_info_t*>(desc_at(obj, 1));
    // Frames leave strictly from the head. A marked frame behind an unmarked one waits until the
    // one before it is marked too.
    if (!d || d->frame != BITS_INFO_CONSUMED) break;
    // The mark goes before the frame does; left set, it would make the descriptor look consumed if
    // the ring used it again.
    d->frame = 0;
    iavobj_remove_next_frame(obj);
    n++;
  }
  return n;
}

// Gives finished frames back in two ways: by the marks muxers leave on descriptors, and, for sound
// that is counted instead, by the smallest count among the contexts.
void release_pass() {
  bool video_released = false;
  uint32_t smallest = NO_COUNT;
  int audio_obj = 0;
  for (uint32_t s = 0; s < rec_mmgr.slot_count; s++) {
    mmgr_slot_t& sl = rec_mmgr.slots[s];
    // A sound file's muxer marks the frames it wrote, as the ISO muxer marks pictures.
    if (mmgr_sound_ctx_t* snd = sl.used ? mmgr_sound_of(sl.ctx) : nullptr) release_marked(snd->info.audio_obj.id);
    if (!sl.used || !sl.ctx || sl.ctx->type != MW_MEDIA_MOVIE) continue;
    mmgr_movie_ctx_t* m = mmgr_movie_of(sl.ctx);
    if (!m) continue;
    // Once one context's picture object has given frames back, the picture objects of the later
    // slots wait for the next pass.
    if (!video_released && release_marked(m->video_obj) > 0) video_released = true;
    // The ISO muxer marks the sound frames it wrote as it marks pictures; a context that counts
    // them instead gives them back by its count below.
    if (m->audio_obj > 0 && release_marked(m->audio_obj) == 0) {
      audio_obj = m->audio_obj;
      // The slowest context decides, because a sound frame may go only when the contexts counting
      // it are done with it. A count of 0xFFFFFF lies above the starting value and so cannot
      // become the smallest.
      if (m->a_consumed < smallest) smallest = m->a_consumed;
    }
    // These tracks go by marks alone, with no count to fall back on.
    for (int t = 0; t < m->n_tracks && t < 2; t++) release_marked(m->tracks[t].obj);
  }
  if (audio_obj > 0 && smallest != NO_COUNT && smallest != 0xFFFFFF) {
    // With two contexts at counts 5 and 3, three frames are removed and the loop below leaves 2
    // and 0, the frames each is still ahead.
    for (uint32_t i = 0; i < smallest; i++) iavobj_remove_next_frame(audio_obj);
    for (uint32_t s = 0; s < rec_mmgr.slot_count; s++) {
      mmgr_slot_t& sl = rec_mmgr.slots[s];
      mmgr_movie_ctx_t* m = sl.used && sl.ctx && sl.ctx->type == MW_MEDIA_MOVIE ? mmgr_movie_of(sl.ctx) : nullptr;
      // 0xFFFFFF is a special value rather than a count; subtracting from it would turn it into an
      // ordinary number.
      if (m && m->a_consumed != 0xFFFFFF) m->a_consumed -= smallest;
    }
  }
}

// Handles one message at a time: offers it to the used slots in index order, then runs
// release_pass. A mux answer that is negative or has bit 7 set is an error, and 1 from a movie
// context of stream 0 has an effect on stream 1.
void mmgr_task(VP_INT) {
  recorder_set_flags(REC_LOCK_MUX_PRI | REC_LOCK_MUX_SEC | REC_LOCK_MUX_PIC);
  printk("Recorder Mux Manager ready, mbxid = %d", rec_mmgr.queue_id);
  // Set after the lock flags, so whoever sees ready also finds those set.
  rec_mmgr.ready = 1;
  for (;;) {
    uint32_t code = 0, p1 = 0, p2 = 0;
    if (rcv_mqueue(rec_mmgr.queue_id, &code, &p1, &p2) != 0) continue;
    bool error = false;
    for (uint32_t s = 0; s < rec_mmgr.slot_count && !error; s++) {
      mmgr_slot_t& sl = rec_mmgr.slots[s];
      if (!sl.used) continue;
      rec_pipe_t* pipe = rec_pipe(sl.pipe);
      if (!pipe || !pipe->ops->mux) continue;
      int r = pipe->ops->mux(code, p1, static_cast<int>(s));
      if (r < 0 || (r & 0x80)) {
        printk("!!! MMGR TASK: Error %x detected on context %x", static_cast<unsigned>(r & 0xff), s);
        rec_stm_post(REC_EV_MUX_FAIL, 0, sl.pipe);
        // A failed context ends the round: later slots do not get this message, and no space is
        // given back for it.
        error = true;
        break;
      }
      mmgr_movie_ctx_t* m = sl.ctx && sl.ctx->type == MW_MEDIA_MOVIE ? mmgr_movie_of(sl.ctx) : nullptr;
      // Stream 0 answering 1 clears split_at in the movie contexts of stream 1, whichever slots
      // they hold.
      if (r == 1 && m && m->stream_id == 0) {
        for (uint32_t o = 0; o < rec_mmgr.slot_count; o++) {
          mmgr_slot_t& ol = rec_mmgr.slots[o];
          mmgr_movie_ctx_t* om = ol.used && ol.ctx && ol.ctx->type == MW_MEDIA_MOVIE ? mmgr_movie_of(ol.ctx) : nullptr;
          if (om && om->stream_id == 1) om->split_at = 0;
        }
      }
    }
    // Has to follow the whole slot loop: releasing earlier could take a frame away before a later
    // slot's mux has seen it.
    if (!error) release_pass();
    // Tested last, so the contexts are offered the end message too, and the task ends even if one
    // of them failed on it.
    if (code == MMGR_END_TASK) return;
  }
}

}   // namespace

// Must not run while the task lives: it wipes the task's stack and resets the slot table pointer
// and the queue id.
int mw_mmgr_init() {
  memset(g_stack, 0, sizeof g_stack);
  rec_mmgr = rec_mmgr_t{};
  int q = cre_mqueue(QUEUE_ENTRIES);
  if (q <= 0) return -1;
  rec_mmgr.queue_id = static_cast<int16_t>(q);
  rec_mmgr_queue_id = rec_mmgr.queue_id;
  rec_mmgr.slot_count = MMGR_SLOTS;
  rec_mmgr.slots = static_cast<mmgr_slot_t*>(take(sizeof(mmgr_slot_t) * MMGR_SLOTS));
  if (!rec_mmgr.slots) {
    printk("mw_mmgr_init: allocating context of mmgr failed");
    return -1;
  }
  // TA_ACT makes the task ready to run at once, so the queue id, slot count and slot table it
  // reads have to be in place by now.
  T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(mmgr_task), MMGR_PRI, MMGR_STACK, g_stack};
  ER_ID t = acre_tsk(&ct);
  if (t <= 0) return -1;
  rec_mmgr.task_id = t;
  task_set_name(t, "Recorder Mux Manager");
  ff_set_unicode(t, 1);
  return 0;
}

int rec_mmgr_post(uint32_t code, uint32_t param1, uint32_t param2) {
  // The id is 0 until mw_mmgr_init has created the queue, so early messages are refused here.
  if (rec_mmgr.queue_id <= 0) return -1;
  return snd_mqueue(rec_mmgr.queue_id, code, param1, param2);
}

mmgr_pool_t* mmgr_pool_create(uint8_t n_ctx, uint8_t n_movie, uint8_t n_image, uint8_t n_sound) {
  auto* p = static_cast<mmgr_pool_t*>(take(sizeof(mmgr_pool_t)));
  if (!p) {
    printk("mw_mmgr_init: allocating context of mmgr failed");
    return nullptr;
  }
  p->n_ctx = n_ctx;
  p->n_movie = n_movie;
  p->n_image = n_image;
  p->n_sound = n_sound;
  p->ctxs = static_cast<mmgr_ctx_t*>(take(sizeof(mmgr_ctx_t) * n_ctx));
  if (!p->ctxs) {
    printk("mw_mmgr_init: allocating context of mmgr failed");
    return nullptr;
  }
  // A pool without records of a kind (the sound recorder's has contexts and sound records only)
  // takes nothing for them.
  p->movies = n_movie ? static_cast<mmgr_movie_ctx_t*>(take(sizeof(mmgr_movie_ctx_t) * n_movie)) : nullptr;
  if (n_movie && !p->movies) {
    printk("mw_mmgr_init: allocating context of movie failed");
    return nullptr;
  }
  // Each movie record gets its side buffer once, here. mw_mmgr_get_movie_context carries the
  // pointer over when it clears a record for reuse.
  for (int i = 0; i < n_movie; i++) {
    p->movies[i].side_buf = static_cast<uint8_t*>(take(MMGR_SIDE_BUF));
    if (!p->movies[i].side_buf) {
      printk("mw_mmgr_init: allocating context of movie failed");
      return nullptr;
    }
  }
  // mw_mmgr_get_image_context steps through this block by MMGR_IMAGE_RECORD, so the size per
  // record here must not be smaller than that.
  p->images = n_image ? static_cast<uint8_t*>(take(1168u * n_image)) : nullptr;
  if (n_image && !p->images) {
    printk("mw_mmgr_init: allocating context of image failed");
    return nullptr;
  }
  p->sounds = n_sound ? static_cast<uint8_t*>(take(MMGR_SOUND_BYTES * n_sound)) : nullptr;
  if (n_sound && !p->sounds) {
    printk("mw_mmgr_init: allocating context of sound failed");
    return nullptr;
  }
  return p;
}

// Enters a context in the lowest free slot. The index returned is the number the task hands to the
// recorder's mux, and the one mw_mmgr_unmark needs later.
int mw_mmgr_mark(uint8_t rec_id, uint8_t instance, mmgr_ctx_t* ctx) {
  for (uint32_t s = 0; s < rec_mmgr.slot_count; s++) {
    mmgr_slot_t& sl = rec_mmgr.slots[s];
    if (sl.used) continue;
    sl.used = 1;
    sl.pipe = rec_id;
    sl.instance = instance;
    sl.record = ctx->record;
    sl.ctx = ctx;
    return static_cast<int>(s);
  }
  printk("mw_mmgr_mark: too many instances");
  return -1;
}

int mw_mmgr_unmark(uint32_t slot) {
  if (slot >= rec_mmgr.slot_count) {
    printk("mw_mmgr_unmark: the id is incorrect.");
    return -1;
  }
  mmgr_slot_t& sl = rec_mmgr.slots[slot];
  // Cleared first, since the task and mmgr_slot_ctx go by this flag before they look at the
  // context.
  sl.used = 0;
  sl.record = 0;
  sl.ctx = nullptr;
  return 0;
}

namespace {

// A free common context of the pool, cleared and marked used.
mmgr_ctx_t* take_context(mmgr_pool_t* p) {
  for (int i = 0; i < p->n_ctx; i++)
    if (!p->ctxs[i].used) {
      mmgr_ctx_t* ctx = &p->ctxs[i];
      *ctx = mmgr_ctx_t{};
      // From here the context is taken: a caller that fails later has to clear it again, or it is
      // lost to the pool.
      ctx->used = 1;
      ctx->index = static_cast<uint8_t>(i);
      return ctx;
    }
  printk("mw_mmgr_get_context: too many instances");
  return nullptr;
}

}   // namespace

// Takes three things in turn, a common context, a movie record and a mux slot, and undoes the
// earlier ones if a later one cannot be had. req->pool must not be null.
mmgr_ctx_t* mw_mmgr_get_movie_context(const mmgr_ctx_req* req) {
  mmgr_pool_t* p = req->pool;
  mmgr_ctx_t* ctx = take_context(p);
  if (!ctx) return nullptr;
  int rec = -1;
  for (int i = 0; i < p->n_movie && rec < 0; i++)
    if (!p->movie_used[i]) rec = i;
  if (rec < 0) {
    printk("mw_mmgr_get_movie_context: too many instances");
    *ctx = mmgr_ctx_t{};
    return nullptr;
  }
  p->movie_used[rec] = 1;
  mmgr_movie_ctx_t& m = p->movies[rec];
  // Saved across the memset, which would otherwise lose the buffer mmgr_pool_create attached to
  // the record.
  uint8_t* side = m.side_buf;
  memset(static_cast<void*>(&m), 0, sizeof m);
  m.side_buf = side;
  m.info.media_type = MW_MEDIA_MOVIE;
  // mmgr_movie_of accepts a record only with this mark, so it must be set before the slot makes
  // the context visible to the task.
  m.owner_mark = MMGR_OWNER_MARK;
  ctx->type = MW_MEDIA_MOVIE;
  ctx->record = static_cast<uint8_t>(rec);
  ctx->rec = &m;
  ctx->pipe = req->rec_id;
  ctx->pool = p;
  int slot = mw_mmgr_mark(req->rec_id, req->instance, ctx);
  if (slot < 0) {
    printk("mw_mmgr_get_mmgrmgr_context: too many instances");
    p->movie_used[rec] = 0;
    m.owner_mark = 0;
    *ctx = mmgr_ctx_t{};
    return nullptr;
  }
  ctx->slot = static_cast<uint8_t>(slot);
  ctx->instance = req->instance;
  return ctx;
}

// Frees the record, the slot and the context. The context is cleared last because its pool, record
// and slot fields are needed to free the others.
int rel_movie_context(mmgr_ctx_t* ctx) {
  if (!ctx || ctx->type != MW_MEDIA_MOVIE) {
    printk("ctx_type error at rel_movie_context");
    return -1;
  }
  auto* m = static_cast<mmgr_movie_ctx_t*>(ctx->rec);
  ctx->used = 0;
  if (m) m->owner_mark = 0;
  mmgr_pool_t* pool = ctx->pool;
  if (pool && ctx->record < pool->n_movie) pool->movie_used[ctx->record] = 0;
  mw_mmgr_unmark(ctx->slot);
  *ctx = mmgr_ctx_t{};
  return 0;
}

mmgr_ctx_t* mmgr_slot_ctx(int slot) {
  // The sign is tested before the cast, which would turn a negative slot into a huge index.
  if (slot < 0 || static_cast<uint32_t>(slot) >= rec_mmgr.slot_count || !rec_mmgr.slots[slot].used) return nullptr;
  return rec_mmgr.slots[slot].ctx;
}

mmgr_movie_ctx_t* mmgr_movie_of(mmgr_ctx_t* ctx) {
  if (!ctx || ctx->type != MW_MEDIA_MOVIE || !ctx->rec) return nullptr;
  auto* m = static_cast<mmgr_movie_ctx_t*>(ctx->rec);
  // rel_movie_context zeroes the mark, so a record already given back yields nullptr here.
  return m->owner_mark == MMGR_OWNER_MARK ? m : nullptr;
}

mmgr_ctx_t* mw_mmgr_get_image_context(const mmgr_ctx_req* req) {
  mmgr_pool_t* p = req->pool;
  if (!p) return nullptr;
  mmgr_ctx_t* ctx = take_context(p);
  if (!ctx) return nullptr;
  int rec = -1;
  // At most two image records are handed out, even if the pool was created with more.
  for (int i = 0; i < p->n_image && i < 2 && rec < 0; i++)
    if (!p->image_used[i]) rec = i;
  if (rec < 0) {
    printk("mw_mmgr_get_image_context: too many instances");
    *ctx = mmgr_ctx_t{};
    return nullptr;
  }
  // An image context has two parts: the cleared information block cut from p->images, and a small
  // record in image_recs that points to it.
  uint8_t* block = p->images + MMGR_IMAGE_RECORD * static_cast<uint32_t>(rec);
  memset(block, 0, MMGR_IMAGE_RECORD);
  auto* info = reinterpret_cast<mw_image_info_t*>(block);
  info->media_type = MW_MEDIA_IMAGE;
  mmgr_image_ctx_t& m = p->image_recs[rec];
  m = mmgr_image_ctx_t{};
  m.info = info;
  ctx->type = MW_MEDIA_IMAGE;
  ctx->record = static_cast<uint8_t>(rec);
  ctx->rec = &m;
  ctx->pipe = req->rec_id;
  ctx->pool = p;
  ctx->instance = req->instance;
  // The record is taken before the slot: the mux manager may offer the context a message as soon as
  // it is marked.
  p->image_used[rec] = 1;
  int slot = mw_mmgr_mark(req->rec_id, req->instance, ctx);
  if (slot < 0) {
    p->image_used[rec] = 0;
    *ctx = mmgr_ctx_t{};
    return nullptr;
  }
  ctx->slot = static_cast<uint8_t>(slot);
  return ctx;
}

int rel_image_context(mmgr_ctx_t* ctx) {
  if (!ctx || ctx->type != MW_MEDIA_IMAGE) {
    printk("ctx_type error at rel_image_context");
    return -1;
  }
  mmgr_pool_t* pool = ctx->pool;
  // The slot goes first, so the task no longer finds the context through it while the record is
  // being cleared.
  mw_mmgr_unmark(ctx->slot);
  if (pool && ctx->record < 2) {
    pool->image_recs[ctx->record] = mmgr_image_ctx_t{};
    pool->image_used[ctx->record] = 0;
  }
  *ctx = mmgr_ctx_t{};
  return 0;
}

mmgr_image_ctx_t* mmgr_image_of(mmgr_ctx_t* ctx) {
  if (!ctx || !ctx->used || ctx->type != MW_MEDIA_IMAGE || !ctx->rec) return nullptr;
  auto* m = static_cast<mmgr_image_ctx_t*>(ctx->rec);
  // A released image record has been reset and has no info, so it is refused like a wrong type.
  return m->info ? m : nullptr;
}

mmgr_ctx_t* mw_mmgr_get_sound_context(const mmgr_ctx_req* req) {
  mmgr_pool_t* p = req->pool;
  mmgr_ctx_t* ctx = p ? take_context(p) : nullptr;
  if (!ctx) return nullptr;
  int rec = -1;
  for (int i = 0; i < p->n_sound && i < 2 && rec < 0; i++)
    if (!p->sound_used[i]) rec = i;
  if (rec < 0) {
    printk("mw_mmgr_get_sound_context: too many instances");
    *ctx = mmgr_ctx_t{};
    return nullptr;
  }
  auto* r = reinterpret_cast<mmgr_sound_ctx_t*>(p->sounds + MMGR_SOUND_BYTES * static_cast<uint32_t>(rec));
  // Also zeroes the sound object's id, which release_marked skips until a real one is set.
  memset(static_cast<void*>(r), 0, sizeof *r);
  r->info.media_type = MW_MEDIA_SOUND;
  ctx->type = MW_MEDIA_SOUND;
  ctx->record = static_cast<uint8_t>(rec);
  ctx->rec = r;
  ctx->pipe = req->rec_id;
  ctx->pool = p;
  ctx->instance = req->instance;
  p->sound_used[rec] = 1;
  int slot = mw_mmgr_mark(req->rec_id, req->instance, ctx);
  if (slot < 0) {
    printk("mw_mmgr_get_mmgrmgr_context: too many instances");
    p->sound_used[rec] = 0;
    *ctx = mmgr_ctx_t{};
    return nullptr;
  }
  ctx->slot = static_cast<uint8_t>(slot);
  return ctx;
}

int rel_sound_context(mmgr_ctx_t* ctx) {
  if (!ctx || ctx->type != MW_MEDIA_SOUND) {
    printk("ctx_type error at rel_movie_context");
    return -1;
  }
  mmgr_pool_t* pool = ctx->pool;
  mw_mmgr_unmark(ctx->slot);
  // Only the flag is reset; the record's contents stay until mw_mmgr_get_sound_context clears them
  // for the next user.
  if (pool && ctx->record < 2) pool->sound_used[ctx->record] = 0;
  *ctx = mmgr_ctx_t{};
  return 0;
}

mmgr_sound_ctx_t* mmgr_sound_of(mmgr_ctx_t* ctx) {
  // Sound records carry no owner mark, so the context's used flag is what shows that they are
  // still held.
  if (!ctx || !ctx->used || ctx->type != MW_MEDIA_SOUND || !ctx->rec) return nullptr;
  return static_cast<mmgr_sound_ctx_t*>(ctx->rec);
}
