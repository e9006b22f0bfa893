// XML object of the library layer, over pugixml.
#include "platform/ck/yrnckat.h"

#include "platform/ck/ck_path.h"

#include <pugixml.hpp>

#include <cstring>
#include <optional>
#include <vector>

// Holds the parsed document and the index variables that paths are resolved with. last_text backs
// the pointer __getChildContent returns, valid until its next call or Dispose.
struct CkXmlImpl {
    pugi::xml_document doc;
    ck::IndexVariables indexes;
    std::string last_text;
};

namespace {

// Returns the index-th child named tag, counting only children with that name, so index 2 is the
// third such child. The result is empty for a negative index or too few children.
pugi::xml_node nth_child(pugi::xml_node parent, const std::string& tag, int index)
{
    if (index < 0) {
        return {};
    }
    for (pugi::xml_node child = parent.child(tag.c_str()); child; child = child.next_sibling(tag.c_str())) {
        if (index-- == 0) {
            return child;
        }
    }
    return {};
}

// The element the steps lead to from the root; an empty node when absent.
pugi::xml_node walk(pugi::xml_node node, const std::vector<ck::XmlStep>& steps, std::size_t count)
{
    // Stops early once a step finds nothing, so a missing parent yields an empty node rather than
    // searching further.
    for (std::size_t n = 0; n < count && node; ++n) {
        node = nth_child(node, steps[n].tag, steps[n].index);
    }
    return node;
}

} // namespace

HCkXml CkXml_Create()
{
    return new CkXmlImpl();
}

bool CkXml_LoadXml(HCkXml xml, const char* text)
{
    if (xml == nullptr) {
        return false;
    }
    xml->doc.reset();
    if (text == nullptr) {
        return false;
    }
    // Keep a text of blanks alone in its element, and carriage returns as
    // they are: element texts are values here, not layout.
    constexpr unsigned k_options = (pugi::parse_default & ~pugi::parse_eol) | pugi::parse_ws_pcdata_single;
    // load_buffer copies the text, so the caller's string need not outlive the document.
    const pugi::xml_parse_result result
        = xml->doc.load_buffer(text, std::strlen(text), k_options, pugi::encoding_utf8);
    // A text that parses but has no root element, such as one holding only a comment, is refused
    // too. Either failure leaves an empty document.
    if (!result || !xml->doc.document_element()) {
        xml->doc.reset();
        return false;
    }
    return true;
}

int CkXml_NumChildrenHavingTag(HCkXml xml, const char* path)
{
    if (xml == nullptr || path == nullptr) {
        return 0;
    }
    const std::optional<std::vector<ck::XmlStep>> steps = ck::parse_xml_path(path, xml->indexes);
    if (!steps || steps->empty()) {
        return 0;
    }
    // Paths start below the root element, which is not named in them. All steps but the last lead
    // to the parent, and the last step's index is ignored: "a|b[1]|c" counts the c children of the
    // second b under a.
    const pugi::xml_node parent = walk(xml->doc.document_element(), *steps, steps->size() - 1);
    if (!parent) {
        return 0;
    }
    int count = 0;
    const char* const tag = steps->back().tag.c_str();
    for (pugi::xml_node child = parent.child(tag); child; child = child.next_sibling(tag)) {
        ++count;
    }
    return count;
}

const char* CkXml__getChildContent(HCkXml xml, const char* path)
{
    if (xml == nullptr) {
        return "";
    }
    xml->last_text.clear();
    if (path == nullptr) {
        return xml->last_text.c_str();
    }
    const std::optional<std::vector<ck::XmlStep>> steps = ck::parse_xml_path(path, xml->indexes);
    if (steps) {
        const pugi::xml_node node = walk(xml->doc.document_element(), *steps, steps->size());
        if (node) {
            // child_value gives the element's first text child, or "" when it has none, so an
            // empty element and a missing one both return "".
            xml->last_text = node.child_value();
        }
    }
    return xml->last_text.c_str();
}

// Used by the next path parse, so "a|b[i]" follows the latest value.
void CkXml_putI(HCkXml xml, int value)
{
    if (xml != nullptr) {
        xml->indexes.i = value;
    }
}

void CkXml_putJ(HCkXml xml, int value)
{
    if (xml != nullptr) {
        xml->indexes.j = value;
    }
}

void CkXml_putK(HCkXml xml, int value)
{
    if (xml != nullptr) {
        xml->indexes.k = value;
    }
}

void CkXml_Dispose(HCkXml xml)
{
    delete xml;
}
