// The relay's worker on a real CRM for the worker's tests.
#include "support/worker_with_crm.h"

#include "support/settings_file.h"

#include <gtest/gtest.h>

#include <chrono>

namespace test {

namespace {

// The watchdog's period: short, so that a start-up failure is retried at once.
constexpr std::chrono::milliseconds k_watchdog_period { 50 };

} // namespace

// Only the key needs the constructor. The port, folder, capture and module are built by their
// member initialisers in declaration order, and crm and worker stay empty until the test asks for
// them.
WorkerWithCrm::WorkerWithCrm(std::string refresh_key)
    : refresh_key(std::move(refresh_key))
{
}

void WorkerWithCrm::make_crm(CrmDatabase::Where where, CrmSchema schema, const ExtraSettings& extra)
{
    // The CRM carries this object's port and key, so the worker started later listens on the port
    // the test already knows and checks the key the test signs with.
    CrmSettings settings;
    settings.port = port;
    settings.refresh_key = refresh_key;
    // emplace destroys a CRM already held before building the new one, so make_crm may be called
    // again on the same folder.
    crm.emplace(dir.path() / "db", settings, where, schema);
    // Written after the emplace, because the settings are taken from the CRM just made.
    write_settings(dir.path(), *crm, extra);
}

void WorkerWithCrm::make_service_folder(CrmDatabase::Where where, CrmSchema schema)
{
    make_crm(where, schema);
    copy_tls_files(dir.path());
}

void WorkerWithCrm::launch_worker()
{
    // The old worker ends before the new one is built. Assigning directly would construct the new
    // worker while the old one still holds the folder and port.
    worker.reset();
    worker = std::make_unique<TYRNWAThread>(dir.folder(), module.worker_log(), k_watchdog_period);
    // An ASSERT here returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test.
    ASSERT_TRUE(worker->WaitForStartup(k_settle_timeout));
}

void WorkerWithCrm::start_worker()
{
    // Without the wrapper, a failed start-up would let the next line go on to use a worker that
    // never started.
    ASSERT_NO_FATAL_FAILURE(launch_worker());
    ASSERT_TRUE(worker->WAServer()->Active());
}

void copy_tls_files(const std::filesystem::path& folder)
{
    // With overwrite_existing, an existing file is replaced; without it, copy_file throws.
    for (const char* name : { "cert.pem", "key.pem", "root.pem" })
        std::filesystem::copy_file(data_path(std::string("tls/") + name), folder / name,
            std::filesystem::copy_options::overwrite_existing);
}

} // namespace test
