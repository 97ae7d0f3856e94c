/*
 * Starts each login with tag 0 and no attachment.
 */
#include "exchange/LoginCommand.hpp"

namespace orvantis {

LoginCommand::LoginCommand() : tag_(0) {}

LoginCommand::LoginCommand(const Login_& login) : login_(login), tag_(0) {}

} // namespace orvantis
