// Provider options, looked up without regard to case.
#include "db/specific_options.h"

#include "db/sql_text.h"

bool TSpecificOptions::NoCase::operator()(const std::string& a, const std::string& b) const
{
    // Both names are upper-cased, so "autocommit" and "AutoCommit" are one key.
    return uni_detail::upper_ascii(a) < uni_detail::upper_ascii(b);
}

std::string& TSpecificOptions::operator[](const std::string& name)
{
    // A new name gets an empty entry.
    return m_values[name];
}

std::string TSpecificOptions::Value(const std::string& name) const
{
    auto it = m_values.find(name);
    return it == m_values.end() ? std::string() : it->second;
}

bool TSpecificOptions::Has(const std::string& name) const
{
    return m_values.count(name) != 0;
}
