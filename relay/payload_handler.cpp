// One webhook payload: the walk over entries and changes, the delivery
// statuses that mark CLOUDLOG, the row of each incoming message, and the
// look-up of the quoted text among the messages the CRM sent.
#include "relay/payload_handler.h"

#include "common/helpers.h"
#include "platform/os/event_log.h"
#include "relay/msg_text.h"
#include "relay/use_transaction.h"
#include "relay/wa_payload.h"

#include <array>
#include <ctime>
#include <iterator>
#include <string>

// The flags each delivery status sets; any other status leaves the row as
// it was.
struct StatusFlags {
    // Compared exactly, after trimming, with the platform's status text.
    const char* status;
    // Up to two flags; an unused slot is nullptr and is skipped wherever the flags are walked.
    std::array<const char*, 2> flags;
};

namespace {

constexpr std::uint32_t k_error = platform::event_log::k_type_error;
constexpr std::uint32_t k_warning = platform::event_log::k_type_warning;

// The platform delivers at least once; a repeat is answered 200 and logged.
std::string repeat_entry(const std::string& whatsapp_id)
{
    return "Message already in CRM.WHATSAPPMSG " + whatsapp_id;
}

// A read of a status change's CLOUDLOG rows, prepared once for all its statuses.
void prepare_status_read(
    TUniQuery& query, TUniConnection& connection, TUniTransaction& transaction, const std::string& sql)
{
    use_transaction(query, connection, transaction);
    query.SQL = sql;
    // With the updating table and key set, Edit and Post on this read write the changed flags back
    // to the CLOUDLOG row with the same ID.
    query.UpdatingTable = "CLOUDLOG";
    query.KeyFields = "ID";
    query.Prepare();
}

// The status read's condition on the row of a key.
constexpr char k_by_key_condition[] = " WHERE ID = :ID AND MSGRESULT CONTAINING :WAMID";

// The position of an entry here is also the position of its statement in mark_by_key_sql.
constexpr StatusFlags k_status_flags[] = {
    { "sent", { "MSGSENT", nullptr } },
    { "delivered", { "MSGDELIVERED", nullptr } },
    { "read", { "MSGREAD", "MSGDELIVERED" } },
};

// Sets a status' flags on the row of a key, with the condition of the status
// read: one statement instead of a read and an update. Made once per status.
const std::string& mark_by_key_sql(const StatusFlags& flags)
{
    // Built on the first call and kept; C++ makes that static initialisation happen once, even
    // across threads. For "read" the text is "UPDATE CLOUDLOG SET MSGREAD = :MSGREAD, MSGDELIVERED
    // = :MSGDELIVERED WHERE ID = :ID AND MSGRESULT CONTAINING :WAMID".
    static const auto texts = [] {
        std::array<std::string, std::size(k_status_flags)> made;
        for (std::size_t i = 0; i < made.size(); ++i) {
            std::string sql = "UPDATE CLOUDLOG SET ";
            const char* separator = "";
            for (const char* flag : k_status_flags[i].flags)
                if (flag) {
                    sql.append(separator).append(flag).append(" = :").append(flag);
                    separator = ", ";
                }
            made[i] = sql + k_by_key_condition;
        }
        return made;
    }();
    // The pointer difference is the entry's index, so `flags` must point into k_status_flags, as
    // flags_of_status's result does.
    return texts[static_cast<std::size_t>(&flags - k_status_flags)];
}

const StatusFlags* flags_of_status(const std::string& status)
{
    for (const auto& entry : k_status_flags)
        if (status == entry.status)
            return &entry;
    // An unknown status: save_status still looks for the row, but sets nothing on it.
    return nullptr;
}

// Through the row read, when it was not read by the index's key.
void mark_delivery_status(TUniQuery& row, const StatusFlags* flags)
{
    // With no flags, the row is edited and posted unchanged.
    if (!flags)
        return;
    for (const char* flag : flags->flags)
        if (flag)
            row.FieldByName(flag).SetAsBoolean(true);
}

// After a failed status: the failure is what gets logged, and a rollback
// that fails as well has nothing left to undo.
void roll_back_quietly(TUniTransaction& transaction) noexcept
{
    try {
        if (transaction.Active())
            transaction.Rollback();
    } catch (...) {
    }
}

// The sender name of a message change: the name of its last contact.
std::string last_contact_name(HCkJsonObject json)
{
    std::string name;
    const int contacts = CkJsonObject_SizeOfArray(json, "entry[i].changes[j].value.contacts");
    // Each contact overwrites the name, so the last one wins; with no contacts the name is empty.
    for (int k = 0; k < contacts; ++k) {
        CkJsonObject_putK(json, k);
        name = json_string(json, "entry[i].changes[j].value.contacts[k].profile.name");
    }
    return name;
}

} // namespace

PayloadHandler::PayloadHandler(const Worker& worker, const std::string& body)
    : m_worker(worker)
    , m_body(body)
    , m_messages(worker.connection, worker.in_doubt, worker.whatsapp_ids)
{
}

PayloadHandler::Outcome PayloadHandler::handle()
{
    CkJsonObjectPtr json(CkJsonObject_Create());
    Outcome outcome = Outcome::Stored;
    try {
        // A body that is not JSON leaves every count at none; the entry says
        // why nothing is stored.
        if (!CkJsonObject_Load(json.get(), m_body.c_str()))
            m_worker.log(std::string("Payload not stored, the body is not a JSON object: ")
                    + CkJsonObject__lastErrorText(json.get()),
                k_warning);
        outcome = walk(json.get());
    } catch (const std::exception& e) {
        // A transient failure asks for redelivery; any other drops the payload.
        outcome = fail(e, "Reading Raw message ") ? Outcome::Redeliver : Outcome::Dropped;
    }
    // Reached on every path, so the payload's message rows are always committed or rolled back.
    return finish(outcome);
}

PayloadHandler::Outcome PayloadHandler::walk(HCkJsonObject json)
{
    const int entries = CkJsonObject_SizeOfArray(json, "entry");
    for (int i = 0; i < entries; ++i) {
        // putI and putJ set the i and j that every path below, and in the methods called from
        // here, reads.
        CkJsonObject_putI(json, i);
        const int changes = CkJsonObject_SizeOfArray(json, "entry[i].changes");
        for (int j = 0; j < changes; ++j) {
            CkJsonObject_putJ(json, j);
            const std::string display_phone
                = json_string(json, "entry[i].changes[j].value.metadata.display_phone_number");
            const int statuses = CkJsonObject_SizeOfArray(json, "entry[i].changes[j].value.statuses");
            // A change with any status is handled only as a status change; messages it also
            // carries are not stored.
            const Outcome outcome = statuses > 0 ? UpdateDeliveryStatuses(json)
                                                 : StoreIncomingMessages(json, i, j, display_phone);
            // Both handlers return only Stored or Redeliver, so Dropped comes only from the catch
            // in handle.
            if (outcome != Outcome::Stored)
                return outcome;
        }
    }
    return Outcome::Stored;
}

PayloadHandler::Outcome PayloadHandler::UpdateDeliveryStatuses(HCkJsonObject json)
{
    TUniConnection& connection = m_worker.connection;
    StatusRows rows;
    rows.transaction.DefaultConnection = &connection;
    // The connection must be open before the reads below are prepared.
    if (!connection.Connected())
        connection.Open();
    prepare_status_read(rows.by_result, connection, rows.transaction,
        "SELECT * FROM CLOUDLOG WHERE MSGRESULT CONTAINING :WAMID ");
    prepare_status_read(rows.by_key, connection, rows.transaction,
        std::string("SELECT ID, MSGSENT, MSGDELIVERED, MSGREAD FROM CLOUDLOG") + k_by_key_condition);
    use_transaction(rows.mark_by_key, connection, rows.transaction);

    const int statuses = CkJsonObject_SizeOfArray(json, "entry[i].changes[j].value.statuses");
    for (int k = 0; k < statuses; ++k) {
        CkJsonObject_putK(json, k);
        const std::string id = json_string(json, "entry[i].changes[j].value.statuses[k].id");
        // A blank id is passed over without an entry.
        if (Trim(id).empty())
            continue;
        try {
            save_status(json, rows, id);
        } catch (const std::exception& e) {
            // A failure that will not pass is logged by fail, and the loop goes on with the next
            // status.
            roll_back_quietly(rows.transaction);
            // A lost connection or a lock conflict: the platform sends the
            // whole payload again, and setting a flag twice is harmless.
            if (fail(e, "Saving Incoming Status Message "))
                return Outcome::Redeliver;
        }
    }
    return Outcome::Stored;
}

void PayloadHandler::save_status(HCkJsonObject json, StatusRows& rows, const std::string& id)
{
    const StatusFlags* flags
        = flags_of_status(Trim(json_string(json, "entry[i].changes[j].value.statuses[k].status")));
    // Each status commits on its own, so the statuses before a failed one stay marked.
    rows.transaction.StartTransaction();
    bool marked = false;
    TUniQuery* row = find_status_row(rows, id, flags, marked);
    // The UPDATE by key already set the flags, and nothing is left to post.
    if (marked) {
        rows.transaction.Commit();
        return;
    }
    if (!row) {
        // No row holds the id: the empty transaction is just ended.
        rows.transaction.Rollback();
        return;
    }
    row->Edit();
    mark_delivery_status(*row, flags);
    row->Post();
    // Closed before the commit, so the next status opens its read afresh.
    row->Close();
    rows.transaction.Commit();
}

TUniQuery* PayloadHandler::find_status_row(
    StatusRows& rows, const std::string& id, const StatusFlags* flags, bool& marked)
{
    const auto by_index = m_worker.cloudlog_index.Find(
        m_worker.connection, &rows.transaction, id, CloudlogIndex::Match::Containing, [&](std::int64_t key) {
            // With known flags, the index's key is marked by one statement, and the key counts as
            // confirmed only when that statement changed a row.
            if (flags) {
                TUniQuery& mark = rows.mark_by_key;
                mark.SQL = mark_by_key_sql(*flags);
                mark.ParamByName("ID").SetAsLargeInt(key);
                mark.ParamByName("WAMID").SetAsString(id);
                for (const char* flag : flags->flags)
                    if (flag)
                        mark.ParamByName(flag).SetAsBoolean(true);
                mark.ExecSQL();
                marked = mark.RowsAffected() > 0;
                return marked;
            }
            // An unknown status reads the row by key instead, so that it can still be found and
            // posted unchanged.
            rows.by_key.Close();
            rows.by_key.ParamByName("ID").SetAsLargeInt(key);
            rows.by_key.ParamByName("WAMID").SetAsString(id);
            rows.by_key.Open();
            return !rows.by_key.IsEmpty();
        });
    TUniQuery* row = &rows.by_key;
    // The index cannot tell: the full scan by MSGRESULT is run, and its first row is used.
    if (by_index == IndexAnswer::Unknown) {
        rows.by_result.Close();
        rows.by_result.ParamByName("WamID").SetAsString(id);
        rows.by_result.Open();
        row = &rows.by_result;
    }
    return row->IsEmpty() ? nullptr : row;
}

PayloadHandler::Outcome PayloadHandler::StoreIncomingMessages(
    HCkJsonObject json, int i, int j, const std::string& display_phone)
{
    const std::string sender_name = last_contact_name(json);
    const int messages = CkJsonObject_SizeOfArray(json, "entry[i].changes[j].value.messages");
    for (int k = 0; k < messages; ++k) {
        CkJsonObject_putK(json, k);
        // Such an entry would become a row that no id finds again.
        const auto skip = [&](const char* why) {
            m_worker.log(std::string("Incoming message skipped, ") + why + ": entry[" + std::to_string(i)
                    + "].changes[" + std::to_string(j) + "].value.messages[" + std::to_string(k) + "]",
                k_warning);
        };
        // Entries that are not objects, or whose id is not a non-blank JSON string, are logged and
        // skipped, and the loop goes on.
        if (CkJsonObject_JsonTypeOf(json, "entry[i].changes[j].value.messages[k]") != k_json_type_object) {
            skip("it is not an object");
            continue;
        }
        std::string id = json_string(json, "entry[i].changes[j].value.messages[k].id");
        if (CkJsonObject_JsonTypeOf(json, "entry[i].changes[j].value.messages[k].id") != k_json_type_string
            || Trim(id).empty()) {
            skip("it has no text id");
            continue;
        }
        const IncomingMessage message = read_incoming_message(json, std::move(id));
        // A failure that will not pass comes back as Stored, so the next message is still stored.
        if (store_message_row(message, display_phone, sender_name) == Outcome::Redeliver)
            return Outcome::Redeliver;
    }
    return Outcome::Stored;
}

PayloadHandler::IncomingMessage PayloadHandler::read_incoming_message(HCkJsonObject json, std::string id)
{
    IncomingMessage message;
    message.id = std::move(id);
    message.from = json_string(json, "entry[i].changes[j].value.messages[k].from");
    // The platform's value is a signed 32-bit count, widened before use.
    message.timestamp = CkJsonObject_IntOf(json, "entry[i].changes[j].value.messages[k].timestamp");
    // A timestamp that is missing or not an integer takes the current time.
    if (!CkJsonObject_getLastMethodSuccess(json))
        message.timestamp = static_cast<std::int64_t>(std::time(nullptr));
    const std::string text_body = json_string(json, "entry[i].changes[j].value.messages[k].text.body");
    message.type = json_string(json, "entry[i].changes[j].value.messages[k].type");
    read_text_and_media(json, text_body, message);
    return message;
}

void PayloadHandler::read_text_and_media(
    HCkJsonObject json, const std::string& text_body, IncomingMessage& message)
{
    const auto media = [&](const std::string& member) {
        // For an image this gives paths such as
        // "entry[i].changes[j].value.messages[k].image.mime_type".
        const std::string prefix = "entry[i].changes[j].value.messages[k]." + member + ".";
        message.mime_type = json_string(json, (prefix + "mime_type").c_str());
        message.sha256 = json_string(json, (prefix + "sha256").c_str());
        message.media_id = json_string(json, (prefix + "id").c_str());
    };
    const std::string& type = message.type;
    if (type == "text") {
        const std::string context_id = json_string(json, "entry[i].changes[j].value.messages[k].context.id");
        // With a context id the quoted text comes first, then two CRs, then the reply. A quoted
        // text that is not found is empty but keeps the prefix.
        if (!Trim(context_id).empty())
            message.text = "Reply to: " + GetQuotedMessageText(context_id) + "\r\r" + text_body;
        else
            message.text = text_body;
    } else if (type == "reaction") {
        const std::string message_id
            = json_string(json, "entry[i].changes[j].value.messages[k].reaction.message_id");
        const std::string emoji = json_string(json, "entry[i].changes[j].value.messages[k].reaction.emoji");
        message.text = GetQuotedMessageText(message_id) + "\r\rReaction: " + emoji;
    } else if (type == "document") {
        media("document");
        // Joined by one space even when the caption or the filename is empty.
        message.text = json_string(json, "entry[i].changes[j].value.messages[k].document.caption") + " "
            + json_string(json, "entry[i].changes[j].value.messages[k].document.filename");
    } else if (type == "image") {
        media("image");
        message.text = json_string(json, "entry[i].changes[j].value.messages[k].image.caption");
    } else if (type == "sticker") {
        // A sticker gets its media fields but no text.
        media("sticker");
    } else if (type == "audio") {
        media("audio");
        // Parameters are cut, so "audio/ogg; codecs=opus" is stored as "audio/ogg".
        message.mime_type = cut_audio_mime_type(message.mime_type);
    } else {
        // Any other type, an unknown one included, keeps the text body.
        message.text = text_body;
    }
}

PayloadHandler::Outcome PayloadHandler::store_message_row(
    const IncomingMessage& message, const std::string& display_phone, const std::string& sender_name)
{
    try {
        WhatsAppMessageRow row;
        row.WHATSAPPID = Trim(message.id);
        // A repeat stores no row; it only adds its entry.
        if (m_messages.Holds(row.WHATSAPPID)) {
            m_saved_entries.push_back(repeat_entry(row.WHATSAPPID));
            return Outcome::Stored;
        }
        row.DISPLAYPHONE = Trim(display_phone);
        row.SENDERNAME = Trim(sender_name);
        row.PHONENO = Trim(message.from);
        row.MSGTIMESTAMP = unix_to_local_datetime(message.timestamp);
        row.MSGTYPE = Trim(message.type);
        row.MIMETYPE = Trim(message.mime_type);
        row.SHA256 = Trim(message.sha256);
        row.IMAGEID = Trim(message.media_id);
        if (!m_trimmed_body)
            m_trimmed_body = std::make_shared<const std::string>(Trim(m_body));
        row.MSGJSON = m_trimmed_body;
        row.MSGTXT = escape_msg_text(message.text);
        // StoreMessageRow can still find a repeat: it then gives the repeat entry instead of the
        // saved one.
        m_saved_entries.push_back(m_messages.StoreMessageRow(row)
                ? "Message saved to CRM.WHATSAPPMSG " + row.MSGTXT
                : repeat_entry(row.WHATSAPPID));
    } catch (const std::exception& e) {
        // Even a failure that will not pass asks for redelivery when the store says it must.
        if (fail(e, "Saving Incoming Message ") || m_messages.MustRedeliver())
            return Outcome::Redeliver;
    }
    return Outcome::Stored;
}

std::string PayloadHandler::GetQuotedMessageText(const std::string& id)
{
    // A blank id quotes nothing, without touching the database.
    if (Trim(id).empty())
        return {};
    try {
        TUniTransaction& transaction = m_messages.Transaction();
        TUniQuery query;
        use_transaction(query, m_worker.connection, transaction);
        // The same pattern is used on both paths: a MSGRESULT holding the id anywhere.
        const std::string pattern = "%" + Trim(id) + "%";
        // The row the index names, read by its key with the same condition.
        const auto by_index = m_worker.cloudlog_index.Find(
            m_worker.connection, &transaction, Trim(id), CloudlogIndex::Match::Like, [&](std::int64_t key) {
                query.Close();
                query.SQL = "SELECT CLOUDMSG FROM CLOUDLOG WHERE ID = :ID AND MSGRESULT LIKE :MSGID";
                query.ParamByName("ID").SetAsLargeInt(key);
                query.ParamByName("MSGID").SetAsString(pattern);
                query.Open();
                return !query.IsEmpty();
            });
        if (by_index == IndexAnswer::Unknown) {
            query.SQL = "SELECT CLOUDMSG FROM CLOUDLOG WHERE MSGRESULT LIKE :MSGID";
            query.Prepare();
            query.ParamByName("MSGID").SetAsString(pattern);
            query.Open();
        }
        // No row holds the id: the quoted text is empty.
        if (query.IsEmpty())
            return {};
        const std::string cloud_message = query.FieldByName("CLOUDMSG").AsString();
        query.Close();
        CkJsonObjectPtr json(CkJsonObject_Create());
        CkJsonObject_Load(json.get(), cloud_message.c_str());
        return json_string(json.get(), "text.body");
    } catch (const std::exception&) {
        // A quoted text that cannot be read is left out, without an entry:
        // the reply or reaction itself is still stored.
        return {};
    }
}

PayloadHandler::Outcome PayloadHandler::finish(Outcome outcome)
{
    try {
        // Committed for Stored and Dropped alike; rolled back only for Redeliver.
        m_messages.Finish(outcome != Outcome::Redeliver);
    } catch (const std::exception& e) {
        fail(e, "Saving Incoming Message ");
        // A commit that fails loses the rows, so the payload is asked for again.
        outcome = Outcome::Redeliver;
    }
    if (outcome == Outcome::Redeliver)
        m_saved_entries.clear();
    return outcome;
}

bool PayloadHandler::fail(const std::exception& e, const char* step)
{
    // The entry is the error text, two CRs, then the step's name followed directly by the whole
    // body.
    m_worker.log(std::string(e.what()) + "\r\r" + step + m_body, k_error);
    return transient_database_error(e);
}
