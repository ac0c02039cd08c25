/*
 * Joins the pages and the JSON API into one HTTP application, with its connection limits and CORS
 * check set before the mounts, and keeps the single instance that setupweb() hands out.
 */
#include "setupweb/setupweb.hpp"

#include <mutex>
#include <utility>

#include "library/helper/settings.hpp"

namespace setupweb::setupweb {

std::filesystem::path default_template_folder() {
    return std::filesystem::path(library::helper::settings::Paths::Templates::root);
}

Setupweb::Setupweb(std::filesystem::path template_folder, service::setupweb::utils::Settings settings)
    : view(std::move(template_folder)), api(std::move(settings)) {
    platform::http_server::ConnectionLimits limits;
    limits.request_deadline = kRequestDeadline;
    limits.queue_limit = kQueueLimit;
    app.limit(std::move(limits));
    app.enable_cors([this](const std::string& origin) { return api.utils.allowed_origin(origin); });
    app.mount(view.view, "");
    app.mount(api.api, "/api");
}

Setupweb& setupweb() {
    static std::mutex mutex;
    static std::unique_ptr<Setupweb> built;
    const std::lock_guard<std::mutex> lock(mutex);
    // The lock keeps two first callers from building twice; if the constructor throws, `built`
    // stays empty and the next call tries again.
    if (!built) built = std::make_unique<Setupweb>();
    return *built;
}

void run_development_server() {
    Setupweb& application = setupweb();
    application.app.debug(true);
    application.app.listen("0.0.0.0", 8081);
}

}  // namespace setupweb::setupweb
