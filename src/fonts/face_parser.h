// The system's font parser as describe_face uses it: whether it accepts a file as a font, and
// whether the first face's Unicode character map covers a set of code points. FreeType on
// Linux (face_parser_linux.cc), our own reading of the character map on Windows
// (face_parser_win.cc, sfnt.h); the other tables are read by face.cc. Any thread; one
// ParsedFace is used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace tavoro::fonts {

class ParsedFace {
 public:
  // The bytes must outlive the ParsedFace.
  explicit ParsedFace(std::span<const std::uint8_t> bytes);
  ~ParsedFace();
  ParsedFace(const ParsedFace&) = delete;
  ParsedFace& operator=(const ParsedFace&) = delete;

  // The parser accepted the file and opened its first face.
  bool accepted() const;

  // Every code point has a glyph in the face's Unicode character map (false without one).
  bool covers(std::span<const char32_t> code_points) const;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace tavoro::fonts
