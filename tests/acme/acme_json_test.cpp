// The writer and reader of the ACME messages.
#include "acme/acme_messages.h"

#include <gtest/gtest.h>

TEST(AcmeJson, WritesEveryRecordInDeclarationOrder)
{
    TACMENewAccount account;
    account.termsOfServiceAgreed = true;
    EXPECT_EQ(toJSON(account), R"({"contact":[],"termsOfServiceAgreed":true})");
    TACMEOrderInfo order;
    fromJSON(R"({"Status":"pending","detail":5})", order);
    EXPECT_EQ(order.status, "pending");
    EXPECT_EQ(order.detail, "5");
}
