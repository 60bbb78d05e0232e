/*
 * Decodes UTF-8 strictly with Qt and judges validity by whether that decoding succeeds.
 */
#include "toolkit/utf8.h"

#include <QStringDecoder>

namespace velmora::toolkit {

std::optional<QString> utf8ToQString(std::string_view s) {
    // Stateless makes a sequence cut off at the end an error; ConvertInitialBom keeps a leading
    // BOM as U+FEFF.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString out = decoder.decode(QByteArrayView(s.data(), static_cast<qsizetype>(s.size())));
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return out;
}

bool isValidUtf8(std::string_view s) { return utf8ToQString(s).has_value(); }

}  // namespace velmora::toolkit
