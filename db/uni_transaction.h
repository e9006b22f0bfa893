// A transaction on one connection.
#pragma once

#include <memory>

class TUniConnection;

namespace uni_detail {
struct TransactionImpl;
struct Access;
} // namespace uni_detail

class TUniTransaction {
public:
    TUniTransaction();
    // Rolls back when still active.
    ~TUniTransaction() noexcept;
    TUniTransaction(const TUniTransaction&) = delete;
    TUniTransaction& operator=(const TUniTransaction&) = delete;

    TUniConnection* DefaultConnection = nullptr;

    // Opens the connection when it is closed.
    void StartTransaction();
    void Commit();
    void Rollback();
    bool Active() const;

private:
    friend struct uni_detail::Access;
    std::unique_ptr<uni_detail::TransactionImpl> m_impl;
};
