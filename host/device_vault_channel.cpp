/*
 * Answers read and write calls by passing them to a DeviceVaultStore. Each call is checked in a
 * fixed order: the arguments must be a map, the key must resolve to a file, and only then is the
 * method looked at. An unknown method with a bad key therefore gets the key error, not "not
 * implemented". Every path answers the result exactly once.
 */
#include "host/device_vault_channel.h"

namespace velmora::host {

using toolkit::MethodCall;
using toolkit::MethodResult;
using toolkit::Value;

std::unique_ptr<toolkit::MethodChannel> createDeviceVaultChannel(toolkit::BinaryMessenger* messenger,
                                                                 DeviceVaultStore store) {
    auto channel = std::make_unique<toolkit::MethodChannel>(messenger, kDeviceVaultChannel);
    // The handler owns the store, which lives as long as the handler does.
    channel->setMethodCallHandler([store = std::move(store)](const MethodCall& call,
                                                             std::unique_ptr<MethodResult> result) {
        if (!call.arguments.map()) {
            result->error("invalid_vault_request", "Некорректный запрос хранилища");
            return;
        }
        const Value* key = call.arguments.find("key");
        // resolve also fails when a folder cannot be prepared, so that case is reported as an
        // invalid key too.
        std::optional<std::string> file = key && key->string() ? store.resolve(*key->string()) : std::nullopt;
        if (!file) {
            result->error("invalid_vault_key", "Недопустимый ключ хранилища");
            return;
        }
        const std::string& name = *key->string();
        if (call.method == "read") {
            DeviceVaultStore::ReadOutcome r = store.read(*file, name);
            switch (r.status) {
                case DeviceVaultStore::ReadStatus::Value:
                    result->success(Value(std::move(r.value)));
                    return;
                case DeviceVaultStore::ReadStatus::Absent:
                    // Success without a value means no entry; a stored empty string comes back as
                    // an empty string value.
                    result->success();
                    return;
                case DeviceVaultStore::ReadStatus::Failed:
                    result->error("device_vault_unavailable", "Защищённое хранилище устройства недоступно");
                    return;
            }
        } else if (call.method == "write") {
            const Value* value = call.arguments.find("value");
            // A missing value, one that is not a string and a failed write share one error.
            if (!value || !value->string() || !store.write(*file, name, *value->string())) {
                result->error("device_vault_unavailable", "Не удалось сохранить защищённую сессию");
                return;
            }
            result->success();
        } else {
            result->notImplemented();
        }
    });
    return channel;
}

}  // namespace velmora::host
