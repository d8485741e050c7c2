// The write protocols of the shell with their invariants, for the crash campaigns
// (crash_points.h): the first start, database.json, the anti-rollback mark, the token-store
// record, the kept fault log, the update download, start over, the snapshot with its pruning,
// and the restore after a failed migration. Linux; test threads only.
#pragma once

#include <memory>
#include <vector>

#include "tests/support/crash_points.h"

namespace tavoro::testing {

// What the protocols share for one campaign run: the download's HTTPS server, made once.
class WriteProtocols {
 public:
  WriteProtocols();
  ~WriteProtocols();
  WriteProtocols(const WriteProtocols&) = delete;
  WriteProtocols& operator=(const WriteProtocols&) = delete;

  const std::vector<Protocol>& all() const { return m_protocols; }

 private:
  struct Download;
  std::unique_ptr<Download> m_download;
  std::vector<Protocol> m_protocols;
};

}  // namespace tavoro::testing
