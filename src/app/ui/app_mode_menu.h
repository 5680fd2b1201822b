// The mode menu: nine full-screen pages (applications 44-52) in a 3 x 3 grid, each showing its picture
// "Z:\mode_menuNN.jpg"; the arrow keys move to a neighbour page, OK enters the page's mode. And the
// reboot application (54), which restarts the system once it is current.
#pragma once

#include <cstdint>

#include "src/app/app_pref.h"

constexpr int MODE_MENU_FIRST_APP = 44, MODE_MENU_PAGES = 9, REBOOT_APP = 54;
// sys_status: 1 while the player's two pipes are to be told of the page (its command 0xc000020d).
constexpr app_field S_MODE_MENU_PLAYER{0x17, 1};

// The page an arrow key leads to from page 'page' (0-8): left, right, up, down.
enum mode_menu_key { MODE_LEFT, MODE_RIGHT, MODE_UP, MODE_DOWN };
int mode_menu_neighbour(int page, mode_menu_key key);

// Applications 44-52 and 54 take these operations in their records.
void app_mode_menu_install();
