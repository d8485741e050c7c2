// print-pdf: prints one PDF file through CUPS without a window, for the till server, with the
// command line it speaks to the PDF printer on Windows:
//   print-pdf (-print-to-default | -print-to "PRINTER") [-silent] [-print-settings "SETTINGS"] FILE.pdf
// Exit status 0 once CUPS has accepted the job; otherwise the reason on standard error and
// status 1 (printing refused) or 2 (command line refused).
#include <cups/cups.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "print_command.h"

namespace {

using tavoro::print_pdf::PrintCommand;

constexpr int refused = 1;
constexpr int bad_command_line = 2;
constexpr int connect_time_limit_ms = 10000;

int complain(std::string_view reason, int status) {
  std::fprintf(stderr, "print-pdf: %.*s\n", static_cast<int>(reason.size()), reason.data());
  return status;
}

// Every PDF file begins with "%PDF-"; anything else is refused before CUPS sees it.
tavoro::Status check_pdf(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return tavoro::fail("cannot read " + file);
  std::array<char, 5> head{};
  in.read(head.data(), head.size());
  if (in.gcount() != static_cast<std::streamsize>(head.size()) ||
      std::string_view(head.data(), head.size()) != "%PDF-") {
    return tavoro::fail("file is not a PDF: " + file);
  }
  return {};
}

// The printer as CUPS knows it, "NAME" or "NAME/INSTANCE"; the default one when none is named.
tavoro::Result<cups_dest_t*> find_printer(http_t* service, const PrintCommand& command) {
  std::string name, instance;
  if (command.printer) {
    const auto slash = command.printer->find('/');
    name = command.printer->substr(0, slash);
    if (slash != std::string::npos) instance = command.printer->substr(slash + 1);
  }
  cups_dest_t* dest = cupsGetNamedDest(service, command.printer ? name.c_str() : nullptr,
                                       instance.empty() ? nullptr : instance.c_str());
  if (dest != nullptr) return dest;
  if (command.printer) return tavoro::fail("printer " + *command.printer + " does not exist");
  return tavoro::fail("no default printer");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  const auto command = tavoro::print_pdf::parse_print_command(arguments);
  if (!command) return complain(command.error().text, bad_command_line);
  if (auto pdf = check_pdf(command->file); !pdf) return complain(pdf.error().text, refused);

  // Connected first, so that a print service that does not answer is not taken for a missing printer.
  http_t* service =
      httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, connect_time_limit_ms, nullptr);
  if (service == nullptr) {
    return complain(std::string("the print service does not answer: ") + cupsLastErrorString(), refused);
  }
  auto dest = find_printer(service, *command);
  if (!dest) {
    httpClose(service);
    return complain(dest.error().text, refused);
  }

  cups_option_t* options = nullptr;
  int option_count = 0;
  for (const auto& [name, value] : tavoro::print_pdf::cups_options(command->settings)) {
    option_count = cupsAddOption(name.c_str(), value.c_str(), option_count, &options);
  }
  // The printer's saved options (lpoptions: the printer's and its instance's defaults) as lp
  // applies them: each one the command line does not set itself.
  for (int i = 0; i < (*dest)->num_options; ++i) {
    const cups_option_t& saved = (*dest)->options[i];
    if (cupsGetOption(saved.name, option_count, options) == nullptr) {
      option_count = cupsAddOption(saved.name, saved.value, option_count, &options);
    }
  }
  const std::string printer = (*dest)->name;
  const std::string title = std::filesystem::path(command->file).filename().string();
  const int job = cupsPrintFile2(service, printer.c_str(), command->file.c_str(), title.c_str(), option_count, options);
  const std::string reason = cupsLastErrorString();
  cupsFreeOptions(option_count, options);
  cupsFreeDests(1, *dest);
  httpClose(service);
  if (job <= 0) return complain("printer " + printer + " refused the job: " + reason, refused);
  if (!command->silent) std::printf("job %d on %s\n", job, printer.c_str());
  return 0;
}
