// What one font file says about its face: names, weight, width, style, embedding permission
// and a few features, read from the file's own tables. The system's font parser (face_parser.h)
// accepts the file and answers character-map lookups; the tables are read here with every
// offset checked against the file. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavoro::fonts {

struct FaceInfo {
  std::string family;                    // never empty
  std::optional<std::string> full_name;  // name ID 4
  std::optional<std::string> ps_name;    // name ID 6
  std::optional<std::string> refused;    // "font_restricted", "font_no_subsetting", "font_bitmap_only"
  std::uint16_t weight = 0;              // OS/2 usWeightClass, as stored
  std::uint16_t width = 0;               // OS/2 usWidthClass, as stored
  bool variable = false;                 // an fvar table is present
  bool italic = false;                   // fsSelection ITALIC or OBLIQUE, or head macStyle Italic
  bool temporary_embedding = false;      // Preview & Print or Editable, subsetting and outlines allowed
  bool zero = false;                     // GSUB lists a "zero" feature
  bool eastern = false;                  // cmap covers the Eastern Arabic digits
  bool kurdish = false;                  // cmap covers the Kurdish letters

  bool operator==(const FaceInfo&) const = default;
};

struct EmbeddingPermission {
  std::optional<std::string> refused;
  bool temporary_embedding = false;
};

// The OS/2 fsType rules: installable, Preview & Print and Editable fonts may be embedded
// (an older table that sets several bits gets the least restrictive of the two), except that
// "no subsetting" and "bitmap only" fonts are refused because the page subsets outlines.
EmbeddingPermission embedding_permission(std::uint16_t fs_type, std::uint16_t os2_version);

// Describes the first face of a TrueType/OpenType file; nothing when the bytes are not a
// usable font (not accepted by the font parser, a collection, a broken table directory, no usable
// OS/2 table, no family name).
std::optional<FaceInfo> describe_face(std::span<const std::uint8_t> bytes);

}  // namespace tavoro::fonts
