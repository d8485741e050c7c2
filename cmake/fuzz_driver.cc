// Runs a fuzz target (LLVMFuzzerTestOneInput) without libFuzzer: every file of a corpus
// folder, then a seeded, bounded loop of mutations of the corpus. Built with the project's
// compiler, so the sanitizer build checks every input. A crash or sanitizer report fails the
// test; the input that caused it is written to fuzz-crash-<name> in the working folder.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <csignal>

// Supplied by the fuzz target linked into this driver.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// A weak declaration: it resolves to null when no sanitizer runtime is linked, which main checks
// before calling it.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

// The input being run, written out only when the process dies on it.
const std::uint8_t* g_current = nullptr;
std::size_t g_current_size = 0;
// A fixed buffer, so the crash path never allocates. It keeps the plain name until main adds the
// target name.
char g_crash_file[256] = "fuzz-crash";
#ifdef _WIN32
// O_BINARY stops the Windows C runtime from translating newlines in the saved input.
constexpr int crash_file_flags = O_WRONLY | O_CREAT | O_TRUNC | O_BINARY;
#else
constexpr int crash_file_flags = O_WRONLY | O_CREAT | O_TRUNC;
#endif

// Uses only open, write and close, so it can run from a signal handler or the sanitizer death
// callback. If the file cannot be opened, no crash file is written.
void write_current_input() {
  const int fd = ::open(g_crash_file, crash_file_flags, 0644);
  if (fd < 0) return;
  for (std::size_t done = 0; done < g_current_size;) {
    // At most 1 GiB a call: Windows counts in unsigned int.
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(g_current_size - done, std::size_t{1} << 30));
    const auto written = ::write(fd, g_current + done, chunk);
    // An error or a zero-byte write ends the loop, which can leave a partial file.
    if (written <= 0) break;
    done += static_cast<std::size_t>(written);
  }
  ::close(fd);
}

// Restores the default action and re-raises, so the process still dies of the same signal and the
// test fails.
void on_fatal_signal(int signal_number) {
  write_current_input();
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Applies 1 to 4 random edits. Case 0 flips one bit, 1 sets a byte from the table, 2 inserts a
// random byte, 3 erases up to 16 bytes, 4 truncates, 5 duplicates up to 64 bytes, 6 splices with a
// pool entry, and the default writes a 32-bit extreme.
void mutate(Bytes& input, const std::vector<Bytes>& pool, std::mt19937_64& random) {
  static constexpr std::uint8_t interesting[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, '"', '\\', '{',
                                                 '}',  '[',  ']',  ',',  ':',  '0', '-',  'e'};
  // A bound of 0 yields 0, which avoids a modulo by zero on empty inputs or ranges.
  const auto pick = [&](std::size_t bound) { return bound == 0 ? 0 : static_cast<std::size_t>(random() % bound); };
  const int rounds = 1 + static_cast<int>(random() % 4);
  for (int r = 0; r < rounds; ++r) {
    switch (random() % 8) {
      case 0:
        if (!input.empty()) input[pick(input.size())] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        break;
      case 1:
        if (!input.empty()) input[pick(input.size())] = interesting[pick(sizeof interesting)];
        break;
      case 2:
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)),
                     static_cast<std::uint8_t>(random()));
        break;
      case 3:
        if (!input.empty()) {
          const auto at = pick(input.size());
          // Length ranges from 1 to the bytes left, capped at 16. For example, size 10 and at 7
          // give min(3, 16) = 3, so the length is 1 to 3 and never runs past the end.
          const auto length = 1 + pick(std::min<std::size_t>(input.size() - at, 16));
          input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                      input.begin() + static_cast<std::ptrdiff_t>(at + length));
        }
        break;
      case 4:
        // The new size is strictly smaller, and possibly 0.
        if (!input.empty()) input.resize(pick(input.size()));
        break;
      case 5:
        // Duplication happens only below 1 MiB, which bounds how far repeated rounds can grow an
        // input.
        if (!input.empty() && input.size() < (1u << 20)) {
          const auto at = pick(input.size());
          const auto length = 1 + pick(std::min<std::size_t>(input.size() - at, 64));
          // The slice is copied first because inserting a vector's own range into itself would
          // invalidate the source iterators.
          Bytes copy(input.begin() + static_cast<std::ptrdiff_t>(at),
                     input.begin() + static_cast<std::ptrdiff_t>(at + length));
          input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)), copy.begin(), copy.end());
        }
        break;
      case 6:
        if (!pool.empty()) {
          const Bytes& other = pool[pick(pool.size())];
          if (!other.empty()) {
            const auto from = pick(other.size());
            // Keeps a random prefix of input, possibly empty, and appends the other entry's bytes
            // from a random offset to its end.
            input.resize(pick(input.size() + 1));
            input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
          }
        }
        break;
      default:
        // Overwrite a 32-bit field with an extreme value: counts, offsets and lengths.
        if (input.size() >= 4) {
          static constexpr std::uint32_t extremes[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFF, 0x10000};
          const std::uint32_t value = extremes[pick(std::size(extremes))];
          // The offset pick(size - 3) keeps all 4 bytes in bounds; size 4 allows only offset 0.
          // The value is written in native byte order.
          std::memcpy(input.data() + pick(input.size() - 3), &value, 4);
        }
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "target";
  std::filesystem::path corpus;
  long iterations = 10000;
  // A fixed default seed makes a run repeatable; --seed changes it.
  std::uint64_t seed = 20261213;
  // Flags come in pairs. An unknown flag is skipped along with its value, and a last flag without
  // a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--name")
      name = argv[i + 1];
    else if (flag == "--corpus")
      corpus = argv[i + 1];
    else if (flag == "--iterations")
      iterations = std::atol(argv[i + 1]);
    else if (flag == "--seed")
      seed = std::strtoull(argv[i + 1], nullptr, 10);
  }

  std::vector<Bytes> pool;
  if (!corpus.empty() && std::filesystem::is_directory(corpus)) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(corpus))
      if (entry.is_regular_file()) files.push_back(entry.path());
    // Sorting makes the pool order, and so the whole mutation sequence for a given seed,
    // independent of directory order.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) pool.push_back(read_file(file));
  }
  // An empty pool gets one empty input, so the modulo in the loop never divides by zero and
  // mutation starts from nothing.
  if (pool.empty()) pool.emplace_back();

  // Every corpus file runs once unmutated. This pass happens before the crash handlers are
  // installed, so a crash here writes no fuzz-crash file.
  for (const Bytes& input : pool) {
    g_current = input.data();
    g_current_size = input.size();
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }

  // The crash file name now carries the target name, e.g. fuzz-crash-json for --name json.
  std::snprintf(g_crash_file, sizeof g_crash_file, "fuzz-crash-%s", name.c_str());
  // Windows (its C runtime) knows only the standard C signals.
#ifdef _WIN32
  for (const int signal_number : {SIGSEGV, SIGABRT, SIGILL, SIGFPE}) std::signal(signal_number, on_fatal_signal);
#else
  for (const int signal_number : {SIGSEGV, SIGABRT, SIGILL, SIGFPE, SIGBUS, SIGTRAP})
    std::signal(signal_number, on_fatal_signal);
#endif
  // Covers sanitizer reports that end the process without one of the signals above.
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(write_current_input);

  std::mt19937_64 random(seed);
  for (long i = 0; i < iterations; ++i) {
    // Starts from a copy, so the pool entry itself is never mutated.
    Bytes input = pool[static_cast<std::size_t>(random() % pool.size())];
    mutate(input, pool, random);
    // Set before each call, so a crash saves exactly the input that caused it.
    g_current = input.data();
    g_current_size = input.size();
    LLVMFuzzerTestOneInput(input.data(), input.size());
    // About one mutated input in 16 joins the pool, until it holds 256 entries; later mutations
    // can then build on it.
    if (pool.size() < 256 && random() % 16 == 0) pool.push_back(std::move(input));
  }
  // The printed pool size includes the mutated inputs that were added to it.
  std::printf("%s: %zu corpus inputs and %ld mutations ran cleanly\n", name.c_str(), pool.size(), iterations);
  return 0;
}
