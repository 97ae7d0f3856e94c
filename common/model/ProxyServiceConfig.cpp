/*
 * Fills a proxy service from JSON in two ways that share one settings reader. from_json builds a
 * whole record, with its id, its domains and its users as plain names. load_with_users updates an
 * existing object, leaves its id and domains alone and matches each user name against the ralms
 * the caller already holds. The system domain is kept apart from the domains cache, so writing and
 * status changes handle it separately.
 */
#include "model/ProxyServiceConfig.hpp"

#include "json/JsonUtil.hpp"
#include "log/Logger.hpp"
#include "model/JsonFieldReader.hpp"
#include "model/RecordListReader.hpp"
#include "util/EndpointUtil.hpp"

#include <boost/make_shared.hpp>

namespace orvantis {

namespace {

// The settings that both readers take: "type", the required "name" and "localPort",
// "localAddr" (default "127.0.0.1") and "disabled".
bool read_service_settings(JsonFieldReader& reader, ProxyServiceConfig& service)
{
    service.type = reader.get_int("type");
    // Settings are stored as they are read: a refusal here has already changed type, and one at
    // "localPort" has changed name too.
    if (!reader.require("name", "No name key!"))
        return false;
    service.name = reader.get_string("name");
    if (!reader.require("localPort", "No localPort key!"))
        return false;
    service.localPort = reader.get_int("localPort");
    service.localAddr = reader.has("localAddr") ? reader.get_string("localAddr") : "127.0.0.1";
    service.disabled = reader.get_int("disabled");
    return reader.ok();
}

} // namespace

bool ProxyServiceConfig::from_json(const Json::Value& object, ProxyServiceConfig& service)
{
    JsonFieldReader reader(object);
    if (!reader.require("id", "No id key!"))
        return false;
    service.id = reader.get_int("id");
    if (!reader.ok())
        return false;
    // A present "id" can still be 0, which is refused because id is the key under which
    // proxy_services_from_json stores the record.
    if (service.id == 0) {
        log_error("No id value!");
        return false;
    }
    if (!read_service_settings(reader, service))
        return false;
    // users is a set, so a name listed twice is kept once. Nothing is cleared first; names already
    // in the record stay.
    if (!reader.read_elements("users", [&service](const Json::Value& user) {
            service.users.insert(json_as_string(user));
        }))
        return false;
    // The count is ignored on purpose of the result: a domain that does not read is skipped and
    // does not fail the service.
    domains_from_json(reader.array_member("domains"), service.domains);
    // The JSON gives only a name here, so the record is built by hand and marked as system; its
    // ofurl and status keep their defaults.
    if (reader.has("sysdomain")) {
        service.sysdomain = boost::make_shared<ProxyDomain>();
        service.sysdomain->name = reader.get_string("sysdomain");
        service.sysdomain->system = true;
    }
    // This member and "status" are read only when present, so an absent one leaves the value the
    // record already has.
    if (reader.has("serviceport"))
        service.serviceport = reader.get_int("serviceport");
    if (reader.has("status"))
        service.status = reader.get_int("status");
    return reader.ok();
}

bool ProxyServiceConfig::load_with_users(const Json::Value& object,
                                         const ProxyServiceRalmCache& known)
{
    JsonFieldReader reader(object);
    // Runs before the clearing below, so a refusal here keeps the old users and ralms, although
    // some settings may already be new.
    if (!read_service_settings(reader, *this))
        return false;
    users.clear();
    ralms.clear();
    // An unknown name does not fail the load: if "users" lists ann and bob and known holds only
    // ann, the service ends with ann alone and bob is logged.
    return reader.read_elements("users", [this, &known](const Json::Value& element) {
        const std::string user = json_as_string(element);
        const boost::shared_ptr<ProxyServiceRalm> ralm = known.find(user);
        if (!ralm) {
            log_error("Service add user ralm failed due to not found:", user);
            return;
        }
        // The pointer is shared with known, not a copy of the ralm, so a change to that record
        // shows in both places.
        ralms.put(ralm->username, ralm);
        users.insert(user);
    });
}

Json::Value ProxyServiceConfig::to_json() const
{
    Json::Value object(Json::objectValue);
    object["id"] = id;
    object["type"] = type;
    object["name"] = name;
    object["localPort"] = localPort;
    object["localAddr"] = localAddr;
    object["disabled"] = disabled;
    // Assigning an array value first makes a service without domains write an empty array instead
    // of null; the same holds for "users" below.
    Json::Value& domain_list = object["domains"] = Json::Value(Json::arrayValue);
    for (const ProxyDomainCache::entry_type& domain : domains)
        if (domain.second)
            domain_list.append(domain.second->to_json());
    Json::Value& user_list = object["users"] = Json::Value(Json::arrayValue);
    for (const std::string& user : users)
        user_list.append(user);
    // Without a system domain the key is left out, so from_json does not create one when it reads
    // the result.
    if (sysdomain)
        object["sysdomain"] = sysdomain->name;
    object["serviceport"] = serviceport;
    object["status"] = status;
    return object;
}

void ProxyServiceConfig::set_domains_status(int domain_status)
{
    if (sysdomain)
        sysdomain->status = domain_status;
    // The qualified name is needed: inside this method the plain name finds the member function,
    // which takes only one argument.
    orvantis::set_domains_status(domains, domain_status);
}

boost::asio::ip::udp::endpoint ProxyServiceConfig::local_endpoint() const
{
    return make_endpoint(localAddr, localPort);
}

int proxy_services_from_json(const Json::Value& array, ProxyServiceConfigCache& cache)
{
    return records_from_json(array, cache, &ProxyServiceConfig::id,
                             "Extend the limit services limit:");
}

} // namespace orvantis
