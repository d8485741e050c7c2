// A stand-in for tavoro_pos_desktop.exe in the Windows installer's tests, packed in its place.
// It claims the single instance exactly as the program does (the mutex the installer waits
// for), appends how it was started to stand-in-starts.txt in the data folder, and then obeys
// stand-in-command.txt there, polled every 50 ms:
//   "install PATH"  starts PATH through the shell's own installer start, as the till page's
//                   update_restart does, and ends at once
//   "quit-with-update VERSION PATH"
//                   quits as the till page's app_quit does with VERSION's installer PATH
//                   pending: starts it and ends, unless an earlier installer of VERSION gave up
//                   (update-failed beside the version folders); then it writes "quit without
//                   installing VERSION" and ends
//   "quit"          ends
// A second start hands over to the running one and ends, as the program does. A version that
// does not come up: with a file "broken" beside it, it ends at once with 5.
//   tavoro_pos_desktop.exe [ARG...]
// Or, to make an installation fail halfway:
//   tavoro_pos_desktop.exe --hold FILE   creates FILE and keeps it open, shared with no one,
//                                        until killed (FILE.held says when it is)
// Or, as a virus scanner that reads each new file:
//   tavoro_pos_desktop.exe --scan FILE   waits for FILE to appear and keeps it open for
//                                        reading, shared for reading and writing but not for
//                                        deleting or renaming, until killed
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>

#include "config/app_config.h"
#include "platform/paths.h"
#include "update/install.h"
#include "window/single_instance.h"

using namespace tavoro;
namespace fs = std::filesystem;

namespace {

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr, nullptr);
  return result;
}

void append_line(const fs::path& file, const std::string& line) {
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << line << '\n';
}

int hold(const fs::path& file) {
  std::error_code ignored;
  fs::create_directories(file.parent_path(), ignored);
  const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 3;
  append_line(fs::path(file).concat(L".held"), "held");
  ::Sleep(INFINITE);
  return 0;
}

int scan(const fs::path& file) {
  for (;;) {
    const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
    if (handle != INVALID_HANDLE_VALUE) break;
    ::Sleep(2);
  }
  ::Sleep(INFINITE);
  return 0;
}

// Runs the installer as update_restart does; true when it started (the program then ends).
bool install(const fs::path& installer) {
  update::PendingUpdateSlot slot;
  slot.store(update::DownloadedUpdate{"stand-in", installer, true});
  bool ending = false;
  const bool started =
      update::install_update(&slot, update::InstallHooks{.stop_server_and_exit = [&] { ending = true; }});
  return started && ending;
}

// Quits as app_quit does with `version`'s installer pending, in a slot that knows what an
// earlier installer left; true when the installer was started.
bool quit_with_update(const fs::path& resource_folder, std::string version, const fs::path& installer) {
  const auto slot = update::make_pending_update_slot(resource_folder);
  slot->store(update::DownloadedUpdate{std::move(version), installer, true});
  return update::install_update(slot.get(), update::InstallHooks{.stop_server_and_exit = [] {}});
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring_view(argv[1]) == L"--hold") return hold(argv[2]);
  if (argc == 3 && std::wstring_view(argv[1]) == L"--scan") return scan(argv[2]);
  const fs::path resource_folder = platform::executable_folder().value_or(fs::path());
  if (fs::exists(resource_folder / "broken")) return 5;

  auto root = platform::user_data_root();
  auto folder = window::instance_folder();
  if (!root || !folder) return 2;
  const fs::path data = *root / std::string(config::identifier);
  std::error_code ignored;
  fs::create_directories(data, ignored);

  auto claim = window::claim_instance(*folder, config::identifier);
  if (!claim) return 4;
  if (std::holds_alternative<window::HandedOver>(*claim)) {
    append_line(data / "stand-in-starts.txt", "handed over");
    return 0;
  }

  std::string line = utf8(resource_folder.native());
  for (int i = 1; i < argc; ++i) line += " " + utf8(argv[i]);
  append_line(data / "stand-in-starts.txt", line);

  auto& slot = std::get<window::InstanceSlot>(*claim);
  const fs::path commands = data / "stand-in-command.txt";
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    slot.accept_hand_over();
    std::string command;
    {
      std::ifstream in(commands, std::ios::binary);
      if (!in || !std::getline(in, command) || command.empty()) continue;
    }
    fs::remove(commands, ignored);
    if (command == "quit") {
      // The instance is let go before the line says so: a start the test makes after reading
      // it must find no one to hand over to.
      claim->emplace<window::HandedOver>();
      append_line(data / "stand-in-starts.txt", "quit");
      return 0;
    }
    if (command.starts_with("quit-with-update ")) {
      const std::string rest = command.substr(17);
      const std::size_t blank = rest.find(' ');
      const std::string version = rest.substr(0, blank);
      const std::string path = blank == std::string::npos ? std::string() : rest.substr(blank + 1);
      if (!quit_with_update(resource_folder, version, fs::path(std::u8string(path.begin(), path.end())))) {
        append_line(data / "stand-in-starts.txt", "quit without installing " + version);
      }
      return 0;
    }
    if (command.starts_with("install ")) {
      if (install(fs::path(std::u8string(command.begin() + 8, command.end())))) return 0;
      append_line(data / "stand-in-starts.txt", "the installer could not start");
    }
  }
}
