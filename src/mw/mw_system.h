// The system module (command byte 0xB0): memory-pool blocks, waits for the DSP's interrupts, time,
// drive and file queries, the FAT cluster-link buffer, the host-message callback and DSP utilities,
// behind QMP_system_cmd; beside it the direct functions the applications call (USB class control,
// DSP boot and mode switch, reboot).
#pragma once

#include <cstdint>

#include "mw.h"
#include "src/drivers/soc/calendar.h"
#include "src/storage/ff.h"

// Start-up (mw_init steps 3 and 4).
void mw_system_take_startup_mode();
void mw_system_init();

// Lines of the DSP's interrupts whose counts the waits follow.
constexpr uint32_t MW_IRQ_LINE1 = 1;   // decode frame, video output 0
constexpr uint32_t MW_IRQ_LINE2 = 2;   // auxiliary
constexpr uint32_t MW_IRQ_LINE3 = 3;   // encode frame

// Direct functions.
int mw_get_file_size(const char16_t* path);
int mw_fsi_sync(int slot);
int mw_enable_clink(FF_FILE* file, uint32_t interval);
int mw_release_clink(FF_FILE* file);
int mw_dump_dsp_log();
int mw_set_hmsg_callback(mw_hmsg_fn fn);
int mw_call_hmsg_callback(hmsg_code_t code);
int mw_dsp_boot_mode(int mode);   // 0 encode, 1 decode: boots the DSP or switches its mode
int mw_dsp_hang_check();
void mw_reboot();
// The boot loader's USB-download switch in the flash's device record; 0, or -1 when the partition
// table cannot be read or written.
int mw_set_usbdl_mode(uint8_t value);
// Programs the firmware file at path (kind 0x40000: programmer flag 0, else 12) and posts 0x40060000
// on success or 0x40060001 on failure; a positive result is only printed. Answers the result.
int mw_firmware_update(uint32_t kind, const char16_t* path);

// USB class control: one class at a time.
int mw_usb_start_msc_class();
int mw_usb_start_aaa_class();
int mw_usb_start_class3();
int mw_usb_start_class4();
int mw_usb_start_class5();
int mw_usb_start_class6();
int mw_usb_start_class7();
int mw_usb_stop_class();
int mw_usb_get_class();
int mw_usb_set_strings_class1(const void* strings);
int mw_usb_set_strings_class4(const void* strings);
int mw_usb_set_strings_class7(const void* strings);
int mw_usb_soft_disconnect();
int mw_usb_is_connected();
int mw_usb_is_started();
int mw_usb_get_cable_state();
int mw_usb_set_driver_mode(int value);
int mw_usb_get_driver_mode();
int mw_usb_msc_mount_mask(uint32_t mask);
uint32_t mw_usb_msc_mounted_mask();
int mw_usb_msc_mount(uint32_t unit);
int mw_usb_msc_unmount(uint32_t unit);
int mw_usb_msc_unmount_all();
int mw_usb_msc_set_inquiry(uint32_t unit, const char* vendor, const char* product, const char* revision);
int mw_usb_msc_set_inquiry_rec(uint32_t unit, const void* record);
int mw_usb_msc_get_unit_info(uint32_t unit, uint32_t out[3]);
int mw_usb_msc_set_flag2(uint32_t unit, uint32_t value);
int mw_usb_class_set8(uint32_t unit, uint32_t value);
int mw_usb_msc_set_flag0(uint32_t unit, uint32_t value);
int mw_usb_msc_set_media(uint32_t unit);
int mw_usb_msc_clr_media(uint32_t unit);
// The USB stack's own settings and queries, passed through unchanged with the stack's result.
int mw_usb_stack_call1();
int mw_usb_stack_call2();
int mw_usb_stack_call3();
int mw_usb_stack_call4(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f);
int mw_usb_stack_call5();
int mw_usb_stack_call6();
int mw_usb_stack_call7();
int mw_usb_stack_call8();
int mw_usb_stack_call9();
int mw_usb_stack_call10();
int mw_usb_stack_call11();
int mw_usb_stack_call12();
int mw_usb_stack_call13();
