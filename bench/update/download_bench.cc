// Downloads and verifies a 200 MB installer from a loopback HTTPS server with the shell's
// download_update, and the same file with `curl -o` followed by `sha256sum`, in the same
// run against the same server; prints the median times and their ratio.
// usage: update_bench [megabytes] [rounds]
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/text.h"
#include "tests/support/https_server.h"
#include "update/update.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Elapsed wall time since start, in seconds, on the monotonic clock.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sorts a copy and returns the element at size / 2, the upper middle for even counts.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to a 200 MiB file and 3 rounds; 3 rounds give a single middle sample.
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // tmpfs when there is one, so that neither side pays for the disk.
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  // The process id in the name keeps concurrent runs apart. Removing the folder first clears
  // anything left by an earlier run.
  const fs::path root = base / ("tavoro-download-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "served");

  // An empty CA file path is how a failed authority is detected.
  const auto authority = tavoro::update::testing::make_test_authority(root / "ca");
  if (authority.ca_file.empty()) return std::fprintf(stderr, "could not make the test authority\n"), 1;

  // Size in bytes: 200 MiB is 209,715,200.
  const std::uint64_t size = megabytes * 1024 * 1024;
  std::string digest;
  {
    // A fixed seed makes the served file identical on every run.
    std::mt19937_64 random(1);
    // Each block is 1 << 17 words of 8 bytes, which is 1 MiB. Because size is a whole number of
    // MiB, the loop writes exactly size bytes.
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(root / "served" / "installer.bin", std::ios::binary);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    for (std::uint64_t written = 0; written < size; written += block.size() * 8) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      // Each block is hashed as it is written, so the expected digest is known without reading the
      // file back.
      EVP_DigestUpdate(sha.get(), block.data(), block.size() * 8);
    }
    unsigned char bytes[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha.get(), bytes, &length);
    // The lowercase hex digest becomes the offer's expected hash, which download_update checks.
    digest = tavoro::text::to_lower_hex({bytes, length});
  }

  tavoro::update::testing::HttpsServer server(authority, root / "served");
  if (!server.running()) return std::fprintf(stderr, "the HTTPS server did not start\n"), 1;
  const std::string url = server.url("/files/installer.bin");
  tavoro::update::HttpSettings http;
  http.ca_file = authority.ca_file;
  const tavoro::manifest::Offer offer{"1.4.0", url, digest, size, true};

  std::vector<double> ours;
  std::vector<double> peer;
  for (int round = 0; round < rounds; ++round) {
    // Clears the previous round's output so every round downloads the whole file again.
    fs::remove_all(root / "updates");
    fs::remove(root / "peer.bin");
    auto start = Clock::now();
    auto downloaded = tavoro::update::download_update(offer, root / "updates", http);
    ours.push_back(seconds_since(start));
    if (!downloaded) return std::fprintf(stderr, "download_update: %s\n", downloaded.error().text.c_str()), 1;

    // The && runs sha256sum only after curl succeeds. The sum goes to a file, so the peer's time
    // covers a full download and a full hash.
    const std::string command = "curl -s -S --cacert '" + authority.ca_file.string() + "' -o '" +
                                (root / "peer.bin").string() + "' '" + url + "' && sha256sum '" +
                                (root / "peer.bin").string() + "' > '" + (root / "peer.sum").string() + "'";
    start = Clock::now();
    // A non-zero status from either curl or sha256sum stops the benchmark.
    const int status = std::system(command.c_str());
    peer.push_back(seconds_since(start));
    if (status != 0) return std::fprintf(stderr, "curl or sha256sum failed\n"), 1;
  }
  // Removes the served file before printing, to free the tmpfs space.
  fs::remove_all(root);

  const double ours_median = median(ours);
  const double peer_median = median(peer);
  std::printf("installer: %zu MiB over HTTPS on loopback, %d rounds (medians)\n", megabytes, rounds);
  // Throughput is megabytes divided by the median seconds, e.g. 200 MiB in 0.5 s prints 400 MiB/s.
  std::printf("download_update (stream, SHA-256, fsync, rename): %.3f s (%.0f MiB/s)\n", ours_median,
              static_cast<double>(megabytes) / ours_median);
  std::printf("curl -o + sha256sum:                              %.3f s (%.0f MiB/s)\n", peer_median,
              static_cast<double>(megabytes) / peer_median);
  std::printf("ratio download_update / (curl + sha256sum): %.2fx\n", ours_median / peer_median);
  return 0;
}
