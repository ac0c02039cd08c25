/*
 * Answers the setup site's page and asset requests. The constructor registers a handler per route;
 * the page handlers go through page(), which builds the page's own URL and has render() put it
 * into a template, while asset requests go through safe_join() to a file on disk. Both paths run
 * inside guarded(), so a handler either returns a complete 200 reply or logs the error and throws
 * NoAnswer. The asset folder is worked out from the working folder at each request, not kept in
 * the object.
 */
#include "setupweb/view.hpp"

#include <fstream>
#include <map>
#include <sstream>

#include "platform/template.hpp"
#include "service/setupweb/utils.hpp"

namespace setupweb::view {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSection = "View";
constexpr const char* kAssets = "/_nuxt/";

// Works in one pass over the input, so the ampersands it writes are not escaped again: x&y becomes
// x&amp;y. Both kinds of quote are replaced, so the result also fits inside a quoted attribute.
std::string html_escape(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Body must return a Reply. The original error goes to the log only; what leaves here carries just
// the fixed warning text.
template <class Body>
Reply guarded(View& view, const char* warning, Body body) {
    try {
        return body();
    } catch (const std::exception& error) {
        view.log.warning(warning, kSection);
        view.log.error(std::string("Exception: ") + error.what(), kSection);
    } catch (...) {
        view.log.warning(warning, kSection);
        view.log.error("Exception: unknown error", kSection);
    }
    throw NoAnswer(warning);
}

// The URL is built inside the guarded body, so a failing get_url is logged like a failing
// template.
Reply page(View& view, const char* warning, const std::string& name, const std::string& path) {
    return guarded(view, warning, [&] {
        const std::string url = service::setupweb::utils::get_url("setup") + path;
        return Reply{200, view.render(name, url), "text/html; charset=utf-8"};
    });
}

}  // namespace

// The handlers capture this, so the object must stay where it was built for as long as the routes
// are in use; the deleted copy operations help to keep that rule.
View::View(fs::path folder)
    : view("view"), template_folder(std::move(folder)), log(setuplog::LogHelper::get()) {
    view.add({"GET", "/", "home", [this](const Request& r) { return home(r); }});
    view.add({"GET", "/login", "login", [this](const Request& r) { return login(r); }});
    view.add({"GET", "/logs", "logs", [this](const Request& r) { return logs(r); }});
    view.add({"GET", "/settings", "settings", [this](const Request& r) { return settings(r); }});
    view.add({"GET", "/_nuxt/<path:filename>", "serve_static", [this](const Request& r) {
                  // The name is cut out of the path after the first "/_nuxt/", which is 7
                  // characters long: "/_nuxt/a/b.js" gives "a/b.js". Without the marker the name
                  // is empty, and safe_join refuses it.
                  const auto at = r.path.find(kAssets);
                  return serve_static(at == std::string::npos ? std::string() : r.path.substr(at + 7));
              }});
}

Reply View::home(const Request&) {
    return page(*this, "Failed to render home page", "index.html", "");
}

Reply View::login(const Request&) {
    return page(*this, "Failed to render login page", "login/index.html", "/login");
}

Reply View::logs(const Request&) {
    return page(*this, "Failed to render logs page", "logs/index.html", "/logs");
}

Reply View::settings(const Request&) {
    return page(*this, "Failed to render settings page", "settings/index.html", "/settings");
}

Reply View::serve_static(const std::string& filename) {
    return guarded(*this, "Failed to serve static file", [&] {
        const fs::path file = safe_join(asset_folder(), filename);
        std::ifstream in(file, std::ios::binary);
        std::ostringstream body;
        body << in.rdbuf();
        // A file that could not be opened leaves the stream failed without end-of-file, and that
        // is the case caught here.
        if (!in && !in.eof()) throw std::runtime_error("cannot read " + file.string());
        return Reply{200, body.str(), content_type(file)};
    });
}

std::string View::render(const std::string& name, const std::string& url) const {
    // The last slash splits the name: "login/index.html" is looked up as "index.html" in the
    // folder "login" below template_folder, and "index.html" directly in template_folder.
    const auto slash = name.rfind('/');
    const fs::path folder =
        slash == std::string::npos ? template_folder : template_folder / name.substr(0, slash);
    const fs::path file =
        platform::templates::find(folder, slash == std::string::npos ? name : name.substr(slash + 1));
    platform::templates::Options options;
    options.escape = html_escape;
    return platform::templates::render_file(file, nlohmann::ordered_json{{"url", url}}, options);
}

fs::path asset_folder() {
    return fs::current_path().parent_path() / "templates" / "_nuxt";
}

namespace {
// A requested name as a log line may quote it.
std::string shown(const std::string& name) {
    // Caps what a requester can write into the log: a name of 250 bytes is cut to 200 plus three
    // dots.
    constexpr std::size_t kShown = 200;
    return name.size() <= kShown ? name : name.substr(0, kShown) + "...";
}
}  // namespace

fs::path safe_join(const fs::path& folder, const std::string& filename) {
    if (filename.empty()) throw std::runtime_error("no file named");
    // The system calls end a path at the first NUL, so the name checked and the file opened could
    // differ.
    if (filename.find('\0') != std::string::npos)
        throw std::runtime_error("a file name with a NUL character");
    const fs::path relative(filename);
    // Joining an absolute path with the slash operator would drop the root altogether.
    if (relative.is_absolute()) throw std::runtime_error("an absolute file name is refused");
    for (const auto& part : relative)
        if (part == "..") throw std::runtime_error("a file name climbing out of the folder is refused");
    std::error_code error;
    // Both paths are made canonical, with links resolved, before they are compared; otherwise a
    // link inside the folder could lead out unnoticed. This also requires that folder and file
    // exist.
    const fs::path root = fs::canonical(folder, error);
    if (error) throw std::runtime_error("no asset folder " + folder.string());
    const fs::path file = fs::canonical(root / relative, error);
    if (error) throw std::runtime_error("no file " + shown(filename));
    // Compares whole path parts, not characters: with root /a/_nuxt, the file /a/_nuxt2/x differs
    // at the second name and is refused, though its text begins the same. The file is inside when
    // all parts of the root were matched.
    const auto [end, ignored] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    if (end != root.end()) throw std::runtime_error("a file outside the folder is refused");
    if (!fs::is_regular_file(file, error)) throw std::runtime_error("no file " + shown(filename));
    return file;
}

std::string content_type(const fs::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
    };
    // The lookup takes the last extension only and is case-sensitive: "app.js.map" and "logo.PNG"
    // both get the general binary type.
    const auto found = types.find(file.extension().string());
    return found == types.end() ? "application/octet-stream" : found->second;
}

}  // namespace setupweb::view
