// The JSON, PEM, certificate and XML library the relay imports as "yrnckat":
// C-style handles and calls, each object used on one thread and freed by its user.
#pragma once

#include <memory>

using HCkJsonObject = struct CkJsonObjectImpl*;
using HCkPem = struct CkPemImpl*;
using HCkCert = struct CkCertImpl*;
using HCkPrivateKey = struct CkPrivateKeyImpl*;
using HCkXml = struct CkXmlImpl*;

// Every call accepts a null handle and then does nothing (reads find nothing).
// Texts are UTF-8. A returned text stays valid until the next call on the same
// object; callers copy it before that.

// JSON object. Paths join member names with "." and write array elements as
// name[n]; n may be the letter i, j or k for the value last set by putI/putJ/putK.
// An absent member, a wrong type on the way or a bad path reads as nothing.
HCkJsonObject CkJsonObject_Create();
// Parses a JSON object (UTF-8). Any other document, invalid JSON or nesting
// deeper than 1000 levels fails, and every read then finds nothing. A
// surrogate escape without its other half ("\ud800" alone) reads as U+FFFD.
bool CkJsonObject_Load(HCkJsonObject obj, const char* json);
// Why the last Load failed: the reader's reason and the byte offset at which
// it stopped ("syntax error at offset 13"); empty after a Load that succeeded.
const char* CkJsonObject__lastErrorText(HCkJsonObject obj);
// The type of the value at the path: one of the k_json_type_ values, -1
// when there is none.
int CkJsonObject_JsonTypeOf(HCkJsonObject obj, const char* path);
inline constexpr int k_json_type_string = 1;
inline constexpr int k_json_type_number = 2;
inline constexpr int k_json_type_object = 3;
inline constexpr int k_json_type_array = 4;
inline constexpr int k_json_type_bool = 5;
inline constexpr int k_json_type_null = 6;
// Elements of the array at the path; -1 when there is no array there.
int CkJsonObject_SizeOfArray(HCkJsonObject obj, const char* path);
// The string at the path; a number gives its decimal text (integers exactly,
// other numbers in their shortest round-trip form), a Boolean "true"/"false".
// nullptr when absent, null, an object or an array.
const char* CkJsonObject__stringOf(HCkJsonObject obj, const char* path);
// The integer at the path: an integral number, or a string of decimal digits
// with an optional leading '-', within the range of int. Anything else
// (absent, null, Boolean, fraction, out of range, other text) gives 0 and
// makes getLastMethodSuccess false.
int CkJsonObject_IntOf(HCkJsonObject obj, const char* path);
// Whether the last Load, SizeOfArray, __stringOf or IntOf found what it asked for.
bool CkJsonObject_getLastMethodSuccess(HCkJsonObject obj);
void CkJsonObject_putI(HCkJsonObject obj, int value);
void CkJsonObject_putJ(HCkJsonObject obj, int value);
void CkJsonObject_putK(HCkJsonObject obj, int value);
void CkJsonObject_Dispose(HCkJsonObject obj);

// PEM object: reads every block of a PEM file in file order; private keys
// (PKCS#1, PKCS#8, their encrypted forms opened with the password) and
// certificates are kept, each list in file order. A key that cannot be
// opened keeps its place in the list and fails when it is asked for.
HCkPem CkPem_Create();
// False when the file cannot be read, holds no PEM block, or a block of it
// cannot be decoded; what could be decoded is kept all the same.
bool CkPem_LoadPemFile(HCkPem pem, const char* path, const char* password);
// The n-th private key or certificate; nullptr on failure (see lastErrorText).
// The object handed out is the caller's and outlives the PEM object.
HCkPrivateKey CkPem_GetPrivateKey(HCkPem pem, int index);
HCkCert CkPem_GetCert(HCkPem pem, int index);
bool CkPem_getLastMethodSuccess(HCkPem pem);
// Text on the last failure; empty after a success.
const char* CkPem__lastErrorText(HCkPem pem);
void CkPem_Dispose(HCkPem pem);
void CkPrivateKey_Dispose(HCkPrivateKey key);

// Certificate: its DER structure as XML, one element per ASN.1 item, named by
// type ("sequence", "set", "oid", "printable", "utctime", ...; see ck_asn1.h),
// children in encoding order. nullptr when the DER cannot be walked.
const char* CkCert__exportCertXml(HCkCert cert);
bool CkCert_getLastMethodSuccess(HCkCert cert);
void CkCert_Dispose(HCkCert cert);

// XML object. Paths join child tags with "|" from the root element; tag[n] is
// the n-th child with that tag (n may be i, j or k), a bare tag the first.
HCkXml CkXml_Create();
bool CkXml_LoadXml(HCkXml xml, const char* text);
// Children with the path's last tag under the element the rest of the path
// names (the root for a single tag); 0 when there is none.
int CkXml_NumChildrenHavingTag(HCkXml xml, const char* path);
// Text of the element at the path; empty when absent (never nullptr).
const char* CkXml__getChildContent(HCkXml xml, const char* path);
void CkXml_putI(HCkXml xml, int value);
void CkXml_putJ(HCkXml xml, int value);
void CkXml_putK(HCkXml xml, int value);
void CkXml_Dispose(HCkXml xml);

// Owning wrappers for C++ callers.
struct CkJsonObjectDeleter {
    void operator()(CkJsonObjectImpl* p) const noexcept { CkJsonObject_Dispose(p); }
};
struct CkPemDeleter {
    void operator()(CkPemImpl* p) const noexcept { CkPem_Dispose(p); }
};
struct CkCertDeleter {
    void operator()(CkCertImpl* p) const noexcept { CkCert_Dispose(p); }
};
struct CkPrivateKeyDeleter {
    void operator()(CkPrivateKeyImpl* p) const noexcept { CkPrivateKey_Dispose(p); }
};
struct CkXmlDeleter {
    void operator()(CkXmlImpl* p) const noexcept { CkXml_Dispose(p); }
};
using CkJsonObjectPtr = std::unique_ptr<CkJsonObjectImpl, CkJsonObjectDeleter>;
using CkPemPtr = std::unique_ptr<CkPemImpl, CkPemDeleter>;
using CkCertPtr = std::unique_ptr<CkCertImpl, CkCertDeleter>;
using CkPrivateKeyPtr = std::unique_ptr<CkPrivateKeyImpl, CkPrivateKeyDeleter>;
using CkXmlPtr = std::unique_ptr<CkXmlImpl, CkXmlDeleter>;
