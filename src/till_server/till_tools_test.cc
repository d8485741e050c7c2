// Which helper programs and token store the till server is told about.
#include "till_server/till_tools.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "tests/support/temp_folder.h"

namespace tavoro::till_server {
namespace {

TEST(TillTools, the_shipped_pg_dump_wins_then_the_installed_client_then_the_expected_path) {
  const std::filesystem::path shipped = "/opt/tavoro/tools/pg/pg_dump";
  const std::filesystem::path installed = "/usr/lib/postgresql/15/bin/pg_dump";
  // One row per branch of choose_pg_dump: shipped present with and without an installed client,
  // then absent with and without one.
  struct Case {
    bool shipped_exists;
    std::optional<std::filesystem::path> installed;
    std::filesystem::path chosen;
  };
  const Case cases[] = {
      {true, installed, shipped},
      {true, std::nullopt, shipped},
      {false, installed, installed},
      {false, std::nullopt, shipped},
  };
  for (const auto& c : cases) {
    // The failure message prints the case's inputs, with "none" when no client is installed.
    EXPECT_EQ(choose_pg_dump(shipped, c.shipped_exists, c.installed), c.chosen)
        << c.shipped_exists << " " << c.installed.value_or("none");
  }
}

// These names are what decide_token_store compares a record with, so changing one makes records
// written earlier unusable.
TEST(TillTools, token_stores_have_the_names_the_till_server_knows) {
  EXPECT_EQ(token_store_name(platform::SecretStore::dpapi), "dpapi");
  EXPECT_EQ(token_store_name(platform::SecretStore::secret_service), "secret-service");
  EXPECT_EQ(token_store_name(platform::SecretStore::file), "file");
}

// The store is chosen at a data folder's first start and kept whatever the session offers later;
// a remembered keyring that does not answer is named in the log, never swapped for the file.
TEST(TillTools, the_token_store_is_chosen_once_per_data_folder_and_kept) {
  using platform::SecretStore;
  struct Case {
    std::string name;
    std::optional<std::string> record;  // before the start; none: no record
    SecretStore offered;                // what the session's probe answers
    SecretStore chosen;
    // The record's content after the call: written only at a first start, otherwise left exactly
    // as found, as the hand-written row shows.
    std::optional<std::string> record_after;
    // How often the probe must be asked: once at a first start, once to check a remembered
    // keyring, never for a remembered file store.
    int probes;
    std::vector<std::string> log;
  };
  // The last row checks that trimming lets a record with spaces name secret-service while its text
  // stays untouched.
  const Case cases[] = {
      {"first start with a keyring",
       std::nullopt,
       SecretStore::secret_service,
       SecretStore::secret_service,
       "secret-service\n",
       1,
       {"[INFO] till server token store: secret-service (chosen for this data folder)"}},
      {"first start without one",
       std::nullopt,
       SecretStore::file,
       SecretStore::file,
       "file\n",
       1,
       {"[INFO] till server token store: file (chosen for this data folder)"}},
      {"the file stays when a keyring appears",
       "file\n",
       SecretStore::secret_service,
       SecretStore::file,
       "file\n",
       0,
       {"[INFO] till server token store: file"}},
      {"the keyring stays",
       "secret-service\n",
       SecretStore::secret_service,
       SecretStore::secret_service,
       "secret-service\n",
       1,
       {"[INFO] till server token store: secret-service"}},
      {"the keyring stays when it is not up yet",
       "secret-service\n",
       SecretStore::file,
       SecretStore::secret_service,
       "secret-service\n",
       1,
       {"[WARN] the remembered token store secret-service is not reachable: the till server keeps using it and "
        "cannot read or save its cloud tokens until it answers",
        "[INFO] till server token store: secret-service"}},
      {"a record written by hand",
       " secret-service ",
       SecretStore::file,
       SecretStore::secret_service,
       " secret-service ",
       1,
       {"[WARN] the remembered token store secret-service is not reachable: the till server keeps using it and "
        "cannot read or save its cloud tokens until it answers",
        "[INFO] till server token store: secret-service"}},
  };
  for (const auto& c : cases) {
    // A fresh TempFolder for each case, so no record carries over from one case to the next.
    tavoro::testing::TempFolder data;
    const auto record = token_store_record(data.path());
    if (c.record) tavoro::testing::write_file(record, *c.record);
    int probes = 0;
    // The capture collects only this case's log lines, compared in order with the case's list.
    log::Capture capture;
    const auto chosen = decide_token_store(data.path(), [&] {
      ++probes;
      return c.offered;
    });
    EXPECT_EQ(chosen, c.chosen) << c.name;
    EXPECT_EQ(probes, c.probes) << c.name;
    EXPECT_EQ(capture.lines(), c.log) << c.name;
    // The record must exist afterwards in every case: first starts write it and later starts find
    // it.
    ASSERT_TRUE(std::filesystem::exists(record)) << c.name;
    EXPECT_EQ(tavoro::testing::read_file(record), c.record_after) << c.name;
  }
}

TEST(TillTools, a_token_store_record_that_cannot_be_used_is_left_alone_and_named_in_the_log) {
  tavoro::testing::TempFolder data;
  const auto record = token_store_record(data.path());
  // "vault" names no known store, so the probe decides this run's store and the record stays as
  // written.
  tavoro::testing::write_file(record, "vault\n");
  log::Capture capture;
  EXPECT_EQ(decide_token_store(data.path(), [] { return platform::SecretStore::file; }), platform::SecretStore::file);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"[WARN] the token store record " + record.string() +
                                                      " cannot be used (it names no known store): this run uses "
                                                      "file and leaves the record as it is"});
  EXPECT_EQ(tavoro::testing::read_file(record), "vault\n");
}

}  // namespace
}  // namespace tavoro::till_server
