#pragma once

#include <QString>

class QLabel;
class QLineEdit;

namespace koru::netaudio {

// A password shorter than this falls to a dictionary quickly enough to warn about.
inline constexpr int kShortPassword = 12;

// What to say of `password` beside its field: empty when there is none or it is long enough.
QString passwordHint(const QString& password);
// Keeps `hint` (hidden while there is nothing to say) saying it for what `field` holds.
void followPasswordHint(QLineEdit* field, QLabel* hint);

} // namespace koru::netaudio
