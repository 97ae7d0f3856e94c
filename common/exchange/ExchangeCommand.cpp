/*
 * Builds, prints and reads protobuf envelopes, and holds the action rule by which the packer picks
 * a clear or an enciphered body. The functions keep no state, and those that take a shared pointer
 * accept an empty one.
 */
#include "exchange/ExchangeCommand.hpp"

#include "util/StringUtil.hpp"

#include <boost/make_shared.hpp>

namespace orvantis {

std::string command_to_string(const boost::shared_ptr<ExchangeCommand>& command)
{
    const ExchangeCommand& c = command ? *command : ExchangeCommand::default_instance();
    return format_text(
        "Cmd action:%d,type:%d,order:%d,channel:%d,clientid:%d,sessionid:%d,exchangeid:%d",
        c.action(), c.type(), static_cast<int>(c.order()), static_cast<int>(c.channel()),
        static_cast<int>(c.clientid()), static_cast<int>(c.sessionid()),
        static_cast<int>(c.exchangeid()));
}

bool is_ciphered_action(int action)
{
    // A receiver cannot ask this before it has deciphered the body, so it goes by the luck number
    // instead. 5107 gives true; 2090 and 8000 give false.
    return action >= 1000 && action <= 7999 && action != 2090 && action != 2091;
}

boost::shared_ptr<ExchangeCommand> make_exchange_command(const std::string& bytes)
{
    boost::shared_ptr<ExchangeCommand> command = boost::make_shared<ExchangeCommand>();
    (void)command->ParseFromString(bytes);
    return command;
}

bool find_bridge_param(const BridgeWeb_& web, const std::string& name, std::string& value)
{
    // Of duplicates the first wins, and value is left untouched when nothing matches.
    for (const BridgeWebParam_& param : web.params()) {
        if (param.name() == name) {
            value = param.value();
            return true;
        }
    }
    return false;
}

void add_bridge_param(BridgeWeb_& web, const std::string& name, const std::string& value)
{
    BridgeWebParam_* param = web.add_params();
    param->set_name(name);
    param->set_value(value);
}

std::string serialize_message(const boost::shared_ptr<google::protobuf::MessageLite>& message)
{
    std::string bytes;
    if (message)
        (void)message->SerializeToString(&bytes);
    return bytes;
}

bool hundreds_differ(unsigned first, unsigned second)
{
    // Integer division drops the last two digits: 10099 and 10100 give 100 and 101, so they
    // differ.
    return first / 100 != second / 100;
}

} // namespace orvantis
