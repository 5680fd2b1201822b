// The "t hdmi" test command (the HDMI output and its CEC test menu at the console).
#pragma once

void hdmi_tcmd_init();
