#pragma once

#include <QString>

#include <string>

namespace koru::utility {

// A text from one of our `const char*` keys or labels, which are all plain ASCII.
inline QString text(const char* latin1) {
    return QString::fromLatin1(latin1);
}

// The UTF-8 bytes the log and the C++ library take.
inline std::string utf8(const QString& string) {
    return string.toStdString();
}

} // namespace koru::utility
