// The Firebird client library loaded at run time, its status and error wrappers.
#include "db/fb_client.h"

#include "db/engine_threads.h"

#include <ibase.h>
#include <iberror.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

namespace uni_detail {

namespace {

constexpr const char* k_default_library = "libfbclient.so.2";
constexpr const char* k_default_lock_folder = "/tmp/firebird";
constexpr unsigned k_shutdown_wait_ms = 10000;

// Loaded libraries by path; entries are never removed.
std::mutex g_libraries_mutex;
std::map<std::string, std::unique_ptr<ClientLibrary>>& libraries()
{
    static auto* map = new std::map<std::string, std::unique_ptr<ClientLibrary>>();
    return *map;
}

std::atomic<std::size_t> g_engine_threads { 0 };

// Ends the engine's and the client's threads, waiting for them, before the
// process ends, so that none is still running while exit goes on.
// Registered after each load, so it runs before that library's own exit
// handlers, and after the pool's drain.
void shut_down_libraries(int status, void*) noexcept
{
    end_now_if_engine_busy(status);
    std::unique_lock lock(g_libraries_mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    for (auto& [path, library] : libraries()) {
        if (library->shut_down)
            continue;
        library->shut_down = true;
        try {
            Status status(*library);
            library->provider->shutdown(status.get(), k_shutdown_wait_ms, fb_shutrsn_exit_called);
        } catch (...) {
            // Exit goes on; the library's own handling is what is left.
        }
    }
}

// The library's signal thread shuts the whole engine down on SIGINT or
// SIGTERM, under the threads still using it: their attachments fail from then
// on, and an attach in progress can deadlock against that shutdown, holding
// the lock folder's init lock, so that every embedded attach of every process
// there waits. It asks its shutdown callbacks first; this one says no (not 0).
int refuse_signal_shutdown(const int reason, const int, void*)
{
    return reason == fb_shutrsn_signal ? 1 : 0;
}

// The library takes SIGINT and SIGTERM over at its first call, and a signal
// left at its default would then no longer end the program. A handler in
// place before that is chained by the library; this one ends the program as
// the default would. A program that blocks the signals and waits for them
// (the service) never runs it.
void end_as_by_default(int number)
{
    struct sigaction action { };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(number, &action, nullptr);
    // Delivered, with its default action, as soon as the handler returns.
    ::raise(number);
}

void keep_default_termination()
{
    for (int number : { SIGINT, SIGTERM }) {
        struct sigaction current { };
        if (::sigaction(number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL
            || (current.sa_flags & SA_SIGINFO) != 0)
            continue;
        struct sigaction action { };
        action.sa_handler = end_as_by_default;
        sigemptyset(&action.sa_mask);
        ::sigaction(number, &action, nullptr);
    }
}

// The embedded engine keeps its lock files in FIREBIRD_LOCK, by default a
// folder that only the firebird group may write. Without a writable one every
// embedded open fails, so a user's own folder stands in.
void ensure_lock_folder()
{
    if (std::getenv("FIREBIRD_LOCK"))
        return;
    std::error_code ec;
    // A missing default folder is made by the engine itself, as by every Firebird program.
    if (!std::filesystem::exists(k_default_lock_folder, ec)
        || ::access(k_default_lock_folder, W_OK | X_OK) == 0)
        return;
    auto folder = std::filesystem::temp_directory_path(ec) / ("firebird-" + std::to_string(::getuid()));
    ::mkdir(folder.c_str(), 0700);
    ::setenv("FIREBIRD_LOCK", folder.c_str(), 0);
}

} // namespace

ClientLibrary& load_client_library(const std::string& requested)
{
    const std::string path = requested.empty() ? k_default_library : requested;
    std::lock_guard lock(g_libraries_mutex);
    auto& map = libraries();
    if (auto it = map.find(path); it != map.end())
        return *it->second;

    ensure_lock_folder();
    keep_default_termination();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        throw EDatabaseError("Cannot load the Firebird client library \"" + path
                + "\": " + (reason ? reason : "unknown reason"),
            {}, true);
    }
    using GetMaster = Firebird::IMaster* (*)();
    auto get_master = reinterpret_cast<GetMaster>(::dlsym(handle, "fb_get_master_interface"));
    if (!get_master) {
        const char* error = ::dlerror();
        std::string reason = error ? error : "fb_get_master_interface missing";
        ::dlclose(handle);
        throw EDatabaseError(
            "The library \"" + path + "\" is no Firebird client library: " + reason, {}, true);
    }
    using ShutdownCallback = ISC_STATUS (*)(ISC_STATUS*, FB_SHUTDOWN_CALLBACK, int, void*);
    if (auto add = reinterpret_cast<ShutdownCallback>(::dlsym(handle, "fb_shutdown_callback"))) {
        ISC_STATUS_ARRAY status {};
        add(status, refuse_signal_shutdown, fb_shut_confirmation, nullptr);
    }
    auto library = std::make_unique<ClientLibrary>();
    library->path = path;
    library->master = get_master();
    library->util = library->master->getUtilInterface();
    library->provider = library->master->getDispatcher();
    auto& result = *library;
    map.emplace(path, std::move(library));
    ::on_exit(shut_down_libraries, nullptr);
    return result;
}

void end_now_if_engine_busy(int status) noexcept
{
    if (g_engine_threads.load() == 0)
        return;
    std::fflush(nullptr);
    ::_exit(status);
}

Status::Status(const ClientLibrary& library)
    : m_library(&library)
    , m_status(library.master->getStatus())
    , m_wrapper(m_status)
{
}

Status::~Status() noexcept
{
    m_status->dispose();
}

bool Status::failed() const
{
    return (m_wrapper.getState() & Firebird::IStatus::STATE_ERRORS) != 0;
}

void Status::check()
{
    if (failed()) {
        auto e = error();
        m_wrapper.init();
        throw e;
    }
}

EDatabaseError Status::error() const
{
    char buffer[4096];
    unsigned length = m_library->util->formatStatus(buffer, sizeof buffer, &m_wrapper);
    std::string text(buffer, length < sizeof buffer ? length : sizeof buffer - 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();

    std::vector<intptr_t> codes;
    for (const intptr_t* v = m_wrapper.getErrors(); v && *v != isc_arg_end;) {
        intptr_t kind = v[0];
        if (kind == isc_arg_gds)
            codes.push_back(v[1]);
        // Every argument takes two slots but the interpreted strings, which take three.
        v += (kind == isc_arg_cstring) ? 3 : 2;
    }
    if (text.empty())
        text = codes.empty() ? "Unknown database error" : "Database error " + std::to_string(codes.front());
    return EDatabaseError(text, std::move(codes));
}

bool is_connection_code(intptr_t code)
{
    switch (code) {
    case isc_network_error:
    case isc_net_connect_err:
    case isc_net_connect_listen_err:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_lost_db_connection:
    case isc_conn_lost:
    case isc_shutdown:
    case isc_att_shutdown:
    case isc_shutinprog:
    case isc_unavailable:
    case isc_connect_reject:
    case isc_bad_db_handle:
        return true;
    default:
        return false;
    }
}

void AttachmentDeleter::operator()(Firebird::IAttachment* p) const noexcept
{
    if (!p)
        return;
    Status status(*library);
    p->detach(status.get());
    if (status.failed())
        p->release();
}

void TransactionDeleter::operator()(Firebird::ITransaction* p) const noexcept
{
    if (!p)
        return;
    Status status(*library);
    p->rollback(status.get());
    if (status.failed())
        p->release();
}

void StatementDeleter::operator()(Firebird::IStatement* p) const noexcept
{
    if (!p)
        return;
    Status status(*library);
    p->free(status.get());
    if (status.failed())
        p->release();
}

void ResultSetDeleter::operator()(Firebird::IResultSet* p) const noexcept
{
    if (!p)
        return;
    Status status(*library);
    p->close(status.get());
    if (status.failed())
        p->release();
}

void BlobDeleter::operator()(Firebird::IBlob* p) const noexcept
{
    if (!p)
        return;
    Status status(*library);
    p->cancel(status.get());
    if (status.failed())
        p->release();
}

} // namespace uni_detail

namespace uni_exit {

EngineThread::EngineThread() noexcept
{
    ++uni_detail::g_engine_threads;
}

EngineThread::~EngineThread() noexcept
{
    --uni_detail::g_engine_threads;
}

void let_go_engine_thread() noexcept
{
    // Never taken back: nothing tells when a detached thread is over.
    ++uni_detail::g_engine_threads;
}

std::size_t engine_threads() noexcept
{
    return uni_detail::g_engine_threads.load();
}

} // namespace uni_exit
