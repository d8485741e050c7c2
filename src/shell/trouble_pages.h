// The shell's own trouble pages: the error page, the offline page and the restarting page,
// addressed beside the start address and shown in a window. Start-up shows them before a till
// session exists; afterwards the session shows them with its own window and start address.
// Any thread: the navigation is handed to the window shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "window/window_shell.h"

namespace tavoro::shell {

// Every byte of the UTF-8 text as %XX with upper-case hexadecimal digits.
std::string encode_every_byte(std::string_view text);

// A pause in whole seconds, rounded up, as the restarting page and the log show it.
long long whole_seconds(std::chrono::milliseconds pause);

void show_error_page(window::Window* window, std::string_view page_origin, std::string_view why,
                     std::string_view detail);
void show_offline_page(window::Window* window, std::string_view page_origin, std::string_view host,
                       std::uint16_t port, std::string_view detail);

// The restarting page's address beside the start address: restarting.html, with the number of
// automatic attempts that failed and the seconds to the next one when there is a pause.
std::string restarting_page_reference(int failed_attempts, std::chrono::milliseconds pause);

// Shows the restarting page; a failure is logged.
void show_restarting_page(window::Window* window, std::string_view page_origin, int failed_attempts,
                          std::chrono::milliseconds pause);

}  // namespace tavoro::shell
