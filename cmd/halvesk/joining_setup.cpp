/*
 * Stands in for first setup when none is plugged in: a line that is a strict JSON object is
 * accepted, and the creation that follows is refused.
 */
#include "cmd/halvesk/joining_setup.h"

#include "base/json/strict.h"
#include "security/halvesk/secret_json.h"

namespace velmora::halvesk {
namespace {

class Unavailable final : public PreparedJoining {
public:
    Result<JoinedProfile> initialize(const std::string&) override { return reject("owner_setup_unavailable"); }
};

// Both kinds of line get the same check, so their fields are not examined here.
class UnavailableSetups final : public JoiningSetups {
public:
    Result<std::unique_ptr<PreparedJoining>> readJoining(std::string_view line) override { return read(line); }
    Result<std::unique_ptr<PreparedJoining>> readAccountJoining(std::string_view line) override { return read(line); }

private:
    static Result<std::unique_ptr<PreparedJoining>> read(std::string_view line) {
        auto tree = json::strictValue(line, json::kMaxBytes, json::kMaxNodes);
        if (!tree) return tree.error();
        const bool object = tree->is_object();
        // The tree may hold secrets, so it is wiped before either return; its type is noted first
        // because wiping may change it.
        wipeJson(*tree);
        if (!object) return reject("invalid_schema");
        return std::unique_ptr<PreparedJoining>(std::make_unique<Unavailable>());
    }
};

}  // namespace

std::unique_ptr<JoiningSetups> unavailableJoiningSetups() { return std::make_unique<UnavailableSetups>(); }

}  // namespace velmora::halvesk
