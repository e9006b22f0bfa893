// A certificate's DER structure as XML: one element per ASN.1 item.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace ck {

// Elements are named by the item's type: "sequence", "set", "bool", "int",
// "bits" (attribute "unused"), "octets", "null", "oid", "relativeOid", "enum",
// "real", "utf8", "numeric", "printable", "t61", "videotex", "ia5",
// "utctime", "generalizedtime", "graphic", "visible", "general",
// "universalstring", "bmp", "objectDescriptor", "external"; other tags as
// "universal", "application", "contextSpecific" or "private" with a "tag"
// attribute. Constructed items hold their items in encoding order; strings
// and times give their text as UTF-8, OIDs dotted decimal, all other
// primitive content upper-case hexadecimal. Encapsulated DER inside a string
// is not opened.
//
// The input must be exactly one item in DER form (definite lengths), nested
// at most 64 levels. nullopt on malformed input, with the reason in error.
std::optional<std::string> der_to_xml(const unsigned char* der, std::size_t size, std::string& error);

} // namespace ck
