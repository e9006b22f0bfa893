// One payload's rows of WHATSAPPMSG: where the table is written.
#pragma once

#include "db/uni.h"
#include "relay/in_doubt_rows.h"
#include "relay/whatsapp_id_index.h"

#include <memory>
#include <string>
#include <unordered_map>

// The columns of one WHATSAPPMSG row that come from the payload.
struct WhatsAppMessageRow {
    std::string WHATSAPPID;
    std::string DISPLAYPHONE;
    std::string SENDERNAME;
    std::string PHONENO;
    TDateTime MSGTIMESTAMP = 0;
    std::string MSGTYPE;
    std::string MIMETYPE;
    std::string SHA256;
    std::string IMAGEID;
    // The payload's whole body, trimmed once and shared by all its rows.
    std::shared_ptr<const std::string> MSGJSON;
    std::string MSGTXT;
};

// All message rows of a payload go into one transaction, committed once at
// its end, so that a payload is stored whole or not at all. The platform
// delivers at least once: a message whose WhatsApp id a row holds already is
// a repeat and is not stored again. Used under the worker's lock, on the
// worker's connection, so that no other payload's rows come between a
// check and the commit after it.
class WAMessageStore {
public:
    WAMessageStore(TUniConnection& connection, InDoubtRows& in_doubt, WhatsAppIdIndex& stored_ids);

    // Whether a row holds the WhatsApp id (trimmed, compared exactly): one
    // of this payload's, or a committed one, found through the index or,
    // while it cannot answer, by a query of the table. Throws what the
    // database throws.
    bool Holds(const std::string& whatsapp_id);
    // One INSERT. A row that fails on its own (a value too long for its
    // column, a trigger's exception) is undone alone and the transaction
    // stays usable for the other messages: the engine undoes a failed
    // statement and nothing else, so a savepoint of the row's own would
    // cost a server round trip and undo nothing more. A message whose earlier commit
    // may have landed takes its earlier key: when that key is taken, the
    // message is stored already, and the result is false. Throws what the
    // database throws.
    bool StoreMessageRow(const WhatsAppMessageRow& row);
    // The payload's transaction, started on first use; the quoted-text
    // look-ups read in it rather than in a transaction each, whose start and
    // commit would each write a page.
    TUniTransaction& Transaction();
    // A message's earlier key is held by a transaction not yet ended:
    // nothing of the payload can be kept.
    bool MustRedeliver() const { return m_key_held; }
    // Commits the rows and adds them to the index, or rolls them back when
    // `keep` is false. A failed commit is rolled back and thrown; its rows
    // are then in doubt.
    void Finish(bool keep);

private:
    // The query the rows are appended to, made at the payload's first row
    // and kept for the others; it reads nothing.
    TUniQuery& appending();

    TUniConnection& m_connection;
    InDoubtRows& m_in_doubt;
    WhatsAppIdIndex& m_stored_ids;
    std::unique_ptr<TUniTransaction> m_transaction;
    // Declared after the transaction it reads in, so that it goes first.
    std::unique_ptr<TUniQuery> m_append;
    // WhatsApp id -> WHATSAPPMSG key of every row of this payload.
    std::unordered_map<std::string, std::string> m_rows;
    bool m_key_held = false;
};
