#pragma once

#include <cstddef>

namespace orvantis {

// The body cipher: RC4 re-keyed for every buffer, whose swaps are done by exclusive-or,
// so that swapping an entry with itself zeroes it (the family's peers do the same).
// Only the first 256 key bytes take part. Enciphering and deciphering are one operation.
// The state that the key schedule gives is kept, so re-keying is a copy of 256 bytes.
class Rc4Cipher {
public:
    Rc4Cipher();
    // Wipes the tables.
    ~Rc4Cipher();
    Rc4Cipher(const Rc4Cipher&) = delete;
    Rc4Cipher& operator=(const Rc4Cipher&) = delete;

    // Uses the key bytes (not copied: they must outlive their use here, and init must be
    // called again when they change) and zeroes the tables.
    void init(const unsigned char* key, std::size_t length);
    // True once a key of at least one byte is set.
    bool has_key() const { return key_length_ > 0; }
    // Re-keys, then enciphers or deciphers length bytes in place; false without a key.
    bool crypt(unsigned char* buffer, std::size_t length);
    // Zeroes the tables, the kept schedule among them.
    void wipe();

private:
    // Sets the state to the key schedule's, computing that once.
    void rekey();
    void schedule_key();
    void swap_entries(int first, int second);

    const unsigned char* key_;
    unsigned char state_[256];
    unsigned char key_table_[256];
    // The state right after the key schedule, once keyed_ is set.
    unsigned char keyed_state_[256];
    bool keyed_;
    unsigned char last_byte_;
    int index_i_;
    int index_j_;
    std::size_t key_length_;
};

// Forwards to cipher.crypt.
bool rc4_crypt(Rc4Cipher& cipher, unsigned char* buffer, std::size_t length);

} // namespace orvantis
