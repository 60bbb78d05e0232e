/*
 * Turns parsed flags into one run of the program. Modes that need no input answer first; the
 * others share one LineInput, from which a setup or credentials line is taken before any request.
 * Opened profiles pass through serving, which ties their closing to the end of the request loop in
 * serve. Secret lines are wiped from the buffer as soon as they are parsed, and failures are
 * reported by short codes that carry no detail.
 */
#include "cmd/halvesk/program.h"

#include "base/fs/file.h"
#include "base/json/record.h"
#include "base/json/strict.h"
#include "cmd/halvesk/engine_link.h"
#include "cmd/halvesk/first_setup.h"
#include "cmd/halvesk/flags.h"
#include "cmd/halvesk/line_input.h"
#include "security/broker/reply.h"
#include "security/broker/status.h"
#include "security/broker/wire.h"
#include "security/halvesk/credential_binding.h"
#include "security/halvesk/journal_ledger.h"
#include "security/halvesk/session/profile.h"

namespace velmora::halvesk {
namespace {

class Io {
public:
    explicit Io(const Streams& s) : s_(s) {}
    // One write of the whole text; false when it fails.
    bool out(std::string_view text) const { return fs::writeAll(s_.out, asBytes(text)); }
    bool line(std::string_view text) const {
        std::string l(text);
        l += '\n';
        return out(l);
    }
    // A bare code on standard error.
    void code(std::string_view c) const {
        std::string l(c);
        l += '\n';
        (void)fs::writeAll(s_.err, asBytes(l));
    }
    void diagnostic(const std::string& text) const { (void)fs::writeAll(s_.err, asBytes(text)); }

private:
    Streams s_;
};

// A one-shot mode's result: 0 only when its line was written.
int written(bool ok) { return ok ? 0 : 1; }

// The two fixed entries are set last, so they replace entries of the same name from the
// environment. Without an updateProtocols function they are the whole answer.
int updateCapabilities(const Io& io, const Environment& env) {
    std::map<std::string, std::int64_t> protocols;
    if (env.updateProtocols) protocols = env.updateProtocols();
    protocols["first_setup_protocol"] = 1;
    protocols["control_dispatch_protocol"] = 1;
    broker::Reply object;
    for (const auto& [name, version] : protocols) object.set(name, json::Json(version));
    return written(io.line(object.text()));
}

int describeProtected(const Io& io, const Flags& flags) {
    auto reference = ReadProtectedReference(flags.directory);
    if (!reference) {
        io.code("owner_profile_unavailable");
        return 1;
    }
    return written(io.line(json::canonical(*reference)));
}

broker::Reply joinedObject(const JoinedProfile& joined) {
    broker::Reply r;
    r.set("execution_authorized", false).set("initialized", true).setRecord("reference", joined.Reference);
    // An enrolled profile reports the enrollment's network in place of the installation network,
    // under the same key.
    if (joined.Enrolled) {
        r.set("enrollment_hash", joined.Enrolled->Hash)
            .set("network", joined.Enrolled->Network)
            .set("owner_key", joined.Enrolled->OwnerKey)
            .set("peer", joined.Enrolled->Peer);
    } else {
        r.set("network", joined.Network);
    }
    return r;
}

int initializeJoining(const Io& io, LineInput& input, const Flags& flags, const Environment& env, bool account) {
    const std::size_t limit = account ? kMaxAccountJoiningLine : kMaxJoiningLine;
    auto read = input.next();
    // This refusal stands when no line could be read, the line is over the limit or no setups are
    // present. The limit counts the line feed, so a joining line of 4096 bytes passes and one of
    // 4097 does not.
    Result<std::unique_ptr<PreparedJoining>> prepared = reject("owner_setup_invalid");
    if (read.kind == LineInput::Kind::Line && read.line.size() <= limit && env.setups)
        prepared = account ? env.setups->readAccountJoining(read.line) : env.setups->readJoining(read.line);
    // Wiped before the result is looked at, so a refused line does not stay in the buffer either;
    // after a failed read the view is empty and nothing happens.
    input.wipe(read.line);
    if (!prepared) {
        // A bad account joining line ends without a word.
        if (!account) io.code("owner_setup_invalid");
        return 1;
    }
    auto joined = (*prepared)->initialize(flags.directory);
    // Drops the prepared setup, and the credentials it holds, before the outcome is reported.
    prepared->reset();
    if (!joined) {
        io.code("owner_setup_unavailable");
        return 1;
    }
    return written(io.line(joinedObject(*joined).text()));
}

// The credentials line, read strictly and wiped from the input buffer.
Result<Credentials> readCredentials(LineInput& input) {
    auto read = input.next();
    // Remains the answer for a failed read or a line over 4096 bytes; otherwise the parser's
    // result replaces it.
    Result<Credentials> credentials = reject("owner_bootstrap_invalid");
    if (read.kind == LineInput::Kind::Line && read.line.size() <= kMaxCredentialsLine)
        credentials = parseCredentials(read.line, json::kMaxBytes);
    input.wipe(read.line);
    return credentials;
}

// Answers requests in order until input ends. A refused request gets a reply and the loop goes on;
// only a bad line or a broken stream ends it with 1.
int serve(const Io& io, LineInput& input, Profile& profile, bool protectedMode) {
    const Context ctx;
    for (;;) {
        auto read = input.next();
        if (read.kind == LineInput::Kind::End) return 0;
        // The buffer holds one byte more than the limit, so a line of 262145 bytes is read whole
        // and refused here, while a longer one arrives as Failed. Both give the same code.
        if (read.kind == LineInput::Kind::Failed || read.line.size() > kMaxServedLine) {
            io.code("owner_request_invalid");
            return 1;
        }
        // Copied because the dispatch callback below calls next, which ends the life of the view.
        const std::string line(read.line);

        Result<std::string> reply = reject("internal_error");
        broker::Wire request;
        // Only a protected profile can hold an exchange of several lines. Malformed requests and
        // other operations go to Call, so the profile words the answer.
        if (protectedMode &&
            json::strictJSONLimits(line, request, broker::kMaxRequestBytes, broker::kMaxRequestValues) &&
            request.Op == "dispatch") {
            // Tells a lost stream from an ordinary refusal by Dispatch: the first ends the program
            // without a reply, the second is answered like any other.
            bool broken = false;
            reply = profile.Dispatch(ctx, line, [&](std::string_view intermediate) -> Result<std::string> {
                if (!io.out(intermediate)) {
                    broken = true;
                    return reject("output_failed");
                }
                auto following = input.next();
                if (following.kind != LineInput::Kind::Line) {
                    broken = true;
                    return reject("input_ended");
                }
                // The line feed is cut off, and a Line has at least that one byte, so the
                // subtraction cannot wrap.
                return std::string(following.line.substr(0, following.line.size() - 1));
            });
            if (broken) return 1;
        } else {
            reply = profile.Call(ctx, line);
        }

        // A profile's reply is written as it comes and so must bring its own line feed; a refusal
        // is given one here.
        const std::string response = reply ? std::move(*reply) : broker::Reply::refusal(reply.code()).text() + "\n";
        if (!io.out(response)) return 1;
    }
}

int serving(const Io& io, LineInput& input, Result<std::unique_ptr<Profile>> opened, bool protectedMode) {
    if (!opened) {
        io.code("owner_profile_unavailable");
        return 1;
    }
    std::unique_ptr<Profile> profile = std::move(*opened);
    // Closes the profile on each way out of serve, exceptions included. It is declared after the
    // profile, so Close runs while the object still exists.
    struct Closing {
        Profile& p;
        ~Closing() { p.Close(); }
    } closing{*profile};
    return serve(io, input, *profile, protectedMode);
}

}  // namespace

Environment halveskEnvironment() {
    Environment env;
    env.providers = [] { return halveskProviders(); };
    env.updateProtocols = [] { return broker::UpdateProtocols(); };
    env.setups = firstSetups();
    return env;
}

int run(const std::vector<std::string>& args, const Streams& streams, const Environment& env) {
    const Io io(streams);
    ParsedFlags parsed = parseFlags(args);
    if (parsed.kind == ParsedFlags::Kind::Help) {
        io.diagnostic(usageText("halvesk"));
        return 0;
    }
    if (parsed.kind == ParsedFlags::Kind::Error) {
        io.diagnostic(parsed.error + "\n" + usageText("halvesk"));
        return 2;
    }
    const Flags& flags = parsed.flags;
    // Exits without a message. With at most one mode left, the order of the checks below cannot
    // choose between two.
    if (flags.modeCount() > 1 || !flags.positional.empty()) return 2;

    if (flags.setupCapabilities) return written(io.line(kSetupCapabilities));
    if (flags.updateCapabilities) return updateCapabilities(io, env);
    if (flags.describeProtected) return describeProtected(io, flags);

    // One reader must serve the whole run, because reading the credentials may already have
    // buffered the requests behind them.
    LineInput input(streams.in);
    if (flags.initializeAccountJoiningStdio) return initializeJoining(io, input, flags, env, true);
    if (flags.initializeJoiningStdio) return initializeJoining(io, input, flags, env, false);

    if (flags.protectedVaultStdio || flags.bindProtectedVaultStdio) {
        auto credentials = readCredentials(input);
        if (!credentials) {
            io.code("owner_bootstrap_invalid");
            return 1;
        }
        if (flags.bindProtectedVaultStdio) {
            if (!BindProtectedCredentials(flags.directory, *credentials)) return 1;
            return written(io.line("{\"bound\":true}"));
        }
        // The reference is ignored: the credentials from standard input are used whichever one the
        // profile names.
        auto load = [&](const CredentialReference&) -> Result<Credentials> { return *credentials; };
        auto open = [&](const std::string& directory, const Credentials& c) {
            return broker::Server::OpenWithCredentials(directory, c, env.providers());
        };
        return serving(io, input, openProtected(flags.directory, load, open, env.session), true);
    }
    // With no mode flag, the existing profile is opened without credentials from input, and a
    // dispatch request is handled by Call like the rest.
    return serving(io, input, OpenExisting(flags.directory, env.providers(), env.session), false);
}

}  // namespace velmora::halvesk
