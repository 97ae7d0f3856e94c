/*
 * Reads a server address from JSON, refusing a bad ip, port or type but correcting a short
 * timeout.
 */
#include "model/ServerAddress.hpp"

#include "log/Logger.hpp"
#include "model/JsonFieldReader.hpp"

namespace orvantis {

bool ServerAddress::from_json(const Json::Value& object, ServerAddress& address)
{
    JsonFieldReader reader(object);
    address.ip = reader.get_string("ip");
    address.port = reader.get_int("port");
    address.type = reader.get_int("type");
    address.timeout = reader.get_int("timeout");
    if (!reader.ok())
        return false;
    if (address.ip.empty()) {
        log_error("IP is emtpy.");
        return false;
    }
    // The lowest port accepted is 11; 10, 0 and negative values are refused.
    if (address.port <= 10) {
        log_error("Port is invalid:", address.port);
        return false;
    }
    if (address.type < 0) {
        log_error("Type is invalid:", address.type);
        return false;
    }
    // Raised instead of refused: 4, 0 and -1 all become 5, while 6 stays 6.
    if (address.timeout <= 4)
        address.timeout = 5;
    return true;
}

} // namespace orvantis
