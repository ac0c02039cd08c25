/*
 * Answers lines holding a channel number and an IPv4 client: ERR when the client is covered by the
 * kernel set, OK when it is not, BH when that cannot be decided. run blocks the signals, sets the
 * log level, loads the set and then lets LineReader feed handle_line, which checks the members
 * copied into two global sets. The same reader serves pending signals between lines, so one thread
 * does all the work and the sets need no lock. libipset delivers the listing through a callback,
 * which must be registered before the first load.
 */
#include "acl_helper/ssl_users_acl.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "acl_helper/ipset_calls.hpp"
#include "acl_helper/lpm.hpp"

// Logging goes to syslog without openlog: the identity is the program's
// name and the facility is "user". The log level only moves the syslog mask.

namespace acl_helper {
namespace {

const char* const program_version = "1.0.0";
const char* const ipset_version = "7.10";
const char* const kLogSettingsFile = "/etc/vesk/log_settings.json";
const char* const kSetName = "noinspection";
// What the library's error report turns into; a set that does not exist is one.
constexpr int kSessionProblem = IPSET_SESSION_PROBLEM;
// A set's listing starts with this many lines (name, type, ..., "Members:").
constexpr std::size_t kHeaderLines = 8;
// A marker that is only compared, never dereferenced; it has to differ from nullptr, which
// lpm_lookup returns for no match.
void* const kExempt = reinterpret_cast<void*>(std::uintptr_t{256});

using MemberSet = std::set<std::string>;

std::string current_log_level;
MemberSet noinspection_single_ipset;  // members without "/": hosts
MemberSet noinspection_cidr_ipset;    // members with "/": networks
// Set on SIGTERM and looked at when read_lines has got a line, which is then dropped without an
// answer.
bool stop_requested = false;
struct ipset* ipset_handle = nullptr;
int signal_fd = -1;

// The members of one listing while it arrives. They replace the members in
// force only once the listing has succeeded, so a failed reload never
// leaves the exempt clients to be inspected.
struct Listing {
    MemberSet single;
    MemberSet cidr;
    std::string unfinished;  // text after the last line feed so far
    std::size_t lines_seen = 0;

    // True when the line was a member.
    bool take(const std::string& line) {
        if (lines_seen++ < kHeaderLines || line.empty()) return false;
        (line.find('/') != std::string::npos ? cidr : single).insert(line);
        return true;
    }

    // The library may hand the text over in pieces that split a line; only
    // complete lines are taken.
    bool take_text(const std::string& text) {
        unfinished += text;
        bool inserted = false;
        std::size_t start = 0;
        for (std::size_t end; (end = unfinished.find('\n', start)) != std::string::npos; start = end + 1)
            inserted |= take(unfinished.substr(start, end - start));
        unfinished.erase(0, start);
        return inserted;
    }
};
Listing* listing_in_progress = nullptr;

std::string vformat(const char* format, va_list arguments) {
    // The first pass uses up its argument list, so it works on a copy. It only measures, and its
    // size leaves out the terminator, hence the + 1 in the second pass.
    va_list measure;
    va_copy(measure, arguments);
    const int size = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (size <= 0) return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    return text;
}

// Bypasses the stream buffers, so an answer leaves at once. A short write is continued and an
// interrupted one repeated; on other failures the rest is dropped and the caller is not told.
void write_all(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t wrote = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        done += static_cast<std::size_t>(wrote);
    }
}

void answer(const char* channel, const char* verdict) {
    write_all(std::string(channel) + " " + verdict + "\n");
}

// ---- ipset library callbacks

int print_ipset_listing(struct ipset_session*, void*, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string text = vformat(format, arguments);
    va_end(arguments);
    if (listing_in_progress != nullptr && listing_in_progress->take_text(text))
        syslog(LOG_INFO, "The Noinspection Ipset has been updated.");
    return static_cast<int>(text.size()) + 1;
}

// Registered with the library and also called by default_standard_error. A nonzero status is
// logged, the session's report is reset and the status is returned unchanged, which carries
// kSessionProblem up to load_noinspection_ipset.
int default_custom_error(struct ipset* handle, void*, int status, const char* format, ...) {
    syslog(LOG_INFO, "An error message has been received by default_custom_error");
    if (status != 0 && format != nullptr) {
        va_list arguments;
        va_start(arguments, format);
        // Formatted before the reset below, because default_standard_error passes a message that
        // belongs to the session's report.
        const std::string message = vformat(format, arguments);
        va_end(arguments);
        syslog(LOG_ERR, "ipset v%s: %s", ipset_version, message.c_str());
        if (status == IPSET_PARAMETER_PROBLEM) syslog(LOG_ERR, "Try `ipset help' for more information.\n");
    }
    if (status == 0) {
        syslog(LOG_ERR, "An unexpected status code (%u) has been received by custom error.",
               static_cast<unsigned>(status));
    } else if (handle != nullptr) {
        if (struct ipset_session* session = ipset_calls.session(handle)) ipset_calls.report_reset(session);
    }
    return status;
}

// Turns the session's report into a status: kSessionProblem for an error, -1 for the rest, with
// warnings and notices logged unless the session is quiet. load_noinspection_ipset calls it after
// a failed step, and only kSessionProblem ends the program.
int default_standard_error(struct ipset* handle, void* data) {
    syslog(LOG_INFO, "An error message has been received by default_standard_error");
    struct ipset_session* session = ipset_calls.session(handle);
    const enum ipset_err_type type = ipset_calls.report_type(session);
    const char* message = ipset_calls.report_msg(session);
    if (message == nullptr) message = "";
    if ((type == IPSET_WARNING || type == IPSET_NOTICE) && !ipset_calls.envopt_test(session, IPSET_ENV_QUIET))
        syslog(LOG_ERR, "%s%s", type == IPSET_WARNING ? "Warning: " : "", message);
    // Passed through "%s" so that a percent sign in the message is not read as a format. The
    // called function does the reset on this path.
    if (type == IPSET_ERROR) return default_custom_error(handle, data, kSessionProblem, "%s", message);
    ipset_calls.report_reset(session);
    return -1;
}

// ---- members

void print_noinspection_ips() {
    std::string text;
    auto single = noinspection_single_ipset.begin();
    auto cidr = noinspection_cidr_ipset.begin();
    while (single != noinspection_single_ipset.end() || cidr != noinspection_cidr_ipset.end()) {
        const bool take_single = cidr == noinspection_cidr_ipset.end() ||
                                 (single != noinspection_single_ipset.end() && *single < *cidr);
        text += *(take_single ? single++ : cidr++);
        text += ", ";
    }
    syslog(LOG_INFO, "Noinspection IPs: %s", text.c_str());
}

struct LoadResult {
    int status;
    bool listed;  // the members in force were replaced by the listing
};

LoadResult load_noinspection_ipset() {
    // The new contents start empty; the members in force stay until the
    // listing has succeeded.
    syslog(LOG_DEBUG, "Noinspection Single IP Set cleared.");
    print_noinspection_ips();
    syslog(LOG_DEBUG, "Noinspection Single CIDR IP Set cleared.");
    print_noinspection_ips();
    syslog(LOG_INFO, "The Noinspection Ipset has been cleared.");

    struct ipset_session* session = ipset_calls.session(ipset_handle);
    const int parsed = ipset_calls.parse_setname(session, IPSET_SETNAME, kSetName);
    if (parsed < 0) {
        syslog(LOG_DEBUG, "Failed while processing ipset_parse_setname with IPSET_SETNAME, return code: %d",
               parsed);
        const int status = default_standard_error(ipset_handle, nullptr);
        syslog(LOG_ERR, "Error while parsing setname, status: %d", status);
        return {status, false};
    }
    syslog(LOG_DEBUG,
           "Processing ipset_parse_setname with IPSET_SETNAME completed successfully, return code: %d",
           parsed);

    Listing listing;
    // The list command calls print_ipset_listing while it runs, and that function finds its target
    // through this pointer. It is cleared right after, because listing is a local object.
    listing_in_progress = &listing;
    const int listed = ipset_calls.cmd(session, IPSET_CMD_LIST, 0);
    listing_in_progress = nullptr;
    if (listed < 0) {
        syslog(LOG_DEBUG, "Failed while processing ipset_cmd with IPSET_CMD_LIST, return code: %d", listed);
        const int status = default_standard_error(ipset_handle, nullptr);
        syslog(LOG_ERR, "Error while getting ipset list, status: %d", status);
        return {status, false};
    }
    syslog(LOG_DEBUG, "Processing ipset_cmd with IPSET_CMD_LIST completed successfully, return code: %d",
           listed);
    // A last line without a line feed is still in unfinished; when there is none the text is empty
    // and take ignores it.
    if (listing.take(listing.unfinished)) syslog(LOG_INFO, "The Noinspection Ipset has been updated.");
    noinspection_single_ipset.swap(listing.single);
    noinspection_cidr_ipset.swap(listing.cidr);
    return {listed, true};
}

// False when the set is gone and the program has to end with status 4.
bool refresh_noinspection_ipset() {
    const LoadResult result = load_noinspection_ipset();
    if (result.status == kSessionProblem) {
        syslog(LOG_ERR, "Create noinspection set before starting squid, please.");
        return false;
    }
    if (result.listed)
        syslog(LOG_INFO, "Noinspection Set refreshed successfully");
    else
        syslog(LOG_ERR, "Noinspection Set not refreshed, the members in force are kept");
    return true;
}

// ---- log level

struct LevelMask {
    const char* name;
    // syslog gives the most severe priority the lowest number, so LOG_UPTO(LOG_WARNING) lets
    // warning, error, critical, alert and emergency through.
    int priority;  // the lowest priority still logged
};
constexpr LevelMask kLevels[] = {
    {"debug", LOG_DEBUG}, {"info", LOG_INFO},     {"notice", LOG_NOTICE}, {"warning", LOG_WARNING},
    {"error", LOG_ERR},   {"critical", LOG_CRIT}, {"alert", LOG_ALERT},   {"emergency", LOG_EMERG},
};

// Falls back to info only while no level is in force, so an unreadable settings file met on
// SIGUSR2 does not undo the level set earlier.
void set_default_log_level() {
    if (!current_log_level.empty()) {
        syslog(LOG_INFO, "Syslog loglevel (%s) not changed!", current_log_level.c_str());
        return;
    }
    setlogmask(LOG_UPTO(LOG_INFO));
    current_log_level = "info";
    syslog(LOG_WARNING, "Log mask has been set as INFO.");
}

void read_log_level() {
    struct stat info {};
    // Other stat failures, such as a refused permission, go on to read_json, whose exception is
    // logged with its reason.
    if (::stat(kLogSettingsFile, &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        syslog(LOG_WARNING, "%s could not found!", kLogSettingsFile);
        set_default_log_level();
        return;
    }
    std::string level;
    try {
        boost::property_tree::ptree settings;
        boost::property_tree::read_json(kLogSettingsFile, settings);
        // "NOT FOUND" equals no name in kLevels, so a file without the key ends in the warning and
        // the fallback below.
        level = settings.get<std::string>("log_level", "NOT FOUND");
    } catch (const std::exception& error) {
        syslog(LOG_WARNING, "Error while reading log level from file! Exp: %s", error.what());
        set_default_log_level();
        return;
    }
    // An empty name is no level, also before any level was put in force.
    if (!level.empty() && level == current_log_level) {
        syslog(LOG_INFO, "Syslog loglevel is %s", level.c_str());
        return;
    }
    for (const LevelMask& known : kLevels) {
        if (level != known.name) continue;
        setlogmask(LOG_UPTO(known.priority));
        current_log_level = level;
        syslog(LOG_INFO, "Configured syslog loglevel as %s", level.c_str());
        return;
    }
    syslog(LOG_WARNING, "%s is not supported by syslog!", level.c_str());
    set_default_log_level();
}

// ---- signals

// The three signals are blocked and read from a signalfd, so their work runs
// between two steps of the line loop, never inside one, and a signal that
// arrives during start-up waits until the set has been loaded once.
// They are blocked from the very start, so that one sent while the program
// is still reading its log level does not end it.
sigset_t handled_signals() {
    // One set for both sigprocmask and signalfd: a signal listed for the descriptor but not
    // blocked would still take its default action and end the process.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    sigaddset(&signals, SIGTERM);
    return signals;
}

bool block_signals() {
    const sigset_t signals = handled_signals();
    return sigprocmask(SIG_BLOCK, &signals, nullptr) == 0;
}

bool install_signal_handling() {
    const sigset_t signals = handled_signals();
    // Non-blocking, because handle_pending_signals reads until nothing is left and would otherwise
    // hang on its last read.
    signal_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    return signal_fd >= 0;
}

// False when the program has to end with status 4.
bool handle_signal(int signal_number) {
    switch (signal_number) {
        case SIGUSR1:
            syslog(LOG_INFO, "Interrupt signal ( SIGUSR1 ) handled.");
            return refresh_noinspection_ipset();
        case SIGUSR2:
            syslog(LOG_INFO, "Interrupt signal ( SIGUSR2 ) handled.");
            read_log_level();
            print_noinspection_ips();
            return true;
        case SIGTERM:
            syslog(LOG_INFO, "Interrupt signal ( SIGTERM ) handled.");
            syslog(LOG_INFO, "Exist Gracefully");
            stop_requested = true;
            return true;
        default: return true;
    }
}

bool handle_pending_signals() {
    // Equal signals that arrive before they are read are merged into one by the kernel, so several
    // SIGUSR1 in a row can cause a single reload.
    signalfd_siginfo info;
    while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        if (!handle_signal(static_cast<int>(info.ssi_signo))) return false;
    return true;
}

// ---- requests

// Standard input split into lines; waits on the input and the signals
// together, so a reload takes effect without waiting for the next line.
class LineReader {
public:
    enum class Next { line, end_of_input, set_missing };

    Next next(std::string& line) {
        for (;;) {
            // Checked before each line, also when more lines are already buffered, so a reload
            // applies to the very next line.
            if (!handle_pending_signals()) return Next::set_missing;
            const std::size_t end = buffer_.find('\n', start_);
            if (end != std::string::npos) {
                line.assign(buffer_, start_, end - start_);
                start_ = end + 1;
                return Next::line;
            }
            if (ended_) {
                // Input that ends without a line feed still yields its last line; the call after
                // that reports the end.
                if (start_ == buffer_.size()) return Next::end_of_input;
                line.assign(buffer_, start_);
                start_ = buffer_.size();
                return Next::line;
            }
            // Lines already handed out are dropped here in one go, so the buffer is not shifted
            // for each line taken from it.
            buffer_.erase(0, start_);
            start_ = 0;
            wait_and_read();
        }
    }

private:
    void wait_and_read() {
        // A signal only ends the wait; next goes round again and handles it. Standard input is
        // read only when poll reports it, so an idle input does not keep a signal waiting.
        pollfd sources[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
        if (::poll(sources, 2, -1) < 0) {
            if (errno != EINTR) ended_ = true;
            return;
        }
        if (sources[0].revents & POLLNVAL) {
            ended_ = true;
        } else if (sources[0].revents != 0) {
            char chunk[65536];
            const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (got > 0)
                buffer_.append(chunk, static_cast<std::size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                ended_ = true;
        }
    }

    std::string buffer_;
    std::size_t start_ = 0;
    bool ended_ = false;
};

void check_ssl_inspection(const char* channel, const char* client) {
    syslog(LOG_DEBUG, "Checking ssl inspection channel_id: %s, client: %s", channel, client);
    // Hosts are compared as text, so the client has to be written as the set lists it.
    if (noinspection_single_ipset.count(client) != 0) {
        syslog(LOG_DEBUG, "Client IP %s has been found in noinspection_single_ipset", client);
        answer(channel, "ERR");
        return;
    }
    syslog(LOG_DEBUG,
           "Client IP %s has not been found in noinspection_single_ipset, checking noinspection_cidr_ipset",
           client);
    // The table lives for one request and is released on each way out: by fail, on a match, or
    // after the loop.
    lpm* table = lpm_new();
    if (table == nullptr) {
        syslog(LOG_ERR, "No memory for a prefix table, cannot search %s in noinspection_cidr_ipset", client);
        answer(channel, "BH");
        return;
    }
    // Releases the table and answers, so a caller has to return right after it.
    const auto fail = [&](const char* step, const char* text, int result) {
        syslog(LOG_DEBUG, "Failed while searching %s in noinspection_cidr_ipset by using %s is returned %d",
               text, step, result);
        lpm_release(table);
        answer(channel, "BH");
    };
    for (const std::string& network : noinspection_cidr_ipset) {
        std::uint8_t address[16];
        std::size_t length = 0;
        unsigned prefix_length = 0;
        int result = lpm_strtobin(network.c_str(), address, &length, &prefix_length);
        if (result != 0) return fail("lpm_strtobin", network.c_str(), result);
        result = lpm_insert(table, address, length, prefix_length, kExempt);
        if (result != 0) return fail("lpm_insert", network.c_str(), result);
        // address can be reused for the client because lpm_insert has copied the masked network
        // into its entry.
        result = lpm_strtobin(client, address, &length, &prefix_length);
        if (result != 0) return fail("lpm_strtobin", client, result);
        void* const found = lpm_lookup(table, address, length);
        if (found == kExempt) {
            syslog(LOG_DEBUG, "Client IP %s has been found in noinspection_cidr_ipset by using lpm_lookup",
                   client);
            answer(channel, "ERR");
            lpm_release(table);
            return;
        }
        syslog(LOG_DEBUG,
               "Client IP %s has not been found in noinspection_cidr_ipset by using lpm_lookup returned "
               "value is %p",
               client, found);
    }
    lpm_release(table);
    answer(channel, "OK");
}

bool only_digits(const char* text) {
    for (; *text != '\0'; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

// The next blank-separated word of `line` from `at`, whole: a width limit
// would split a long word in two, and its rest would be read as the next.
std::string next_word(const std::string& line, std::size_t& at) {
    // The line feed is absent because lines were split at it; the carriage return is there so that
    // lines ending in CR LF work.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (at < line.size() && blank(line[at])) ++at;
    const std::size_t first = at;
    while (at < line.size() && !blank(line[at])) ++at;
    return line.substr(first, at - first);
}

void handle_line(const std::string& line) {
    std::size_t at = 0;
    const std::string channel = next_word(line, at);
    const std::string client = next_word(line, at);
    if (channel.empty() || client.empty()) return;
    if (!only_digits(channel.c_str())) {
        syslog(LOG_ERR, "channel id : (%s) is not supported!", channel.c_str());
        write_all("BH\n");
        return;
    }
    in_addr parsed;
    // Only checks the form: parsed is not used, and the client goes on as text. An IPv6 client
    // fails here and gets BH.
    if (inet_pton(AF_INET, client.c_str(), &parsed) != 1) {
        syslog(LOG_ERR, "client ip: (%s) is not supported!", client.c_str());
        answer(channel.c_str(), "BH");
        return;
    }
    check_ssl_inspection(channel.c_str(), client.c_str());
}

// False when a reload found the set missing (status 4).
bool read_lines() {
    syslog(LOG_INFO, "Starting reading lines");
    LineReader input;
    std::string line;
    for (bool first = true;; first = false) {
        switch (input.next(line)) {
            case LineReader::Next::end_of_input: return true;
            case LineReader::Next::set_missing: return false;
            case LineReader::Next::line: break;
        }
        if (first) syslog(LOG_INFO, "Started reading the first line");
        if (stop_requested) {
            syslog(LOG_INFO, "existed reading lines");
            return true;
        }
        handle_line(line);
    }
}

}  // namespace

// Returns the exit status: 0 at the end of the input or after SIGTERM, 1 when signals or the
// library cannot be set up, kSessionProblem when listing the set ends in a library error.
int run() {
    const bool blocked = block_signals();
    syslog(LOG_INFO, "Version %s, An External SSL User ACL Service is being started.", program_version);
    read_log_level();
    if (!blocked || !install_signal_handling()) {
        syslog(LOG_ERR, "Cannot set up the signal handling, aborting.");
        return 1;
    }
    ipset_calls.load_types();
    syslog(LOG_DEBUG, "Loaded ipset types");
    ipset_handle = ipset_calls.init();
    if (ipset_handle == nullptr) {
        syslog(LOG_ERR, "Cannot initialize ipset, aborting.");
        return 1;
    }
    syslog(LOG_DEBUG, "Initialized ipset library");
    // Has to come before the first load, which gets its members through print_ipset_listing.
    ipset_calls.custom_printf(ipset_handle, default_custom_error, default_standard_error, print_ipset_listing,
                              nullptr);
    syslog(LOG_DEBUG, "Registered callback functions");
    // A status of -1 does not stop the start: the sets are then empty and well-formed requests get
    // OK until a reload succeeds.
    if (load_noinspection_ipset().status == kSessionProblem) {
        syslog(LOG_ERR, "Create noinspection set before starting squid, please.");
        return kSessionProblem;
    }
    syslog(LOG_DEBUG, "Ready to handle lines from stdin");
    if (!read_lines()) return kSessionProblem;
    syslog(LOG_DEBUG, "Stopped reading lines from stdin");
    ipset_calls.fini(ipset_handle);
    syslog(LOG_DEBUG, "Ipset instance finished");
    return 0;
}

}  // namespace acl_helper
