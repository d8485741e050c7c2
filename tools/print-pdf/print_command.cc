// Reading the PDF printing program's command line.
#include "print_command.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tavoro::print_pdf {
namespace {

// Upper bound in copies_in. "1000x" is refused as an unknown setting, not clamped.
constexpr int most_copies = 999;

// Strips white space from both ends, so " landscape " matches. The unsigned char casts keep
// isspace defined for bytes above 127.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool same_letters(std::string_view a, std::string_view b) {
  // ranges::equal also requires equal lengths, so "A4x" does not match "A4".
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::optional<Paper> paper_named(std::string_view name) {
  // Matched ignoring case, so "a4" and "LETTER" are found. This table's order matters to nothing
  // else.
  constexpr std::pair<std::string_view, Paper> papers[] = {
      {"A3", Paper::a3}, {"A4", Paper::a4}, {"A5", Paper::a5}, {"letter", Paper::letter}, {"legal", Paper::legal},
  };
  for (const auto& [known, paper] : papers) {
    if (same_letters(name, known)) return paper;
  }
  return std::nullopt;
}

// "2x": the number of copies, 1 to 999.
std::optional<int> copies_in(std::string_view item) {
  // At least one digit must come before the x. A bare "x" is too short and becomes an unknown
  // setting.
  if (item.size() < 2 || (item.back() != 'x' && item.back() != 'X')) return std::nullopt;
  const std::string_view digits = item.substr(0, item.size() - 1);
  int copies = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), copies);
  // Every digit must be consumed: "1-3x" stops at '-' and is refused. A leading minus parses but
  // fails copies < 1, and overflow sets error.
  if (error != std::errc() || end != digits.data() + digits.size() || copies < 1 || copies > most_copies) {
    return std::nullopt;
  }
  return copies;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

Result<PrintSettings> parse_print_settings(std::string_view text) {
  PrintSettings settings;
  std::size_t start = 0;
  // <= lets the item after the last comma be read. An empty text runs once with an empty item and
  // gives default settings.
  while (start <= text.size()) {
    // find returns npos when no comma is left, and min turns that into text.size(), so the last
    // item runs to the end.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = trimmed(text.substr(start, comma - start));
    // After the last item, start becomes size() + 1, which ends the loop.
    start = comma + 1;
    // Empty items from ",," or a trailing comma are skipped, so " paper=letter , landscape ,"
    // yields two settings.
    if (item.empty()) continue;
    // Later items override earlier ones: "2x,3x" ends with 3 copies.
    if (const auto copies = copies_in(item)) {
      settings.copies = *copies;
    } else if (item.size() > 6 && same_letters(item.substr(0, 6), "paper=")) {
      const auto paper = paper_named(item.substr(6));
      if (!paper) return fail("unknown paper " + quoted(item.substr(6)) + " (known: A3, A4, A5, letter, legal)");
      settings.paper = paper;
    } else if (same_letters(item, "portrait")) {
      settings.orientation = Orientation::portrait;
    } else if (same_letters(item, "landscape")) {
      settings.orientation = Orientation::landscape;
    } else {
      return fail("unknown print setting " + quoted(item));
    }
  }
  return settings;
}

Result<PrintCommand> parse_print_command(std::span<const std::string_view> arguments) {
  PrintCommand command;
  bool printer_chosen = false;
  bool file_given = false;
  // Shared by both printer options, so giving either one twice, or both, is refused.
  const auto choose_printer = [&](std::optional<std::string> printer) -> Status {
    if (printer_chosen) return fail("give only one of -print-to-default and -print-to");
    printer_chosen = true;
    command.printer = std::move(printer);
    return {};
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // An option's value; the next word is not one when it is an option itself ("-print-to -silent r.pdf").
    const auto value = [&]() -> std::optional<std::string_view> {
      // A next word starting with "-" is left for the loop. Only an accepted value moves i past
      // itself.
      if (i + 1 >= arguments.size() || arguments[i + 1].starts_with("-")) return std::nullopt;
      return arguments[++i];
    };
    if (argument == "-print-to-default") {
      // nullopt in command.printer stands for the default printer.
      if (auto chosen = choose_printer(std::nullopt); !chosen) return std::unexpected(chosen.error());
    } else if (argument == "-print-to") {
      const auto name = value();
      // An empty name is refused the same as a missing one.
      if (!name || name->empty()) return fail("-print-to needs the printer's name");
      if (auto chosen = choose_printer(std::string(*name)); !chosen) return std::unexpected(chosen.error());
    } else if (argument == "-silent") {
      command.silent = true;
    } else if (argument == "-print-settings") {
      const auto text = value();
      if (!text) return fail("-print-settings needs a list of settings");
      auto settings = parse_print_settings(*text);
      if (!settings) return std::unexpected(settings.error());
      // A second -print-settings replaces the first as a whole.
      command.settings = *settings;
    } else if (argument.starts_with("-")) {
      return fail("unknown option " + std::string(argument));
    } else if (file_given) {
      return fail("only one file can be printed at a time");
    } else {
      command.file = std::string(argument);
      file_given = true;
    }
  }
  // Checked after the loop, so options may come in any order.
  if (!printer_chosen) return fail("no printer chosen: give -print-to-default or -print-to \"PRINTER\"");
  if (!file_given) return fail("no PDF file given");
  return command;
}

std::vector<std::pair<std::string, std::string>> cups_options(const PrintSettings& settings) {
  std::vector<std::pair<std::string, std::string>> options;
  // One copy adds no option, which leaves the count to the printer's defaults.
  if (settings.copies != 1) options.emplace_back("copies", std::to_string(settings.copies));
  if (settings.paper) {
    constexpr std::string_view media[] = {"A3", "A4", "A5", "Letter", "Legal"};
    // Indexed by the Paper enum's value, so this table follows the enum's order: a3, a4, a5,
    // letter, legal.
    options.emplace_back("media", std::string(media[static_cast<int>(*settings.paper)]));
  }
  if (settings.orientation) {
    // IPP orientation-requested: 3 portrait, 4 landscape.
    options.emplace_back("orientation-requested", *settings.orientation == Orientation::portrait ? "3" : "4");
  }
  return options;
}

}  // namespace tavoro::print_pdf
