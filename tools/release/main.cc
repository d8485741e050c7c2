// tavoro_release: makes the release key pair, writes, signs and verifies release manifests.
// A command-line program run by the maker; single-threaded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/text.h"
#include "manifest/manifest.h"
#include "manifest/signing.h"

namespace {

using tavoro::Result;
using tavoro::Status;
using tavoro::fail;

constexpr std::string_view usage = R"(usage:
  tavoro_release keygen PRIVATE_KEY_FILE PUBLIC_KEY_FILE
      make an Ed25519 key pair; the private key file is created new with mode 0600
  tavoro_release manifest VERSION MIN_SUPPORTED INSTALLER_URL NOTES_URL INSTALLER_FILE
      print an unsigned manifest for the installer file (size and SHA-256 computed,
      published_at is now)
  tavoro_release sign PRIVATE_KEY_FILE MANIFEST_FILE [OUTPUT_FILE]
      add the signature over the canonical bytes; prints to standard output without OUTPUT_FILE
  tavoro_release verify PUBLIC_KEY_FILE MANIFEST_FILE
      check a signed manifest as the shell does
)";

Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot read " + path);
  return bytes;
}

Status write_new_file(const std::string& path, std::string_view bytes, mode_t mode) {
  // O_EXCL: never overwrite a key that may be the only copy.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return tavoro::fail_errno("cannot create " + path);
  if (::fchmod(fd, mode) != 0) {
    const int error = errno;
    ::close(fd);
    return tavoro::fail_errno("cannot set the mode of " + path, error);
  }
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return tavoro::fail_errno("cannot write " + path, error);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return tavoro::fail_errno("cannot write " + path);
  return {};
}

Result<nlohmann::json> read_json(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail(bytes.error().text);
  try {
    return nlohmann::json::parse(*bytes);
  } catch (const nlohmann::json::exception& error) {
    return fail(path + ": " + error.what());
  }
}

Result<std::pair<std::uint64_t, std::string>> size_and_sha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 unavailable");
  std::vector<char> buffer(65536);
  std::uint64_t size = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    size += got;
    EVP_DigestUpdate(context.get(), buffer.data(), got);
  }
  if (in.bad()) return fail("cannot read " + path);
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return std::pair{size, tavoro::text::to_lower_hex({digest, length})};
}

int keygen(const std::string& private_path, const std::string& public_path) {
  auto pair = tavoro::manifest::generate_key_pair();
  if (!pair) return std::cerr << pair.error().text << '\n', 1;
  if (auto s = write_new_file(private_path, pair->private_pem, 0600); !s) return std::cerr << s.error().text << '\n', 1;
  if (auto s = write_new_file(public_path, pair->public_pem, 0644); !s) return std::cerr << s.error().text << '\n', 1;
  std::cout << "wrote " << private_path << " (keep it secret, outside the repository) and " << public_path << '\n';
  return 0;
}

int make_manifest(const std::vector<std::string>& a) {
  for (const auto* version : {&a[0], &a[1]}) {
    if (auto parsed = tavoro::manifest::parse_semver(*version); !parsed) {
      return std::cerr << *version << ": " << parsed.error().text << '\n', 1;
    }
  }
  auto installer = size_and_sha256(a[4]);
  if (!installer) return std::cerr << installer.error().text << '\n', 1;
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  nlohmann::ordered_json manifest = {
      {"schema_version", 1},
      {"channel", "stable"},
      {"version", a[0]},
      {"min_supported", a[1]},
      {"published_at", fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now)},
      {"notes_url", a[3]},
      {"windows", {{"url", a[2]}, {"size", installer->first}, {"sha256", installer->second}}},
  };
  std::cout << manifest.dump(2) << '\n';
  return 0;
}

int sign(const std::string& key_path, const std::string& manifest_path, const std::optional<std::string>& output) {
  auto key = read_file(key_path);
  if (!key) return std::cerr << key.error().text << '\n', 1;
  auto manifest = read_json(manifest_path);
  if (!manifest) return std::cerr << manifest.error().text << '\n', 1;
  auto signed_manifest = tavoro::manifest::sign_manifest(*manifest, *key);
  if (!signed_manifest) return std::cerr << signed_manifest.error().text << '\n', 1;
  const std::string text = signed_manifest->dump(2) + "\n";
  if (!output) {
    std::cout << text;
    return 0;
  }
  std::ofstream out(*output, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) return std::cerr << "cannot write " << *output << '\n', 1;
  return 0;
}

int verify(const std::string& key_path, const std::string& manifest_path) {
  auto key = read_file(key_path);
  if (!key) return std::cerr << key.error().text << '\n', 1;
  auto text = read_file(manifest_path);
  if (!text) return std::cerr << text.error().text << '\n', 1;
  auto manifest = tavoro::manifest::parse_manifest(tavoro::text::utf8_lossy(*text), *key);
  if (!manifest) return std::cerr << "rejected: " << manifest.error().log_form() << '\n', 1;
  std::cout << "valid: " << tavoro::manifest::to_string(manifest->version) << " at " << manifest->url << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? std::string() : args[0];
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  if (command == "keygen" && rest.size() == 2) return keygen(rest[0], rest[1]);
  if (command == "manifest" && rest.size() == 5) return make_manifest(rest);
  if (command == "sign" && (rest.size() == 2 || rest.size() == 3)) {
    return sign(rest[0], rest[1], rest.size() == 3 ? std::optional(rest[2]) : std::nullopt);
  }
  if (command == "verify" && rest.size() == 2) return verify(rest[0], rest[1]);
  std::cerr << usage;
  return 2;
}
