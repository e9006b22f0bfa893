// The relay's worker on a real CRM, as the service runs it: a folder with
// chatrelay.ini and the test PEM set, the CRM with row 3 naming the webhook's
// port and HMAC key, the service module and its worker, and the log captured.
//
//   class MyTest : public ::testing::Test, protected test::WorkerWithCrm {
//       MyTest() : WorkerWithCrm("hmac-key") {}
//       void SetUp() override { make_service_folder(); ASSERT_NO_FATAL_FAILURE(start_worker()); }
//   };
#pragma once

#include "relay/relayhub_service.h"
#include "relay/yrn_wa_thread.h"
#include "support/crm_fixture.h"
#include "support/log_capture.h"
#include "support/test_support.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test {

// The members are the test's to use; they end in the reverse order: the
// worker, the CRM, the module, the capture, the folder.
class WorkerWithCrm {
public:
    using ExtraSettings = std::vector<std::pair<std::string, std::string>>;

    explicit WorkerWithCrm(std::string refresh_key);

    // The CRM in `dir`/db and chatrelay.ini pointing at it, with `extra` keys.
    void make_crm(CrmDatabase::Where where = CrmDatabase::Where::Embedded,
        CrmSchema schema = CrmSchema::Current, const ExtraSettings& extra = {});
    // make_crm and the test PEM set.
    void make_service_folder(
        CrmDatabase::Where where = CrmDatabase::Where::Embedded, CrmSchema schema = CrmSchema::Current);
    // A worker on the folder, through its start-up; a worker already there ends first.
    void launch_worker();
    // launch_worker, and its server listens.
    void start_worker();

    std::string refresh_key;
    int port = free_port();
    TempDir dir;
    LogCapture log;
    Trelayhub module;
    std::optional<CrmDatabase> crm;
    std::unique_ptr<TYRNWAThread> worker;
};

// The server's PEM set for localhost, as the enrolment tool lays it out.
void copy_tls_files(const std::filesystem::path& folder);

} // namespace test
