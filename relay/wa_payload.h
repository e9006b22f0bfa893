// Helpers of the payload steps of TYRNWAThread, shared by wa_payload.cpp
// (the walk and the statuses) and wa_message_store.cpp (the message rows).
#pragma once

#include "relay/yrn_wa_thread.h"

#include <exception>
#include <memory>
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
