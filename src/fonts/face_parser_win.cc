// Windows: our own reading of the font's frame and character map (sfnt.h). The system's
// DirectWrite was the other candidate; wine's DirectWrite dereferences a null pointer inside
// CreateFontFace for fonts whose naming table lacks the names it looks for, so it could be
// neither tested here nor trusted with whatever files a Fonts folder holds.
#include "fonts/face_parser.h"

#include <optional>

#include "fonts/sfnt.h"

namespace tavoro::fonts {

struct ParsedFace::State {
  std::optional<SfntFont> font;
};

ParsedFace::ParsedFace(std::span<const std::uint8_t> bytes)
    : m_state(std::make_unique<State>(State{SfntFont::open(bytes)})) {}

ParsedFace::~ParsedFace() = default;

bool ParsedFace::accepted() const { return m_state->font.has_value(); }

bool ParsedFace::covers(std::span<const char32_t> code_points) const {
  if (!m_state->font) return false;
  for (const char32_t code_point : code_points) {
    if (m_state->font->glyph(code_point) == 0) return false;
  }
  return true;
}

}  // namespace tavoro::fonts
