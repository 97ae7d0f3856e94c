#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace orvantis {

// The family's error category over the status codes; it has no state.
class orvantis_category : public boost::system::error_category {
public:
    constexpr orvantis_category() noexcept = default;

    // "orvantis".
    const char* name() const noexcept override;
    // The user text of the status code.
    std::string message(int code) const override;
};

// The one instance of the category, constant-initialised before main.
const boost::system::error_category& get_orvantis_category() noexcept;

// An error code of that status code in the family's category.
boost::system::error_code make_error_code(int code) noexcept;

} // namespace orvantis
