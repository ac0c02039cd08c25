// The interface tables, the pollers of the host's interface list, and the
// regenerations the interface classes call after a change.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "library/network/network_internal.hpp"
#include "platform/json_text.hpp"
#include "platform/template.hpp"

namespace library::network::network {
namespace {

// Guards `observer` and is held only while it is copied or swapped, not while the observer runs.
std::mutex observer_mutex;
RegenerationObserver observer;

// Seconds as the caller gave them: 5, 0.5.
std::string seconds_text(double seconds) {
    // Whole values print without a fraction: 5.0 gives "5", while 0.5 goes to format_double. The
    // 1e15 bound keeps huge or infinite values away from the cast to long long, which could not
    // hold them.
    if (std::floor(seconds) == seconds && std::fabs(seconds) < 1e15)
        return std::to_string(static_cast<long long>(seconds));
    return platform::json_text::format_double(seconds);
}

// The real clock behind the two-argument waits. The three-argument overloads take another
// PollClock, so a wait can run without real time passing.
class SystemClock : public PollClock {
public:
    double now() override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
    void sleep(double seconds) override {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
};

}  // namespace

namespace detail {

std::filesystem::path network_template(std::string_view name) {
    return platform::templates::find(std::string(library::helper::settings::Paths::Assets::network), name);
}

json round_trip(const json& data) {
    return json::parse(platform::json_text::compact(data));
}

void report_regeneration(const std::string& name, const json& arguments) {
    // The observer is copied under the lock and called after its release. An observer that calls
    // set_regeneration_observer would otherwise lock the same non-recursive mutex twice and hang.
    RegenerationObserver current;
    {
        std::lock_guard lock(observer_mutex);
        current = observer;
    }
    if (current) current(name, arguments);
}

}  // namespace detail

// The swap leaves the former observer in the parameter, which is returned so that the caller can
// put it back later. An empty function turns reporting off.
RegenerationObserver set_regeneration_observer(RegenerationObserver replacement) {
    std::lock_guard lock(observer_mutex);
    std::swap(observer, replacement);
    return replacement;
}

json get_interfaces_info(const json& filter) {
    if (!platform::json_text::truthy(filter)) return detail::query("SELECT * FROM `network_interfaces`");
    // A single type name becomes a list of one, so both forms of filter pass their values to the
    // query in the same way.
    const json types = filter.is_string() ? json::array({filter}) : filter;
    if (!types.is_array())
        throw std::invalid_argument("an interface filter is a type name or a list of them, not a " +
                                    std::string(filter.type_name()));
    if (types.size() == 1)
        return detail::query("SELECT * FROM `network_interfaces` WHERE `type` = %s", types);
    // One placeholder for each type: three types give "%s, %s, %s". Only these marks enter the SQL
    // text; the type names travel separately as arguments.
    std::string marks;
    for (std::size_t i = 0; i < types.size(); ++i) marks += i == 0 ? "%s" : ", %s";
    return detail::query("SELECT * FROM `network_interfaces` WHERE `type` IN (" + marks + ")", types);
}

// Link-layer entries only list the name.
std::map<std::string, std::vector<std::string>> interface_addresses() {
    std::map<std::string, std::vector<std::string>> table;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) throw std::runtime_error("cannot read the host's interfaces");
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) continue;
        // The entry is created before the address is looked at, so an interface without an address
        // is listed with an empty vector. interface_listed depends on this. An interface with
        // several addresses appears several times in the list, and its texts gather here in that
        // order.
        auto& addresses = table[entry->ifa_name];
        if (entry->ifa_addr == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = "";
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
            addresses.emplace_back(text);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
            addresses.emplace_back(text);
        }
    }
    // The names and address texts have been copied into the table by now, so nothing returned
    // points into the freed list.
    freeifaddrs(list);
    return table;
}

PollClock& system_clock() {
    static SystemClock clock;
    return clock;
}

bool interface_listed(const std::string& interface) {
    return interface_addresses().count(interface) != 0;
}

bool wait_for_online(const std::string& interface, double timeout) {
    return wait_for_online(interface, timeout, system_clock());
}

bool wait_for_online(const std::string& interface, double timeout, PollClock& clock) {
    const double start = clock.now();
    while (clock.now() < start + timeout) {
        const auto table = interface_addresses();
        const auto found = table.find(interface);
        // Being listed is not enough: an interface that exists but has no IPv4 or IPv6 address yet
        // is still waited for.
        if (found != table.end() && !found->second.empty() && !found->second.front().empty()) return true;
        clock.sleep(1);
    }
    Log(detail::worker_tag())
        .warn(interface + " could not go online in " + seconds_text(timeout) + " sec",
              "Network.wait_for_online");
    return false;
}

bool wait_for_down(const std::string& interface, double timeout) {
    return wait_for_down(interface, timeout, system_clock());
}

// Down means that the name has left the host's interface list; an interface that merely lost its
// addresses still counts as present. If the list cannot be read, the exception passes through and
// is not taken for down.
bool wait_for_down(const std::string& interface, double timeout, PollClock& clock) {
    const double start = clock.now();
    while (clock.now() < start + timeout) {
        if (!interface_listed(interface)) return true;
        clock.sleep(1);
    }
    Log(detail::worker_tag())
        .warn(interface + " could not go down in " + seconds_text(timeout) + " sec", "Network.wait_for_down");
    return false;
}

}  // namespace library::network::network
