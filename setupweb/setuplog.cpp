#include "setupweb/setuplog.hpp"

namespace setupweb::setuplog {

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

LogHelper::LogHelper() : log("setup") {}

void LogHelper::arrange_level() {
    log.arrange_level();
}

}  // namespace setupweb::setuplog
