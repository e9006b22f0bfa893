// One payload's rows of WHATSAPPMSG: where the table is written.
#pragma once

#include "db/uni.h"
#include "relay/in_doubt_rows.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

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
// its end, so that a payload delivered again is stored exactly once. Used
// under the worker's lock, on the worker's connection.
class WAMessageStore {
public:
    WAMessageStore(TUniConnection& connection, InDoubtRows& in_doubt);

    // One INSERT under a savepoint, so that a row that fails on its own (a
    // value too long for its column) is undone alone and the transaction
    // stays usable for the other messages. A message whose earlier commit
    // may have landed takes its earlier key: when that key is taken, the
    // message is stored already. Throws what the database throws.
    void StoreMessageRow(const WhatsAppMessageRow& row);
    // The payload's transaction, started on first use; the quoted-text
    // look-ups read in it rather than in a transaction each, whose start and
    // commit would each write a page.
    TUniTransaction& Transaction();
    // A failed row could not be undone alone, or a message's earlier key is
    // held by a transaction not yet ended: nothing of the payload can be kept.
    bool MustRedeliver() const { return m_poisoned || m_key_held; }
    // Commits the rows, or rolls them back when `keep` is false. A failed
    // commit is rolled back and thrown; its rows are then in doubt.
    void Finish(bool keep);

private:
    TUniConnection& m_connection;
    InDoubtRows& m_in_doubt;
    std::unique_ptr<TUniTransaction> m_transaction;
    // WhatsApp id and WHATSAPPMSG key of every row stored so far.
    std::vector<std::pair<std::string, std::string>> m_rows;
    bool m_poisoned = false;
    bool m_key_held = false;
};
