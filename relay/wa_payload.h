// Helpers of the payload's handling, shared by payload_handler.cpp (the
// walk, the statuses and the messages) and wa_message_store.cpp (their rows).
#pragma once

#include "db/uni.h"
#include "platform/ck/yrnckat.h"

#include <exception>
#include <string>

// The text at the path of the payload; empty when absent.
inline std::string json_string(HCkJsonObject json, const char* path)
{
    const char* value = CkJsonObject__stringOf(json, path);
    return value ? std::string(value) : std::string();
}

// A database failure that may pass: worth a later delivery of the payload.
inline bool transient_database_error(const std::exception& e)
{
    const auto* db_error = dynamic_cast<const EDatabaseError*>(&e);
    return db_error && db_error->IsTransient();
}

// A key already taken: for a message whose earlier commit may have landed,
// the sign that it did.
inline bool key_already_taken(const std::exception& e)
{
    const auto* db_error = dynamic_cast<const EDatabaseError*>(&e);
    return db_error && db_error->IsKeyViolation();
}
