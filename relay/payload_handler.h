// The handling of one webhook payload: its delivery statuses mark CLOUDLOG,
// its messages become rows of WHATSAPPMSG, and its outcome decides what the
// platform is answered.
//
// Failures: each is logged with the whole body by fail(). One that may pass
// (a lost connection, a lock conflict) makes the outcome Redeliver, and the
// payload's rows are rolled back. Any other failure of one status or of one
// message's row is logged and the next goes on; any other failure of the
// walk ends it, and what the payload stored before stays.
//
// Runs on the worker's database thread, under its connection lock, which
// guards everything of the worker that it uses.
#pragma once

#include "db/uni.h"
#include "platform/ck/yrnckat.h"
#include "relay/cloudlog_index.h"
#include "relay/in_doubt_rows.h"
#include "relay/log_function.h"
#include "relay/wa_message_store.h"
#include "relay/whatsapp_id_index.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

struct StatusFlags;

class PayloadHandler {
public:
    enum class Outcome {
        // Walked to its end: each status and message is marked, stored, known
        // as a repeat or logged as failed.
        Stored,
        // A failure that may pass: nothing of the payload is kept, and the
        // answer asks the platform to deliver it again.
        Redeliver,
        // A failure that will not pass ended the walk; what was stored before it stays.
        Dropped,
    };

    // What of the worker the handling uses.
    struct Worker {
        TUniConnection& connection;
        InDoubtRows& in_doubt;
        CloudlogIndex& cloudlog_index;
        WhatsAppIdIndex& whatsapp_ids;
        const LogFunction& log;
    };

    PayloadHandler(const Worker& worker, const std::string& body);

    // Walks the body's entries and changes, then commits its message rows,
    // or rolls them back when the outcome is Redeliver.
    Outcome handle();
    // The entries of the stored messages and of the repeats, to be logged
    // once the lock is released; none when the outcome is Redeliver.
    const std::vector<std::string>& saved_entries() const { return m_saved_entries; }

private:
    // What a message of the payload gives its row, before trimming.
    struct IncomingMessage {
        std::string id;
        std::string from;
        std::int64_t timestamp = 0;
        std::string type;
        std::string text;
        std::string mime_type;
        std::string sha256;
        std::string media_id;
    };

    // The reads of a status change's CLOUDLOG rows, and the transaction each
    // of its statuses runs in.
    struct StatusRows {
        TUniTransaction transaction;
        TUniQuery by_result;
        // The row the index names, read by its key with the same condition;
        // only the key and the flags, since reading CLOUDMSG would cost a
        // server round trip or more per status.
        TUniQuery by_key;
        // The flags of a status set on the row the index names, by its key
        // with the same condition: one statement instead of a read and an
        // update.
        TUniQuery mark_by_key;
    };

    Outcome walk(HCkJsonObject json);

    // One status change, the document's indexes i and j set.
    Outcome UpdateDeliveryStatuses(HCkJsonObject json);
    // The status at index k, in a transaction of its own: the flags of its
    // row committed, or nothing when it has none.
    void save_status(HCkJsonObject json, StatusRows& rows, const std::string& id);
    // The CLOUDLOG row of status `id`: the one the index names, or the first
    // the original query gives; nullptr when there is none. `marked`: the
    // row the index names has the status' flags set already.
    TUniQuery* find_status_row(
        StatusRows& rows, const std::string& id, const StatusFlags* flags, bool& marked);

    // One message change, the document's indexes i and j set; i and j again
    // for the warnings of skipped messages.
    Outcome StoreIncomingMessages(HCkJsonObject json, int i, int j, const std::string& display_phone);
    // The message at index k, whose id is read already.
    IncomingMessage read_incoming_message(HCkJsonObject json, std::string id);
    // The row's text and media fields, by the message's type.
    void read_text_and_media(HCkJsonObject json, const std::string& text_body, IncomingMessage& message);
    // Its row, unless a row holds its WhatsApp id already.
    Outcome store_message_row(
        const IncomingMessage& message, const std::string& display_phone, const std::string& sender_name);
    std::string GetQuotedMessageText(const std::string& id);

    Outcome finish(Outcome outcome);

    // Logs the failure of `step` with the body; true when it may pass.
    bool fail(const std::exception& e, const char* step);

    const Worker m_worker;
    const std::string& m_body;
    // Its message rows, committed once at its end.
    WAMessageStore m_messages;
    // The body trimmed, for MSGJSON; made at the first message row.
    std::shared_ptr<const std::string> m_trimmed_body;
    std::vector<std::string> m_saved_entries;
};
