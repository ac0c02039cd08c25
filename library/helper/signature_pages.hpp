#pragma once
// The walk of the cloud's signature list, page by page, that the antivirus
// and the intrusion-prevention rebuilds share: the first page from the
// configuration service (of one category when given), each later page by
// the link its predecessor gave (only to the configuration service itself),
// and the two markers in the configuration store: the link of the page to
// fetch next, and the flag set when a first page failed.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "library/database/kvlink.hpp"
#include "library/helper/api.hpp"
#include "library/helper/logger.hpp"

namespace library::helper::signature_pages {

using json = nlohmann::ordered_json;

// What tells one signature list from the other.
struct SignatureList {
    std::string first_page;     // endpoint of the whole list's first page
    std::string category_page;  // endpoint before "?filter_category=" for one category
    std::string link_key;       // the stored link of the page to fetch next
    std::string failed_key;     // set to 1 when a first page failed
    std::string definer;        // the walk's error lines
    // How long pages may be requested after the first; none: no bound.
    std::optional<std::chrono::seconds> budget;
};

struct Walk {
    enum class End {
        last_page,           // every page handled: both markers cleared
        empty_page,          // a page without entries ended the walk
        first_page_failed,   // the flag was set
        linked_page_failed,  // a page reached by a link failed: its link stays stored
    };
    End end = End::empty_page;
    bool listed = false;   // the first page carried an `entries` list (maybe empty)
    bool by_link = false;  // the last page requested was reached by a link
    int added = 0;         // entries put in force
    int failed = 0;        // entries refused or not put in force (logged)

    bool completed() const { return end == End::last_page || end == End::empty_page; }
};

// Puts one entry in force: true when it is; false when it was refused or
// could not be written (the callee logs why). Raising fails the page.
using AddEntry = std::function<bool(const json& entry)>;

// Walks from `link` (a full link of the configuration service) or from the
// first page, handing every entry to `add`. A page that is no map, whose
// `entries` is no list, whose `meta` or `links` is no map, or whose next
// link leaves the configuration service fails before any of its entries is
// added; each failure is logged with the list's definer.
Walk walk(api::Cloud& cloud, database::kvlink::RedisClient& store, logger::Log& log,
          const SignatureList& list, std::optional<std::string> link,
          const std::optional<std::string>& category, const AddEntry& add);

// "scheme://host:port" of a URL (lower case, the scheme's port when none is
// given); nothing for a URL without scheme or host, or with user data.
std::optional<std::string> origin_of(const std::string& url);

}  // namespace library::helper::signature_pages
