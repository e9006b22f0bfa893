// Loading of the Firebird client library at run time, and the small wrappers
// that every use of its object interface needs: status, error, ownership.
#pragma once

#include "db/uni.h"

#include <firebird/Interface.h>

#include <memory>
#include <string>

namespace uni_detail {

// One loaded client library. Loaded libraries stay loaded until the process
// ends: their engines and threads cannot be unloaded safely.
struct ClientLibrary {
    std::string path;
    Firebird::IMaster* master = nullptr;
    Firebird::IUtil* util = nullptr;
    Firebird::IProvider* provider = nullptr;
    bool shut_down = false;
};

// The library at `path`, or the system's libfbclient.so.2 when `path` is
// empty. Throws EDatabaseError naming the path and the loader's reason.
ClientLibrary& load_client_library(const std::string& path);

// A status vector of the library, disposed with the object.
class Status {
public:
    explicit Status(const ClientLibrary& library);
    ~Status() noexcept;
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;

    Firebird::CheckStatusWrapper* get() { return &m_wrapper; }
    bool failed() const;
    // Throws EDatabaseError with the formatted text when the last call failed.
    void check();
    EDatabaseError error() const;

private:
    const ClientLibrary* m_library;
    Firebird::IStatus* m_status;
    mutable Firebird::CheckStatusWrapper m_wrapper;
};

// Codes of a status vector that mean the attachment is gone.
bool is_connection_code(intptr_t code);

// Ownership of the library's objects: each deleter ends the object in the
// gentle way (detach, rollback, free, close) and falls back to release.
struct AttachmentDeleter {
    const ClientLibrary* library = nullptr;
    void operator()(Firebird::IAttachment* p) const noexcept;
};
struct TransactionDeleter {
    const ClientLibrary* library = nullptr;
    void operator()(Firebird::ITransaction* p) const noexcept;
};
struct StatementDeleter {
    const ClientLibrary* library = nullptr;
    void operator()(Firebird::IStatement* p) const noexcept;
};
struct ResultSetDeleter {
    const ClientLibrary* library = nullptr;
    void operator()(Firebird::IResultSet* p) const noexcept;
};
struct BlobDeleter {
    const ClientLibrary* library = nullptr;
    void operator()(Firebird::IBlob* p) const noexcept;
};
struct ReleaseDeleter {
    void operator()(Firebird::IReferenceCounted* p) const noexcept
    {
        if (p)
            p->release();
    }
};
struct XpbDeleter {
    void operator()(Firebird::IXpbBuilder* p) const noexcept
    {
        if (p)
            p->dispose();
    }
};

using AttachmentPtr = std::unique_ptr<Firebird::IAttachment, AttachmentDeleter>;
using TransactionPtr = std::unique_ptr<Firebird::ITransaction, TransactionDeleter>;
using StatementPtr = std::unique_ptr<Firebird::IStatement, StatementDeleter>;
using ResultSetPtr = std::unique_ptr<Firebird::IResultSet, ResultSetDeleter>;
using BlobPtr = std::unique_ptr<Firebird::IBlob, BlobDeleter>;
using MetadataPtr = std::unique_ptr<Firebird::IMessageMetadata, ReleaseDeleter>;
using MetadataBuilderPtr = std::unique_ptr<Firebird::IMetadataBuilder, ReleaseDeleter>;
using XpbPtr = std::unique_ptr<Firebird::IXpbBuilder, XpbDeleter>;

} // namespace uni_detail
