// Acceptance of the power answer over expat's streaming reader, with namespaces resolved.
#include <expat.h>

#include <memory>
#include <string>

#include "security/wake/amt.h"
#include "security/wake/soap.h"

namespace velmora::wake {

namespace {

// Expat puts this character between namespace URI and local name in the names it hands to the
// handlers. U+0001 is not a legal XML 1.0 character, so no URI in a document can contain it and
// the first one found is the real split.
constexpr char kSep = '\x01';
constexpr int kMaxDepth = 16;

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// State of one parse. depth follows the open elements (Envelope 1, Header and Body 2, output
// element 3, ReturnValue 4), and the counters let accepted() demand exactly one of each required
// part. Once refused is set, nothing clears it.
struct Reader {
    XML_Parser parser = nullptr;
    std::string expected;  // "uuid:" + message id
    bool refused = false;
    int depth = 0;
    int envelope = 0, body = 0, output = 0, related = 0, returned = 0;
    bool inBody = false;
    int outputDepth = 0;
    enum class Capture { none, relatesTo, returnValue } capture = Capture::none;
    int captureDepth = 0;
    std::string text;

    // Needs parser to be set before parsing starts. Expat may still deliver some callbacks after
    // XML_StopParser, which is why start, end and characters test refused first.
    void refuse() {
        if (!refused) {
            refused = true;
            XML_StopParser(parser, XML_FALSE);
        }
    }

    void start(std::string_view name) {
        if (refused) return;
        // The sixteenth level passes and the seventeenth refuses. A child element inside a
        // captured RelatesTo or ReturnValue also refuses, so its text cannot be pieced together
        // around markup.
        if (depth + 1 > kMaxDepth || capture != Capture::none) return refuse();
        ++depth;
        std::string_view uri;
        std::string_view local = name;
        if (const auto sep = name.find(kSep); sep != std::string_view::npos) {
            uri = name.substr(0, sep);
            local = name.substr(sep + 1);
        }
        const bool soap = uri == ns::kSoap;
        if (depth == 1) {
            if (!soap || local != "Envelope") return refuse();
            ++envelope;
        } else if (soap && local == "Envelope") {
            return refuse();
        }
        if (soap && local == "Body") {
            if (depth != 2 || ++body > 1) return refuse();
            inBody = true;
        }
        // Each direct child of Body has to be the one output element, so a Fault or an extra
        // sibling refuses here.
        if (inBody && depth == 3) {
            if (uri != ns::kPowerService || local != "RequestPowerStateChange_OUTPUT" || ++output > 1) return refuse();
            outputDepth = depth;
        }
        // Only the local name selects this branch, so inside the output element a ReturnValue of
        // another namespace or at a deeper level refuses instead of being skipped.
        if (outputDepth > 0 && depth > outputDepth && local == "ReturnValue") {
            if (uri != ns::kPowerService || depth != outputDepth + 1 || ++returned > 1) return refuse();
            capture = Capture::returnValue;
        } else if (uri == ns::kAddressing && local == "RelatesTo") {
            if (++related > 1) return refuse();
            capture = Capture::relatesTo;
        }
        if (capture != Capture::none) {
            captureDepth = depth;
            text.clear();
        }
    }

    void end() {
        if (refused) return;
        if (capture != Capture::none && depth == captureDepth) {
            // The message id must match byte for byte, while the return value may carry
            // surrounding white space: "  0 \n" passes, "00", "+0" and empty text do not.
            const bool ok = capture == Capture::relatesTo ? text == expected : trim(text) == "0";
            capture = Capture::none;
            if (!ok) return refuse();
        }
        if (depth == outputDepth) outputDepth = 0;
        if (depth == 2) inBody = false;
        --depth;
    }

    // Expat may split one text into several calls, for instance around a character reference, so
    // pieces are collected here and judged in end().
    void characters(std::string_view s) {
        if (!refused && capture != Capture::none) text.append(s);
    }

    bool accepted() const {
        return !refused && depth == 0 && envelope == 1 && body == 1 && output == 1 && related == 1 && returned == 1;
    }
};

void XMLCALL onStart(void* user, const XML_Char* name, const XML_Char**) { static_cast<Reader*>(user)->start(name); }
void XMLCALL onEnd(void* user, const XML_Char*) { static_cast<Reader*>(user)->end(); }
void XMLCALL onText(void* user, const XML_Char* s, int len) {
    static_cast<Reader*>(user)->characters(std::string_view(s, static_cast<std::size_t>(len)));
}
void XMLCALL onDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Reader*>(user)->refuse();
}
// The parser is created with a fixed UTF-8 encoding, which overrides the declared one, so a
// declaration naming anything else refuses. No declared encoding is fine, and letter case does not
// matter.
void XMLCALL onDeclaration(void* user, const XML_Char*, const XML_Char* encoding, int) {
    if (encoding == nullptr) return;
    std::string e(encoding);
    for (char& c : e) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (e != "utf-8") static_cast<Reader*>(user)->refuse();
}

struct ParserFree {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

bool validatePowerResponse(std::string_view body, std::string_view messageID) {
    // The limit is inclusive and also keeps the size within int for XML_Parse.
    if (body.size() > 65536) return false;
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(XML_ParserCreateNS("UTF-8", kSep));
    if (!parser) return false;
    Reader r;
    r.parser = parser.get();
    r.expected = "uuid:" + std::string(messageID);
    XML_SetUserData(parser.get(), &r);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(parser.get(), onText);
    XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
    XML_SetXmlDeclHandler(parser.get(), onDeclaration);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    const auto status = XML_Parse(parser.get(), body.data(), static_cast<int>(body.size()), XML_TRUE);
    // Both halves are needed: expat reports malformed or stopped input, accepted() reports
    // well-formed input that lacks a required part.
    return status == XML_STATUS_OK && r.accepted();
}

}  // namespace velmora::wake
