/*
 * Answers newline-delimited requests from a byte source with one-line replies on a byte sink.
 * serve pulls a line from LineReader, handleLine turns it into a reply, and that reply goes out
 * before the next line is read, so replies keep the order of the requests. Oversize or unparsable
 * input ends the loop, whereas an unknown method or a failed tool call that carries an id gets a
 * reply and the loop goes on.
 */
#include "cmd/service-tools/serve.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "cmd/service-tools/json_form.h"
#include "cmd/service-tools/raw_json.h"
#include "cmd/service-tools/service_call.h"
#include "cmd/service-tools/tools.h"

namespace velmora::service_tools {

// A signal can interrupt read before data arrives; that EINTR is retried so it is not taken for a
// failed input.
long FdSource::read(char* buf, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_, buf, size);
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

// write may take just part of data, so the written prefix is dropped and the rest tried again. A
// return of 0 counts as failure, which keeps the loop from spinning.
bool FdSink::write(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n > 0) data.remove_prefix(static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR) continue;
        else return false;
    }
    return true;
}

namespace {

// Splits the input into lines of at most kMaxLine bytes before the newline.
class LineReader {
public:
    explicit LineReader(ByteSource& in) : in_(in) { buf_.reserve(4096); }

    // The next line without its newline (and without a carriage return before it); nullopt
    // when the loop must end.
    std::optional<std::string> next() {
        for (;;) {
            // Starts where the last search stopped, so a long line arriving in small chunks is not
            // rescanned from its start.
            const auto nl = buf_.find('\n', scanned_);
            if (nl != std::string::npos) {
                // nl equals the line's length, so 102400 bytes pass and 102401 do not; a trailing
                // carriage return counts, as it is removed later.
                if (nl > kMaxLine) return std::nullopt;
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                scanned_ = 0;
                return dropCr(std::move(line));
            }
            scanned_ = buf_.size();
            // Gives up without waiting for a newline, so the buffer outgrows the limit by at most
            // one 4096-byte chunk.
            if (buf_.size() > kMaxLine) return std::nullopt;
            // Input that ends without a newline still yields its last line once; the emptied
            // buffer then ends the loop on the following call.
            if (ended_) {
                if (buf_.empty()) return std::nullopt;
                std::string line = std::move(buf_);
                buf_.clear();
                scanned_ = 0;
                return dropCr(std::move(line));
            }
            char chunk[4096];
            const long n = in_.read(chunk, sizeof chunk);
            if (n < 0) return std::nullopt;
            if (n == 0) ended_ = true;
            else buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    static std::string dropCr(std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

    ByteSource& in_;
    std::string buf_;
    std::size_t scanned_ = 0;
    bool ended_ = false;
};

// result must already be JSON text, as it is copied in unchanged.
std::string success(std::string_view id, const std::string& result) {
    std::string out = "{\"id\":";
    appendCompact(out, id);
    out += ",\"jsonrpc\":\"2.0\",\"result\":";
    out += result;
    out += '}';
    return out;
}

}  // namespace

// An absent or null method leaves the name empty and, when there is an id, leads to the -32601
// reply; a method of another non-string kind ends the loop.
std::string handleLine(std::string_view line, const Environment& env, const ForwardOptions& options, bool& end) {
    end = false;
    const auto members = validUtf8(line) ? parseObject(line) : std::nullopt;
    if (!members) {
        end = true;
        return {};
    }
    const auto id = lastMember(*members, "id");
    const auto methodRaw = lastMember(*members, "method");
    const auto params = lastMember(*members, "params");
    std::string method;
    if (methodRaw && kindOf(*methodRaw) != Kind::Null) {
        if (kindOf(*methodRaw) != Kind::String) {
            end = true;
            return {};
        }
        method = *decodeString(*methodRaw);
    }
    // A request without an id is a notification: it gets no reply, and a tools/call sent this way
    // is not run.
    if (!id || kindOf(*id) == Kind::Null) return {};

    if (method == "initialize") {
        return success(*id, toJsonForm({{"protocolVersion", "2024-11-05"},
                                        {"capabilities", {{"tools", Json::object()}}},
                                        {"serverInfo", {{"name", "velmora-services"}, {"version", "1"}}}}));
    }
    if (method == "ping") return success(*id, "{}");
    if (method == "tools/list") return success(*id, toJsonForm({{"tools", tools()}}));
    if (method == "tools/call") {
        // A failed call is still a result at the JSON-RPC level, marked by isError true.
        const CallOutcome outcome = serviceCall(params, env, options);
        std::string result = "{\"content\":[{\"text\":";
        appendString(result, outcome.text);
        result += ",\"type\":\"text\"}],\"isError\":";
        result += outcome.failed ? "true" : "false";
        result += '}';
        return success(*id, result);
    }
    std::string out = "{\"error\":{\"code\":-32601,\"message\":";
    appendString(out, "Метод не поддерживается");
    out += "},\"id\":";
    appendCompact(out, *id);
    out += ",\"jsonrpc\":\"2.0\"}";
    return out;
}

void serve(ByteSource& input, ByteSink& output, const Environment& env, const ForwardOptions& options) {
    LineReader lines(input);
    while (auto line = lines.next()) {
        bool end = false;
        std::string reply = handleLine(*line, env, options, end);
        if (end) return;
        if (reply.empty()) continue;
        reply += '\n';
        if (!output.write(reply)) return;
    }
}

}  // namespace velmora::service_tools
