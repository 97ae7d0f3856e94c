// The five routes of the management interface, and the restart of a program with a new
// service.
#include "management/HttpConnection.hpp"

#include "Update.hpp"
#include "UpdateService.hpp"
#include "http/QueryString.hpp"
#include "items/UpdateConfigure.hpp"
#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "log/StatusCodes.hpp"
#include "management/HttpConnectionBoard.hpp"
#include "management/HttpRequestContext.hpp"

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

namespace orvantis {
namespace update {

namespace {

const char PATH_CHECK_UPDATE_CONFIG[] = "/checkUpdateConfig";
const char PATH_QUERY_UPDATE_STATUS[] = "/queryUpdateStatus";
const char PATH_CHECK_UPDATE[] = "/checkUpdate";
const char PATH_UPDATE_NOW[] = "/updateNow";
const char PATH_RESTART_SERVICE[] = "/restartService";

// Restarting an item of these two kinds takes a user check; user_allowed lets the others through.
const int SID_CLIENT = 1;
const int SID_TERMINAL = 2;
// The kinds of item whose restart is started two seconds after the reply.
bool restarted_later(int sid)
{
    return sid == 4 || sid == 5;
}

const int DEFERRED_RESTART_SECONDS = 2;

} // namespace

// Splits the query from the path, gathers the parameters of query and body into one list, checks
// the callback name and routes. For "/checkUpdate?sid=4" the path becomes "/checkUpdate" and
// "sid=4" is parsed as parameters.
void http_connection::handle_request()
{
    boost::system::error_code ignored;
    // The time-out covers only the arrival of the request; a route may wait much longer for its
    // result before it replies.
    request_timer_.cancel(ignored);
    // The context holds this connection, so a callback that captures the context keeps both alive
    // until the reply.
    const http_request_context_ptr context =
        boost::make_shared<http_request_context>(shared_from_this());
    context->path_ = request_.url();
    if (context->path_.empty()) {
        log_lines().log(LOG_ERROR, "Empty uri request.");
        context->send_reply(false, VMR_DATA_INVALID);
        return;
    }
    const std::size_t question = context->path_.find('?');
    if (question != std::string::npos) {
        parse_query_string(context->path_.substr(question + 1), context->params_);
        context->path_.erase(question);
    }
    // Body parameters join those of the query, so the routes need not know which way the sender
    // passed them.
    parse_query_string(request_.body(), context->params_);
    context->get_param("callback", context->callback_);
    if (!context->callback_.empty() && !is_valid_callback_name(context->callback_)) {
        log_lines().log(LOG_ERROR, "Wrong callback name:", outside(context->callback_));
        // Emptied before the reply, since send_reply would otherwise wrap the refusal in the very
        // name just rejected.
        context->callback_.clear();
        context->send_reply(false, VMR_DATA_INVALID);
        return;
    }
    route(context);
}

// Paths are compared whole but without regard to case. The two queries reply at once; the other
// routes may return with the reply still owed by a callback that holds the context. A path that
// matches none is refused.
void http_connection::route(const http_request_context_ptr& context)
{
    const std::string& path = context->path_;
    if (equals_ignoring_case(path, PATH_CHECK_UPDATE_CONFIG)) {
        const AutoUpdateServicePtr service = context->find_update_service();
        if (!service) {
            context->send_reply(false, VMR_NO_UPDATE_CONFIGURE);
            return;
        }
        context->reply_["state"] = service->state();
        context->reply_["guard"] = service->item()->guard;
        context->send_reply(true, VMR_CMD_EXEC_OK);
    } else if (equals_ignoring_case(path, PATH_QUERY_UPDATE_STATUS)) {
        const AutoUpdateServicePtr service = context->find_update_service();
        // "state" is set in both cases, so a sender that reads only this field still learns that
        // no service is registered.
        context->reply_["state"] = service ? service->state() : VMR_NO_UPDATE_CONFIGURE;
        if (service)
            context->send_reply(true, VMR_CMD_EXEC_OK);
        else
            context->send_reply(false, VMR_NO_UPDATE_CONFIGURE);
    } else if (equals_ignoring_case(path, PATH_CHECK_UPDATE)) {
        check_update(context);
    } else if (equals_ignoring_case(path, PATH_UPDATE_NOW)) {
        update_now(context);
    } else if (equals_ignoring_case(path, PATH_RESTART_SERVICE)) {
        restart_service(context);
    } else {
        log_lines().log(LOG_ERROR, "Wrong path used:", outside(path));
        context->send_reply(false, VMR_SERVICE_ACCESS_DENY);
    }
}

// An empty result means that the refusal has been sent, so the caller just returns.
// VMR_CMD_EXEC_OK doubles as the idle state; a service in another state has that state sent as the
// error code.
AutoUpdateServicePtr http_connection::idle_service(const http_request_context_ptr& context)
{
    const AutoUpdateServicePtr service = context->find_update_service();
    if (!service) {
        context->send_reply(false, VMR_NO_UPDATE_CONFIGURE);
        return AutoUpdateServicePtr();
    }
    if (service->state() != VMR_CMD_EXEC_OK) {
        context->send_reply(false, service->state());
        return AutoUpdateServicePtr();
    }
    return service;
}

void http_connection::check_update(const http_request_context_ptr& context)
{
    const AutoUpdateServicePtr service = idle_service(context);
    if (!service)
        return;
    // The return value tells only whether the check was sent. If it was, the reply is left to the
    // callback; if not, the code is replied below.
    const int sent = service->check_version([context](int code, const ExchangeCommandPtr& answer) {
        on_check_update_result(context, code, answer);
    });
    if (sent != VMR_CMD_EXEC_OK)
        context->send_reply(false, sent);
}

void http_connection::on_check_update_result(const http_request_context_ptr& context, int code,
                                             const ExchangeCommandPtr& answer)
{
    // Two results are checked in turn: that of the exchange, then the one inside the answer. The
    // answer is touched only when the exchange succeeded, and the version is read only when both
    // did.
    if (code == VMR_CMD_EXEC_OK)
        code = answer->result();
    if (code != VMR_CMD_EXEC_OK) {
        context->log(LOG_ERROR, "update_callback result failed:", get_status_message(code));
        context->send_reply(false, code);
        return;
    }
    context->reply_["newVersion"] = latest_version(*answer);
    context->send_reply(true, VMR_CMD_EXEC_OK);
}

void http_connection::update_now(const http_request_context_ptr& context)
{
    const AutoUpdateServicePtr service = idle_service(context);
    if (!service)
        return;
    // The service holds its callback: the callback holds the service only weakly.
    boost::weak_ptr<AutoUpdateService> weak = service;
    // As with check_version, a refusal comes back as the return value and is replied here, while
    // an accepted update replies through the callback.
    const int asked = service->manu_update_now(
        [context, weak](int code) {
            // A service that is gone has no callback left to empty, so the code is replied
            // directly.
            if (AutoUpdateServicePtr held = weak.lock())
                on_update_state(context, held, code);
            else
                context->send_reply(code == VMR_CMD_EXEC_OK, code);
        },
        RequestOrigin::management);
    if (asked != VMR_CMD_EXEC_OK)
        context->send_reply(false, asked);
}

// The first state reported settles the request: the callback is removed, then the code is sent, as
// a success only when it is VMR_CMD_EXEC_OK.
void http_connection::on_update_state(const http_request_context_ptr& context,
                                      const AutoUpdateServicePtr& service, int code)
{
    // Emptying the callback releases its copy of the context: keep one meanwhile.
    const http_request_context_ptr keep = context;
    service->set_state_callback(AutoUpdateService::StateCallback());
    // Goes through keep because context may refer to the capture that was just destroyed with the
    // callback.
    keep->send_reply(code == VMR_CMD_EXEC_OK, code);
}

void http_connection::on_restart_state(const http_request_context_ptr& context,
                                       const AutoUpdateServicePtr& service, int code)
{
    on_update_state(context, service, code);
}

// After the item, user and busy checks a restart takes one of three ways. Without a service it
// begins at once. For sid 4 or 5 the reply is sent first and the restart follows by timer.
// Otherwise the old service is stopped first, and the reply waits for the new service's state.
void http_connection::restart_service(const http_request_context_ptr& context)
{
    const AutoUpdateItemPtr item = context->find_update_item();
    if (!item) {
        log_lines().log(LOG_ERROR, "Wrong restart service request,can NOT find update item.");
        context->send_reply(false, VMR_DATA_INVALID);
        return;
    }
    if (!user_allowed(context, item))
        return;
    const AutoUpdateServicePtr service = get_update_service()->find_service(item->id);
    if (!restart_allowed(context, item, service))
        return;
    if (!service) {
        restart_service_task(context, item);
        return;
    }
    // Only the id is carried across the wait, because the configured item may be gone or replaced
    // by then.
    const int id = item->id;
    // Marked before either wait is set up, so that a second request meanwhile is refused with
    // VMR_SV_ST_RESTARTING. continue_restart takes the mark away again.
    board_->begin_restart(id);
    boost::shared_ptr<http_connection> self = shared_from_this();
    if (restarted_later(item->sid)) {
        get_update()->execute_later(DEFERRED_RESTART_SECONDS,
                                    [self, context, id] { self->continue_restart(context, id); });
        // This success says only that the restart was accepted. What continue_restart replies
        // later is not written, since a connection writes only its first reply.
        context->send_reply(true, VMR_CMD_EXEC_OK);
        return;
    }
    // Here nothing has been replied yet: the sender hears the outcome of the restart. The code of
    // the stop is not looked at, so the restart goes on whatever it is.
    service->stop_service_and_wait(
        [self, context, id](int) { self->continue_restart(context, id); },
        RequestOrigin::management);
}

// The address's limit is consulted before the credentials, and only failed checks are recorded
// against it. On false the refusal has been sent already.
bool http_connection::user_allowed(const http_request_context_ptr& context,
                                   const AutoUpdateItemPtr& item)
{
    if (item->sid != SID_CLIENT && item->sid != SID_TERMINAL)
        return true; // other kinds need no credentials
    UserCheckLimit& checks = board_->user_checks();
    bool warn = false;
    if (!checks.allows(peer_, warn)) {
        // Not compared at all: guessing goes no faster than the limit.
        if (warn)
            log_lines().log(
                LOG_WARNING,
                "Too many failed user checks,refuse the address for a while:", peer_.to_string());
        context->send_reply(false, VMR_USER_AUTHENTICATED_FAILED);
        return false;
    }
    if (item->sid == SID_CLIENT ? context->validate_client_user()
                                : context->validate_terminal_user())
        return true;
    // Whatever made the validation false counts as a failure of the address, including a
    // config.ini or user file that is missing.
    checks.failed(peer_);
    log_lines().log(LOG_ERROR, item->sid == SID_CLIENT
                                   ? "Start client failed due to wrong password or username."
                                   : "Start terminal failed due to wrong password or username.");
    context->send_reply(false, VMR_USER_AUTHENTICATED_FAILED);
    return false;
}

// The service may be empty, in which case only the pending mark can refuse.
bool http_connection::restart_allowed(const http_request_context_ptr& context,
                                      const AutoUpdateItemPtr& item,
                                      const AutoUpdateServicePtr& service)
{
    int refusal = VMR_CMD_EXEC_OK;
    // The mark is tested first: during the two seconds before a deferred start the old service may
    // still be idle, and its state alone would let a second restart in.
    if (board_->restart_pending(item->id))
        refusal = VMR_SV_ST_RESTARTING;
    else if (service && service->busy())
        refusal = service->state();
    if (refusal == VMR_CMD_EXEC_OK)
        return true;
    log_lines().log(LOG_WARNING, "Restart refused,the item is busy:", get_status_message(refusal));
    context->send_reply(false, refusal);
    return false;
}

// The mark is removed before the lookup so that the way out for a missing item clears it too. Left
// set, it would have later restarts of this id refused as already pending.
void http_connection::continue_restart(const http_request_context_ptr& context, int id)
{
    board_->end_restart(id);
    const AutoUpdateItemPtr item = get_update_configure()->find_item(id);
    if (!item) {
        log_lines().log(LOG_ERROR, "Wrong restart service request,can NOT find update item.");
        context->send_reply(false, VMR_DATA_INVALID);
        return;
    }
    restart_service_task(context, item);
}

// Gives the item a new service and starts its program. Nothing is replied here; the reply comes
// from the state callback.
void http_connection::restart_service_task(const http_request_context_ptr& context,
                                           const AutoUpdateItemPtr& item)
{
    UpdateService* update_service = get_update_service();
    const AutoUpdateServicePtr service = update_service->create_service(item);
    boost::weak_ptr<AutoUpdateService> weak = service;
    // Set before the service is started, so that its first state finds the callback. As in
    // update_now, the service is captured weakly, or it would hold itself alive through its own
    // callback.
    service->set_state_callback([context, weak](int code) {
        if (AutoUpdateServicePtr held = weak.lock())
            on_restart_state(context, held, code);
        else
            context->send_reply(code == VMR_CMD_EXEC_OK, code);
    });
    // Added before the start, so that requests arriving while the program comes up find this
    // service and its state.
    update_service->add_service(service);
    service->get_host_service_executable(service->restart_polls());
}

} // namespace update
} // namespace orvantis
