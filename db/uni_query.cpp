// Opening, walking, editing and posting the rows of a query.
#include "db/uni_query.h"

#include "db/statements.h"

using namespace uni_detail;

// TUniQuery keeps its state in a QueryImpl and hands preparing, running, closing, field lookup and
// posting to Statements; this file handles the cursor and the edit state itself. Rows are held in
// memory and walked by a position index, and Eof means the position has passed the last row. Edit
// copies the current row into edit_row and Append starts an all-null one, and both reset the
// assigned flags. Post hands that row to Statements, and Cancel drops it without touching the
// stored rows.
TUniQuery::TUniQuery()
    : m_impl(std::make_unique<QueryImpl>())
{
    // The back pointer lets code that holds only the QueryImpl find the query that owns it.
    m_impl->self = this;
}

TUniQuery::~TUniQuery() noexcept
{
    Statements::unbind_query(*this);
}

void TUniQuery::Prepare()
{
    Statements::prepare_query(*this);
}

void TUniQuery::Open()
{
    Statements::execute(*this);
}

void TUniQuery::open_for_append()
{
    Statements::activate_empty(*this);
}

void TUniQuery::Close() noexcept
{
    Statements::close_query(*this);
}

void TUniQuery::ExecSQL()
{
    Statements::execute(*this);
}

int TUniQuery::RowsAffected() const
{
    return m_impl->rows_affected;
}

bool TUniQuery::Active() const
{
    return m_impl->active;
}

TDataSetState TUniQuery::State() const
{
    if (!m_impl->active)
        return TDataSetState::dsInactive;
    switch (m_impl->state) {
    case QueryState::Edit:
        return TDataSetState::dsEdit;
    case QueryState::Insert:
        return TDataSetState::dsInsert;
    default:
        return TDataSetState::dsBrowse;
    }
}

bool TUniQuery::IsEmpty() const
{
    // A row being appended counts as a row, so IsEmpty is false while inserting into an empty
    // result.
    return m_impl->rows.empty() && m_impl->state != QueryState::Insert;
}

bool TUniQuery::Eof() const
{
    return m_impl->position >= m_impl->rows.size();
}

void TUniQuery::Next()
{
    Statements::require_active(*this);
    // A pending edit or insert is posted before moving, so leaving a row never drops its changes;
    // if Post throws, the position does not move.
    if (m_impl->state != QueryState::Browse)
        Post();
    // Stops at one past the last row, so calling Next repeatedly at Eof leaves the position there.
    if (m_impl->position < m_impl->rows.size())
        ++m_impl->position;
}

int TUniQuery::FieldCount() const
{
    return static_cast<int>(m_impl->columns.size());
}

TField& TUniQuery::Fields(int index)
{
    if (index < 0 || static_cast<size_t>(index) >= m_impl->fields.size())
        throw EDatabaseError("Field index " + std::to_string(index) + " out of range");
    return *m_impl->fields[static_cast<size_t>(index)];
}

TField& TUniQuery::FieldByName(const std::string& name)
{
    return *m_impl->fields[Statements::field_index(*this, name)];
}

TUniParam& TUniQuery::ParamByName(const std::string& name)
{
    // Parses the current SQL text first, so the parameters match the text as it is now. Names are
    // looked up upper-cased, which gives the case-insensitive match.
    m_impl->parse(SQL);
    auto it = m_impl->params.find(uni_detail::upper_ascii(name));
    if (it == m_impl->params.end())
        throw EDatabaseError("Parameter '" + name + "' not found");
    return it->second;
}

void TUniQuery::Edit()
{
    Statements::require_active(*this);
    auto& qi = *m_impl;
    // Edit does nothing while already editing or inserting, so the changes already made are kept.
    if (qi.state != QueryState::Browse)
        return;
    if (qi.position >= qi.rows.size())
        throw EDatabaseError("Cannot edit: the data set has no current record");
    qi.edit_row = qi.rows[qi.position];
    qi.assigned.assign(qi.columns.size(), false);
    qi.state = QueryState::Edit;
}

void TUniQuery::Append()
{
    Statements::require_active(*this);
    auto& qi = *m_impl;
    // An edit that is already pending is posted before the new row starts.
    if (qi.state != QueryState::Browse)
        Post();
    qi.edit_row.assign(qi.columns.size(), uni_detail::Value());
    qi.assigned.assign(qi.columns.size(), false);
    qi.state = QueryState::Insert;
}

void TUniQuery::Post()
{
    Statements::post(*this);
}

void TUniQuery::Cancel()
{
    auto& qi = *m_impl;
    // Works even on an inactive query; only the pending copy and its flags are dropped.
    qi.state = QueryState::Browse;
    qi.edit_row.clear();
    qi.assigned.clear();
}
