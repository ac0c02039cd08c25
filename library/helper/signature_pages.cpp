/*
 * Walks a paged signature list of the configuration service and hands each entry to the caller's
 * add function. A walk starts at a given link, or else at the category's or the list's first page,
 * and then follows each page's next link once its origin has been checked. The store keeps the
 * link of the page to fetch next, and a failure marker when a page reached without a link fails.
 * Errors raised while a page is handled are logged and become the walk's end state.
 */
#include "library/helper/signature_pages.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/http.hpp"
#include "platform/json_text.hpp"

namespace library::helper::signature_pages {

namespace {

using platform::json_text::truthy;

json decoded(const json& value) {
    // Malformed text makes parse throw, which ends the walk through its catch block.
    return value.is_string() ? json::parse(value.get<std::string>()) : value;
}

// The link of the next page: `meta` / `links` / `next`, each a map or its
// JSON text; nothing on the last page.
std::optional<std::string> next_link(const json& page) {
    const auto meta = page.find("meta");
    // A missing or falsy member means there is no further page, while a truthy one of the wrong
    // type throws, so a damaged page is not taken for the last.
    if (meta == page.end() || !truthy(*meta)) return std::nullopt;
    const json meta_map = decoded(*meta);
    if (!meta_map.is_object()) throw std::invalid_argument("the page's meta is not a map");
    const auto links = meta_map.find("links");
    if (links == meta_map.end() || !truthy(*links)) return std::nullopt;
    const json links_map = decoded(*links);
    if (!links_map.is_object()) throw std::invalid_argument("the page's links are not a map");
    const auto next = links_map.find("next");
    if (next == links_map.end() || !truthy(*next)) return std::nullopt;
    if (!next->is_string()) throw std::invalid_argument("the next page's link is not a text");
    return next->get<std::string>();
}

// A link is followed only to the configuration service itself.
void check_link(api::Cloud& cloud, const std::string& link) {
    const auto origin = origin_of(link);
    // The test for an empty origin is needed because two empty optionals compare equal, which
    // would let an unreadable link through if the service URL had no origin either.
    if (!origin || origin != origin_of(cloud.service_url("config")))
        throw std::invalid_argument("the signature page's link leaves the configuration service: " + link);
}

json fetch_page(api::Cloud& cloud, const SignatureList& list, const std::optional<std::string>& link,
                const std::optional<std::string>& category) {
    json page;
    if (link) {
        check_link(cloud, *link);
        page = cloud.request({.endpoint = *link});
    } else if (category && !category->empty()) {
        page = cloud.request({.service = "config",
                              .endpoint = list.category_page +
                                          "?filter_category=" + platform::http::query_escape(*category) +
                                          "&limit=200&sort=created_at&page=1&order=ASC"});
    } else {
        page = cloud.request({.service = "config", .endpoint = list.first_page});
    }
    if (!page.is_object()) throw std::invalid_argument("the signature page is not a map");
    return page;
}

}  // namespace

std::optional<std::string> origin_of(const std::string& url) {
    const auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        return text;
    };
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos || scheme_end == 0) return std::nullopt;
    const std::string scheme = lower(url.substr(0, scheme_end));
    const auto rest = url.substr(scheme_end + 3);
    const std::string authority = lower(rest.substr(0, rest.find_first_of("/?#")));
    if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    std::string host = authority;
    std::string port;
    // A colon counts as the port separator only after a closing bracket: "[::1]:8080" splits into
    // "[::1]" and "8080", while the last colon of "[::1]" belongs to the address.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
    if (host.empty() || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    // At most five digits get here, so stol cannot overflow; it also drops leading zeros, so
    // "0443" becomes "443".
    return scheme + "://" + host + ":" + std::to_string(std::stol(port));
}

Walk walk(api::Cloud& cloud, database::kvlink::RedisClient& store, logger::Log& log,
          const SignatureList& list, std::optional<std::string> link,
          const std::optional<std::string>& category, const AddEntry& add) {
    Walk walk;
    // An empty link counts as none; otherwise check_link would refuse it.
    if (link && link->empty()) link.reset();
    const auto began = std::chrono::steady_clock::now();
    bool first = true;
    for (;;) {
        // Taken for each page and kept outside the try block, since the catch block chooses the
        // end state by it.
        const bool by_link = link.has_value();
        walk.by_link = by_link;
        try {
            // Tested only between pages, so a page under way is finished. After the first page
            // link is set, so reading it in the message is valid, and the walk ends as
            // linked_page_failed with that link still stored.
            if (!first && list.budget && std::chrono::steady_clock::now() - began > *list.budget)
                throw std::runtime_error("the signature pages took more than " +
                                         std::to_string(list.budget->count()) + " s; stopped before " +
                                         *link);
            const json page = fetch_page(cloud, list, link, category);
            const auto found = page.find("entries");
            if (found == page.end() || !truthy(*found)) {
                // A real but empty array on the first page still counts as a list; a missing or
                // null member does not.
                if (first && found != page.end() && found->is_array()) walk.listed = true;
                walk.end = Walk::End::empty_page;
                return walk;
            }
            const json entries = decoded(*found);
            if (!entries.is_array()) throw std::invalid_argument("the page's entries are not a list");
            if (first) walk.listed = true;
            first = false;
            // Checked before any entry is added: a page that cannot lead on
            // changes nothing.
            const auto next = next_link(page);
            // Checked here as well as in fetch_page, so a link that leads elsewhere is never
            // stored.
            if (next) check_link(cloud, *next);
            for (const auto& entry : entries) {
                // A refused entry is only counted and the walk goes on; if add throws, the page is
                // abandoned.
                if (add(entry)) {
                    ++walk.added;
                } else {
                    ++walk.failed;
                }
            }
            if (next) {
                // Stored only after the whole page has been handed over, so an error part-way
                // leaves the earlier link in place.
                store.connection().set(list.link_key, *next);
                link = next;
                continue;
            }
            auto markers = store.connection();
            // Only a completed walk clears both markers; an empty page returns earlier and leaves
            // them.
            markers.del({list.failed_key});
            markers.del({list.link_key});
            walk.end = Walk::End::last_page;
            return walk;
        } catch (const std::exception& error) {
            log.exception(error, list.definer);
            // The failure marker is set only for a page reached without a link. This write lies
            // outside the try block, so an error from the store here reaches the caller.
            if (by_link) {
                walk.end = Walk::End::linked_page_failed;
                return walk;
            }
            store.connection().set(list.failed_key, "1");
            walk.end = Walk::End::first_page_failed;
            return walk;
        }
    }
}

}  // namespace library::helper::signature_pages
