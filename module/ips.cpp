#include "module/ips.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "library/helper/settings.hpp"

namespace module::ips {

namespace fs = std::filesystem;
using library::helper::settings::Paths;
using library::ips::ips::IPS;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kDefiner = "gardal.resynchronise";
constexpr const char* kLinkKey = "ips_update_link";
// Written into the hidden folder once every category file is in it: from
// then on the files in the rule folder are the rebuild's, not the old ones.
constexpr const char* kAllMoved = ".all-moved";

// A file the engine loads as a category, as a rebuild writes them; the main
// and the local rule files are none.
bool is_category_file(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    const std::string suffix = ".rules";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    if (name == "local.rules" || name == "suricata.rules") return false;
    std::error_code ignored;
    return entry.is_regular_file(ignored) && !entry.is_symlink(ignored);
}

std::vector<fs::path> category_files(const std::string& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (is_category_file(entry)) found.push_back(entry.path());
    return found;
}

// An exclusive flock on a lock file, held while the object lives.
class FileLock {
public:
    FileLock(const std::string& path, bool wait) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
        int status;
        do {
            status = ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB));
        } while (status != 0 && errno == EINTR);
        if (status != 0) {
            if (errno != EWOULDBLOCK)
                throw std::system_error(errno, std::generic_category(), "cannot lock " + path);
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

void move(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(),
                                "cannot move " + from.string() + " to " + to.string());
}

}  // namespace

Gardal::Gardal()
    : make_ips([] { return std::make_unique<IPS>(); }),
      rule_folder(Paths::System::suricata_rules_dir),
      log_(std::string(Paths::Logs::Tags::worker)) {
    try {
        std::error_code ignored;
        if (!fs::is_directory(set_aside_folder(), ignored) && !fs::is_directory(discarded_folder(), ignored))
            return;
        // A run that still holds the lock is alive: its files stay aside.
        const FileLock lock(set_aside_lock(), false);
        if (!lock.held()) return;
        put_back_set_aside();
        fs::remove_all(discarded_folder());
    } catch (const std::exception& error) {
        log_.error(std::string("Category files left aside could not be put back: ") + error.what(), kDefiner);
    }
}

IPS& Gardal::ips() {
    if (!ips_) ips_ = make_ips();
    return *ips_;
}

bool Gardal::reload_skipped() {
    return ips().lock_held_elsewhere();
}

std::optional<bool> Gardal::start() {
    return ips().start();
}

std::optional<bool> Gardal::stop() {
    return ips().stop();
}

std::optional<bool> Gardal::restart() {
    return ips().restart();
}

std::optional<bool> Gardal::rebuild() {
    return ips().remake_configuration();
}

std::optional<bool> Gardal::add_signatures() {
    return resynchronise();
}

std::optional<bool> Gardal::remove_signatures() {
    return resynchronise();
}

std::optional<bool> Gardal::rebuild_signatures(bool recovery) {
    auto& control = ips();
    std::optional<std::string> link;
    if (recovery) {
        const json stored = control.config_rc.connection().get(kLinkKey);
        if (stored.is_string() && !stored.get<std::string>().empty()) link = stored.get<std::string>();
    }
    const auto result = control.rebuild_signatures(link);
    if (control.last_rebuild().first_page_failed) return false;
    return result;
}

std::optional<bool> Gardal::update_signatures() {
    return ips().update_signatures();
}

// Called with the lock held. Without the mark every file in the hidden
// folder is an old one and the rule folder holds the rest of the old ones;
// with it, the rule folder holds what the interrupted rebuild wrote.
void Gardal::put_back_set_aside() {
    const fs::path aside = set_aside_folder();
    std::error_code ignored;
    if (!fs::is_directory(aside, ignored)) return;
    if (fs::exists(aside / kAllMoved, ignored)) {
        for (const auto& path : category_files(rule_folder)) fs::remove(path);
        // Now the rule folder holds no category file: should this run be
        // killed while it moves the files back, the next one moves the rest.
        fs::remove(aside / kAllMoved);
    }
    for (const auto& entry : fs::directory_iterator(aside)) {
        if (entry.path().filename() == kAllMoved) continue;
        move(entry.path(), fs::path(rule_folder) / entry.path().filename());
    }
    fs::remove_all(aside);
}

// Called with the lock held, once the rebuild's files are the ones in force.
// The hidden folder is renamed before its files are deleted, so that a run
// killed while deleting leaves nothing that would be put back.
void Gardal::discard_set_aside() {
    fs::remove_all(discarded_folder());
    move(set_aside_folder(), discarded_folder());
    fs::remove_all(discarded_folder());
}

std::optional<bool> Gardal::resynchronise() {
    auto& control = ips();
    const FileLock lock(set_aside_lock(), true);
    // A killed run's files first, so that they are what is set aside now.
    put_back_set_aside();
    fs::remove_all(discarded_folder());
    const fs::path aside = set_aside_folder();
    fs::create_directory(aside);
    ::chmod(aside.c_str(), 0700);
    for (const auto& path : category_files(rule_folder)) move(path, aside / path.filename());
    {
        const int fd = ::open((aside / kAllMoved).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            const int error = errno;
            put_back_set_aside();
            throw std::system_error(error, std::generic_category(), "cannot mark the set-aside files");
        }
        ::close(fd);
    }
    // The listing starts again from the folder: a category the cloud dropped
    // is no longer loaded.
    control.rule_files.clear();

    std::optional<bool> result;
    try {
        result = control.rebuild_signatures();
    } catch (const std::exception& error) {
        log_.exception(error, kDefiner);
    }
    // Only a whole list replaces the files in force: a page without an
    // `entries` list says nothing about which categories are gone, and a
    // signature that was not written would be missing from then on. An entry
    // the node refuses is left out, as the rebuild leaves it out: it would be
    // refused again by every later run, and putting the old files back for
    // it would hold back every other change of the list for good. A list of
    // which every entry is refused says no more than a page without
    // `entries`: it would leave the engine without a signature.
    const auto& outcome = control.last_rebuild();
    const int not_written = outcome.failed - outcome.refused;
    const bool whole = outcome.completed && !outcome.first_page_failed && outcome.listed && not_written == 0;
    const bool none_taken = outcome.refused > 0 && outcome.added == 0;
    if (whole && !none_taken) {
        discard_set_aside();
        if (outcome.remade) return result;
        return control.remake_configuration();
    }
    if (whole)
        log_.error(
            "None of the " + std::to_string(outcome.refused) +
                " signatures of the cloud's list can be taken; the category files in force are put back",
            kDefiner);
    else if (outcome.completed && outcome.listed)
        log_.error(
            std::to_string(not_written) +
                " signatures of the cloud's list could not be written; the category files in force are "
                "put back",
            kDefiner);
    else
        log_.error(
            "The signature list could not be had from the cloud; the category files in force are put back",
            kDefiner);
    put_back_set_aside();
    control.rule_files.clear();
    try {
        control.remake_configuration();
    } catch (const std::exception& error) {
        log_.exception(error, kDefiner);
    }
    return false;
}

}  // namespace module::ips
