/*
 * Opens shared libraries by dotted name and keeps a table of the entry points they register.
 * find_entry looks in the table first and calls load on a miss. While dlopen runs, the library's
 * static Registration objects call register_entry, so the table is filled before load returns and
 * a second lookup can succeed. One lock guards the table and the set of loaded names.
 */
#include "platform/module_loader.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <utility>

namespace platform::module_loader {
namespace {

// Recursive because the same thread takes it again: find_entry calls load, and dlopen inside load
// runs constructors that call register_entry. A plain mutex would deadlock there.
std::recursive_mutex& lock() {
    static std::recursive_mutex m;
    return m;
}

// Built on first use, since registrations may run during static initialisation, before this file's
// own globals would exist.
std::map<std::pair<std::string, std::string>, void*>& entries() {
    static std::map<std::pair<std::string, std::string>, void*> table;
    return table;
}

std::set<std::string>& loaded() {
    static std::set<std::string> names;
    return names;
}

// Allows no slash and no empty part, so a name cannot lead out of a search folder: "a.b-c" passes,
// "a..b" and "../a" do not.
bool valid_name(const std::string& name) {
    static const std::regex pattern("[A-Za-z_][A-Za-z0-9_-]*(\\.[A-Za-z_][A-Za-z0-9_-]*)*");
    return std::regex_match(name, pattern);
}

std::filesystem::path own_folder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&own_folder), &info) == 0 || info.dli_fname == nullptr) return {};
    return std::filesystem::path(info.dli_fname).parent_path();
}

}  // namespace

namespace {
std::vector<std::filesystem::path>& appended() {
    static std::vector<std::filesystem::path> folders;
    return folders;
}
}  // namespace

void append_search_folder(const std::filesystem::path& folder) {
    std::lock_guard guard(lock());
    appended().push_back(folder);
}

std::vector<std::filesystem::path> search_path() {
    std::vector<std::filesystem::path> folders;
    if (const char* env = std::getenv("VESK_MODULE_PATH"); env && *env) {
        std::string list = env;
        std::size_t start = 0;
        // With "a:", start becomes 2, equal to the size; substr then gives an empty piece, which
        // is skipped.
        while (start <= list.size()) {
            const auto end = list.find(':', start);
            const auto piece = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!piece.empty()) folders.emplace_back(piece);
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    if (auto own = own_folder(); !own.empty()) folders.push_back(own);
    folders.insert(folders.end(), appended().begin(), appended().end());
    return folders;
}

void load(const std::string& dotted_name) {
    std::lock_guard guard(lock());
    if (loaded().count(dotted_name)) return;
    if (!valid_name(dotted_name)) throw LoadError("not a module name: '" + dotted_name + "'");

    std::string errors;
    for (const auto& folder : search_path()) {
        const auto file = folder / (dotted_name + ".so");
        if (!std::filesystem::exists(file)) continue;
        // RTLD_NOW makes unresolved functions fail here, not at their first call. After a failure
        // the next folder is still tried.
        if (dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL) != nullptr) {
            loaded().insert(dotted_name);
            return;
        }
        errors += std::string("; ") + dlerror();
    }
    throw LoadError("module '" + dotted_name + "' could not be loaded" +
                    (errors.empty() ? std::string(": no library found") : errors));
}

bool is_loaded(const std::string& dotted_name) {
    std::lock_guard guard(lock());
    return loaded().count(dotted_name) != 0;
}

void* find_entry(const std::string& dotted_name, const std::string& entry_name) {
    std::lock_guard guard(lock());
    auto it = entries().find({dotted_name, entry_name});
    if (it == entries().end()) {
        load(dotted_name);
        it = entries().find({dotted_name, entry_name});
    }
    if (it == entries().end())
        throw LoadError("module '" + dotted_name + "' has no entry point '" + entry_name + "'");
    return it->second;
}

void register_entry(const std::string& dotted_name, const std::string& entry_name, void* address) {
    std::lock_guard guard(lock());
    entries()[{dotted_name, entry_name}] = address;
    // Marks modules linked into the program as loaded, so load never searches for their files.
    loaded().insert(dotted_name);
}

}  // namespace platform::module_loader
