// The ClamAV control object: settings file, service control under the
// shared lock, the c-icap reload and the squidclamav configuration file.

#include "library/firewall/antivirus.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "library/firewall/antivirus_internal.hpp"
#include "library/firewall/helpers/common_shared.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"
#include "platform/template.hpp"

namespace library::firewall::antivirus {

using helper::helper::Helper;
using helper::settings::Paths;

namespace {

constexpr const char* kTemplate = "squidclamav.conf.template";
constexpr const char* kReloadWord = "squidclamav:cfgreload";

// The whitelist entries as the whitelist file holds them, one a line.
json whitelist_from_file() {
    // A path that is_own_regular_file refuses gives an empty list, not an error. Blank lines are
    // skipped, and a last line without a line break still counts.
    json entries = json::array();
    const std::string path(Paths::Configurations::antivirus_whitelist);
    if (!helpers::common::shared::is_own_regular_file(path)) return entries;
    std::istringstream lines(helpers::common::shared::read_whole(path));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) entries.push_back(line);
    return entries;
}

}  // namespace

// Members are built in the order the class declares them. `service_lock` takes its connection pool
// from `default_kvlink`, so that client has to stay declared before the lock.
Clamav::Clamav()
    : log(std::string(Paths::Logs::Tags::worker)),
      configuration(),
      cloud(),
      config_kvlink("config"),
      settings_file(Paths::Configurations::antivirus),
      default_kvlink("default"),
      service_lock(default_kvlink.connection().pool(), lock_name, lock_expiry, lock_wait) {}

json Clamav::get_settings() {
    json settings = json::object();
    if (std::filesystem::is_regular_file(settings_file)) {
        const std::string text = helpers::common::shared::read_whole(settings_file);
        try {
            // A parse that throws assigns nothing, so after the logged error the empty map from
            // above is returned.
            settings = json::parse(text);
        } catch (const json::parse_error& error) {
            log.error(std::string("Failed reading av settings: ") + error.what(), log_definer);
        }
    } else {
        log.error("Can not found av settings file: " + settings_file, log_definer);
    }
    return settings;
}

json Clamav::is_enabled() {
    const json settings = get_settings();
    if (settings.empty() || !settings.is_object()) return true;
    json active = settings.value("active", json(true));
    // Without this step the text "false" would count as true, being a non-empty text. Decoded, it
    // becomes the boolean false. The setting may still be another kind of value, such as 0, which
    // is why check_service tests it with truthy.
    if (active.is_string()) active = json::parse(active.get<std::string>());
    return active;
}

bool Clamav::is_running() {
    return Helper::run_process("systemctl is-active --quiet clamav-daemon").successful;
}

// Runs `steps` while holding the service lock and turns an exception into a logged, empty result.
// An empty result thus has two causes, and `lock_missed` tells them apart: true when the lock was
// not obtained, false after an error. `steps` must not call start, stop or restart, which take the
// same lock.
template <typename Steps>
std::optional<bool> Clamav::under_lock(const char* error_prefix, Steps steps) {
    std::optional<bool> result;
    lock_missed = false;
    try {
        if (service_lock.acquire())
            result = steps();
        else
            lock_missed = true;
    } catch (const std::exception& error) {
        log.error(error_prefix + std::string(error.what()), log_definer);
        result.reset();
    }
    // Stands outside the first try so that the lock is also given back after `steps` threw. It is
    // skipped when the lock was never obtained.
    if (service_lock.held()) {
        try {
            service_lock.release();
        } catch (const std::exception& error) {
            // The lock then ends by its expiry.
            log.error("Error occured releasing the AV lock. Err: " + std::string(error.what()), log_definer);
        }
    }
    return result;
}

// `log_output` chooses which stream of the failed command is logged, its standard output or its
// error output. `failure_definer` goes to the log in the place of the usual definer.
bool Clamav::run_service_command(const std::string& command, double timeout, const char* failure_definer,
                                 bool log_output) {
    const auto process = Helper::run_process(command, timeout);
    if (process.successful) return true;
    log.error((log_output ? process.output : process.error).value_or(""), failure_definer);
    return false;
}

std::optional<bool> Clamav::start() {
    return under_lock("Error occured starting AV service. Err: ", [this] {
        // Asked again under the lock, since another process may have started the daemon during the
        // wait. A daemon that already runs counts as success.
        if (is_running()) return true;
        return run_service_command("systemctl start clamav-daemon", 30, "Failed to start AV.", false);
    });
}

std::optional<bool> Clamav::stop() {
    return under_lock("Error occured stoping AV service. Err: ", [this] {
        if (!is_running()) return true;
        return run_service_command("service clamav-daemon stop", 30, "Failed to stop AV.", true);
    });
}

std::optional<bool> Clamav::restart() {
    return under_lock("Error occured restarting AV service. Err: ", [this] {
        // A daemon that was down and starts needs no restart; a failed start
        // is not logged, the restart that follows decides.
        if (!is_running() && Helper::run_process("systemctl start clamav-daemon").successful) return true;
        if (!run_service_command("systemctl restart clamav-daemon", 10, "Failed to restart AV.", false))
            return false;
        reload_icap();
        return true;
    });
}

// A daemon that is down is started instead, as a start reads the signatures anyway. The state is
// therefore checked before the lock is taken, because start takes that lock itself.
std::optional<bool> Clamav::reload() {
    constexpr const char* prefix = "Error occured reloading AV service. Err: ";
    bool running = false;
    lock_missed = false;
    // This check runs outside under_lock and needs its own catch to keep the rule that errors give
    // an empty result.
    try {
        running = is_running();
    } catch (const std::exception& error) {
        log.error(prefix + std::string(error.what()), log_definer);
        return std::nullopt;
    }
    if (!running) {
        // start takes and frees the lock itself; its result is the reload's.
        const auto started = start();
        reload_icap();
        return started;
    }
    return under_lock(prefix, [this] {
        if (!run_service_command("service clamav-daemon force-reload", 10, "Failed to reload AV.", false))
            return false;
        reload_icap();
        return true;
    });
}

// Compares the setting with the state of the daemon. Enabled but down leads to restart, disabled
// but running to stop, and their result is passed on, empty when the lock was missed. When both
// agree, no lock is taken and the answer is true.
std::optional<bool> Clamav::check_service(const std::string& /*service_name*/) {
    const bool enabled = platform::json_text::truthy(is_enabled());
    const bool running = is_running();
    if (enabled && running) {
        log.debug("AV service is already running", log_definer);
        return true;
    }
    if (enabled) {
        log.error("AV service is restarting", log_definer);
        return restart();
    }
    if (running) {
        log.error("AV service is stoping", log_definer);
        return stop();
    }
    log.debug("AV service is already stoped", log_definer);
    return true;
}

void Clamav::reload_icap(const std::string& control_file) {
    struct stat st {};
    // A regular file at this path would be opened and written to like a FIFO, so its type is
    // checked before the open.
    if (::lstat(control_file.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    // Without a reader the open fails at once (ENXIO) instead of waiting.
    const int fd = ::open(control_file.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    // The path may have come to name something else between the check and the open, so the opened
    // descriptor is checked again.
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
        const std::string word(kReloadWord);
        // The 21 bytes are far below the size up to which a FIFO write is atomic, so the word
        // never arrives in part. A full FIFO makes the write fail, and the request is then
        // dropped.
        [[maybe_unused]] const auto written = ::write(fd, word.data(), word.size());
    }
    ::close(fd);
}

// Collects the values for the template: the fields of `configuration`, overridden by the stored
// size, with the whitelist and the WAN address added.
json Clamav::template_data() const {
    json data = configuration.fields();
    // The size as the last save stored it: the save may have run in another
    // process than this object's.
    json stored = database::kvlink::RedisClient("config").connection().execute_command(
        {"JSON.GET", "clamav", "max_fs"});
    // With nothing stored, the size this object was built with stays. Otherwise both values are
    // replaced together to keep them matching: a stored 5 gives 5 * 1024 = 5120, a stored 0 gives
    // 500000.
    if (!stored.is_null()) {
        data["max_size_in_kb"] = stored;
        data["max_file_size"] = max_file_size_of(stored);
    }
    if (data["file_types"].empty()) data["file_types"] = whitelist_from_file();
    // Checked whether the entries came from this object or from the file. One bad entry stops the
    // whole rendering, so the file in force stays as it is.
    for (const auto& entry : data["file_types"])
        if (!is_clean_entry(entry))
            throw SettingsError("an antivirus whitelist entry is not a text on one line");
    const auto wan_ip = Helper::get_app_usable_ip();
    data["wan_ip"] = wan_ip ? json(*wan_ip) : json(nullptr);
    return data;
}

void Clamav::write_configuration() {
    const json data = template_data();
    platform::templates::Options options;
    options.strict = true;
    // Values are not rewritten to fit: one with a control character, such as a line break that
    // would begin a new directive, is refused.
    options.escape = platform::templates::refuse_control_characters;
    const auto file = platform::templates::find(std::string(Paths::Assets::firewall), kTemplate);
    const std::string text = platform::templates::render_file(file, data, options);
    platform::apply::replace_file(std::string(Paths::System::clamav), text, 0644);
}

// The backup has to come first, or it would hold the new file. Its result is not looked at, so a
// failed copy reported as false does not stop the writing. c-icap is not told here; that takes a
// reload or reload_icap.
void Clamav::generate_configuration() {
    backup();
    write_configuration();
}

bool Clamav::backup() {
    return helpers::common::shared::copy_regular_file(std::string(Paths::System::clamav),
                                                      std::string(Paths::System::clamav_backup));
}

// Only puts the file back. The running service learns of it with the next reload.
bool Clamav::restore() {
    const std::string saved = std::string(Paths::System::backup) + "squidclamav.conf.backup";
    return helpers::common::shared::copy_regular_file(saved, std::string(Paths::System::clamav));
}

}  // namespace library::firewall::antivirus
