#pragma once
// The setup web application: the pages (route group "view") at the root of
// the URL space and the JSON API (route group "api") under "/api", with
// cross-origin answers only for the setup site's own pages.

#include <cstddef>
#include <filesystem>
#include <memory>

#include "platform/http_server.hpp"
#include "service/setupweb/utils.hpp"
#include "setupweb/api.hpp"
#include "setupweb/view.hpp"

namespace setupweb::setupweb {

// Seconds a client has to send its whole request (and again to take the
// answer), and connections that may wait for a worker: slow clients hold a
// worker for the deadline at most, and beyond the queue a caller is answered
// 503 at once instead of never. No cap per address: every browser reaches
// the site through nginx, from 127.0.0.1, so such a cap would be shared by
// all of them; nginx hands on only whole requests, and the static rule sets
// let no other account but root connect.
inline constexpr double kRequestDeadline = 10;
inline constexpr std::size_t kQueueLimit = 64;

// Where the pages' templates are installed.
std::filesystem::path default_template_folder();

class Setupweb {
public:
    // Loads the pages, then the API (which sets up the uplinks' masquerading;
    // its failure fails the build), then mounts both on the application.
    explicit Setupweb(
        std::filesystem::path template_folder = default_template_folder(),
        service::setupweb::utils::Settings settings = service::setupweb::utils::Settings::from_environment());
    Setupweb(const Setupweb&) = delete;
    Setupweb& operator=(const Setupweb&) = delete;

    view::View view;
    api::Api api;
    platform::http_server::App app;
};

// The process's application object, built at the first call; a failed build
// raises and leaves nothing behind.
Setupweb& setupweb();

// Development mode: the application with debug mode on, served on every
// address, port 8081, until the process ends.
void run_development_server();

}  // namespace setupweb::setupweb
