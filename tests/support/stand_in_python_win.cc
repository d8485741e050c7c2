// The stand-in python.exe of the Windows tests (tests/support/stand_in_python.h lays it out as the
// till server's python\python.exe), also the program the process and job tests start: runs the
// commands of its command line in order. When its first argument is no command (as when it
// stands in for python.exe), it runs the commands of the file tavoro-commands.txt in its working
// folder instead, one word per line.
//   argv                prints its own command-line arguments, one per line
//   env                 prints the whole environment, one NAME=VALUE per line
//   cwd                 prints the current folder
//   args                prints the remaining arguments, one per line, and stops
//   out N / err N       writes N bytes to standard output / standard error
//   sleep MS            waits
//   child FILE          starts a copy of itself that sleeps a minute and writes its id to FILE
//   exit CODE           ends with the code (decimal or 0x hexadecimal)
//   end-after MS CODE   goes on, and ends with the code MS milliseconds later whatever it does then
//   if-arg WORD         goes on only when WORD is one of its own arguments, else ends with 0
//                       (a stand-in python.exe that serves but does not migrate: if-arg daphne)
//   sqlite FILE SQL     runs the statements on the SQLite database FILE (the system's
//                       winsqlite3.dll) and keeps it open until the program ends
//   migrate             as the migration (manage.py migrate): records its environment in
//                       migration-environment.txt and adds a row to the table stand_in_migration
//                       of the SQLite database of POS_DATABASE_URL; nothing on other command lines
//   serve               as the till server (-m daphne ... -p PORT): serves on 127.0.0.1:PORT until
//                       it is ended (see serve_till below); nothing on other command lines
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <windows.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

void write_all(HANDLE handle, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr)) return;
    done += written;
  }
}

std::string utf8(const wchar_t* text) {
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  out.pop_back();
  return out;
}

std::wstring wide(const std::string& text) {
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

const std::set<std::wstring> known{L"argv",   L"env",    L"cwd",     L"args",  L"out",      L"err",
                                   L"sleep",  L"exit",   L"if-arg",  L"child", L"sqlite",   L"migrate",
                                   L"serve", L"end-after"};

std::string variable(const wchar_t* name) {
  const wchar_t* value = ::_wgetenv(name);
  return value != nullptr ? utf8(value) : "";
}

bool has_argument(wchar_t** argv, std::wstring_view word) {
  for (int own = 1; argv[own] != nullptr; ++own) {
    if (word == argv[own]) return true;
  }
  return false;
}

// The file of a "sqlite:///C:/..." database address.
std::string database_file() {
  const std::string url = variable(L"POS_DATABASE_URL");
  constexpr std::string_view scheme = "sqlite:///";
  return url.starts_with(scheme) ? url.substr(scheme.size()) : std::string();
}

bool run_sql(const std::string& file, const std::string& statements) {
  sqlite3* db = nullptr;
  const bool ran = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
                   sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close_v2(db);
  return ran;
}

void write_environment(HANDLE file) {
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    if (entry[0] != L'=') write_all(file, utf8(entry) + "\n");
  }
  ::FreeEnvironmentStringsW(block);
}

int migrate() {
  const HANDLE record =
      ::CreateFileW(L"migration-environment.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  write_environment(record);
  ::CloseHandle(record);
  const bool migrated = run_sql(database_file(),
                                "CREATE TABLE IF NOT EXISTS stand_in_migration(run INTEGER PRIMARY KEY, at TEXT);"
                                "INSERT INTO stand_in_migration(at) VALUES (datetime('now'));");
  return migrated ? 0 : 6;
}

std::string header_value(std::string_view request, std::string_view name) {
  for (std::size_t start = request.find("\r\n"); start != std::string_view::npos;) {
    const std::size_t end = request.find("\r\n", start + 2);
    const std::string_view line = request.substr(start + 2, end == std::string_view::npos ? end : end - start - 2);
    if (line.size() > name.size() + 1 && line.substr(0, name.size()) == name && line[name.size()] == ':') {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    start = end;
  }
  return {};
}

std::string answer(int status, std::string_view reason, std::string_view body, std::string_view more_headers = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Type: text/html\r\n" +
         std::string(more_headers) + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

std::optional<SOCKET> connect_loopback(int port) {
  const SOCKET connection = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::closesocket(connection);
    return std::nullopt;
  }
  return connection;
}

std::string read_request(SOCKET connection) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const int got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  return request;
}

// Asks the shell for a restart as the till server does: POST to POS_SHELL_RESTART_URL
// ("http://127.0.0.1:PORT/restart") with the launch secret. Gives the shell's status line.
std::string ask_shell_to_restart(const std::string& secret) {
  const std::string url = variable(L"POS_SHELL_RESTART_URL");
  constexpr std::string_view origin = "http://127.0.0.1:";
  if (!url.starts_with(origin)) return "no restart address";
  const std::size_t path = url.find('/', origin.size());
  const auto connection = connect_loopback(std::atoi(url.substr(origin.size(), path - origin.size()).c_str()));
  if (!connection) return "the shell does not listen";
  const std::string request = "POST " + url.substr(path) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Launch-Secret: " + secret +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ::send(*connection, request.data(), static_cast<int>(request.size()), 0);
  const std::string reply = read_request(*connection);
  ::closesocket(*connection);
  return reply.substr(0, reply.find("\r\n"));
}

// The till server's part the shell sees, on 127.0.0.1:PORT, one request per connection:
//   GET /healthz             200 only with the right X-Launch-Secret (POS_LAUNCH_SECRET), else 403
//   GET /launch/?s=SECRET    302 to /till/ with the right secret, else 403
//   GET /till/               the till page
//   GET /sale                records a sale in the table stand_in_sale of the database
//   GET /restart-shell       asks the shell for a restart and answers with the shell's status line
// Each request's method and path (never its query) goes to standard output, the server's log.
int serve_till(wchar_t** argv, HANDLE log) {
  int port = 0;
  for (int own = 1; argv[own] != nullptr && argv[own + 1] != nullptr; ++own) {
    if (std::wstring_view(argv[own]) == L"-p") port = static_cast<int>(std::wcstoul(argv[own + 1], nullptr, 10));
  }
  const std::string secret = variable(L"POS_LAUNCH_SECRET");
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (port == 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    write_all(log, "stand-in till server: cannot listen on port " + std::to_string(port) + "\n");
    return 7;
  }
  write_all(log, "stand-in till server: listening on 127.0.0.1:" + std::to_string(port) + "\n");
  for (;;) {
    const SOCKET connection = ::accept(listener, nullptr, nullptr);
    if (connection == INVALID_SOCKET) continue;
    const std::string request = read_request(connection);
    const std::string line = request.substr(0, request.find("\r\n"));
    const std::size_t path_start = line.find(' ') + 1;
    const std::string target = line.substr(path_start, line.find(' ', path_start) - path_start);
    const std::string path = target.substr(0, target.find('?'));
    write_all(log, line.substr(0, path_start) + path + "\n");
    const bool own_secret = !secret.empty() && header_value(request, "X-Launch-Secret") == secret;
    std::string reply;
    if (path == "/healthz") {
      reply = own_secret ? answer(200, "OK", "ok") : answer(403, "Forbidden", "");
    } else if (path == "/launch/") {
      reply = target == "/launch/?s=" + secret && !secret.empty() ? answer(302, "Found", "", "Location: /till/\r\n")
                                                                  : answer(403, "Forbidden", "");
    } else if (path == "/till/") {
      reply =
          answer(200, "OK", "<!doctype html><html><head><title>Till</title></head><body><h1>Till</h1></body></html>");
    } else if (path == "/sale") {
      const bool recorded = run_sql(database_file(),
                                    "CREATE TABLE IF NOT EXISTS stand_in_sale(id INTEGER PRIMARY KEY, total TEXT);"
                                    "INSERT INTO stand_in_sale(total) VALUES ('12.50');");
      reply = recorded ? answer(200, "OK", "recorded") : answer(500, "Internal Server Error", "");
    } else if (path == "/restart-shell") {
      reply = answer(200, "OK", ask_shell_to_restart(secret));
    } else {
      reply = answer(404, "Not Found", "");
    }
    ::send(connection, reply.data(), static_cast<int>(reply.size()), 0);
    ::shutdown(connection, SD_SEND);
    ::closesocket(connection);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  std::vector<std::wstring> words(argv, argv + argc);
  if (argc > 1 && !known.contains(words[1])) {
    words.resize(1);
    std::ifstream file("tavoro-commands.txt");
    for (std::string line; std::getline(file, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      words.push_back(wide(line));
    }
  }
  argc = static_cast<int>(words.size());
  for (int i = 1; i < argc; ++i) {
    const std::wstring command = words[i];
    const wchar_t* value = i + 1 < argc ? words[i + 1].c_str() : L"0";
    if (command == L"argv") {
      for (int own = 1; argv[own] != nullptr; ++own) write_all(out, utf8(argv[own]) + "\n");
    } else if (command == L"env") {
      write_environment(out);
    } else if (command == L"cwd") {
      wchar_t folder[MAX_PATH];
      ::GetCurrentDirectoryW(MAX_PATH, folder);
      write_all(out, utf8(folder) + "\n");
    } else if (command == L"args") {
      for (++i; i < argc; ++i) write_all(out, utf8(words[i].c_str()) + "\n");
    } else if (command == L"out" || command == L"err") {
      write_all(command == L"out" ? out : err,
                std::string(std::wcstoul(value, nullptr, 10), command[0] == L'o' ? 'o' : 'e'));
      ++i;
    } else if (command == L"sleep") {
      ::Sleep(static_cast<DWORD>(std::wcstoul(value, nullptr, 10)));
      ++i;
    } else if (command == L"exit") {
      return static_cast<int>(std::wcstoul(value, nullptr, 0));
    } else if (command == L"end-after") {
      struct Ending {
        DWORD after;
        UINT code;
      };
      static Ending ending;
      ending = {static_cast<DWORD>(std::wcstoul(value, nullptr, 10)),
                static_cast<UINT>(std::wcstoul(i + 2 < argc ? words[i + 2].c_str() : L"0", nullptr, 0))};
      ::CreateThread(
          nullptr, 0,
          [](void*) -> DWORD {
            ::Sleep(ending.after);
            ::ExitProcess(ending.code);
          },
          nullptr, 0, nullptr);
      i += 2;
    } else if (command == L"if-arg") {
      if (!has_argument(argv, value)) return 0;
      ++i;
    } else if (command == L"sqlite") {
      if (i + 2 >= argc) return 4;
      sqlite3* db = nullptr;  // never closed: a killed migration leaves its log or journal behind
      if (sqlite3_open(utf8(words[i + 1].c_str()).c_str(), &db) != SQLITE_OK ||
          sqlite3_exec(db, utf8(words[i + 2].c_str()).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        write_all(err, std::string(sqlite3_errmsg(db)) + "\n");
        return 5;
      }
      i += 2;
    } else if (command == L"migrate") {
      if (has_argument(argv, L"migrate")) {
        if (const int failed = migrate(); failed != 0) return failed;
      }
    } else if (command == L"serve") {
      if (has_argument(argv, L"daphne")) return serve_till(argv, out);
    } else if (command == L"child") {
      wchar_t self[MAX_PATH];
      ::GetModuleFileNameW(nullptr, self, MAX_PATH);
      std::wstring line = L"child sleep 60000";
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION created{};
      if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                            &created)) {
        return 3;
      }
      const HANDLE file = ::CreateFileW(value, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      write_all(file, std::to_string(created.dwProcessId));
      ::CloseHandle(file);
      ::CloseHandle(created.hThread);
      ::CloseHandle(created.hProcess);
      ++i;
    }
  }
  return 0;
}
