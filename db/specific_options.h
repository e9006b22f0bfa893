// Provider options of connections and queries.
#pragma once

#include <map>
#include <string>

// Provider options; names are matched without regard to case.
class TSpecificOptions {
public:
    std::string& operator[](const std::string& name);
    // Empty when unset.
    std::string Value(const std::string& name) const;
    bool Has(const std::string& name) const;

private:
    struct NoCase {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    std::map<std::string, std::string, NoCase> m_values;
};
