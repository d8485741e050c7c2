// The PDF printing program's command line, read into a request or refused with its reason.
#include "print_command.h"

#include <gtest/gtest.h>

namespace tavoro::print_pdf {
namespace {

// The vector gives parse_print_command a contiguous span; the list's storage lives through the
// call.
Result<PrintCommand> parse(std::initializer_list<std::string_view> words) {
  const std::vector<std::string_view> arguments(words);
  return parse_print_command(arguments);
}

TEST(PrintCommand, command_lines_of_the_till_server_are_read) {
  struct Case {
    std::initializer_list<std::string_view> words;
    PrintCommand expected;
  };
  // Each expected command reads {printer, silent, settings, file}, with settings as {copies,
  // paper, orientation}. Cases cover any word order, a printer instance, spaces and trailing
  // commas, upper case and an empty settings list.
  const Case cases[] = {
      {{"-print-to-default", "-silent", "receipt.pdf"}, {std::nullopt, true, {}, "receipt.pdf"}},
      {{"-print-to", "Kitchen Printer", "-silent", "/tmp/r.pdf"}, {"Kitchen Printer", true, {}, "/tmp/r.pdf"}},
      {{"r.pdf", "-print-to-default"}, {std::nullopt, false, {}, "r.pdf"}},
      {{"-print-to-default", "-print-settings", "2x", "-silent", "r.pdf"}, {std::nullopt, true, {2, {}, {}}, "r.pdf"}},
      {{"-print-to", "Office/draft", "-print-settings", "paper=A4,3x", "r.pdf"},
       {"Office/draft", false, {3, Paper::a4, {}}, "r.pdf"}},
      {{"-print-to-default", "-print-settings", " paper=letter , landscape ,", "r.pdf"},
       {std::nullopt, false, {1, Paper::letter, Orientation::landscape}, "r.pdf"}},
      {{"-print-to-default", "-print-settings", "PAPER=a5,portrait,999X", "r.pdf"},
       {std::nullopt, false, {999, Paper::a5, Orientation::portrait}, "r.pdf"}},
      {{"-print-to-default", "-print-settings", "", "r.pdf"}, {std::nullopt, false, {}, "r.pdf"}},
  };
  for (const auto& c : cases) {
    const auto command = parse(c.words);
    ASSERT_TRUE(command) << command.error().text;
    // Compared with the defaulted operator==; the first word tells which case failed.
    EXPECT_EQ(*command, c.expected) << *c.words.begin();
  }
}

TEST(PrintCommand, command_lines_it_cannot_honour_are_refused_with_the_reason) {
  struct Case {
    std::initializer_list<std::string_view> words;
    std::string_view error;
  };
  // Copies are probed on both sides of the range (0x, 1000x), along with a bare x. An option word
  // after -print-to or -print-settings must be refused rather than taken as the value.
  const Case cases[] = {
      {{"-print-to-default", "-print-settings", "duplex", "r.pdf"}, "unknown print setting \"duplex\""},
      {{"-print-to-default", "-print-settings", "1-3,2x", "r.pdf"}, "unknown print setting \"1-3\""},
      {{"-print-to-default", "-print-settings", "0x", "r.pdf"}, "unknown print setting \"0x\""},
      {{"-print-to-default", "-print-settings", "1000x", "r.pdf"}, "unknown print setting \"1000x\""},
      {{"-print-to-default", "-print-settings", "x", "r.pdf"}, "unknown print setting \"x\""},
      {{"-print-to-default", "-print-settings", "paper=B5", "r.pdf"},
       "unknown paper \"B5\" (known: A3, A4, A5, letter, legal)"},
      {{"-print-to-default", "-print-settings"}, "-print-settings needs a list of settings"},
      {{"-print-to-default", "-exit-when-done", "r.pdf"}, "unknown option -exit-when-done"},
      {{"-silent", "r.pdf"}, "no printer chosen: give -print-to-default or -print-to \"PRINTER\""},
      {{"-print-to-default", "-silent"}, "no PDF file given"},
      {{"-print-to"}, "-print-to needs the printer's name"},
      {{"-print-to", "", "r.pdf"}, "-print-to needs the printer's name"},
      {{"-print-to", "-silent", "r.pdf"}, "-print-to needs the printer's name"},
      {{"-print-to", "-print-settings", "2x", "r.pdf"}, "-print-to needs the printer's name"},
      {{"-print-to-default", "-print-settings", "-silent", "r.pdf"}, "-print-settings needs a list of settings"},
      {{"-print-to-default", "-print-to", "A", "r.pdf"}, "give only one of -print-to-default and -print-to"},
      {{"-print-to-default", "a.pdf", "b.pdf"}, "only one file can be printed at a time"},
  };
  for (const auto& c : cases) {
    const auto command = parse(c.words);
    // ASSERT ends the case before error() could be read from a result holding a command.
    ASSERT_FALSE(command) << c.error;
    EXPECT_EQ(command.error().text, c.error);
  }
}

TEST(PrintCommand, settings_become_cups_job_options_and_defaults_add_none) {
  using Options = std::vector<std::pair<std::string, std::string>>;
  // Default settings produce no options at all.
  EXPECT_EQ(cups_options({}), Options{});
  // The order follows cups_options: copies, media, then orientation-requested.
  EXPECT_EQ(cups_options({2, Paper::a4, Orientation::landscape}),
            (Options{{"copies", "2"}, {"media", "A4"}, {"orientation-requested", "4"}}));
  // One copy adds no copies option, while portrait still sends 3.
  EXPECT_EQ(cups_options({1, Paper::letter, Orientation::portrait}),
            (Options{{"media", "Letter"}, {"orientation-requested", "3"}}));
  // An unset orientation adds nothing.
  EXPECT_EQ(cups_options({1, Paper::legal, {}}), (Options{{"media", "Legal"}}));
}

}  // namespace
}  // namespace tavoro::print_pdf
