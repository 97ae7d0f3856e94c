#pragma once

#include "boost/application/context.hpp"

#include <boost/function.hpp>

namespace boost {
namespace application {

// What a run mode runs: the context and the application's run function.
class application_impl {
public:
    typedef boost::function<int()> run_function;

    application_impl(const run_function &main, context &cxt) : context_(cxt), main_(main) {}
    virtual ~application_impl() {}
    application_impl(const application_impl &) = delete;
    application_impl &operator=(const application_impl &) = delete;

    // Calls the run function once and returns its result.
    int run() { return main_(); }
    context &get_context() { return context_; }

private:
    context &context_;
    run_function main_;
};

} // namespace application
} // namespace boost
