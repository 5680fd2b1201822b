// The recorder records the middleware registers at start-up, in its order: movie, sound, PC camera,
// photo, playback capture.
#include "rec.h"
#include "src/mw/mw_neighbours.h"

const mw_recorder_ops_t* const mw_recorder_recs[5] = {&mw_av_recorder_rec, &mw_sound_recorder_rec,
                                                      &mw_pccam_recorder_rec, &mw_photo_recorder_rec,
                                                      &mw_pbcapture_recorder_rec};
