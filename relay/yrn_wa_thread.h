// The relay's worker thread: database connection, webhook server and its
// watchdog, and the handling of every webhook payload.
//
// Threads and locks:
// - The worker's own thread runs Execute (start-up, then the watchdog),
//   ReadIniSettings, setWASettings, ReadCertificateInfo and, during every
//   activation of the server, DoGetSSLPassword. TerminateWA runs on it too,
//   once Execute has ended, whatever way it ended.
// - The server's connection threads run ProcessWAMessage. They queue the
//   payload's handling (PayloadHandler) to m_database_thread and wait for
//   it: the engine keeps memory for every thread that called it. That
//   thread holds FConnectionLock for the whole of one payload, so payloads
//   reach the database one at a time, and takes the next queued payload as
//   soon as one ends, without waiting for a waiter to wake and hand it over.
//   FInDoubtRows is used under the same lock, and so are the look-ups of
//   m_cloudlog_index and m_whatsapp_ids, whose builder threads scan on
//   connections of their own; m_whatsapp_ids learns each payload's rows
//   under the lock, just after their commit.
// - The service thread calls Terminate and SetThreadRunning (atomic flags).
// - The destructor (main thread) terminates and joins the thread, then frees
//   the server (which waits for its connection threads), the connection and
//   last the lock.
// FCertPassword, FRefreshKey, FFingerPrint and FDocumentFolder are written
// during start-up on the worker thread only and only read afterwards.
#pragma once

#include "db/uni.h"
#include "platform/os/datetime.h"
#include "platform/os/event_log.h"
#include "platform/os/thread.h"
#include "relay/cloudlog_index.h"
#include "relay/database_thread.h"
#include "relay/in_doubt_rows.h"
#include "relay/log_function.h"
#include "relay/ssl_cert_info.h"
#include "relay/whatsapp_id_index.h"
#include "relay/yrnWhatsAppServer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

class TYRNWAThread : public TThread {
public:
    static constexpr std::chrono::milliseconds k_watchdog_period { 60000 };

    // Starts the thread at once; every entry of the worker goes to `log`.
    TYRNWAThread(const std::string& aDocumentFolder, LogFunction log);
    // The same with another watchdog period, and a clock for today's local
    // date at midnight (nullptr: the real one).
    TYRNWAThread(const std::string& aDocumentFolder, LogFunction log,
        std::chrono::milliseconds watchdog_period, std::function<TDateTime()> today = nullptr);
    // Terminates and waits for the thread (up to the end of its current
    // watchdog sleep), then frees the server, the connection and the lock.
    ~TYRNWAThread() noexcept override;
    TYRNWAThread(const TYRNWAThread&) = delete;
    TYRNWAThread& operator=(const TYRNWAThread&) = delete;

    // Whether the watchdog may re-activate the server (false while paused).
    bool ThreadRunning() const { return FThreadRunning; }
    void SetThreadRunning(bool value) { FThreadRunning = value; }
    bool FingerPrint() const { return FFingerPrint; }
    void SetFingerPrint(bool value) { FFingerPrint = value; }

    // Applies row 3 of CLOUDSTORE to the server, FCertPassword and FRefreshKey.
    void setWASettings();

    // Waits until the start-up sequence is over (the watchdog is about to
    // begin, or Execute ended early); false on timeout. After it returns
    // true, WAServer() may be read from any thread: the worker changes no
    // setting afterwards.
    bool WaitForStartup(std::chrono::milliseconds timeout);
    // The server as start-up left it; nullptr when none was created.
    const TYRNFMCWhatsAppServer* WAServer() const { return FWAServer.get(); }
    // The CLOUDLOG index, to wait for its builds.
    const CloudlogIndex& cloudlog_index() const { return m_cloudlog_index; }

private:
    // Event types of m_log.
    static constexpr std::uint32_t k_error = platform::event_log::k_type_error;
    static constexpr std::uint32_t k_warning = platform::event_log::k_type_warning;
    static constexpr std::uint32_t k_information = platform::event_log::k_type_information;

    void Execute() override;
    void ReadIniSettings();
    void DoGetSSLPassword(TCustomWebSocketServer* Sender, std::string& APassword);
    void TerminateWA(TThread* Sender);

    void ReadCertificateInfo(TSSLCertInfo& info);

    // The server's OnRawMessage handler: the checks before the database,
    // then the payload's PayloadHandler on the database thread. AVerdict:
    // the request's validation error in, the redelivery request out.
    void ProcessWAMessage(TCustomWhatsAppServer* Sender, const std::string& AMessage, bool& ABroadcast,
        TWebhookVerdict& AVerdict);

    // First, so that it outlives everything that logs.
    const LogFunction m_log;
    std::unique_ptr<TUniConnection> FWAConnected;
    std::unique_ptr<TYRNFMCWhatsAppServer> FWAServer;
    std::atomic<bool> FThreadRunning { false };
    const std::string FDocumentFolder;
    std::string FCertPassword;
    std::string FRefreshKey;
    std::atomic<bool> FFingerPrint { false };
    // Guards every use of FWAConnected once the server can receive requests,
    // and FInDoubtRows.
    std::mutex FConnectionLock;
    InDoubtRows FInDoubtRows;
    // Runs each payload's handling, in the order the connection threads
    // queued them.
    DatabaseThread m_database_thread;
    // CLOUDLOG rows by message id, for the status update and the quoted
    // text; built on a connection of its own, used under FConnectionLock.
    CloudlogIndex m_cloudlog_index;
    // The WhatsApp ids in WHATSAPPMSG, for the repeat check; built on a
    // connection of its own, used under FConnectionLock.
    WhatsAppIdIndex m_whatsapp_ids;

    const std::chrono::milliseconds m_watchdog_period;
    const std::function<TDateTime()> m_today;

    // Guards m_startup_over and m_ended; signalled when either changes.
    std::mutex m_state_lock;
    std::condition_variable m_state_changed;
    bool m_startup_over = false;
    bool m_ended = false;
};
