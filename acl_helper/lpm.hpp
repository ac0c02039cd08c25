#pragma once
// Longest-prefix-match table for IPv4 and IPv6 addresses: one hash table per
// prefix length and a bitmap of the lengths in use. A lookup tries the
// lengths in use from the longest to the shortest, so it costs at most one
// hash probe per length. No locking: a table belongs to one caller.
//
// Addresses are in network byte order, 4 or 16 bytes; prefix lengths count
// bits from the most significant bit of the first byte. A value is one
// opaque pointer-sized word; "no value" is the null pointer.

#include <cstddef>
#include <cstdint>

namespace acl_helper {

struct prefix_entry {
    prefix_entry* next;
    void* value;
    std::uint32_t key_length;  // in bytes, 4 or 16; the key bytes follow the entry
};

struct prefix_table {
    std::uint32_t bucket_count;  // 0 or a power of two
    std::uint32_t entry_count;   // entries ever added; drives growth only
    prefix_entry** buckets;
};

constexpr int kMaxPrefixLength = 128;

struct lpm {
    std::uint32_t prefix_bitmap[4];  // bit of length n: word (n-1)/32, 0x80000000 >> (n-1)%32
    void* default_values[2];         // length 0: IPv4 first, IPv6 second
    prefix_table prefix_tables[kMaxPrefixLength + 1];  // index 0 stays empty
};

// Where the table's memory comes from; tests replace it to make an
// allocation fail.
struct LpmAllocator {
    void* (*zeroed)(std::size_t count, std::size_t size);
    void* (*plain)(std::size_t size);
    void (*release)(void* block);
};
extern LpmAllocator lpm_allocator;

using lpm_flush_callback = void (*)(void* argument, const std::uint8_t* key, std::uint32_t key_length,
                                    void* value);

// A new empty table, or nullptr when memory is exhausted.
lpm* lpm_new();
// Empties the table without a callback and frees it.
void lpm_release(lpm* table);
// Empties the table; calls `callback` (when given) for every stored value,
// then once for each family's default value with an all-zero address.
void lpm_flush(lpm* table, lpm_flush_callback callback, void* argument);
// 0, or -1 when memory is exhausted, the length is no address length or the
// prefix length exceeds 128; a failed insert leaves the contents as they were.
int lpm_insert(lpm* table, const std::uint8_t* address, std::size_t length, unsigned prefix_length,
               void* value);
// 0, or -1 when no such prefix is stored.
int lpm_delete(lpm* table, const std::uint8_t* address, std::size_t length, unsigned prefix_length);
// The value of the longest stored prefix containing the address, else the
// default value of the address's family.
void* lpm_lookup(const lpm* table, const std::uint8_t* address, std::size_t length);
// The value stored for exactly this prefix, or nullptr.
void* lpm_lookup_exact(const lpm* table, const std::uint8_t* address, std::size_t length,
                       unsigned prefix_length);
// Reads "address" or "address/length" into `address` (16 bytes). 0, or -1
// when the text is no address or the length is negative or above 128.
// Without a length IPv6 is a /128 host and IPv4 a /32 host.
int lpm_strtobin(const char* text, std::uint8_t* address, std::size_t* length, unsigned* prefix_length);

}  // namespace acl_helper
