// The node's identity, from the credential document of the pool "config".

#include "library/database/kvlink.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/helper_internal.hpp"
#include "platform/json_text.hpp"

namespace library::helper::helper {
namespace {

// Reads single members of the stored credential document and turns them into integers for the
// three public look-ups. A new client is opened on each call and nothing is cached here.
std::optional<long long> credential_member(const std::string& member) {
    const json value =
        library::database::kvlink::RedisClient("config").connection().json_get("credential", member);
    if (!platform::json_text::truthy(value)) return std::nullopt;
    if (value.is_number_integer()) return value.get<long long>();
    // Numbers may be stored as text. The conversion is not guarded here, so an exception it raises
    // reaches the caller.
    if (value.is_string()) return detail::decimal(value.get<std::string>());
    return std::nullopt;
}

}  // namespace

std::optional<long long> Helper::get_node_id() const {
    return credential_member("node_id");
}
std::optional<long long> Helper::get_site_id() const {
    return credential_member("site_id");
}
std::optional<long long> Helper::get_sdn_id() const {
    return credential_member("sdn_id");
}

}  // namespace library::helper::helper
