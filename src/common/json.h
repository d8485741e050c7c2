// Reading JSON that comes from outside the program: page calls, files in the data folder, the
// release server's answers. Building, copying, comparing and writing a value recurse once per
// level of nesting, so a deeply nested text would overflow the stack; its depth is checked
// before any value is built. Every such reader goes through read_json. Any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavoro::json {

// Far deeper than anything the shell reads or the till page sends.
inline constexpr std::size_t max_depth = 64;

struct ReadError {
  // "nested deeper than 64 levels", or the JSON reader's description of a syntax error
  // ("[json.exception.parse_error.101] parse error at line 1, column 2: ...").
  std::string text;
  bool too_deep = false;
  bool operator==(const ReadError&) const = default;
};

namespace detail {

// Walks the text without building anything, counting the open objects and arrays; stops at
// the first level past the limit or the first syntax error.
template <class Json>
class DepthCheck final : public nlohmann::json_sax<Json> {
 public:
  explicit DepthCheck(std::size_t limit) : m_limit(limit) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(typename Json::number_integer_t) override { return true; }
  bool number_unsigned(typename Json::number_unsigned_t) override { return true; }
  bool number_float(typename Json::number_float_t, const typename Json::string_t&) override { return true; }
  bool string(typename Json::string_t&) override { return true; }
  bool binary(typename Json::binary_t&) override { return true; }
  bool key(typename Json::string_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    m_error = ReadError{error.what(), false};
    return false;
  }

  const std::optional<ReadError>& error() const { return m_error; }

 private:
  bool open() {
    if (++m_depth <= m_limit) return true;
    m_error = ReadError{"nested deeper than " + std::to_string(m_limit) + " levels", true};
    return false;
  }
  bool close() {
    --m_depth;
    return true;
  }

  std::size_t m_limit;
  std::size_t m_depth = 0;
  std::optional<ReadError> m_error;
};

}  // namespace detail

// The value of a JSON text (one value, white space around it allowed, nothing after it),
// refused when it is not JSON or is nested deeper than `limit` objects and arrays.
template <class Json = nlohmann::json>
std::expected<Json, ReadError> read_json(std::string_view text, std::size_t limit = max_depth) {
  detail::DepthCheck<Json> check(limit);
  if (!Json::sax_parse(text, &check) || check.error()) {
    return std::unexpected(check.error().value_or(ReadError{"not JSON", false}));
  }
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(ReadError{"not JSON", false});
  return value;
}

}  // namespace tavoro::json
