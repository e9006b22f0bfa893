// The thread that runs the relay's database work for its callers.
#include "relay/database_thread.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

TEST(DatabaseThreadTest, WorkFromShortLivedThreadsRunsOnOneThreadAndFailuresComeBack)
{
    DatabaseThread database;
    std::mutex lock;
    std::set<std::thread::id> ran_on;
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            database.Run([&] {
                std::lock_guard guard(lock);
                ran_on.insert(std::this_thread::get_id());
            });
        });
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(ran_on.size(), 1u);
    EXPECT_EQ(ran_on.count(std::this_thread::get_id()), 0u);

    EXPECT_THROW(database.Run([] { throw std::runtime_error("lost connection"); }), std::runtime_error);

    // Once stopped, the work still runs, on the caller's thread.
    database.Stop();
    std::thread::id after_stop;
    database.Run([&] { after_stop = std::this_thread::get_id(); });
    EXPECT_EQ(after_stop, std::this_thread::get_id());
}
