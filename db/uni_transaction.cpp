// Starting, committing and rolling back a transaction.
#include "db/uni_transaction.h"

#include "db/transactions.h"

using namespace uni_detail;

// TUniTransaction keeps its Firebird transaction in a TransactionImpl and leaves starting, ending
// and dropping it to Transactions. It counts as active exactly while that handle is set.
// StartTransaction throws before reaching Transactions when DefaultConnection is unset.
TUniTransaction::TUniTransaction()
    : m_impl(std::make_unique<TransactionImpl>())
{
}

TUniTransaction::~TUniTransaction() noexcept
{
    Transactions::drop_transaction(*this);
}

void TUniTransaction::StartTransaction()
{
    if (!DefaultConnection)
        throw EDatabaseError("The transaction has no connection");
    Transactions::start(*this, DefaultConnection);
}

void TUniTransaction::Commit()
{
    Transactions::finish(*this, true);
}

void TUniTransaction::Rollback()
{
    Transactions::finish(*this, false);
}

bool TUniTransaction::Active() const
{
    return m_impl->transaction != nullptr;
}
