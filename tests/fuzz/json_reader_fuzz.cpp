// Fuzzes the readers of JSON that others write: a registration's item text, a server list
// answer and a proxy service. An item or a service that reads must come back the same
// through its JSON form.
#include "exchange/VitalConfigure.hpp"
#include "json/JsonUtil.hpp"
#include "model/AutoUpdateItem.hpp"
#include "model/ProxyServiceConfig.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// True when the record comes back the same through its JSON form.
template <class Record> bool round_trips(const Record& record)
{
    Record back;
    return Record::from_json(record.to_json(), back) &&
           orvantis::json_to_string(back.to_json()) == orvantis::json_to_string(record.to_json());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    orvantis::AutoUpdateItem item;
    if (orvantis::parse_update_item(text, item) && !round_trips(item))
        std::abort();

    const boost::shared_ptr<Json::Value> document = orvantis::parse_json(text);
    orvantis::ProxyServiceConfig service;
    if (document && orvantis::ProxyServiceConfig::from_json(*document, service) &&
        !round_trips(service))
        std::abort();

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
