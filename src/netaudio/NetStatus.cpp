#include "NetStatus.h"

namespace koru::netaudio {

const char* netStatusText(int status) {
    static constexpr const char* kTexts[] = {"Not Connected", "Connected",  "Overflow",
                                             "Underflow",     "Connecting", "Listening"};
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
    case NetFailure::None:
    case NetFailure::Other:
        break;
    }
    return nullptr;
}

} // namespace koru::netaudio
