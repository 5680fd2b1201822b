// The list page (application 0x1e) over the sound recordings' list or the music list: their files
// protected or let go one by one.
#pragma once

constexpr int APP_LIST_PAGE = 0x1e;

// The record's handlers installed in the application table.
void app_list_page_install();
