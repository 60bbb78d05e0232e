/*
 * Drives the vault channel through a messenger, the way the app's calls arrive, and looks at the
 * files it leaves on disk. The fixture sets up a temporary home and a channel over the system
 * store, so the real folder, protection and locking code runs. Tests cover the round trip, binding
 * to user and name, the name rule, the size limits, and links and leftovers. Some place files by
 * hand under the path that entryFile builds.
 */
#include "host/device_vault_channel.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "host/test_env.h"
#include "toolkit/test_support.h"

namespace velmora::host {
namespace {

using toolkit::MethodReply;
using toolkit::Value;
using toolkit::testing::call;

// Two valid names that differ in digits and suffix, so the tests can use two separate entries.
const std::string kSeed = "zarnith-device-v1-" + std::string(64, 'a') + ".seed";
const std::string kState = "zarnith-device-v1-" + std::string(64, 'b') + ".state";

// Replies are compared whole, so a changed error text fails the tests as well as a changed code.
const MethodReply kReadFailed =
    MethodReply::error("device_vault_unavailable", "Защищённое хранилище устройства недоступно");
const MethodReply kWriteFailed = MethodReply::error("device_vault_unavailable", "Не удалось сохранить защищённую сессию");
const MethodReply kBadKey = MethodReply::error("invalid_vault_key", "Недопустимый ключ хранилища");

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DeviceVaultChannelTest : public ::testing::Test {
protected:
    // The application object comes first, then the channel, which registers on the messenger
    // member.
    void SetUp() override {
        toolkit::testing::application();
        channel = createDeviceVaultChannel(&messenger);
    }
    MethodReply vault(const std::string& method, Value arg) {
        return call(messenger, kDeviceVaultChannel, method, std::move(arg));
    }
    MethodReply write(const std::string& key, const std::string& value) {
        return vault("write", toolkit::makeMap({{"key", Value(key)}, {"value", Value(value)}}));
    }
    MethodReply read(const std::string& key) { return vault("read", toolkit::makeMap({{"key", Value(key)}})); }
    // Repeats the layout that resolve builds; the two must change together.
    std::string entryFile(const std::string& key) { return home.path("data/Drevanto/DeviceVault/") + key + ".dpapi"; }

    // Members are destroyed in reverse order: the channel goes before the messenger it was made
    // with, and the home goes last.
    testing::TestHome home;
    toolkit::EngineMessenger messenger;
    std::unique_ptr<toolkit::MethodChannel> channel;
};

TEST_F(DeviceVaultChannelTest, WriteReadReplace) {
    // A missing entry is a success without a value. This first read already creates the vault
    // folders.
    EXPECT_EQ(read(kSeed), MethodReply::success());
    EXPECT_EQ(write(kSeed, "first"), MethodReply::success());
    EXPECT_EQ(read(kSeed), MethodReply::success(Value("first")));
    EXPECT_EQ(write(kSeed, "second"), MethodReply::success());
    EXPECT_EQ(read(kSeed), MethodReply::success(Value("second")));
    // An empty value is a real entry and reads back as an empty string, unlike the missing one
    // above.
    EXPECT_EQ(write(kState, ""), MethodReply::success());
    EXPECT_EQ(read(kState), MethodReply::success(Value("")));
    struct stat st {};
    ASSERT_EQ(::stat(entryFile(kSeed).c_str(), &st), 0);
    // Only the owner may read or write the entry, and only the owner may enter the vault folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(home.path("data/Drevanto/DeviceVault").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DeviceVaultChannelTest, EntriesAreUnreadableWithoutTheUserKeyOrUnderAnotherName) {
    const std::string secret = "device seed that must stay protected";
    ASSERT_EQ(write(kSeed, secret), MethodReply::success());
    std::string blob = slurp(entryFile(kSeed));
    // Neither the whole secret nor a part of it may appear in the stored bytes.
    EXPECT_EQ(blob.find(secret), std::string::npos);
    EXPECT_EQ(blob.find("device seed"), std::string::npos);

    // The blob copied to another entry name does not open.
    const std::string other = "zarnith-device-v1-" + std::string(64, 'c') + ".seed";
    std::filesystem::create_directories(home.path("data/Drevanto/DeviceVault"));
    std::filesystem::copy_file(entryFile(kSeed), entryFile(other));
    // The copy has a valid name and intact bytes, so the refusal comes from the name bound into
    // the blob.
    EXPECT_EQ(read(other), kReadFailed);

    // Another user's key (a different key folder) does not open it either.
    setenv("XDG_CONFIG_HOME", home.path("other-user").c_str(), 1);
    std::filesystem::create_directories(home.path("other-user"));
    EXPECT_EQ(read(kSeed), kReadFailed);
    // With the first key folder back, the same entry opens again, which shows that the failure
    // came from the key and not from a damaged file.
    setenv("XDG_CONFIG_HOME", home.path("config").c_str(), 1);
    EXPECT_EQ(read(kSeed), MethodReply::success(Value(secret)));
}

TEST_F(DeviceVaultChannelTest, EntryNameRule) {
    // Each name breaks one part of the rule: upper-case digits, 63 or 65 digits instead of 64, an
    // unknown suffix, text after or before the name, a letter past f, and no name at all.
    const std::vector<std::string> bad = {
        "zarnith-device-v1-" + std::string(64, 'A') + ".seed",
        "zarnith-device-v1-" + std::string(63, 'a') + ".seed",
        "zarnith-device-v1-" + std::string(65, 'a') + ".seed",
        "zarnith-device-v1-" + std::string(64, 'a') + ".key",
        "zarnith-device-v1-" + std::string(64, 'a') + ".seed/x",
        "../zarnith-device-v1-" + std::string(64, 'a') + ".seed",
        "zarnith-device-v1-" + std::string(64, 'g') + ".state",
        "",
    };
    for (const std::string& k : bad) {
        EXPECT_EQ(read(k), kBadKey) << k;
        EXPECT_EQ(write(k, "v"), kBadKey) << k;
    }
    // A key of the wrong type and a missing key are answered like a malformed one.
    EXPECT_EQ(vault("read", toolkit::makeMap({{"key", Value(std::int32_t{1})}})), kBadKey);
    EXPECT_EQ(vault("read", toolkit::makeMap({})), kBadKey);
    const MethodReply badRequest = MethodReply::error("invalid_vault_request", "Некорректный запрос хранилища");
    // Arguments that are not a map fail first, whatever the method.
    EXPECT_EQ(vault("read", Value(kSeed)), badRequest);
    EXPECT_EQ(vault("anything", Value()), badRequest);
    // Only a call with a valid key gets as far as the method name.
    EXPECT_EQ(vault("anything", toolkit::makeMap({{"key", Value(kSeed)}})).kind, MethodReply::Kind::NotImplemented);
}

TEST_F(DeviceVaultChannelTest, SizeLimitsAndMissingValue) {
    // One byte over the limit of 1048576 is refused and the limit itself is accepted. The second
    // write also shows that its protected form still fits the file limit.
    EXPECT_EQ(write(kSeed, std::string(1048577, 'x')), kWriteFailed);
    EXPECT_EQ(write(kSeed, std::string(1048576, 'x')), MethodReply::success());
    EXPECT_EQ(read(kSeed), MethodReply::success(Value(std::string(1048576, 'x'))));
    EXPECT_EQ(vault("write", toolkit::makeMap({{"key", Value(kState)}})), kWriteFailed);
    EXPECT_EQ(vault("write", toolkit::makeMap({{"key", Value(kState)}, {"value", Value(true)}})), kWriteFailed);

    // The vault folder exists by now thanks to the writes above, so the file can be placed
    // directly.
    std::ofstream(entryFile(kState), std::ios::binary).flush();  // 0 bytes
    EXPECT_EQ(read(kState), kReadFailed);
    // One byte over the file limit of 1100000, refused by size before any attempt to unprotect it.
    std::ofstream(entryFile(kState), std::ios::binary) << std::string(1100001, 'z');
    EXPECT_EQ(read(kState), kReadFailed);
}

TEST_F(DeviceVaultChannelTest, LinksAreRefusedAndALeftoverTwinIsCleared) {
    ASSERT_EQ(write(kSeed, "kept"), MethodReply::success());
    // A twin left by a writer that died does not block the entry.
    std::ofstream(entryFile(kSeed) + ".new") << "partial";
    EXPECT_EQ(write(kSeed, "after crash"), MethodReply::success());
    EXPECT_EQ(read(kSeed), MethodReply::success(Value("after crash")));
    // The write removed the stale twin and left none of its own.
    EXPECT_FALSE(std::filesystem::exists(entryFile(kSeed) + ".new"));

    // The link points at a good entry, so following it would find a readable file.
    std::filesystem::create_symlink(entryFile(kSeed), entryFile(kState));
    EXPECT_EQ(read(kState), kReadFailed);
    EXPECT_EQ(write(kState, "x"), kWriteFailed);
    // The refused write did not reach the link's target.
    EXPECT_EQ(read(kSeed), MethodReply::success(Value("after crash")));
}

TEST_F(DeviceVaultChannelTest, BadVaultFolderIsAnInvalidKey) {
    // The parent is made by hand so that a link can take the vault folder's place before the
    // channel creates it.
    std::filesystem::create_directories(home.path("data/Drevanto"));
    std::filesystem::create_directories(home.path("real-vault"));
    std::filesystem::create_directory_symlink(home.path("real-vault"), home.path("data/Drevanto/DeviceVault"));
    // resolve fails on the linked folder, and the channel reports that as a bad key.
    EXPECT_EQ(read(kSeed), kBadKey);
    EXPECT_EQ(write(kSeed, "v"), kBadKey);
}

}  // namespace
}  // namespace velmora::host
