#include "setupweb/setuplog.hpp"

#include <filesystem>

#include "library/helper/settings.hpp"

namespace setupweb::setuplog {
namespace {

// The site's file: past 1 MB it is moved aside, four generations kept.
constexpr std::uint64_t kSiteLogBytes = 1'000'000;
constexpr int kSiteLogBackups = 4;

}  // namespace

std::map<std::type_index, std::shared_ptr<void>>& SingletonMetaclass::_instances =
    *new std::map<std::type_index, std::shared_ptr<void>>;
std::mutex& SingletonMetaclass::_lock = *new std::mutex;

void* SingletonMetaclass::construct(std::type_index key,
                                    const std::function<std::shared_ptr<void>()>& build) {
    void* found = nullptr;
    {
        const std::lock_guard<std::mutex> guard(_lock);
        auto entry = _instances.find(key);
        // A failing build leaves the map as it was; the guard releases the
        // lock on that path too.
        if (entry == _instances.end()) entry = _instances.emplace(key, build()).first;
        found = entry->second.get();
    }
    return found;
}

LogHelper::LogHelper() : log("setup") {
    // The same lines to the site's own file, which its Logs page shows; a
    // file that cannot be opened leaves the system log alone.
    namespace logging = platform::logging;
    const std::string path(library::helper::settings::Paths::Logs::Files::setup_site_log);
    try {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        auto file = std::make_shared<logging::RotatingFileHandler>(path, kSiteLogBytes, kSiteLogBackups);
        file->set_formatter(
            std::make_shared<const logging::Formatter>("%(asctime)s | %(levelname)s | %(message)s"));
        log.logger().add_handler(std::move(file));
    } catch (const std::exception&) {
    }
}

void LogHelper::arrange_level() {
    log.arrange_level();
}

}  // namespace setupweb::setuplog
