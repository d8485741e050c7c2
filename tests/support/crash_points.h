// Crash points and power cuts for the write protocols of the shell. A campaign runs one
// protocol in a child process (a fork of the test) that ends at once before its Nth file
// operation, for every N, then checks the protocol's invariant on what the crash left and on
// what a power cut at that moment would have left. The child hears every file operation of
// the platform layer and, through a file system of SQLite's own that passes everything on to
// the usual one, every write, flush and removal SQLite makes. Linux; test threads only, in a
// process that runs no other thread while a campaign forks.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tavoro::testing {

struct Protocol {
  std::string name;
  // Lays out the data folder (an empty folder) as it is before the protocol runs.
  std::function<void(const std::filesystem::path& root)> prepare;
  // The protocol itself, run in the child.
  std::function<void(const std::filesystem::path& root)> run;
  // A fresh start on what was left, and the protocol's invariant: empty when it holds,
  // otherwise what is wrong.
  std::function<std::string(const std::filesystem::path& root)> check;
};

// What a campaign tried and found. A power-cut prefix is checked twice: with every rename,
// creation and removal not followed by a flush of its folder undone, and with all of them
// kept; in both, every write not followed by a flush of its file is undone.
struct CampaignFigures {
  std::size_t operations = 0;  // file operations of one whole run
  std::size_t crash_points = 0;
  std::size_t power_cut_prefixes = 0;
  std::vector<std::string> inconsistent;  // one line per state whose check failed
};

// Every crash point and prefix when `sample` is 0; otherwise at most `sample` of them, spread
// evenly from the first to the whole run.
CampaignFigures run_campaign(const Protocol& protocol, std::size_t sample = 0);

}  // namespace tavoro::testing
