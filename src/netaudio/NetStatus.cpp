/*
 * Maps status numbers and failure kinds to the short texts the window shows.
 */
#include "NetStatus.h"

namespace koru::netaudio {

const char* netStatusText(int status) {
    static constexpr const char* kTexts[] = {"Not Connected", "Connected",  "Overflow",
                                             "Underflow",     "Connecting", "Listening"};
    // The array's order matches NetStatus's numbering, 0 to 5.
    return status >= 0 && status <= 5 ? kTexts[status] : nullptr;
}

const char* netFailureText(NetFailure failure) {
    switch (failure) {
    case NetFailure::WrongPassword:
        return "wrong password";
    case NetFailure::SenderBusy:
        return "sender busy, retrying";
    case NetFailure::ProtocolVersion:
        return "protocol version";
    case NetFailure::MissingPassword:
        return "missing password";
    case NetFailure::SaysWrongPassword:
        return "the sender says: wrong password; retrying";
    case NetFailure::SaysProtocolVersion:
        return "the sender says: another protocol version; retrying";
    case NetFailure::NoPasswordAsked:
        return "this sender asks for no password; yours is set";
    case NetFailure::OtherSender:
        return "another sender answers there; retrying";
    case NetFailure::ReplayedHandshake:
        return "an old handshake said again; retrying";
    // None and Other have no text of their own and fall through to null.
    case NetFailure::None:
    case NetFailure::Other:
        break;
    }
    return nullptr;
}

} // namespace koru::netaudio
