#pragma once

#include <QString>

namespace koru::utility {

// A text from one of our `const char*` keys or labels, which are all plain ASCII.
inline QString text(const char* latin1) {
    return QString::fromLatin1(latin1);
}

} // namespace koru::utility
