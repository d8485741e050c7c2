// Errors as values: an Error owns the exact text a log line or a trouble page shows.
// Any thread may use these types.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tavoro {

struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};

// A result that the caller must look at: std::expected marked [[nodiscard]].
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

// The operating system's description of an error number ("Permission denied").
inline std::string system_message(int error_number) { return std::generic_category().message(error_number); }

inline std::string system_message(const std::error_code& code) { return code.message(); }

// "{context}: {system message}", built where both the action and the cause are known.
inline std::unexpected<Error> fail_errno(std::string_view context, int error_number = errno) {
  return fail(std::string(context) + ": " + system_message(error_number));
}

inline std::unexpected<Error> fail_code(std::string_view context, const std::error_code& code) {
  return fail(std::string(context) + ": " + code.message());
}

}  // namespace tavoro
