#include "service/setupweb/password.hpp"

#include <crypt.h>
#include <sys/random.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/apply.hpp"
#include "platform/json_text.hpp"

namespace service::setupweb::utils {

namespace fs = std::filesystem;

namespace detail {

void random_bytes(unsigned char* out, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = getrandom(out + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        done += static_cast<std::size_t>(n);
    }
}

// Equal texts, in a time that depends only on their lengths.
bool same_text(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    return difference == 0;
}

std::optional<std::string> crypt_of(const std::string& password, const std::string& setting) {
    if (password.find('\0') != std::string::npos) return std::nullopt;
    auto data = std::make_unique<crypt_data>();
    const char* hashed = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    if (!hashed || hashed[0] == '*') return std::nullopt;
    return std::string(hashed);
}

std::optional<std::string> read_hash(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    const auto hash = platform::json_text::trimmed(line);
    if (hash.empty()) return std::nullopt;
    return std::string(hash);
}

}  // namespace detail

using detail::crypt_of;
using detail::random_bytes;
using detail::read_hash;
using detail::same_text;

namespace {

// A random initial password: 20 letters and digits that cannot be misread
// (no 0/O, 1/l/I), about 110 bits.
constexpr std::size_t kInitialPasswordLength = 20;
constexpr std::string_view kInitialAlphabet = "23456789abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
// The initial password every node had before nodes got one of their own: a
// stored initial hash of it is replaced by a node's own password.
constexpr const char* kFormerBuiltInPassword = "vesk-setup";

// Whether `stored` is a hash of the password every node once shared.
bool former_shared(const std::optional<std::string>& stored) {
    if (!stored) return false;
    const auto former = crypt_of(kFormerBuiltInPassword, *stored);
    return former && same_text(*former, *stored);
}

std::string random_password() {
    std::string password;
    while (password.size() < kInitialPasswordLength) {
        unsigned char bytes[32];
        random_bytes(bytes, sizeof bytes);
        // Bytes past the last whole multiple of the alphabet's size are
        // dropped, so every letter is equally likely.
        const unsigned limit = 256 - 256 % kInitialAlphabet.size();
        for (const unsigned char byte : bytes)
            if (byte < limit && password.size() < kInitialPasswordLength)
                password += kInitialAlphabet[byte % kInitialAlphabet.size()];
    }
    return password;
}

}  // namespace

std::string hash_password(const std::string& password) {
    if (password.find('\0') != std::string::npos) throw std::invalid_argument("a password cannot hold NUL");
    unsigned char salt_bytes[32];
    random_bytes(salt_bytes, sizeof salt_bytes);
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$y$", 0, reinterpret_cast<const char*>(salt_bytes), sizeof salt_bytes, setting,
                          sizeof setting))
        throw std::system_error(errno, std::generic_category(), "crypt_gensalt");
    const auto hashed = crypt_of(password, setting);
    if (!hashed) throw std::runtime_error("crypt failed to hash the password");
    return *hashed;
}

std::optional<std::string> installation_setting(const fs::path& settings, const std::string& key) {
    std::ifstream in(settings);
    if (!in) throw std::runtime_error("cannot read " + settings.string());
    const std::string prefix = key + "=";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::string value = line.substr(prefix.size());
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::nullopt;
}

InitialPassword install_initial_password(const fs::path& settings, const fs::path& target,
                                         const fs::path& clear_text) {
    InitialPassword outcome;
    std::error_code missing;
    std::string named;
    if (fs::exists(settings, missing))
        named = installation_setting(settings, "SETUP_INITIAL_PASSWORD").value_or("");
    // Settings files installed before nodes had passwords of their own still
    // name the shared one, which anyone can look up: it counts as none.
    if (named == kFormerBuiltInPassword) {
        outcome.former_setting_ignored = true;
        named.clear();
    }
    // A clear text left from an earlier random password names one that is
    // no longer in force once another one is.
    const auto drop_clear_text = [&] {
        std::error_code ignored;
        outcome.clear_text_removed = fs::remove(clear_text, ignored);
    };
    // The password changed on the setup site is the one in force: an
    // initial password made now would not sign in.
    if (read_hash(target.parent_path() / fs::path(kPasswordFile).filename())) {
        outcome.changed_in_force = true;
        drop_clear_text();
        return outcome;
    }
    if (!named.empty()) {
        const bool was_shared = former_shared(read_hash(target));
        platform::apply::replace_file(target, hash_password(named) + "\n", 0600);
        drop_clear_text();
        if (was_shared) end_setup_session(target.parent_path() / fs::path(kSessionFile).filename());
        return outcome;
    }
    const auto stored = read_hash(target);
    if (stored && !former_shared(stored)) return outcome;
    // The clear text goes first: should the hash fail to be written, the
    // next run finds no hash and makes a new pair.
    const std::string password = random_password();
    platform::apply::replace_file(clear_text, password + "\n", 0600);
    platform::apply::replace_file(target, hash_password(password) + "\n", 0600);
    outcome.made_own = true;
    // Whoever signed in with the shared password is signed out.
    if (stored) end_setup_session(target.parent_path() / fs::path(kSessionFile).filename());
    return outcome;
}

void forget_setup_password(const fs::path& password_file, const fs::path& target, const fs::path& clear_text,
                           const fs::path& session) {
    for (const fs::path& file : {password_file, target, clear_text}) fs::remove(file);
    end_setup_session(session);
}

void end_setup_session(const fs::path& session) {
    std::error_code missing;
    if (!fs::exists(session, missing) && !missing) return;
    const platform::apply::FileLock lock(session);
    std::ifstream in(session, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    nlohmann::ordered_json state = nlohmann::ordered_json::parse(text, nullptr, false);
    // The setup service keeps the last session it read while the file is
    // damaged: only without the file does that one end too.
    if (!state.is_object()) {
        fs::remove(session);
        return;
    }
    const auto token = state.find("token");
    if (token == state.end() || *token == "") return;
    *token = "";
    platform::apply::replace_file(session, state.dump() + "\n", 0600);
}

}  // namespace service::setupweb::utils
