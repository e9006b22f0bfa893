// A loopback TCP relay in front of the Firebird test server that can lose
// the answer to a commit, as a broken network or a server that dies right
// after writing the commit would.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace test {

class CommitCutProxy {
public:
    // Listens on a free loopback port and passes every connection on to
    // 127.0.0.1:`target_port`. The server must not encrypt the wire.
    explicit CommitCutProxy(int target_port);
    ~CommitCutProxy();
    CommitCutProxy(const CommitCutProxy&) = delete;
    CommitCutProxy& operator=(const CommitCutProxy&) = delete;

    int port() const { return m_port; }
    // The client's connection is closed at its next commit request, after
    // the request reached the server (`reaches_server`: its answer is lost)
    // or before. In the second case the server's side stays open, and the
    // transaction with it, until release_held().
    void cut_next_commit(bool reaches_server = true)
    {
        m_reaches_server = reaches_server;
        m_armed = true;
    }
    // Closes the server's side of connections cut before their commit.
    void release_held();
    // Commits cut so far.
    int cuts() const { return m_cuts; }

private:
    struct Link;
    void accept_loop();
    void client_to_server(std::shared_ptr<Link> link);
    void server_to_client(std::shared_ptr<Link> link);

    int m_target_port;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_armed { false };
    std::atomic<bool> m_reaches_server { true };
    std::atomic<bool> m_stopping { false };
    std::atomic<int> m_cuts { 0 };
    std::thread m_acceptor;
    // Guards m_links and m_pumps.
    std::mutex m_lock;
    std::vector<std::weak_ptr<Link>> m_links;
    std::vector<std::thread> m_pumps;
};

} // namespace test
