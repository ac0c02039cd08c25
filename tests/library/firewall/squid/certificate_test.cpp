// The proxy CA renewal: openssl's expiry test on CAs it made, the fetch from
// the stand-in cloud, and the installed activation script run in the sandbox.

#include <sys/stat.h>

#include "library/helper/api.hpp"
#include "squid_fixture.hpp"

namespace squid_test {
namespace {

using vesk::testing::stub_calls;
using Calls = std::vector<std::string>;

constexpr const char* kReload = "service squid reload";

mode_t mode_of(const char* path) {
    struct stat st {};
    ::stat(path, &st);
    return st.st_mode & 07777;
}

class CertificateTest : public SquidTest {
protected:
    std::vector<std::string> cron_lines() const {
        auto lines = new_lines(kCronInfo);
        for (const auto& line : new_lines(kCronErrors))
            if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
        return lines;
    }
    std::size_t proxy_key_requests() const {
        std::size_t count = 0;
        for (const auto& request : cloud_.requests()) count += request.path == "/keys/proxy";
        return count;
    }
};

TEST_F(CertificateTest, ExpiryFollowsOpensslAndCountsMissingOrUnreadableAsExpiring) {
    struct Case {
        const char* name;
        std::string pem;  // empty: no file
        long long seconds;
        bool expiring;
    };
    const std::string one = make_ca(1), two = make_ca(2), three = make_ca(3), week = make_ca(7);
    const std::vector<Case> cases = {
        {"1 day, replace window", one, 86400, true},
        {"2 days, replace window", two, 86400, false},
        {"2 days, fetch window", two, 172800, true},
        {"3 days, fetch window", three, 172800, false},
        {"7 days, fetch window", week, 172800, false},
        {"missing", "", 172800, true},
        {"malformed", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 172800, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(kPem, ignored);
        if (!c.pem.empty()) write_file(kPem, c.pem);
        EXPECT_EQ(Certificate::_check_ca_expired(kPem, c.seconds), c.expiring);
    }
    EXPECT_EQ(Certificate::_get_expire_check_inseconds(2), 172800);
    const fs::path odd = "/etc/squid/ssl_cert/ca with 'quote'.pem";
    write_file(odd, week);
    EXPECT_FALSE(Certificate::_check_ca_expired(odd.string(), 172800));
}

TEST_F(CertificateTest, FetchKeepsOnlyAProxyCaAnswer) {
    const std::string pem = make_ca(30);
    struct Case {
        const char* name;
        CannedReply reply;
        bool result;
        const char* line;  // the log line after the start line, nullptr: none
    };
    const std::vector<Case> cases = {
        {"a CA", {200, json{{"proxy.ca", pem}}.dump()}, true, nullptr},
        {"no proxy.ca",
         {200, R"({"proxy": {"ca": "x"}})"},
         false,
         "INFO | CERTIFICATE FETCH: proxy_ca not found"},
        {"empty proxy.ca",
         {200, R"({"proxy.ca": ""})"},
         false,
         "INFO | CERTIFICATE FETCH: proxy_ca not found"},
        {"empty map", {200, "{}"}, false, "INFO | CERTIFICATE FETCH: response failed"},
        {"a list", {200, "[]"}, false, "INFO | CERTIFICATE FETCH: response failed"},
        {"nothing", {200, ""}, false, "INFO | CERTIFICATE FETCH: response failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(kNewPem, ignored);
        fs::remove_all("/etc/squid/ssl_cert", ignored);
        cloud_.on("GET", "/keys/proxy", c.reply);
        Certificate certificate;
        const auto before = new_lines(kCronInfo).size();
        EXPECT_EQ(certificate.fetch_new_ca(), c.result);
        const auto lines = new_lines(kCronInfo);
        std::vector<std::string> written(lines.begin() + static_cast<long>(before), lines.end());
        std::vector<std::string> expected = {"INFO | CERTIFICATE FETCH: Fetching new CA from cloud"};
        if (c.line != nullptr) expected.push_back(c.line);
        EXPECT_EQ(written, expected);
        EXPECT_TRUE(fs::is_directory("/etc/squid/ssl_cert"));
        EXPECT_EQ(mode_of("/etc/squid/ssl_cert"), 0750u);
        if (c.result) {
            EXPECT_EQ(read_file(kNewPem), pem);
            EXPECT_EQ(mode_of(kNewPem), 0600u);  // it holds the CA's key
        } else {
            EXPECT_FALSE(fs::exists(kNewPem));
        }
    }
    cloud_.on("GET", "/keys/proxy", CannedReply{500, "{}"});
    Certificate certificate;
    EXPECT_ANY_THROW(certificate.fetch_new_ca());
    EXPECT_FALSE(fs::exists(kNewPem));
}

TEST_F(CertificateTest, RenewalCheckFetchesAndActivatesOnlyWhenDue) {
    const std::string next = make_ca(365);
    cloud_.on("GET", "/keys/proxy", CannedReply{200, json{{"proxy.ca", next}}.dump()});
    struct Case {
        const char* name;
        int current_days;  // 0: no current CA
        bool new_present;
        bool result;
        std::size_t fetches;
        bool activated;
    };
    const std::vector<Case> cases = {
        {"valid a week: nothing", 7, false, false, 0, false},
        {"2 days, no new CA: fetch and activate", 2, false, true, 1, true},
        {"2 days, new CA waiting: nothing until the last day", 2, true, false, 0, false},
        {"1 day, new CA waiting: activate", 1, true, true, 0, true},
        {"no current CA, new CA waiting: activate", 0, true, true, 0, true},
        {"no current CA, no new one: fetch and activate", 0, false, true, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vesk::testing::reset_stubs();
        cloud_.clear();
        std::error_code ignored;
        fs::remove(kPem, ignored);
        fs::remove(kNewPem, ignored);
        const std::string current = c.current_days > 0 ? make_ca(c.current_days) : "";
        if (!current.empty()) write_file(kPem, current);
        if (c.new_present) write_file(kNewPem, next);
        Certificate certificate;
        const auto before = new_lines(kCronInfo).size();
        EXPECT_EQ(certificate.renewal_check(), c.result);
        EXPECT_EQ(proxy_key_requests(), c.fetches);
        if (c.activated) {
            EXPECT_EQ(read_file(kPem), next);
            EXPECT_FALSE(fs::exists(kNewPem));
            EXPECT_EQ(stub_calls(), Calls{kReload});
        } else {
            EXPECT_EQ(c.current_days > 0 ? read_file(kPem) : "", current);
            EXPECT_EQ(fs::exists(kNewPem), c.new_present);
            EXPECT_EQ(stub_calls(), Calls{});
        }
        if (c.current_days == 7) {
            const auto lines = new_lines(kCronInfo);
            EXPECT_EQ(
                std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
                std::vector<std::string>{"INFO | CERTIFICATE CHECK: Checking for certificate expiery."});
        }
    }
}

TEST_F(CertificateTest, ActivationScriptInstallsAGoodCaAndRefusesABadOne) {
    const std::string next = make_ca(365);
    Certificate certificate;

    EXPECT_FALSE(certificate.activate_new_ca());  // nothing to activate: the script is not run
    EXPECT_EQ(
        new_lines(kCronErrors),
        Calls{"ERROR | Squid.Certificate.activate_new_ca: NEW CA NOT FOUND. PLEASE CREATE NEW CA FIRST"});
    EXPECT_EQ(stub_calls(), Calls{});

    write_file(kPem, make_ca(1));
    write_file(kNewPem, next);
    EXPECT_TRUE(certificate.activate_new_ca());
    EXPECT_EQ(read_file(kPem), next);
    EXPECT_EQ(mode_of(kPem), 0640u);
    EXPECT_EQ(sh(std::string("stat -c %G ") + kPem).output, "proxy\n");
    EXPECT_FALSE(fs::exists(kNewPem));
    EXPECT_EQ(mode_of("/etc/squid/ssl_cert"), 0750u);
    EXPECT_EQ(stub_calls(), Calls{kReload});

    // A certificate without its key, a key of another certificate, garbage:
    // refused and removed, the CA in force kept.
    const std::string other = make_ca(365);
    const std::string certificate_only = next.substr(0, next.find("-----BEGIN PRIVATE KEY-----"));
    const std::string foreign_key =
        certificate_only + other.substr(other.find("-----BEGIN PRIVATE KEY-----"));
    for (const std::string& bad : {certificate_only, foreign_key, std::string("garbage\n")}) {
        vesk::testing::reset_stubs();
        const auto errors_before = new_lines(kCronErrors).size();
        write_file(kNewPem, bad);
        EXPECT_FALSE(certificate.activate_new_ca());
        EXPECT_EQ(read_file(kPem), next);
        EXPECT_FALSE(fs::exists(kNewPem));
        EXPECT_EQ(stub_calls(), Calls{});
        const auto errors = new_lines(kCronErrors);
        ASSERT_EQ(errors.size(), errors_before + 1);
        EXPECT_EQ(errors.back().rfind("ERROR | Squid.Certificate_avtivate_new: the new proxy CA", 0), 0u)
            << errors.back();
    }
}

// The store of generated certificates is built beside the one in force and
// swapped in: when the builder fails, squid's helpers keep the old store and
// the CA in force stays; when it works, the new store replaces the old one.
TEST_F(CertificateTest, TheNewCertificateStoreIsSwappedInOnlyWhenBuilt) {
    constexpr const char* kStore = "/var/lib/squid/ssl_db";
    const std::string current = make_ca(1);
    const std::string next = make_ca(365);
    fs::remove_all(kStore);
    fs::create_directories(kStore);
    write_file(std::string(kStore) + "/index.txt", "old store\n");
    write_file(kPem, current);
    write_file(kNewPem, next);
    Certificate certificate;
    {
        vesk::testing::Shim shim;
        shim.bind_over("/usr/lib/squid/security_file_certgen");
        shim.answer("security_file_certgen", "*", 1, "", "refused by the test");
        EXPECT_FALSE(certificate.activate_new_ca());
        EXPECT_EQ(shim.calls("security_file_certgen").size(), 1u);
    }
    EXPECT_EQ(read_file(std::string(kStore) + "/index.txt"), "old store\n");
    EXPECT_FALSE(fs::exists(std::string(kStore) + ".new"));
    EXPECT_EQ(read_file(kPem), current);
    EXPECT_EQ(stub_calls(), Calls{});

    write_file(kNewPem, next);
    EXPECT_TRUE(certificate.activate_new_ca());
    EXPECT_EQ(read_file(kPem), next);
    EXPECT_TRUE(fs::is_directory(kStore));
    EXPECT_NE(read_file(std::string(kStore) + "/index.txt"), "old store\n");
    EXPECT_FALSE(fs::exists(std::string(kStore) + ".new"));
    EXPECT_FALSE(fs::exists(std::string(kStore) + ".old"));
    EXPECT_EQ(stub_calls(), Calls{kReload});
}

TEST_F(CertificateTest, AHangingActivationFailsAtItsTimeOut) {
    const fs::path script = fs::temp_directory_path() / "squid-hanging-activation.sh";
    write_file(script, "#!/bin/sh\nsleep 30\n");
    fs::permissions(script, fs::perms::owner_all);
    write_file(kNewPem, make_ca(30));
    Certificate certificate;
    certificate.activation_script = script.string();
    certificate.activation_timeout = 1;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(certificate.activate_new_ca());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(new_lines(kCronErrors).size(), 1u);
    fs::remove(script);
}

}  // namespace
}  // namespace squid_test
