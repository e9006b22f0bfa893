// The account and domain test keys, made once per run.
#include "acme_test_keys.h"

namespace test {

const TStrings& account_key_pem()
{
    static const TStrings key = [] {
        TStrings lines;
        TYrnACME::GeneraRSAKey(lines, "", 2048);
        return lines;
    }();
    return key;
}

const TStrings& domain_key_pem()
{
    static const TStrings key = [] {
        TStrings lines;
        TYrnACME::GeneraRSAKey(lines, "", 2048);
        return lines;
    }();
    return key;
}

} // namespace test
