#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <json/value.h>

#include <string>

namespace orvantis {

// The completion of a JSON request: (code, document).
typedef boost::function<void(int, boost::shared_ptr<Json::Value>)> http_json_handler;

// A text handler that turns (code, text) into (code, document) for a JSON handler:
// another code keeps its code with "errorMsg" the text; an empty 200 body gives 107
// with "errorMsg" "Empty result!"; a body that is not JSON gives 46 with "errorMsg"
// the reader's messages; else 0 and the parsed document.
class text_handle_to_json {
public:
    explicit text_handle_to_json(const http_json_handler& handler) : handler_(handler) {}

    void operator()(int code, const std::string& text) const;

private:
    http_json_handler handler_;
};

} // namespace orvantis
