/*
 * Signs two kinds of short-lived session proof and opens desktop intents. Both signing functions
 * check policy, signer, audience and context in that order, and reach SignWith only when all have
 * passed. An intent goes the other way: OpenDesktop verifies the signature, then Validate tests
 * the fields and the window and asks DesktopCategory for a permission, where an empty string means
 * refusal. No state is kept between calls, and the time is an argument except in the two-argument
 * OpenDesktop.
 */
#include "security/proofs.h"

#include <chrono>
#include <string_view>

#include "base/crypto/base64.h"
#include "base/json/strict.h"
#include "base/text/ids.h"
#include "base/text/url.h"

namespace velmora::security {
namespace {

// Signed copy of the limit, so that times compare without mixing signed and unsigned.
constexpr std::int64_t kMaxTime = static_cast<std::int64_t>(kMaxSafeInteger);
constexpr std::size_t kMaxValue = 8192;
constexpr std::size_t kMaxUrl = 2048;

// An https URL with a host name, no user information, query or fragment, ending in "/".
bool audienceOK(std::string_view a) {
    auto u = parseUrl(a);
    // ends_with looks at the raw text, so without the query and fragment tests an ending such as
    // ?a=/ would satisfy it.
    return u && u->scheme == "https" && u->hasAuthority && !u->host.empty() && !u->hasUserInfo && !u->hasQuery &&
           !u->hasFragment && a.ends_with('/');
}

// Compares encoded text, so DeviceKey must be written exactly as base64Encode writes it.
bool deviceSigner(const Signer& s, const LocalPolicy& p) {
    return s.PublicKey.size() == 32 && base64Encode(s.PublicKey) == p.DeviceKey;
}

// 32 bytes take 43 characters with two bits to spare, so several last characters could stand for
// the same bytes. With reencode, only the spelling that base64UrlEncode produces passes, which
// gives each nonce one text form.
bool nonceOK(const std::string& nonce, bool reencode) {
    auto n = base64UrlDecode(nonce);
    return n && n->size() == 32 && (!reencode || base64UrlEncode(*n) == nonce);
}

// The window is half-open and lasts at most 60 s: Issued 1000 and Expires 1060 pass from 1000 to
// 1059. Both ends are bounded before the subtraction, so it cannot overflow.
bool sessionOK(const SessionContext& c, const LocalPolicy& p, const std::string& audience, std::int64_t now) {
    return c.Version == 1 && c.Kind == "session" && (c.Purpose == "bind" || c.Purpose == "restore") &&
           c.Audience == audience && c.Device == p.Device && p.Networks.contains(c.Network) &&
           isID(c.LoginDevice) && isIDChars(c.RequestID, 16, 80) && nonceOK(c.Nonce, true) && c.Generation >= 1 &&
           c.Generation <= kMaxSafeInteger && isHashID(c.ResultKeyHash) && c.Issued > 0 && c.Issued < c.Expires &&
           c.Expires <= kMaxTime && c.Issued <= now && now < c.Expires && c.Expires - c.Issued <= 60;
}

// Same 60 s limit, widened by 120 s each way: Issued 1000 and Expires 1060 pass with now from 880
// to 1179. now is held between 1 and kMaxTime before 120 is added or taken away, so neither step
// overflows. Unlike a session, a Generation of 0 is accepted.
bool rememberedOK(const RememberedContext& c, const LocalPolicy& p, const std::string& audience, std::int64_t now) {
    const bool purpose = c.Purpose == "login" || c.Purpose == "bind" || c.Purpose == "refresh" || c.Purpose == "bridge";
    return c.Version == 1 && c.Kind == "remembered-session" && purpose && c.Audience == audience &&
           p.Networks.contains(c.Network) && c.Device == p.Device && c.PublicKey == p.DeviceKey &&
           isIDChars(c.RequestID, 16, 80) && nonceOK(c.Nonce, false) && c.Generation <= kMaxSafeInteger &&
           isHashID(c.ResultKeyHash) && c.Issued > 0 && c.Issued < c.Expires && c.Expires <= kMaxTime &&
           now >= 1 && now <= kMaxTime && c.Expires - c.Issued <= 60 && c.Issued <= now + 120 &&
           c.Expires > now - 120;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> xs) {
    for (auto x : xs)
        if (v == x) return true;
    return false;
}

bool browserURL(std::string_view v) {
    // The length 3 is given by hand because a view built from the literal alone would stop before
    // its zero byte.
    if (v.size() > kMaxUrl || v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
    auto u = parseUrl(v);
    return u && u->scheme == "https" && u->hasAuthority && !u->host.empty() && !u->hasUserInfo;
}

}  // namespace

Result<Signed> SignSession(const SessionContext& c, const LocalPolicy& policy, const std::string& audience,
                           const Signer* signer, std::int64_t now) {
    VM_TRY(policy.Validate());
    if (!signer) return reject("invalid_signer");
    if (!deviceSigner(*signer, policy)) return reject("device_signer_mismatch");
    if (audience.size() > kMaxUrl || !audienceOK(audience)) return reject("invalid_session_audience");
    if (!sessionOK(c, policy, audience, now)) return reject("session_context_denied");
    // Only a bind demands that the two match; a restore may name another login device.
    if (c.Purpose == "bind" && c.LoginDevice != c.Device) return reject("session_binding_identity_mismatch");
    return SignWith(c, *signer);
}

Result<Signed> SignRemembered(const RememberedContext& c, const LocalPolicy& p, const std::string& audience,
                              const Signer* signer, std::int64_t now) {
    VM_TRY(p.Validate());
    if (!signer) return reject("invalid_signer");
    if (!deviceSigner(*signer, p)) return reject("device_signer_mismatch");
    if (!audienceOK(audience)) return reject("invalid_audience");
    if (!rememberedOK(c, p, audience, now)) return reject("remembered_context_denied");
    return SignWith(c, *signer);
}

Status DesktopIntent::Validate(std::int64_t now) const {
    // Both ends count: Issued 1000 and Expires 1045 pass with now from 995 to 1045. Issued > 0 is
    // tested before the subtractions, which then cannot overflow.
    const bool ok = Version == 1 && Kind == "desktop-command" && isID(Network) && isID(Sender) && isID(Target) &&
                    isID(ID) && Issued > 0 && Issued < Expires && Expires - Issued <= 45 && Issued - 5 <= now &&
                    Expires >= now && !DesktopCategory(*this).empty();
    if (!ok) return reject("desktop_request_denied");
    return {};
}

Result<DesktopIntent> OpenDesktop(const Signed& sig, const std::string& key, std::int64_t now) {
    DesktopIntent intent;
    // The signature comes first, so Validate and the caller see fields only from a body that key
    // has signed.
    VM_TRY(openSigned(sig, key, intent));
    VM_TRY(intent.Validate(now));
    return intent;
}

Result<DesktopIntent> OpenDesktop(const Signed& sig, const std::string& key) {
    using namespace std::chrono;
    return OpenDesktop(sig, key, duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

std::string DesktopCategory(const DesktopIntent& i) {
    const std::string& a = i.Action;
    const std::string& v = i.Value;
    const bool small = v.size() <= kMaxValue;
    if (oneOf(a, {"file.read", "file.stat", "file.list", "file.hash", "file.search", "file.resources"}))
        return small ? "files_read" : "";
    if (oneOf(a, {"file.move", "file.copy", "file.mkdir", "file.trash", "file.write", "file.restore"}))
        return small ? "files_write" : "";
    // The fixed word lists here and for app.launch bound the value by themselves, so small is not
    // needed.
    if (a == "audio.key")
        return oneOf(v, {"mute", "next", "previous", "volume_up", "play_pause", "volume_down"}) ? "audio" : "";
    if (a == "app.launch") return oneOf(v, {"paint", "notepad", "explorer", "solitaire", "calculator"}) ? "apps" : "";
    if (a == "voice.play") return small ? "voice_messages" : "";
    if (oneOf(a, {"power.offer", "power.probe", "power.routes", "power.signal", "power.inspect", "power.prepare",
                  "power.reserve", "power.shutdown", "power.configure"}))
        return small ? "wake" : "";
    if (a == "screen.lock") return v.empty() ? "lock" : "";
    if (a == "browser.open") return browserURL(v) ? "browser" : "";
    if (oneOf(a, {"services.local.read", "services.local.draft", "services.local.result", "services.local.status"}))
        return IsLocalServiceToolIntent(i) ? "service_connections" : "";
    return "";
}

bool IsLocalServiceToolIntent(const DesktopIntent& i) {
    if (i.Sender != i.Target || i.Value.size() > kMaxValue) return false;
    ServiceToolDescriptor d;
    if (!json::Strict(i.Value, d)) return false;
    if (d.Version != 1 || !isServiceToolID(d.RequestID) || !isServiceToolHash(d.ArgsSHA256) ||
        !isServiceToolHash(d.TaskBinding))
        return false;
    // read, draft and result must name an account by hash, status must leave it empty, and an
    // unknown operation fails.
    const bool account = oneOf(d.Operation, {"read", "draft", "result"}) ? isServiceToolHash(d.Account)
                         : d.Operation == "status"                        ? d.Account.empty()
                                                                          : false;
    // Ties the descriptor to the outer action: Operation read under services.local.draft is
    // refused.
    return account && i.Action == "services.local." + d.Operation;
}

}  // namespace velmora::security
