// The worker's handling of one webhook payload: the walk over entries and
// changes, and the delivery statuses that mark CLOUDLOG.
#include "relay/yrn_wa_thread.h"

#include "common/helpers.h"
#include "relay/use_transaction.h"
#include "relay/wa_payload.h"

// Runs on a connection thread. A blank body or a failed validation ends it with no redelivery.
// Otherwise the payload is handled on the database thread under FConnectionLock, and this thread
// waits for that to finish. Only then are the entries logged and the verdict set, outside the
// lock.
void TYRNWAThread::ProcessWAMessage(
    TCustomWhatsAppServer* Sender, const std::string& AMessage, bool& ABroadcast, TWebhookVerdict& AVerdict)
{
    ABroadcast = false;
    try {
        if (Trim(AMessage).empty())
            return;
        if (!AVerdict.LastError.empty()) {
            m_log("Message validation failed: " + AVerdict.LastError, k_warning);
            return;
        }
        m_log("Received message: " + AMessage, k_information);

        // Built before queueing; the lambda captures it by reference, which works because Run
        // returns only once the lambda has finished.
        PayloadWork work(*FWAConnected, FInDoubtRows, m_whatsapp_ids);
        m_database_thread.Run([&] {
            std::lock_guard lock(FConnectionLock);
            CkJsonObjectPtr json(CkJsonObject_Create());
            try {
                // A body that is not JSON leaves every count at none; the
                // entry says why nothing is stored.
                if (!CkJsonObject_Load(json.get(), AMessage.c_str()))
                    m_log(std::string("Payload not stored, the body is not a JSON object: ")
                            + CkJsonObject__lastErrorText(json.get()),
                        k_warning);
                const int entries = CkJsonObject_SizeOfArray(json.get(), "entry");
                for (int i = 0; i < entries; ++i) {
                    // Sets the i and j that every "entry[i].changes[j]" path refers to, both here
                    // and in the two handlers called below.
                    CkJsonObject_putI(json.get(), i);
                    const int changes = CkJsonObject_SizeOfArray(json.get(), "entry[i].changes");
                    for (int j = 0; j < changes; ++j) {
                        CkJsonObject_putJ(json.get(), j);
                        const std::string display_phone = json_string(
                            json.get(), "entry[i].changes[j].value.metadata.display_phone_number");
                        const int statuses
                            = CkJsonObject_SizeOfArray(json.get(), "entry[i].changes[j].value.statuses");
                        // A change that carries any status is treated as statuses only, and its
                        // messages are not read.
                        if (statuses > 0)
                            UpdateDeliveryStatuses(json.get(), AMessage);
                        else
                            StoreIncomingMessages(json.get(),
                                "entry[" + std::to_string(i) + "].changes[" + std::to_string(j) + "]",
                                display_phone, AMessage, work);
                    }
                }
            } catch (const PassingFailure&) {
                // Logged where it happened; the whole payload comes again.
                work.redeliver = true;
            } catch (const EDatabaseError& e) {
                // A lasting database error leaves the payload with whatever was already stored;
                // only a transient one asks for redelivery.
                m_log(std::string(e.what()) + "\r\rReading Raw message " + AMessage, k_error);
                if (is_transient(e))
                    work.redeliver = true;
            } catch (const std::exception& e) {
                // Any other exception is logged only, and the payload is not asked for again.
                m_log(std::string(e.what()) + "\r\rReading Raw message " + AMessage, k_error);
            }
            // Runs on every path, including after PassingFailure, so work.messages always finishes
            // before the lock is released.
            FinishPayloadMessages(work, AMessage);
            json.reset();
            // Every payload leaves the connection closed; UpdateDeliveryStatuses opens it again
            // when it needs it.
            FWAConnected->Close();
        });
        for (const auto& entry : work.saved_entries)
            m_log(entry, k_information);
        // Leaves Redeliver false when an exception ended the handling before this line.
        AVerdict.Redeliver = work.redeliver;
    } catch (...) {
        // The handler never lets a failure reach the server.
    }
}

// Marks the CLOUDLOG row of each status in the change. Each status runs in a transaction of its
// own, so a failing status leaves earlier commits in place. A lasting error is logged and the loop
// moves on; a transient one throws PassingFailure so the payload is sent again.
void TYRNWAThread::UpdateDeliveryStatuses(HCkJsonObject json, const std::string& body)
{
    TUniQuery query;
    TUniTransaction transaction;
    transaction.DefaultConnection = FWAConnected.get();
    if (!FWAConnected->Connected())
        FWAConnected->Open();
    // Binds a query to the shared transaction and makes it updatable on CLOUDLOG, keyed by ID, so
    // that Edit and Post below can write the flags.
    const auto prepare = [&](TUniQuery& q, const char* sql) {
        use_transaction(q, *FWAConnected, transaction);
        q.SQL = sql;
        q.UpdatingTable = "CLOUDLOG";
        q.KeyFields = "ID";
        q.Prepare();
    };
    prepare(query, "SELECT * FROM CLOUDLOG WHERE MSGRESULT CONTAINING :WAMID ");
    // The row the index names, read by its key with the same condition;
    // only the key and the flags, since reading CLOUDMSG would cost a
    // server round trip or more per status.
    TUniQuery keyed;
    prepare(keyed,
        "SELECT ID, MSGSENT, MSGDELIVERED, MSGREAD FROM CLOUDLOG WHERE ID = :ID AND MSGRESULT CONTAINING "
        ":WAMID");

    const int statuses = CkJsonObject_SizeOfArray(json, "entry[i].changes[j].value.statuses");
    for (int k = 0; k < statuses; ++k) {
        CkJsonObject_putK(json, k);
        const std::string id = json_string(json, "entry[i].changes[j].value.statuses[k].id");
        if (Trim(id).empty())
            continue;
        try {
            transaction.StartTransaction();
            TUniQuery* row = &query;
            const auto by_index = m_cloudlog_index.Find(
                *FWAConnected, &transaction, id, CloudlogIndex::Match::Containing, [&](std::int64_t key) {
                    keyed.Close();
                    keyed.ParamByName("ID").SetAsLargeInt(key);
                    keyed.ParamByName("WAMID").SetAsString(id);
                    keyed.Open();
                    return !keyed.IsEmpty();
                });
            if (by_index) {
                row = &keyed;
            } else {
                query.Close();
                query.ParamByName("WamID").SetAsString(id);
                query.Open();
            }
            // No matching row: the empty transaction is rolled back and the status is ignored.
            if (row->IsEmpty()) {
                transaction.Rollback();
                continue;
            }
            row->Edit();
            const std::string status
                = Trim(json_string(json, "entry[i].changes[j].value.statuses[k].status"));
            // "read" also sets MSGDELIVERED, so a read receipt that arrives alone still marks the
            // message delivered. Any other status posts the row unchanged.
            if (status == "sent") {
                row->FieldByName("MSGSENT").SetAsBoolean(true);
            } else if (status == "delivered") {
                row->FieldByName("MSGDELIVERED").SetAsBoolean(true);
            } else if (status == "read") {
                row->FieldByName("MSGREAD").SetAsBoolean(true);
                row->FieldByName("MSGDELIVERED").SetAsBoolean(true);
            }
            row->Post();
            row->Close();
            transaction.Commit();
        } catch (const std::exception& e) {
            // Errors from the rollback are swallowed, so the error that is logged is always the
            // original one.
            try {
                if (transaction.Active())
                    transaction.Rollback();
            } catch (...) {
            }
            m_log(std::string(e.what()) + "\r\rSaving Incoming Status Message " + body, k_error);
            // A lost connection or a lock conflict: the platform sends the
            // whole payload again, and setting a flag twice is harmless.
            const auto* db_error = dynamic_cast<const EDatabaseError*>(&e);
            if (db_error && db_error->IsTransient())
                throw PassingFailure {};
        }
    }
}
