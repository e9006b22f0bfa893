// Connecting to and disconnecting from one Firebird database.
#include "db/uni_connection.h"

#include "db/attachments.h"

using namespace uni_detail;

TUniConnection::TUniConnection()
    : m_impl(std::make_unique<ConnectionImpl>())
{
}

TUniConnection::~TUniConnection() noexcept
{
    // Destruction always calls Close, which is noexcept, so an owner never has to close first.
    Close();
}

void TUniConnection::Open()
{
    Attachments::open(*this);
}

void TUniConnection::Close() noexcept
{
    Attachments::close(*this);
}

bool TUniConnection::Connected() const
{
    // Only checks that an attachment is held, not that it still answers.
    return m_impl->attachment != nullptr;
}
