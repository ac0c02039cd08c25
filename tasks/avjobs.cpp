/*
 * Declares the antivirus tasks and turns the outcomes of the shared facade into task answers. The
 * static object at the end registers them while the module loads; the facade itself is built when
 * a task body first calls antivirus(). Most facade operations pass through checked(), which raises
 * a TaskException for a failed result, while clamav.reload has its own mapping in reload_answer().
 * The remaining tasks hand their result back as it is.
 */
#include "tasks/avjobs.hpp"

#include "tasks/exceptions.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace tasks::avjobs {

using json = nlohmann::ordered_json;

// A local static is built once, even if several threads make the first call together; should its
// constructor throw, the next call tries again.
module::antivirus::Antivirus& antivirus() {
    static module::antivirus::Antivirus facade;
    return facade;
}

namespace {

using exceptions::TaskException;
using taskbase::ThreadSafe;

// Puts the separator before every text but the first: "a" and "b" give "a; b", and an empty list
// gives an empty string, which checked_answer uses to leave out the colon.
std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) out += (out.empty() ? "" : "; ") + text;
    return out;
}

}  // namespace

// A false result, or an empty one that is not a skipped reload, is a failure
// the sender must learn of; the operations have logged what went wrong.
json checked_answer(const char* what, const json& result, const module::antivirus::Antivirus& facade) {
    // Only the boolean false matches; a zero, an empty list or null is not equal to it.
    if (result == false) {
        const std::string detail = joined(facade.failures);
        throw TaskException(std::string(what) + " failed" + (detail.empty() ? "" : ": " + detail));
    }
    // Null is ambiguous on its own, so the facade's flag decides. It must be read after the
    // operation has returned and before another one changes it.
    if (result.is_null() && !facade.reload_skipped)
        throw TaskException(std::string(what) + " failed: the antivirus reload ended in an error");
    return result;
}

// The result has three states: empty means no outcome, false a reload that failed, true success.
// An empty one counts as an error unless lock_missed is set, so it has to be tested before it is
// dereferenced.
json reload_answer(library::firewall::antivirus::Clamav& clamav) {
    const auto result = clamav.reload();
    if (!result) {
        if (clamav.lock_missed) return nullptr;
        throw TaskException("The antivirus reload ended in an error");
    }
    if (!*result) throw TaskException("The antivirus daemon could not be reloaded");
    return true;
}

namespace {

json checked(const char* what, const json& result) {
    return checked_answer(what, result, antivirus());
}

json reload(json&) {
    return reload_answer(*antivirus().antivirus);
}

json add_signature(json& kwargs) {
    // A record without payload / data / signature_dict fails here.
    const json& signature = kwargs.at("payload").at("data").at("signature_dict");
    return antivirus().antivirus->add_signature(signature);
}

// A missing max_size_in_kb is passed on as no value, while a key present with null is passed as a
// JSON null, so save_settings can tell the two apart.
json save_settings(json& kwargs) {
    const json data = module::antivirus::payload_data(kwargs);
    const auto size = data.find("max_size_in_kb");
    return antivirus().settings.save_settings(size == data.end() ? std::nullopt : std::optional<json>(*size));
}

// The limit is in seconds. json::array keeps the single exception name a list, since a braced
// single value may be taken as the value itself.
json options(int time_limit) {
    return {
        {"time_limit", time_limit}, {"publish_response", true}, {"throws", json::array({"TaskException"})}};
}

// The constructor exists for its side effect: creating the one object below registers the tasks.
// It must not call antivirus() itself; the lambdas do so only when a task runs.
struct Declarations {
    Declarations() {
        auto& app = taskhub::executer();
        app.task<ThreadSafe>(
            "antivirus.add_signatures",
            [](json& kwargs) { return checked("Adding signatures", antivirus().add_signatures(kwargs)); },
            options(300));
        app.task<ThreadSafe>(
            "antivirus.remove_signatures",
            [](json& kwargs) {
                return checked("Removing signatures", antivirus().remove_signatures(kwargs));
            },
            options(300));
        app.task<ThreadSafe>(
            "antivirus.rebuild_signatures",
            [](json& kwargs) {
                return checked("The signature rebuild", antivirus().rebuild_signatures(kwargs));
            },
            options(300));
        app.task<ThreadSafe>(
            "antivirus.rebuild",
            [](json& kwargs) { return checked("The antivirus rebuild", antivirus().rebuild(kwargs)); },
            options(300));
        app.task<ThreadSafe>(
            "antivirus.request_antivirus_options",
            [](json& kwargs) { return antivirus().settings.request_antivirus_options(kwargs); },
            options(300));
        app.task<ThreadSafe>("antivirus.save_settings", save_settings, options(20));
        app.task<ThreadSafe>(
            "antivirus.update_signatures",
            [](json& kwargs) {
                return checked("The signature update", antivirus().update_signatures(kwargs));
            },
            options(300));
        app.task<ThreadSafe>("clamav.add_signature", add_signature, options(30));
        // A stopped daemon may take 10 s (check) + 30 s (lock wait) + 10 s
        // + 30 s (start); a running one 50 s.
        app.task<ThreadSafe>("clamav.reload", reload, options(90));
        // There is no result to pass on, so null here means that nothing was raised.
        app.task<ThreadSafe>(
            "clamav.generate_configuration",
            [](json&) {
                antivirus().antivirus->generate_configuration();
                return json(nullptr);
            },
            options(30));
    }
};

const Declarations declarations;

}  // namespace
}  // namespace tasks::avjobs
