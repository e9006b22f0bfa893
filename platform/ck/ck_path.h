// Path syntax shared by the JSON and XML objects of the library layer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ck {

// The values last set with putI, putJ and putK; an index written i, j or k stands for them.
struct IndexVariables {
    int i = 0;
    int j = 0;
    int k = 0;
};

// One step of a JSON path: a member name or an array index.
struct PathStep {
    std::string name;
    bool is_index = false;
    int index = 0;
};

// "a.b[2].c[i]" into steps; nullopt when the path is malformed (empty names,
// unclosed brackets, an index that is neither decimal nor i, j, k).
std::optional<std::vector<PathStep>> parse_json_path(std::string_view path, const IndexVariables& vars);

// One step of an XML path: the index-th child with the tag.
struct XmlStep {
    std::string tag;
    int index = 0;
};

// "a|b[2]|c" into steps; nullopt when malformed.
std::optional<std::vector<XmlStep>> parse_xml_path(std::string_view path, const IndexVariables& vars);

} // namespace ck
