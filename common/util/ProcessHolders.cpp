// The process-wide holders, defined together in this one file so that their order
// at exit is certain: objects of one file are destroyed in reverse order of
// definition, so the Update (and everything it owns) goes while the Logger still
// exists, and the Logger's closing counts come last.
#include "log/Logger.hpp"

namespace orvantis {
namespace update {
class Update;
}
} // namespace orvantis

boost::shared_ptr<Logger> global_logger;

namespace orvantis {
namespace update {
boost::shared_ptr<Update> global_update;
}
} // namespace orvantis
