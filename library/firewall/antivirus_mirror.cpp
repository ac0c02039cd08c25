// The signature mirror update: rsync over ssh from the mirror's database
// folder into the engine's signature folder, then the daemon's reload.

#include <string>

#include "library/firewall/antivirus.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/mirror.hpp"
#include "platform/process.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace library::firewall::antivirus {

namespace {

constexpr const char* kErrorDefiner = "Error updating AV signatures.";
constexpr const char* kUpdateDefiner = "AV SIGNATURE UPDATE";
constexpr const char* kRemoteFolder = "/var/db/clamav/";
constexpr const char* kStatistics = "Number of regular files transferred:";
// The mirror's host key must be the one recorded for it in the known-hosts
// file; without a terminal ssh never asks, so a missing or changed key fails.
constexpr const char* kRemoteShell =
    "ssh -i /etc/ssh/sig-db-rsync-key -p 889 -o StrictHostKeyChecking=yes -o BatchMode=yes";

using platform::process::shell_quote;

std::string transfer_command(const helper::mirror::SignatureMirror& mirror, const std::string& folder) {
    // An IPv6 address is bracketed so that its colons are not read as the
    // end of the host.
    const std::string host =
        mirror.host.find(':') != std::string::npos ? "[" + mirror.host + "]" : mirror.host;
    return "rsync --timeout=30 --progress -ivtz --exclude " + shell_quote("*.conf") + " --stats -e " +
           shell_quote(kRemoteShell) + " --recursive --delete " +
           shell_quote(mirror.account + "@" + host + ":" + kRemoteFolder) + " " + shell_quote(folder) +
           " 2>&1";
}

// The count of the first statistics line; 0 without one. rsync groups the
// digits ("1,200"), so the commas go before the number is read.
long long transferred_files(const std::string& output) {
    std::size_t start = 0;
    while (start <= output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        if (line.find(kStatistics) != std::string::npos) {
            std::string count = line.substr(line.rfind(": ") + 2);
            std::erase(count, ',');
            std::size_t used = 0;
            const long long value = std::stoll(count, &used);
            if (count.find_first_not_of(" \t\r", used) != std::string::npos)
                throw std::invalid_argument("the transfer count is not a whole number: " + count);
            return value;
        }
        start = end + 1;
    }
    return 0;
}

}  // namespace

json Clamav::update_signatures(json& kwargs) {
    using helper::helper::Helper;
    try {
        const auto mirror = helper::mirror::read_signature_mirror(mirror_settings_file);
        const auto run = Helper::run_process(transfer_command(mirror, rules_dir), 35);
        if (!run.successful) {
            // The run's error text: empty, as standard error is joined to the
            // output, or the runner's own text after a time-out.
            log.error(run.error.value_or(""), kErrorDefiner);
            return false;
        }
        if (transferred_files(run.output.value_or("")) <= 0) {
            log.info("Signatures are up to date.", kUpdateDefiner);
            return true;
        }
        log.info("Signature files updated. Reloading Antivirus.", kUpdateDefiner);
        Helper::run_process("chown -R clamav:clamav " + shell_quote(rules_dir));
        return send_reload(kwargs);
    } catch (const std::exception& error) {
        log.exception(error, kErrorDefiner);
        return false;
    }
}

}  // namespace library::firewall::antivirus
