// The keys of message rows whose commit is in doubt.
#include "relay/in_doubt_rows.h"

#include <gtest/gtest.h>

TEST(InDoubtRowsTest, KeysAreKeptUntilSettledAndTheOldestGoFirst)
{
    InDoubtRows rows(3);
    rows.Add("", "K0"); // a message without an id cannot be found again
    EXPECT_EQ(rows.size(), 0u);
    rows.Add("wamid.1", "K1");
    rows.Add("wamid.2", "K2");
    rows.Add("wamid.1", "K1b"); // a second doubt about the same message: the later key counts
    EXPECT_EQ(rows.KeyFor("wamid.1"), "K1b");
    rows.Add("wamid.3", "K3");
    rows.Add("wamid.4", "K4"); // over the limit: wamid.2 is now the oldest
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.KeyFor("wamid.2"), "");
    EXPECT_EQ(rows.KeyFor("wamid.1"), "K1b");

    rows.Settle("wamid.1");
    rows.Settle("wamid.9");
    EXPECT_EQ(rows.KeyFor("wamid.1"), "");
    EXPECT_EQ(rows.size(), 2u);
    rows.Add("wamid.5", "K5");
    rows.Add("wamid.6", "K6");
    EXPECT_EQ(rows.KeyFor("wamid.3"), "");
    EXPECT_EQ(rows.KeyFor("wamid.4"), "K4");
    EXPECT_EQ(rows.KeyFor("wamid.6"), "K6");
}
