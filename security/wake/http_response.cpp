/*
 * Pulls bytes from a callback into one buffer and cuts a single HTTP response out of it. read
 * drives the work: line takes the status, header, chunk-size and trailer lines, take copies
 * counted body bytes, and both call fill when the buffer runs short. They share buf_ and pos_:
 * bytes before pos_ are consumed, those from pos_ on still wait. Bytes after the response stay
 * there for leftover to report. A broken limit or a counted body cut short ends in a refusal.
 */
#include "security/wake/http_response.h"

#include <cctype>
#include <cstdint>
#include <optional>

namespace velmora::wake {

namespace {

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxChunkLine = 4096;
const Rejected kBad{"http_response_refused"};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimOws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool tokenChar(unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::uint64_t> decimal(std::string_view s) {
    // Eighteen digits stay below 10^18, so v cannot overflow 64 bits; longer input is refused even
    // if it only has leading zeros.
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// token must be given in lower case, since only the list items are lowered. In "keep-alive, Close"
// the second item becomes close and matches.
bool hasToken(std::string_view list, std::string_view token) {
    while (true) {
        const auto comma = list.find(',');
        if (lower(trimOws(list.substr(0, comma))) == token) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace

Status HttpResponseReader::fill() {
    if (eof_) return kBad;
    char chunk[16384];
    VM_TRY_ASSIGN(const std::size_t n, read_(chunk, sizeof chunk));
    if (n == 0) {
        eof_ = true;
        return kBad;
    }
    // The buffer is emptied only once all of it is consumed. This moves pos_ back to 0, so a
    // caller that holds an offset into buf_ has to correct it.
    if (pos_ > 0 && pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    }
    buf_.append(chunk, n);
    return {};
}

// One line without its CR LF (or bare LF), charged against budget.
Result<std::string> HttpResponseReader::line(std::size_t& budget) {
    // Bytes between pos_ and scanned are known to hold no LF, so a line that arrives in many
    // pieces is not searched from its start each time.
    std::size_t scanned = pos_;
    while (true) {
        const auto lf = buf_.find('\n', scanned);
        if (lf != std::string::npos) {
            const std::size_t len = lf + 1 - pos_;
            if (len > budget) return kBad;
            budget -= len;
            std::string out = buf_.substr(pos_, lf - pos_);
            pos_ = lf + 1;
            if (!out.empty() && out.back() == '\r') out.pop_back();
            return out;
        }
        // No LF yet and the waiting bytes already exceed the budget; stopping here keeps an
        // endless line from growing the buffer.
        if (buf_.size() - pos_ > budget) return kBad;
        scanned = buf_.size();
        const std::size_t before = pos_;
        VM_TRY(fill());
        // fill may have reset pos_. If 40 bytes were all consumed, before and scanned are 40 and
        // scanned drops to 0; if nothing was reset, the difference is 0.
        scanned -= before - pos_;
    }
}

Status HttpResponseReader::take(std::size_t n, std::string& out) {
    // Draining the buffer before each fill lets fill reuse it, so a large body does not pile up in
    // buf_.
    while (buf_.size() - pos_ < n) {
        const std::size_t have = buf_.size() - pos_;
        out.append(buf_, pos_, have);
        n -= have;
        pos_ = buf_.size();
        VM_TRY(fill());
    }
    out.append(buf_, pos_, n);
    pos_ += n;
    return {};
}

Result<HttpReply> HttpResponseReader::read(std::size_t maxBody) {
    // One budget covers status lines, headers and trailers of the whole read, informational
    // answers included, so a long run of 1xx answers is cut off too.
    std::size_t budget = kMaxHeaderBytes;
    HttpReply reply;
    bool http11 = false;
    std::uint64_t length = 0;
    bool hasLength = false;
    bool chunked = false;
    bool close = false;
    while (true) {
        VM_TRY_ASSIGN(const std::string status, line(budget));
        // HTTP/d.d SP ddd [SP reason]
        if (status.size() < 12 || status.compare(0, 5, "HTTP/") != 0 || !std::isdigit(static_cast<unsigned char>(status[5])) ||
            status[6] != '.' || !std::isdigit(static_cast<unsigned char>(status[7])) || status[8] != ' ')
            return kBad;
        if (status.size() > 12 && status[12] != ' ') return kBad;
        const auto code = decimal(std::string_view(status).substr(9, 3));
        if (!code || *code < 100) return kBad;
        if (status[5] != '1') return kBad;
        http11 = status[7] == '1';
        reply.status = static_cast<int>(*code);
        // Fields of an informational answer must not carry over into the answer that follows it.
        reply.wwwAuthenticate.clear();
        length = 0;
        hasLength = false;
        chunked = false;
        close = false;
        bool sawTransferEncoding = false;
        while (true) {
            VM_TRY_ASSIGN(const std::string h, line(budget));
            if (h.empty()) break;
            if (h.front() == ' ' || h.front() == '\t') return kBad;
            const auto colon = h.find(':');
            if (colon == std::string::npos || colon == 0) return kBad;
            for (std::size_t i = 0; i < colon; ++i)
                if (!tokenChar(static_cast<unsigned char>(h[i]))) return kBad;
            const std::string name = lower(std::string_view(h).substr(0, colon));
            const std::string_view value = trimOws(std::string_view(h).substr(colon + 1));
            if (name == "www-authenticate") {
                if (reply.wwwAuthenticate.empty() && !value.empty()) reply.wwwAuthenticate = std::string(value);
            } else if (name == "content-length") {
                const auto v = decimal(value);
                // A repeated Content-Length passes only with the same number; two different ones
                // would leave the end of the body ambiguous.
                if (!v || (hasLength && length != *v)) return kBad;
                length = *v;
                hasLength = true;
            } else if (name == "transfer-encoding") {
                if (sawTransferEncoding || lower(value) != "chunked") return kBad;
                sawTransferEncoding = true;
                chunked = true;
            } else if (name == "connection") {
                if (hasToken(value, "close")) close = true;
            }
        }
        // Informational answers come before the real one.
        if (reply.status >= 100 && reply.status < 200) {
            if (reply.status == 101) return kBad;
            continue;
        }
        break;
    }

    bool framed = true;
    // These statuses end at the header section, whatever length the headers give.
    if (reply.status == 204 || reply.status == 304) {
        // no body
    } else if (chunked) {
        while (true) {
            std::size_t lineBudget = kMaxChunkLine;
            VM_TRY_ASSIGN(const std::string sizeLine, line(lineBudget));
            std::string_view hex = std::string_view(sizeLine).substr(0, sizeLine.find(';'));
            hex = trimOws(hex);
            // At most 8 hex digits keep size below 2^32, so adding it to the body size below
            // cannot wrap.
            if (hex.empty() || hex.size() > 8) return kBad;
            std::uint64_t size = 0;
            for (const char c : hex) {
                const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                              : (c >= 'a' && c <= 'f')                  ? c - 'a' + 10
                              : (c >= 'A' && c <= 'F')                  ? c - 'A' + 10
                                                                        : -1;
                if (d < 0) return kBad;
                size = size * 16 + static_cast<std::uint64_t>(d);
            }
            if (size == 0) break;
            if (reply.body.size() + size > maxBody) return kBad;
            VM_TRY(take(static_cast<std::size_t>(size), reply.body));
            // Chunk data must be followed by an empty line. With size 3 and data abcX, the rest is
            // X CR LF, 3 bytes against a budget of 2.
            std::size_t crlfBudget = 2;
            VM_TRY_ASSIGN(const std::string crlf, line(crlfBudget));
            if (!crlf.empty()) return kBad;
        }
        // Trailer fields, then the empty line.
        while (true) {
            VM_TRY_ASSIGN(const std::string t, line(budget));
            if (t.empty()) break;
        }
    } else if (hasLength) {
        if (length > maxBody) return kBad;
        VM_TRY(take(static_cast<std::size_t>(length), reply.body));
    } else {
        framed = false;
        while (true) {
            if (pos_ < buf_.size()) {
                if (reply.body.size() + (buf_.size() - pos_) > maxBody) return kBad;
                reply.body.append(buf_, pos_, std::string::npos);
                pos_ = buf_.size();
            }
            if (!fill()) {
                // fill fails both at the end of the connection and on a read error; eof_ tells
                // them apart, and only the end completes the body.
                if (!eof_) return kBad;
                break;
            }
        }
    }
    // A body read to the end of the connection uses that connection up, and HTTP/1.0 counts as
    // closing even when the length is known.
    reply.keepAlive = framed && http11 && !close;
    return reply;
}

}  // namespace velmora::wake
