// The font catalogue: which font folders are scanned, which files become faces, how faces
// form families, which faces represent a family, the JSON the till page gets for a family,
// and the process-wide catalogue cache.
//
// Font folders: the system's, per-user before system (platform::font_folders); each is
// walked with its sub-folders.
//
// Threads: scan_fonts and the JSON builders run on a worker (never the main thread: they read
// whole folders of fonts); FontCatalogue may be used from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "fonts/face.h"

namespace tavoro::fonts {

// Key order of the JSON objects is part of the page's contract, hence ordered_json.
using Json = nlohmann::ordered_json;

// Files larger than this are never read: one file's bytes are held in memory whole.
inline constexpr std::uintmax_t max_font_file_size = 20 * 1024 * 1024;

struct FaceEntry {
  std::filesystem::path path;
  std::string file_name;  // the last path component, valid UTF-8
  FaceInfo info;
};

struct FontGroup {
  std::string name;              // the family as its first face writes it
  std::string key;               // the lower-cased name: families equal but for case are one group
  std::vector<FaceEntry> faces;  // in scan order, never empty
};

// Groups in ascending order of their keys (byte order of the UTF-8 text).
using Catalogue = std::vector<FontGroup>;

// The size of a regular file (links followed); nothing for anything else or on error.
std::optional<std::uintmax_t> font_file_size(const std::filesystem::path& path);

enum class FileRead { read, too_large, failed };

struct FileBytes {
  FileRead outcome = FileRead::failed;
  std::unique_ptr<std::uint8_t[]> data;  // beyond `size` left uninitialised
  std::size_t size = 0;
  std::size_t capacity = 0;

  std::span<const std::uint8_t> bytes() const { return {data.get(), size}; }
};

// Reads a whole font file into `file`, reusing its buffer when it is large enough (a scan
// reads hundreds of files; fresh buffers would cost a page fault per page). A file that
// has grown beyond max_font_file_size is not kept.
void read_font_file(const std::filesystem::path& path, FileBytes& file);
FileBytes read_font_file(const std::filesystem::path& path);

// The font folders of this user, in scan order (see the top of this file).
std::vector<std::filesystem::path> font_dirs();

struct ScanOptions {
  unsigned threads = 0;  // files described in parallel; 0 = one per processor
};

// Reads every .ttf/.otf file under the folders into a catalogue. Files that are not usable
// upright faces are skipped silently. Fails with "fonts_unreadable" when no folder could be
// listed.
Result<Catalogue> scan_fonts(const std::vector<std::filesystem::path>& folders, ScanOptions options = {});

// The faces that represent a group: not refused, one per weight (the width class closest to
// 5, the earlier face on a tie), in ascending weight. May be empty.
std::vector<const FaceEntry*> select_faces(const FontGroup& group);

// The page's description of one family, and of the whole catalogue.
Json family_json(const FontGroup& group);
Json catalogue_json(const Catalogue& catalogue);

// The catalogue of the last successful scan, shared by the two font commands.
class FontCatalogue {
 public:
  using FolderSource = std::function<std::vector<std::filesystem::path>()>;

  // Tests give their own folders; the program uses font_dirs.
  explicit FontCatalogue(FolderSource folders = font_dirs, ScanOptions options = {});

  Result<Catalogue> scan() const;

  // Replaces the cached catalogue.
  void store(Catalogue catalogue);

  // Nothing when no catalogue is cached yet; otherwise a copy of the family's group (matched
  // ignoring case, not trimmed), or nothing inside when there is no such family.
  std::optional<std::optional<FontGroup>> find(std::string_view family) const;

 private:
  FolderSource m_folders;
  ScanOptions m_options;
  mutable std::mutex m_mutex;
  std::optional<Catalogue> m_catalogue;
};

// Looks a family up in a catalogue ignoring case; nullptr when absent.
const FontGroup* find_family(const Catalogue& catalogue, std::string_view family);

}  // namespace tavoro::fonts
