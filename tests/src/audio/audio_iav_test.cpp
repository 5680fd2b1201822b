// The DSP interface's audio requests on the real audio layer, not a stand-in: the layer registers its
// operations when its tasks start, and the requests reach the encoder and decoder tasks as the recorder
// and the players use them. A tone recorded through setup_audio_encode, start_audio_encode and
// stop_audio_encode comes out of the audio-encode object as AAC that ffmpeg decodes to the tone.
#include <gtest/gtest.h>

#include <climits>

#include "audio_fixture.h"
#include "src/audio/audio.h"
#include "src/dsp/iav_audio.h"
#include "src/dsp/iav_obj.h"

namespace {

constexpr uint32_t FRAMES = 60;   // about 1.3 s of 1024-sample frames at 48 kHz

struct iav_recording {
  int odd = 0, setup = -1, start = -1, stop = -1, dec = -1, out = -1, rate_r = -1;
  uint8_t enc_before = 0xff, enc_running = 0xff, enc_after = 0xff, dec_type = 0;
  bool enc_bound = false, dec_bound = false, saw_end = false;
  uint32_t frame_size = 0, slots = 0, rate = 0;
  std::vector<audio_frame> frames;
};
iav_recording* g_r = new iav_recording;

void iav_record_body() {
  iav_recording& r = *g_r;
  r.frame_size = audio_get_enc_frame_size(AUDIO_FMT_AAC);
  audio_enc_cfg c{};
  c.format = AUDIO_FMT_AAC;
  c.rate = 48000;
  c.channels = 2;
  c.notify = 1;
  c.aac_transport = 1;   // ADTS
  c.notify_frames = 1000;
  // An object that holds no whole number of frames is refused before the encoder is touched.
  int odd = iavobj_create(r.frame_size * 64 + 100, 64 * 16);
  c.iav_obj = static_cast<uint32_t>(odd);
  audio_encode_setup_req bad{0, AUDIO_FMT_AAC, odd, &c};
  r.odd = setup_audio_encode(&bad);
  audio_enc_get_state(&r.enc_before);
  int obj = iavobj_create(r.frame_size * 64, 64 * 16);
  c.iav_obj = static_cast<uint32_t>(obj);
  audio_encode_setup_req req{0, AUDIO_FMT_AAC, obj, &c};
  r.setup = setup_audio_encode(&req);
  r.enc_bound = iav_bound_obj(IAV_AUDIO_ENC) == obj;
  audio_record_wait_idle();
  r.start = start_audio_encode();
  audio_record_wait_running();
  audio_enc_get_state(&r.enc_running);
  audio_take_frames(obj, &r.frames, FRAMES, INT_MAX);
  r.stop = stop_audio_encode();
  r.saw_end = audio_take_frames(obj, &r.frames, 0, 200);
  audio_record_wait_idle();
  audio_record_stop();
  audio_enc_get_state(&r.enc_after);
  // The decode side: the decoder's frame step and the object bound, the player's configuration taken.
  int dobj = iavobj_create(0x10000, 0x400);
  audio_dec_cfg d = audio_play_cfg(AUDIO_FMT_AAC, dobj, 1);
  audio_decode_setup_req dreq{AUDIO_FMT_AAC, 1, dobj, &d};
  r.dec = setup_audio_decode(&dreq);
  r.dec_bound = iav_bound_obj(IAV_AUDIO_DEC) == dobj;
  r.dec_type = iav_audio_decode_type();
  r.rate_r = audio_out_rate(&r.rate);
  r.out = stop_audio_output();
}

TEST(AudioIav, TheRealAudioLayerRecordsThroughTheIavRequests) {
  *g_r = iav_recording{};
  audio_fixture_options o;
  o.mic = "tone:1000";
  audio_fixture_boot(iav_record_body, o);
  drv_run_ms(FRAMES * 1024 * 1000 / 48000 + 3000);
  const iav_recording& r = *g_r;
  ASSERT_GT(r.frame_size, 0u);
  EXPECT_EQ(r.odd, -1) << "a buffer of no whole number of frames";
  EXPECT_EQ(r.enc_before, 0) << "the refused set-up left the encoder idle";
  EXPECT_EQ(r.setup, 0);
  EXPECT_TRUE(r.enc_bound);
  EXPECT_EQ(r.start, 0);
  EXPECT_EQ(r.enc_running, 2) << "the encoder task runs";
  EXPECT_EQ(r.stop, 0);
  EXPECT_TRUE(r.saw_end) << "the stop ends the stream with its end descriptor";
  EXPECT_EQ(r.enc_after, 0);
  ASSERT_GE(r.frames.size(), FRAMES);
  for (size_t i = 0; i < r.frames.size(); i++) {
    ASSERT_EQ(r.frames[i].number, i + 1) << "descriptors number the frames from 1";
    ASSERT_LE(r.frames[i].bytes.size(), r.frame_size) << "frame " << i << " within the frame step";
    ASSERT_EQ(r.frames[i].bytes[0], 0xff) << "an ADTS header opens frame " << i;
  }
  EXPECT_EQ(r.dec, 0);
  EXPECT_TRUE(r.dec_bound);
  EXPECT_EQ(r.dec_type, 1);
  EXPECT_EQ(r.rate_r, 0) << "the layer answers the output configuration";
  EXPECT_EQ(r.out, 0);

  // ffmpeg reads the frames as AAC and decodes the tone.
  std::string dir = audio_temp_dir(), aac = dir + "/iav.aac", pcm = dir + "/iav.raw";
  std::vector<uint8_t> bytes;
  for (const audio_frame& f : r.frames) bytes.insert(bytes.end(), f.bytes.begin(), f.bytes.end());
  audio_write_file(aac, bytes);
  EXPECT_EQ(audio_run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " + aac),
            "aac,48000,2\n");
  EXPECT_EQ(audio_run("ffmpeg -v error -xerror -i " + aac + " -f s16le -y " + pcm), "");
  std::vector<int16_t> samples = audio_read_s16(pcm);
  audio_run("rm -rf " + dir);
  ASSERT_GT(samples.size(), size_t{48000});
  samples.resize(samples.size() - 4800 * 2);   // the stop fades out its last frames
  tone_reading t = audio_read_tone(samples, 2, 0, 48000, 4800);
  EXPECT_NEAR(t.hz, 1000.0, 1.0);
  EXPECT_NEAR(t.rms_db, -9.03, 0.5);
}

}   // namespace
