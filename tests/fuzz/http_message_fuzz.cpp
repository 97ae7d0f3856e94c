// Fuzzes the HTTP message layer as its callers drive it: bytes fed in pieces, the rest of
// each piece fed again until consumed, the end of the stream told at the end. Also splits
// the bytes as a URL and hides its secrets for the log.
//
// Input: a flags byte (bit 0 response, bit 1 body into a file, bit 2 go on after a
// completion with clear), the largest piece (0: whole), a seed for the piece sizes, then
// the bytes.
#include "http/BufferedMessage.hpp"
#include "http/FileBufferedMessage.hpp"
#include "http/HttpError.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpUrl.hpp"
#include "http/UrlLogText.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Feeds the bytes; false once the parser failed.
bool feed_all(http::Message& message, const char* data, std::size_t size, bool go_on)
{
    int idle_calls = 0;
    std::size_t offset = 0;
    while (offset < size) {
        const std::size_t used = message.feed(data + offset, size - offset);
        if (used > size - offset)
            std::abort();
        // A call that consumes nothing is followed by one that does.
        idle_calls = used == 0 ? idle_calls + 1 : 0;
        if (idle_calls > 1)
            std::abort();
        offset += used;
        if (message.is_complete()) {
            if (!go_on)
                return true;
            message.clear();
        }
    }
    return true;
}

void look_around(const http::Message& message)
{
    const std::string length = message.get_header("Content-Length");
    if (message.has_header("content-length") && length.empty())
        std::abort();
    // Lines of an earlier message emptied by clear stay; the kept ones are bounded.
    std::size_t kept = 0;
    for (const http::header& line : message.headers())
        kept += line.second.empty() ? 0 : 1;
    if (kept > http::Message::HEADER_LINE_LIMIT)
        std::abort();
    (void)message.should_keep_alive();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const bool response = data[0] & 1;
    const bool to_file = data[0] & 2;
    const bool go_on = data[0] & 4;
    const std::size_t largest = data[1];
    std::uint32_t seed = data[2];
    const char* bytes = reinterpret_cast<const char*>(data + 3);
    size -= 3;

    typedef http::BufferedMessage<http::Request> Request;
    typedef http::BufferedMessage<http::Response> Response;
    std::unique_ptr<http::Message> message;
    if (!response)
        message.reset(new Request);
    else if (to_file)
        message.reset(new http::FileBufferedMessage<Response>("/dev/null"));
    else
        message.reset(new Response);

    try {
        std::size_t offset = 0;
        while (offset < size) {
            seed = seed * 1103515245u + 12345u;
            const std::size_t piece = largest == 0 ? size - offset : 1 + (seed >> 16) % largest;
            const std::size_t length = piece < size - offset ? piece : size - offset;
            feed_all(*message, bytes + offset, length, go_on);
            offset += length;
            if (message->is_complete() && !go_on)
                break;
        }
        message->feed(bytes, 0);
    } catch (const http::Error& e) {
        if (!*e.what())
            std::abort();
    }
    look_around(*message);
    if (!response) {
        const http::Url url(static_cast<Request&>(*message).url());
        (void)url.host();
    }

    const std::string text(bytes, size);
    const http::Url url(text);
    if (url.is_valid() && url.has_host() && url.host().size() > text.size())
        std::abort();
    const std::string shown = orvantis::url_log_text(text);
    if (url.has_field(UF_USERINFO) && url.is_valid() && shown.find('@') == std::string::npos)
        std::abort();
    return 0;
}
