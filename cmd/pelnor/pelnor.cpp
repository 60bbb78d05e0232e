/*
 * Handles one request from raw bytes to exit code. The input is read up to a size limit, parsed by
 * a SAX handler that writes straight into a Request and stops at the first thing that does not
 * fit, then checked for target and deadline before any action. Every refusal on that path gives
 * the same invalid_request reply, so a caller cannot tell which check failed. Once power-on has
 * been tried, the answer is either signal_accepted or outcome_unconfirmed.
 */
#include "cmd/pelnor/pelnor.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/bytes.h"

namespace velmora::pelnor {

namespace {

const Rejected kInvalid{"invalid_request"};

// Only the given key is lowered, so field must be written in lower case: "Deadline" matches
// "deadline". The cast matters because tolower is undefined for negative char values.
bool sameKey(std::string_view given, std::string_view field) {
    if (given.size() != field.size()) return false;
    for (std::size_t i = 0; i < given.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(given[i])) != field[i]) return false;
    }
    return true;
}

// Fills a Request straight from the parser's events; anything outside the request's shape
// stops the parse. A null leaves its field as it was.
class RequestReader : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit RequestReader(Request& out) : out_(out) {}

    bool null() override { return expectValue(); }
    bool boolean(bool) override { return false; }
    bool number_integer(number_integer_t v) override { return integer(v); }
    bool number_unsigned(number_unsigned_t v) override {
        // The parser reports non-negative integers here and negative ones through number_integer.
        // A value such as 9223372036854775808 would not fit the signed deadline and is refused.
        if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) return false;
        return integer(static_cast<std::int64_t>(v));
    }
    // Also stops 30.0 and 3e1: a deadline has to be written as an integer.
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool string(string_t& v) override {
        std::string* target = textField();
        // No target means that a string stands where something else belongs, as in
        // "deadline":"30".
        if (target == nullptr) return false;
        *target = std::move(v);
        slot_ = Slot::none;
        return true;
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        // Objects are allowed in two places only: as the whole document and as the value of "amt".
        // A repeated "amt" fills the same Request again, so fields the second one omits keep their
        // earlier values.
        if (level_ == Level::top && slot_ == Slot::none && !started_) {
            started_ = true;
            level_ = Level::request;
            return true;
        }
        if (level_ == Level::request && slot_ == Slot::amt) {
            level_ = Level::amt;
            slot_ = Slot::none;
            return true;
        }
        return false;
    }
    // Remembers which field the next value belongs to. Returning false for an unknown key ends the
    // parse, so misspelled keys are never ignored.
    bool key(string_t& k) override {
        if (level_ == Level::request) {
            slot_ = sameKey(k, "operation") ? Slot::operation
                    : sameKey(k, "deadline") ? Slot::deadline
                    : sameKey(k, "amt")      ? Slot::amt
                                             : Slot::unknown;
        } else if (level_ == Level::amt) {
            slot_ = sameKey(k, "endpoint")             ? Slot::endpoint
                    : sameKey(k, "certificate_sha256") ? Slot::certificate
                    : sameKey(k, "username")           ? Slot::username
                    : sameKey(k, "password")           ? Slot::password
                                                       : Slot::unknown;
        } else {
            return false;
        }
        return slot_ != Slot::unknown;
    }
    bool end_object() override {
        if (level_ == Level::amt) {
            level_ = Level::request;
        } else if (level_ == Level::request) {
            level_ = Level::done;
        } else {
            return false;
        }
        return true;
    }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return false; }
    // Returning false makes sax_parse report failure instead of throwing.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // The level moves from top to request, into amt and back, and ends at done. The slot is none
    // except between a key and its value.
    enum class Level { top, request, amt, done };
    enum class Slot { none, unknown, operation, deadline, amt, endpoint, certificate, username, password };

    bool expectValue() {
        // A document that is just null is accepted and leaves the defaults; execute still refuses
        // it, because a deadline of 0 is in the past.
        if (level_ == Level::top && !started_) {
            started_ = true;
            level_ = Level::done;
            return true;
        }
        if ((level_ == Level::request || level_ == Level::amt) && slot_ != Slot::none && slot_ != Slot::unknown) {
            slot_ = Slot::none;
            return true;
        }
        return false;
    }

    bool integer(std::int64_t v) {
        if (level_ != Level::request || slot_ != Slot::deadline) return false;
        out_.deadline = v;
        slot_ = Slot::none;
        return true;
    }

    std::string* textField() {
        if (level_ == Level::request && slot_ == Slot::operation) return &out_.operation;
        if (level_ != Level::amt) return nullptr;
        switch (slot_) {
            case Slot::endpoint: return &out_.amt.endpoint;
            case Slot::certificate: return &out_.amt.certificateSHA256;
            case Slot::username: return &out_.amt.username;
            case Slot::password: return &out_.amt.password;
            default: return nullptr;
        }
    }

    Request& out_;
    Level level_ = Level::top;
    Slot slot_ = Slot::none;
    bool started_ = false;
};

Result<std::string> readInput(int input) {
    std::string text;
    char buf[4096];
    // Exactly 16384 bytes still pass, as the loop reads once more and sees the end; one byte more
    // ends the loop and is refused.
    while (text.size() <= kMaxRequest) {
        const ssize_t n = ::read(input, buf, sizeof buf);
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            return kInvalid;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    return kInvalid;
}

}  // namespace

Result<Request> decodeRequest(std::string_view text) {
    // A byte-order mark is not JSON white space.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return kInvalid;
    Request out;
    RequestReader reader(out);
    bool ok = false;
    try {
        // The final true demands that nothing but white space follows the value.
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) {
        // The parse may have stopped after the password was already stored.
        wipe(out.amt.password);
        return kInvalid;
    }
    return out;
}

// Puts state into the JSON without escaping, so it must be a plain word, as all callers here pass.
int reply(int output, std::string_view state, int code) {
    const std::string line = R"({"protocol":1,"state":")" + std::string(state) + "\"}\n";
    std::size_t off = 0;
    while (off < line.size()) {
        const ssize_t n = ::write(output, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure, as retrying it could loop forever.
        if (n <= 0) return 1;
        off += static_cast<std::size_t>(n);
    }
    return code;
}

int execute(int input, int output, const Start& start, const PowerOnStep& powerOn) {
    using namespace std::chrono;
    // The program's start is the reference, not the present moment, so time spent waiting for
    // input uses up the deadline.
    const std::int64_t now = floor<seconds>(start.wall.time_since_epoch()).count();

    auto text = readInput(input);
    if (!text) return reply(output, "invalid_request", 1);
    auto request = decodeRequest(*text);
    // The raw text contains the password, so it is wiped whether or not decoding succeeded.
    wipe(*text);
    if (!request) return reply(output, "invalid_request", 1);
    const Request& r = *request;
    if (!r.amt.Validate()) return reply(output, "invalid_request", 1);
    // With now = 1000, deadlines from 1001 to 1045 pass. Checking this first also keeps the
    // conversion to clock ticks below from overflowing.
    if (!(now < r.deadline && r.deadline <= now + kMaxDeadlineAhead)) return reply(output, "invalid_request", 1);

    if (r.operation == "power_on") {
        // Carries the deadline over to the steady clock, which later wall clock changes do not
        // move. A start at 1000.4 with deadline 1030 leaves 29.6 seconds from start.steady.
        const auto at = start.steady + (system_clock::time_point(seconds(r.deadline)) - start.wall);
        const wake::Context ctx = wake::Context::withDeadline(time_point_cast<steady_clock::duration>(at));
        Status done = wake::ErrAMT;
        try {
            done = powerOn(ctx, r.amt);
        } catch (const std::exception&) {
            done = wake::ErrAMT;
        }
        ctx.cancel();
        // An error and an exception look alike to the caller: neither says whether the computer
        // received the signal.
        return done.ok() ? reply(output, "signal_accepted", 0) : reply(output, "outcome_unconfirmed", 1);
    }
    // Reached only after the target and deadline checks, so "validated" vouches for both. Unlike
    // keys, the operation's letter case matters.
    if (r.operation == "validate") return reply(output, "validated", 0);
    return reply(output, "invalid_request", 1);
}

}  // namespace velmora::pelnor
