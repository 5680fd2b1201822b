// The device stack's mass-storage class: bulk-only transport with the SCSI commands a host sends
// (TEST UNIT READY, REQUEST SENSE, INQUIRY, READ CAPACITY, READ(10), WRITE(10), MODE SENSE, ...),
// over the drive operations and units the system hands it.
#pragma once

#include <cstdint>

#include "usbd.h"

constexpr int USBD_MSC_UNITS = 14;

// What the status operation reports of a medium.
struct usbd_msc_medium {
  uint32_t sectors;
  uint32_t sector_size;
  uint32_t write_protect;
};

// The six drive operations, each taking the drive number first. read and write return 0 or a
// negative result; status 0 or -1; ready 1 when the drive is usable.
struct usbd_msc_drive_ops {
  int (*read)(uint32_t drive, uint8_t* buf, uint32_t first, uint32_t count);
  int (*write)(uint32_t drive, const uint8_t* buf, uint32_t first, uint32_t count);
  int (*status)(uint32_t drive, usbd_msc_medium* medium);
  int (*ready)(uint32_t drive);
  int (*lock)();
  int (*unlock)();
};

// A logical unit. Attribute bit 0, and bits 1-2 (together): the medium is removable (the inquiry's RMB
// bit). The host may not write a medium whose status reports it write-protected.
struct usbd_msc_unit {
  uint32_t drive;
  const char* name;
  const char* vendor;
  const char* product;
  const char* revision;
  const char* extra;
  uint32_t attr12;
  uint32_t attr0;
};

// Unit status word bits (usbd_msc_lun_state).
constexpr uint32_t USBD_MSC_LUN_LISTED = 1u << 0;
constexpr uint32_t USBD_MSC_LUN_READY = 1u << 1;
constexpr uint32_t USBD_MSC_LUN_PREVENT = 1u << 2;
constexpr uint32_t USBD_MSC_LUN_WRITTEN = 1u << 3;

void usbd_msc_set_drive_ops(const usbd_msc_drive_ops* ops);
// The hook that fills the class's descriptor set (identity and strings) before it is registered.
void usbd_msc_set_descriptor_hook(int (*fill)(usbd_desc_set* set));
int usbd_msc_add_unit(const usbd_msc_unit* unit);
int usbd_msc_remove_unit(uint32_t drive);
int usbd_msc_start();
int usbd_msc_stop();
uint32_t usbd_msc_lun_state(uint32_t drive);
void usbd_msc_lun_info(uint32_t drive, uint32_t words[2]);   // sectors, sector size
// The class's default descriptor set (high and full speed), which the fill hook completes.
usbd_desc_set* usbd_msc_descriptors();
