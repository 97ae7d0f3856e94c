#pragma once

#include "protocol.pb.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace orvantis {

// The command envelope of every UDP exchange. The generated message class is final, so
// the envelope is the message itself: its copy keeps the unknown fields, and its type
// name stays "orvantis.ExchangeCommand_". Always held by a shared pointer.
typedef ExchangeCommand_ ExchangeCommand;

// Action codes of the commands the daemon sends and answers.
const int ACTION_QUERY_SERVERADDR = 5107;
const int ACTION_QUERY_SERVERLIST = 5115;
const int ACTION_NODE_CHECKVERSION = 5203;
const int ACTION_NODE_AUTOUPDATE = 5205;
const int ACTION_UPSERVICE_GUARD = 5903;
const int ACTION_UPSERVICE_UPDATESTOP = 5907;
const int ACTION_UPSERVICE_ECHO = 5913;
const int ACTION_UPSERVICE_REGHOST = 5915;
const int ACTION_UPSERVICE_STOPGUARD = 5917;
const int ACTION_UPSERVICE_REMOVESOFT = 5919;

// The command's one-line log form; every value printed as a signed 32-bit number.
std::string command_to_string(const boost::shared_ptr<ExchangeCommand>& command);

// True when a frame body of this action travels enciphered: 1000..7999 except 2090, 2091.
bool is_ciphered_action(int action);

// A new envelope parsed from bytes; a malformed text leaves what was read before the error.
boost::shared_ptr<ExchangeCommand> make_exchange_command(const std::string& bytes);

// The value of the first parameter of that name; false when none has it.
bool find_bridge_param(const BridgeWeb_& web, const std::string& name, std::string& value);
// Appends a parameter with that name and value.
void add_bridge_param(BridgeWeb_& web, const std::string& name, const std::string& value);

// The message's serialised bytes; empty for no message.
std::string serialize_message(const boost::shared_ptr<google::protobuf::MessageLite>& message);

// True when the two versions differ in their hundreds (10014 and 10099 do not).
bool hundreds_differ(unsigned first, unsigned second);

} // namespace orvantis
