// The address sets' lock, the generation of their file, its load and the
// rollback.

#include "library/firewall/ipset.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "library/firewall/helpers/files.hpp"
#include "library/firewall/ipset_internal.hpp"
#include "library/helper/errors.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"
#include "platform/value_checks.hpp"

namespace library::firewall::ipset {

using library::helper::settings::Paths;
using platform::json_text::truthy;
namespace fs = std::filesystem;
namespace ip = platform::ipaddr;

namespace {

constexpr const char* failed_copy = "/tmp/ipset.fail";

// How many locks this thread holds (the object's, or a static call's), so a
// static call made under the object's lock does not wait on itself.
thread_local int held_locks = 0;

}  // namespace

struct Ipset::Lock {
    int fd = -1;

    Lock() {
        const std::string path = std::string(Paths::System::ipset) + ".lock";
        fs::create_directories(fs::path(path).parent_path());
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            ::close(fd);
            throw std::system_error(saved, std::generic_category(), "cannot lock " + path);
        }
        ++held_locks;
    }
    ~Lock() {
        --held_locks;
        ::close(fd);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

Ipset::Ipset() : configuration(nullptr), log(std::string(Paths::Logs::Tags::worker)) {}

Ipset::~Ipset() = default;

namespace {

// The "add" lines of one set's members, one block without its last line
// break, in a list of one; an empty list for a set without members. The
// template writes the block as one value, not a value per member.
json member_lines(const std::string& set, const json& members, bool values_of_map) {
    std::string block;
    const std::string prefix = "add " + set + " ";
    const auto add = [&](const json& member) {
        if (!block.empty()) block += '\n';
        block += prefix;
        block += member.is_string() ? member.get_ref<const std::string&>() : member.dump();
    };
    if (values_of_map && members.is_object()) {
        for (const auto& [key, member] : members.get_ref<const json::object_t&>()) add(member);
    } else if (members.is_array()) {
        for (const json& member : members) add(member);
    }
    json out = json::array();
    if (!block.empty()) out.push_back(std::move(block));
    return out;
}

// id -> members as a list of {key, members} with each set's lines prepared.
json keyed_lines(const json& sets, const char* prefix) {
    json out = json::array();
    if (!sets.is_object()) return out;
    for (const auto& [id, members] : sets.get_ref<const json::object_t&>())
        out.push_back(json{{"key", id}, {"members", member_lines(prefix + id, members, false)}});
    return out;
}

}  // namespace

std::string Ipset::render(const json& checked) {
    const fs::path file = platform::templates::find(std::string(Paths::Assets::firewall), "ipset.template");
    json data = json::object();
    for (const auto& [name, value] : checked.get_ref<const json::object_t&>()) {
        if (name == "users") {
            data[name] = keyed_lines(value, "u_");
        } else if (name == "groups") {
            data[name] = keyed_lines(value, "g_");
        } else if (name == "tags") {
            data[name] = keyed_lines(value, "t_");
        } else if (name == "devices" && value.is_object()) {
            json devices = json::object();
            for (const auto& [kind, members] : value.get_ref<const json::object_t&>())
                devices[kind] = kind == "active" ? member_lines("active", members, true) : members;
            data[name] = std::move(devices);
        } else {
            data[name] = value;
        }
    }
    platform::templates::Options options;
    options.strict = true;
    return platform::templates::render_file(file, data, options);
}

void Ipset::write_configuration(const json& configuration) {
    const fs::path target{std::string(Paths::System::ipset)};
    helper::logger::Log log(std::string(Paths::Logs::Tags::worker));
    const std::string text = render(checked_data(configuration, log));
    platform::apply::replace_file(target, text, 0644);
}

void Ipset::generate_configuration() {
    if (!lock_) lock_ = std::make_unique<Lock>();
    backup();
    write_configuration(template_data());
}

bool Ipset::apply_config() {
    std::unique_ptr<Lock> for_call;
    if (held_locks == 0) for_call = std::make_unique<Lock>();
    const load::Outcome load = load::swap_in(std::string(Paths::System::ipset));
    if (load.loaded) return true;
    log.error(load.error, "ipset.applyconfig");
    // The failed file is kept as /tmp/ipset.fail, never written through a
    // link put in its place; a copy that cannot be kept does not cost the
    // rollback.
    const auto copy_error = helpers::files::keep_failed_and_restore(
        {{std::string(Paths::System::ipset), failed_copy}}, [] { restore(); }, 0600);
    if (copy_error) {
        try {
            std::rethrow_exception(copy_error);
        } catch (const std::exception& failure) {
            log.error(std::string("the rejected file was not kept: ") + failure.what(), "ipset.applyconfig");
        }
    }
    throw helper::errors::ErrorText("l_ipset001", load.error);
}

bool Ipset::restore() {
    std::unique_ptr<Lock> for_call;
    if (held_locks == 0) for_call = std::make_unique<Lock>();
    if (!helpers::files::backup_copy(std::string(Paths::System::ipset_backup),
                                     std::string(Paths::System::ipset)))
        return false;
    // The backup's sets replace those of the generation that is rolled back
    // (sets it does not make are emptied), never empty meanwhile.
    return load::swap_in(std::string(Paths::System::ipset)).loaded;
}

bool Ipset::backup() {
    std::unique_ptr<Lock> for_call;
    if (held_locks == 0) for_call = std::make_unique<Lock>();
    return helpers::files::backup_copy(std::string(Paths::System::ipset),
                                       std::string(Paths::System::ipset_backup));
}

int Ipset::destroy_stale_sets() {
    std::unique_ptr<Lock> for_call;
    if (held_locks == 0) for_call = std::make_unique<Lock>();
    std::error_code missing;
    if (!fs::exists(std::string(Paths::System::ipset), missing)) return 0;
    return load::destroy_unmade(std::string(Paths::System::ipset));
}

}  // namespace library::firewall::ipset
