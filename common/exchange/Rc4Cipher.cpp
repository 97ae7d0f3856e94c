#include "exchange/Rc4Cipher.hpp"

#include <algorithm>
#include <cstring>

namespace orvantis {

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
    key_length_ = key ? length : 0;
    wipe();
}

bool Rc4Cipher::crypt(unsigned char* buffer, std::size_t length)
{
    if (!has_key())
        return false;
    rekey();
    for (std::size_t position = 0; position < length; ++position)
        buffer[position] ^= next_keystream_byte();
    return true;
}

void Rc4Cipher::wipe()
{
    std::memset(state_, 0, sizeof state_);
    std::memset(key_table_, 0, sizeof key_table_);
    std::memset(keyed_state_, 0, sizeof keyed_state_);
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

unsigned char Rc4Cipher::next_keystream_byte()
{
    index_i_ = (index_i_ + 1) & 0xFF;
    index_j_ = (index_j_ + state_[index_i_]) & 0xFF;
    swap_entries(index_i_, index_j_);
    last_byte_ = state_[(state_[index_i_] + state_[index_j_]) & 0xFF];
    return last_byte_;
}

void Rc4Cipher::swap_entries(int first, int second)
{
    // By exclusive-or in place: an entry swapped with itself becomes 0.
    state_[first] ^= state_[second];
    state_[second] ^= state_[first];
    state_[first] ^= state_[second];
}

bool rc4_crypt(Rc4Cipher& cipher, unsigned char* buffer, std::size_t length)
{
    return cipher.crypt(buffer, length);
}

} // namespace orvantis
