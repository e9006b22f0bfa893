// The repeat check of the message rows: through the index of WhatsApp ids
// once it is built, by a query of WHATSAPPMSG before; both must give what
// the table holds, exactly, on either CRM schema.
#include "relay/wa_message_store.h"

#include "support/crm_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test::CrmDatabase;
using test::CrmSchema;

class WhatsAppIdIndexTest : public ::testing::TestWithParam<CrmSchema> {
protected:
    void SetUp() override
    {
        crm.emplace(dir.path() / "db", std::nullopt, CrmDatabase::Where::Embedded, GetParam());
        crm->configure(connection);
        crm->exec("INSERT INTO WHATSAPPMSG (ID, WHATSAPPID) VALUES ('0123456789ABCDEF0123456789ABCDEF', "
                  "'wamid.OLD')");
        crm->exec("INSERT INTO WHATSAPPMSG (ID, WHATSAPPID) VALUES ('FEDCBA9876543210FEDCBA9876543210', "
                  "'wamid.TWICE')");
        crm->exec("INSERT INTO WHATSAPPMSG (ID, WHATSAPPID) VALUES ('00000000000000000000000000000001', "
                  "'wamid.TWICE')");
        // Keys of another form than the relay's, and a row without an id.
        crm->exec("INSERT INTO WHATSAPPMSG (ID, WHATSAPPID) VALUES ('legacy-7', 'wamid.LEGACY')");
        crm->exec("INSERT INTO WHATSAPPMSG (ID, WHATSAPPID) VALUES ('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', "
                  "'wamid.LOWER')");
        crm->exec("INSERT INTO WHATSAPPMSG (ID) VALUES ('AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA')");
    }

    // One payload's work: stores the new ids and commits, or rolls back.
    void payload(const std::vector<std::string>& ids, bool keep)
    {
        WAMessageStore store(connection, in_doubt, *index);
        for (const auto& id : ids) {
            WhatsAppMessageRow row;
            row.WHATSAPPID = id;
            row.MSGJSON = std::make_shared<const std::string>("{}");
            ASSERT_TRUE(store.StoreMessageRow(row)) << id;
            EXPECT_TRUE(store.Holds(id)) << "a row of this payload: " << id;
        }
        store.Finish(keep);
    }

    bool holds(const std::string& id)
    {
        WAMessageStore store(connection, in_doubt, *index);
        const bool held = store.Holds(id);
        store.Finish(false);
        return held;
    }

    // The keys the index offers for `id`; nothing when it leaves it to the query.
    std::optional<std::vector<std::string>> offered(const std::string& id) const
    {
        std::vector<std::string> keys;
        const auto found = index->Find(id, [&](const std::string& key) {
            keys.push_back(key);
            return false;
        });
        if (found == IndexAnswer::Unknown)
            return std::nullopt;
        return keys;
    }

    test::TempDir dir;
    std::optional<CrmDatabase> crm;
    TUniConnection connection;
    InDoubtRows in_doubt;
    std::unique_ptr<WhatsAppIdIndex> index;
};

TEST_P(WhatsAppIdIndexTest, TheCheckGivesWhatTheTableHoldsBeforeAndAfterTheBuild)
{
    // A CRM whose ids compare without regard to case: the relay's may not.
    crm->exec("ALTER TABLE WHATSAPPMSG ADD FOLDED VARCHAR(128) CHARACTER SET UTF8 COLLATE UNICODE_CI");
    crm->exec("UPDATE WHATSAPPMSG SET FOLDED = WHATSAPPID");
    crm->exec("ALTER TABLE WHATSAPPMSG DROP WHATSAPPID");
    crm->exec("ALTER TABLE WHATSAPPMSG ALTER FOLDED TO WHATSAPPID");
    ASSERT_EQ(crm->count("WHATSAPPMSG", "WHATSAPPID = 'WAMID.OLD'"), 1);
    for (const bool built : { false, true }) {
        SCOPED_TRACE(built ? "through the index" : "by the query, before the build");
        crm->exec("DELETE FROM WHATSAPPMSG WHERE WHATSAPPID LIKE 'wamid.NEW%'");
        // Chunks of two rows: the scan goes on from key to key.
        index = std::make_unique<WhatsAppIdIndex>(WhatsAppIdIndex::Options { 50ms, 2 });
        const std::string early = "11111111111111111111111111111111";
        if (built) {
            // As if committed while the scan runs, after the scan passed
            // their keys: more than the index holds apart before it merges them.
            index->Add("wamid.EARLY", early);
            for (int n = 0; n < 2000; ++n)
                index->Add("wamid.EARLY" + std::to_string(n), early);
            index->Start(connection);
            ASSERT_TRUE(index->WaitForBuilds(1, test::k_settle_timeout));
            EXPECT_EQ(offered("wamid.EARLY"), std::vector<std::string> { early });
            EXPECT_EQ(offered("wamid.EARLY1999"), std::vector<std::string> { early });
            EXPECT_EQ(offered("wamid.OLD"), std::vector<std::string> { "0123456789ABCDEF0123456789ABCDEF" });
            EXPECT_EQ(offered("wamid.LEGACY"), std::nullopt) << "a key of another form";
            EXPECT_EQ(offered("wamid.LOWER"), std::nullopt) << "a key of another form";
        } else {
            EXPECT_EQ(offered("wamid.OLD"), std::nullopt);
        }

        const struct {
            const char* id;
            bool held;
        } cases[] = {
            { "wamid.OLD", true },
            { "WAMID.OLD", false }, // another id: case counts
            { "wamid.OL", false },
            { "wamid.OLD ", false },
            { "wamid.TWICE", true },
            { "wamid.LEGACY", true },
            { "wamid.LOWER", true },
            { "wamid.EARLY", false }, // offered, but no row holds it
            { "wamid.NEW1", false },
        };
        for (const auto& c : cases)
            EXPECT_EQ(holds(c.id), c.held) << c.id;

        payload({ "wamid.NEW1", "wamid.NEW2" }, true);
        payload({ "wamid.NEW3" }, false);
        EXPECT_TRUE(holds("wamid.NEW1"));
        EXPECT_TRUE(holds("wamid.NEW2"));
        EXPECT_FALSE(holds("wamid.NEW3"));
        if (built) {
            EXPECT_EQ(offered("wamid.NEW1")->size(), 1u) << "learnt from its commit";
            EXPECT_EQ(offered("wamid.NEW3"), std::vector<std::string> {}) << "rolled back: never learnt";
        }
    }

    // The table is the truth: a row deleted since is no repeat.
    crm->exec("DELETE FROM WHATSAPPMSG WHERE WHATSAPPID = 'wamid.OLD'");
    EXPECT_FALSE(holds("wamid.OLD"));
    EXPECT_TRUE(holds("wamid.TWICE"));
}

INSTANTIATE_TEST_SUITE_P(Schemas, WhatsAppIdIndexTest,
    ::testing::Values(CrmSchema::Current, CrmSchema::SmallintFlags),
    [](const auto& info) { return std::string(test::schema_name(info.param)); });

} // namespace
