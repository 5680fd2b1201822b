// The SD card formatter: the layout of a FAT volume on a card (partition start and system area on the
// card's erase-boundary units, so that clusters never straddle one) and the drive-level format entry.
#pragma once

#include <cstdint>

#include "src/storage/fat_format.h"

// The layout of a card of `sectors` sectors. An option text with a first character chooses FAT type
// and cluster size through the FAT formatter's options; "" or null gives the card's default layout.
// device: the driver's device number (3, 4 or 9), kept as the medium kind. 0 or -1 (refused).
int sdprf_format_layout(uint32_t sectors, const char* options, uint16_t device, fat_format_params* p);
// The boundary-unit layout for one FAT type, cluster size and unit (sectors), without the checks.
int sdprf_boundary_layout(uint32_t sectors, uint16_t type, uint16_t spc, uint32_t boundary, fat_format_params* p);
// Sector where the data area (cluster 2) of a layout begins.
uint32_t sdprf_data_start(const fat_format_params* p);
// Lays out and writes a volume through w: zeros over the whole system area from sector 0, then the
// MBR, the boot sectors and the FATs. 0 or -1.
int sdprf_format_medium(uint32_t sectors, const char* options, uint16_t device, const fat_writer* w);

// The disk manager's format operation of driver id (0: drive d, 2: drive l). -1 on a write-protected
// or absent card and on any write failure.
int sdprf_format(int id, void* disk, const uint8_t* param);
// Unmounts the drive, formats the card and lets the driver find its new partition type.
int sdprf2_format_drive(int id, const char* options);
