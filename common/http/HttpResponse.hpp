#pragma once

#include "http/HttpMessage.hpp"

#include <cstdint>

namespace http {

// An HTTP response: the message; its status code is the parser's.
class Response : public Message {
public:
    explicit Response(SettingsHook hook = nullptr);

    std::uint16_t status_code() const { return parser_.status_code; }

    // The message's clear and the parser started afresh.
    void clear() override;
};

} // namespace http
