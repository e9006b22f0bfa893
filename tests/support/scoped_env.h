// An environment variable set for a scope: the old value, or its absence,
// comes back with the end of the object.
#pragma once

#include <optional>
#include <string>

namespace test {

class ScopedEnv {
public:
    // Keeps `name` as it is, to be set later in the scope.
    explicit ScopedEnv(std::string name);
    // Sets `name` to `value`; nullopt removes it for the scope.
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Another value within the same scope; the one restored stays the first.
    void set(const std::optional<std::string>& value);

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

} // namespace test
