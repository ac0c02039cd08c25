/*
 * Reads the optional JSON settings for the signature mirror, starting from the defaults and
 * replacing each one only with a value that passes its check. The file is opened once, and its
 * type and owner are tested on that descriptor before anything is read, so the checks hold for the
 * very file whose text is used. An absent file is normal and leaves the defaults; one that is
 * there but unusable goes through refuse, which throws MirrorSettingsError.
 */
#include "library/helper/mirror.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "library/helper/product.hpp"
#include "library/helper/settings.hpp"
#include "platform/ipaddr.hpp"

namespace library::helper::mirror {

namespace {

using json = nlohmann::ordered_json;

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
    throw MirrorSettingsError("signature mirror settings " + path + ": " + why);
}

// The file's text; nothing when it does not exist. Links are never followed.
std::optional<std::string> read_root_file(const std::string& path) {
    // O_NOFOLLOW makes a link as the last path component fail with ELOOP. O_NONBLOCK keeps a FIFO
    // without a writer from blocking the open, so the type check below gets to reject it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) refuse(path, "is a symbolic link");
        refuse(path, std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        refuse(path, "is not a regular file");
    }
    if (st.st_uid != 0) {
        ::close(fd);
        refuse(path, "is not owned by root");
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, since close may overwrite errno.
            const int error = errno;
            ::close(fd);
            refuse(path, std::strerror(error));
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string member(const json& settings, const char* name, std::string fallback, const std::string& path,
                   bool (*valid)(const std::string&)) {
    // Only an absent member takes the fallback; a null or a number is refused. The type is tested
    // before get, which would otherwise throw the JSON library's own error.
    const auto found = settings.find(name);
    if (found == settings.end()) return fallback;
    if (!found->is_string() || !valid(found->get<std::string>()))
        refuse(path, std::string("`") + name + "` is not valid");
    return found->get<std::string>();
}

}  // namespace

bool is_mirror_host(const std::string& host) {
    return platform::ipaddr::is_host_name(host) || platform::ipaddr::address_of(host).has_value();
}

bool is_mirror_account(const std::string& account) {
    // A leading dash could be taken for an option on a command line.
    if (account.empty() || account.size() > 32 || account.front() == '-') return false;
    // Unsigned, because isalnum is undefined for negative char values.
    for (const unsigned char c : account)
        if (!std::isalnum(c) && c != '_' && c != '-') return false;
    return true;
}

SignatureMirror read_signature_mirror(const std::string& path) {
    SignatureMirror mirror{product::get_domain("mirror"), default_account};
    const auto text = read_root_file(path);
    if (!text) return mirror;
    const json settings = json::parse(*text, nullptr, false);
    if (settings.is_discarded() || !settings.is_object()) refuse(path, "is not a JSON object");
    mirror.host = member(settings, "host", mirror.host, path, is_mirror_host);
    mirror.account = member(settings, "account", mirror.account, path, is_mirror_account);
    return mirror;
}

SignatureMirror read_signature_mirror() {
    return read_signature_mirror(std::string(settings::Paths::System::signature_mirror));
}

}  // namespace library::helper::mirror
