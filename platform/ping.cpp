/*
 * Builds a ping command line, runs it under a time limit and turns the printed text into numbers.
 * echo calls transmit, which hands the command's standard output to parse. A run that timed out,
 * or text without a summary line, comes back up that path as an empty optional.
 */
#include "platform/ping.hpp"

#include <cmath>
#include <regex>
#include <sstream>

#include "platform/process.hpp"

namespace platform::ping {
namespace {

std::string seconds_argument(double seconds) {
    std::ostringstream text;
    text << seconds;
    return text.str();
}

}  // namespace

std::optional<Statistics> parse(const std::string& output) {
    static const std::regex summary(
        R"((\d+) packets transmitted, (\d+) (?:packets )?received(?:, \+(\d+) duplicates)?)");
    // A line ending in "time=0.045 ms (DUP!)" gives 0.045 in the first group and a match in the
    // optional second one, which marks the duplicate.
    static const std::regex reply(R"(bytes from .* time[=<]([0-9.]+) ms( \(DUP!\))?)");
    static const std::regex rtt(R"(= ([0-9.]+)/([0-9.]+)/([0-9.]+)/([0-9.]+) ms)");
    std::smatch match;
    if (!std::regex_search(output, match, summary)) return std::nullopt;
    Statistics stats;
    stats.transmitted = std::stoi(match[1]);
    stats.received = std::stoi(match[2]);
    stats.duplicates = match[3].matched ? std::stoi(match[3]) : 0;
    stats.packet_loss_count = stats.transmitted - stats.received;
    // With nothing transmitted the rate stays empty, which avoids dividing by zero. 4 sent and 3
    // received give 100.0 * 1 / 4 = 25.
    if (stats.transmitted > 0)
        stats.packet_loss_rate =
            100.0 * static_cast<double>(stats.transmitted - stats.received) / stats.transmitted;
    if (std::regex_search(output, match, rtt)) stats.rtt_avg = std::stod(match[2]);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, match, reply))
            stats.replies.push_back(Reply{std::stod(match[1]), match[2].matched});
    }
    return stats;
}

std::optional<Statistics> transmit(const std::string& destination,
                                   const std::optional<std::string>& interface, int count,
                                   double wait_seconds) {
    std::string command = "ping -n -c " + std::to_string(count) + " -W " + seconds_argument(wait_seconds);
    if (interface) command += " -I " + process::shell_quote(*interface);
    // The "--" ends the options, so a destination that starts with a dash is not read as one.
    command += " -- " + process::shell_quote(destination);
    // ping paces requests one second apart and then waits for the last reply.
    const double bound = count * (1.0 + wait_seconds) + 5.0;
    // For 3 requests and a wait of 2 seconds the bound is 3 * (1 + 2) + 5 = 14 seconds.
    const auto result = process::run_shell(command, bound);
    if (result.timed_out) return std::nullopt;
    return parse(result.out);
}

std::optional<double> echo(const std::string& address, double wait_seconds) {
    const auto stats = transmit(address, std::nullopt, 1, wait_seconds);
    // A summary can be there without any reply, so front() needs this check.
    if (!stats || stats->replies.empty()) return std::nullopt;
    return stats->replies.front().rtt_ms;
}

}  // namespace platform::ping
