// Load generator and storage benchmark of the relay; bench/relay_load.sh
// drives it. Output lines are "name=value", for the script to read.
//
//   bench_relay load --port P --key K [--senders N] [--count M] [--run ID] [--sent-rows R]
//       Sends M deliveries as the platform does (signed, TLS, one request per
//       connection, again until answered 200) from N senders.
//   bench_relay storage --database FILE [--server HOST/PORT --user U --password P] [--count M] [--sent-rows
//   R]
//       Stores what M deliveries leave in the CRM straight through the
//       database layer, one transaction per delivery: the message rows, and
//       the status flags, set by the CLOUDLOG row's key. The ceiling of what
//       the relay can store; its CLOUDLOG holds R sent messages.
//   bench_relay settings --file F [--server S] [--user U] [--password P] --database D
//       Writes the database keys of chatrelay.ini.
//   bench_relay index --database FILE [--server HOST/PORT --user U --password P]
//       Builds the relay's indexes of CLOUDLOG and of the WhatsApp ids in
//       WHATSAPPMSG once: rows, time, memory.
// --status-transactions each (storage): each status in a transaction of its
// own, as the relay must run them, instead of one per delivery.
// --savepoints 1 (storage): each row under a savepoint of its own, as the
// relay stores it, to measure what the savepoints cost.
// --big N (load, storage): one payload of N messages in about 3 MB instead,
// every row's MSGJSON holding the whole body; its time, in one transaction.
// --history-rows N (load): WHATSAPPMSG holds N messages (bench/crm.sh); load
// first waits until a repeat of one is answered fast, which it is once the
// relay's index of the ids is built.
// --lose-answer-every N (load): every N-th attempt of a sender counts as
// unanswered whatever its answer, as behind a proxy that timed out.
// --unknown-every N (load): one status in N is for an id that no CLOUDLOG
// row holds, beside the known ones.
// --mix history (load, storage): the deliveries of a CRM with a long history
// (a third statuses, a sixth replies or reactions, spread over CLOUDLOG);
// load then first waits until a status is answered fast, which it is once
// the relay's index is built.
#include "loadkit/relay_load.h"

#include "common/helpers.h"
#include "common/ini_file.h"
#include "db/uni.h"
#include "relay/cloudlog_index.h"
#include "relay/msg_text.h"
#include "relay/whatsapp_id_index.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace {

std::map<std::string, std::string> parse_args(int argc, char** argv)
{
    std::map<std::string, std::string> args;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name.rfind("--", 0) != 0) {
            std::cerr << "bench_relay: unexpected argument " << name << "\n";
            std::exit(2);
        }
        args[name.substr(2)] = argv[i + 1];
    }
    return args;
}

std::string arg(
    const std::map<std::string, std::string>& args, const std::string& name, const std::string& fallback)
{
    auto it = args.find(name);
    return it == args.end() ? fallback : it->second;
}

relay_load::Mix mix_of(const std::map<std::string, std::string>& args)
{
    return arg(args, "mix", "messages") == "history" ? relay_load::Mix::History : relay_load::Mix::Messages;
}

// Resident memory of this process, bytes.
std::size_t resident_bytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return static_cast<std::size_t>(std::stoull(line.substr(6))) * 1024;
    return 0;
}

void configure(TUniConnection& connection, const std::map<std::string, std::string>& args)
{
    connection.Server = arg(args, "server", "");
    connection.Database = arg(args, "database", "");
    connection.Username = arg(args, "user", "SYSDBA");
    connection.Password = arg(args, "password", "");
    connection.SpecificOptions["UseUnicode"] = "True";
}

// Sends delivery n = 0, 1, ... of `body` until three in a row are answered
// 200 within 100 ms; seconds it took.
double wait_for_fast_answers(
    const relay_load::Options& options, const std::function<std::string(std::uint64_t)>& body)
{
    const auto started = std::chrono::steady_clock::now();
    int fast = 0;
    for (std::uint64_t n = 0;
         fast < 3 && std::chrono::steady_clock::now() - started < std::chrono::minutes(10); ++n) {
        const auto t0 = std::chrono::steady_clock::now();
        const int status = relay_load::warm_up(options, body(n));
        const bool quick = std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(100);
        fast = status == 200 && quick ? fast + 1 : 0;
        if (!quick)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Statuses that change nothing: fast once the relay's CLOUDLOG index is built.
double wait_for_fast_statuses(const relay_load::Options& options, int sent_rows)
{
    return wait_for_fast_answers(options, [&](std::uint64_t n) {
        return relay_load::envelope("\"statuses\":[{\"id\":\""
            + relay_load::sent_message_id(relay_load::spread_row(n + 7777, sent_rows))
            + "\",\"status\":\"warm-up\",\"timestamp\":\"1765800000\",\"recipient_id\":\"4915112345\"}]");
    });
}

// Repeats of a message that WHATSAPPMSG holds: fast once the relay's index
// of the ids is built.
double wait_for_fast_repeats(const relay_load::Options& options, int history_rows)
{
    return wait_for_fast_answers(options, [&](std::uint64_t) {
        return relay_load::envelope("\"messages\":["
            + relay_load::message_json(relay_load::history_message_id(history_rows / 2 + 1), 0, 1, 0) + "]");
    });
}

// The platform's largest payload.
constexpr std::size_t k_big_bytes = 3 * 1024 * 1024;

int load(const std::map<std::string, std::string>& args)
{
    relay_load::Options options;
    options.port = std::stoi(arg(args, "port", "0"));
    options.key = arg(args, "key", "");
    options.senders = std::stoi(arg(args, "senders", "8"));
    const int count = std::stoi(arg(args, "count", "2000"));
    const int sent_rows = std::stoi(arg(args, "sent-rows", "100"));
    const std::string run = arg(args, "run", "bench");

    std::vector<relay_load::Delivery> deliveries;
    std::set<int> sent, delivered, read;
    std::size_t messages = 0;
    for (int n = 0; n < count; ++n) {
        deliveries.push_back(relay_load::make_delivery(run, static_cast<std::uint64_t>(n), sent_rows,
            mix_of(args), std::stoi(arg(args, "unknown-every", "0"))));
        const auto& d = deliveries.back();
        messages += d.message_ids.size();
        if (d.status_rows.size() == 3) {
            sent.insert(d.status_rows[0]);
            delivered.insert(d.status_rows[1]);
            delivered.insert(d.status_rows[2]);
            read.insert(d.status_rows[2]);
        }
    }
    // A first delivery outside the measurement: TLS and database warm-up.
    (void)relay_load::warm_up(options);
    if (args.count("big")) {
        const auto big = relay_load::big_delivery(run, std::stoi(arg(args, "big", "1000")), k_big_bytes);
        const auto t0 = std::chrono::steady_clock::now();
        const int status = relay_load::warm_up(options, big.body, std::chrono::minutes(10));
        std::printf("big_bytes=%zu\nbig_seconds=%.2f\n", big.body.size(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        std::printf(
            "deliveries=1\nmessages=%zu\nstatus_sent=0\nstatus_delivered=0\nstatus_read=0\nanswered_200=%d\n",
            big.message_ids.size(), status == 200 ? 1 : 0);
        return status == 200 ? 0 : 1;
    }
    if (mix_of(args) == relay_load::Mix::History)
        std::printf("index_wait_seconds=%.1f\n", wait_for_fast_statuses(options, sent_rows));
    if (const int history_rows = std::stoi(arg(args, "history-rows", "0")); history_rows > 0)
        std::printf("whatsapp_index_wait_seconds=%.1f\n", wait_for_fast_repeats(options, history_rows));
    options.lose_answer_every = std::stoi(arg(args, "lose-answer-every", "0"));

    const auto result = relay_load::run(deliveries, options);
    std::printf("deliveries=%d\nmessages=%zu\nstatus_sent=%zu\nstatus_delivered=%zu\nstatus_read=%zu\n",
        count, messages, sent.size(), delivered.size(), read.size());
    std::printf("answered_200=%zu\nattempts=%zu\nfailed_attempts=%zu\ngiven_up=%zu\nlost_answers=%zu\n",
        result.delivered, result.attempts, result.failed_attempts, result.given_up, result.lost_answers);
    std::printf("seconds=%.3f\nrequests_per_second=%.1f\n", result.seconds,
        static_cast<double>(result.delivered) / result.seconds);
    std::printf("p50_ms=%.2f\np95_ms=%.2f\np99_ms=%.2f\n", relay_load::percentile(result.latencies_ms, 50),
        relay_load::percentile(result.latencies_ms, 95), relay_load::percentile(result.latencies_ms, 99));
    return result.given_up == 0 ? 0 : 1;
}

int storage(const std::map<std::string, std::string>& args)
{
    const int count = std::stoi(arg(args, "count", "2000"));
    TUniConnection connection;
    configure(connection, args);
    connection.Open();

    std::size_t rows = 0;
    std::size_t payloads = 0;
    const bool big = args.count("big") != 0;
    const bool savepoints = args.count("savepoints") != 0;
    const bool transaction_per_status = arg(args, "status-transactions", "delivery") == "each";
    const int sent_rows = std::stoi(arg(args, "sent-rows", "100"));
    const auto started = std::chrono::steady_clock::now();
    for (int n = 0; n < (big ? 1 : count); ++n) {
        const auto d = big
            ? relay_load::big_delivery("storage", std::stoi(arg(args, "big", "1000")), k_big_bytes)
            : relay_load::make_delivery("storage", static_cast<std::uint64_t>(n), sent_rows, mix_of(args));
        ++payloads;
        TUniTransaction transaction;
        transaction.DefaultConnection = &connection;
        transaction.StartTransaction();
        if (d.message_ids.empty()) {
            // The flags each status sets: sent, delivered, read (and delivered).
            static const char* const k_set[]
                = { "MSGSENT = TRUE", "MSGDELIVERED = TRUE", "MSGREAD = TRUE, MSGDELIVERED = TRUE" };
            for (std::size_t s = 0; s < d.status_rows.size(); ++s) {
                if (transaction_per_status && !transaction.Active())
                    transaction.StartTransaction();
                TUniQuery update;
                update.Connection = &connection;
                update.Transaction = &transaction;
                update.SQL = std::string("UPDATE CLOUDLOG SET ") + k_set[s % 3] + " WHERE ID = :ID";
                update.ParamByName("ID").SetAsInteger(d.status_rows[s]);
                update.ExecSQL();
                if (transaction_per_status)
                    transaction.Commit();
            }
            if (transaction.Active())
                transaction.Commit();
            continue;
        }
        TUniQuery insert;
        insert.Connection = &connection;
        insert.Transaction = &transaction;
        insert.SQL
            = "INSERT INTO WHATSAPPMSG (ID, MSGREAD, WHATSAPPID, DISPLAYPHONE, SENDERNAME, PHONENO, "
              "MSGTIMESTAMP, MSGTYPE, MIMETYPE, SHA256, IMAGEID, MSGJSON, MSGTXT) VALUES (:ID, FALSE, "
              ":WHATSAPPID, '15550783881', 'Kerry Fisher', '4915112345', :TS, 'text', '', '', '', :MSGJSON, "
              ":MSGTXT)";
        insert.Prepare();
        const auto body = std::make_shared<const std::string>(d.body);
        TUniQuery savepoint;
        savepoint.Connection = &connection;
        savepoint.Transaction = &transaction;
        savepoint.SQL = "SAVEPOINT WHATSAPPMSG_ROW";
        for (const auto& id : d.message_ids) {
            if (savepoints)
                savepoint.ExecSQL();
            // A new GUID as the relay's key: random keys land on random
            // index pages, which a commit writes (sequential keys wrote
            // about one page fewer per delivery).
            ++rows;
            insert.ParamByName("ID").SetAsString(NewGuidString());
            insert.ParamByName("WHATSAPPID").SetAsString(id);
            insert.ParamByName("TS").SetAsDateTime(unix_to_local_datetime(1765800000 + n));
            insert.ParamByName("MSGJSON").SetAsSharedString(body);
            insert.ParamByName("MSGTXT").SetAsString(escape_msg_text("Hallo, ich h\xc3\xa4tte eine Frage"));
            insert.ExecSQL();
        }
        transaction.Commit();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf(
        "storage_payloads_per_second=%.1f\nstorage_payloads=%zu\nstorage_rows=%zu\nstorage_seconds=%.3f\n",
        static_cast<double>(payloads) / seconds, payloads, rows, seconds);
    connection.Close();
    return 0;
}

// Builds one index of `table` once; its figures with names after `prefix`.
// `built`: more to measure on the built index.
template <class Index>
void measure_index(TUniConnection& like, const char* table, const char* rows_name, const std::string& prefix,
    const std::function<void(Index&)>& built = nullptr)
{
    std::int64_t rows = 0;
    {
        TUniQuery count;
        count.Connection = &like;
        count.SQL = std::string("SELECT COUNT(*) FROM ") + table;
        count.Open();
        rows = count.Fields(0).AsLargeInt();
        like.Close();
    }
    const std::size_t before = resident_bytes();
    const auto started = std::chrono::steady_clock::now();
    Index index;
    index.Start(like);
    if (!index.WaitForBuilds(1, std::chrono::minutes(30)))
        throw std::runtime_error(std::string("the index of ") + table + " was not built");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::size_t after = resident_bytes();
    if (built)
        built(index);
    index.Stop();
    const char* p = prefix.c_str();
    std::printf("%s=%lld\n%sindex_entries=%zu\n%sindex_build_seconds=%.2f\n%sindex_bytes=%zu\n"
                "%sindex_bytes_per_row=%.1f\n%sresident_growth_bytes=%zu\n",
        rows_name, static_cast<long long>(rows), p, index.Entries(), p, seconds, p, index.MemoryBytes(), p,
        rows ? static_cast<double>(index.MemoryBytes()) / static_cast<double>(rows) : 0.0, p,
        after > before ? after - before : 0);
}

int index(const std::map<std::string, std::string>& args)
{
    TUniConnection like;
    configure(like, args);
    measure_index<CloudlogIndex>(like, "CLOUDLOG", "cloudlog_rows", "");
    measure_index<WhatsAppIdIndex>(
        like, "WHATSAPPMSG", "whatsappmsg_rows", "whatsapp_", [](WhatsAppIdIndex& ids) {
            // The repeat check of a new message: no row is confirmed, none read.
            constexpr int k_lookups = 200000;
            std::vector<std::string> fresh;
            for (int n = 0; n < k_lookups; ++n)
                fresh.push_back(relay_load::history_message_id(2000000000 - n));
            int confirmed = 0;
            const auto t0 = std::chrono::steady_clock::now();
            for (const auto& id : fresh)
                confirmed += ids.Find(id, [](const std::string&) { return false; }) != IndexAnswer::NotFound;
            const double ns
                = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
            std::printf("whatsapp_lookup_ns=%.0f\nwhatsapp_lookups_found=%d\n", ns / k_lookups, confirmed);
        });
    return 0;
}

// chatrelay.ini as the settings dialog writes it, the password scrambled.
int settings(const std::map<std::string, std::string>& args)
{
    TIniFile ini(arg(args, "file", "chatrelay.ini"));
    ini.WriteString("Yrn Database", "Firebird server", arg(args, "server", ""));
    ini.WriteString("Yrn Database", "Firebird User", arg(args, "user", "SYSDBA"));
    ini.WriteString("Yrn Database", "Firebird PWD", ScramblePassword(arg(args, "password", "")));
    ini.WriteString("Yrn Database", "Yrn CRM Database", arg(args, "database", ""));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "load")
            return load(parse_args(argc, argv));
        if (mode == "storage")
            return storage(parse_args(argc, argv));
        if (mode == "settings")
            return settings(parse_args(argc, argv));
        if (mode == "index")
            return index(parse_args(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "bench_relay: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: bench_relay load --port P --key K [--senders N] [--count M] [--run ID] [--sent-rows "
                 "R] [--mix M]\n"
                 "       bench_relay storage --database FILE [--server S --user U --password P] [--count M] "
                 "[--sent-rows R] [--mix M]\n"
                 "       bench_relay index --database FILE [--server S --user U --password P]\n";
    return 2;
}
