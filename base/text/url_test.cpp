#include "base/text/url.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Url, Splits) {
    auto u = parseUrl("HTTPS://user:pw@Relay.Example.com:8443/api/v1/?a=1&b=%2F#top");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "https");
    EXPECT_TRUE(u->hasAuthority);
    EXPECT_TRUE(u->hasUserInfo);
    EXPECT_EQ(u->userInfo, "user:pw");
    EXPECT_EQ(u->host, "Relay.Example.com");
    EXPECT_EQ(u->port, "8443");
    EXPECT_EQ(u->path, "/api/v1/");
    EXPECT_TRUE(u->hasQuery);
    EXPECT_EQ(u->query, "a=1&b=%2F");
    EXPECT_TRUE(u->hasFragment);
    EXPECT_EQ(u->fragment, "top");

    auto v6 = parseUrl("https://[2001:db8::1]:443/");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "2001:db8::1");
    EXPECT_EQ(v6->port, "443");

    auto bare = parseUrl("https://example.com");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->path, "");
    EXPECT_FALSE(bare->hasQuery || bare->hasFragment || bare->hasUserInfo);

    auto marks = parseUrl("https://example.com/?#");
    ASSERT_TRUE(marks);
    EXPECT_TRUE(marks->hasQuery);
    EXPECT_EQ(marks->query, "");
    EXPECT_TRUE(marks->hasFragment);

    auto emptyUser = parseUrl("https://@example.com/");
    ASSERT_TRUE(emptyUser);
    EXPECT_TRUE(emptyUser->hasUserInfo);

    auto noAuthority = parseUrl("mailto:owner@example.com");
    ASSERT_TRUE(noAuthority);
    EXPECT_FALSE(noAuthority->hasAuthority);
    EXPECT_EQ(noAuthority->path, "owner@example.com");
    EXPECT_EQ(noAuthority->host, "");

    auto emptyHost = parseUrl("https:///path");
    ASSERT_TRUE(emptyHost);
    EXPECT_TRUE(emptyHost->hasAuthority);
    EXPECT_EQ(emptyHost->host, "");
    EXPECT_EQ(emptyHost->path, "/path");

    auto word = parseUrl("https://ru.wikipedia.org/wiki/Москва");
    ASSERT_TRUE(word);
    EXPECT_EQ(word->path, "/wiki/Москва");
}

TEST(Url, Refuses) {
    const char* bad[] = {
        "",
        "example.com/path",              // no scheme
        "//example.com/",                // relative
        "1http://example.com/",          // scheme starts with a digit
        "ht tp://example.com/",          // space in the scheme
        "https://exa mple.com/",         // space in the host
        "https://example.com/a b",       // space in the path
        "https://example.com/a\nb",      // line feed
        "https://example.com/\r",        // carriage return
        "https://example.com\\@evil.com/",  // backslash
        "https://example.com/%zz",       // bad escape
        "https://example.com/%4",        // short escape
        "https://example.com/a%",        // escape cut off
        "https://a@b@example.com/",      // two at signs
        "https://example.com:http/",     // port not a number
        "https://example.com:65536/",    // port out of range
        "https://example.com:123456/",   // port too long
        "https://[::1/",                 // unclosed literal
        "https://[not-an-address]/",     // bad literal
        "https://[::1]x/",               // junk after the literal
        "https://example.com/<script>",  // characters outside the syntax
        "https://example.com/a#b#c",     // second number sign
        "https://exa[mple.com/",         // bracket in a name
        "https://example.com/\x7f",      // delete
    };
    for (const char* s : bad) EXPECT_FALSE(parseUrl(s)) << s;
    EXPECT_FALSE(parseUrl(std::string_view("https://example.com/\0", 21)));
    EXPECT_FALSE(parseUrl("https://example.com/\xff"));  // not UTF-8
}

TEST(Url, Edges) {
    EXPECT_TRUE(parseUrl("https://example.com:65535/"));
    EXPECT_TRUE(parseUrl("https://example.com:/"));  // an empty port is allowed by the syntax
    EXPECT_EQ(parseUrl("https://example.com:/")->port, "");
    EXPECT_TRUE(parseUrl("https://example.com/a%2Fb%c3%a9"));
    EXPECT_TRUE(parseUrl("https://example.com/?q=a/b?c:d@e"));
    EXPECT_TRUE(parseUrl("git+ssh://example.com/repo"));
    EXPECT_EQ(parseUrl("https://127.0.0.1/")->host, "127.0.0.1");
}

}  // namespace
}  // namespace velmora
