// The whole crash campaign of every write protocol: each one ended before every one of its file
// operations and after the last, each such moment also taken as a power cut (two ways: the names
// not yet flushed undone, or kept, with every unflushed write undone in both), and the next
// start's check on each state. Prints per protocol the operations of one run, the crash points
// and power-cut prefixes tried and the states found inconsistent (the goal is zero), then each
// inconsistent state; then the Linux installer's update ended before every one of its steps, and,
// when the Windows tree (build-windows) has built the installer's test programs, the Windows
// installer's update killed at many points under wine.
// An argument limits each campaign of the shell to that many points, spread evenly.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/write_protocols.h"

int main(int argc, char** argv) {
  const std::size_t sample = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
  tavoro::testing::WriteProtocols protocols;
  std::printf("%-42s %10s %12s %18s %12s %9s\n", "protocol", "operations", "crash points", "power-cut prefixes",
              "inconsistent", "seconds");
  std::size_t inconsistent = 0;
  std::string details;
  for (const auto& protocol : protocols.all()) {
    const auto started = std::chrono::steady_clock::now();
    const auto figures = tavoro::testing::run_campaign(protocol, sample);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::printf("%-42s %10zu %12zu %18zu %12zu %9.1f\n", protocol.name.c_str(), figures.operations,
                figures.crash_points, figures.power_cut_prefixes, figures.inconsistent.size(), took.count());
    std::fflush(stdout);
    inconsistent += figures.inconsistent.size();
    for (const auto& line : figures.inconsistent) details += "  " + line + "\n";
  }
  std::printf("inconsistent states: %zu (goal: 0)\n%s", inconsistent, details.c_str());
  std::fflush(stdout);
  // Prints its own figures, and each inconsistent state on its standard error.
  const int installer =
      std::system("sh " TAVORO_SOURCE_DIR "/tests/install/installer_crash_test.sh " TAVORO_SOURCE_DIR " every");
  const std::filesystem::path windows_tree = TAVORO_SOURCE_DIR "/build-windows";
  const auto wine_run = windows_tree / "installer-crash-wine-run";
  const auto stand_in = windows_tree / "installer" / "installer_stand_in_program.exe";
  const auto launcher = windows_tree / "shell" / "tavoro_launcher.exe";
  int windows_installer = 0;
  if (std::filesystem::exists(wine_run) && std::filesystem::exists(stand_in) && std::filesystem::exists(launcher)) {
    const std::string command = "sh " TAVORO_SOURCE_DIR
                                "/tests/install/windows_installer_crash_test.sh " TAVORO_SOURCE_DIR " '" +
                                wine_run.string() + "' '" + stand_in.string() + "' '" + launcher.string() + "' 20";
    windows_installer = std::system(command.c_str());
  } else {
    std::printf("Windows installer update: not run (build installer_stand_in_program and tavoro_launcher in %s)\n",
                windows_tree.c_str());
  }
  return inconsistent == 0 && installer == 0 && windows_installer == 0 ? 0 : 1;
}
