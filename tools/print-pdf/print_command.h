// The command line of the PDF printing program: the words the till server already speaks to
// the Windows PDF printer (-print-to-default, -print-to "PRINTER", -silent, -print-settings),
// read into a request, and the CUPS job options of its settings. Pure; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tavoro::print_pdf {

enum class Paper { a3, a4, a5, letter, legal };
enum class Orientation { portrait, landscape };

struct PrintSettings {
  int copies = 1;
  std::optional<Paper> paper;
  std::optional<Orientation> orientation;
  bool operator==(const PrintSettings&) const = default;
};

struct PrintCommand {
  std::optional<std::string> printer;  // none: the default printer
  bool silent = false;                 // no line on standard output for an accepted job
  PrintSettings settings;
  std::string file;
  bool operator==(const PrintCommand&) const = default;
};

// Reads the arguments after the program name. A word beginning with "-" is always an option, never
// the value of -print-to or -print-settings before it. Errors are one sentence fragment for standard
// error, for example "unknown print setting \"duplex\"" or "no PDF file given".
Result<PrintCommand> parse_print_command(std::span<const std::string_view> arguments);

// Reads a -print-settings value: comma-separated "{N}x" (copies), "paper={A3|A4|A5|letter|legal}",
// "portrait", "landscape"; anything else is refused.
Result<PrintSettings> parse_print_settings(std::string_view text);

// The IPP job attributes for the settings, as CUPS options ("copies", "media",
// "orientation-requested"); nothing for what is left to the printer's defaults.
std::vector<std::pair<std::string, std::string>> cups_options(const PrintSettings& settings);

}  // namespace tavoro::print_pdf
