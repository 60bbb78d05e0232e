/*
 * Works out what a start needs to know: where the executable lies, which build it is, what the
 * arguments ask for and which hash stands for a folder. The functions hold no state and report
 * failure by an empty or missing result. The executable's folder leads to the marker file, whose
 * presence decides how planStartup treats the arguments. Separately, a path made full can be
 * hashed into a profile number.
 */
#include "host/host_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <QString>

#include "toolkit/utf8.h"

namespace velmora::host {

std::string processImagePath(long pid) {
    // Zero or a negative pid means the calling process.
    std::string link = "/proc/" + (pid > 0 ? std::to_string(pid) : std::string("self")) + "/exe";
    std::string buf(32768, '\0');
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    // readlink cuts a long target silently and adds no terminator, so a completely filled buffer
    // counts as a failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) {
        return {};
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::string executableDirectory() {
    std::string path = processImagePath(0);
    std::size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) {
        return {};
    }
    // "/opt/app/bin" gives "/opt/app"; for "/bin" the slash is at 0 and the root itself is
    // returned.
    return cut == 0 ? std::string("/") : path.substr(0, cut);
}

std::vector<std::string> argumentsUtf8(int argc, char** argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc && argv && argv[i]; ++i) {
        std::string a(argv[i]);
        // An empty string keeps the place, so later arguments do not shift.
        out.push_back(toolkit::isValidUtf8(a) ? a : std::string());
    }
    return out;
}

bool hasRemoteClientFlag(const std::string& executableDir) {
    if (executableDir.empty()) {
        return false;
    }
    std::string path = executableDir + "/data/" + kRemoteClientFlagFile;
    struct stat st {};
    // lstat does not follow links, which is what makes a linked marker not count.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

StartupPlan planStartup(bool remoteBuild, std::vector<std::string> arguments) {
    // Compares whole arguments, case included, so "--remote-ui=1" is no match. It looks at the
    // live vector and so sees the switch appended below, but must not run after the vector is
    // moved.
    auto has = [&](const char* s) { return std::find(arguments.begin(), arguments.end(), s) != arguments.end(); };
    StartupPlan plan;
    if (remoteBuild) {
        if (has(kBackgroundNodeSwitch)) {
            plan.refused = true;
            return plan;
        }
        if (!has(kRemoteUiSwitch)) {
            arguments.emplace_back(kRemoteUiSwitch);
        }
    }
    plan.background = has(kBackgroundNodeSwitch);
    plan.remote = has(kRemoteUiSwitch);
    plan.arguments = std::move(arguments);
    return plan;
}

std::optional<std::string> fullPathName(const std::string& path) {
    if (path.empty()) {
        return std::nullopt;
    }
    std::error_code ec;
    // A relative path is taken from the current folder, so the result depends on any earlier
    // chdir.
    std::filesystem::path full = std::filesystem::absolute(path, ec);
    if (ec) {
        return std::nullopt;
    }
    std::string text = full.lexically_normal().string();
    // "/tmp/x/../y/" normalises to "/tmp/y/" and loses its last slash here, so both spellings hash
    // alike. The root keeps its slash.
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    if (text.size() > 32767) {
        return std::nullopt;
    }
    return text;
}

std::uint64_t rawProfileHash(std::string_view fullPath) {
    QString wide = QString::fromUtf8(fullPath.data(), static_cast<qsizetype>(fullPath.size()));
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (QChar c : wide) {
        char16_t unit = c.unicode();
        // 'H' (0x48) becomes 'h' (0x68); letters outside ASCII keep their case and hash
        // differently.
        if (unit >= u'A' && unit <= u'Z') {
            unit = static_cast<char16_t>(unit - u'A' + u'a');
        }
        // The whole 16-bit unit goes in at once. Feeding it byte by byte would give other hashes.
        h ^= unit;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::uint64_t controlProfileHash(std::string_view fullPath) {
    std::uint64_t h = rawProfileHash(fullPath);
    return h == 0 ? 1 : h;
}

}  // namespace velmora::host
