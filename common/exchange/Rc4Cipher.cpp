/*
 * Enciphers or deciphers a buffer in place with RC4, starting the keystream over for every buffer.
 * Setting a key only records it and clears the tables; the first buffer after that runs the key
 * schedule and keeps the state it gives, and later buffers start from a copy of it.
 */
#include "exchange/Rc4Cipher.hpp"

#include <algorithm>
#include <cstring>

namespace orvantis {

namespace {

// By exclusive-or in place: an entry swapped with itself becomes 0.
inline void swap_in(unsigned char* state, unsigned first, unsigned second)
{
    // For two different entries holding 5 and 3 the steps give 6, 5 and 3: a swap without a
    // temporary.
    state[first] ^= state[second];
    state[second] ^= state[first];
    state[first] ^= state[second];
}

} // namespace

Rc4Cipher::Rc4Cipher()
    : key_(nullptr), keyed_(false), last_byte_(0), index_i_(0), index_j_(0), key_length_(0)
{
    wipe();
}

Rc4Cipher::~Rc4Cipher()
{
    wipe();
}

void Rc4Cipher::init(const unsigned char* key, std::size_t length)
{
    key_ = key;
    // A null key counts as length 0, so has_key turns false and crypt leaves the buffer as it was.
    key_length_ = key ? length : 0;
    wipe();
}

bool Rc4Cipher::crypt(unsigned char* buffer, std::size_t length)
{
    if (!has_key())
        return false;
    rekey();
    // The indices live in registers: the buffer's bytes may alias the members, which
    // would otherwise be stored and loaded again for every byte.
    unsigned char* const state = state_;
    unsigned i = 0;
    unsigned j = 0;
    unsigned char keystream = last_byte_;
    for (std::size_t position = 0; position < length; ++position) {
        i = (i + 1) & 0xFF;
        j = (j + state[i]) & 0xFF;
        swap_in(state, i, j);
        keystream = state[(state[i] + state[j]) & 0xFF];
        buffer[position] ^= keystream;
    }
    index_i_ = static_cast<int>(i);
    index_j_ = static_cast<int>(j);
    last_byte_ = keystream;
    return true;
}

void Rc4Cipher::wipe()
{
    std::memset(state_, 0, sizeof state_);
    std::memset(key_table_, 0, sizeof key_table_);
    std::memset(keyed_state_, 0, sizeof keyed_state_);
    // The next rekey must run the schedule again; key_ and key_length_ stay, so crypt still works
    // after a wipe while the key bytes live.
    keyed_ = false;
}

void Rc4Cipher::rekey()
{
    if (keyed_) {
        std::memcpy(state_, keyed_state_, sizeof state_);
        index_i_ = 0;
        index_j_ = 0;
        return;
    }
    schedule_key();
    std::memcpy(keyed_state_, state_, sizeof keyed_state_);
    keyed_ = true;
}

void Rc4Cipher::schedule_key()
{
    index_i_ = 0;
    index_j_ = 0;
    // The key repeated to 256 bytes: key_table_[n] = key_[n % key_length_].
    const std::size_t chunk = std::min<std::size_t>(key_length_, sizeof key_table_);
    // A 5-byte key is copied at 0, 5 and so on up to 255, where the last copy is cut to 1 byte.
    // Length 0 would never advance, hence the has_key test in crypt.
    for (std::size_t filled = 0; filled < sizeof key_table_; filled += chunk)
        std::memcpy(key_table_ + filled, key_, std::min(chunk, sizeof key_table_ - filled));
    for (int n = 0; n < 256; ++n)
        state_[n] = static_cast<unsigned char>(n);
    int j = 0;
    for (int n = 0; n < 256; ++n) {
        j = (j + state_[n] + key_table_[n]) & 0xFF;
        swap_entries(n, j);
    }
}

void Rc4Cipher::swap_entries(int first, int second)
{
    swap_in(state_, static_cast<unsigned>(first), static_cast<unsigned>(second));
}

bool rc4_crypt(Rc4Cipher& cipher, unsigned char* buffer, std::size_t length)
{
    return cipher.crypt(buffer, length);
}

} // namespace orvantis
