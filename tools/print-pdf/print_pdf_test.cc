// The real print-pdf against private CUPS servers (scripts/test-services.sh): one whose
// default printer is a cups-pdf virtual printer, one without printers.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/temp_folder.h"

namespace tavoro {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

// An unset variable reads as empty, which SetUp takes as no server.
std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A one-page PDF showing `text` in Helvetica, with an exact cross-reference table.
std::string one_page_pdf(std::string_view text) {
  // Draws the text at 36,700 in 9-point F1, the font that object 5 defines.
  const std::string content = fmt::format("BT /F1 9 Tf 36 700 Td ({}) Tj ET", text);
  // Objects are numbered from 1 in this order, matching references such as 2 0 R and 5 0 R.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  // The header gives the leading %PDF- that print-pdf checks for.
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Each object's byte offset is recorded before it is written, for the xref table.
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t table = pdf.size();
  // Entry 0 is the free-list head, so five objects give a table of 6 entries.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // Each entry is 20 bytes: a 10-digit offset, a space, a 5-digit generation, a space, n, a space
  // and a newline.
  for (const auto offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  // startxref gives the byte offset of "xref", recorded before the table was appended.
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, table);
  return pdf;
}

struct PrintRun {
  // Stays -1 when the program could not be run or did not exit normally.
  int status = -1;
  std::string output;
  std::string error;
};

// `home` holds the user's saved printer options (.cups/lpoptions).
PrintRun print_pdf(const std::vector<std::string>& arguments, const std::string& cups_server,
                   const std::filesystem::path& home) {
  platform::ProcessOptions options;
  options.program = TAVORO_PRINT_PDF;
  options.arguments = arguments;
  // Nothing of the test's environment but the print service to use and a home of the test's own.
  options.environment = {{"PATH", "/usr/bin:/bin"}, {"CUPS_SERVER", cups_server}, {"HOME", home.string()}};
  options.output = platform::StreamChoice::capture();
  options.error = platform::StreamChoice::capture();
  const auto completed = platform::run_to_completion(options);
  // A failure to run comes back as status -1, with the reason in error.
  if (!completed) return {-1, "", completed.error().text};
  // A signal or any other outcome besides a normal exit also becomes -1.
  return {completed->status.kind == platform::ExitStatus::Kind::exited ? completed->status.value : -1,
          completed->output, completed->error};
}

// cups-pdf names its files after the jobs' title, the printed file's name: waits until `count`
// of them are there.
std::vector<std::filesystem::path> wait_for_output(const std::filesystem::path& folder, std::string_view stem,
                                                   std::size_t count) {
  std::vector<std::filesystem::path> found;
  // Waits at most 60 s and returns what it found, which may be fewer than count.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
    // Sleeps before each scan, so even files already there take 200 ms.
    std::this_thread::sleep_for(200ms);
    // Each round rescans from scratch, so no file is counted twice.
    found.clear();
    std::error_code ignored;
    // A missing or unreadable folder yields no entries instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
      if (entry.path().filename().string().starts_with(stem)) found.push_back(entry.path());
    }
  }
  return found;
}

std::string text_of_pdf(const std::filesystem::path& pdf) {
  platform::ProcessOptions options;
  options.program = "/usr/bin/pdftotext";
  options.arguments = {pdf.string(), "-"};
  options.environment = {{"PATH", "/usr/bin:/bin"}};
  options.output = platform::StreamChoice::capture();
  const auto completed = platform::run_to_completion(options);
  // On failure the error text stands in for the text, so the caller's search simply does not
  // match.
  return completed ? completed->output : completed.error().text;
}

// "A5": the paper of the first page, as pdfinfo names it.
std::string paper_of_pdf(const std::filesystem::path& pdf) {
  platform::ProcessOptions options;
  options.program = "/usr/bin/pdfinfo";
  options.arguments = {pdf.string()};
  options.environment = {{"PATH", "/usr/bin:/bin"}};
  options.output = platform::StreamChoice::capture();
  const auto completed = platform::run_to_completion(options);
  if (!completed) return completed.error().text;
  // A line such as "Page size: 420 x 595 pts (A5)" yields "A5".
  const auto line = completed->output.find("Page size:");
  const auto open = completed->output.find('(', line);
  const auto close = completed->output.find(')', open);
  // If any marker is missing, the whole output is returned and shows up in the failing
  // expectation.
  if (line == std::string::npos || open == std::string::npos || close == std::string::npos) return completed->output;
  return completed->output.substr(open + 1, close - open - 1);
}

class PrintPdf : public ::testing::Test {
 protected:
  void SetUp() override {
    server = environment_value("TAVORO_TEST_CUPS_SERVER");
    empty_server = environment_value("TAVORO_TEST_CUPS_EMPTY_SERVER");
    printer = environment_value("TAVORO_TEST_CUPS_PRINTER");
    output_folder = environment_value("TAVORO_TEST_CUPS_OUTPUT");
    // Only the two servers are required; the printer name and output folder are used as given.
    if (server.empty() || empty_server.empty()) GTEST_SKIP() << "no private CUPS server (scripts/test-services.sh)";
    // A name no other run shares: cups-pdf writes every job of this user into one folder.
    stem =
        fmt::format("tavoro-print-test-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
    // The file name, and so the job title that cups-pdf names its output after, begins with stem.
    pdf = folder / (stem + ".pdf");
    testing::write_file(pdf, one_page_pdf("Tavoro test page " + stem));
    // Created empty, so CUPS finds no saved options unless a test writes them.
    std::filesystem::create_directories(home);
  }

  PrintRun print(const std::vector<std::string>& arguments, const std::string& cups_server) const {
    return print_pdf(arguments, cups_server, home);
  }

  TempFolder folder;
  std::string server, empty_server, printer, output_folder, stem;
  std::filesystem::path pdf;
  // Declared after folder, so folder already exists when this initializer runs.
  std::filesystem::path home = folder / "home";
};

TEST_F(PrintPdf, command_lines_are_printed_or_refused_with_the_reason) {
  // Content without the %PDF- header.
  testing::write_file(folder / "receipt.pdf", "<html>not a pdf</html>");
  const std::string not_pdf = (folder / "receipt.pdf").string();
  struct Case {
    std::vector<std::string> arguments;
    std::string cups_server;
    int status;
    std::string output;  // a prefix of standard output
    std::string error;
  };
  // The first three cases are accepted jobs. The rest are refused with status 1, or status 2 for a
  // bad setting.
  const Case cases[] = {
      {{"-print-to-default", "-silent", pdf.string()}, server, 0, "", ""},
      {{"-print-to", printer, "-print-settings", "2x,paper=A4", pdf.string()}, server, 0, "job ", ""},
      {{"-print-to", printer, "-silent", "-print-settings", "paper=letter", pdf.string()}, server, 0, "", ""},
      {{"-print-to", "NoSuchPrinter", "-silent", pdf.string()},
       server,
       1,
       "",
       "print-pdf: printer NoSuchPrinter does not exist\n"},
      {{"-print-to-default", "-silent", pdf.string()}, empty_server, 1, "", "print-pdf: no default printer\n"},
      {{"-print-to-default", "-silent", not_pdf}, server, 1, "", "print-pdf: file is not a PDF: " + not_pdf + "\n"},
      // Refused before the print service is asked anything: it does not even exist here.
      {{"-print-to-default", "-silent", not_pdf},
       folder.path().string() + "/no.sock",
       1,
       "",
       "print-pdf: file is not a PDF: " + not_pdf + "\n"},
      {{"-print-to-default", "-silent", (folder / "missing.pdf").string()},
       server,
       1,
       "",
       "print-pdf: cannot read " + (folder / "missing.pdf").string() + "\n"},
      {{"-print-to-default", "-print-settings", "2x,duplex", pdf.string()},
       server,
       2,
       "",
       "print-pdf: unknown print setting \"duplex\"\n"},
  };
  for (const auto& c : cases) {
    const PrintRun run = print(c.arguments, c.cups_server);
    EXPECT_EQ(run.status, c.status) << run.error;
    // Only a prefix is compared because the job number varies. An empty expected prefix demands
    // empty output.
    EXPECT_TRUE(run.output.starts_with(c.output)) << run.output;
    if (c.output.empty()) {
      EXPECT_EQ(run.output, "");
    }
    EXPECT_EQ(run.error, c.error);
  }
  // The three accepted jobs come out of the virtual printer.
  const auto printed = wait_for_output(output_folder, stem, 3);
  // The three accepted cases all print the same file, so their outputs share stem.
  EXPECT_EQ(printed.size(), 3u);
  // Removing the outputs keeps the shared cups-pdf folder from filling up across runs.
  for (const auto& file : printed) std::filesystem::remove(file);
}

TEST_F(PrintPdf, a_service_that_does_not_answer_is_named_as_such) {
  // A socket path in the test's own folder, where nothing listens, unlike the empty server, which
  // answers.
  const PrintRun run = print({"-print-to-default", "-silent", pdf.string()}, folder.path().string() + "/no.sock");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.error.starts_with("print-pdf: the print service does not answer: ")) << run.error;
}

TEST_F(PrintPdf, the_default_printer_receives_the_page) {
  const PrintRun run = print({"-print-to-default", "-silent", pdf.string()}, server);
  ASSERT_EQ(run.status, 0) << run.error;
  const auto printed = wait_for_output(output_folder, stem, 1);
  ASSERT_EQ(printed.size(), 1u) << "cups-pdf wrote nothing for " << stem << " into " << output_folder;
  // cups-pdf writes the file in place: its text is complete once it can be read.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Retried until the text appears or 30 s pass, since pdftotext may read the file while cups-pdf
  // is still writing it.
  while (text.find("Tavoro test page " + stem) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    text = text_of_pdf(printed[0]);
  }
  EXPECT_NE(text.find("Tavoro test page " + stem), std::string::npos) << text;
  std::filesystem::remove(printed[0]);
}

TEST_F(PrintPdf, the_saved_options_of_the_printer_and_its_instance_apply_where_the_command_sets_none) {
  // What `lpoptions -p PRINTER -o media=A5`, `lpoptions -p PRINTER/receipt -o media=A3` and
  // `lpoptions -d PRINTER/receipt` save.
  std::filesystem::create_directories(home / ".cups");
  // Dest gives the printer A5. Default gives its receipt instance A3 and makes that instance the
  // default.
  testing::write_file(home / ".cups/lpoptions",
                      fmt::format("Dest {0} media=A5\nDefault {0}/receipt media=A3\n", printer));
  struct Case {
    std::vector<std::string> options;
    std::string paper;
  };
  // The printer alone gets A5, its instance A3, and the default (that instance) A3. A command-line
  // paper=A4 overrides the saved A3.
  const Case cases[] = {
      {{"-print-to", printer}, "A5"},
      {{"-print-to", printer + "/receipt"}, "A3"},
      {{"-print-to-default"}, "A3"},
      {{"-print-to", printer + "/receipt", "-print-settings", "paper=A4"}, "A4"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each job its own title, so that its output is told apart.
    const auto file = folder / fmt::format("{}-{}.pdf", stem, i);
    std::filesystem::copy_file(pdf, file);
    auto arguments = cases[i].options;
    // -silent and the file go after the case's own options.
    arguments.insert(arguments.end(), {"-silent", file.string()});
    const PrintRun run = print(arguments, server);
    ASSERT_EQ(run.status, 0) << run.error;
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The prefix includes the numbered file name with its extension, which tells each job's output
    // apart.
    const auto printed = wait_for_output(output_folder, fmt::format("{}-{}.pdf", stem, i), 1);
    ASSERT_EQ(printed.size(), 1u) << "no output for " << cases[i].options[0];
    std::string paper;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The paper is polled for up to 30 s, since pdfinfo may read the file before cups-pdf has
    // finished it.
    while (paper != cases[i].paper && std::chrono::steady_clock::now() < deadline) {
      paper = paper_of_pdf(printed[0]);
      if (paper != cases[i].paper) std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(paper, cases[i].paper) << fmt::format("{}", fmt::join(cases[i].options, " "));
    std::filesystem::remove(printed[0]);
  }
}

}  // namespace
}  // namespace tavoro
