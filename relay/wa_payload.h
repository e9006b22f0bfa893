// Per-payload state of the webhook handling, shared by the status and the
// message steps of TYRNWAThread.
#pragma once

#include "relay/yrn_wa_thread.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A database failure that may pass (lost connection, lock conflict, failed
// commit) after its entry is logged: the rest of the payload is abandoned,
// its message rows are rolled back and the platform is asked to deliver it
// again.
struct PassingFailure { };

// The text at the path of the payload; empty when absent.
inline std::string json_string(HCkJsonObject json, const char* path)
{
    const char* value = CkJsonObject__stringOf(json, path);
    return value ? std::string(value) : std::string();
}

// A database failure that may pass: worth a later delivery of the payload.
inline bool is_transient(const std::exception& e)
{
    const auto* db_error = dynamic_cast<const EDatabaseError*>(&e);
    return db_error && db_error->IsTransient();
}

// A key already taken: for a message whose earlier commit may have landed,
// the sign that it did.
inline bool is_key_violation(const std::exception& e)
{
    const auto* db_error = dynamic_cast<const EDatabaseError*>(&e);
    return db_error && db_error->IsKeyViolation();
}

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
    // The payload's whole body, trimmed once for all its rows.
    const std::string* MSGJSON = nullptr;
    std::string MSGTXT;
};

struct TYRNWAThread::PayloadWork {
    // All message rows of the payload, committed once at its end, so that a
    // payload delivered again is stored exactly once.
    std::unique_ptr<TUniTransaction> messages;
    // WhatsApp id and WHATSAPPMSG key of every message row in it.
    std::vector<std::pair<std::string, std::string>> rows;
    // The body trimmed, for MSGJSON; made at the first message row.
    std::optional<std::string> trimmed_body;
    // "Message saved" entries, written once their rows are committed.
    std::vector<std::string> saved_entries;
    // A failed row could not be undone alone: nothing of the payload can be kept.
    bool poisoned = false;
    // A message's earlier key is held by a transaction not yet ended.
    bool key_held = false;
    bool redeliver = false;
};
