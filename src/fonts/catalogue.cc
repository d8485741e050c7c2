// Font folders, the scan, face selection, the family description and the catalogue cache.
#include "fonts/catalogue.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/text.h"
#include "fonts/unicode_case.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace tavoro::fonts {
namespace {

namespace fs = std::filesystem;

// Deep enough for any real font tree; stops a pathological one.
constexpr int max_folder_depth = 32;

// Compared in the system's own units: a name that is not valid text never needs converting.
bool has_font_extension(const fs::path& path) {
  const fs::path::string_type extension = path.extension().native();  // includes the dot
  if (extension.size() != 4) return false;
  std::string lower;
  for (const auto unit : std::basic_string_view(extension).substr(1)) {
    const auto code = static_cast<std::make_unsigned_t<fs::path::value_type>>(unit);
    if (code >= 0x80) return false;
    lower.push_back(text::ascii_lower(static_cast<char>(code)));
  }
  return lower == "ttf" || lower == "otf";
}

using FolderId = platform::FileIdentity;

std::optional<FolderId> folder_id(const fs::path& folder) { return platform::file_identity(folder); }

// Collects the font files under a folder and its sub-folders. Linked folders are followed,
// each folder at most once (links may form loops or repeat a folder). False when the
// folder itself cannot be listed.
bool collect_font_files(const fs::path& folder, int depth, std::set<FolderId>& visited, std::vector<fs::path>& out) {
  const auto entries = platform::list_folder(folder);
  if (!entries) return false;
  for (const auto& entry : *entries) {
    if (entry.is_folder) {
      const auto id = folder_id(entry.path);
      if (depth < max_folder_depth && id && visited.insert(*id).second) {
        collect_font_files(entry.path, depth + 1, visited, out);
      }
    } else if (has_font_extension(entry.path)) {
      out.push_back(entry.path);
    }
  }
  return true;
}

// The font files of one top-level folder, ordered by lower-cased file name. Equal names keep
// the order of their full paths, so the scan does not depend on the order a folder lists in.
std::vector<fs::path> sorted_font_files(std::vector<fs::path> paths) {
  std::sort(paths.begin(), paths.end());
  std::vector<std::pair<std::string, fs::path>> keyed;
  keyed.reserve(paths.size());
  for (auto& path : paths) {
    keyed.emplace_back(lower_case(platform::file_name_text_lossy(path)), std::move(path));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, path] : keyed) sorted.push_back(std::move(path));
  return sorted;
}

// One candidate file as a face: nothing when it is not a usable upright face.
std::optional<FaceEntry> examine(const fs::path& path, FileBytes& buffer) {
  const auto size = font_file_size(path);
  if (!size || *size < 1 || *size > max_font_file_size) return std::nullopt;
  auto file_name = platform::file_name_text(path);
  if (!file_name) return std::nullopt;
  read_font_file(path, buffer);
  if (buffer.outcome != FileRead::read) return std::nullopt;
  auto info = describe_face(buffer.bytes());
  if (!info || info->italic) return std::nullopt;
  return FaceEntry{path, std::move(*file_name), std::move(*info)};
}

// Examines the files on several threads; the results keep the order of the paths.
std::vector<std::optional<FaceEntry>> examine_all(const std::vector<fs::path>& paths, unsigned threads) {
  std::vector<std::optional<FaceEntry>> results(paths.size());
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const auto work = [&] {
    try {
      FileBytes buffer;  // one per thread, reused for every file it reads
      for (std::size_t i = next++; i < paths.size(); i = next++) results[i] = examine(paths[i], buffer);
    } catch (...) {
      const std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      next = paths.size();
    }
  };
  if (threads == 0) threads = platform::processor_count();
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, paths.size()));
  {
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(work);
    work();
  }
  if (failure) std::rethrow_exception(failure);
  return results;
}

}  // namespace

std::optional<std::uintmax_t> font_file_size(const fs::path& path) { return platform::regular_file_size(path); }

void read_font_file(const fs::path& path, FileBytes& file) {
  file.outcome = FileRead::failed;
  file.size = 0;
  // Font files are often links into a package's own folder.
  auto opened = platform::ReadableFile::for_path(path, platform::FinalLink::follow);
  if (!opened) return;
  // The size may change while the file is read: room for one byte more than the limit tells
  // a file that has grown beyond it.
  const std::size_t cap = max_font_file_size + 1;
  const auto grow_to = [&](std::size_t wanted) {
    if (wanted <= file.capacity) return;
    auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(wanted);
    std::copy_n(file.data.get(), file.size, larger.get());
    file.data = std::move(larger);
    file.capacity = wanted;
  };
  grow_to(static_cast<std::size_t>(std::min<std::uint64_t>(opened->size() + 1, cap)));
  for (;;) {
    if (file.size == file.capacity) {
      if (file.capacity >= cap) break;
      grow_to(std::min(cap, file.capacity * 2));
    }
    const std::size_t room = std::min(file.capacity, cap) - file.size;
    const auto got = opened->read_some(std::span<char>(reinterpret_cast<char*>(file.data.get() + file.size), room));
    if (!got) {
      file.size = 0;
      return;
    }
    if (*got == 0) break;
    file.size += *got;
  }
  if (file.size > max_font_file_size) {
    file.size = 0;
    file.outcome = FileRead::too_large;
    return;
  }
  file.outcome = FileRead::read;
}

FileBytes read_font_file(const fs::path& path) {
  FileBytes file;
  read_font_file(path, file);
  return file;
}

std::vector<fs::path> font_dirs() { return platform::font_folders(); }

Result<Catalogue> scan_fonts(const std::vector<fs::path>& folders, ScanOptions options) {
  std::vector<fs::path> paths;
  std::set<FolderId> visited;
  bool any_listed = false;
  for (const auto& folder : folders) {
    const auto id = folder_id(folder);
    if (id && !visited.insert(*id).second) {
      any_listed = true;  // the same folder under another name: listed already
      continue;
    }
    std::vector<fs::path> found;
    if (!collect_font_files(folder, 0, visited, found)) continue;
    any_listed = true;
    for (auto& path : sorted_font_files(std::move(found))) paths.push_back(std::move(path));
  }
  if (!any_listed) return fail("fonts_unreadable");

  std::map<std::string, FontGroup> groups;
  for (auto& entry : examine_all(paths, options.threads)) {
    if (!entry) continue;
    std::string key = lower_case(entry->info.family);
    auto [group, created] = groups.try_emplace(key);
    if (created) {
      group->second.name = entry->info.family;
      group->second.key = std::move(key);
    }
    group->second.faces.push_back(std::move(*entry));
  }
  Catalogue catalogue;
  catalogue.reserve(groups.size());
  for (auto& [key, group] : groups) catalogue.push_back(std::move(group));
  return catalogue;
}

std::vector<const FaceEntry*> select_faces(const FontGroup& group) {
  const auto distance = [](const FaceEntry& face) { return std::abs(int{face.info.width} - 5); };
  std::map<std::uint16_t, const FaceEntry*> by_weight;
  for (const auto& face : group.faces) {
    if (face.info.refused) continue;
    auto [kept, inserted] = by_weight.try_emplace(face.info.weight, &face);
    if (!inserted && distance(face) < distance(*kept->second)) kept->second = &face;
  }
  std::vector<const FaceEntry*> selected;
  selected.reserve(by_weight.size());
  for (const auto& [weight, face] : by_weight) selected.push_back(face);
  return selected;
}

Json family_json(const FontGroup& group) {
  std::vector<const FaceEntry*> listed = select_faces(group);
  Json refused = nullptr;
  if (listed.empty()) {
    // Every face is refused: the page still learns of the family, and why it cannot use it.
    for (const auto& face : group.faces) listed.push_back(&face);
    std::stable_sort(listed.begin(), listed.end(), [](const FaceEntry* a, const FaceEntry* b) {
      return std::tie(a->info.weight, a->file_name) < std::tie(b->info.weight, b->file_name);
    });
    if (!listed.empty() && listed.front()->info.refused) refused = *listed.front()->info.refused;
  }

  Json full_names = Json::array();
  std::vector<std::string_view> seen_names;
  std::set<std::uint16_t> weights;
  Json faces = Json::array();
  bool zero = true, kurdish = true, eastern = true, temporary = false;
  for (const FaceEntry* face : listed) {
    const FaceInfo& info = face->info;
    if (info.full_name && std::find(seen_names.begin(), seen_names.end(), *info.full_name) == seen_names.end()) {
      seen_names.push_back(*info.full_name);
      full_names.push_back(*info.full_name);
    }
    weights.insert(info.weight);
    Json face_object = Json::object();
    face_object["weight"] = info.weight;
    face_object["full_name"] = info.full_name ? Json(*info.full_name) : Json(nullptr);
    face_object["ps_name"] = info.ps_name ? Json(*info.ps_name) : Json(nullptr);
    face_object["variable"] = info.variable;
    faces.push_back(std::move(face_object));
    zero = zero && info.zero;
    kurdish = kurdish && info.kurdish;
    eastern = eastern && info.eastern;
    temporary = temporary || info.temporary_embedding;
  }

  Json family = Json::object();
  family["name"] = group.name;
  family["full_names"] = std::move(full_names);
  family["weights"] = Json(weights);
  family["faces"] = std::move(faces);
  family["refused"] = refused;
  family["zero"] = zero;
  family["kurdish"] = kurdish;
  family["eastern"] = eastern;
  family["stays"] = refused.is_null() && temporary;
  return family;
}

Json catalogue_json(const Catalogue& catalogue) {
  Json families = Json::array();
  for (const auto& group : catalogue) families.push_back(family_json(group));
  return families;
}

const FontGroup* find_family(const Catalogue& catalogue, std::string_view family) {
  const std::string key = lower_case(family);
  const auto found = std::lower_bound(catalogue.begin(), catalogue.end(), key,
                                      [](const FontGroup& group, const std::string& k) { return group.key < k; });
  if (found == catalogue.end() || found->key != key) return nullptr;
  return &*found;
}

FontCatalogue::FontCatalogue(FolderSource folders, ScanOptions options)
    : m_folders(std::move(folders)), m_options(options) {}

Result<Catalogue> FontCatalogue::scan() const { return scan_fonts(m_folders(), m_options); }

void FontCatalogue::store(Catalogue catalogue) {
  const std::lock_guard lock(m_mutex);
  m_catalogue = std::move(catalogue);
}

std::optional<std::optional<FontGroup>> FontCatalogue::find(std::string_view family) const {
  const std::lock_guard lock(m_mutex);
  if (!m_catalogue) return std::nullopt;
  const FontGroup* group = find_family(*m_catalogue, family);
  if (group == nullptr) return std::optional<FontGroup>();
  return std::optional<FontGroup>(*group);
}

}  // namespace tavoro::fonts
