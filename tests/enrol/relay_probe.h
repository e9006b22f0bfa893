// The relay as the enrolment tool leaves it: the chatrelay program of the
// build started on a folder holding the saved PEM files, and a TLS client
// that trusts only a given root and reads the chain the relay serves.
#pragma once

#include "support/relay_process.h"

#include <filesystem>
#include <string>
#include <vector>

namespace test {

// chatrelay found through a unit in `folder`/units, as the service manager
// starts it, its log in `folder`/relay.log; killed at the end.
class RelayProgram {
public:
    explicit RelayProgram(const std::filesystem::path& folder);

    bool started() const { return m_process.started(); }
    std::string log() const;

private:
    std::filesystem::path m_folder;
    RelayProcess m_process;
};

struct ServedChain {
    std::string error; // empty when the handshake verified
    std::vector<std::string> der; // the served certificates, end entity first
};

// A TLS handshake with 127.0.0.1:`port` that asks for `host`, trusts
// `root_pem` alone and checks that the certificate names `host`.
ServedChain served_chain(int port, const std::string& host, const std::string& root_pem);

// The certificates of a PEM text, in order, as DER.
std::vector<std::string> der_certificates(const std::string& pem);

} // namespace test
