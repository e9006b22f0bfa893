// The worker's incoming messages: the row of each message of a change, the
// end of the payload's rows, and the look-up of the quoted text among the
// messages the CRM sent.
#include "relay/yrn_wa_thread.h"

#include "common/helpers.h"
#include "relay/msg_text.h"
#include "relay/use_transaction.h"
#include "relay/wa_payload.h"

#include <ctime>

namespace {

// The platform delivers at least once; a repeat is answered 200 and logged.
std::string repeat_entry(const std::string& whatsapp_id)
{
    return "Message already in CRM.WHATSAPPMSG " + whatsapp_id;
}

} // namespace

// Handles the messages of one change, whose entry and change indices the caller has already set in
// json. Each message becomes one row through work.messages, and a line for the log goes to
// work.saved_entries. A message that is malformed or fails for a lasting reason is logged and
// skipped. A transient failure, or one for which work.messages asks for redelivery, throws
// PassingFailure so that the whole payload comes again.
void TYRNWAThread::StoreIncomingMessages(HCkJsonObject json, const std::string& change,
    const std::string& display_phone, const std::string& body, PayloadWork& work)
{
    std::string sender_name;
    // When several contacts are listed, the loop keeps overwriting sender_name, so the name of the
    // last contact is the one stored for every message of the change.
    const int contacts = CkJsonObject_SizeOfArray(json, "entry[i].changes[j].value.contacts");
    for (int k = 0; k < contacts; ++k) {
        CkJsonObject_putK(json, k);
        sender_name = json_string(json, "entry[i].changes[j].value.contacts[k].profile.name");
    }

    const int messages = CkJsonObject_SizeOfArray(json, "entry[i].changes[j].value.messages");
    for (int k = 0; k < messages; ++k) {
        // Sets the index that the "[k]" in the paths below refers to; the same json object also
        // holds the i and j set by ProcessWAMessage.
        CkJsonObject_putK(json, k);
        // Such an entry would become a row that no id finds again.
        const auto skip = [&](const char* why) {
            m_log(std::string("Incoming message skipped, ") + why + ": " + change + ".value.messages["
                    + std::to_string(k) + "]",
                k_warning);
        };
        if (CkJsonObject_JsonTypeOf(json, "entry[i].changes[j].value.messages[k]") != k_json_type_object) {
            skip("it is not an object");
            continue;
        }
        const std::string id = json_string(json, "entry[i].changes[j].value.messages[k].id");
        // The type check rejects a numeric or missing id even when json_string yields some text
        // for it, and a blank id is rejected as well.
        if (CkJsonObject_JsonTypeOf(json, "entry[i].changes[j].value.messages[k].id") != k_json_type_string
            || Trim(id).empty()) {
            skip("it has no text id");
            continue;
        }
        const std::string from = json_string(json, "entry[i].changes[j].value.messages[k].from");
        // The platform's value is a signed 32-bit count, widened before use.
        std::int64_t timestamp = CkJsonObject_IntOf(json, "entry[i].changes[j].value.messages[k].timestamp");
        // A missing or unreadable timestamp leaves the method unsuccessful, so the row gets the
        // time of arrival instead.
        if (!CkJsonObject_getLastMethodSuccess(json))
            timestamp = static_cast<std::int64_t>(std::time(nullptr));
        const std::string text_body = json_string(json, "entry[i].changes[j].value.messages[k].text.body");
        const std::string type = json_string(json, "entry[i].changes[j].value.messages[k].type");

        std::string text;
        std::string mime_type;
        std::string sha256;
        std::string media_id;
        // Fills the three media fields from the member named after the type, for example
        // "image.mime_type", "image.sha256" and "image.id" for an image.
        const auto media = [&](const std::string& member) {
            const std::string prefix = "entry[i].changes[j].value.messages[k]." + member + ".";
            mime_type = json_string(json, (prefix + "mime_type").c_str());
            sha256 = json_string(json, (prefix + "sha256").c_str());
            media_id = json_string(json, (prefix + "id").c_str());
        };
        if (type == "text") {
            const std::string context_id
                = json_string(json, "entry[i].changes[j].value.messages[k].context.id");
            // A reply quoting a message with id X is stored as "Reply to: " plus X's text, two
            // carriage returns and then the body; the quoted part stays empty when X is not found.
            if (!Trim(context_id).empty())
                text = "Reply to: " + GetQuotedMessageText(context_id, work) + "\r\r" + text_body;
            else
                text = text_body;
        } else if (type == "reaction") {
            const std::string message_id
                = json_string(json, "entry[i].changes[j].value.messages[k].reaction.message_id");
            const std::string emoji
                = json_string(json, "entry[i].changes[j].value.messages[k].reaction.emoji");
            // When the reacted-to message is not found, the text starts with the two carriage
            // returns, as in "\r\rReaction: " followed by the emoji.
            text = GetQuotedMessageText(message_id, work) + "\r\rReaction: " + emoji;
        } else if (type == "document") {
            media("document");
            // Without a caption, the text starts with the separating space before the filename.
            text = json_string(json, "entry[i].changes[j].value.messages[k].document.caption") + " "
                + json_string(json, "entry[i].changes[j].value.messages[k].document.filename");
        } else if (type == "image") {
            media("image");
            text = json_string(json, "entry[i].changes[j].value.messages[k].image.caption");
        } else if (type == "sticker") {
            // A sticker keeps an empty text; only its media fields are filled.
            media("sticker");
        } else if (type == "audio") {
            media("audio");
            mime_type = cut_audio_mime_type(mime_type);
        } else {
            // Any other type falls back to text.body, which is empty for types that carry none.
            text = text_body;
        }

        try {
            WhatsAppMessageRow row;
            row.WHATSAPPID = Trim(id);
            // An id already held by work.messages is logged as a repeat and gets no second row.
            if (work.messages.Holds(row.WHATSAPPID)) {
                work.saved_entries.push_back(repeat_entry(row.WHATSAPPID));
                continue;
            }
            row.DISPLAYPHONE = Trim(display_phone);
            row.SENDERNAME = Trim(sender_name);
            row.PHONENO = Trim(from);
            row.MSGTIMESTAMP = unix_to_local_datetime(timestamp);
            row.MSGTYPE = Trim(type);
            row.MIMETYPE = Trim(mime_type);
            row.SHA256 = Trim(sha256);
            row.IMAGEID = Trim(media_id);
            // The trimmed body is built once, on the first row of the payload, and that one shared
            // copy is then used by every row.
            if (!work.trimmed_body)
                work.trimmed_body = std::make_shared<const std::string>(Trim(body));
            row.MSGJSON = work.trimmed_body;
            row.MSGTXT = escape_msg_text(text);
            // The saved entry shows the escaped text; a false result from StoreMessageRow is
            // reported as a repeat.
            work.saved_entries.push_back(work.messages.StoreMessageRow(row)
                    ? "Message saved to CRM.WHATSAPPMSG " + row.MSGTXT
                    : repeat_entry(row.WHATSAPPID));
        } catch (const std::exception& e) {
            m_log(std::string(e.what()) + "\r\rSaving Incoming Message " + body, k_error);
            // Any other failure drops only this message; the loop goes on with the next one.
            if (is_transient(e) || work.messages.MustRedeliver())
                throw PassingFailure {};
        }
    }
}

// Runs after every payload, whatever way the walk ended. A throw from Finish also asks for
// redelivery, and when redelivery is asked the saved entries are cleared, so nothing is logged as
// saved for a payload the platform will send again.
void TYRNWAThread::FinishPayloadMessages(PayloadWork& work, const std::string& body)
{
    try {
        work.messages.Finish(!work.redeliver);
    } catch (const std::exception& e) {
        m_log(std::string(e.what()) + "\r\rSaving Incoming Message " + body, k_error);
        work.redeliver = true;
    }
    if (work.redeliver)
        work.saved_entries.clear();
}

// Returns the text.body of the CLOUDLOG message whose MSGRESULT contains id, read on the payload's
// transaction. A blank id, no match, a CLOUDMSG that is not JSON or any exception all give an
// empty string, so a failed look-up never stops the message itself from being stored.
std::string TYRNWAThread::GetQuotedMessageText(const std::string& id, PayloadWork& work)
{
    if (Trim(id).empty())
        return {};
    try {
        TUniTransaction& transaction = work.messages.Transaction();
        TUniQuery query;
        use_transaction(query, *FWAConnected, transaction);
        // For the id "abc" the pattern is "%abc%", which matches the id anywhere in MSGRESULT.
        const std::string pattern = "%" + Trim(id) + "%";
        // The row the index names, read by its key with the same condition.
        const auto by_index = m_cloudlog_index.Find(
            *FWAConnected, &transaction, Trim(id), CloudlogIndex::Match::Like, [&](std::int64_t key) {
                // The callback may be tried for more than one key, so the query is closed before
                // its SQL and parameters are replaced.
                query.Close();
                query.SQL = "SELECT CLOUDMSG FROM CLOUDLOG WHERE ID = :ID AND MSGRESULT LIKE :MSGID";
                query.ParamByName("ID").SetAsLargeInt(key);
                query.ParamByName("MSGID").SetAsString(pattern);
                query.Open();
                return !query.IsEmpty();
            });
        // Without a confirmed row from the index, every CLOUDLOG row is scanned with the same LIKE
        // condition.
        if (!by_index) {
            query.SQL = "SELECT CLOUDMSG FROM CLOUDLOG WHERE MSGRESULT LIKE :MSGID";
            query.Prepare();
            query.ParamByName("MSGID").SetAsString(pattern);
            query.Open();
        }
        if (query.IsEmpty())
            return {};
        const std::string cloud_message = query.FieldByName("CLOUDMSG").AsString();
        query.Close();
        CkJsonObjectPtr json(CkJsonObject_Create());
        CkJsonObject_Load(json.get(), cloud_message.c_str());
        return json_string(json.get(), "text.body");
    } catch (...) {
        return {};
    }
}
