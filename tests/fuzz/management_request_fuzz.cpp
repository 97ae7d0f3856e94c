// Fuzzes the request side of the management interface as a connection drives it: the
// bytes arrive in reads of at most 1024 bytes, a read is refused once the body buffered
// before it is beyond 2000 bytes, each read is fed until consumed or the request is
// complete; then the target's query and the body go through parse_query_string and the
// parameters are looked up and converted as the routes do.
//
// Input: a byte giving the size of the reads (1 to 1024, 0 meaning 1024), then the bytes.
#include "http/BufferedMessage.hpp"
#include "http/HttpError.hpp"
#include "http/HttpRequest.hpp"
#include "http/QueryString.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const std::size_t READ_SIZE = 1024;
const std::size_t BODY_LIMIT = 2000;

// Reads the stream as the connection does; true once the request is complete.
bool read_request(http::BufferedMessage<http::Request>& request, const char* data, std::size_t size,
                  std::size_t read_size)
{
    std::size_t offset = 0;
    while (offset < size) {
        if (request.body().size() > BODY_LIMIT)
            return false;
        const std::size_t chunk = std::min(read_size, size - offset);
        std::size_t used = 0;
        while (used < chunk) {
            const std::size_t fed = request.feed(data + offset + used, chunk - used);
            if (fed > chunk - used)
                std::abort();
            used += fed;
            if (request.is_complete())
                return true;
        }
        offset += chunk;
    }
    request.feed(data, 0);
    return request.is_complete();
}

void route_parameters(const http::BufferedMessage<http::Request>& request)
{
    std::string path = request.url();
    orvantis::http_param_list params;
    const std::size_t question = path.find('?');
    if (question != std::string::npos) {
        orvantis::parse_query_string(path.substr(question + 1), params);
        path.erase(question);
    }
    orvantis::parse_query_string(request.body(), params);
    std::string value;
    if (orvantis::find_param_nocase(params, "sid", value))
        (void)orvantis::my_lexical_cast(value, 0);
    (void)orvantis::equals_ignoring_case(path, "/queryUpdateStatus");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::size_t read_size =
        data[0] == 0 ? READ_SIZE : std::min<std::size_t>(data[0] * 4u, READ_SIZE);
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    http::BufferedMessage<http::Request> request;
    try {
        if (read_request(request, bytes, size - 1, read_size))
            route_parameters(request);
    } catch (const http::Error&) {
        // a malformed request: the connection drops it
    }
    return 0;
}
