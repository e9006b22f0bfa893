// Fuzzes the webhook payload walk: the JSON layer with the paths and index
// variables the worker reads, and the escaped form of every text it stores.
#include "platform/ck/yrnckat.h"
#include "relay/msg_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Every count is bounded by the input: no array can have more elements than bytes.
constexpr int k_max_elements = 4096;

std::string text_of(HCkJsonObject json, const std::string& path)
{
    const char* text = CkJsonObject__stringOf(json, path.c_str());
    return text ? std::string(text) : std::string();
}

int count_of(HCkJsonObject json, const std::string& path)
{
    int n = CkJsonObject_SizeOfArray(json, path.c_str());
    if (n > k_max_elements)
        std::abort();
    return n;
}

// The stored form holds only codes 32..127.
void check_escaped(const std::string& text)
{
    for (unsigned char c : escape_msg_text(text))
        if (c < 32 || c > 127)
            std::abort();
}

void walk_messages(HCkJsonObject json)
{
    const std::string change = "entry[i].changes[j].value.";
    int contacts = count_of(json, change + "contacts");
    for (int k = 0; k < contacts; ++k) {
        CkJsonObject_putK(json, k);
        check_escaped(text_of(json, change + "contacts[k].profile.name"));
    }
    int messages = count_of(json, change + "messages");
    for (int k = 0; k < messages; ++k) {
        CkJsonObject_putK(json, k);
        const std::string m = change + "messages[k].";
        // The worker skips a message that is no object or has no text id.
        if (CkJsonObject_JsonTypeOf(json, (change + "messages[k]").c_str()) != 3
            || CkJsonObject_JsonTypeOf(json, (m + "id").c_str()) != 1)
            continue;
        (void)text_of(json, m + "from");
        (void)text_of(json, m + "id");
        (void)CkJsonObject_IntOf(json, (m + "timestamp").c_str());
        (void)unix_to_local_datetime(CkJsonObject_IntOf(json, (m + "timestamp").c_str()));
        const std::string type = text_of(json, m + "type");
        std::string body = text_of(json, m + "text.body");
        if (type == "text")
            body = "Reply to: " + text_of(json, m + "context.id") + "\r\r" + body;
        else if (type == "reaction")
            body = text_of(json, m + "reaction.message_id")
                + "\r\rReaction: " + text_of(json, m + "reaction.emoji");
        else if (type == "document")
            body = text_of(json, m + "document.caption") + " " + text_of(json, m + "document.filename");
        else if (type == "image")
            body = text_of(json, m + "image.caption");
        for (const char* media : { "document", "image", "sticker", "audio" }) {
            const std::string prefix = m + media + ".";
            std::string mime = text_of(json, prefix + "mime_type");
            if (std::string(media) == "audio") {
                std::string cut = cut_audio_mime_type(mime);
                if (cut.size() > mime.size() || cut.find(';') != std::string::npos)
                    std::abort();
            }
            (void)text_of(json, prefix + "sha256");
            (void)text_of(json, prefix + "id");
        }
        check_escaped(body);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    check_escaped(input);

    CkJsonObjectPtr json(CkJsonObject_Create());
    // The worker hands the library a C string: the body up to its first NUL.
    if (!CkJsonObject_Load(json.get(), input.c_str()) && !*CkJsonObject__lastErrorText(json.get()))
        std::abort(); // a refused body always says why
    int entries = count_of(json.get(), "entry");
    for (int i = 0; i < entries; ++i) {
        CkJsonObject_putI(json.get(), i);
        int changes = count_of(json.get(), "entry[i].changes");
        for (int j = 0; j < changes; ++j) {
            CkJsonObject_putJ(json.get(), j);
            (void)text_of(json.get(), "entry[i].changes[j].value.metadata.display_phone_number");
            int statuses = count_of(json.get(), "entry[i].changes[j].value.statuses");
            if (statuses > 0) {
                for (int k = 0; k < statuses; ++k) {
                    CkJsonObject_putK(json.get(), k);
                    (void)text_of(json.get(), "entry[i].changes[j].value.statuses[k].id");
                    (void)text_of(json.get(), "entry[i].changes[j].value.statuses[k].status");
                }
            } else {
                walk_messages(json.get());
            }
        }
    }
    // Paths straight from the input: the path parser sees outside text too.
    std::size_t cut = input.find('\n');
    if (cut != std::string::npos && cut > 0) {
        const std::string path = input.substr(0, cut);
        (void)CkJsonObject_SizeOfArray(json.get(), path.c_str());
        (void)text_of(json.get(), path);
        (void)CkJsonObject_IntOf(json.get(), path.c_str());
        (void)CkJsonObject_JsonTypeOf(json.get(), path.c_str());
    }
    return 0;
}
