/*
 * Changes ClamAV signatures and configuration through one control object and turns the outcome
 * into true, false or null. Adding and removing share one path that reads the payload, applies the
 * records one by one and then reloads once. Each public operation clears the failure texts before
 * it starts, so they describe the latest operation only.
 */
#include "module/antivirus.hpp"
#include "platform/payload.hpp"

#include <stdexcept>

namespace module::antivirus {

namespace {

// Returns a reference into the map, or to one shared null, so the map must outlive the use of the
// result.
const json& member_or_null(const json& map, const char* key) {
    static const json none;
    if (!map.is_object()) return none;
    const auto found = map.find(key);
    return found == map.end() ? none : *found;
}

}  // namespace

json payload_data(const json& kwargs) {
    return platform::payload::data_map(kwargs);
}

// settings refers to the configuration of the object that antivirus holds, so antivirus must stay
// declared before it.
Antivirus::Antivirus()
    : antivirus(std::make_unique<library::firewall::antivirus::Clamav>()),
      settings(antivirus->configuration) {}

json Antivirus::reload() {
    const auto result = antivirus->reload();
    // No result has two causes: with lock_missed set the reload was skipped, without it the reload
    // failed. Both return null, and only this flag tells them apart.
    reload_skipped = !result && antivirus->lock_missed;
    if (!result) return nullptr;
    if (!*result) failures.emplace_back("the antivirus reload failed");
    return *result;
}

json Antivirus::apply_signatures(json& kwargs, bool add) {
    reload_skipped = false;
    failures.clear();
    const json data = payload_data(kwargs);
    json signatures = json::array();
    // A signature_dict that is not null wins and signatures is then not read. An empty signatures
    // list is accepted: nothing is applied and the reload still runs.
    if (const json& one = member_or_null(data, "signature_dict"); !one.is_null()) {
        signatures.push_back(one);
    } else if (const json& many = member_or_null(data, "signatures"); many.is_array()) {
        signatures = many;
    } else {
        throw std::invalid_argument("the payload holds neither signature_dict nor a list of signatures");
    }
    bool all = true;
    for (const auto& signature : signatures) {
        // Caught per record, so one that raises does not keep the later ones from being applied.
        try {
            const bool done =
                add ? antivirus->add_signature(signature) : antivirus->remove_signature(signature);
            if (!done)
                failures.push_back("not " + std::string(add ? "added: " : "removed: ") + signature.dump());
            all = all && done;
        } catch (const std::exception& error) {
            failures.emplace_back(error.what());
            all = false;
        }
    }
    // Reloads even after a failure, since other records may have been applied. A failed record
    // then outweighs the reload: the answer is false even when the reload was skipped.
    const json reloaded = reload();
    if (!all) return false;
    return reloaded;
}

json Antivirus::add_signatures(json& kwargs) {
    return apply_signatures(kwargs, true);
}

json Antivirus::remove_signatures(json& kwargs) {
    return apply_signatures(kwargs, false);
}

json Antivirus::rebuild_signatures(json& kwargs) {
    failures.clear();
    // Copied, not bound by reference: the map that payload_data returns is gone at the end of this
    // statement.
    const json category = member_or_null(payload_data(kwargs), "category");
    const json result = antivirus->rebuild_signatures(kwargs, std::nullopt, category);
    // The reload task answers nothing only when it was skipped.
    reload_skipped = result.is_null();
    return result;
}

json Antivirus::rebuild(json&) {
    failures.clear();
    reload_skipped = false;
    antivirus->generate_configuration();
    return reload();
}

json Antivirus::update_signatures(json& kwargs) {
    failures.clear();
    const json result = antivirus->update_signatures(kwargs);
    reload_skipped = result.is_null();
    return result;
}

}  // namespace module::antivirus
