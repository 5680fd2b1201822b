// The records a tuning tool reads and sets through the image layer, in their byte layout on the wire.
// Most image-DSP parameters cannot be read back from the DSP: the layer keeps the last value set (the
// DSP's own start value until then) and sends the setting to the DSP after storing it. Records kept in
// a still and a video copy take a selector: 4 the still copy, any other value the video copy.
#pragma once

#include <cstdint>

constexpr int IMG_TUNE_STILL = 4;
constexpr uint32_t IMG_AAA_PARAM_TABLE_BYTES = 3785, IMG_AAA_WINDOW_TABLE_BYTES = 2048;

// The preview picture's planes as the DSP's message gives them (ARM addresses): the luma plane's rows
// end where the chroma plane (interleaved, half the rows) starts. -1 while the DSP shows none.
struct img_preview_planes_t {
  uint32_t y, uv, pitch, rows;
};
int img_get_preview_planes(img_preview_planes_t* out);
int img_get_sensor_summary(uint8_t out[20]);
// u16 preview width (its pitch), rows, pitch, 0; the sensor's full width and height; zeros.
int img_get_picture_geometry(uint8_t out[32]);
int img_get_lens_info(uint8_t out[10]);   // five u16: [3] and [4] the iris's lower and upper limit
int img_get_aaa_state(uint8_t out[20]);
int img_get_aaa_state_sel(int selector, uint8_t out[20]);
int img_get_aaa_statistics(uint8_t out[2560]);   // -1 (and zeros) before the DSP delivered any
int img_get_aaa_stat_setup(uint8_t out[80]);
int img_set_aaa_stat_setup(const uint8_t rec[80]);
int img_set_wb_from_tile(uint32_t tile);   // 10001: the tiles around the centre
int img_get_vin_offsets(uint8_t out[8]);
int img_set_vin_offsets(const uint8_t rec[8]);
int img_get_bpc_record(uint8_t out[72]);   // byte 0: the correction strength
// The 3A window record is the kernel's lens-shading record of the selector's mode (the still's for 4,
// else the video's): byte 0 marks it on, its last four words the addresses of its four gain tables.
int img_get_aaa_window(int selector, uint8_t out[24]);
// Table n (0-3) of that record, nullptr where it names no table in DRAM.
const uint8_t* img_aaa_window_table(int selector, int n);
// A host's record: its first eight bytes kept with the layer's own four tables (the addresses a host
// sends name nothing the camera writes), which a host then fills (the write table, nullptr without
// memory for them); applied as the mode's lens shading, sent to the DSP when the mode is the kernel's.
// 0, or -1 without the tables' memory or when the shading refuses the record.
int img_set_aaa_window_rec(int selector, const uint8_t rec[24]);
uint8_t* img_aaa_window_write_table(int selector, int n);
int img_apply_aaa_window(int selector);
int img_get_param82b(int selector, uint8_t out[18]);
int img_get_param82c(int selector, uint8_t out[1540]);
int img_get_param82d(int selector, uint8_t out[24]);
// What the sensor-image commands 0xB600082B/C/D and 0xB6000866 were last given, stored as they go.
int img_tune_cmd82b(int selector, const uint8_t rec[18]);
int img_tune_cmd82c(int selector, const uint8_t rec[1540]);
int img_tune_cmd82d(int selector, const uint8_t rec[24]);
int img_get_aaa_param8(uint8_t out[8]);
int img_set_aaa_param8(const uint8_t rec[8]);
int img_get_luma_sharpness(uint8_t out[11]);
int img_set_luma_sharpness_rec(const uint8_t rec[11]);
int img_get_cfa_noise_filter(uint8_t out[10]);
int img_set_cfa_noise_filter_rec(const uint8_t rec[10]);
int img_get_dgain_sat_level(uint16_t* out);
int img_set_dgain_sat_level_value(uint16_t level);
int img_get_chroma_median(uint8_t* out);
int img_set_chroma_median(uint8_t enable);
int img_get_luma_dir_filter(uint8_t* out);
int img_set_luma_dir_filter(uint8_t strength);
int img_get_resampler_bw(uint8_t out[2]);
int img_set_resampler_bw(uint8_t luma, uint8_t chroma);   // each 0-20: stored even when out of range
int img_get_param9(uint8_t out[9]);                       // the CFA leakage filter
// {alpha rr, rb, br, bb, u16 saturation level, u16 threshold k0, u8 k1}: kept, then sent.
int img_set_cfa_leakage_rec(const uint8_t rec[9]);
// The raw-picture description (20 bytes) the raw path takes.
int img_set_raw_pic_desc(const uint8_t rec[20]);
int img_get_raw_pic_desc(uint8_t out[20]);
// The 3A parameter tables 0 and 1 (the first two parameter sets).
uint8_t* aaa_param_table(int table);
// The manual exposure record (shutter index, gain index, iris, digital gain, ...; 14 bytes) for the
// still copy (selector 4) or the video one; -1 while the AE does not take manual values.
int img_set_exposure(int selector, const uint8_t rec[14]);
