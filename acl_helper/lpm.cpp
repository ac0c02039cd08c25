/*
 * Stores address prefixes with one pointer each and finds the longest one that covers an address.
 * An insert masks the address to its prefix length, stores the result as key in the hash table of
 * that length and marks the length in a bitmap; a lookup walks the bitmap from the longest length
 * down, masking and probing at each. Both families share the hash tables and the bitmap and are
 * told apart by key length, while length 0 bypasses them and lives in two default slots.
 */
#include "acl_helper/lpm.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace acl_helper {

LpmAllocator lpm_allocator{&std::calloc, &std::malloc, &std::free};

namespace {

constexpr std::size_t kMaxKeyLength = 16;

bool is_address_length(std::size_t length) {
    return length == 4 || length == 16;
}

// Index into default_values: 4 / 16 is 0 for IPv4 and 16 / 16 is 1 for IPv6.
std::size_t family_of(std::size_t length) {
    return length / 16;
}

// The key sits directly behind the entry in the same block, which is why table_insert allocates
// sizeof(prefix_entry) + length bytes.
std::uint8_t* key_of(prefix_entry* entry) {
    return reinterpret_cast<std::uint8_t*>(entry + 1);
}
const std::uint8_t* key_of(const prefix_entry* entry) {
    return reinterpret_cast<const std::uint8_t*>(entry + 1);
}

// The address with every bit beyond `prefix_length` cleared, word by word.
void mask(const std::uint8_t* address, std::size_t length, unsigned prefix_length, std::uint8_t* out) {
    unsigned left = prefix_length;
    for (std::size_t offset = 0; offset < length; offset += 4) {
        std::uint32_t word;
        std::memcpy(&word, address + offset, 4);
        // Testing for 0 first also keeps the shift below 32, since shifting a 32-bit word by 32 is
        // undefined.
        if (left == 0) {
            word = 0;
        } else if (left >= 32) {
            left -= 32;
        } else {
            word &= htonl(~std::uint32_t{0} << (32 - left));
            left = 0;
        }
        std::memcpy(out + offset, &word, 4);
    }
}

std::uint32_t fnv1a(const std::uint8_t* key, std::size_t length) {
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= key[i];
        hash *= 16777619u;
    }
    return hash;
}

// The bit mask reaches every bucket only because bucket_count is a power of two. With a count of 0
// there is no chain, so callers rule that out first.
prefix_entry** chain_of(const prefix_table& table, const std::uint8_t* key, std::size_t length) {
    return &table.buckets[fnv1a(key, length) & (table.bucket_count - 1)];
}

bool same_key(const prefix_entry* entry, const std::uint8_t* key, std::size_t length) {
    return entry->key_length == length && std::memcmp(key_of(entry), key, length) == 0;
}

// Keeps bucket_count >= entry_count + 8 before every insertion.
bool grow_if_needed(prefix_table& table) {
    // An empty table wants 8 and gets 8 buckets; with 9 entries it wants 17 and gets 32.
    const std::uint64_t wanted = std::uint64_t{table.entry_count} + 8;
    if (table.bucket_count >= wanted) return true;
    std::uint64_t count = 1;
    while (count < wanted) count <<= 1;
    if (count > (std::uint64_t{1} << 31)) return false;
    auto* buckets = static_cast<prefix_entry**>(
        lpm_allocator.zeroed(static_cast<std::size_t>(count), sizeof(prefix_entry*)));
    // Nothing has been changed yet, so a failed allocation leaves the old buckets in use.
    if (buckets == nullptr) return false;
    for (std::uint32_t i = 0; i < table.bucket_count; ++i) {
        for (prefix_entry* entry = table.buckets[i]; entry != nullptr;) {
            // Saved because relinking overwrites next. Entries are moved, not copied, so their
            // addresses stay valid.
            prefix_entry* next = entry->next;
            const std::uint32_t chain = fnv1a(key_of(entry), entry->key_length) & (count - 1);
            entry->next = buckets[chain];
            buckets[chain] = entry;
            entry = next;
        }
    }
    lpm_allocator.release(table.buckets);
    table.buckets = buckets;
    table.bucket_count = static_cast<std::uint32_t>(count);
    return true;
}

// Returns the entry of an equal key or a new one with a null value; the caller fills in the value,
// so inserting a prefix twice replaces it.
prefix_entry* table_insert(prefix_table& table, const std::uint8_t* key, std::size_t length) {
    if (!grow_if_needed(table)) return nullptr;
    prefix_entry** chain = chain_of(table, key, length);
    for (prefix_entry* entry = *chain; entry != nullptr; entry = entry->next)
        if (same_key(entry, key, length)) return entry;
    auto* entry = static_cast<prefix_entry*>(lpm_allocator.plain(sizeof(prefix_entry) + length));
    if (entry == nullptr) return nullptr;
    entry->value = nullptr;
    entry->key_length = static_cast<std::uint32_t>(length);
    std::memcpy(key_of(entry), key, length);
    entry->next = *chain;
    *chain = entry;
    ++table.entry_count;
    return entry;
}

const prefix_entry* table_find(const prefix_table& table, const std::uint8_t* key, std::size_t length) {
    if (table.bucket_count == 0) return nullptr;
    for (const prefix_entry* entry = *chain_of(table, key, length); entry != nullptr; entry = entry->next)
        if (same_key(entry, key, length)) return entry;
    return nullptr;
}

int table_remove(prefix_table& table, const std::uint8_t* key, std::size_t length) {
    if (table.bucket_count == 0) return -1;
    // link is the pointer that leads to the entry, either the bucket or the previous entry's next,
    // so the first entry is unlinked like the others. entry_count is not lowered.
    for (prefix_entry** link = chain_of(table, key, length); *link != nullptr; link = &(*link)->next) {
        prefix_entry* entry = *link;
        if (!same_key(entry, key, length)) continue;
        *link = entry->next;
        lpm_allocator.release(entry);
        return 0;
    }
    return -1;
}

// Reads the number after "/" as atoi would (blanks, a sign, leading digits;
// 0 without digits), without atoi's overflow: anything past 128 stays past it.
long prefix_number(const char* text) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    long number = 0;
    // Digits after the value has passed 128 are skipped: 99999 is read as 999, which the caller
    // still rejects.
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text)
        if (number <= kMaxPrefixLength) number = number * 10 + (*text - '0');
    return negative ? -number : number;
}

}  // namespace

lpm* lpm_new() {
    return static_cast<lpm*>(lpm_allocator.zeroed(1, sizeof(lpm)));
}

void lpm_release(lpm* table) {
    if (table == nullptr) return;
    lpm_flush(table, nullptr, nullptr);
    lpm_allocator.release(table);
}

void lpm_flush(lpm* table, lpm_flush_callback callback, void* argument) {
    for (prefix_table& hashed : table->prefix_tables) {
        if (hashed.bucket_count == 0) continue;
        for (std::uint32_t i = 0; i < hashed.bucket_count; ++i) {
            for (prefix_entry* entry = hashed.buckets[i]; entry != nullptr;) {
                prefix_entry* next = entry->next;
                // The key points into the entry released on the next line, so a callback must copy
                // what it wants to keep.
                if (callback != nullptr) callback(argument, key_of(entry), entry->key_length, entry->value);
                lpm_allocator.release(entry);
                entry = next;
            }
        }
        lpm_allocator.release(hashed.buckets);
        hashed = prefix_table{};
    }
    if (callback != nullptr) {
        const std::uint8_t zeros[kMaxKeyLength] = {};
        callback(argument, zeros, 4, table->default_values[0]);
        callback(argument, zeros, 16, table->default_values[1]);
    }
    std::memset(table->prefix_bitmap, 0, sizeof table->prefix_bitmap);
    table->default_values[0] = table->default_values[1] = nullptr;
}

int lpm_insert(lpm* table, const std::uint8_t* address, std::size_t length, unsigned prefix_length,
               void* value) {
    if (!is_address_length(length) || prefix_length > kMaxPrefixLength) return -1;
    if (prefix_length == 0) {
        table->default_values[family_of(length)] = value;
        return 0;
    }
    std::uint8_t key[kMaxKeyLength];
    mask(address, length, prefix_length, key);
    prefix_entry* entry = table_insert(table->prefix_tables[prefix_length], key, length);
    if (entry == nullptr) return -1;
    // Marked only after the entry is stored, so a failed insert leaves the bitmap alone. Length 24
    // sets 0x80000000 >> 23, which is 0x100, in word 0.
    table->prefix_bitmap[(prefix_length - 1) / 32] |= 0x80000000u >> ((prefix_length - 1) % 32);
    entry->value = value;
    return 0;
}

int lpm_delete(lpm* table, const std::uint8_t* address, std::size_t length, unsigned prefix_length) {
    if (!is_address_length(length) || prefix_length > kMaxPrefixLength) return -1;
    if (prefix_length == 0) {
        table->default_values[family_of(length)] = nullptr;
        return 0;
    }
    std::uint8_t key[kMaxKeyLength];
    mask(address, length, prefix_length, key);
    // The length's bit stays set even when its last entry goes; a lookup then probes in vain and
    // goes on.
    return table_remove(table->prefix_tables[prefix_length], key, length);
}

void* lpm_lookup(const lpm* table, const std::uint8_t* address, std::size_t length) {
    if (!is_address_length(length)) return nullptr;
    std::uint8_t key[kMaxKeyLength];
    // Starts at the last bitmap word the family needs, 0 for IPv4 and 3 for IPv6, since later
    // words mean longer prefixes.
    for (int k = static_cast<int>(length / 4) - 1; k >= 0; --k) {
        for (std::uint32_t bits = table->prefix_bitmap[k]; bits != 0; bits &= bits - 1) {
            // A longer prefix has a lower bit, so the lowest set bit comes first: for 0x100 ctz
            // gives 8, lowest is 9 and the length is 32 - 9 + 1 = 24.
            const unsigned lowest = static_cast<unsigned>(__builtin_ctz(bits)) + 1;
            const unsigned prefix_length = 32 * (static_cast<unsigned>(k) + 1) - lowest + 1;
            mask(address, length, prefix_length, key);
            if (const prefix_entry* entry = table_find(table->prefix_tables[prefix_length], key, length))
                return entry->value;
        }
    }
    return table->default_values[family_of(length)];
}

void* lpm_lookup_exact(const lpm* table, const std::uint8_t* address, std::size_t length,
                       unsigned prefix_length) {
    if (!is_address_length(length) || prefix_length > kMaxPrefixLength) return nullptr;
    if (prefix_length == 0) return table->default_values[family_of(length)];
    std::uint8_t key[kMaxKeyLength];
    mask(address, length, prefix_length, key);
    const prefix_entry* entry = table_find(table->prefix_tables[prefix_length], key, length);
    return entry != nullptr ? entry->value : nullptr;
}

int lpm_strtobin(const char* text, std::uint8_t* address, std::size_t* length, unsigned* prefix_length) {
    char local[46];
    std::strncpy(local, text, sizeof local - 1);
    // strncpy writes no terminator when the text fills the buffer; text past 45 characters is cut
    // off.
    local[sizeof local - 1] = '\0';

    long number = kMaxPrefixLength;
    if (char* slash = std::strchr(local, '/')) {
        number = prefix_number(slash + 1);
        *slash = '\0';
    }
    if (number < 0 || number > kMaxPrefixLength) return -1;

    if (inet_pton(AF_INET6, local, address) == 1) {
        *length = 16;
    } else if (inet_pton(AF_INET, local, address) == 1) {
        // 128 is what a missing length was set to above, so for IPv4 it becomes 32.
        if (number == kMaxPrefixLength) number = 32;
        *length = 4;
    } else {
        return -1;
    }
    *prefix_length = static_cast<unsigned>(number);
    return 0;
}

}  // namespace acl_helper
