// Checks of what a statement throws: its type and its message, where
// EXPECT_THROW checks the type alone.
//   EXPECT_THROW_MSG(f.Open(), EDatabaseError, "the whole message");
//   EXPECT_THROW_MSG(f.Open(), EDatabaseError, test::HasSubstr("a part"));
//   const auto e = test::thrown<EDatabaseError>([&] { f.Open(); }); // for its fields
// An exception of another type goes on through, failing the test.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace test {

// A message that holds `part` somewhere.
struct HasSubstr {
    explicit HasSubstr(std::string text)
        : part(std::move(text))
    {
    }
    std::string part;
};

inline bool message_matches(const std::string& what, const std::string& expected)
{
    return what == expected;
}
inline bool message_matches(const std::string& what, const HasSubstr& expected)
{
    return what.find(expected.part) != std::string::npos;
}
inline std::string describe_message(const std::string& expected)
{
    return '"' + expected + '"';
}
inline std::string describe_message(const HasSubstr& expected)
{
    return "one containing \"" + expected.part + '"';
}

// Whether `statement` throws `Exception` with the expected message.
template <class Exception, class Statement, class Expected>
::testing::AssertionResult throws_message(Statement&& statement, const char* type, const Expected& expected)
{
    try {
        std::forward<Statement>(statement)();
    } catch (const Exception& e) {
        if (message_matches(e.what(), expected))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
            << type << " says \"" << e.what() << "\", expected " << describe_message(expected);
    }
    return ::testing::AssertionFailure() << "no " << type << " thrown";
}

// The `Exception` that `statement` throws, for checks beyond its message;
// nullopt when it throws none.
template <class Exception, class Statement> std::optional<Exception> thrown(Statement&& statement)
{
    try {
        std::forward<Statement>(statement)();
    } catch (const Exception& e) {
        return e;
    }
    return std::nullopt;
}

} // namespace test

// NOLINTBEGIN(bugprone-macro-parentheses): a statement and a type, as in EXPECT_THROW.
#define EXPECT_THROW_MSG(statement, exception, expected)                                                     \
    EXPECT_TRUE(::test::throws_message<exception>([&] { statement; }, #exception, (expected)))
#define ASSERT_THROW_MSG(statement, exception, expected)                                                     \
    ASSERT_TRUE(::test::throws_message<exception>([&] { statement; }, #exception, (expected)))
// NOLINTEND(bugprone-macro-parentheses)
