// The one way into the private parts of the public classes.
#pragma once

#include "db/connection_impl.h"
#include "db/field_value.h"
#include "db/query_impl.h"
#include "db/transaction_impl.h"
#include "db/uni.h"

namespace uni_detail {

// Everything that needs the private parts of the public classes.
struct Access {
    static ConnectionImpl& of(TUniConnection& c) { return *c.m_impl; }
    static TransactionImpl& of(TUniTransaction& t) { return *t.m_impl; }
    static QueryImpl& of(TUniQuery& q) { return *q.m_impl; }
    static Value& of(TUniParam& p) { return *p.m_value; }
    static QueryImpl& of(TField& f) { return *f.m_query->m_impl; }
};

inline ConnectionImpl& of(TUniConnection& c)
{
    return Access::of(c);
}
inline TransactionImpl& of(TUniTransaction& t)
{
    return Access::of(t);
}
inline QueryImpl& of(TUniQuery& q)
{
    return Access::of(q);
}
inline Value& of(TUniParam& p)
{
    return Access::of(p);
}
inline QueryImpl& of(TField& f)
{
    return Access::of(f);
}

} // namespace uni_detail
