#pragma once
// The setup site's pages: the route group "view" (mounted at the root of the
// URL space by the application) with the four pages, each rendered from its
// template with the one value `url`, and the route "/_nuxt/<path:filename>"
// that serves the pages' assets from templates/_nuxt under the parent of the
// process's working folder.
//
// No route asks for a sign-in. An error in a handler writes the route's
// warning line and "Exception: <error>" (section "View"), and the request is
// answered 500 by the server.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/http_server.hpp"
#include "setupweb/setuplog.hpp"

namespace setupweb::view {

using platform::http_server::Reply;
using platform::http_server::Request;
using platform::http_server::RouteGroup;

// Raised by a handler that logged its failure: the server answers 500.
class NoAnswer : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The route group with its handlers; templates are read from
// `template_folder` ("index.html", "login/index.html", ...).
class View {
public:
    explicit View(std::filesystem::path template_folder);
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    RouteGroup view;
    const std::filesystem::path template_folder;
    setuplog::LogHelper& log;

    Reply home(const Request& request);
    Reply login(const Request& request);
    Reply logs(const Request& request);
    Reply settings(const Request& request);
    // `filename`: the path after "/_nuxt/".
    Reply serve_static(const std::string& filename);

    // The template `name` (a plain name or "folder/name") rendered with the
    // one value `url`, HTML-escaped.
    std::string render(const std::string& name, const std::string& url) const;
};

// The folder of the assets: <parent of the working folder>/templates/_nuxt.
std::filesystem::path asset_folder();

// The file `filename` inside `folder`: std::runtime_error for a name that is
// absolute, climbs out of the folder (".." parts, links leading out) or
// names no regular file.
std::filesystem::path safe_join(const std::filesystem::path& folder, const std::string& filename);

// The content type of an asset by its name.
std::string content_type(const std::filesystem::path& file);

}  // namespace setupweb::view
