// Helpers of the payload steps of TYRNWAThread, shared by
// yrn_wa_thread_payload.cpp (the walk and the statuses),
// yrn_wa_thread_messages.cpp (the messages) and wa_message_store.cpp (their rows).
#pragma once

#include "db/uni.h"
#include "platform/ck/yrnckat.h"

#include <exception>
#include <string>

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
