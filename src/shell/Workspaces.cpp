/*
 * Keeps workspaces as maps in the session's workspace list, each holding a name, a shortcut and a
 * snapshot of the session. Capturing appends a snapshot and makes it current, and updating
 * overwrites the current entry's snapshot. Recalling loads an entry's snapshot, or the shadow's,
 * after dropping its audio settings and current-workspace entry. Every recall of a numbered
 * workspace that finds its entry makes the state being left the new shadow. Any std::exception
 * during a recall is logged and leaves the current index at -1, and the editor accessors and menu
 * builder read and change the same list and index that Session holds.
 */
#include "shell/Workspaces.h"

#include "platform/log/Log.h"
#include "shell/Session.h"
#include "utility/ZODictionary.h"

#include <exception>
#include <stdexcept>
#include <string>

namespace koru {

namespace {

QString key(const char* name) {
    return QString::fromLatin1(name);
}

// Throws std::invalid_argument for a missing or non-map entry, which restoreWorkspace catches and
// logs.
QVariantMap sessionOf(const QVariantMap& workspace) {
    const QVariant session = workspace.value(key(Workspaces::kSessionKey));
    if (session.typeId() != QMetaType::QVariantMap)
        throw std::invalid_argument("the workspace holds no session");
    return session.toMap();
}

// Loading a session empties the workspace list, since a workspace's session holds none; this
// puts the list back however the load ends.
class KeepWorkspaceList {
public:
    // The copy is taken at construction and assigned back in the destructor, which runs during
    // unwinding before restoreWorkspace's catch when the load throws.
    explicit KeepWorkspaceList(Session& session) : mSession(session), mKept(session.workspaces()) {}
    ~KeepWorkspaceList() { mSession.workspaces() = mKept; }
    KeepWorkspaceList(const KeepWorkspaceList&) = delete;
    KeepWorkspaceList& operator=(const KeepWorkspaceList&) = delete;

private:
    Session& mSession;
    QVariantList mKept;
};

Workspaces::MenuItem menuItem(Workspaces::MenuAction action, const QString& title,
                              std::int32_t tag = 0) {
    Workspaces::MenuItem item;
    item.action = action;
    item.title = title;
    item.tag = tag;
    return item;
}

// Whether `tag` is a usable index into a list of `count` entries; the -1 used for "none current"
// is always rejected.
bool isIndex(std::int32_t tag, qint64 count) {
    return tag >= 0 && tag < count;
}

} // namespace

Workspaces::Workspaces(Session& session) : mSession(session) {}

void Workspaces::captureWorkspace(const QString& name, const QString& keyChars,
                                  quint64 modifierFlags, std::int32_t keyCode) {
    // The snapshot drops its own workspace list so that a workspace never nests the other
    // workspaces.
    QVariantMap current = mSession.dictionaryRepresentationOfCurrentSession();
    current.remove(key(Session::kWorkspacesKey));
    // Null strings are stored as empty strings, and the key code goes through storedKeyCode so
    // that keyCodeOf can read it back.
    const QVariantMap workspace{
        {key(kSessionKey), current},
        {key(kNameKey), name.isNull() ? QStringLiteral("") : name},
        {key(kKeyKey), keyChars.isNull() ? QStringLiteral("") : keyChars},
        {key(kModifierKey), QVariant::fromValue<quint64>(modifierFlags)},
        {key(kKeyCodeKey), storedKeyCode(keyCode)},
    };
    mSession.workspaces().append(workspace);
    // The new entry is the last one: with two workspaces it lands at index 2, which becomes
    // current.
    mSession.setCurrentWorkspace(std::int32_t(mSession.workspaces().size() - 1));
}

void Workspaces::restoreWorkspace(std::int32_t tag, bool updateBeforeRecall) {
    // Storing the live state into the very workspace being recalled would make the recall a
    // no-op, and with a single workspace nothing could ever be restored.
    if (updateBeforeRecall && tag != mSession.currentWorkspace())
        updateCurrentWorkspace();
    // The tag becomes current before the load, so a failure below must reset it to -1.
    mSession.setCurrentWorkspace(tag);
    try {
        QVariantMap toLoad;
        if (tag == Session::kShadowWorkspaceTag) {
            if (!mSession.shadowWorkspace())
                throw std::out_of_range("there is no shadow workspace");
            toLoad = sessionOf(*mSession.shadowWorkspace());
        } else {
            // The old shadow is dropped, and the state being left becomes the new shadow only
            // after the target's session was found.
            mSession.shadowWorkspace().reset();
            toLoad = sessionOf(workspaceDictionaryAtIndex(tag));
            QVariantMap leaving = mSession.dictionaryRepresentationOfCurrentSession();
            leaving.remove(key(Session::kWorkspacesKey));
            mSession.shadowWorkspace() = QVariantMap{{key(kSessionKey), leaving}};
        }
        // A recall never changes the audio device settings.
        toLoad.remove(key(Session::kAudioDeviceSettingsKey));
        // The recalled workspace stays current whatever its session says.
        toLoad.remove(key(Session::kCurrentWorkspaceKey));
        // Declared after toLoad is complete, so only the load itself runs under its protection.
        const KeepWorkspaceList keep(mSession);
        mSession.loadSessionFromDictionary(toLoad, true);
    } catch (const std::exception& error) {
        koru::log::warn("workspace {} not recalled: {}", tag, error.what());
        mSession.setCurrentWorkspace(-1);
    }
}

void Workspaces::updateCurrentWorkspace() {
    const std::int32_t current = mSession.currentWorkspace();
    QVariantList& list = mSession.workspaces();
    if (!isIndex(current, list.size())) {
        mSession.setCurrentWorkspace(-1);
        return;
    }
    // toMap returns a copy, so the changed map has to be written back into the list. Name and
    // shortcut keys are kept; only the session entry is replaced.
    QVariantMap workspace = list[current].toMap();
    workspace.insert(key(kSessionKey), mSession.dictionaryRepresentationOfCurrentSession());
    list[current] = workspace;
}

qint64 Workspaces::numberOfWorkspaces() const {
    return mSession.workspaces().size();
}

QVariantMap Workspaces::workspaceDictionaryAtIndex(qint64 index) const {
    if (index < 0 || index >= numberOfWorkspaces())
        throw std::out_of_range("no workspace at index " + std::to_string(index));
    return mSession.workspaces().at(index).toMap();
}

void Workspaces::setWorkspace(const std::optional<QVariantMap>& workspace, qint64 index) {
    QVariantList& list = mSession.workspaces();
    if (index < 0 || index >= list.size())
        return;
    if (workspace) {
        list[index] = *workspace;
        return;
    }
    // Example: with [A, B, C] and C current at 2, removing index 0 moves current to 1, still C;
    // removing index 2 leaves none current.
    list.removeAt(index);
    // Left alone, the current index would name the workspace after the deleted one, and the
    // next update would overwrite that one with the live state.
    const std::int32_t current = mSession.currentWorkspace();
    if (current == index)
        mSession.setCurrentWorkspace(-1);
    else if (current > index && current != Session::kShadowWorkspaceTag)
        mSession.setCurrentWorkspace(current - 1);
}

std::int32_t Workspaces::keyCodeOf(const QVariantMap& workspace) {
    const QVariant stored = workspace.value(key(kKeyCodeKey));
    if (!ZODictionary::isNumber(stored))
        return -1;
    // A stored all-ones number keeps its low 32 bits 0xFFFFFFFF, which as int32 is -1; a stored 65
    // comes back as 65.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(stored.toULongLong()));
}

QVariant Workspaces::storedKeyCode(std::int32_t keyCode) {
    // Going through qint64 sign-extends, so -1 becomes the all-ones 64-bit number while
    // non-negative codes are unchanged.
    return QVariant::fromValue<quint64>(static_cast<quint64>(static_cast<qint64>(keyCode)));
}

std::vector<Workspaces::MenuItem> Workspaces::menuItems() const {
    std::vector<MenuItem> items;
    // Capture is always first; with no workspaces it is the only item.
    items.push_back(menuItem(MenuAction::Capture, QStringLiteral("Capture Workspace")));
    const QVariantList& list = mSession.workspaces();
    if (list.isEmpty())
        return items;
    // A default MenuItem has action None and is a separator.
    items.push_back({});
    items.push_back(menuItem(MenuAction::Edit, QStringLiteral("Edit Workspaces\u2026")));
    const std::int32_t current = mSession.currentWorkspace();
    MenuItem update = menuItem(MenuAction::Update, QStringLiteral("Update Current Workspace"));
    // Disabled when the current index is -1 or outside the list, and then it keeps its generic
    // title.
    update.enabled = isIndex(current, list.size());
    if (update.enabled)
        update.title = QStringLiteral("Update Workspace \"%1\"")
                           .arg(list.at(current).toMap().value(key(kNameKey)).toString());
    items.push_back(update);
    items.push_back({});
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QVariantMap workspace = list.at(i).toMap();
        // Each workspace's tag is its list index, the tag restoreWorkspace expects; a missing name
        // gives an empty title.
        MenuItem item = menuItem(MenuAction::Restore, workspace.value(key(kNameKey)).toString(),
                                 std::int32_t(i));
        item.key = workspace.value(key(kKeyKey)).toString();
        item.modifiers = workspace.value(key(kModifierKey)).toULongLong();
        item.checked = i == current;
        items.push_back(item);
    }
    if (mSession.shadowWorkspace()) {
        items.push_back({});
        // Shown only while a shadow exists, after its own separator.
        items.push_back(menuItem(MenuAction::Restore, QStringLiteral("Shadow Workspace"),
                                 Session::kShadowWorkspaceTag));
    }
    return items;
}

} // namespace koru
