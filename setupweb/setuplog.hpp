#pragma once
// The setup application's logger: one per process, writing "<section> |
// <message>" to the system log under the identifier "setup", and with its
// time and level to the site's own file (Paths::Logs::Files::setup_site_log).
//
// SingletonMetaclass is the single-instance rule behind it: the first
// construction of a class under the rule builds the instance (under one
// plain mutex shared by every such class) and every later construction hands
// that instance back, whatever arguments it is given. A constructor that
// fails stores nothing, so the next construction tries again. The
// constructor of a class under the rule must not construct another one: the
// mutex is held while it runs and is not recursive.

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>

#include "library/helper/syslogsink.hpp"
#include "platform/json_text.hpp"

namespace setupweb::setuplog {

class SingletonMetaclass {
public:
    // The process's one T, built from `args` when there is none yet. Arguments
    // T cannot be built from fail (std::invalid_argument) only when there is
    // no instance to hand back.
    template <class T, class... Args>
    static T& instance(Args&&... args) {
        std::function<std::shared_ptr<void>()> build = [&]() -> std::shared_ptr<void> {
            if constexpr (std::is_constructible_v<T, Args&&...>) {
                return std::make_shared<T>(std::forward<Args>(args)...);
            } else {
                throw std::invalid_argument("no constructor of " + std::string(typeid(T).name()) +
                                            " takes these arguments");
            }
        };
        return *static_cast<T*>(construct(std::type_index(typeid(T)), build));
    }

private:
    static void* construct(std::type_index key, const std::function<std::shared_ptr<void>()>& build);

    // Class -> its one instance; entries are added once and live as long as
    // the process (never destroyed, so threads still logging while the
    // process ends find their logger).
    static std::map<std::type_index, std::shared_ptr<void>>& _instances;
    static std::mutex& _lock;
};

namespace detail {
template <class T>
std::string text_of(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(value));
    } else if constexpr (std::is_same_v<T, nlohmann::ordered_json> || std::is_same_v<T, nlohmann::json>) {
        return value.is_string() ? value.template get<std::string>()
                                 : platform::json_text::compact(nlohmann::ordered_json(value));
    } else {
        std::ostringstream out;
        out << value;
        return out.str();
    }
}
}  // namespace detail

class LogHelper {
public:
    // Builds the syslog logger "setup" and reads the level; use get() (or
    // SingletonMetaclass::instance<LogHelper>()) for the process's one logger.
    LogHelper();

    static LogHelper& get() { return SingletonMetaclass::instance<LogHelper>(); }

    // Reads the level from the log settings again.
    void arrange_level();

    template <class M, class S>
    void debug(const M& message, const S& section) {
        log.debug(line(detail::text_of(message), detail::text_of(section)));
    }
    template <class M, class S>
    void info(const M& message, const S& section) {
        log.info(line(detail::text_of(message), detail::text_of(section)));
    }
    template <class M, class S>
    void warning(const M& message, const S& section) {
        log.warning(line(detail::text_of(message), detail::text_of(section)));
    }
    template <class M, class S>
    void error(const M& message, const S& section) {
        log.error(line(detail::text_of(message), detail::text_of(section)));
    }
    template <class M, class S>
    void critical(const M& message, const S& section) {
        log.critical(line(detail::text_of(message), detail::text_of(section)));
    }

    library::helper::syslogsink::Log log;

private:
    static std::string line(const std::string& message, const std::string& section) {
        return section + " | " + message;
    }
};

}  // namespace setupweb::setuplog
