// The daemon's entry: builds the start-up framework's context and the application,
// answers "--version", installs the signal manager, takes the single-instance lock
// and runs the application in the foreground ("--debug") or as a daemon.
#include "myapp.hpp"

#include "boost/application/aspects/args.hpp"
#include "boost/application/aspects/limit_single_instance_default_behaviour.hpp"
#include "boost/application/aspects/path.hpp"
#include "boost/application/auto_handler.hpp"
#include "boost/application/common.hpp"
#include "boost/application/context.hpp"
#include "boost/application/server.hpp"
#include "boost/application/signal_manager.hpp"
#include "boost/application/single_instance_check.hpp"

#include <boost/make_shared.hpp>
#include <boost/uuid/string_generator.hpp>

#include <cstring>
#include <iostream>

namespace {

namespace app = boost::application;
typedef app::auto_handler<orvantis::update::myapp> application;

const int VERSION = 10014;
// Names the machine-wide single-instance lock; the same for every instance.
const char *const INSTANCE_ID = "{5C3E9A71-2B4D-4F86-A1E7-93D0B6C8F214}";

// Only a whole, case-sensitive match counts, so "--debug=1" does not turn debug on.
bool has_argument(int argc, char *argv[], const char *wanted)
{
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], wanted) == 0)
            return true;
    return false;
}

// Fills the context that the steps in run work from, so it has to be called before run. The
// already-running callback keeps a reference to instance, which must therefore outlive any check
// made through cxt.
void register_aspects(app::context &cxt, application &instance, int argc, char *argv[])
{
    cxt.insert<app::path>(boost::make_shared<app::path>());
    cxt.insert<app::args_<char>>(boost::make_shared<app::args_<char>>(argc, argv));
    // A lock aspect that is already in the context is kept, not replaced.
    if (!cxt.find<app::limit_single_instance>()) {
        const boost::uuids::uuid id = boost::uuids::string_generator()(INSTANCE_ID);
        cxt.insert<app::limit_single_instance>(
            boost::make_shared<app::limit_single_instance_default_behaviour>(
                id, [&instance]() { return instance.on_already_running(); }));
    }
}

// Both run modes take the same constructor arguments, so choosing a mode is only a matter of
// naming its type.
template <class Mode>
int run_in(application &instance, app::signal_manager &signals, app::context &cxt,
           boost::system::error_code &error)
{
    Mode mode(instance, signals, cxt, error);
    return mode.run();
}

// Signal manager, lock, run mode; the manager outlives the run mode.
int run(application &instance, bool debug, app::context &cxt, boost::system::error_code &error)
{
    // A failure here or in the lock check still returns 0; only error tells of it, and main prints
    // that.
    app::signal_manager signals(cxt, error);
    if (error)
        return 0;
    // The call on the left runs first, so error is read after the check has set it. A true result
    // without an error ends the program with 0 and no message from main.
    if (app::check_single_instance(cxt, error) || error)
        return 0;
    if (debug)
        return run_in<app::common>(instance, signals, cxt, error);
    return run_in<app::server>(instance, signals, cxt, error);
}

} // namespace

int main(int argc, char *argv[])
{
    app::context cxt;
    // Built on cxt, so cxt is declared first and destroyed last.
    application instance(cxt);
    register_aspects(cxt, instance, argc, argv);

    // Answered before run, so it takes no lock and also works beside a running daemon. The exit
    // status is 1.
    if (has_argument(argc, argv, "--version")) {
        std::cout << "Version is:" << VERSION << std::endl;
        return 1;
    }
    const bool debug = has_argument(argc, argv, "--debug");
    instance.set_debug(debug);

    boost::system::error_code error;
    const int result = run(instance, debug, cxt, error);
    if (error)
        std::cout << "[E] " << error.message() << " <" << error.value() << "> " << std::endl;
    return result;
}
