/*
 * Drives the loader through its free functions: load a module by dotted name, ask is_loaded, then
 * fetch a typed function pointer with entry. The search path is built from VESK_MODULE_PATH and
 * appended folders.
 */
#include "platform/module_loader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ml = platform::module_loader;

TEST(ModuleLoader, LoadsByDottedNameAndCallsEntry) {
    // Holds only while nothing in this process has loaded the sample.
    EXPECT_FALSE(ml::is_loaded("tests.support.sample"));
    ml::load("tests.support.sample");
    EXPECT_TRUE(ml::is_loaded("tests.support.sample"));
    auto answer = ml::entry<int (*)(int)>("tests.support.sample", "answer");
    EXPECT_EQ(answer(20), 41);
    ml::load("tests.support.sample");  // a second load is a no-op
}

TEST(ModuleLoader, LoadsAModuleWithoutEntryPoints) {
    EXPECT_NO_THROW(ml::load("library.helper.product"));
    EXPECT_THROW(ml::find_entry("library.helper.product", "nothing"), ml::LoadError);
}

TEST(ModuleLoader, RefusesBadNames) {
    for (const std::string name : {"no.such.module", "", "../lib/evil", "a..b", "/etc/passwd", "a b"}) {
        EXPECT_THROW(ml::load(name), ml::LoadError) << name;
        // A failed load must not leave the name marked as loaded.
        EXPECT_FALSE(ml::is_loaded(name)) << name;
    }
}

TEST(ModuleLoader, SearchPathPutsEnvironmentFirst) {
    setenv("VESK_MODULE_PATH", "/first:/second", 1);
    const auto path = ml::search_path();
    // Unset before the checks, because a failing ASSERT returns at once and would leave the
    // variable set for later tests.
    unsetenv("VESK_MODULE_PATH");
    ASSERT_GE(path.size(), 3u);
    EXPECT_EQ(path[0], "/first");
    EXPECT_EQ(path[1], "/second");
}

// A folder a program appends comes after every other, so a module found
// earlier keeps precedence; it is searched when nothing earlier holds one.
TEST(ModuleLoader, AppendedFoldersComeLast) {
    setenv("VESK_MODULE_PATH", "/first", 1);
    ml::append_search_folder("/appended");
    const auto path = ml::search_path();
    unsetenv("VESK_MODULE_PATH");
    // At least one folder must lie between "/first" and "/appended".
    ASSERT_GE(path.size(), 3u);
    EXPECT_EQ(path.front(), "/first");
    EXPECT_EQ(path.back(), "/appended");
    EXPECT_NO_THROW(ml::load("library.helper.product"));
}
