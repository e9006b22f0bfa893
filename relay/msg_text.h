// Pure text rules of the message storage and of the worker's start-up log:
// the escaped MSGTXT form, the audio MIME cut, message times and the
// certificate information entry.
#pragma once

#include "platform/os/datetime.h"
#include "relay/ssl_cert_info.h"

#include <cstdint>
#include <string>

// The text as the contents of a JSON string literal, one UTF-16 code unit at a
// time, so that the result holds only characters 32..127: '"', '\' and '/'
// get a backslash; BS, TAB, LF, FF and CR become \b \t \n \f \r; every other
// unit below 32 or above 127 becomes \uXXXX (upper-case hex), so a character
// outside the BMP gives two escapes. Bytes that are not UTF-8 count as U+FFFD.
std::string escape_msg_text(const std::string& utf8);

// An audio MIME type without its parameters: the part before the first ';',
// or at most its first 20 characters when it holds none.
std::string cut_audio_mime_type(const std::string& mime_type);

// Unix seconds as the machine's local wall-clock time.
TDateTime unix_to_local_datetime(std::int64_t unix_seconds);

// The worker's start-up entry: "Yrn CRM WhatsApp License information ", two
// CRs, then the dates and names each on a line of its own (CR-separated).
std::string certificate_info_entry(const TSSLCertInfo& info);

// True when valid_to lies 7.0 days or less after today (local midnight),
// including a certificate that has expired and a cleared date.
bool certificate_expires_soon(TDateTime valid_to, TDateTime today);
