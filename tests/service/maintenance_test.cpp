// The maintenance object's certificate checks, the rule ACL helper's domain
// cache on the second key-value server, and the proxy whitelist, against the
// stand-in cloud.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "library/helper/product.hpp"
#include "library/helper/settings.hpp"
#include "platform/process.hpp"
#include "tests/service/services_fixture.hpp"
#include "tests/support/fake_cloud.hpp"

namespace services_test {
namespace {

using library::helper::settings::Paths;
using vesk::testing::CannedReply;
using vesk::testing::FakeCloud;
using vesk::testing::read_file;

// The checks are expected to leave nothing at this path. It is a fixed name, so two runs on one
// machine would meet on it, and SetUp clears it before a test begins.
constexpr const char* kTemporary = "/tmp/temp_certificate.pem";

// The command goes through a shell, so callers can chain with && and use $(...), and must quote
// what the shell would expand. A nonzero status is a non-fatal failure: the caller goes on with
// whatever output came. Commands that send their errors to /dev/null show just the command text
// when they fail.
std::string sh(const std::string& command) {
    const auto result = platform::process::run_args({"sh", "-c", command}, 60);
    EXPECT_EQ(result.status, 0) << command << "\n" << result.err;
    return result.out;
}

// A node whose config service is the stand-in cloud.
class CloudServicesTest : public ServicesTest {
protected:
    // Both service names lead to the one fake, so the routes a test sets on cloud_ answer for
    // either. The registration and URL files have to be in place before a test calls
    // make_services().
    void SetUp() override {
        ServicesTest::SetUp();
        write_file("/etc/vesk/cloud_registration.json",
                   R"({"client_id": "node-3", "client_secret": "s3cret"})");
        write_file("/etc/vesk/service_urls.json",
                   json{{"config", cloud_.url()}, {"auth", cloud_.url()}}.dump());
        // The path "." is the document's root, so the whole "Cloud" document becomes this one
        // token.
        kv("config").json_set("Cloud", ".", json{{"token", "tok-1"}});
    }
    // These files lie at fixed system paths and would outlive the test, pointing later tests at a
    // fake whose object is gone.
    void TearDown() override {
        fs::remove("/etc/vesk/service_urls.json");
        fs::remove("/etc/vesk/cloud_registration.json");
    }
    // A member, so it exists before SetUp asks for its URL. GoogleTest builds a new fixture object
    // for each test, so routes set in one test do not reach the next.
    FakeCloud cloud_;
};

// ------------------------------------------------------------ certificates

// A throw-away authority and certificates signed by it, made once.
class Certificates {
public:
    // The function-local static is built on the first call and kept until the program ends, so the
    // openssl runs are paid for once however many tests use the certificates.
    static Certificates& instance() {
        static Certificates certificates;
        return certificates;
    }
    // The default initializer runs before the constructor's body, which builds the subjects from
    // this name.
    std::string domain = library::helper::product::get_domain("setup");
    // The certificates are held as PEM text. key belongs to good and other_key to other; the
    // private keys of the remaining ones stay in the directory and are not loaded.
    std::string good, other, upper, wildcard, field_after, short_lived, key, other_key;

private:
    // The authority has to be made first, because leaf() signs with ca.pem and ca.key from the
    // same directory. The process id in the directory's name keeps parallel runs apart.
    Certificates() {
        dir_ = vesk::testing::sandbox_dir() / ("setup-certs-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        const std::string d = dir_.string();
        // With -nodes the authority's key is stored without a passphrase, so the signing steps in
        // leaf() run without a prompt.
        sh("cd " + d +
           " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
           "-keyout ca.key -out ca.pem -days 30 -subj '/CN=Test Authority' 2>/dev/null");
        // good and other carry the same subject but have keys of their own, which gives two
        // different certificates that both name the domain. The tests use other as a chain member
        // not yet installed, or as a different but matching pair.
        good = leaf("good", "/CN=" + domain);
        other = leaf("other", "/CN=" + domain);
        std::string upper_domain = domain;
        // toupper is undefined for a negative char, hence the step through unsigned char.
        for (char& c : upper_domain) c = static_cast<char>(::toupper(static_cast<unsigned char>(c)));
        upper = leaf("upper", "/CN=" + upper_domain);
        // The name from its first dot on is kept behind the star: setup.example.test would give
        // *.example.test. The domain must hold a dot, since substr throws when find returns npos.
        // The single quotes leaf() puts around the subject keep the shell from expanding the star.
        wildcard = leaf("wildcard", "/CN=*" + domain.substr(domain.find('.')));
        // The organisation follows the common name, so the subject does not end with the domain.
        field_after = leaf("field", "/CN=" + domain + "/O=Vesk Test");
        short_lived = leaf("short", "/CN=" + domain, true);
        key = read_file(dir_ / "good.key");
        other_key = read_file(dir_ / "other.key");
    }
    // A certificate for `subject`, valid for 30 days or, when short, ending
    // within the next 6 hours.
    std::string leaf(const std::string& name, const std::string& subject, bool short_lived = false) {
        const std::string d = dir_.string();
        // Writes <name>.key and <name>.csr; the constructor later reads good.key and other.key by
        // these names, so the names passed to leaf() must differ.
        sh("cd " + d + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
           name + ".key -out " + name + ".csr -subj '" + subject + "' 2>/dev/null");
        // The -days option counts whole days, so an end 6 hours away needs openssl ca with an
        // explicit -enddate instead.
        if (!short_lived) {
            sh("cd " + d + " && openssl x509 -req -in " + name +
               ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " + name + ".pem -days 30 2>/dev/null");
        } else {
            // openssl ca keeps a record of what it issued: the index must exist, even if empty,
            // and the serial file must hold the next number in hexadecimal.
            write_file(dir_ / "index.txt", "");
            write_file(dir_ / "serial", "1000\n");
            // The policy asks for a common name and nothing more. openssl ca drops subject fields
            // its policy does not list, so a subject with /O= would lose that part on this branch.
            write_file(dir_ / "ca.cnf",
                       "[ca]\ndefault_ca = short\n[short]\ndatabase = " + d +
                           "/index.txt\nnew_certs_dir = " + d + "\nserial = " + d +
                           "/serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                           "[any]\ncommonName = supplied\n");
            // -batch answers the signing questions and -notext keeps the readable dump out of the
            // file, leaving just the PEM block. The start lies one hour back so that the
            // certificate is already valid; both dates are UTC, as the trailing Z requires.
            sh("cd " + d + " && openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in " +
               name + ".csr -out " + name +
               ".pem -startdate $(date -u -d '-1 hour' +%y%m%d%H%M%SZ) -enddate $(date -u -d "
               "'+6 hours' +%y%m%d%H%M%SZ) 2>/dev/null");
        }
        return read_file(dir_ / (name + ".pem"));
    }
    fs::path dir_;
};

class SetupCertificate : public CloudServicesTest {
protected:
    void SetUp() override {
        CloudServicesTest::SetUp();
        fs::create_directories(fs::path(std::string(Paths::System::setup_fullchain)).parent_path());
        // Must be read before the test writes its own pair; these copies are the only ones
        // TearDown has.
        saved_chain_ = read_or_empty(chain_file());
        saved_key_ = read_or_empty(key_file());
        shim_.on_path({"service"});
        // On a symbolic link this removes the link and leaves its target alone, so a link left by
        // an aborted test is cleared as well.
        fs::remove(kTemporary);
    }
    // GoogleTest calls this after a failed ASSERT too, so a test that stops halfway still gives
    // the pair back.
    void TearDown() override {
        write_file(chain_file(), saved_chain_);
        write_file(key_file(), saved_key_);
        CloudServicesTest::TearDown();
    }
    // A missing file reads as empty text, which the placeholder test counts as a missing
    // installation.
    static std::string read_or_empty(const fs::path& file) { return fs::exists(file) ? read_file(file) : ""; }
    static fs::path chain_file() { return std::string(Paths::System::setup_fullchain); }
    static fs::path key_file() { return std::string(Paths::System::setup_privkey); }

    // The key is a json value and not a string, so that a test can also send null or a number in
    // its place.
    void answer(const std::string& chain, const json& key) {
        cloud_.on("GET", "/keys/common",
                  CannedReply{200, json{{"fullchain.pem", chain}, {"privkey.pem", key}}.dump()});
    }
    // The calls in the order they were made, so comparing the whole vector checks the order and
    // the number of restarts together.
    std::vector<std::string> restarts() const { return shim_.lines("service"); }

    // Bound while the fixture object is constructed, so the certificates are made before the first
    // test's SetUp runs.
    Certificates& certs = Certificates::instance();
    vesk::testing::Shim shim_;
    std::string saved_chain_, saved_key_;
};

// The installation's placeholder: a self-signed chain and its key, owner
// only, valid long enough for nginx to start on it.
TEST_F(SetupCertificate, TheInstallationShipsAPlaceholderPair) {
    ASSERT_FALSE(saved_chain_.empty());
    ASSERT_FALSE(saved_key_.empty());
    struct stat status {};
    ASSERT_EQ(::stat(key_file().c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // -checkend makes openssl exit with 1 when the certificate ends within 86400 seconds, one day,
    // and sh() turns that status into a failure.
    sh("openssl x509 -checkend 86400 -noout -in " + chain_file().string());
    // Both commands print a public key, one taken from the certificate and one derived from the
    // private key; the texts agree only when the two belong together.
    EXPECT_EQ(sh("openssl x509 -pubkey -noout -in " + chain_file().string()),
              sh("openssl pkey -pubout -in " + key_file().string()));
}

// Whatever the cloud sends in these cases, both files must stay byte for byte, no service may
// restart and the temporary file must be gone. What differs is which errors are logged and whether
// the installed chain passes its own test.
TEST_F(SetupCertificate, ChainsThatMustNotBeInstalledOnlyTestTheInstalledChain) {
    const std::string& good = certs.good;
    struct Case {
        const char* what;
        std::string chain;
        std::string installed;
        std::vector<std::string> errors;  // besides the installed chain's test
        bool installed_valid;
        std::vector<std::string> absent;  // texts no line may hold
        // Text that is no key at all, so a run that went on to compare or install a pair would
        // show. The first two cases give the matching key instead, because there the key has to
        // count as installed.
        std::string installed_key = "old key";
    };
    // The markers are there but enclose just a space, so finding BEGIN and END is not enough to
    // make a certificate.
    const std::string no_block = "-----BEGIN CERTIFICATE-----\n \n-----END CERTIFICATE-----\nno block here";
    // The first two cases have nothing new to install; "old\n" before good shows that a
    // certificate is looked for inside the installed text, which need not equal the cloud's chain.
    // In the last two, one certificate ending in 6 hours is enough to reject the chain, wherever
    // it stands. In substr(28, 40), 28 is the BEGIN line's 27 characters plus its newline, so the
    // text is the first 40 characters of the body of other.
    const Case cases[] = {
        {"every certificate installed", good, "old\n" + good, {}, true, {}, certs.key},
        {"installed, but the installed chain starts with one that ends soon",
         good,
         certs.short_lived + good,
         {},
         false,
         {},
         certs.key},
        {"the name in another letter case",
         certs.upper,
         good,
         {"Setup certificate domain not verified"},
         true,
         {}},
        {"a wildcard name", certs.wildcard, good, {"Setup certificate domain not verified"}, true, {}},
        {"a field after the common name",
         certs.field_after,
         good,
         {"Setup certificate domain not verified"},
         true,
         {}},
        {"no certificate block", no_block, good, {"Setup certificate domain not verified"}, true, {}},
        {"a failing first certificate before a naming second",
         certs.short_lived + certs.other,
         good,
         {"Cloud certificate expired"},
         true,
         {"domain not verified", "Cloud certificate: " + certs.other.substr(28, 40)}},
        {"a naming first certificate before one that ends soon",
         certs.other + certs.short_lived,
         good,
         {"Cloud certificate expired"},
         true,
         {"domain not verified", "Renewing"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answer(c.chain, certs.key);
        write_file(chain_file(), c.installed);
        write_file(key_file(), c.installed_key);
        shim_.clear_calls();
        // The log grows from case to case. These two marks let the checks below look at this
        // case's lines alone.
        const auto errors_before = error_lines().size();
        const auto info_before = info_lines().size();
        auto services = make_services();
        services->setup_certificate_check();

        EXPECT_EQ(read_file(chain_file()), c.installed);
        EXPECT_EQ(read_file(key_file()), c.installed_key);
        EXPECT_TRUE(restarts().empty());
        EXPECT_FALSE(fs::exists(kTemporary));
        const auto all_errors = error_lines();
        const std::vector<std::string> errors(all_errors.begin() + static_cast<long>(errors_before),
                                              all_errors.end());
        std::vector<std::string> expected;
        for (const auto& e : c.errors) expected.push_back("ERROR | SETUP APP: " + e);
        // The installed chain is tested after the cloud's has been turned down, so its error comes
        // last.
        if (!c.installed_valid)
            expected.push_back(
                "ERROR | SETUP APP: Setup certificate expired and cloud certificate is incorrect");
        // Comparing the whole vectors also catches an extra error line or a changed order.
        EXPECT_EQ(errors, expected);
        const auto info = info_lines();
        const std::vector<std::string> fresh(info.begin() + static_cast<long>(info_before), info.end());
        // Exactly one line proves that the fallback test of the installed chain ran, and ran once.
        EXPECT_EQ(std::count(fresh.begin(), fresh.end(), "INFO | SETUP APP: Setup certificate valid"),
                  c.installed_valid ? 1 : 0);
        // Searches the info lines of this case; unwanted error lines are already caught by the
        // exact comparison above.
        for (const auto& text : c.absent)
            for (const auto& line : fresh) EXPECT_EQ(line.find(text), std::string::npos) << line;
    }
}

TEST_F(SetupCertificate, ANewChainIsInstalledWithItsKeyAndBothServicesRestartInOrder) {
    // good is already installed, so other is the one new certificate that sets off the renewal.
    // The PEM text ends with a newline, so the extra one leaves an empty line, and the installed
    // file must keep it.
    const std::string chain = certs.good + "\n" + certs.other;
    answer(chain, certs.key);
    write_file(chain_file(), certs.good);
    write_file(key_file(), "old key");
    auto services = make_services();
    services->setup_certificate_check();

    EXPECT_EQ(read_file(chain_file()), chain);
    EXPECT_EQ(read_file(key_file()), certs.key);
    struct stat status{};
    ASSERT_EQ(::stat(key_file().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(restarts(), (std::vector<std::string>{"service setup-app restart", "service nginx restart"}));
    EXPECT_TRUE(logged("INFO | SETUP APP: Certificate expired. Renewing !"));
    // A run that renews does not also report on the chain it replaced. The count is therefore 0
    // here and 1 after the second run below.
    EXPECT_EQ(lines_with("Setup certificate valid"), 0);
    EXPECT_EQ(lines_with("BEGIN PRIVATE KEY"), 0);
    // Wider than the line before: it also catches key headers that name the algorithm, such as
    // BEGIN EC PRIVATE KEY.
    EXPECT_EQ(lines_with("PRIVATE"), 0);

    // The next run finds every certificate installed and only tests the chain.
    shim_.clear_calls();
    // A new services object, so the run can rely on nothing but the files the first one wrote.
    make_services()->setup_certificate_check();
    EXPECT_TRUE(restarts().empty());
    EXPECT_EQ(lines_with("Setup certificate valid"), 1);

    // nginx takes a site over the installed pair.
    const fs::path dir = vesk::testing::sandbox_dir() / ("nginx-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string site = read_file(vesk::testing::source_dir() / "deploy/nginx/vesk-setup-site.conf");
    // The site file is meant to sit inside an http block, so a minimal configuration is wrapped
    // around it. The pid file and error log go to the test's directory to keep the check off the
    // system's own.
    write_file(dir / "nginx.conf", "pid " + (dir / "nginx.pid").string() + ";\nerror_log " +
                                       (dir / "error.log").string() +
                                       ";\nevents {}\nhttp {\naccess_log off;\n" + site + "\n}\n");
    // With -t nginx parses the configuration and loads the certificate and key without serving. It
    // reports on standard error, hence test.err in the message.
    const auto test = platform::process::run_args({"nginx", "-t", "-c", (dir / "nginx.conf").string()}, 30);
    EXPECT_EQ(test.status, 0) << test.err;
}

// The installed chain with another key than the cloud's: the key is
// compared too, and the cloud's pair goes in.
TEST_F(SetupCertificate, TheRightChainWithAWrongKeyGetsTheKey) {
    // The chain is the same on both sides, so the key is the single difference that can cause the
    // install and the two restarts.
    answer(certs.good, certs.key);
    write_file(chain_file(), certs.good);
    write_file(key_file(), certs.other_key);
    make_services()->setup_certificate_check();
    EXPECT_EQ(read_file(key_file()), certs.key);
    EXPECT_EQ(restarts(), (std::vector<std::string>{"service setup-app restart", "service nginx restart"}));
}

// A pair whose key is not the leaf's, or that the real nginx refuses, never
// replaces the pair in force; a pair nginx then fails to start on is taken
// back out and nginx starts on the old one.
TEST_F(SetupCertificate, APairIsCheckedBeforeItReplacesTheOneInForce) {
    // The chain's first certificate is good, so the one key that fits is certs.key. The installed
    // pair, other with other_key, fits together too, which makes it a working pair to fall back
    // on.
    const std::string chain = certs.good + certs.other;
    struct Case {
        const char* what;
        std::string key;
        std::string error;
    };
    // The temporary vector is the loop's range itself, so it lives until the loop ends and the
    // references into it stay valid.
    for (
        const Case& c : std::vector<Case>{
            {"the other certificate's key", certs.other_key,
             "ERROR | SETUP APP: The cloud's setup certificate pair cannot serve: the key does not belong to "
             "the chain's first certificate: nothing installed"},
            {"no key at all", "not a key",
             "ERROR | SETUP APP: The cloud's setup certificate pair cannot serve: the key does not belong to "
             "the chain's first certificate: nothing installed"},
        }) {
        SCOPED_TRACE(c.what);
        answer(chain, c.key);
        write_file(chain_file(), certs.other);
        write_file(key_file(), certs.other_key);
        shim_.clear_calls();
        EXPECT_ANY_THROW(make_services()->setup_certificate_check());
        EXPECT_EQ(read_file(chain_file()), certs.other);
        EXPECT_EQ(read_file(key_file()), certs.other_key);
        EXPECT_TRUE(restarts().empty());
        const auto errors = error_lines();
        EXPECT_NE(std::find(errors.begin(), errors.end(), c.error), errors.end());
    }

    // nginx fails its restart on the new pair: the old pair goes back and
    // nginx is started again on it; the run fails.
    answer(chain, certs.key);
    write_file(chain_file(), certs.other);
    write_file(key_file(), certs.other_key);
    shim_.clear_calls();
    shim_.answer("service", "nginx restart", 1, "", "nginx.service failed");
    EXPECT_ANY_THROW(make_services()->setup_certificate_check());
    EXPECT_EQ(read_file(chain_file()), certs.other);
    EXPECT_EQ(read_file(key_file()), certs.other_key);
    // The second nginx restart is the one on the restored pair. setup-app is not restarted again.
    EXPECT_EQ(restarts(), (std::vector<std::string>{"service setup-app restart", "service nginx restart",
                                                    "service nginx restart"}));
    EXPECT_EQ(lines_with("The previous setup certificate pair is back"), 1);
    // Neither certificates nor keys may reach the log as PEM text, not even on the way back.
    EXPECT_EQ(lines_with("BEGIN"), 0);
}

TEST_F(SetupCertificate, AChainWithoutItsKeyInstallsNothing) {
    // The chain holds a certificate that is not installed, so the run gets as far as needing the
    // key, and there a value that is not usable text has to stop it.
    for (const json& key : {json(""), json(nullptr), json(5)}) {
        SCOPED_TRACE(key.dump());
        answer(certs.good + certs.other, key);
        write_file(chain_file(), certs.good);
        write_file(key_file(), "old key");
        EXPECT_ANY_THROW(make_services()->setup_certificate_check());
        EXPECT_EQ(read_file(chain_file()), certs.good);
        EXPECT_EQ(read_file(key_file()), "old key");
        EXPECT_TRUE(restarts().empty());
    }
    // One line for each of the three values, counted after the loop because the log keeps growing.
    EXPECT_EQ(lines_with("ERROR | SETUP APP: The cloud's setup certificate comes without its key"), 3);

    // And without the installed chain nothing is compared or written.
    answer(certs.good + certs.other, certs.key);
    // The key file still holds "old key" from the last pass of the loop, which the final check
    // relies on. TearDown puts the chain file back.
    fs::remove(chain_file());
    EXPECT_ANY_THROW(make_services()->setup_certificate_check());
    EXPECT_FALSE(fs::exists(chain_file()));
    EXPECT_EQ(read_file(key_file()), "old key");
}

// A failed restart of setup-app does not take the new pair back out, unlike a failed restart of
// nginx: nginx is still restarted, the new chain stays, and the error is raised at the end.
TEST_F(SetupCertificate, AFailingRestartFailsTheRunAfterBothRan) {
    answer(certs.good + certs.other, certs.key);
    write_file(chain_file(), certs.good);
    shim_.answer("service", "setup-app restart", 1, "", "unit setup-app.service not found");
    // A plain try block, because EXPECT_ANY_THROW would not give access to the message.
    // ADD_FAILURE marks the test as failed if no exception came.
    try {
        make_services()->setup_certificate_check();
        ADD_FAILURE() << "the run succeeded";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("unit setup-app.service not found"), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(restarts(), (std::vector<std::string>{"service setup-app restart", "service nginx restart"}));
    EXPECT_EQ(read_file(chain_file()), certs.good + certs.other);
    EXPECT_EQ(
        lines_with("ERROR | SETUP APP: service setup-app restart failed: unit setup-app.service not found"),
        1);
}

TEST_F(SetupCertificate, ALinkPlantedAtTheTemporaryPathStaysAndNothingIsWrittenThroughIt) {
    const fs::path victim = vesk::testing::sandbox_dir() / ("victim-" + std::to_string(::getpid()));
    write_file(victim, "precious");
    // The cloud's pair equals the installed one, so there is nothing to install. The run must fail
    // all the same, because even the test of the installed chain meets the temporary path.
    fs::create_symlink(victim, kTemporary);
    answer(certs.good, certs.key);
    write_file(chain_file(), certs.good);
    write_file(key_file(), certs.key);
    EXPECT_ANY_THROW(make_services()->setup_certificate_check());
    // is_symlink looks at the link itself, where exists would follow it to the victim.
    EXPECT_TRUE(fs::is_symlink(kTemporary));
    EXPECT_EQ(read_file(victim), "precious");
    fs::remove(kTemporary);

    // A leftover regular file is replaced, and nothing stays behind.
    write_file(kTemporary, "leftover");
    make_services()->setup_certificate_check();
    EXPECT_FALSE(fs::exists(kTemporary));
    EXPECT_EQ(lines_with("Setup certificate valid"), 1);
}

TEST_F(ServicesTest, TheProxyCheckRunsOneRenewalCheck) {
    auto services = make_services();
    int calls = 0;
    // The renewal is a replaceable callable; the counter stands in for it, so no real renewal is
    // started.
    services->renew_proxy_ca = [&calls] { ++calls; };
    services->proxy_certificate_check();
    EXPECT_EQ(calls, 1);
}

// --------------------------------------------------------- ACL cache

class AclCache : public ServicesTest {
protected:
    // This is not database 0 of the second server: the tests put zero-db-key there and do not find
    // it among these keys.
    static library::database::kvlink::RedisObject cache() {
        return library::database::kvlink::RedisClient("squid_ext_acl").connection();
    }
    static void fill(const std::vector<std::string>& keys) {
        for (const auto& key : keys) cache().set(key, "1");
    }
    // KEYS returns names in no fixed order, so they are sorted for comparison.
    static std::vector<std::string> left() {
        auto keys = cache().keys("*");
        std::sort(keys.begin(), keys.end());
        return keys;
    }
    // Wraps the data in the envelope the helper expects: an id, and a payload holding "data".
    bool clear(const json& data) {
        json kwargs = {{"id", "ev-1"}, {"payload", {{"data", data}}}};
        return make_services()->clear_squid_blacklist_ext_acl_cache(kwargs);
    }
};

TEST_F(AclCache, EachRequestDeletesWhatItNamesAndNothingElse) {
    // Names that need escaping stand beside names they would match as patterns: "a?b" would also
    // take "axb", "[ab]" would take "a" and "b", and "*" would take the whole database.
    // "evila.com" ends in "a.com" without the dot of a sub-domain, and "a.com.evil" merely begins
    // with it.
    const std::vector<std::string> keys = {
        "a.com", "www.a.com", "x.y.a.com", "evila.com", "a.com.evil", "b.com", "a?b",        "x.a?b", "axb",
        "x.axb", "[ab]",      "x.[ab]",    "a",         "b",          "x.a",   "other.test", "*",     "x.*"};
    struct Case {
        const char* what;
        json data;
        std::vector<std::string> gone;
        int database_other = 1;  // keys left in database 0 of the server
    };
    // flush_all or category, when truthy, empties the whole server, so the key in database 0 goes
    // too and the count is 0. A domain deletes its own name and names ending in a dot plus it,
    // leaving database 0 with its 1 key. Zero and null are falsy, while the text "false" is truthy
    // because it is not empty.
    const Case cases[] = {
        {"a domain, its sub-domains, not names merely ending in it",
         {{"domain", "a.com"}},
         {"a.com", "www.a.com", "x.y.a.com"}},
        {"flush_all wins over a domain", {{"flush_all", true}, {"domain", "a.com"}}, keys, 0},
        {"a category empties the server", {{"category", "ads"}, {"flush_all", false}}, keys, 0},
        {"the text \"false\" counts as true", {{"flush_all", "false"}}, keys, 0},
        {"an empty domain does nothing", {{"domain", ""}}, {}},
        {"falsy flags and a domain",
         {{"flush_all", 0}, {"category", nullptr}, {"domain", "b.com"}},
         {"b.com"}},
        {"\"*\" is a name, not every key", {{"domain", "*"}}, {"*", "x.*"}},
        {"\"a?b\" is a name, not a pattern", {{"domain", "a?b"}}, {"a?b", "x.a?b"}},
        {"\"[ab]\" is a name, not a class", {{"domain", "[ab]"}}, {"[ab]", "x.[ab]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the full key set, so what the previous case left in any database
        // has to go first.
        library::database::kvlink::RedisClient("squid_ext_acl").connection().execute_command({"FLUSHALL"});
        fill(keys);
        vesk::testing::redis({"SET", "zero-db-key", "1"}, vesk::testing::kSecondRedisPort, 0);
        EXPECT_TRUE(clear(c.data));
        std::vector<std::string> expected;
        // Starts from the full set and takes out what should be gone, so a key deleted by mistake
        // shows as well as one wrongly kept.
        for (const auto& key : keys)
            if (std::find(c.gone.begin(), c.gone.end(), key) == c.gone.end()) expected.push_back(key);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left(), expected);
        EXPECT_EQ(vesk::testing::redis({"DBSIZE"}, vesk::testing::kSecondRedisPort, 0),
                  std::to_string(c.database_other));
    }
    EXPECT_EQ(
        lines_with("INFO | services.clear_squid_blacklist_ext_acl_cache: Starting clear squid blacklist "
                   "external acl cache"),
        static_cast<int>(std::size(cases)));
    EXPECT_TRUE(error_lines().empty());
}

TEST_F(AclCache, ManySubDomainsAreFoundInBatches) {
    // One MSET carries the lot: 5000 rounds of two names make 10000 keys, half under big.test and
    // half under keep.test.
    std::vector<std::string> words = {"MSET"};
    for (int i = 0; i < 5000; ++i) {
        words.push_back("h" + std::to_string(i) + ".big.test");
        words.push_back("1");
        words.push_back("h" + std::to_string(i) + ".keep.test");
        words.push_back("1");
    }
    cache().execute_command(words);
    EXPECT_TRUE(clear({{"domain", "big.test"}}));
    // 10000 less the 5000 under big.test. Together with the empty search below, this shows that
    // the names under keep.test all survived.
    EXPECT_EQ(cache().execute_command({"DBSIZE"}), 5000);
    EXPECT_TRUE(cache().keys("*.big.test").empty());
}

// A missing payload and a domain that is a number both end in false and one error line each, and
// no exception reaches the caller.
TEST_F(AclCache, AFailureIsAnErrorLineAndFalse) {
    json no_payload = {{"id", "ev-1"}};
    EXPECT_FALSE(make_services()->clear_squid_blacklist_ext_acl_cache(no_payload));
    EXPECT_FALSE(clear({{"domain", 5}}));
    ASSERT_EQ(error_lines().size(), 2u);
    for (const auto& line : error_lines())
        EXPECT_EQ(
            line.rfind("ERROR | services.clear_squid_blacklist_ext_acl_cache: Error occured while clearing "
                       "squid blacklist external acl cache. Err: ",
                       0),
            0u)
            << line;
}

// Last in this program: the cache server is stopped and started again.
TEST_F(AclCache, AStoppedServerIsAnErrorLineAndFalse) {
    fill({"a.com"});
    ASSERT_TRUE(vesk::testing::stop_redis_server(vesk::testing::kSecondRedisPort));
    // Both calls run while the server is down and their results are held, so the server is started
    // again before anything is checked.
    const bool cleared = clear({{"domain", "a.com"}});
    const bool flushed = clear({{"flush_all", true}});
    ASSERT_TRUE(vesk::testing::start_redis_server(vesk::testing::kSecondRedisPort));
    EXPECT_FALSE(cleared);
    EXPECT_FALSE(flushed);
    ASSERT_EQ(error_lines().size(), 2u);
    EXPECT_EQ(lines_with("Error occured while clearing squid blacklist external acl cache. Err: "), 2);
}

// ------------------------------------------------------------ whitelist

class Whitelist : public CloudServicesTest {
protected:
    void SetUp() override {
        CloudServicesTest::SetUp();
        // The optional keeps "no file" apart from "an empty file", because update_whitelist treats
        // the two differently; TearDown removes the file in the first case.
        saved_ = fs::exists(file()) ? std::optional(read_file(file())) : std::nullopt;
    }
    void TearDown() override {
        if (saved_)
            write_file(file(), *saved_);
        else
            fs::remove(file());
        CloudServicesTest::TearDown();
    }
    static fs::path file() { return std::string(Paths::System::squid_whitelist); }
    // The body is sent as raw text, so a test can answer with something empty or malformed.
    void reply(const std::string& body) { cloud_.on("GET", "/firewall/whitelist", CannedReply{200, body}); }
    std::optional<std::string> saved_;
};

TEST_F(Whitelist, AnswersBecomeTheFileOrKeepIt) {
    struct Case {
        const char* what;
        std::optional<std::string> before;  // nothing: no file
        std::string body;
        // Not looked at when the call is expected to raise.
        bool result;
        std::optional<std::string> after;  // nothing: raises, file unchanged
    };
    // A usable list becomes one entry per line, each closed by a newline: [5, "c.example"] gives
    // "5\nc.example\n". The list may also arrive as a JSON text that holds JSON. With nothing
    // usable, an existing file is kept and a missing one is created empty, and both return false.
    const Case cases[] = {
        {"a list of two texts", "old\n", R"(["a.example", "b.example/path"])", true,
         "a.example\nb.example/path\n"},
        {"the same list as JSON text", "old\n", R"("[\"a.example\", \"b.example/path\"]")", true,
         "a.example\nb.example/path\n"},
        {"a number in its text form", std::nullopt, R"([5, "c.example"])", true, "5\nc.example\n"},
        {"an entry with a line break or a control character is left out", "old\n",
         R"(["ok.example", "bad\nexample", "tab\texample", "del\u007f"])", true, "ok.example\n"},
        {"an empty list keeps the file", "old\n", "[]", false, "old\n"},
        {"no answer keeps the file", "old\n", "", false, "old\n"},
        {"an empty list without a file makes it empty", std::nullopt, "[]", false, ""},
        {"no answer without a file makes it empty", std::nullopt, "null", false, ""},
        {"text that is no JSON raises, the file stays", "old\n", R"("a.example, b.example")", false,
         std::nullopt},
        {"a map raises, the file stays", "old\n", R"({"a": 1})", false, std::nullopt},
        {"JSON text of a map raises", "old\n", R"("{\"a\": 1}")", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before)
            write_file(file(), *c.before);
        else
            fs::remove(file());
        reply(c.body);
        auto services = make_services();
        if (!c.after) {
            EXPECT_ANY_THROW(services->update_whitelist());
            // Reads c.before without a test, so a case that is expected to raise has to start with
            // a file.
            EXPECT_EQ(read_file(file()), *c.before);
            continue;
        }
        EXPECT_EQ(services->update_whitelist(), c.result);
        ASSERT_TRUE(fs::is_regular_file(file()));
        EXPECT_EQ(read_file(file()), *c.after);
    }
    // The raising cases count too, so the line must be logged before the answer is examined.
    EXPECT_EQ(lines_with("INFO | services.update_whitelist: Reloading Whitelist"),
              static_cast<int>(std::size(cases)));
}

TEST_F(Whitelist, AFailedRequestLeavesTheFile) {
    write_file(file(), "old\n");
    // Unlike an answer without content, which keeps the file and returns false, a failing status
    // raises.
    cloud_.on("GET", "/firewall/whitelist", CannedReply{500, "{}"});
    EXPECT_ANY_THROW(make_services()->update_whitelist());
    EXPECT_EQ(read_file(file()), "old\n");
}

}  // namespace
}  // namespace services_test
