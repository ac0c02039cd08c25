// The proxy control: service commands, the configuration test, backup,
// restore and the apply with rollback; and the proxy CA renewal.

#include "library/firewall/squid.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "library/firewall/antivirus.hpp"
#include "library/firewall/helpers/common_shared.hpp"
#include "library/firewall/helpers/files.hpp"
#include "library/helper/api.hpp"
#include "library/helper/errors.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "library/system/settings.hpp"
#include "platform/apply.hpp"
#include "platform/process.hpp"

namespace library::firewall::squid {

namespace fs = std::filesystem;
using helper::helper::Helper;
using helper::settings::Paths;
namespace shared = helpers::common::shared;

namespace {

constexpr const char* kIsActive = "systemctl is-active --quiet squid";
constexpr const char* kStart = "service squid start";
constexpr const char* kStop = "service squid stop";
constexpr const char* kRestart = "service squid restart";
constexpr const char* kParse = "squid -k parse";
// How long the search for the running SSL-exemption helpers may take.
constexpr double kSearchTimeout = 10;

constexpr const char* kExpiring = "Certificate will expire";
constexpr const char* kProxyGroup = "proxy";

// Whether process `pid` runs the program squid (also after an upgrade
// replaced the file it was started from): a pid file left behind by a squid
// that ended may name an unrelated process by now.
bool runs_squid(pid_t pid) {
    std::error_code failed;
    std::string program = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", failed).string();
    if (failed) return false;
    constexpr std::string_view kReplaced = " (deleted)";
    if (program.size() > kReplaced.size() && program.ends_with(kReplaced))
        program.resize(program.size() - kReplaced.size());
    return fs::path(program).filename() == "squid";
}

// Owner root, group proxy (when the host has one), nobody else.
void restrict_to_proxy(const std::string& path, mode_t mode) {
    if (const struct group* proxy = ::getgrnam(kProxyGroup)) {
        [[maybe_unused]] const int ignored = ::chown(path.c_str(), 0, proxy->gr_gid);
    }
    ::chmod(path.c_str(), mode);
}

}  // namespace

Squid::Squid()
    : proxy_helper_rc("proxy_helper"),
      objcache(),
      antivirus(std::make_unique<antivirus::Clamav>()),
      log(std::string(Paths::Logs::Tags::worker)),
      service_urls(system::settings::Settings().get_service_urls()) {}

Squid::~Squid() = default;

bool Squid::start() {
    if (antivirus_state) antivirus->start();
    if (Helper::run_process(kIsActive).successful) {
        log.info("Squid is active", "library.firewall.squid.start");
        return true;
    }
    const auto process = Helper::run_process(kStart);
    if (process.successful) {
        log.info("Squid started successfully", "library.firewall.squid.start");
        return true;
    }
    log.error(process.error.value_or(""), "Squid.start");
    return false;
}

bool Squid::stop() {
    antivirus->stop();
    if (!Helper::run_process(kIsActive).successful) {
        log.info("Squid is not active", "library.firewall.squid.stop");
        return true;
    }
    const auto process = Helper::run_process(kStop);
    if (process.successful) {
        log.info("Squid stopped successfully", "library.firewall.squid.stop");
        return true;
    }
    log.error(process.error.value_or(""), "Squid.stop");
    return false;
}

bool Squid::restart() {
    if (antivirus_state) antivirus->restart();
    const auto process = Helper::run_process(kRestart);
    if (process.successful) return true;
    log.error(process.error.value_or(""), "Squid.restart");
    return false;
}

bool Squid::reload() {
    // The pid file is read as one process id and signalled directly, so a
    // file holding "-1" or several words cannot signal other processes; and
    // only a process that runs squid gets the signal, which would end most
    // other programs.
    bool signalled = false;
    std::error_code ignored;
    if (fs::is_regular_file(pid_file, ignored)) {
        std::string text;
        try {
            text = shared::read_whole(pid_file);
        } catch (const std::system_error&) {
        }
        if (const auto pid = shared::process_id(text); pid && runs_squid(*pid))
            signalled = ::kill(*pid, SIGHUP) == 0;
    }
    if (signalled) return true;
    log.error("Squid cannot reload.So squid restarted", "Squid.reload");
    return restart();
}

void Squid::stop_ext_acl_blackist() {
    shared::signal_running_copies(ssl_helper_name, SIGKILL, kSearchTimeout);
}

bool Squid::test_configuration() {
    return Helper::run_process(kParse).successful;
}

bool Squid::backup() {
    return shared::copy_regular_file(std::string(Paths::System::squid),
                                     std::string(Paths::System::squid_backup));
}

bool Squid::restore() {
    return shared::copy_regular_file(std::string(Paths::System::backup) + "squid.conf.backup",
                                     std::string(Paths::System::squid));
}

bool Squid::apply_config() {
    // The answer is whether squid runs with the new file: a reload that
    // fell back to a restart that failed leaves nothing listening.
    if (test_configuration()) return reload();
    // The rejected file is kept (a copy that cannot be kept is logged and
    // costs nothing of the rollback). squid is told to read the file again
    // only when the backup is back: a reload with the rejected file could
    // stop it.
    const auto copy_error = helpers::files::keep_failed_and_restore(
        {{std::string(Paths::System::squid), failed_file}},
        [this] {
            if (restore()) reload();
        },
        0600);
    if (copy_error) {
        try {
            std::rethrow_exception(copy_error);
        } catch (const std::exception& failure) {
            log.error(std::string("the rejected file was not kept: ") + failure.what(), "Squid.apply_config");
        }
    }
    throw helper::errors::ErrorText("l_squid001", "Squid configuration file bungled");
}

// --- Certificate

Certificate::Certificate()
    : current_pem_file(Paths::System::squid_pem),
      new_pem_file(Paths::System::squid_pem_new),
      log(std::string(Paths::Logs::Tags::cron)),
      activation_script(Paths::Scripts::squid_activate_new_ca) {}

bool Certificate::renewal_check() {
    log.info("Checking for certificate expiery.", "CERTIFICATE CHECK");
    if (_has_new_ca()) {
        if (_check_ca_expired(current_pem_file, _get_expire_check_inseconds(replace_check)))
            return activate_new_ca();
        return false;
    }
    if (!_check_ca_expired(current_pem_file, _get_expire_check_inseconds(expire_check))) return false;
    if (fetch_new_ca()) return activate_new_ca();
    log.info("failed to fetch new_ca", "CERTIFICATE CHECK");
    return false;
}

bool Certificate::fetch_new_ca() {
    log.info("Fetching new CA from cloud", "CERTIFICATE FETCH");
    if (!fs::is_directory(certificate_folder)) {
        Helper::run_process(std::string("mkdir -p ") + certificate_folder);
        // The folder holds the CA's key: the proxy's group may read it,
        // nobody else.
        if (fs::is_directory(certificate_folder)) restrict_to_proxy(certificate_folder, 0750);
    }
    helper::api::Cloud cloud;
    const json answer = cloud.request({.service = "config", .endpoint = "/keys/proxy"});
    if (answer.is_object() && !answer.empty()) {
        const auto found = answer.find("proxy.ca");
        if (found != answer.end() && found->is_string() && !found->get<std::string>().empty()) {
            platform::apply::replace_file(new_pem_file, found->get<std::string>(), 0600);
            return true;
        }
        log.info("proxy_ca not found", "CERTIFICATE FETCH");
        return false;
    }
    log.info("response failed", "CERTIFICATE FETCH");
    return false;
}

bool Certificate::activate_new_ca() {
    std::error_code ignored;
    if (!fs::exists(fs::symlink_status(new_pem_file, ignored))) {
        log.error("NEW CA NOT FOUND. PLEASE CREATE NEW CA FIRST", "Squid.Certificate.activate_new_ca");
        return false;
    }
    const auto process =
        Helper::run_process(platform::process::shell_quote(activation_script), activation_timeout);
    if (process.successful) return true;
    log.error(process.error.value_or(""), "Squid.Certificate_avtivate_new");
    return false;
}

bool Certificate::_has_new_ca() const {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(new_pem_file, ignored));
}

long long Certificate::_get_expire_check_inseconds(long long expirecheckday) {
    return expirecheckday * 86400;
}

bool Certificate::_check_ca_expired(const std::string& pempath, long long seconds) {
    std::error_code ignored;
    if (!fs::exists(fs::symlink_status(pempath, ignored))) return true;
    const auto process = Helper::run_process("openssl x509 -checkend " + std::to_string(seconds) +
                                             " -noout -in " + platform::process::shell_quote(pempath));
    if (process.successful) return process.output.value_or("").find(kExpiring) != std::string::npos;
    // Expiring within the window, or a CA openssl cannot read (or a check
    // that did not end): squid cannot bump with such a CA either, so it is
    // renewed.
    return true;
}

}  // namespace library::firewall::squid
