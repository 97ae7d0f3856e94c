/*
 * Gives the base class's virtual destructor its one out-of-line definition.
 */
#include "exchange/Commands.hpp"

namespace orvantis {

Commands::~Commands() = default;

} // namespace orvantis
