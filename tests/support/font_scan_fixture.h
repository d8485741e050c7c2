// The font tests' scan fixture: a per-user and a system font folder in a throw-away folder,
// Plain faces told apart by their weight, and the reason tests give when this computer has
// no full lower-casing.
#pragma once

#include <gtest/gtest.h>

#include "fonts/catalogue.h"
#include "tests/support/test_fonts.h"

namespace tavoro::fonts::test {

namespace fs = std::filesystem;

inline constexpr const char* full_lower_casing_missing =
    "this system has no usable ICU (on Linux libicuuc.so.N of the package libicuN; on Windows icu.dll, "
    "which comes with Windows 10 version 1903 and later): "
    "lower-casing falls back to the system's own";

// A per-user and a system font folder.
class Scan : public ::testing::Test {
 protected:
  fs::path user() const { return m_root / "user"; }
  fs::path system() const { return m_root / "system"; }

  void put(const fs::path& path, const Bytes& bytes) { write_bytes(path, bytes); }

  Catalogue scan() {
    auto catalogue = scan_fonts({user(), system()});
    EXPECT_TRUE(catalogue) << catalogue.error().text;
    return catalogue ? std::move(*catalogue) : Catalogue{};
  }

  // The catalogue as the page gets it, compact.
  std::string scan_json() { return catalogue_json(scan()).dump(); }

  TempFolder m_root;
};

// A Plain face whose weight tells which file it came from.
inline Bytes plain_weighing(std::uint16_t weight) { return with_fields(test_font("plain.ttf"), {.weight = weight}); }

inline std::vector<std::uint16_t> weights_of(const Catalogue& catalogue) {
  std::vector<std::uint16_t> weights;
  for (const auto& group : catalogue) {
    for (const auto& face : group.faces) weights.push_back(face.info.weight);
  }
  return weights;
}

}  // namespace tavoro::fonts::test
