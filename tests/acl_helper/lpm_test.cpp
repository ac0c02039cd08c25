// The prefix table: longest match, masking, the two families' defaults,
// replacement and removal, text forms, growth of the hash tables, failed
// allocations, hostile prefix texts, and a randomised comparison with a
// plain scan over every stored prefix.

#include "acl_helper/lpm.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace acl_helper;
using Bytes = std::vector<std::uint8_t>;

// The table stores bare pointers, so a test number is cast to one and never dereferenced. Tests
// store numbers from 1 up, because 0 becomes the null that a look-up also gives when nothing
// matches.
void* value(std::uintptr_t number) {
    return reinterpret_cast<void*>(number);
}

// An address or prefix from its text.
struct Parsed {
    Bytes address;
    unsigned prefix_length = 0;
};
Parsed parse(const std::string& text) {
    std::uint8_t buffer[16];
    std::size_t length = 0;
    unsigned prefix_length = 0;
    // Records the failure without leaving the function; the ASSERT macros cannot be used here
    // because they need a void return type.
    if (lpm_strtobin(text.c_str(), buffer, &length, &prefix_length) != 0)
        ADD_FAILURE() << "no address: " << text;
    // The buffer has room for either family, and only the bytes in use are copied: 4 for IPv4, 16
    // for IPv6.
    return {Bytes(buffer, buffer + length), prefix_length};
}

// Owns one prefix table for the length of a scope and lets tests write prefixes as text. Copying
// is deleted because two owners would release the same table twice.
class Table {
public:
    Table() : table_(lpm_new()) {}
    ~Table() { lpm_release(table_); }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // Passes the library's result through: 0 when the prefix was stored, -1 when it was refused.
    int insert(const std::string& prefix, std::uintptr_t number) {
        const Parsed p = parse(prefix);
        return lpm_insert(table_, p.address.data(), p.address.size(), p.prefix_length, value(number));
    }
    int remove(const std::string& prefix) {
        const Parsed p = parse(prefix);
        return lpm_delete(table_, p.address.data(), p.address.size(), p.prefix_length);
    }
    // Only the address bytes reach the look-up; the prefix length that parse also returns is
    // ignored. No match comes back as 0.
    std::uintptr_t lookup(const std::string& address) const {
        const Parsed p = parse(address);
        return reinterpret_cast<std::uintptr_t>(lpm_lookup(table_, p.address.data(), p.address.size()));
    }
    std::uintptr_t exact(const std::string& prefix) const {
        const Parsed p = parse(prefix);
        return reinterpret_cast<std::uintptr_t>(
            lpm_lookup_exact(table_, p.address.data(), p.address.size(), p.prefix_length));
    }
    // Lends the table for direct calls and inspection; the wrapper keeps ownership.
    lpm* get() const { return table_; }

private:
    lpm* table_;
};

// Everything a table holds, read from its record: (length, key, value)
// sorted, the bitmap, the defaults and the entry counts.
using Stored = std::tuple<unsigned, Bytes, std::uintptr_t>;
// A snapshot to compare with ==, which also shows changes that no look-up would reveal. Bucket
// counts are left out, so a bucket array that grew without gaining an entry still compares equal.
struct Contents {
    std::vector<Stored> entries;
    std::vector<std::uint32_t> bitmap;
    std::vector<void*> defaults;
    std::vector<std::uint32_t> entry_counts;
    bool operator==(const Contents&) const = default;
};
Contents contents_of(const lpm* table) {
    Contents out;
    // The upper bound is included, since lengths 0 to kMaxPrefixLength each have a table.
    for (unsigned length = 0; length <= kMaxPrefixLength; ++length) {
        const prefix_table& hashed = table->prefix_tables[length];
        out.entry_counts.push_back(hashed.entry_count);
        for (std::uint32_t i = 0; i < hashed.bucket_count; ++i)
            for (const prefix_entry* entry = hashed.buckets[i]; entry != nullptr; entry = entry->next) {
                // The key bytes lie directly behind the entry structure, so one step past the
                // entry reaches them.
                const auto* key = reinterpret_cast<const std::uint8_t*>(entry + 1);
                out.entries.emplace_back(length, Bytes(key, key + entry->key_length),
                                         reinterpret_cast<std::uintptr_t>(entry->value));
            }
    }
    // Bucket order depends on hashing and on the size of the array; sorting makes equal contents
    // compare equal.
    std::sort(out.entries.begin(), out.entries.end());
    // Four 32-bit words give 128 bits of bitmap.
    out.bitmap.assign(table->prefix_bitmap, table->prefix_bitmap + 4);
    // One default for each address family.
    out.defaults.assign(table->default_values, table->default_values + 2);
    return out;
}

TEST(PrefixTable, LongestMatchMaskingAndDefaults) {
    {
        Table empty;
        EXPECT_EQ(empty.lookup("10.0.0.1"), 0u);
        EXPECT_EQ(empty.lookup("2001:db8::1"), 0u);
        EXPECT_EQ(empty.exact("10.0.0.0/8"), 0u);
    }
    Table table;
    ASSERT_EQ(table.insert("10.0.0.0/8", 1), 0);
    ASSERT_EQ(table.insert("10.1.0.0/16", 2), 0);
    ASSERT_EQ(table.insert("2001:db8::/32", 3), 0);
    ASSERT_EQ(table.insert("2001:db8:1::/48", 4), 0);
    ASSERT_EQ(table.insert("10.1.2.3/8", 5), 0) << "host bits masked: the same key as 10.0.0.0/8";
    struct Case {
        const char* address;
        std::uintptr_t expected;
    };
    for (const Case& c : std::vector<Case>{{"10.1.2.3", 2},
                                           {"10.2.3.4", 5},
                                           {"11.0.0.1", 0},
                                           {"2001:db8:1::5", 4},
                                           {"2001:db8:2::5", 3},
                                           {"2001:db9::1", 0},
                                           {"::ffff:10.1.2.3", 0}})
        EXPECT_EQ(table.lookup(c.address), c.expected) << c.address;
    EXPECT_EQ(table.exact("10.0.0.0/8"), 5u);
    EXPECT_EQ(table.exact("10.200.0.0/8"), 5u) << "the exact look-up masks too";
    EXPECT_EQ(table.exact("10.0.0.0/9"), 0u);
    EXPECT_EQ(table.get()->prefix_tables[8].entry_count, 1u) << "replaced, not added";

    // Each family has its own default; neither reaches the other.
    ASSERT_EQ(table.insert("0.0.0.0/0", 6), 0);
    EXPECT_EQ(table.lookup("11.0.0.1"), 6u);
    EXPECT_EQ(table.lookup("10.1.2.3"), 2u);
    EXPECT_EQ(table.lookup("2001:db9::1"), 0u);
    ASSERT_EQ(table.insert("::/0", 7), 0);
    EXPECT_EQ(table.lookup("2001:db9::1"), 7u);
    EXPECT_EQ(table.lookup("11.0.0.1"), 6u);
    EXPECT_EQ(table.exact("0.0.0.0/0"), 6u);
    EXPECT_EQ(table.exact("::/0"), 7u);

    // Removal falls back to shorter prefixes, then to the default.
    EXPECT_EQ(table.remove("10.1.0.0/16"), 0);
    // With the /16 gone the /8 answers, and once that is removed too the default does, with 6.
    EXPECT_EQ(table.lookup("10.1.2.3"), 5u);
    // A prefix that is no longer stored reports -1.
    EXPECT_EQ(table.remove("10.1.0.0/16"), -1);
    EXPECT_EQ(table.remove("10.0.0.0/8"), 0);
    EXPECT_EQ(table.lookup("10.1.2.3"), 6u);
    EXPECT_EQ(table.remove("0.0.0.0/0"), 0);
    EXPECT_EQ(table.lookup("10.1.2.3"), 0u);
    // Removing the IPv4 default leaves the IPv6 one in place.
    EXPECT_EQ(table.lookup("2001:db9::1"), 7u);
    EXPECT_EQ(table.remove("10.0.0.0/8"), -1);
}

// Insertion accepts lengths up to 128 for either family, so these entries exist and the exact
// look-up finds them. A longest-match look-up of a 4-byte address does not report them.
TEST(PrefixTable, IPv4LengthsAbove32AreStoredButNeverFound) {
    Table table;
    for (const char* prefix : {"10.0.0.0/33", "10.0.0.0/64", "10.0.0.0/127"}) {
        ASSERT_EQ(table.insert(prefix, 9), 0) << prefix;
        EXPECT_EQ(table.exact(prefix), 9u) << prefix;
    }
    EXPECT_EQ(table.lookup("10.0.0.0"), 0u);
    // Raw bytes are needed here because the text form cannot express this length: "/128" on an
    // IPv4 address is read as 32, as the TextForms cases show.
    const std::uint8_t address[4] = {10, 0, 0, 0};
    EXPECT_EQ(lpm_insert(table.get(), address, 4, 128, value(9)), 0);
    EXPECT_EQ(lpm_lookup(table.get(), address, 4), nullptr);
}

TEST(PrefixTable, TextForms) {
    struct Case {
        std::string text;
        int result;
        std::size_t length;
        unsigned prefix_length;
        std::string address;  // as inet_ntop writes it
    };
    const std::vector<Case> cases = {
        {"10.1.2.3", 0, 4, 32, "10.1.2.3"},
        {"10.1.0.0/16", 0, 4, 16, "10.1.0.0"},
        {"10.1.2.3/128", 0, 4, 32, "10.1.2.3"},
        {"10.1.2.3/64", 0, 4, 64, "10.1.2.3"},
        {"10.0.0.0/abc", 0, 4, 0, "10.0.0.0"},
        {"10.0.0.0/", 0, 4, 0, "10.0.0.0"},
        {"10.0.0.0/ 8", 0, 4, 8, "10.0.0.0"},
        {"10.0.0.0/8x", 0, 4, 8, "10.0.0.0"},
        {"10.0.0.0/0", 0, 4, 0, "10.0.0.0"},
        {"2001:db8::1", 0, 16, 128, "2001:db8::1"},
        {"2001:db8::/32", 0, 16, 32, "2001:db8::"},
        {"::ffff:10.0.0.1", 0, 16, 128, "::ffff:10.0.0.1"},
        {"::/abc", 0, 16, 0, "::"},
        // Lengths no table holds, and texts that are no address.
        {"10.0.0.0/-5", -1, 0, 0, ""},
        {"10.0.0.0/-0", 0, 4, 0, "10.0.0.0"},
        {"10.0.0.0/129", -1, 0, 0, ""},
        {"10.0.0.0/999", -1, 0, 0, ""},
        {"10.0.0.0/99999999999999999999", -1, 0, 0, ""},
        {"2001:db8::/129", -1, 0, 0, ""},
        {"/-5", -1, 0, 0, ""},
        {"/8", -1, 0, 0, ""},
        {"", -1, 0, 0, ""},
        {"no address", -1, 0, 0, ""},
        {"10.0.0.256", -1, 0, 0, ""},
        {"10.0.0/8", -1, 0, 0, ""},
        // Only the first 45 characters are read.
        {"1.2.3.4/2" + std::string(60, 'x'), 0, 4, 2, "1.2.3.4"},
        {"1.2.3.4" + std::string(38, ' ') + "/8", -1, 0, 0, ""},
        {std::string(200, '1') + "/8", -1, 0, 0, ""},
        {"0000:0000:0000:0000:0000:ffff:192.168.100.228/96", 0, 16, 128,
         "::ffff:192.168.100.228"},  // cut before its "/"
    };
    for (const Case& c : cases) {
        std::uint8_t buffer[16] = {};
        std::size_t length = 0;
        unsigned prefix_length = 0;
        const int result = lpm_strtobin(c.text.c_str(), buffer, &length, &prefix_length);
        EXPECT_EQ(result, c.result) << c.text;
        // The outputs are compared only when success was both expected and reported; a wrong
        // result has already been recorded above.
        if (result != 0 || c.result != 0) continue;
        char text[INET6_ADDRSTRLEN];
        // INET6_ADDRSTRLEN is large enough for the text of either family.
        inet_ntop(length == 4 ? AF_INET : AF_INET6, buffer, text, sizeof text);
        // Comparing one tuple shows the length, the prefix length and the address together when
        // any of them differs.
        EXPECT_EQ(std::make_tuple(length, prefix_length, std::string(text)),
                  std::make_tuple(c.length, c.prefix_length, c.address))
            << c.text;
    }
}

TEST(PrefixTable, LengthsBeyondTheTableAreRefused) {
    Table table;
    ASSERT_EQ(table.insert("10.0.0.0/8", 1), 0);
    const Contents before = contents_of(table.get());
    const std::uint8_t address[16] = {10};
    // 128 is the longest length the table holds, so 129 is the first one refused; ~0u is the
    // largest unsigned value, where adding one would wrap to 0.
    for (const unsigned length : {129u, 200u, 1000u, ~0u}) {
        EXPECT_EQ(lpm_insert(table.get(), address, 4, length, value(2)), -1) << length;
        EXPECT_EQ(lpm_insert(table.get(), address, 16, length, value(2)), -1) << length;
        EXPECT_EQ(lpm_delete(table.get(), address, 16, length), -1) << length;
        EXPECT_EQ(lpm_lookup_exact(table.get(), address, 16, length), nullptr) << length;
    }
    // Only the two address lengths exist.
    EXPECT_EQ(lpm_insert(table.get(), address, 8, 0, value(2)), -1);
    // The prefix length 24 is acceptable, so the refusal must come from the address length. It
    // must also come before the key is read, because the array has only 16 bytes.
    EXPECT_EQ(lpm_insert(table.get(), address, 32, 24, value(2)), -1);
    EXPECT_EQ(lpm_lookup(table.get(), address, 32), nullptr);
    // Refused calls must leave entries, bitmap, defaults and counts as they were.
    EXPECT_EQ(contents_of(table.get()), before);
}

TEST(PrefixTable, BucketCountsGrowByPowersOfTwo) {
    Table table;
    // A reference into the table, so it shows each growth as it happens.
    const prefix_table& slash24 = table.get()->prefix_tables[24];
    EXPECT_EQ(slash24.bucket_count, 0u);
    for (unsigned n = 1; n <= 57; ++n) {
        ASSERT_EQ(table.insert("10.0." + std::to_string(n) + ".0/24", n), 0);
        // The expected count is the smallest power of two that is at least n + 7: insertion 9
        // needs 16 and stays at 16, insertion 10 needs 17 and gets 32, and insertion 57 needs
        // exactly 64.
        const unsigned expected = n == 1 ? 8 : n <= 9 ? 16 : n <= 25 ? 32 : 64;
        EXPECT_EQ(slash24.bucket_count, expected) << "after insertion " << n;
        EXPECT_EQ(slash24.entry_count, n);
    }
    // Growth runs before the key is looked for, also for a stored key.
    Table again;
    ASSERT_EQ(again.insert("10.0.0.0/24", 1), 0);
    // The table already holds one entry, so growth from 8 to 16 is due even though this insert
    // only replaces a value and the entry count stays 1.
    ASSERT_EQ(again.insert("10.0.0.0/24", 2), 0);
    EXPECT_EQ(again.get()->prefix_tables[24].bucket_count, 16u);
    EXPECT_EQ(again.get()->prefix_tables[24].entry_count, 1u);
    EXPECT_EQ(again.exact("10.0.0.0/24"), 2u);
    // Every prefix must still be found after the bucket array has grown three times, so no entry
    // was lost on the way.
    for (unsigned n = 1; n <= 57; ++n) EXPECT_EQ(table.lookup("10.0." + std::to_string(n) + ".9"), n);
}

TEST(PrefixTable, FlushHandsOverEveryValueAndEmpties) {
    Table table;
    ASSERT_EQ(table.insert("10.1.2.3/8", 1), 0);
    ASSERT_EQ(table.insert("2001:db8::/32", 2), 0);
    ASSERT_EQ(table.insert("0.0.0.0/0", 3), 0);
    std::vector<std::string> seen;
    // The callback captures nothing; the vector reaches it through the argument pointer. The key
    // length of 4 or 16 tells it which family to print.
    lpm_flush(
        table.get(),
        [](void* argument, const std::uint8_t* key, std::uint32_t length, void* stored) {
            char text[INET6_ADDRSTRLEN];
            inet_ntop(length == 4 ? AF_INET : AF_INET6, key, text, sizeof text);
            static_cast<std::vector<std::string>*>(argument)->push_back(
                std::string(text) + "=" + std::to_string(reinterpret_cast<std::uintptr_t>(stored)));
        },
        &seen);
    // Hashed entries come first, here in order of length, then the IPv4 and IPv6 defaults. The
    // first key is printed masked. The IPv6 default is handed over although none was set, so a
    // callback has to cope with a null value.
    EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.0=1", "2001:db8::=2", "0.0.0.0=3", "::=0"}));
    Contents empty;
    // There is one count for each length from 0 to kMaxPrefixLength, hence the extra one.
    empty.entry_counts.assign(kMaxPrefixLength + 1, 0);
    empty.bitmap.assign(4, 0);
    empty.defaults.assign(2, nullptr);
    EXPECT_EQ(contents_of(table.get()), empty);
    EXPECT_EQ(table.lookup("10.1.2.3"), 0u);
    ASSERT_EQ(table.insert("10.0.0.0/8", 4), 0) << "a flushed table takes new prefixes";
    EXPECT_EQ(table.lookup("10.1.2.3"), 4u);
}

// Allocations fail from the `fail_at`-th one on (counting from 1).
struct FailingAllocations {
    // The replacement functions capture nothing, so their state has to be static. Only one
    // FailingAllocations may therefore be alive at a time.
    static inline int count = 0;
    static inline int fail_at = 0;
    explicit FailingAllocations(int at) {
        count = 0;
        fail_at = at;
        lpm_allocator.zeroed = [](std::size_t n, std::size_t size) -> void* {
            // The comparison makes the failure last: with fail_at 2 the first request succeeds,
            // and the second and all later ones return null.
            return ++count >= fail_at ? nullptr : std::calloc(n, size);
        };
        lpm_allocator.plain = [](std::size_t size) -> void* {
            return ++count >= fail_at ? nullptr : std::malloc(size);
        };
    }
    // Puts the standard functions back, so code after the scope can allocate again. Freeing was
    // never replaced and works throughout.
    ~FailingAllocations() { lpm_allocator = {&std::calloc, &std::malloc, &std::free}; }
};

TEST(PrefixTable, FailedAllocationsLeaveTheContents) {
    {
        FailingAllocations failing(1);
        EXPECT_EQ(lpm_new(), nullptr);
    }
    Table table;
    // Nine entries leave the /24 array at 16 buckets, so a tenth insert has to grow it.
    for (unsigned n = 1; n <= 9; ++n) ASSERT_EQ(table.insert("10.0." + std::to_string(n) + ".0/24", n), 0);
    ASSERT_EQ(table.insert("2001:db8::/32", 100), 0);
    ASSERT_EQ(table.insert("2001:db9::/32", 101), 0);  // 16 buckets for 2 entries: no growth due
    const Contents before = contents_of(table.get());

    struct Case {
        std::string prefix;
        int fail_at;
        const char* what;
    };
    const std::vector<Case> cases = {
        {"172.16.0.0/12", 1, "the first bucket array of a length"},
        {"10.0.10.0/24", 1, "a growth from 16 to 32 buckets"},
        {"10.0.1.0/24", 1, "a growth before a stored key is found"},
        {"2001:dba::/32", 1, "the entry (no growth due)"},
        {"172.16.0.0/12", 2, "the entry after a growth"},
    };
    for (const Case& c : cases) {
        {
            FailingAllocations failing(c.fail_at);
            EXPECT_EQ(table.insert(c.prefix, 7), -1) << c.what;
        }
        EXPECT_EQ(contents_of(table.get()), before) << c.what;
        EXPECT_EQ(table.lookup("172.16.1.1"), 0u) << c.what;
        EXPECT_EQ(table.lookup("10.0.1.1"), 1u) << c.what;
    }
    // Once memory is back the same inserts succeed.
    EXPECT_EQ(table.insert("172.16.0.0/12", 7), 0);
    EXPECT_EQ(table.lookup("172.16.1.1"), 7u);
}

// A plain model: for each stored prefix its masked key; a look-up scans all
// of them for the longest one that contains the address.
struct Naive {
    // The family length is part of the key, so an IPv4 prefix cannot be confused with an IPv6 one
    // that has the same length and leading bytes.
    std::map<std::tuple<std::size_t, unsigned, Bytes>, std::uintptr_t>
        stored;  // (family length, prefix, key)

    static Bytes masked(const Bytes& address, unsigned prefix_length) {
        Bytes out = address;
        for (std::size_t bit = 0; bit < out.size() * 8; ++bit)
            if (bit >= prefix_length) out[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
        return out;
    }
    // Masking first makes prefixes that differ only in host bits share a key, so a later insert
    // replaces the earlier value as it does in the table.
    void insert(const Bytes& a, unsigned p, std::uintptr_t v) { stored[{a.size(), p, masked(a, p)}] = v; }
    int remove(const Bytes& a, unsigned p) {
        // Removing a default counts as success even when none is stored, which is the result
        // expected of lpm_delete for length 0; other lengths report -1 when absent.
        if (p == 0) {
            stored.erase({a.size(), 0u, masked(a, 0)});
            return 0;
        }
        return stored.erase({a.size(), p, masked(a, p)}) == 1 ? 0 : -1;
    }
    std::uintptr_t lookup(const Bytes& a) const {
        // Lengths are tried from the longest down to 0, so the first hit is the longest match and
        // the default comes last.
        for (int p = static_cast<int>(a.size()) * 8; p >= 0; --p) {
            auto found =
                stored.find({a.size(), static_cast<unsigned>(p), masked(a, static_cast<unsigned>(p))});
            if (found != stored.end()) return found->second;
        }
        return 0;
    }
};

TEST(PrefixTable, AgreesWithAPlainScan) {
    // The fixed seed repeats the same sequence on every run, so a failure can be reproduced.
    std::mt19937 random(20240611);
    auto byte = [&] { return static_cast<std::uint8_t>(random() & 0xff); };
    // Few distinct leading bytes so that prefixes nest and addresses hit them.
    auto address = [&](std::size_t length) {
        Bytes a(length);
        for (auto& b : a) b = byte();
        // The first byte is 0, 1 or 2, and about half the time the second is 0.
        a[0] = static_cast<std::uint8_t>(random() % 3);
        if (random() % 2) a[1] = 0;
        return a;
    };
    for (int round = 0; round < 20; ++round) {
        Table table;
        Naive naive;
        std::vector<std::pair<Bytes, unsigned>> prefixes;
        for (int i = 0; i < 300; ++i) {
            const std::size_t length = random() % 2 ? 4 : 16;
            // The added one lets the full length occur as well: 0 to 32 for IPv4 and 0 to 128 for
            // IPv6.
            const unsigned p = static_cast<unsigned>(random() % (length * 8 + 1));
            const Bytes a = address(length);
            // Starts at 1, because 0 would look like no match.
            const std::uintptr_t v = 1 + random() % 1000;
            ASSERT_EQ(lpm_insert(table.get(), a.data(), a.size(), p, value(v)), 0);
            naive.insert(a, p, v);
            prefixes.emplace_back(a, p);
        }
        for (int i = 0; i < 60; ++i) {
            const auto& [a, p] = prefixes[random() % prefixes.size()];
            const Bytes other = address(a.size());
            // About three in four removals name a prefix that was inserted; the others pair its
            // length with a random address. A prefix may be drawn twice, so deleting an absent one
            // is exercised too.
            const Bytes& target = random() % 4 ? a : other;
            EXPECT_EQ(lpm_delete(table.get(), target.data(), target.size(), p), naive.remove(target, p));
        }
        for (int i = 0; i < 2000; ++i) {
            Bytes a = address(random() % 2 ? 4 : 16);
            // Half of the addresses start from an inserted prefix and have only the bits behind
            // its length flipped, so they stay within it. That prefix may have been removed above,
            // in which case a shorter one or nothing must answer.
            if (i % 2) {  // inside a stored prefix, host bits random
                const auto& [prefix, p] = prefixes[random() % prefixes.size()];
                a = prefix;
                for (std::size_t bit = p; bit < a.size() * 8; ++bit)
                    if (random() % 2) a[bit / 8] ^= static_cast<std::uint8_t>(0x80u >> (bit % 8));
            }
            const auto got = reinterpret_cast<std::uintptr_t>(lpm_lookup(table.get(), a.data(), a.size()));
            char text[INET6_ADDRSTRLEN];
            inet_ntop(a.size() == 4 ? AF_INET : AF_INET6, a.data(), text, sizeof text);
            // Stops the test at the first disagreement, naming the round and the address.
            ASSERT_EQ(got, naive.lookup(a)) << "round " << round << ", address " << text;
        }
    }
}

}  // namespace
