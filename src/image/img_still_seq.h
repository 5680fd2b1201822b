// The least still sequence of image-kernel mode 4 (img_still_seq.cpp).
#pragma once

// One frame of the still mode until the capture is done (sets the kernel's capture_done).
void img_still_least_vsync();
