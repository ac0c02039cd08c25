// The setup pages on a server of their own: each page rendered with its
// address, the assets from templates/_nuxt under the working folder's
// parent, names that would leave that folder refused like missing files,
// the failure lines, and no sign-in asked.

#include "setupweb/view.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <thread>

#include "library/helper/product.hpp"
#include "tests/setupweb/syslog_lines.hpp"
#include "tests/support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using vesk::testing::LogNode;
using vesk::testing::read_file;
using vesk::testing::write_file;

// Serves the view of `templates` with the working folder `work`, runs the
// requests of `paths` and gives {path: {status, body}} and the log lines.
std::pair<json, std::vector<std::string>> on_view(const LogNode& node, const fs::path& templates,
                                                  const fs::path& work, const std::vector<std::string>& paths,
                                                  const char* domain = "setvesk.test") {
    std::string answer;
    const auto lines = vesk::testing::syslog_lines(
        node,
        [&] {
            // These are process-wide variables; setting them in the child, before the view is
            // built, leaves the test process and later tests untouched.
            library::helper::product::PRODUCT_DOMAIN = domain;
            library::helper::product::DEPLOY_PREFIX = "";
            // The assets are looked up from the working folder's parent, so this decides which
            // _nuxt folder is served; the change ends with the child.
            fs::current_path(work);
            setupweb::view::View view(templates);
            platform::http_server::App app;
            app.mount(view.view, "");
            // Port 0 lets the system pick a free port, so app.port() is read only after
            // wait_until_ready() has succeeded.
            std::thread server([&] { app.listen("127.0.0.1", 0); });
            if (!app.wait_until_ready(10)) throw std::runtime_error("server did not start");
            httplib::Client client("127.0.0.1", app.port());
            json out = json::object();
            for (const auto& path : paths) {
                const auto r = client.Get(path.c_str());
                // A request without any response is recorded as status -1 with no body or type, so
                // it fails the status check instead of ending the run.
                out[path] = r ? json{{"status", r->status},
                                     {"body", r->body},
                                     {"type", r->get_header_value("Content-Type")}}
                              : json{{"status", -1}};
            }
            // listen() holds the server thread until the app is stopped, so stop() has to come
            // before join().
            app.stop();
            server.join();
            return out.dump();
        },
        &answer);
    // Parsing without exceptions turns the text of a failed child into a discarded value, which is
    // why the callers assert is_object() first and print the dump and not a parse error.
    return {json::parse(answer, nullptr, false), lines};
}

// The members are initialised in the order they are declared: base needs node.root, and the two
// folders need base. Having templates and work side by side puts the assets under the working
// folder's parent.
struct Site {
    LogNode node;
    fs::path base = node.root / "site";
    fs::path templates = base / "templates";
    fs::path work = base / "setupweb";
    Site() {
        node.settings(R"({"log_level": "debug"})");
        // This also makes base, which must exist before the copy, since a recursive copy creates
        // the target folder but not its missing parents.
        fs::create_directories(work);
        // The tests add and delete templates, so they work on a copy and the source tree stays as
        // it is.
        fs::copy(vesk::testing::source_dir() / "templates", templates, fs::copy_options::recursive);
    }
};

TEST(SetupPages, EachPageWithItsAddress) {
    Site site;
    const auto [told, lines] =
        on_view(site.node, site.templates, site.work, {"/", "/login", "/logs", "/settings"});
    ASSERT_TRUE(told.is_object()) << told.dump();
    const std::string base = "https://setup.setvesk.test";
    for (const auto& [path, page] : std::vector<std::pair<std::string, std::string>>{
             {"/", "home"}, {"/login", "login"}, {"/logs", "logs"}, {"/settings", "settings"}}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(told[path]["status"], 200);
        EXPECT_EQ(told[path]["type"], "text/html; charset=utf-8");
        const std::string body = told[path]["body"];
        const std::string url = base + (path == "/" ? "" : path);
        EXPECT_NE(body.find("data-page=\"" + page + "\" data-url=\"" + url + "\""), std::string::npos)
            << body.substr(0, 500);
        EXPECT_NE(body.find("<script src=\"/_nuxt/js/app.js\""), std::string::npos);
    }
    // The node logs from debug up, so an empty list means that rendering these pages sends no
    // record at any level.
    EXPECT_EQ(lines, std::vector<std::string>{});
}

// The base address as it comes: one ending in "/" doubles the slash, and
// what the templates write of it is HTML-escaped.
TEST(SetupPages, TheAddressIsAppendedAsItComesAndEscaped) {
    Site site;
    const auto [told, lines] =
        on_view(site.node, site.templates, site.work, {"/", "/login"}, "a.test/\"><b>x</b>/");
    ASSERT_TRUE(told.is_object()) << told.dump();
    const std::string escaped = "https://setup.a.test/&quot;&gt;&lt;b&gt;x&lt;/b&gt;/";
    EXPECT_NE(told["/"]["body"].get<std::string>().find("data-url=\"" + escaped + "\""), std::string::npos);
    // The base already ends in a slash and "/login" is appended unchanged, so the expected address
    // ends in "//login".
    EXPECT_NE(told["/login"]["body"].get<std::string>().find("data-url=\"" + escaped + "/login\""),
              std::string::npos);
    EXPECT_EQ(told["/login"]["body"].get<std::string>().find("<b>x</b>"), std::string::npos);
}

TEST(SetupPages, AssetsFromTheWorkingFoldersParent) {
    Site site;
    write_file(site.base / "outside.txt", "outside");
    write_file(site.base / "templates/_nuxt/css/deep/x.css", "p {}");
    // The link's own name has no dots and lies inside _nuxt, so a check of the requested name
    // alone would let it through; the target has to be considered too.
    fs::create_symlink(site.base / "outside.txt", site.templates / "_nuxt/link.txt");
    // A folder exists but is no file to send, so it must get the same answer as a missing name.
    fs::create_directories(site.templates / "_nuxt/folder");
    // The names try plain dots, dots written as %2e, and a double slash that leaves an absolute
    // path after the prefix.
    const auto [told, lines] =
        on_view(site.node, site.templates, site.work,
                {"/_nuxt/js/app.js", "/_nuxt/css/deep/x.css", "/_nuxt/missing.js", "/_nuxt/../outside.txt",
                 "/_nuxt/%2e%2e/outside.txt", "/_nuxt/js/%2e%2e/%2e%2e/outside.txt", "/_nuxt//etc/passwd",
                 "/_nuxt/link.txt", "/_nuxt/folder"});
    ASSERT_TRUE(told.is_object()) << told.dump();
    EXPECT_EQ(told["/_nuxt/js/app.js"]["status"], 200);
    EXPECT_EQ(told["/_nuxt/js/app.js"]["body"], read_file(site.templates / "_nuxt/js/app.js"));
    EXPECT_EQ(told["/_nuxt/js/app.js"]["type"], "text/javascript; charset=utf-8");
    EXPECT_EQ(told["/_nuxt/css/deep/x.css"]["body"], "p {}");
    // Refused names are answered like a missing file, and nothing leaks.
    std::size_t refused = 0;
    for (const auto& [path, answer] : told.items()) {
        if (path == "/_nuxt/js/app.js" || path == "/_nuxt/css/deep/x.css") continue;
        SCOPED_TRACE(path);
        ++refused;
        EXPECT_EQ(answer["status"], 500);
        EXPECT_EQ(answer["body"].get<std::string>().find("outside"), std::string::npos);
        // "root:" would show that the contents of /etc/passwd had reached the answer.
        EXPECT_EQ(answer["body"].get<std::string>().find("root:"), std::string::npos);
    }
    // Each refusal logs a warning and then an error, so the 7 refused names of the 9 requested
    // give 14 lines. Asserting the count first keeps the i + 1 below in range.
    ASSERT_EQ(lines.size(), 2 * refused) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        EXPECT_EQ(lines[i], "132|setup|View | Failed to serve static file");
        EXPECT_EQ(lines[i + 1].rfind("131|setup|View | Exception: ", 0), 0u) << lines[i + 1];
    }
}

TEST(SetupPages, AMissingTemplateAnswers500AfterItsLines) {
    Site site;
    // The template is removed before the view is built, yet the server still starts: the failure
    // belongs to the request for that page, and "/" is still answered with 200.
    fs::remove_all(site.templates / "logs");
    const auto [told, lines] = on_view(site.node, site.templates, site.work, {"/logs", "/"});
    ASSERT_TRUE(told.is_object()) << told.dump();
    EXPECT_EQ(told["/logs"]["status"], 500);
    EXPECT_EQ(told["/"]["status"], 200);
    // Both lines come from "/logs"; the request for "/" that follows adds none.
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "132|setup|View | Failed to render logs page");
    EXPECT_EQ(lines[1].rfind("131|setup|View | Exception: ", 0), 0u) << lines[1];
}

}  // namespace
