// PEM, certificate and private-key objects of the library layer, over OpenSSL.
#include "platform/ck/yrnckat.h"

#include "platform/ck/ck_asn1.h"
#include "platform/ssl/openssl_kit.h"
#include "util/text.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using platform::ssl::BioPtr;
using EvpPkeyPtr = platform::ssl::PkeyPtr;
using platform::ssl::X509Ptr;
using DerPtr = platform::ssl::OpensslBytes;

// Outcome of one key block: key is set on success, and otherwise error says why. Entries are kept
// either way, so indexes follow the order of the key blocks in the file.
struct KeyEntry {
    EvpPkeyPtr key;
    std::string error;
};

struct CertEntry {
    X509Ptr cert;
    std::string error;
};

} // namespace

struct CkPrivateKeyImpl {
    EvpPkeyPtr key;
};

// xml holds the text whose pointer __exportCertXml returned, valid until the next export or
// Dispose.
struct CkCertImpl {
    X509Ptr cert;
    std::string xml;
    bool last_success = false;
};

// State of the last LoadPemFile. keys and certs hold one entry per key or certificate block,
// decoded or not; blocks with other labels are ignored.
struct CkPemImpl {
    std::string path;
    bool loaded = false;
    // Why the file as a whole could not be read; empty when it could.
    std::string file_error;
    std::vector<KeyEntry> keys;
    std::vector<CertEntry> certs;
    std::string last_error;
    bool last_success = false;

    void fail(std::string text)
    {
        last_error = std::move(text);
        last_success = false;
    }
    void succeed()
    {
        last_error.clear();
        last_success = true;
    }
};

namespace {

// Shared with password_callback so that decode_key can tell afterwards whether OpenSSL asked for a
// password at all.
struct PasswordRequest {
    const std::string* password = nullptr;
    bool asked = false;
};

// Hands over the caller's password and never prompts on a terminal.
int password_callback(char* buffer, int size, int /*rwflag*/, void* user)
{
    auto* request = static_cast<PasswordRequest*>(user);
    request->asked = true;
    // Returning 0 makes the read fail rather than truncate the password or prompt for one. This
    // happens when there is no password, an empty one, or one longer than OpenSSL's buffer.
    if (request->password == nullptr || request->password->empty()
        || request->password->size() > static_cast<std::size_t>(size)) {
        return 0;
    }
    // OpenSSL takes the length returned; the buffer needs no terminating NUL.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(buffer, request->password->data(), request->password->size());
    return static_cast<int>(request->password->size());
}

bool is_key_label(std::string_view label)
{
    return label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "ENCRYPTED PRIVATE KEY"
        || label == "EC PRIVATE KEY" || label == "DSA PRIVATE KEY";
}

bool is_cert_label(std::string_view label)
{
    return label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE";
}

// text is the block's trimmed lines rejoined with newlines, BEGIN and END lines included. complete
// is set only when the matching END line was seen.
struct PemBlock {
    std::string label;
    std::string text;
    bool complete = false;
};

// The blocks of a PEM text in file order; text outside blocks is skipped.
std::vector<PemBlock> split_blocks(std::string_view text)
{
    constexpr std::string_view k_begin = "-----BEGIN ";
    constexpr std::string_view k_dashes = "-----";
    std::vector<PemBlock> blocks;
    PemBlock* open = nullptr;
    std::string end_line;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) {
            eol = text.size();
        }
        const std::string_view line = util::trim_blanks(text.substr(pos, eol - pos));
        pos = eol + 1;
        if (open == nullptr) {
            // A BEGIN line needs a non-empty label, so "-----BEGIN -----" is skipped as ordinary
            // text.
            if (line.size() > k_begin.size() + k_dashes.size() && line.starts_with(k_begin)
                && line.ends_with(k_dashes)) {
                blocks.push_back(PemBlock {
                    std::string(line.substr(k_begin.size(), line.size() - k_begin.size() - k_dashes.size())),
                    {}, false });
                // The pointer into blocks stays valid because blocks only grows while no block is
                // open.
                open = &blocks.back();
                open->text.append(line).append("\n");
                end_line = "-----END " + open->label + "-----";
            }
            continue;
        }
        open->text.append(line).append("\n");
        // Only the END line with the same label closes the block. Inside a CERTIFICATE block, a
        // stray "-----BEGIN X-----" line is just content, and a file that ends first leaves the
        // block incomplete.
        if (line == end_line) {
            open->complete = true;
            open = nullptr;
        }
    }
    return blocks;
}

// A reader over a complete block; nullptr, with the reason in `error`, when
// the block has no end line or no reader can be made.
BioPtr block_bio(const PemBlock& block, std::string& error)
{
    if (!block.complete) {
        error = "the " + block.label + " block has no end line";
        return nullptr;
    }
    // Clearing first makes error_text report only this call's failure.
    ERR_clear_error();
    // BIO_new_mem_buf reads block.text in place without copying, so the block must outlive the
    // BIO. Both callers finish with the BIO before returning.
    BioPtr bio(BIO_new_mem_buf(block.text.data(), static_cast<int>(block.text.size())));
    if (!bio) {
        error = platform::ssl::error_text();
    }
    return bio;
}

KeyEntry decode_key(const PemBlock& block, const std::string& password)
{
    KeyEntry entry;
    BioPtr bio = block_bio(block, entry.error);
    if (!bio) {
        return entry;
    }
    PasswordRequest request { &password, false };
    entry.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, password_callback, &request));
    // The error queue is cleared on success as well, so nothing left from this read can show up in
    // a later error_text.
    if (entry.key) {
        ERR_clear_error();
        return entry;
    }
    const std::string cause = platform::ssl::error_text();
    // The callback's asked flag separates the three causes: a password was needed but none was
    // given, a password was given but refused, or the block itself is unreadable.
    if (request.asked && password.empty()) {
        entry.error = "the private key is encrypted and no password was given";
    } else if (request.asked) {
        entry.error = "the private key cannot be opened with the password given (" + cause + ")";
    } else {
        entry.error = "the " + block.label + " block cannot be decoded (" + cause + ")";
    }
    return entry;
}

CertEntry decode_cert(const PemBlock& block)
{
    CertEntry entry;
    BioPtr bio = block_bio(block, entry.error);
    if (!bio) {
        return entry;
    }
    PasswordRequest request;
    // TRUSTED CERTIFICATE blocks carry trust settings after the certificate and need the _AUX
    // reader. The request holds no password, so an encrypted block fails.
    entry.cert.reset(block.label == "TRUSTED CERTIFICATE"
            ? PEM_read_bio_X509_AUX(bio.get(), nullptr, password_callback, &request)
            : PEM_read_bio_X509(bio.get(), nullptr, password_callback, &request));
    if (entry.cert) {
        ERR_clear_error();
    } else {
        entry.error = "the " + block.label + " block cannot be decoded (" + platform::ssl::error_text() + ")";
    }
    return entry;
}

// "No private key at index 2 in /x/cert.pem: <why>"
std::string missing_text(
    const CkPemImpl& pem, const char* what, int index, std::size_t count, const std::string& entry_error)
{
    std::string text = std::string("No ") + what + " at index " + std::to_string(index);
    // The reasons are tried from the most specific: no load at all, this entry's own error, the
    // whole file's error, and last the count. For example, index 1 in a file with one certificate
    // ends with ": the file holds 1 of them".
    if (!pem.loaded) {
        return text + ": no PEM file has been loaded";
    }
    text += " in " + pem.path + ": ";
    if (!entry_error.empty()) {
        return text + entry_error;
    }
    if (!pem.file_error.empty()) {
        return text + pem.file_error;
    }
    return text + "the file holds " + std::to_string(count) + " of them";
}

} // namespace

HCkPem CkPem_Create()
{
    return new CkPemImpl();
}

bool CkPem_LoadPemFile(HCkPem pem, const char* path, const char* password)
{
    if (pem == nullptr) {
        return false;
    }
    pem->path = path != nullptr ? path : "";
    // Marked loaded before reading, so later Get calls name this path even when the read fails.
    pem->loaded = true;
    pem->file_error.clear();
    pem->keys.clear();
    pem->certs.clear();
    std::string bytes;
    if (!platform::ssl::read_file(pem->path, bytes, pem->file_error)) {
        pem->fail("Cannot load " + pem->path + ": " + pem->file_error);
        return false;
    }
    const std::vector<PemBlock> blocks = split_blocks(bytes);
    const std::string pass = password != nullptr ? password : "";
    std::string problems;
    for (const PemBlock& block : blocks) {
        std::string error;
        if (is_key_label(block.label)) {
            // A failed block still gets an entry, so a key block that cannot be decoded does not
            // shift the indexes of the keys after it.
            pem->keys.push_back(decode_key(block, pass));
            error = pem->keys.back().error;
        } else if (is_cert_label(block.label)) {
            pem->certs.push_back(decode_cert(block));
            error = pem->certs.back().error;
        }
        if (!error.empty()) {
            problems += (problems.empty() ? "" : "; ") + error;
        }
    }
    // Checked after the loop so that file_error tells later Get calls the file had no blocks. A
    // file whose blocks all have other labels still succeeds, with no entries.
    if (blocks.empty()) {
        pem->file_error = "the file holds no PEM block";
        pem->fail("Cannot load " + pem->path + ": " + pem->file_error);
        return false;
    }
    // Returns false, but the entries that did decode can still be fetched.
    if (!problems.empty()) {
        pem->fail("Cannot load all of " + pem->path + ": " + problems);
        return false;
    }
    pem->succeed();
    return true;
}

namespace {

// A new handle sharing the object of entry `index`; nullptr, with the reason
// recorded, when there is none.
template <class Impl, class Entry, class Ptr>
Impl* share_entry(CkPemImpl& pem, const std::vector<Entry>& entries, Ptr Entry::*object, Ptr Impl::*target,
    int (*up_ref)(typename Ptr::pointer), const char* what, int index)
{
    // Fails when index is out of range or the entry's decode failed, recording the reason from
    // missing_text in last_error.
    const bool in_range = index >= 0 && static_cast<std::size_t>(index) < entries.size();
    const Entry* entry = in_range ? &entries[static_cast<std::size_t>(index)] : nullptr;
    if (entry == nullptr || !(entry->*object)) {
        pem.fail(missing_text(pem, what, index, entries.size(), entry ? entry->error : ""));
        return nullptr;
    }
    auto result = std::make_unique<Impl>();
    // The added reference is the one the new handle owns, so the PEM object and the handle can be
    // disposed of in either order.
    up_ref((entry->*object).get());
    (result.get()->*target).reset((entry->*object).get());
    pem.succeed();
    return result.release();
}

} // namespace

HCkPrivateKey CkPem_GetPrivateKey(HCkPem pem, int index)
{
    if (pem == nullptr) {
        return nullptr;
    }
    return share_entry(
        *pem, pem->keys, &KeyEntry::key, &CkPrivateKeyImpl::key, EVP_PKEY_up_ref, "private key", index);
}

HCkCert CkPem_GetCert(HCkPem pem, int index)
{
    if (pem == nullptr) {
        return nullptr;
    }
    return share_entry(
        *pem, pem->certs, &CertEntry::cert, &CkCertImpl::cert, X509_up_ref, "certificate", index);
}

bool CkPem_getLastMethodSuccess(HCkPem pem)
{
    return pem != nullptr && pem->last_success;
}

const char* CkPem__lastErrorText(HCkPem pem)
{
    return pem != nullptr ? pem->last_error.c_str() : "";
}

void CkPem_Dispose(HCkPem pem)
{
    delete pem;
}

void CkPrivateKey_Dispose(HCkPrivateKey key)
{
    delete key;
}

const char* CkCert__exportCertXml(HCkCert cert)
{
    if (cert == nullptr) {
        return nullptr;
    }
    cert->last_success = false;
    unsigned char* raw = nullptr;
    // With raw set to null, i2d_X509 allocates the DER buffer. der owns it from the next line on,
    // so it is released on every return.
    const int length = i2d_X509(cert->cert.get(), &raw);
    const DerPtr der(raw);
    if (length <= 0) {
        ERR_clear_error();
        return nullptr;
    }
    std::string error;
    // The reason in error is not kept: failure shows only as nullptr and a false
    // getLastMethodSuccess.
    std::optional<std::string> xml = ck::der_to_xml(der.get(), static_cast<std::size_t>(length), error);
    if (!xml) {
        return nullptr;
    }
    cert->xml = std::move(*xml);
    cert->last_success = true;
    return cert->xml.c_str();
}

bool CkCert_getLastMethodSuccess(HCkCert cert)
{
    return cert != nullptr && cert->last_success;
}

void CkCert_Dispose(HCkCert cert)
{
    delete cert;
}
