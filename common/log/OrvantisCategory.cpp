/*
 * Ties status codes to Boost's error codes: make_error_code pairs a number with the single
 * category object, whose message looks the text up through get_status_message.
 */
#include "log/OrvantisCategory.hpp"

#include "log/StatusCodes.hpp"

namespace orvantis {

namespace {
const orvantis_category the_category;
}

const char* orvantis_category::name() const noexcept { return "orvantis"; }

std::string orvantis_category::message(int code) const { return get_status_message(code); }

const boost::system::error_category& get_orvantis_category() noexcept { return the_category; }

boost::system::error_code make_error_code(int code) noexcept
{
    return boost::system::error_code(code, the_category);
}

} // namespace orvantis
