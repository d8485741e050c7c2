// Benchmark: start_server + wait_until_ready against a hand-made peer - posix_spawn of the
// same Daphne command with the same environment and a curl loop with the same pause - in
// one run, alternating, printed as the ratio of the medians.
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "data_folder/data_folder.h"
#include "tests/support/spawn.h"
#include "till_server/backend.h"
#include "till_server/readiness.h"
#include "till_server/server_process.h"

using namespace tavoro;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// How long the start call itself took (start_server: rotation, fork, job, exec report;
// by hand: posix_spawn), apart from Python's own start-up.
std::vector<double> g_ours_start, g_peer_start;

// The same pause separates failed readiness attempts on both sides and is passed to
// wait_until_ready, so neither side polls faster than the other.
constexpr auto pause = 10ms;

// Uses the built shell folder when it already holds app/manage.py. Otherwise it builds the same
// layout under the fresh scratch folder: python/bin/python3 linked to the system python3, and app
// linked to the demo till-server source.
std::filesystem::path resource_folder(const std::filesystem::path& scratch) {
  const std::filesystem::path built = TAVORO_BINARY_DIR "/shell";
  if (std::filesystem::exists(built / "app/manage.py")) return built;
  const auto made = scratch / "shell";
  std::filesystem::create_directories(made / "python/bin");
  std::filesystem::create_symlink("/usr/bin/python3", made / "python/bin/python3");
  std::filesystem::create_directory_symlink(TAVORO_SOURCE_DIR "/demo/till-server", made / "app");
  return made;
}

// libcurl write callback. Claiming all size * count bytes lets the transfer go on without the
// health body reaching stdout, which is where libcurl writes by default.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The peer's readiness loop: a fresh handle per attempt, the same header, the same pause.
bool by_hand_ready(std::uint16_t port, const std::string& secret) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  const std::string header = "X-Launch-Secret: " + secret;
  const auto deadline = Clock::now() + 60s;
  // The 60 s deadline caps one peer start; when it passes, by_hand gets false and main stops with
  // status 1.
  while (Clock::now() < deadline) {
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, header.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
    // Keeps libcurl from using signals for its 2000 ms timeout.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    long status = 0;
    // While the server is still starting, the connection fails and status stays 0. Only a 200
    // response ends the loop; any other code counts as not ready and is retried after the pause.
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (status == 200) return true;
    std::this_thread::sleep_for(pause);
  }
  return false;
}

double by_hand(const till_server::Environment& environment) {
  // Only the program, environment and working folder come from prepare_till_command. The Daphne
  // command line below is assembled by hand.
  auto options = till_server::prepare_till_command(environment, till_server::job_name::server);
  std::vector<std::string> texts = {options.program.string(),
                                    "-m",
                                    "daphne",
                                    "-v",
                                    "0",
                                    "-b",
                                    "127.0.0.1",
                                    "-p",
                                    std::to_string(environment.till_port()),
                                    "src.asgi:application"};
  std::vector<std::string> variables;
  // spawn takes the environment as NAME=value strings.
  for (const auto& [name, value] : options.environment) variables.push_back(name + "=" + value);

  // The clock starts before the spawn, so the result covers spawning plus probing, the same span
  // supervised measures.
  const auto started = Clock::now();
  const pid_t pid = tavoro::testing::spawn(texts, variables, {.folder = options.working_folder});
  // A negative pid is returned as -1, which main treats as a failed run.
  if (pid < 0) return -1;
  g_peer_start.push_back(std::chrono::duration<double>(Clock::now() - started).count());
  const bool ready = by_hand_ready(environment.till_port(), environment.launch_secret());
  // Read before the kill and the wait, so tearing the process down is not timed.
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return ready ? seconds : -1;
}

double supervised(const till_server::Environment& environment, till_server::Backend& backend) {
  const auto started = Clock::now();
  // The start time is recorded even when start_server fails; main exits on that -1 anyway.
  auto server = till_server::start_server(environment, backend.job());
  g_ours_start.push_back(std::chrono::duration<double>(Clock::now() - started).count());
  if (!server) {
    std::fprintf(stderr, "start_server: %s\n", server.error().text.c_str());
    return -1;
  }
  // The backend owns the process from here: wait_until_ready receives it, and stop_server_process
  // ends it after the measurement.
  backend.store(std::move(*server));
  const auto ready = till_server::wait_until_ready(environment.till_port(), environment.launch_secret(), 60, backend,
                                                   till_server::ProbeTiming{pause, 2000ms});
  // Taken before stop_server_process, so only start plus readiness is timed.
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  backend.stop_server_process();
  if (!ready) std::fprintf(stderr, "wait_until_ready: %s\n", ready.error().text.c_str());
  return ready ? seconds : -1;
}

// Takes a copy and returns the element at size / 2 after sorting. For an even count that is the
// upper middle, e.g. {1, 2, 3, 4} gives 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The default of 11 runs is odd, so each median is one real sample.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 11;
  char name[] = "/tmp/tavoro-bench-XXXXXX";
  // mkdtemp fills in the XXXXXX of name in place; the fresh folder is what lets resource_folder
  // create its links without collisions.
  const std::filesystem::path scratch = ::mkdtemp(name);
  const auto layout = data_folder::data_folder_layout(scratch / "data");
  if (!data_folder::create_data_folders(layout)) return 1;
  // One port serves every run and both sides. This works because each side stops its server before
  // the next one starts.
  const auto port = till_server::find_free_port().value();
  const auto resources = resource_folder(scratch);
  const till_server::Environment environment(
      resources, layout, "bench-secret-key", till_server::generate_launch_secret().value(), "0.0.0",
      data_folder::LocalDatabase{}, port, 0, till_server::shipped_tools(resources, platform::SecretStore::file));
  // Migrating once before the loop keeps the database setup out of every timed run.
  if (auto migrated = till_server::run_migration(environment); !migrated) {
    std::fprintf(stderr, "migration failed: %s\n", migrated.error().text.c_str());
    return 1;
  }
  // One backend and its job are reused for all supervised runs.
  till_server::Backend backend(till_server::create_job().value());
  std::vector<double> ours, peer;
  for (int run = 0; run < runs; ++run) {
    // Alternating which goes first keeps a warm cache or a busy machine from favouring one.
    double a, b;
    // Even runs start with start_server, odd runs with the hand-made peer.
    if (run % 2 == 0) {
      a = supervised(environment, backend);
      b = by_hand(environment);
    } else {
      b = by_hand(environment);
      a = supervised(environment, backend);
    }
    // Any failed run ends the benchmark with status 1 and prints no medians.
    if (a < 0 || b < 0) return 1;
    ours.push_back(a);
    peer.push_back(b);
    std::printf("run %d: start_server+probe %.3f s, by hand %.3f s\n", run + 1, a, b);
  }
  // A ratio above 1 is overhead of start_server. For example, 1.05 prints as +5.0%.
  const double ratio = median(ours) / median(peer);
  std::printf("median start_server+probe %.3f s, by hand %.3f s, ratio %.3f (overhead %+.1f%%)\n", median(ours),
              median(peer), ratio, (ratio - 1) * 100);
  // Compares only the start calls, in milliseconds; the readiness wait is not included.
  std::printf("median start call: start_server %.2f ms, posix_spawn %.2f ms, ratio %.2f\n", median(g_ours_start) * 1000,
              median(g_peer_start) * 1000, median(g_ours_start) / median(g_peer_start));
  std::filesystem::remove_all(scratch);
  return 0;
}
