/*
 * Adapts a text completion to a JSON one. Failures reach the JSON handler as an object holding the
 * message, so it receives a document in either case.
 */
#include "http/TextHandleToJson.hpp"

#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "log/StatusCodes.hpp"
#include "json/JsonUtil.hpp"

#include <boost/make_shared.hpp>

#include <json/reader.h>

namespace orvantis {

void text_handle_to_json::operator()(int code, const std::string& text) const
{
    const boost::shared_ptr<Json::Value> document =
        boost::make_shared<Json::Value>(Json::objectValue);
    if (code != VMR_CMD_EXEC_OK) {
        (*document)[JSON_KEY_ERROR_MSG] = text;
        handler_(code, document);
        return;
    }
    if (text.empty()) {
        (*document)[JSON_KEY_ERROR_MSG] = "Empty result!";
        handler_(VMR_EMPTY_VALUE_SET, document);
        return;
    }
    std::string errors;
    try {
        Json::Reader reader;
        // The last argument makes the reader keep comments found in the text.
        if (reader.parse(text, *document, true)) {
            handler_(VMR_CMD_EXEC_OK, document);
            return;
        }
        errors = reader.getFormattedErrorMessages();
    } catch (const std::exception& e) {
        errors = e.what();
    }
    log_error("Parse text:", outside(text), ",error:", outside(errors));
    // A failed parse can leave another type behind, such as a half-read array, and setting a
    // member by name on that would throw.
    if (!document->isObject())
        *document = Json::Value(Json::objectValue);
    (*document)[JSON_KEY_ERROR_MSG] = errors;
    handler_(VMR_JSON_PARSER_FAILED, document);
}

} // namespace orvantis
