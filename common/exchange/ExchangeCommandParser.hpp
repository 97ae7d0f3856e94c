#pragma once

#include "exchange/ExchangeCommand.hpp"
#include "log/LogLimiter.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace orvantis {

// Turns command envelopes into frames and received bytes back into envelopes.
// A frame: luck number (0x48866803 clear, 0x48866804 enciphered body), body length
// (both 32-bit little-endian) and the serialised envelope. Bytes are read one at a time,
// so a datagram may carry several frames and a frame may continue in the next datagram.
class ExchangeCommandParser {
public:
    // Receives each parsed envelope; false stops parsing the datagram.
    typedef boost::function<bool(const boost::shared_ptr<ExchangeCommand>&)> Callback;
    // Outcome of parse and parse_byte.
    enum Status { PARSE_FAILED = 0, PARSE_COMPLETE = 1, PARSE_MORE = 2 };
    // A status and the position after the last byte consumed.
    typedef std::pair<Status, const unsigned char*> Result;

    static const std::uint32_t LUCK_CLEAR = 0x48866803;
    static const std::uint32_t LUCK_CIPHERED = 0x48866804;
    // Bounds of an acceptable body length.
    static const std::int32_t MIN_BODY_LENGTH = 1;
    static const std::int32_t MAX_BODY_LENGTH = 1500;
    // The receive buffer holds any UDP datagram whole.
    static const std::size_t RECEIVE_BUFFER_SIZE = 65536;

    ExchangeCommandParser();
    virtual ~ExchangeCommandParser();
    ExchangeCommandParser(const ExchangeCommandParser&) = delete;
    ExchangeCommandParser& operator=(const ExchangeCommandParser&) = delete;

    // Where the owner receives each datagram, and its size.
    unsigned char* receive_buffer() { return receive_buffer_.data(); }
    std::size_t receive_buffer_size() const { return receive_buffer_.size(); }
    // The frame written by the last successful pack.
    const unsigned char* send_buffer() const { return send_buffer_.data(); }

    void set_callback(const Callback& callback) { callback_ = callback; }
    // The limiter of the lines of bad frames, which the owner gives its budgets and flush.
    LogLimiter& log_lines() { return log_limit_; }
    // 0 idle, 1 luck number, 2 length, 3 body.
    int state() const { return state_; }

    // The command's frame size (serialised size plus 8); 0, logged, for none or size 0.
    std::uint64_t need_unpack_size(const boost::shared_ptr<ExchangeCommand>& command) const;
    // The frame size of a received command, for its log line: never logs.
    static std::uint64_t frame_size(const boost::shared_ptr<ExchangeCommand>& command);
    // Whether the body of the frame being delivered (or delivered last) came enciphered.
    bool last_frame_ciphered() const { return luck_number_ == LUCK_CIPHERED; }
    // Packs into the send buffer; size is the frame's length.
    bool pack(const boost::shared_ptr<ExchangeCommand>& command, std::uint64_t& size);
    // Packs into a buffer of the caller's, sized to the frame, so that each send can own
    // its bytes until it completes.
    bool pack_frame(const boost::shared_ptr<ExchangeCommand>& command,
                    std::vector<unsigned char>& frame);
    // Packs into buffer; size in: the bytes available, out: the bytes written.
    bool pack_into(const boost::shared_ptr<ExchangeCommand>& command, unsigned char* buffer,
                   std::uint64_t& size);

    // Parses received bytes; an unfinished frame carries over to the next call.
    Result parse(const unsigned char* begin, const unsigned char* end);
    // The same for a datagram from sender: a frame that another sender left unfinished
    // is dropped first, so only the next datagram of the same sender continues a frame.
    Result parse_from(const boost::asio::ip::udp::endpoint& sender, const unsigned char* begin,
                      const unsigned char* end);
    // Drops an unfinished frame: the next byte starts a new one.
    void reset();

    // Advances the frame state machine by one byte.
    Status parse_byte(unsigned char byte);
    // The envelope of the completed frame, or empty when its body does not parse; one
    // that no holder kept is re-used for the next frame.
    boost::shared_ptr<ExchangeCommand> parse_body();
    // A new envelope holding a copy of the prototype, unknown fields included.
    static boost::shared_ptr<ExchangeCommand>
    clone_command(const boost::shared_ptr<ExchangeCommand>& prototype);

private:
    bool do_pack(const boost::shared_ptr<ExchangeCommand>& command,
                 std::vector<unsigned char>& buffer, std::uint64_t& size);
    // Appends byte to the current part; true when the part is complete.
    bool collect(unsigned char byte);
    // Starts collecting a part of the given size.
    void begin_part(int state, std::int32_t size);
    std::uint32_t part_as_uint32() const;
    Status deliver_frame();
    // The line of a bad frame, charged to the budget of its senders.
    template <class... Pieces> void log_bad_frame(const char* kind, const Pieces&... pieces)
    {
        log_limit_.log_about(LOG_ERROR, kind, std::string(), std::string(), pieces...);
    }

    std::uint64_t part_size_;
    std::int32_t remaining_;
    std::uint32_t luck_number_;
    boost::shared_ptr<ExchangeCommand> prototype_;
    std::vector<unsigned char> receive_buffer_;
    std::vector<unsigned char> part_buffer_;
    std::vector<unsigned char> send_buffer_;
    Callback callback_;
    int state_;
    // Bad frames come from outside in any number: their lines are limited.
    LogLimiter log_limit_;
    boost::asio::ip::udp::endpoint sender_;
};

} // namespace orvantis
