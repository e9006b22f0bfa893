// A loopback TCP relay that can lose the answer to a Firebird commit.
#include "support/commit_cut_proxy.h"

#include "support/loopback_connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace test {

namespace {

// Wire operation of a commit in the Firebird remote protocol; the request is
// the operation and the transaction handle, each a big-endian 32-bit word,
// and is the last packet of its write because the client waits for its answer.
constexpr std::uint32_t k_op_commit = 30;

// Only the last eight bytes of one received chunk count, and the chunk must hold whole 4-byte
// words. For example, a 12-byte chunk ending 00 00 00 1E 00 00 00 05 reads op 30 and handle 5 and
// matches. A 10-byte chunk never matches.
bool ends_with_commit(const unsigned char* data, std::size_t size)
{
    if (size < 8 || size % 4 != 0)
        return false;
    const unsigned char* p = data + size - 8;
    const std::uint32_t op = (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    const std::uint32_t handle = (std::uint32_t(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
    return op == k_op_commit && handle < 0x10000;
}

bool send_all(int fd, const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE; a partial
        // send is finished by the loop.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// One relayed connection, shared by its two pump threads. m_links holds it weakly, so its sockets
// close once both pumps have returned.
struct CommitCutProxy::Link {
    int client = -1;
    int server = -1;
    // Set by the client pump and read by the server pump, each on its own thread.
    std::atomic<bool> drop_answer { false };
    std::atomic<bool> held { false };

    // Shutting down both sockets wakes a pump blocked in recv, so both threads end; closing is
    // left to the destructor.
    void shut()
    {
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
    }
    ~Link()
    {
        ::close(client);
        ::close(server);
    }
};

CommitCutProxy::CommitCutProxy(int target_port)
    : m_target_port(target_port)
{
    // The address has port 0, so the kernel picks a free loopback port; getsockname reads it back
    // into m_port.
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listener, 64) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (m_listener >= 0)
            ::close(m_listener);
        throw std::runtime_error("cannot open the proxy's port");
    }
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { accept_loop(); });
}

CommitCutProxy::~CommitCutProxy()
{
    // Set before the shutdown, so the failing accept makes the loop return instead of retrying.
    m_stopping = true;
    ::shutdown(m_listener, SHUT_RDWR);
    m_acceptor.join();
    ::close(m_listener);
    // The acceptor is already joined, so no pump is added while the links are shut and their
    // threads collected.
    std::vector<std::thread> pumps;
    {
        std::lock_guard lock(m_lock);
        for (auto& weak : m_links)
            if (auto link = weak.lock())
                link->shut();
        pumps.swap(m_pumps);
    }
    for (auto& pump : pumps)
        pump.join();
}

void CommitCutProxy::release_held()
{
    std::lock_guard lock(m_lock);
    for (auto& weak : m_links)
        if (auto link = weak.lock(); link && link->held)
            link->shut();
}

void CommitCutProxy::accept_loop()
{
    while (!m_stopping) {
        const int client = ::accept(m_listener, nullptr, nullptr);
        if (client < 0) {
            if (m_stopping)
                return;
            continue;
        }
        auto link = std::make_shared<Link>();
        link->client = client;
        link->server = connect_loopback(m_target_port);
        if (link->server < 0)
            continue; // the client sees its connection closed, as with a server that is down
        std::lock_guard lock(m_lock);
        m_links.push_back(link);
        m_pumps.emplace_back([this, link] { client_to_server(link); });
        m_pumps.emplace_back([this, link] { server_to_client(link); });
    }
}

void CommitCutProxy::client_to_server(std::shared_ptr<Link> link)
{
    std::array<unsigned char, 65536> buffer;
    for (;;) {
        const ssize_t n = ::recv(link->client, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        const auto size = static_cast<std::size_t>(n);
        // The commit test comes first, so other writes never consume the arm; exchange hands one
        // armed cut to exactly one commit on any link.
        if (ends_with_commit(buffer.data(), size) && m_armed.exchange(false)) {
            // Returning without shut() leaves the server socket open, so the server keeps the
            // transaction until release_held() or the destructor.
            if (!m_reaches_server) {
                ++m_cuts;
                link->held = true;
                ::shutdown(link->client, SHUT_RDWR);
                return;
            }
            // Set before the commit is forwarded, so the server pump sees it when the answer
            // arrives.
            link->drop_answer = true;
        }
        if (!send_all(link->server, buffer.data(), size))
            break;
    }
    link->shut();
}

void CommitCutProxy::server_to_client(std::shared_ptr<Link> link)
{
    std::array<unsigned char, 65536> buffer;
    for (;;) {
        const ssize_t n = ::recv(link->server, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        // The first bytes from the server after the commit are dropped and counted as the cut;
        // shut() then closes the client's side.
        if (link->drop_answer) {
            ++m_cuts;
            break;
        }
        if (!send_all(link->client, buffer.data(), static_cast<std::size_t>(n)))
            break;
    }
    link->shut();
}

} // namespace test
