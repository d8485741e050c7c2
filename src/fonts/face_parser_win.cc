// Windows: our own reading of the font's frame and character map (sfnt.h), bounds-checked and
// fuzzed like the other tables. The system's parser, DirectWrite, was the other candidate:
// wine's (under which the Windows tests run) dereferences a null pointer inside CreateFontFace
// for fonts whose naming table lacks the names it looks for, so it could not be tested here.
#include "fonts/face_parser.h"

#include <optional>

#include "fonts/sfnt.h"

namespace tavoro::fonts {

struct ParsedFace::State {
  std::optional<SfntFont> font;
};

ParsedFace::ParsedFace(std::span<const std::uint8_t> bytes)
    : m_state(std::make_unique<State>(State{SfntFont::parse(bytes)})) {}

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
