// A certificate's DER structure as XML: one element per ASN.1 item.
#include "platform/ck/ck_asn1.h"

#include "util/text.h"

#include <pugixml.hpp>

#include <cstdint>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace ck {

namespace {

constexpr int k_max_depth = 64;
// Far above the 128-bit arcs of UUID-based identifiers; bounds the decimal conversion.
constexpr std::size_t k_max_arc_bytes = 64;
constexpr char k_hex_digits[] = "0123456789ABCDEF";

class MalformedDer : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Item {
    unsigned tag_class = 0; // 0 universal, 1 application, 2 context, 3 private
    bool constructed = false;
    std::uint32_t tag = 0;
    const unsigned char* content = nullptr;
    std::size_t length = 0;
};

// Reads one identifier and length at data[pos], checking that the content fits.
Item read_item(const unsigned char* data, std::size_t end, std::size_t& pos)
{
    if (pos >= end) {
        throw MalformedDer("item expected at offset " + std::to_string(pos));
    }
    const std::size_t start = pos;
    Item item;
    const unsigned char first = data[pos++];
    item.tag_class = first >> 6;
    item.constructed = (first & 0x20) != 0;
    item.tag = first & 0x1F;
    if (item.tag == 0x1F) {
        item.tag = 0;
        for (int n = 0;; ++n) {
            if (pos >= end || n == 4) {
                throw MalformedDer("bad tag number at offset " + std::to_string(start));
            }
            const unsigned char b = data[pos++];
            item.tag = (item.tag << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) {
                break;
            }
        }
    }
    if (pos >= end) {
        throw MalformedDer("length missing at offset " + std::to_string(start));
    }
    const unsigned char len = data[pos++];
    if (len < 0x80) {
        item.length = len;
    } else if (len == 0x80) {
        throw MalformedDer("indefinite length at offset " + std::to_string(start));
    } else {
        const std::size_t count = len & 0x7F;
        if (count > sizeof(std::size_t) || count > end - pos) {
            throw MalformedDer("bad length at offset " + std::to_string(start));
        }
        std::size_t length = 0;
        for (std::size_t n = 0; n < count; ++n) {
            length = (length << 8) | data[pos++];
        }
        item.length = length;
    }
    if (item.length > end - pos) {
        throw MalformedDer("item at offset " + std::to_string(start) + " runs past its end");
    }
    item.content = data + pos;
    pos += item.length;
    return item;
}

const char* universal_name(std::uint32_t tag)
{
    // Indexed by universal tag number; nullptr where the type has no name of its own.
    static constexpr const char* k_names[] = { nullptr, "bool", "int", "bits", "octets", "null", "oid",
        "objectDescriptor", "external", "real", "enum", nullptr, "utf8", "relativeOid", nullptr, nullptr,
        "sequence", "set", "numeric", "printable", "t61", "videotex", "ia5", "utctime", "generalizedtime",
        "graphic", "visible", "general", "universalstring", nullptr, "bmp" };
    return tag < std::size(k_names) ? k_names[tag] : nullptr;
}

void append_utf8(std::string& out, std::uint32_t cp)
{
    // A NUL would end the element's text early; surrogates and values past
    // U+10FFFF are no characters.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = 0xFFFD;
    }
    util::append_utf8(out, cp);
}

// Single-byte string types: ASCII by their definition, Latin-1 for the
// bytes above it that real certificates carry anyway.
std::string latin1_text(const Item& item)
{
    std::string out;
    out.reserve(item.length);
    for (std::size_t n = 0; n < item.length; ++n) {
        append_utf8(out, item.content[n]);
    }
    return out;
}

std::string utf8_text(const Item& item)
{
    std::string out;
    out.reserve(item.length);
    const unsigned char* p = item.content;
    const unsigned char* const end = p + item.length;
    while (p < end) {
        const unsigned char b = *p;
        int extra = 0;
        std::uint32_t cp = 0;
        if (b < 0x80) {
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            cp = b & 0x07;
        } else {
            append_utf8(out, 0xFFFD);
            ++p;
            continue;
        }
        bool ok = end - p > extra;
        for (int n = 1; ok && n <= extra; ++n) {
            ok = (p[n] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[n] & 0x3F);
        }
        static constexpr std::uint32_t k_min_for_length[] = { 0, 0x80, 0x800, 0x10000 };
        if (!ok || cp < k_min_for_length[extra]) {
            append_utf8(out, 0xFFFD);
            ++p;
            continue;
        }
        append_utf8(out, cp);
        p += extra + 1;
    }
    return out;
}

std::string bmp_text(const Item& item)
{
    if (item.length % 2 != 0) {
        throw MalformedDer("BMPString of odd length");
    }
    std::string out;
    for (std::size_t n = 0; n < item.length; n += 2) {
        std::uint32_t unit = (item.content[n] << 8) | item.content[n + 1];
        if (unit >= 0xD800 && unit <= 0xDBFF && n + 3 < item.length) {
            const std::uint32_t low = (item.content[n + 2] << 8) | item.content[n + 3];
            if (low >= 0xDC00 && low <= 0xDFFF) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                n += 2;
            }
        }
        append_utf8(out, unit);
    }
    return out;
}

std::string universal_text(const Item& item)
{
    if (item.length % 4 != 0) {
        throw MalformedDer("UniversalString of a length that is no multiple of 4");
    }
    std::string out;
    for (std::size_t n = 0; n < item.length; n += 4) {
        append_utf8(out,
            (std::uint32_t { item.content[n] } << 24) | (item.content[n + 1] << 16)
                | (item.content[n + 2] << 8) | item.content[n + 3]);
    }
    return out;
}

std::string hex_text(const unsigned char* p, std::size_t length)
{
    std::string out;
    out.reserve(length * 2);
    for (std::size_t n = 0; n < length; ++n) {
        out += k_hex_digits[p[n] >> 4];
        out += k_hex_digits[p[n] & 0x0F];
    }
    return out;
}

// Decimal digits, most significant first, of a base-128 number of any size.
class Decimal {
public:
    void multiply_add(unsigned factor, unsigned addend)
    {
        unsigned carry = addend;
        // Least significant first; an index, as clang 14 cannot compile
        // std::views::reverse over this standard library.
        for (std::size_t n = m_digits.size(); n-- > 0;) {
            const unsigned v = m_digits[n] * factor + carry;
            m_digits[n] = static_cast<unsigned char>(v % 10);
            carry = v / 10;
        }
        while (carry != 0) {
            m_digits.insert(m_digits.begin(), static_cast<unsigned char>(carry % 10));
            carry /= 10;
        }
    }
    std::string text() const
    {
        std::string out;
        for (const unsigned char d : m_digits) {
            out += static_cast<char>('0' + d);
        }
        return out.empty() ? "0" : out;
    }

private:
    std::vector<unsigned char> m_digits;
};

std::string oid_text(const Item& item, bool relative)
{
    if (item.length == 0 || (item.content[item.length - 1] & 0x80) != 0) {
        throw MalformedDer("truncated object identifier");
    }
    std::string out;
    std::size_t n = 0;
    bool first = !relative;
    while (n < item.length) {
        if (item.content[n] == 0x80) {
            throw MalformedDer("object identifier arc not in minimal form");
        }
        if (first) {
            // The first sub-identifier carries two arcs; it is small in practice.
            std::uint64_t v = 0;
            do {
                if (v >> 57 != 0) {
                    throw MalformedDer("object identifier first arcs too large");
                }
                v = (v << 7) | (item.content[n] & 0x7F);
            } while ((item.content[n++] & 0x80) != 0);
            const std::uint64_t top = v < 40 ? 0 : v < 80 ? 1 : 2;
            out = std::to_string(top) + "." + std::to_string(v - top * 40);
            first = false;
            continue;
        }
        Decimal arc;
        const std::size_t arc_start = n;
        do {
            if (n - arc_start == k_max_arc_bytes) {
                throw MalformedDer("object identifier arc too long");
            }
            arc.multiply_add(128, item.content[n] & 0x7F);
        } while ((item.content[n++] & 0x80) != 0);
        if (!out.empty()) {
            out += '.';
        }
        out += arc.text();
    }
    return out;
}

void set_primitive(pugi::xml_node node, const Item& item)
{
    std::string text;
    if (item.tag_class == 0) {
        switch (item.tag) {
        case 3:
            if (item.length == 0 || item.content[0] > 7) {
                throw MalformedDer("bad BIT STRING");
            }
            node.append_attribute("unused").set_value(static_cast<unsigned>(item.content[0]));
            text = hex_text(item.content + 1, item.length - 1);
            break;
        case 5:
            break;
        case 6:
            text = oid_text(item, false);
            break;
        case 13:
            text = oid_text(item, true);
            break;
        case 12:
            text = utf8_text(item);
            break;
        case 7:
        case 18:
        case 19:
        case 20:
        case 21:
        case 22:
        case 23:
        case 24:
        case 25:
        case 26:
        case 27:
            text = latin1_text(item);
            break;
        case 28:
            text = universal_text(item);
            break;
        case 30:
            text = bmp_text(item);
            break;
        default:
            text = hex_text(item.content, item.length);
            break;
        }
    } else {
        text = hex_text(item.content, item.length);
    }
    if (!text.empty()) {
        node.text().set(text.c_str());
    }
}

void append_item(pugi::xml_node parent, const Item& item, int depth)
{
    if (depth > k_max_depth) {
        throw MalformedDer("nested deeper than " + std::to_string(k_max_depth) + " levels");
    }
    static constexpr const char* k_class_names[]
        = { "universal", "application", "contextSpecific", "private" };
    const char* name = item.tag_class == 0 ? universal_name(item.tag) : nullptr;
    pugi::xml_node node = parent.append_child(name != nullptr ? name : k_class_names[item.tag_class]);
    if (name == nullptr) {
        node.append_attribute("tag").set_value(item.tag);
    }
    if (!item.constructed) {
        set_primitive(node, item);
        return;
    }
    std::size_t pos = 0;
    while (pos < item.length) {
        append_item(node, read_item(item.content, item.length, pos), depth + 1);
    }
}

} // namespace

std::optional<std::string> der_to_xml(const unsigned char* der, std::size_t size, std::string& error)
{
    try {
        if (der == nullptr || size == 0) {
            throw MalformedDer("no DER data");
        }
        std::size_t pos = 0;
        const Item root = read_item(der, size, pos);
        if (pos != size) {
            throw MalformedDer("bytes after the outer item");
        }
        pugi::xml_document doc;
        append_item(doc, root, 1);
        std::ostringstream out;
        doc.save(out, "  ", pugi::format_indent, pugi::encoding_utf8);
        error.clear();
        return out.str();
    } catch (const MalformedDer& e) {
        error = std::string("malformed DER: ") + e.what();
    } catch (const std::bad_alloc&) {
        error = "out of memory";
    }
    return std::nullopt;
}

} // namespace ck
