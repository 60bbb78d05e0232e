/*
 * Feeds canned response text to HttpResponseReader through an in-memory source and checks the
 * parsed reply or the refusal. The source hands out the text in pieces, by default smaller than a
 * status line, so lines and bodies straddle reads. parse builds a fresh reader for each text, so
 * no buffer state passes between cases. Tests that look at the reader afterwards, or need a
 * failing read, construct it themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "security/wake/http_response.h"

namespace velmora::wake {
namespace {

// Serves text in pieces of at most `step` bytes, then the end of the stream.
ReadSome source(std::string text, std::size_t step = 7) {
    // The offset is shared because std::function may copy the lambda, and a copy must go on from
    // the same place.
    auto pos = std::make_shared<std::size_t>(0);
    return [text = std::move(text), step, pos](char* buf, std::size_t n) -> Result<std::size_t> {
        // At the end of the text k is 0, which the reader takes as the peer closing.
        const std::size_t k = std::min({n, step, text.size() - *pos});
        std::copy_n(text.data() + *pos, k, buf);
        *pos += k;
        return k;
    };
}

Result<HttpReply> parse(const std::string& text, std::size_t limit = 65536, std::size_t step = 7) {
    HttpResponseReader r(source(text, step));
    return r.read(limit);
}

TEST(HttpResponse, ContentLengthBodyAndFirstChallenge) {
    const auto r = parse(
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"a\"\r\nwww-authenticate: Digest realm=\"b\"\r\n"
        "Content-Length: 3\r\n\r\nabc");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->wwwAuthenticate, "Digest realm=\"a\"");
    EXPECT_EQ(r->body, "abc");
    EXPECT_TRUE(r->keepAlive);
}

// Covers a size line with an extension, an upper-case hex size and a trailer. E is 14, the length
// of the third chunk with its two CR LF pairs, so chunk data has to be counted and not split at
// line ends.
TEST(HttpResponse, ChunkedBodyWithExtensionsAndTrailers) {
    const auto r = parse(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks."
        "\r\n0\r\nX-Trailer: 1\r\n\r\n");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->body, "Wikipedia in\r\n\r\nchunks.");
    EXPECT_TRUE(r->keepAlive);
}

TEST(HttpResponse, BodyUntilCloseIsNotKeptAlive) {
    const auto r = parse("HTTP/1.1 200 OK\r\n\r\nhello");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->body, "hello");
    EXPECT_FALSE(r->keepAlive);
}

// The close token is found inside a list and in mixed case. The HTTP/1.0 answer has a known length
// and still is not kept alive.
TEST(HttpResponse, ConnectionCloseAndHttp10AreNotKeptAlive) {
    auto r = parse("HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->keepAlive);
    r = parse("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->keepAlive);
}

TEST(HttpResponse, InformationalAnswersAreSkipped) {
    const auto r = parse("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
}

// Tries a body of 65536 bytes and one of 65537 under each framing: Content-Length, chunked and end
// of connection.
TEST(HttpResponse, BodyLimitIsExact) {
    const std::string fits(65536, 'x');
    for (const bool chunked : {false, true}) {
        for (const bool delimited : {true, false}) {
            if (chunked && !delimited) continue;
            auto make = [&](const std::string& body) {
                if (chunked) {
                    char size[16];
                    // The size line is hexadecimal: 65536 is written as 10000.
                    std::snprintf(size, sizeof size, "%zx", body.size());
                    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body +
                           "\r\n0\r\n\r\n";
                }
                return "HTTP/1.1 200 OK\r\n" +
                       (delimited ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : std::string()) +
                       "\r\n" + body;
            };
            const auto ok = parse(make(fits), 65536, 4096);
            ASSERT_TRUE(ok.ok()) << chunked << delimited;
            EXPECT_EQ(ok->body.size(), 65536u);
            EXPECT_FALSE(parse(make(fits + "x"), 65536, 4096).ok()) << chunked << delimited;
        }
    }
}

TEST(HttpResponse, RefusedForms) {
    // The entries break rules of the status line, the headers or the framing. The empty text and
    // the cut-off ones fail because the stream ends while the reader still needs bytes.
    const std::vector<std::string> bad = {
        "",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc",                       // short body
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n",                              // no end of headers
        "HTTP/2 200 OK\r\n\r\n",
        "HTTP/1.1 20 OK\r\n\r\n",
        "HTTP/1.1 2000 OK\r\n\r\n",
        "HTTP/1.1 abc OK\r\n\r\n",
        "ICY 200 OK\r\n\r\n",
        "HTTP/1.1 101 Switching Protocols\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
        "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nab",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",     // no last chunk
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffff\r\n",
        "HTTP/1.1 200 OK\r\nBad Header\r\n\r\n",
        "HTTP/1.1 200 OK\r\n: empty\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX: a\r\n folded\r\n\r\n",
        "HTTP/1.1 200 OK\r\nBad Name: a\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n",
    };
    for (const auto& text : bad) EXPECT_FALSE(parse(text).ok()) << text;
}

// The header value of 70000 bytes exceeds the 65536-byte header budget before its line ends.
TEST(HttpResponse, HeaderSectionIsBounded) {
    const std::string big = "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\nContent-Length: 0\r\n\r\n";
    EXPECT_FALSE(parse(big, 65536, 16384).ok());
}

// All 47 bytes come in one read; the response takes 39 and the 8 of the second HTTP/1.1 stay in
// the buffer.
TEST(HttpResponse, LeftoverBytesAreReported) {
    HttpResponseReader r(source("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1", 100));
    ASSERT_TRUE(r.read(65536).ok());
    EXPECT_TRUE(r.leftover());
}

// The source fails on its first call, so read has to fail before a status line exists.
TEST(HttpResponse, ReadErrorFails) {
    HttpResponseReader r([](char*, std::size_t) -> Result<std::size_t> { return reject("x"); });
    EXPECT_FALSE(r.read(65536).ok());
}

}  // namespace
}  // namespace velmora::wake
