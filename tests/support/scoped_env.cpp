// An environment variable set for a scope.
#include "support/scoped_env.h"

#include <cstdlib>
#include <utility>

namespace test {

ScopedEnv::ScopedEnv(std::string name)
    : m_name(std::move(name))
{
    // m_old stays empty when the variable was unset, so the destructor removes it rather than
    // setting an empty value.
    if (const char* old = std::getenv(m_name.c_str()))
        m_old = old;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : ScopedEnv(std::move(name))
{
    set(value);
}

ScopedEnv::~ScopedEnv()
{
    set(m_old);
}

void ScopedEnv::set(const std::optional<std::string>& value)
{
    // The overwrite flag 1 replaces any current value.
    if (value)
        ::setenv(m_name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

} // namespace test
