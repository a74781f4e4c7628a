#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "utils/large_buffer.h"

// Open-addressing hash tables that number distinct keys 1, 2, ... in the order they are first seen. A slot holds
// the key's hash and, for keys of at most 16 bytes, the key itself, so that a probe reads one slot and never the
// input row that first held the key.

__extension__ using KeyProduct = unsigned __int128;

inline std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
    const KeyProduct product = static_cast<KeyProduct>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

inline constexpr std::uint64_t HASH_SEEDS[4] = {0xa0761d6478bd642fULL, 0xe7037ed1a0b428dbULL, 0x8ebc6af09c88c6e3ULL,
                                                0x589965cc75374cc3ULL};

inline std::uint64_t load_word(const std::uint8_t* bytes) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// The size bytes at bytes (at most 8) as the low bytes of a word, the rest zero; reads no byte past them.
inline std::uint64_t load_short_word(const std::uint8_t* bytes, std::uint32_t size) {
    if (size >= 4) {
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        std::memcpy(&low, bytes, sizeof low);
        std::memcpy(&high, bytes + size - 4, sizeof high);
        return low | (static_cast<std::uint64_t>(high) << (8 * (size - 4)));
    }
    if (size == 0) {
        return 0;
    }
    return bytes[0] | (static_cast<std::uint64_t>(bytes[size / 2]) << (8 * (size / 2))) |
           (static_cast<std::uint64_t>(bytes[size - 1]) << (8 * (size - 1)));
}

// A byte string as a table compares it: its hash, its length and its first 16 bytes, zero-padded.
struct HashedBytes {
    std::uint64_t hash;
    std::uint64_t low;
    std::uint64_t high;
    std::uint32_t size;
};

inline HashedBytes hash_bytes(const std::uint8_t* bytes, std::uint32_t size) {
    HashedBytes key{0, 0, 0, size};
    std::uint64_t state = HASH_SEEDS[0] ^ size;
    if (size <= 16) {
        if (size <= 8) {
            key.low = load_short_word(bytes, size);
        } else {
            key.low = load_word(bytes);
            key.high = load_word(bytes + size - 8) >> (8 * (16 - size));
        }
        state = fold_multiply(key.low ^ HASH_SEEDS[1], key.high ^ state);
    } else {
        key.low = load_word(bytes);
        key.high = load_word(bytes + 8);
        std::uint32_t i = 0;
        for (; i + 16 < size; i += 16) {
            state = fold_multiply(load_word(bytes + i) ^ HASH_SEEDS[1], load_word(bytes + i + 8) ^ state);
        }
        state = fold_multiply(load_word(bytes + size - 16) ^ HASH_SEEDS[2], load_word(bytes + size - 8) ^ state);
    }
    key.hash = fold_multiply(state ^ HASH_SEEDS[3], HASH_SEEDS[2] ^ size);
    return key;
}

// A mix in which every bit of the word moves every bit of the hash: the tables place a key by the hash's high bits,
// which a single multiply leaves clustered for keys that differ in their low bits only.
inline std::uint64_t hash_word(std::uint64_t word) {
    word ^= word >> 33;
    word *= 0xff51afd7ed558ccdULL;
    word ^= word >> 33;
    word *= 0xc4ceb9fe1a85ec53ULL;
    word ^= word >> 33;
    return word;
}

// Capacity grows to keep at most half of the slots taken.
template <typename Slot>
class OpenTable {
public:
    OpenTable() { reset(1024); }

    std::uint32_t size() const { return count_; }
    // Makes room, in a table that holds no key yet, for keys keys without growing.
    void reserve(std::size_t keys) {
        std::size_t capacity = slots_.size();
        while (capacity < 2 * keys) {
            capacity *= 2;
        }
        if (count_ == 0 && capacity > slots_.size()) {
            reset(capacity);
        }
    }
    // Memory the slots take.
    std::size_t bytes() const { return slots_.capacity() * sizeof(Slot); }
    // Asks for the slot where a probe for hash starts and the one after it (a third of the probes go on to it),
    // ahead of the probe.
    void prefetch(std::uint64_t hash) const {
        const Slot* slot = slots_.data() + home(hash);
        __builtin_prefetch(slot);
        __builtin_prefetch(slot + 1);
    }

protected:
    void reset(std::size_t capacity) {
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        shift_ = 64;
        while ((std::size_t{1} << (64 - shift_)) < capacity) {
            --shift_;
        }
    }
    std::size_t home(std::uint64_t hash) const { return shift_ == 64 ? 0 : static_cast<std::size_t>(hash >> shift_); }
    // Makes room for one more key, rehashing every slot (through hash_of(slot)) into twice the capacity.
    template <typename HashOf>
    void reserve_one(const HashOf& hash_of) {
        if (2 * (static_cast<std::size_t>(count_) + 1) <= slots_.size()) {
            return;
        }
        const LargeVector<Slot> old = std::move(slots_);
        reset(2 * old.size());
        for (const Slot& slot : old) {
            if (slot.code != 0) {
                std::size_t index = home(hash_of(slot));
                while (slots_[index].code != 0) {
                    index = (index + 1) & mask_;
                }
                slots_[index] = slot;
            }
        }
    }

    // In huge pages where large: probes land anywhere in the table, and would miss the TLB as often as the cache.
    LargeVector<Slot> slots_;
    std::size_t mask_ = 0;
    int shift_ = 64;
    std::uint32_t count_ = 0;
};

struct WordSlot {
    std::uint64_t word = 0;
    std::uint32_t code = 0;  // 0: empty
};

// Numbers 64-bit words.
class WordTable : public OpenTable<WordSlot> {
public:
    // A row's word, hashed, on its way to a probe.
    struct Pending {
        std::uint64_t word;
        std::uint64_t word_hash;
        std::int64_t row;
        std::uint64_t hash() const { return word_hash; }
    };
    static Pending pending(std::int64_t row, std::uint64_t word) { return {word, hash_word(word), row}; }
    std::uint32_t code_of(const Pending& item) { return code_of(item.word, item.word_hash); }

    // A row's word kept, hashed, in a partition of rows until its partition's table numbers it.
    struct Parked {
        std::uint64_t word;
        std::uint64_t word_hash;
        std::uint32_t row;
        std::uint64_t hash() const { return word_hash; }
    };
    static Parked park(const Pending& item, std::int64_t row) {
        return {item.word, item.word_hash, static_cast<std::uint32_t>(row)};
    }
    std::uint32_t code_of(const Parked& item) { return code_of(item.word, item.word_hash); }
    // The key numbered code in other, on its way to a probe here, its code in place of a row.
    static Pending pending_of(const WordTable& other, std::uint32_t code) {
        return pending(code, other.words()[code - 1]);
    }

    std::uint32_t code_of(std::uint64_t word) { return code_of(word, hash_word(word)); }
    // The code of word, whose hash_word is hash.
    std::uint32_t code_of(std::uint64_t word, std::uint64_t hash) {
        std::size_t index = home(hash);
        while (true) {
            const WordSlot& slot = slots_[index];
            if (slot.code == 0) {
                break;
            }
            if (slot.word == word) {
                return slot.code;
            }
            index = (index + 1) & mask_;
        }
        reserve_one([](const WordSlot& slot) { return hash_word(slot.word); });
        index = home(hash);
        while (slots_[index].code != 0) {
            index = (index + 1) & mask_;
        }
        words_.push_back(word);
        slots_[index] = WordSlot{word, ++count_};
        return count_;
    }

    // The key numbered code is words()[code - 1].
    const std::vector<std::uint64_t>& words() const { return words_; }
    std::size_t bytes() const { return OpenTable::bytes() + words_.capacity() * sizeof(std::uint64_t); }

private:
    std::vector<std::uint64_t> words_;
};

struct BytesSlot {
    std::uint64_t hash = 0;
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::uint32_t size = 0;
    std::uint32_t code = 0;  // 0: empty
};

// Numbers byte strings, keeping a copy of each distinct one.
class BytesTable : public OpenTable<BytesSlot> {
public:
    // A row's key, hashed, on its way to a probe; its bytes must stay where they are until then.
    struct Pending {
        HashedBytes key;
        const std::uint8_t* bytes;
        std::int64_t row;
        std::uint64_t hash() const { return key.hash; }
    };
    static Pending pending(std::int64_t row, const std::uint8_t* bytes, std::uint32_t size) {
        return {hash_bytes(bytes, size), bytes, row};
    }
    std::uint32_t code_of(const Pending& item) { return code_of(item.key, item.bytes); }

    // A row's key kept, hashed, in a partition of rows until its partition's table numbers it: a key of at most 16
    // bytes whole, in low and high, a longer one by its first 8 bytes (low) and where its bytes stay (high).
    struct Parked {
        std::uint64_t key_hash;
        std::uint64_t low;
        std::uint64_t high;
        std::uint32_t size;
        std::uint32_t row;
        std::uint64_t hash() const { return key_hash; }
    };
    static Parked park(const Pending& item, std::int64_t row) {
        const HashedBytes& key = item.key;
        std::uint64_t high = key.high;
        if (key.size > 16) {
            static_assert(sizeof item.bytes <= sizeof high, "a pointer fits in a word");
            std::memcpy(&high, &item.bytes, sizeof item.bytes);
        }
        return {key.hash, key.low, high, key.size, static_cast<std::uint32_t>(row)};
    }
    std::uint32_t code_of(const Parked& item) {
        if (item.size > 16) {
            const std::uint8_t* bytes = nullptr;
            std::memcpy(&bytes, &item.high, sizeof bytes);
            return code_of(HashedBytes{item.key_hash, item.low, load_word(bytes + 8), item.size}, bytes);
        }
        // The key's bytes are the words' bytes, lowest first: hash_bytes loaded them so.
        std::uint8_t bytes[16];
        std::memcpy(bytes, &item.low, sizeof item.low);
        std::memcpy(bytes + 8, &item.high, sizeof item.high);
        return code_of(HashedBytes{item.key_hash, item.low, item.high, item.size}, bytes);
    }

    // The key numbered code in other, on its way to a probe here, its code in place of a row.
    static Pending pending_of(const BytesTable& other, std::uint32_t code) {
        return pending(code, other.key_bytes(code), other.key_size(code));
    }

    std::uint32_t code_of(const std::uint8_t* bytes, std::uint32_t size) {
        return code_of(hash_bytes(bytes, size), bytes);
    }
    // The code of the key that hash_bytes(bytes, key.size) gave.
    std::uint32_t code_of(const HashedBytes& key, const std::uint8_t* bytes) {
        const std::uint32_t size = key.size;
        std::size_t index = home(key.hash);
        while (true) {
            const BytesSlot& slot = slots_[index];
            if (slot.code == 0) {
                break;
            }
            if (slot.hash == key.hash && slot.size == size && slot.low == key.low && slot.high == key.high &&
                (size <= 16 || std::memcmp(arena_.data() + starts_[slot.code - 1], bytes, size) == 0)) {
                return slot.code;
            }
            index = (index + 1) & mask_;
        }
        reserve_one([](const BytesSlot& slot) { return slot.hash; });
        index = home(key.hash);
        while (slots_[index].code != 0) {
            index = (index + 1) & mask_;
        }
        starts_.push_back(arena_.size());
        arena_.insert(arena_.end(), bytes, bytes + size);
        slots_[index] = BytesSlot{key.hash, key.low, key.high, size, ++count_};
        return count_;
    }

    std::size_t bytes() const {
        return OpenTable::bytes() + arena_.capacity() + starts_.capacity() * sizeof(std::size_t);
    }

    // The key numbered code.
    const std::uint8_t* key_bytes(std::uint32_t code) const { return arena_.data() + starts_[code - 1]; }
    std::uint32_t key_size(std::uint32_t code) const {
        const std::size_t end = code < count_ ? starts_[code] : arena_.size();
        return static_cast<std::uint32_t>(end - starts_[code - 1]);
    }

private:
    std::vector<std::uint8_t> arena_;
    std::vector<std::size_t> starts_;
};

// The key's bytes from the start-th on, the first 8 of them as a word whose integer order is their byte order.
inline std::uint64_t big_endian_word(const std::uint8_t* bytes, std::uint32_t size, std::uint32_t start) {
    if (size <= start) {
        return 0;
    }
    const std::uint32_t rest = size - start;
    return __builtin_bswap64(rest >= 8 ? load_word(bytes + start) : load_short_word(bytes + start, rest));
}

// A byte string's first 16 bytes as two words whose order is their byte order: byte strings are sorted on these,
// and only those that share them are compared further.
struct BytePrefix {
    std::uint64_t first;
    std::uint64_t second;
};

inline BytePrefix byte_prefix(const std::uint8_t* bytes, std::uint32_t size) {
    return {big_endian_word(bytes, size, 0), big_endian_word(bytes, size, 8)};
}

// Whether byte string a sorts before b: bytewise, a prefix first (for UTF-8, the order of code points).
inline bool bytes_before(const BytePrefix& a_prefix, const std::uint8_t* a, std::uint32_t a_size,
                         const BytePrefix& b_prefix, const std::uint8_t* b, std::uint32_t b_size) {
    if (a_prefix.first != b_prefix.first) {
        return a_prefix.first < b_prefix.first;
    }
    if (a_prefix.second != b_prefix.second) {
        return a_prefix.second < b_prefix.second;
    }
    const std::uint32_t common = std::min(a_size, b_size);
    if (common > 16) {
        const int order = std::memcmp(a + 16, b + 16, common - 16);
        if (order != 0) {
            return order < 0;
        }
    }
    return a_size < b_size;
}

// Looks keys up a fixed distance behind where they are hashed, so that the slot each probe reads has been asked
// for while the keys in between were hashed: the probes' cache misses overlap instead of coming one at a time.
// What a queued item points to must stay as it is until the item is probed, DISTANCE items later at most.
template <typename Pending, std::size_t DISTANCE = 16>
class ProbePipeline {
public:
    // Queues item, whose slot has been asked for; probes the oldest queued item once DISTANCE are waiting.
    template <typename Probe>
    void push(const Pending& item, const Probe& probe) {
        if (count_ == DISTANCE) {
            probe(items_[head_]);
            items_[head_] = item;
            head_ = (head_ + 1) % DISTANCE;
            return;
        }
        items_[(head_ + count_) % DISTANCE] = item;
        ++count_;
    }
    // Probes every queued item, oldest first.
    template <typename Probe>
    void drain(const Probe& probe) {
        for (; count_ > 0; --count_) {
            probe(items_[head_]);
            head_ = (head_ + 1) % DISTANCE;
        }
        head_ = 0;
    }

private:
    Pending items_[DISTANCE];
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};
