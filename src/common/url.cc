// URL references without decoding: split, resolve, check, scheme and host, origin.
#include "common/url.h"

#include <algorithm>

#include "common/text.h"

namespace tavoro::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_scheme(std::string_view text) {
  return !text.empty() && is_alpha(text.front()) && std::ranges::all_of(text, [](char c) {
    return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
  });
}

bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5 || !std::ranges::all_of(text, is_digit)) return false;
  return std::stoul(std::string(text)) <= 65535;
}

// Host and port of an authority, without the user information.
struct HostPort {
  std::string_view host;
  std::optional<std::string_view> port;
  bool closed = true;  // an IP literal's "[" has its "]"
};

HostPort host_and_port(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  HostPort parts;
  std::size_t host_end = 0;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return HostPort{authority, std::nullopt, false};
    host_end = close + 1;
  } else {
    host_end = std::min(authority.find(':'), authority.size());
  }
  parts.host = authority.substr(0, host_end);
  std::string_view rest = authority.substr(host_end);
  if (rest.starts_with(':'))
    parts.port = rest.substr(1);
  else if (!rest.empty())
    parts.closed = false;  // text after "]" that is not a port
  return parts;
}

std::string remove_dot_segments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const auto last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      const auto next = input.find('/', input.starts_with('/') ? 1 : 0);
      output.append(input.substr(0, next));
      input.remove_prefix(next == std::string_view::npos ? input.size() : next);
    }
  }
  return output;
}

}  // namespace

Reference split(std::string_view text) {
  Reference parts;
  const auto scheme_end = text.find_first_of(":/?#");
  if (scheme_end != std::string_view::npos && scheme_end > 0 && text[scheme_end] == ':') {
    parts.scheme = std::string(text.substr(0, scheme_end));
    text.remove_prefix(scheme_end + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const auto end = text.find_first_of("/?#");
    parts.authority = std::string(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  const auto path_end = text.find_first_of("?#");
  parts.path = std::string(text.substr(0, path_end));
  text.remove_prefix(path_end == std::string_view::npos ? text.size() : path_end);
  if (text.starts_with('?')) {
    const auto end = text.find('#');
    parts.query = std::string(text.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  if (text.starts_with('#')) parts.fragment = std::string(text.substr(1));
  return parts;
}

std::string join(const Reference& reference) {
  std::string out;
  if (reference.scheme) out += *reference.scheme + ":";
  if (reference.authority) out += "//" + *reference.authority;
  out += reference.path;
  if (reference.query) out += "?" + *reference.query;
  if (reference.fragment) out += "#" + *reference.fragment;
  return out;
}

Result<std::string> resolve(std::string_view base_text, std::string_view reference_text) {
  const Reference base = split(base_text);
  if (!base.scheme) return fail("the base URL has no scheme");
  const Reference reference = split(reference_text);
  Reference target;
  if (reference.scheme) {
    target = reference;
    target.path = remove_dot_segments(reference.path);
  } else {
    target.scheme = base.scheme;
    if (reference.authority) {
      target.authority = reference.authority;
      target.path = remove_dot_segments(reference.path);
      target.query = reference.query;
    } else {
      target.authority = base.authority;
      if (reference.path.empty()) {
        target.path = base.path;
        target.query = reference.query ? reference.query : base.query;
      } else {
        if (reference.path.starts_with('/')) {
          target.path = remove_dot_segments(reference.path);
        } else if (base.authority && base.path.empty()) {
          target.path = remove_dot_segments("/" + reference.path);
        } else {
          const auto slash = base.path.rfind('/');
          const std::string merged =
              (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + reference.path;
          target.path = remove_dot_segments(merged);
        }
        target.query = reference.query;
      }
    }
  }
  target.fragment = reference.fragment;
  std::string out = join(target);
  if (auto valid = check_absolute(out); !valid) return std::unexpected(valid.error());
  return out;
}

Status check_absolute(std::string_view text) {
  const Reference parts = split(text);
  if (!parts.scheme) return fail("the URL has no scheme");
  if (!is_scheme(*parts.scheme)) return fail("the URL's scheme is not well-formed");
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c <= ' ' || c >= 0x7F) return fail("the URL contains a character that must be escaped");
    if (c == '%' && (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2]))) {
      return fail("the URL contains an incomplete %-escape");
    }
  }
  if (parts.authority) {
    const HostPort host = host_and_port(*parts.authority);
    if (!host.closed) return fail("the URL's host is not well-formed");
    if (host.port && !host.port->empty() && !is_port(*host.port))
      return fail("the URL's port is not a number up to 65535");
  }
  return {};
}

SchemeAndHost scheme_and_host(std::string_view url) {
  const Reference parts = split(url);
  SchemeAndHost result;
  if (!parts.scheme || !is_scheme(*parts.scheme)) return result;
  result.scheme = text::ascii_lower(*parts.scheme);
  result.hierarchical = parts.authority.has_value() || parts.path.starts_with('/');
  if (parts.authority) result.host = text::ascii_lower(host_and_port(*parts.authority).host);
  return result;
}

std::optional<Origin> parse_origin(std::string_view text) {
  const Reference parts = split(text);
  if (!parts.scheme || !is_scheme(*parts.scheme) || !parts.authority || !parts.path.empty() || parts.query ||
      parts.fragment) {
    return std::nullopt;
  }
  if (parts.authority->find('@') != std::string::npos) return std::nullopt;
  const HostPort host = host_and_port(*parts.authority);
  if (!host.closed || host.host.empty()) return std::nullopt;
  Origin origin{*parts.scheme, std::string(host.host), std::nullopt};
  if (host.port) {
    if (!is_port(*host.port)) return std::nullopt;
    origin.port = static_cast<std::uint16_t>(std::stoul(std::string(*host.port)));
  }
  return origin;
}

std::string origin_of(std::string_view url) {
  const Reference parts = split(url);
  if (!parts.scheme || !is_scheme(*parts.scheme) || !parts.authority) return "null";
  const HostPort host = host_and_port(*parts.authority);
  if (!host.closed || host.host.empty()) return "null";
  std::string origin = text::ascii_lower(*parts.scheme) + "://" + text::ascii_lower(host.host);
  if (host.port && !host.port->empty()) origin += ":" + std::string(*host.port);
  return origin;
}

}  // namespace tavoro::url
