// One payload's rows of WHATSAPPMSG: one INSERT per row, one commit per payload.
#include "relay/wa_message_store.h"

#include "common/helpers.h"
#include "relay/use_transaction.h"
#include "relay/wa_payload.h"

namespace {

// A look-up by primary key; committed rows only.
bool row_committed(TUniConnection& connection, TUniTransaction& transaction, const std::string& key)
{
    TUniQuery query;
    use_transaction(query, connection, transaction);
    query.SQL = "SELECT ID FROM WHATSAPPMSG WHERE ID = :ID";
    query.Prepare();
    query.ParamByName("ID").SetAsString(key);
    query.Open();
    return !query.IsEmpty();
}

// Whether a row that `sql` gives for :V = `value` holds exactly
// `whatsapp_id`. The column's collation may fold case, which the ids do not;
// the padding of a CHAR column is no part of an id.
bool some_row_holds(TUniConnection& connection, TUniTransaction& transaction, const char* sql,
    const std::string& value, const std::string& whatsapp_id)
{
    TUniQuery query;
    use_transaction(query, connection, transaction);
    query.SQL = sql;
    query.Prepare();
    query.ParamByName("V").SetAsString(value);
    query.Open();
    for (; !query.Eof(); query.Next()) {
        std::string held = query.Fields(0).AsString();
        held.erase(held.find_last_not_of(' ') + 1);
        if (held == whatsapp_id)
            return true;
    }
    return false;
}

} // namespace

WAMessageStore::WAMessageStore(TUniConnection& connection, InDoubtRows& in_doubt, WhatsAppIdIndex& stored_ids)
    : m_connection(connection)
    , m_in_doubt(in_doubt)
    , m_stored_ids(stored_ids)
{
}

bool WAMessageStore::Holds(const std::string& whatsapp_id)
{
    if (m_rows.count(whatsapp_id))
        return true;
    TUniTransaction& transaction = Transaction();
    const auto by_index = m_stored_ids.Find(whatsapp_id, [&](const std::string& key) {
        return some_row_holds(
            m_connection, transaction, "SELECT WHATSAPPID FROM WHATSAPPMSG WHERE ID = :V", key, whatsapp_id);
    });
    const bool held = by_index != IndexAnswer::Unknown
        ? by_index == IndexAnswer::Found
        : some_row_holds(m_connection, transaction,
            "SELECT WHATSAPPID FROM WHATSAPPMSG WHERE WHATSAPPID = :V", whatsapp_id, whatsapp_id);
    // Stored after all, when its commit was in doubt.
    if (held)
        m_in_doubt.Settle(whatsapp_id);
    return held;
}

TUniTransaction& WAMessageStore::Transaction()
{
    if (!m_transaction) {
        m_transaction = std::make_unique<TUniTransaction>();
        m_transaction->DefaultConnection = &m_connection;
    }
    if (!m_connection.Connected())
        m_connection.Open();
    if (!m_transaction->Active())
        m_transaction->StartTransaction();
    return *m_transaction;
}

bool WAMessageStore::StoreMessageRow(const WhatsAppMessageRow& row)
{
    Transaction();
    std::string key = m_in_doubt.KeyFor(row.WHATSAPPID);
    const bool seen_before = !key.empty();
    if (!seen_before)
        key = NewGuidString();
    try {
        TUniQuery& query = appending();
        query.Append();
        query.FieldByName("ID").SetAsString(key);
        query.FieldByName("MSGRead").SetAsBoolean(false);
        query.FieldByName("WHATSAPPID").SetAsString(row.WHATSAPPID);
        query.FieldByName("DISPLAYPHONE").SetAsString(row.DISPLAYPHONE);
        query.FieldByName("SENDERNAME").SetAsString(row.SENDERNAME);
        query.FieldByName("PHONENO").SetAsString(row.PHONENO);
        query.FieldByName("MSGTIMESTAMP").SetAsDateTime(row.MSGTIMESTAMP);
        query.FieldByName("MSGTYPE").SetAsString(row.MSGTYPE);
        query.FieldByName("MIMETYPE").SetAsString(row.MIMETYPE);
        query.FieldByName("SHA256").SetAsString(row.SHA256);
        query.FieldByName("IMAGEID").SetAsString(row.IMAGEID);
        query.FieldByName("MSGJSON").SetAsSharedString(row.MSGJSON);
        query.FieldByName("MSGTXT").SetAsString(row.MSGTXT);
        query.Post();
    } catch (const std::exception& e) {
        // A row that failed may still wait in it to be posted.
        m_append.reset();
        if (!(seen_before && key_already_taken(e)))
            throw;
        // Taken by the earlier commit, or still held by its transaction
        // until the server notices that its connection is gone.
        if (!row_committed(m_connection, *m_transaction, key)) {
            m_key_held = true;
            throw;
        }
        m_rows.emplace(row.WHATSAPPID, key);
        return false;
    }
    m_rows.emplace(row.WHATSAPPID, key);
    return true;
}

TUniQuery& WAMessageStore::appending()
{
    if (!m_append) {
        m_append = std::make_unique<TUniQuery>();
        use_transaction(*m_append, m_connection, *m_transaction);
        m_append->SQL = "SELECT * FROM WHATSAPPMSG WHERE ID = '11' ";
        m_append->UpdatingTable = "WHATSAPPMSG";
        m_append->KeyFields = "ID";
        m_append->open_for_append();
    }
    return *m_append;
}

void WAMessageStore::Finish(bool keep)
{
    m_append.reset();
    if (!m_transaction)
        return;
    bool committing = false;
    try {
        if (m_transaction->Active()) {
            if (!keep) {
                m_transaction->Rollback();
            } else {
                committing = true;
                m_transaction->Commit();
                for (const auto& [whatsapp_id, key] : m_rows) {
                    m_in_doubt.Settle(whatsapp_id);
                    m_stored_ids.Add(whatsapp_id, key);
                }
            }
        }
    } catch (const std::exception&) {
        // The server may have written the rows before the answer was lost.
        if (committing)
            for (const auto& [whatsapp_id, key] : m_rows)
                m_in_doubt.Add(whatsapp_id, key);
        try {
            if (m_transaction->Active())
                m_transaction->Rollback();
        } catch (...) {
        }
        m_transaction.reset();
        throw;
    }
    m_transaction.reset();
}
