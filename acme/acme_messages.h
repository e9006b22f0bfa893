// The ACME messages (RFC 8555): requests written and answers read, each with
// its wire description. Members are declared in wire order.
#pragma once

#include "acme/acme_json.h"

#include <cstdint>
#include <string>
#include <vector>

using acme_json::member;

// Written.

struct TJSONWebKey {
    // The members stand in alphabetical order; the writer emits them in the order of the tuple
    // below, so moving one changes the written text.
    AnsiString e;
    AnsiString kty;
    AnsiString n;
};
constexpr auto describe_members(const TJSONWebKey*)
{
    return std::tuple { member("e", &TJSONWebKey::e), member("kty", &TJSONWebKey::kty),
        member("n", &TJSONWebKey::n) };
}

struct TJKSProtection {
    AnsiString url;
    AnsiString alg;
    // Written as a nested object in place, with the same rules as a top-level record.
    TJSONWebKey jwk;
    AnsiString nonce;
};
constexpr auto describe_members(const TJKSProtection*)
{
    return std::tuple { member("url", &TJKSProtection::url), member("alg", &TJKSProtection::alg),
        member("jwk", &TJKSProtection::jwk), member("nonce", &TJKSProtection::nonce) };
}

// PostKID fills this by aggregate initialisation in field order (url, alg, kid, nonce), so
// reordering the fields shifts its values without any error.
struct TKIDProtection {
    AnsiString url;
    AnsiString alg;
    AnsiString kid;
    AnsiString nonce;
};
constexpr auto describe_members(const TKIDProtection*)
{
    return std::tuple { member("url", &TKIDProtection::url), member("alg", &TKIDProtection::alg),
        member("kid", &TKIDProtection::kid), member("nonce", &TKIDProtection::nonce) };
}

struct TJOSERequest {
    AnsiString protected_; // "protected" is a C++ keyword
    AnsiString payload;
    AnsiString signature;
};
// The wire name comes from this tuple, not from the field, so the trailing underscore never
// reaches the text.
constexpr auto describe_members(const TJOSERequest*)
{
    return std::tuple { member("protected", &TJOSERequest::protected_),
        member("payload", &TJOSERequest::payload), member("signature", &TJOSERequest::signature) };
}

struct TACMENewAccount {
    // An empty list is written as [], which is also what GetDirectory compares the account's
    // stored contacts against.
    std::vector<UTF8String> contact;
    bool termsOfServiceAgreed = false;
};
constexpr auto describe_members(const TACMENewAccount*)
{
    return std::tuple { member("contact", &TACMENewAccount::contact),
        member("termsOfServiceAgreed", &TACMENewAccount::termsOfServiceAgreed) };
}

// NewOrder builds these by aggregate initialisation, type first, so the field order is also the
// argument order.
struct TACMEIdentifier {
    AnsiString type;
    // Read through the code page, as AnsiString is: a host name holding a character the page lacks
    // loses it.
    UTF8String value;
};
constexpr auto describe_members(const TACMEIdentifier*)
{
    return std::tuple { member("type", &TACMEIdentifier::type), member("value", &TACMEIdentifier::value) };
}

struct TACMENewOrder {
    std::vector<TACMEIdentifier> identifiers;
};
constexpr auto describe_members(const TACMENewOrder*)
{
    return std::tuple { member("identifiers", &TACMENewOrder::identifiers) };
}

struct TACMEHttpChallenge {
    AnsiString type;
    // Plain std::string: written with the same escapes as the other texts, and read without the
    // code page.
    std::string keyAuthorization;
};
constexpr auto describe_members(const TACMEHttpChallenge*)
{
    return std::tuple { member("type", &TACMEHttpChallenge::type),
        member("keyAuthorization", &TACMEHttpChallenge::keyAuthorization) };
}

struct TACMEFinalizeOrder {
    // FinalizeOrder fills this with the request from CreateCSR, base64url encoded without padding.
    AnsiString csr;
};
constexpr auto describe_members(const TACMEFinalizeOrder*)
{
    return std::tuple { member("csr", &TACMEFinalizeOrder::csr) };
}

struct TACMERevoke {
    AnsiString certificate;
    // A 32-bit number written without quotes; 0 when left at its default.
    std::int32_t reason = 0;
};
constexpr auto describe_members(const TACMERevoke*)
{
    return std::tuple { member("certificate", &TACMERevoke::certificate),
        member("reason", &TACMERevoke::reason) };
}

// Read.

struct TDirectoryMeta {
    // The reader wants an array here; any other kind raises EJSONError, which ends the read of the
    // whole directory.
    std::vector<AnsiString> caaIdentities;
    AnsiString termsOfService;
    AnsiString website;
};
constexpr auto describe_members(const TDirectoryMeta*)
{
    return std::tuple { member("caaIdentities", &TDirectoryMeta::caaIdentities),
        member("termsOfService", &TDirectoryMeta::termsOfService), member("website", &TDirectoryMeta::website) };
}

// The fields are alphabetical; the reader matches by name without regard to case, so their order
// only affects the written form.
struct TACMEDirectory {
    AnsiString keyChange;
    TDirectoryMeta meta;
    AnsiString newAccount;
    // Unlike its neighbours, kept as read, without passing through the code page.
    std::string newNonce;
    AnsiString newOrder;
    AnsiString revokeCert;
};
constexpr auto describe_members(const TACMEDirectory*)
{
    return std::tuple { member("keyChange", &TACMEDirectory::keyChange), member("meta", &TACMEDirectory::meta),
        member("newAccount", &TACMEDirectory::newAccount), member("newNonce", &TACMEDirectory::newNonce),
        member("newOrder", &TACMEDirectory::newOrder), member("revokeCert", &TACMEDirectory::revokeCert) };
}

// Holds the same three texts as TJSONWebKey in another order, which the reader ignores since it
// goes by name.
struct TAccountKey {
    AnsiString kty;
    AnsiString n;
    AnsiString e;
};
constexpr auto describe_members(const TAccountKey*)
{
    return std::tuple { member("kty", &TAccountKey::kty), member("n", &TAccountKey::n),
        member("e", &TAccountKey::e) };
}

struct TACMEAccountInfo {
    AnsiString id;
    TAccountKey key;
    // GetDirectory writes this list and the requested one with the same writer and posts an update
    // only when the texts differ: a missing member stays empty and writes [], equal to a request
    // without an address.
    std::vector<AnsiString> contact;
    AnsiString agreement;
    AnsiString initialIp;
    AnsiString createdAt;
    AnsiString status;
};
constexpr auto describe_members(const TACMEAccountInfo*)
{
    return std::tuple { member("id", &TACMEAccountInfo::id), member("key", &TACMEAccountInfo::key),
        member("contact", &TACMEAccountInfo::contact), member("agreement", &TACMEAccountInfo::agreement),
        member("initialIp", &TACMEAccountInfo::initialIp), member("createdAt", &TACMEAccountInfo::createdAt),
        member("status", &TACMEAccountInfo::status) };
}

// Its last two members catch the problem document (RFC 7807) an authority
// sends in place of an order.
struct TACMEOrderInfo {
    // OrderStatusOf compares this exactly, so "Pending" with no detail gives osUnknown.
    AnsiString status;
    AnsiString expires;
    AnsiString notBefore;
    AnsiString notAfter;
    std::vector<TACMEIdentifier> identifiers;
    std::vector<AnsiString> authorizations;
    AnsiString finalize;
    AnsiString certificate;
    AnsiString type;
    // A non-empty detail makes OrderStatusOf give no status for anything but "pending", and
    // CheckOrderStatus then fails with this text.
    AnsiString detail;
};
constexpr auto describe_members(const TACMEOrderInfo*)
{
    return std::tuple { member("status", &TACMEOrderInfo::status), member("expires", &TACMEOrderInfo::expires),
        member("notBefore", &TACMEOrderInfo::notBefore), member("notAfter", &TACMEOrderInfo::notAfter),
        member("identifiers", &TACMEOrderInfo::identifiers),
        member("authorizations", &TACMEOrderInfo::authorizations), member("finalize", &TACMEOrderInfo::finalize),
        member("certificate", &TACMEOrderInfo::certificate), member("type", &TACMEOrderInfo::type),
        member("detail", &TACMEOrderInfo::detail) };
}

// When the challenge has no error member, fromJSON's clearing leaves all three at their defaults,
// so ChallengeError then writes an empty detail.
struct TChallengeError {
    std::string type;
    std::string detail;
    // Read as a number; a string or any other kind here raises EJSONError.
    std::int32_t status = 0;
};
constexpr auto describe_members(const TChallengeError*)
{
    return std::tuple { member("type", &TChallengeError::type), member("detail", &TChallengeError::detail),
        member("status", &TChallengeError::status) };
}

struct TValidationRecord {
    // ChallengeError appends the first record's url to the text of an invalid challenge.
    std::string url;
    std::string hostname;
};
constexpr auto describe_members(const TValidationRecord*)
{
    return std::tuple { member("url", &TValidationRecord::url), member("hostname", &TValidationRecord::hostname) };
}

struct TACMEChallenge {
    AnsiString type;
    AnsiString status;
    TChallengeError error;
    AnsiString url;
    AnsiString token;
    // Declared with a capital letter; since names match without regard to case, a lower-case
    // "validationRecord" on the wire still lands here, and the writer would emit it capitalised.
    std::vector<TValidationRecord> ValidationRecord;
};
constexpr auto describe_members(const TACMEChallenge*)
{
    return std::tuple { member("type", &TACMEChallenge::type), member("status", &TACMEChallenge::status),
        member("error", &TACMEChallenge::error), member("url", &TACMEChallenge::url),
        member("token", &TACMEChallenge::token), member("ValidationRecord", &TACMEChallenge::ValidationRecord) };
}

struct TACMEAuthorization {
    TACMEIdentifier identifier;
    AnsiString status;
    AnsiString expires;
    // Each entry is read as a TACMEChallenge; ProcessChallenge counts only those of type http-01.
    std::vector<TACMEChallenge> challenges;
    // Stays false when absent; ProcessAuthorizations uses it only to choose the message when no
    // http-01 challenge is found.
    bool wildcard = false;
};
constexpr auto describe_members(const TACMEAuthorization*)
{
    return std::tuple { member("identifier", &TACMEAuthorization::identifier),
        member("status", &TACMEAuthorization::status), member("expires", &TACMEAuthorization::expires),
        member("challenges", &TACMEAuthorization::challenges), member("wildcard", &TACMEAuthorization::wildcard) };
}

struct TACMEForbidden {
    // Kept as read, without the code page.
    std::string detail;
};
constexpr auto describe_members(const TACMEForbidden*)
{
    return std::tuple { member("detail", &TACMEForbidden::detail) };
}
