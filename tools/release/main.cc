// tavoro_release: makes the release key pair, writes, signs and verifies release manifests.
// A command-line program run by the maker; single-threaded.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/text.h"
#include "manifest/manifest.h"
#include "manifest/sha256.h"
#include "manifest/signing.h"
#include "platform/file.h"
#include "platform/system.h"

namespace {

using tavoro::fail;
using tavoro::Result;
using tavoro::Status;

// Printed on standard error by main whenever no command matches or the argument count is wrong for
// it; the process then exits 2.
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

// The command's failure: its reason on standard error, exit code 1.
int failed(const std::string& reason) {
  tavoro::platform::write_standard_error(reason + "\n");
  return 1;
}

// No newline is added here, so callers end their text with one.
void print(const std::string& text) { tavoro::platform::write_standard_output(text); }

// Keys and manifests are small; anything near this is not one.
constexpr std::size_t largest_input = 16 * 1024 * 1024;

// Every file the tool reads goes through here, so the limit applies to keys and manifests alike.
// Asking for largest_input + 1 bytes lets the size check below tell a file of exactly 16777216
// bytes, which passes, from a larger one, which is refused.
Result<std::string> read_file(const std::string& path) {
  auto bytes = tavoro::platform::read_file(path, largest_input + 1);
  if (!bytes) return fail("cannot read " + path + ": " + bytes.error().text);
  if (bytes->size() > largest_input) return fail("cannot read " + path + ": larger than 16 MiB");
  return std::move(*bytes);
}

// Each step stops the sequence on failure with a message naming the path. Success is returned only
// after append, sync and finish have all succeeded, in that order.
Status write_new_file(const std::string& path, std::string_view bytes, tavoro::platform::FileAccess access) {
  // Created new: never overwrite a key that may be the only copy.
  auto file = tavoro::platform::WritableFile::for_path(path, tavoro::platform::WriteMode::create_new, access);
  if (!file) return fail("cannot create " + path + ": " + file.error().text);
  if (auto written = file->append(bytes); !written) return fail("cannot write " + path + ": " + written.error().text);
  // sync comes before finish so the bytes are flushed to storage before the command reports the
  // key as written.
  if (auto synced = file->sync(); !synced) return fail("cannot write " + path + ": " + synced.error().text);
  if (auto closed = file->finish(); !closed) return fail("cannot write " + path + ": " + closed.error().text);
  return {};
}

// Parse exceptions from nlohmann::json are caught and turned into a failure that names the path,
// so a malformed manifest ends the command with exit 1 rather than an uncaught exception.
Result<nlohmann::json> read_json(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail(bytes.error().text);
  try {
    return nlohmann::json::parse(*bytes);
  } catch (const nlohmann::json::exception& error) {
    return fail(path + ": " + error.what());
  }
}

int keygen(const std::string& private_path, const std::string& public_path) {
  auto pair = tavoro::manifest::generate_key_pair();
  if (!pair) return failed(pair.error().text);
  // The private key is written first, with owner-only access. Because creation uses create_new, an
  // existing private key file makes keygen stop here before the public key file is touched.
  if (auto s = write_new_file(private_path, pair->private_pem, tavoro::platform::FileAccess::owner_only); !s)
    return failed(s.error().text);
  if (auto s = write_new_file(public_path, pair->public_pem, tavoro::platform::FileAccess::shared); !s)
    return failed(s.error().text);
  print("wrote " + private_path + " (keep it secret, outside the repository) and " + public_path + "\n");
  return 0;
}

// a holds exactly five arguments, as main checks: VERSION, MIN_SUPPORTED, INSTALLER_URL, NOTES_URL
// and INSTALLER_FILE. So a[2] becomes the windows url and a[3] becomes notes_url.
int make_manifest(const std::vector<std::string>& a) {
  // Both version strings are only checked with parse_semver. The manifest keeps the strings as
  // given on the command line, not a reformatted parse.
  for (const auto* version : {&a[0], &a[1]}) {
    if (auto parsed = tavoro::manifest::parse_semver(*version); !parsed) {
      return failed(*version + ": " + parsed.error().text);
    }
  }
  auto installer = tavoro::manifest::digest_file(a[4]);
  if (!installer) return failed(installer.error().text);
  // fmt formats a system_clock time in the local zone; published_at is UTC.
  const auto now = fmt::gmtime(std::chrono::system_clock::to_time_t(tavoro::platform::wall_clock_now()));
  // ordered_json keeps the keys in the printed output in the order they are written here.
  nlohmann::ordered_json manifest = {
      {"schema_version", 1},
      {"channel", "stable"},
      {"version", a[0]},
      {"min_supported", a[1]},
      {"published_at", fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now)},
      {"notes_url", a[3]},
      {"windows", {{"url", a[2]}, {"size", installer->size}, {"sha256", installer->sha256}}},
  };
  // The printed manifest is unsigned; the sign command reads it back from a file.
  print(manifest.dump(2) + "\n");
  return 0;
}

int sign(const std::string& key_path, const std::string& manifest_path, const std::optional<std::string>& output) {
  auto key = read_file(key_path);
  if (!key) return failed(key.error().text);
  // The manifest is parsed as plain JSON, so its original layout does not carry over: the output
  // is dumped again from the signed document.
  auto manifest = read_json(manifest_path);
  if (!manifest) return failed(manifest.error().text);
  auto signed_manifest = tavoro::manifest::sign_manifest(*manifest, *key);
  if (!signed_manifest) return failed(signed_manifest.error().text);
  const std::string text = signed_manifest->dump(2) + "\n";
  // Without OUTPUT_FILE the signed manifest goes to standard output and nothing is written to
  // disk.
  if (!output) {
    print(text);
    return 0;
  }
  // Written beside the output and renamed over it: a reader of the output (a server handing
  // it out) sees the old manifest or the new one, never half of one.
  const std::filesystem::path target(*output);
  // For an output of latest.json the temporary is latest.json.tmp, in the same folder as the
  // target.
  auto temporary = target;
  temporary += ".tmp";
  if (auto written =
          tavoro::platform::write_file_replacing(target, temporary, text, tavoro::platform::FileAccess::shared);
      !written) {
    return failed("cannot write " + *output + ": " + written.error().text);
  }
  return 0;
}

int verify(const std::string& key_path, const std::string& manifest_path) {
  auto key = read_file(key_path);
  if (!key) return failed(key.error().text);
  auto text = read_file(manifest_path);
  if (!text) return failed(text.error().text);
  // Verification goes through the same parse_manifest the test calls directly, after the raw bytes
  // pass through utf8_lossy.
  auto manifest = tavoro::manifest::parse_manifest(tavoro::text::utf8_lossy(*text), *key);
  // Any rejection, whether tampered content or a wrong key, exits 1.
  if (!manifest) return failed("rejected: " + manifest.error().log_form());
  print("valid: " + tavoro::manifest::to_string(manifest->version) + " at " + manifest->url + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // args drops the program name, so args[0] is the command.
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? std::string() : args[0];
  // The empty check keeps begin() + 1 from running past end() when no arguments were given.
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  // A command runs only with its exact argument count. Anything else, including no command at all,
  // falls through to the usage text.
  if (command == "keygen" && rest.size() == 2) return keygen(rest[0], rest[1]);
  if (command == "manifest" && rest.size() == 5) return make_manifest(rest);
  if (command == "sign" && (rest.size() == 2 || rest.size() == 3)) {
    return sign(rest[0], rest[1], rest.size() == 3 ? std::optional(rest[2]) : std::nullopt);
  }
  if (command == "verify" && rest.size() == 2) return verify(rest[0], rest[1]);
  tavoro::platform::write_standard_error(usage);
  // Exit 2 marks a usage error, distinct from the 1 that failed returns when a valid command
  // fails.
  return 2;
}
