// The signature operations at size: a rebuild that walks the cloud's pages
// of 200 signatures (each added to its category file with the whole-word
// check) ending in one remake, and the selection of the enabled community
// rules.
//
//   ips_bench [signatures (5000)] [community lines (50000)] [enabled ids (10000)]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "library/database/kvlink.hpp"
#include "library/ips/ips.hpp"
#include "platform/json_text.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using library::ips::ips::IPS;
using vesk::testing::write_file;

// Measures two IPS operations against made-up data: rebuild() serves signatures from a local fake
// cloud, filter() writes a rules file and a list of enabled ids. Both prepare their input first,
// point an UnremadeIPS at a scratch folder, and start the clock just before the one call they
// measure. The settings that rebuild() writes to /etc/vesk and the key-value store must be in
// place before that call. main() writes the log settings first and then runs the two in turn, each
// printing its own line.
constexpr int kPageSize = 200;

// The configuration remake (stop, render, restart) is not what is measured.
class UnremadeIPS : public IPS {
public:
    // Returns true so that the caller sees a remake that succeeded. With override, a change to the
    // base signature breaks the build instead of letting the real remake run inside the timing.
    bool remake_configuration() override { return true; }
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void rebuild(int signatures) {
    vesk::testing::FakeCloud cloud;
    write_file("/etc/vesk/cloud_registration.json", R"({"client_id": "node-7", "client_secret": "s3cret"})");
    write_file("/opt/control.setvesk/version", "3.1.0\n");
    // The fake cloud's address is known only once the object exists, so this file is written here.
    // It is removed at the end because the server does not outlive this function.
    write_file("/etc/vesk/service_urls.json",
               platform::json_text::indented(json{{"config", cloud.url() + "/"}}, 4));
    library::database::kvlink::RedisClient("config").connection().json_set("Cloud", ".",
                                                                           json{{"token", "tok-1"}});
    // Rounds up, so a partly filled page counts: 5000 signatures give 25 pages, 5001 give 26.
    const int pages = (signatures + kPageSize - 1) / kPageSize;
    std::vector<vesk::testing::CannedReply> replies;
    for (int page = 0; page < pages; ++page) {
        json entries = json::array();
        // The upper bound cuts the last page short: with 450 signatures, page 2 runs from 400 to
        // 449. Entries rotate through 20 categories, so 5000 signatures put 250 in each, and every
        // sid is different.
        for (int n = page * kPageSize; n < std::min(signatures, (page + 1) * kPageSize); ++n)
            entries.push_back({{"category", "bench-" + std::to_string(n % 20)},
                               {"rule", "alert tcp any any -> any any (msg:\"bench " + std::to_string(n) +
                                            "\"; sid:" + std::to_string(1000000 + n) + "; rev:1;)"}});
        json body = {{"entries", entries}};
        // The loop counts pages from 0 but the links count from 1, so page 0 points to page=2. The
        // last page gets no link, as nothing follows it.
        if (page + 1 < pages)
            body["meta"] = {{"links", {{"next", cloud.url() + "/ips?page=" + std::to_string(page + 2)}}}};
        replies.push_back({200, platform::json_text::compact(body)});
    }
    cloud.on("GET", "/ips", replies);

    UnremadeIPS ips;
    const fs::path folder = vesk::testing::sandbox_dir() / "ips-bench-rules";
    // Files left by an interrupted run would make the category files larger from the start and
    // change the timing.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The slash is added by hand because the path's own string does not end with one.
    ips.base_signature_directory = folder.string() + "/";
    const auto start = Clock::now();
    const auto result = ips.rebuild_signatures();
    const double elapsed = seconds_since(start);
    // Anything but true prints FAILED, and the rate is still computed, so read it only beside
    // "done".
    std::printf("rebuild of %d signatures over %d pages: %s in %.3f s, %.0f signatures/s (target 1000)\n",
                signatures, pages, result == true ? "done" : "FAILED", elapsed, signatures / elapsed);
    fs::remove_all(folder);
    fs::remove("/etc/vesk/service_urls.json");
}

void filter(int lines, int enabled) {
    const fs::path folder = vesk::testing::sandbox_dir() / "ips-bench-filter";
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::string text;
    for (int n = 0; n < lines; ++n)
        text += "alert tcp $HOME_NET any -> $EXTERNAL_NET any (msg:\"community " + std::to_string(n) +
                "\"; flow:established; content:\"x\"; sid:" + std::to_string(2000000 + n) + "; rev:3;)\n";
    write_file(folder / "community.rules", text);
    json signs = json::array();
    // Spreads the enabled ids evenly over the file: 50000 lines and 10000 ids give a step of 5, so
    // 2000000, 2000005 and so on up to 2049995. Keep enabled no larger than lines: otherwise the
    // step is 0 and every entry repeats 2000000.
    for (int n = 0; n < enabled; ++n)
        signs.push_back(
            {{"id", std::to_string(2000000 + n * (lines / std::max(enabled, 1)))}, {"enabled", true}});
    // The additional braces build one-element arrays: a single category with a single sub-category
    // that holds all the signs.
    write_file(folder / "rules.json",
               platform::json_text::compact(
                   json{{"ips_signatures", {{"categories", {{{"sub_categories", {{{"signs", signs}}}}}}}}}}));
    UnremadeIPS ips;
    ips.community_rules = (folder / "community.rules").string();
    ips.active_rules_file = (folder / "rules.json").string();
    const auto start = Clock::now();
    const auto selected = ips.filter_rules();
    const double elapsed = seconds_since(start);
    // A result without a value is printed as 0 selected, the same as an empty selection.
    std::printf("filter_rules on %d lines with %d enabled ids: %zu selected in %.3f s (target under 1 s)\n",
                lines, enabled, selected ? selected->size() : 0, elapsed);
    fs::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
    write_file("/etc/vesk/log_settings.json", R"({"log_level": "info"})");
    // atoi turns text that is not a number into 0, not into the default.
    const int signatures = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int lines = argc > 2 ? std::atoi(argv[2]) : 50000;
    const int enabled = argc > 3 ? std::atoi(argv[3]) : 10000;
    rebuild(signatures);
    filter(lines, enabled);
    return 0;
}
