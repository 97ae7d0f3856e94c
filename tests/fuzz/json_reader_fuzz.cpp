// Fuzzes the readers of JSON that others write: a registration's item text and a server
// list answer. An item that reads must come back the same through its JSON form.
#include "exchange/VitalConfigure.hpp"
#include "json/JsonUtil.hpp"
#include "model/AutoUpdateItem.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    orvantis::AutoUpdateItem item;
    if (orvantis::parse_update_item(text, item)) {
        orvantis::AutoUpdateItem back;
        if (!orvantis::AutoUpdateItem::from_json(item.to_json(), back) ||
            orvantis::json_to_string(back.to_json()) != orvantis::json_to_string(item.to_json()))
            std::abort();
    }

    // STUN records with a "host" are resolved by name; the fuzzer asks no resolver. Without
    // a name to resolve the load ends at once.
    if (text.find("host") == std::string::npos) {
        static boost::asio::io_service io_service;
        orvantis::VitalConfigure vital;
        bool ended = false;
        bool loaded = false;
        vital.load_server_list(io_service, text, [&](bool result) {
            ended = true;
            loaded = result;
        });
        if (!ended || loaded != vital.has_servers() || (loaded && !vital.random_node_server()))
            std::abort();
    }
    return 0;
}
