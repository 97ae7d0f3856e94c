#pragma once

#include "log/Logger.hpp"
#include "model/BoundedCache.hpp"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <json/value.h>

namespace orvantis {

// Reads each element of array into a new record with Record::from_json and puts every
// record that reads into cache under its key field. Unless full_text is null, a put into
// a cache that is already full logs full_text and the limit as an ERROR first (the oldest
// entry is then evicted). The count of records put; 0 when array is not an array.
template <class Key, class Record>
int records_from_json(const Json::Value& array, BoundedCache<Key, boost::shared_ptr<Record>>& cache,
                      Key Record::*key, const char* full_text)
{
    if (!array.isArray())
        return 0;
    int count = 0;
    for (const Json::Value& element : array) {
        const boost::shared_ptr<Record> record = boost::make_shared<Record>();
        if (!Record::from_json(element, *record))
            continue;
        if (full_text && cache.size() >= cache.limit())
            log_error(full_text, cache.limit());
        cache.put((*record).*key, record);
        ++count;
    }
    return count;
}

} // namespace orvantis
