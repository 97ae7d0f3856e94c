#pragma once

#include "protocol.pb.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>

namespace orvantis {

// A login message with what its sender keeps beside it: an object of the sender's
// choice and a number. The generated message class is final, so the message is held,
// not derived from.
class LoginCommand {
public:
    LoginCommand();
    // Copies every present field of login and its unknown fields.
    explicit LoginCommand(const Login_& login);

    // The message itself.
    Login_& login() { return login_; }
    const Login_& login() const { return login_; }
    // The sender's object.
    const boost::shared_ptr<void>& attachment() const { return attachment_; }
    void set_attachment(const boost::shared_ptr<void>& attachment) { attachment_ = attachment; }
    // The sender's number.
    std::int32_t tag() const { return tag_; }
    void set_tag(std::int32_t tag) { tag_ = tag; }

private:
    // The login message.
    Login_ login_;
    // Empty until the sender sets it.
    boost::shared_ptr<void> attachment_;
    // 0 until the sender sets it.
    std::int32_t tag_;
};

} // namespace orvantis
