// The index builder's thread when a stop lets it go in the middle of its
// attach: exit must not shut the client library down under it, up to the
// library's own cleanup at the very end of the thread.
#include "db/engine_threads.h"
#include "relay/index_builder.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;

// In a child process, which ends with 0 when exit would still end it at once
// after the let-go thread is over: the count of this process stays as it was.
void let_a_builder_go_and_end()
{
    // A server that takes the connection and never answers: the attach waits.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 1) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::_Exit(2);
    TUniConnection like;
    like.Server = "127.0.0.1/" + std::to_string(ntohs(address.sin_port));
    like.Database = "/nowhere/crm.fdb";
    like.Username = "SYSDBA";
    like.Password = "x";

    // Freed with the thread's state, which the let-go thread frees last.
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> state_alive = token;
    IndexBuilder::Options options;
    options.stop_grace = 0ms;
    auto builder = std::make_unique<IndexBuilder>(options, [token](TUniConnection&) { return true; });
    token.reset();
    const std::size_t before = uni_exit::engine_threads();
    builder->Start(like);
    const int peer = ::accept(listener, nullptr, nullptr);
    builder->Stop();
    builder.reset();
    // The attach fails, and the thread ends on its own.
    ::close(peer);
    ::close(listener);
    if (!test::wait_until([&] { return state_alive.expired(); }))
        std::_Exit(3);
    std::_Exit(uni_exit::engine_threads() > before ? 0 : 1);
}

TEST(IndexBuilderLetGo, ExitEndsAtOnceEvenAfterTheThreadIsOver)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(let_a_builder_go_and_end(), ::testing::ExitedWithCode(0), "");
}

} // namespace
