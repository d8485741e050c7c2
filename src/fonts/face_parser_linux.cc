// FreeType as the font parser.
#include "fonts/face_parser.h"

#include <ft2build.h>
#include FT_FREETYPE_H

namespace tavoro::fonts {
namespace {

// One FreeType library per thread: a library must not be used by two threads at once.
class FreeType {
 public:
  FreeType() {
    // A failed init leaves the library null; the constructor below checks for that, so on such a
    // thread every face stays unaccepted.
    if (FT_Init_FreeType(&m_library) != 0) m_library = nullptr;
  }
  ~FreeType() {
    if (m_library != nullptr) FT_Done_FreeType(m_library);
  }
  FreeType(const FreeType&) = delete;
  FreeType& operator=(const FreeType&) = delete;

  FT_Library library() const { return m_library; }

 private:
  FT_Library m_library = nullptr;
};

}  // namespace

struct ParsedFace::State {
  FT_Face face = nullptr;
  ~State() {
    if (face != nullptr) FT_Done_Face(face);
  }
};

ParsedFace::ParsedFace(std::span<const std::uint8_t> bytes) : m_state(std::make_unique<State>()) {
  thread_local FreeType freetype;
  if (freetype.library() == nullptr) return;
  // FreeType opens face 0 straight from the caller's bytes without copying them, so they must
  // outlive this ParsedFace; on failure face is reset so accepted() is false.
  if (FT_New_Memory_Face(freetype.library(), bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &m_state->face) !=
      0) {
    m_state->face = nullptr;
  }
}

ParsedFace::~ParsedFace() = default;

bool ParsedFace::accepted() const { return m_state->face != nullptr; }

bool ParsedFace::covers(std::span<const char32_t> code_points) const {
  const FT_Face face = m_state->face;
  // Only an active Unicode charmap counts; a face with no charmap, or with another encoding,
  // covers nothing.
  if (face == nullptr || face->charmap == nullptr || face->charmap->encoding != FT_ENCODING_UNICODE) return false;
  for (const char32_t code_point : code_points) {
    // Index 0 is the missing glyph, so one unmapped code point fails the whole set; an empty span
    // gives true.
    if (FT_Get_Char_Index(face, code_point) == 0) return false;
  }
  return true;
}

}  // namespace tavoro::fonts
