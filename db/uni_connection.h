// A connection to one Firebird database.
#pragma once

#include "db/specific_options.h"

#include <functional>
#include <memory>
#include <string>

class TUniTransaction;

namespace uni_detail {
struct ConnectionImpl;
struct Access;
} // namespace uni_detail

class TUniConnection {
public:
    TUniConnection();
    ~TUniConnection() noexcept;
    TUniConnection(const TUniConnection&) = delete;
    TUniConnection& operator=(const TUniConnection&) = delete;

    std::string ProviderName = "Interbase";
    // Empty: the embedded engine opens the file on this machine; else a host,
    // "host/port" or "host:port".
    std::string Server;
    std::string Database;
    std::string Username;
    std::string Password;
    bool LoginPrompt = false;
    // Closing hands the attachment to a pool and opening takes one from it.
    bool Pooling = false;
    // "ClientLibrary": path of libfbclient; "UseUnicode": accepted, text is
    // always UTF-8; "ConnectTimeout": seconds, for server connections.
    TSpecificOptions SpecificOptions;
    // Used by queries that name no transaction of their own.
    TUniTransaction* DefaultTransaction = nullptr;
    // Called after every successful Open.
    std::function<void()> AfterConnect;

    void Open();
    // Rolls back the transactions still active on it and closes its queries.
    void Close() noexcept;
    bool Connected() const;

private:
    friend struct uni_detail::Access;
    std::unique_ptr<uni_detail::ConnectionImpl> m_impl;
};
