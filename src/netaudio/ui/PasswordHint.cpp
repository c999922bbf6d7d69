#include "PasswordHint.h"

#include <QLabel>
#include <QLineEdit>

namespace koru::netaudio {

QString passwordHint(const QString& password) {
    // Counted in characters as the user typed them, not in bytes or UTF-16 units.
    const auto characters = password.toUcs4().size();
    if (characters == 0 || characters >= kShortPassword)
        return {};
    return QStringLiteral("Short password: under %1 characters is easy to guess.")
        .arg(kShortPassword);
}

void followPasswordHint(QLineEdit* field, QLabel* hint) {
    const auto show = [hint](const QString& text) {
        const QString said = passwordHint(text);
        hint->setText(said);
        hint->setVisible(!said.isEmpty());
    };
    show(field->text());
    QObject::connect(field, &QLineEdit::textChanged, hint, show);
}

} // namespace koru::netaudio
