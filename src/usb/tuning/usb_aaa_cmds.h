// The tuning channel's command table, registered with the channel (class 2) at start-up.
#pragma once

void usb_aaa_cmds_init();
