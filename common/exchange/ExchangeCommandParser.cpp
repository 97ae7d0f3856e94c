/*
 * Writes envelopes as length-prefixed frames and reads them back through a state machine fed byte
 * by byte. Sending runs from pack or pack_frame through do_pack to pack_into, which writes the
 * head, serialises the body and enciphers it if the action asks for it. Receiving runs through
 * parse, which feeds parse_byte until a frame is whole and then hands its envelope to the
 * callback. A call to parse stops after one frame, so the caller goes on from the returned
 * position. The reading state has no lock, so calls must not overlap.
 */
#include "exchange/ExchangeCommandParser.hpp"

#include "exchange/CommandCipher.hpp"
#include "log/Logger.hpp"

#include <boost/make_shared.hpp>
#include <google/protobuf/io/coded_stream.h>

namespace orvantis {

namespace {

const std::uint64_t HEAD_SIZE = 8;
const int STATE_IDLE = 0;
const int STATE_LUCK = 1;
const int STATE_LENGTH = 2;
const int STATE_BODY = 3;

// Writes the lowest byte first, whatever the host's byte order: 0x48866803 becomes 03 68 86 48,
// which part_as_uint32 reads back.
void put_uint32(unsigned char* out, std::uint32_t value)
{
    for (int n = 0; n < 4; ++n)
        out[n] = static_cast<unsigned char>(value >> (8 * n));
}

} // namespace

ExchangeCommandParser::ExchangeCommandParser()
    : part_size_(0), remaining_(0), luck_number_(0),
      prototype_(boost::make_shared<ExchangeCommand>()), receive_buffer_(RECEIVE_BUFFER_SIZE),
      state_(STATE_IDLE)
{
}

ExchangeCommandParser::~ExchangeCommandParser() = default;

std::uint64_t
ExchangeCommandParser::need_unpack_size(const boost::shared_ptr<ExchangeCommand>& command) const
{
    const std::uint64_t body_size = command ? command->ByteSizeLong() : 0;
    if (body_size == 0) {
        log_error("command is NULL or size is 0,need_unpack_size =0 !");
        return 0;
    }
    return body_size + HEAD_SIZE;
}

std::uint64_t ExchangeCommandParser::frame_size(const boost::shared_ptr<ExchangeCommand>& command)
{
    return (command ? command->ByteSizeLong() : 0) + HEAD_SIZE;
}

bool ExchangeCommandParser::pack(const boost::shared_ptr<ExchangeCommand>& command,
                                 std::uint64_t& size)
{
    return do_pack(command, send_buffer_, size);
}

bool ExchangeCommandParser::pack_frame(const boost::shared_ptr<ExchangeCommand>& command,
                                       std::vector<unsigned char>& frame)
{
    frame.clear();
    std::uint64_t size = 0;
    if (!do_pack(command, frame, size)) {
        // do_pack can fail after it has written part of the frame, so the caller gets no bytes
        // rather than a broken frame.
        frame.clear();
        return false;
    }
    frame.resize(size);
    return true;
}

bool ExchangeCommandParser::do_pack(const boost::shared_ptr<ExchangeCommand>& command,
                                    std::vector<unsigned char>& buffer, std::uint64_t& size)
{
    if (!command) {
        log_warning("Command is NULL,so can NOT pack!");
        return false;
    }
    size = need_unpack_size(command);
    // The buffer only grows, so the send buffer may still hold the tail of a longer frame and just
    // the first size bytes count. An empty message gives size 0, which pack_into refuses.
    if (buffer.size() < size)
        buffer.resize(size);
    return pack_into(command, buffer.data(), size);
}

bool ExchangeCommandParser::pack_into(const boost::shared_ptr<ExchangeCommand>& command,
                                      unsigned char* buffer, std::uint64_t& size)
{
    const std::uint64_t need = need_unpack_size(command);
    const std::uint64_t supply = size;
    if (supply == 0 || need == 0 || need > supply) {
        log_error("Illegal cmd or NOT enough memory to pack ,need:", need, ",but supply:", supply);
        return false;
    }
    const bool ciphered = is_ciphered_action(command->action());
    const std::uint32_t body_size = static_cast<std::uint32_t>(need - HEAD_SIZE);

    put_uint32(buffer, ciphered ? LUCK_CIPHERED : LUCK_CLEAR);
    put_uint32(buffer + 4, body_size);
    // need_unpack_size left the size cached: the body is written straight into the frame.
    const unsigned char* const end = command->SerializeWithCachedSizesToArray(buffer + HEAD_SIZE);
    const std::uint64_t written = static_cast<std::uint64_t>(end - buffer);
    size = written;
    if (written != need) {
        log_error("Write wrong ! left:", static_cast<long>(need - written));
        return false;
    }
    // The head stays clear, since the receiver needs the luck number and the length before it can
    // decipher. The cipher works in place, so the length already written still holds.
    if (ciphered && !crypt_command_body(buffer + HEAD_SIZE, body_size))
        return false;
    return true;
}

ExchangeCommandParser::Result ExchangeCommandParser::parse(const unsigned char* begin,
                                                           const unsigned char* end)
{
    for (const unsigned char* position = begin; position != end; ++position) {
        Status status = parse_byte(*position);
        if (status == PARSE_MORE)
            continue;
        if (status == PARSE_COMPLETE)
            status = deliver_frame();
        // A bad head or body, or a callback that returns false, leaves the machine idle, so the
        // next byte given starts a new luck number.
        if (status == PARSE_FAILED)
            state_ = STATE_IDLE;
        return Result(status, position + 1);
    }
    return Result(PARSE_MORE, end);
}

ExchangeCommandParser::Result
ExchangeCommandParser::parse_from(const boost::asio::ip::udp::endpoint& sender,
                                  const unsigned char* begin, const unsigned char* end)
{
    // Bytes of two senders must not be joined into one frame: if one stops after 6 bytes and
    // another's datagram comes next, those 6 are dropped. Further calls for the rest of one
    // datagram pass the same sender and so keep the state.
    if (state_ != STATE_IDLE && sender != sender_)
        reset();
    sender_ = sender;
    return parse(begin, end);
}

void ExchangeCommandParser::reset()
{
    state_ = STATE_IDLE;
    part_buffer_.clear();
    part_size_ = 0;
    remaining_ = 0;
}

ExchangeCommandParser::Status ExchangeCommandParser::deliver_frame()
{
    const boost::shared_ptr<ExchangeCommand> command = parse_body();
    if (!command) {
        log_bad_frame("parse body failed!");
        return PARSE_FAILED;
    }
    if (!callback_) {
        log_error("Did NOT setting callback handle!");
        return PARSE_COMPLETE;
    }
    return callback_(command) ? PARSE_COMPLETE : PARSE_FAILED;
}

ExchangeCommandParser::Status ExchangeCommandParser::parse_byte(unsigned char byte)
{
    switch (state_) {
    case STATE_IDLE:
        // The first byte already belongs to the luck number, so it is collected at once and three
        // more are awaited.
        begin_part(STATE_LUCK, 4);
        collect(byte);
        return PARSE_MORE;
    case STATE_LUCK:
        if (!collect(byte))
            return PARSE_MORE;
        luck_number_ = part_as_uint32();
        if (luck_number_ != LUCK_CLEAR && luck_number_ != LUCK_CIPHERED) {
            log_bad_frame("Invalid luck number:", static_cast<unsigned>(luck_number_));
            return PARSE_FAILED;
        }
        begin_part(STATE_LENGTH, 4);
        return PARSE_MORE;
    case STATE_LENGTH: {
        if (!collect(byte))
            return PARSE_MORE;
        const std::uint32_t field = part_as_uint32();
        const std::int32_t length = static_cast<std::int32_t>(field);
        // Read as signed, a field of 0xFFFFFFFF is -1 and fails the lower bound. That bound also
        // stops an empty body from waiting for a byte that belongs to the next frame, and the
        // upper one limits what begin_part reserves.
        if (length < MIN_BODY_LENGTH || length > MAX_BODY_LENGTH) {
            log_bad_frame("Invalid message length:", static_cast<unsigned>(field));
            return PARSE_FAILED;
        }
        begin_part(STATE_BODY, length);
        return PARSE_MORE;
    }
    case STATE_BODY:
        if (!collect(byte))
            return PARSE_MORE;
        state_ = STATE_IDLE;
        return PARSE_COMPLETE;
    default:
        log_error("Unsupported state:", state_);
        return PARSE_FAILED;
    }
}

boost::shared_ptr<ExchangeCommand> ExchangeCommandParser::parse_body()
{
    // Every frame yields an envelope of its own: the one handed out last is parsed into
    // again only when nobody kept it, so a stream of echoes allocates nothing.
    if (prototype_.use_count() > 1)
        prototype_ = boost::make_shared<ExchangeCommand>();
    // The body is merged into the envelope, so without this the fields of an earlier frame would
    // survive.
    prototype_->Clear();
    // Deciphering changes part_buffer_ itself, so this must run just once for a completed frame.
    if (luck_number_ == LUCK_CIPHERED &&
        !crypt_command_body(part_buffer_.data(), part_buffer_.size()))
        return boost::shared_ptr<ExchangeCommand>();
    google::protobuf::io::CodedInputStream input(part_buffer_.data(),
                                                 static_cast<int>(part_buffer_.size()));
    if (!prototype_->MergeFromCodedStream(&input)) {
        log_bad_frame("ParseFromArray failed!");
        return boost::shared_ptr<ExchangeCommand>();
    }
    // The member keeps a share of its own, so a callback that needs the envelope later must hold
    // the pointer: a plain reference would see the next frame's contents.
    return prototype_;
}

boost::shared_ptr<ExchangeCommand>
ExchangeCommandParser::clone_command(const boost::shared_ptr<ExchangeCommand>& prototype)
{
    return boost::make_shared<ExchangeCommand>(*prototype);
}

void ExchangeCommandParser::begin_part(int state, std::int32_t size)
{
    part_buffer_.clear();
    part_buffer_.reserve(static_cast<std::size_t>(size));
    part_size_ = static_cast<std::uint64_t>(size);
    remaining_ = size;
    state_ = state;
}

bool ExchangeCommandParser::collect(unsigned char byte)
{
    // With 4 bytes to collect, the first three calls return false and the fourth returns true.
    if (remaining_ > 0) {
        --remaining_;
        part_buffer_.push_back(byte);
    }
    return remaining_ <= 0;
}

std::uint32_t ExchangeCommandParser::part_as_uint32() const
{
    // Valid only after four bytes are collected. Each byte is widened before its shift, since 0x80
    // << 24 would overflow a signed int.
    return static_cast<std::uint32_t>(part_buffer_[0]) |
           static_cast<std::uint32_t>(part_buffer_[1]) << 8 |
           static_cast<std::uint32_t>(part_buffer_[2]) << 16 |
           static_cast<std::uint32_t>(part_buffer_[3]) << 24;
}

} // namespace orvantis
