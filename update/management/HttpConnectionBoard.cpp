/*
 * Keeps the totals that limits on new connections are measured by; every opening needs one closing
 * with the same address.
 */
#include "management/HttpConnectionBoard.hpp"

namespace orvantis {
namespace update {

std::size_t HttpConnectionBoard::open_from(const Address& address) const
{
    const auto found = open_by_address_.find(address);
    return found == open_by_address_.end() ? 0 : found->second;
}

void HttpConnectionBoard::connection_opened(const Address& address)
{
    ++open_;
    ++open_by_address_[address];
}

void HttpConnectionBoard::connection_closed(const Address& address)
{
    --open_;
    const auto found = open_by_address_.find(address);
    // Erasing at zero keeps the map from growing with every address ever seen.
    if (found != open_by_address_.end() && --found->second == 0)
        open_by_address_.erase(found);
}

} // namespace update
} // namespace orvantis
