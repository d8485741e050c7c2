// The two font commands of the till page: computer_fonts (the installed families) and
// computer_font_files (the files of one family, base64-encoded). Both read many files, so
// they run on a worker: FontWorker hands them to its own threads and replies from there.
// The functions themselves may be called from any thread but the main one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "fonts/catalogue.h"

namespace tavoro::fonts {

// Scans the font folders, stores the catalogue in the cache and answers the page's family
// list. Fails with "fonts_unreadable" when no font folder can be listed (the cache is kept).
Result<Json> computer_fonts(FontCatalogue& catalogue);

// The files of one family (matched ignoring case), one per weight, re-checked against the
// catalogue before they are sent. Fails with "fonts_unreadable", "font_not_found" or
// "font_unreadable".
Result<Json> computer_font_files(FontCatalogue& catalogue, std::string_view family);

// A small pool of threads for the font commands. Every submitted task is answered exactly
// once, on a pool thread; a task that throws is answered "fonts_unreadable: {what}". The
// destructor finishes the tasks already submitted.
class FontWorker {
 public:
  using Reply = std::function<void(Result<Json>)>;
  using Task = std::function<Result<Json>()>;

  explicit FontWorker(FontCatalogue& catalogue, unsigned threads = 2);
  ~FontWorker();
  FontWorker(const FontWorker&) = delete;
  FontWorker& operator=(const FontWorker&) = delete;

  void computer_fonts(Reply reply);
  void computer_font_files(std::string family, Reply reply);
  void submit(Task task, Reply reply);

 private:
  void run();

  FontCatalogue& m_catalogue;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::pair<Task, Reply>> m_queue;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

}  // namespace tavoro::fonts
