// UTF-8 and UTF-16 conversions used at the channel boundary.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <QString>

namespace velmora::toolkit {

// Well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(std::string_view s);

// The UTF-16 form of valid UTF-8, or nothing.
std::optional<QString> utf8ToQString(std::string_view s);

inline std::string toUtf8(const QString& s) { return s.toStdString(); }

}  // namespace velmora::toolkit
