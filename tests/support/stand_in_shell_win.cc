// A stand-in shell for the Windows supervision tests: starts the till server of a resource
// folder in the job of its Backend, writes the server's process id to a file and waits to be
// killed, so that a test can see the job end the server with it.
//   till_server_test_shell RESOURCE_FOLDER DATA_FOLDER ID_FILE
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "data_folder/data_folder.h"
#include "tests/support/test_environment.h"
#include "till_server/backend.h"
#include "till_server/environment.h"
#include "till_server/server_process.h"

using namespace tavoro;

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  const std::filesystem::path resources = argv[1];
  const auto environment =
      tavoro::testing::test_environment({.resources = resources,
                                         .layout = data_folder::data_folder_layout(argv[2]),
                                         .tools = till_server::shipped_tools(resources, platform::SecretStore::dpapi)});
  auto job = till_server::create_job();
  if (!job) return 3;
  till_server::Backend backend(std::move(*job));
  auto server = till_server::start_server(*environment, backend.job());
  if (!server) return 4;
  const int id = server->id();
  backend.store(std::move(*server));
  {
    std::ofstream file(std::filesystem::path(argv[3]).concat(L".tmp"));
    file << id;
  }
  std::filesystem::rename(std::filesystem::path(argv[3]).concat(L".tmp"), argv[3]);
  ::Sleep(INFINITE);
  return 0;
}
