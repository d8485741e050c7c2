// Benchmark: the whole computer_fonts command (scan, describe, family JSON) against
// fontconfig's fc-scan reading the same font files, in the same run. Prints the figures and
// their ratio; both sides run once unmeasured first so the files are in the page cache.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "fonts/commands.h"
#include "tests/support/spawn.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Compares the extension in lower case, so "Font.TTF" and "font.otf" both count.
bool is_font_file(const fs::path& path) {
  const std::string extension = tavoro::text::ascii_lower(path.extension().string());
  return extension == ".ttf" || extension == ".otf";
}

// The files the catalogue reads: .ttf and .otf under the folders.
std::vector<std::string> font_files(const std::vector<fs::path>& folders) {
  std::vector<std::string> files;
  for (const auto& folder : folders) {
    std::error_code code;
    // Folders reached through symbolic links are walked too; a folder that cannot be opened is
    // skipped, and an error partway through a walk ends only that folder, keeping the files
    // already found.
    fs::recursive_directory_iterator walk(folder, fs::directory_options::follow_directory_symlink, code);
    if (code) continue;
    for (; walk != fs::recursive_directory_iterator(); walk.increment(code)) {
      if (code) break;
      if (walk->is_regular_file(code) && is_font_file(walk->path())) files.push_back(walk->path().string());
    }
  }
  return files;
}

// Times from just before the spawn until the child is reaped, so fc-scan's own process start and
// exit are in the figure; its exit status is not checked.
double run_fc_scan(const std::vector<std::string>& files) {
  // One process gets every file at once, printing only each face's family, so its work stays close
  // to a scan without extra output.
  std::vector<std::string> argv{"fc-scan", "--format=%{family}\n"};
  argv.insert(argv.end(), files.begin(), files.end());
  const auto start = Clock::now();
  const pid_t child =
      tavoro::testing::spawn(argv, tavoro::testing::environment_with(), {.error = tavoro::testing::inherit_stream});
  if (child < 0) {
    std::fprintf(stderr, "could not start fc-scan\n");
    std::exit(1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Only computer_fonts is timed, not building the catalogue; the family count is written only when
// a pointer is given.
double run_catalogue(const std::vector<fs::path>& folders, unsigned threads, std::size_t* families) {
  tavoro::fonts::FontCatalogue catalogue([&] { return folders; }, {.threads = threads});
  const auto start = Clock::now();
  const auto result = tavoro::fonts::computer_fonts(catalogue);
  const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "computer_fonts failed: %s\n", result.error().text.c_str());
    std::exit(1);
  }
  if (families) *families = result->size();
  return elapsed;
}

template <class Run>
double median_of(int runs, Run run) {
  std::vector<double> times;
  // The first run is discarded, so every measured run starts with the same caches filled.
  run();  // warm-up: the files into the page cache, FreeType and ICU loaded
  for (int i = 0; i < runs; ++i) times.push_back(run());
  std::sort(times.begin(), times.end());
  // Takes the upper middle on an even count: four sorted times give index 2, the third.
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<fs::path> folders;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--runs" && i + 1 < argc) {
      // A value that is not a number gives 0 from atoi, which becomes 1.
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      folders.emplace_back(argument);
    }
  }
  if (folders.empty()) folders = tavoro::fonts::font_dirs();

  // This list feeds fc-scan only; the catalogue walks the same folders itself.
  const auto files = font_files(folders);
  if (files.empty()) {
    std::fprintf(stderr, "no font files under the folders\n");
    return 1;
  }
  // hardware_concurrency may report 0 when unknown, so at least one thread is used.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::size_t families = 0;
  const double fc_scan = median_of(runs, [&] { return run_fc_scan(files); });
  const double parallel = median_of(runs, [&] { return run_catalogue(folders, cores, &families); });
  const double single = median_of(runs, [&] { return run_catalogue(folders, 1, nullptr); });

  std::printf("font files: %zu, families: %zu, runs: %d (median)\n", files.size(), families, runs);
  std::printf("fc-scan over the same files:        %8.1f ms\n", fc_scan);
  // Above 1 means computer_fonts was faster: fc-scan at 300 ms against 100 ms prints 3.00x.
  std::printf("computer_fonts, %u threads:          %8.1f ms   fc-scan / ours = %.2fx\n", cores, parallel,
              fc_scan / parallel);
  std::printf("computer_fonts, 1 thread:           %8.1f ms   fc-scan / ours = %.2fx\n", single, fc_scan / single);
  return 0;
}
