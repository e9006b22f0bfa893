// A sender that behaves like the WhatsApp Business platform: realistic
// signed payloads (messages of every stored type, delivery statuses), one
// request per TLS connection, delivered again until answered 200.
// Shared by the relay benchmark and the fault tests; the TLS sender is
// compiled once, in relay_load.cpp.
#pragma once

#include "relay/webhook_core.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace relay_load {

// One webhook delivery and what it must leave in the CRM once answered 200.
struct Delivery {
    std::string body;
    std::vector<std::string> message_ids; // one WHATSAPPMSG row each
    std::vector<int> status_rows; // CLOUDLOG IDs whose MSGSENT/MSGDELIVERED/MSGREAD become true
};

// CLOUDLOG rows the statuses refer to: ID n holds the platform's id
// "wamid.HBgNNDkxNTExMjM0NTY3OBUCABEYEj" + n in 7 digits + "AA==" (the form
// and length of the platform's ids; none is part of another).
inline std::string sent_message_id(int row)
{
    std::string digits = std::to_string(row);
    if (digits.size() < 7)
        digits.insert(0, 7 - digits.size(), '0');
    return "wamid.HBgNNDkxNTExMjM0NTY3OBUCABEYEj" + digits + "AA==";
}

// MSGRESULT as the CRM stores it: the platform's answer to the send.
inline std::string sent_message_result(int row)
{
    return "{\"messaging_product\":\"whatsapp\",\"contacts\":[{\"input\":\"4915112345678\",\"wa_id\":"
           "\"4915112345678\"}],\"messages\":[{\"id\":\""
        + sent_message_id(row) + "\"}]}";
}

// Incoming messages of a CRM with a long history (WHATSAPPMSG row n, n from
// 1), in the form and length of the platform's ids; bench/crm.sh fills the
// table with the same ids.
inline std::string history_message_id(int row)
{
    std::string digits = std::to_string(row);
    if (digits.size() < 9)
        digits.insert(0, 9 - digits.size(), '0');
    return "wamid.HBgNNDkxNTExMjM0NTY3OBUCABIYFjNFQjA" + digits + "AA==";
}

// Which deliveries carry what.
enum class Mix {
    // Three of four carry one to three messages of every type (replies and
    // reactions among them), every fourth three statuses.
    Messages,
    // A CRM with a long history: a third carry statuses, a sixth one reply
    // or reaction, the rest messages of the other types; the sent messages
    // they refer to are spread over the whole of CLOUDLOG.
    History,
};

// A sent message of the run, spread over rows 1..sent_rows.
inline int spread_row(std::uint64_t n, int sent_rows)
{
    std::uint64_t h = n * 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
    return 1 + static_cast<int>(h % static_cast<std::uint64_t>(std::max(1, sent_rows)));
}

// Message number seq of the run: the types cycle through every type the
// CRM stores, with replies and reactions quoting sent messages. `type`: the
// place in that cycle, when not seq's own.
inline std::string message_json(const std::string& id, std::uint64_t seq, int sent_rows, int type = -1)
{
    const std::string head = "{\"from\":\"4915112345" + std::to_string(seq % 1000) + "\",\"id\":\"" + id
        + "\",\"timestamp\":\"" + std::to_string(1765800000 + seq) + "\",";
    const std::string quoted = sent_message_id(spread_row(seq, sent_rows));
    switch (type >= 0 ? static_cast<std::uint64_t>(type) : seq % 8) {
    case 0:
        return head + "\"type\":\"text\",\"text\":{\"body\":\"Hallo, ich h\\u00e4tte eine Frage zu Auftrag "
            + std::to_string(seq) + " / \\\"Eilig\\\"\\nDanke \\ud83d\\ude00\"}}";
    case 1:
        return head + "\"type\":\"text\",\"context\":{\"from\":\"15550783881\",\"id\":\"" + quoted
            + "\"},\"text\":{\"body\":\"Ja, passt.\"}}";
    case 2:
        return head + "\"type\":\"reaction\",\"reaction\":{\"message_id\":\"" + quoted
            + "\",\"emoji\":\"\\ud83d\\udc4d\"}}";
    case 3:
        return head
            + "\"type\":\"image\",\"image\":{\"caption\":\"Foto vom Schaden\",\"mime_type\":\"image/jpeg\","
              "\"sha256\":\"Zx3mJ2WJ1w9l1Qv5zM0k7fXb2Yc=\",\"id\":\"1003383421"
            + std::to_string(seq) + "\"}}";
    case 4:
        return head + "\"type\":\"document\",\"document\":{\"caption\":\"Rechnung\",\"filename\":\"rechnung-"
            + std::to_string(seq)
            + ".pdf\",\"mime_type\":\"application/pdf\",\"sha256\":\"q2Zf1y+Yx0T7c9b8JkL3=\","
              "\"id\":\"2208745162"
            + std::to_string(seq) + "\"}}";
    case 5:
        return head
            + "\"type\":\"audio\",\"audio\":{\"mime_type\":\"audio/ogg; "
              "codecs=opus\",\"sha256\":\"b3B1cw==\","
              "\"id\":\"9176532149"
            + std::to_string(seq) + "\",\"voice\":true}}";
    case 6:
        return head
            + "\"type\":\"sticker\",\"sticker\":{\"mime_type\":\"image/webp\",\"sha256\":\"c3RpY2tlcg==\","
              "\"id\":\"1119463289"
            + std::to_string(seq) + "\",\"animated\":false}}";
    default:
        return head
            + "\"type\":\"location\",\"location\":{\"latitude\":52.52,\"longitude\":13.405,\"name\":\"Büro\"}"
              "}";
    }
}

inline std::string envelope(const std::string& value_members)
{
    return "{\"object\":\"whatsapp_business_account\",\"entry\":[{\"id\":\"102290129340398\",\"changes\":[{"
           "\"value\":"
           "{\"messaging_product\":\"whatsapp\",\"metadata\":{\"display_phone_number\":\"15550783881\","
           "\"phone_number_id\":\"106540352242922\"},"
        + value_members + "},\"field\":\"messages\"}]}]}";
}

// An id of the same form that no row of CLOUDLOG holds: eight digits where
// the rows have seven.
inline std::string unknown_message_id(std::uint64_t n)
{
    return sent_message_id(10000000 + static_cast<int>(n % 10000000));
}

// Delivery number n of run `run`, as `mix` says. `unknown_every` > 1: one
// status in that many is for an id that no row holds (unknown_message_id),
// after the delivery's three known ones.
inline Delivery make_delivery(
    const std::string& run, std::uint64_t n, int sent_rows, Mix mix = Mix::Messages, int unknown_every = 0)
{
    Delivery d;
    const bool statuses_delivery = mix == Mix::Messages ? n % 4 == 3 : n % 6 < 2;
    if (statuses_delivery && sent_rows > 0) {
        static const char* const k_status[] = { "sent", "delivered", "read" };
        std::string statuses;
        for (int s = 0; s < 3; ++s) {
            const int row = mix == Mix::Messages
                ? 1
                    + static_cast<int>(
                        (n * 3 + static_cast<std::uint64_t>(s)) % static_cast<std::uint64_t>(sent_rows))
                : spread_row(n * 3 + static_cast<std::uint64_t>(s), sent_rows);
            if (!statuses.empty())
                statuses += ',';
            statuses += "{\"id\":\"" + sent_message_id(row) + "\",\"status\":\"" + k_status[s]
                + "\",\"timestamp\":\"1765800000\",\"recipient_id\":\"4915112345\"}";
            d.status_rows.push_back(row);
            // One unknown after every unknown_every - 1 known ones.
            const std::uint64_t known = n * 3 + static_cast<std::uint64_t>(s) + 1;
            if (unknown_every > 1 && known % static_cast<std::uint64_t>(unknown_every - 1) == 0)
                statuses += ",{\"id\":\"" + unknown_message_id(known) + "\",\"status\":\"" + k_status[s]
                    + "\",\"timestamp\":\"1765800000\",\"recipient_id\":\"4915112345\"}";
        }
        d.body = envelope("\"statuses\":[" + statuses + "]");
        return d;
    }
    // History: one reply or reaction, or one to three of the other types.
    const bool quoting = mix == Mix::History && n % 6 == 2;
    const int count = quoting ? 1 : 1 + static_cast<int>(n % 3);
    std::string messages;
    for (int k = 0; k < count; ++k) {
        const std::string id = "wamid.LOAD." + run + "." + std::to_string(n) + "." + std::to_string(k);
        if (!messages.empty())
            messages += ',';
        const std::uint64_t seq = n * 3 + static_cast<std::uint64_t>(k);
        static const int k_other_types[] = { 0, 3, 4, 5, 6, 7 };
        const int type = mix == Mix::Messages ? -1
            : quoting                         ? 1 + static_cast<int>(n / 6 % 2)
                                              : k_other_types[seq % 6];
        messages += message_json(id, seq, sent_rows, type);
        d.message_ids.push_back(id);
    }
    d.body = envelope("\"contacts\":[{\"profile\":{\"name\":\"Kerry Fisher\"},\"wa_id\":\"4915112345\"}],"
                      "\"messages\":["
        + messages + "]");
    return d;
}

inline std::string signed_request(const std::string& body, const std::string& key, const std::string& path)
{
    return "POST " + path
        + " HTTP/1.1\r\nHost: localhost\r\nUser-Agent: facebookexternalua\r\n"
          "Content-Type: application/json\r\nX-Hub-Signature-256: "
        + webhook_signature(key, body) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"
        + body;
}

struct Result {
    std::size_t delivered = 0; // answered 200
    std::size_t attempts = 0;
    std::size_t failed_attempts = 0; // not 200: refused, cut or an error status, or the answer lost
    std::size_t lost_answers = 0; // answered 200, but counted as lost (Options::lose_answer_every)
    std::size_t given_up = 0; // never answered 200 within the bound
    std::vector<double> latencies_ms; // of the attempts answered 200
    double seconds = 0;
};

struct Options {
    int port = 0;
    std::string key;
    std::string path = "/webhook";
    int senders = 8;
    // Like the platform, every delivery not answered 200 is sent again, at
    // most this often and this long.
    int max_attempts = 200;
    std::chrono::milliseconds retry_pause { 50 };
    std::chrono::milliseconds give_up_after { std::chrono::seconds(120) };
    // Every n-th attempt of each sender loses its answer, as behind a proxy
    // that timed out: a 200 counts as not answered and the delivery is sent
    // again (0: none).
    int lose_answer_every = 0;
};

// Sends every delivery once answered 200, from `senders` threads taking the
// next undelivered one in turn.
Result run(const std::vector<Delivery>& deliveries, const Options& options);

// One signed delivery of `body`, outside any measurement: TLS and database
// warm-up. The answer's status, or 0 when refused, cut or timed out.
int warm_up(const Options& options, const std::string& body = "{}",
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The platform's largest payload: `count` text messages in one change,
// padded to about `bytes` in all.
inline Delivery big_delivery(const std::string& run, int count, std::size_t bytes)
{
    Delivery d;
    const std::size_t pad = bytes / static_cast<std::size_t>(std::max(1, count));
    std::string messages;
    for (int k = 0; k < count; ++k) {
        const std::string id = "wamid.BIG." + run + "." + std::to_string(k);
        if (!messages.empty())
            messages += ',';
        messages += "{\"from\":\"4915112345678\",\"id\":\"" + id
            + "\",\"timestamp\":\"1765800000\",\"type\":\"text\","
              "\"text\":{\"body\":\""
            + std::string(pad > 160 ? pad - 160 : 1, 'x') + "\"}}";
        d.message_ids.push_back(id);
    }
    d.body = envelope("\"contacts\":[{\"profile\":{\"name\":\"Kerry Fisher\"},\"wa_id\":\"4915112345\"}],"
                      "\"messages\":["
        + messages + "]");
    return d;
}

inline double percentile(const std::vector<double>& sorted, double p)
{
    if (sorted.empty())
        return 0;
    const auto index
        = static_cast<std::size_t>(std::llround(p / 100.0 * static_cast<double>(sorted.size() - 1)));
    return sorted[std::min(index, sorted.size() - 1)];
}

} // namespace relay_load
