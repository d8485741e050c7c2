/*
 * Runs the two font commands and the thread pool behind them. computer_fonts always rescans and,
 * on success, replaces the cached catalogue. computer_font_files looks the family up in the cache,
 * scanning once only when nothing is cached, then reads, re-describes and base64-encodes each
 * selected face. Each command is wrapped in guarded so that no exception escapes. FontWorker keeps
 * one queue of (task, reply) pairs under a single mutex; its threads take pairs off the front and
 * call each reply on the pool thread with the guarded result.
 */
#include "fonts/commands.h"

#include <exception>
#include <utility>

#include "common/base64.h"

namespace tavoro::fonts {
namespace {

// No exception leaves the font commands: a failure of the work itself (memory, threads)
// reaches the page as a text, like a task that ended abnormally.
template <class Work>
Result<Json> guarded(Work&& work) {
  // Every caught failure becomes an error text that starts with "fonts_unreadable: "; a
  // std::runtime_error("the disk went away") becomes "fonts_unreadable: the disk went away".
  try {
    return work();
  } catch (const std::exception& failure) {
    return fail(std::string("fonts_unreadable: ") + failure.what());
  } catch (...) {
    return fail("fonts_unreadable: the task ended abnormally");
  }
}

// The outer value of find is empty when nothing is cached yet; the inner one is empty when the
// cached catalogue lacks the family, which answers font_not_found without a rescan.
Result<FontGroup> find_group(FontCatalogue& catalogue, std::string_view family) {
  if (auto cached = catalogue.find(family)) {
    if (!*cached) return fail("font_not_found");
    return std::move(**cached);
  }
  // Nothing cached yet: scan without the lock, then keep the fresh catalogue for later calls.
  auto scanned = catalogue.scan();
  // A failed scan is passed on as it is and nothing is stored, so an older cache survives.
  if (!scanned) return std::unexpected(scanned.error());
  std::optional<FontGroup> group;
  // The group is copied out before store, because store takes the scanned catalogue that
  // find_family points into.
  if (const FontGroup* found = find_family(*scanned, family)) group = *found;
  // Stored even when the family is missing, so later calls use this scan instead of scanning
  // again.
  catalogue.store(std::move(*scanned));
  if (!group) return fail("font_not_found");
  return std::move(*group);
}

Result<Json> font_files(FontCatalogue& catalogue, std::string_view family) {
  auto group = find_group(catalogue, family);
  if (!group) return std::unexpected(group.error());

  Json files = Json::array();
  for (const FaceEntry* face : select_faces(*group)) {
    // The size is checked before reading so that an oversized file is never loaded; a size that
    // cannot be read, such as for a deleted file, fails the whole call.
    const auto size = font_file_size(face->path);
    if (!size) return fail("font_unreadable");
    // An oversized face is skipped while the others are still sent; a file of exactly
    // max_font_file_size passes.
    if (*size > max_font_file_size) continue;
    FileBytes read = read_font_file(face->path);
    // too_large is checked again because the file can grow between the size check and the read.
    if (read.outcome == FileRead::too_large) continue;
    if (read.outcome != FileRead::read) return fail("font_unreadable");
    // Never send a file under a description it no longer matches.
    const auto info = describe_face(read.bytes());
    // Comparing the whole FaceInfo catches a changed weight, a changed permission, a different
    // font under the same name and bytes that no longer parse.
    if (!info || *info != face->info) return fail("font_unreadable");
    Json file = Json::object();
    file["name"] = face->file_name;
    file["data"] = text::encode_base64(read.bytes());
    files.push_back(std::move(file));
  }
  // Empty when every selected face was skipped for size, or when none was selected.
  if (files.empty()) return fail("font_not_found");
  return files;
}

}  // namespace

Result<Json> computer_fonts(FontCatalogue& catalogue) {
  return guarded([&]() -> Result<Json> {
    auto scanned = catalogue.scan();
    if (!scanned) return std::unexpected(scanned.error());
    // The JSON is built before store, because store takes ownership of the scanned catalogue.
    Json families = catalogue_json(*scanned);
    catalogue.store(std::move(*scanned));
    return families;
  });
}

Result<Json> computer_font_files(FontCatalogue& catalogue, std::string_view family) {
  return guarded([&] { return font_files(catalogue, family); });
}

FontWorker::FontWorker(FontCatalogue& catalogue, unsigned threads) : m_catalogue(catalogue) {
  // std::max makes a thread count of 0 still start one thread; each thread runs run() until the
  // pool stops.
  for (unsigned i = 0; i < std::max(1u, threads); ++i) m_threads.emplace_back([this] { run(); });
}

FontWorker::~FontWorker() {
  {
    // m_stopping is set under the mutex so that a thread between its predicate check and its wait
    // cannot miss the notify_all.
    const std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  // Joining waits for the threads to drain the queue, because run returns only once the queue is
  // empty.
  for (auto& thread : m_threads) thread.join();
}

void FontWorker::computer_fonts(Reply reply) {
  submit([this] { return fonts::computer_fonts(m_catalogue); }, std::move(reply));
}

void FontWorker::computer_font_files(std::string family, Reply reply) {
  // The family is moved into the task because the task runs later on another thread, when the
  // caller's string may be gone.
  submit([this, family = std::move(family)] { return fonts::computer_font_files(m_catalogue, family); },
         std::move(reply));
}

void FontWorker::submit(Task task, Reply reply) {
  {
    const std::lock_guard lock(m_mutex);
    m_queue.emplace_back(std::move(task), std::move(reply));
  }
  // Notified after the lock is released, so the woken thread can take the mutex at once.
  m_wake.notify_one();
}

void FontWorker::run() {
  for (;;) {
    std::pair<Task, Reply> job;
    {
      std::unique_lock lock(m_mutex);
      // The predicate also guards against spurious wakeups.
      m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
      // The queue can only be empty here while stopping; a stopping pool keeps taking jobs until
      // none are left.
      if (m_queue.empty()) return;
      job = std::move(m_queue.front());
      m_queue.pop_front();
    }
    // Runs outside the lock, so the pool threads work in parallel and a reply may call submit
    // without deadlock; guarded also covers tasks given directly to submit.
    job.second(guarded(job.first));
  }
}

}  // namespace tavoro::fonts
