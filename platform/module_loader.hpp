#pragma once
// Loads the system's modules by dotted name (library.helper.helper ->
// library.helper.helper.so) and finds the entry points they registered.
//
// A module registers an entry point at load time with a namespace-scope
// object:
//     static platform::module_loader::Registration reg{"library.vpn.vpn", "make_vpn", &make_vpn};
// and a caller that may not link against it (to break an import cycle, or to
// pick modules by name at run time) does
//     auto fn = platform::module_loader::entry<Vpn* (*)()>("library.vpn.vpn", "make_vpn");

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::module_loader {

class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Folders searched for module libraries: VESK_MODULE_PATH (colon-separated)
// first, then the folder this loader's own library lives in, then those
// appended by the program.
std::vector<std::filesystem::path> search_path();
// Adds `folder` at the end of the search path, after those above.
void append_search_folder(const std::filesystem::path& folder);

// Loads a module (once; later calls return at once). Throws LoadError when
// the name is not a dotted module name or no loadable library exists.
void load(const std::string& dotted_name);

bool is_loaded(const std::string& dotted_name);

// Registered entry point of a module, loading the module first when needed.
// Throws LoadError when the module does not register that name.
void* find_entry(const std::string& dotted_name, const std::string& entry_name);

template <typename Fn>
Fn entry(const std::string& dotted_name, const std::string& entry_name) {
    return reinterpret_cast<Fn>(find_entry(dotted_name, entry_name));
}

void register_entry(const std::string& dotted_name, const std::string& entry_name, void* address);

struct Registration {
    template <typename Fn>
    Registration(const char* dotted_name, const char* entry_name, Fn* fn) {
        register_entry(dotted_name, entry_name, reinterpret_cast<void*>(fn));
    }
};

}  // namespace platform::module_loader
