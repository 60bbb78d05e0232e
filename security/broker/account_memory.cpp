/*
 * Creates and reads the sealed memory configuration of a network, one folder per network under the
 * profile. load is the base of the other operations: initializeMemory writes a configuration only
 * when load reports that there is none, and openMemory and heads go through its checks each time.
 * The content key is wiped before openMemory or heads returns, so it does not reach their callers.
 */
#include "security/broker/account_memory.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/crypto/base64.h"
#include "base/crypto/hash.h"
#include "base/fs/file.h"
#include "base/text/ids.h"
#include "security/broker/server.h"
#include "security/halvesk/private_file.h"
#include "security/halvesk/profile_folder.h"
#include "security/halvesk/state_record.h"
#include "security/internal/private_path.h"

namespace velmora::broker {

std::string MemoryConfigurations::folder(const std::string& network) const {
    return fs::joinPath(halvesk::profilePath(c_.Directory, kMemoryDir), Hash(network));
}

Result<MemoryConfig> MemoryConfigurations::load(const std::string& network) const {
    VM_TRY_ASSIGN(Gcm cipher, halvesk::stateCipher(*c_.Credentials));
    MemoryConfig config;
    // The network is part of the additional data, so a file copied from another network's folder
    // does not open.
    Status read = halvesk::readStateRecord(fs::joinPath(folder(network), kMemoryConfigFile), cipher,
                                           halvesk::stateAad(kMemoryConfigLabel, {network}), config);
    // Missing, unreadable and damaged are kept apart because initializeMemory may create a
    // configuration only in the first case.
    if (!read) {
        if (privatepath::isNotFound(read)) return reject("memory_not_initialized");
        if (privatepath::isOsError(read.error())) return reject("memory_vault_unavailable");
        return reject("memory_vault_corrupt");
    }
    auto content = Decode(config.ContentKey, 32);
    // 38 is the 6 characters of "agent-" plus 32 digits, the length initializeMemory produces.
    if (config.Version != 1 || !content || config.Agent.size() != 38 || !config.Agent.starts_with("agent-"))
        return reject("memory_vault_corrupt");
    if (config.Network != network || config.DeviceKey != c_.ServerPolicy().DeviceKey)
        return reject("memory_trust_changed");
    return config;
}

Result<std::string> MemoryConfigurations::privateFolder(const std::string& path) const {
    Status made = privatepath::makePrivateDir(path);
    // A folder that already exists is accepted here, but it must still pass the checks below.
    if (!made && made.code() != "os_exists") return made.error();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return reject("unsafe_memory_directory");
    if (!privatepath::Check(path, st)) return reject("private_memory_directory_required");
    return path;
}

Status MemoryConfigurations::initializeMemory(const std::string& network) {
    auto existing = load(network);
    // A configuration that loads makes a repeated call succeed without writing, so the agent and
    // content key stay the same.
    if (existing) return {};
    if (existing.code() != "memory_not_initialized") return existing.error();

    VM_TRY_ASSIGN(LocalPolicy live, c_.LivePolicy());
    const LocalPolicy& server = c_.ServerPolicy();
    // The server's policy may be older than the live one; both must name the same device and key
    // before anything is sealed for it.
    if (live.Device != server.Device || live.DeviceKey != server.DeviceKey) return reject("memory_device_changed");
    auto entry = live.Networks.find(network);
    if (entry == live.Networks.end()) return reject("memory_network_denied");
    auto owner = Decode(c_.Credentials->Owner, 64);
    if (!owner) return reject("memory_owner_required");
    SecureBytes ownerKey(std::move(*owner));
    // The owner credential decodes to 64 bytes, and its last 32 are the public key that the
    // network entry must carry.
    if (entry->second.OwnerKey != base64Encode(ownerKey.view().subspan(32))) return reject("memory_owner_required");

    VM_TRY_ASSIGN(Bytes agentSeed, c_.Random(16));
    VM_TRY_ASSIGN(Bytes content, c_.Random(32));
    SecureBytes contentKey(std::move(content));
    MemoryConfig config;
    config.Version = 1;
    config.Network = network;
    // 16 random bytes are hashed and the first 32 digits kept, so the agent name does not show the
    // seed.
    config.Agent = "agent-" + Hash(agentSeed).substr(0, 32);
    config.OwnerKey = entry->second.OwnerKey;
    config.DeviceKey = server.DeviceKey;
    config.ContentKey = base64Encode(contentKey.view());
    config.Pins[server.Device] = server.DeviceKey;

    VM_TRY(privateFolder(halvesk::profilePath(c_.Directory, kMemoryDir)));
    VM_TRY_ASSIGN(std::string dir, privateFolder(folder(network)));
    VM_TRY_ASSIGN(Gcm cipher, halvesk::stateCipher(*c_.Credentials));
    Status written = halvesk::writeStateRecord(fs::joinPath(dir, kMemoryConfigFile), cipher,
                                               halvesk::stateAad(kMemoryConfigLabel, {network}), config);
    // Wiped whether or not the write succeeded, since the status is returned only afterwards.
    wipe(config.ContentKey);
    return written;
}

Result<AccountMemoryConfig> MemoryConfigurations::openMemory(const std::string& network) {
    VM_TRY_ASSIGN(MemoryConfig config, load(network));
    wipe(config.ContentKey);
    return AccountMemoryConfig{config.ReadOnly, config.Pins, config.OwnerKey, config.Agent};
}

Status MemoryConfigurations::heads(const std::string& network) {
    auto config = load(network);
    // Every failure of load becomes one code here, unlike in openMemory, which passes the codes
    // on.
    if (!config) return reject("memory_unavailable");
    wipe(config->ContentKey);
    return {};
}

std::shared_ptr<MemoryConfigurations> memoryConfigurations(Server& server) {
    MemoryConfigContext c;
    c.Directory = server.directory();
    // The lambdas hold the server by reference and Credentials points into it, so the server must
    // outlive the returned object.
    c.ServerPolicy = [&server]() -> const LocalPolicy& { return server.policyLocked(); };
    c.LivePolicy = [&server] { return server.livePolicy(); };
    c.Credentials = &server.credentials();
    c.Random = systemRandom();
    return std::make_shared<MemoryConfigurations>(std::move(c));
}

}  // namespace velmora::broker
