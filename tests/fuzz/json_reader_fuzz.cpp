// Fuzzes the readers of JSON that others write: a registration's item text.
// An item that reads must come back the same through its JSON form.
#include "json/JsonUtil.hpp"
#include "model/AutoUpdateItem.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    orvantis::AutoUpdateItem item;
    if (orvantis::parse_update_item(text, item)) {
        orvantis::AutoUpdateItem back;
        if (!orvantis::AutoUpdateItem::from_json(item.to_json(), back) ||
            orvantis::json_to_string(back.to_json()) != orvantis::json_to_string(item.to_json()))
            std::abort();
    }
    return 0;
}
